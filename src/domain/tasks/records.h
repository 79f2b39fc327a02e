/*
 * Carries Tasks and their runs between memory and JSON as plain value types with no behaviour
 * beyond equality. The TW_JSON_FIELDS block after a type ties its members to JSON keys. Field
 * writes its key even when the value is empty, while OmitEmpty drops the key for an empty, zero or
 * false value, so for those members "absent" and "zero" are the same thing on disk. Kinds and
 * statuses are plain strings, so the types themselves admit unknown words and code that takes them
 * in has to check them. Types without such a block live in memory only.
 */
#pragma once
// The records of the Task engine as they lie on disk: task.json (Task, with its Schedule) and
// one run record per run (RunRecord), each declared once in the order its keys are written,
// and the in-memory forms built from them (Draft, CheckedTask, ActiveRun, RunFilter).

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/json.h"
#include "domain/integrity/integrity.h"

namespace domain::tasks {

// These words are stored in the files, so changing one would leave records already on disk with a
// kind that no longer matches.
inline constexpr std::string_view kInputFile = "file";
inline constexpr std::string_view kInputFolder = "folder";
inline constexpr std::string_view kOutputDefault = "default";
inline constexpr std::string_view kOutputFolder = "folder";

// Equality compares the text of both members, so two spellings of the same path count as different
// sources.
struct InputSource {
  std::string kind;  // "file" or "folder"
  std::string path;
  friend bool operator==(const InputSource&, const InputSource&) = default;
};
// Both keys are written even when empty.
TW_JSON_FIELDS(InputSource, base::json::Field("kind", &InputSource::kind),
               base::json::Field("path", &InputSource::path))

struct OutputDestination {
  // The Store turns an empty kind into "default", both when it saves a run record and when it
  // reads one.
  std::string kind;  // "default" or "folder"
  std::string path;  // empty for "default"
  friend bool operator==(const OutputDestination&, const OutputDestination&) = default;
};
// A default destination is written as {"kind": "default"} with no path key; a folder has both
// keys.
TW_JSON_FIELDS(OutputDestination, base::json::Field("kind", &OutputDestination::kind),
               base::json::OmitEmpty("path", &OutputDestination::path))

// Weekday numbers, 0 = Sunday .. 6 = Saturday, in the order given; written as null when empty.
struct Weekdays : std::vector<int64_t> {
  using std::vector<int64_t>::vector;
};
// Weekdays is a type of its own so that this overload is chosen for it. A plain vector, such as
// weekly_weekdays further down, does not get the null form.
void JsonEncode(base::json::Writer& w, const Weekdays& days);
// Order and duplicates stay as the list gives them. The range 0 to 6 is a rule for the values and
// not something this decoding applies.
base::Error JsonDecode(const base::json::Value& j, Weekdays& days);

// The count and the unit belong together: every = 2 with unit "hours" is a step of two hours. The
// zero count and empty unit are what a schedule of another kind carries here.
struct ScheduleInterval {
  int64_t every = 0;
  std::string unit;  // "minutes", "hours", "days"
  friend bool operator==(const ScheduleInterval&, const ScheduleInterval&) = default;
};
// Both keys are always written, so an unused interval appears as {"every": 0, "unit": ""}.
TW_JSON_FIELDS(ScheduleInterval, base::json::Field("every", &ScheduleInterval::every),
               base::json::Field("unit", &ScheduleInterval::unit))

struct ScheduleWeekly {
  int64_t every = 0;
  // Weekdays {1, 3} are Monday and Wednesday. The order counts in equality, so {3, 1} is a
  // different value.
  Weekdays weekdays;
  std::string time;  // "HH:MM"
  friend bool operator==(const ScheduleWeekly&, const ScheduleWeekly&) = default;
};
// An unused weekly part is still written in full, with "weekdays": null from the Weekdays encoder.
TW_JSON_FIELDS(ScheduleWeekly, base::json::Field("every", &ScheduleWeekly::every),
               base::json::Field("weekdays", &ScheduleWeekly::weekdays),
               base::json::Field("time", &ScheduleWeekly::time))

struct ScheduleMonthly {
  int64_t every = 0;
  // Days of a month start at 1, so the initial 0 can only mean that no day was set.
  int64_t day_of_month = 0;
  std::string time;
  friend bool operator==(const ScheduleMonthly&, const ScheduleMonthly&) = default;
};
// The key is dayOfMonth while the member is day_of_month; renaming the member is harmless to
// stored files, renaming the key is not.
TW_JSON_FIELDS(ScheduleMonthly, base::json::Field("every", &ScheduleMonthly::every),
               base::json::Field("dayOfMonth", &ScheduleMonthly::day_of_month),
               base::json::Field("time", &ScheduleMonthly::time))

// Times are Unix milliseconds; 0 is "not set".
struct Schedule {
  // Names which one of the three members below applies. The other two keep their defaults, yet
  // they are still written, so read this first and do not infer the kind from which keys exist.
  std::string kind;  // "interval", "weekly", "monthly"
  ScheduleInterval interval;
  ScheduleWeekly weekly;
  ScheduleMonthly monthly;
  // Always written, so false is explicit in the file.
  bool catch_up = false;
  int64_t anchor_at = 0;
  int64_t next_run_at = 0;
  int64_t last_checked_at = 0;
  // Stored under lastDispatchedAt, unlike the member's name.
  int64_t last_dispatched = 0;
  friend bool operator==(const Schedule&, const Schedule&) = default;
};
// anchorAt and nextRunAt appear even as 0, while the two "last" times stay out of the file until
// they are set.
TW_JSON_FIELDS(Schedule, base::json::Field("kind", &Schedule::kind), base::json::Field("interval", &Schedule::interval),
               base::json::Field("weekly", &Schedule::weekly), base::json::Field("monthly", &Schedule::monthly),
               base::json::Field("catchUp", &Schedule::catch_up), base::json::Field("anchorAt", &Schedule::anchor_at),
               base::json::Field("nextRunAt", &Schedule::next_run_at),
               base::json::OmitEmpty("lastCheckedAt", &Schedule::last_checked_at),
               base::json::OmitEmpty("lastDispatchedAt", &Schedule::last_dispatched))

// task.json.
struct Task {
  std::string profile_id;
  std::string id;
  std::string name;
  std::string agent_id;
  std::string prompt;
  std::string context_preload;
  // The order of the sources is part of equality: the same sources in another order make a
  // different Task.
  std::vector<InputSource> input_sources;
  OutputDestination output_destination;
  bool schedule_enabled = false;
  // Code that changes one of the two has to change the other with it, or the pair breaks its rule.
  std::optional<Schedule> schedule;  // present exactly when schedule_enabled
  bool post_final_reply_to_chat = false;
  // RunPermissionMode looks here for the mode of the runtime's CLI and falls back to the Agent's
  // own mode when that CLI does not offer it. A std::map iterates in key order, so equal maps are
  // walked in the same order.
  std::map<std::string, std::string> permission_modes;  // CLI name -> mode
  // Stored under the key "group".
  std::string group_id;
  int64_t created_at = 0;
  int64_t updated_at = 0;
  // Compares the times too: two Tasks that differ only in updated_at are not equal.
  friend bool operator==(const Task&, const Task&) = default;
};
// A Task without a schedule still has "scheduleEnabled": false, but no "schedule" key. The same
// holds for a false postFinalReplyToChat and an empty permissionModes, which are left out.
TW_JSON_FIELDS(Task, base::json::OmitEmpty("profileId", &Task::profile_id), base::json::Field("id", &Task::id),
               base::json::Field("name", &Task::name), base::json::Field("agentId", &Task::agent_id),
               base::json::Field("prompt", &Task::prompt), base::json::Field("contextPreload", &Task::context_preload),
               base::json::Field("inputSources", &Task::input_sources),
               base::json::Field("outputDestination", &Task::output_destination),
               base::json::Field("scheduleEnabled", &Task::schedule_enabled),
               base::json::OmitEmpty("schedule", &Task::schedule),
               base::json::OmitEmpty("postFinalReplyToChat", &Task::post_final_reply_to_chat),
               base::json::OmitEmpty("permissionModes", &Task::permission_modes),
               base::json::OmitEmpty("group", &Task::group_id), base::json::Field("createdAt", &Task::created_at),
               base::json::Field("updatedAt", &Task::updated_at))

// The editable fields of a Task as callers submit them; the Store assigns id, group and times.
struct Draft {
  // The members here mirror those of Task by name and type, except permission_modes, which is
  // optional so that "not submitted" differs from "cleared".
  std::string name;
  std::string agent_id;
  std::string prompt;
  std::string context_preload;
  std::vector<InputSource> input_sources;
  OutputDestination output_destination;
  bool schedule_enabled = false;
  std::optional<Schedule> schedule;
  bool post_final_reply_to_chat = false;
  // Absent: an update keeps the stored modes; present (also empty): replaces them.
  std::optional<std::map<std::string, std::string>> permission_modes;
};

// The short form of a run that is still queued or running. With several active runs in one Task
// the index tests expect run_a, created at 11, and not run_b, created at 10.
struct ActiveRun {
  std::string id;
  std::string status;
  friend bool operator==(const ActiveRun&, const ActiveRun&) = default;
};
TW_JSON_FIELDS(ActiveRun, base::json::Field("id", &ActiveRun::id), base::json::Field("status", &ActiveRun::status))

// A Task as read from disk: never hidden when damaged.
struct CheckedTask {
  // Read together with the report: for a damaged Task these values may be incomplete, and the
  // report's status and reasons tell why.
  Task task;
  integrity::Report report;
  // Absent when no run of the Task is queued or running. A foreign or unreadable record does not
  // count, even when its text says "queued".
  std::optional<ActiveRun> active_run;
};

// ---- Run records ----

inline constexpr std::string_view kRunQueued = "queued";
inline constexpr std::string_view kRunRunning = "running";
// From here on the statuses are not active: IsActiveRunStatus accepts only the two above.
inline constexpr std::string_view kRunSucceeded = "succeeded";
inline constexpr std::string_view kRunFailed = "failed";
inline constexpr std::string_view kRunCanceled = "canceled";
inline constexpr std::string_view kRunSkipped = "skipped";
// Exactly "queued" and "running".
bool IsActiveRunStatus(std::string_view status);
// Tells a status word of this list from others; the Store refuses to save a run whose status is
// "done".
bool IsKnownRunStatus(std::string_view status);

// These are values of RunOrigin::kind. RunOrigin::source has its own words, "manual" and
// "schedule", so the two members must not be compared with each other's constants.
inline constexpr std::string_view kOriginOnDemand = "on-demand";
inline constexpr std::string_view kOriginScheduled = "scheduled";

// The CLI, provider and model a run uses, in the catalog's key names.
struct InvocationTarget {
  std::string invoker;
  std::string provider;
  std::string model;
  friend bool operator==(const InvocationTarget&, const InvocationTarget&) = default;
};
// All three keys are written even when empty, so a run that has no target yet shows three empty
// strings.
TW_JSON_FIELDS(InvocationTarget, base::json::Field("invoker", &InvocationTarget::invoker),
               base::json::Field("provider", &InvocationTarget::provider),
               base::json::Field("model", &InvocationTarget::model))

struct RunOrigin {
  std::string kind;  // "on-demand" or "scheduled"
  // Unix milliseconds; 0 leaves the key out.
  int64_t requested_at = 0;
  std::string source;  // "manual" or "schedule"
  friend bool operator==(const RunOrigin&, const RunOrigin&) = default;
};
// An origin that was never filled in is written as {"kind": ""}.
TW_JSON_FIELDS(RunOrigin, base::json::Field("kind", &RunOrigin::kind),
               base::json::OmitEmpty("requestedAt", &RunOrigin::requested_at),
               base::json::OmitEmpty("source", &RunOrigin::source))

struct OutputLink {
  std::string label;
  std::string path;
  std::string kind;
  bool tracked = false;
  friend bool operator==(const OutputLink&, const OutputLink&) = default;
};
// tracked is written also when false, unlike most flags of a run record.
TW_JSON_FIELDS(OutputLink, base::json::Field("label", &OutputLink::label), base::json::Field("path", &OutputLink::path),
               base::json::Field("kind", &OutputLink::kind), base::json::Field("tracked", &OutputLink::tracked))

// Which CLI and provider need a sign-in before the Task can run.
struct SignInFailure {
  std::string invoker;
  std::string provider;
  friend bool operator==(const SignInFailure&, const SignInFailure&) = default;
};
// Without a known provider the failure names just the invoker, and the key is left out.
TW_JSON_FIELDS(SignInFailure, base::json::Field("invoker", &SignInFailure::invoker),
               base::json::OmitEmpty("provider", &SignInFailure::provider))

struct SubagentRollup {
  std::string model;
  int64_t input_tokens = 0;
  int64_t output_tokens = 0;
  int64_t cache_read_tokens = 0;
  int64_t cache_creation_tokens = 0;
  // A cost of 0 is not written, so a reader cannot tell a free call from one whose cost was never
  // set.
  double cost_usd = 0;
  std::string cost_source;
  friend bool operator==(const SubagentRollup&, const SubagentRollup&) = default;
};
// Only the model is always present; a subagent with no counts is written as its model alone.
TW_JSON_FIELDS(SubagentRollup, base::json::Field("model", &SubagentRollup::model),
               base::json::OmitEmpty("inputTokens", &SubagentRollup::input_tokens),
               base::json::OmitEmpty("outputTokens", &SubagentRollup::output_tokens),
               base::json::OmitEmpty("cacheReadTokens", &SubagentRollup::cache_read_tokens),
               base::json::OmitEmpty("cacheCreationTokens", &SubagentRollup::cache_creation_tokens),
               base::json::OmitEmpty("costUsd", &SubagentRollup::cost_usd),
               base::json::OmitEmpty("costSource", &SubagentRollup::cost_source))

struct UsageRollup {
  int64_t input_tokens = 0;
  int64_t output_tokens = 0;
  int64_t cache_read_tokens = 0;
  int64_t cache_creation_tokens = 0;
  int64_t context_window = 0;
  int64_t first_round_prompt_tokens = 0;
  int64_t last_round_prompt_tokens = 0;
  double cost_usd = 0;
  std::string cost_source;  // "provider", "computed", "allocated"
  int64_t latency_ms = 0;
  // One entry for each subagent rollup; an empty list leaves the key out.
  std::vector<SubagentRollup> subagents;
  // Compares cost_usd as a double, exactly and with no tolerance.
  friend bool operator==(const UsageRollup&, const UsageRollup&) = default;
};
// Since every key may be left out, a run with no usage yet is written as "usage": {}.
TW_JSON_FIELDS(UsageRollup, base::json::OmitEmpty("inputTokens", &UsageRollup::input_tokens),
               base::json::OmitEmpty("outputTokens", &UsageRollup::output_tokens),
               base::json::OmitEmpty("cacheReadTokens", &UsageRollup::cache_read_tokens),
               base::json::OmitEmpty("cacheCreationTokens", &UsageRollup::cache_creation_tokens),
               base::json::OmitEmpty("contextWindow", &UsageRollup::context_window),
               base::json::OmitEmpty("firstRoundPromptTokens", &UsageRollup::first_round_prompt_tokens),
               base::json::OmitEmpty("lastRoundPromptTokens", &UsageRollup::last_round_prompt_tokens),
               base::json::OmitEmpty("costUsd", &UsageRollup::cost_usd),
               base::json::OmitEmpty("costSource", &UsageRollup::cost_source),
               base::json::OmitEmpty("latencyMs", &UsageRollup::latency_ms),
               base::json::OmitEmpty("subagents", &UsageRollup::subagents))

struct ContinuationMeta {
  // RunRecord has a provider_session_id of its own under the same key one level up; these are two
  // separate values, and setting one does not set the other.
  std::string provider_session_id;
  std::string kind;  // "provider-retry" or "restart-resume"
  int64_t attempts = 0;
  // Unix milliseconds, 0 when no attempt is planned.
  int64_t next_attempt_at = 0;
  int64_t last_interrupted_at = 0;
  std::string last_error;
  friend bool operator==(const ContinuationMeta&, const ContinuationMeta&) = default;
};
// A run that was never interrupted is written with "continuation": {}.
TW_JSON_FIELDS(ContinuationMeta, base::json::OmitEmpty("providerSessionId", &ContinuationMeta::provider_session_id),
               base::json::OmitEmpty("kind", &ContinuationMeta::kind),
               base::json::OmitEmpty("attempts", &ContinuationMeta::attempts),
               base::json::OmitEmpty("nextAttemptAt", &ContinuationMeta::next_attempt_at),
               base::json::OmitEmpty("lastInterruptedAt", &ContinuationMeta::last_interrupted_at),
               base::json::OmitEmpty("lastError", &ContinuationMeta::last_error))

struct ChatNotification {
  std::string kind;   // "task-reply" or "marker"
  // Stays empty for a run with no notification, so an empty state is a third case next to the two
  // named ones.
  std::string state;  // "pending" or "posted"
  std::string stream;
  int64_t posted_at = 0;
  friend bool operator==(const ChatNotification&, const ChatNotification&) = default;
};
// An unused notification is written as an empty object.
TW_JSON_FIELDS(ChatNotification, base::json::OmitEmpty("kind", &ChatNotification::kind),
               base::json::OmitEmpty("state", &ChatNotification::state),
               base::json::OmitEmpty("stream", &ChatNotification::stream),
               base::json::OmitEmpty("postedAt", &ChatNotification::posted_at))

struct ScheduledStartRange {
  // Keeps how many starts there were and the two ends of the range, not the times in between.
  int64_t count = 0;
  int64_t first_at = 0;
  int64_t last_at = 0;
  friend bool operator==(const ScheduledStartRange&, const ScheduledStartRange&) = default;
};
TW_JSON_FIELDS(ScheduledStartRange, base::json::OmitEmpty("count", &ScheduledStartRange::count),
               base::json::OmitEmpty("firstAt", &ScheduledStartRange::first_at),
               base::json::OmitEmpty("lastAt", &ScheduledStartRange::last_at))

struct ScheduleRunTrigger {
  // A flat form of the schedule: interval.every becomes interval_every, monthly.day_of_month
  // becomes monthly_day_of_month. It holds values of its own, so a later edit of the Task's
  // schedule does not reach it.
  std::string kind;
  int64_t interval_every = 0;
  std::string interval_unit;
  int64_t weekly_every = 0;
  // A plain vector and not Weekdays, so an empty list leaves the key out and is never written as
  // null.
  std::vector<int64_t> weekly_weekdays;
  std::string weekly_week_starts_on;
  int64_t monthly_every = 0;
  int64_t monthly_day_of_month = 0;
  std::string local_time;
  bool catch_up = false;
  int64_t due_at = 0;
  int64_t window_start_at = 0;
  int64_t window_end_at = 0;
  // The flag, count and first and last times describe one thing and are to be set together. The
  // coalesced group below has the same shape.
  bool missed = false;
  int64_t missed_count = 0;
  int64_t missed_first_at = 0;
  int64_t missed_last_at = 0;
  bool coalesced = false;
  int64_t coalesced_count = 0;
  int64_t coalesced_first_at = 0;
  int64_t coalesced_last_at = 0;
  friend bool operator==(const ScheduleRunTrigger&, const ScheduleRunTrigger&) = default;
};
// catchUp is the one key that is always written, so an empty trigger is {"catchUp": false} and
// never {}.
TW_JSON_FIELDS(ScheduleRunTrigger, base::json::OmitEmpty("kind", &ScheduleRunTrigger::kind),
               base::json::OmitEmpty("intervalEvery", &ScheduleRunTrigger::interval_every),
               base::json::OmitEmpty("intervalUnit", &ScheduleRunTrigger::interval_unit),
               base::json::OmitEmpty("weeklyEvery", &ScheduleRunTrigger::weekly_every),
               base::json::OmitEmpty("weeklyWeekdays", &ScheduleRunTrigger::weekly_weekdays),
               base::json::OmitEmpty("weeklyWeekStartsOn", &ScheduleRunTrigger::weekly_week_starts_on),
               base::json::OmitEmpty("monthlyEvery", &ScheduleRunTrigger::monthly_every),
               base::json::OmitEmpty("monthlyDayOfMonth", &ScheduleRunTrigger::monthly_day_of_month),
               base::json::OmitEmpty("localTime", &ScheduleRunTrigger::local_time),
               base::json::Field("catchUp", &ScheduleRunTrigger::catch_up),
               base::json::OmitEmpty("dueAt", &ScheduleRunTrigger::due_at),
               base::json::OmitEmpty("windowStartAt", &ScheduleRunTrigger::window_start_at),
               base::json::OmitEmpty("windowEndAt", &ScheduleRunTrigger::window_end_at),
               base::json::OmitEmpty("missed", &ScheduleRunTrigger::missed),
               base::json::OmitEmpty("missedCount", &ScheduleRunTrigger::missed_count),
               base::json::OmitEmpty("missedFirstAt", &ScheduleRunTrigger::missed_first_at),
               base::json::OmitEmpty("missedLastAt", &ScheduleRunTrigger::missed_last_at),
               base::json::OmitEmpty("coalesced", &ScheduleRunTrigger::coalesced),
               base::json::OmitEmpty("coalescedCount", &ScheduleRunTrigger::coalesced_count),
               base::json::OmitEmpty("coalescedFirstAt", &ScheduleRunTrigger::coalesced_first_at),
               base::json::OmitEmpty("coalescedLastAt", &ScheduleRunTrigger::coalesced_last_at))

struct RunTrigger {
  ScheduleRunTrigger schedule;
  friend bool operator==(const RunTrigger&, const RunTrigger&) = default;
};
// The schedule key is written for on-demand runs too, so its presence does not show that a
// schedule started the run; the origin's kind does.
TW_JSON_FIELDS(RunTrigger, base::json::Field("schedule", &RunTrigger::schedule))

// tasks/<task id>/runs/<run id>.json.
struct RunRecord {
  InvocationTarget invocation_target;
  std::string installation;
  bool container = false;
  // Filled by the Store on save. On reading, the Store's own Profile replaces what the file says.
  std::string profile_id;
  // Taken from the file name when the file has no id.
  std::string id;
  // Taken from the Task's folder when the file has none. A file that names another Task is refused
  // as foreign and not moved over.
  std::string task_id;
  std::string task_name;
  std::string agent_id;
  std::string status;
  RunOrigin origin;
  std::vector<InputSource> input_sources;
  OutputDestination output_destination;
  std::vector<OutputLink> output_links;
  std::string context_preload;
  std::string rendered_prompt;
  std::string final_response;
  std::string error;
  // Set only when a missing sign-in is the reason; its absence leaves no key.
  std::optional<SignInFailure> sign_in_failure;
  std::string provider_session_id;
  UsageRollup usage;
  ContinuationMeta continuation;
  ChatNotification chat_notification;
  ScheduledStartRange scheduled_starts;
  RunTrigger trigger;
  std::string skip_reason;
  int64_t created_at = 0;
  int64_t queued_at = 0;
  int64_t started_at = 0;
  int64_t completed_at = 0;
  int64_t duration_ms = 0;
  // Set from the Store's clock by each save.
  int64_t updated_at = 0;
  friend bool operator==(const RunRecord&, const RunRecord&) = default;
};
// The nested objects from usage to trigger use Field, so they appear in every record even when
// empty. Changing a Field to OmitEmpty, or the order here, changes the text of each file that is
// saved.
TW_JSON_FIELDS(
    RunRecord, base::json::Field("invocationTarget", &RunRecord::invocation_target),
    base::json::OmitEmpty("installation", &RunRecord::installation),
    base::json::OmitEmpty("container", &RunRecord::container),
    base::json::OmitEmpty("profileId", &RunRecord::profile_id), base::json::Field("id", &RunRecord::id),
    base::json::Field("taskId", &RunRecord::task_id), base::json::OmitEmpty("taskName", &RunRecord::task_name),
    base::json::OmitEmpty("agentId", &RunRecord::agent_id), base::json::Field("status", &RunRecord::status),
    base::json::Field("origin", &RunRecord::origin), base::json::Field("inputSources", &RunRecord::input_sources),
    base::json::Field("outputDestination", &RunRecord::output_destination),
    base::json::Field("outputLinks", &RunRecord::output_links),
    base::json::OmitEmpty("contextPreload", &RunRecord::context_preload),
    base::json::OmitEmpty("renderedPrompt", &RunRecord::rendered_prompt),
    base::json::OmitEmpty("finalResponse", &RunRecord::final_response),
    base::json::OmitEmpty("error", &RunRecord::error),
    base::json::OmitEmpty("signInFailure", &RunRecord::sign_in_failure),
    base::json::OmitEmpty("providerSessionId", &RunRecord::provider_session_id),
    base::json::Field("usage", &RunRecord::usage), base::json::Field("continuation", &RunRecord::continuation),
    base::json::Field("chatNotification", &RunRecord::chat_notification),
    base::json::Field("scheduledStarts", &RunRecord::scheduled_starts),
    base::json::Field("trigger", &RunRecord::trigger), base::json::OmitEmpty("skipReason", &RunRecord::skip_reason),
    base::json::OmitEmpty("createdAt", &RunRecord::created_at),
    base::json::OmitEmpty("queuedAt", &RunRecord::queued_at),
    base::json::OmitEmpty("startedAt", &RunRecord::started_at),
    base::json::OmitEmpty("completedAt", &RunRecord::completed_at),
    base::json::OmitEmpty("durationMs", &RunRecord::duration_ms),
    base::json::OmitEmpty("updatedAt", &RunRecord::updated_at))

// One active run of an Agent.
struct AgentActiveRun {
  // Holds the Task's id beside the run's because the active runs of one Agent can belong to
  // different Tasks, and a run id is unique only within its Task.
  std::string task_id;
  std::string task_name;
  std::string run_id;
  std::string status;
  friend bool operator==(const AgentActiveRun&, const AgentActiveRun&) = default;
};

// Which runs a page shows. The Owner fills the resolved forms (task_ids, excluded, search,
// search_agent_ids); the index matches on those and the plain fields.
struct RunFilter {
  // Inclusive, while before_ms is exclusive: from 100 matches a run created at 100, before 100
  // does not. Consecutive ranges therefore never share a run.
  std::optional<int64_t> from_ms;
  std::optional<int64_t> before_ms;
  // An empty string here, as in agent_id, status and origin, sets no condition.
  std::string task_id;
  std::string agent_id;
  std::string status;
  std::string origin;
  // Optional, so an empty group can be asked for as distinct from no condition on the group.
  std::optional<std::string> group;
  // The text as submitted; the index does not match on it but on search below.
  std::string search_text;
  bool unread = false;
  // Absent sets no condition, but a present empty set matches no run at all. Mixing the two up
  // would turn "no Task qualifies" into "show everything".
  std::optional<std::set<std::string>> task_ids;
  // Run ids to leave out.
  std::set<std::string> excluded;
  std::string search;  // trimmed, lower case
  // An alternative to the text: a run whose Agent is in this set passes even when search is not
  // found in it.
  std::set<std::string> search_agent_ids;
};

}  // namespace domain::tasks
