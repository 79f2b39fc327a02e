/*
 * Defines plain value structs and, beside nearly all of them, a TW_JSON_FIELDS list that ties each
 * member to its camelCase key. Requests name their Profile in profile_id, whose key is left out of
 * the JSON when empty, while replies keep their keys even for empty values, apart from
 * outputsMessage. The two partial updates have no such list and use std::optional, so that an
 * absent value differs from an empty one. AgentSummary and GroupSummary are held by value inside
 * the directory tree, and GroupSummary also fills Membership::groups. The structs have no
 * behaviour beyond comparison, so rules on ids, names and nesting are applied by the code that
 * handles them.
 */
#pragma once
// The requests and replies of the Agents Owner's structural operations (creating, updating
// and deleting Agents, the Group directory, summaries and statistics), in the JSON form the
// UI service and the Agent tools exchange.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "domain/agents/public/agent.h"
#include "domain/integrity/integrity.h"

namespace domain::agents {

using base::json::Field;
using base::json::OmitEmpty;

// The caller picks the id, and it is not trimmed or rewritten on the way in. An uploaded picture
// has to be in display before this request is handled, because avatar_upload_id has no effect at
// this stage.
struct CreateAgentRequest {
  std::string profile_id;
  std::string agent_id;  // used exactly as given
  std::string name;
  AgentContext context;  // empty: "personal"
  std::string role;
  std::string group;  // empty: top level
  bool auto_onboard = false;
  agents::Display display;       // the avatar is a reference or image data
  std::string avatar_upload_id;  // resolved by the UI service; ignored here
};
// The quoted keys are the contract with the UI service: a C++ member can be renamed freely, but a
// changed key breaks the other side. A new member also needs an entry here, or it stays out of the
// JSON.
TW_JSON_FIELDS(CreateAgentRequest, OmitEmpty("profileId", &CreateAgentRequest::profile_id),
               Field("agentId", &CreateAgentRequest::agent_id), Field("name", &CreateAgentRequest::name),
               Field("context", &CreateAgentRequest::context), Field("role", &CreateAgentRequest::role),
               Field("group", &CreateAgentRequest::group), Field("autoOnboard", &CreateAgentRequest::auto_onboard),
               Field("display", &CreateAgentRequest::display),
               OmitEmpty("avatarUploadId", &CreateAgentRequest::avatar_upload_id))

struct UpdateAgentRequest {
  std::string profile_id;
  std::string agent_id;
  std::string name;
  // Empty means something different in each of the next fields. A caller that wants to change just
  // the name may leave context empty, but must send back the current role and group: with role ""
  // and group "" the Agent loses its role and moves to the top level.
  AgentContext context;  // empty keeps the current one
  std::string role;      // empty clears it
  std::string group;     // empty: top level
  agents::Display display;
  // Tells an avatar emptied on purpose from one that was simply not filled in. With display's
  // avatar empty, true means the empty value is the wanted one. False is left out of the JSON, so
  // a missing key and false mean the same.
  bool avatar_set = false;  // the avatar is meant as given, even when empty
  std::string avatar_upload_id;
};
TW_JSON_FIELDS(UpdateAgentRequest, OmitEmpty("profileId", &UpdateAgentRequest::profile_id),
               Field("agentId", &UpdateAgentRequest::agent_id), Field("name", &UpdateAgentRequest::name),
               Field("context", &UpdateAgentRequest::context), Field("role", &UpdateAgentRequest::role),
               Field("group", &UpdateAgentRequest::group), Field("display", &UpdateAgentRequest::display),
               OmitEmpty("avatarSet", &UpdateAgentRequest::avatar_set),
               OmitEmpty("avatarUploadId", &UpdateAgentRequest::avatar_upload_id))

// The Agent tools' update: an absent field keeps its value; a display replaces all five.
struct PartialUpdateInput {
  std::string agent_id;
  // An unset optional and an optional holding "" are two different requests: unset role keeps the
  // role, while "" is a given value. Test has_value() rather than emptiness when applying these.
  std::optional<std::string> name;
  std::optional<std::string> context;
  std::optional<std::string> role;
  std::optional<std::string> group;
  // There is no merging inside a display. To change one of its five values, read the current
  // display, alter it and pass the whole of it back.
  std::optional<agents::Display> display;
};

struct DeleteAgentRequest {
  std::string profile_id;
  std::string agent_id;
  std::string confirmation_name;  // the Agent's name as the user typed it
};
TW_JSON_FIELDS(DeleteAgentRequest, OmitEmpty("profileId", &DeleteAgentRequest::profile_id),
               Field("agentId", &DeleteAgentRequest::agent_id),
               Field("confirmationName", &DeleteAgentRequest::confirmation_name))

struct RemoveBrokenAgentRequest {
  std::string profile_id;
  std::string agent_id;
  // Confirmation goes by id here and not by name as in DeleteAgentRequest, so it does not depend
  // on a name read from the Agent's record.
  std::string confirmation_id;  // the Agent id as the user typed it
};
TW_JSON_FIELDS(RemoveBrokenAgentRequest, OmitEmpty("profileId", &RemoveBrokenAgentRequest::profile_id),
               Field("agentId", &RemoveBrokenAgentRequest::agent_id),
               Field("confirmationId", &RemoveBrokenAgentRequest::confirmation_id))

// GetAgent, AgentStats and DeleteAgentImpact take the same request.
struct AgentRequest {
  std::string profile_id;
  std::string agent_id;
};
// One list serves all three aliases below, which are the same type to the compiler. A field added
// for one operation appears in the others, and functions cannot be overloaded on the alias names.
TW_JSON_FIELDS(AgentRequest, OmitEmpty("profileId", &AgentRequest::profile_id),
               Field("agentId", &AgentRequest::agent_id))
using GetAgentRequest = AgentRequest;
using AgentStatsRequest = AgentRequest;
using DeleteAgentImpactRequest = AgentRequest;

struct AgentDetail {
  std::string id;
  std::string name;
  AgentContext context;
  std::string role;
  std::string group;
  agents::Display display;  // the avatar as a URL
  // In milliseconds. It takes part in operator==, so two details with the same text but different
  // times compare unequal.
  int64_t max_identity_mtime_ms = 0;
  friend bool operator==(const AgentDetail&, const AgentDetail&) = default;
};
TW_JSON_FIELDS(AgentDetail, Field("id", &AgentDetail::id), Field("name", &AgentDetail::name),
               Field("context", &AgentDetail::context), Field("role", &AgentDetail::role),
               Field("group", &AgentDetail::group), Field("display", &AgentDetail::display),
               Field("maxIdentityMtimeMs", &AgentDetail::max_identity_mtime_ms))

struct AgentSummary {
  std::string id;
  std::string name;  // trimmed; the id when nothing is left
  AgentContext context;
  std::string role;
  std::string group;
  agents::Type type;
  agents::Display display;
  int64_t last_turn_ts = 0;
  // Also compared by operator==, which is defaulted: if Report lost its own comparison, the one
  // for AgentSummary would be deleted.
  integrity::Report integrity;
  friend bool operator==(const AgentSummary&, const AgentSummary&) = default;
};
TW_JSON_FIELDS(AgentSummary, Field("id", &AgentSummary::id), Field("name", &AgentSummary::name),
               Field("context", &AgentSummary::context), Field("role", &AgentSummary::role),
               Field("group", &AgentSummary::group), Field("type", &AgentSummary::type),
               Field("display", &AgentSummary::display), Field("lastTurnTs", &AgentSummary::last_turn_ts),
               Field("integrity", &AgentSummary::integrity))

struct AgentStats {
  int64_t turns = 0;
  int64_t signals = 0;
  int64_t days = 0;
  int64_t bytes = 0;
  int64_t last_turn_ts = 0;
  friend bool operator==(const AgentStats&, const AgentStats&) = default;
};
TW_JSON_FIELDS(AgentStats, Field("turns", &AgentStats::turns), Field("signals", &AgentStats::signals),
               Field("days", &AgentStats::days), Field("bytes", &AgentStats::bytes),
               Field("lastTurnTs", &AgentStats::last_turn_ts))

struct DeleteAgentImpact {
  int64_t legacy_facts = 0;
  std::string agent_id;
  int64_t signals = 0;
  int64_t superseded_signals = 0;
  int64_t total_signals = 0;
  int64_t turns = 0;
  int64_t transcript_days = 0;
  int64_t disk_bytes = 0;
  int64_t provider_sessions = 0;
  int64_t saved_tasks = 0;
  int64_t scheduled_tasks = 0;
  int64_t active_task_runs = 0;
  int64_t output_files = 0;
  int64_t output_bytes = 0;
  std::string output_path;
  bool undeletable = false;
  // Starts false, as undeletable does, so a freshly made record permits nothing. Whoever fills it
  // must set this to true explicitly; leaving undeletable false is not enough.
  bool deletion_allowed = false;
  std::string blocker_reason;
  // The one reply text whose key disappears when empty; blockerReason is sent even when there is
  // no blocker. Readers have to accept a missing outputsMessage.
  std::string outputs_message;
};
TW_JSON_FIELDS(
    DeleteAgentImpact, Field("legacyFacts", &DeleteAgentImpact::legacy_facts),
    Field("agentId", &DeleteAgentImpact::agent_id), Field("signals", &DeleteAgentImpact::signals),
    Field("supersededSignals", &DeleteAgentImpact::superseded_signals),
    Field("totalSignals", &DeleteAgentImpact::total_signals), Field("turns", &DeleteAgentImpact::turns),
    Field("transcriptDays", &DeleteAgentImpact::transcript_days), Field("diskBytes", &DeleteAgentImpact::disk_bytes),
    Field("providerSessions", &DeleteAgentImpact::provider_sessions),
    Field("savedTasks", &DeleteAgentImpact::saved_tasks), Field("scheduledTasks", &DeleteAgentImpact::scheduled_tasks),
    Field("activeTaskRuns", &DeleteAgentImpact::active_task_runs),
    Field("outputFiles", &DeleteAgentImpact::output_files), Field("outputBytes", &DeleteAgentImpact::output_bytes),
    Field("outputPath", &DeleteAgentImpact::output_path), Field("undeletable", &DeleteAgentImpact::undeletable),
    Field("deletionAllowed", &DeleteAgentImpact::deletion_allowed),
    Field("blockerReason", &DeleteAgentImpact::blocker_reason),
    OmitEmpty("outputsMessage", &DeleteAgentImpact::outputs_message))

struct CreateGroupRequest {
  std::string profile_id;
  // No id is asked for, unlike in CreateAgentRequest, so the caller cannot choose the Group's id.
  std::string name;
  std::string emoji;
  std::string parent_id;
};
TW_JSON_FIELDS(CreateGroupRequest, OmitEmpty("profileId", &CreateGroupRequest::profile_id),
               Field("name", &CreateGroupRequest::name), Field("emoji", &CreateGroupRequest::emoji),
               Field("parentId", &CreateGroupRequest::parent_id))

struct UpdateGroupRequest {
  std::string profile_id;
  std::string group_id;
  // Plain strings cannot say "leave as it is", so a caller fills in name, emoji and parent_id even
  // when one of them changes. PartialGroupUpdate is the form that can leave values out.
  std::string name;
  std::string emoji;
  std::string parent_id;
};
TW_JSON_FIELDS(UpdateGroupRequest, OmitEmpty("profileId", &UpdateGroupRequest::profile_id),
               Field("groupId", &UpdateGroupRequest::group_id), Field("name", &UpdateGroupRequest::name),
               Field("emoji", &UpdateGroupRequest::emoji), Field("parentId", &UpdateGroupRequest::parent_id))

struct PartialGroupUpdate {
  std::string group_id;
  std::optional<std::string> name;
  std::optional<std::string> emoji;
  // Unset leaves the parent alone, whereas a set but empty string is a value of its own.
  std::optional<std::string> parent_id;
};

struct DeleteGroupRequest {
  std::string profile_id;
  std::string group_id;
};
TW_JSON_FIELDS(DeleteGroupRequest, OmitEmpty("profileId", &DeleteGroupRequest::profile_id),
               Field("groupId", &DeleteGroupRequest::group_id))

struct MoveAgentDirectoryItemRequest {
  std::string profile_id;
  // Needed to read the next field: the id alone does not say whether it names an Agent or a Group.
  std::string kind;  // "agent" or "group"
  std::string id;
  std::string parent_group_id;  // empty: top level
  int64_t index = 0;
};
TW_JSON_FIELDS(MoveAgentDirectoryItemRequest, OmitEmpty("profileId", &MoveAgentDirectoryItemRequest::profile_id),
               Field("kind", &MoveAgentDirectoryItemRequest::kind), Field("id", &MoveAgentDirectoryItemRequest::id),
               Field("parentGroupId", &MoveAgentDirectoryItemRequest::parent_group_id),
               Field("index", &MoveAgentDirectoryItemRequest::index))

struct SuggestAgentIDRequest {
  std::string profile_id;
  std::string name;
};
TW_JSON_FIELDS(SuggestAgentIDRequest, OmitEmpty("profileId", &SuggestAgentIDRequest::profile_id),
               Field("name", &SuggestAgentIDRequest::name))

struct ValidateAgentIDRequest {
  std::string profile_id;
  std::string agent_id;
};
TW_JSON_FIELDS(ValidateAgentIDRequest, OmitEmpty("profileId", &ValidateAgentIDRequest::profile_id),
               Field("agentId", &ValidateAgentIDRequest::agent_id))

struct GroupSummary {
  std::string id;
  std::string name;
  std::string emoji;
  std::string parent_id;
  // ReadMembership hands out broken Groups as well, so look at this report before relying on the
  // other fields.
  integrity::Report integrity;
  friend bool operator==(const GroupSummary&, const GroupSummary&) = default;
};
TW_JSON_FIELDS(GroupSummary, Field("id", &GroupSummary::id), Field("name", &GroupSummary::name),
               Field("emoji", &GroupSummary::emoji), Field("parentId", &GroupSummary::parent_id),
               Field("integrity", &GroupSummary::integrity))

struct AgentDirectoryNode {
  std::string kind;  // "group" or "agent"
  std::string id;
  // Both this and agent are members and both are written to the JSON, so a node carries a
  // default-valued object for the kind it is not. Check kind before reading either.
  GroupSummary group;  // group nodes
  AgentSummary agent;  // agent nodes
  // A vector of the type still being defined is allowed because std::vector accepts an incomplete
  // element type here; a direct member of the same type would not compile.
  std::vector<AgentDirectoryNode> children;
  bool movable = false;
  // An empty list and a list holding "" differ: the first names no parent at all, the second
  // allows the top level. For example, {"", "work"} offers the top level and the Group with id
  // "work".
  std::vector<std::string> allowed_parent_group_ids;  // "" is the top level
};
TW_JSON_FIELDS(AgentDirectoryNode, Field("kind", &AgentDirectoryNode::kind), Field("id", &AgentDirectoryNode::id),
               Field("group", &AgentDirectoryNode::group), Field("agent", &AgentDirectoryNode::agent),
               Field("children", &AgentDirectoryNode::children), Field("movable", &AgentDirectoryNode::movable),
               Field("allowedParentGroupIds", &AgentDirectoryNode::allowed_parent_group_ids))

struct AgentDirectory {
  std::vector<AgentSummary> builtins;
  std::vector<AgentDirectoryNode> roots;
  std::vector<AgentSummary> flat_agents;
  // ReadMembership gives Agents no Group when the chain has more than two levels, so raising this
  // number alone would not make deeper Groups work.
  int64_t max_group_nesting_depth = 1;
};
TW_JSON_FIELDS(AgentDirectory, Field("builtins", &AgentDirectory::builtins), Field("roots", &AgentDirectory::roots),
               Field("flatAgents", &AgentDirectory::flat_agents),
               Field("maxGroupNestingDepth", &AgentDirectory::max_group_nesting_depth))

struct AgentIDSuggestion {
  std::string agent_id;
};
TW_JSON_FIELDS(AgentIDSuggestion, Field("agentId", &AgentIDSuggestion::agent_id))

struct AgentIDValidation {
  // Separate from available because a well-formed id may already be taken: that case is valid
  // true, available false. AgentIDAvailableAt draws the same line, returning an error for a
  // malformed id and false for one in use.
  bool valid = false;
  bool available = false;
  std::string reason;
  friend bool operator==(const AgentIDValidation&, const AgentIDValidation&) = default;
};
TW_JSON_FIELDS(AgentIDValidation, Field("valid", &AgentIDValidation::valid),
               Field("available", &AgentIDValidation::available), Field("reason", &AgentIDValidation::reason))

}  // namespace domain::agents
