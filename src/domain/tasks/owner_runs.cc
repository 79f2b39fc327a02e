// The run side of the Tasks Owner: run queries, the on-demand start and cancel, the flush of
// pending chat notices, presentation of Tasks and runs, and the unread marks.

#include <dirent.h>
#include <errno.h>

#include <algorithm>

#include "base/format.h"
#include "base/strings.h"
#include "domain/agents/public/registry.h"
#include "domain/tasks/files.h"
#include "domain/tasks/ids.h"
#include "domain/tasks/input_sources.h"
#include "domain/tasks/owner.h"

namespace domain::tasks {
namespace {

base::Error RunnerNotConfigured() { return base::Error::New("tasks: runner not configured"); }

// The four statuses in which a run has ended. Queued, running and unknown ones give false.
bool Terminal(std::string_view status) {
  return status == kRunSucceeded || status == kRunFailed || status == kRunCanceled || status == kRunSkipped;
}

// Whether a folder shows anything: an entry, or a failure to list other than its absence.
bool OutputFolderHasContent(const std::string& path) {
  if (path.empty()) return false;
  DIR* d = ::opendir(path.c_str());
  // A folder that exists but cannot be opened counts as having content, so its link stays visible.
  // Only a missing folder counts as empty.
  if (d == nullptr) return errno != ENOENT;
  bool any = false;
  for (;;) {
    // readdir returns null both at the end and on failure, and only errno tells them apart. It has
    // to be cleared before each call, or an old value would look like a failure.
    errno = 0;
    struct dirent* e = ::readdir(d);
    if (e == nullptr) {
      if (errno != 0) any = true;
      break;
    }
    std::string_view name = e->d_name;
    // An empty folder still lists these two entries.
    if (name == "." || name == "..") continue;
    any = true;
    break;
  }
  ::closedir(d);
  return any;
}

std::vector<OutputLink> VisibleOutputLinks(const RunRecord& r) {
  std::vector<OutputLink> out;
  for (const OutputLink& link : r.output_links) {
    // A link is hidden only if the run has ended, the link is tracked, it is a folder and nothing
    // is in it. While a run is still going, an empty folder may yet be filled.
    if (Terminal(r.status) && link.tracked && link.kind == "folder" && !OutputFolderHasContent(link.path)) continue;
    out.push_back(link);
  }
  return out;
}

// Takes its own copy, trims the two ids and checks the rest. Status and origin must match exactly,
// so "Queued" is refused, and an empty value means no limit.
base::Result<RunFilter> NormalizeRunFilter(RunFilter f) {
  f.task_id = internal::Trimmed(f.task_id);
  f.agent_id = internal::Trimmed(f.agent_id);
  if (!f.task_id.empty() && !ValidTaskID(f.task_id)) return kErrInvalidTaskID;
  if (!f.status.empty() && !IsKnownRunStatus(f.status)) {
    return base::Errorf("tasks: invalid task run status filter {}", base::Quote(f.status));
  }
  if (!f.origin.empty() && f.origin != kOriginOnDemand && f.origin != kOriginScheduled) {
    return base::Errorf("tasks: invalid task run origin filter {}", base::Quote(f.origin));
  }
  return f;
}

}  // namespace

// ---- queries ----

base::Result<std::vector<RunRecord>> Owner::ListRuns(const RunFilter& filter_in) const {
  if (store_ == nullptr) return StoreNotConfigured();
  // The group, unread and search_text parts are not resolved on this path. ListRunsPage is the
  // query that does so.
  RunFilter filter = TRY(NormalizeRunFilter(filter_in));
  std::vector<RunRecord> records = TRY(store_->ListRunRecords(filter.task_id));
  std::vector<RunRecord> out;
  for (RunRecord& r : records) {
    if (MetadataForRun(r).Matches(filter)) out.push_back(std::move(r));
  }
  return out;
}

base::Result<RunFilter> Owner::ResolveRunFilter(RunFilter f) const {
  // Turns the parts of a filter that need Tasks, Agents or unread marks into plain ids and times
  // for the Store. It uses store_ without a check, so the caller must have made one.
  if (f.group) {
    std::map<std::string, TaskGroup> groups = TRY(store_->ListGroups());
    std::vector<CheckedTask> tasks = TRY(store_->ListDefinitions());
    std::set<std::string> ids;
    for (const CheckedTask& t : tasks) {
      // A Task whose Group no longer exists counts as ungrouped. Filtering by an empty Group
      // therefore finds it together with the Tasks that never had one.
      std::string effective = groups.contains(t.task.group_id) ? t.task.group_id : std::string();
      if (effective == *f.group) ids.insert(t.task.id);
    }
    f.task_ids = std::move(ids);
  }
  if (f.unread) UnreadFilter(f);
  std::string search = internal::Lower(base::strings::TrimSpace(f.search_text));
  if (!search.empty()) {
    f.search = search;
    // Called with no ids, this gives just the Agents that are known. Their names are matched here,
    // so " FINCH " finds the runs of an Agent called "Scout Finch".
    std::map<std::string, AgentPresentation> agents = TRY(PresentAgents({}));
    for (const auto& [id, a] : agents) {
      if (internal::Lower(a.name).find(search) != std::string::npos) f.search_agent_ids.insert(id);
    }
  }
  return f;
}

base::Result<RunPage> Owner::ListRunsPage(int64_t offset, int64_t limit, const RunFilter& filter_in) const {
  if (store_ == nullptr) return StoreNotConfigured();
  // The order matters: ids are trimmed and checked first, then the filter is resolved, and the
  // Store cuts the page from the result.
  RunFilter filter = TRY(NormalizeRunFilter(filter_in));
  filter = TRY(ResolveRunFilter(std::move(filter)));
  return store_->ListRunPage(offset, limit, filter);
}

base::Result<RunRecord> Owner::GetRun(std::string_view task_id, std::string_view run_id) const {
  if (store_ == nullptr) return StoreNotConfigured();
  return store_->GetRunRecord(base::strings::TrimSpace(task_id), base::strings::TrimSpace(run_id));
}

base::Result<std::vector<AgentActiveRun>> Owner::ActiveRunsForAgent(std::string_view agent_id) const {
  if (store_ == nullptr) return StoreNotConfigured();
  return store_->ActiveRunsForAgent(agent_id);
}

// ---- starting, cancelling, flushing ----

base::Result<RunStart> Owner::StartOnDemand(const base::Context& ctx, std::string_view task_id_in) {
  // Starts a run, or answers with the one that is already active. Both the broken definition and
  // the missing Agent are caught through PresentTask, so a start is refused for the reasons a page
  // shows.
  if (!runner_) return RunnerNotConfigured();
  const std::string task_id = internal::Trimmed(task_id_in);
  CheckedTask task = TRY(Get(task_id));
  TaskPresentation p = TRY(PresentTask(task));
  // Disabled is tested first, so a Task that is both disabled and degraded reports the disabled
  // reason.
  if (p.disabled) return base::Error::New("tasks: task is disabled: " + p.disabled_reason);
  if (p.degraded) return base::Errorf("tasks: task is degraded: {}", p.degraded_reason);
  base::Result<RunRecord> started = runner_->RunOnDemand(ctx, task_id);
  if (started.ok()) return RunStart{std::move(started).value(), false, false};
  // Only an active run is turned into a result. Other errors from the Runner go back as they are.
  const ActiveRunError* active = base::As<ActiveRunError>(started.error());
  if (active == nullptr) return started.error();
  base::Result<RunRecord> existing = GetRun(task_id, active->active_run().id);
  // If the active run cannot be read, the Runner's own error is returned, since it says why the
  // start was refused.
  if (!existing.ok()) return started.error();
  // No run was started, but this notice carries the current record of the active one to listeners.
  Publish(Change{profile_id_, task_id, existing->id, *existing});
  return RunStart{std::move(existing).value(), true, true};
}

base::Result<RunRecord> Owner::Cancel(std::string_view task_id, std::string_view run_id) {
  if (!runner_) return RunnerNotConfigured();
  return runner_->CancelRun(task_id, run_id);
}

base::Partial<std::vector<RunRecord>> Owner::FlushPendingChatReplies(const base::Context& ctx,
                                                                     std::string_view agent_id,
                                                                     std::string_view stream) {
  // Without a Runner the answer is an empty list and no error, unlike starting and cancelling,
  // which report it.
  if (!runner_) return {};
  return runner_->FlushPendingChatReplies(ctx, agent_id, stream);
}

// ---- presentation ----

base::Result<std::map<std::string, Owner::AgentPresentation>> Owner::PresentAgents(
    const std::vector<std::string>& ids) const {
  // Keys are trimmed ids, except that a blank id keeps its raw form. PresentTasks and PresentRuns
  // repeat this rule when they look an Agent up.
  std::map<std::string, AgentPresentation> out;
  auto name_of = [](const agents::Agent& a) { return a.name.empty() ? a.id : a.name; };
  const integrity::Report healthy{std::string(integrity::kStatusHealthy), {}};
  if (profile_id_.empty()) {
    // The Profile that lives in the application home: its Agent folders, broken ones too.
    std::vector<agents::Checked> scanned = TRY(agents::Scan());
    // Fills in broken Agents with their report. The registry loop that follows overwrites those it
    // also lists, as healthy.
    for (const agents::Checked& c : scanned) out[c.agent.id] = {name_of(c.agent), c.report, true};
  }
  if (registry_) {
    std::vector<agents::Agent> listed = TRY(registry_->List());
    for (const agents::Agent& a : listed) out[a.id] = {name_of(a), healthy, true};
  }
  for (const std::string& raw : ids) {
    const std::string id = internal::Trimmed(raw);
    if (id.empty()) {
      out.emplace(raw, AgentPresentation{"", healthy, false});
      continue;
    }
    if (out.contains(id)) continue;
    // With no registry, an id that is not in the map yet is treated as not found.
    base::Result<agents::Agent> got =
        registry_ ? registry_->Get(id) : base::Result<agents::Agent>(base::Error(kErrNotFound));
    if (got.ok()) {
      out[id] = {name_of(*got), healthy, true};
    } else {
      // A missing Agent is shown by its id and marked broken, with found set to false.
      // PresentTasks needs that flag to tell it from an Agent that exists but is broken.
      out[id] = {id, {std::string(integrity::kStatusBroken), {"owning agent missing"}}, false};
    }
  }
  return out;
}

base::Result<TaskPresentation> Owner::PresentTask(const CheckedTask& task) const {
  std::vector<TaskPresentation> out = TRY(PresentTasks({task}));
  // PresentTasks gives one entry for each Task passed in, so front() has something to return.
  return std::move(out.front());
}

base::Result<std::vector<TaskPresentation>> Owner::PresentTasks(const std::vector<CheckedTask>& tasks) const {
  // Names are counted over all Tasks and not just those passed in. Otherwise a single Task would
  // not show that another one shares its name.
  std::vector<CheckedTask> all = TRY(List(""));
  std::map<std::string, int> names;
  for (const CheckedTask& t : all) {
    if (!t.task.name.empty()) ++names[t.task.name];
  }
  std::vector<std::string> ids;
  ids.reserve(tasks.size());
  for (const CheckedTask& t : tasks) ids.push_back(t.task.agent_id);
  std::map<std::string, AgentPresentation> agents = TRY(PresentAgents(ids));
  std::vector<TaskPresentation> out;
  out.reserve(tasks.size());
  for (const CheckedTask& t : tasks) {
    TaskPresentation p;
    p.item = t;
    p.owner_integrity = {std::string(integrity::kStatusHealthy), {}};
    std::vector<std::string> degraded;
    auto dup = names.find(t.task.name);
    // The count includes the Task itself, so only 2 or more is a duplicate. Letter case counts,
    // and "twin" beside "Twin" is fine.
    if (!t.task.name.empty() && dup != names.end() && dup->second > 1) {
      degraded.push_back(text_.Printf(
          "This Task cannot run because another Task in this Profile is also named %q. Rename one of them so every "
          "Task name is unique.",
          {std::string_view(t.task.name)}));
    }
    std::vector<InputSourceProblem> problems = InspectInputSources(t.task.input_sources);
    if (problems.size() == 1) {
      degraded.push_back(
          text_("This Task cannot run because 1 input source is unavailable. Remove or replace the highlighted "
                "source, then save the Task."));
    } else if (problems.size() > 1) {
      degraded.push_back(
          text_.Printf("This Task cannot run because %d input sources are unavailable. Remove or replace the "
                       "highlighted sources, then save the Task.",
                       {static_cast<int64_t>(problems.size())}));
    }
    if (!degraded.empty()) {
      p.degraded = true;
      // Reasons keep the order in which they were found, the duplicate name before the input
      // sources, and are joined into one text.
      p.degraded_reason = internal::JoinReasons(degraded, " ");
    }
    // Set before the Agent is looked at, whose reason replaces this one. A broken definition with
    // a missing Agent shows only "Owning agent is missing".
    if (t.report.IsBroken()) {
      p.disabled = true;
      p.disabled_reason = "Task definition is broken: " + internal::JoinReasons(t.report.reasons, "; ");
    }
    if (!t.task.agent_id.empty()) {
      // at() throws for an unknown key. It finds one here because PresentAgents was given these
      // same ids and adds an entry for each.
      const AgentPresentation& a =
          agents.at(internal::Trimmed(t.task.agent_id).empty() ? t.task.agent_id : internal::Trimmed(t.task.agent_id));
      p.agent_name = a.name;
      p.owner_integrity = a.integrity;
      if (a.found && a.integrity.IsBroken()) {
        p.disabled = true;
        p.disabled_reason = "Agent is broken: " + internal::JoinReasons(a.integrity.reasons, "; ");
      } else if (!a.found) {
        p.disabled = true;
        p.disabled_reason = "Owning agent is missing";
      }
    }
    out.push_back(std::move(p));
  }
  return out;
}

base::Result<RunPresentation> Owner::PresentRun(const RunRecord& record) const {
  std::vector<RunPresentation> out = TRY(PresentRuns({record}));
  return std::move(out.front());
}

base::Result<std::vector<RunPresentation>> Owner::PresentRuns(const std::vector<RunRecord>& records) const {
  std::vector<std::string> ids;
  ids.reserve(records.size());
  for (const RunRecord& r : records) ids.push_back(r.agent_id);
  std::map<std::string, AgentPresentation> agents = TRY(PresentAgents(ids));
  std::vector<RunPresentation> out;
  out.reserve(records.size());
  for (const RunRecord& r : records) {
    const std::string id = internal::Trimmed(r.agent_id);
    // Uses the same key rule as PresentAgents: the trimmed id, or the raw one when trimming leaves
    // nothing.
    auto it = agents.find(id.empty() ? r.agent_id : id);
    RunPresentation p;
    p.agent_name = it != agents.end() ? it->second.name : std::string();
    // Only this list is filtered. The copy in p.record keeps all its links.
    p.output_links = VisibleOutputLinks(r);
    p.unread = RunUnread(r);
    p.record = r;
    out.push_back(std::move(p));
  }
  return out;
}

// ---- unread marks ----

bool Owner::RunUnread(const RunRecord& record) const {
  base::MutexLock lock(reads_mu_);
  // Runs from before launched_at_ count as read. The opened ids are kept in memory, so a new Owner
  // starts with none of them.
  return record.created_at >= launched_at_ && !opened_.contains(record.id);
}

void Owner::MarkRunRead(std::string_view task_id_in, std::string_view run_id_in) {
  const std::string task_id = internal::Trimmed(task_id_in);
  const std::string run_id = internal::Trimmed(run_id_in);
  bool added = false;
  {
    // The inner block releases the lock before Publish, so a listener that calls RunUnread does
    // not meet a lock this call still holds.
    base::MutexLock lock(reads_mu_);
    // insert reports whether the id was new. Marking the same run again sends no second notice.
    added = opened_.insert(run_id).second;
  }
  if (added) Publish(Change{profile_id_, task_id, run_id, std::nullopt});
}

void Owner::UnreadFilter(RunFilter& filter) const {
  base::MutexLock lock(reads_mu_);
  // The same rule as RunUnread, put as a lower time bound and a set of ids to leave out. Change
  // both together, or a list and its marks will disagree.
  filter.from_ms = launched_at_;
  filter.excluded.insert(opened_.begin(), opened_.end());
}

}  // namespace domain::tasks
