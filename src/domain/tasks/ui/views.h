/*
 * Defines the plain value types that cross between the Tasks UI and its service, each paired with
 * a TW_JSON_FIELDS list that ties C++ members to JSON keys. A request is decoded into one of these
 * structs, the service works from it, and a reply or event struct is encoded on the way out. Small
 * types such as IntegrityView and TaskInputSource are nested in several larger ones, so changing
 * one alters several messages. Field writes its key even for a zero value, while OmitEmpty leaves
 * an empty one out. A new member needs an entry in its list as well, or it does not travel.
 */
#pragma once
// The records of the Tasks UI service: requests and replies in camelCase, every key written
// (zero values included) unless a field says otherwise.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "domain/integrity/integrity.h"
#include "domain/referencedfiles/public/referencedfiles.h"
#include "domain/tasks/records.h"

namespace domain::tasks::ui {

// A health report; the ones the service makes itself carry no reasons (null).
struct IntegrityView {
  std::string status;
  // Unset is written as null with the key present, so a reader must handle null before going
  // through the list.
  std::optional<std::vector<std::string>> reasons;
};
TW_JSON_FIELDS(IntegrityView, base::json::Field("status", &IntegrityView::status),
               base::json::Field("reasons", &IntegrityView::reasons))

struct TaskInputSource {
  // Serves both directions: the form sends sources in a draft, and Tasks, runs and
  // ResolveTaskInputSource return them. A plain file resolves to kind "file".
  std::string kind;
  std::string path;
  // The short form for showing, such as "~/file.txt". Use path, not this, to reach the file.
  std::string display_path;
  // The key is written even when the text is empty, so test the value and not whether the key
  // exists.
  std::string problem;
};
TW_JSON_FIELDS(TaskInputSource, base::json::Field("kind", &TaskInputSource::kind),
               base::json::Field("path", &TaskInputSource::path),
               base::json::Field("displayPath", &TaskInputSource::display_path),
               base::json::Field("problem", &TaskInputSource::problem))

struct TaskOutputDestination {
  // Has the same path and display path pair as an input source but no problem text.
  std::string kind;
  std::string path;
  std::string display_path;
};
TW_JSON_FIELDS(TaskOutputDestination, base::json::Field("kind", &TaskOutputDestination::kind),
               base::json::Field("path", &TaskOutputDestination::path),
               base::json::Field("displayPath", &TaskOutputDestination::display_path))

struct TaskScheduleInterval {
  int64_t every = 0;
  // The count and unit belong together: every has no meaning without the unit.
  std::string unit;
};
TW_JSON_FIELDS(TaskScheduleInterval, base::json::Field("every", &TaskScheduleInterval::every),
               base::json::Field("unit", &TaskScheduleInterval::unit))
struct TaskScheduleWeekly {
  int64_t every = 0;
  // Optional so that no weekdays can be sent as null and not as an empty list.
  std::optional<std::vector<int64_t>> weekdays;  // null when empty
  std::string time;
};
TW_JSON_FIELDS(TaskScheduleWeekly, base::json::Field("every", &TaskScheduleWeekly::every),
               base::json::Field("weekdays", &TaskScheduleWeekly::weekdays),
               base::json::Field("time", &TaskScheduleWeekly::time))
struct TaskScheduleMonthly {
  int64_t every = 0;
  int64_t day_of_month = 0;
  // A string without a zone; the reply to a schedule preview names the time zone separately.
  std::string time;
};
TW_JSON_FIELDS(TaskScheduleMonthly, base::json::Field("every", &TaskScheduleMonthly::every),
               base::json::Field("dayOfMonth", &TaskScheduleMonthly::day_of_month),
               base::json::Field("time", &TaskScheduleMonthly::time))
struct TaskSchedule {
  // The three recurrence blocks below are plain members, so all of them are written whichever one
  // applies. A reader has to go by kind, as the presence of a block says nothing.
  std::string kind;
  TaskScheduleInterval interval;
  TaskScheduleWeekly weekly;
  TaskScheduleMonthly monthly;
  bool catch_up = false;
  int64_t anchor_at = 0;
  // Flows outward only: a next run time sent back in a draft is not read.
  int64_t next_run_at = 0;
  int64_t last_checked_at = 0;
  int64_t last_dispatched_at = 0;
};
TW_JSON_FIELDS(TaskSchedule, base::json::Field("kind", &TaskSchedule::kind),
               base::json::Field("interval", &TaskSchedule::interval),
               base::json::Field("weekly", &TaskSchedule::weekly), base::json::Field("monthly", &TaskSchedule::monthly),
               base::json::Field("catchUp", &TaskSchedule::catch_up),
               base::json::Field("anchorAt", &TaskSchedule::anchor_at),
               base::json::Field("nextRunAt", &TaskSchedule::next_run_at),
               base::json::Field("lastCheckedAt", &TaskSchedule::last_checked_at),
               base::json::Field("lastDispatchedAt", &TaskSchedule::last_dispatched_at))

struct TaskActiveRun {
  // Used as an optional wherever it appears, in TaskView and in the deletion impact, so null there
  // means that no run is active.
  std::string id;
  std::string status;
};
TW_JSON_FIELDS(TaskActiveRun, base::json::Field("id", &TaskActiveRun::id),
               base::json::Field("status", &TaskActiveRun::status))

struct TaskView {
  // One Task as the page shows it, built by the service's MakeTaskView from the Owner's
  // presentation. Reads and changes return the same shape, so a client can replace its copy with
  // the one from any reply.
  std::string id;
  std::string name;
  std::string agent_id;
  std::string agent_name;
  std::string prompt;
  std::string context_preload;
  // A std::map keeps its keys sorted, so they are encoded in a stable order. Here it is a plain
  // map, whereas the draft has an optional one that can also be left unset.
  std::map<std::string, std::string> permission_modes;
  std::vector<TaskInputSource> input_sources;
  TaskOutputDestination output_destination;
  std::string default_output_display_path;
  bool schedule_enabled = false;
  // Separate from schedule_enabled: a schedule can be present while the switch is off, so a reader
  // must check both.
  std::optional<TaskSchedule> schedule;
  bool post_final_reply_to_chat = false;
  std::string group_id;
  int64_t created_at = 0;
  int64_t updated_at = 0;
  // Two separate health reports. A reader that looks at only one of them misses whatever the other
  // says.
  IntegrityView integrity;
  IntegrityView owner_integrity;
  // Disabled and degraded are independent flags, each with its own reason, and the types allow
  // both to be set at once.
  bool disabled = false;
  std::string disabled_reason;
  bool degraded = false;
  std::string degraded_reason;
  // Written as null when there is no active run; the key does not disappear.
  std::optional<TaskActiveRun> active_run;
};
TW_JSON_FIELDS(
    TaskView, base::json::Field("id", &TaskView::id), base::json::Field("name", &TaskView::name),
    base::json::Field("agentId", &TaskView::agent_id), base::json::Field("agentName", &TaskView::agent_name),
    base::json::Field("prompt", &TaskView::prompt), base::json::Field("contextPreload", &TaskView::context_preload),
    base::json::Field("permissionModes", &TaskView::permission_modes),
    base::json::Field("inputSources", &TaskView::input_sources),
    base::json::Field("outputDestination", &TaskView::output_destination),
    base::json::Field("defaultOutputDisplayPath", &TaskView::default_output_display_path),
    base::json::Field("scheduleEnabled", &TaskView::schedule_enabled),
    base::json::Field("schedule", &TaskView::schedule),
    base::json::Field("postFinalReplyToChat", &TaskView::post_final_reply_to_chat),
    base::json::Field("groupId", &TaskView::group_id), base::json::Field("createdAt", &TaskView::created_at),
    base::json::Field("updatedAt", &TaskView::updated_at), base::json::Field("integrity", &TaskView::integrity),
    base::json::Field("ownerIntegrity", &TaskView::owner_integrity), base::json::Field("disabled", &TaskView::disabled),
    base::json::Field("disabledReason", &TaskView::disabled_reason), base::json::Field("degraded", &TaskView::degraded),
    base::json::Field("degradedReason", &TaskView::degraded_reason),
    base::json::Field("activeRun", &TaskView::active_run))

struct TaskRunOrigin {
  // The list request filters runs by an origin string, while this view also says when and from
  // where the run was asked for.
  std::string kind;
  int64_t requested_at = 0;
  std::string source;
};
TW_JSON_FIELDS(TaskRunOrigin, base::json::Field("kind", &TaskRunOrigin::kind),
               base::json::Field("requestedAt", &TaskRunOrigin::requested_at),
               base::json::Field("source", &TaskRunOrigin::source))
struct TaskOutputLink {
  std::string label;
  std::string path;
  std::string kind;
  // Decides what "Open folder" may use: untracked links are passed over. An untracked folder
  // followed by a tracked file therefore opens nothing.
  bool tracked = false;
};
TW_JSON_FIELDS(TaskOutputLink, base::json::Field("label", &TaskOutputLink::label),
               base::json::Field("path", &TaskOutputLink::path), base::json::Field("kind", &TaskOutputLink::kind),
               base::json::Field("tracked", &TaskOutputLink::tracked))
struct TaskRunSignInFailure {
  std::string invoker;
  // Left out of the JSON when empty, unlike invoker, so a client must accept a missing key.
  std::string provider;
};
TW_JSON_FIELDS(TaskRunSignInFailure, base::json::Field("invoker", &TaskRunSignInFailure::invoker),
               base::json::OmitEmpty("provider", &TaskRunSignInFailure::provider))
struct TaskRunSubagentUsage {
  // The only label of an entry. Nothing here makes it unique, so do not use it as a key for the
  // list.
  std::string model;
  int64_t input_tokens = 0;
  int64_t output_tokens = 0;
  int64_t cache_read_tokens = 0;
  int64_t cache_creation_tokens = 0;
  // A binary floating-point amount, so adding many small costs can differ in the last digits.
  double cost_usd = 0;
  std::string cost_source;
};
TW_JSON_FIELDS(TaskRunSubagentUsage, base::json::Field("model", &TaskRunSubagentUsage::model),
               base::json::Field("inputTokens", &TaskRunSubagentUsage::input_tokens),
               base::json::Field("outputTokens", &TaskRunSubagentUsage::output_tokens),
               base::json::Field("cacheReadTokens", &TaskRunSubagentUsage::cache_read_tokens),
               base::json::Field("cacheCreationTokens", &TaskRunSubagentUsage::cache_creation_tokens),
               base::json::Field("costUsd", &TaskRunSubagentUsage::cost_usd),
               base::json::Field("costSource", &TaskRunSubagentUsage::cost_source))
struct TaskRunUsage {
  // The figures for a run. This member of TaskRunView is not optional, so a run without figures
  // still sends the whole block with zeros.
  int64_t input_tokens = 0;
  int64_t output_tokens = 0;
  int64_t cache_read_tokens = 0;
  int64_t cache_creation_tokens = 0;
  int64_t context_window = 0;
  int64_t first_round_prompt_tokens = 0;
  int64_t last_round_prompt_tokens = 0;
  double cost_usd = 0;
  std::string cost_source;
  int64_t latency_ms = 0;
  // Holds the smaller subagent records, which have tokens and cost but no context window, round
  // sizes or latency.
  std::vector<TaskRunSubagentUsage> subagents;
};
TW_JSON_FIELDS(TaskRunUsage, base::json::Field("inputTokens", &TaskRunUsage::input_tokens),
               base::json::Field("outputTokens", &TaskRunUsage::output_tokens),
               base::json::Field("cacheReadTokens", &TaskRunUsage::cache_read_tokens),
               base::json::Field("cacheCreationTokens", &TaskRunUsage::cache_creation_tokens),
               base::json::Field("contextWindow", &TaskRunUsage::context_window),
               base::json::Field("firstRoundPromptTokens", &TaskRunUsage::first_round_prompt_tokens),
               base::json::Field("lastRoundPromptTokens", &TaskRunUsage::last_round_prompt_tokens),
               base::json::Field("costUsd", &TaskRunUsage::cost_usd),
               base::json::Field("costSource", &TaskRunUsage::cost_source),
               base::json::Field("latencyMs", &TaskRunUsage::latency_ms),
               base::json::Field("subagents", &TaskRunUsage::subagents))
struct TaskRunScheduledStarts {
  // Not optional in a run, so the block is always written; a count of 0 is what says that the two
  // times mean nothing.
  int64_t count = 0;
  int64_t first_at = 0;
  int64_t last_at = 0;
};
TW_JSON_FIELDS(TaskRunScheduledStarts, base::json::Field("count", &TaskRunScheduledStarts::count),
               base::json::Field("firstAt", &TaskRunScheduledStarts::first_at),
               base::json::Field("lastAt", &TaskRunScheduledStarts::last_at))
struct TaskRunScheduleTrigger {
  // A flat form of the recurrence in TaskSchedule, with prefixed names in place of nested blocks.
  // A new recurrence setting has to be added in both shapes to show up on Tasks and on runs.
  std::string kind;
  int64_t interval_every = 0;
  std::string interval_unit;
  int64_t weekly_every = 0;
  // Follows the same null rule as the weekdays of TaskScheduleWeekly.
  std::optional<std::vector<int64_t>> weekly_weekdays;  // null when empty
  std::string weekly_week_starts_on;
  int64_t monthly_every = 0;
  int64_t monthly_day_of_month = 0;
  // One time for both weekly and monthly recurrences, where TaskSchedule has a separate time in
  // each block.
  std::string local_time;
  bool catch_up = false;
  int64_t due_at = 0;
  int64_t window_start_at = 0;
  int64_t window_end_at = 0;
  // The missed and coalesced groups have the same form: a flag, a count, and the first and last
  // time. Read the flag first, since the numbers are written as zeros when unset.
  bool missed = false;
  int64_t missed_count = 0;
  int64_t missed_first_at = 0;
  int64_t missed_last_at = 0;
  bool coalesced = false;
  int64_t coalesced_count = 0;
  int64_t coalesced_first_at = 0;
  int64_t coalesced_last_at = 0;
};
TW_JSON_FIELDS(TaskRunScheduleTrigger, base::json::Field("kind", &TaskRunScheduleTrigger::kind),
               base::json::Field("intervalEvery", &TaskRunScheduleTrigger::interval_every),
               base::json::Field("intervalUnit", &TaskRunScheduleTrigger::interval_unit),
               base::json::Field("weeklyEvery", &TaskRunScheduleTrigger::weekly_every),
               base::json::Field("weeklyWeekdays", &TaskRunScheduleTrigger::weekly_weekdays),
               base::json::Field("weeklyWeekStartsOn", &TaskRunScheduleTrigger::weekly_week_starts_on),
               base::json::Field("monthlyEvery", &TaskRunScheduleTrigger::monthly_every),
               base::json::Field("monthlyDayOfMonth", &TaskRunScheduleTrigger::monthly_day_of_month),
               base::json::Field("localTime", &TaskRunScheduleTrigger::local_time),
               base::json::Field("catchUp", &TaskRunScheduleTrigger::catch_up),
               base::json::Field("dueAt", &TaskRunScheduleTrigger::due_at),
               base::json::Field("windowStartAt", &TaskRunScheduleTrigger::window_start_at),
               base::json::Field("windowEndAt", &TaskRunScheduleTrigger::window_end_at),
               base::json::Field("missed", &TaskRunScheduleTrigger::missed),
               base::json::Field("missedCount", &TaskRunScheduleTrigger::missed_count),
               base::json::Field("missedFirstAt", &TaskRunScheduleTrigger::missed_first_at),
               base::json::Field("missedLastAt", &TaskRunScheduleTrigger::missed_last_at),
               base::json::Field("coalesced", &TaskRunScheduleTrigger::coalesced),
               base::json::Field("coalescedCount", &TaskRunScheduleTrigger::coalesced_count),
               base::json::Field("coalescedFirstAt", &TaskRunScheduleTrigger::coalesced_first_at),
               base::json::Field("coalescedLastAt", &TaskRunScheduleTrigger::coalesced_last_at))
struct TaskRunTrigger {
  // Wraps the schedule so that the JSON path is trigger.schedule. The object is written for
  // on-demand runs too, so its presence does not mean that a schedule started the run.
  TaskRunScheduleTrigger schedule;
};
TW_JSON_FIELDS(TaskRunTrigger, base::json::Field("schedule", &TaskRunTrigger::schedule))

struct TaskRunView {
  std::string id;
  // Marking a run read for the first time raises a change event with the run's ID, which tells
  // open pages to refresh this flag.
  bool unread = false;
  std::string task_id;
  std::string task_name;
  std::string agent_id;
  std::string agent_name;
  std::string status;
  TaskRunOrigin origin;
  std::string context_preload;
  std::vector<TaskInputSource> input_sources;
  TaskOutputDestination output_destination;
  std::vector<TaskOutputLink> output_links;
  std::string rendered_prompt;
  std::string final_response;
  std::string error;
  // Null unless there is a sign-in failure to report; the general error text is a separate field.
  std::optional<TaskRunSignInFailure> sign_in_failure;
  std::string provider_session_id;
  TaskRunUsage usage;
  TaskRunScheduledStarts scheduled_starts;
  TaskRunTrigger trigger;
  std::string skip_reason;
  // These times are integers, so one that was not set arrives as 0 and not as null. Check for zero
  // before formatting, or it shows as a date in 1970.
  int64_t created_at = 0;
  int64_t queued_at = 0;
  int64_t started_at = 0;
  int64_t completed_at = 0;
  int64_t duration_ms = 0;
  int64_t updated_at = 0;
};
TW_JSON_FIELDS(
    TaskRunView, base::json::Field("id", &TaskRunView::id), base::json::Field("unread", &TaskRunView::unread),
    base::json::Field("taskId", &TaskRunView::task_id), base::json::Field("taskName", &TaskRunView::task_name),
    base::json::Field("agentId", &TaskRunView::agent_id), base::json::Field("agentName", &TaskRunView::agent_name),
    base::json::Field("status", &TaskRunView::status), base::json::Field("origin", &TaskRunView::origin),
    base::json::Field("contextPreload", &TaskRunView::context_preload),
    base::json::Field("inputSources", &TaskRunView::input_sources),
    base::json::Field("outputDestination", &TaskRunView::output_destination),
    base::json::Field("outputLinks", &TaskRunView::output_links),
    base::json::Field("renderedPrompt", &TaskRunView::rendered_prompt),
    base::json::Field("finalResponse", &TaskRunView::final_response), base::json::Field("error", &TaskRunView::error),
    base::json::Field("signInFailure", &TaskRunView::sign_in_failure),
    base::json::Field("providerSessionId", &TaskRunView::provider_session_id),
    base::json::Field("usage", &TaskRunView::usage),
    base::json::Field("scheduledStarts", &TaskRunView::scheduled_starts),
    base::json::Field("trigger", &TaskRunView::trigger), base::json::Field("skipReason", &TaskRunView::skip_reason),
    base::json::Field("createdAt", &TaskRunView::created_at), base::json::Field("queuedAt", &TaskRunView::queued_at),
    base::json::Field("startedAt", &TaskRunView::started_at),
    base::json::Field("completedAt", &TaskRunView::completed_at),
    base::json::Field("durationMs", &TaskRunView::duration_ms),
    base::json::Field("updatedAt", &TaskRunView::updated_at))

struct TaskAgentOption {
  // An Agent as a choice in the Task form, with its group details copied in so that the list can
  // be shown without walking the Agent directory.
  std::string id;
  std::string name;
  std::string emoji;
  std::string color;
  std::string avatar;
  std::string default_task_output_display_path;
  std::string group_id;
  std::string group_path;
  std::string group_emoji;
  // Zero is also the default, so depth alone cannot tell a top-level group from no group.
  int64_t group_depth = 0;
  IntegrityView integrity;
  // A disabled Agent can still be listed, with its reason beside it; a form has to check this flag
  // before offering the Agent.
  bool disabled = false;
  std::string disabled_reason;
};
TW_JSON_FIELDS(TaskAgentOption, base::json::Field("id", &TaskAgentOption::id),
               base::json::Field("name", &TaskAgentOption::name), base::json::Field("emoji", &TaskAgentOption::emoji),
               base::json::Field("color", &TaskAgentOption::color),
               base::json::Field("avatar", &TaskAgentOption::avatar),
               base::json::Field("defaultTaskOutputDisplayPath", &TaskAgentOption::default_task_output_display_path),
               base::json::Field("groupId", &TaskAgentOption::group_id),
               base::json::Field("groupPath", &TaskAgentOption::group_path),
               base::json::Field("groupEmoji", &TaskAgentOption::group_emoji),
               base::json::Field("groupDepth", &TaskAgentOption::group_depth),
               base::json::Field("integrity", &TaskAgentOption::integrity),
               base::json::Field("disabled", &TaskAgentOption::disabled),
               base::json::Field("disabledReason", &TaskAgentOption::disabled_reason))

struct TaskGroupView {
  // Also the reply to creating or renaming a group, where count and integrity are filled in as
  // part of the same view.
  std::string id;
  std::string name;
  int64_t count = 0;
  IntegrityView integrity;
};
TW_JSON_FIELDS(TaskGroupView, base::json::Field("id", &TaskGroupView::id),
               base::json::Field("name", &TaskGroupView::name), base::json::Field("count", &TaskGroupView::count),
               base::json::Field("integrity", &TaskGroupView::integrity))

struct TaskDirectoryNode {
  // Nodes carry only kind and ID. Names and details come from the tasks and groups lists of the
  // same ListTasksResponse, so the parts must be read together.
  std::string kind;
  std::string id;
  // The type contains itself, which std::vector allows while the type is still incomplete. Code
  // that walks the tree has to go down to any depth.
  std::vector<TaskDirectoryNode> children;
  bool movable = false;
  // The groups this item may be moved into, which a client should use to choose parent_group_id in
  // a move request.
  std::vector<std::string> allowed_parent_group_ids;
};
TW_JSON_FIELDS(TaskDirectoryNode, base::json::Field("kind", &TaskDirectoryNode::kind),
               base::json::Field("id", &TaskDirectoryNode::id),
               base::json::Field("children", &TaskDirectoryNode::children),
               base::json::Field("movable", &TaskDirectoryNode::movable),
               base::json::Field("allowedParentGroupIds", &TaskDirectoryNode::allowed_parent_group_ids))

struct TaskAgentDirectoryNode {
  // Unlike a TaskDirectoryNode, it carries its own name and emoji, and both keys are left out when
  // empty.
  std::string kind;
  std::string id;
  std::string name;
  std::string emoji;
  // Optional and left out when unset, so a client must treat a missing key as no children. In
  // TaskDirectoryNode the key is always there.
  std::optional<std::vector<TaskAgentDirectoryNode>> children;
};
TW_JSON_FIELDS(TaskAgentDirectoryNode, base::json::Field("kind", &TaskAgentDirectoryNode::kind),
               base::json::Field("id", &TaskAgentDirectoryNode::id),
               base::json::OmitEmpty("name", &TaskAgentDirectoryNode::name),
               base::json::OmitEmpty("emoji", &TaskAgentDirectoryNode::emoji),
               base::json::OmitEmpty("children", &TaskAgentDirectoryNode::children))

// ---- requests and replies ----

struct ListTasksRequest {
  std::string profile_id;
  // Left out when empty; a request with just a Profile is valid.
  std::string agent_id;
};
TW_JSON_FIELDS(ListTasksRequest, base::json::Field("profileId", &ListTasksRequest::profile_id),
               base::json::OmitEmpty("agentId", &ListTasksRequest::agent_id))
struct ListTasksResponse {
  // One reply holds everything the page needs, so Tasks, groups and both trees come from the same
  // call. The directories refer to the lists by ID.
  std::vector<TaskView> tasks;
  std::vector<TaskAgentOption> agents;
  std::vector<TaskGroupView> groups;
  std::vector<TaskDirectoryNode> directory;
  std::vector<TaskAgentDirectoryNode> agent_directory;
};
TW_JSON_FIELDS(ListTasksResponse, base::json::Field("tasks", &ListTasksResponse::tasks),
               base::json::Field("agents", &ListTasksResponse::agents),
               base::json::Field("groups", &ListTasksResponse::groups),
               base::json::Field("directory", &ListTasksResponse::directory),
               base::json::Field("agentDirectory", &ListTasksResponse::agent_directory))

struct TaskRequest {
  // Shared by reading a Task, deleting it and asking what its deletion would affect.
  std::string profile_id;
  std::string id;
};
TW_JSON_FIELDS(TaskRequest, base::json::Field("profileId", &TaskRequest::profile_id),
               base::json::Field("id", &TaskRequest::id))
struct TaskMutationResponse {
  // Also the reply of GetTask, despite the name, so a change here reaches plain reads as well.
  TaskView task;
};
TW_JSON_FIELDS(TaskMutationResponse, base::json::Field("task", &TaskMutationResponse::task))

struct ListTaskRunsRequest {
  // The filters of the run list. The Profile's key is always written, and the rest are left out
  // when empty.
  std::string profile_id;
  std::string task_id;
  std::string agent_id;
  std::string status;
  std::string origin;
  // Optional because an empty string is itself a value here: a request that names no group differs
  // from one that gives an empty group ID.
  std::optional<std::string> group;
  std::string search;
  bool unread = false;
  // The time range, Unix milliseconds: runs made at or after `from_ms` and before `before_ms`.
  std::optional<int64_t> from_ms;
  // The upper end is exclusive, so days laid end to end share no run: one at exactly midnight
  // belongs to the later day. Being optional, a bound of 0 stays distinct from no bound.
  std::optional<int64_t> before_ms;
  // A negative offset is refused as an invalid page before the Profile is looked up.
  int64_t offset = 0;
  // From 1 to 100 is taken as given. 0 and anything above 100 give 50, and a negative value is
  // refused. Asking for 101 therefore returns fewer runs than asking for 100.
  int64_t limit = 0;
};
TW_JSON_FIELDS(ListTaskRunsRequest, base::json::Field("profileId", &ListTaskRunsRequest::profile_id),
               base::json::OmitEmpty("taskId", &ListTaskRunsRequest::task_id),
               base::json::OmitEmpty("agentId", &ListTaskRunsRequest::agent_id),
               base::json::OmitEmpty("status", &ListTaskRunsRequest::status),
               base::json::OmitEmpty("origin", &ListTaskRunsRequest::origin),
               base::json::OmitEmpty("group", &ListTaskRunsRequest::group),
               base::json::OmitEmpty("search", &ListTaskRunsRequest::search),
               base::json::OmitEmpty("unread", &ListTaskRunsRequest::unread),
               base::json::OmitEmpty("fromMs", &ListTaskRunsRequest::from_ms),
               base::json::OmitEmpty("beforeMs", &ListTaskRunsRequest::before_ms),
               base::json::OmitEmpty("offset", &ListTaskRunsRequest::offset),
               base::json::OmitEmpty("limit", &ListTaskRunsRequest::limit))
struct ListTaskRunsResponse {
  std::vector<TaskRunView> runs;
  // Counts every run that matches the filters, not those in this page: with 105 matches and a
  // limit of 7, runs has 7 entries and total is 105.
  int64_t total = 0;
};
TW_JSON_FIELDS(ListTaskRunsResponse, base::json::Field("runs", &ListTaskRunsResponse::runs),
               base::json::Field("total", &ListTaskRunsResponse::total))

struct TaskRunRequest {
  // The tests fill this struct by position, as Profile, Task, run. All three are strings, so
  // swapping members would still compile and send the wrong IDs.
  std::string profile_id;
  std::string task_id;
  std::string run_id;
};
TW_JSON_FIELDS(TaskRunRequest, base::json::Field("profileId", &TaskRunRequest::profile_id),
               base::json::Field("taskId", &TaskRunRequest::task_id),
               base::json::Field("runId", &TaskRunRequest::run_id))
struct TaskRunResponse {
  TaskRunView run;
};
TW_JSON_FIELDS(TaskRunResponse, base::json::Field("run", &TaskRunResponse::run))

// The editable fields of a Task as the form sends them (only kind and path of each source,
// and of the schedule only its recurrence, are read).
struct TaskDraftRequest {
  // One type serves both creating and updating, through the two aliases below, so a field added
  // for one is accepted by the other.
  std::string profile_id;
  std::string id;  // updates only
  std::string name;
  std::string agent_id;
  std::string prompt;
  std::string context_preload;
  // Unset and an empty map are different values: the first says nothing about permissions, the
  // second gives an empty set of modes.
  std::optional<std::map<std::string, std::string>> permission_modes;
  std::vector<TaskInputSource> input_sources;
  TaskOutputDestination output_destination;
  bool schedule_enabled = false;
  // Sent apart from schedule_enabled, so a form can turn a schedule off and still pass its
  // settings.
  std::optional<TaskSchedule> schedule;
  bool post_final_reply_to_chat = false;
  std::string group_id;  // creation only
};
TW_JSON_FIELDS(TaskDraftRequest, base::json::Field("profileId", &TaskDraftRequest::profile_id),
               base::json::OmitEmpty("id", &TaskDraftRequest::id), base::json::Field("name", &TaskDraftRequest::name),
               base::json::Field("agentId", &TaskDraftRequest::agent_id),
               base::json::Field("prompt", &TaskDraftRequest::prompt),
               base::json::OmitEmpty("contextPreload", &TaskDraftRequest::context_preload),
               base::json::OmitEmpty("permissionModes", &TaskDraftRequest::permission_modes),
               base::json::OmitEmpty("inputSources", &TaskDraftRequest::input_sources),
               base::json::OmitEmpty("outputDestination", &TaskDraftRequest::output_destination),
               base::json::OmitEmpty("scheduleEnabled", &TaskDraftRequest::schedule_enabled),
               base::json::OmitEmpty("schedule", &TaskDraftRequest::schedule),
               base::json::OmitEmpty("postFinalReplyToChat", &TaskDraftRequest::post_final_reply_to_chat),
               base::json::OmitEmpty("groupId", &TaskDraftRequest::group_id))
using CreateTaskRequest = TaskDraftRequest;
using UpdateTaskRequest = TaskDraftRequest;

// Returns only the ID, since there is no Task left to show.
struct DeleteTaskResponse {
  std::string id;
};
TW_JSON_FIELDS(DeleteTaskResponse, base::json::Field("id", &DeleteTaskResponse::id))
struct DeleteTaskImpactResponse {
  // Tells the user what a deletion would take with it, before DeleteTask is called. Asking for it
  // deletes nothing.
  std::string id;
  std::string name;
  std::string agent_id;
  int64_t runs = 0;
  int64_t disk_bytes = 0;
  // Null when no run is active. A run can start after this answer, so it describes the moment of
  // the call only.
  std::optional<TaskActiveRun> active_run;
};
TW_JSON_FIELDS(DeleteTaskImpactResponse, base::json::Field("id", &DeleteTaskImpactResponse::id),
               base::json::Field("name", &DeleteTaskImpactResponse::name),
               base::json::Field("agentId", &DeleteTaskImpactResponse::agent_id),
               base::json::Field("runs", &DeleteTaskImpactResponse::runs),
               base::json::Field("diskBytes", &DeleteTaskImpactResponse::disk_bytes),
               base::json::Field("activeRun", &DeleteTaskImpactResponse::active_run))

struct TasksSelectionRequest {
  // Shared by three bulk calls. Deleting needs only the Profile and the Task IDs, and the other
  // two each add one target ID.
  std::string profile_id;
  std::vector<std::string> task_ids;
  std::string agent_id;  // SetTasksAgent
  // Left out when empty, so the service sees no difference between a blank group and no group
  // given.
  std::string group_id;  // SetTasksGroup
};
TW_JSON_FIELDS(TasksSelectionRequest, base::json::Field("profileId", &TasksSelectionRequest::profile_id),
               base::json::Field("taskIds", &TasksSelectionRequest::task_ids),
               base::json::OmitEmpty("agentId", &TasksSelectionRequest::agent_id),
               base::json::OmitEmpty("groupId", &TasksSelectionRequest::group_id))
struct BulkTasksOutcome {
  // A bulk call can stop partway and still return this reply and not an error. A caller must
  // therefore check completed, with applied_count telling how many Tasks were changed.
  bool completed = false;
  int64_t applied_count = 0;
  std::string message;
};
TW_JSON_FIELDS(BulkTasksOutcome, base::json::Field("completed", &BulkTasksOutcome::completed),
               base::json::Field("appliedCount", &BulkTasksOutcome::applied_count),
               base::json::Field("message", &BulkTasksOutcome::message))

struct StartTaskRunRequest {
  std::string profile_id;
  std::string task_id;
};
TW_JSON_FIELDS(StartTaskRunRequest, base::json::Field("profileId", &StartTaskRunRequest::profile_id),
               base::json::Field("taskId", &StartTaskRunRequest::task_id))
struct StartTaskRunFromChatRequest {
  std::string profile_id;
  std::string agent_id;
  // The whole chat text, prefix included, such as "/task: Daily", and not just the Task's name.
  // The prefix is matched in lower case.
  std::string command;
};
TW_JSON_FIELDS(StartTaskRunFromChatRequest, base::json::Field("profileId", &StartTaskRunFromChatRequest::profile_id),
               base::json::Field("agentId", &StartTaskRunFromChatRequest::agent_id),
               base::json::Field("command", &StartTaskRunFromChatRequest::command))
struct TaskRunMutationResponse {
  TaskRunView run;
  // True when the run in this reply was already there and no new one was started, so a client
  // should not announce a new run on the strength of the reply alone.
  bool existing_run = false;
  bool blocked = false;
};
TW_JSON_FIELDS(TaskRunMutationResponse, base::json::Field("run", &TaskRunMutationResponse::run),
               base::json::Field("existingRun", &TaskRunMutationResponse::existing_run),
               base::json::Field("blocked", &TaskRunMutationResponse::blocked))

struct TaskGroupRequest {
  // Covers creating, renaming and deleting a group. Creation sends a name without an ID, so both
  // keys are left out when empty.
  std::string profile_id;
  std::string id;
  std::string name;
};
TW_JSON_FIELDS(TaskGroupRequest, base::json::Field("profileId", &TaskGroupRequest::profile_id),
               base::json::OmitEmpty("id", &TaskGroupRequest::id),
               base::json::OmitEmpty("name", &TaskGroupRequest::name))
struct TaskGroupMutationResponse {
  TaskGroupView group;
};
TW_JSON_FIELDS(TaskGroupMutationResponse, base::json::Field("group", &TaskGroupMutationResponse::group))

struct MoveTaskDirectoryItemRequest {
  // Names the item by kind and ID, the same pair that a TaskDirectoryNode carries.
  std::string profile_id;
  std::string kind;
  std::string id;
  // This and before_id are left out when empty, so an empty value and a missing key mean the same
  // to the service.
  std::string parent_group_id;
  std::string before_id;
};
TW_JSON_FIELDS(MoveTaskDirectoryItemRequest, base::json::Field("profileId", &MoveTaskDirectoryItemRequest::profile_id),
               base::json::Field("kind", &MoveTaskDirectoryItemRequest::kind),
               base::json::Field("id", &MoveTaskDirectoryItemRequest::id),
               base::json::OmitEmpty("parentGroupId", &MoveTaskDirectoryItemRequest::parent_group_id),
               base::json::OmitEmpty("beforeId", &MoveTaskDirectoryItemRequest::before_id))

struct PreviewScheduleRequest {
  std::string profile_id;
  // Left out when empty, so a form can preview a schedule for a Task that has not been saved yet.
  std::string task_id;
  TaskSchedule schedule;
};
TW_JSON_FIELDS(PreviewScheduleRequest, base::json::Field("profileId", &PreviewScheduleRequest::profile_id),
               base::json::OmitEmpty("taskId", &PreviewScheduleRequest::task_id),
               base::json::Field("schedule", &PreviewScheduleRequest::schedule))
struct SchedulePreviewView {
  int64_t next_run_at = 0;
  // Sent with the instant because the schedule's own times are plain local strings with no zone.
  std::string timezone;
};
TW_JSON_FIELDS(SchedulePreviewView, base::json::Field("nextRunAt", &SchedulePreviewView::next_run_at),
               base::json::Field("timezone", &SchedulePreviewView::timezone))

struct PrepareTaskCreationRequest {
  std::string profile_id;
  std::string brief;
};
TW_JSON_FIELDS(PrepareTaskCreationRequest, base::json::Field("profileId", &PrepareTaskCreationRequest::profile_id),
               base::json::Field("brief", &PrepareTaskCreationRequest::brief))
struct TaskCreationRequest {
  // Although named a request, this is what PrepareTaskCreation returns: text made from the brief.
  // The call itself replies with no Task.
  std::string body;
};
TW_JSON_FIELDS(TaskCreationRequest, base::json::Field("body", &TaskCreationRequest::body))

struct OpenTaskRunOutputResponse {
  // Failures come back as errors, so this is true on the success path.
  bool opened = false;
};
TW_JSON_FIELDS(OpenTaskRunOutputResponse, base::json::Field("opened", &OpenTaskRunOutputResponse::opened))
struct PickTaskOutputFolderResponse {
  // Answers both the folder dialog and a typed path. After a dialog, check for an empty path
  // before using it, since cancelling is not an error.
  std::string path;
  std::string display_path;
};
TW_JSON_FIELDS(PickTaskOutputFolderResponse, base::json::Field("path", &PickTaskOutputFolderResponse::path),
               base::json::Field("displayPath", &PickTaskOutputFolderResponse::display_path))

struct ResolveTaskPathRequest {
  // Left out when empty: a typed output folder can be resolved without naming a Profile.
  std::string profile_id;
  // The text as typed, which may start with "~"; the reply carries the expanded path.
  std::string path;
};
TW_JSON_FIELDS(ResolveTaskPathRequest, base::json::OmitEmpty("profileId", &ResolveTaskPathRequest::profile_id),
               base::json::Field("path", &ResolveTaskPathRequest::path))

// ---- events ----

struct TaskChangedEvent {
  // Tells a page what to reload and carries no new state, so the receiver has to fetch the Task or
  // run itself.
  std::string profile_id;
  // Written even when empty: a group change arrives with "taskId":"" and no runId key.
  std::string task_id;
  std::string run_id;
};
TW_JSON_FIELDS(TaskChangedEvent, base::json::OmitEmpty("profileId", &TaskChangedEvent::profile_id),
               base::json::Field("taskId", &TaskChangedEvent::task_id),
               base::json::OmitEmpty("runId", &TaskChangedEvent::run_id))

struct TaskRunChatNotificationEvent {
  // Taken from the run record and left out when the record has none, so a receiver cannot count on
  // the key.
  std::string profile_id;
  std::string agent_id;
  // A blank stream in the record, even one of spaces only, goes out as "in-app-default".
  std::string stream;
  std::string kind;  // "task-run" or "task-reply"
  std::string task_id;
  std::string task_run_id;
  std::string task_name;
  std::string status;
  bool active = true;
  // Holds the final response for a "task-reply"; for a "task-run" the key is absent.
  std::string body;
  // The time the notice was posted, or the run's completion time if that is 0, or its last update
  // if both are 0. With 0, 20 and 30 the result is 20.
  int64_t ts = 0;
  // Written even when there is nothing to list. Items and links can then be null, so a client must
  // not assume lists.
  referencedfiles::Projection referenced_files;
};
TW_JSON_FIELDS(TaskRunChatNotificationEvent,
               base::json::OmitEmpty("profileId", &TaskRunChatNotificationEvent::profile_id),
               base::json::Field("agentId", &TaskRunChatNotificationEvent::agent_id),
               base::json::Field("stream", &TaskRunChatNotificationEvent::stream),
               base::json::Field("kind", &TaskRunChatNotificationEvent::kind),
               base::json::Field("taskId", &TaskRunChatNotificationEvent::task_id),
               base::json::Field("taskRunId", &TaskRunChatNotificationEvent::task_run_id),
               base::json::OmitEmpty("taskName", &TaskRunChatNotificationEvent::task_name),
               base::json::Field("status", &TaskRunChatNotificationEvent::status),
               base::json::Field("active", &TaskRunChatNotificationEvent::active),
               base::json::OmitEmpty("body", &TaskRunChatNotificationEvent::body),
               base::json::Field("ts", &TaskRunChatNotificationEvent::ts),
               base::json::Field("referencedFiles", &TaskRunChatNotificationEvent::referenced_files))

}  // namespace domain::tasks::ui
