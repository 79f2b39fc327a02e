#include "domain/agents/ui/service.h"

#include <array>
#include <optional>

#include "base/format.h"
#include "base/process/process.h"
#include "domain/agents/messages.h"
#include "platform/callorigin/callorigin.h"
#include "platform/formerrors/form_errors.h"
#include "platform/imageasset/imageasset.h"

namespace domain::agents::ui {

namespace imageasset = platform::imageasset;

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string Base64Encode(std::string_view in) {
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  for (size_t i = 0; i < in.size(); i += 3) {
    size_t n = std::min<size_t>(3, in.size() - i);
    uint32_t v = 0;
    for (size_t k = 0; k < 3; ++k) v = v << 8 | (k < n ? static_cast<uint8_t>(in[i + k]) : 0u);
    for (size_t k = 0; k < 4; ++k) out += k <= n ? kAlphabet[(v >> (18 - 6 * k)) & 63] : '=';
  }
  return out;
}

// Padded standard Base64 only.
std::optional<std::string> Base64Decode(std::string_view in) {
  static const std::array<int8_t, 256> kValue = [] {
    std::array<int8_t, 256> t{};
    t.fill(-1);
    for (int i = 0; i < 64; ++i) t[static_cast<uint8_t>(kAlphabet[i])] = static_cast<int8_t>(i);
    return t;
  }();
  if (in.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(in.size() / 4 * 3);
  for (size_t i = 0; i < in.size(); i += 4) {
    uint32_t v = 0;
    int pad = 0;
    for (size_t k = 0; k < 4; ++k) {
      char c = in[i + k];
      if (c == '=' && i + 4 == in.size() && k >= 2 && (k == 3 || in[i + 3] == '=')) {
        ++pad;
        v <<= 6;
        continue;
      }
      int8_t d = kValue[static_cast<uint8_t>(c)];
      if (d < 0 || pad > 0) return std::nullopt;
      v = v << 6 | static_cast<uint32_t>(d);
    }
    out += static_cast<char>((v >> 16) & 0xff);
    if (pad < 2) out += static_cast<char>((v >> 8) & 0xff);
    if (pad < 1) out += static_cast<char>(v & 0xff);
  }
  return out;
}

AgentImageUpload ToUpload(const imageasset::UploadState& s) {
  return {s.id, s.acknowledged_offset, s.max_chunk_bytes, s.ready};
}

}  // namespace

void JsonEncode(base::json::Writer& w, const ImageBytes& b) { w.String(Base64Encode(b.data)); }

base::Error JsonDecode(const base::json::Value& v, ImageBytes& b) {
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

base::Error OpenDesktopURL(const std::string& url) {
  return base::Wrap(base::process::OpenWithDesktop(url), "agents: open folder");
}

base::Error ExplainAgentImageUpload(base::Error err) {
  std::string text;
  if (base::Is(err, imageasset::kErrInvalidImage)) {
    text = FormText(FormMsg::kAvatar);
  } else if (base::Is(err, imageasset::kErrUploadNotFound)) {
    text = FormText(FormMsg::kUploadGone);
  } else {
    return err;
  }
  platform::formerrors::List list;
  list.Add("avatarUploadId", std::move(text));
  return base::Join(list.Err(), std::move(err));
}

AgentsService::AgentsService(AgentOwners* owners, platform::webapp::runtime::Emitter emit, OpenURLFunc open)
    : owners_(owners), emit_(std::move(emit)), open_(std::move(open)) {}

AgentsService::~AgentsService() { (void)ServiceShutdown(); }

base::Error AgentsService::ServiceStartup(const base::Context&) {
  started_ = true;
  return {};
}

base::Error AgentsService::ServiceShutdown() {
  std::map<const Owner*, Subscription> ended;
  {
    base::MutexLock lock(mu_);
    ended.swap(subscriptions_);
  }
  ended.clear();  // ends each registration outside the lock
  return {};
}

size_t AgentsService::SubscriptionCount() {
  base::MutexLock lock(mu_);
  return subscriptions_.size();
}

base::Result<std::shared_ptr<Owner>> AgentsService::Resolve(const std::string& profile_id,
                                                            const std::string& agent_id) {
  if (owners_ == nullptr) return base::Error::New("agents: owner not configured");
  std::shared_ptr<Owner> owner = TRY(owners_->ResolveAgentOwner(profile_id, agent_id));
  if (!owner) return base::Error::New("agents: owner not configured");
  base::MutexLock lock(mu_);
  auto it = subscriptions_.find(owner.get());
  // An Owner gone with its Profile may leave its address to a new one: that one is subscribed
  // afresh.
  if (it != subscriptions_.end() && !it->second.owner.expired()) return owner;
  Subscription sub{owner, owner->Subscribe([this](const Change& c) { Publish(c); })};
  subscriptions_[owner.get()] = std::move(sub);
  return owner;
}

void AgentsService::Publish(const Change& change) {
  if (!started_) return;
  if (change.kind == kChangeList) {
    emit_(kEventListChanged, AgentsListChanged{change.profile_id});
  } else if (change.kind == kChangeKnobs) {
    emit_(kEventKnobsChanged, AgentChanged{change.profile_id, change.agent_id});
  } else if (change.kind == kChangeIdentity) {
    emit_(kEventIdentityChanged, AgentChanged{change.profile_id, change.agent_id});
  }
}

base::Result<std::optional<imageasset::Prepared>> AgentsService::TakeImageUpload(const std::string& upload_id) {
  if (upload_id.empty()) return std::optional<imageasset::Prepared>();
  // The random upload id is the capability: create and update carry no caller of their own.
  base::Result<imageasset::Prepared> taken = uploads_.TakeToken(upload_id);
  if (!taken.ok()) {
    return ExplainAgentImageUpload(
        base::Wrapf(taken.error(), "agents: consume image upload: {}", taken.error().Message()));
  }
  return std::optional<imageasset::Prepared>(std::move(*taken));
}

// --- forwarding ---

base::Result<std::vector<AgentSummary>> AgentsService::ListAgents(const ProfileRequest& q) {
  return TRY(Resolve(q.profile_id, ""))->ListAgents();
}
base::Result<AgentDetail> AgentsService::GetAgent(const GetAgentRequest& q) {
  return TRY(Resolve(q.profile_id, q.agent_id))->GetAgent(q);
}
base::Result<AgentDirectory> AgentsService::GetAgentDirectory(const ProfileRequest& q) {
  return TRY(Resolve(q.profile_id, ""))->GetAgentDirectory();
}
base::Result<GroupSummary> AgentsService::CreateGroup(const CreateGroupRequest& q) {
  return TRY(Resolve(q.profile_id, ""))->CreateGroupFromAcceptedWork("", q);
}
base::Result<GroupSummary> AgentsService::UpdateGroup(const UpdateGroupRequest& q) {
  return TRY(Resolve(q.profile_id, ""))->UpdateGroup(q);
}
base::Error AgentsService::DeleteGroup(const DeleteGroupRequest& q) {
  return TRY(Resolve(q.profile_id, ""))->DeleteGroup(q);
}
base::Error AgentsService::MoveAgentDirectoryItem(const MoveAgentDirectoryItemRequest& q) {
  return TRY(Resolve(q.profile_id, ""))->MoveAgentDirectoryItem(q);
}
base::Result<AgentIDSuggestion> AgentsService::SuggestAgentID(const SuggestAgentIDRequest& q) {
  return TRY(Resolve(q.profile_id, ""))->SuggestAgentID(q);
}
base::Result<AgentIDValidation> AgentsService::ValidateAgentID(const ValidateAgentIDRequest& q) {
  return TRY(Resolve(q.profile_id, ""))->ValidateAgentID(q);
}

base::Result<AgentDetail> AgentsService::CreateAgent(const CreateAgentRequest& q) {
  std::shared_ptr<Owner> owner = TRY(Resolve(q.profile_id, q.agent_id));
  std::optional<imageasset::Prepared> picture = TRY(TakeImageUpload(q.avatar_upload_id));
  if (picture) return owner->CreateAgentPrepared(std::move(*picture), q);
  return owner->CreateAgent(q);
}

base::Result<AgentDetail> AgentsService::UpdateAgent(const UpdateAgentRequest& q) {
  std::shared_ptr<Owner> owner = TRY(Resolve(q.profile_id, q.agent_id));
  std::optional<imageasset::Prepared> picture = TRY(TakeImageUpload(q.avatar_upload_id));
  if (picture) return owner->UpdateAgentPrepared(std::move(*picture), q);
  return owner->UpdateAgent(q);
}

base::Error AgentsService::DeleteAgent(const DeleteAgentRequest& q) {
  return TRY(Resolve(q.profile_id, q.agent_id))->DeleteAgent(q);
}
base::Error AgentsService::RemoveBrokenAgent(const RemoveBrokenAgentRequest& q) {
  return TRY(Resolve(q.profile_id, q.agent_id))->RemoveBrokenAgent(q);
}
base::Result<agents::DeleteAgentImpact> AgentsService::DeleteAgentImpact(const DeleteAgentImpactRequest& q) {
  return TRY(Resolve(q.profile_id, q.agent_id))->DeleteAgentImpact(q);
}
base::Result<agents::AgentStats> AgentsService::AgentStats(const AgentStatsRequest& q) {
  return TRY(Resolve(q.profile_id, q.agent_id))->AgentStats(q);
}
base::Result<FileBody> AgentsService::ReadAgentFile(const ReadAgentFileRequest& q) {
  return TRY(Resolve(q.profile_id, q.agent_id))->ReadAgentFile(q.agent_id, q.name);
}
base::Result<FileMeta> AgentsService::WriteAgentFile(const WriteAgentFileRequest& q) {
  std::shared_ptr<Owner> owner = TRY(Resolve(q.profile_id, q.agent_id));
  return FileMeta{TRY(owner->WriteAgentFile(q.agent_id, q.name, q.body, q.expected_mtime))};
}
base::Result<FileBody> AgentsService::ReadSharedUserFile(const ProfileRequest& q) {
  return TRY(Resolve(q.profile_id, ""))->ReadSharedUserFile();
}
base::Result<FileMeta> AgentsService::WriteSharedUserFile(const WriteSharedUserFileRequest& q) {
  std::shared_ptr<Owner> owner = TRY(Resolve(q.profile_id, ""));
  return FileMeta{TRY(owner->WriteSharedUserFile(q.body, q.expected_mtime))};
}
base::Result<Pipeline> AgentsService::GetPipeline(const GetPipelineRequest& q) {
  return TRY(Resolve(q.profile_id, q.agent_id))->GetPipeline(q);
}
base::Result<AgentKnobsWire> AgentsService::GetAgentKnobs(const AgentKnobsRequest& q) {
  return TRY(Resolve(q.profile_id, q.agent_id))->GetAgentKnobs(q);
}
base::Result<AgentKnobsWire> AgentsService::SetAgentKnobs(const SetAgentKnobsRequest& q) {
  return TRY(Resolve(q.profile_id, q.agent_id))->SetAgentKnobs(q);
}
base::Result<AgentReadinessWire> AgentsService::GetAgentReadiness(const AgentReadinessRequest& q) {
  return TRY(Resolve(q.profile_id, q.agent_id))->GetAgentReadiness(q);
}
base::Result<DefaultConfiguration> AgentsService::GetAgentDefaultsConfiguration() {
  return TRY(Resolve("", std::string(kAssistantID)))->GetAgentDefaultsConfiguration();
}
base::Result<std::vector<AvailableModel>> AgentsService::GetAvailableModels() {
  return TRY(Resolve("", std::string(kAssistantID)))->GetAvailableModels();
}
base::Result<PreloadCosts> AgentsService::EstimatePreloadCosts(const PreloadCostsRequest& q) {
  std::shared_ptr<Owner> owner = TRY(Resolve(q.profile_id, q.agent_id));
  if (q.agent_id.empty()) return base::Error::New("agents: empty agent id");
  if (owner->runtime() == nullptr) return kErrRuntimeNotConfigured;
  return owner->runtime()->EstimatePreloadCosts(q.agent_id);
}
base::Result<PreloadSizeNotice> AgentsService::GetPreloadSizeNotice(const PreloadSizeNoticeRequest& q) {
  return TRY(Resolve(q.profile_id, q.agent_id))->GetPreloadSizeNotice(q.profile_id, q.agent_id);
}
base::Error AgentsService::DismissPreloadSizeNotice(const PreloadSizeNoticeRequest& q) {
  return TRY(Resolve(q.profile_id, q.agent_id))->DismissPreloadSizeNotice(q.profile_id, q.agent_id);
}

base::Error AgentsService::OpenAgentFolder(const base::Context& ctx, const OpenAgentFolderRequest& q) {
  TRY(platform::callorigin::RequireNative(ctx));
  std::shared_ptr<Owner> owner = TRY(Resolve(q.profile_id, q.agent_id));
  std::string folder = TRY(owner->AgentFolder(q.agent_id));
  if (!started_ || !open_) return base::Error::New("agents: browser not configured");
  return open_("file://" + folder);
}

// --- pictures ---

base::Result<AgentImageUpload> AgentsService::BeginAgentImageUpload(const base::Context& ctx,
                                                                    const BeginAgentImageUploadRequest& q) {
  std::string caller = TRY(platform::callorigin::CallerID(ctx));
  base::Result<imageasset::UploadState> s = uploads_.Begin(caller, q.size);
  if (!s.ok()) return ExplainAgentImageUpload(s.error());
  return ToUpload(*s);
}

base::Result<AgentImageUpload> AgentsService::AppendAgentImageUpload(const base::Context& ctx,
                                                                     const AppendAgentImageUploadRequest& q) {
  std::string caller = TRY(platform::callorigin::CallerID(ctx));
  base::Result<imageasset::UploadState> s = uploads_.Append(caller, q.upload_id, q.offset, q.bytes.data);
  if (!s.ok()) {
    return ExplainAgentImageUpload(base::Wrapf(s.error(), "agents: append image upload: {}", s.error().Message()));
  }
  return ToUpload(*s);
}

base::Error AgentsService::CancelAgentImageUpload(const base::Context& ctx, const CancelAgentImageUploadRequest& q) {
  std::string caller = TRY(platform::callorigin::CallerID(ctx));
  return uploads_.Cancel(caller, q.upload_id);
}

}  // namespace domain::agents::ui
