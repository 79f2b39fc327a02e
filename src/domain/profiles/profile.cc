#include "domain/profiles/public/profile.h"

#include "base/format.h"
#include "base/strings.h"
#include "domain/profiles/fs.h"
#include "domain/profiles/internal.h"
#include "domain/profiles/messages.h"
#include "domain/profiles/public/package/package.h"
#include "platform/atomicfile/atomic_file.h"
#include "platform/formerrors/form_errors.h"

namespace domain::profiles {
namespace {

constexpr int kMetadataFormat = 1;

// The file form of a Profile: the format version first, then the stored keys in their order.
struct MetadataFile {
  int64_t format_version = 0;
  std::string id;
  std::string name;
  std::string image;
  std::string emoji;
  std::string color;
  std::string published_profile_id;
  int64_t base_version = 0;
  bool deleted = false;
};
TW_JSON_FIELDS(MetadataFile, base::json::Field("formatVersion", &MetadataFile::format_version),
               base::json::Field("id", &MetadataFile::id), base::json::Field("name", &MetadataFile::name),
               base::json::OmitEmpty("image", &MetadataFile::image),
               base::json::OmitEmpty("emoji", &MetadataFile::emoji), base::json::Field("color", &MetadataFile::color),
               base::json::OmitEmpty("publishedProfileId", &MetadataFile::published_profile_id),
               base::json::OmitEmpty("baseVersion", &MetadataFile::base_version),
               base::json::OmitEmpty("deleted", &MetadataFile::deleted))

bool IsHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool ValidColor(std::string_view color) {
  if (color.size() != 7 || color[0] != '#') return false;
  for (char c : color.substr(1)) {
    if (!IsHex(c)) return false;
  }
  return true;
}

}  // namespace

// "published_profile_" and 32 lowercase hexadecimal digits.
bool ValidPublishedProfileID(std::string_view id) {
  constexpr std::string_view kPrefix = "published_profile_";
  if (id.size() != kPrefix.size() + 32 || !id.starts_with(kPrefix)) return false;
  for (char c : id.substr(kPrefix.size())) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

base::Error ValidatePublishedProfileVersionIdentity(std::string_view published_profile_id, int64_t version) {
  if (!ValidPublishedProfileID(published_profile_id)) return package::InvalidPackage("Published Profile ID is invalid");
  if (version <= 0) return package::InvalidPackage("Published Profile version must be positive");
  return {};
}

bool ValidID(std::string_view id) {
  if (id.empty() || id.size() > 32) return false;
  for (size_t i = 0; i < id.size(); ++i) {
    char c = id[i];
    bool alnum = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (!alnum && (i == 0 || (c != '-' && c != '_'))) return false;
  }
  return true;
}

base::Result<PreparedPresentation> PreparePresentation(std::string_view id, std::string_view name,
                                                       std::string_view image, std::string_view emoji,
                                                       std::string_view color) {
  using base::strings::TrimSpace;
  PreparedPresentation out;
  out.presentation = {std::string(id), std::string(TrimSpace(name)), std::string(TrimSpace(image)),
                      std::string(TrimSpace(emoji)), std::string(TrimSpace(color))};
  const Presentation& p = out.presentation;
  platform::formerrors::List list;
  if (p.name.empty()) {
    list.Add("name", std::string(Text(Msg::kNameRequired)));
  } else if (p.name.size() > 120) {
    list.Add("name", std::string(Text(Msg::kNameTooLong)));
  }
  if (p.emoji.size() > 32) list.Add("emoji", std::string(Text(Msg::kEmojiTooLong)));
  base::Result<std::optional<platform::imageasset::Prepared>> picture = platform::imageasset::Prepare(p.image);
  if (picture.ok()) {
    out.image = std::move(*picture);
  } else {
    list.Add("image", std::string(Text(Msg::kImageInvalid)));
  }
  if (!p.color.empty() && !ValidColor(p.color)) list.Add("color", std::string(Text(Msg::kColorInvalid)));
  if (!list.errors.empty()) return base::Join(list.Err(), kErrInvalidProfile);
  return out;
}

base::Error ValidateProfile(const Profile& profile) {
  if (!ValidID(profile.id)) return WrapSentinel(kErrInvalidProfile, "invalid id " + base::Quote(profile.id));
  TRY(PreparePresentation(profile.id, profile.name, profile.image, profile.emoji, profile.color));
  if (profile.published_profile_id.empty()) {
    if (profile.base_version != 0) return WrapSentinel(kErrInvalidProfile, "base version lacks Published Profile");
  } else if (!ValidPublishedProfileID(profile.published_profile_id) || profile.base_version <= 0) {
    return WrapSentinel(kErrInvalidProfile, "invalid Published Profile link");
  }
  return {};
}

base::Result<Profile> ReadMetadata(const std::string& path, bool root_backed) {
  std::string text = TRY(fs::ReadRegularFile(path, kMaxStateFileBytes));
  return DecodeMetadata(text, path, root_backed);
}

base::Result<Profile> DecodeMetadata(std::string_view text, const std::string& path, bool root_backed) {
  MetadataFile file;
  if (base::Error err = base::json::Unmarshal(text, file)) {
    return base::Wrapf(err, "profiles: decode {}: {}", path, err.Message());
  }
  if (file.format_version != kMetadataFormat) {
    return base::Errorf("profiles: unsupported metadata format {}", file.format_version);
  }
  Profile profile{file.id,           file.name,   file.image, file.emoji, file.color, file.published_profile_id,
                  file.base_version, file.deleted};
  if (base::Error err = ValidateProfile(profile)) {
    return base::Wrapf(err, "profiles: decode {}: {}", path, err.Message());
  }
  if (root_backed && profile.id != kDefaultID) {
    return base::Errorf("profiles: decode {}: root-backed Profile ID must be {}", path, base::Quote(kDefaultID));
  }
  if (!root_backed && profile.id == kDefaultID) {
    return base::Errorf("profiles: decode {}: {} is reserved for the root-backed Profile", path,
                        base::Quote(kDefaultID));
  }
  profile.root_backed = root_backed;
  return profile;
}

base::Result<std::string> EncodeMetadata(const Profile& p) {
  MetadataFile file{kMetadataFormat,        p.id,           p.name,   p.image, p.emoji, p.color,
                    p.published_profile_id, p.base_version, p.deleted};
  base::Result<std::string> text = base::json::MarshalIndent(file);
  if (!text.ok()) return base::Wrapf(text.error(), "profiles: encode metadata: {}", text.error().Message());
  return *text + "\n";
}

base::Error WriteMetadata(const std::string& path, const Profile& profile) {
  std::string text = TRY(EncodeMetadata(profile));
  return platform::atomicfile::Write(path, text, 0600);
}

base::Error WrapSentinel(const base::Sentinel& sentinel, std::string_view detail) {
  return base::Wrapf(sentinel, "{}: {}", sentinel.text(), detail);
}

}  // namespace domain::profiles
