// Run records, the run index, run pages and the index maintenance.

#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>

#include "base/sync.h"
#include "base/testing/fake_clock.h"
#include "base/testing/matchers.h"
#include "base/testing/temp_dir.h"
#include "base/testing/wait.h"
#include "domain/tasks/store.h"

namespace domain::tasks {
namespace {

using base::testing::ErrorHasSubstr;
using base::testing::ErrorIs;
using base::testing::ErrorText;
using base::testing::IsOk;
using base::testing::ReadFileOrDie;
using base::testing::WriteFileOrDie;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

// The Store's default clock hook captures this fixture's address, so a fixture must stay where it
// was built. The store is declared last and is thus destroyed first, while the folder and the time
// it uses still exist.
struct IndexFixture {
  base::testing::TempDir dir;
  int64_t now = 1'000;
  std::unique_ptr<Store> store;

  explicit IndexFixture(StoreHooks hooks = {}) {
    // A test that brings its own clock function keeps it; the others read now, fixed at 1000
    // unless changed.
    if (!hooks.now) hooks.now = [this] { return now; };
    store = MUST(NewProfileStore("p1", dir.path(), std::move(hooks)));
  }
  std::string Tasks(std::string_view rest = "") const { return dir.Join("tasks") + std::string(rest); }
  void AddTask(const std::string& id, const std::string& name = "n") {
    // Writes past the Store, with just three keys. The name goes into the JSON unescaped, so it
    // must not hold quotes or backslashes.
    WriteFileOrDie(Tasks("/" + id + "/task.json"), R"({"name": ")" + name + R"(", "agentId": "main", "prompt": "p"})");
  }
  // A failed ASSERT here leaves only this helper; the test itself goes on, marked as failed.
  void Save(RunRecord r) { ASSERT_THAT(store->SaveRunRecord(std::move(r)), IsOk()); }
  std::string RunPath(const std::string& task, const std::string& run) const {
    return Tasks("/" + task + "/runs/" + run + ".json");
  }
};

// With created left at 0 the Store stamps the time when it saves, so tests that depend on order
// pass a number.
RunRecord NewRun(std::string task_id, std::string id, std::string status = "succeeded", int64_t created = 0) {
  RunRecord r;
  r.task_id = std::move(task_id);
  r.id = std::move(id);
  r.status = std::move(status);
  r.created_at = created;
  return r;
}

// Joins Task and run id, since the same run id may occur in two Tasks.
std::vector<std::string> Ids(const std::vector<RunRecord>& records) {
  std::vector<std::string> out;
  for (const RunRecord& r : records) out.push_back(r.task_id + "/" + r.id);
  return out;
}

// The exact text pins the key order, the indentation, which empty keys appear and the final
// newline; a change in any TW_JSON_FIELDS block of the record shows here.
TEST(TaskRunRecordTest, SaveFillsAndReadNormalises) {
  IndexFixture f;
  f.AddTask("t1");
  RunRecord r = NewRun("t1", "run_1", "queued", 77);
  // Goes in empty to show that the save writes "default".
  r.output_destination.kind = "";
  f.Save(r);
  // createdAt stays at the given 77, while updatedAt becomes 1000 from the fixture's clock.
  std::string text = ReadFileOrDie(f.RunPath("t1", "run_1"));
  EXPECT_EQ(text, R"({
  "invocationTarget": {
    "invoker": "",
    "provider": "",
    "model": ""
  },
  "profileId": "p1",
  "id": "run_1",
  "taskId": "t1",
  "status": "queued",
  "origin": {
    "kind": ""
  },
  "inputSources": [],
  "outputDestination": {
    "kind": "default"
  },
  "outputLinks": [],
  "usage": {},
  "continuation": {},
  "chatNotification": {},
  "scheduledStarts": {},
  "trigger": {
    "schedule": {
      "catchUp": false
    }
  },
  "createdAt": 77,
  "updatedAt": 1000
}
)");
  // Written by another program: no id, no taskId, another Profile.
  WriteFileOrDie(f.RunPath("t1", "run_2"), R"({"status": "failed", "profileId": "other", "outputLinks": null})");
  RunRecord got = MUST(f.store->GetRunRecord("t1", "run_2"));
  EXPECT_EQ(got.id, "run_2");
  EXPECT_EQ(got.task_id, "t1");
  // The file says "other", but the Store that reads the record decides its Profile.
  EXPECT_EQ(got.profile_id, "p1");
  EXPECT_EQ(got.output_destination.kind, "default");
}

TEST(TaskRunRecordTest, Errors) {
  IndexFixture f;
  f.AddTask("t1");
  // Lies in t1's folder but names t2, so it is foreign.
  WriteFileOrDie(f.RunPath("t1", "run_x"), R"({"taskId": "t2", "status": "queued"})");
  // A complete record followed by more text must be refused and not read up to its end.
  WriteFileOrDie(f.RunPath("t1", "run_y"), R"({"status": "queued"} x)");
  // The calls run while the table is built, in order, and only their errors are kept. A missing
  // Task is reported when saving, but reading a run of a missing Task names the run.
  const struct {
    base::Error got;
    const char* want;
  } kCases[] = {
      {f.store->SaveRunRecord(NewRun("T1", "run_1")), "tasks: invalid task id"},
      {f.store->SaveRunRecord(NewRun("t1", "Run_1")), "tasks: invalid task run id \"Run_1\""},
      {f.store->SaveRunRecord(NewRun("t1", "run_1", "done")), "tasks: invalid task run status \"done\""},
      {f.store->SaveRunRecord(NewRun("t9", "run_1")), "tasks: not found: t9"},
      {f.store->GetRunRecord("t1", "run_x").error(), "tasks: run record run_x belongs to task t2"},
      {f.store->GetRunRecord("t1", "run_none").error(), "tasks: not found: run_none"},
      {f.store->GetRunRecord("t9", "run_none").error(), "tasks: not found: run_none"},
      {f.store->GetRunRecord("t1", "../x").error(), "tasks: invalid task run id \"../x\""},
      {f.store->ActiveRunFor("../t1").error(), "tasks: invalid task id"},
      {f.store->ListRunRecords("T1").error(), "tasks: invalid task id"},
      {f.store->ActiveRunsForAgent("  ").error(), "tasks: empty agent id"},
  };
  for (const auto& c : kCases) EXPECT_THAT(c.got, ErrorText(c.want));
  EXPECT_THAT(f.store->GetRunRecord("t1", "run_y"),
              ErrorHasSubstr("tasks: read run record: file contains data after JSON record"));
  // The refused save for t9 must not leave a folder behind, which would look like a Task.
  EXPECT_FALSE(std::filesystem::exists(f.Tasks("/t9")));
  // Both bad files say "queued", yet neither may make the Task look busy.
  Store::RunsSummary scan = MUST(f.store->ScanRuns("t1"));
  EXPECT_FALSE(scan.active_run);  // the foreign record's status is not considered
  EXPECT_THAT(scan.problems, ElementsAre("run record run_x.json belongs to task t2",
                                         HasSubstr("run record run_y.json unreadable: file contains data after")));
  // Bad run records also show in the health of the Task they lie under.
  EXPECT_EQ(MUST(f.store->Get("t1")).report.status, "degraded");

  // Run files that are no regular file of a sane size are unreadable, never followed or waited on.
  IndexFixture g;
  g.AddTask("t1");
  std::filesystem::create_directories(g.Tasks("/t1/runs"));
  // Opening a pipe for reading waits for a writer, and there is none, so a reader that does not
  // check the file type first would hang the test.
  ASSERT_EQ(::mkfifo(g.RunPath("t1", "run_fifo").c_str(), 0644), 0);
  WriteFileOrDie(g.dir.Join("real.json"), R"({"status": "queued"})");
  std::filesystem::create_symlink(g.dir.Join("real.json"), g.RunPath("t1", "run_link"));
  // The link's target is emptied after linking; the expected message is about the link itself and
  // not about what it points to.
  std::filesystem::resize_file(g.dir.Join("real.json"), 0);
  WriteFileOrDie(g.RunPath("t1", "run_huge"), "");
  // Grows the file to 1073741824 bytes, far over the limit of 16777216, without writing that much
  // data.
  std::filesystem::resize_file(g.RunPath("t1", "run_huge"), uintmax_t{1} << 30);
  std::filesystem::create_directories(g.RunPath("t1", "run_dir"));  // a folder is no record
  // Three problems for four names: the folder is passed over silently. They come in the order of
  // the file names.
  EXPECT_THAT(MUST(g.store->ScanRuns("t1")).problems,
              ElementsAre(HasSubstr("run_fifo.json: not a regular file"), HasSubstr("larger than 16777216 bytes"),
                          HasSubstr("run_link.json: is a symbolic link")));
  // The index must reach the same verdict as the direct scan, with one reason for each bad file.
  std::vector<CheckedTask> indexed = MUST(g.store->ListIndexedTasks());
  EXPECT_EQ(indexed[0].report.reasons.size(), 3u);
  // Unreadable files are neither listed nor counted in the total.
  EXPECT_EQ(MUST(g.store->ListRunPage(0, 10, {})).total, 0);
  EXPECT_FALSE(indexed[0].active_run);
}

// The hook hands out the same id each time, so every draw collides with the saved run and the
// Store has to give up instead of looping forever.
TEST(TaskRunRecordTest, IdAllocation) {
  int draws = 0;
  IndexFixture f(StoreHooks{.run_id_fn = [&] {
    ++draws;
    return base::Result<std::string>(std::string("run_taken"));
  }});
  f.AddTask("t1");
  // This record is what makes the id taken.
  f.Save(NewRun("t1", "run_taken"));
  EXPECT_THAT(f.store->NewRunID("t1"), ErrorText("tasks: could not allocate task run id"));
  // Twenty draws and no more before the error.
  EXPECT_EQ(draws, 20);
  IndexFixture g(StoreHooks{.run_id_fn = [] { return base::Result<std::string>(std::string("Run_1")); }});
  // A malformed id from the generator is an error at once and is not corrected.
  EXPECT_THAT(g.store->NewRunID("t1"), ErrorText("tasks: invalid generated run id \"Run_1\""));
}

// Newest first by creation time, then by start time for a record without one; equal times put the
// higher run id first.
TEST(TaskRunRecordTest, ListingOrder) {
  IndexFixture f;
  f.AddTask("t1");
  f.AddTask("t2");
  f.Save(NewRun("t1", "run_b", "succeeded", 5));
  f.Save(NewRun("t1", "run_a", "succeeded", 5));
  f.Save(NewRun("t2", "run_c", "succeeded", 9));
  // Expected between 9 and 5 by its start at 7. Its updatedAt of 100 would put it first, so the
  // test also shows that the start time is preferred.
  RunRecord started = NewRun("t2", "run_d", "succeeded", 0);
  started.started_at = 7;
  f.Save(started);
  // The save stamps createdAt; clear it behind the Store to sort by startedAt.
  WriteFileOrDie(f.RunPath("t2", "run_d"), R"({"status": "succeeded", "startedAt": 7, "updatedAt": 100})");
  // An id of blanks lists the runs of all Tasks.
  EXPECT_THAT(Ids(MUST(f.store->ListRunRecords(" "))), ElementsAre("t2/run_c", "t2/run_d", "t1/run_b", "t1/run_a"));
  EXPECT_THAT(Ids(MUST(f.store->ListRunRecords("t1"))), ElementsAre("t1/run_b", "t1/run_a"));
  // A well-formed id without a folder gives an empty list, where a malformed one is an error.
  EXPECT_TRUE(MUST(f.store->ListRunRecords("t_none")).empty());
  RunRecord mine = NewRun("t2", "run_e", "queued", 1);
  mine.agent_id = "main";
  f.Save(mine);
  RunRecord other = NewRun("t1", "run_f", "running", 1);
  other.agent_id = "main";
  f.Save(other);
  // The Agent id is trimmed before comparing; a blank one is refused, as the error table shows.
  std::vector<AgentActiveRun> active = MUST(f.store->ActiveRunsForAgent(" main "));
  ASSERT_EQ(active.size(), 2u);
  // Both runs were created at 1, and the queued and the running one both count as active.
  EXPECT_EQ(active[0].task_id, "t1");
  EXPECT_EQ(active[1].run_id, "run_e");
}

// Matches a run's metadata against a filter in memory, with no Store or files.
TEST(TaskRunIndexTest, Matches) {
  RunRecord r = NewRun("t1", "run_1", "failed", 100);
  r.agent_id = "main";
  r.task_name = "Weekly Report";
  // The search reads the final response too, and its capital Ü must be lowered for "über" to be
  // found.
  r.final_response = "ÜBER done";
  r.origin.kind = "scheduled";
  RunMetadata m = MetadataForRun(r);
  struct Case {
    const char* name;
    std::function<void(RunFilter&)> set;
    bool matches;
  };
  // Each case sets one condition on a fresh filter, so a wrong result points to that condition;
  // only the last one combines two.
  const Case kCases[] = {
      {"empty filter", [](RunFilter&) {}, true},
      {"task", [](RunFilter& f) { f.task_id = "t2"; }, false},
      {"agent", [](RunFilter& f) { f.agent_id = "main"; }, true},
      {"status", [](RunFilter& f) { f.status = "succeeded"; }, false},
      {"origin", [](RunFilter& f) { f.origin = "scheduled"; }, true},
      {"from is inclusive", [](RunFilter& f) { f.from_ms = 100; }, true},
      {"before is exclusive", [](RunFilter& f) { f.before_ms = 100; }, false},
      {"empty task set", [](RunFilter& f) { f.task_ids.emplace(); }, false},
      {"task set", [](RunFilter& f) { f.task_ids = std::set<std::string>{"t1"}; }, true},
      {"excluded", [](RunFilter& f) { f.excluded = {"run_1"}; }, false},
      {"search in the name, any case", [](RunFilter& f) { f.search = "weekly"; }, true},
      {"search lowered beyond ASCII", [](RunFilter& f) { f.search = "über"; }, true},
      {"search misses", [](RunFilter& f) { f.search = "monthly"; }, false},
      {"search by agent name",
       [](RunFilter& f) {
         // The text is not in the run, so the match comes from the Agent set alone.
         f.search = "monthly";
         f.search_agent_ids = {"main"};
       },
       true},
  };
  for (const Case& c : kCases) {
    RunFilter filter;
    c.set(filter);
    EXPECT_EQ(m.Matches(filter), c.matches) << c.name;
  }
  RunRecord unstamped = NewRun("t1", "run_2", "failed", 0);
  unstamped.updated_at = 50;
  RunFilter from;
  from.from_ms = 0;
  // With neither a creation nor a start time, the run is placed by its update time.
  EXPECT_EQ(MetadataForRun(unstamped).sort_ts, 50);
  // The range looks at the creation time, which is 0 here, and not at the sort time: 50 would pass
  // a lower bound of 1.
  EXPECT_FALSE(MetadataForRun(unstamped).Matches([] {
    RunFilter f;
    f.from_ms = 1;
    return f;
  }()));
}

// Ties are settled by run id and then Task id, both descending. Without a full order, runs could
// repeat or go missing between two pages.
TEST(TaskRunIndexTest, PageOrder) {
  IndexFixture f;
  f.AddTask("t1");
  f.AddTask("t2");
  f.Save(NewRun("t1", "run_a", "succeeded", 5));
  f.Save(NewRun("t1", "run_b", "succeeded", 5));
  f.Save(NewRun("t2", "run_b", "succeeded", 5));
  f.Save(NewRun("t2", "run_c", "succeeded", 9));
  RunPage page = MUST(f.store->ListRunPage(0, 10, {}));
  EXPECT_EQ(page.total, 4);
  // run_c leads with 9. Among the runs at 5, run_b comes before run_a, and of the two run_b the
  // one of t2 comes first.
  EXPECT_THAT(Ids(page.records), ElementsAre("t2/run_c", "t2/run_b", "t1/run_b", "t1/run_a"));
  // The first argument skips runs and the second limits them: skipping one drops run_c, and two
  // follow.
  EXPECT_THAT(Ids(MUST(f.store->ListRunPage(1, 2, {})).records), ElementsAre("t2/run_b", "t1/run_b"));
  // Past the end the page is empty, but the total still counts every match.
  RunPage past = MUST(f.store->ListRunPage(9, 2, {}));
  EXPECT_TRUE(past.records.empty());
  EXPECT_EQ(past.total, 4);
  // A page of no runs and a negative start are refused, not adjusted.
  EXPECT_THAT(f.store->ListRunPage(0, 0, {}), ErrorText("tasks: invalid task run page"));
  EXPECT_THAT(f.store->ListRunPage(-1, 5, {}), ErrorText("tasks: invalid task run page"));
  // A Store without a tasks folder pages nothing.
  IndexFixture empty;
  EXPECT_EQ(MUST(empty.store->ListRunPage(0, 5, {})).total, 0);
}

// A page meets files changed behind the index: each is corrected before the page returns.
TEST(TaskRunIndexTest, PageFollowsFilesChangedBehindIt) {
  struct Case {
    const char* name;
    std::function<void(IndexFixture&)> change;  // applied to t1/run_2 after the index is built
    RunFilter filter;
    std::vector<std::string> want;
    int64_t total;
  };
  RunFilter failed_only;
  failed_only.status = "failed";
  const Case kCases[] = {
      {"edited without metadata change",
       [](IndexFixture& f) {
         // Status and creation time stay the same, so the index entry has nothing new to sort or
         // filter by; only the content differs.
         WriteFileOrDie(f.RunPath("t1", "run_2"),
                        R"({"status": "failed", "createdAt": 20, "usage": {"inputTokens": 5}})");
       },
       {},
       {"t1/run_3", "t1/run_2", "t1/run_1"},
       3},
      {"edited to a new place",
       [](IndexFixture& f) { WriteFileOrDie(f.RunPath("t1", "run_2"), R"({"status": "failed", "createdAt": 99})"); },
       {},
       {"t1/run_2", "t1/run_3", "t1/run_1"},
       3},
      {"edited out of the filter",
       [](IndexFixture& f) { WriteFileOrDie(f.RunPath("t1", "run_2"), R"({"status": "succeeded", "createdAt": 20})"); },
       failed_only,
       {"t1/run_3", "t1/run_1"},
       2},
      {"deleted",
       [](IndexFixture& f) { std::filesystem::remove(f.RunPath("t1", "run_2")); },
       {},
       {"t1/run_3", "t1/run_1"},
       2},
      {"taskId changed",
       [](IndexFixture& f) {
         // The file stays under t1, but its taskId now makes it foreign, so it leaves the page and
         // degrades t1.
         WriteFileOrDie(f.RunPath("t1", "run_2"), R"({"taskId": "t2", "status": "failed", "createdAt": 20})");
       },
       {},
       {"t1/run_3", "t1/run_1"},
       2},
  };
  // A new fixture for each case keeps one change from affecting the next.
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    IndexFixture f;
    f.AddTask("t1");
    f.Save(NewRun("t1", "run_1", "failed", 10));
    f.Save(NewRun("t1", "run_2", "failed", 20));
    f.Save(NewRun("t1", "run_3", "failed", 30));
    // This first page builds the index. Without it the index would be built after the change and
    // never be out of date.
    ASSERT_EQ(MUST(f.store->ListRunPage(0, 10, {})).total, 3);
    c.change(f);
    RunPage page = MUST(f.store->ListRunPage(0, 10, c.filter));
    EXPECT_THAT(Ids(page.records), ::testing::ElementsAreArray(c.want));
    // The total must be corrected along with the records: with run_2 edited out of the filter it
    // is 2, not 3.
    EXPECT_EQ(page.total, c.total);
    if (std::string(c.name) == "edited without metadata change") {
      EXPECT_EQ(page.records[1].usage.input_tokens, 5);  // the page shows the file as it is
    }
    if (std::string(c.name) == "taskId changed") {
      std::vector<CheckedTask> tasks = MUST(f.store->ListIndexedTasks());
      ASSERT_EQ(tasks.size(), 1u);
      EXPECT_EQ(tasks[0].report.status, "degraded");
      EXPECT_THAT(tasks[0].report.reasons,
                  ElementsAre("run record run_2.json unreadable: tasks: run record run_2 belongs to task t2"));
    }
  }
}

TEST(TaskRunIndexTest, UnlistableRunsFolderHidesItsRuns) {
  // The Store may call the hook from another thread, so the flag is read and set under the lock.
  base::Mutex mu;
  bool fail = false;
  IndexFixture f(StoreHooks{.visit_run_directory = [&](const std::string& dir, const VisitFn& visit) -> base::Error {
    {
      base::MutexLock lock(mu);
      // Only the runs folder of t1 fails; the root and t2 are listed as usual.
      if (fail && dir.ends_with("/t1/runs")) return base::Errno("open", dir, EACCES);
    }
    return VisitTaskDirectory(dir, visit);
  }});
  f.AddTask("t1");
  f.AddTask("t2");
  f.Save(NewRun("t1", "run_1", "running", 10));
  f.Save(NewRun("t2", "run_2", "failed", 20));
  {
    base::MutexLock lock(mu);
    // Set after the saves and before the index is first built, so the build itself meets the
    // failure.
    fail = true;
  }
  RunPage page = MUST(f.store->ListRunPage(0, 10, {}));  // builds the index now
  EXPECT_THAT(Ids(page.records), ElementsAre("t2/run_2"));
  // The Task stays listed although its runs are hidden, and its report says why.
  std::vector<CheckedTask> tasks = MUST(f.store->ListIndexedTasks());
  ASSERT_EQ(tasks.size(), 2u);
  EXPECT_THAT(tasks[0].report.reasons,
              ElementsAre(HasSubstr("run records unreadable: open " + f.Tasks("/t1/runs") + ": permission denied")));
  EXPECT_EQ(tasks[1].report.status, "healthy");
  // The real folder turned unreadable: a second store sees it too (not as root, who reads all).
  if (::geteuid() != 0) {
    IndexFixture g;
    g.AddTask("t1");
    g.Save(NewRun("t1", "run_1"));
    ::chmod(g.Tasks("/t1/runs").c_str(), 0);
    // Read while the folder has no permissions. They are restored afterwards so that the temporary
    // folder can be cleared.
    EXPECT_EQ(MUST(g.store->ListRunPage(0, 10, {})).total, 0);
    ::chmod(g.Tasks("/t1/runs").c_str(), 0755);
  }
}

// The names run against the ids: t2 is called "a" and comes first, so the list is ordered by name.
TEST(TaskRunIndexTest, IndexedTasksTakeActiveRunFromTheIndex) {
  IndexFixture f;
  f.AddTask("t1", "b");
  f.AddTask("t2", "a");
  f.Save(NewRun("t1", "run_b", "running", 10));
  f.Save(NewRun("t1", "run_a", "queued", 11));
  // A record cut off after its first character, as an interrupted write could leave it.
  WriteFileOrDie(f.RunPath("t2", "run_x"), "{");
  std::vector<CheckedTask> tasks = MUST(f.store->ListIndexedTasks());
  ASSERT_EQ(tasks.size(), 2u);
  EXPECT_EQ(tasks[0].task.id, "t2");
  EXPECT_THAT(tasks[0].report.reasons,
              ElementsAre("run record run_x.json unreadable: tasks: read run record: unexpected EOF"));
  // Of the two active runs the one created at 11 is reported, though it is only queued while the
  // older one is running.
  EXPECT_EQ(tasks[1].active_run, (ActiveRun{"run_a", "queued"}));
}

// ---- Maintenance ----

struct MaintenanceFixture : IndexFixture {
  // Time in the maintenance tests passes only when a test advances this clock.
  base::FakeClock clock;
  explicit MaintenanceFixture(StoreHooks hooks = {}) : IndexFixture(WithClock(std::move(hooks))) {}
  StoreHooks WithClock(StoreHooks hooks) {
    hooks.clock = &clock;
    return hooks;
  }
  ReconcileResult Pass() {
    // The pacing step returns at once without resting, so a pass runs to its end on the calling
    // thread and needs no clock.
    return store->ReconcileRunIndex(base::Context::Background(), [](const base::Context&) { return base::Error(); });
  }
};

// Compares a pass's result with what the files say after another program changed them, and checks
// that a pass over unchanged files reports no change.
TEST(TaskRunIndexMaintenanceTest, PassFollowsOutsideChanges) {
  MaintenanceFixture f;
  f.AddTask("t1");
  f.AddTask("t2");
  // Builds the index while it is empty, so that the saves below enter an existing index.
  ASSERT_EQ(MUST(f.store->ListRunPage(0, 10, {})).total, 0);
  f.Save(NewRun("t1", "run_1", "succeeded", 10));
  f.Save(NewRun("t1", "run_2", "succeeded", 20));
  f.Save(NewRun("t2", "run_3", "succeeded", 30));
  EXPECT_TRUE(f.Pass().changed);  // the saves left no digest: the first pass stores them
  EXPECT_FALSE(f.Pass().changed);
  // Another process rewrites one record (only its usage), adds one, deletes one, and removes
  // a whole Task folder.
  WriteFileOrDie(f.RunPath("t1", "run_1"), R"({"status": "succeeded", "createdAt": 10, "usage": {"inputTokens": 1}})");
  // The Store knows nothing of this file; only the listing of the folder can reveal it.
  WriteFileOrDie(f.RunPath("t1", "run_4"), R"({"status": "failed", "createdAt": 40})");
  std::filesystem::remove(f.RunPath("t1", "run_2"));
  std::filesystem::remove_all(f.Tasks("/t2"));
  ReconcileResult pass = f.Pass();
  EXPECT_THAT(pass.error, IsOk());
  EXPECT_TRUE(pass.changed);
  // Copied out of the temporary snapshot, which is gone at the end of this statement.
  auto index = *f.store->RunIndexSnapshot();
  std::vector<std::string> keys;
  for (const auto& [key, entry] : index) keys.push_back(key.task_id + "/" + key.run_id);
  // run_2 left with its file and run_3 with its Task's folder, while run_4 came in.
  EXPECT_THAT(keys, ElementsAre("t1/run_1", "t1/run_4"));
  // The corrections were stored, so a further pass finds nothing to do.
  EXPECT_FALSE(f.Pass().changed);
}

// A folder that cannot be listed says nothing about its files, so their entries must not be
// dropped as if the files were deleted.
TEST(TaskRunIndexMaintenanceTest, ListingFailuresKeepEntries) {
  base::Mutex mu;
  std::string failing;
  MaintenanceFixture f(StoreHooks{.visit_run_directory = [&](const std::string& dir, const VisitFn& visit) {
    {
      base::MutexLock lock(mu);
      // The check for an empty suffix is needed: every path ends with the empty string, and all
      // listings would fail.
      if (!failing.empty() && dir.ends_with(failing)) return base::Errno("open", dir, EIO);
    }
    return VisitTaskDirectory(dir, visit);
  }});
  auto fail = [&](std::string suffix) {
    base::MutexLock lock(mu);
    failing = std::move(suffix);
  };
  f.AddTask("t1");
  f.Save(NewRun("t1", "run_1", "succeeded", 10));
  ASSERT_EQ(MUST(f.store->ListRunPage(0, 10, {})).total, 1);
  // Stores the digests first, so that the change reported below comes from the failed listing and
  // not from the save.
  f.Pass();
  fail("/t1/runs");
  std::filesystem::remove(f.RunPath("t1", "run_1"));
  // The entry itself is unchanged; the newly recorded listing error is the change.
  EXPECT_TRUE(f.Pass().changed);
  EXPECT_EQ(f.store->RunIndexSnapshot()->size(), 1u);  // its file may still be there
  EXPECT_THAT(f.store->RunIndexErrorsSnapshot(), ElementsAre(::testing::Pair("t1", HasSubstr("input/output error"))));
  fail("");
  // With the folder listed again, the error goes and the file's absence is at last taken as a
  // deletion.
  EXPECT_TRUE(f.Pass().changed);
  EXPECT_TRUE(f.store->RunIndexErrorsSnapshot().empty());
  EXPECT_TRUE(f.store->RunIndexSnapshot()->empty());
  // A root that cannot be listed keeps the entries of Tasks it could not see.
  f.Save(NewRun("t1", "run_5", "succeeded", 50));
  f.Pass();
  // Matches the root alone, since the runs folders end in /runs.
  fail("/tasks");
  std::filesystem::remove_all(f.Tasks("/t1"));
  ReconcileResult pass = f.Pass();
  // A failure at the root comes back as the pass's own error, and the removed Task keeps its one
  // entry.
  EXPECT_THAT(pass.error, ErrorHasSubstr("input/output error"));
  EXPECT_EQ(f.store->RunIndexSnapshot()->size(), 1u);
}

// A save made while the pass reads that very file keeps the save's entry.
TEST(TaskRunIndexMaintenanceTest, SaveDuringPassWins) {
  // The hook needs the Store, but the Store is built with the hook, so the pointer is filled in
  // afterwards.
  Store* store = nullptr;
  std::atomic<bool> armed{false};
  MaintenanceFixture f(StoreHooks{.read_run_index_file = [&](const std::string& path) {
    // The file is read first and saved over afterwards, which leaves the pass holding the old
    // content.
    RunIndexFile file = ReadRunIndexFile(path);
    // The exchange lets this happen once; later reads go through without another save.
    if (armed.exchange(false)) {
      RunRecord fresh = NewRun("t1", "run_1", "failed", 10);
      fresh.error = "saved mid-pass";
      EXPECT_THAT(store->SaveRunRecord(fresh), IsOk());
    }
    return file;
  }});
  store = f.store.get();
  f.AddTask("t1");
  f.Save(NewRun("t1", "run_1", "succeeded", 10));
  ASSERT_EQ(MUST(f.store->ListRunPage(0, 10, {})).total, 1);
  // Armed only after the index is built, so that the pass and not the build meets the save.
  armed = true;
  f.Pass();
  auto index = *f.store->RunIndexSnapshot();
  const RunIndexEntry& entry = index.at(RunIndexKey{"t1", "run_1"});
  EXPECT_EQ(entry.metadata.status, "failed");
  EXPECT_EQ(entry.digest, "");    // the save's entry, not the pass's stale read
  EXPECT_TRUE(f.Pass().changed);  // the next pass reads the saved file
  EXPECT_EQ(f.store->RunIndexSnapshot()->at(RunIndexKey{"t1", "run_1"}).metadata.status, "failed");
}

// A Task deleted through the Store while the pass reads its records stays gone from the index.
TEST(TaskRunIndexMaintenanceTest, DeleteDuringPassWins) {
  Store* store = nullptr;
  std::atomic<bool> armed{false};
  MaintenanceFixture f(StoreHooks{.read_run_index_file = [&](const std::string& path) {
    RunIndexFile file = ReadRunIndexFile(path);
    // Deletes the Task after one of its files has been read and before the pass can store the
    // result.
    if (armed.exchange(false)) {
      EXPECT_THAT(store->Delete("t1"), IsOk());
    }
    return file;
  }});
  store = f.store.get();
  f.AddTask("t1");
  // Built empty, so the two saves below are in the index when the Task is deleted.
  ASSERT_EQ(MUST(f.store->ListRunPage(0, 10, {})).total, 0);
  f.Save(NewRun("t1", "run_1", "succeeded", 10));
  f.Save(NewRun("t1", "run_2", "succeeded", 20));
  armed = true;
  f.Pass();
  // Neither the record already read nor the other one may return to the index.
  EXPECT_TRUE(f.store->RunIndexSnapshot()->empty());
  EXPECT_FALSE(std::filesystem::exists(f.Tasks("/t1")));
}

TEST(TaskRunIndexMaintenanceTest, LoopOnTheClockAndStop) {
  MaintenanceFixture f;
  f.AddTask("t1");
  f.Save(NewRun("t1", "run_1", "succeeded", 10));
  // Atomic because the loop's callback runs outside the test's thread.
  std::atomic<int> changes{0};
  std::unique_ptr<RunIndexMaintenance> loop = MUST(f.store->StartRunIndexMaintenance([&] { ++changes; }));
  ASSERT_TRUE(f.store->RunIndexSnapshot().has_value());  // built at start
  WriteFileOrDie(f.RunPath("t1", "run_2"), R"({"status": "failed", "createdAt": 20})");
  // The clock may be advanced only once the loop has set its timer; an earlier advance would pass
  // unnoticed and the loop would wait for another five seconds.
  ASSERT_TRUE(base::testing::Eventually([&] { return f.clock.PendingTimers() > 0; }));
  f.clock.Advance(5s);  // the first pass, one interval after the start
  // The pass may rest on the same clock, so time is moved on in small steps until the change is
  // reported.
  ASSERT_TRUE(base::testing::Eventually([&] {
    f.clock.Advance(200ms);  // the pacer's rests
    return changes.load() == 1;
  }));
  EXPECT_EQ(f.store->RunIndexSnapshot()->size(), 2u);
  // Stopping during the rest between passes returns at once.
  ASSERT_TRUE(base::testing::Eventually([&] { return f.clock.PendingTimers() > 0; }));
  // Measured on the real clock, because the fake one stands still during the stop.
  auto started = std::chrono::steady_clock::now();
  loop->Stop();
  // A second stop must do no harm.
  loop->Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
  EXPECT_EQ(changes.load(), 1);
}

// With no Task there is nothing to compare: after its pass the loop sets no timer and sleeps
// until a Task folder appears (the root made, or a folder made in it), then keeps its interval.
TEST(TaskRunIndexMaintenanceTest, LoopSleepsUntilTheFirstTask) {
  for (bool root_exists : {false, true}) {
    SCOPED_TRACE(root_exists ? "an empty root" : "no root yet");
    std::atomic<int> root_visits{0};
    std::string root;
    MaintenanceFixture f(StoreHooks{.visit_run_directory = [&](const std::string& dir, const VisitFn& fn) {
      // Counts only listings of the root, one for each look at the set of Tasks.
      if (dir == root) ++root_visits;
      return VisitTaskDirectory(dir, fn);
    }});
    // The path is known only once the fixture exists; the hook sees it through its reference.
    root = f.Tasks();
    if (root_exists) std::filesystem::create_directories(root);
    std::atomic<int> changes{0};
    std::unique_ptr<RunIndexMaintenance> loop = MUST(f.store->StartRunIndexMaintenance([&] { ++changes; }));
    ASSERT_TRUE(base::testing::Eventually([&] { return f.clock.PendingTimers() == 1; }));
    const int built = root_visits.load();  // the index built at start
    // Starts the first pass, one interval after the start.
    f.clock.Advance(5s);
    // The pass, then the look for a Task made meanwhile: the loop is in its sleep.
    ASSERT_TRUE(base::testing::Eventually([&] { return root_visits.load() == built + 2; }));
    // No timer means that the loop is not polling; it waits for the file system to report a
    // change.
    EXPECT_EQ(f.clock.PendingTimers(), 0u);
    f.clock.Advance(1h);
    // An hour brings no further look at the root.
    EXPECT_EQ(root_visits.load(), built + 2);

    // A Task with a run appears behind the Store's back: the loop wakes, waits its interval and
    // indexes the run.
    WriteFileOrDie(f.RunPath("t1", "run_1"), R"({"status": "failed", "createdAt": 20})");
    // The run's file was written before task.json, so the run is already there when the Task
    // becomes complete.
    f.AddTask("t1");
    // Waking does not start a pass at once: the loop first sets its interval again.
    ASSERT_TRUE(base::testing::Eventually([&] { return f.clock.PendingTimers() == 1; }));
    f.clock.Advance(5s);
    ASSERT_TRUE(base::testing::Eventually([&] {
      f.clock.Advance(200ms);  // the pacer's rests
      return changes.load() == 1;
    }));
    EXPECT_EQ(f.store->RunIndexSnapshot()->size(), 1u);
    // Something to watch now: the next pass comes one interval after this one.
    const int visits = root_visits.load();
    ASSERT_TRUE(base::testing::Eventually([&] { return f.clock.PendingTimers() == 1; }));
    f.clock.Advance(5s);
    ASSERT_TRUE(base::testing::Eventually([&] {
      f.clock.Advance(200ms);
      // One visit only, as there is a Task now and the extra look before sleeping is not needed.
      return root_visits.load() == visits + 1;
    }));
    loop->Stop();
  }
}

// The pacer lets steps through until a rest is due, then waits on the clock until the rest ends or
// the context is cancelled.
TEST(TaskRunIndexMaintenanceTest, PacerRests) {
  base::FakeClock clock;
  PacingStep pace = NewRunIndexPacer(clock);
  auto [live, cancel] = base::WithCancel(base::Context::Background());
  base::Context ctx = live;
  // Thirty-one steps pass without setting a timer; the next one rests.
  for (int i = 0; i < 31; ++i) ASSERT_THAT(pace(ctx), IsOk());  // quick steps: no rest yet
  EXPECT_EQ(clock.PendingTimers(), 0u);
  std::atomic<bool> done{false};
  // The resting step blocks, so it needs a thread of its own while the test moves the clock.
  base::Thread step("pace", [&] {
    EXPECT_THAT(pace(ctx), ErrorIs(&base::kErrCanceled));
    done = true;
  });
  // Makes sure the step is resting before time moves on.
  ASSERT_TRUE(base::testing::Eventually([&] { return clock.PendingTimers() == 1; }));
  clock.Advance(99ms);
  // After 99 ms the step still rests, so what ends it below is the cancel and not the clock.
  EXPECT_FALSE(done.load());
  cancel();  // a rest ends at once on stop
  step.Join();
  EXPECT_TRUE(done.load());
}

}  // namespace
}  // namespace domain::tasks
