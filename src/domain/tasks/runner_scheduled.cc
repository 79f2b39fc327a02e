// The Runner's scheduled entry points: a window of due starts handed on by the Scheduler
// becomes a new queued run, is merged into the run the Task already has waiting, or is
// recorded "skipped".

#include <algorithm>

#include "base/strings.h"
#include "domain/tasks/files.h"
#include "domain/tasks/runner.h"

namespace domain::tasks {
namespace {

// Zero means unset and must not win as the smallest value: {0, 300, 200} gives 200, and all zeros
// give 0.
int64_t EarliestNonZero(std::initializer_list<int64_t> values) {
  int64_t out = 0;
  for (int64_t v : values) {
    if (v != 0 && (out == 0 || v < out)) out = v;
  }
  return out;
}

base::Error BrokenTask(const CheckedTask& task) {
  return base::Error::New("tasks: task definition is broken: " + internal::JoinReasons(task.report.reasons, "; "));
}

}  // namespace

// Fills gaps so later steps can rely on both the range and the trigger. Given no starts and a
// due_at of 500, the range becomes one start from 500 to 500, and the empty window and missed
// fields are then filled from it. Values already set are kept, and the range must be settled first
// because the others copy from it.
ScheduledDispatch NormalizeScheduledDispatch(ScheduledDispatch d) {
  ScheduledStartRange& r = d.starts;
  ScheduleRunTrigger& t = d.trigger;
  if (r.count == 0 && t.due_at != 0) r = {1, t.due_at, t.due_at};
  if (t.due_at == 0) t.due_at = r.last_at;
  if (t.window_start_at == 0) t.window_start_at = r.first_at;
  if (t.window_end_at == 0) t.window_end_at = r.last_at;
  if (t.missed_count == 0) t.missed_count = r.count;
  if (t.missed_first_at == 0) t.missed_first_at = r.first_at;
  if (t.missed_last_at == 0) t.missed_last_at = r.last_at;
  return d;
}

// Two queued starts from 100 to 200 merged with one at 300 give three starts from 100 to 300. Both
// ends of the added range enter each bound, so the result does not depend on their order.
ScheduledStartRange MergeScheduledStarts(const ScheduledStartRange& queued, const ScheduledStartRange& added) {
  if (added.count == 0) return queued;
  ScheduledStartRange out;
  out.count = queued.count + added.count;
  out.first_at = EarliestNonZero({queued.first_at, added.first_at, added.last_at});
  out.last_at = std::max({queued.last_at, added.first_at, added.last_at});
  return out;
}

// Keeps the queued trigger as the base unless it has no kind, then overwrites the counts and times
// so they agree with the merged range. The window grows to cover both triggers, and a missed start
// in either one marks the result as missed.
ScheduleRunTrigger MergeScheduleTrigger(const ScheduleRunTrigger& queued, const ScheduleRunTrigger& added,
                                        const ScheduledStartRange& merged) {
  ScheduleRunTrigger out = queued.kind.empty() ? added : queued;
  out.due_at = merged.last_at;
  out.missed_count = merged.count;
  out.missed_first_at = merged.first_at;
  out.missed_last_at = merged.last_at;
  out.window_start_at = EarliestNonZero({queued.window_start_at, added.window_start_at});
  out.window_end_at = std::max(queued.window_end_at, added.window_end_at);
  out.missed = queued.missed || added.missed;
  out.coalesced = true;
  out.coalesced_count = merged.count;
  out.coalesced_first_at = merged.first_at;
  out.coalesced_last_at = merged.last_at;
  return out;
}

base::Result<RunRecord> Runner::RunScheduledWindow(const base::Context& ctx, std::string_view task_id_in,
                                                   const ScheduledDispatch& dispatch_in) {
  if (store_ == nullptr) return base::Error::New("tasks: runner store not configured");
  if (provider_ == nullptr) return base::Error::New("tasks: runner runtime provider not configured");
  const ScheduledDispatch d = NormalizeScheduledDispatch(dispatch_in);
  const std::string task_id(base::strings::TrimSpace(task_id_in));
  // A run outlives the pass that started it; the Runner's own Stop ends it.
  TRY(ctx.Err());
  base::Context work_ctx = base::WithoutCancel(ctx);
  const RunTrigger trigger{d.trigger};
  Changes changes;
  RunRecord result;
  {
    base::MutexLock lock(mu_);
    if (stopping_) return base::Error::New("tasks: runner is stopping");
    CheckedTask task = TRY(store_->Get(task_id));
    if (task.report.IsBroken()) return BrokenTask(task);
    // Has to come before active_run is read, since that field decides between merging, skipping
    // and accepting.
    ForgetUnsavedActiveRunLocked(task);
    if (task.active_run) {
      if (task.active_run->status == kRunQueued) {
        // The full record is loaded because the merge needs its starts and trigger. No second run
        // is created: the waiting one absorbs the new window.
        RunRecord queued = TRY(store_->GetRunRecord(task_id, task.active_run->id));
        ScheduledStartRange merged = MergeScheduledStarts(queued.scheduled_starts, d.starts);
        queued.trigger.schedule = MergeScheduleTrigger(queued.trigger.schedule, d.trigger, merged);
        queued.scheduled_starts = merged;
        TRY(store_->SaveRunRecord(queued));
        result = std::move(queued);
      } else if (task.active_run->status == kRunRunning) {
        // A running task cannot absorb more starts, so the window is saved as a separate skipped
        // run and the active one is left alone.
        result = TRY(
            SaveSkippedScheduledRunLocked("scheduled start skipped because this task already has a running task run",
                                          std::nullopt, task.task, d.starts, trigger));
      } else {
        // An active run that is neither queued nor running is reported to the caller as an error,
        // and nothing is recorded.
        return base::Error::Make<ActiveRunError>(*task.active_run);
      }
      changes.push_back(result);
    } else {
      RunOrigin origin{std::string(kOriginScheduled), Now(), "schedule"};
      base::Result<RunRecord> accepted = AcceptRunLocked(work_ctx, task, origin, d.starts, trigger, changes);
      if (!accepted.ok()) {
        // An unavailable runtime is turned into a skipped run that carries the reason and any
        // sign-in failure. Other errors go back to the caller.
        if (base::As<UnavailableRuntimeError>(accepted.error()) == nullptr) return accepted.error();
        const base::Error& err = accepted.error();
        result =
            TRY(SaveSkippedScheduledRunLocked("scheduled start skipped: " + err.Message(),
                                              RunSignInFailure(err, InvocationTarget{}), task.task, d.starts, trigger));
        changes.push_back(result);
      } else {
        result = std::move(accepted).value();
        Changes dispatched = DispatchLocked();
        // Dispatch may already have advanced the run just accepted, so the result takes the newer
        // copy of that record. Without this the caller could see a status that is out of date.
        for (const RunRecord& r : dispatched) {
          if (r.task_id == result.task_id && r.id == result.id) result = r;
        }
        changes.insert(changes.end(), dispatched.begin(), dispatched.end());
      }
    }
  }
  NotifyChanges(changes);
  return result;
}

// Records the window as skipped for the caller's reason, whether or not the task has an active
// run. The context is unused, so cancellation does not prevent the record. A broken task is
// refused, as in RunScheduledWindow.
base::Result<RunRecord> Runner::SkipScheduledWindow(const base::Context&, std::string_view task_id_in,
                                                    const std::string& reason, const ScheduledDispatch& dispatch_in) {
  if (store_ == nullptr) return base::Error::New("tasks: runner store not configured");
  if (provider_ == nullptr) return base::Error::New("tasks: runner runtime provider not configured");
  const ScheduledDispatch d = NormalizeScheduledDispatch(dispatch_in);
  const std::string task_id(base::strings::TrimSpace(task_id_in));
  RunRecord result;
  {
    base::MutexLock lock(mu_);
    CheckedTask task = TRY(store_->Get(task_id));
    if (task.report.IsBroken()) return BrokenTask(task);
    result = TRY(SaveSkippedScheduledRunLocked(reason, std::nullopt, task.task, d.starts, RunTrigger{d.trigger}));
  }
  NotifyChanges({result});
  return result;
}

// Wraps a single start as a window: a due_at of 500 becomes one start from 500 to 500, and 0 means
// now. kind stays unset, so when this is merged into a waiting run, that run's own trigger kind is
// kept.
base::Result<RunRecord> Runner::RunScheduled(const base::Context& ctx, std::string_view task_id, int64_t due_at) {
  if (due_at == 0) due_at = Now();
  ScheduledDispatch d;
  d.starts = {1, due_at, due_at};
  d.trigger.due_at = d.trigger.window_start_at = d.trigger.window_end_at = due_at;
  d.trigger.missed_first_at = d.trigger.missed_last_at = due_at;
  d.trigger.missed_count = 1;
  return RunScheduledWindow(ctx, task_id, d);
}

}  // namespace domain::tasks
