// A process killed at any moment while it edits a Task, saves its run records and its
// schedule state leaves files that all read whole, and no temporary file is ever listed.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <random>

#include "base/testing/kill.h"
#include "base/testing/matchers.h"
#include "base/testing/temp_dir.h"
#include "domain/tasks/store.h"

namespace domain::tasks {
namespace {

using base::testing::IsOk;
using base::testing::ScopedEnv;

Draft DraftFor(int64_t n) {
  Draft d;
  d.name = "Digest";
  d.agent_id = "main";
  d.prompt = "generation " + std::to_string(n) + std::string(2000, 'p');
  d.schedule_enabled = true;
  Schedule s;
  s.kind = "interval";
  s.interval = {5, "minutes"};
  d.schedule = s;
  return d;
}

[[noreturn]] void Churn(Store& store, const std::string& task_id, base::testing::Progress& progress) {
  for (int64_t n = 1;; ++n) {
    if (!store.Update(task_id, DraftFor(n)).ok()) ::_exit(3);
    RunRecord r;
    r.task_id = task_id;
    r.id = "run_" + std::to_string(n % 7);
    r.status = "succeeded";
    r.final_response = std::string(5000, static_cast<char>('a' + n % 26));
    if (store.SaveRunRecord(r)) ::_exit(4);
    base::Result<CheckedTask> t = store.Get(task_id);
    if (!t.ok() || !t->task.schedule) ::_exit(5);
    Schedule state = *t->task.schedule;
    state.last_checked_at += 1;
    if (!store.SaveScheduleState(task_id, *t->task.schedule, state).ok()) ::_exit(6);
    progress.Report();
  }
}

TEST(TaskCrashSafetyTest, KilledWriterLeavesWholeFiles) {
  base::testing::TempDir dir;
  ScopedEnv tz("TZ", "UTC");
  std::unique_ptr<Store> store = MUST(NewProfileStore("p1", dir.path()));
  std::string task_id = MUST(store->Create(DraftFor(0))).id;
  std::mt19937 rng(47);
  int kills = 0;
  // At least 6 kills however long they take; the deadline only caps the rounds beyond them,
  // so a loaded machine runs each kill slower, never fewer of them.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(2000);
  while (kills < 6 || (kills < 40 && std::chrono::steady_clock::now() < deadline)) {
    ASSERT_THAT(
        base::testing::KillAtRandomMoment(rng, {.max_delay = std::chrono::microseconds(5000)},
                                          [&](base::testing::Progress& progress) { Churn(*store, task_id, progress); }),
        base::testing::IsOk());
    ++kills;

    CheckedTask t = MUST(store->Get(task_id));
    ASSERT_EQ(t.report.status, "healthy") << ::testing::PrintToString(t.report.reasons);
    std::vector<CheckedTask> listed = MUST(store->List());
    ASSERT_EQ(listed.size(), 1u);
    ASSERT_EQ(listed[0].report.status, "healthy") << ::testing::PrintToString(listed[0].report.reasons);
    int files = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir.Join("tasks/" + task_id + "/runs"))) {
      if (e.path().extension() == ".json") ++files;
    }
    std::vector<RunRecord> runs = MUST(store->ListRunRecords(task_id));
    ASSERT_EQ(static_cast<int>(runs.size()), files);
    for (const RunRecord& r : runs) ASSERT_EQ(r.final_response.size(), 5000u);
    // A fresh index equals the disk.
    std::unique_ptr<Store> fresh = MUST(NewProfileStore("p1", dir.path()));
    RunPage page = MUST(fresh->ListRunPage(0, 100, {}));
    ASSERT_EQ(page.total, files);
    std::vector<CheckedTask> indexed = MUST(fresh->ListIndexedTasks());
    ASSERT_EQ(indexed.size(), 1u);
    ASSERT_EQ(indexed[0].report.status, "healthy");
  }
}

}  // namespace
}  // namespace domain::tasks
