// A property of the Scheduler over random scripts of minutes, suspends (0 to 50 h of wall time
// while steady time stands), restarts (a new Store and Owner on the same folders), clock steps
// back and catch-up changes: every due start from each anchor to the last pass lies in exactly
// one run record's range (run, coalesced or skipped). Starts in wall time the clock went over
// twice (after a step back) lie in at least one and at most one more per step back.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <random>

#include "base/testing/matchers.h"
#include "base/testing/temp_dir.h"
#include "domain/tasks/owner.h"
#include "domain/tasks/schedule.h"
#include "domain/tasks/test_world.h"

namespace domain::tasks {
namespace {

namespace tt = testing;
using base::testing::IsOk;
using tt::kHour;
using tt::kMinute;

struct Epoch {
  int64_t anchor = 0;
  int64_t last_pass = 0;  // the latest pass time while this anchor held
  Schedule schedule;
};

struct Replay {
  int64_t from = 0;  // exclusive
  int64_t to = 0;    // inclusive
};

struct PropertyRun {
  // Many small saves, each synced: on a disk they would make the run wait on the device, and
  // the property is about the records' ranges, not about what survives a power loss.
  base::testing::TempDir dir{base::testing::InMemory{}};
  tt::TaskWorld w{dir.path()};
  std::vector<Task> tasks;
  std::map<std::string, std::vector<Epoch>> epochs;
  std::vector<Replay> replays;
  int64_t high_water = 0;  // the latest wall time any pass saw
  std::string log;

  void Passed() {
    int64_t now = w.Now();
    high_water = std::max(high_water, now);
    for (const Task& t : tasks) {
      Epoch& e = epochs[t.id].back();
      e.last_pass = std::max(e.last_pass, now);
    }
  }
  void Start() {
    tt::TaskWorld& tw = w;
    Owner& owner = tw.Make();
    size_t before = tw.PassCount();
    ASSERT_THAT(owner.Start(base::Context::Background()), IsOk());
    ASSERT_TRUE(tw.WaitPasses(before + 1));
    Passed();
  }
  void Tick() {
    ASSERT_TRUE(w.TickAndWait(std::chrono::seconds(60))) << log;
    Passed();
  }
  void WaitIdle(const Task& t) {
    ASSERT_TRUE(base::testing::Eventually([&] { return !MUST(w.store->ActiveRunFor(t.id)).has_value(); })) << log;
  }
};

// The due starts of a schedule in (from, to], one by one.
std::vector<int64_t> DueStartsBetween(const Schedule& s, int64_t from, int64_t to) {
  std::vector<int64_t> out;
  int64_t t = from;
  for (;;) {
    t = MUST(NextDueAfterWithWeekStart(t, platform::localtime::Zone::UTC(), 1, s));
    if (t > to) return out;
    out.push_back(t);
  }
}

TEST(SchedulePropertyTest, EveryDueStartLiesInExactlyOneRecord) {
  int64_t checked_starts = 0;
  std::map<std::string, int> steps;
  for (uint32_t seed = 1; seed <= 12; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    auto chance = [&](int percent) { return static_cast<int>(rng() % 100) < percent; };
    PropertyRun p;
    p.tasks.push_back(p.w.Scheduled("Every 13 minutes", tt::TaskWorld::EveryMinutes(13, chance(50))));
    p.tasks.push_back(p.w.Scheduled("Hourly", tt::TaskWorld::Hourly(chance(50))));
    for (const Task& t : p.tasks) p.epochs[t.id].push_back({t.schedule->anchor_at, 0, *t.schedule});
    p.Start();
    for (int step = 0; step < 40; ++step) {
      int kind = static_cast<int>(rng() % 100);
      if (kind < 45) {
        p.log += "tick ";
        ++steps["tick"];
        p.Tick();
      } else if (kind < 65) {
        int64_t gap = static_cast<int64_t>(rng() % (50 * 60 + 1)) * kMinute;  // 0 to 50 h
        p.log += "suspend " + std::to_string(gap / kMinute) + "m ";
        ++steps["suspend"];
        ASSERT_TRUE(p.w.WaitAsleep());
        p.w.SetNow(p.w.Now() + gap);
        p.Tick();
      } else if (kind < 77) {
        p.log += "restart ";
        ++steps["restart"];
        p.w.Close();
        p.w.ReopenStore();
        p.Start();
      } else if (kind < 87) {
        int64_t back = static_cast<int64_t>(1 + rng() % 120) * kMinute;
        p.log += "back " + std::to_string(back / kMinute) + "m ";
        ++steps["back"];
        int64_t to = p.high_water;
        ASSERT_TRUE(p.w.WaitAsleep());
        p.w.SetNow(p.w.Now() - back);
        p.replays.push_back({p.w.Now(), to});
        p.Tick();
      } else {
        Task& t = p.tasks[rng() % p.tasks.size()];
        p.log += "catch-up " + t.name + " ";
        ++steps["catch-up"];
        p.WaitIdle(t);
        Task current = p.w.Read(t.id);
        Draft d = p.w.NewDraft(current.name);
        d.schedule_enabled = true;
        d.schedule = *current.schedule;
        d.schedule->catch_up = !d.schedule->catch_up;
        Task saved = MUST(p.w.owner->Update(t.id, d));
        p.epochs[t.id].push_back({saved.schedule->anchor_at, 0, *saved.schedule});
      }
      if (::testing::Test::HasFatalFailure()) return;
    }
    for (const Task& t : p.tasks) p.WaitIdle(t);
    p.w.Close();

    for (const Task& t : p.tasks) {
      std::vector<RunRecord> records = p.w.Runs(t.id);
      int64_t covered_total = 0;
      for (const RunRecord& r : records) covered_total += r.scheduled_starts.count;
      int64_t due_total = 0;
      for (const Epoch& e : p.epochs[t.id]) {
        for (int64_t start : DueStartsBetween(e.schedule, e.anchor, e.last_pass)) {
          ++due_total;
          ++checked_starts;
          int covering = 0;
          for (const RunRecord& r : records) {
            const ScheduledStartRange& range = r.scheduled_starts;
            if (range.count > 0 && range.first_at <= start && start <= range.last_at) ++covering;
          }
          int replays = 0;
          for (const Replay& rp : p.replays) replays += rp.from < start && start <= rp.to ? 1 : 0;
          EXPECT_GE(covering, 1) << t.name << " start " << start << " lost; script: " << p.log;
          EXPECT_LE(covering, 1 + replays) << t.name << " start " << start << " repeated; script: " << p.log;
        }
      }
      // Nothing was handed on that was not due (the replays may add their own).
      if (p.replays.empty()) {
        EXPECT_EQ(covered_total, due_total) << t.name << "; script: " << p.log;
      }
    }
  }
  // The scripts did what they are for.
  EXPECT_GT(checked_starts, 1000);
  for (const char* kind : {"tick", "suspend", "restart", "back", "catch-up"}) EXPECT_GT(steps[kind], 5) << kind;
}

}  // namespace
}  // namespace domain::tasks
