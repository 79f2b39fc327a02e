#pragma once
// The Tasks Owner of one Profile: the only way the rest of the application reaches the
// Profile's Tasks. It owns the Runner and the Scheduler over the Profile's Store, starts and
// stops them with the Profile's work runtime, and publishes one kind of change notice for
// every change of a Task, a Task Group, the arrangement, the run index or a run.
//
//   Owner owner(store, registry, input_sources, runtimes, {.max_concurrent = 2, ...});
//   TRY(owner.Start(ctx));                        // run index, Runner, recovery, Scheduler
//   base::Registration r = owner.Subscribe([](const Change& c) { ... });
//   Task t = TRY(owner.Create(draft));            // form errors: a formerrors::List in the chain
//   RunStart s = TRY(owner.StartOnDemand(ctx, t.id));
//   owner.Stop();
//
// Its surfaces for others: agents::TaskImpactSource (AgentImpact, EnsureAgentIdle) for the
// Agents owner, TaskRunReader() for the conversations, the operations of the Task tools and
// the Tasks screen (definitions, runs, presentation, unread marks, Task Groups, the directory).
//
// Locks: `lifecycle_mu_` (Start and Stop) before the subscribers' lock; `reads_mu_` guards
// the unread marks. No lock of the Owner is held while a listener runs, except that notices
// published inside Start and Stop run under `lifecycle_mu_` (a listener must not call them).

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/callback.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/result.h"
#include "base/sync.h"
#include "domain/agents/public/interfaces.h"
#include "domain/agents/public/registry.h"
#include "domain/conversation/public/task_runs.h"
#include "domain/integrity/integrity.h"
#include "domain/tasks/agent_runtime.h"
#include "domain/tasks/groups.h"
#include "domain/tasks/records.h"
#include "domain/tasks/runner.h"
#include "domain/tasks/scheduler.h"
#include "domain/tasks/store.h"
#include "domain/tasks/text.h"
#include "platform/formerrors/form_errors.h"
#include "platform/grouptree/grouptree.h"
#include "platform/localtime/localtime.h"

namespace domain::eventlog {
class Log;
}

namespace domain::tasks {

// One resolved input source.
struct ResolvedInputSource {
  std::string kind;  // "file" or "folder"
  std::string path;  // absolute, links resolved
};

// Resolves input-source paths; the Profile's input-sources owner implements it.
class InputSourceResolver {
 public:
  virtual ~InputSourceResolver() = default;
  // One source per path in order, or the first path's error.
  virtual base::Result<std::vector<ResolvedInputSource>> Resolve(const std::vector<std::string>& paths) = 0;
};

// A change notice. Empty Task and run ids and no record: anything may have changed.
struct Change {
  std::string profile_id;
  std::string task_id;
  std::string run_id;
  std::optional<RunRecord> record;  // a copy owned by the notice
};

struct OwnerOptions {
  eventlog::Log* log = nullptr;       // absent: no events
  int max_concurrent = 0;             // <= 0: 1
  int max_continuation_attempts = 0;  // <= 0: 3
  std::function<base::Duration(int attempt)> continuation_backoff;
  // Whether (Agent id, stream) is idle; absent: every stream is.
  std::function<bool(std::string_view agent_id, std::string_view stream)> stream_idle;
  std::function<int64_t()> now;                       // Unix ms; the clock's
  std::optional<platform::localtime::Zone> location;  // the host's zone
  base::Duration check_interval{0};                   // <= 0: 60 s
  base::Duration wake_probe{0};                       // <= 0: 2 s (Scheduler)
  std::function<int()> week_starts_on;                // 0 = Sunday .. 6; absent: Monday
  std::optional<base::Done> readiness_check;          // absent: nothing waits
  // The clock of the Scheduler's ticker and of the Runner's wake timer (tests), the Runner's
  // image attacher, and a hook after each Scheduler pass.
  base::Clock* clock = nullptr;
  CompleteImagesFn complete_images;
  std::function<void(const SchedulerCheckResult&, const base::Error&)> on_scheduler_pass;
  // Called for each scheduled Task between a pass's listing and its save; its error is the
  // save's (tests).
  std::function<base::Error(const Task&)> before_schedule_save;
};

// ---- Definitions (11.115) ----

struct DeleteImpact {
  Task task;
  int64_t run_count = 0;
  int64_t disk_bytes = 0;
  std::optional<ActiveRun> active_run;
};

struct SchedulePreview {
  int64_t next_run_at = 0;
  std::string timezone;
};

// The line that makes a chat message to the assistant a Task request.
inline constexpr std::string_view kTaskRequestLine =
    "Propose a new Task for me to approve, following the Task request workflow:";

// ---- Runs (11.110) ----

struct RunStart {
  RunRecord record;
  bool existing_run = false;
  bool blocked = false;
};

// How far a bulk action got: the ids it went through in selection order, whether it went
// through every selected Task, and otherwise the sentence that says where and why it stopped.
struct BulkOutcome {
  std::vector<std::string> applied;
  bool completed = false;
  std::string message;
};

struct TaskPresentation {
  CheckedTask item;
  std::string agent_name;
  integrity::Report owner_integrity;
  bool disabled = false;
  std::string disabled_reason;
  bool degraded = false;
  std::string degraded_reason;
};

struct RunPresentation {
  RunRecord record;
  std::string agent_name;
  std::vector<OutputLink> output_links;
  bool unread = false;
};

// Resolves a path as a Task names it (not trimmed): "~" and "~/..." under the user's home,
// then absolute against the working folder and cleaned; links are not followed. Errors:
// "tasks: path required", "tasks: resolve home directory: %w", "tasks: unsupported
// home-relative path %q", "tasks: resolve path: %w".
base::Result<std::string> ResolvePath(const std::string& path);
// An output folder: ResolvePath, then an existing entry must be a folder (links followed):
// kErrOutputNotFolder, or kErrOutputInspect wrapped with the cause; a missing one is accepted.
base::Result<std::string> ResolveOutputFolder(const std::string& path);
// One input path through the resolver: its kind and real path. Errors: "tasks: input source
// manager not configured", ResolvePath's, and the resolver's as "tasks: %w".
base::Result<ResolvedInputSource> ResolveInputPath(InputSourceResolver* resolver, const std::string& path);
// The bytes of every entry under `dir` that is not a folder (links count with their own
// size); a missing folder is 0. Errors: "tasks: size %s: %w" over "tasks: inspect %s: %w".
base::Result<int64_t> DirectorySize(const std::string& dir);
// The host zone's name as a schedule preview shows it: with TZ set, the zone it names ("UTC"
// when empty or unknown); without it, the abbreviation in force now.
std::string PreviewTimezoneName();

class Owner final : public agents::TaskImpactSource {
 public:
  // `store`, `registry`, `input_sources` and `runtimes` may be absent; those given outlive the
  // Owner. Without a Store or a RuntimeProvider there is no Runner and no Scheduler.
  Owner(Store* store, std::shared_ptr<const agents::Registry> registry, InputSourceResolver* input_sources,
        RuntimeProvider* runtimes, OwnerOptions options);
  ~Owner() override;
  Owner(const Owner&) = delete;
  Owner& operator=(const Owner&) = delete;

  const std::string& ProfileID() const { return profile_id_; }
  // The display form of a default-destination run folder; empty without a Store, for a blank
  // Agent id, or when the Agent's output folder cannot be worked out.
  std::string DefaultOutputPath(std::string_view agent_id, std::string_view task_id, std::string_view run_id) const;

  // ---- Lifecycle (11.114) ----
  // Starts the run-index maintenance (its build error returns, nothing started), the Runner,
  // start-up recovery (its error returns; the Runner stays started and the Scheduler does
  // not start until Stop and Start) and the Scheduler. A second Start does nothing.
  base::Error Start(const base::Context& ctx) EXCLUDES(lifecycle_mu_);
  // Stops the maintenance, the Scheduler and then the Runner, and waits for them.
  void Stop() EXCLUDES(lifecycle_mu_);

  // ---- Change notices ----
  [[nodiscard]] base::Registration Subscribe(std::function<void(const Change&)> listener);

  // ---- Definitions (11.115) ----
  base::Result<std::vector<CheckedTask>> List(std::string_view agent_id) const;
  base::Result<std::vector<CheckedTask>> All() const { return List(""); }
  base::Result<CheckedTask> Get(std::string_view task_id) const;
  base::Result<Task> Create(const Draft& draft);
  base::Result<Task> Update(std::string_view task_id, const Draft& draft);
  base::Error Delete(std::string_view task_id);
  base::Result<DeleteImpact> InspectDelete(std::string_view task_id) const;
  base::Result<SchedulePreview> PreviewSchedule(std::string_view task_id, const Schedule& schedule) const;
  // The chat text that asks the assistant to propose a Task; a blank brief is the "brief"
  // form error.
  base::Result<std::string> PrepareCreation(std::string_view brief) const;
  base::Result<agents::TaskImpact> AgentImpact(std::string_view agent_id) override;
  base::Error EnsureAgentIdle(std::string_view agent_id) override;
  base::Result<AgentUsability> AgentUsable(std::string_view agent_id) const;

  // ---- Bulk actions and the chat command ----
  // Both check the Agent and the whole selection first (form errors, nothing changed), then
  // change Task by Task in the order given and stop at the first failure, which the outcome
  // reports; an error comes back only when nothing was changed.
  base::Result<BulkOutcome> BulkSetAgent(const std::vector<std::string>& task_ids, std::string_view agent_id);
  base::Result<BulkOutcome> BulkDelete(const std::vector<std::string>& task_ids);
  // Starts the Agent's Task that a "/task: <name>" chat message names (names compare exactly).
  base::Result<RunStart> StartFromChatCommand(const base::Context& ctx, std::string_view agent_id,
                                              std::string_view message);

  // ---- Runs (11.110) ----
  base::Result<std::vector<RunRecord>> ListRuns(const RunFilter& filter) const;
  base::Result<RunPage> ListRunsPage(int64_t offset, int64_t limit, const RunFilter& filter) const;
  base::Result<RunRecord> GetRun(std::string_view task_id, std::string_view run_id) const;
  base::Result<RunStart> StartOnDemand(const base::Context& ctx, std::string_view task_id);
  base::Result<RunRecord> Cancel(std::string_view task_id, std::string_view run_id);
  // Without a Runner: nothing and no error.
  base::Partial<std::vector<RunRecord>> FlushPendingChatReplies(const base::Context& ctx, std::string_view agent_id,
                                                                std::string_view stream);
  base::Result<std::vector<AgentActiveRun>> ActiveRunsForAgent(std::string_view agent_id) const;
  base::Result<TaskPresentation> PresentTask(const CheckedTask& task) const;
  base::Result<std::vector<TaskPresentation>> PresentTasks(const std::vector<CheckedTask>& tasks) const;
  base::Result<RunPresentation> PresentRun(const RunRecord& record) const;
  base::Result<std::vector<RunPresentation>> PresentRuns(const std::vector<RunRecord>& records) const;
  void MarkRunRead(std::string_view task_id, std::string_view run_id) EXCLUDES(reads_mu_);
  bool RunUnread(const RunRecord& record) const EXCLUDES(reads_mu_);

  // ---- Task Groups and the directory (11.113) ----
  base::Result<Directory> GetDirectory(const std::vector<CheckedTask>& tasks) const;
  base::Result<TaskGroup> CreateGroup(std::string_view name);
  base::Result<TaskGroup> GroupNamed(std::string_view name);
  base::Result<TaskGroup> RenameGroup(std::string_view group_id, std::string_view name);
  base::Error DeleteGroup(std::string_view group_id);
  base::Error MoveDirectoryItem(std::string_view kind, std::string_view id, std::string_view parent_group_id,
                                std::string_view before_id);
  base::Error SetTasksGroup(const std::vector<std::string>& task_ids, std::string_view group_id);
  // Creates the Task (placed first at the top level), then files it first into the group.
  // When the filing fails the Task stays Ungrouped and comes back with the error.
  base::Partial<Task> CreateInGroup(std::string_view group_id, const Draft& draft);

  // The conversations' reader of run records (GetRun's Task name and status).
  conversation::TaskRunReader* TaskRunReader() { return &run_reader_; }
  // The English sentences of form and bulk texts.
  const MessageText& text() const { return text_; }
  // What the Owner works on; may be null.
  Store* store() const { return store_; }

 private:
  struct AgentPresentation {
    std::string name;
    integrity::Report integrity;
    bool found = false;
  };
  enum class AgentStatus { kUsable, kNoneGiven, kMissing, kBroken };
  class RunReader final : public conversation::TaskRunReader {
   public:
    explicit RunReader(const Owner& owner) : owner_(owner) {}
    base::Result<conversation::TaskRunFacts> GetRun(std::string_view task_id, std::string_view run_id) override;

   private:
    const Owner& owner_;
  };
  using Listeners = std::map<uint64_t, std::function<void(const Change&)>>;
  struct ListenerTable {
    base::Mutex mu;
    Listeners listeners GUARDED_BY(mu);
    uint64_t next_id GUARDED_BY(mu) = 0;
  };

  void Publish(Change change) const;
  void PublishRecord(const RunRecord& record) const;
  base::Error ActivateLocked(const base::Context& ctx) REQUIRES(lifecycle_mu_);

  // Definitions.
  base::Result<AgentStatus> StatusOfAgent(std::string_view agent_id) const;
  base::Error ValidateAgent(std::string_view agent_id) const;
  base::Error CheckDraft(std::string_view task_id, const Draft& draft) const;
  base::Error CheckOutputFolder(platform::formerrors::List& list, const std::string& path) const;
  base::Error CheckSchedule(platform::formerrors::List& list, std::string_view task_id, const Schedule& s) const;
  base::Result<Draft> ResolveDraft(const Draft& draft) const;

  // Bulk actions.
  base::Result<std::vector<CheckedTask>> CheckBulk(const std::vector<std::string>& task_ids,
                                                   platform::formerrors::List& list) const;
  BulkOutcome EachTask(const std::vector<CheckedTask>& tasks, std::string_view stop_sentence,
                       const std::function<base::Error(const CheckedTask&)>& step) const;

  // Runs.
  base::Result<RunFilter> ResolveRunFilter(RunFilter filter) const;
  base::Result<std::map<std::string, AgentPresentation>> PresentAgents(const std::vector<std::string>& ids) const;
  void UnreadFilter(RunFilter& filter) const EXCLUDES(reads_mu_);

  // Groups: a form error for what a user can fix, joined with the error explained.
  base::Error ExplainGroupChange(base::Error err) const;

  const std::string profile_id_;
  Store* const store_;
  const std::shared_ptr<const agents::Registry> registry_;
  InputSourceResolver* const input_sources_;
  const MessageText text_;
  const int64_t launched_at_;
  RunReader run_reader_{*this};
  std::unique_ptr<Runner> runner_;
  std::unique_ptr<Scheduler> scheduler_;

  mutable base::Mutex reads_mu_;
  std::set<std::string> opened_ GUARDED_BY(reads_mu_);

  base::Mutex lifecycle_mu_;
  bool started_ GUARDED_BY(lifecycle_mu_) = false;
  bool active_ GUARDED_BY(lifecycle_mu_) = false;
  bool reconciled_ GUARDED_BY(lifecycle_mu_) = false;
  std::unique_ptr<RunIndexMaintenance> run_index_ GUARDED_BY(lifecycle_mu_);

  // The subscribers (`mu`, after `lifecycle_mu_`), shared with their registrations so that one
  // outliving the Owner does nothing.
  std::shared_ptr<ListenerTable> listeners_;
};

}  // namespace domain::tasks
