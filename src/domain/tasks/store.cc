/*
 * Keeps each task as a task.json in its own folder under the profile's tasks root, and reads it
 * back with a health report. Reading turns bad content into a broken or degraded report rather
 * than an error, so a damaged task can still be listed and updated. Writing starts from a Draft
 * that NormalizeDraft has trimmed and checked. Create, Update, Delete and SaveScheduleState hold
 * definitions_mu_ from their checks until the change is on disk, so two writers on one Store
 * cannot interleave. Delete also takes run_index_mu_, and takes it second.
 */
#include "domain/tasks/store.h"

#include <errno.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "base/format.h"
#include "base/strings.h"
#include "domain/agents/public/knobs.h"
#include "domain/agents/public/preload/levels.h"
#include "domain/tasks/files.h"
#include "domain/tasks/ids.h"
#include "domain/tasks/schedule.h"
#include "platform/filestore/filestore.h"

namespace domain::tasks {
namespace {

using internal::Exists;

// Matches the level exactly. Both reading and NormalizeDraft replace an empty level with "none"
// before asking, so "none" has to stay in kLevels or tasks relying on that default would be
// reported broken or refused.
bool KnownPreloadLevel(std::string_view level) {
  const auto& levels = agents::preload::kLevels;
  return std::find(levels.begin(), levels.end(), level) != levels.end();
}

// A name of only spaces sorts by id, as does a task whose file could not be read, because its name
// is empty. Trimming serves only the blank test: a name with a leading space keeps it in the key.
std::string SortKey(const Task& task) {
  bool blank = base::strings::TrimSpace(task.name).empty();
  return internal::Lower(blank ? task.id : task.name);
}

// The stored fields a normalised Draft gives; modes, group and times are the caller's.
Task TaskFromDraft(const std::string& profile_id, std::string id, const Draft& d, std::optional<Schedule> schedule) {
  Task task;
  task.profile_id = profile_id;
  task.id = std::move(id);
  task.name = d.name;
  task.agent_id = d.agent_id;
  task.prompt = d.prompt;
  task.context_preload = d.context_preload;
  task.input_sources = d.input_sources;
  task.output_destination = d.output_destination;
  task.schedule_enabled = d.schedule_enabled;
  // Takes the separately passed schedule, not d.schedule: callers first run the draft's one
  // through PrepareScheduleForSave.
  task.schedule = std::move(schedule);
  task.post_final_reply_to_chat = d.post_final_reply_to_chat;
  return task;
}

}  // namespace

namespace internal {

std::string JoinReasons(const std::vector<std::string>& reasons, std::string_view sep) {
  std::string out;
  for (const std::string& r : reasons) {
    // The separator depends on text already collected, not on position, so {"a", "b"} with "; "
    // gives "a; b", while empty reasons at the front add no separator.
    if (!out.empty()) out += sep;
    out += r;
  }
  return out;
}

// The three texts are used differently: required is a whole message, unsupported gets the quoted
// path appended, and resolve is the context wrapped around a lower-level error. Steps run in
// order: reject, expand home, prefix the working directory, clean.
base::Result<std::string> AbsoluteTaskPath(const std::string& path, const PathTexts& texts) {
  if (path.empty()) return base::Error::New(std::string(texts.required));
  // The C library would read a path with a NUL byte only up to it: another path.
  if (path.find('\0') != std::string::npos) {
    return base::Wrap(base::Error::New("path contains a NUL byte"), texts.resolve);
  }
  std::string p = path;
  if (p == "~" || p.starts_with("~/")) {
    const char* home = ::getenv("HOME");
    if (home == nullptr || *home == '\0') {
      return base::Wrap(base::Error::New("$HOME is not defined"), "tasks: resolve home directory");
    }
    // With HOME=/home/a, "~/x" joins "/home/a" and "x". A bare "~" needs its own branch because
    // substr(2) on a one-character view throws.
    p = p == "~" ? std::string(home) : platform::paths::Join({home, std::string_view(p).substr(2)});
  } else if (p[0] == '~') {
    // Another user's home, such as "~bob/x", is refused instead of being taken as a relative
    // folder called "~bob".
    return base::Errorf("{} {}", texts.unsupported, base::Quote(p));
  }
  // p cannot be empty here, since both the input and HOME were checked. A relative HOME also lands
  // in this branch: from /srv, "in/x" becomes "/srv/in/x". A working directory too long for the
  // buffer makes getcwd fail, and that is returned as an error.
  if (p[0] != '/') {
    char buf[4096];
    if (::getcwd(buf, sizeof buf) == nullptr) return base::Wrap(base::Errno("getwd", errno), texts.resolve);
    p = std::string(buf) + "/" + p;
  }
  return platform::paths::Clean(p);
}

base::Result<std::string> NormalizeFolderPath(const std::string& path) {
  return AbsoluteTaskPath(path, {"tasks: output destination path required",
                                 "tasks: unsupported home-relative output path", "tasks: resolve output destination"});
}

}  // namespace internal

// Members initialise in the order the class declares them, not the order written here. files_ must
// therefore come before root_, and clock_ before hooks_, because hooks_ moves the hooks parameter
// away.
Store::Store(std::string profile_id, platform::paths::ProfileRoot files, StoreHooks hooks)
    : profile_id_(std::move(profile_id)),
      files_(std::move(files)),
      root_(files_.TasksRoot()),
      clock_(hooks.clock != nullptr ? *hooks.clock : base::RealClock()),
      hooks_(std::move(hooks)) {
  // The default clock hook captures this, so the Store must stay at one address for its lifetime;
  // NewProfileStore builds it on the heap. The defaults below fill only hooks left unset, so later
  // code calls them without a null test.
  if (!hooks_.now) hooks_.now = [this] { return clock_.NowUnixMilli(); };
  if (!hooks_.id_fn) hooks_.id_fn = RandomTaskID;
  if (!hooks_.run_id_fn) hooks_.run_id_fn = RandomRunID;
  if (!hooks_.read_run_file) hooks_.read_run_file = ReadRunFile;
  if (!hooks_.read_run_index_file) hooks_.read_run_index_file = ReadRunIndexFile;
  if (!hooks_.visit_run_directory) hooks_.visit_run_directory = VisitTaskDirectory;
  if (!hooks_.week_starts_on) hooks_.week_starts_on = [] { return 1; };
}

base::Result<std::unique_ptr<Store>> NewProfileStore(std::string_view profile_id, std::string_view root,
                                                     StoreHooks hooks) {
  platform::paths::ProfileRoot files = TRY(platform::paths::NewProfileRoot(root));
  return std::make_unique<Store>(std::string(profile_id), std::move(files), std::move(hooks));
}

// The id goes into the path unchecked. Callers taking an id from outside run ValidTaskID first,
// and new code using these helpers must do the same.
std::string Store::TaskDir(std::string_view id) const { return root_ + "/" + std::string(id); }
std::string Store::TaskPath(std::string_view id) const { return TaskDir(id) + "/task.json"; }
std::string Store::RunsDir(std::string_view id) const { return TaskDir(id) + "/runs"; }
int64_t Store::Now() const { return hooks_.now(); }

void Store::SetWeekStartsOnFunc(std::function<int()> fn) {
  // An empty function restores the default, so WeekStartsOn can call the hook without testing it.
  hooks_.week_starts_on = fn ? std::move(fn) : [] { return 1; };
}

int Store::WeekStartsOn() const { return NormalizeWeekStartsOn(hooks_.week_starts_on()); }

base::Result<std::string> Store::AgentOutputDir(std::string_view agent_id) const {
  return files_.AgentOutputDir(agent_id);
}

// ---- Reading ----

base::Result<CheckedTask> Store::ReadTaskWithRuns(const std::string& task_id, const RunsSummaryFn& runs) const {
  CheckedTask out;
  out.task.profile_id = profile_id_;
  out.task.id = task_id;
  out.report = {std::string(integrity::kStatusHealthy), {}};
  // On a missing or unreadable file the result carries just the profile and folder id, and runs is
  // not called, so active_run stays empty. The two reasons differ so that a folder without a
  // task.json can be told from a damaged one.
  base::Result<Task> read = internal::ReadRecord<Task>(TaskPath(task_id));
  if (!read.ok()) {
    out.report.status = integrity::kStatusBroken;
    out.report.reasons = {base::Is(read.error(), base::kErrNotExist)
                              ? std::string("task.json missing")
                              : fmt::format("task.json unreadable: {}", read.error())};
    return out;
  }
  Task task = std::move(read).value();
  std::vector<std::string> broken;
  // An absent id is filled in before the comparison below, so only a different id counts as a
  // mismatch.
  if (task.id.empty()) task.id = task_id;
  task.profile_id = profile_id_;
  // An invalid group is dropped silently: the task reads as ungrouped and is not marked broken.
  if (!task.group_id.empty() && !ValidTaskGroupID(task.group_id)) task.group_id.clear();
  if (task.context_preload.empty()) task.context_preload = "none";
  if (task.output_destination.kind.empty()) task.output_destination.kind = kOutputDefault;
  // A schedule stored while scheduling is off is discarded on read, so it can neither break the
  // task nor reach callers.
  if (!task.schedule_enabled) {
    task.schedule.reset();
  } else if (task.schedule) {
    base::Result<Schedule> normalized = NormalizeScheduleForRead(*task.schedule);
    if (normalized.ok()) {
      task.schedule = std::move(normalized).value();
    } else {
      broken.push_back(normalized.error().Message());
    }
  } else {
    broken.push_back("task schedule enabled but schedule missing");
  }
  if (task.id != task_id) {
    broken.push_back(fmt::format("task id {} does not match directory {}", base::Quote(task.id), base::Quote(task_id)));
    // The folder name wins. A file saying "a" inside folder "b" is reported broken but returned as
    // "b", so later paths built from the task lead back to the same folder.
    task.id = task_id;
  }
  if (task.name.empty()) broken.push_back("task name missing");
  if (task.agent_id.empty()) broken.push_back("task agent missing");
  if (task.prompt.empty()) broken.push_back("task prompt missing");
  if (!KnownPreloadLevel(task.context_preload)) {
    broken.push_back(fmt::format("task context preload {} is invalid", base::Quote(task.context_preload)));
  }
  // The sole step that can make this method return an error; every definition problem becomes a
  // reason instead. The caller's function thus decides whether a failed run scan is fatal.
  RunsSummary summary = TRY(runs(task_id));
  out.task = std::move(task);
  // Broken outranks degraded: when both apply, the run problems are left out of the report. The
  // active run is passed on in either case.
  if (!broken.empty()) {
    out.report = {std::string(integrity::kStatusBroken), std::move(broken)};
  } else if (!summary.problems.empty()) {
    out.report = {std::string(integrity::kStatusDegraded), std::move(summary.problems)};
  }
  out.active_run = std::move(summary.active_run);
  return out;
}

// Turns a failed scan into a problem on that one task, leaving it degraded, so a single unreadable
// runs folder does not fail the whole list. Get passes the same error on to its caller.
CheckedTask Store::ReadListedTask(const std::string& task_id) const {
  base::Result<CheckedTask> read =
      ReadTaskWithRuns(task_id, [this](const std::string& id) -> base::Result<RunsSummary> {
        base::Result<RunsSummary> scan = ScanRuns(id);
        if (scan.ok()) return scan;
        return RunsSummary{std::nullopt, {scan.error().Message()}};
      });
  return std::move(read).value();  // the summary above never fails
}

base::Result<std::vector<CheckedTask>> Store::ListTasks(const TaskReader& reader) const {
  base::Result<std::vector<platform::filestore::DirEntry>> entries = platform::filestore::ReadDir(root_);
  if (!entries.ok()) {
    // A tasks root that does not exist yet is an empty list; other failures to read it are errors.
    if (base::Is(entries.error(), base::kErrNotExist)) return std::vector<CheckedTask>();
    return base::Wrap(entries.error(), "tasks: list");
  }
  std::vector<std::pair<std::string, CheckedTask>> keyed;
  for (const auto& entry : *entries) {
    if (!entry.is_dir) continue;
    CheckedTask checked;
    if (ValidTaskID(entry.name)) {
      checked = TRY(reader(entry.name));
    } else {
      // A badly named folder is still shown, as broken, but its name is never handed to the
      // reader.
      checked.task.id = entry.name;
      checked.report = {std::string(integrity::kStatusBroken),
                        {fmt::format("task directory name {} is not a valid task id", base::Quote(entry.name))}};
    }
    std::string key = SortKey(checked.task);
    keyed.emplace_back(std::move(key), std::move(checked));
  }
  // Equal keys fall back to the id, giving the same order on each call whatever order the
  // directory yields. Such ties can occur because name uniqueness compares unfolded text.
  std::sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
    if (a.first != b.first) return a.first < b.first;
    return a.second.task.id < b.second.task.id;
  });
  std::vector<CheckedTask> out;
  out.reserve(keyed.size());
  for (auto& [key, checked] : keyed) out.push_back(std::move(checked));
  return out;
}

// Only a real folder is a Task, as in the listing: a link or a plain file in its place is none.
base::Error Store::CheckTaskFolder(std::string_view task_id) const {
  std::string dir = TaskDir(task_id);
  struct stat st {};
  // lstat looks at the link itself; stat would follow it and accept a link to a folder.
  if (::lstat(dir.c_str(), &st) != 0) {
    if (errno == ENOENT) return WithDetail(kErrNotFound, task_id);
    return base::Errno("lstat", dir, errno);
  }
  if (!S_ISDIR(st.st_mode)) return WithDetail(kErrNotFound, task_id);
  return {};
}

base::Result<CheckedTask> Store::Get(std::string_view task_id) const {
  if (!ValidTaskID(task_id)) return kErrInvalidTaskID;
  TRY(CheckTaskFolder(task_id));
  return ReadTaskWithRuns(std::string(task_id), [this](const std::string& id) { return ScanRuns(id); });
}

base::Result<std::vector<CheckedTask>> Store::List() const {
  return ListTasks([this](const std::string& id) -> base::Result<CheckedTask> { return ReadListedTask(id); });
}

// ---- Writing ----

base::Error Store::WriteTask(const Task& task) const {
  std::string dir = TaskDir(task.id);
  TRY_WRAP(platform::filestore::MkdirAll(dir, 0755), "tasks: mkdir task");
  TRY_WRAP(platform::filestore::WriteJSONFile(dir + "/task.json", task, 0644), "tasks: write task.json");
  return {};
}

// Compares exactly, so the name must already be trimmed by NormalizeDraft. leave_out lets Update
// keep a task's own name; Create passes "". The answer holds only while definitions_mu_ stays
// locked through the write.
base::Error Store::RequireUniqueTaskName(std::string_view name, std::string_view leave_out) const {
  std::vector<CheckedTask> tasks = TRY(ListDefinitions());
  for (const CheckedTask& t : tasks) {
    if (t.task.id == leave_out) continue;
    if (t.task.name == name) return WithDetail(kErrDuplicateTaskName, base::Quote(name));
  }
  return {};
}

base::Result<Draft> Store::NormalizeDraft(const Draft& in) const {
  Draft d = in;
  d.name = std::string(base::strings::TrimSpace(d.name));
  d.agent_id = std::string(base::strings::TrimSpace(d.agent_id));
  d.prompt = std::string(base::strings::TrimSpace(d.prompt));
  d.context_preload = std::string(base::strings::TrimSpace(d.context_preload));
  if (d.name.empty()) return base::Error::New("tasks: task name required");
  if (d.agent_id.empty()) return base::Error::New("tasks: task agent required");
  if (d.prompt.empty()) return base::Error::New("tasks: task prompt required");
  if (d.context_preload.empty()) d.context_preload = "none";
  if (!KnownPreloadLevel(d.context_preload)) {
    return base::Errorf("tasks: invalid context preload {}", base::Quote(d.context_preload));
  }
  std::vector<InputSource> sources;
  for (const InputSource& s : in.input_sources) {
    // A row with neither kind nor path is skipped as unfilled. A row with just one of them is an
    // error.
    if (s.kind.empty() && s.path.empty()) continue;
    if (s.kind != kInputFile && s.kind != kInputFolder) {
      return base::Errorf("tasks: invalid input source kind {}", base::Quote(s.kind));
    }
    if (s.path.empty()) return base::Error::New("tasks: input source path required");
    sources.push_back(s);
  }
  d.input_sources = std::move(sources);
  if (d.output_destination.kind.empty()) d.output_destination.kind = kOutputDefault;
  if (d.output_destination.kind == kOutputDefault) {
    // Clearing the path keeps a folder chosen earlier from lingering in a task that now uses the
    // default.
    d.output_destination.path.clear();
  } else if (d.output_destination.kind == kOutputFolder) {
    d.output_destination.path = TRY(internal::NormalizeFolderPath(d.output_destination.path));
  } else {
    return base::Errorf("tasks: invalid output destination kind {}", base::Quote(d.output_destination.kind));
  }
  if (d.schedule_enabled) {
    if (!d.schedule) return base::Error::New("tasks: schedule required when schedule is enabled");
    d.schedule = TRY(NormalizeScheduleConfig(*d.schedule));
  } else {
    d.schedule.reset();
  }
  return d;
}

base::Result<Task> Store::Create(const Draft& draft) {
  Draft d = TRY(NormalizeDraft(draft));
  base::MutexLock lock(definitions_mu_);
  TRY(RequireUniqueTaskName(d.name, ""));
  TRY_WRAP(platform::filestore::MkdirAll(root_, 0755), "tasks: mkdir root");
  std::string id;
  // Tries up to 20 ids and stops at the first whose folder does not exist. A malformed id or a
  // failing id_fn ends Create at once, without another draw.
  for (int draw = 0; draw < 20 && id.empty(); ++draw) {
    std::string candidate = TRY(hooks_.id_fn());
    if (!ValidTaskID(candidate)) return WithDetail(kErrInvalidTaskID, "generated " + base::Quote(candidate));
    if (!TRY(Exists(TaskDir(candidate)))) id = std::move(candidate);
  }
  if (id.empty()) return base::Error::New("tasks: could not allocate task id");
  // One reading of the clock serves the schedule and both timestamps, so a new task has created_at
  // equal to updated_at.
  int64_t now = Now();
  std::optional<Schedule> schedule =
      TRY(PrepareScheduleForSave(d.schedule, std::nullopt, now, Zone::Local(), WeekStartsOn()));
  Task task = TaskFromDraft(profile_id_, id, d, std::move(schedule));
  task.created_at = task.updated_at = now;
  task.permission_modes = TRY_WRAP(
      agents::CleanPermissionModes(d.permission_modes.value_or(std::map<std::string, std::string>{}), {}), "tasks");
  // Comes after every check that can fail, so a rejected draft leaves no task folder behind. From
  // here on the task exists, which is why a placement failure is not returned.
  TRY(WriteTask(task));
  // A new Task is the first entry at the top level; when that fails it takes its fallback place.
  (void)PlaceFirstLocked(kDirectoryTask, task.id, "");
  return task;
}

base::Result<Task> Store::Update(std::string_view task_id, const Draft& draft) {
  if (!ValidTaskID(task_id)) return kErrInvalidTaskID;
  base::MutexLock lock(definitions_mu_);
  TRY(RequireNoActiveRun(task_id));
  // Get succeeds for a broken task, so Update can repair one by writing a full draft over it. Only
  // the group, creation time, old schedule and permission modes are taken from what was read.
  CheckedTask current = TRY(Get(task_id));
  Draft d = TRY(NormalizeDraft(draft));
  TRY(RequireUniqueTaskName(d.name, task_id));
  // A creation time of 0, as when task.json could not be read, is replaced with the current time.
  int64_t created = current.task.created_at != 0 ? current.task.created_at : Now();
  int64_t now = Now();
  std::optional<Schedule> schedule =
      TRY(PrepareScheduleForSave(d.schedule, current.task.schedule, now, Zone::Local(), WeekStartsOn()));
  Task task = TaskFromDraft(profile_id_, std::string(task_id), d, std::move(schedule));
  task.group_id = current.task.group_id;
  task.created_at = created;
  task.updated_at = now;
  // Absent modes mean "leave unchanged"; a present map, even an empty one, goes through
  // CleanPermissionModes together with the current modes.
  if (d.permission_modes) {
    task.permission_modes =
        TRY_WRAP(agents::CleanPermissionModes(*d.permission_modes, current.task.permission_modes), "tasks");
  } else {
    task.permission_modes = current.task.permission_modes;
  }
  TRY(WriteTask(task));
  return task;
}

base::Error Store::Delete(std::string_view task_id) {
  if (!ValidTaskID(task_id)) return kErrInvalidTaskID;
  base::MutexLock lock(definitions_mu_);
  // remove_all reports no error for a path that does not exist, so without this check deleting an
  // unknown task would appear to succeed.
  TRY(CheckTaskFolder(task_id));
  TRY(RequireNoActiveRun(task_id));
  {
    base::MutexLock index_lock(run_index_mu_);
    std::error_code ec;
    std::filesystem::remove_all(TaskDir(task_id), ec);
    // Returning here keeps the run index and the order entry, though part of the folder may
    // already be gone. The index is dropped only after the whole folder is removed, under the same
    // lock.
    if (ec) return base::Errorf("tasks: delete {}: {}", task_id, ec.message());
    RemoveTaskRunIndex(std::string(task_id));
  }
  // Best effort: a stale order entry is dropped at the next whole rewrite anyway.
  (void)ForgetTaskLocked(task_id);
  return {};
}

base::Result<Task> Store::SaveScheduleState(std::string_view task_id, const Schedule& from, const Schedule& state) {
  if (!ValidTaskID(task_id)) return kErrInvalidTaskID;
  base::MutexLock lock(definitions_mu_);
  // The definition only: a pass saves every scheduled Task, and its run records do not count.
  TRY(CheckTaskFolder(task_id));
  CheckedTask current = TRY(ReadTaskWithRuns(
      std::string(task_id), [](const std::string&) -> base::Result<RunsSummary> { return RunsSummary{}; }));
  if (current.report.IsBroken()) {
    return base::Errorf("tasks: task definition is broken: {}", internal::JoinReasons(current.report.reasons, "; "));
  }
  // Runs before the comparison below, so an invalid state is an error even when it would have been
  // discarded.
  Schedule normalized = TRY(NormalizeScheduleForRead(state));
  const std::optional<Schedule>& stored = current.task.schedule;
  // The pass computed its state from `from`: a schedule changed, re-anchored or switched off
  // since then is the user's, and keeps what they saved.
  if (!current.task.schedule_enabled || !stored || !SameScheduleRecurrence(*stored, from) ||
      stored->anchor_at != from.anchor_at) {
    // Not an error: the caller gets the stored task and must go on from that. If the pass began
    // with anchor_at 1000 and the user has since saved 2000, the computed state is dropped and
    // 2000 stays.
    return current.task;
  }
  // Only the schedule changes. updated_at keeps its value, so a pass does not look like an edit.
  Task task = current.task;
  task.schedule = std::move(normalized);
  TRY(WriteTask(task));
  return task;
}

}  // namespace domain::tasks
