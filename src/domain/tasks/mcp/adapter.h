/*
 * Gives each Task tool a plain input struct, bound by a TW_JSON_FIELDS table to the snake_case
 * keys of the call, and declares the provider that registers the tools for a turn. A key left out
 * of a call leaves its member at the default written here, so where absent must differ from empty,
 * zero or false the member is a std::optional. The Adapter reaches Tasks through one fixed Owner
 * or through a resolver that looks the Owner up by Profile id. Both pointers are const, so an
 * Adapter keeps no state of its own that changes between turns.
 */
#pragma once
// The Task tools of a Turn. Every Agent gets ten tools over the Tasks and runs of its own
// Profile: an ordinary Agent sees and changes only its own Tasks and the runs it ran itself;
// the built-in assistant acts on every Agent's Tasks, may name another Profile, and also gets
// the three Task Group tools. Each tool settles the Profile and the caller's rights first,
// then calls the Profile's Tasks Owner and answers with a text for the model and a structured
// result in the tools' own snake_case records.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "domain/tasks/owner.h"
#include "domain/toolhost/timerange.h"
#include "domain/toolhost/turn.h"

namespace domain::tasks::mcp {

// Finds the Tasks Owner of a Profile by its id (the composition root's runtime set).
class OwnerResolver {
 public:
  virtual ~OwnerResolver() = default;
  // An id with no Profile behind it comes back as an error, which the tool passes on to the model
  // behind the prefix "resolve Profile Tasks: ".
  virtual base::Result<std::shared_ptr<Owner>> ResolveTaskOwner(const std::string& profile_id) = 0;
};

// ---- input records ----

struct TaskScheduleInterval {
  int64_t every = 0;
  // A plain string here, but the tool takes just "minutes", "hours" or "days"; "weeks" is refused
  // as an invalid argument.
  std::string unit;
};
TW_JSON_FIELDS(TaskScheduleInterval, base::json::Field("every", &TaskScheduleInterval::every),
               base::json::Field("unit", &TaskScheduleInterval::unit))
struct TaskScheduleWeekly {
  int64_t every = 0;
  // An empty list decodes without trouble and is refused later, by the draft check: "Choose at
  // least one day of the week."
  std::vector<int64_t> weekdays;
  std::string time;
};
TW_JSON_FIELDS(TaskScheduleWeekly, base::json::Field("every", &TaskScheduleWeekly::every),
               base::json::Field("weekdays", &TaskScheduleWeekly::weekdays),
               base::json::Field("time", &TaskScheduleWeekly::time))
struct TaskScheduleMonthly {
  int64_t every = 0;
  int64_t day_of_month = 0;
  std::string time;
};
TW_JSON_FIELDS(TaskScheduleMonthly, base::json::Field("every", &TaskScheduleMonthly::every),
               base::json::Field("day_of_month", &TaskScheduleMonthly::day_of_month),
               base::json::Field("time", &TaskScheduleMonthly::time))
struct TaskScheduleInput {
  // Tells which of the three parts below counts. A "weekly" schedule needs just the weekly part,
  // and the saved Task then reports interval and monthly with zeros and empty strings.
  std::string kind;
  std::optional<TaskScheduleInterval> interval;
  std::optional<TaskScheduleWeekly> weekly;
  std::optional<TaskScheduleMonthly> monthly;
  // Absent and false look the same here, so an update that sends a schedule without this key reads
  // as one that sends false.
  bool catch_up = false;
};
TW_JSON_FIELDS(TaskScheduleInput, base::json::Field("kind", &TaskScheduleInput::kind),
               base::json::OmitEmpty("interval", &TaskScheduleInput::interval),
               base::json::OmitEmpty("weekly", &TaskScheduleInput::weekly),
               base::json::OmitEmpty("monthly", &TaskScheduleInput::monthly),
               base::json::OmitEmpty("catch_up", &TaskScheduleInput::catch_up))
struct TaskOutputDestinationInput {
  std::string kind;
  std::string path;
};
TW_JSON_FIELDS(TaskOutputDestinationInput, base::json::Field("kind", &TaskOutputDestinationInput::kind),
               base::json::OmitEmpty("path", &TaskOutputDestinationInput::path))

struct ListTasksInput {
  std::string agent_id;
  // Empty means the Profile of the turn. An ordinary Agent may also spell out that same Profile;
  // naming another one is refused even when the rest of the call is valid.
  std::string profile_id;
};
TW_JSON_FIELDS(ListTasksInput, base::json::OmitEmpty("agent_id", &ListTasksInput::agent_id),
               base::json::OmitEmpty("profile_id", &ListTasksInput::profile_id))
struct GetTaskInput {
  // A blank id gives "task id required", and an id holding ".." or "/" gives "invalid task id".
  std::string id;
  std::string profile_id;
};
TW_JSON_FIELDS(GetTaskInput, base::json::Field("id", &GetTaskInput::id),
               base::json::OmitEmpty("profile_id", &GetTaskInput::profile_id))
struct ListTaskRunsInput {
  // Optional because no range and an empty range differ: without one the runs are not limited by
  // time, while a range with neither from nor before is an error.
  std::optional<toolhost::TimeRange> time_range;
  std::string task_id;
  // Filters by the Agent that ran the run, not by the Agent that has the Task now. A Task of main
  // with one run by main and one by scout lists a single run for main.
  std::string agent_id;
  std::string status;
  std::string origin;
  std::string profile_id;
};
TW_JSON_FIELDS(ListTaskRunsInput, base::json::OmitEmpty("time_range", &ListTaskRunsInput::time_range),
               base::json::OmitEmpty("task_id", &ListTaskRunsInput::task_id),
               base::json::OmitEmpty("agent_id", &ListTaskRunsInput::agent_id),
               base::json::OmitEmpty("status", &ListTaskRunsInput::status),
               base::json::OmitEmpty("origin", &ListTaskRunsInput::origin),
               base::json::OmitEmpty("profile_id", &ListTaskRunsInput::profile_id))
struct GetTaskRunInput {
  std::string task_id;
  // Access follows the Agent recorded on the run: main is refused a run that scout made, even on a
  // Task that main owns.
  std::string run_id;
  std::string profile_id;
};
TW_JSON_FIELDS(GetTaskRunInput, base::json::Field("task_id", &GetTaskRunInput::task_id),
               base::json::Field("run_id", &GetTaskRunInput::run_id),
               base::json::OmitEmpty("profile_id", &GetTaskRunInput::profile_id))
struct CreateTaskInput {
  std::string name;
  // An ordinary Agent may leave this empty and gets the Task itself; the assistant has to name an
  // Agent or the draft is refused.
  std::string agent_id;
  std::string prompt;
  std::string context_preload;
  std::vector<std::string> input_paths;
  std::optional<TaskOutputDestinationInput> output_destination;
  bool schedule_enabled = false;
  // Needed once schedule_enabled is true; enabling without it is an error and creates nothing.
  std::optional<TaskScheduleInput> schedule;
  bool post_final_reply_to_chat = false;
  std::string profile_id;
  // A Group name, not an id. An unknown name makes a new Group, and a name that differs just in
  // case finds the existing one.
  std::string group;
};
TW_JSON_FIELDS(CreateTaskInput, base::json::Field("name", &CreateTaskInput::name),
               base::json::OmitEmpty("agent_id", &CreateTaskInput::agent_id),
               base::json::Field("prompt", &CreateTaskInput::prompt),
               base::json::OmitEmpty("context_preload", &CreateTaskInput::context_preload),
               base::json::OmitEmpty("input_paths", &CreateTaskInput::input_paths),
               base::json::OmitEmpty("output_destination", &CreateTaskInput::output_destination),
               base::json::OmitEmpty("schedule_enabled", &CreateTaskInput::schedule_enabled),
               base::json::OmitEmpty("schedule", &CreateTaskInput::schedule),
               base::json::OmitEmpty("post_final_reply_to_chat", &CreateTaskInput::post_final_reply_to_chat),
               base::json::OmitEmpty("profile_id", &CreateTaskInput::profile_id),
               base::json::OmitEmpty("group", &CreateTaskInput::group))
// Every optional key tells a missing or null key (absent: keep) from any other value.
struct UpdateTaskInput {
  std::string id;
  std::optional<std::string> name;
  // An empty string is present but still leaves the Task with its Agent.
  std::optional<std::string> agent_id;
  // An empty string counts as a new value here, so it is checked and refused instead of keeping
  // the old prompt.
  std::optional<std::string> prompt;
  std::optional<std::string> context_preload;
  // An empty list removes the input sources, while an absent key keeps them; a plain vector could
  // not tell the two apart.
  std::optional<std::vector<std::string>> input_paths;
  std::optional<TaskOutputDestinationInput> output_destination;
  std::optional<bool> schedule_enabled;
  std::optional<TaskScheduleInput> schedule;
  std::optional<bool> post_final_reply_to_chat;
  std::optional<std::string> group;
  // Not optional like the fields above, because it says where to find the Task and is not a value
  // to change.
  std::string profile_id;
};
TW_JSON_FIELDS(UpdateTaskInput, base::json::Field("id", &UpdateTaskInput::id),
               base::json::OmitEmpty("name", &UpdateTaskInput::name),
               base::json::OmitEmpty("agent_id", &UpdateTaskInput::agent_id),
               base::json::OmitEmpty("prompt", &UpdateTaskInput::prompt),
               base::json::OmitEmpty("context_preload", &UpdateTaskInput::context_preload),
               base::json::OmitEmpty("input_paths", &UpdateTaskInput::input_paths),
               base::json::OmitEmpty("output_destination", &UpdateTaskInput::output_destination),
               base::json::OmitEmpty("schedule_enabled", &UpdateTaskInput::schedule_enabled),
               base::json::OmitEmpty("schedule", &UpdateTaskInput::schedule),
               base::json::OmitEmpty("post_final_reply_to_chat", &UpdateTaskInput::post_final_reply_to_chat),
               base::json::OmitEmpty("group", &UpdateTaskInput::group),
               base::json::OmitEmpty("profile_id", &UpdateTaskInput::profile_id))
struct DeleteTaskImpactInput {
  // The impact counts the runs of other Agents too, so it can exceed what the caller's own run
  // list shows.
  std::string id;
  std::string profile_id;
};
TW_JSON_FIELDS(DeleteTaskImpactInput, base::json::Field("id", &DeleteTaskImpactInput::id),
               base::json::OmitEmpty("profile_id", &DeleteTaskImpactInput::profile_id))
struct DeleteTaskInput {
  std::string id;
  // Must equal the Task's name exactly: for "Fresh", a different case or added blanks are refused.
  std::string confirmation_name;
  std::string profile_id;
};
TW_JSON_FIELDS(DeleteTaskInput, base::json::Field("id", &DeleteTaskInput::id),
               base::json::Field("confirmation_name", &DeleteTaskInput::confirmation_name),
               base::json::OmitEmpty("profile_id", &DeleteTaskInput::profile_id))
struct StartTaskRunInput {
  // Starting a Task whose run is still queued answers with that same run instead of adding a
  // second one.
  std::string id;
  std::string profile_id;
};
TW_JSON_FIELDS(StartTaskRunInput, base::json::Field("id", &StartTaskRunInput::id),
               base::json::OmitEmpty("profile_id", &StartTaskRunInput::profile_id))
struct CancelTaskRunInput {
  std::string task_id;
  // A run that is already canceled gives an error, so repeating a cancel does not succeed twice.
  std::string run_id;
  std::string profile_id;
};
TW_JSON_FIELDS(CancelTaskRunInput, base::json::Field("task_id", &CancelTaskRunInput::task_id),
               base::json::Field("run_id", &CancelTaskRunInput::run_id),
               base::json::OmitEmpty("profile_id", &CancelTaskRunInput::profile_id))
struct CreateTaskGroupInput {
  std::string name;
  std::string profile_id;
};
TW_JSON_FIELDS(CreateTaskGroupInput, base::json::Field("name", &CreateTaskGroupInput::name),
               base::json::OmitEmpty("profile_id", &CreateTaskGroupInput::profile_id))
struct RenameTaskGroupInput {
  std::string id;
  std::string name;
  std::string profile_id;
};
TW_JSON_FIELDS(RenameTaskGroupInput, base::json::Field("id", &RenameTaskGroupInput::id),
               base::json::Field("name", &RenameTaskGroupInput::name),
               base::json::OmitEmpty("profile_id", &RenameTaskGroupInput::profile_id))
struct DeleteTaskGroupInput {
  // Deleting a Group keeps its Tasks, which become Ungrouped.
  std::string id;
  std::string profile_id;
};
TW_JSON_FIELDS(DeleteTaskGroupInput, base::json::Field("id", &DeleteTaskGroupInput::id),
               base::json::OmitEmpty("profile_id", &DeleteTaskGroupInput::profile_id))

// ---- the provider ----

class Adapter final : public toolhost::ToolProvider {
 public:
  // Either may be null; without a resolver every turn uses `owner`. Both outlive the Adapter.
  Adapter(std::shared_ptr<Owner> owner, OwnerResolver* owners) : owner_(std::move(owner)), owners_(owners) {}
  // The tool set is fixed by the turn passed in. A Group tool is not registered for an ordinary
  // Agent, so calling it fails in the protocol as an unknown tool, not with a tool's own error
  // text.
  base::Error RegisterTools(toolhost::ToolServer& server, eventlog::Log* log,
                            const toolhost::TurnContext& turn) override;

 private:
  const std::shared_ptr<Owner> owner_;
  OwnerResolver* const owners_;
};

// The Adapter the composition root adds to the tool host: every Profile through `owners`.
std::shared_ptr<Adapter> NewProfileAdapter(OwnerResolver* owners);

}  // namespace domain::tasks::mcp
