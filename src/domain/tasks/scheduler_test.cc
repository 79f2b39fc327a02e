// The Scheduler on a real Task store and a real Runner, on a fake clock: the edge cases of
// scheduled windows as tables of passes, clock steps, a lost state save, the host's zone moving,
// the loop's lifecycle, alignment and wake probe, a suspend gap, a user's edit in the middle of a
// pass, a state that cannot be saved, and child processes killed at random points of 100 passes.

#include "domain/tasks/scheduler.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <algorithm>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <map>
#include <mutex>
#include <numeric>
#include <optional>
#include <random>
#include <thread>

#include "base/json.h"
#include "base/testing/log_capture.h"
#include "base/testing/matchers.h"
#include "domain/tasks/runner.h"
#include "domain/tasks/test_world.h"
#include "platform/filestore/filestore.h"

namespace domain::tasks {
namespace {

namespace tt = testing;
using base::testing::IsOk;
using ::testing::HasSubstr;
using ::testing::Not;
using tt::kHour;
using tt::kMinute;
using tt::kT0;

constexpr int64_t kSecond = 1000;

// A Runner and a Scheduler over one TaskWorld; passes are run by the test with Pass().
struct SchedWorld : tt::TaskWorld {
  base::CancelFunc never_ready;
  std::unique_ptr<Runner> runner;
  std::unique_ptr<Scheduler> scheduler;

  // `queue_only`: the readiness check never finishes, so admitted runs stay "queued".
  explicit SchedWorld(bool queue_only = false, SchedulerOptions so = {}) {
    RunnerOptions o;
    o.store = store.get();
    o.provider = provider.get();
    o.clock = &clock;
    o.now = [this] { return Now(); };
    if (queue_only) {
      auto [ctx, cancel] = base::WithCancel(base::Context::Background());
      never_ready = cancel;
      o.readiness_check = ctx.done();
    }
    runner = std::make_unique<Runner>(std::move(o));
    runner->Start();
    so.store = store.get();
    so.runner = runner.get();
    so.clock = &clock;
    so.now = [this] { return Now(); };
    if (!so.zone) so.zone = platform::localtime::Zone::UTC();
    if (!so.agent_usable) {
      so.agent_usable = [this](std::string_view id) -> base::Result<AgentUsability> {
        return AgentUsability{registry->Get(id).ok(), ""};
      };
    }
    scheduler = std::make_unique<Scheduler>(std::move(so));
  }
  ~SchedWorld() {
    scheduler.reset();
    runner->Stop();
    runner.reset();
  }
  base::Partial<SchedulerCheckResult> Pass(int64_t at) {
    SetNow(at);
    return scheduler->Check(base::Context::Background());
  }
  // The run record as JSON, to see which keys are written.
  std::string TriggerJSON(const RunRecord& r) { return MUST(base::json::Marshal(r.trigger.schedule)); }
  void WriteTask(const Task& t) {
    ASSERT_THAT(platform::filestore::WriteJSONFile(store->Root() + "/" + t.id + "/task.json", t, 0644), IsOk());
  }
};

TEST(SchedulerTest, ThreeHoursClosedWithCatchUpOnAndOff) {
  struct Row {
    bool catch_up;
    std::string_view status;
  };
  for (const Row& row : {Row{true, kRunQueued}, Row{false, kRunSkipped}}) {
    SCOPED_TRACE(row.catch_up);
    SchedWorld w(/*queue_only=*/true);
    Task t = w.Scheduled("Hourly", tt::TaskWorld::Hourly(row.catch_up));
    auto [result, err] = w.Pass(kT0 + 3 * kHour + 30 * kSecond);
    ASSERT_THAT(err, IsOk());
    std::vector<RunRecord> runs = w.Runs(t.id);
    ASSERT_EQ(runs.size(), 1u);
    const RunRecord& r = runs[0];
    EXPECT_EQ(r.status, row.status);
    EXPECT_EQ(r.scheduled_starts, (ScheduledStartRange{3, kT0 + kHour, kT0 + 3 * kHour}));
    const ScheduleRunTrigger& tr = r.trigger.schedule;
    EXPECT_TRUE(tr.missed);
    EXPECT_EQ(tr.missed_count, 3);
    EXPECT_EQ(tr.missed_first_at, kT0 + kHour);
    EXPECT_EQ(tr.missed_last_at, kT0 + 3 * kHour);
    EXPECT_EQ(tr.due_at, kT0 + 3 * kHour);
    EXPECT_EQ(tr.window_start_at, kT0);
    EXPECT_EQ(tr.window_end_at, kT0 + 3 * kHour + 30 * kSecond);
    EXPECT_EQ(tr.kind, "interval");
    EXPECT_EQ(tr.interval_every, 1);
    EXPECT_EQ(tr.interval_unit, "hours");
    EXPECT_EQ(tr.catch_up, row.catch_up);
    EXPECT_EQ(r.origin.kind, kOriginScheduled);
    EXPECT_EQ(r.origin.source, "schedule");
    if (row.catch_up) {
      EXPECT_EQ(result, (SchedulerCheckResult{1, 1, 0}));
    } else {
      EXPECT_EQ(result, (SchedulerCheckResult{1, 0, 1}));
      EXPECT_EQ(r.skip_reason, kMissedCatchUpOffReason);
      EXPECT_EQ(r.skip_reason,
                "scheduled starts missed while Tarnwick was not checking schedules and catch-up is disabled");
    }
    Schedule s = *w.Read(t.id).schedule;
    EXPECT_EQ(s.last_dispatched, kT0 + 3 * kHour);
    EXPECT_EQ(s.last_checked_at, kT0 + 3 * kHour + 30 * kSecond);
    EXPECT_EQ(s.next_run_at, kT0 + 4 * kHour);
    EXPECT_EQ(s.anchor_at, kT0);
  }
}

TEST(SchedulerTest, MissedIsStrictlyLongerThanTwiceTheInterval) {
  struct Row {
    int64_t gap;
    bool missed;
  };
  for (const Row& row : {Row{120'000, false}, Row{120'001, true}}) {
    SCOPED_TRACE(row.gap);
    SchedWorld w(/*queue_only=*/true);
    Task t = w.Scheduled("Minutely", tt::TaskWorld::EveryMinutes(1, /*catch_up=*/false));
    ASSERT_THAT(w.Pass(kT0).error, IsOk());  // the first look: nothing to examine yet
    ASSERT_THAT(w.Pass(kT0 + row.gap).error, IsOk());
    std::vector<RunRecord> runs = w.Runs(t.id);
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].trigger.schedule.missed, row.missed);
    EXPECT_EQ(runs[0].trigger.schedule.missed_count, 2);
    EXPECT_EQ(runs[0].status, row.missed ? kRunSkipped : kRunQueued);
  }
}

TEST(SchedulerTest, AnOrdinaryPassRunsItsOneStart) {
  SchedWorld w(/*queue_only=*/true);
  Task t = w.Scheduled("Hourly", tt::TaskWorld::Hourly());
  ASSERT_THAT(w.Pass(kT0 + 59 * kMinute + 30 * kSecond).error, IsOk());
  EXPECT_TRUE(w.Runs(t.id).empty());
  ASSERT_THAT(w.Pass(kT0 + 60 * kMinute + 30 * kSecond).error, IsOk());
  std::vector<RunRecord> runs = w.Runs(t.id);
  ASSERT_EQ(runs.size(), 1u);
  const ScheduleRunTrigger& tr = runs[0].trigger.schedule;
  EXPECT_EQ(tr.missed_count, 1);
  EXPECT_FALSE(tr.missed);
  EXPECT_EQ(tr.window_start_at, kT0 + 59 * kMinute + 30 * kSecond);
  EXPECT_THAT(w.TriggerJSON(runs[0]), Not(HasSubstr("\"missed\":")));
  EXPECT_THAT(w.TriggerJSON(runs[0]), HasSubstr("\"missedCount\":1"));
}

TEST(SchedulerTest, AWindowOfTwoStartsThatIsNotMissedRunsOnceForBoth) {
  const int64_t ten = kT0 + 10 * kHour;
  SchedWorld w(/*queue_only=*/true);
  w.SetNow(ten);
  Task t = w.Scheduled("Minutely", tt::TaskWorld::EveryMinutes(1));
  ASSERT_THAT(w.Pass(ten + 30 * kSecond).error, IsOk());
  ASSERT_THAT(w.Pass(ten + 2 * kMinute).error, IsOk());
  std::vector<RunRecord> runs = w.Runs(t.id);
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].scheduled_starts, (ScheduledStartRange{2, ten + kMinute, ten + 2 * kMinute}));
  EXPECT_EQ(runs[0].trigger.schedule.missed_count, 2);
  EXPECT_EQ(runs[0].trigger.schedule.due_at, ten + 2 * kMinute);
  EXPECT_FALSE(runs[0].trigger.schedule.missed);
}

TEST(SchedulerTest, AClockSetBackHandsNothingOnAtOnceAndGoesOnFromTheNewNow) {
  SchedWorld w;
  Task t = w.Scheduled("Hourly", tt::TaskWorld::Hourly());
  ASSERT_THAT(w.Pass(kT0 + 2 * kHour + 30 * kSecond).error, IsOk());
  ASSERT_EQ(w.Runs(t.id).size(), 1u);
  w.WaitStatus(w.Runs(t.id)[0], kRunSucceeded);
  // Set back by an hour and a half minute while the steady clock stood still.
  auto [result, err] = w.Pass(kT0 + kHour);
  ASSERT_THAT(err, IsOk());
  EXPECT_EQ(result, (SchedulerCheckResult{1, 0, 0}));
  EXPECT_EQ(w.Runs(t.id).size(), 1u);
  Schedule s = *w.Read(t.id).schedule;
  EXPECT_EQ(s.last_checked_at, kT0 + kHour);
  // The recurrence goes on from the new now: its next start is 02:00 on the new clock.
  EXPECT_EQ(s.next_run_at, kT0 + 2 * kHour);
  // The start handed on, read on the new clock.
  EXPECT_EQ(s.last_dispatched, kT0 + 2 * kHour - kHour - 30 * kSecond);
}

// An every-minute Task whose wall clock is set back an hour (the steady clock going on): it
// keeps its minute cadence from the new now instead of waiting for the old time to come back,
// and no pass hands a start on twice.
TEST(SchedulerTest, AClockSetBackKeepsAnEveryMinuteTasksCadence) {
  SchedWorld w;
  Task t = w.Scheduled("Sweep", tt::TaskWorld::EveryMinutes(1));
  const Schedule saved = *w.Read(t.id).schedule;
  auto pass = [&](int64_t at) {
    ASSERT_THAT(w.Pass(at).error, IsOk());
    for (const RunRecord& r : w.Runs(t.id)) w.WaitStatus(r, kRunSucceeded);
  };
  // Two hours after the save, so that the set-back clock still reads after the anchor.
  const int64_t first = saved.anchor_at + 2 * kHour + 30 * kSecond;
  for (int64_t at = first; at <= first + 2 * kMinute; at += kMinute) pass(at);
  const size_t before = w.Runs(t.id).size();
  ASSERT_EQ(before, 3u);
  const int64_t back = first + 3 * kMinute - kHour;
  w.clock.Advance(std::chrono::minutes(1));  // the steady minute the set-back wall clock does not show
  pass(back);
  EXPECT_EQ(w.Runs(t.id).size(), before);  // nothing at once
  EXPECT_EQ(w.Read(t.id).schedule->next_run_at,
            saved.anchor_at + (back - saved.anchor_at) / kMinute * kMinute + kMinute);
  for (int i = 1; i <= 10; ++i) {
    w.clock.Advance(std::chrono::minutes(1));
    pass(back + i * kMinute);
    EXPECT_EQ(w.Runs(t.id).size(), before + static_cast<size_t>(i)) << "the pass " << i << " minutes after";
  }
  // The caught-up first window, then one start a run: two before the set-back, ten after.
  std::vector<int64_t> counts;
  for (const RunRecord& r : w.Runs(t.id)) counts.push_back(r.scheduled_starts.count);
  std::sort(counts.begin(), counts.end());
  EXPECT_EQ(counts, (std::vector<int64_t>{1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 120}));
}

TEST(SchedulerTest, StartsThatFallDueWhileTheRunWaitsAreMergedIntoIt) {
  SchedWorld w(/*queue_only=*/true);
  Task t = w.Scheduled("Hourly", tt::TaskWorld::Hourly());
  ASSERT_THAT(w.Pass(kT0 + kHour + 30 * kSecond).error, IsOk());
  ASSERT_THAT(w.Pass(kT0 + 2 * kHour + 30 * kSecond).error, IsOk());
  std::vector<RunRecord> runs = w.Runs(t.id);
  ASSERT_EQ(runs.size(), 1u);
  const RunRecord& r = runs[0];
  EXPECT_EQ(r.status, kRunQueued);
  EXPECT_EQ(r.scheduled_starts, (ScheduledStartRange{2, kT0 + kHour, kT0 + 2 * kHour}));
  const ScheduleRunTrigger& tr = r.trigger.schedule;
  EXPECT_TRUE(tr.coalesced);
  EXPECT_EQ(tr.coalesced_count, 2);
  EXPECT_EQ(tr.coalesced_first_at, kT0 + kHour);
  EXPECT_EQ(tr.coalesced_last_at, kT0 + 2 * kHour);
  EXPECT_EQ(tr.due_at, kT0 + 2 * kHour);
  EXPECT_EQ(tr.missed_count, 2);
  EXPECT_EQ(tr.window_start_at, kT0);
  EXPECT_EQ(tr.window_end_at, kT0 + 2 * kHour + 30 * kSecond);
  EXPECT_EQ(tr.interval_unit, "hours");
}

TEST(SchedulerTest, AStartWhileTheRunRunsIsSkipped) {
  SchedWorld w;
  w.cli->hold = true;
  Task t = w.Scheduled("Hourly", tt::TaskWorld::Hourly());
  ASSERT_THAT(w.Pass(kT0 + kHour + 30 * kSecond).error, IsOk());
  ASSERT_TRUE(w.cli->WaitCalls(1));
  auto [result, err] = w.Pass(kT0 + 2 * kHour + 30 * kSecond);
  ASSERT_THAT(err, IsOk());
  EXPECT_EQ(result, (SchedulerCheckResult{1, 0, 1}));
  std::vector<RunRecord> runs = w.Runs(t.id);
  ASSERT_EQ(runs.size(), 2u);
  const RunRecord& skipped = runs[0].status == kRunSkipped ? runs[0] : runs[1];
  EXPECT_EQ(skipped.status, kRunSkipped);
  EXPECT_EQ(skipped.skip_reason, "scheduled start skipped because this task already has a running task run");
  EXPECT_EQ(skipped.scheduled_starts, (ScheduledStartRange{1, kT0 + 2 * kHour, kT0 + 2 * kHour}));
}

TEST(SchedulerTest, TheFirstPassAfterASaveLooksFromTheSaveTime) {
  SchedWorld w(/*queue_only=*/true);
  const int64_t saved_at = kT0 + 10 * kMinute + 7 * kSecond;
  w.SetNow(saved_at);
  Task t = w.Scheduled("Minutely", tt::TaskWorld::EveryMinutes(1));
  EXPECT_EQ(t.schedule->anchor_at, saved_at);
  EXPECT_EQ(t.schedule->last_checked_at, saved_at);
  ASSERT_THAT(w.Pass(saved_at + 90 * kSecond).error, IsOk());
  std::vector<RunRecord> runs = w.Runs(t.id);
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].trigger.schedule.window_start_at, saved_at);
  EXPECT_EQ(runs[0].scheduled_starts, (ScheduledStartRange{1, saved_at + kMinute, saved_at + kMinute}));
}

TEST(SchedulerTest, TwoTasksOfOneNameMoveOnWithoutRunsUntilOneIsRenamed) {
  SchedWorld w(/*queue_only=*/true);
  Task a = w.Scheduled("Report", tt::TaskWorld::Hourly());
  Task b = w.Scheduled("Report copy", tt::TaskWorld::Hourly());
  Task same = b;
  same.name = "Report";  // made by hand: the Store refuses it
  w.WriteTask(same);
  for (int h = 1; h <= 2; ++h) {
    auto [result, err] = w.Pass(kT0 + h * kHour + 30 * kSecond);
    ASSERT_THAT(err, IsOk());
    EXPECT_EQ(result, (SchedulerCheckResult{2, 0, 2}));
  }
  EXPECT_TRUE(w.Runs(a.id).empty());
  EXPECT_TRUE(w.Runs(b.id).empty());
  EXPECT_EQ(w.Read(a.id).schedule->last_checked_at, kT0 + 2 * kHour + 30 * kSecond);
  EXPECT_EQ(w.Read(b.id).schedule->last_dispatched, 0);
  // Renamed: the next window runs for both, from the last pass on (the starts in between are
  // not recorded).
  w.WriteTask(b);
  auto [result, err] = w.Pass(kT0 + 3 * kHour + 30 * kSecond);
  ASSERT_THAT(err, IsOk());
  EXPECT_EQ(result, (SchedulerCheckResult{2, 2, 0}));
  ASSERT_EQ(w.Runs(a.id).size(), 1u);
  EXPECT_EQ(w.Runs(a.id)[0].scheduled_starts.count, 1);
}

TEST(SchedulerTest, AnUnusableAgentRuntimeLeavesASkippedRecordWithTheSignIn) {
  SchedWorld w;
  w.runtime->roles()["agent"] = agents::testing::Unavailable("claude", "unauthenticated", "claude-opus-4-6");
  Task t = w.Scheduled("Hourly", tt::TaskWorld::Hourly());
  auto [result, err] = w.Pass(kT0 + kHour + 30 * kSecond);
  ASSERT_THAT(err, IsOk());
  EXPECT_EQ(result, (SchedulerCheckResult{1, 0, 1}));
  std::vector<RunRecord> runs = w.Runs(t.id);
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].status, kRunSkipped);
  EXPECT_EQ(runs[0].skip_reason, "scheduled start skipped: claude is unauthenticated");
  ASSERT_TRUE(runs[0].sign_in_failure.has_value());
  EXPECT_EQ(runs[0].sign_in_failure->invoker, "claude");
  EXPECT_EQ(w.Read(t.id).schedule->last_dispatched, kT0 + kHour);
}

TEST(SchedulerTest, UnavailableTasksMoveOnWithoutARecord) {
  struct Row {
    std::string name;
    std::function<void(SchedWorld&, Task&)> spoil;
  };
  std::vector<Row> rows = {
      {"agent missing", [](SchedWorld& w, Task&) { w.registry->Remove("main"); }},
      {"agent broken", [](SchedWorld& w, Task&) { w.registry->Break("main"); }},
      {"input source gone",
       [](SchedWorld& w, Task& t) {
         t.input_sources = {{"file", w.root + "/gone.txt"}};
         w.WriteTask(t);
       }},
  };
  for (Row& row : rows) {
    SCOPED_TRACE(row.name);
    SchedulerOptions so;
    SchedWorld* self = nullptr;
    so.agent_usable = [&self](std::string_view id) -> base::Result<AgentUsability> {
      base::Result<std::vector<agents::Checked>> all = self->registry->Scan();
      for (const agents::Checked& c : *all) {
        if (c.agent.id == id) return AgentUsability{!c.report.IsBroken(), "broken"};
      }
      return AgentUsability{false, "missing"};
    };
    SchedWorld w(false, std::move(so));
    self = &w;
    Task t = w.Scheduled("Hourly", tt::TaskWorld::Hourly());
    row.spoil(w, t);
    auto [result, err] = w.Pass(kT0 + kHour + 30 * kSecond);
    ASSERT_THAT(err, IsOk());
    EXPECT_EQ(result, (SchedulerCheckResult{1, 0, 1}));
    EXPECT_TRUE(w.Runs(t.id).empty());
    Schedule s = *w.Read(t.id).schedule;
    EXPECT_EQ(s.last_checked_at, kT0 + kHour + 30 * kSecond);
    EXPECT_EQ(s.next_run_at, kT0 + 2 * kHour);
    EXPECT_EQ(s.last_dispatched, 0);
  }
}

TEST(SchedulerTest, AFailingAgentCheckLeavesTheTaskAsItIs) {
  SchedulerOptions so;
  so.agent_usable = [](std::string_view) -> base::Result<AgentUsability> {
    return base::Error::New("agents: scan: boom");
  };
  SchedWorld w(false, std::move(so));
  Task t = w.Scheduled("Hourly", tt::TaskWorld::Hourly());
  auto [result, err] = w.Pass(kT0 + kHour + 30 * kSecond);
  EXPECT_THAT(err, base::testing::ErrorText("agents: scan: boom"));
  EXPECT_EQ(result, (SchedulerCheckResult{1, 0, 0}));
  EXPECT_EQ(w.Read(t.id).schedule, t.schedule);
}

TEST(SchedulerTest, ADisabledScheduleIsNeverExamined) {
  SchedWorld w;
  Draft d = w.NewDraft("Off");
  d.schedule_enabled = false;
  d.schedule = tt::TaskWorld::Hourly();
  Task t = MUST(w.store->Create(d));
  std::string before = MUST(platform::filestore::ReadWholeFile(w.store->Root() + "/" + t.id + "/task.json"));
  auto [result, err] = w.Pass(kT0 + 5 * kHour);
  ASSERT_THAT(err, IsOk());
  EXPECT_EQ(result, (SchedulerCheckResult{0, 0, 0}));
  EXPECT_EQ(MUST(platform::filestore::ReadWholeFile(w.store->Root() + "/" + t.id + "/task.json")), before);
}

TEST(SchedulerTest, DamagedScheduleStateIsRepairedOrIgnored) {
  // lastCheckedAt in the future: the pass starts again from now; nextRunAt nonsense: unused
  // and rewritten.
  SchedWorld w(/*queue_only=*/true);
  Task t = w.Scheduled("Hourly", tt::TaskWorld::Hourly());
  Task damaged = t;
  damaged.schedule->last_checked_at = kT0 + 10 * 365 * 24 * kHour;
  damaged.schedule->next_run_at = -5;
  w.WriteTask(damaged);
  ASSERT_THAT(w.Pass(kT0 + 30 * kMinute).error, IsOk());
  Schedule s = *w.Read(t.id).schedule;
  EXPECT_EQ(s.last_checked_at, kT0 + 30 * kMinute);
  EXPECT_EQ(s.next_run_at, kT0 + kHour);
  EXPECT_TRUE(w.Runs(t.id).empty());
  ASSERT_THAT(w.Pass(kT0 + kHour + 10 * kSecond).error, IsOk());
  ASSERT_EQ(w.Runs(t.id).size(), 1u);
  EXPECT_EQ(w.Runs(t.id)[0].scheduled_starts.count, 1);
}

TEST(SchedulerTest, AUsersEditBetweenTheListingAndTheSaveSurvives) {
  SchedulerOptions so;
  SchedWorld* self = nullptr;
  std::string edited;
  so.before_save = [&](const Task& task) -> base::Error {
    if (!edited.empty()) return {};
    Draft d = self->NewDraft(task.name);
    d.schedule_enabled = true;
    d.schedule = tt::TaskWorld::EveryMinutes(30);
    edited = MUST(self->store->Update(task.id, d)).id;
    return {};
  };
  SchedWorld w(/*queue_only=*/true, std::move(so));
  self = &w;
  Task t = w.Scheduled("Hourly", tt::TaskWorld::Hourly());
  ASSERT_THAT(w.Pass(kT0 + 20 * kMinute).error, IsOk());
  EXPECT_EQ(edited, t.id);
  Schedule s = *w.Read(t.id).schedule;
  EXPECT_EQ(s.interval, (ScheduleInterval{30, "minutes"}));
  EXPECT_EQ(s.anchor_at, kT0 + 20 * kMinute);  // the edit's own anchor, not the pass's state
  EXPECT_EQ(s.last_checked_at, kT0 + 20 * kMinute);
  EXPECT_EQ(s.next_run_at, kT0 + 50 * kMinute);
  EXPECT_EQ(s.last_dispatched, 0);
}

// Each of `starts` lies in exactly one run record's range of scheduled starts, and the records
// cover nothing else (their counts add up).
void ExpectEachStartOnce(const std::vector<RunRecord>& runs, const std::vector<int64_t>& starts) {
  int64_t counted = 0;
  for (const RunRecord& r : runs) counted += r.scheduled_starts.count;
  for (int64_t at : starts) {
    int covering = 0;
    for (const RunRecord& r : runs) {
      covering += r.scheduled_starts.count > 0 && r.scheduled_starts.first_at <= at && at <= r.scheduled_starts.last_at;
    }
    EXPECT_EQ(covering, 1) << "the start at " << at;
  }
  EXPECT_EQ(counted, static_cast<int64_t>(starts.size()));
}

std::vector<int64_t> HourlyStartsUntil(int64_t until) {
  std::vector<int64_t> out;
  for (int64_t at = kT0 + kHour; at <= until; at += kHour) out.push_back(at);
  return out;
}

// The wall clock moved after the 11:00 start was handed on: set back, nothing runs at once and
// the recurrence goes on from the new now; set forward, the long window is missed and runs once.
TEST(SchedulerTest, AClockSetBackOrForwardRunsEachStartOnce) {
  struct Row {
    std::string_view name;
    int64_t jump;
    // The record the first pass after the jump makes: none (count 0), or its starts.
    int64_t count;
    bool missed;
  };
  const Row rows[] = {
      {"back 45 minutes", -45 * kMinute, 0, false},
      {"forward 3 hours", 3 * kHour, 3, true},
      {"forward 30 days", 30 * 24 * kHour, 30 * 24, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    SchedWorld w;
    Task t = w.Scheduled("Hourly", tt::TaskWorld::Hourly());
    auto pass = [&](int64_t at) {
      ASSERT_THAT(w.Pass(at).error, IsOk());
      for (const RunRecord& r : w.Runs(t.id)) w.WaitStatus(r, kRunSucceeded);
    };
    // Ordinary passes a minute apart up to 11:00:30, which hands 11:00 on.
    for (int64_t at = kT0 + 10 * kHour + 58 * kMinute + 30 * kSecond; at <= kT0 + 11 * kHour + 30 * kSecond;
         at += kMinute) {
      pass(at);
    }
    ASSERT_EQ(w.Runs(t.id).size(), 2u);  // 01:00 to 10:00 caught up, then 11:00
    const size_t before = w.Runs(t.id).size();
    const int64_t jumped = kT0 + 11 * kHour + 90 * kSecond + row.jump;
    pass(jumped);
    std::vector<RunRecord> runs = w.Runs(t.id);
    if (row.count == 0) {
      EXPECT_EQ(runs.size(), before);
      // The next run shown is the next start that will run, on the new clock.
      EXPECT_EQ(w.Read(t.id).schedule->next_run_at, kT0 + 11 * kHour);
    } else {
      ASSERT_EQ(runs.size(), before + 1);
      EXPECT_EQ(runs[0].scheduled_starts.count, row.count);
      EXPECT_EQ(runs[0].trigger.schedule.missed, row.missed);
    }
    // An hour and a quarter more, a pass a minute.
    int64_t last = jumped;
    for (int64_t at = jumped + kMinute; at <= jumped + 75 * kMinute; at += kMinute) pass(last = at);
    if (row.jump > 0) {
      ExpectEachStartOnce(w.Runs(t.id), HourlyStartsUntil(last));
    } else {
      // Set back, the recurrence went on from the new now: the one start it reached since,
      // 11:00 on the new clock, ran once, in a run of its own.
      std::vector<RunRecord> after = w.Runs(t.id);
      after.resize(after.size() - before);
      ExpectEachStartOnce(after, {kT0 + 11 * kHour});
    }
  }
}

// The run was made, then the app died (or the save failed) before the schedule state was
// saved: after the restart the start is not handed on again, whether its run still waits or
// has finished.
TEST(SchedulerTest, ARunMadeBeforeALostStateSaveIsThatStartsDispatch) {
  for (bool finished : {false, true}) {
    SCOPED_TRACE(finished);
    bool fail_saves = true;
    SchedulerOptions so;
    so.before_save = [&](const Task&) {
      return fail_saves ? base::Error::New("tasks: write task.json: no space left on device") : base::Error();
    };
    SchedWorld w(/*queue_only=*/!finished, std::move(so));
    Task t = w.Scheduled("Hourly", tt::TaskWorld::Hourly());
    EXPECT_THAT(w.Pass(kT0 + kHour + 30 * kSecond).error.Message(), HasSubstr("no space left"));
    ASSERT_EQ(w.Runs(t.id).size(), 1u);
    if (finished) w.WaitStatus(w.Runs(t.id)[0], kRunSucceeded);
    EXPECT_EQ(w.Read(t.id).schedule->last_dispatched, 0);
    // The restart: a new Scheduler, which knows only the files.
    fail_saves = false;
    SchedulerOptions again;
    again.store = w.store.get();
    again.runner = w.runner.get();
    again.clock = &w.clock;
    again.now = [&w] { return w.Now(); };
    again.zone = platform::localtime::Zone::UTC();
    w.scheduler = std::make_unique<Scheduler>(std::move(again));
    ASSERT_THAT(w.Pass(kT0 + kHour + 90 * kSecond).error, IsOk());
    std::vector<RunRecord> runs = w.Runs(t.id);
    ASSERT_EQ(runs.size(), 1u) << runs.back().status;
    EXPECT_EQ(runs[0].scheduled_starts.count, 1);
    Schedule s = *w.Read(t.id).schedule;
    EXPECT_EQ(s.last_dispatched, kT0 + kHour);  // what the run covers is saved now
    EXPECT_EQ(s.next_run_at, kT0 + 2 * kHour);
    // The next start runs as ever.
    ASSERT_THAT(w.Pass(kT0 + 2 * kHour + 30 * kSecond).error, IsOk());
    ExpectEachStartOnce(w.Runs(t.id), HourlyStartsUntil(kT0 + 2 * kHour));
  }
}

// The Runner's entry for one start: a window of one start at its due time (the Runner's clock
// for none), merged into the run that waits.
TEST(SchedulerTest, RunScheduledHandsOnOneStartAtItsDueTime) {
  SchedWorld w(/*queue_only=*/true);
  Task t = w.Scheduled("Digest", tt::TaskWorld::Hourly());
  w.SetNow(kT0 + 5 * kMinute);
  RunRecord first = MUST(w.runner->RunScheduled(base::Context::Background(), "  " + t.id + " ", kT0 + kMinute));
  EXPECT_EQ(first.status, kRunQueued);
  EXPECT_EQ(first.origin.kind, kOriginScheduled);
  EXPECT_EQ(first.origin.source, "schedule");
  EXPECT_EQ(first.origin.requested_at, kT0 + 5 * kMinute);
  EXPECT_EQ(first.scheduled_starts, (ScheduledStartRange{1, kT0 + kMinute, kT0 + kMinute}));
  const ScheduleRunTrigger& tr = first.trigger.schedule;
  EXPECT_EQ(tr.due_at, kT0 + kMinute);
  EXPECT_EQ(tr.window_start_at, kT0 + kMinute);
  EXPECT_EQ(tr.window_end_at, kT0 + kMinute);
  EXPECT_EQ(tr.missed_count, 1);
  EXPECT_EQ(tr.missed_first_at, kT0 + kMinute);
  EXPECT_EQ(tr.missed_last_at, kT0 + kMinute);
  EXPECT_FALSE(tr.missed);
  EXPECT_EQ(w.TriggerJSON(first),
            R"({"catchUp":false,"dueAt":1735689660000,"windowStartAt":1735689660000,"windowEndAt":1735689660000,)"
            R"("missedCount":1,"missedFirstAt":1735689660000,"missedLastAt":1735689660000})");
  // A second start while the first waits, due "now": merged into the same run.
  w.SetNow(kT0 + 7 * kMinute);
  RunRecord merged = MUST(w.runner->RunScheduled(base::Context::Background(), t.id, 0));
  EXPECT_EQ(merged.id, first.id);
  EXPECT_EQ(merged.scheduled_starts, (ScheduledStartRange{2, kT0 + kMinute, kT0 + 7 * kMinute}));
  EXPECT_TRUE(merged.trigger.schedule.coalesced);
  EXPECT_EQ(merged.trigger.schedule.due_at, kT0 + 7 * kMinute);
  EXPECT_EQ(w.Runs(t.id).size(), 1u);
  EXPECT_THAT(w.runner->RunScheduled(base::Context::Background(), "task_missing", 0).error().Message(),
              HasSubstr("not found"));
}

// A schedule state that cannot be saved (a read-only Task folder, a full disk): the save fails
// at every pass, yet each window runs once.
TEST(SchedulerTest, AReadOnlyTaskFolderRunsOncePerWindowNotEveryMinute) {
  SchedulerOptions so;
  so.before_save = [](const Task&) { return base::Error::New("tasks: write task.json: open: Read-only file system"); };
  SchedWorld w(/*queue_only=*/false, std::move(so));
  Task t = w.Scheduled("Hourly", tt::TaskWorld::Hourly());
  std::optional<base::testing::ScopedLogCapture> log;
  log.emplace();
  // Every minute of the next two hours.
  for (int64_t at = kT0 + kHour + 30 * kSecond; at < kT0 + 3 * kHour; at += kMinute) {
    auto [result, err] = w.Pass(at);
    EXPECT_THAT(err.Message(), HasSubstr("tasks: write task.json"));
    for (const RunRecord& r : w.Runs(t.id)) w.WaitStatus(r, kRunSucceeded);
  }
  std::string logged = log->Text();
  log.reset();
  std::vector<RunRecord> runs = w.Runs(t.id);
  ASSERT_EQ(runs.size(), 2u);  // one per hourly window
  EXPECT_EQ(runs[1].scheduled_starts, (ScheduledStartRange{1, kT0 + kHour, kT0 + kHour}));
  EXPECT_EQ(runs[0].scheduled_starts, (ScheduledStartRange{1, kT0 + 2 * kHour, kT0 + 2 * kHour}));
  // The second window is a minute long, not missed, though the saved last check stayed at the
  // start (the first, an hour after the save, is).
  EXPECT_FALSE(runs[0].trigger.schedule.missed);
  EXPECT_EQ(w.Read(t.id).schedule->last_checked_at, kT0);  // never saved
  EXPECT_THAT(logged, HasSubstr("tasks: save schedule state for " + t.id + ": tasks: write task.json"));
}

// The host moves from UTC to Europe/Berlin while the Scheduler runs (TZ unset, the zone read
// from a link that stands in for /etc/localtime): the next daily start lands at 09:00 in Berlin.
TEST(SchedulerTest, TheHostsZoneIsFollowedWhileRunning) {
  SchedWorld w(/*queue_only=*/true);
  const std::string link = w.root + "/localtime";
  auto point = [&](const std::string& zone) {
    std::filesystem::remove(link + ".new");
    std::filesystem::create_symlink("/usr/share/zoneinfo/" + zone, link + ".new");
    std::filesystem::rename(link + ".new", link);
  };
  point("Etc/UTC");
  base::testing::ScopedEnv no_tz("TZ", nullptr);
  platform::localtime::internal::SetLocalZoneLinkForTesting(link);
  struct Restore {
    ~Restore() { platform::localtime::internal::SetLocalZoneLinkForTesting(""); }
  } restore;
  ASSERT_EQ(platform::localtime::Zone::Local().name(), "Etc/UTC");
  SchedulerOptions so;
  so.store = w.store.get();
  so.runner = w.runner.get();
  so.clock = &w.clock;
  so.now = [&w] { return w.Now(); };
  Scheduler scheduler(std::move(so));  // no zone of its own: the host's at each pass
  auto pass = [&](int64_t at) {
    w.SetNow(at);
    ASSERT_THAT(scheduler.Check(base::Context::Background()).error, IsOk());
  };
  Schedule daily;
  daily.kind = "weekly";
  daily.weekly = {1, {0, 1, 2, 3, 4, 5, 6}, "09:00"};
  daily.catch_up = true;
  Task t = w.Scheduled("Morning", daily);  // at 00:00 UTC, Wednesday 1 January 2025
  pass(kT0 + 30 * kSecond);
  EXPECT_EQ(w.Read(t.id).schedule->next_run_at, kT0 + 9 * kHour);

  std::optional<base::testing::ScopedLogCapture> log;
  log.emplace();
  point("Europe/Berlin");
  pass(kT0 + 90 * kSecond);
  pass(kT0 + 150 * kSecond);
  std::string logged = log->Text();
  log.reset();
  EXPECT_EQ(w.Read(t.id).schedule->next_run_at, kT0 + 8 * kHour);  // 09:00 CET
  const std::string line = "tasks: the host's time zone changed from Etc/UTC to Europe/Berlin";
  EXPECT_THAT(logged, HasSubstr(line));
  EXPECT_EQ(logged.find(line), logged.rfind(line));  // once
  pass(kT0 + 8 * kHour + 30 * kSecond);
  std::vector<RunRecord> runs = w.Runs(t.id);
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].trigger.schedule.due_at, kT0 + 8 * kHour);
}

// ---- the loop ----

// Options of a Scheduler of its own over the world's Store and Runner, counting its passes.
SchedulerOptions LoopOptions(SchedWorld& w, std::atomic<int>& passes) {
  SchedulerOptions so;
  so.store = w.store.get();
  so.runner = w.runner.get();
  so.clock = &w.clock;
  so.now = [&w] { return w.Now(); };
  so.on_pass = [&passes](const SchedulerCheckResult&, const base::Error&) { ++passes; };
  so.wake_probe = std::chrono::hours(24);  // one timer per tick
  return so;
}

TEST(SchedulerLoopTest, StartTwiceRunsOneLoopAndStopAndStartAgainWork) {
  SchedWorld w;
  std::atomic<int> passes{0};
  SchedulerOptions so = LoopOptions(w, passes);
  so.check_interval = std::chrono::seconds(60);
  Scheduler s(std::move(so));
  s.Stop();  // without Start: nothing
  s.Start(base::Context::Background());
  s.Start(base::Context::Background());
  ASSERT_TRUE(base::testing::Eventually([&] { return passes == 1 && w.clock.PendingTimers() == 1; }));
  w.clock.Advance(std::chrono::seconds(60));
  ASSERT_TRUE(base::testing::Eventually([&] { return passes == 2 && w.clock.PendingTimers() == 1; }));
  s.Stop();
  EXPECT_EQ(passes, 2);
  s.Start(base::Context::Background());
  ASSERT_TRUE(base::testing::Eventually([&] { return passes == 3; }));
  s.Stop();
}

TEST(SchedulerLoopTest, StopBeforeTheReadinessSignalEndsWithoutAPass) {
  SchedWorld w;
  std::atomic<int> passes{0};
  auto [ready_ctx, ready] = base::WithCancel(base::Context::Background());
  SchedulerOptions so = LoopOptions(w, passes);
  so.readiness_check = ready_ctx.done();
  Scheduler s(std::move(so));
  s.Start(base::Context::Background());
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  s.Stop();
  EXPECT_EQ(passes, 0);
  // With the signal fired, a new loop passes at once.
  ready();
  s.Start(base::Context::Background());
  ASSERT_TRUE(base::testing::Eventually([&] { return passes == 1; }));
  s.Stop();
}

TEST(SchedulerLoopTest, ASlowPassIsFollowedByAtMostOneMoreAtOnce) {
  SchedWorld w;
  std::atomic<int> passes{0};
  base::Notification release;
  SchedulerOptions so = LoopOptions(w, passes);
  so.on_pass = [&](const SchedulerCheckResult&, const base::Error&) {
    if (++passes == 2) release.Wait();  // the second pass takes "three minutes"
  };
  Scheduler s(std::move(so));
  s.Start(base::Context::Background());
  ASSERT_TRUE(base::testing::Eventually([&] { return passes == 1 && w.clock.PendingTimers() == 1; }));
  w.clock.Advance(std::chrono::seconds(60));
  ASSERT_TRUE(base::testing::Eventually([&] { return passes == 2; }));
  w.clock.Advance(std::chrono::seconds(180));
  release.Notify();
  // One pass at once for the ticks that fell meanwhile, then the loop sleeps again.
  ASSERT_TRUE(base::testing::Eventually([&] { return passes == 3 && w.clock.PendingTimers() == 1; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(passes, 3);
  s.Stop();
}

TEST(SchedulerLoopTest, TicksFallJustAfterTheWallClocksMinute) {
  SchedWorld w;
  std::atomic<int> passes{0};
  std::mutex at_mu;
  std::vector<int64_t> at;
  SchedulerOptions so = LoopOptions(w, passes);
  so.on_pass = [&](const SchedulerCheckResult&, const base::Error&) {
    {
      std::lock_guard lock(at_mu);
      at.push_back(w.Now());
    }
    ++passes;
  };
  w.SetNow(kT0 + 37 * kSecond);  // the app opened at :37
  Scheduler s(std::move(so));
  s.Start(base::Context::Background());
  ASSERT_TRUE(base::testing::Eventually([&] { return passes == 1 && w.clock.PendingTimers() == 1; }));
  w.clock.Advance(std::chrono::seconds(23));
  ASSERT_TRUE(base::testing::Eventually([&] { return passes == 2 && w.clock.PendingTimers() == 1; }));
  w.clock.Advance(std::chrono::seconds(60));
  ASSERT_TRUE(base::testing::Eventually([&] { return passes == 3; }));
  s.Stop();
  std::lock_guard lock(at_mu);
  ASSERT_EQ(at.size(), 3u);
  EXPECT_EQ(at[0], kT0 + 37 * kSecond);
  EXPECT_GE(at[1], kT0 + kMinute);
  EXPECT_LT(at[1], kT0 + kMinute + 100);
  EXPECT_GE(at[2], kT0 + 2 * kMinute);
  EXPECT_LT(at[2], kT0 + 2 * kMinute + 100);
}

// While it waits the loop looks at the wall clock every probe: a resume from suspend (the wall
// clock jumped, steady time stood still) or a clock set back passes at once, then the ticks
// align again.
TEST(SchedulerLoopTest, AWakeOrAClockSetPassesAtOnce) {
  SchedWorld w;
  std::atomic<int> passes{0};
  SchedulerOptions so = LoopOptions(w, passes);
  so.wake_probe = std::chrono::seconds(2);
  Scheduler s(std::move(so));
  s.Start(base::Context::Background());
  auto probe = [&] {
    ASSERT_TRUE(base::testing::Eventually([&] { return w.clock.PendingTimers() == 1; }));
    w.clock.Advance(std::chrono::seconds(2));
  };
  ASSERT_TRUE(base::testing::Eventually([&] { return passes == 1; }));
  probe();
  probe();
  EXPECT_EQ(passes, 1);  // nothing moved: asleep until the minute
  ASSERT_TRUE(base::testing::Eventually([&] { return w.clock.PendingTimers() == 1; }));
  w.SetNow(w.Now() + 3 * kHour);  // suspended
  probe();
  ASSERT_TRUE(base::testing::Eventually([&] { return passes == 2; }));
  EXPECT_EQ(w.Now(), kT0 + 3 * kHour + 6 * kSecond);
  ASSERT_TRUE(base::testing::Eventually([&] { return w.clock.PendingTimers() == 1; }));
  w.SetNow(w.Now() - 45 * kMinute);  // set back
  probe();
  ASSERT_TRUE(base::testing::Eventually([&] { return passes == 3; }));
  // Aligned again: the next pass at the next minute, 2:16:00.
  const int64_t next = kT0 + 2 * kHour + 16 * kMinute;
  while (w.Now() + 2 * kSecond < next) probe();
  EXPECT_EQ(passes, 3);
  probe();
  ASSERT_TRUE(base::testing::Eventually([&] { return passes == 4; }));
  EXPECT_EQ(w.Now(), next);
  s.Stop();
}

// The wall clock's own wait, as the real clock gives it: one wait per tick and no timer between
// (nothing wakes the loop), a jump the kernel reports passes at once, a small step does not.
struct FakeWall {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<base::WallWake> next;
  std::vector<int64_t> targets;

  base::WallWake Wait(const base::Context& ctx, int64_t target) {
    base::DoneCallback on_end = ctx.done().OnDone([this] {
      std::lock_guard lock(mu);
      cv.notify_all();
    });
    std::unique_lock lock(mu);
    targets.push_back(target);
    cv.wait(lock, [&] { return next.has_value() || ctx.Err(); });
    if (ctx.Err()) return base::WallWake::kEnded;
    base::WallWake woke = *next;
    next.reset();
    return woke;
  }
  void Wake(base::WallWake how) {
    std::lock_guard lock(mu);
    next = how;
    cv.notify_all();
  }
  size_t Waits() {
    std::lock_guard lock(mu);
    return targets.size();
  }
  int64_t LastTarget() {
    std::lock_guard lock(mu);
    return targets.back();
  }
};

TEST(SchedulerLoopTest, OnTheWallClocksWaitAJumpPassesAtOnceAndNothingWakesBetweenTicks) {
  SchedWorld w;
  std::atomic<int> passes{0};
  FakeWall wall;
  SchedulerOptions so = LoopOptions(w, passes);
  so.wake_probe = std::chrono::seconds(2);  // must not be used
  so.wait_wall = [&](const base::Context& ctx, int64_t target) { return wall.Wait(ctx, target); };
  w.SetNow(kT0 + 37 * kSecond);
  Scheduler s(std::move(so));
  s.Start(base::Context::Background());
  ASSERT_TRUE(base::testing::Eventually([&] { return passes == 1 && wall.Waits() == 1; }));
  EXPECT_EQ(wall.LastTarget(), kT0 + kMinute);
  EXPECT_EQ(w.clock.PendingTimers(), 0u);  // no probe

  struct Step {
    const char* what;
    int64_t move_ms;
    base::WallWake how;
    int passes_after;
  };
  const Step steps[] = {
      {"the tick", 23 * kSecond, base::WallWake::kReached, 2},
      {"a step of half a second", 500, base::WallWake::kSet, 2},
      {"resumed after three hours", 3 * kHour, base::WallWake::kSet, 3},
      {"set back by hand", -45 * kMinute, base::WallWake::kSet, 4},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    const size_t waits = wall.Waits();
    w.SetNow(w.Now() + step.move_ms);
    wall.Wake(step.how);
    ASSERT_TRUE(base::testing::Eventually([&] { return wall.Waits() == waits + 1; }));
    EXPECT_EQ(passes, step.passes_after);
    EXPECT_EQ(w.clock.PendingTimers(), 0u);
  }
  // Aligned again on the minute after the clock's new time.
  EXPECT_EQ(wall.LastTarget(), (w.Now() / kMinute + 1) * kMinute);
  s.Stop();
  EXPECT_EQ(passes, 4);
}

// ---- a suspend gap, through the Owner's loop ----

TEST(SchedulerLoopTest, ASuspendGapIsOneMissedWindowWithinTheNextMinute) {
  for (bool catch_up : {true, false}) {
    SCOPED_TRACE(catch_up);
    tt::TaskWorld w;
    w.cli->hold = true;
    Task t = w.Scheduled("Hourly", tt::TaskWorld::Hourly(catch_up));
    Owner& owner = w.Make();
    ASSERT_THAT(owner.Start(base::Context::Background()), IsOk());
    ASSERT_TRUE(w.WaitPasses(1));  // at once, after readiness
    // Suspended for three hours: the wall clock jumps, steady time stands still.
    ASSERT_TRUE(w.WaitAsleep());
    w.SetNow(kT0 + 3 * kHour);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(w.PassCount(), 1u);
    // Within the minute after the resume, a pass.
    ASSERT_TRUE(w.TickAndWait(std::chrono::seconds(60)));
    std::vector<RunRecord> runs = w.Runs(t.id);
    ASSERT_EQ(runs.size(), 1u);
    const ScheduleRunTrigger& tr = runs[0].trigger.schedule;
    EXPECT_TRUE(tr.missed);
    EXPECT_EQ(tr.missed_count, 3);
    EXPECT_EQ(tr.window_end_at, kT0 + 3 * kHour + kMinute);
    if (catch_up) {
      EXPECT_NE(runs[0].status, kRunSkipped);
    } else {
      EXPECT_EQ(runs[0].status, kRunSkipped);
      EXPECT_EQ(runs[0].skip_reason, kMissedCatchUpOffReason);
    }
    owner.Stop();
  }
}

// ---- kills ----

// Where a child kills itself in the pass it was given.
enum class KillPoint {
  kBeforeStateSave,  // the run is made, the schedule state not yet saved
  kAtRandom,         // a random moment within a few milliseconds of the pass's start
  kAfterPass,        // the pass ended, its progress not yet noted
};

// A child: the Profile's Owner (start-up recovery, then the Scheduler's loop) on the files at
// `root`, one pass a minute on a fake clock from the pass after the last one noted in
// `progress`; pass i falls at i minutes past 00:00. It kills itself at `point` of pass
// `kill_pass` and ends with 0 after pass 100.
[[noreturn]] void PassesUntilKilled(const std::string& root, const std::string& progress, int first, int kill_pass,
                                    KillPoint point, int delay_us) {
  tt::TaskWorld w(root);
  w.SetNow(kT0 + first * kMinute);
  std::atomic<int> current{first};
  OwnerOptions o;
  o.before_schedule_save = [&](const Task&) {
    if (point == KillPoint::kBeforeStateSave && current == kill_pass) ::raise(SIGKILL);
    return base::Error();
  };
  Owner& owner = w.Make(std::move(o));
  std::thread killer;
  auto arm = [&](int pass) {
    if (pass != kill_pass || point != KillPoint::kAtRandom) return;
    killer = std::thread([delay_us] {
      std::this_thread::sleep_for(std::chrono::microseconds(delay_us));
      ::raise(SIGKILL);
    });
  };
  arm(first);
  if (owner.Start(base::Context::Background())) ::_exit(3);
  for (int i = first; i <= 100; ++i) {
    if (i > first) {
      current = i;
      arm(i);
      if (!w.TickAndWait(std::chrono::minutes(1))) ::_exit(4);
    } else if (!w.WaitPasses(1)) {
      ::_exit(5);
    }
    if (i == kill_pass && point == KillPoint::kAfterPass) ::raise(SIGKILL);
    std::ofstream(progress + ".new") << i;
    std::filesystem::rename(progress + ".new", progress);
  }
  ::_exit(0);
}

// Killed again and again at random points of 100 passes of an every-minute Task (also between
// a run's creation and its schedule-state save), each start has exactly one run record once a
// pass has looked at it, and never two.
TEST(SchedulerCrashTest, KilledAtRandomPointsOfAHundredPassesEveryStartRunsOnce) {
  // A killed process leaves its writes in the page cache, so the disk's flushes are not the
  // point here: on a memory file system, where there is one, a hundred runs' flushes cost
  // nothing.
  std::optional<base::testing::ScopedEnv> in_memory;
  if (::access("/dev/shm", W_OK) == 0) in_memory.emplace("TMPDIR", "/dev/shm");
  base::testing::TempDir dir;
  const std::string root = dir.path();
  const std::string progress = dir.Join("progress");
  std::string task_id;
  {
    tt::TaskWorld w(root);
    w.SetNow(kT0 + 30 * kSecond);
    task_id = w.Scheduled("Minutely", tt::TaskWorld::EveryMinutes(1)).id;
  }
  // Start k (from 1) falls at k minutes and 30 s; pass i sees the starts up to k = i - 1.
  auto starts = [](int until_pass) {
    std::vector<int64_t> out;
    for (int k = 1; k <= until_pass - 1; ++k) out.push_back(kT0 + 30 * kSecond + k * kMinute);
    return out;
  };
  auto runs = [&] {
    std::unique_ptr<Store> store = MUST(NewProfileStore("p1", root));
    return MUST(store->ListRunRecords(task_id));
  };
  // Ten kills at passes drawn from the hundred, at points dealt out evenly, then a child that
  // finishes.
  std::mt19937 rng(78);
  std::vector<int> kill_at(99);
  std::iota(kill_at.begin(), kill_at.end(), 1);
  std::shuffle(kill_at.begin(), kill_at.end(), rng);
  kill_at.resize(10);
  std::sort(kill_at.begin(), kill_at.end());
  kill_at.push_back(101);  // never
  std::vector<KillPoint> points;
  for (int i = 0; i < 10; ++i) points.push_back(static_cast<KillPoint>(i % 3));
  std::shuffle(points.begin(), points.end(), rng);
  points.push_back(KillPoint::kAfterPass);
  int done = 0;
  int kills = 0;
  std::map<KillPoint, int> by_point;
  for (size_t round = 0; round < kill_at.size(); ++round) {
    const int first = done + 1;
    const int kill_pass = std::max(kill_at[round], first);
    const KillPoint point = points[round];
    const int delay_us = static_cast<int>(rng() % 4000);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) PassesUntilKilled(root, progress, first, kill_pass, point, delay_us);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    if (WIFEXITED(status)) {
      // The last child, or one whose random kill came after its last pass.
      ASSERT_EQ(WEXITSTATUS(status), 0);
      std::ifstream(progress) >> done;
      break;
    }
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    ++kills;
    ++by_point[point];
    std::ifstream(progress) >> done;
    // Every start a finished pass looked at has one record; none of the later ones has two.
    std::vector<RunRecord> got = runs();
    SCOPED_TRACE("after kill " + std::to_string(kills) + " in pass " + std::to_string(kill_pass));
    std::vector<int64_t> seen = starts(done);
    for (const RunRecord& r : got) {
      ASSERT_GT(r.scheduled_starts.count, 0);
      ASSERT_EQ(r.scheduled_starts.last_at - r.scheduled_starts.first_at,
                (r.scheduled_starts.count - 1) * kMinute);  // no start counted twice in a range
    }
    for (size_t i = 0; i < got.size(); ++i) {
      for (size_t j = i + 1; j < got.size(); ++j) {
        const ScheduledStartRange& a = got[i].scheduled_starts;
        const ScheduledStartRange& b = got[j].scheduled_starts;
        ASSERT_TRUE(a.last_at < b.first_at || b.last_at < a.first_at) << got[i].id << " and " << got[j].id;
      }
    }
    int64_t covered = 0;
    for (int64_t at : seen) {
      for (const RunRecord& r : got) covered += r.scheduled_starts.first_at <= at && at <= r.scheduled_starts.last_at;
    }
    ASSERT_EQ(covered, static_cast<int64_t>(seen.size()));
  }
  EXPECT_EQ(done, 100);
  ExpectEachStartOnce(runs(), starts(100));
  EXPECT_GE(by_point[KillPoint::kBeforeStateSave], 3);
}

}  // namespace
}  // namespace domain::tasks
