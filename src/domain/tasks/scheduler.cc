// The Scheduler loop and one pass over a Profile's schedules.

#include "domain/tasks/scheduler.h"

#include <algorithm>
#include <set>

#include "base/format.h"
#include "base/log.h"
#include "domain/tasks/input_sources.h"
#include "domain/tasks/schedule.h"

namespace domain::tasks {
namespace {

constexpr base::Duration kDefaultCheckInterval = std::chrono::seconds(60);
constexpr base::Duration kDefaultWakeProbe = std::chrono::seconds(2);
// How many of a Task's latest scheduled runs a first meeting reads.
constexpr int64_t kLatestScheduledRuns = 16;
// More than any drift of the steady clock against the wall clock over one wait: a jump.
constexpr int64_t kJumpMs = 1000;

int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

int64_t Millis(base::Duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); }

// The latest start that a scheduled run record covers.
int64_t LatestCoveredStart(const RunRecord& r) {
  if (r.origin.kind != kOriginScheduled) return 0;
  const ScheduleRunTrigger& t = r.trigger.schedule;
  return std::max({r.scheduled_starts.last_at, t.due_at, t.coalesced_last_at});
}

std::string_view WeekdayName(int day) {
  static constexpr std::string_view kNames[] = {"sunday",   "monday", "tuesday", "wednesday",
                                                "thursday", "friday", "saturday"};
  return day >= 0 && day <= 6 ? kNames[day] : kNames[1];
}

}  // namespace

ScheduleRunTrigger ScheduleRunTriggerFor(const DueStarts& due, int64_t window_start, int64_t window_end, bool missed,
                                         int week_start, const Schedule& s) {
  ScheduleRunTrigger t;
  t.kind = s.kind;
  t.catch_up = s.catch_up;
  t.due_at = due.last;
  t.window_start_at = window_start;
  t.window_end_at = window_end;
  t.missed = missed;
  t.missed_count = due.count;
  t.missed_first_at = due.first;
  t.missed_last_at = due.last;
  if (s.kind == "interval") {
    t.interval_every = s.interval.every;
    t.interval_unit = s.interval.unit;
  } else if (s.kind == "weekly") {
    t.weekly_every = s.weekly.every;
    t.weekly_weekdays.assign(s.weekly.weekdays.begin(), s.weekly.weekdays.end());
    t.weekly_week_starts_on = std::string(WeekdayName(week_start));
    t.local_time = s.weekly.time;
  } else if (s.kind == "monthly") {
    t.monthly_every = s.monthly.every;
    t.monthly_day_of_month = s.monthly.day_of_month;
    t.local_time = s.monthly.time;
  }
  return t;
}

Scheduler::Scheduler(SchedulerOptions o)
    : store_(o.store),
      runner_(o.runner),
      clock_(o.clock != nullptr ? *o.clock : base::RealClock()),
      now_(o.now ? std::move(o.now) : std::function<int64_t()>([c = &clock_] { return c->NowUnixMilli(); })),
      zone_(std::move(o.zone)),
      check_interval_(o.check_interval < base::Duration(1) ? kDefaultCheckInterval : o.check_interval),
      missed_window_threshold_(o.missed_window_threshold < base::Duration(1) ? 2 * check_interval_
                                                                             : o.missed_window_threshold),
      wake_probe_(o.wake_probe < base::Duration(1) ? kDefaultWakeProbe : o.wake_probe),
      wait_wall_(o.wait_wall          ? std::move(o.wait_wall)
                 : o.clock == nullptr ? std::function<base::WallWake(const base::Context&, int64_t)>(
                                            [](const base::Context& ctx, int64_t target) {
                                              return base::WaitForWallClock(ctx, base::FromUnixMilli(target));
                                            })
                                      : nullptr),
      agent_usable_(std::move(o.agent_usable)),
      on_change_(std::move(o.on_change)),
      readiness_check_(std::move(o.readiness_check)),
      on_pass_(std::move(o.on_pass)),
      before_save_(std::move(o.before_save)) {}

Scheduler::~Scheduler() { Stop(); }

void Scheduler::Start(const base::Context& parent) {
  base::MutexLock lock(mu_);
  if (running_) return;
  auto [ctx, cancel] = base::WithCancel(parent);
  cancel_ = cancel;
  running_ = true;
  loop_ = base::Thread("tasks-scheduler", [this, ctx = ctx] { Loop(ctx); });
}

void Scheduler::Stop() {
  base::MutexLock join(join_mu_);
  base::Thread thread;
  base::CancelFunc cancel;
  {
    base::MutexLock lock(mu_);
    if (!running_) return;
    running_ = false;
    cancel = std::move(cancel_);
    thread = std::move(loop_);
  }
  cancel();
  thread.Join();
}

void Scheduler::Loop(const base::Context& ctx) {
  if (readiness_check_ && !readiness_check_->IsDone()) {
    auto woke = std::make_shared<base::Notification>();
    base::DoneCallback on_ready = readiness_check_->OnDone([woke] { woke->Notify(); });
    base::DoneCallback on_end = ctx.done().OnDone([woke] { woke->Notify(); });
    woke->Wait();
  }
  if (ctx.Err()) return;
  const int64_t step = std::max<int64_t>(1, Millis(check_interval_));
  for (;;) {
    // The next tick is the first interval boundary of the wall clock after this pass began,
    // so a slow pass is followed by at most one more at once.
    const int64_t began = Now();
    auto [result, err] = Check(ctx);
    if (on_pass_) on_pass_(result, err);
    if (ctx.Err()) return;
    if (!WaitForTick(ctx, (FloorDiv(began, step) + 1) * step)) return;
  }
}

bool Scheduler::WaitForTick(const base::Context& ctx, int64_t target) {
  const int64_t step = std::max<int64_t>(1, Millis(check_interval_));
  int64_t wall = Now();
  // The clock went back while the pass ran: a pass at once.
  if (target - wall > step + kJumpMs) return !ctx.Err();
  base::SteadyTime steady = clock_.SteadyNow();
  if (wait_wall_) {
    while (wall < target) {
      const base::WallWake woke = wait_wall_(ctx, target);
      if (woke == base::WallWake::kEnded || ctx.Err()) return false;
      const int64_t now = Now();
      const base::SteadyTime steady_now = clock_.SteadyNow();
      if (woke == base::WallWake::kSet) {
        // Only a jump runs a pass early; a step within the tolerance waits on for the tick.
        const int64_t drift = (now - wall) - Millis(steady_now - steady);
        if (drift > kJumpMs || drift < -kJumpMs) break;
      }
      wall = now;
      steady = steady_now;
    }
    return !ctx.Err();
  }
  while (wall < target) {
    base::Duration wait = std::chrono::milliseconds(target - wall);
    if (wake_probe_ < check_interval_) wait = std::min(wait, wake_probe_);
    if (base::SleepFor(ctx, wait, clock_)) return false;
    const int64_t now = Now();
    const base::SteadyTime steady_now = clock_.SteadyNow();
    // The wall clock moved apart from steady time: a resume from suspend, or a clock set.
    const int64_t drift = (now - wall) - Millis(steady_now - steady);
    if (drift > kJumpMs || drift < -kJumpMs) break;
    wall = now;
    steady = steady_now;
  }
  return !ctx.Err();
}

platform::localtime::Zone Scheduler::ZoneNow() const {
  if (zone_) return *zone_;
  // The host may have moved to another zone (travel, automatic zone setting) since the last
  // pass; only the pass that notices it logs it.
  if (auto changed = platform::localtime::Zone::RefreshLocal()) {
    base::log::Printf("tasks: the host's time zone changed from {} to {}; schedules follow it", changed->first,
                      changed->second);
  }
  return platform::localtime::Zone::Local();
}

base::Partial<SchedulerCheckResult> Scheduler::Check(const base::Context& ctx) {
  SchedulerCheckResult result;
  if (store_ == nullptr) return {result, base::Error::New("tasks: scheduler store not configured")};
  if (runner_ == nullptr) return {result, base::Error::New("tasks: scheduler runner not configured")};
  // The run index gives the broken state without opening every run record.
  base::Result<std::vector<CheckedTask>> listed = store_->ListIndexedTasks();
  if (!listed.ok()) return {result, listed.error()};
  std::set<std::string> seen, shared;
  for (const CheckedTask& t : *listed) {
    if (t.task.name.empty()) continue;
    if (!seen.insert(t.task.name).second) shared.insert(t.task.name);
  }
  const int64_t now = Now();
  const platform::localtime::Zone zone = ZoneNow();
  // Read once per pass: the user's setting lives in settings.json.
  const int week_start = store_->WeekStartsOn();
  base::Error first;
  std::map<std::string, base::Result<AgentUsability>> usability;
  auto remember = [&](const base::Error& err) {
    if (err && !first) first = err;
  };
  auto skip_unavailable = [&](const Task& task) {
    base::Error err = SkipUnavailableTask(now, task, zone, week_start);
    if (err) {
      remember(err);
    } else {
      ++result.skipped;
    }
  };
  for (const CheckedTask& t : *listed) {
    if (base::Error err = ctx.Err()) return {result, err};
    if (t.report.IsBroken() || !t.task.schedule_enabled || !t.task.schedule) continue;
    ++result.checked;
    if (shared.contains(t.task.name) || !InspectInputSources(t.task.input_sources).empty()) {
      skip_unavailable(t.task);
      continue;
    }
    if (agent_usable_) {
      // One answer per Agent and pass: the check reads the Agents' folders.
      auto known = usability.find(t.task.agent_id);
      if (known == usability.end()) known = usability.emplace(t.task.agent_id, agent_usable_(t.task.agent_id)).first;
      const base::Result<AgentUsability>& usable = known->second;
      if (!usable.ok()) {
        remember(usable.error());
        continue;
      }
      if (!usable->usable) {
        skip_unavailable(t.task);
        continue;
      }
    }
    base::Result<TaskOutcome> outcome = CheckTask(ctx, now, t.task, zone, week_start);
    if (!outcome.ok()) {
      remember(outcome.error());
      continue;
    }
    remember(outcome->error);
    if (outcome->record && !outcome->record->id.empty()) {
      if (outcome->skipped) {
        ++result.skipped;
      } else {
        ++result.dispatched;
      }
      if (on_change_) on_change_(*outcome->record);
    }
  }
  return {result, first};
}

base::Error Scheduler::SaveState(const Task& task, const Schedule& state) {
  base::Error err;
  if (before_save_) err = before_save_(task);
  if (!err) {
    base::Result<Task> saved = store_->SaveScheduleState(task.id, *task.schedule, state);
    if (!saved.ok()) err = saved.error();
  }
  if (err) base::log::Printf("tasks: save schedule state for {}: {}", task.id, err);
  return err;
}

base::Error Scheduler::SkipUnavailableTask(int64_t now, const Task& task, const platform::localtime::Zone& zone,
                                           int week_start) {
  Schedule state = *task.schedule;
  state.last_checked_at = now;
  state.next_run_at = TRY(NextDueAfterWithWeekStart(now, zone, week_start, state));
  return SaveState(task, state);
}

int64_t Scheduler::HandedFloor(const Task& task) {
  const Schedule& s = *task.schedule;
  {
    base::MutexLock lock(handed_mu_);
    auto it = handed_.find(task.id);
    if (it != handed_.end() && it->second.anchor == s.anchor_at) return it->second.dispatched_until;
  }
  // First meeting (or a new anchor): a run made before a kill or a failed save covers its
  // starts although the saved state does not say so. Such a run is among the Task's latest
  // scheduled runs, which the run index finds without opening the older ones. Only runs made
  // since the recurrence was saved count: one of an earlier recurrence, made before the clock
  // was set back, may cover wall times that the new recurrence has yet to run.
  int64_t covered = 0;
  RunFilter latest;
  latest.task_id = task.id;
  latest.origin = std::string(kOriginScheduled);
  latest.from_ms = s.anchor_at;
  base::Result<RunPage> runs = store_->ListRunPage(0, kLatestScheduledRuns, latest);
  if (runs.ok()) {
    for (const RunRecord& r : runs->records) covered = std::max(covered, LatestCoveredStart(r));
  } else {
    base::log::Printf("tasks: read the runs of {} for its schedule: {}", task.id, runs.error());
  }
  // Starts at or before the anchor are never due, so runs of an earlier recurrence change
  // nothing.
  if (covered <= s.anchor_at) covered = 0;
  base::MutexLock lock(handed_mu_);
  Handed& h = handed_[task.id];
  if (h.anchor != s.anchor_at) {
    // A new recurrence: what was handed on counts no more (the clocks seen still do).
    h.anchor = s.anchor_at;
    h.checked_until = 0;
    h.dispatched_until = 0;
  }
  h.dispatched_until = std::max(h.dispatched_until, covered);
  return h.dispatched_until;
}

base::Result<Scheduler::TaskOutcome> Scheduler::CheckTask(const base::Context& ctx, int64_t now, const Task& task,
                                                          const platform::localtime::Zone& zone, int week_start) {
  const Schedule& s = *task.schedule;
  int64_t w = s.last_checked_at != 0 ? s.last_checked_at : s.anchor_at;
  // A wall clock set back since the last check (it moved less than the steady clock did):
  // the starts handed on lie that much later on the new clock than they happened. They are
  // read on the new clock, so the cadence goes on from the new now, and no start that was
  // handed on is handed on again.
  int64_t set_back = 0;
  {
    base::MutexLock lock(handed_mu_);
    Handed& h = handed_[task.id];
    const base::SteadyTime steady = clock_.SteadyNow();
    if (h.seen) {
      const int64_t behind = Millis(steady - h.seen_steady) - (now - h.seen_wall);
      if (behind > kJumpMs) set_back = behind;
    }
    h.seen = true;
    h.seen_wall = now;
    h.seen_steady = steady;
    if (set_back > 0 && h.dispatched_until > 0)
      h.dispatched_until = std::max<int64_t>(1, h.dispatched_until - set_back);
  }
  const int64_t last_dispatched =
      set_back > 0 && s.last_dispatched > 0 ? std::max<int64_t>(1, s.last_dispatched - set_back) : s.last_dispatched;
  // Never a start at or before the latest one handed on.
  const int64_t floor = std::max(last_dispatched, HandedFloor(task));
  {
    // A window examined whose state was not saved does not open again.
    base::MutexLock lock(handed_mu_);
    const Handed& h = handed_[task.id];
    if (h.checked_until > w) w = h.checked_until;
  }
  Schedule state = s;
  state.last_dispatched = std::max(last_dispatched, floor);
  if (w == 0 || w >= now) {
    // Nothing to examine, or the clock went back: start again from now.
    {
      base::MutexLock lock(handed_mu_);
      handed_[task.id].checked_until = 0;
    }
    state.last_checked_at = now;
    state.next_run_at = TRY(NextDueAfterWithWeekStart(std::max(now, floor), zone, week_start, s));
    TRY(SaveState(task, state));
    return TaskOutcome{};
  }
  DueStarts due = TRY(DueStartsWithWeekStart(std::max(w, floor), now, zone, week_start, s));
  state.last_checked_at = now;
  state.next_run_at = TRY(NextDueAfterWithWeekStart(std::max(now, floor), zone, week_start, s));
  if (due.count == 0) {
    {
      base::MutexLock lock(handed_mu_);
      handed_[task.id].checked_until = now;
    }
    TRY(SaveState(task, state));
    return TaskOutcome{};
  }
  state.last_dispatched = due.last;
  const bool missed = missed_window_threshold_ > base::Duration::zero() &&
                      std::chrono::milliseconds(now - w) > missed_window_threshold_;
  ScheduledDispatch dispatch{{due.count, due.first, due.last},
                             ScheduleRunTriggerFor(due, w, now, missed, week_start, s)};
  TaskOutcome out;
  if (!missed || s.catch_up) {
    RunRecord record = TRY(runner_->RunScheduledWindow(ctx, task.id, dispatch));
    out.skipped = record.status == kRunSkipped;
    out.record = std::move(record);
  } else {
    out.record = TRY(runner_->SkipScheduledWindow(ctx, task.id, std::string(kMissedCatchUpOffReason), dispatch));
    out.skipped = true;
  }
  {
    base::MutexLock lock(handed_mu_);
    Handed& h = handed_[task.id];
    h.checked_until = now;
    h.dispatched_until = std::max(h.dispatched_until, due.last);
  }
  // A failed save leaves the record made; the window stays closed through `handed_`.
  out.error = SaveState(task, state);
  return out;
}

}  // namespace domain::tasks
