// The Runner's admission, queue and dispatch, cancellation and the readiness wait.

#include "domain/tasks/runner.h"

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <system_error>

#include "base/format.h"
#include "base/log.h"
#include "base/strings.h"
#include "domain/tasks/files.h"
#include "domain/tasks/input_sources.h"

namespace domain::tasks {
namespace {

// Lets AdmitAwaitingRunLocked return the result of a call that yields a plain record: an error
// passes through unchanged, and a record becomes a filled optional. An empty optional is left to
// mean that there is nothing to report.
base::Result<std::optional<RunRecord>> Lift(base::Result<RunRecord> r) {
  if (!r.ok()) return r.error();
  return std::optional<RunRecord>(std::move(r).value());
}

}  // namespace

// Ends the readiness watch early (Stop) or wakes it when the signal closes.
struct Runner::Watch {
  // Separate from the Runner's mu_. Stop takes this lock while holding mu_, so code holding it
  // must not go on to take mu_.
  base::Mutex mu;
  base::CondVar cv;
  bool stop GUARDED_BY(mu) = false;
  bool ready GUARDED_BY(mu) = false;
};

base::Duration DefaultContinuationBackoff(int attempt) {
  // Grows by one second per attempt and is clamped at both ends: attempt 0 waits 1 s, attempt 3
  // waits 3 s and attempt 9 waits 5 s.
  return std::chrono::seconds(std::min(std::max(attempt, 1), 5));
}

base::Duration UnsavedRunBackoff(int failed_tries) {
  // Doubles from one second. Three failed tries give 1 << 3 = 8 s and five give 32 s. The shift
  // stops at 6, where 64 s is cut to the 60 s ceiling, so a large count cannot overflow the shift.
  const int shift = std::min(std::max(failed_tries, 0), 6);
  return std::min<base::Duration>(std::chrono::seconds(int64_t{1} << shift), std::chrono::seconds(60));
}

// The text is built from run_ and not from the parameter, which has been moved from by then. run_
// must therefore stay declared ahead of text_.
ActiveRunError::ActiveRunError(ActiveRun run)
    : run_(std::move(run)),
      text_(fmt::format("{}: {} is {}", kErrTaskHasActiveRun.text(), run_.id, run_.status)),
      cause_(kErrTaskHasActiveRun) {}

Runner::Runner(RunnerOptions o)
    : store_(o.store),
      provider_(o.provider),
      stream_([&] {
        // A stream name of nothing but white space counts as unset and takes the default.
        std::string s(base::strings::TrimSpace(o.stream));
        return s.empty() ? std::string("in-app-default") : s;
      }()),
      clock_(o.clock != nullptr ? *o.clock : base::RealClock()),
      now_(o.now ? std::move(o.now) : std::function<int64_t()>([c = &clock_] { return c->NowUnixMilli(); })),
      log_(o.log),
      max_concurrent_(o.max_concurrent <= 0 ? 1 : o.max_concurrent),
      max_continuation_attempts_(o.max_continuation_attempts <= 0 ? 3 : o.max_continuation_attempts),
      continuation_backoff_(o.continuation_backoff ? std::move(o.continuation_backoff)
                                                   : std::function<base::Duration(int)>(DefaultContinuationBackoff)),
      stream_idle_(std::move(o.stream_idle)),
      on_change_(std::move(o.on_change)),
      complete_images_(std::move(o.complete_images)),
      readiness_check_(std::move(o.readiness_check)),
      reported_windows_(o.reported_windows),
      wake_state_(std::make_shared<WakeState>()) {
  {
    // Publishes this Runner to wake timer callbacks, which reach it only through WakeState and
    // under its lock.
    base::MutexLock wake(wake_state_->mu);
    wake_state_->runner = this;
  }
  base::MutexLock lock(mu_);
  // With no readiness check configured, runs are prepared and queued at once, and the waiting list
  // is not used for new ones.
  readiness_checked_ = !readiness_check_.has_value();
}

Runner::~Runner() {
  // Stop comes first and without the WakeState lock, because it joins threads and sets stopping_,
  // which makes a late WakeReady return early. Taking the lock afterwards waits for a callback
  // already under way; later ones find a null runner.
  Stop();
  base::MutexLock lock(wake_state_->mu);
  wake_state_->runner = nullptr;
}

std::string Runner::Key(std::string_view task_id, std::string_view run_id) {
  return std::string(task_id) + "/" + std::string(run_id);
}

Runner::Prepared Runner::FindPending(const std::string& key) {
  auto it = pending_.find(key);
  // Returned by value, so the caller's pointer keeps the entry alive after it is erased from
  // pending_. Null means that no prepared entry exists for the run, which callers must handle.
  return it == pending_.end() ? nullptr : it->second;
}

void Runner::Start() {
  base::MutexLock lock(mu_);
  // Reopens admission after an earlier Stop. Calling Start twice does not start a second watcher,
  // since WatchReadinessCheckLocked returns while one is registered.
  stopping_ = false;
  WatchReadinessCheckLocked();
  ArmSaveTimerLocked();
}

void Runner::Stop() {
  Changes changes;
  std::vector<Prepared> dropped;
  {
    base::MutexLock lock(mu_);
    // Set under mu_ before anything else, so that once the lock is released StartRun refuses new
    // runs and DispatchLocked, WakeReady and FinishReadinessCheck do nothing.
    stopping_ = true;
    if (wake_timer_) wake_timer_->Stop();
    wake_timer_.reset();
    if (save_timer_) save_timer_->Stop();
    save_timer_.reset();
    // A run cut short here keeps its record "running": start-up recovery resumes it.
    for (auto& [key, cancel] : cancels_) cancel();
    // Without this wake-up the watcher would sleep until the readiness signal closes, and JoinAll
    // below would wait with it.
    if (stop_watch_) {
      base::MutexLock wl(stop_watch_->mu);
      stop_watch_->stop = true;
      stop_watch_->cv.SignalAll();
    }
    stop_watch_.reset();
    // Ends the runs of one list as "canceled". The prepared entries are collected in dropped, so
    // their runtimes are released after mu_ is let go.
    auto cancel_queued = [&](std::deque<QueuedRun>& list) REQUIRES(mu_) {
      for (const QueuedRun& q : list) {
        const std::string key = Key(q.task_id, q.run_id);
        Prepared p = FindPending(key);
        if (!p) continue;  // an interrupted run waiting for recovery keeps its record
        base::Result<RunRecord> rec = store_->GetRunRecord(q.task_id, q.run_id);
        // The record is read again and changed only while it is still "queued", so a state saved
        // by someone else is not overwritten.
        if (rec.ok() && rec->status == kRunQueued) {
          RunRecord r = std::move(rec).value();
          const int64_t now = Now();
          r.status = kRunCanceled;
          r.completed_at = now;
          // Started at 1000 and stopped at 4500 gives 3500 ms. A run that has not started, or
          // whose start lies after now because the clock went back, gets 0.
          r.duration_ms = r.started_at > 0 && r.started_at <= now ? now - r.started_at : 0;
          r.error = "canceled";
          // The completion is appended and reported only once the canceled record has been saved.
          if (base::Error err = store_->SaveRunRecord(r); !err) {
            AppendTaskRunCompleted(r);
            changes.push_back(r);
          }
        }
        pending_.erase(key);
        dropped.push_back(std::move(p));
      }
      list.clear();
    };
    cancel_queued(queue_);
    cancel_queued(awaiting_readiness_check_);
  }
  for (Prepared& p : dropped) p->runtime.Release();
  dropped.clear();
  NotifyChanges(changes);
  // Must run without mu_: the readiness thread may be about to take it in FinishReadinessCheck,
  // and joining with the lock held would deadlock.
  threads_.JoinAll();
  // The last try for finished runs not saved yet; what stays is closed by start-up recovery.
  Changes saved;
  {
    base::MutexLock lock(mu_);
    // Comes after the join, so runs that ended while the threads were finishing are included in
    // this try.
    saved = SaveUnsavedRunsLocked();
    for (const auto& [key, kept] : unsaved_)
      base::log::Printf("tasks: finished run {} is still not saved; the next start closes it", key);
  }
  NotifyChanges(saved);
}

base::Result<RunRecord> Runner::RunOnDemand(const base::Context& ctx, std::string_view task_id) {
  if (store_ == nullptr) return base::Error::New("tasks: runner store not configured");
  if (provider_ == nullptr) return base::Error::New("tasks: runner runtime provider not configured");
  RunOrigin origin{std::string(kOriginOnDemand), Now(), "manual"};
  return StartRun(ctx, task_id, origin, {}, {});
}

base::Result<RunRecord> Runner::StartRun(const base::Context& ctx, std::string_view task_id_in, const RunOrigin& origin,
                                         const ScheduledStartRange& starts, const RunTrigger& trigger) {
  if (store_ == nullptr) return base::Error::New("tasks: runner store not configured");
  if (provider_ == nullptr) return base::Error::New("tasks: runner runtime provider not configured");
  // A caller that has already given up starts nothing. From here on its cancellation no longer
  // matters, because work_ctx is detached from it and the run may outlive the request.
  TRY(ctx.Err());
  base::Context work_ctx = base::WithoutCancel(ctx);
  const std::string task_id(base::strings::TrimSpace(task_id_in));
  Changes accepted;
  Changes dispatched;
  RunRecord result;
  {
    base::MutexLock lock(mu_);
    if (stopping_) return base::Error::New("tasks: runner is stopping");
    CheckedTask task = TRY(store_->Get(task_id));
    if (task.report.IsBroken()) {
      return base::Error::New("tasks: task definition is broken: " + internal::JoinReasons(task.report.reasons, "; "));
    }
    ForgetUnsavedActiveRunLocked(task);
    // A Task has at most one active run. The check and the saving of the new record happen under
    // one hold of mu_, so two simultaneous starts cannot both pass. The error carries the active
    // run for the caller to inspect.
    if (task.active_run) return base::Error::Make<ActiveRunError>(*task.active_run);
    result = TRY(AcceptRunLocked(work_ctx, task, origin, starts, trigger, accepted));
    dispatched = DispatchLocked();
    for (const RunRecord& r : dispatched) {
      // Dispatch may have started the new run already, or failed it. The caller then gets that
      // newer state, for example "running" and not "queued".
      if (r.task_id == result.task_id && r.id == result.id) result = r;
    }
  }
  // Accepted records go first, so a listener sees a run "queued" before it sees the same run
  // "running". Dispatch can also add other runs that were waiting.
  accepted.insert(accepted.end(), dispatched.begin(), dispatched.end());
  NotifyChanges(accepted);
  return result;
}

base::Result<RunRecord> Runner::AcceptRunLocked(const base::Context& work_ctx, const CheckedTask& checked,
                                                const RunOrigin& origin, const ScheduledStartRange& starts,
                                                const RunTrigger& trigger, Changes& changes) {
  const Task& task = checked.task;
  // The steps that can refuse the run come before the queue and pending_ are touched, so a refused
  // run leaves no entry in either.
  TRY(ValidateInputSources(task.input_sources));
  std::string run_id = TRY(store_->NewRunID(task.id));
  auto [output, links] = TRY(ResolveRunOutput(run_id, task));
  const int64_t now = Now();
  RunRecord r;
  r.profile_id = task.profile_id;
  r.id = run_id;
  r.task_id = task.id;
  r.task_name = task.name;
  r.agent_id = task.agent_id;
  r.status = kRunQueued;
  r.origin = origin;
  r.input_sources = task.input_sources;
  r.output_destination = output;
  r.output_links = links;
  r.context_preload = task.context_preload;
  r.created_at = r.queued_at = now;
  r.scheduled_starts = starts;
  r.trigger = trigger;

  auto prepared = std::make_shared<PreparedRun>();
  prepared->task = task;
  prepared->origin = origin;
  prepared->work_ctx = work_ctx;
  // Before the readiness check has finished, no runtime is asked for. The record is saved without
  // a prompt or target, and AdmitAgainLocked fills them in later.
  if (readiness_checked_) TRY(PrepareRunLocked(r, *prepared));
  if (base::Error err = store_->SaveRunRecord(r)) {
    // The run never reaches pending_, so nothing else would release the runtime obtained just
    // above.
    prepared->runtime.Release();
    return err;
  }
  if (readiness_checked_) {
    queue_.push_back({r.task_id, r.id});
  } else {
    // Prepared when the readiness check has finished.
    prepared->work_ctx = base::Context::Background();
    awaiting_readiness_check_.push_back({r.task_id, r.id});
  }
  // Needed before the next DispatchLocked: a queue entry without a pending_ entry is thrown away
  // there. Both are added under the same hold of mu_.
  pending_[Key(r.task_id, r.id)] = std::move(prepared);
  changes.push_back(r);
  return r;
}

base::Result<std::pair<OutputDestination, std::vector<OutputLink>>> Runner::ResolveRunOutput(const std::string& run_id,
                                                                                             const Task& task) const {
  std::string path;
  const std::string& kind = task.output_destination.kind;
  if (kind.empty() || kind == kOutputDefault) {
    std::string agent_dir = TRY(store_->AgentOutputDir(task.agent_id));
    // The default destination gives each run its own folder, so Task t1 and run r7 write to
    // tasks/t1/r7 under the agent's directory. A chosen folder is used as it is and shared by the
    // Task's runs.
    path = agent_dir + "/tasks/" + task.id + "/" + run_id;
  } else if (kind == kOutputFolder) {
    path = TRY(internal::NormalizeFolderPath(task.output_destination.path));
  } else {
    return base::Errorf("tasks: invalid output destination kind {}", base::Quote(kind));
  }
  if (base::strings::TrimSpace(path).empty()) return base::Error::New("tasks: output destination path required");
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  if (ec || !std::filesystem::is_directory(path)) {
    // When no error was set but the path is still not a directory, there is no system code to
    // report, so ENOTDIR stands in.
    int code = ec ? ec.value() : ENOTDIR;
    return base::Wrap(base::Errno("mkdir", path, code), "tasks: mkdir output destination");
  }
  // Best effort: ec is not read afterwards, so a folder whose mode cannot be changed is still
  // used.
  std::filesystem::permissions(path, std::filesystem::perms(0755), ec);
  // The record keeps the resolved folder even when the Task asked for the default, so later
  // readers need not work out the path again.
  OutputDestination out{std::string(kOutputFolder), path};
  return std::make_pair(out, std::vector<OutputLink>{OutputLink{"Output folder", path, "folder", true}});
}

base::Error Runner::PrepareRunLocked(RunRecord& record, PreparedRun& prepared) {
  base::Result<AgentRuntime> got = provider_->RuntimeForTaskRun(prepared.work_ctx, record.agent_id);
  // Failures to get or check a runtime share one error type, which sets them apart from a prompt
  // that could not be composed. That error is passed on as it is.
  if (!got.ok()) return base::Error::Make<UnavailableRuntimeError>(got.error());
  AgentRuntime rt = std::move(got).value();
  if (base::Error err = CheckRuntime(rt)) return base::Error::Make<UnavailableRuntimeError>(err);
  TaskPromptInput in;
  in.task = &prepared.task;
  in.run_id = record.id;
  in.origin = prepared.origin;
  in.runtime = &rt;
  in.stream = stream_;
  in.output = record.output_destination;
  in.reported_windows = reported_windows_;
  in.now_ms = Now();
  ComposedPrompt composed = TRY(ComposeTaskPrompt(in));
  // The record and the prepared entry are filled in only after the prompt has been composed, so a
  // failure above leaves both unchanged. The selection must be read before rt is moved away below.
  record.invocation_target = rt.Selection();
  record.installation = rt.installation;
  record.rendered_prompt = composed.rendered_prompt;
  prepared.runtime = std::move(rt);
  prepared.composed = std::move(composed);
  return {};
}

void Runner::DropQueuedLocked(const std::string& key) {
  // Does not touch queue_ or the waiting list; the caller removes the run from those. An unknown
  // key is harmless.
  if (Prepared p = FindPending(key)) p->runtime.Release();
  pending_.erase(key);
}

Runner::Changes Runner::DispatchLocked() {
  Changes out;
  // The caller holds mu_ and must pass the returned records to NotifyChanges after releasing it.
  if (stopping_) return out;
  while (running_ < max_concurrent_) {
    int i = NextDispatchableIndexLocked();
    if (i < 0) break;
    // Copied, because the erase on the next line would invalidate a reference into the deque.
    QueuedRun q = queue_[i];
    queue_.erase(queue_.begin() + i);
    const std::string key = Key(q.task_id, q.run_id);
    Prepared p = FindPending(key);
    if (!p) continue;
    base::Result<RunRecord> rec = store_->GetRunRecord(q.task_id, q.run_id);
    if (!rec.ok() || rec->status != kRunQueued) {
      DropQueuedLocked(key);
      continue;
    }
    // Derived from the run's own context and not from that of the caller who triggered this
    // dispatch, which may belong to a different run.
    auto [run_ctx, cancel] = base::WithCancel(p->work_ctx);
    RunRecord r = std::move(rec).value();
    r.status = kRunRunning;
    r.started_at = Now();
    // Clears what an earlier attempt may have left, since a resumed run can come through here
    // again with the same record.
    r.completed_at = 0;
    r.duration_ms = 0;
    r.error.clear();
    if (base::Error err = store_->SaveRunRecord(r)) {
      // No worker will use this context, and the slot has not been counted yet, so running_ stays
      // as it is.
      cancel();
      // A record left "queued" in no queue would block its Task for good: end it, and when
      // even that cannot be saved, start-up recovery admits it again.
      base::log::Printf("tasks: start run {}/{}: {}", q.task_id, q.run_id, err);
      base::Result<RunRecord> failed = FailRunLocked(base::Context::Background(), err.Message(), p.get(), r);
      if (failed.ok()) {
        out.push_back(std::move(failed).value());
      } else {
        base::log::Printf("tasks: fail run {}/{} after its start failed: {}", q.task_id, q.run_id, failed.error());
      }
      DropQueuedLocked(key);
      continue;
    }
    AppendTaskRunStarted(r);
    ++running_;
    // Registered before the worker starts, so CancelRun and Stop can reach the run from its first
    // moment. Its pending_ entry also stays in place, and CancelRun uses it for the notice.
    cancels_[key] = cancel;
    out.push_back(r);
    StartWorkerLocked(run_ctx, r, std::move(p));
  }
  // Re-armed after each pass, because the set of delayed runs and the number of free slots may
  // both have changed.
  ArmWakeTimerLocked();
  return out;
}

int Runner::NextDispatchableIndexLocked() {
  // Returns the oldest run that is due, removing stale entries on the way. With A at the front due
  // in 5 s and B behind it due now, the result is 1: B overtakes, and A keeps its place.
  const int64_t now = Now();
  size_t i = 0;
  while (i < queue_.size()) {
    const QueuedRun& q = queue_[i];
    const std::string key = Key(q.task_id, q.run_id);
    if (!FindPending(key)) {
      // The index stays put after an erase, since the next entry has moved into this position.
      queue_.erase(queue_.begin() + static_cast<std::ptrdiff_t>(i));
      continue;
    }
    base::Result<RunRecord> rec = store_->GetRunRecord(q.task_id, q.run_id);
    if (!rec.ok() || rec->status != kRunQueued) {
      DropQueuedLocked(key);
      queue_.erase(queue_.begin() + static_cast<std::ptrdiff_t>(i));
      continue;
    }
    // A next attempt time of 0 means no delay, so such a run counts as due.
    if (rec->continuation.next_attempt_at > now) {
      ++i;
      continue;
    }
    return static_cast<int>(i);
  }
  return -1;
}

void Runner::ArmWakeTimerLocked() {
  if (wake_timer_) wake_timer_->Stop();
  wake_timer_.reset();
  // With no free slot a wake-up could start nothing.
  if (running_ >= max_concurrent_ || stopping_) return;
  const int64_t now = Now();
  int64_t earliest = 0;
  for (const QueuedRun& q : queue_) {
    base::Result<RunRecord> rec = store_->GetRunRecord(q.task_id, q.run_id);
    if (!rec.ok() || rec->status != kRunQueued) continue;
    int64_t at = rec->continuation.next_attempt_at;
    // Runs without a delay are left out. With attempts due at 12000 and 9000 and now at 8000, the
    // timer fires after 1000 ms; a time already past gives a delay of 0.
    if (at != 0 && (earliest == 0 || at < earliest)) earliest = at;
  }
  if (earliest == 0) return;
  // The callback holds only a weak pointer, so a timer that fires after the Runner is gone finds
  // nothing and returns.
  std::weak_ptr<WakeState> state = wake_state_;
  wake_timer_ = clock_.AfterFunc(std::chrono::milliseconds(std::max<int64_t>(0, earliest - now)), [state] {
    std::shared_ptr<WakeState> s = state.lock();
    if (!s) return;
    // Held through the call, so the Runner cannot be destroyed meanwhile.
    base::MutexLock lock(s->mu);
    if (s->runner != nullptr) s->runner->WakeReady();
  });
}

void Runner::WakeReady() {
  Changes changes;
  {
    base::MutexLock lock(mu_);
    if (stopping_) return;
    // Admission comes first, so that runs it moves into queue_ can start in the dispatch that
    // follows. It yields nothing until the readiness check has finished.
    changes = AdmitAwaitingLocked();
    Changes dispatched = DispatchLocked();
    changes.insert(changes.end(), dispatched.begin(), dispatched.end());
  }
  NotifyChanges(changes);
}

base::Result<RunRecord> Runner::SaveSkippedScheduledRunLocked(const std::string& reason,
                                                              const std::optional<SignInFailure>& sign_in,
                                                              const Task& task, const ScheduledStartRange& starts,
                                                              const RunTrigger& trigger) {
  RunRecord r;
  r.id = TRY(store_->NewRunID(task.id));
  const int64_t now = Now();
  // The record is born finished: it enters no queue and gets no runtime, and its creation and
  // completion times are equal.
  r.status = kRunSkipped;
  r.origin = {std::string(kOriginScheduled), now, "schedule"};
  r.profile_id = task.profile_id;
  r.task_id = task.id;
  r.task_name = task.name;
  r.agent_id = task.agent_id;
  r.input_sources = task.input_sources;
  r.context_preload = task.context_preload;
  r.created_at = r.completed_at = now;
  r.scheduled_starts = starts;
  r.trigger = trigger;
  r.skip_reason = reason.empty() ? "scheduled start skipped" : reason;
  r.sign_in_failure = sign_in;
  TRY(store_->SaveRunRecord(r));
  return r;
}

base::Result<RunRecord> Runner::SaveSkippedScheduledRun(const std::string& reason,
                                                        const std::optional<SignInFailure>& sign_in, const Task& task,
                                                        const ScheduledStartRange& starts, const RunTrigger& trigger) {
  if (store_ == nullptr) return base::Error::New("tasks: runner store not configured");
  RunRecord r;
  {
    base::MutexLock lock(mu_);
    r = TRY(SaveSkippedScheduledRunLocked(reason, sign_in, task, starts, trigger));
  }
  // Called after the lock scope has ended, as elsewhere, so listeners run without mu_ held.
  NotifyChanges({r});
  return r;
}

// ---- cancellation ----

base::Result<RunRecord> Runner::CancelRun(std::string_view task_id_in, std::string_view run_id_in) {
  if (store_ == nullptr) return base::Error::New("tasks: runner store not configured");
  const std::string task_id(base::strings::TrimSpace(task_id_in));
  const std::string run_id(base::strings::TrimSpace(run_id_in));
  const std::string key = Key(task_id, run_id);
  RunRecord record;
  Changes dispatched;
  Prepared dropped;
  {
    base::MutexLock lock(mu_);
    record = TRY(store_->GetRunRecord(task_id, run_id));
    Prepared p = FindPending(key);
    const bool queued = record.status == kRunQueued;
    auto remove_from = [&](std::deque<QueuedRun>& list) {
      auto it = std::find_if(list.begin(), list.end(),
                             [&](const QueuedRun& q) { return q.task_id == task_id && q.run_id == run_id; });
      if (it == list.end()) return false;
      list.erase(it);
      return true;
    };
    if (queued) {
      // A queued run sits in one of two lists, depending on whether the readiness check had
      // finished when it was accepted.
      if (!remove_from(queue_)) remove_from(awaiting_readiness_check_);
    } else if (record.status == kRunRunning) {
      // Only asks the worker to stop. The record is marked canceled below without waiting for it,
      // and running_ is not lowered here.
      if (auto it = cancels_.find(key); it != cancels_.end()) it->second();
    } else {
      // A run that has already ended is refused, so its outcome is not overwritten.
      return base::Errorf("tasks: task run {} is {}, not cancellable", run_id, record.status);
    }
    const int64_t now = Now();
    record.status = kRunCanceled;
    record.completed_at = now;
    record.duration_ms = record.started_at > 0 && record.started_at <= now ? now - record.started_at : 0;
    // An error recorded earlier is kept, as it says more than the bare word.
    if (record.error.empty()) record.error = "canceled";
    TRY(store_->SaveRunRecord(record));
    if (p) {
      // The canceled state is already saved, so a failure here is ignored and the record without
      // the notice is returned.
      base::Result<RunRecord> noticed = SaveWithNoticeLocked(record, *p);
      if (noticed.ok()) record = std::move(noticed).value();
    }
    pending_.erase(key);
    // A queued run has no worker to finish it, so its completion is appended and its runtime
    // released here. For a running one the prepared entry was handed to the worker.
    if (queued) {
      AppendTaskRunCompleted(record);
      dropped = std::move(p);
    }
    dispatched = DispatchLocked();
  }
  if (dropped) dropped->runtime.Release();
  Changes changes{record};
  changes.insert(changes.end(), dispatched.begin(), dispatched.end());
  NotifyChanges(changes);
  return record;
}

// ---- the readiness wait ----

void Runner::WatchReadinessCheckLocked() {
  // Nothing to watch when the check is done or was never configured, or when a watcher already
  // exists.
  if (readiness_checked_ || stop_watch_ || !readiness_check_) return;
  auto watch = std::make_shared<Watch>();
  stop_watch_ = watch;
  base::Done done = *readiness_check_;
  threads_.Start("tasks-readiness", [this, watch, done] {
    // The callback shares ownership of the watch, so a signal arriving late still finds valid
    // memory.
    base::DoneCallback on_done = done.OnDone([watch] {
      base::MutexLock lock(watch->mu);
      watch->ready = true;
      watch->cv.SignalAll();
    });
    bool ready = false;
    {
      base::MutexLock lock(watch->mu);
      while (!watch->stop && !watch->ready) watch->cv.Wait(watch->mu);
      // Stop wins when both flags are set, so a Runner that is shutting down admits nothing.
      ready = watch->ready && !watch->stop;
    }
    // Called after watch->mu is released. Stop locks mu_ and then watch->mu; taking mu_ here in
    // the opposite order could deadlock.
    if (ready) FinishReadinessCheck();
  });
}

void Runner::FinishReadinessCheck() {
  Changes changes;
  {
    base::MutexLock lock(mu_);
    if (stopping_ || readiness_checked_) return;
    // Must be set before AdmitAwaitingLocked, which returns at once while it is false. It is not
    // set back here, so later runs go straight to queue_.
    readiness_checked_ = true;
    stop_watch_.reset();
    changes = AdmitAwaitingLocked();
    Changes dispatched = DispatchLocked();
    changes.insert(changes.end(), dispatched.begin(), dispatched.end());
  }
  NotifyChanges(changes);
}

Runner::Changes Runner::AdmitAwaitingLocked() {
  Changes out;
  if (!readiness_checked_ || stopping_) return out;
  std::deque<QueuedRun> waiting;
  // The list is emptied first and each entry is tried once. One that fails is logged and does not
  // hold up those behind it.
  waiting.swap(awaiting_readiness_check_);
  for (const QueuedRun& q : waiting) {
    base::Result<std::optional<RunRecord>> got = AdmitAwaitingRunLocked(q);
    if (!got.ok()) {
      base::log::Printf("tasks: admit {}/{} after the readiness check: {}", q.task_id, q.run_id, got.error());
      continue;
    }
    if (got.value() && !got.value()->id.empty()) out.push_back(std::move(*got.value()));
  }
  return out;
}

base::Result<std::optional<RunRecord>> Runner::AdmitAwaitingRunLocked(const QueuedRun& q) {
  const std::string key = Key(q.task_id, q.run_id);
  Prepared p = FindPending(key);
  base::Result<RunRecord> rec = store_->GetRunRecord(q.task_id, q.run_id);
  if (!rec.ok()) {
    DropQueuedLocked(key);
    return rec.error();
  }
  RunRecord record = std::move(rec).value();
  if (!p) {
    // Handed over by start-up recovery: an interrupted run, resumed or failed now.
    const bool interrupted =
        record.status == kRunRunning || (record.status == kRunQueued && record.continuation.attempts > 0);
    // A record with no prepared entry that is neither running nor a queued continuation is left
    // alone. For example, "queued" with 0 attempts yields an empty result, while "queued" with 2
    // attempts is treated as interrupted.
    if (!interrupted) return std::optional<RunRecord>();
    auto [reason, task] = InterruptedRunResumability(record);
    if (!reason.empty()) return Lift(FailRunLocked(base::Context::Background(), reason, nullptr, std::move(record)));
    // The task is dereferenced only on this path, where the reason is empty and the run can be
    // resumed.
    return Lift(
        ResumeInterruptedRunLocked(base::Context::Background(), base::Context::Background(), std::move(record), *task));
  }
  // The run was ended while it waited, so its prepared entry goes and there is no change to
  // report.
  if (record.status != kRunQueued) {
    DropQueuedLocked(key);
    return std::optional<RunRecord>();
  }
  return Lift(AdmitAgainLocked(base::Context::Background(), std::move(record), std::move(p)));
}

// Prepares a "queued" run that has a prepared entry without a runtime and queues it; a
// runtime that cannot be had ends it "skipped" (scheduled) or "failed".
base::Result<RunRecord> Runner::AdmitAgainLocked(const base::Context& work_ctx, RunRecord record, Prepared p) {
  const std::string key = Key(record.task_id, record.id);
  p->work_ctx = work_ctx;
  if (base::Error err = PrepareRunLocked(record, *p)) {
    // No runtime was stored in the entry, so it is erased without a release.
    pending_.erase(key);
    record.sign_in_failure = RunSignInFailure(err, record.invocation_target);
    // A scheduled start that cannot get its runtime counts as skipped; a start of another origin
    // is reported as failed.
    if (record.origin.kind == kOriginScheduled) {
      record.status = kRunSkipped;
      record.completed_at = Now();
      record.skip_reason = "scheduled start skipped: " + err.Message();
      TRY(store_->SaveRunRecord(record));
      return record;
    }
    return FailRunLocked(base::Context::Background(), err.Message(), nullptr, std::move(record));
  }
  // Saves the target, installation and prompt that PrepareRunLocked has just filled in, before the
  // run can be dispatched. DispatchLocked reads the record back from the store, so unsaved values
  // would be lost.
  if (base::Error err = store_->SaveRunRecord(record)) {
    DropQueuedLocked(key);
    return err;
  }
  pending_[key] = std::move(p);
  // Joins at the back with its status still "queued"; the caller's DispatchLocked starts it when a
  // slot is free.
  queue_.push_back({record.task_id, record.id});
  return record;
}

}  // namespace domain::tasks
