#pragma once
// What review pages show of the difference between two (or three) versions of a Profile
// package: one row per Agent, Agent Group, Skill, file and link with a status and a sentence,
// the counts of those rows, the metadata rows of one change, and the side-by-side preview of
// one file with its unified diffs. The publish review compares the current published version
// with the package about to be published; update previews compare the base, the local content
// and the published version.
//
// Everything here is pure over packages and manifests the caller holds: nothing is read from
// disk, nothing is locked, and the same input gives the same rows in the same order. Every
// package handed in keeps its Files, manifest Files and manifest Links sorted by path without
// duplicates (canonical packages do), which the lookups rely on.
//
//   InventoryComparison files = InventoryChanges(prev.files, next.files, prev.links, next.links);
//   ProfileChangeReview counts = NewProfileChangeReview(agents, groups, skills, files.rows, true);
//   ProfileFilePreview file = TRY(NewProfileFilePreview("SOUL.md", published, next, nullptr));

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "domain/profiles/package/sensitive.h"
#include "domain/profiles/public/package/definitions.h"
#include "domain/profiles/public/package/install.h"
#include "domain/profiles/public/package/package.h"

namespace domain::profiles {

// One row for an Agent, an Agent Group or a Skill.
struct DefinitionChange {
  std::string id;
  std::string name;
  std::string emoji;
  std::string description;  // an Agent's role, a Skill's description
  std::string status;       // "added", "removed", "changed" or "unchanged"
  std::string status_label;
  std::string detail;
  std::string agent_group_id;
  std::string agent_group_name;
  std::string agent_group_emoji;
  std::string skill_group_id;
  std::string skill_group_name;
  std::string assignment_summary;
  friend bool operator==(const DefinitionChange&, const DefinitionChange&) = default;
};
TW_JSON_FIELDS(DefinitionChange, base::json::Field("id", &DefinitionChange::id),
               base::json::Field("name", &DefinitionChange::name),
               base::json::OmitEmpty("emoji", &DefinitionChange::emoji),
               base::json::OmitEmpty("description", &DefinitionChange::description),
               base::json::Field("status", &DefinitionChange::status),
               base::json::Field("statusLabel", &DefinitionChange::status_label),
               base::json::Field("detail", &DefinitionChange::detail),
               base::json::OmitEmpty("agentGroupId", &DefinitionChange::agent_group_id),
               base::json::OmitEmpty("agentGroupName", &DefinitionChange::agent_group_name),
               base::json::OmitEmpty("agentGroupEmoji", &DefinitionChange::agent_group_emoji),
               base::json::OmitEmpty("skillGroupId", &DefinitionChange::skill_group_id),
               base::json::OmitEmpty("skillGroupName", &DefinitionChange::skill_group_name),
               base::json::OmitEmpty("assignmentSummary", &DefinitionChange::assignment_summary))

// One row for one package path, a file or a symbolic link.
struct InventoryChange {
  std::string path;
  std::vector<std::string> folder_path;  // the folders of the path, outermost first
  std::string name;                      // the last segment
  std::string entry_kind;                // "file" or "link": the new entry's, the old one's when removed
  // A file is on at least one side: the review offers its preview. A row of links only is not.
  bool previewable = false;
  std::string status;
  std::string status_label;
  std::string size_label;
  friend bool operator==(const InventoryChange&, const InventoryChange&) = default;
};
TW_JSON_FIELDS(InventoryChange, base::json::Field("path", &InventoryChange::path),
               base::json::OmitEmpty("folderPath", &InventoryChange::folder_path),
               base::json::OmitEmpty("name", &InventoryChange::name),
               base::json::Field("entryKind", &InventoryChange::entry_kind),
               base::json::Field("previewable", &InventoryChange::previewable),
               base::json::Field("status", &InventoryChange::status),
               base::json::Field("statusLabel", &InventoryChange::status_label),
               base::json::Field("sizeLabel", &InventoryChange::size_label))

// The counts of one group of rows.
struct ChangeCounts {
  int64_t all = 0;
  int64_t change_count = 0;
  int64_t added = 0;
  int64_t changed = 0;
  int64_t removed = 0;
  friend bool operator==(const ChangeCounts&, const ChangeCounts&) = default;
};
TW_JSON_FIELDS(ChangeCounts, base::json::Field("all", &ChangeCounts::all),
               base::json::Field("changeCount", &ChangeCounts::change_count),
               base::json::Field("added", &ChangeCounts::added), base::json::Field("changed", &ChangeCounts::changed),
               base::json::Field("removed", &ChangeCounts::removed))

struct InventoryFolderSummary {
  std::string path;
  ChangeCounts counts;
  friend bool operator==(const InventoryFolderSummary&, const InventoryFolderSummary&) = default;
};
TW_JSON_FIELDS(InventoryFolderSummary, base::json::Field("path", &InventoryFolderSummary::path),
               base::json::Field("counts", &InventoryFolderSummary::counts))

// The counts of a whole review page: Agents with their Groups, Skills, and files by folder.
struct ProfileChangeReview {
  ChangeCounts agents;
  ChangeCounts skills;
  ChangeCounts files;
  std::optional<std::vector<InventoryFolderSummary>> file_folders;  // null when no folder counts
  friend bool operator==(const ProfileChangeReview&, const ProfileChangeReview&) = default;
};
TW_JSON_FIELDS(ProfileChangeReview, base::json::Field("agents", &ProfileChangeReview::agents),
               base::json::Field("skills", &ProfileChangeReview::skills),
               base::json::Field("files", &ProfileChangeReview::files),
               base::json::Field("fileFolders", &ProfileChangeReview::file_folders))

// The inventory rows by status.
struct ChangeSummary {
  int64_t added = 0;
  int64_t changed = 0;
  int64_t removed = 0;
  int64_t unchanged = 0;
  friend bool operator==(const ChangeSummary&, const ChangeSummary&) = default;
};
TW_JSON_FIELDS(ChangeSummary, base::json::Field("added", &ChangeSummary::added),
               base::json::Field("changed", &ChangeSummary::changed),
               base::json::Field("removed", &ChangeSummary::removed),
               base::json::Field("unchanged", &ChangeSummary::unchanged))

// One side of a file preview.
struct ProfileFileVersion {
  std::string label;
  bool present = false;
  std::string content;             // the text; empty when absent or withheld
  std::string sha256;              // from the manifest, also when the content is withheld
  std::string unavailable_reason;  // why the content is withheld
  friend bool operator==(const ProfileFileVersion&, const ProfileFileVersion&) = default;
};
TW_JSON_FIELDS(ProfileFileVersion, base::json::Field("label", &ProfileFileVersion::label),
               base::json::Field("present", &ProfileFileVersion::present),
               base::json::OmitEmpty("content", &ProfileFileVersion::content),
               base::json::OmitEmpty("sha256", &ProfileFileVersion::sha256),
               base::json::OmitEmpty("unavailableReason", &ProfileFileVersion::unavailable_reason))

// One file of a change, side by side.
struct ProfileFilePreview {
  std::string path;
  std::string status;  // "added", "changed" or "removed"
  std::string status_label;
  ProfileFileVersion base;
  ProfileFileVersion local;
  ProfileFileVersion published;  // the zero side in two-version previews
  std::string local_diff;        // base to local
  std::string published_diff;    // base to published
  bool preview_available = false;
  friend bool operator==(const ProfileFilePreview&, const ProfileFilePreview&) = default;
};
TW_JSON_FIELDS(ProfileFilePreview, base::json::Field("path", &ProfileFilePreview::path),
               base::json::Field("status", &ProfileFilePreview::status),
               base::json::Field("statusLabel", &ProfileFilePreview::status_label),
               base::json::Field("base", &ProfileFilePreview::base),
               base::json::Field("local", &ProfileFilePreview::local),
               base::json::Field("published", &ProfileFilePreview::published),
               base::json::OmitEmpty("localDiff", &ProfileFilePreview::local_diff),
               base::json::OmitEmpty("publishedDiff", &ProfileFilePreview::published_diff),
               base::json::Field("previewAvailable", &ProfileFilePreview::preview_available))

// One metadata row: a text per version; `published` stays empty in two-version comparisons.
struct ProfileMetadataComparison {
  std::string label;
  std::string base;
  std::string local;
  std::string published;
  friend bool operator==(const ProfileMetadataComparison&, const ProfileMetadataComparison&) = default;
};
TW_JSON_FIELDS(ProfileMetadataComparison, base::json::Field("label", &ProfileMetadataComparison::label),
               base::json::Field("base", &ProfileMetadataComparison::base),
               base::json::Field("local", &ProfileMetadataComparison::local),
               base::json::Field("published", &ProfileMetadataComparison::published))

// The detail view of one change.
struct ProfileChangePreview {
  std::string title;
  std::string kind;     // "file", "link", "agent", "skill", "skill-group" or "structure"
  std::string context;  // "publish" or "update"
  std::string detail;
  std::vector<ProfileMetadataComparison> metadata;
  std::vector<ProfileFilePreview> files;
  friend bool operator==(const ProfileChangePreview&, const ProfileChangePreview&) = default;
};
TW_JSON_FIELDS(ProfileChangePreview, base::json::Field("title", &ProfileChangePreview::title),
               base::json::Field("kind", &ProfileChangePreview::kind),
               base::json::Field("context", &ProfileChangePreview::context),
               base::json::OmitEmpty("detail", &ProfileChangePreview::detail),
               base::json::Field("metadata", &ProfileChangePreview::metadata),
               base::json::Field("files", &ProfileChangePreview::files))

// --- rows ---

// The keys of both maps once each, in byte order.
template <class FirstMap, class SecondMap>
std::vector<std::string> MapKeys(const FirstMap& first, const SecondMap& second) {
  std::vector<std::string> out;
  out.reserve(first.size() + second.size());
  auto a = first.begin();
  auto b = second.begin();
  while (a != first.end() || b != second.end()) {
    if (b == second.end() || (a != first.end() && a->first < b->first)) {
      out.push_back((a++)->first);
    } else if (a == first.end() || b->first < a->first) {
      out.push_back((b++)->first);
    } else {
      out.push_back(a->first);
      ++a, ++b;
    }
  }
  return out;
}

// A row's ID, name, status, label and sentence from where the item is and what changed; the
// facts describe an added item.
DefinitionChange NewDefinitionChange(std::string_view id, std::string_view name, bool before, bool after,
                                     const std::vector<std::string>& changes, const std::vector<std::string>& facts);
// Appends `label: "old" → "new"` (an empty side reads None) when the values differ.
void ChangedField(std::vector<std::string>& changes, std::string_view label, std::string_view before,
                  std::string_view after);

// A manifest's files and links keyed by path; a link replaces a file at the same path.
using InventoryMap = std::map<std::string, package::PackageInventoryEntry, std::less<>>;
InventoryMap InventoryMapOf(const std::vector<package::FileManifest>& files,
                            const std::vector<package::LinkManifest>& links);
bool SameEntry(const package::PackageInventoryEntry& a, const package::PackageInventoryEntry& b);

struct InventoryComparison {
  std::vector<InventoryChange> rows;  // by path
  ChangeSummary counts;
};
InventoryComparison InventoryChanges(const std::vector<package::FileManifest>& previous_files,
                                     const std::vector<package::FileManifest>& next_files,
                                     const std::vector<package::LinkManifest>& previous_links,
                                     const std::vector<package::LinkManifest>& next_links);
// The size or change text of an inventory row ("2.0 KB added", "1.2 KB → 3.4 KB", ...).
std::string InventoryChangeDetail(std::string_view status, const package::PackageInventoryEntry& previous,
                                  const package::PackageInventoryEntry& next);
std::vector<std::string> InventoryFolderPath(std::string_view path);
// "1023 B", "1.0 KB", "10 KB", "5.0 GB"; never beyond GB.
std::string FormatPackageBytes(int64_t bytes);

using NameMap = std::map<std::string, std::string>;
// Who may use a Skill: "all Agents", "no Agents", or the Agent names and "Agent Group " names.
std::string SkillAssignmentNames(const NameMap& agent_names, const NameMap& group_names,
                                 const package::SkillManifest& skill);
// A name quoted when it holds a comma, a double quote or a backslash.
std::string AssignmentNameLabel(std::string_view name);
// Names shared by two IDs across the maps, and names that read like the assignment texts'
// own words, become "name (id)" in every map.
void DisambiguateReviewNames(const std::vector<NameMap*>& maps);

// The counts of a page's rows; unchanged rows count only with `include_unchanged`.
ProfileChangeReview NewProfileChangeReview(const std::vector<DefinitionChange>& agents,
                                           const std::vector<DefinitionChange>& groups,
                                           const std::vector<DefinitionChange>& skills,
                                           const std::vector<InventoryChange>& inventory, bool include_unchanged);

// --- package lookups, by binary search over the sorted lists ---

const std::string* PackageFileContent(std::string_view path, const package::Package& pkg);
const package::FileManifest* PackageFileManifest(std::string_view path, const package::Package& pkg);
const package::LinkManifest* PackageLinkManifest(std::string_view path, const package::Package& pkg);

// --- file previews ---

inline constexpr int64_t kPreviewLimitBytes = 512 * 1024;

ProfileFileVersion UpdatePreviewVersion(std::string_view label, std::string_view path, const package::Package& pkg);
// The unified diff from one side to the other (3 lines of context, the labels as file names);
// empty when they are the same.
base::Result<std::string> UpdateUnifiedDiff(const ProfileFileVersion& from, const ProfileFileVersion& to);
// Two versions ("Current version", "New version") when `published` is null, else three
// ("Base", "Local", "Published").
base::Result<ProfileFilePreview> NewProfileFilePreview(std::string_view path, const package::Package& first,
                                                       const package::Package& second,
                                                       const package::Package* published);

// One version of a change for its metadata rows: the package and the ID the changed item has
// there (a Skill ID, a Skill Group folder or a structure name).
struct MetadataVersion {
  const package::Package* package = nullptr;
  std::string id;
};
// The rows that differ between the first version and the others, in a fixed order.
std::vector<ProfileMetadataComparison> ProfileChangeMetadata(std::string_view kind,
                                                             const std::vector<std::string>& paths,
                                                             const std::vector<MetadataVersion>& versions);
// The "Assignment" row of a Skill, when it shows.
std::optional<ProfileMetadataComparison> SkillAssignmentComparison(const std::vector<MetadataVersion>& versions);

// --- the publish review page ---

// What the user reviews before a publish: the version about to be made, what it holds, how it
// differs from the current published version row by row, what was left out and why, and the
// token that names exactly this review.
struct PushPreview {
  std::string profile_id;
  int64_t current_version = 0;  // 0: never published
  int64_t next_version = 1;
  std::string current_version_label;
  std::string next_version_label;
  std::string version_label;
  std::string version_warning;
  std::string changelog_label;
  std::string confirmation_label;
  std::string publish_button_label;
  package::PackagePresentation presentation;
  std::string presentation_image_label;
  std::vector<package::AgentReview> agents;
  std::vector<package::GroupReview> groups;
  std::optional<std::vector<package::DirectoryItem>> directory;  // null when the Profile has none
  std::vector<package::SkillReview> skills;
  std::vector<DefinitionChange> agent_changes;
  std::vector<DefinitionChange> group_changes;
  std::vector<DefinitionChange> skill_changes;
  std::vector<InventoryChange> inventory_changes;
  ProfileChangeReview change_review;
  std::vector<package::SkippedPackageEntry> skipped_entries;
  std::vector<package::SkippedPackageEntry> blocking_entries;
  std::vector<package::SensitivePackageEntry> sensitive_entries;
  std::string review_token;
  bool publish_blocked = false;
  ChangeSummary change_summary;
  package::PackageManifest manifest;
  package::PackageSummary summary;
};
TW_JSON_FIELDS(PushPreview, base::json::Field("profileId", &PushPreview::profile_id),
               base::json::Field("currentVersion", &PushPreview::current_version),
               base::json::Field("nextVersion", &PushPreview::next_version),
               base::json::Field("currentVersionLabel", &PushPreview::current_version_label),
               base::json::Field("nextVersionLabel", &PushPreview::next_version_label),
               base::json::Field("versionLabel", &PushPreview::version_label),
               base::json::Field("versionWarning", &PushPreview::version_warning),
               base::json::Field("changelogLabel", &PushPreview::changelog_label),
               base::json::Field("confirmationLabel", &PushPreview::confirmation_label),
               base::json::Field("publishButtonLabel", &PushPreview::publish_button_label),
               base::json::Field("presentation", &PushPreview::presentation),
               base::json::Field("presentationImageLabel", &PushPreview::presentation_image_label),
               base::json::Field("agents", &PushPreview::agents), base::json::Field("groups", &PushPreview::groups),
               base::json::Field("directory", &PushPreview::directory),
               base::json::Field("skills", &PushPreview::skills),
               base::json::Field("agentChanges", &PushPreview::agent_changes),
               base::json::Field("groupChanges", &PushPreview::group_changes),
               base::json::Field("skillChanges", &PushPreview::skill_changes),
               base::json::Field("inventoryChanges", &PushPreview::inventory_changes),
               base::json::Field("changeReview", &PushPreview::change_review),
               base::json::Field("skippedEntries", &PushPreview::skipped_entries),
               base::json::Field("blockingEntries", &PushPreview::blocking_entries),
               base::json::Field("sensitiveEntries", &PushPreview::sensitive_entries),
               base::json::Field("reviewToken", &PushPreview::review_token),
               base::json::Field("publishBlocked", &PushPreview::publish_blocked),
               base::json::Field("changeSummary", &PushPreview::change_summary),
               base::json::Field("manifest", &PushPreview::manifest),
               base::json::Field("summary", &PushPreview::summary))

// The page of a package as a first publish: its contents from the package and the definitions
// it was captured from, every row "added". The snapshot adds what was left out and the token.
PushPreview PreviewFromDefinitions(std::string_view profile_id, const package::Package& pkg,
                                   const package::AgentDefinitions& agents, const package::SkillDefinitions& skills);

// Completes `page` against published version `version` with manifest `previous` (0 and an
// empty manifest: never published): the version numbers and texts, the Agent, Group, Skill
// and inventory rows and their counts. `published_descriptions` (Skill ID to description)
// describe the published package's Skills. Every other field stays as it came.
void AddPushChanges(const std::map<std::string, std::string>& published_descriptions, PushPreview& page,
                    int64_t version, const package::PackageManifest& previous);

// The rows of the page, previous against next.
std::vector<DefinitionChange> AgentDefinitionChanges(const package::PackageManifest& previous,
                                                     const package::PackageManifest& next);
std::vector<DefinitionChange> GroupDefinitionChanges(const package::PackageManifest& previous,
                                                     const package::PackageManifest& next);
// Ordered by Skill Group (the next version's order, then groups only the previous one has,
// ungrouped last), by ID within a group.
std::vector<DefinitionChange> SkillDefinitionChanges(const std::vector<package::SkillReview>& reviews,
                                                     const std::map<std::string, std::string>& published_descriptions,
                                                     const package::PackageManifest& previous,
                                                     const package::PackageManifest& next);

}  // namespace domain::profiles
