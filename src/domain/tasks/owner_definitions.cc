// Task definitions through the Owner: reading and saving, the draft check with its form
// errors, path resolution, the schedule preview, the Agent policy and the creation request.

#include <errno.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "base/format.h"
#include "base/strings.h"
#include "domain/tasks/files.h"
#include "domain/tasks/ids.h"
#include "domain/tasks/owner.h"
#include "domain/tasks/schedule.h"
#include "platform/paths/paths.h"

namespace domain::tasks {
namespace {

namespace fe = platform::formerrors;

// These strings are the field half of each form error and must match exactly what callers compare:
// the tests expect "agentId" and "outputDestination". Input sources have no constant, because
// CheckDraft builds their field from the position, as in "inputSources.2".
constexpr std::string_view kFieldName = "name";
constexpr std::string_view kFieldAgent = "agentId";
constexpr std::string_view kFieldPrompt = "prompt";
// Characters of a Task's name and of its prompt.
constexpr size_t kMaxTaskNameChars = 120;
// Measured on the prompt as submitted, spaces included, while the name is trimmed before it is
// measured.
constexpr size_t kMaxTaskPromptChars = 100000;
constexpr std::string_view kFieldOutput = "outputDestination";
constexpr std::string_view kFieldSchedule = "schedule";

// The walk behind DirectorySize: not following links; a vanished entry is skipped.
base::Error AddFolderSize(const std::string& dir, int64_t& total) {
  // The nested calls add to the same total, so after an error it holds a partial sum.
  // DirectorySize returns the error in that case and drops the number.
  return VisitTaskDirectory(dir, [&](const FolderEntry& e) -> base::Error {
    std::string path = dir + "/" + e.name;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
      // An entry can disappear between the listing and this lstat, for instance while a run is
      // working in the folder. It then counts as nothing, and the walk goes on.
      if (errno == ENOENT) return {};
      base::Error cause = base::Errno("lstat", path, errno);
      return base::Wrapf(cause, "tasks: inspect {}: {}", path, cause);
    }
    if (S_ISDIR(st.st_mode)) return AddFolderSize(path, total);
    // This is the length in bytes, not the blocks used. A link adds the length of its own target
    // text, and a folder adds only what is inside it.
    total += static_cast<int64_t>(st.st_size);
    return {};
  });
}

}  // namespace

// ---- paths ----

base::Result<std::string> ResolvePath(const std::string& path) {
  // The three texts are for an empty path, a "~name" path and a failure to make the path absolute.
  // "~bob/out" gives the second one, followed by the quoted path.
  return internal::AbsoluteTaskPath(
      path, {"tasks: path required", "tasks: unsupported home-relative path", "tasks: resolve path"});
}

// Gives an absolute path that is either a folder or does not exist yet. The two error constants
// let CheckOutputFolder choose a sentence for the user, so new failures here need one of them or
// they end the whole draft check.
base::Result<std::string> ResolveOutputFolder(const std::string& path) {
  std::string abs = TRY(ResolvePath(path));
  struct stat st {};
  // stat follows links, so a link to a folder is accepted. A link that points to itself fails with
  // something other than ENOENT and takes the inspect branch.
  if (::stat(abs.c_str(), &st) != 0) {
    if (errno == ENOENT) return abs;  // made when a run writes to it
    base::Error cause = base::Errno("stat", abs, errno);
    // The message holds both texts, and the join keeps both errors in the chain, so base::Is still
    // finds kErrOutputInspect behind the system error.
    return base::Error::WithCause(fmt::format("{}: {}", kErrOutputInspect.text(), cause),
                                  base::Join(base::Error(kErrOutputInspect), cause));
  }
  if (!S_ISDIR(st.st_mode)) return kErrOutputNotFolder;
  return abs;
}

// Used both by the draft check, which only asks whether it succeeds, and by ResolveDraft, which
// saves the kind and path it returns.
base::Result<ResolvedInputSource> ResolveInputPath(InputSourceResolver* resolver, const std::string& path) {
  if (resolver == nullptr) return base::Error::New("tasks: input source manager not configured");
  std::string abs = TRY(ResolvePath(path));
  base::Result<std::vector<ResolvedInputSource>> resolved = resolver->Resolve({abs});
  if (!resolved.ok()) return base::Wrap(resolved.error(), "tasks");
  // One path went in, so exactly one source must come out. The front() below depends on this.
  if (resolved->size() != 1) return base::Error::New("tasks: input source resolver gave no source");
  return std::move(resolved->front());
}

base::Result<int64_t> DirectorySize(const std::string& dir) {
  int64_t total = 0;
  if (base::Error err = AddFolderSize(dir, total)) return base::Wrapf(err, "tasks: size {}: {}", dir, err);
  return total;
}

// A TZ that is set, even to an empty string, is answered by the zone library. An empty or unknown
// value comes out as "UTC" there.
std::string PreviewTimezoneName() {
  if (::getenv("TZ") != nullptr) return platform::localtime::Zone::Local().name();
  // The system's default zone has no name of its own: its abbreviation now.
  ::tzset();
  // localtime_r is not required to read the zone settings itself, which is why tzset runs first.
  time_t now = ::time(nullptr);
  struct tm local {};
  if (::localtime_r(&now, &local) == nullptr || local.tm_zone == nullptr) return "UTC";
  // The abbreviation follows daylight saving, so one machine can answer "CET" in winter and "CEST"
  // in summer.
  return local.tm_zone;
}

// ---- the Agent policy ----

base::Result<Owner::AgentStatus> Owner::StatusOfAgent(std::string_view agent_id_in) const {
  // Sorts an Agent id into one of four states. CheckDraft turns the state into a sentence for the
  // form and AgentUsable turns it into a plain reason, so both follow one rule.
  const std::string agent_id = internal::Trimmed(agent_id_in);
  if (agent_id.empty()) return AgentStatus::kNoneGiven;
  if (registry_) {
    // Scan also returns broken Agents with their report. That is what allows kBroken to be told
    // apart from kMissing here.
    std::vector<agents::Checked> all = TRY(registry_->Scan());
    for (const agents::Checked& c : all) {
      if (c.agent.id != agent_id) continue;
      return c.report.IsBroken() ? AgentStatus::kBroken : AgentStatus::kUsable;
    }
  }
  return AgentStatus::kMissing;
}

base::Result<AgentUsability> Owner::AgentUsable(std::string_view agent_id_in) const {
  // Trimmed before the lookup so that the reason quotes the clean id: " ghost " is reported as
  // "ghost".
  const std::string agent_id = internal::Trimmed(agent_id_in);
  switch (TRY(StatusOfAgent(agent_id))) {
    case AgentStatus::kUsable:
      return AgentUsability{true, ""};
    case AgentStatus::kNoneGiven:
      return AgentUsability{false, "tasks: task agent required"};
    case AgentStatus::kMissing:
      return AgentUsability{false, fmt::format("tasks: owning agent {} missing", base::Quote(agent_id))};
    case AgentStatus::kBroken:
      return AgentUsability{false, fmt::format("tasks: owning agent {} is broken", base::Quote(agent_id))};
  }
  return AgentUsability{};
}

// Create and Update call this after CheckDraft, so the Agent is looked up again just before the
// draft is resolved and saved.
base::Error Owner::ValidateAgent(std::string_view agent_id) const {
  AgentUsability u = TRY(AgentUsable(agent_id));
  if (u.usable) return {};
  return base::Error::New(u.reason);
}

base::Result<agents::TaskImpact> Owner::AgentImpact(std::string_view agent_id) {
  // Reads all Tasks and compares ids exactly. Passing agent_id to List would trim it first and
  // could count Tasks that this loop leaves out.
  std::vector<CheckedTask> tasks = TRY(List(""));
  agents::TaskImpact impact;
  for (const CheckedTask& t : tasks) {
    if (t.task.agent_id != agent_id) continue;
    ++impact.saved;
    if (t.task.schedule_enabled) ++impact.scheduled;
  }
  // Counts runs, not Tasks, and hands the id on untouched.
  impact.active = static_cast<int64_t>(TRY(ActiveRunsForAgent(agent_id)).size());
  return impact;
}

// Succeeds only when the Agent has no queued or running run. Otherwise the error counts them all
// but names just the first, as in "main has 2 queued or running task run(s)".
base::Error Owner::EnsureAgentIdle(std::string_view agent_id) {
  std::vector<AgentActiveRun> runs = TRY(ActiveRunsForAgent(agent_id));
  if (runs.empty()) return {};
  const AgentActiveRun& first = runs.front();
  std::string name = internal::Trimmed(first.task_name);
  // A run whose recorded Task name is blank is named by its Task id, so the message still points
  // somewhere.
  if (name.empty()) name = first.task_id;
  return base::Wrapf(kErrAgentHasActiveRun,
                     "{}: {} has {} queued or running task run(s); cancel them before deleting the Agent ({}/{} is {})",
                     kErrAgentHasActiveRun.text(), agent_id, runs.size(), name, first.run_id, first.status);
}

// ---- the draft check ----

base::Error Owner::CheckOutputFolder(fe::List& list, const std::string& path) const {
  // Problems the user can fix go into the list and the method returns success. A returned error
  // means the check itself could not go on, and CheckDraft then stops and drops the list.
  if (path.empty()) {
    list.Add(std::string(kFieldOutput), text_("Choose a folder."));
    return {};
  }
  base::Result<std::string> resolved = ResolveOutputFolder(path);
  if (resolved.ok()) return {};
  if (base::Is(resolved.error(), kErrOutputNotFolder)) {
    list.Add(std::string(kFieldOutput), text_("This is a file, not a folder. Choose a folder."));
    return {};
  }
  if (base::Is(resolved.error(), kErrOutputInspect)) {
    list.Add(std::string(kFieldOutput), text_("Tarnwick can't open this folder. Choose another."));
    return {};
  }
  return resolved.error();
}

base::Error Owner::CheckSchedule(fe::List& list, std::string_view task_id, const Schedule& submitted) const {
  // Normalizing comes first because it finds faults in the form of the schedule, such as a weekly
  // one with no weekday. Only then can dates be worked out.
  base::Result<Schedule> normalized = NormalizeScheduleConfig(submitted);
  if (!normalized.ok()) {
    if (base::Is(normalized.error(), kErrScheduleWeekdayRequired)) {
      list.Add(std::string(kFieldSchedule), text_("Choose at least one day of the week."));
      return {};
    }
    if (base::Is(normalized.error(), kErrScheduleIntervalTooLong)) {
      list.Add(std::string(kFieldSchedule), text_("That interval is too long. Choose a shorter one."));
      return {};
    }
    return normalized.error();
  }
  std::optional<Schedule> previous;
  // The saved schedule is needed because an unchanged one is treated differently from a new one.
  // An empty id means a new Task with nothing to compare.
  if (!task_id.empty()) previous = TRY(store_->GetDefinition(task_id)).task.schedule;
  base::Result<std::optional<Schedule>> prepared = PrepareScheduleForSave(
      *normalized, previous, store_->Now(), platform::localtime::Zone::Local(), store_->WeekStartsOn());
  // The prepared schedule is dropped here, since only its errors matter to the check.
  if (prepared.ok()) return {};
  if (base::Is(prepared.error(), kErrMonthlyScheduleNoDate)) {
    list.Add(std::string(kFieldSchedule),
             text_("This schedule never lands on a real date, such as day 31 in a month with 30 days. Choose another "
                   "day or interval."));
    return {};
  }
  // The interval can be refused by normalizing or only when the next date is computed, so both
  // steps map it to the same sentence.
  if (base::Is(prepared.error(), kErrScheduleIntervalTooLong)) {
    list.Add(std::string(kFieldSchedule), text_("That interval is too long. Choose a shorter one."));
    return {};
  }
  return prepared.error();
}

// Collects form errors in a fixed order: name, Agent, prompt, inputs, output, schedule, and last
// the duplicate name. An error that is not a form error returns at once.
base::Error Owner::CheckDraft(std::string_view task_id, const Draft& draft) const {
  fe::List list;
  const std::string name = internal::Trimmed(draft.name);
  if (name.empty()) list.Add(std::string(kFieldName), text_("Give this Task a name."));
  // Counts characters, not bytes, so 120 two-byte letters still fit. A blank name has already been
  // reported above and is not too long as well.
  fe::AddIfTooLong(list, std::string(kFieldName), name, kMaxTaskNameChars);
  switch (TRY(StatusOfAgent(draft.agent_id))) {
    case AgentStatus::kNoneGiven:
      list.Add(std::string(kFieldAgent), text_("Choose the Agent that does this Task."));
      break;
    case AgentStatus::kMissing:
      list.Add(std::string(kFieldAgent), text_("That Agent no longer exists. Choose another."));
      break;
    case AgentStatus::kBroken:
      list.Add(std::string(kFieldAgent),
               text_("That Agent needs repair before it can do Tasks. Repair it or choose another."));
      break;
    case AgentStatus::kUsable:
      break;
  }
  if (base::strings::TrimSpace(draft.prompt).empty())
    list.Add(std::string(kFieldPrompt), text_("Say what the Agent should do."));
  fe::AddIfTooLong(list, std::string(kFieldPrompt), draft.prompt, kMaxTaskPromptChars);
  // Without a resolver the sources are not judged here. ResolveDraft then refuses a draft that has
  // any.
  if (input_sources_ != nullptr) {
    for (size_t i = 0; i < draft.input_sources.size(); ++i) {
      // Every failure becomes a form error at the position of its source, a malformed path
      // included.
      if (ResolveInputPath(input_sources_, draft.input_sources[i].path).ok()) continue;
      list.Add(fmt::format("inputSources.{}", i),
               text_("This file or folder is no longer available. Remove it or choose it again."));
    }
  }
  if (draft.output_destination.kind == kOutputFolder) TRY(CheckOutputFolder(list, draft.output_destination.path));
  // A schedule that is switched off is not checked, so an unfinished one can be saved with its
  // Task.
  if (draft.schedule_enabled && draft.schedule) TRY(CheckSchedule(list, task_id, *draft.schedule));
  if (!name.empty()) {
    // The Task's own id goes along so that an update may keep its name. A new Task passes an empty
    // id.
    base::Error taken = store_->RequireUniqueTaskName(name, task_id);
    if (base::Is(taken, kErrDuplicateTaskName)) {
      list.Add(std::string(kFieldName), text_("Another Task already uses this name. Choose a different one."));
    } else if (taken) {
      return taken;
    }
  }
  return list.Err();
}

base::Result<Draft> Owner::ResolveDraft(const Draft& in) const {
  if (!in.input_sources.empty() && input_sources_ == nullptr) {
    return base::Error::New("tasks: input source manager not configured");
  }
  Draft d = in;
  // The list is rebuilt because the kind can change too: a link submitted as "file" that leads to
  // a folder is saved as a folder with its real path.
  d.input_sources.clear();
  for (const InputSource& source : in.input_sources) {
    ResolvedInputSource r = TRY(ResolveInputPath(input_sources_, source.path));
    d.input_sources.push_back(InputSource{std::move(r.kind), std::move(r.path)});
  }
  if (d.output_destination.kind == kOutputFolder) {
    d.output_destination.path = TRY(ResolveOutputFolder(d.output_destination.path));
  }
  return d;
}

// ---- reading and saving ----

base::Result<std::vector<CheckedTask>> Owner::List(std::string_view agent_id_in) const {
  if (store_ == nullptr) return StoreNotConfigured();
  std::vector<CheckedTask> all = TRY(store_->ListIndexedTasks());
  const std::string agent_id = internal::Trimmed(agent_id_in);
  // A blank id means the Tasks of all Agents.
  if (agent_id.empty()) return all;
  std::vector<CheckedTask> out;
  for (CheckedTask& t : all) {
    if (t.task.agent_id == agent_id) out.push_back(std::move(t));
  }
  return out;
}

base::Result<CheckedTask> Owner::Get(std::string_view task_id) const {
  if (store_ == nullptr) return StoreNotConfigured();
  return store_->Get(base::strings::TrimSpace(task_id));
}

base::Result<Task> Owner::Create(const Draft& draft) {
  if (store_ == nullptr) return StoreNotConfigured();
  // The checks run before the Store is touched, so a refused draft leaves no Task and sends no
  // notice.
  TRY(CheckDraft("", draft));
  TRY(ValidateAgent(draft.agent_id));
  Draft resolved = TRY(ResolveDraft(draft));
  Task task = TRY(store_->Create(resolved));
  // Sent only after the Store has succeeded. An empty run id and no record mark it as a change to
  // the Task itself.
  Publish(Change{profile_id_, task.id, "", std::nullopt});
  return task;
}

base::Result<Task> Owner::Update(std::string_view task_id_in, const Draft& draft) {
  if (store_ == nullptr) return StoreNotConfigured();
  const std::string task_id = internal::Trimmed(task_id_in);
  // Looked up before the draft is checked, so a Task with a queued run reports just that, however
  // bad the draft is.
  std::optional<ActiveRun> active = TRY(store_->ActiveRunFor(task_id));
  if (active) return WithDetail(kErrTaskHasActiveRun, fmt::format("{} is {}", active->id, active->status));
  TRY(CheckDraft(task_id, draft));
  TRY(ValidateAgent(draft.agent_id));
  Draft resolved = TRY(ResolveDraft(draft));
  Task task = TRY(store_->Update(task_id, resolved));
  Publish(Change{profile_id_, task.id, "", std::nullopt});
  return task;
}

base::Error Owner::Delete(std::string_view task_id_in) {
  if (store_ == nullptr) return StoreNotConfigured();
  const std::string task_id = internal::Trimmed(task_id_in);
  TRY(store_->Delete(task_id));
  Publish(Change{profile_id_, task_id, "", std::nullopt});
  return {};
}

base::Result<DeleteImpact> Owner::InspectDelete(std::string_view task_id_in) const {
  if (store_ == nullptr) return StoreNotConfigured();
  const std::string task_id = internal::Trimmed(task_id_in);
  // Comes first so that an id the Store refuses ends here and is never made into a folder path.
  CheckedTask task = TRY(store_->Get(task_id));
  DeleteImpact out;
  out.run_count = static_cast<int64_t>(TRY(store_->ListRunRecords(task_id)).size());
  out.disk_bytes = TRY(DirectorySize(store_->Root() + "/" + task_id));
  out.task = std::move(task.task);
  out.active_run = std::move(task.active_run);
  return out;
}

base::Result<SchedulePreview> Owner::PreviewSchedule(std::string_view task_id_in, const Schedule& schedule) const {
  if (store_ == nullptr) return StoreNotConfigured();
  const std::string task_id = internal::Trimmed(task_id_in);
  fe::List list;
  // Refuses the same schedules as saving does, with the same form errors, which are returned by
  // the next line.
  TRY(CheckSchedule(list, task_id, schedule));
  TRY(list.Err());
  std::optional<Schedule> previous;
  if (!task_id.empty()) previous = TRY(store_->GetDefinition(task_id)).task.schedule;
  // Run again for its value, which CheckSchedule does not hand out. An unchanged schedule keeps
  // its stored next run, while a changed one is counted from now.
  std::optional<Schedule> prepared = TRY(PrepareScheduleForSave(
      schedule, previous, store_->Now(), platform::localtime::Zone::Local(), store_->WeekStartsOn()));
  // A next run of 0 means that preparing gave no schedule.
  return SchedulePreview{prepared ? prepared->next_run_at : 0, PreviewTimezoneName()};
}

base::Result<std::string> Owner::PrepareCreation(std::string_view brief_in) const {
  // Only builds text and does not use the Store, so it also works for an Owner without one.
  const std::string brief = internal::Trimmed(brief_in);
  if (brief.empty()) {
    fe::List list;
    list.Add("brief", text_("Say what the Task should do."));
    return list.Err();
  }
  return fmt::format("{}\n\n{}\n", kTaskRequestLine, brief);
}

}  // namespace domain::tasks
