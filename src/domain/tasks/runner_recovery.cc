// Runs cut off before their CLI finished: continued in their provider session after a
// retryable interruption, and recovered at start-up after the Runner stopped or the
// application ended abruptly.

#include <algorithm>

#include "base/format.h"
#include "base/json.h"
#include "base/log.h"
#include "base/strings.h"
#include "domain/eventlog/public/event.h"
#include "domain/eventlog/public/log.h"
#include "domain/tasks/files.h"
#include "domain/tasks/runner.h"

namespace domain::tasks {
namespace {

// The session noted for a continuation wins over the one on the run itself. An empty result means
// that the run cannot be resumed, and callers test for exactly that.
std::string ResumableProviderSessionID(const RunRecord& r) {
  std::string s(base::strings::TrimSpace(r.continuation.provider_session_id));
  if (s.empty()) s = std::string(base::strings::TrimSpace(r.provider_session_id));
  return s;
}

// The record back in the queue as a continuation of `session`.
void QueueAsContinuation(RunRecord& record, const std::string& session, ContinuationMeta next) {
  record.status = kRunQueued;
  record.provider_session_id = session;
  record.queued_at = next.last_interrupted_at;
  // Times and error of the interrupted attempt are cleared so the queued record does not look
  // started or finished. This also means that a later duration covers the new attempt alone.
  record.started_at = record.completed_at = record.duration_ms = 0;
  record.error.clear();
  // The move comes last because queued_at is read from next above.
  record.continuation = std::move(next);
}

}  // namespace

// Puts a run back in the queue to continue its provider session, or fails it when it has no
// session or no attempts left. The bool in the result tells the caller which happened: true for
// queued again, false for failed. The caller must hold the lock, as queue_ and pending_ are
// changed here.
base::Result<Runner::Requeued> Runner::RequeueInterruptedRunLocked(const std::string& detail,
                                                                   base::Duration retry_after, RunRecord record,
                                                                   const Prepared& prepared) {
  const std::string session = ResumableProviderSessionID(record);
  if (session.empty()) {
    RunRecord failed =
        TRY(FailRunLocked(base::Context::Background(),
                          "task run interrupted but cannot resume: missing provider session metadata: " + detail,
                          prepared.get(), std::move(record)));
    return Requeued{std::move(failed), false};
  }
  const int64_t attempts = record.continuation.attempts;
  // attempts counts the continuations already queued. With a limit of 3, a record at 2 is queued
  // again as attempt 3, and when that one is interrupted the run fails.
  if (attempts >= max_continuation_attempts_) {
    RunRecord failed = TRY(FailRunLocked(
        base::Context::Background(), fmt::format("resume failed after {} continuation attempts: {}", attempts, detail),
        prepared.get(), std::move(record)));
    return Requeued{std::move(failed), false};
  }
  // A positive retry_after from the caller takes precedence. Otherwise the backoff is asked for
  // the coming attempt, so the first continuation passes 1, not 0.
  if (retry_after <= base::Duration::zero()) retry_after = continuation_backoff_(static_cast<int>(attempts + 1));
  // The cast drops fractions of a millisecond, and the lower bound of 0 keeps a negative backoff
  // from placing the retry time in the past.
  const int64_t wait_ms =
      std::max<int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(retry_after).count());
  const int64_t now = Now();
  QueueAsContinuation(record, session, {session, "provider-retry", attempts + 1, now + wait_ms, now, detail});
  // Saved before the queue is touched: if the save fails, TRY returns with queue_ and pending_
  // unchanged and the runtime still in prepared.
  TRY(store_->SaveRunRecord(record));
  queue_.push_back({record.task_id, record.id});
  auto next = std::make_shared<PreparedRun>();
  next->task = prepared->task;
  // The runtime moves to the new PreparedRun instead of being requested again, so the old one must
  // not be used to run anything after this.
  next->runtime = std::move(prepared->runtime);
  next->origin = prepared->origin;
  next->work_ctx = prepared->work_ctx;
  // The prompt is composed from the record as just updated, and the run is handed the session to
  // continue. Task, origin and work context carry over from the interrupted attempt.
  next->composed = ComposeContinuationPrompt(record);
  next->session_id = session;
  pending_[Key(record.task_id, record.id)] = std::move(next);
  return Requeued{std::move(record), true};
}

// Decides whether a run cut off by a restart can go on. The first string is the failure reason,
// and the task is present exactly when that string is empty. The checks on the record itself come
// first, so the store is read only for a run that passes them.
std::pair<std::string, std::optional<CheckedTask>> Runner::InterruptedRunResumability(const RunRecord& r) const {
  if (r.container) {
    return {"restart resume failed: execution environment differs from the interrupted task run (native or container)",
            std::nullopt};
  }
  if (ResumableProviderSessionID(r).empty()) {
    return {"task run interrupted by app restart and cannot resume: missing provider session metadata", std::nullopt};
  }
  if (r.continuation.attempts >= max_continuation_attempts_) {
    return {fmt::format("resume failed after {} continuation attempts: app restarted while task run was running",
                        r.continuation.attempts),
            std::nullopt};
  }
  base::Result<CheckedTask> task = store_->Get(r.task_id);
  if (!task.ok()) {
    return {"task run interrupted by app restart and cannot resume: " + task.error().Message(), std::nullopt};
  }
  // A task that loads can still be broken. Its reasons are joined into the run's error so the user
  // sees why the run was not resumed.
  if (task->report.IsBroken()) {
    return {"task run interrupted by app restart and cannot resume: task definition is broken: " +
                internal::JoinReasons(task->report.reasons, "; "),
            std::nullopt};
  }
  return {"", std::move(task).value()};
}

// Requests a fresh runtime and queues the run again in its old session. Until the runtime is moved
// into the PreparedRun, each way out after obtaining it has to release it.
base::Result<RunRecord> Runner::ResumeInterruptedRunLocked(const base::Context& ctx, const base::Context& work_ctx,
                                                           RunRecord record, const CheckedTask& task) {
  base::Result<AgentRuntime> got = provider_->RuntimeForTaskRun(work_ctx, task.task.agent_id);
  // A runtime that was obtained but fails the check takes the same path as one that could not be
  // obtained, except that it also has to be released.
  base::Error err = got.ok() ? CheckRuntime(got.value()) : got.error();
  if (err) {
    if (got.ok()) got->Release();
    // Set before the record is moved into FailRunLocked, so the failed run keeps the sign-in
    // details.
    record.sign_in_failure = RunSignInFailure(err, record.invocation_target);
    return FailRunLocked(ctx, "restart resume failed: " + err.Message(), nullptr, std::move(record));
  }
  AgentRuntime rt = std::move(got).value();
  // The session belongs to the setup that started it, so a run is not continued once the agent's
  // selection or installation has changed in the meantime.
  if (rt.Selection() != record.invocation_target || rt.installation != record.installation) {
    rt.Release();
    return FailRunLocked(
        ctx,
        "restart resume failed: configured CLI, Provider, model, or installation differs from the interrupted task run",
        nullptr, std::move(record));
  }
  const std::string session = ResumableProviderSessionID(record);
  const int64_t now = Now();
  // The attempt number goes up here too, so restarts and provider retries draw on the same limit.
  // Both times are now, which means no backoff after a restart.
  QueueAsContinuation(record, session,
                      {session, "restart-resume", record.continuation.attempts + 1, now, now,
                       "app restarted while task run was running"});
  if (base::Error save = store_->SaveRunRecord(record)) {
    rt.Release();
    return save;
  }
  queue_.push_back({record.task_id, record.id});
  auto p = std::make_shared<PreparedRun>();
  p->task = task.task;
  p->runtime = std::move(rt);
  p->composed = ComposeContinuationPrompt(record);
  p->origin = record.origin;
  p->session_id = session;
  p->work_ctx = work_ctx;
  pending_[Key(record.task_id, record.id)] = std::move(p);
  return record;
}

// Looks in the event log for the end of a run whose record still says running, and returns a
// finished copy of the record. No value means no usable ending was found, and the caller then
// treats the run as interrupted. Records in another state, queued ones included, are turned away
// at once.
std::optional<RunRecord> Runner::FinishedBeforeRestart(const RunRecord& record) const {
  if (log_ == nullptr || record.status != kRunRunning) return std::nullopt;
  const int64_t from = record.started_at != 0 ? record.started_at : record.created_at;
  eventlog::IteratorOptions opts;
  opts.task_id = record.task_id;
  opts.task_run_id = record.id;
  // The upper bound is never below the lower one, even if the clock now reads earlier than the
  // run's start.
  base::Result<std::vector<eventlog::Event>> events =
      log_->IterateRange(base::FromUnixMilli(from), base::FromUnixMilli(std::max(from, Now())), opts);
  if (!events.ok()) {
    base::log::Printf("tasks: look up the end of run {}/{}: {}", record.task_id, record.id, events.error());
    return std::nullopt;
  }
  const eventlog::Event* completed = nullptr;
  const eventlog::Event* response = nullptr;
  // Later events overwrite earlier ones, so the last completion and the last response in the
  // returned order are used.
  for (const eventlog::Event& ev : *events) {
    if (ev.kind == eventlog::kKindTaskRunCompleted) completed = &ev;
    if (ev.kind == eventlog::kKindInvokerResponse) response = &ev;
  }
  if (completed == nullptr) return std::nullopt;
  eventlog::TaskRunCompletedData data;
  // Unmarshal yields an error that is true on failure, so unreadable data and any status other
  // than succeeded or failed both count as no ending.
  if (base::json::Unmarshal(completed->data.text, data) ||
      (data.status != kRunSucceeded && data.status != kRunFailed)) {
    return std::nullopt;
  }
  RunRecord done = record;
  done.status = data.status;
  done.error = data.error;
  done.completed_at = completed->ts;
  // Measured from the record when its times allow: started at 1000 and completed at 4500 gives
  // 3500. With no start time, or an end not after the start, the event's own latency is used.
  done.duration_ms = done.started_at != 0 && done.completed_at > done.started_at ? done.completed_at - done.started_at
                                                                                 : data.latency_ms;
  eventlog::InvokerResponseData reply;
  // The response is optional. If it is absent or unreadable, the run is still closed, with the
  // final response and session the record already had.
  if (response != nullptr && !base::json::Unmarshal(response->data.text, reply)) {
    done.final_response = reply.text;
    std::string session(base::strings::TrimSpace(reply.session_id));
    if (!session.empty()) done.provider_session_id = session;
  }
  return done;
}

base::Result<Runner::Reconciled> Runner::ReconcileStartupRunLocked(const base::Context& ctx, RunRecord record) {
  // A run that finished while its record could not be saved is closed as it ended.
  if (std::optional<RunRecord> done = FinishedBeforeRestart(record)) {
    base::log::Printf("tasks: run {}/{} finished before the restart ({}); saving its record", done->task_id, done->id,
                      done->status);
    // Saved before the notice is attempted, so the ending is stored whatever happens to the
    // notice. The second save then records whether the notice was posted or is pending.
    TRY(store_->SaveRunRecord(*done));
    RunRecord noticed = NotifyUnpreparedRunLocked(ctx, std::move(*done));
    TRY(store_->SaveRunRecord(noticed));
    return Reconciled{std::move(noticed), false};
  }
  auto [reason, task] = InterruptedRunResumability(record);
  if (!reason.empty()) {
    RunRecord failed = TRY(FailRunLocked(ctx, reason, nullptr, std::move(record)));
    return Reconciled{std::move(failed), false};
  }
  // Until readiness has been checked, the run is parked with its record unchanged. waiting is
  // true, so the start-up pass does not report it as a change.
  if (!readiness_checked_) {
    awaiting_readiness_check_.push_back({record.task_id, record.id});
    return Reconciled{std::move(record), true};
  }
  // The run gets a context detached from ctx's cancellation, so it can outlive the start-up call
  // that resumed it.
  RunRecord resumed = TRY(ResumeInterruptedRunLocked(ctx, base::WithoutCancel(ctx), std::move(record), *task));
  return Reconciled{std::move(resumed), false};
}

// A "queued" record no queue holds after a restart would stay the Task's active run for good.
// One that was already being continued is resumed like a running one; any other is admitted
// again as it stands, prepared from the Task as it is on disk now.
base::Result<Runner::Reconciled> Runner::ReconcileQueuedRunLocked(const base::Context& ctx, RunRecord record) {
  // A queued record with attempts was interrupted earlier, so it needs the session and limit
  // checks. The log lookup on that path does nothing for it, as its status is not running.
  if (record.continuation.attempts > 0) return ReconcileStartupRunLocked(ctx, std::move(record));
  base::Result<CheckedTask> task = store_->Get(record.task_id);
  std::string reason;
  if (!task.ok()) {
    reason = "task run interrupted by app restart and cannot resume: " + task.error().Message();
  } else if (task->report.IsBroken()) {
    reason = "task run interrupted by app restart and cannot resume: task definition is broken: " +
             internal::JoinReasons(task->report.reasons, "; ");
  }
  if (!reason.empty()) {
    RunRecord failed = TRY(FailRunLocked(ctx, reason, nullptr, std::move(record)));
    return Reconciled{std::move(failed), false};
  }
  auto p = std::make_shared<PreparedRun>();
  p->task = task->task;
  p->origin = record.origin;
  if (!readiness_checked_) {
    // Unlike a parked running record, this one also enters pending_, which makes a repeated
    // start-up pass pass over it.
    pending_[Key(record.task_id, record.id)] = std::move(p);
    awaiting_readiness_check_.push_back({record.task_id, record.id});
    return Reconciled{std::move(record), true};
  }
  RunRecord admitted = TRY(AdmitAgainLocked(base::WithoutCancel(ctx), std::move(record), std::move(p)));
  return Reconciled{std::move(admitted), false};
}

base::Result<std::vector<RunRecord>> Runner::ReconcileStartup(const base::Context& ctx) {
  if (store_ == nullptr) return base::Error::New("tasks: runner store not configured");
  if (provider_ == nullptr) return base::Error::New("tasks: runner runtime provider not configured");
  std::vector<RunRecord> all = TRY(store_->ListRunRecords(""));
  std::vector<RunRecord> queued;
  for (const RunRecord& r : all) {
    if (r.status == kRunQueued) queued.push_back(r);
  }
  // Oldest first, so runs return to the queue in the order they had joined it. Equal times keep
  // the store's order.
  std::stable_sort(queued.begin(), queued.end(),
                   [](const RunRecord& a, const RunRecord& b) { return a.queued_at < b.queued_at; });
  Changes collected;
  base::Error failure;
  {
    base::MutexLock lock(mu_);
    // Returns false only on an error, which is kept in failure and stops both loops. A run that is
    // already held, or is parked, returns true without adding a change.
    auto take = [&](RunRecord r, bool running) REQUIRES(mu_) -> bool {
      const std::string key = Key(r.task_id, r.id);
      // A run this Runner already holds is not an orphan of an earlier process.
      if (pending_.count(key) > 0 || unsaved_.count(key) > 0) return true;
      base::Result<Reconciled> got =
          running ? ReconcileStartupRunLocked(ctx, std::move(r)) : ReconcileQueuedRunLocked(ctx, std::move(r));
      if (!got.ok()) {
        failure = got.error();
        return false;
      }
      if (!got->waiting) collected.push_back(std::move(got->record));
      return true;
    };
    bool ok = true;
    for (const RunRecord& r : all) {
      if (r.status == kRunRunning && !(ok = take(r, true))) break;
    }
    for (size_t i = 0; ok && i < queued.size(); ++i) ok = take(queued[i], false);
    // Dispatch waits until all records have been taken up, and the flush with empty filters then
    // covers every agent and stream. After an error both steps are skipped.
    if (ok) {
      Changes dispatched = DispatchLocked();
      collected.insert(collected.end(), dispatched.begin(), dispatched.end());
      base::Partial<Changes> posted = FlushPendingChatRepliesLocked(ctx, "", "");
      collected.insert(collected.end(), posted.value.begin(), posted.value.end());
      failure = posted.error;
    }
  }
  // Runs outside the lock and before the error return, so changes made before a failure are still
  // announced.
  NotifyChanges(collected);
  if (failure) return failure;
  return collected;
}

}  // namespace domain::tasks
