#pragma once
// The Profile records and the rules every Profile shares: the ID, the record kept in
// profile.json, the presentation (name, image, emoji, colour) that creation, editing and
// package checks validate alike, and the sentinel errors of the Profiles domain.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "base/result.h"
#include "platform/imageasset/imageasset.h"

namespace domain::profiles {

// 1 to 32 characters of a-z, 0-9, "-" and "_", the first a letter or digit; the folder name
// under profiles/. "default" is the home-rooted default Profile alone.
using ID = std::string;
inline constexpr std::string_view kDefaultID = "default";
inline constexpr std::string_view kDefaultName = "Default";
inline constexpr std::string_view kDefaultColor = "#64748b";
// The remembered Agent of a Profile that has no main Agent: the system-wide assistant.
inline constexpr std::string_view kAssistantAgentID = "assistant";
inline constexpr std::string_view kMainAgentID = "main";
// Managed Profile images are named "image-<sha256>.png|.jpg" inside the Profile root.
inline constexpr std::string_view kImagePrefix = "image";
inline constexpr std::string_view kImageRoute = "/identity-images/profiles/";

inline constexpr base::Sentinel kErrProfileNotFound{"profiles: Profile not found"};
inline constexpr base::Sentinel kErrInvalidProfile{"profiles: invalid Profile"};
inline constexpr base::Sentinel kErrRootBackedNotRemovable{"profiles: root-backed default Profile cannot be removed"};
inline constexpr base::Sentinel kErrProfileBusy{"profiles: Profile has active or queued work"};
inline constexpr base::Sentinel kErrProfileRemoved{"profiles: Profile was removed"};
inline constexpr base::Sentinel kErrAgentNotSelectable{"profiles: Agent is not selectable in Profile"};
inline constexpr base::Sentinel kErrIDUnavailable{"profiles: Profile ID is unavailable"};
inline constexpr base::Sentinel kErrConfirmationMismatch{"profiles: confirmation does not match Profile name"};
inline constexpr base::Sentinel kErrMutationCallbackRequired{"profiles: Profile mutation callback is required"};
inline constexpr base::Sentinel kErrInvalidMutationToken{"profiles: invalid Profile mutation token"};
inline constexpr base::Sentinel kErrNavigationUnavailable{"profiles: Agent navigation is unavailable"};
inline constexpr base::Sentinel kErrInvalidImageReference{"profiles: invalid image reference"};
inline constexpr base::Sentinel kErrImageNotCurrent{"profiles: image is not current"};

struct Profile {
  ID id;
  std::string name;
  std::string image;  // a managed image's file name, another reference kept as given, or empty
  std::string emoji;
  std::string color;  // "#" and 6 hexadecimal digits, or empty
  std::string published_profile_id;
  int64_t base_version = 0;
  bool deleted = false;
  // Never stored:
  bool root_backed = false;  // the default Profile, whose root is the home
  bool broken = false;       // a folder whose profile.json cannot be used
  std::string problem;       // why, for the user
  friend bool operator==(const Profile&, const Profile&) = default;
};

// What a user chooses for a Profile's look, trimmed.
struct Presentation {
  ID id;
  std::string name;
  std::string image;
  std::string emoji;
  std::string color;
};

struct PreparedPresentation {
  Presentation presentation;
  // The normalised picture when the image was a data URL; none for any other reference.
  std::optional<platform::imageasset::Prepared> image;
};

bool ValidID(std::string_view id);
// "published_profile_" and 32 lowercase hexadecimal digits.
bool ValidPublishedProfileID(std::string_view id);
// The Published Profile a pulled or installed package claims to be: a well-formed ID
// ("Published Profile ID is invalid") and a positive version ("Published Profile version
// must be positive"), each refused as package content (kErrInvalidPackage).
base::Error ValidatePublishedProfileVersionIdentity(std::string_view published_profile_id, int64_t version);

// Trims name, image, emoji and colour (Unicode white space; the ID is kept) and checks them.
// A refusal is one error joining the form-error List (fields "name", "emoji", "image",
// "color", in that order) and kErrInvalidProfile.
base::Result<PreparedPresentation> PreparePresentation(std::string_view id, std::string_view name,
                                                       std::string_view image, std::string_view emoji,
                                                       std::string_view color);

// The ID, the presentation and the Published Profile link of a record. Errors wrap
// kErrInvalidProfile ("invalid id %q", "base version lacks Published Profile", "invalid
// Published Profile link") or are the presentation's form error.
base::Error ValidateProfile(const Profile& profile);

// profile.json: formatVersion 1 first, then the stored keys. Reading fails with the read
// error itself (kErrNotExist for a missing file), "profiles: decode PATH: ...",
// "profiles: unsupported metadata format N", and the ID rules of the default Profile.
base::Result<Profile> ReadMetadata(const std::string& path, bool root_backed);
base::Error WriteMetadata(const std::string& path, const Profile& profile);
// The encoded file (two-space indent, final newline).
base::Result<std::string> EncodeMetadata(const Profile& profile);

}  // namespace domain::profiles
