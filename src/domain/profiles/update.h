#pragma once
// Planning a Profile update: three sides compared path by path and definition by definition.
//
//   base   the published version the Profile's content came from,
//   target the published version being updated to,
//   local  the Profile as it is on disk now (LocalUpdateState).
//
// The planner turns the three into change units (UpdateUnit), each classified "identical",
// "upstream-only" or "conflict" with one sentence for the user and the writes that put the
// published side in place. A stranding check holds back published changes that would leave an
// Agent, an Agent Group or a Skill pointing at a Group that will not exist. Published/Outcome
// turn the user's conflict choices into the writes an apply makes.
//
// Everything except ReadLocalEntry and ReadLocalUpdateState is a pure computation over
// values and may run on any thread; those two only read the Profile's files.
//
// Permission modes are the user's: every agents/<id>/agent.json is compared without its knobs'
// "permission_modes" (on all three sides), and every write of one carries the local file's
// modes, so a publisher can neither change the user's modes nor turn them into conflicts.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/result.h"
#include "domain/profiles/public/gate.h"
#include "domain/profiles/public/install.h"
#include "domain/profiles/public/package/definitions.h"
#include "domain/profiles/public/package/install.h"
#include "domain/profiles/public/package/package.h"
#include "domain/profiles/public/profile.h"

namespace platform::rootedfs {
class Root;
}

namespace domain::profiles {

inline constexpr base::Sentinel kErrInvalidUpdateChoices{"profiles: invalid Profile update conflict choices"};

// Local file bytes kept in a LocalEntry: enough for every preview (which withholds larger
// files) plus one byte to tell a file that is larger. The digest covers the whole file.
inline constexpr int64_t kMaxLocalContentBytes = 512 * 1024 + 1;

// ---- The local side ----

inline constexpr std::string_view kLocalKindFile = "file";
inline constexpr std::string_view kLocalKindLink = "link";
inline constexpr std::string_view kLocalKindDirectory = "directory";
inline constexpr std::string_view kLocalKindSpecial = "special";
inline constexpr std::string_view kLocalKindBlocked = "blocked";

// What the Profile has at one package path now.
struct LocalEntry {
  // kind "" (nothing there), "file", "link", "directory", "special" or "blocked".
  package::PackageInventoryEntry entry;
  // The file's bytes, at most kMaxLocalContentBytes of them: content.size() < entry.file.size
  // means the file is larger than that and only its first bytes are here.
  std::string content;
  std::string blocked;  // the sentence for the user when the published entry can't go here
  // For an agents/<id>/agent.json whose knobs hold "permission_modes": that member's JSON,
  // taken out of `content` and `entry` (which then describe the file without it).
  std::optional<std::string> permission_modes;
};
bool Present(const LocalEntry& e);
// Whether the whole file is held in `content`.
bool ContentComplete(const LocalEntry& e);

struct LocalUpdateState {
  std::map<std::string, LocalEntry> entries;  // one per path asked for
  package::ProfileStructure structure;
  package::SkillState skills;
};

// Reads what is at `path` without following links; errors only for failures to inspect or read.
base::Result<LocalEntry> ReadLocalEntry(const platform::rootedfs::Root& root, std::string_view path);
// The local side of one update at `paths` (agent.json entries without their permission modes).
base::Result<LocalUpdateState> ReadLocalUpdateState(const std::vector<std::string>& paths,
                                                    const AgentDefinitionOwner& agents, SkillDefinitionOwner& skills,
                                                    const Scope& scope);
// 64 lowercase hexadecimal digits binding a plan to the local content it was made against.
std::string Digest(const LocalUpdateState& state);
// The local side in package form, for previews.
package::Package View(const LocalUpdateState& state, const package::Package& target);
std::vector<std::string> LocalSkillGroupOrder(const LocalUpdateState& state);

package::SkillAssignment NormalizedSkillAssignment(bool global, const std::vector<std::string>& agent_ids,
                                                   const std::vector<std::string>& agent_group_ids);
package::SkillAssignment NormalizedSkillAssignment(const package::SkillAssignment& a);
package::SkillAssignment ManifestSkillAssignment(const package::SkillManifest& skill);
bool EqualSkillAssignment(const package::SkillAssignment& a, const package::SkillAssignment& b);
// The local access of a Skill: its entry, or Global when it has none.
package::SkillAssignment AccessOf(const package::SkillState& state, std::string_view skill_id);

// ---- Records ----

inline constexpr std::string_view kIdentical = "identical";
inline constexpr std::string_view kUpstreamOnly = "upstream-only";
inline constexpr std::string_view kConflict = "conflict";
inline constexpr std::string_view kChoiceLocal = "local";
inline constexpr std::string_view kChoicePublished = "published";

struct UpdateChange {
  std::string kind;
  std::string id;
  std::string name;
  std::string classification;
  std::string classification_label;
  std::string detail;
  std::vector<std::string> choices;
  friend bool operator==(const UpdateChange&, const UpdateChange&) = default;
};
TW_JSON_FIELDS(UpdateChange, base::json::Field("kind", &UpdateChange::kind), base::json::Field("id", &UpdateChange::id),
               base::json::Field("name", &UpdateChange::name),
               base::json::Field("classification", &UpdateChange::classification),
               base::json::Field("classificationLabel", &UpdateChange::classification_label),
               base::json::Field("detail", &UpdateChange::detail),
               base::json::OmitEmpty("choices", &UpdateChange::choices))

struct UpdateResolution {
  std::string kind;
  std::string id;
  std::string choice;
  friend bool operator==(const UpdateResolution&, const UpdateResolution&) = default;
};
TW_JSON_FIELDS(UpdateResolution, base::json::Field("kind", &UpdateResolution::kind),
               base::json::Field("id", &UpdateResolution::id), base::json::Field("choice", &UpdateResolution::choice))

struct UpdatePlan {
  std::string id;
  ID profile_id;
  std::string profile_name;
  std::string published_profile_id;
  int64_t base_version = 0;
  std::string base_version_label;
  int64_t target_version = 0;
  std::string target_version_label;
  std::string changelog;
  std::vector<UpdateChange> changes;
  bool has_conflicts = false;
  int64_t conflict_count = 0;
  std::string approval_text;
  std::string apply_button_label;
  friend bool operator==(const UpdatePlan&, const UpdatePlan&) = default;
};
TW_JSON_FIELDS(UpdatePlan, base::json::Field("id", &UpdatePlan::id),
               base::json::Field("profileId", &UpdatePlan::profile_id),
               base::json::Field("profileName", &UpdatePlan::profile_name),
               base::json::Field("publishedProfileId", &UpdatePlan::published_profile_id),
               base::json::Field("baseVersion", &UpdatePlan::base_version),
               base::json::Field("baseVersionLabel", &UpdatePlan::base_version_label),
               base::json::Field("targetVersion", &UpdatePlan::target_version),
               base::json::Field("targetVersionLabel", &UpdatePlan::target_version_label),
               base::json::Field("changelog", &UpdatePlan::changelog),
               base::json::Field("changes", &UpdatePlan::changes),
               base::json::Field("hasConflicts", &UpdatePlan::has_conflicts),
               base::json::Field("conflictCount", &UpdatePlan::conflict_count),
               base::json::OmitEmpty("approvalText", &UpdatePlan::approval_text),
               base::json::Field("applyButtonLabel", &UpdatePlan::apply_button_label))

// "Profile version %d".
std::string ProfileVersionLabel(int64_t version);
// Fills HasConflicts, ConflictCount, ApprovalText and ApplyButtonLabel from the changes, the
// target version label and the Profile name.
void FinishUpdatePlan(UpdatePlan& plan);

// A file or link change the published side makes; an entry of kind "" removes the path.
struct UpdateWrite {
  std::string path;
  package::PackageInventoryEntry entry;
  std::string content;
};

struct SkillAssignmentWrite {
  std::string id;
  package::SkillAssignment value;  // normalised
};

struct SkillGroupNameWrite {
  std::string folder;
  std::string name;
};

struct UpdateUnit {
  UpdateChange change;
  std::vector<std::string> paths;  // a definition unit's incoming paths, sorted
  std::string original_id;         // a moved Skill's ID in the base
  std::vector<UpdateWrite> writes;
  std::optional<SkillAssignmentWrite> assignment;
  std::optional<SkillGroupNameWrite> group_name;
  std::vector<std::string> group_order;  // only the Skill Group order unit
};
// "kind:id", how a resolution names the unit.
std::string Key(const UpdateUnit& unit);

struct UpdateWork {
  package::Package base;
  package::Package target;
  LocalUpdateState local;
  std::vector<UpdateUnit> units;
};
std::vector<UpdateChange> Changes(const UpdateWork& work);

// ---- Unit helpers ----

void ClassifyUnit(UpdateUnit& unit, std::string_view classification, std::string detail);
std::string UpdateClassificationLabel(std::string_view classification);
// The ID when `path` is exactly folder/<id>/file.
std::optional<std::string> IsDefinitionPath(std::string_view path, std::string_view folder, std::string_view file);
bool UnderPath(std::string_view path, std::string_view root);
std::string AgentDefinitionPath(std::string_view id);
std::string GroupDefinitionPath(std::string_view id);
std::string PathBase(std::string_view path);
package::FileManifest FileManifestFor(std::string_view path, std::string_view content, uint32_t mode);
UpdateWrite ContentWrite(std::string_view path, std::string content, uint32_t mode);
// "resolutions." + kind + ":" + id.
std::string UpdateResolutionField(std::string_view kind, std::string_view id);

// ---- Permission modes of agent.json ----

// The agent.json text in the form every side is compared in: without its knobs'
// "permission_modes" and re-encoded with two-space indentation (members in their order), so that
// putting the user's modes back and taking them out again gives the same bytes; and that
// member's JSON when there was one. A text that is not a JSON object comes back unchanged.
struct SplitAgentJSON {
  std::string content;
  std::optional<std::string> permission_modes;
};
SplitAgentJSON WithoutAgentPermissionModes(std::string_view agent_json);
// `agent_json` with its knobs' "permission_modes" set to `modes` (or without any when `modes`
// is none), re-encoded as above. A text that is not a JSON object comes back unchanged.
std::string WithAgentPermissionModes(std::string_view agent_json, const std::optional<std::string>& modes);
// Every agents/<id>/agent.json of the package (its payload and its manifest entry) without
// permission modes; the manifest's content digest stays as received.
void StripAgentPermissionModes(package::Package& pkg);
// The same for the local entries at agent.json paths, keeping the modes in the entry.
void StripAgentPermissionModes(LocalUpdateState& local);

// ---- Order merge ----

std::optional<std::vector<package::DirectoryItem>> MergeUpdateOrder(const std::vector<package::DirectoryItem>& base,
                                                                    const std::vector<package::DirectoryItem>& local,
                                                                    const std::vector<package::DirectoryItem>& target);
bool OnlyAddsOrder(const std::vector<package::DirectoryItem>& older, const std::vector<package::DirectoryItem>& newer);
std::vector<package::DirectoryItem> MergeAddedOrder(const std::vector<package::DirectoryItem>& target,
                                                    const std::vector<package::DirectoryItem>& local);
// The items of a local groups/order.json holding an order document of version 1.
std::optional<std::vector<package::DirectoryItem>> PackagedDirectoryItems(const LocalEntry& entry);

// ---- Stranding ----

struct StrandingProblem {
  size_t unit = 0;  // position in the work's unit list
  std::string detail;
};
using AcceptedUnits = std::function<bool(size_t)>;
std::vector<StrandingProblem> StrandingProblems(const AcceptedUnits& accepted, const UpdateWork& work);
void HoldStrandingChanges(UpdateWork& work);
std::string AgentLabel(const UpdateWork& work, std::string_view id);
std::string SkillLabel(const UpdateWork& work, std::string_view id);
std::string GroupLabel(const UpdateWork& work, std::string_view id);

// ---- Planning ----

// The sorted paths whose entries differ between base and target (the Profile image left out).
std::vector<std::string> IncomingPaths(const package::Package& base, const package::Package& target);
bool SameSkillFiles(const package::Package& base, const package::SkillManifest& base_skill,
                    const package::Package& target, const package::SkillManifest& target_skill);
// Deterministic: the same inputs give the same units in the same order with the same texts.
// Strips agent.json permission modes from all three sides first (idempotent).
UpdateWork PlanProfileUpdate(package::Package base, package::Package target, LocalUpdateState local);

// ---- Outcome ----

// Which units take their published side, or the refusal (a formerrors List joined with
// kErrInvalidUpdateChoices).
base::Result<AcceptedUnits> Published(const UpdateWork& work, const std::vector<UpdateResolution>& resolutions);

struct UpdateOutcome {
  std::vector<UpdateWrite> writes;
  std::optional<package::SkillState> skill_state;
  std::vector<std::string> new_agent_ids;  // sorted
};
base::Result<UpdateOutcome> Outcome(const UpdateWork& work, const AcceptedUnits& accepted);

}  // namespace domain::profiles
