#pragma once
// The Task store of one Profile: Task definitions (tasks/<task id>/task.json), their run
// records (tasks/<task id>/runs/<run id>.json) and the in-memory run index that pages, filters
// and orders runs without opening their files, kept in step with the disk by a background
// maintenance pass.
//
//   std::unique_ptr<Store> store = TRY(NewProfileStore(profile_id, root));
//   Task task = TRY(store->Create(draft));
//   TRY(store->SaveRunRecord(record));
//   RunPage page = TRY(store->ListRunPage(0, 50, filter));
//
// task.json is the only copy of a definition: every read goes to disk, and a damaged Task is
// listed with an integrity report instead of being hidden. Files are written whole and
// atomically, and read only when they are regular files of bounded size, without following
// a final link and without blocking.
//
// Locks, in this order: definitions_mu_ before run_index_mu_; run_index_maintenance_mu_
// before run_index_mu_.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "base/sync.h"
#include "base/thread.h"
#include "domain/tasks/errors.h"
#include "domain/tasks/groups.h"
#include "domain/tasks/records.h"
#include "platform/paths/paths.h"

namespace domain::tasks {

// The largest task.json or run record the store reads; a larger file is unreadable.
inline constexpr int64_t kMaxRecordFileBytes = 16 << 20;

// One entry of a folder; `is_dir` does not follow a link.
struct FolderEntry {
  std::string name;
  bool is_dir = false;
};
using VisitFn = std::function<base::Error(const FolderEntry&)>;

struct RunIndexFile {
  RunRecord record;
  std::string digest;  // SHA-256 of the bytes read, hex; empty when nothing was read
  base::Error error;
};

// The injectable parts of a Store; each left empty takes the default.
struct StoreHooks {
  base::Clock* clock = nullptr;                          // RealClock(); timers of the maintenance loop
  std::function<int64_t()> now;                          // Unix ms; the clock's
  std::function<base::Result<std::string>()> id_fn;      // RandomTaskID
  std::function<base::Result<std::string>()> run_id_fn;  // RandomRunID
  std::function<base::Result<RunRecord>(const std::string& path)> read_run_file;           // ReadRunFile
  std::function<RunIndexFile(const std::string& path)> read_run_index_file;                // ReadRunIndexFile
  std::function<base::Error(const std::string& dir, const VisitFn&)> visit_run_directory;  // VisitTaskDirectory
  std::function<int()> week_starts_on;                                                     // Monday
  // Called before a run record is written; an error it returns is the save's, and nothing is
  // written. None by default; tests make one save fail.
  std::function<base::Error(const RunRecord&)> before_run_save;
  base::Duration run_index_interval = std::chrono::seconds(5);
};

// Reads one run record file: exactly one JSON value, bounded, regular files only.
base::Result<RunRecord> ReadRunFile(const std::string& path);
// The same, also giving the digest of the bytes read.
RunIndexFile ReadRunIndexFile(const std::string& path);
// Visits a folder's entries in batches of at most 128, in the file system's order. A missing
// folder visits nothing; the first error of `visit` ends the walk and is returned.
base::Error VisitTaskDirectory(const std::string& dir, const VisitFn& visit);

struct RunPage {
  std::vector<RunRecord> records;
  int64_t total = 0;
};

// The run index, by (Task folder, run file).
struct RunIndexKey {
  std::string task_id;
  std::string run_id;
  friend auto operator<=>(const RunIndexKey&, const RunIndexKey&) = default;
};

struct RunMetadata {
  std::string run_id;
  std::string task_id;
  std::string agent_id;
  std::string status;
  std::string origin;
  int64_t created_at = 0;
  int64_t sort_ts = 0;
  std::string text;  // task name, final response and error, lower case
  // The chat notice still to post, and the stream it waits for (the flush's keys).
  bool notice_pending = false;
  std::string notice_stream;
  bool Matches(const RunFilter& filter) const;
  friend bool operator==(const RunMetadata&, const RunMetadata&) = default;
};
RunMetadata MetadataForRun(const RunRecord& record);

struct RunIndexEntry {
  RunMetadata metadata;
  std::string reason;  // empty for a readable record
  std::string digest;  // empty when the entry came from a save or a page read
  friend bool operator==(const RunIndexEntry&, const RunIndexEntry&) = default;
};

// One pacing step of a maintenance pass: rests now and then so a pass takes a small share of
// the machine. Returns the context's error when it ends.
using PacingStep = std::function<base::Error(const base::Context&)>;
// Rests at the 32nd step since the last rest, or at the first step 10 ms or more after it, for
// the greater of 100 ms and 19 times the time worked.
PacingStep NewRunIndexPacer(base::Clock& clock);

class Store;

struct ReconcileResult {
  bool changed = false;
  base::Error error;
  // The root was listed and held no Task, and the index holds nothing: no run file to watch.
  bool nothing_to_watch = false;
};

// The running maintenance loop of a Store. Stop (also the destructor) ends a pass or rest at
// once and joins the loop; later calls return once the first has finished. It must be stopped
// before its Store is destroyed.
class RunIndexMaintenance {
 public:
  ~RunIndexMaintenance() { Stop(); }
  void Stop();

 private:
  friend class Store;
  RunIndexMaintenance() = default;
  base::CancelFunc cancel_;
  base::Mutex mu_;
  base::Thread thread_ GUARDED_BY(mu_);
};

class Store {
 public:
  Store(std::string profile_id, platform::paths::ProfileRoot files, StoreHooks hooks = {});
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // ---- Task definitions ----
  base::Result<Task> Create(const Draft& draft) EXCLUDES(definitions_mu_);
  base::Result<CheckedTask> Get(std::string_view task_id) const;
  base::Result<std::vector<CheckedTask>> List() const;
  base::Result<std::vector<CheckedTask>> All() const { return List(); }
  // Definitions only: no run record is read, so no active run and no run problems (a broken
  // state is the definition's alone).
  base::Result<CheckedTask> GetDefinition(std::string_view task_id) const;
  base::Result<std::vector<CheckedTask>> ListDefinitions() const;
  // kErrDuplicateTaskName (with the quoted name) when a Task other than `leave_out` has
  // exactly this name.
  base::Error RequireUniqueTaskName(std::string_view name, std::string_view leave_out) const;
  base::Result<Task> Update(std::string_view task_id, const Draft& draft) EXCLUDES(definitions_mu_);
  base::Error Delete(std::string_view task_id) EXCLUDES(definitions_mu_, run_index_mu_);
  const std::string& Root() const { return root_; }
  const std::string& ProfileID() const { return profile_id_; }
  // The store's clock, Unix ms.
  int64_t Now() const;
  // The Profile's root folder (Root is its tasks folder).
  const platform::paths::ProfileRoot& ProfileFiles() const { return files_; }
  // No function puts back Monday. Set before the Store is shared.
  void SetWeekStartsOnFunc(std::function<int()> fn);
  int WeekStartsOn() const;
  // The Agent's output folder, <profile root>/output/<agent id>.
  base::Result<std::string> AgentOutputDir(std::string_view agent_id) const;

  // ---- Task Groups and the directory (store_groups.cc) ----
  // Every folder under task-groups/ by name, broken ones included; a missing root is none.
  base::Result<std::map<std::string, TaskGroup>> ListGroups() const;
  // The arranged tree of the groups and the given Tasks.
  base::Result<Directory> ListDirectory(const std::vector<CheckedTask>& tasks) const;
  base::Result<TaskGroup> CreateGroup(std::string_view name) EXCLUDES(definitions_mu_);
  // The group named so ignoring case, made when there is none; an empty name is Ungrouped
  // (an empty group, nothing read or written).
  base::Result<TaskGroup> GroupNamed(std::string_view name) EXCLUDES(definitions_mu_);
  base::Result<TaskGroup> RenameGroup(std::string_view group_id, std::string_view name) EXCLUDES(definitions_mu_);
  base::Error DeleteGroup(std::string_view group_id) EXCLUDES(definitions_mu_);
  // Files every Task into the group (empty: Ungrouped), only when every id is usable.
  base::Error SetTasksGroup(const std::vector<std::string>& task_ids, std::string_view group_id)
      EXCLUDES(definitions_mu_);
  // Moves an entry (kind "task" or "group") into the parent group (empty: top level), right
  // before the sibling `before_id` of the same kind (empty: at the end).
  base::Error MoveDirectoryItem(std::string_view kind, std::string_view id, std::string_view parent_group_id,
                                std::string_view before_id) EXCLUDES(definitions_mu_);
  // Moves an entry to the first place among the parent's children.
  base::Error PlaceFirst(std::string_view kind, std::string_view id, std::string_view parent_group_id)
      EXCLUDES(definitions_mu_);
  std::string GroupsRoot() const;
  std::string GroupOrderPath() const;

  // ---- Run records ----
  base::Result<std::string> NewRunID(std::string_view task_id) const;
  base::Error SaveRunRecord(RunRecord record) EXCLUDES(run_index_mu_);
  base::Result<RunRecord> GetRunRecord(std::string_view task_id, std::string_view run_id) const;
  base::Result<RunRecord> GetRun(std::string_view task_id, std::string_view run_id) const {
    return GetRunRecord(task_id, run_id);
  }
  // Newest first; an empty (or blank) Task id lists every Task.
  base::Result<std::vector<RunRecord>> ListRunRecords(std::string_view task_id) const;
  base::Result<std::optional<ActiveRun>> ActiveRunFor(std::string_view task_id) const;
  base::Result<std::vector<AgentActiveRun>> ActiveRunsForAgent(std::string_view agent_id) const;
  // Stores the schedule state a Scheduler pass computed from `from`, the schedule the pass
  // read. Written only while the stored Task still has an enabled schedule with the same
  // recurrence and anchor as `from`; otherwise the stored Task is returned unwritten, so a
  // person's change made during the pass is never undone.
  base::Result<Task> SaveScheduleState(std::string_view task_id, const Schedule& from, const Schedule& state)
      EXCLUDES(definitions_mu_);

  struct RunsSummary {
    std::optional<ActiveRun> active_run;
    std::vector<std::string> problems;
  };
  // The direct disk scan behind a Task's active run and its run problems.
  base::Result<RunsSummary> ScanRuns(std::string_view task_id) const;

  // ---- Run index ----
  base::Result<RunPage> ListRunPage(int64_t offset, int64_t limit, const RunFilter& filter) EXCLUDES(run_index_mu_);
  // The readable runs of `agent_id` whose chat notice is pending (for `stream`, or any when
  // empty), found through the index: only those records are read.
  base::Result<std::vector<RunRecord>> ListPendingNoticeRuns(std::string_view agent_id, std::string_view stream)
      EXCLUDES(run_index_mu_);
  // Every Task, its active run and run problems taken from the index.
  base::Result<std::vector<CheckedTask>> ListIndexedTasks() const EXCLUDES(run_index_mu_);

  // ---- Run index maintenance ----
  // Builds the index when absent, then starts the loop: a pass one interval after the start
  // and one interval after each pass; `on_change` runs on the loop's thread after a pass that
  // changed anything.
  base::Result<std::unique_ptr<RunIndexMaintenance>> StartRunIndexMaintenance(std::function<void()> on_change)
      EXCLUDES(run_index_mu_);
  // One pass: whether it changed the index, and the error that ended it early (the changes
  // made until then stay).
  ReconcileResult ReconcileRunIndex(const base::Context& ctx, const PacingStep& pace)
      EXCLUDES(run_index_maintenance_mu_, run_index_mu_);

  // For tests: the index as it stands (absent before the first build).
  std::optional<std::map<RunIndexKey, RunIndexEntry>> RunIndexSnapshot() const EXCLUDES(run_index_mu_);
  std::map<std::string, std::string> RunIndexErrorsSnapshot() const EXCLUDES(run_index_mu_);

 private:
  using RunsSummaryFn = std::function<base::Result<RunsSummary>(const std::string& task_id)>;
  using TaskReader = std::function<base::Result<CheckedTask>(const std::string& task_id)>;

  std::string TaskDir(std::string_view id) const;
  std::string TaskPath(std::string_view id) const;
  std::string RunsDir(std::string_view id) const;

  base::Result<CheckedTask> ReadTaskWithRuns(const std::string& task_id, const RunsSummaryFn& runs) const;
  CheckedTask ReadListedTask(const std::string& task_id) const;
  base::Result<std::vector<CheckedTask>> ListTasks(const TaskReader& reader) const;
  base::Error WriteTask(const Task& task) const REQUIRES(definitions_mu_);
  base::Error RequireNoActiveRun(std::string_view task_id) const;
  base::Result<Draft> NormalizeDraft(const Draft& draft) const;
  base::Error CheckTaskFolder(std::string_view task_id) const;

  // Groups.
  using Arrangement = std::function<base::Result<std::vector<platform::grouptree::Ref>>(
      const std::vector<platform::grouptree::Group>&, const std::vector<platform::grouptree::Item>&, int,
      const std::vector<platform::grouptree::Ref>&)>;
  std::string GroupPath(std::string_view group_id) const;
  TaskGroup ReadGroup(const std::string& name) const;
  base::Error WriteGroup(const TaskGroup& group) const REQUIRES(definitions_mu_);
  base::Result<TaskGroup> CreateGroupLocked(std::map<std::string, TaskGroup> groups, std::string_view name)
      REQUIRES(definitions_mu_);
  base::Error RequireUsableGroup(std::string_view group_id) const REQUIRES(definitions_mu_);
  base::Error MoveTaskInto(std::vector<CheckedTask>& tasks, const std::map<std::string, TaskGroup>& groups,
                           std::string_view task_id, std::string_view group_id) REQUIRES(definitions_mu_);
  base::Error MoveDirectoryItemLocked(std::string_view kind, std::string_view id, std::string_view parent_group_id,
                                      const Arrangement& arrange) REQUIRES(definitions_mu_);
  base::Error PlaceFirstLocked(std::string_view kind, std::string_view id, std::string_view parent_group_id)
      REQUIRES(definitions_mu_);
  base::Error ForgetTaskLocked(std::string_view task_id) REQUIRES(definitions_mu_);

  std::vector<RunRecord> ListRunRecordsForTask(const std::string& task_id, base::Error* list_error) const;
  base::Result<RunRecord> ReadRunRecord(const std::string& task_id, const std::string& run_id) const;
  base::Result<RunRecord> NormalizeRunRecord(const std::string& task_id, const std::string& run_id,
                                             const base::Error& read_error, RunRecord record) const;

  struct RunIndexPass {
    std::set<RunIndexKey> touched;
    std::set<std::string> deleted_tasks;
  };
  void IndexRunResult(const std::string& task_id, const std::string& run_id, const base::Error& err,
                      const RunRecord& record) REQUIRES(run_index_mu_);
  void RemoveTaskRunIndex(const std::string& task_id) const REQUIRES(run_index_mu_);
  std::vector<RunIndexKey> MatchingRunKeys(const RunFilter& filter) const REQUIRES(run_index_mu_);
  base::Error RefreshRunIndex() const REQUIRES(run_index_mu_);
  // Blocks while the root holds no Task folder, until something is made in it (or, while it does
  // not exist, in its parent); false when `ctx` ended. Returns at once when it cannot watch.
  bool WaitForFirstTask(const base::Context& ctx) const;
  void RefreshTaskRunIndex(const std::string& task_id) const REQUIRES(run_index_mu_);
  base::Partial<RunIndexEntry> ReadRunIndexEntry(const std::string& task_id, const std::string& run_id) const;

  const std::string profile_id_;
  const platform::paths::ProfileRoot files_;
  const std::string root_;
  base::Clock& clock_;
  StoreHooks hooks_;

  mutable base::Mutex definitions_mu_ ACQUIRED_BEFORE(run_index_mu_);
  mutable base::Mutex run_index_maintenance_mu_ ACQUIRED_BEFORE(run_index_mu_);
  mutable base::Mutex run_index_mu_;
  // The index is built lazily by readers too, hence mutable.
  mutable std::optional<std::map<RunIndexKey, RunIndexEntry>> run_index_ GUARDED_BY(run_index_mu_);
  mutable std::map<std::string, std::string> run_index_errors_ GUARDED_BY(run_index_mu_);
  mutable std::optional<RunIndexPass> run_index_pass_ GUARDED_BY(run_index_mu_);
};

// The store of the Profile `profile_id` rooted at `root` (absolute; cleaned). Error:
// "paths: Profile root must be an absolute path". Nothing is read or created.
base::Result<std::unique_ptr<Store>> NewProfileStore(std::string_view profile_id, std::string_view root,
                                                     StoreHooks hooks = {});

}  // namespace domain::tasks
