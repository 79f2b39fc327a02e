// The migration on generated old layouts: event day files in the events folder and its mcp/
// subfolder, activity day files written beforehand, Profiles that resolve, are gone or fail.

#include "migrations/activity/migrate.h"

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <filesystem>
#include <fstream>

#include "base/log.h"
#include "base/sync.h"
#include "base/testing/matchers.h"
#include "base/testing/temp_dir.h"
#include "domain/eventlog/public/flow.h"
#include "platform/activityfiles/activity.h"
#include "platform/filestore/filestore.h"

namespace migrations::activity {
namespace {

using base::testing::ErrorText;
using base::testing::IsOk;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::UnorderedElementsAre;

// Midnight in Berlin, which is UTC+1 at that date, is 23:00 UTC, so these instants fall on 2 March
// in UTC and on 3 March locally. The event files below carry the UTC date and the activity files
// the local one, so a mix-up of the two shows at once.
constexpr int64_t kT0 = 1740956400000;  // 2025-03-02T23:00:00Z, past midnight in Berlin

// An event line; `ids` are the context members in stored form (without braces).
std::string Line(int64_t ts, std::string id, std::string kind, std::string ids, std::string data = "null") {
  // `ids` and `data` are spliced in as raw JSON, so `ids` must be a non-empty member list without
  // a trailing comma and `data` a complete value. With the default the line ends in "data":null.
  return R"({"ts":)" + std::to_string(ts) + R"(,"id":")" + id + R"(","kind":")" + kind + R"(",)" + ids + R"(,"data":)" +
         data + "}\n";
}

// Collects log records in memory so that the tests can check which events were skipped. The mutex
// covers both methods, since a sink may be called from more than one thread.
class CapturedLog : public base::log::Sink {
 public:
  void Write(std::string_view record) override {
    base::MutexLock lk(mu_);
    // Makes an own copy, because the view does not own its text.
    lines_.emplace_back(record);
  }
  std::vector<std::string> Lines() {
    base::MutexLock lk(mu_);
    // Returns a copy, so the caller can walk the lines without holding the lock.
    return lines_;
  }

 private:
  base::Mutex mu_;
  std::vector<std::string> lines_ GUARDED_BY(mu_);
};

class MigrateActivityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log_ = std::make_shared<CapturedLog>();
    // The sink is global to the process, so the former one is kept here and put back in TearDown;
    // otherwise later tests would log into this fixture's sink.
    previous_ = base::log::SetSink(log_);
  }
  void TearDown() override { base::log::SetSink(previous_); }

  std::string Events(std::string_view name = "") const {
    return name.empty() ? home_.Join("logs/events") : home_.Join("logs/events/" + std::string(name));
  }
  void Write(const std::string& path, const std::string& text) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    // Append mode makes a second call on the same path add to the file. The temporary stream
    // closes at the end of the statement, so the text is in the file before the migration reads
    // it.
    std::ofstream(path, std::ios::app) << text;
  }
  // Resolves the default Profile to the home and others under profiles/.
  ProfileRootResolver Resolver(std::set<std::string> gone = {}, std::set<std::string> failing = {}) {
    return [this, gone, failing](const std::string& id) -> base::Result<std::optional<std::string>> {
      // Failing is tested before gone. An error means the answer is unknown and must block the
      // marker, while an empty optional in a good result means the Profile no longer exists and
      // its records may be dropped.
      if (failing.contains(id)) return base::Error::New("profiles: registry unavailable");
      if (gone.contains(id)) return std::optional<std::string>();
      if (id == "default") return std::optional<std::string>(home_.path());
      return std::optional<std::string>(home_.Join("profiles/" + id));
    };
  }
  // The records of an activity day file, in file order, as JSON lines.
  std::vector<std::string> Records(const std::string& path) {
    std::vector<std::string> out;
    // Reads through the typed record and marshals it again, so the expected strings follow the
    // marshaller's member order and spacing rather than the bytes in the file. Any scan error
    // fails the test.
    EXPECT_THAT(platform::filestore::ScanJSONL<platform::activityfiles::ActivityRecord<domain::eventlog::FlowStep>>(
                    path, 1 << 24,
                    [&](const auto& r) -> base::Error {
                      out.push_back(MUST(base::json::Marshal(r)));
                      return {};
                    }),
                IsOk());
    return out;
  }
  std::vector<std::string> LogWith(std::string_view part) {
    std::vector<std::string> out;
    for (const std::string& l : log_->Lines()) {
      if (l.find(part) != std::string::npos) out.push_back(l);
    }
    return out;
  }
  std::vector<std::string> EventsFolder() {
    std::vector<std::string> out;
    // Lists one level only, so the subfolder counts as a single entry, and the order is
    // unspecified. Comparing the whole list also shows that a run leaves no extra files behind.
    for (const auto& e : std::filesystem::directory_iterator(Events())) out.push_back(e.path().filename());
    return out;
  }

  base::testing::TempDir home_;
  // Must be set before the migration runs, since the activity day files are named by local date.
  // As a member it is in place before SetUp and is undone with the fixture.
  base::testing::ScopedEnv tz_{"TZ", "Europe/Berlin"};
  std::shared_ptr<CapturedLog> log_;
  std::shared_ptr<base::log::Sink> previous_;
};

// Runs one large log through the migration: a Turn spread over three files, a task run, a Turn
// with a record saved earlier, two unfinished Turns without a stream, and two lines that cannot be
// read. It then checks the records, the log, the marker and a second start.
TEST_F(MigrateActivityTest, MergesEveryExecutionOnceAndKeepsSavedRecords) {
  // The three id sets keep the executions apart: events sharing a turn_id or task_run_id are
  // gathered into one record, whichever file they come from.
  const std::string turn = R"("profile_id":"default","agent_id":"main","stream":"s1","turn_id":"trn-1")";
  const std::string run = R"("profile_id":"default","agent_id":"main","task_id":"tsk-1","task_run_id":"run-1")";
  const std::string saved = R"("profile_id":"default","agent_id":"main","turn_id":"trn-2")";
  Write(
      Events("2025-03-02.jsonl"),
      Line(kT0, "ev-1", "turn.started", turn, R"({"source":"chat"})") +
          Line(kT0 + 10, "ev-r", "invoker.request", turn,
               R"({"role":"agent","invoker":"claude","model":"opus","prompt":"p"})") +
          Line(kT0 + 20, "ev-tu", "agent.tool_use", turn + R"(,"parent_id":"ev-r")",
               R"({"id":"T","name":"mcp__tarnwick__list_agents","input":{"all":true}})") +
          Line(kT0 + 50, "ev-tr", "agent.tool_result", turn + R"(,"parent_id":"ev-r")",
               R"({"id":"T","name":"mcp__tarnwick__list_agents","output":"[]"})") +
          Line(kT0 + 60, "ev-msg", "agent.message", turn + R"(,"parent_id":"ev-r")",
               R"({"text":"Done. <tarnwick:memo>x</tarnwick:memo>"})") +
          Line(kT0 + 70, "ev-rr", "invoker.response", turn,
               R"({"role":"agent","invoker":"claude","model":"opus","text":"Done."})") +
          Line(kT0 + 80, "ev-ta", "transcript.appended", turn) + "\n" +
          R"({"ts":1,"id":"ev-cut","kind":"turn.started","turn_id":"trn-cut","data":{"x":"abc)"
          "\n" +
          Line(kT0 + 1000, "ev-t1", "task_run.started", run) +
          Line(kT0 + 1010, "ev-t2", "invoker.request", run, R"({"role":"agent","invoker":"claude","model":"opus"})") +
          Line(kT0 + 1020, "ev-t3", "agent.message", run + R"(,"parent_id":"ev-t2")", R"({"text":"Report ready."})") +
          Line(kT0 + 1030, "ev-t4", "agent.message", run + R"(,"parent_id":"ev-t2")", R"({"text":"<tarnwick:m/>"})") +
          Line(kT0 + 1800000, "ev-t5", "task_run.completed", run) + Line(kT0 + 2000, "ev-s1", "turn.started", saved) +
          Line(kT0 + 2500, "ev-s2", "turn.completed", saved) +
          // The assistant's Turn logged under a Profile, and a user Agent's without one.
          Line(kT0 + 100, "ev-a1", "turn.started", R"("profile_id":"work","agent_id":"assistant","turn_id":"trn-a")") +
          Line(kT0 + 200, "ev-h1", "turn.started", R"("agent_id":"helper","turn_id":"trn-h")") +
          Line(kT0 + 300, "ev-big", "agent.message", turn, R"({"text":")" + std::string(17 << 20, 'a') + R"("})"));
  // The server's side of the same tool call. No id links ev-m to ev-tu, yet both must end up in
  // one row, with the event ids in time order: ev-tu, ev-m, ev-mr, ev-tr.
  Write(Events("mcp/2025-03-02-mcp.jsonl"),
        Line(kT0 + 30, "ev-m", "mcp.tool_request", turn, R"({"tool":"list_agents","arguments":{"all":true}})") +
            Line(kT0 + 40, "ev-mr", "mcp.tool_response", turn + R"(,"parent_id":"ev-m")",
                 R"({"tool":"list_agents","text":"[]","latency_ms":10})"));
  // The Turn ends past midnight UTC, in the next day file.
  Write(Events("2025-03-03.jsonl"), Line(kT0 + 3610000, "ev-2", "turn.completed", turn, R"({"agent_reply":"Done."})"));
  // Saved before: this record wins over the migrated one.
  const std::string main_day = home_.Join("agents/main/activity/2025-03-03.jsonl");
  // Its ts lies at kT0 + 2500000, whereas the events of trn-2 end at kT0 + 2500. The two versions
  // therefore differ in ts as well as in activity_count, and the check can tell which one was
  // kept.
  Write(main_day, R"({"ts":1740958900000,"turn_id":"trn-2","activity_count":7})"
                  "\n");

  // Expected values: trn-1 runs from kT0 to kT0 + 3610000, and run-1 from kT0 + 1000 to kT0 +
  // 1800000, giving 1799000 ms. The tool row takes 50 - 20 = 30 ms from the agent's own events,
  // not the 10 ms the server reports. Only the tool adds to activity_count. Markup is cut from
  // messages, so ev-msg becomes "Done." and ev-t4, which is nothing but markup, gives no row.
  ASSERT_THAT(MigrateActivity(Events(), Resolver()), IsOk());

  // Both the Turn and the run ended on 3 March in Berlin (2 March in UTC for the run).
  EXPECT_THAT(Records(main_day),
              UnorderedElementsAre(
                  R"({"ts":1740958900000,"turn_id":"trn-2","activity_count":7})",
                  R"({"ts":1740960010000,"turn_id":"trn-1","stream":"s1","elapsed_ms":3610000,"activity_count":1,)"
                  R"("flow":[{"kind":"tool","depth":0,"label":"list_agents","summary":"{\"all\":true}","ms":30,)"
                  R"("eventIds":["ev-tu","ev-m","ev-mr","ev-tr"]},{"kind":"message","depth":0,"label":"message",)"
                  R"("text":"Done.","eventIds":["ev-msg"]}]})",
                  R"({"ts":1740958200000,"task_id":"tsk-1","task_run_id":"run-1","elapsed_ms":1799000,)"
                  R"("activity_count":0,"flow":[{"kind":"message","depth":0,"label":"message","text":"Report ready.",)"
                  R"("eventIds":["ev-t3"]}]})"));
  // A Turn with no end event takes its start as ts and has no elapsed_ms; the missing stream is
  // filled in. The assistant's record lands under the home although its events name the Profile
  // "work", which is why no folder for that Profile may appear.
  EXPECT_THAT(Records(home_.Join("agents/assistant/activity/2025-03-03.jsonl")),
              ElementsAre(R"({"ts":1740956400100,"turn_id":"trn-a","stream":"in-app-default","activity_count":0})"));
  EXPECT_THAT(Records(home_.Join("agents/helper/activity/2025-03-03.jsonl")),
              ElementsAre(R"({"ts":1740956400200,"turn_id":"trn-h","stream":"in-app-default","activity_count":0})"));
  EXPECT_FALSE(std::filesystem::exists(home_.Join("profiles/work")));

  EXPECT_THAT(LogWith("skip unreadable event"),
              ElementsAre(HasSubstr("2025-03-02.jsonl line 9: malformed Event Log record"),
                          HasSubstr("2025-03-02.jsonl line 19: Event Log record exceeds the compact read limit")));
  EXPECT_THAT(EventsFolder(),
              UnorderedElementsAre("2025-03-02.jsonl", "2025-03-03.jsonl", "mcp", ".activity-migration-v2"));
  EXPECT_EQ(MUST(platform::filestore::ReadWholeFile(Events(".activity-migration-v2"))), "complete\n");
  struct stat st;
  ASSERT_EQ(::stat(Events(".activity-migration-v2").c_str(), &st), 0);
  // Only the owner may read or write the marker.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Done once: a second start only tests the marker.
  std::filesystem::remove(main_day);
  // The events are still there, so a run that read them again would recreate the day file just
  // removed. Its absence shows that the marker ended the run early.
  ASSERT_THAT(MigrateActivity(Events(), Resolver()), IsOk());
  EXPECT_FALSE(std::filesystem::exists(main_day));
}

// An Agent id that cannot name a folder affects its own record only. The skip does not count as a
// failure, so the marker is still written and the record is not tried again.
TEST_F(MigrateActivityTest, ARecordWithoutValidFolderIsSkippedWithOneLogLine) {
  Write(Events("2025-03-02.jsonl"),
        Line(kT0, "ev-b1", "turn.started", R"("agent_id":"..","turn_id":"trn-bad")") +
            Line(kT0 + 5, "ev-b2", "turn.completed", R"("agent_id":"..","turn_id":"trn-bad")") +
            Line(kT0, "ev-o1", "turn.started", R"("agent_id":"main","turn_id":"trn-ok")"));
  ASSERT_THAT(MigrateActivity(Events(), Resolver()), IsOk());
  // Two events of trn-bad give a single line, because the skip happens per execution and not per
  // event. Without a profile_id the record counts as belonging to "default".
  EXPECT_THAT(LogWith("activity: skip turn:"),
              ElementsAre("activity: skip turn:trn-bad of Agent \"..\" in Profile \"default\": "
                          "paths: invalid agent id \"..\"\n"));
  EXPECT_EQ(Records(home_.Join("agents/main/activity/2025-03-03.jsonl")).size(), 1u);
  EXPECT_TRUE(std::filesystem::exists(Events(".activity-migration-v2")));
}

// One Turn each for a Profile that resolves, one that is gone and one whose lookup fails. Only the
// failed lookup is reported.
TEST_F(MigrateActivityTest, AFailingResolverLeavesNoMarkerAndTheOthersMerged) {
  auto turn = [](std::string profile, std::string id) {
    // `id` serves as turn_id and, with a prefix, as event id; the last piece closes the quote
    // opened before it.
    return Line(kT0, "ev-" + id, "turn.started",
                R"("profile_id":")" + profile + R"(","agent_id":"main","turn_id":")" + id + "\"");
  };
  Write(Events("2025-03-02.jsonl"), turn("default", "trn-d") + turn("gone", "trn-g") + turn("work", "trn-w"));
  const std::string day = "agents/main/activity/2025-03-03.jsonl";

  // Without a marker the second pass does the whole merge again, so merging has to be repeatable:
  // the record from the first pass is recognised and not added twice.
  for (int run = 0; run < 2; ++run) {
    EXPECT_THAT(MigrateActivity(Events(), Resolver({"gone"}, {"work"})),
                ErrorText("activity: resolve Profile \"work\": profiles: registry unavailable"));
    EXPECT_FALSE(std::filesystem::exists(Events(".activity-migration-v2")));
    // Merged again over the first run's result without a second copy.
    EXPECT_EQ(Records(home_.Join(day)).size(), 1u);
  }
  // Once "work" resolves, the retry delivers its record and writes the marker. "gone" gets no
  // folder, since its record was dropped rather than deferred.
  ASSERT_THAT(MigrateActivity(Events(), Resolver({"gone"})), IsOk());
  EXPECT_EQ(Records(home_.Join("profiles/work/" + day)).size(), 1u);
  EXPECT_FALSE(std::filesystem::exists(home_.Join("profiles/gone")));
  EXPECT_TRUE(std::filesystem::exists(Events(".activity-migration-v2")));
}

// Covers a missing events folder, an empty marker and a marker path that cannot be tested.
TEST_F(MigrateActivityTest, MarkerStates) {
  // A fresh home: the folder is made and the marker written.
  ASSERT_THAT(MigrateActivity(Events(), Resolver()), IsOk());
  EXPECT_THAT(EventsFolder(), ElementsAre(".activity-migration-v2"));

  // Any marker, even an empty one, ends the matter.
  std::filesystem::resize_file(Events(".activity-migration-v2"), 0);
  // Leaves work to do, so a missing activity folder can only mean that the empty marker was
  // honoured.
  Write(Events("2025-03-02.jsonl"), Line(kT0, "ev-1", "turn.started", R"("agent_id":"main","turn_id":"trn-1")"));
  ASSERT_THAT(MigrateActivity(Events(), Resolver()), IsOk());
  EXPECT_FALSE(std::filesystem::exists(home_.Join("agents/main/activity")));

  // A marker that cannot be tested is an error.
  Write(home_.Join("plain-file"), "x");
  // A path below a regular file fails with "not a directory", which differs from a marker that is
  // merely absent. Only absence may start a migration.
  EXPECT_THAT(MigrateActivity(home_.Join("plain-file"), Resolver()),
              ErrorText("stat " + home_.Join("plain-file/.activity-migration-v2") + ": not a directory"));
}

}  // namespace
}  // namespace migrations::activity
