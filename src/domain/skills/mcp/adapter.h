#pragma once
// The Skill tools of a Turn. A user Agent creates a Skill for itself (create_skill) and lists
// the Skills it can use (list_skills); the built-in assistant manages the Skills, Skill Groups
// and assignments of any Profile (twelve tools). Task runs get none. Each tool checks its
// input, calls one operation of the Profile's Skills Manager or of the Distribution, and
// answers with a text for the model and a structured result; a change made as an Agent's
// turn runs as that Agent's accepted work.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "domain/skills/distribution.h"
#include "domain/toolhost/turn.h"

namespace domain::skills::mcp {

struct AgentListSkillsInput {};
TW_JSON_FIELDS(AgentListSkillsInput)

struct ListSkillsInput {
  std::string profile_id;
  std::string agent_id;
};
TW_JSON_FIELDS(ListSkillsInput, base::json::OmitEmpty("profile_id", &ListSkillsInput::profile_id),
               base::json::OmitEmpty("agent_id", &ListSkillsInput::agent_id))

struct FindSkillReferencesInput {
  std::string profile_id;
  std::string name;
};
TW_JSON_FIELDS(FindSkillReferencesInput, base::json::OmitEmpty("profile_id", &FindSkillReferencesInput::profile_id),
               base::json::Field("name", &FindSkillReferencesInput::name))

struct ReconcileSkillsInput {
  std::string profile_id;
};
TW_JSON_FIELDS(ReconcileSkillsInput, base::json::OmitEmpty("profile_id", &ReconcileSkillsInput::profile_id))

struct SkillAssignmentInput {
  bool global = false;
  std::vector<std::string> agent_ids;
  std::vector<std::string> agent_group_ids;
};
TW_JSON_FIELDS(SkillAssignmentInput, base::json::Field("global", &SkillAssignmentInput::global),
               base::json::OmitEmpty("agent_ids", &SkillAssignmentInput::agent_ids),
               base::json::OmitEmpty("agent_group_ids", &SkillAssignmentInput::agent_group_ids))

struct CreateSkillInput {
  std::string profile_id;
  std::string name;
  std::string folder;
  std::string description;
  std::optional<SkillAssignmentInput> assignment;
};
TW_JSON_FIELDS(CreateSkillInput, base::json::OmitEmpty("profile_id", &CreateSkillInput::profile_id),
               base::json::Field("name", &CreateSkillInput::name),
               base::json::OmitEmpty("folder", &CreateSkillInput::folder),
               base::json::OmitEmpty("description", &CreateSkillInput::description),
               base::json::OmitEmpty("assignment", &CreateSkillInput::assignment))

struct AgentCreateSkillInput {
  std::string name;
  std::string description;
};
TW_JSON_FIELDS(AgentCreateSkillInput, base::json::Field("name", &AgentCreateSkillInput::name),
               base::json::OmitEmpty("description", &AgentCreateSkillInput::description))

struct RenameSkillInput {
  std::string profile_id;
  std::string id;
  std::string new_name;
};
TW_JSON_FIELDS(RenameSkillInput, base::json::OmitEmpty("profile_id", &RenameSkillInput::profile_id),
               base::json::Field("id", &RenameSkillInput::id),
               base::json::Field("new_name", &RenameSkillInput::new_name))

struct MoveSkillInput {
  std::string profile_id;
  std::string id;
  std::string new_folder;  // empty: the top level
};
TW_JSON_FIELDS(MoveSkillInput, base::json::OmitEmpty("profile_id", &MoveSkillInput::profile_id),
               base::json::Field("id", &MoveSkillInput::id),
               base::json::Field("new_folder", &MoveSkillInput::new_folder))

struct DeleteSkillInput {
  std::string profile_id;
  std::string id;
  std::string confirmation_id;
};
TW_JSON_FIELDS(DeleteSkillInput, base::json::OmitEmpty("profile_id", &DeleteSkillInput::profile_id),
               base::json::Field("id", &DeleteSkillInput::id),
               base::json::Field("confirmation_id", &DeleteSkillInput::confirmation_id))

struct SetSkillAssignmentInput {
  std::string profile_id;
  std::string id;
  bool global = false;
  std::vector<std::string> agent_ids;
  std::vector<std::string> agent_group_ids;
};
TW_JSON_FIELDS(SetSkillAssignmentInput, base::json::OmitEmpty("profile_id", &SetSkillAssignmentInput::profile_id),
               base::json::Field("id", &SetSkillAssignmentInput::id),
               base::json::Field("global", &SetSkillAssignmentInput::global),
               base::json::OmitEmpty("agent_ids", &SetSkillAssignmentInput::agent_ids),
               base::json::OmitEmpty("agent_group_ids", &SetSkillAssignmentInput::agent_group_ids))

struct CopySkillInput {
  std::string source_profile_id;
  std::string source_skill_id;
  std::string destination_profile_id;
  std::string destination_name;
  std::string destination_folder;
  bool global = false;
  std::vector<std::string> agent_ids;
  std::vector<std::string> agent_group_ids;
};
TW_JSON_FIELDS(CopySkillInput, base::json::Field("source_profile_id", &CopySkillInput::source_profile_id),
               base::json::Field("source_skill_id", &CopySkillInput::source_skill_id),
               base::json::Field("destination_profile_id", &CopySkillInput::destination_profile_id),
               base::json::Field("destination_name", &CopySkillInput::destination_name),
               base::json::OmitEmpty("destination_folder", &CopySkillInput::destination_folder),
               base::json::Field("global", &CopySkillInput::global),
               base::json::OmitEmpty("agent_ids", &CopySkillInput::agent_ids),
               base::json::OmitEmpty("agent_group_ids", &CopySkillInput::agent_group_ids))

struct CreateSkillGroupInput {
  std::string profile_id;
  std::string name;
};
TW_JSON_FIELDS(CreateSkillGroupInput, base::json::OmitEmpty("profile_id", &CreateSkillGroupInput::profile_id),
               base::json::Field("name", &CreateSkillGroupInput::name))

struct RenameSkillGroupInput {
  std::string profile_id;
  std::string folder;
  std::string name;
};
TW_JSON_FIELDS(RenameSkillGroupInput, base::json::OmitEmpty("profile_id", &RenameSkillGroupInput::profile_id),
               base::json::Field("folder", &RenameSkillGroupInput::folder),
               base::json::Field("name", &RenameSkillGroupInput::name))

struct DeleteSkillGroupInput {
  std::string profile_id;
  std::string folder;
};
TW_JSON_FIELDS(DeleteSkillGroupInput, base::json::OmitEmpty("profile_id", &DeleteSkillGroupInput::profile_id),
               base::json::Field("folder", &DeleteSkillGroupInput::folder))

// A saved change whose link refresh failed, told so that Halvor repairs it ("mcp: skill %q
// created, but Agent Skill access could not be refreshed; Halvor must call reconcile_skills:
// %w" and its siblings); every other error unchanged.
base::Error MutationError(base::Error err);

class Adapter final : public toolhost::ToolProvider {
 public:
  // Either may be null: without a resolver registration fails ("resolve Profile Skills:
  // profiles: Profile not found"), without a Distribution copy_skill does. Both outlive the
  // Adapter.
  Adapter(ProfileManagerResolver* resolver, const Distribution* copier) : resolver_(resolver), copier_(copier) {}
  base::Error RegisterTools(toolhost::ToolServer& server, eventlog::Log* log,
                            const toolhost::TurnContext& turn) override;

 private:
  ProfileManagerResolver* const resolver_;
  const Distribution* const copier_;
};

// The Adapter the composition root adds to the tool host.
std::shared_ptr<Adapter> NewProfileAdapter(ProfileManagerResolver* resolver, const Distribution* copier);

}  // namespace domain::skills::mcp
