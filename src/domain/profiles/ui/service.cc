#include "domain/profiles/ui/service.h"

#include <array>

#include "base/format.h"
#include "domain/profiles/messages.h"
#include "platform/callorigin/callorigin.h"
#include "platform/formerrors/form_errors.h"
#include "platform/imageasset/imageasset.h"
#include "platform/imageasset/uploads.h"

namespace domain::profiles::ui {

namespace imageasset = platform::imageasset;

namespace {

constexpr char kBase64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string Base64Encode(std::string_view in) {
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  auto byte = [&](size_t k) { return static_cast<uint32_t>(static_cast<uint8_t>(in[k])); };
  for (; i + 2 < in.size(); i += 3) {
    uint32_t v = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
    for (int s = 18; s >= 0; s -= 6) out += kBase64Alphabet[(v >> s) & 63];
  }
  size_t rest = in.size() - i;
  if (rest > 0) {
    uint32_t v = byte(i) << 16 | (rest == 2 ? byte(i + 1) << 8 : 0);
    out += kBase64Alphabet[(v >> 18) & 63];
    out += kBase64Alphabet[(v >> 12) & 63];
    out += rest == 2 ? kBase64Alphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// Padded standard Base64; nothing for anything else.
std::optional<std::string> Base64Decode(std::string_view in) {
  static const std::array<int8_t, 256> kValue = [] {
    std::array<int8_t, 256> t{};
    t.fill(-1);
    for (int i = 0; i < 64; ++i) t[static_cast<uint8_t>(kBase64Alphabet[i])] = static_cast<int8_t>(i);
    return t;
  }();
  if (in.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(in.size() / 4 * 3);
  for (size_t i = 0; i < in.size(); i += 4) {
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      char c = in[i + k];
      if (c == '=' && i + 4 == in.size() && k >= 2) {
        v[k] = 0;
        ++pad;
        continue;
      }
      if (pad > 0) return std::nullopt;  // data after padding
      v[k] = kValue[static_cast<uint8_t>(c)];
      if (v[k] < 0) return std::nullopt;
    }
    uint32_t n = static_cast<uint32_t>(v[0]) << 18 | static_cast<uint32_t>(v[1]) << 12 |
                 static_cast<uint32_t>(v[2]) << 6 | static_cast<uint32_t>(v[3]);
    out += static_cast<char>((n >> 16) & 0xff);
    if (pad < 2) out += static_cast<char>((n >> 8) & 0xff);
    if (pad < 1) out += static_cast<char>(n & 0xff);
  }
  return out;
}

ProfileImageUpload ToUpload(const imageasset::UploadState& s) {
  return {s.id, s.acknowledged_offset, s.max_chunk_bytes, s.ready};
}

}  // namespace

void JsonEncode(base::json::Writer& w, const UploadBytes& b) { w.String(Base64Encode(b.data)); }

base::Error JsonDecode(const base::json::Value& v, UploadBytes& b) {
  if (v.is_null()) {
    b.data.clear();
    return {};
  }
  if (!v.is_string()) return base::Error::New("json: bytes must be a Base64 string");
  std::optional<std::string> data = Base64Decode(v.as_string());
  if (!data) return base::Error::New("illegal base64 data");
  b.data = std::move(*data);
  return {};
}

ProfileView ToView(const Profile& p, bool can_push, bool can_update) {
  ProfileView v;
  v.id = p.id;
  v.name = p.name;
  v.image =
      imageasset::IsManagedReference(p.image, kImagePrefix) ? std::string(kImageRoute) + p.id + "/" + p.image : p.image;
  v.emoji = p.emoji;
  v.color = p.color;
  v.root_backed = p.root_backed;
  v.published_profile_id = p.published_profile_id;
  v.base_version = p.base_version;
  v.can_push = can_push;
  v.can_update = can_update;
  v.can_remove = !p.root_backed && !p.broken;
  v.broken = p.broken;
  v.problem = p.problem;
  return v;
}

base::Error ExplainProfileImageUpload(base::Error err) {
  Msg msg;
  if (base::Is(err, imageasset::kErrInvalidImage)) {
    msg = Msg::kUploadInvalid;
  } else if (base::Is(err, imageasset::kErrUploadNotFound)) {
    msg = Msg::kUploadGone;
  } else {
    return err;
  }
  platform::formerrors::List list;
  list.Add("imageUploadId", std::string(Text(msg)));
  return base::Join(list.Err(), std::move(err));
}

ProfilesService::ProfilesService(Owner& owner, imageasset::UploadManager& uploads,
                                 platform::webapp::runtime::Emitter emit)
    : owner_(owner), uploads_(uploads), emit_(std::move(emit)) {}

base::Result<ListProfilesResponse> ProfilesService::ListProfiles(const ListProfilesRequest& q) {
  std::vector<Profile> all = TRY(owner_.List());
  Navigation nav = TRY(owner_.NavigationFor(q.profile_id, q.agent_id));
  // Publishing and pulling need the account service, which this build does not reach.
  const bool can_publish = false;
  const bool can_pull = false;
  ListProfilesResponse out;
  for (const Profile& p : all) {
    bool can_push = can_publish && !p.broken;
    bool can_update = can_pull && !p.root_backed && !p.broken && !p.published_profile_id.empty();
    out.profiles.push_back(ToView(p, can_push, can_update));
  }
  out.selected_profile_id = nav.selected_profile.profile.id;
  out.selected_agent_id = nav.selected_agent_id;
  out.can_publish_profiles = can_publish;
  out.can_pull_profiles = can_pull;
  return out;
}

base::Result<SuggestProfileIDResponse> ProfilesService::SuggestProfileID(const SuggestProfileIDRequest& q) {
  return SuggestProfileIDResponse{TRY(owner_.SuggestID(q.name))};
}

base::Result<IDValidation> ProfilesService::ValidateProfileID(const ValidateProfileIDRequest& q) {
  return owner_.ValidateID(q.profile_id);
}

base::Result<std::optional<imageasset::Prepared>> ProfilesService::TakeImageUpload(const std::string& upload_id) {
  if (upload_id.empty()) return std::optional<imageasset::Prepared>();
  // These calls carry no caller: the random upload id is the capability.
  base::Result<imageasset::Prepared> taken = uploads_.TakeToken(upload_id);
  if (!taken.ok()) {
    return ExplainProfileImageUpload(
        base::Wrapf(taken.error(), "profiles: consume image upload: {}", taken.error().Message()));
  }
  return std::optional<imageasset::Prepared>(std::move(*taken));
}

base::Result<ProfileView> ProfilesService::CreateProfile(const CreateProfileRequest& q) {
  std::optional<imageasset::Prepared> upload = TRY(TakeImageUpload(q.image_upload_id));
  CreateInput in{q.id, q.name, q.image, q.emoji, q.color};
  Scope scope = upload ? TRY(owner_.CreatePrepared(*upload, in)) : TRY(owner_.Create(in));
  emit_(kEventProfilesChanged);
  return ToView(scope.profile, false, false);
}

base::Result<ProfileView> ProfilesService::UpdateProfile(const UpdateProfileRequest& q) {
  std::optional<imageasset::Prepared> upload = TRY(TakeImageUpload(q.image_upload_id));
  CreateInput in{"", q.name, q.image, q.emoji, q.color};
  Scope scope = upload ? TRY(owner_.UpdatePrepared(q.profile_id, *upload, in)) : TRY(owner_.Update(q.profile_id, in));
  emit_(kEventProfilesChanged);
  return ToView(scope.profile, false, false);
}

base::Result<ProfileView> ProfilesService::SelectProfile(const SelectProfileRequest& q) {
  Scope scope = TRY(owner_.Select(q.profile_id));
  return ToView(scope.profile, false, false);
}

base::Result<NavigationView> ProfilesService::SelectAgent(const SelectAgentRequest& q) {
  Navigation nav = TRY(owner_.SelectAgent(q.profile_id, q.agent_id));
  return NavigationView{nav.selected_profile.profile.id, nav.selected_agent_id};
}

base::Result<RemovalImpact> ProfilesService::ProfileRemovalImpact(const ProfileRemovalImpactRequest& q) {
  return owner_.ImpactOfRemoval(q.profile_id);
}

base::Error ProfilesService::RemoveProfile(const RemoveProfileRequest& q) {
  TRY(owner_.Remove({q.profile_id, q.confirmation_name}));
  emit_(kEventProfilesChanged);
  return {};
}

base::Result<ProfileImageUpload> ProfilesService::BeginProfileImageUpload(const base::Context& ctx,
                                                                          const BeginProfileImageUploadRequest& q) {
  std::string caller = TRY(platform::callorigin::CallerID(ctx));
  base::Result<imageasset::UploadState> s = uploads_.Begin(caller, q.size);
  if (!s.ok()) return ExplainProfileImageUpload(s.error());
  return ToUpload(*s);
}

base::Result<ProfileImageUpload> ProfilesService::AppendProfileImageUpload(const base::Context& ctx,
                                                                           const AppendProfileImageUploadRequest& q) {
  std::string caller = TRY(platform::callorigin::CallerID(ctx));
  base::Result<imageasset::UploadState> s = uploads_.Append(caller, q.upload_id, q.offset, q.bytes.data);
  if (!s.ok()) {
    return ExplainProfileImageUpload(base::Wrapf(s.error(), "profiles: append image upload: {}", s.error().Message()));
  }
  return ToUpload(*s);
}

base::Error ProfilesService::CancelProfileImageUpload(const base::Context& ctx,
                                                      const CancelProfileImageUploadRequest& q) {
  std::string caller = TRY(platform::callorigin::CallerID(ctx));
  return uploads_.Cancel(caller, q.upload_id);
}

}  // namespace domain::profiles::ui
