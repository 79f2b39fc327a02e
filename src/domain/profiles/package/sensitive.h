#pragma once
// Publishing screens for credentials: which captured files are likely sensitive and why, the
// stable selection ID by which the user opts one in, the files every package requires (those
// stay in even when sensitive, and block the publish until selected), and the review token that
// ties a publish to the exact review the user confirmed. All pure; the patterns are compiled
// once and shared read-only.

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "domain/profiles/public/package/capture.h"
#include "domain/profiles/public/package/definitions.h"

namespace domain::profiles::package {

struct SensitivePackageEntry {
  std::string path;
  std::string reason;
  std::string selection_id;
  bool included = false;
  bool required = false;
  friend bool operator==(const SensitivePackageEntry&, const SensitivePackageEntry&) = default;
};
TW_JSON_FIELDS(SensitivePackageEntry, base::json::Field("path", &SensitivePackageEntry::path),
               base::json::Field("reason", &SensitivePackageEntry::reason),
               base::json::Field("selectionId", &SensitivePackageEntry::selection_id),
               base::json::Field("included", &SensitivePackageEntry::included),
               base::json::Field("required", &SensitivePackageEntry::required))

// Why a file likely holds credentials, or "" (the mode is not consulted). Names and
// extensions decide first; only files of at most 8 MiB have their content scanned.
std::string LikelySensitiveReason(std::string_view path, std::string_view content, uint32_t mode);
// SHA-256 of the path, a zero byte and the content: any change of either asks again.
std::string SensitiveSelectionID(std::string_view path, std::string_view content, uint32_t mode);

struct FilteredFiles {
  std::vector<DefinitionFile> files;  // to package, in input order
  std::vector<SensitivePackageEntry> sensitive;
  bool blocked = false;  // a required file is sensitive and not selected
};
FilteredFiles FilterSensitiveFiles(std::vector<DefinitionFile> files, const std::set<std::string>& required,
                                   const std::set<std::string>& selected);

// groups/order.json, the Profile image, each Agent's four identity files and avatar, each
// Group's group.json and each Skill's SKILL.md.
std::set<std::string> RequiredPackageFiles(const PackageSources& sources);

// The content digest itself when nothing was skipped, blocked or flagged; otherwise the
// SHA-256 of the compact JSON of all four, the lists sorted by path (in place).
base::Result<std::string> PackageReviewToken(std::string_view content_digest, std::vector<SkippedPackageEntry>& skipped,
                                             std::vector<SkippedPackageEntry>& blocking,
                                             std::vector<SensitivePackageEntry>& sensitive);

}  // namespace domain::profiles::package
