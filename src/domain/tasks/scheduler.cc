// The Scheduler loop and one pass over a Profile's schedules.

#include "domain/tasks/scheduler.h"

#include <set>

#include "base/format.h"
#include "base/log.h"
#include "domain/tasks/input_sources.h"
#include "domain/tasks/schedule.h"

namespace domain::tasks {
namespace {

constexpr base::Duration kDefaultCheckInterval = std::chrono::seconds(60);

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
  auto pass = [&] {
    auto [result, err] = Check(ctx);
    if (on_pass_) on_pass_(result, err);
  };
  pass();
  // The ticker, on steady time: ticks that fall while a pass runs collapse into one pass at
  // once.
  base::SteadyTime next = clock_.SteadyNow() + check_interval_;
  for (;;) {
    base::SteadyTime now = clock_.SteadyNow();
    if (now < next && base::SleepFor(ctx, next - now, clock_)) return;
    if (ctx.Err()) return;
    pass();
    next += check_interval_;
    now = clock_.SteadyNow();
    if (next <= now) next += ((now - next) / check_interval_) * check_interval_;
  }
}

platform::localtime::Zone Scheduler::ZoneNow() const { return zone_ ? *zone_ : platform::localtime::Zone::Local(); }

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
  if (before_save_) before_save_(task);
  base::Result<Task> saved = store_->SaveScheduleState(task.id, *task.schedule, state);
  if (!saved.ok()) {
    base::log::Printf("tasks: save schedule state for {}: {}", task.id, saved.error());
    return saved.error();
  }
  return {};
}

base::Error Scheduler::SkipUnavailableTask(int64_t now, const Task& task, const platform::localtime::Zone& zone,
                                           int week_start) {
  Schedule state = *task.schedule;
  state.last_checked_at = now;
  state.next_run_at = TRY(NextDueAfterWithWeekStart(now, zone, week_start, state));
  return SaveState(task, state);
}

base::Result<Scheduler::TaskOutcome> Scheduler::CheckTask(const base::Context& ctx, int64_t now, const Task& task,
                                                          const platform::localtime::Zone& zone, int week_start) {
  const Schedule& s = *task.schedule;
  int64_t w = s.last_checked_at != 0 ? s.last_checked_at : s.anchor_at;
  {
    // A window handed on whose state was not saved does not open again.
    base::MutexLock lock(handed_mu_);
    auto it = handed_until_.find(task.id);
    if (it != handed_until_.end() && it->second.first == s.anchor_at && it->second.second > w) w = it->second.second;
  }
  Schedule state = s;
  if (w == 0 || w >= now) {
    // Nothing to examine, or the clock went back: start again from now.
    {
      base::MutexLock lock(handed_mu_);
      handed_until_.erase(task.id);
    }
    state.last_checked_at = now;
    state.next_run_at = TRY(NextDueAfterWithWeekStart(now, zone, week_start, s));
    TRY(SaveState(task, state));
    return TaskOutcome{};
  }
  DueStarts due = TRY(DueStartsWithWeekStart(w, now, zone, week_start, s));
  state.last_checked_at = now;
  state.next_run_at = TRY(NextDueAfterWithWeekStart(now, zone, week_start, s));
  if (due.count == 0) {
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
    handed_until_[task.id] = {s.anchor_at, now};
  }
  // A failed save leaves the record made; the window stays closed through `handed_until_`.
  out.error = SaveState(task, state);
  return out;
}

}  // namespace domain::tasks
