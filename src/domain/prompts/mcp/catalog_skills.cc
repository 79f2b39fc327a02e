// The Skill and Skill Group tools' texts.

#include "domain/prompts/mcp/catalog.h"

namespace domain::prompts::mcp::internal {

namespace {

using Props = std::map<std::string, std::string>;

CatalogEntry Entry(std::string tool, std::string input, Callers callers, std::string description, Props props = {}) {
  return CatalogEntry{std::move(tool), std::move(input), callers,
                      MCPToolText{std::move(description), std::move(props)}};
}

constexpr std::string_view kProfileID = "Profile of the Skill. Omit it for the Turn Profile.";
constexpr std::string_view kSkillID = "The Skill's id, as list_skills returns it.";
constexpr std::string_view kGlobal = "Assign the Skill to every current and future user Agent of the Profile.";
constexpr std::string_view kAgentIDs = "User Agents that get the Skill, the complete list.";
constexpr std::string_view kGroupIDs =
    "Agent Groups whose members, nested members included, get the Skill; the complete list.";

}  // namespace

CatalogPart SkillsPart() {
  return {
      "skills",
      {
          Entry("list_skills", "AgentListSkillsInput", Callers::kUserAgents,
                "List the Skills assigned to you, with their source path and integrity. A broken Skill is unusable "
                "until its SKILL.md is repaired. Edit a Skill only when the user asks; a shared Skill affects other "
                "Agents too, so say so."),
          Entry("list_skills", "ListSkillsInput", Callers::kAssistant,
                "List every Skill of a Profile with its integrity and assignment; without agent_id also the Skill "
                "Groups in sidebar order. With agent_id, only the usable Skills assigned to that Agent.",
                {{"profile_id", std::string(kProfileID)},
                 {"agent_id", "Only the usable Skills assigned to this Agent."}}),
          Entry("create_skill", "AgentCreateSkillInput", Callers::kUserAgents,
                "Create a Skill for you only: Ungrouped and assigned to no other Agent. It returns the Skill's source "
                "path, where you write SKILL.md and its files with your file tools. The user can share or rearrange "
                "it later.",
                {{"name", "Friendly name of the Skill, as the user would say it."},
                 {"description",
                  "One line on what the Skill does and when to use it; it becomes the SKILL.md "
                  "description."}}),
          Entry("find_skill_references", "FindSkillReferencesInput", Callers::kAssistant,
                "Find literal occurrences of a name in other Skills' SKILL.md files. Call it before deleting, "
                "renaming or moving a Skill; other Skills are never rewritten. Pass the Skill id.",
                {{"profile_id", std::string(kProfileID)}, {"name", "The Skill id to look for."}}),
          Entry("reconcile_skills", "ReconcileSkillsInput", Callers::kAssistant,
                "Repair which Skills each Agent can use through its CLI (the Skill links in Agent folders). If it "
                "fails, report the error instead of retrying or claiming success.",
                {{"profile_id", std::string(kProfileID)}}),
          Entry("create_skill", "CreateSkillInput", Callers::kAssistant,
                "Create a Skill with a friendly name and its initial access. The folder name is generated and the "
                "body starts empty. A brief from the Skills page asks for a proposal and the user's explicit "
                "confirmation first.",
                {{"profile_id", std::string(kProfileID)},
                 {"name", "Friendly name of the Skill, as the user wrote it."},
                 {"folder", "Skill Group folder to create it in; empty for Ungrouped."},
                 {"description", "One line on what the Skill does and when to use it."},
                 {"assignment", "Who gets the Skill."},
                 {"assignment.global", std::string(kGlobal)},
                 {"assignment.agent_ids", std::string(kAgentIDs)},
                 {"assignment.agent_group_ids", std::string(kGroupIDs)}}),
          Entry("rename_skill", "RenameSkillInput", Callers::kAssistant,
                "Rename a Skill within its Skill Group. The Skill id changes; references elsewhere are not rewritten.",
                {{"profile_id", std::string(kProfileID)},
                 {"id", std::string(kSkillID)},
                 {"new_name", "The new friendly name."}}),
          Entry("move_skill", "MoveSkillInput", Callers::kAssistant,
                "Move a Skill into another Skill Group, or to Ungrouped with an empty folder. The Skill id changes; an "
                "unchanged destination succeeds. Links are reconciled afterwards.",
                {{"profile_id", std::string(kProfileID)},
                 {"id", std::string(kSkillID)},
                 {"new_folder", "Skill Group folder to move to; empty for Ungrouped."}}),
          Entry("delete_skill", "DeleteSkillInput", Callers::kAssistant,
                "Delete a Skill after find_skill_references. Pass the Skill id as confirmation yourself, without "
                "asking the user again.",
                {{"profile_id", std::string(kProfileID)},
                 {"id", std::string(kSkillID)},
                 {"confirmation_id", "The Skill id again, exactly."}}),
          Entry("set_skill_assignment", "SetSkillAssignmentInput", Callers::kAssistant,
                "Replace a Skill's assignment: every user Agent (global), or the complete explicit Agents and live "
                "Agent Groups, nested members included. Both lists empty and not global grants nothing.",
                {{"profile_id", std::string(kProfileID)},
                 {"id", std::string(kSkillID)},
                 {"global", std::string(kGlobal)},
                 {"agent_ids", std::string(kAgentIDs)},
                 {"agent_group_ids", std::string(kGroupIDs)}}),
          Entry("copy_skill", "CopySkillInput", Callers::kAssistant,
                "Copy a usable Skill into a different Profile with an explicit name, an optional Skill Group folder "
                "and the complete assignment in the destination. The copy is independent of the original.",
                {{"source_profile_id", "Profile the Skill is copied from."},
                 {"source_skill_id", "Id of the Skill to copy."},
                 {"destination_profile_id", "Profile to copy into; must differ from the source."},
                 {"destination_name", "Friendly name of the copy."},
                 {"destination_folder", "Skill Group folder in the destination; empty for Ungrouped."},
                 {"global", std::string(kGlobal)},
                 {"agent_ids", std::string(kAgentIDs)},
                 {"agent_group_ids", std::string(kGroupIDs)}}),
          Entry("create_skill_group", "CreateSkillGroupInput", Callers::kAssistant,
                "Create an empty Skill Group; it returns the Group's internal folder, used to file Skills later.",
                {{"profile_id", std::string(kProfileID)}, {"name", "Name of the Group."}}),
          Entry("rename_skill_group", "RenameSkillGroupInput", Callers::kAssistant,
                "Rename a Skill Group. Its folder follows, so every Skill in it gets a new id.",
                {{"profile_id", std::string(kProfileID)},
                 {"folder", "Internal folder of the Group."},
                 {"name", "New name of the Group."}}),
          Entry("delete_skill_group", "DeleteSkillGroupInput", Callers::kAssistant,
                "Delete a Skill Group. Its Skills move to Ungrouped with new ids. Refused while the folder holds "
                "anything else.",
                {{"profile_id", std::string(kProfileID)}, {"folder", "Internal folder of the Group."}}),
      }};
}

}  // namespace domain::prompts::mcp::internal
