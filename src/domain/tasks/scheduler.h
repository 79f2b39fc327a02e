#pragma once
// The Scheduler of one Profile's Tasks: once the providers' start-up readiness check has
// finished it examines every scheduled Task at once and then every check interval, finds the
// starts that fell due since the Task was last examined, and hands each window of due starts
// to the Runner (a new queued run, merged into the queued run, or a "skipped" record), then
// moves the schedule state in task.json forward. A window longer than the missed-window
// threshold was missed (the app was closed, asleep or stalled): it runs once when the schedule
// catches up and is recorded "skipped" when it does not. A Task that cannot run (its Agent
// unusable, its name shared, an input source gone) has its schedule moved on without a run.
//
//   Scheduler scheduler({.store = store, .runner = runner, .agent_usable = ...});
//   scheduler.Start(ctx);   // the loop, on a thread of its own
//   ...
//   scheduler.Stop();       // ends the loop (a pass finishes its Task) and joins it
//
// The ticks fall on the wall clock's interval boundaries (a pass just after each minute's
// :00). On the real clock the loop waits on the wall clock itself, which the kernel ends early
// when the clock is set or jumps (a resume from suspend, a clock set by hand): such a jump runs
// a pass at once and the ticks align again, with no wake-up in between. On an injected clock
// the wait is on its steady time, looking every `wake_probe` at how far the wall clock moved
// against it, or on `wait_wall` when the test gives one.
//
// A start is handed on once: a pass never hands on a start at or before the latest one already
// handed on, which is the schedule's `last_dispatched`, or, when a kill or a failed save lost
// that, the latest start that the Task's scheduled run records cover (read once per Task when
// the Scheduler first meets it), or what this Scheduler handed on since. So a restart after a
// lost save repeats no start. A wall clock set back while the Scheduler runs (it moved less
// than the steady clock between two passes) moves those starts back with it: the recurrence
// goes on from the new now, and what was handed on is not handed on again. The Scheduler also remembers
// per Task the end of the last window it examined: a schedule state that cannot be saved (a
// read-only Task folder, a full disk) keeps its windows one interval long instead of missed.
// Each failed save is logged. A pass lists the Tasks through the run index (it needs only the
// definitions and their broken state), so it opens no run file but on first meeting a Task.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/clock.h"
#include "base/context.h"
#include "base/result.h"
#include "base/sync.h"
#include "base/thread.h"
#include "base/wall_clock.h"
#include "domain/tasks/records.h"
#include "domain/tasks/schedule.h"
#include "domain/tasks/scheduled.h"
#include "domain/tasks/store.h"
#include "platform/localtime/localtime.h"

namespace domain::tasks {

// Whether an Agent can do Tasks now, and why not.
struct AgentUsability {
  bool usable = false;
  std::string reason;
};
using AgentUsableFunc = std::function<base::Result<AgentUsability>(std::string_view agent_id)>;

struct SchedulerCheckResult {
  int checked = 0;     // Tasks examined
  int dispatched = 0;  // windows that produced a run that is not "skipped"
  int skipped = 0;     // Tasks moved on as unavailable, and windows recorded "skipped"
  friend bool operator==(const SchedulerCheckResult&, const SchedulerCheckResult&) = default;
};

inline constexpr std::string_view kMissedCatchUpOffReason =
    "scheduled starts missed while Tarnwick was not checking schedules and catch-up is disabled";

struct SchedulerOptions {
  Store* store = nullptr;
  ScheduledRunner* runner = nullptr;
  base::Clock* clock = nullptr;                   // the ticker's; RealClock() when null
  std::function<int64_t()> now;                   // Unix ms; the clock's when empty
  std::optional<platform::localtime::Zone> zone;  // absent: the host's zone at each pass
  base::Duration check_interval{0};               // below 1 ns: 60 s
  base::Duration missed_window_threshold{0};      // below 1 ns: twice the interval
  // How often a wait looks for a jump of the wall clock; below 1 ns: 2 s. Not below the
  // check interval: only at each tick.
  base::Duration wake_probe{0};
  // Waits until the wall clock reaches the Unix ms given, is set, or the context ends. Empty:
  // base::WaitForWallClock on the real clock, the probe above on an injected one.
  std::function<base::WallWake(const base::Context&, int64_t)> wait_wall;
  AgentUsableFunc agent_usable;                     // absent: every Agent counts as usable
  std::function<void(const RunRecord&)> on_change;  // each run record a pass produced
  std::optional<base::Done> readiness_check;        // absent: the check counts as finished
  // Called after each pass with its counts and first error (diagnostics and tests).
  std::function<void(const SchedulerCheckResult&, const base::Error&)> on_pass;
  // Called for each scheduled Task between the pass's listing and its schedule-state save;
  // an error it returns is the save's, and nothing is saved (tests make their edits there,
  // or make the save fail).
  std::function<base::Error(const Task&)> before_save;
};

class Scheduler {
 public:
  explicit Scheduler(SchedulerOptions options);
  ~Scheduler();
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  // Starts the loop unless it runs; `ctx` ending ends it too.
  void Start(const base::Context& ctx) EXCLUDES(mu_);
  // Ends the loop and waits for it; nothing when it does not run. Start may follow.
  void Stop() EXCLUDES(mu_);
  // One pass over every Task: its counts and the first error met. Only the loop calls it
  // (and tests).
  base::Partial<SchedulerCheckResult> Check(const base::Context& ctx) EXCLUDES(handed_mu_);

 private:
  struct TaskOutcome {
    std::optional<RunRecord> record;
    bool skipped = false;
    base::Error error;  // the schedule-state save's, after a record was made
  };
  // What the Scheduler knows of one Task beyond its saved state.
  struct Handed {
    int64_t anchor = 0;
    int64_t checked_until = 0;     // end of the last window examined and not saved
    int64_t dispatched_until = 0;  // latest start handed on
    // The wall and steady clocks at the last check, to tell a wall clock set back.
    bool seen = false;
    int64_t seen_wall = 0;
    base::SteadyTime seen_steady{};
  };
  void Loop(const base::Context& ctx);
  // Sleeps until the wall clock reaches `target` or jumps; false when `ctx` ended.
  bool WaitForTick(const base::Context& ctx, int64_t target);
  int64_t Now() const { return now_(); }
  // The latest start handed on for `task`, from the Task's run records on first meeting.
  int64_t HandedFloor(const Task& task) EXCLUDES(handed_mu_);
  platform::localtime::Zone ZoneNow() const;
  base::Error SkipUnavailableTask(int64_t now, const Task& task, const platform::localtime::Zone& zone, int week_start);
  base::Result<TaskOutcome> CheckTask(const base::Context& ctx, int64_t now, const Task& task,
                                      const platform::localtime::Zone& zone, int week_start) EXCLUDES(handed_mu_);
  base::Error SaveState(const Task& task, const Schedule& state);

  Store* const store_;
  ScheduledRunner* const runner_;
  base::Clock& clock_;
  const std::function<int64_t()> now_;
  const std::optional<platform::localtime::Zone> zone_;
  const base::Duration check_interval_;
  const base::Duration missed_window_threshold_;
  const base::Duration wake_probe_;
  const std::function<base::WallWake(const base::Context&, int64_t)> wait_wall_;
  const AgentUsableFunc agent_usable_;
  const std::function<void(const RunRecord&)> on_change_;
  const std::optional<base::Done> readiness_check_;
  const std::function<void(const SchedulerCheckResult&, const base::Error&)> on_pass_;
  const std::function<base::Error(const Task&)> before_save_;

  base::Mutex mu_;
  base::CancelFunc cancel_ GUARDED_BY(mu_);
  bool running_ GUARDED_BY(mu_) = false;
  base::Thread loop_ GUARDED_BY(mu_);
  // Serialises Stop's join with a Start that follows it.
  base::Mutex join_mu_ ACQUIRED_BEFORE(mu_);

  // Per Task (see above); a re-anchored schedule starts afresh.
  base::Mutex handed_mu_;
  std::map<std::string, Handed> handed_ GUARDED_BY(handed_mu_);
};

// The schedule facts of a window as a run saves them.
ScheduleRunTrigger ScheduleRunTriggerFor(const DueStarts& due, int64_t window_start, int64_t window_end, bool missed,
                                         int week_start, const Schedule& schedule);

}  // namespace domain::tasks
