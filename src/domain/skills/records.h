#pragma once
// The records the Skills Manager's views and changes exchange with the UI service and the
// tools: the management catalog and page, Group choices, assignment previews and summaries,
// and the inputs and results of creating, editing, moving and bulk changes. Their JSON keys
// are those the web UI sends and reads.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "domain/agents/public/agent.h"
#include "domain/agents/public/records.h"
#include "domain/integrity/integrity.h"
#include "domain/skills/assignment.h"
#include "domain/skills/skill.h"

namespace domain::skills {

// One Skill Group as offered to users; the empty folder is "Ungrouped".
struct SkillGroupChoice {
  std::string folder;
  std::string name;
  int64_t count = 0;
  friend bool operator==(const SkillGroupChoice&, const SkillGroupChoice&) = default;
};
TW_JSON_FIELDS(SkillGroupChoice, base::json::Field("folder", &SkillGroupChoice::folder),
               base::json::Field("name", &SkillGroupChoice::name), base::json::Field("count", &SkillGroupChoice::count))

struct AssignmentSummaryEntry {
  std::string kind;  // "group" or "agent"
  std::string id;
  std::string name;
  std::string title;
  agents::Display display;
  friend bool operator==(const AssignmentSummaryEntry&, const AssignmentSummaryEntry&) = default;
};
TW_JSON_FIELDS(AssignmentSummaryEntry, base::json::Field("kind", &AssignmentSummaryEntry::kind),
               base::json::Field("id", &AssignmentSummaryEntry::id),
               base::json::Field("name", &AssignmentSummaryEntry::name),
               base::json::Field("title", &AssignmentSummaryEntry::title),
               base::json::Field("display", &AssignmentSummaryEntry::display))

struct AssignmentSummary {
  std::string label;
  std::vector<AssignmentSummaryEntry> entries;  // at most 5
  int64_t remaining = 0;
  friend bool operator==(const AssignmentSummary&, const AssignmentSummary&) = default;
};
TW_JSON_FIELDS(AssignmentSummary, base::json::Field("label", &AssignmentSummary::label),
               base::json::Field("entries", &AssignmentSummary::entries),
               base::json::Field("remaining", &AssignmentSummary::remaining))

struct ManagedSkill {
  Skill skill;
  std::string group_name;
  integrity::Report integrity;
  Assignment assignment;  // normalised; a Skill without an entry is global
  std::optional<AssignmentSummary> access_summary;
};
TW_JSON_FIELDS(ManagedSkill, base::json::Field("skill", &ManagedSkill::skill),
               base::json::Field("groupName", &ManagedSkill::group_name),
               base::json::Field("integrity", &ManagedSkill::integrity),
               base::json::Field("assignment", &ManagedSkill::assignment),
               base::json::OmitEmpty("accessSummary", &ManagedSkill::access_summary))

struct EligibleAgent {
  std::string id;
  std::string name;
  friend bool operator==(const EligibleAgent&, const EligibleAgent&) = default;
};
TW_JSON_FIELDS(EligibleAgent, base::json::Field("id", &EligibleAgent::id),
               base::json::Field("name", &EligibleAgent::name))

struct ManagementCatalog {
  std::vector<ManagedSkill> skills;  // by Skill id
  std::vector<EligibleAgent> agents;
  std::string warning;
};
TW_JSON_FIELDS(ManagementCatalog, base::json::Field("skills", &ManagementCatalog::skills),
               base::json::Field("agents", &ManagementCatalog::agents),
               base::json::Field("warning", &ManagementCatalog::warning))

struct AgentFilter {
  std::string kind;  // "agent" or "group"
  std::string id;
};
TW_JSON_FIELDS(AgentFilter, base::json::Field("kind", &AgentFilter::kind), base::json::Field("id", &AgentFilter::id))

struct AgentFilterPresentation {
  std::string kind;
  std::string id;
  std::string name;
  std::string emoji;
  agents::Display display;
};
TW_JSON_FIELDS(AgentFilterPresentation, base::json::Field("kind", &AgentFilterPresentation::kind),
               base::json::Field("id", &AgentFilterPresentation::id),
               base::json::Field("name", &AgentFilterPresentation::name),
               base::json::Field("emoji", &AgentFilterPresentation::emoji),
               base::json::Field("display", &AgentFilterPresentation::display))

struct ManagementQuery {
  std::string search;
  std::optional<std::string> folder;
  std::optional<AgentFilter> agent;
};
TW_JSON_FIELDS(ManagementQuery, base::json::Field("search", &ManagementQuery::search),
               base::json::OmitEmpty("folder", &ManagementQuery::folder),
               base::json::OmitEmpty("agent", &ManagementQuery::agent))

// --- assignment previews ---

struct AssignmentToggle {
  std::string kind;  // "all", "agent" or "group"
  std::string id;
};
TW_JSON_FIELDS(AssignmentToggle, base::json::Field("kind", &AssignmentToggle::kind),
               base::json::Field("id", &AssignmentToggle::id))

struct AssignmentDraftInput {
  Assignment assignment;
  std::optional<AssignmentToggle> toggle;
};
TW_JSON_FIELDS(AssignmentDraftInput, base::json::Field("assignment", &AssignmentDraftInput::assignment),
               base::json::OmitEmpty("toggle", &AssignmentDraftInput::toggle))

struct AssignmentDraft {
  Assignment assignment;
  std::vector<std::string> selected_agent_ids;  // sorted, never absent
  std::vector<std::string> selected_group_ids;
  friend bool operator==(const AssignmentDraft&, const AssignmentDraft&) = default;
};
TW_JSON_FIELDS(AssignmentDraft, base::json::Field("assignment", &AssignmentDraft::assignment),
               base::json::Field("selectedAgentIds", &AssignmentDraft::selected_agent_ids),
               base::json::Field("selectedGroupIds", &AssignmentDraft::selected_group_ids))

// A Skill an Agent may use; `shared` when it is not that Agent's alone.
struct AgentSkill {
  CheckedSkill skill;
  bool shared = false;
};

// --- changes ---

struct ScaffoldInput {
  std::string name;    // as typed
  std::string folder;  // empty: Ungrouped
  std::string description;
  std::string instructions;
  std::optional<Assignment> assignment;  // absent: every Agent
};

struct CreationRequestInput {
  std::string brief;
  bool import = false;
  Assignment assignment;
};
TW_JSON_FIELDS(CreationRequestInput, base::json::Field("brief", &CreationRequestInput::brief),
               base::json::Field("import", &CreationRequestInput::import),
               base::json::Field("assignment", &CreationRequestInput::assignment))

struct CreationRequest {
  std::string body;
};
TW_JSON_FIELDS(CreationRequest, base::json::Field("body", &CreationRequest::body))

struct EditInput {
  std::string id;
  std::string name;
  std::string description;
  std::string folder;
  Assignment assignment;
  std::optional<std::string> instructions;  // absent: the present ones stay
};
TW_JSON_FIELDS(EditInput, base::json::Field("id", &EditInput::id), base::json::Field("name", &EditInput::name),
               base::json::Field("description", &EditInput::description),
               base::json::Field("folder", &EditInput::folder), base::json::Field("assignment", &EditInput::assignment),
               base::json::OmitEmpty("instructions", &EditInput::instructions))

struct RenameInput {
  std::string id;
  std::string new_name;
};

struct MoveInput {
  std::string id;
  std::string new_folder;  // empty: Ungrouped
};

struct BulkEditInput {
  std::vector<std::string> ids;
  std::optional<std::string> folder;
  std::optional<Assignment> assignment;
};
TW_JSON_FIELDS(BulkEditInput, base::json::Field("ids", &BulkEditInput::ids),
               base::json::OmitEmpty("folder", &BulkEditInput::folder),
               base::json::OmitEmpty("assignment", &BulkEditInput::assignment))

struct BulkSkillChange {
  std::string source_id;
  Skill skill;
};
TW_JSON_FIELDS(BulkSkillChange, base::json::Field("sourceId", &BulkSkillChange::source_id),
               base::json::Field("skill", &BulkSkillChange::skill))

struct BulkResult {
  std::vector<BulkSkillChange> applied;  // in the order applied
};
TW_JSON_FIELDS(BulkResult, base::json::Field("applied", &BulkResult::applied))

// --- Groups and the directory ---

struct GroupRenameInput {
  std::string folder;
  std::string name;
};

// Moves the item {kind, id} into the Group `parent_folder` (empty: the top level), just
// before the item `before_id` of the same kind (at the end of the level when empty).
struct SkillDirectoryMove {
  std::string kind;  // "group" or "skill"
  std::string id;
  std::string parent_folder;
  std::string before_id;
};

// One line of one SKILL.md that names a searched id.
struct Reference {
  std::string skill_id;  // the Skill whose SKILL.md holds the line
  std::string file_path;
  int64_t line_number = 0;  // from 1
  std::string line_text;    // without its line end
  friend bool operator==(const Reference&, const Reference&) = default;
};
TW_JSON_FIELDS(Reference, base::json::Field("skillId", &Reference::skill_id),
               base::json::Field("filePath", &Reference::file_path),
               base::json::Field("lineNumber", &Reference::line_number),
               base::json::Field("lineText", &Reference::line_text))

// --- copies between Profiles ---

// One Skill copied into another Profile as a new Skill with the destination's own access.
struct CopyRequest {
  std::string source_profile_id;
  std::string source_skill_id;
  std::string destination_profile_id;
  std::string destination_name;    // the copy's display name
  std::string destination_folder;  // its Group folder; empty: Ungrouped
  Assignment destination_assignment;
};
TW_JSON_FIELDS(CopyRequest, base::json::Field("sourceProfileId", &CopyRequest::source_profile_id),
               base::json::Field("sourceSkillId", &CopyRequest::source_skill_id),
               base::json::Field("destinationProfileId", &CopyRequest::destination_profile_id),
               base::json::Field("destinationName", &CopyRequest::destination_name),
               base::json::Field("destinationFolder", &CopyRequest::destination_folder),
               base::json::Field("destinationAssignment", &CopyRequest::destination_assignment))

struct CopyResult {
  std::string profile_id;  // the destination
  Skill skill;
  Assignment assignment;  // as stored
  friend bool operator==(const CopyResult&, const CopyResult&) = default;
};
TW_JSON_FIELDS(CopyResult, base::json::Field("profileId", &CopyResult::profile_id),
               base::json::Field("skill", &CopyResult::skill), base::json::Field("assignment", &CopyResult::assignment))

struct BulkCopyRequest {
  std::string source_profile_id;
  std::vector<std::string> ids;
  std::string destination_profile_id;
  std::optional<Assignment> assignment;  // absent: refused, access must be chosen
};
TW_JSON_FIELDS(BulkCopyRequest, base::json::Field("sourceProfileId", &BulkCopyRequest::source_profile_id),
               base::json::Field("ids", &BulkCopyRequest::ids),
               base::json::Field("destinationProfileId", &BulkCopyRequest::destination_profile_id),
               base::json::Field("assignment", &BulkCopyRequest::assignment))

inline constexpr base::Sentinel kErrDestinationExists{"skills: destination Skill already exists"};

// An edit that saved something but could not finish (a later write or the link reconcile
// failed): the refreshed Skill shows what was kept.
class EditAfterSaveError final : public base::ErrorNode {
 public:
  explicit EditAfterSaveError(base::Error err) : err_{std::move(err)} {}
  void Format(std::string& out) const override {
    out += "skills: changes were saved, but could not be fully completed; review the refreshed Skill: ";
    out += err_[0].Message();
  }
  std::span<const base::Error> Causes() const override { return err_; }
  const base::Error& err() const { return err_[0]; }

 private:
  base::Error err_[1];
};

}  // namespace domain::skills
