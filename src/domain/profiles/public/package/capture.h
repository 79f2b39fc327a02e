#pragma once
// Turning a Profile's folder into a package. The Agents and Skills owners hand over their
// definitions and files (CaptureDefinitionFiles reads their folders); CaptureProfileFiles walks
// the rest of the Profile for publishable files and links; BuildPackage assembles everything
// into one sorted, digested and validated Package. Nothing here writes anything; every read
// goes through a confined Root, never follows a symbolic link and takes at most one byte more
// than a package file may hold, however large the file on disk is.
//
// The publishing side calls, in order: both owners' definition capture (Agents first), then
// CaptureProfileFiles with all their files, its own size and sensitive-file screening,
// RetainResolvableLinks over what remains, CheckPackageLimits, BuildPackage and
// PreviewFromDefinitions.

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "domain/profiles/public/package/definitions.h"
#include "domain/profiles/public/package/package.h"

namespace platform::rootedfs {
class Root;
}

namespace domain::profiles::package {

inline constexpr std::string_view kReasonNotRegular = "Only regular files and directories are published.";
inline constexpr std::string_view kReasonLinkOutside = "This symbolic link points outside the publishable Profile.";

// What the Profile walk found beyond the owners' files.
struct ProfileCapture {
  std::vector<DefinitionFile> files;  // in walk order
  std::vector<DefinitionLink> links;
  std::vector<SkippedPackageEntry> skipped;
};

// Walks the Profile folder at `profile_root` (absolute) for regular files and portable links
// that `owned` (the owners' files) does not already cover. Protected paths and files named
// ".DS_Store" are dropped silently; links that leave the Profile, point into protected paths
// or at nothing published, and special files become skipped entries.
base::Result<ProfileCapture> CaptureProfileFiles(const base::Context& ctx, const std::vector<DefinitionFile>& owned,
                                                 const std::string& profile_root);

// The regular files below `folder` of `root`, their paths under `prefix`; everything that is
// not a regular file is passed over without a word.
base::Result<std::vector<DefinitionFile>> CaptureDefinitionFiles(const platform::rootedfs::Root& root,
                                                                 std::string_view folder, std::string_view prefix);

struct RetainedLinks {
  std::vector<DefinitionLink> links;
  std::vector<SkippedPackageEntry> skipped;
};
// Drops, pass after pass, the links whose target is neither a known path nor a folder that
// holds one; each dropped link becomes a skipped entry.
RetainedLinks RetainResolvableLinks(const std::vector<DefinitionFile>& files, const std::set<std::string>& known,
                                    std::vector<DefinitionLink> links, std::vector<SkippedPackageEntry> skipped);

// The publish limits over captured content (2048 files and links, 64 MiB of files): nothing,
// or a PackageLimitError with the guidance.
base::Error CheckPackageLimits(const std::vector<DefinitionFile>& files, const std::vector<DefinitionLink>& links);

// The Profile presentation and the owners' definitions a package is built from.
struct PackageSources {
  PackagePresentation presentation;
  AgentDefinitions agents;
  SkillDefinitions skills;
};

// The assembled package, and the first error: an assembly error leaves the package empty; a
// validation error comes with the package as assembled, so that the review can still show it.
struct BuiltPackage {
  Package package;
  base::Error error;
};
// The Profile-level files are taken over (their contents move into the package); the
// owners' files are copied, so `sources` stays whole for the review.
BuiltPackage BuildPackage(std::vector<DefinitionFile> profile_files, const std::vector<DefinitionLink>& links,
                          const PackageSources& sources);

PackagePreview PreviewFromDefinitions(std::string_view profile_id, const Package& pkg, const AgentDefinitions& agents,
                                      const SkillDefinitions& skills);

// groups/order.json as the Profile stores it: {"version": 1, "items": [...]}, two-space
// indent, a final newline, mode 0600.
base::Result<DefinitionFile> PackageDirectoryFile(const std::vector<DirectoryItem>& items);

}  // namespace domain::profiles::package
