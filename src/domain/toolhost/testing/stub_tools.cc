/*
 * Builds the stub tools and stub tool texts that tests use in place of the domains' own. Each
 * input record pairs a plain struct with a TW_JSON_FIELDS list, and that type is the template
 * argument of Stub, which registers a tool under a name with a handler that echoes the name.
 * Provider wraps a registering function, which looks at the turn's kind when it is called and
 * picks the tools and the record variants to register. StubDomainProviders lays out one slot per
 * entry of kToolDomains, puts the real providers over the stubs and drops the empty slots.
 * StubToolTexts holds a table of tool name and record name pairs that has to follow the Stub
 * calls: a new, renamed or dropped tool needs its change in the record, the Stub call and the
 * table.
 */
#include "domain/toolhost/testing/stub_tools.h"

#include <algorithm>
#include <iterator>
#include <optional>

#include "domain/toolhost/registrar.h"
#include "domain/toolhost/timerange.h"

namespace domain::toolhost::testing {

using base::json::Field;
using base::json::OmitEmpty;

// Stand-ins of the domains' input records: the names, property paths and shapes (nested
// records, enumerated and nullable properties) of the records the domains declare, so that
// the tool text catalog's property paths are checked against them until the domains' own
// records exist. Required fields are kept few; what a tool requires is its domain's concern.

struct HealthCheck {
  // Shared by the register and update records of services as the nested health_check, which gives
  // property paths such as health_check.executable. It is defined before them because
  // std::optional needs a complete type.
  std::string executable;
  std::vector<std::string> arguments;
};
TW_JSON_FIELDS(HealthCheck, Field("executable", &HealthCheck::executable),
               OmitEmpty("arguments", &HealthCheck::arguments))
struct SkillAssignmentInput {
  // Nested under assignment in CreateSkillInput, so its paths there read assignment.global or
  // assignment.agent_ids. SetSkillAssignmentInput and CopySkillInput spell out the same three
  // properties at their top level instead, where the path is just agent_ids. A change to one shape
  // does not reach the others.
  bool global = false;
  std::vector<std::string> agent_ids;
  std::vector<std::string> agent_group_ids;
};
TW_JSON_FIELDS(SkillAssignmentInput, Field("global", &SkillAssignmentInput::global),
               OmitEmpty("agent_ids", &SkillAssignmentInput::agent_ids),
               OmitEmpty("agent_group_ids", &SkillAssignmentInput::agent_group_ids))

struct GetTopicInput {
  std::string profile_id;
};
TW_JSON_FIELDS(GetTopicInput, OmitEmpty("profile_id", &GetTopicInput::profile_id))
struct GetTurnInput {
  std::string profile_id;
  std::string turn_id;
  std::string around_time;
};
TW_JSON_FIELDS(GetTurnInput, OmitEmpty("profile_id", &GetTurnInput::profile_id),
               Field("turn_id", &GetTurnInput::turn_id), OmitEmpty("around_time", &GetTurnInput::around_time))
struct GetTaskRunDebugInput {
  std::string profile_id;
  std::string task_id;
  std::string run_id;
  // around_ts and around_time are independent properties, and the record does not say which one
  // wins if both are given. Once the record is filled in, an around_ts of 0 cannot be told from
  // one that was not given, because 0 is the default too.
  int64_t around_ts = 0;
  std::string around_time;
};
TW_JSON_FIELDS(GetTaskRunDebugInput, OmitEmpty("profile_id", &GetTaskRunDebugInput::profile_id),
               Field("task_id", &GetTaskRunDebugInput::task_id), Field("run_id", &GetTaskRunDebugInput::run_id),
               OmitEmpty("around_ts", &GetTaskRunDebugInput::around_ts),
               OmitEmpty("around_time", &GetTaskRunDebugInput::around_time))
struct AgentGetSignalInput {
  std::string signal_id;
  // Listed with OmitEmpty here but with plain Field in AssistantGetSignalInput. Together with the
  // extra profile_id there, this is why get_signal has a record for each caller kind.
  std::string agent_id;
};
TW_JSON_FIELDS(AgentGetSignalInput, Field("signal_id", &AgentGetSignalInput::signal_id),
               OmitEmpty("agent_id", &AgentGetSignalInput::agent_id))
struct AssistantGetSignalInput {
  std::string signal_id;
  std::string profile_id;
  std::string agent_id;
};
TW_JSON_FIELDS(AssistantGetSignalInput, Field("signal_id", &AssistantGetSignalInput::signal_id),
               OmitEmpty("profile_id", &AssistantGetSignalInput::profile_id),
               Field("agent_id", &AssistantGetSignalInput::agent_id))
struct AddSignalInput {
  std::string body;
  std::vector<std::string> raw_quotes;
};
TW_JSON_FIELDS(AddSignalInput, Field("body", &AddSignalInput::body),
               OmitEmpty("raw_quotes", &AddSignalInput::raw_quotes))
struct SupersedeSignalInput {
  std::string body;
  // The one property that sets this record apart from AddSignalInput. It is a plain Field, since
  // superseding needs to say which signal is replaced.
  std::string supersedes_id;
  std::vector<std::string> raw_quotes;
};
TW_JSON_FIELDS(SupersedeSignalInput, Field("body", &SupersedeSignalInput::body),
               Field("supersedes_id", &SupersedeSignalInput::supersedes_id),
               OmitEmpty("raw_quotes", &SupersedeSignalInput::raw_quotes))
struct AgentListAgentsInput {};
// An empty field list still makes the type a record of its own, which Stub needs as its input
// type. The assistant's variant of the same tool, ListAgentsInput, differs by its profile_id.
TW_JSON_FIELDS(AgentListAgentsInput)
struct ListAgentsInput {
  std::string profile_id;
};
TW_JSON_FIELDS(ListAgentsInput, OmitEmpty("profile_id", &ListAgentsInput::profile_id))
struct GetAgentDirectoryInput {
  std::string profile_id;
};
TW_JSON_FIELDS(GetAgentDirectoryInput, OmitEmpty("profile_id", &GetAgentDirectoryInput::profile_id))
struct GetAgentInput {
  std::string profile_id;
  std::string agent_id;
};
TW_JSON_FIELDS(GetAgentInput, OmitEmpty("profile_id", &GetAgentInput::profile_id),
               Field("agent_id", &GetAgentInput::agent_id))
struct CreateAgentGroupInput {
  std::string profile_id;
  std::string name;
  std::string emoji;
  std::string parent_id;
};
TW_JSON_FIELDS(CreateAgentGroupInput, OmitEmpty("profile_id", &CreateAgentGroupInput::profile_id),
               Field("name", &CreateAgentGroupInput::name), OmitEmpty("emoji", &CreateAgentGroupInput::emoji),
               OmitEmpty("parent_id", &CreateAgentGroupInput::parent_id))
struct UpdateAgentGroupInput {
  std::string profile_id;
  std::string id;
  // The optionals here give each property one state more than the plain strings of
  // CreateAgentGroupInput: not set, set to an empty string, or set to text. With a plain string,
  // an update could not tell "leave the name alone" from "make the name empty".
  std::optional<std::string> name;
  std::optional<std::string> emoji;
  std::optional<std::string> parent_id;
};
TW_JSON_FIELDS(UpdateAgentGroupInput, OmitEmpty("profile_id", &UpdateAgentGroupInput::profile_id),
               Field("id", &UpdateAgentGroupInput::id), OmitEmpty("name", &UpdateAgentGroupInput::name),
               OmitEmpty("emoji", &UpdateAgentGroupInput::emoji),
               OmitEmpty("parent_id", &UpdateAgentGroupInput::parent_id))
struct DeleteAgentGroupInput {
  std::string profile_id;
  std::string id;
};
TW_JSON_FIELDS(DeleteAgentGroupInput, OmitEmpty("profile_id", &DeleteAgentGroupInput::profile_id),
               Field("id", &DeleteAgentGroupInput::id))
struct DeleteAgentImpactInput {
  std::string profile_id;
  // Holds what DeleteAgentInput holds except for confirmation_name, so the impact can be asked for
  // before a name has been confirmed. DeleteTaskImpactInput and DeleteTaskInput form the same kind
  // of pair.
  std::string agent_id;
};
TW_JSON_FIELDS(DeleteAgentImpactInput, OmitEmpty("profile_id", &DeleteAgentImpactInput::profile_id),
               Field("agent_id", &DeleteAgentImpactInput::agent_id))
struct DeleteAgentInput {
  std::string profile_id;
  std::string agent_id;
  std::string confirmation_name;
};
TW_JSON_FIELDS(DeleteAgentInput, OmitEmpty("profile_id", &DeleteAgentInput::profile_id),
               Field("agent_id", &DeleteAgentInput::agent_id),
               Field("confirmation_name", &DeleteAgentInput::confirmation_name))
struct ListTasksInput {
  std::string profile_id;
  // Left out when empty, unlike in GetAgentInput: here the agent narrows a list, there it names
  // the one record wanted.
  std::string agent_id;
};
TW_JSON_FIELDS(ListTasksInput, OmitEmpty("profile_id", &ListTasksInput::profile_id),
               OmitEmpty("agent_id", &ListTasksInput::agent_id))
struct GetTaskInput {
  std::string profile_id;
  std::string id;
};
TW_JSON_FIELDS(GetTaskInput, OmitEmpty("profile_id", &GetTaskInput::profile_id), Field("id", &GetTaskInput::id))
struct GetTaskRunInput {
  std::string profile_id;
  // A run is addressed by its task and its own id together, both plain Fields.
  // GetTaskRunDebugInput and CancelTaskRunInput use the same pair, while StartTaskRunInput has
  // only the task, under the name id, as there is no run yet.
  std::string task_id;
  std::string run_id;
};
TW_JSON_FIELDS(GetTaskRunInput, OmitEmpty("profile_id", &GetTaskRunInput::profile_id),
               Field("task_id", &GetTaskRunInput::task_id), Field("run_id", &GetTaskRunInput::run_id))
struct DeleteTaskImpactInput {
  std::string profile_id;
  std::string id;
};
TW_JSON_FIELDS(DeleteTaskImpactInput, OmitEmpty("profile_id", &DeleteTaskImpactInput::profile_id),
               Field("id", &DeleteTaskImpactInput::id))
struct DeleteTaskInput {
  std::string profile_id;
  std::string id;
  std::string confirmation_name;
};
TW_JSON_FIELDS(DeleteTaskInput, OmitEmpty("profile_id", &DeleteTaskInput::profile_id),
               Field("id", &DeleteTaskInput::id), Field("confirmation_name", &DeleteTaskInput::confirmation_name))
struct StartTaskRunInput {
  std::string profile_id;
  std::string id;
};
TW_JSON_FIELDS(StartTaskRunInput, OmitEmpty("profile_id", &StartTaskRunInput::profile_id),
               Field("id", &StartTaskRunInput::id))
struct CancelTaskRunInput {
  std::string profile_id;
  std::string task_id;
  std::string run_id;
};
TW_JSON_FIELDS(CancelTaskRunInput, OmitEmpty("profile_id", &CancelTaskRunInput::profile_id),
               Field("task_id", &CancelTaskRunInput::task_id), Field("run_id", &CancelTaskRunInput::run_id))
struct CreateTaskGroupInput {
  std::string profile_id;
  std::string name;
};
TW_JSON_FIELDS(CreateTaskGroupInput, OmitEmpty("profile_id", &CreateTaskGroupInput::profile_id),
               Field("name", &CreateTaskGroupInput::name))
struct RenameTaskGroupInput {
  std::string profile_id;
  std::string id;
  std::string name;
};
TW_JSON_FIELDS(RenameTaskGroupInput, OmitEmpty("profile_id", &RenameTaskGroupInput::profile_id),
               Field("id", &RenameTaskGroupInput::id), Field("name", &RenameTaskGroupInput::name))
struct DeleteTaskGroupInput {
  std::string profile_id;
  std::string id;
};
TW_JSON_FIELDS(DeleteTaskGroupInput, OmitEmpty("profile_id", &DeleteTaskGroupInput::profile_id),
               Field("id", &DeleteTaskGroupInput::id))
struct AgentListSkillsInput {};
TW_JSON_FIELDS(AgentListSkillsInput)
struct ListSkillsInput {
  std::string profile_id;
  std::string agent_id;
};
TW_JSON_FIELDS(ListSkillsInput, OmitEmpty("profile_id", &ListSkillsInput::profile_id),
               OmitEmpty("agent_id", &ListSkillsInput::agent_id))
struct AgentCreateSkillInput {
  std::string name;
  // The agent's variant of create_skill has just these two properties. Profile, folder and
  // assignment appear only in the assistant's CreateSkillInput, so a text for assignment.global
  // would match a property of that record and not of this one.
  std::string description;
};
TW_JSON_FIELDS(AgentCreateSkillInput, Field("name", &AgentCreateSkillInput::name),
               OmitEmpty("description", &AgentCreateSkillInput::description))
struct FindSkillReferencesInput {
  std::string profile_id;
  std::string name;
};
TW_JSON_FIELDS(FindSkillReferencesInput, OmitEmpty("profile_id", &FindSkillReferencesInput::profile_id),
               Field("name", &FindSkillReferencesInput::name))
struct ReconcileSkillsInput {
  std::string profile_id;
};
TW_JSON_FIELDS(ReconcileSkillsInput, OmitEmpty("profile_id", &ReconcileSkillsInput::profile_id))
struct CreateSkillInput {
  std::string profile_id;
  std::string name;
  std::string folder;
  std::string description;
  // An optional nested record, so "no assignment given" stays apart from an assignment whose
  // global is false and whose id lists are empty.
  std::optional<SkillAssignmentInput> assignment;
};
TW_JSON_FIELDS(CreateSkillInput, OmitEmpty("profile_id", &CreateSkillInput::profile_id),
               Field("name", &CreateSkillInput::name), OmitEmpty("folder", &CreateSkillInput::folder),
               OmitEmpty("description", &CreateSkillInput::description),
               OmitEmpty("assignment", &CreateSkillInput::assignment))
struct RenameSkillInput {
  std::string profile_id;
  std::string id;
  std::string new_name;
};
TW_JSON_FIELDS(RenameSkillInput, OmitEmpty("profile_id", &RenameSkillInput::profile_id),
               Field("id", &RenameSkillInput::id), Field("new_name", &RenameSkillInput::new_name))
struct MoveSkillInput {
  std::string profile_id;
  std::string id;
  std::string new_folder;
};
TW_JSON_FIELDS(MoveSkillInput, OmitEmpty("profile_id", &MoveSkillInput::profile_id), Field("id", &MoveSkillInput::id),
               Field("new_folder", &MoveSkillInput::new_folder))
struct DeleteSkillInput {
  std::string profile_id;
  std::string id;
  // Skill deletion is confirmed by an id, whereas the agent and task records carry a
  // confirmation_name. A text or test copied from those needs the other property name.
  std::string confirmation_id;
};
TW_JSON_FIELDS(DeleteSkillInput, OmitEmpty("profile_id", &DeleteSkillInput::profile_id),
               Field("id", &DeleteSkillInput::id), Field("confirmation_id", &DeleteSkillInput::confirmation_id))
struct SetSkillAssignmentInput {
  std::string profile_id;
  std::string id;
  bool global = false;
  std::vector<std::string> agent_ids;
  std::vector<std::string> agent_group_ids;
};
TW_JSON_FIELDS(SetSkillAssignmentInput, OmitEmpty("profile_id", &SetSkillAssignmentInput::profile_id),
               Field("id", &SetSkillAssignmentInput::id), Field("global", &SetSkillAssignmentInput::global),
               OmitEmpty("agent_ids", &SetSkillAssignmentInput::agent_ids),
               OmitEmpty("agent_group_ids", &SetSkillAssignmentInput::agent_group_ids))
struct CopySkillInput {
  // The source and destination profiles are two separate plain Fields here. Most other records
  // carry a single profile_id listed with OmitEmpty, so code that looks for that name finds
  // nothing in this one.
  std::string source_profile_id;
  std::string source_skill_id;
  std::string destination_profile_id;
  std::string destination_name;
  std::string destination_folder;
  bool global = false;
  std::vector<std::string> agent_ids;
  std::vector<std::string> agent_group_ids;
};
TW_JSON_FIELDS(CopySkillInput, Field("source_profile_id", &CopySkillInput::source_profile_id),
               Field("source_skill_id", &CopySkillInput::source_skill_id),
               Field("destination_profile_id", &CopySkillInput::destination_profile_id),
               Field("destination_name", &CopySkillInput::destination_name),
               OmitEmpty("destination_folder", &CopySkillInput::destination_folder),
               Field("global", &CopySkillInput::global), OmitEmpty("agent_ids", &CopySkillInput::agent_ids),
               OmitEmpty("agent_group_ids", &CopySkillInput::agent_group_ids))
struct CreateSkillGroupInput {
  std::string profile_id;
  std::string name;
};
TW_JSON_FIELDS(CreateSkillGroupInput, OmitEmpty("profile_id", &CreateSkillGroupInput::profile_id),
               Field("name", &CreateSkillGroupInput::name))
struct RenameSkillGroupInput {
  std::string profile_id;
  // Skill groups are addressed by folder, while the agent, task and service group records use an
  // id. name is the new name, and folder says which group gets it.
  std::string folder;
  std::string name;
};
TW_JSON_FIELDS(RenameSkillGroupInput, OmitEmpty("profile_id", &RenameSkillGroupInput::profile_id),
               Field("folder", &RenameSkillGroupInput::folder), Field("name", &RenameSkillGroupInput::name))
struct DeleteSkillGroupInput {
  std::string profile_id;
  std::string folder;
};
TW_JSON_FIELDS(DeleteSkillGroupInput, OmitEmpty("profile_id", &DeleteSkillGroupInput::profile_id),
               Field("folder", &DeleteSkillGroupInput::folder))
struct RegisterServiceInput {
  std::string name;
  std::string executable;
  std::vector<std::string> arguments;
  std::string directory;
  // A plain number that starts at 0, so a port of 0 and no port at all look the same in this
  // record. UpdateServiceInput uses an optional port, which keeps the two apart.
  int64_t port = 0;
  std::string open_path;
  std::string static_path;
  std::optional<HealthCheck> health_check;
  std::string group;
  std::string agent_id;
  std::string profile_id;
};
TW_JSON_FIELDS(RegisterServiceInput, Field("name", &RegisterServiceInput::name),
               OmitEmpty("executable", &RegisterServiceInput::executable),
               OmitEmpty("arguments", &RegisterServiceInput::arguments),
               OmitEmpty("directory", &RegisterServiceInput::directory), OmitEmpty("port", &RegisterServiceInput::port),
               OmitEmpty("open_path", &RegisterServiceInput::open_path),
               OmitEmpty("static_path", &RegisterServiceInput::static_path),
               OmitEmpty("health_check", &RegisterServiceInput::health_check),
               OmitEmpty("group", &RegisterServiceInput::group), OmitEmpty("agent_id", &RegisterServiceInput::agent_id),
               OmitEmpty("profile_id", &RegisterServiceInput::profile_id))
struct UpdateServiceInput {
  std::string id;
  std::optional<std::string> name;
  std::optional<std::string> executable;
  // The optional wraps the whole list: not set means the update says nothing about arguments, and
  // set to an empty list means the service is to have none. The plain vector in
  // RegisterServiceInput has no such difference. agent_id and profile_id, which registration has,
  // are not part of an update.
  std::optional<std::vector<std::string>> arguments;
  std::optional<std::string> directory;
  std::optional<int64_t> port;
  std::optional<std::string> open_path;
  std::optional<std::string> static_path;
  std::optional<HealthCheck> health_check;
  std::optional<std::string> group;
};
TW_JSON_FIELDS(UpdateServiceInput, Field("id", &UpdateServiceInput::id), OmitEmpty("name", &UpdateServiceInput::name),
               OmitEmpty("executable", &UpdateServiceInput::executable),
               OmitEmpty("arguments", &UpdateServiceInput::arguments),
               OmitEmpty("directory", &UpdateServiceInput::directory), OmitEmpty("port", &UpdateServiceInput::port),
               OmitEmpty("open_path", &UpdateServiceInput::open_path),
               OmitEmpty("static_path", &UpdateServiceInput::static_path),
               OmitEmpty("health_check", &UpdateServiceInput::health_check),
               OmitEmpty("group", &UpdateServiceInput::group))
struct ListServicesInput {};
TW_JSON_FIELDS(ListServicesInput)
struct ServiceInput {
  // One record for four tools: get_service, start_service, stop_service and remove_service. A
  // property added here shows up in all four, and the table in StubToolTexts names this record
  // once for each of them.
  std::string id;
};
TW_JSON_FIELDS(ServiceInput, Field("id", &ServiceInput::id))
struct CreateServiceGroupInput {
  std::string profile_id;
  std::string name;
};
TW_JSON_FIELDS(CreateServiceGroupInput, OmitEmpty("profile_id", &CreateServiceGroupInput::profile_id),
               Field("name", &CreateServiceGroupInput::name))
struct RenameServiceGroupInput {
  std::string profile_id;
  std::string id;
  std::string name;
};
TW_JSON_FIELDS(RenameServiceGroupInput, OmitEmpty("profile_id", &RenameServiceGroupInput::profile_id),
               Field("id", &RenameServiceGroupInput::id), Field("name", &RenameServiceGroupInput::name))
struct DeleteServiceGroupInput {
  std::string profile_id;
  std::string id;
};
TW_JSON_FIELDS(DeleteServiceGroupInput, OmitEmpty("profile_id", &DeleteServiceGroupInput::profile_id),
               Field("id", &DeleteServiceGroupInput::id))
// The shared Signal search input, embedded by both caller kinds' variants.
struct SearchSignalsInput {
  // This base has no field list of its own and is not registered as a tool's input. Its members
  // reach JSON through SEARCH_FIELDS in the lists of the two derived records, so a member added
  // here must be added to that macro as well or it stays out of both.
  std::optional<TimeRange> time_range;
  std::string text;
  std::string regex;
  std::string entity;
  std::vector<std::string> ids;
  bool include_superseded = false;
  int64_t limit = 0;
  std::string cursor;
};
// T is the derived record, and &T::text finds the inherited member through it. The macro has no
// comma at its end, so its user writes one before adding its own fields. It expands to the same
// eight properties for both variants, in the same order, which keeps their shared part from
// drifting apart.
#define SEARCH_FIELDS(T)                                                                               \
  OmitEmpty("time_range", &T::time_range), OmitEmpty("text", &T::text), OmitEmpty("regex", &T::regex), \
      OmitEmpty("entity", &T::entity), OmitEmpty("ids", &T::ids),                                      \
      OmitEmpty("include_superseded", &T::include_superseded), OmitEmpty("limit", &T::limit),          \
      OmitEmpty("cursor", &T::cursor)
struct AgentSearchSignalsInput : SearchSignalsInput {
  std::string agent_id;
};
TW_JSON_FIELDS(AgentSearchSignalsInput, SEARCH_FIELDS(AgentSearchSignalsInput),
               OmitEmpty("agent_id", &AgentSearchSignalsInput::agent_id))
struct AssistantSearchSignalsInput : SearchSignalsInput {
  // agent_id and profile_id are the caller-specific part. They sit in the derived structs because
  // an agent's variant has agent_id alone.
  std::string agent_id;
  std::string profile_id;
};
TW_JSON_FIELDS(AssistantSearchSignalsInput, SEARCH_FIELDS(AssistantSearchSignalsInput),
               OmitEmpty("agent_id", &AssistantSearchSignalsInput::agent_id),
               OmitEmpty("profile_id", &AssistantSearchSignalsInput::profile_id))
#undef SEARCH_FIELDS

struct AgentFileInput {
  // Members shared by the read and write records. As with the search base, it has no field list of
  // its own, so both derived records name these three members again in theirs.
  std::string profile_id;
  std::string agent_id;
  std::string name;
};
// Adds no members, but gives reading a type of its own, with its own field list and the name under
// which StubToolTexts has its row.
struct ReadAgentFileInput : AgentFileInput {};
TW_JSON_FIELDS(ReadAgentFileInput, OmitEmpty("profile_id", &ReadAgentFileInput::profile_id),
               Field("agent_id", &ReadAgentFileInput::agent_id), Field("name", &ReadAgentFileInput::name))
struct WriteAgentFileInput : AgentFileInput {
  std::string body;
  // A plain Field, unlike other numbers such as limit or port, which are listed with OmitEmpty.
  // The write therefore carries the modification time it expects even when that is 0.
  int64_t expected_mtime = 0;
};
TW_JSON_FIELDS(WriteAgentFileInput, OmitEmpty("profile_id", &WriteAgentFileInput::profile_id),
               Field("agent_id", &WriteAgentFileInput::agent_id), Field("name", &WriteAgentFileInput::name),
               Field("body", &WriteAgentFileInput::body), Field("expected_mtime", &WriteAgentFileInput::expected_mtime))

struct Display {
  // Nested as display in the create and update records of agents, so the paths are display.emoji
  // and the like. All five properties may be left out, and the optional around the record tells
  // "no display given" from a display with nothing in it.
  std::string creature;
  std::string vibe;
  std::string emoji;
  std::string avatar;
  std::string color;
};
TW_JSON_FIELDS(Display, OmitEmpty("creature", &Display::creature), OmitEmpty("vibe", &Display::vibe),
               OmitEmpty("emoji", &Display::emoji), OmitEmpty("avatar", &Display::avatar),
               OmitEmpty("color", &Display::color))
struct CreateAgentInput {
  std::string profile_id;
  std::string id;
  std::string name;
  std::string context;
  std::string role;
  std::string group;
  std::optional<Display> display;
  // Only creation has this switch; UpdateAgentInput has no such property. The other members match
  // between the two, with optionals on the update side for those that may stay unchanged.
  bool auto_onboard = false;
};
TW_JSON_FIELDS(CreateAgentInput, OmitEmpty("profile_id", &CreateAgentInput::profile_id),
               Field("id", &CreateAgentInput::id), Field("name", &CreateAgentInput::name),
               OmitEmpty("context", &CreateAgentInput::context), OmitEmpty("role", &CreateAgentInput::role),
               OmitEmpty("group", &CreateAgentInput::group), OmitEmpty("display", &CreateAgentInput::display),
               OmitEmpty("auto_onboard", &CreateAgentInput::auto_onboard))
struct UpdateAgentInput {
  std::string profile_id;
  std::string id;
  std::optional<std::string> name;
  std::optional<std::string> context;
  std::optional<std::string> role;
  std::optional<std::string> group;
  std::optional<Display> display;
};
TW_JSON_FIELDS(UpdateAgentInput, OmitEmpty("profile_id", &UpdateAgentInput::profile_id),
               Field("id", &UpdateAgentInput::id), OmitEmpty("name", &UpdateAgentInput::name),
               OmitEmpty("context", &UpdateAgentInput::context), OmitEmpty("role", &UpdateAgentInput::role),
               OmitEmpty("group", &UpdateAgentInput::group), OmitEmpty("display", &UpdateAgentInput::display))

struct ListTaskRunsInput {
  std::string profile_id;
  std::optional<TimeRange> time_range;
  std::string task_id;
  std::string agent_id;
  // status and origin are plain strings in the record. The values allowed for them come from the
  // enum sets given where list_task_runs is registered, so the record alone does not show the
  // limit.
  std::string status;
  std::string origin;
};
TW_JSON_FIELDS(ListTaskRunsInput, OmitEmpty("profile_id", &ListTaskRunsInput::profile_id),
               OmitEmpty("time_range", &ListTaskRunsInput::time_range),
               OmitEmpty("task_id", &ListTaskRunsInput::task_id), OmitEmpty("agent_id", &ListTaskRunsInput::agent_id),
               OmitEmpty("status", &ListTaskRunsInput::status), OmitEmpty("origin", &ListTaskRunsInput::origin))

struct Interval {
  // unit gets its allowed values from TaskEnums under the path schedule.interval.unit. Renaming
  // this member's property, or interval in Schedule, means changing that path too, and the same
  // path in StubToolTexts.
  int64_t every = 0;
  std::string unit;
};
TW_JSON_FIELDS(Interval, Field("every", &Interval::every), Field("unit", &Interval::unit))
struct Weekly {
  int64_t every = 0;
  // Numbers rather than names; the record sets neither their range nor which day a number means.
  std::vector<int64_t> weekdays;
  std::string time;
};
TW_JSON_FIELDS(Weekly, Field("every", &Weekly::every), Field("weekdays", &Weekly::weekdays),
               Field("time", &Weekly::time))
struct Monthly {
  int64_t every = 0;
  int64_t day_of_month = 0;
  std::string time;
};
TW_JSON_FIELDS(Monthly, Field("every", &Monthly::every), Field("day_of_month", &Monthly::day_of_month),
               Field("time", &Monthly::time))
struct Schedule {
  // kind is the one plain Field, and interval, weekly and monthly are separate optionals. Nothing
  // in the record ties them together: a kind with no matching detail, or with two details at once,
  // can be held here, so agreement between them is for the code that reads it.
  std::string kind;
  std::optional<Interval> interval;
  std::optional<Weekly> weekly;
  std::optional<Monthly> monthly;
  bool catch_up = false;
};
TW_JSON_FIELDS(Schedule, Field("kind", &Schedule::kind), OmitEmpty("interval", &Schedule::interval),
               OmitEmpty("weekly", &Schedule::weekly), OmitEmpty("monthly", &Schedule::monthly),
               OmitEmpty("catch_up", &Schedule::catch_up))
struct OutputDestination {
  // kind takes its values from TaskEnums. path may be left out, so a destination can consist of
  // its kind alone.
  std::string kind;
  std::string path;
};
TW_JSON_FIELDS(OutputDestination, Field("kind", &OutputDestination::kind), OmitEmpty("path", &OutputDestination::path))
struct CreateTaskInput {
  std::string profile_id;
  std::string name;
  std::string prompt;
  std::string agent_id;
  std::string context_preload;
  std::vector<std::string> input_paths;
  std::optional<OutputDestination> output_destination;
  // Separate from schedule itself, so a task can hold a schedule that is switched off. In
  // UpdateTaskInput both are optionals, which lets an update flip this switch without sending the
  // schedule again.
  bool schedule_enabled = false;
  std::optional<Schedule> schedule;
  bool post_final_reply_to_chat = false;
  std::string group;
};
TW_JSON_FIELDS(CreateTaskInput, OmitEmpty("profile_id", &CreateTaskInput::profile_id),
               Field("name", &CreateTaskInput::name), OmitEmpty("prompt", &CreateTaskInput::prompt),
               OmitEmpty("agent_id", &CreateTaskInput::agent_id),
               OmitEmpty("context_preload", &CreateTaskInput::context_preload),
               OmitEmpty("input_paths", &CreateTaskInput::input_paths),
               OmitEmpty("output_destination", &CreateTaskInput::output_destination),
               OmitEmpty("schedule_enabled", &CreateTaskInput::schedule_enabled),
               OmitEmpty("schedule", &CreateTaskInput::schedule),
               OmitEmpty("post_final_reply_to_chat", &CreateTaskInput::post_final_reply_to_chat),
               OmitEmpty("group", &CreateTaskInput::group))
struct UpdateTaskInput {
  std::string profile_id;
  std::string id;
  std::optional<std::string> name;
  std::optional<std::string> agent_id;
  std::optional<std::string> prompt;
  std::optional<std::string> context_preload;
  // Wrapped like the arguments of UpdateServiceInput: not set leaves the paths alone, an empty
  // list clears them.
  std::optional<std::vector<std::string>> input_paths;
  std::optional<OutputDestination> output_destination;
  std::optional<bool> schedule_enabled;
  std::optional<Schedule> schedule;
  std::optional<bool> post_final_reply_to_chat;
  std::optional<std::string> group;
};
TW_JSON_FIELDS(UpdateTaskInput, OmitEmpty("profile_id", &UpdateTaskInput::profile_id),
               Field("id", &UpdateTaskInput::id), OmitEmpty("name", &UpdateTaskInput::name),
               OmitEmpty("agent_id", &UpdateTaskInput::agent_id), OmitEmpty("prompt", &UpdateTaskInput::prompt),
               OmitEmpty("context_preload", &UpdateTaskInput::context_preload),
               OmitEmpty("input_paths", &UpdateTaskInput::input_paths),
               OmitEmpty("output_destination", &UpdateTaskInput::output_destination),
               OmitEmpty("schedule_enabled", &UpdateTaskInput::schedule_enabled),
               OmitEmpty("schedule", &UpdateTaskInput::schedule),
               OmitEmpty("post_final_reply_to_chat", &UpdateTaskInput::post_final_reply_to_chat),
               OmitEmpty("group", &UpdateTaskInput::group))

struct SetServiceAccessInput {
  std::string id;
  std::string access;
};
TW_JSON_FIELDS(SetServiceAccessInput, Field("id", &SetServiceAccessInput::id),
               Field("access", &SetServiceAccessInput::access))

namespace {

// In is never deduced from the arguments, so each call has to name it, as in
// Stub<GetTopicInput>(r, "get_topic"). It fixes the handler's input type and so the shape that the
// tool is registered with. The keys of enums are property paths inside In, with a dot between
// nested names.
template <class In>
void Stub(ToolRegistrar& r, const std::string& name, const EnumSets& enums = {}) {
  // The name is captured by value because the handler may be called after Stub has returned. Its
  // three parameters are unnamed and unused: whatever input arrives, the answer depends on the
  // name alone.
  r.Add(name, enums, [name](const base::Context&, const std::string&, const In&) -> base::Result<ToolOutput> {
    // Starts from an object so that Set has something to add a key to. For get_topic the output
    // becomes {"tool":"get_topic"}, by which a test can tell which tool was reached.
    base::json::Value v = base::json::Value::EmptyObject();
    v.Set("tool", base::json::Value(name));
    return ToolOutput{"", v};
  });
}

// The domain providers that split by caller test this first or right after AgentOrAssistant, so
// "not Assistant" there means an agent. In the memory and Tasks providers, which skip that test,
// it means a turn of whatever other kind.
bool Assistant(const TurnContext& t) { return t.kind == kKindAssistant; }
bool AgentOrAssistant(const TurnContext& t) { return t.kind == kKindAgent || t.kind == kKindAssistant; }

// Takes the registering function by value and copies it into the wrapper, so a lambda passed as a
// temporary lives as long as the provider. Each call builds a new ToolRegistrar for that server
// and turn, which is how one provider can register different tools for different turns.
std::shared_ptr<ToolProvider> Provider(std::function<void(ToolRegistrar&, const TurnContext&)> fn) {
  return std::make_shared<FunctionToolProvider>(
      [fn](ToolServer& server, eventlog::Log* log, const TurnContext& turn) -> base::Error {
        ToolRegistrar r(server, log, turn);
        fn(r, turn);
        // An empty error, meaning success. fn returns nothing, so a provider built here has no
        // failure of its own to pass on.
        return {};
      });
}

// Shared by create_task and update_task, and valid for both because the two records use the same
// property names and nested records. The optionals around the nested records add no step to the
// path: interval inside schedule is schedule.interval.unit. Renaming one of these properties in a
// record calls for the same change here.
EnumSets TaskEnums() {
  return {{"context_preload", EnumValues(enums::kPreloadLevels)},
          {"output_destination.kind", EnumValues(enums::kOutputDestinationKinds)},
          {"schedule.kind", EnumValues(enums::kScheduleKinds)},
          {"schedule.interval.unit", EnumValues(enums::kIntervalUnits)}};
}

}  // namespace

// The host's own tool rather than a domain's. It ignores the turn, so get_topic is registered for
// turns of every kind.
std::shared_ptr<ToolProvider> StubHostTools() {
  return Provider([](ToolRegistrar& r, const TurnContext&) { Stub<GetTopicInput>(r, "get_topic"); });
}

// Names the domains that are covered by stubs, in the order of kToolDomains. A domain with a real
// provider is left out, and so is one in kRealOnlyDomains, which has no stub to fall back on. If
// real is empty, the result is kToolDomains without the real-only ones.
std::vector<std::string> StandInDomains(const RealProviders& real) {
  std::vector<std::string> out;
  for (std::string_view d : kToolDomains) {
    // emplace_back builds the string in place; std::string takes a string_view only through an
    // explicit constructor, so push_back(d) would not compile.
    if (!real.contains(d) && std::find(std::begin(kRealOnlyDomains), std::end(kRealOnlyDomains), d) == std::end(kRealOnlyDomains)) out.emplace_back(d);
  }
  return out;
}

// Returns the providers in the order of kToolDomains, with the real one wherever real has an
// entry. The push_back calls must follow that order, since the loop at the end matches slot i with
// domain i; swapping two of them would let a real provider replace the wrong stub. With stubs
// alone, an assistant's turn gets 52 tools from here and an agent's turn 25.
std::vector<std::shared_ptr<ToolProvider>> StubDomainProviders(const RealProviders& real) {
  std::vector<std::shared_ptr<ToolProvider>> out;
  out.push_back(Provider([](ToolRegistrar& r, const TurnContext& t) {  // event log
    // Registers nothing for turns that are not an assistant's. The provider itself still stays in
    // the list, so its slot keeps its place.
    if (!Assistant(t)) return;
    Stub<GetTurnInput>(r, "get_turn");
    Stub<GetTaskRunDebugInput>(r, "get_task_run_debug");
  }));
  out.push_back(Provider([](ToolRegistrar& r, const TurnContext& t) {  // memory
    // Both branches register search_signals and get_signal, each with its own record. The return
    // keeps the second pair from being registered under the same names in the same turn. Adding
    // and superseding signals is left to the other callers.
    if (Assistant(t)) {
      Stub<AssistantSearchSignalsInput>(r, "search_signals");
      Stub<AssistantGetSignalInput>(r, "get_signal");
      return;
    }
    // Reached by every turn that is not an assistant's, not just an agent's, because this provider
    // has no AgentOrAssistant check.
    Stub<AgentSearchSignalsInput>(r, "search_signals");
    Stub<AgentGetSignalInput>(r, "get_signal");
    Stub<AddSignalInput>(r, "add_signal");
    Stub<SupersedeSignalInput>(r, "supersede_signal");
  }));
  out.push_back(Provider([](ToolRegistrar& r, const TurnContext& t) {  // Agents
    if (!AgentOrAssistant(t)) return;
    // An agent gets list_agents with the empty record and nothing more. The assistant's version of
    // the same name follows below, so the return is needed to keep the two apart.
    if (!Assistant(t)) {
      Stub<AgentListAgentsInput>(r, "list_agents");
      return;
    }
    // The key is a property path in the record the set is passed with, not a global name. files
    // fits the agent file records, where name is a file's name; passed with CreateAgentInput it
    // would limit the agent's own name to those files.
    EnumSets files{{"name", EnumValues(enums::kAgentFileNames)}};
    EnumSets contexts{{"context", EnumValues(enums::kAgentContexts)}};
    Stub<ListAgentsInput>(r, "list_agents");
    Stub<GetAgentDirectoryInput>(r, "get_agent_directory");
    Stub<GetAgentInput>(r, "get_agent");
    Stub<ReadAgentFileInput>(r, "read_agent_file", files);
    Stub<CreateAgentInput>(r, "create_agent", contexts);
    Stub<UpdateAgentInput>(r, "update_agent", contexts);
    Stub<CreateAgentGroupInput>(r, "create_agent_group");
    Stub<UpdateAgentGroupInput>(r, "update_agent_group");
    Stub<DeleteAgentGroupInput>(r, "delete_agent_group");
    Stub<WriteAgentFileInput>(r, "write_agent_file", files);
    Stub<DeleteAgentImpactInput>(r, "delete_agent_impact");
    Stub<DeleteAgentInput>(r, "delete_agent");
  }));
  out.push_back(Provider([](ToolRegistrar& r, const TurnContext& t) {  // Tasks
    // There is no check before these ten tools, so they are registered for turns of every kind.
    // The group tools below are for the assistant alone.
    Stub<ListTasksInput>(r, "list_tasks");
    Stub<GetTaskInput>(r, "get_task");
    Stub<ListTaskRunsInput>(
        r, "list_task_runs",
        {{"status", EnumValues(enums::kTaskRunStatuses)}, {"origin", EnumValues(enums::kTaskRunOrigins)}});
    Stub<GetTaskRunInput>(r, "get_task_run");
    // TaskEnums is called for both tools, so creating and updating a task accept the same values.
    Stub<CreateTaskInput>(r, "create_task", TaskEnums());
    Stub<UpdateTaskInput>(r, "update_task", TaskEnums());
    Stub<DeleteTaskImpactInput>(r, "delete_task_impact");
    Stub<DeleteTaskInput>(r, "delete_task");
    Stub<StartTaskRunInput>(r, "start_task_run");
    Stub<CancelTaskRunInput>(r, "cancel_task_run");
    if (!Assistant(t)) return;
    Stub<CreateTaskGroupInput>(r, "create_task_group");
    Stub<RenameTaskGroupInput>(r, "rename_task_group");
    Stub<DeleteTaskGroupInput>(r, "delete_task_group");
  }));
  out.push_back(Provider([](ToolRegistrar& r, const TurnContext& t) {  // Skills
    if (!AgentOrAssistant(t)) return;
    if (!Assistant(t)) {
      // These two names come back further down with the assistant's records. An agent can create
      // and list skills but gets none of the tools that rename, move, delete or assign them.
      Stub<AgentCreateSkillInput>(r, "create_skill");
      Stub<AgentListSkillsInput>(r, "list_skills");
      return;
    }
    Stub<ListSkillsInput>(r, "list_skills");
    Stub<FindSkillReferencesInput>(r, "find_skill_references");
    Stub<ReconcileSkillsInput>(r, "reconcile_skills");
    Stub<CreateSkillInput>(r, "create_skill");
    Stub<RenameSkillInput>(r, "rename_skill");
    Stub<MoveSkillInput>(r, "move_skill");
    Stub<DeleteSkillInput>(r, "delete_skill");
    Stub<SetSkillAssignmentInput>(r, "set_skill_assignment");
    Stub<CopySkillInput>(r, "copy_skill");
    Stub<CreateSkillGroupInput>(r, "create_skill_group");
    Stub<RenameSkillGroupInput>(r, "rename_skill_group");
    Stub<DeleteSkillGroupInput>(r, "delete_skill_group");
  }));
  out.push_back(Provider([](ToolRegistrar& r, const TurnContext& t) {  // Services
    if (!AgentOrAssistant(t)) return;
    // Agents and the assistant share these eight tools and their records, unlike in the providers
    // for agents and skills. Only the service groups need the assistant.
    Stub<RegisterServiceInput>(r, "register_service");
    Stub<UpdateServiceInput>(r, "update_service");
    Stub<ListServicesInput>(r, "list_services");
    Stub<SetServiceAccessInput>(r, "set_service_access", {{"access", EnumValues(enums::kServiceAccess)}});
    Stub<ServiceInput>(r, "get_service");
    Stub<ServiceInput>(r, "start_service");
    Stub<ServiceInput>(r, "stop_service");
    Stub<ServiceInput>(r, "remove_service");
    if (!Assistant(t)) return;
    Stub<CreateServiceGroupInput>(r, "create_service_group");
    Stub<RenameServiceGroupInput>(r, "rename_service_group");
    Stub<DeleteServiceGroupInput>(r, "delete_service_group");
  }));
  // Holds the seventh slot so that the positions still match kToolDomains. It stays null unless
  // real has a provider for that domain.
  out.push_back(nullptr);  // Profiles: only its real adapter
  // The loop below indexes kToolDomains by the size of out, which is six stubs and one null, so
  // both must come to seven. A domain added to the table stops the build here until its slot is
  // added above and this number is raised.
  static_assert(std::size(kToolDomains) == 7);
  for (size_t i = 0; i < out.size(); ++i) {
    auto it = real.find(kToolDomains[i]);
    // Replaces the whole stub provider, so a real domain's tools are never mixed with stub tools
    // of the same domain.
    if (it != real.end()) out[i] = it->second;
  }
  // Has to come after the loop. Erasing the null first would leave six entries, index 6 would not
  // be visited, and a real provider for the last domain would be lost.
  std::erase(out, nullptr);
  return out;
}

// Gives every tool registered by the stubs in this file a description, under the tool's name
// together with its record's name. The caller owns the result and can add more to it.
std::unique_ptr<MapToolTexts> StubToolTexts() {
  // One row for each pair of tool and record in the Stub calls above. The tool name alone is not
  // enough as a key: search_signals, get_signal, list_agents, list_skills and create_skill each
  // have two rows, one for each caller's record. The record names are string literals, so renaming
  // a struct does not change them.
  static const std::pair<const char*, const char*> kKeys[] = {
      {"get_topic", "GetTopicInput"},
      {"get_turn", "GetTurnInput"},
      {"get_task_run_debug", "GetTaskRunDebugInput"},
      {"search_signals", "AgentSearchSignalsInput"},
      {"search_signals", "AssistantSearchSignalsInput"},
      {"get_signal", "AgentGetSignalInput"},
      {"get_signal", "AssistantGetSignalInput"},
      {"add_signal", "AddSignalInput"},
      {"supersede_signal", "SupersedeSignalInput"},
      {"list_agents", "AgentListAgentsInput"},
      {"list_agents", "ListAgentsInput"},
      {"get_agent_directory", "GetAgentDirectoryInput"},
      {"get_agent", "GetAgentInput"},
      {"read_agent_file", "ReadAgentFileInput"},
      {"create_agent", "CreateAgentInput"},
      {"update_agent", "UpdateAgentInput"},
      {"create_agent_group", "CreateAgentGroupInput"},
      {"update_agent_group", "UpdateAgentGroupInput"},
      {"delete_agent_group", "DeleteAgentGroupInput"},
      {"write_agent_file", "WriteAgentFileInput"},
      {"delete_agent_impact", "DeleteAgentImpactInput"},
      {"delete_agent", "DeleteAgentInput"},
      {"list_tasks", "ListTasksInput"},
      {"get_task", "GetTaskInput"},
      {"list_task_runs", "ListTaskRunsInput"},
      {"get_task_run", "GetTaskRunInput"},
      {"create_task", "CreateTaskInput"},
      {"update_task", "UpdateTaskInput"},
      {"delete_task_impact", "DeleteTaskImpactInput"},
      {"delete_task", "DeleteTaskInput"},
      {"start_task_run", "StartTaskRunInput"},
      {"cancel_task_run", "CancelTaskRunInput"},
      {"create_task_group", "CreateTaskGroupInput"},
      {"rename_task_group", "RenameTaskGroupInput"},
      {"delete_task_group", "DeleteTaskGroupInput"},
      {"list_skills", "AgentListSkillsInput"},
      {"list_skills", "ListSkillsInput"},
      {"create_skill", "AgentCreateSkillInput"},
      {"create_skill", "CreateSkillInput"},
      {"find_skill_references", "FindSkillReferencesInput"},
      {"reconcile_skills", "ReconcileSkillsInput"},
      {"rename_skill", "RenameSkillInput"},
      {"move_skill", "MoveSkillInput"},
      {"delete_skill", "DeleteSkillInput"},
      {"set_skill_assignment", "SetSkillAssignmentInput"},
      {"copy_skill", "CopySkillInput"},
      {"create_skill_group", "CreateSkillGroupInput"},
      {"rename_skill_group", "RenameSkillGroupInput"},
      {"delete_skill_group", "DeleteSkillGroupInput"},
      {"register_service", "RegisterServiceInput"},
      {"update_service", "UpdateServiceInput"},
      {"list_services", "ListServicesInput"},
      {"set_service_access", "SetServiceAccessInput"},
      {"get_service", "ServiceInput"},
      {"start_service", "ServiceInput"},
      {"stop_service", "ServiceInput"},
      {"remove_service", "ServiceInput"},
      {"create_service_group", "CreateServiceGroupInput"},
      {"rename_service_group", "RenameServiceGroupInput"},
      {"delete_service_group", "DeleteServiceGroupInput"},
  };
  auto texts = std::make_unique<MapToolTexts>();
  for (const auto& [tool, input] : kKeys) {
    MCPToolText text;
    // Starting with a std::string makes the + signs join text, as two plain char pointers cannot
    // be added. The row for get_topic gives "Stub text of get_topic (GetTopicInput).", which
    // differs for each row and so shows which variant's text was used.
    text.description = std::string("Stub text of ") + tool + " (" + input + ").";
    // input is a const char*, and comparing it directly with a literal would compare addresses.
    // The string_view makes it a comparison of the characters.
    if (std::string_view(input) == "CreateTaskInput" || std::string_view(input) == "UpdateTaskInput") {
      // A path two levels deep, through two optional records. It must name a real property of both
      // task records, where it leads from schedule to interval to unit.
      text.properties["schedule.interval.unit"] = "The unit of the interval.";
    }
    if (std::string_view(input) == "ListTaskRunsInput") {
      // Here a nested record has a text of its own and one of its properties has another, so both
      // a parent path and a child path are covered. The search records also have a time_range but
      // get no property text.
      text.properties["time_range"] = "Filters by creation time.";
      text.properties["time_range.from"] = "Lower bound.";
    }
    // text is made anew on each pass, so moving from it leaves nothing behind for the next row.
    // Rows not picked out by the checks above are added with a description and no property texts.
    texts->Add(tool, input, std::move(text));
  }
  return texts;
}

}  // namespace domain::toolhost::testing
