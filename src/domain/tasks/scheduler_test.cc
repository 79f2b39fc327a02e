// The Scheduler on a real Task store and a real Runner, on a fake clock: the edge cases of
// scheduled windows as tables of passes, the loop's lifecycle, a suspend gap, a user's edit in
// the middle of a pass, and a Task folder that cannot be written.

#include "domain/tasks/scheduler.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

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

TEST(SchedulerTest, AClockSetBackHandsNothingOnAndStartsAgainFromNow) {
  SchedWorld w;
  Task t = w.Scheduled("Hourly", tt::TaskWorld::Hourly());
  ASSERT_THAT(w.Pass(kT0 + 2 * kHour + 30 * kSecond).error, IsOk());
  ASSERT_EQ(w.Runs(t.id).size(), 1u);
  w.WaitStatus(w.Runs(t.id)[0], kRunSucceeded);
  auto [result, err] = w.Pass(kT0 + kHour);
  ASSERT_THAT(err, IsOk());
  EXPECT_EQ(result, (SchedulerCheckResult{1, 0, 0}));
  EXPECT_EQ(w.Runs(t.id).size(), 1u);
  Schedule s = *w.Read(t.id).schedule;
  EXPECT_EQ(s.last_checked_at, kT0 + kHour);
  EXPECT_EQ(s.next_run_at, kT0 + 2 * kHour);
  EXPECT_EQ(s.last_dispatched, kT0 + 2 * kHour);  // kept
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
  so.before_save = [&](const Task& task) {
    if (!edited.empty()) return;
    Draft d = self->NewDraft(task.name);
    d.schedule_enabled = true;
    d.schedule = tt::TaskWorld::EveryMinutes(30);
    edited = MUST(self->store->Update(task.id, d)).id;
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

// A Task folder no one can write: read-only (or, for root, immutable).
struct ReadOnlyFolder {
  std::string path;
  bool immutable = false;
  bool ok = false;
  explicit ReadOnlyFolder(std::string p) : path(std::move(p)) {
    if (::geteuid() != 0) {
      ok = ::chmod(path.c_str(), 0555) == 0;
      return;
    }
    int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY);
    if (fd < 0) return;
    int flags = 0;
    if (::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) {
      flags |= FS_IMMUTABLE_FL;
      ok = immutable = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    }
    ::close(fd);
  }
  ~ReadOnlyFolder() {
    if (!immutable) {
      ::chmod(path.c_str(), 0755);
      return;
    }
    int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY);
    int flags = 0;
    if (fd >= 0 && ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) {
      flags &= ~FS_IMMUTABLE_FL;
      (void)::ioctl(fd, FS_IOC_SETFLAGS, &flags);
    }
    if (fd >= 0) ::close(fd);
  }
};

TEST(SchedulerTest, AReadOnlyTaskFolderRunsOncePerWindowNotEveryMinute) {
  SchedWorld w;
  Task t = w.Scheduled("Hourly", tt::TaskWorld::Hourly());
  std::filesystem::create_directories(w.store->Root() + "/" + t.id + "/runs");
  ReadOnlyFolder locked(w.store->Root() + "/" + t.id);
  if (!locked.ok) GTEST_SKIP() << "the file system cannot make a folder read-only for this user";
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
  EXPECT_EQ(w.Read(t.id).schedule->last_checked_at, kT0);  // never saved
  EXPECT_THAT(logged, HasSubstr("tasks: save schedule state for " + t.id + ": tasks: write task.json"));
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

}  // namespace
}  // namespace domain::tasks
