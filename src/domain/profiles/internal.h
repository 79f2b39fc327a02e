#pragma once
// Pieces shared by the Owner's source files; not for other domains.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"
#include "domain/profiles/public/profile.h"

namespace domain::profiles {

// Folders under profiles/ that a creation or a package install is filling; no Profile ID can
// start with ".", so they never collide with Profiles.
inline constexpr std::string_view kStagePrefix = ".profile-stage-";
// profile.json and the state files are tiny; anything larger is not ours.
inline constexpr size_t kMaxStateFileBytes = 1 << 20;

// The decoding half of ReadMetadata; `path` names the file in errors.
base::Result<Profile> DecodeMetadata(std::string_view text, const std::string& path, bool root_backed);

// state/profile-navigation.json: the stored selection and each Profile's remembered Agent.
struct NavigationFile {
  int64_t format_version = 1;
  ID selected_profile_id;
  std::map<std::string, std::string> agents;  // Profile ID -> Agent ID
  bool exists = false;                        // never stored
};
// A missing or unusable file (undecodable, another format version, not a regular file)
// reads as absent; other read errors are returned.
base::Result<NavigationFile> ReadNavigation(const std::string& path);
base::Error WriteNavigation(const std::string& path, const NavigationFile& file);

// ROOT/state/profile-onboarding.json.
struct OnboardingFile {
  int64_t format_version = 1;
  bool pending = false;
  bool exists = false;  // never stored
};
base::Result<OnboardingFile> ReadProfileOnboarding(const std::string& root);
base::Error WriteProfileOnboarding(const std::string& root, const OnboardingFile& file);

// Lays a new Profile root out: agents, groups, skills, tasks, output and state folders, an
// empty USER.md, profile.json and the pending onboarding state.
base::Error Scaffold(const std::string& root, const Profile& profile);

// A fresh stage folder (mode 0700) under `profiles_dir`, named by kStagePrefix and random hex.
base::Result<std::string> MakeStage(const std::string& profiles_dir);

// "%w: %s" with the sentinel's own text.
base::Error WrapSentinel(const base::Sentinel& sentinel, std::string_view detail);

// The managed-image side of creation and editing.
base::Result<std::string> MaterializeProfileImage(const std::string& root, std::string_view profile_id,
                                                  std::string_view image,
                                                  const platform::imageasset::Prepared* picture);
struct ReplacedImage {
  std::string reference;
  std::string old_reference;
  std::string root;
  // Deletes the newly stored file when the edit is abandoned.
  base::Error Undo() const;
};
base::Result<ReplacedImage> ReplaceProfileImage(const std::string& root, std::string_view profile_id,
                                                std::string_view old_reference, std::string_view image,
                                                const platform::imageasset::Prepared* picture);
base::Error CleanupReplacedProfileImage(const std::string& root, std::string_view old_reference,
                                        std::string_view new_reference);

}  // namespace domain::profiles
