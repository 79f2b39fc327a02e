/*
 * Registers the tools through which the assistant or an Agent reads and changes Tasks and runs
 * during one turn. RegisterTools resolves the Owner of the turn's Profile and puts it, with the
 * caller's identity, in a TurnTools that the tool lambdas copy. A Task or run call picks its Owner
 * with ManagerFor, is held to what the caller may manage, and then has the Owner do the work.
 * OwnerBackend and Record turn the result into JSON, which goes back beside a short text. Any new
 * tool that touches Tasks needs the same ownership check, since the Owner is not told who is
 * calling.
 */
#include "domain/tasks/mcp/adapter.h"

#include "base/clock.h"
#include "base/format.h"
#include "base/strings.h"
#include "domain/profiles/public/profile.h"
#include "domain/toolhost/registrar.h"
#include "platform/paths/paths.h"

namespace domain::tasks::mcp {
namespace {

using base::json::Value;
using toolhost::ToolOutput;
using Ctx = const base::Context&;
using Ev = const std::string&;

std::string Trim(std::string_view s) { return std::string(base::strings::TrimSpace(s)); }

// ---- records as the tools show them ----

// An object that leaves out the keys whose value is empty.
class Record {
 public:
  // Keeps the key whatever the value is, for fields a reader must be able to find. The other
  // setters drop empty text, zero and false.
  Record& Always(std::string_view key, Value v) {
    value_.Set(std::string(key), std::move(v));
    return *this;
  }
  Record& Text(std::string_view key, const std::string& s) {
    if (!s.empty()) value_.Set(std::string(key), s);
    return *this;
  }
  Record& Number(std::string_view key, int64_t n) {
    // Zero counts as absent, so a reader cannot tell a count of 0 from one that was not recorded.
    // Use Always where 0 is itself an answer, as the deletion impact does for its run count.
    if (n != 0) value_.Set(std::string(key), n);
    return *this;
  }
  Record& Real(std::string_view key, double n) {
    if (n != 0) value_.Set(std::string(key), n);
    return *this;
  }
  Record& Flag(std::string_view key, bool b) {
    if (b) value_.Set(std::string(key), b);
    return *this;
  }
  // A time with its local-time text after it.
  Record& Time(std::string_view key, int64_t ms) {
    // Zero means no time, and then both keys are left out. Otherwise a key such as "created_at"
    // brings "created_at_local" with it, which RunListText reads.
    if (ms == 0) return *this;
    value_.Set(std::string(key), ms);
    value_.Set(std::string(key) + "_local", toolhost::FormatTime(ms, platform::localtime::Zone::Local()));
    return *this;
  }
  // Moves the value out, so this must be the last call on a Record.
  Value Take() { return std::move(value_); }

 private:
  Value value_ = Value::EmptyObject();
};

Value Ints(const std::vector<int64_t>& list) {
  Value out = Value::EmptyArray();
  for (int64_t n : list) out.as_array().push_back(Value(n));
  return out;
}

// The path stays as stored, because it is what a later update can send back in input_paths;
// display_path is an extra form for reading.
Value InputSources(const std::vector<InputSource>& sources) {
  Value out = Value::EmptyArray();
  for (const InputSource& s : sources) {
    out.as_array().push_back(Record()
                                 .Always("kind", Value(s.kind))
                                 .Always("path", Value(s.path))
                                 .Text("display_path", platform::paths::CollapseHome(s.path))
                                 .Take());
  }
  return out;
}

Value Output(const OutputDestination& d) {
  return Record()
      .Always("kind", Value(d.kind))
      .Text("path", d.path)
      .Text("display_path", d.path.empty() ? "" : platform::paths::CollapseHome(d.path))
      .Take();
}

Value Active(const ActiveRun& a) { return Record().Always("id", Value(a.id)).Always("status", Value(a.status)).Take(); }

// The interval, weekly and monthly parts are all written whatever the kind, so a reader must look
// at kind to know which one applies. An empty weekday list becomes a default Value instead of an
// empty array.
Value ScheduleValue(const Schedule& s) {
  return Record()
      .Always("kind", Value(s.kind))
      .Always("interval",
              Record().Always("every", Value(s.interval.every)).Always("unit", Value(s.interval.unit)).Take())
      .Always("weekly", Record()
                            .Always("every", Value(s.weekly.every))
                            .Always("weekdays", s.weekly.weekdays.empty() ? Value() : Ints(s.weekly.weekdays))
                            .Always("time", Value(s.weekly.time))
                            .Take())
      .Always("monthly", Record()
                             .Always("every", Value(s.monthly.every))
                             .Always("day_of_month", Value(s.monthly.day_of_month))
                             .Always("time", Value(s.monthly.time))
                             .Take())
      .Flag("catch_up", s.catch_up)
      .Time("anchor_at", s.anchor_at)
      .Take();
}

// Usage with nothing recorded comes out as an empty object. The caller still stores it under
// "usage", so that key is present for every run.
Value UsageValue(const UsageRollup& u) {
  Record r;
  r.Number("input_tokens", u.input_tokens)
      .Number("output_tokens", u.output_tokens)
      .Number("cache_read_tokens", u.cache_read_tokens)
      .Number("cache_creation_tokens", u.cache_creation_tokens)
      .Number("context_window", u.context_window)
      .Number("first_round_prompt_tokens", u.first_round_prompt_tokens)
      .Number("last_round_prompt_tokens", u.last_round_prompt_tokens)
      .Real("cost_usd", u.cost_usd)
      .Text("cost_source", u.cost_source)
      .Number("latency_ms", u.latency_ms);
  // The subagents key appears only when there are rows, and a row shows its model even when all
  // its counts are zero.
  if (!u.subagents.empty()) {
    Value rows = Value::EmptyArray();
    for (const SubagentRollup& s : u.subagents) {
      rows.as_array().push_back(Record()
                                    .Always("model", Value(s.model))
                                    .Number("input_tokens", s.input_tokens)
                                    .Number("output_tokens", s.output_tokens)
                                    .Number("cache_read_tokens", s.cache_read_tokens)
                                    .Number("cache_creation_tokens", s.cache_creation_tokens)
                                    .Real("cost_usd", s.cost_usd)
                                    .Text("cost_source", s.cost_source)
                                    .Take());
    }
    r.Always("subagents", std::move(rows));
  }
  return r.Take();
}

// The fields sit under a "schedule" key of their own. A trigger with no schedule data therefore
// gives {"schedule": {}} and not an empty object.
Value TriggerValue(const ScheduleRunTrigger& t) {
  Record r;
  r.Text("kind", t.kind)
      .Number("interval_every", t.interval_every)
      .Text("interval_unit", t.interval_unit)
      .Number("weekly_every", t.weekly_every);
  if (!t.weekly_weekdays.empty()) r.Always("weekly_weekdays", Ints(t.weekly_weekdays));
  r.Text("weekly_week_starts_on", t.weekly_week_starts_on)
      .Number("monthly_every", t.monthly_every)
      .Number("monthly_day_of_month", t.monthly_day_of_month)
      .Text("local_time", t.local_time)
      .Flag("catch_up", t.catch_up)
      .Time("due_at", t.due_at)
      .Time("window_start_at", t.window_start_at)
      .Time("window_end_at", t.window_end_at)
      .Flag("missed", t.missed)
      .Number("missed_count", t.missed_count)
      .Time("missed_first_at", t.missed_first_at)
      .Time("missed_last_at", t.missed_last_at)
      .Flag("coalesced", t.coalesced)
      .Number("coalesced_count", t.coalesced_count)
      .Time("coalesced_first_at", t.coalesced_first_at)
      .Time("coalesced_last_at", t.coalesced_last_at);
  return Record().Always("schedule", r.Take()).Take();
}

// ---- the Owner behind one call ----

// One call's view of a Profile's Tasks, converting the Owner's records into the tools' own.
class OwnerBackend {
 public:
  // Shares ownership, so the Owner lives at least as long as this call's view of it. The pointer
  // is dereferenced without a null test, so it must not be null.
  explicit OwnerBackend(std::shared_ptr<Owner> owner) : owner_(std::move(owner)) {}

  // Expects a Task that has already been presented, since the Agent's name and the disabled state
  // come from the presentation and not from the Task itself.
  Value TaskRecord(const TaskPresentation& p) const {
    const Task& t = p.item.task;
    Record r;
    // The literal "<run-id>" is passed where a run's id would go, so default_output_path describes
    // the pattern for future runs and is not a folder to open.
    r.Always("id", Value(t.id))
        .Always("name", Value(t.name))
        .Always("agent_id", Value(t.agent_id))
        .Text("agent_name", p.agent_name)
        .Always("prompt", Value(t.prompt))
        .Always("context_preload", Value(t.context_preload))
        .Always("input_sources", InputSources(t.input_sources))
        .Always("output_destination", Output(t.output_destination))
        .Text("default_output_path", owner_->DefaultOutputPath(t.agent_id, t.id, "<run-id>"))
        .Always("schedule_enabled", Value(t.schedule_enabled));
    // Shown whenever a schedule is saved, even with schedule_enabled false; a reader needs both
    // fields to know whether the Task runs by itself.
    if (t.schedule) r.Always("schedule", ScheduleValue(*t.schedule));
    r.Always("post_final_reply_to_chat", Value(t.post_final_reply_to_chat))
        .Text("group_id", t.group_id)
        .Flag("disabled", p.disabled)
        .Text("disabled_reason", p.disabled_reason);
    if (p.item.active_run) r.Always("active_run", Active(*p.item.active_run));
    return r.Take();
  }

  // Works from the presentation alone and does not ask the Owner for anything, so a list of runs
  // can be converted without a lookup for each.
  Value RunRecordValue(const RunPresentation& p) const {
    const RunRecord& rec = p.record;
    Record r;
    r.Always("id", Value(rec.id))
        .Always("task_id", Value(rec.task_id))
        .Text("task_name", rec.task_name)
        .Text("agent_id", rec.agent_id)
        .Text("agent_name", p.agent_name)
        .Always("status", Value(rec.status))
        .Text("origin", rec.origin.kind)
        .Text("context_preload", rec.context_preload);
    // Left out when empty, unlike in TaskRecord, where a Task without sources shows an empty
    // array.
    if (!rec.input_sources.empty()) r.Always("input_sources", InputSources(rec.input_sources));
    r.Always("output_destination", Output(rec.output_destination));
    if (!p.output_links.empty()) {
      Value links = Value::EmptyArray();
      for (const OutputLink& l : p.output_links) {
        links.as_array().push_back(Record()
                                       .Always("label", Value(l.label))
                                       .Always("path", Value(l.path))
                                       .Always("kind", Value(l.kind))
                                       .Flag("tracked", l.tracked)
                                       .Take());
      }
      r.Always("output_links", std::move(links));
    }
    r.Text("final_response", rec.final_response)
        .Text("error", rec.error)
        .Text("provider_session_id", rec.provider_session_id)
        .Always("usage", UsageValue(rec.usage))
        .Always("scheduled_starts", Record()
                                        .Number("count", rec.scheduled_starts.count)
                                        .Time("first_at", rec.scheduled_starts.first_at)
                                        .Time("last_at", rec.scheduled_starts.last_at)
                                        .Take())
        .Always("trigger", TriggerValue(rec.trigger.schedule))
        .Text("skip_reason", rec.skip_reason)
        .Time("created_at", rec.created_at)
        .Time("queued_at", rec.queued_at)
        .Time("started_at", rec.started_at)
        .Time("completed_at", rec.completed_at)
        .Number("duration_ms", rec.duration_ms)
        .Time("updated_at", rec.updated_at);
    return r.Take();
  }

  // Reads the Task anew, so an answer given after a change shows what is now stored. It makes no
  // check of the caller; that has to happen before.
  base::Result<Value> GetTask(std::string_view id) const {
    CheckedTask t = TRY(owner_->Get(id));
    return TaskRecord(TRY(owner_->PresentTask(t)));
  }
  base::Result<Value> Run(const RunRecord& record) const { return RunRecordValue(TRY(owner_->PresentRun(record))); }

  Owner& owner() const { return *owner_; }

 private:
  std::shared_ptr<Owner> owner_;
};

// What the tools need to know of a Value they made.
std::string Str(const Value& v, std::string_view key) {
  // A missing key and a value that is not text both give empty text. The list texts depend on
  // this, because Record leaves out keys whose value is empty.
  const Value* f = v.Find(std::string(key));
  return f != nullptr && f->is_string() ? f->as_string() : "";
}

Value Single(std::string_view key, Value v) { return Record().Always(key, std::move(v)).Take(); }

// Parts the input leaves out keep the defaults of Schedule. The input has no anchor_at, so that
// field keeps its default too.
Schedule DomainSchedule(const TaskScheduleInput& in) {
  Schedule s;
  s.kind = in.kind;
  if (in.interval) s.interval = {in.interval->every, in.interval->unit};
  if (in.weekly)
    s.weekly = {in.weekly->every, Weekdays(in.weekly->weekdays.begin(), in.weekly->weekdays.end()), in.weekly->time};
  if (in.monthly) s.monthly = {in.monthly->every, in.monthly->day_of_month, in.monthly->time};
  s.catch_up = in.catch_up;
  return s;
}

// Fills all three parts whatever the kind, so passing the result through DomainSchedule gives back
// the same kind, intervals and catch_up. An update that leaves the schedule alone relies on this
// round trip; anchor_at is not carried.
TaskScheduleInput ScheduleInput(const Schedule& s) {
  TaskScheduleInput in;
  in.kind = s.kind;
  in.interval = TaskScheduleInterval{s.interval.every, s.interval.unit};
  in.weekly = TaskScheduleWeekly{
      s.weekly.every, std::vector<int64_t>(s.weekly.weekdays.begin(), s.weekly.weekdays.end()), s.weekly.time};
  in.monthly = TaskScheduleMonthly{s.monthly.every, s.monthly.day_of_month, s.monthly.time};
  in.catch_up = s.catch_up;
  return in;
}

// The Task engine's Draft of a Task definition as an Agent gave it.
Draft DomainDraft(const CreateTaskInput& in) {
  Draft d;
  d.name = in.name;
  d.agent_id = in.agent_id;
  d.prompt = in.prompt;
  d.context_preload = in.context_preload;
  for (const std::string& p : in.input_paths) {
    // Blank entries are dropped, but a path that is kept is not trimmed: "a.txt", " " and " b"
    // give two sources, the second still with its space. The kind stays empty because the input
    // names only paths.
    if (!base::strings::TrimSpace(p).empty()) d.input_sources.push_back(InputSource{"", p});
  }
  if (in.output_destination) d.output_destination = {in.output_destination->kind, in.output_destination->path};
  d.schedule_enabled = in.schedule_enabled;
  if (in.schedule) d.schedule = DomainSchedule(*in.schedule);
  d.post_final_reply_to_chat = in.post_final_reply_to_chat;
  return d;
}

// The definition of an update: the current Task with every field the input carries replaced.
CreateTaskInput UpdateDraftFromInput(const Task& t, const UpdateTaskInput& in) {
  // A field counts as given when it is present, not when it has content, so an empty prompt
  // replaces the saved one. The group is not part of the definition and is handled by update_task
  // itself.
  CreateTaskInput d;
  d.name = in.name.value_or(t.name);
  d.agent_id = in.agent_id.value_or(t.agent_id);
  d.prompt = in.prompt.value_or(t.prompt);
  d.context_preload = in.context_preload.value_or(t.context_preload);
  // A list that is present but empty removes all the sources; only an absent list keeps the saved
  // ones.
  if (in.input_paths) {
    d.input_paths = *in.input_paths;
  } else {
    // Only the paths survive here. The saved kinds are dropped, and DomainDraft builds the sources
    // again with an empty kind.
    for (const InputSource& s : t.input_sources) d.input_paths.push_back(s.path);
  }
  // Kind and path are replaced together; an input that gives a destination does not inherit either
  // part from the saved one.
  d.output_destination =
      in.output_destination.value_or(TaskOutputDestinationInput{t.output_destination.kind, t.output_destination.path});
  d.schedule_enabled = in.schedule_enabled.value_or(t.schedule_enabled);
  // A given schedule replaces the saved one as a whole. Leaving it out keeps the saved one, so the
  // way to stop it here is schedule_enabled set to false.
  if (in.schedule) {
    d.schedule = in.schedule;
  } else if (t.schedule) {
    d.schedule = ScheduleInput(*t.schedule);
  }
  d.post_final_reply_to_chat = in.post_final_reply_to_chat.value_or(t.post_final_reply_to_chat);
  return d;
}

// Tests presence, so schedule_enabled given as false still counts. A field added to
// UpdateTaskInput must be added here as well, or an update carrying just that field and a group
// would return before the field is saved.
bool CarriesDefinition(const UpdateTaskInput& in) {
  return in.name || in.agent_id || in.prompt || in.context_preload || in.input_paths || in.output_destination ||
         in.schedule_enabled || in.schedule || in.post_final_reply_to_chat;
}

// A Task t1 of Agent a1 named Build, with run r1 active, gives "1 task(s):" and then the line "-
// t1 [a1] Build active=r1:" followed by the run's status.
std::string TaskListText(const std::vector<TaskPresentation>& tasks) {
  if (tasks.empty()) return "No tasks.";
  std::string text = fmt::format("{} task(s):", tasks.size());
  for (const TaskPresentation& p : tasks) {
    const CheckedTask& c = p.item;
    text += fmt::format("\n- {} [{}] {}", c.task.id, c.task.agent_id, c.task.name);
    if (c.active_run) text += fmt::format(" active={}:{}", c.active_run->id, c.active_run->status);
  }
  return text;
}

// Reads the JSON records made by RunRecordValue, not the run records, so renaming a key there
// silently empties the matching part of this text. The value passed in must be an array.
std::string RunListText(const Value& runs) {
  const auto& list = runs.as_array();
  if (list.empty()) return "No task runs.";
  std::string text = fmt::format("{} task run(s):", list.size());
  for (const Value& r : list) {
    text += fmt::format("\n- {}/{} [{}] {}", Str(r, "task_id"), Str(r, "id"), Str(r, "agent_id"), Str(r, "status"));
    if (std::string c = Str(r, "created_at_local"); !c.empty()) text += " created=" + c;
    if (std::string n = Str(r, "task_name"); !n.empty()) text += " " + n;
    if (std::string e = Str(r, "error"); !e.empty()) text += " error=" + e;
  }
  return text;
}

Value GroupRecord(const TaskGroup& g) {
  return Record().Always("id", Value(g.id)).Always("name", Value(g.name)).Take();
}

// ---- one Turn's tools ----

struct TurnTools {
  std::shared_ptr<Owner> owner;  // the turn Profile's
  // Not owned. The lambdas keep copies of this pointer, so the resolver must outlive the
  // registered tools. Null means there is a single Owner and no other Profile can be reached.
  OwnerResolver* owners = nullptr;
  std::string profile_id;  // the turn Profile
  std::string caller;      // the calling Agent
  // When true, the Scoped methods below let the call through without comparing Agents.
  bool assistant = false;

  // The Profile a call names: its own, or (the assistant only) another one.
  base::Result<OwnerBackend> ManagerFor(const std::string& given) const {
    const std::string id = Trim(given);
    // A blank id or the turn's own Profile uses the Owner resolved at registration, with no new
    // lookup.
    if (id.empty() || id == profile_id) return OwnerBackend(owner);
    // Refused before any lookup, so the answer is the same whether or not the named Profile
    // exists.
    if (!assistant) return base::Error::New("tasks: Agents manage Tasks only in their own Profile");
    if (owners == nullptr) return base::Error(profiles::kErrProfileNotFound);
    // Another Profile is resolved at the time of the call, so each such call gets whatever Owner
    // the resolver returns then.
    base::Result<std::shared_ptr<Owner>> other = owners->ResolveTaskOwner(id);
    if (!other.ok()) return base::Wrapf(other.error(), "resolve Profile Tasks: {}", other.error());
    return OwnerBackend(std::move(other).release_value());
  }

  // An Agent that names nobody is narrowed to itself, and one that names another Agent gets an
  // error instead of an empty list. For the assistant a blank id stays blank, which is the
  // argument list_tasks also uses for its unfiltered listing.
  base::Result<std::string> ScopedAgentID(const std::string& requested) const {
    std::string id = Trim(requested);
    if (assistant) return id;
    if (id.empty() || id == caller) return caller;
    return base::Error::New(
        fmt::format("tasks: caller {} cannot manage tasks owned by {}", base::Quote(caller), base::Quote(id)));
  }

  // Settles the Agent in d and then checks it, so the draft must not be used before this has run.
  // The order is the trimmed id given, then the fallback, then the caller. With caller "a1", both
  // " a1 " and a blank id with no fallback end as "a1", while "b2" is refused; this also stops an
  // Agent from handing its own Task to another.
  base::Error ScopedDraft(const std::string& fallback, CreateTaskInput& d) const {
    d.agent_id = Trim(d.agent_id);
    if (d.agent_id.empty()) d.agent_id = !fallback.empty() ? fallback : (assistant ? "" : caller);
    if (assistant || d.agent_id == caller) return {};
    return base::Error::New(
        fmt::format("tasks: caller {} cannot manage tasks owned by {}", base::Quote(caller), base::Quote(d.agent_id)));
  }

  // The Task is fetched first because the decision rests on its stored agent_id, not on anything
  // the call says. Callers should go on with the returned Task's id.
  base::Result<CheckedTask> ScopedTask(const OwnerBackend& b, const std::string& id) const {
    if (base::strings::TrimSpace(id).empty()) return base::Error::New("tasks: task id required");
    CheckedTask t = TRY(b.owner().Get(id));
    if (assistant || t.task.agent_id == caller) return t;
    return base::Error::New(fmt::format("tasks: caller {} cannot manage task {} owned by {}", base::Quote(caller),
                                        base::Quote(t.task.id), base::Quote(t.task.agent_id)));
  }

  base::Result<RunRecord> ScopedRun(const OwnerBackend& b, const std::string& task_id,
                                    const std::string& run_id) const {
    if (base::strings::TrimSpace(task_id).empty()) return base::Error::New("tasks: task id required");
    if (base::strings::TrimSpace(run_id).empty()) return base::Error::New("tasks: task run id required");
    // Ownership is judged by the Agent noted in the run record itself, not by the Agent the Task
    // has at present.
    RunRecord r = TRY(b.owner().GetRun(task_id, run_id));
    if (assistant || r.agent_id == caller) return r;
    return base::Error::New(fmt::format("tasks: caller {} cannot read task run {} owned by {}", base::Quote(caller),
                                        base::Quote(r.id), base::Quote(r.agent_id)));
  }
};

// Call this after the change has been made: it reads the Task again and reports that state. An
// error here concerns the rereading and does not undo the change.
base::Result<ToolOutput> TaskAnswer(const OwnerBackend& b, std::string_view verb, const std::string& task_id) {
  Value task = TRY(b.GetTask(task_id));
  // The text is made before the record is moved into the output, since it reads the id and name
  // from that record.
  std::string text = fmt::format("{} task {}: {}.", verb, Str(task, "id"), Str(task, "name"));
  return ToolOutput{std::move(text), Single("task", std::move(task))};
}

base::Result<ToolOutput> RunAnswer(const OwnerBackend& b, const RunRecord& record) {
  Value run = TRY(b.Run(record));
  std::string text = fmt::format("Task {} run {} is {}.", record.task_id, record.id, record.status);
  return ToolOutput{std::move(text), Single("run", std::move(run))};
}

// A dotted key points to a field inside a nested object. Creating and updating share these sets,
// so both accept the same values.
toolhost::EnumSets DraftEnums() {
  using toolhost::EnumValues;
  namespace en = toolhost::enums;
  return {{"context_preload", EnumValues(en::kPreloadLevels)},
          {"output_destination.kind", EnumValues(en::kOutputDestinationKinds)},
          {"schedule.kind", EnumValues(en::kScheduleKinds)},
          {"schedule.interval.unit", EnumValues(en::kIntervalUnits)}};
}

// The lambdas capture t by value because they run after RegisterTools has returned, when its local
// TurnTools is gone. TRY inside a lambda ends that one call with the error.
void RegisterTaskTools(toolhost::ToolRegistrar& tools, const TurnTools& t) {
  tools.Add("list_tasks", [t](Ctx, Ev, const ListTasksInput& in) -> base::Result<ToolOutput> {
    OwnerBackend b = TRY(t.ManagerFor(in.profile_id));
    std::string agent = TRY(t.ScopedAgentID(in.agent_id));
    std::vector<CheckedTask> listed = TRY(b.owner().List(agent));
    std::vector<TaskPresentation> shown = TRY(b.owner().PresentTasks(listed));
    // The directory is built from the unfiltered list, while the answer shows only the Tasks that
    // passed the Agent filter. Giving it the filtered list would describe the tree from only part
    // of the Tasks.
    std::vector<CheckedTask> all = TRY(b.owner().List(""));
    Directory dir = TRY(b.owner().GetDirectory(all));
    Value tasks = Value::EmptyArray();
    for (const TaskPresentation& p : shown) tasks.as_array().push_back(b.TaskRecord(p));
    Value groups = Value::EmptyArray();
    for (const platform::grouptree::Node& n : dir.roots) {
      // The roots can hold other kinds of node as well, and those are not groups to report.
      if (n.kind != kDirectoryGroup) continue;
      auto it = dir.groups.find(n.id);
      // A group node without a record is still listed, with its id standing in for the name, so
      // the node "group_x" is shown as named "group_x".
      groups.as_array().push_back(GroupRecord(it != dir.groups.end() ? it->second : TaskGroup{n.id, n.id, {}}));
    }
    Value out = Value::EmptyObject();
    out.Set("tasks", std::move(tasks));
    out.Set("task_groups", std::move(groups));
    return ToolOutput{TaskListText(shown), std::move(out)};
  });
  tools.Add("get_task", [t](Ctx, Ev, const GetTaskInput& in) -> base::Result<ToolOutput> {
    OwnerBackend b = TRY(t.ManagerFor(in.profile_id));
    CheckedTask task = TRY(t.ScopedTask(b, in.id));
    // Presents the Task that ScopedTask has just fetched, so unlike TaskAnswer this needs no
    // second read.
    Value record = b.TaskRecord(TRY(b.owner().PresentTask(task)));
    std::string text = fmt::format("Task {}: {}.", task.task.id, task.task.name);
    return ToolOutput{std::move(text), Single("task", std::move(record))};
  });
  tools.Add("list_task_runs",
            {{"status", toolhost::EnumValues(toolhost::enums::kTaskRunStatuses)},
             {"origin", toolhost::EnumValues(toolhost::enums::kTaskRunOrigins)}},
            [t](Ctx, Ev, const ListTaskRunsInput& in) -> base::Result<ToolOutput> {
              OwnerBackend b = TRY(t.ManagerFor(in.profile_id));
              RunFilter filter;
              filter.agent_id = Trim(in.agent_id);
              // An Agent's filter ends up as its own id in every case: a blank one is filled in
              // and a foreign one is refused. Without the assignment after the check, a blank
              // filter would reach ListRuns with no Agent in it.
              if (!t.assistant) {
                if (!filter.agent_id.empty() && filter.agent_id != t.caller) {
                  return base::Error::New(fmt::format("tasks: caller {} cannot read task runs owned by {}",
                                                      base::Quote(t.caller), base::Quote(filter.agent_id)));
                }
                filter.agent_id = t.caller;
              }
              // The range is worked out at each call from the current time and the local zone, so
              // a relative range moves along with the clock.
              std::optional<toolhost::ResolvedTimeRange> range = TRY(toolhost::ResolveTimeRange(
                  in.time_range, base::RealClock().Now(), platform::localtime::Zone::Local()));
              filter.task_id = in.task_id;
              filter.status = in.status;
              filter.origin = in.origin;
              // Without a range the filter keeps its default bounds.
              if (range) {
                filter.from_ms = range->from_ms;
                filter.before_ms = range->before_ms;
              }
              std::vector<RunRecord> records = TRY(b.owner().ListRuns(filter));
              std::vector<RunPresentation> shown = TRY(b.owner().PresentRuns(records));
              Value runs = Value::EmptyArray();
              for (const RunPresentation& p : shown) runs.as_array().push_back(b.RunRecordValue(p));
              // Must come before the runs are moved into the output, because the text is read from
              // them.
              std::string text = RunListText(runs);
              Value out = Value::EmptyObject();
              out.Set("runs", std::move(runs));
              // The time_range key is set in both cases: a default Value when no range was asked
              // for, otherwise an object with just the ends that have text.
              Value resolved;
              if (range) {
                resolved = Value::EmptyObject();
                if (!range->from.empty()) resolved.Set("from", range->from);
                if (!range->before.empty()) resolved.Set("before", range->before);
              }
              out.Set("time_range", std::move(resolved));
              return ToolOutput{std::move(text), std::move(out)};
            });
  tools.Add("get_task_run", [t](Ctx, Ev, const GetTaskRunInput& in) -> base::Result<ToolOutput> {
    OwnerBackend b = TRY(t.ManagerFor(in.profile_id));
    RunRecord r = TRY(t.ScopedRun(b, in.task_id, in.run_id));
    return RunAnswer(b, r);
  });
  tools.Add("create_task", DraftEnums(), [t](Ctx, Ev, const CreateTaskInput& in) -> base::Result<ToolOutput> {
    // The input is const, and ScopedDraft writes the settled Agent into the draft, so it works on
    // a copy.
    CreateTaskInput d = in;
    // Done before the Profile and group are looked up, so a refused call reaches no Owner.
    TRY(t.ScopedDraft("", d));
    OwnerBackend b = TRY(t.ManagerFor(in.profile_id));
    TaskGroup group = TRY(b.owner().GroupNamed(in.group));
    base::Partial<Task> made = b.owner().CreateInGroup(group.id, DomainDraft(d));
    // A Partial can hold a value next to its error; the error decides, and made.value is used only
    // without one.
    if (made.error) return made.error;
    return TaskAnswer(b, "Created", made.value.id);
  });
  tools.Add("update_task", DraftEnums(), [t](Ctx, Ev, const UpdateTaskInput& in) -> base::Result<ToolOutput> {
    OwnerBackend b = TRY(t.ManagerFor(in.profile_id));
    CheckedTask current = TRY(t.ScopedTask(b, in.id));
    // The move to a group is separate from the definition and is saved first. If nothing else was
    // given the call ends here, since going on would save the unchanged definition again.
    if (in.group) {
      TaskGroup group = TRY(b.owner().GroupNamed(*in.group));
      TRY(b.owner().SetTasksGroup({current.task.id}, group.id));
      if (!CarriesDefinition(in)) return TaskAnswer(b, "Updated", current.task.id);
    }
    CreateTaskInput d = UpdateDraftFromInput(current.task, in);
    // The Task's present Agent is the fallback, so an agent_id given as blank text keeps that
    // Agent. Without it, the assistant's draft would be left with no Agent.
    TRY(t.ScopedDraft(current.task.agent_id, d));
    Task saved = TRY(b.owner().Update(in.id, DomainDraft(d)));
    return TaskAnswer(b, "Updated", saved.id);
  });
  tools.Add("delete_task_impact", [t](Ctx, Ev, const DeleteTaskImpactInput& in) -> base::Result<ToolOutput> {
    OwnerBackend b = TRY(t.ManagerFor(in.profile_id));
    CheckedTask task = TRY(t.ScopedTask(b, in.id));
    // Only inspects; the Task is removed by delete_task, which does not require this call to have
    // come first.
    DeleteImpact i = TRY(b.owner().InspectDelete(task.task.id));
    Record r;
    r.Always("id", Value(i.task.id))
        .Text("name", i.task.name)
        .Text("agent_id", i.task.agent_id)
        .Always("runs", Value(i.run_count))
        .Always("disk_bytes", Value(i.disk_bytes));
    if (i.active_run) r.Always("active_run", Active(*i.active_run));
    // The text says "none" when no run is active, whereas the record leaves out the active_run
    // key.
    std::string active =
        i.active_run ? fmt::format("{} ({})", i.active_run->id, i.active_run->status) : std::string("none");
    std::string text = fmt::format("Task {} deletion impact: {} run(s), {} bytes on disk, active run: {}.", i.task.id,
                                   i.run_count, i.disk_bytes, active);
    return ToolOutput{std::move(text), Single("impact", r.Take())};
  });
  tools.Add("delete_task", [t](Ctx, Ev, const DeleteTaskInput& in) -> base::Result<ToolOutput> {
    OwnerBackend b = TRY(t.ManagerFor(in.profile_id));
    CheckedTask task = TRY(t.ScopedTask(b, in.id));
    // Compared byte for byte with no trimming, so "build" does not confirm a Task named "Build".
    // The check comes after ScopedTask, so the name quoted in the error goes only to a caller who
    // may manage the Task.
    if (in.confirmation_name != task.task.name) {
      return base::Error::New(
          fmt::format("tasks: confirmation_name must exactly match task name {}", base::Quote(task.task.name)));
    }
    TRY(b.owner().Delete(task.task.id));
    // task is a local copy, so its id can still be read after the deletion.
    return ToolOutput{fmt::format("Deleted task {}.", task.task.id), Single("id", Value(task.task.id))};
  });
  tools.Add("start_task_run", [t](Ctx, Ev, const StartTaskRunInput& in) -> base::Result<ToolOutput> {
    OwnerBackend b = TRY(t.ManagerFor(in.profile_id));
    CheckedTask task = TRY(t.ScopedTask(b, in.id));
    // The run outlives the tool call that started it.
    RunStart s = TRY(b.owner().StartOnDemand(base::Context::Background(), task.task.id));
    // The record is the one returned by the start, so the status in the answer is that of the
    // start and does not follow the run.
    return RunAnswer(b, s.record);
  });
  tools.Add("cancel_task_run", [t](Ctx, Ev, const CancelTaskRunInput& in) -> base::Result<ToolOutput> {
    OwnerBackend b = TRY(t.ManagerFor(in.profile_id));
    // The right to cancel follows the Task's Agent, whereas reading a run follows the Agent in the
    // run record. A blank run id is not tested here and goes on to Cancel.
    CheckedTask task = TRY(t.ScopedTask(b, in.task_id));
    RunRecord r = TRY(b.owner().Cancel(task.task.id, in.run_id));
    return RunAnswer(b, r);
  });
}

// These tools make no check of their own on the caller beyond the Profile. What keeps them from
// ordinary Agents is that RegisterTools calls this function for the assistant only, so that
// condition must stay.
void RegisterTaskGroupTools(toolhost::ToolRegistrar& tools, const TurnTools& t) {
  tools.Add("create_task_group", [t](Ctx, Ev, const CreateTaskGroupInput& in) -> base::Result<ToolOutput> {
    OwnerBackend b = TRY(t.ManagerFor(in.profile_id));
    TaskGroup g = TRY(b.owner().CreateGroup(in.name));
    return ToolOutput{fmt::format("Created Task Group {}: {}.", g.id, g.name), Single("group", GroupRecord(g))};
  });
  tools.Add("rename_task_group", [t](Ctx, Ev, const RenameTaskGroupInput& in) -> base::Result<ToolOutput> {
    OwnerBackend b = TRY(t.ManagerFor(in.profile_id));
    TaskGroup g = TRY(b.owner().RenameGroup(in.id, in.name));
    return ToolOutput{fmt::format("Renamed Task Group {} to {}.", g.id, g.name), Single("group", GroupRecord(g))};
  });
  tools.Add("delete_task_group", [t](Ctx, Ev, const DeleteTaskGroupInput& in) -> base::Result<ToolOutput> {
    OwnerBackend b = TRY(t.ManagerFor(in.profile_id));
    TRY(b.owner().DeleteGroup(in.id));
    return ToolOutput{fmt::format("Deleted Task Group {}; its Tasks are now Ungrouped.", in.id),
                      Single("id", Value(in.id))};
  });
}

}  // namespace

// Resolves the Owner before it creates the registrar, so a call that fails on the way registers no
// tools at all.
base::Error Adapter::RegisterTools(toolhost::ToolServer& server, eventlog::Log* log,
                                   const toolhost::TurnContext& turn) {
  TurnTools t;
  t.owners = owners_;
  t.profile_id = turn.ToolProfileID();
  t.caller = turn.agent_id;
  t.assistant = turn.kind == toolhost::kKindAssistant;
  // A resolver takes precedence over a fixed Owner. It is asked once per registration, and the
  // result serves the whole turn for calls within the turn's own Profile.
  if (owners_ != nullptr) {
    base::Result<std::shared_ptr<Owner>> owner = owners_->ResolveTaskOwner(t.profile_id);
    if (!owner.ok()) return base::Wrapf(owner.error(), "resolve Profile Tasks: {}", owner.error());
    t.owner = std::move(owner).release_value();
  } else {
    t.owner = owner_;
  }
  // Covers a missing fixed Owner as well as a resolver that succeeds with a null pointer. The
  // tools depend on this test, because they dereference the Owner without one.
  if (!t.owner) return base::Error::New("resolve Profile Tasks: tasks: store not configured");
  toolhost::ToolRegistrar tools(server, log, turn);
  RegisterTaskTools(tools, t);
  if (t.assistant) RegisterTaskGroupTools(tools, t);
  return {};
}

// With no fixed Owner, each registration asks the resolver for the Profile of its turn, so one
// adapter can serve several Profiles. The resolver is held as a plain pointer and must outlive the
// adapter.
std::shared_ptr<Adapter> NewProfileAdapter(OwnerResolver* owners) { return std::make_shared<Adapter>(nullptr, owners); }

}  // namespace domain::tasks::mcp
