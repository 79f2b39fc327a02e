#pragma once
// The run engine of one Profile's Tasks. Every run passes through it: admitted (checked,
// saved "queued" with its own output folder, its Agent runtime and prompt prepared), held in
// a first-in-first-out queue, dispatched to a worker thread while fewer than
// `max_concurrent` runs execute, executed once through the Agent's CLI, and ended with a
// terminal record, its events, its activity record and its chat notice. Runs a provider
// interrupted are continued in their own session after a back-off; runs an exit left behind
// are resumed or failed by ReconcileStartup.
//
//   Runner runner(options);
//   runner.Start();
//   TRY(runner.ReconcileStartup(ctx));
//   RunRecord run = TRY(runner.RunOnDemand(ctx, task_id));
//   ...
//   runner.Stop();   // cancels, waits for every worker and the readiness watch
//
// Locks, in this order: `mu_`, then the Store's, then the Agent runtime's admission, then the
// conversations' lock (the stream-idle question is asked under `mu_`). A method whose name
// ends in "Locked" runs under `mu_`, tells nobody and returns the records it changed; the
// public method that took `mu_` hands them to NotifyChanges after releasing it. The run
// record on disk is the truth for a run's status: it is read again before every change.
//
// Threads: one worker per executing run and the readiness watch, all joined by Stop; the
// wake timer's callback runs on the clock's thread and does nothing after Stop.

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/result.h"
#include "base/sync.h"
#include "base/thread.h"
#include "domain/agents/public/preload/preamble.h"
#include "domain/tasks/agent_runtime.h"
#include "domain/tasks/prompt.h"
#include "domain/tasks/records.h"
#include "domain/tasks/scheduled.h"
#include "domain/tasks/store.h"
#include "platform/invokers/contract.h"

namespace domain::eventlog {
class Log;
struct Context;
}  // namespace domain::eventlog

namespace domain::tasks {

// Attaches generated images to a final reply: the text with the links that worked, and an
// error naming the images that failed.
using CompleteImagesFn = std::function<base::Partial<std::string>(
    std::string text, const std::string& output_folder, const std::vector<platform::invokers::GeneratedImage>&)>;

struct RunnerOptions {
  Store* store = nullptr;
  RuntimeProvider* provider = nullptr;
  std::string stream;                                               // blank: "in-app-default"
  base::Clock* clock = nullptr;                                     // the wake timer's; RealClock() when null
  std::function<int64_t()> now;                                     // Unix ms; the clock's when empty
  eventlog::Log* log = nullptr;                                     // may be absent: no events
  int max_concurrent = 0;                                           // <= 0: 1
  int max_continuation_attempts = 0;                                // <= 0: 3
  std::function<base::Duration(int attempt)> continuation_backoff;  // DefaultContinuationBackoff
  // Whether (Agent id, stream) has no Turn and no queued message; absent: always idle.
  std::function<bool(std::string_view agent_id, std::string_view stream)> stream_idle;
  std::function<void(const RunRecord&)> on_change;  // after the lock is released
  CompleteImagesFn complete_images;                 // absent: images stay as the CLI gave them
  std::optional<base::Done> readiness_check;        // absent: the check counts as finished
  agents::preload::ReportedWindows* reported_windows = nullptr;
};

// min(max(n, 1), 5) seconds.
base::Duration DefaultContinuationBackoff(int attempt);
// The wait before the next save of a finished run whose record could not be saved:
// 1 s doubling per failed try, at most 60 s.
base::Duration UnsavedRunBackoff(int failed_tries);

// A Task's queued or running run; unwraps to kErrTaskHasActiveRun.
class ActiveRunError final : public base::ErrorNode {
 public:
  explicit ActiveRunError(ActiveRun run);
  void Format(std::string& out) const override { out += text_; }
  std::span<const base::Error> Causes() const override { return {&cause_, 1}; }
  const ActiveRun& active_run() const { return run_; }

 private:
  ActiveRun run_;
  std::string text_;
  base::Error cause_;
};

// The refusing permission handler of a run: every request is denied with a fixed message,
// and one with a tool call id leaves an "agent.permission" event.
platform::invokers::PermissionHandler DeclinePermissions(eventlog::Log* log, const eventlog::Context& ctx);
inline constexpr std::string_view kDeclineMessage =
    "No one is available to approve this during a task run. Continue without it if you can, and say in your result "
    "what you needed.";

UsageRollup UsageFromResponse(std::string_view model_key, const platform::invokers::Response& response);

class Runner final : public ScheduledRunner {
 public:
  explicit Runner(RunnerOptions options);
  ~Runner() override;
  Runner(const Runner&) = delete;
  Runner& operator=(const Runner&) = delete;

  void Start() EXCLUDES(mu_);
  // Returns once every worker and the readiness watch have ended.
  void Stop() EXCLUDES(mu_);
  base::Result<RunRecord> RunOnDemand(const base::Context& ctx, std::string_view task_id) EXCLUDES(mu_);
  base::Result<RunRecord> CancelRun(std::string_view task_id, std::string_view run_id) EXCLUDES(mu_);
  base::Result<std::vector<RunRecord>> ReconcileStartup(const base::Context& ctx) EXCLUDES(mu_);
  // Posts the pending chat notices of (Agent, stream) while it is idle: blank Agent "main",
  // blank stream the Runner's. The posted records, also when an error ends the flush.
  base::Partial<std::vector<RunRecord>> FlushPendingChatReplies(const base::Context& ctx, std::string_view agent_id,
                                                                std::string_view stream) EXCLUDES(mu_);

  // The admission path of scheduled windows (the Scheduler's).
  base::Result<RunRecord> StartRun(const base::Context& ctx, std::string_view task_id, const RunOrigin& origin,
                                   const ScheduledStartRange& starts, const RunTrigger& trigger) EXCLUDES(mu_);

  // The Scheduler's hand-offs (runner_scheduled.cc). RunScheduledWindow merges the window into
  // the Task's queued run, records it "skipped" while the Task's run is running, or admits a
  // new scheduled run (a runtime that cannot be had makes a "skipped" record, no error).
  base::Result<RunRecord> RunScheduledWindow(const base::Context& ctx, std::string_view task_id,
                                             const ScheduledDispatch& dispatch) override EXCLUDES(mu_);
  // Neither looks at the Task's active run nor at whether the Runner is stopping.
  base::Result<RunRecord> SkipScheduledWindow(const base::Context& ctx, std::string_view task_id,
                                              const std::string& reason, const ScheduledDispatch& dispatch) override
      EXCLUDES(mu_);
  // A window of one start at `due_at` (the Runner's clock when 0).
  base::Result<RunRecord> RunScheduled(const base::Context& ctx, std::string_view task_id, int64_t due_at)
      EXCLUDES(mu_);

  // A scheduled window that will not run, recorded "skipped" (blank reason: "scheduled start
  // skipped"); no output folder is made.
  base::Result<RunRecord> SaveSkippedScheduledRun(const std::string& reason,
                                                  const std::optional<SignInFailure>& sign_in, const Task& task,
                                                  const ScheduledStartRange& starts, const RunTrigger& trigger)
      EXCLUDES(mu_);

  const std::string& stream() const { return stream_; }

 private:
  struct PreparedRun {
    Task task;
    AgentRuntime runtime;
    ComposedPrompt composed;
    RunOrigin origin;
    std::string session_id;
    base::Context work_ctx = base::Context::Background();
  };
  using Prepared = std::shared_ptr<PreparedRun>;
  struct QueuedRun {
    std::string task_id;
    std::string run_id;
  };
  using Changes = std::vector<RunRecord>;
  // The wake timer's way back to its Runner: cleared by the destructor, so a callback that
  // fires late finds nobody. Defined here because both runner.cc and runner_execute.cc arm it.
  struct WakeState {
    base::Mutex mu;
    Runner* runner GUARDED_BY(mu) = nullptr;
  };
  struct Watch;

  static std::string Key(std::string_view task_id, std::string_view run_id);
  int64_t Now() const { return now_(); }
  Prepared FindPending(const std::string& key) REQUIRES(mu_);

  // Admission and dispatch.
  base::Result<RunRecord> AcceptRunLocked(const base::Context& work_ctx, const CheckedTask& task,
                                          const RunOrigin& origin, const ScheduledStartRange& starts,
                                          const RunTrigger& trigger, Changes& changes) REQUIRES(mu_);
  base::Error PrepareRunLocked(RunRecord& record, PreparedRun& prepared) REQUIRES(mu_);
  base::Result<RunRecord> SaveSkippedScheduledRunLocked(const std::string& reason,
                                                        const std::optional<SignInFailure>& sign_in, const Task& task,
                                                        const ScheduledStartRange& starts, const RunTrigger& trigger)
      REQUIRES(mu_);
  base::Result<std::pair<OutputDestination, std::vector<OutputLink>>> ResolveRunOutput(const std::string& run_id,
                                                                                       const Task& task) const;
  Changes DispatchLocked() REQUIRES(mu_);
  int NextDispatchableIndexLocked() REQUIRES(mu_);
  void ArmWakeTimerLocked() REQUIRES(mu_);
  void WakeReady() EXCLUDES(mu_);
  void DropQueuedLocked(const std::string& key) REQUIRES(mu_);

  // Readiness.
  void WatchReadinessCheckLocked() REQUIRES(mu_);
  void FinishReadinessCheck() EXCLUDES(mu_);
  Changes AdmitAwaitingLocked() REQUIRES(mu_);
  base::Result<std::optional<RunRecord>> AdmitAwaitingRunLocked(const QueuedRun& q) REQUIRES(mu_);
  base::Result<RunRecord> AdmitAgainLocked(const base::Context& work_ctx, RunRecord record, Prepared prepared)
      REQUIRES(mu_);

  // Execution.
  void ExecuteRun(base::Context run_ctx, std::string task_id, std::string run_id, Prepared prepared) EXCLUDES(mu_);
  base::Result<RunRecord> SaveTerminalRunLocked(RunRecord record, const PreparedRun& prepared) REQUIRES(mu_);
  base::Result<RunRecord> FailRunLocked(const base::Context& ctx, const std::string& reason,
                                        const PreparedRun* prepared, RunRecord record) REQUIRES(mu_);
  void NotifyChanges(const Changes& records) EXCLUDES(mu_);
  void StartWorkerLocked(base::Context run_ctx, const RunRecord& record, Prepared prepared) REQUIRES(mu_);

  // Continuation and recovery.
  struct Requeued {
    RunRecord record;
    bool requeued = false;
  };
  base::Result<Requeued> RequeueInterruptedRunLocked(const std::string& detail, base::Duration retry_after,
                                                     RunRecord record, const Prepared& prepared) REQUIRES(mu_);
  std::pair<std::string, std::optional<CheckedTask>> InterruptedRunResumability(const RunRecord& record) const;
  base::Result<RunRecord> ResumeInterruptedRunLocked(const base::Context& ctx, const base::Context& work_ctx,
                                                     RunRecord record, const CheckedTask& task) REQUIRES(mu_);
  struct Reconciled {
    RunRecord record;
    bool waiting = false;
  };
  base::Result<Reconciled> ReconcileStartupRunLocked(const base::Context& ctx, RunRecord record) REQUIRES(mu_);
  base::Result<Reconciled> ReconcileQueuedRunLocked(const base::Context& ctx, RunRecord record) REQUIRES(mu_);

  // Notices.
  eventlog::Context EventContext(const RunRecord& record) const;
  void AppendTaskRunStarted(const RunRecord& record) const;
  void AppendTaskRunCompleted(const RunRecord& record) const;
  base::Error SaveTaskRunActivity(const RunRecord& record) const;
  base::Result<RunRecord> AppendTaskRunNotification(RunRecord record, const PreparedRun& prepared) REQUIRES(mu_);
  RunRecord NotifyUnpreparedRunLocked(const base::Context& ctx, RunRecord record) REQUIRES(mu_);
  base::Result<RunRecord> PostPendingChatNotification(const base::Context& ctx, RunRecord record) REQUIRES(mu_);
  base::Result<RunRecord> AppendTaskRunMarker(memory::Store* store, int64_t ts, RunRecord record) const;
  base::Result<RunRecord> PostTaskRunReply(memory::Store* store, int64_t ts, RunRecord record) const;
  base::Partial<Changes> FlushPendingChatRepliesLocked(const base::Context& ctx, std::string_view agent_id,
                                                       std::string_view stream) REQUIRES(mu_);
  bool StreamBusyLocked(const std::string& agent_id, const std::string& stream) const REQUIRES(mu_);
  // A terminal record whose notice could not be written keeps it pending, so the next flush
  // of its stream posts it.
  base::Result<RunRecord> SaveWithNoticeLocked(RunRecord record, const PreparedRun& prepared) REQUIRES(mu_);
  // A finished run whose record could not be saved (runner_execute.cc): its outcome stays here
  // and is saved again after a back-off while the Runner runs, and once more at Stop; its
  // "task_run.completed" event tells start-up recovery that it finished.
  struct UnsavedRun {
    RunRecord record;
    Prepared prepared;
  };
  void KeepUnsavedRunLocked(RunRecord record, Prepared prepared, const base::Error& err) REQUIRES(mu_);
  Changes SaveUnsavedRunsLocked() REQUIRES(mu_);
  void ArmSaveTimerLocked() REQUIRES(mu_);
  void RetryUnsavedRuns() EXCLUDES(mu_);
  // A Task's active run that is only "running" on disk because its finished record is not
  // saved yet does not hold the Task.
  void ForgetUnsavedActiveRunLocked(CheckedTask& task) const REQUIRES(mu_);
  // The outcome of a "running" record whose run finished before the restart, from its
  // "task_run.completed" event; none for a run that was cut off.
  std::optional<RunRecord> FinishedBeforeRestart(const RunRecord& record) const;

  Store* const store_;
  RuntimeProvider* const provider_;
  const std::string stream_;
  base::Clock& clock_;
  const std::function<int64_t()> now_;
  eventlog::Log* const log_;
  const int max_concurrent_;
  const int max_continuation_attempts_;
  const std::function<base::Duration(int)> continuation_backoff_;
  const std::function<bool(std::string_view, std::string_view)> stream_idle_;
  const std::function<void(const RunRecord&)> on_change_;
  const CompleteImagesFn complete_images_;
  const std::optional<base::Done> readiness_check_;
  agents::preload::ReportedWindows* const reported_windows_;
  // Lets a late wake-timer callback find the Runner gone.
  std::shared_ptr<WakeState> wake_state_;

  base::Mutex mu_;
  int running_ GUARDED_BY(mu_) = 0;
  std::deque<QueuedRun> queue_ GUARDED_BY(mu_);
  std::map<std::string, Prepared> pending_ GUARDED_BY(mu_);
  std::map<std::string, base::CancelFunc> cancels_ GUARDED_BY(mu_);
  std::shared_ptr<base::Timer> wake_timer_ GUARDED_BY(mu_);
  std::map<std::string, UnsavedRun> unsaved_ GUARDED_BY(mu_);
  std::shared_ptr<base::Timer> save_timer_ GUARDED_BY(mu_);
  int save_tries_ GUARDED_BY(mu_) = 0;
  bool stopping_ GUARDED_BY(mu_) = false;
  bool readiness_checked_ GUARDED_BY(mu_) = false;
  std::deque<QueuedRun> awaiting_readiness_check_ GUARDED_BY(mu_);
  std::shared_ptr<Watch> stop_watch_ GUARDED_BY(mu_);
  // The workers and the readiness watch; joined by Stop outside `mu_`.
  base::ThreadGroup threads_;
};

}  // namespace domain::tasks
