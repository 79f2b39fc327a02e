/*
 * Checks the read side of the event log against real day files in a temporary folder. The tests
 * mostly write JSON lines straight to disk after the log is open, then read them back through
 * range, lookup and snapshot calls and compare ids, fields or exact error texts. The last test
 * goes through the log's own append calls instead and compares the rebuilt tree. The fixture's
 * clock is fixed, so lookups without a time of their own give the same result on any day.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <thread>

#include "base/testing/matchers.h"
#include "base/testing/temp_dir.h"
#include "domain/eventlog/public/log.h"
#include "domain/eventlog/test_events.h"

namespace domain::eventlog {
namespace {

using base::testing::ErrorIs;
using base::testing::ErrorText;
using base::testing::IsOk;
using base::testing::TempDir;
using base::testing::WriteFileOrDie;
using ::testing::ElementsAre;
using ::testing::SizeIs;

// 24 * 3600 * 1000 milliseconds; event time stamps here are Unix milliseconds, and day files are
// named by UTC date.
constexpr int64_t kDay = 86400000;
constexpr int64_t kJan10 = 1736467200000;  // 2025-01-10T00:00:00Z

// Builds one record with its closing line feed. Nothing is escaped: `extra` is spliced in after
// the kind, so it must begin with a comma, and `data` must be JSON text already. Line(5, "a",
// R"(,"turn_id":"t")") gives {"ts":5,"id":"a","kind":"k","turn_id":"t","data":null}.
std::string Line(int64_t ts, std::string id, std::string extra = "", std::string data = "null") {
  return R"({"ts":)" + std::to_string(ts) + R"(,"id":")" + id + R"(","kind":"k")" + extra + R"(,"data":)" + data +
         "}\n";
}

// Keeps order and duplicates, so an ElementsAre on the result checks the sorting and the merging
// as well as the selection.
std::vector<std::string> Ids(const std::vector<Event>& events) {
  std::vector<std::string> out;
  for (const Event& ev : events) out.push_back(ev.id);
  return out;
}

// Member order matters: `log_` comes last, so it is destroyed first, while the folder and the
// clock value that its callback reads through `this` still exist.
class ReadTest : public ::testing::Test {
 protected:
  ReadTest() {
    log_ =
        MUST(Log::Open(dir_.Join("events"), {WithReadSubdirs({"mcp", ""}), WithClock([this] { return now_.load(); })}));
  }
  // `date` goes into the name unchecked, which lets a test ask for "2025-01-10-extra" as well as a
  // plain date. An empty `sub` means the main folder.
  std::string DayFile(std::string_view date, std::string_view sub = "") const {
    std::string folder = dir_.Join("events");
    if (!sub.empty()) folder += "/" + std::string(sub);
    return folder + "/" + std::string(date) + ".jsonl";
  }
  // The bounds choose whole days, not instants. A read from kJan10 to kJan10 returns events from
  // later on January 10, and one from 23:30 on January 9 to 00:30 on January 10 also returns an
  // event stamped just after midnight on January 9.
  base::Result<std::vector<Event>> Range(int64_t from, int64_t to, IteratorOptions opts = {}) {
    return log_->IterateRange(base::FromUnixMilli(from), base::FromUnixMilli(to), opts);
  }

  TempDir dir_;
  // Noon on January 10: 12 * 3600000 = 43200000 ms after midnight.
  std::atomic<int64_t> now_{kJan10 + 12 * 3600000};
  std::unique_ptr<Log> log_;
};

// One event per file, January 7 to 11, all of Turn "t", so which ids come back shows exactly which
// day files a lookup opened.
TEST_F(ReadTest, LookupWindowsCoverThreeDayFiles) {
  WriteFileOrDie(DayFile("2025-01-07"), Line(kJan10 - 3 * kDay + 1, "ev-three", R"(,"turn_id":"t")"));
  WriteFileOrDie(DayFile("2025-01-08"), Line(kJan10 - 2 * kDay + 1, "ev-two", R"(,"turn_id":"t")"));
  WriteFileOrDie(DayFile("2025-01-09"), Line(kJan10 - kDay + 1, "ev-prev", R"(,"turn_id":"t")"));
  WriteFileOrDie(DayFile("2025-01-10"), Line(kJan10 + 1800000, "ev-half", R"(,"turn_id":"t")"));
  WriteFileOrDie(DayFile("2025-01-11"), Line(kJan10 + kDay + 1, "ev-next", R"(,"turn_id":"t")"));

  // With time 0 the lookup goes by the clock, January 10: it still reaches January 8 but no longer
  // January 7.
  EXPECT_THAT(EventForTurnInProfile(log_.get(), "", "ev-two", "t", 0), IsOk());
  EXPECT_THAT(EventForTurnInProfile(log_.get(), "", "ev-three", "t", 0), ErrorIs(&kErrEventNotFound));
  // A given time of 00:30 on January 10 takes in the day before, the day itself and the day after,
  // so "ev-two" from January 8 drops out here although the lookup above found it.
  TurnSnapshot snap = MUST(SnapshotForTurnInProfile(log_.get(), "", "t", kJan10 + 1800000));
  EXPECT_THAT(Ids(snap.events), ElementsAre("ev-prev", "ev-half", "ev-next"));
  // An id under another Turn is not this Turn's event.
  EXPECT_THAT(EventForTurnInProfile(log_.get(), "", "ev-half", "other", kJan10), ErrorIs(&kErrEventNotFound));
  // The end, one millisecond before midnight, falls on January 9 and so before the start day. A
  // reversed range is an empty success, not an error.
  EXPECT_THAT(Range(kJan10, kJan10 - 1), ::testing::ResultOf([](const auto& r) { return r->size(); }, 0u));
  // An hour across midnight reads both days.
  EXPECT_THAT(Ids(MUST(Range(kJan10 - 1800000, kJan10 + 1800000))), ElementsAre("ev-prev", "ev-half"));
}

TEST_F(ReadTest, RefusesMissingLogAndEmptyIds) {
  // The calls run while the array is being filled; only their errors are kept. The trace in the
  // loop therefore names the case for a wrong text, but not for a call that crashes.
  struct Case {
    std::string name;
    base::Error err;
    std::string want;
  };
  const Case cases[] = {
      {"event, no log", EventForTurnInProfile(nullptr, "p", "e", "t", 0).error(), "eventlog: not configured"},
      {"run event, no log", EventForTaskRunInProfile(nullptr, "p", "e", "k", "r", 0).error(),
       "eventlog: not configured"},
      {"empty event id", EventForTurnInProfile(log_.get(), "p", "", "t", 0).error(), "eventlog: empty event id"},
      {"empty run event id", EventForTaskRunInProfile(log_.get(), "p", "", "k", "r", 0).error(),
       "eventlog: empty event id"},
      {"snapshot, no log", SnapshotForTurnInProfile(nullptr, "p", "t", 0).error(), "turntree: eventlog not configured"},
      {"snapshot, empty turn", SnapshotForTurnInProfile(log_.get(), "p", "", 0).error(), "turntree: empty turn id"},
      {"global, empty turn", SnapshotForGlobalTurn(log_.get(), "", 0).error(), "turntree: empty turn id"},
      {"run snapshot, empty run", SnapshotForTaskRunInProfile(log_.get(), "p", "k", "", 0).error(),
       "turntree: empty task run id"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT(c.err, ErrorText(c.want));
  }
}

TEST_F(ReadTest, SkipsDamagedLinesAndMergesSubfolders) {
  // "ev-cut" breaks off inside a string, yet its line feed still bounds the damage, so the lines
  // after it count. "ev-b" stands before "ev-dup" in the file but is later in time, which shows
  // that results are sorted by time stamp.
  WriteFileOrDie(DayFile("2025-01-10"), Line(kJan10 + 5, "ev-a") +
                                            R"({"ts":1,"id":"ev-cut","kind":"k","data":{"text":"unterminat)"
                                            "\n" +
                                            "not json at all\r\n" + Line(kJan10 + 9, "ev-b") +
                                            Line(kJan10 + 7, "ev-dup"));
  // The same id with another time stamp is kept as a second event: a plain range read does not
  // remove duplicates across folders.
  WriteFileOrDie(DayFile("2025-01-10", "mcp"), Line(kJan10 + 5, "ev-sub") + Line(kJan10 + 8, "ev-dup"));
  // A suffix after the date still counts as a file of that day.
  WriteFileOrDie(DayFile("2025-01-10-extra", "mcp"), Line(kJan10 + 1, "ev-extra"));
  // The time stamp lies on January 10 but the file is named for January 9. The name decides which
  // files are read, so the January 10 reads below do not return this event.
  WriteFileOrDie(DayFile("2025-01-09", "mcp"), Line(kJan10 + 2, "ev-other-day"));

  // Equal time stamps keep main-file-first order; the last line lacks nothing and counts.
  EXPECT_THAT(Ids(MUST(Range(kJan10, kJan10))), ElementsAre("ev-extra", "ev-a", "ev-sub", "ev-dup", "ev-dup", "ev-b"));
  // Limit 1 with an id filter gives one event although the id is in two files.
  EXPECT_THAT(Ids(MUST(Range(kJan10, kJan10, {.event_id = "ev-dup", .limit = 1}))), ElementsAre("ev-dup"));
  // `since` is inclusive: the copy of "ev-dup" at +8 stays, while the one at +7 in the main file
  // goes.
  EXPECT_THAT(Ids(MUST(Range(kJan10, kJan10, {.since = kJan10 + 8}))), ElementsAre("ev-dup", "ev-b"));
}

TEST_F(ReadTest, FiltersAndCompactForm) {
  WriteFileOrDie(DayFile("2025-01-10"),
                 R"({"ts":1736467200001,"id":"ev-1","kind":"invoker.request","profile_id":"p","turn_id":"t",)"
                 R"("data":{"role":"agent","prompt":"secret","system_prompt":"sys"}})"
                 "\n" +
                     Line(kJan10 + 2, "ev-2", R"(,"profile_id":"q","turn_id":"t")") +
                     Line(kJan10 + 3, "ev-3", R"(,"turn_id":"t")") +
                     Line(kJan10 + 4, "ev-4", R"(,"task_id":"k","task_run_id":"r","agent_id":"a")"));
  // Only "ev-1" carries profile "p"; events with another profile or none are left out.
  std::vector<Event> compact = MUST(Range(kJan10, kJan10, {.projection = true, .profile_id = "p"}));
  ASSERT_THAT(compact, SizeIs(1));
  // The compact form keeps the bulk members and their order but sets their values to null, so a
  // reader can still tell that a prompt was there.
  EXPECT_EQ(compact[0].data.text, R"({"role":"agent","prompt":null,"system_prompt":null})");
  // Filters must all match: "ev-1" has the Turn but another kind, "ev-4" has the kind but no Turn.
  EXPECT_THAT(Ids(MUST(Range(kJan10, kJan10, {.kind = "k", .turn_id = "t"}))), ElementsAre("ev-2", "ev-3"));

  // A global Turn takes only events without a profile id, so "ev-1" of "p" and "ev-2" of "q" are
  // left out although they share the Turn id.
  TurnSnapshot global = MUST(SnapshotForGlobalTurn(log_.get(), "t", kJan10));
  EXPECT_THAT(Ids(global.events), ElementsAre("ev-3"));
  // The agent id is not an argument; the snapshot takes it from the event it finds.
  TaskRunSnapshot run = MUST(SnapshotForTaskRunInProfile(log_.get(), "", "k", "r", kJan10));
  EXPECT_THAT(Ids(run.events), ElementsAre("ev-4"));
  EXPECT_EQ(run.agent_id, "a");
  EXPECT_EQ(run.run_id, "r");
  EXPECT_EQ(MUST(EventForTaskRunInProfile(log_.get(), "", "ev-4", "k", "r", kJan10)).id, "ev-4");
}

// Each identifier comes from the first event that has it: "ev-1" lacks an agent, so "a" comes from
// "ev-2", and the stream stays "s" from "ev-3" although "ev-4" says "z".
TEST_F(ReadTest, SnapshotTakesFirstKnownIdentifiers) {
  WriteFileOrDie(DayFile("2025-01-10"),
                 Line(kJan10 + 1, "ev-1", R"(,"profile_id":"p","turn_id":"t")") +
                     Line(kJan10 + 2, "ev-2", R"(,"profile_id":"p","agent_id":"a","turn_id":"t")") +
                     Line(kJan10 + 3, "ev-3", R"(,"profile_id":"p","stream":"s","turn_id":"t")") +
                     Line(kJan10 + 4, "ev-4", R"(,"profile_id":"p","stream":"z","turn_id":"t")"));
  TurnSnapshot snap = MUST(SnapshotForTurnInProfile(log_.get(), "p", "t", kJan10));
  EXPECT_EQ(snap.profile_id, "p");
  EXPECT_EQ(snap.agent_id, "a");
  EXPECT_EQ(snap.stream, "s");
  EXPECT_EQ(snap.turn_id, "t");
  EXPECT_THAT(snap.events, SizeIs(4));
}

// A line of exactly `bytes` bytes, not counting the line feed. `base` does count it, hence the +
// 1: for "ev-0" at kJan10 the base is 63 bytes, so 3000 needs 2938 fillers and the whole string
// has 3001. `bytes` must be at least base.size() - 1, or the unsigned subtraction wraps.
std::string SizedLine(int64_t ts, const std::string& id, size_t bytes) {
  std::string base = Line(ts, id, "", R"({"text":""})");
  return Line(ts, id, "", R"({"text":")" + std::string(bytes - base.size() + 1, 'x') + R"("})");
}

TEST_F(ReadTest, ReadLimitsEndTheReadNamingWhatToInspect) {
  const std::string limit_text = "eventlog: matching events exceed the read limit";
  const std::string tail = "; Event Logs exceed the safe inspection limit; inspect manually: ";
  // All lines of one file share a time stamp and differ by id, so only their count and size matter
  // to the limits.
  auto fill = [&](const std::string& path, int64_t ts, size_t count, size_t each) {
    std::string text;
    for (size_t i = 0; i < count; ++i) text += SizedLine(ts, "ev-" + std::to_string(i), each);
    WriteFileOrDie(path, text);
  };

  // 3,000-byte events against a 10,000-byte limit: the fourth one ends the read.
  fill(DayFile("2025-01-10"), kJan10, 4, 3000);
  // The extra byte is the line feed, which the limits leave out.
  ASSERT_EQ(SizedLine(kJan10, "ev-0", 3000).size(), 3001u);
  // Three events make 9,000 bytes and fit; the fourth brings 12,000. With a limit of 13,000 the
  // same file passes.
  EXPECT_THAT(Range(kJan10, kJan10, {.max_bytes = 10000}),
              ErrorText(limit_text + " (returned event data exceeds limit)" + tail + DayFile("2025-01-10")));
  EXPECT_THAT(Range(kJan10, kJan10, {.max_bytes = 13000}), IsOk());

  // Two files of one day, each within the limit, together over it.
  fill(DayFile("2025-01-10"), kJan10, 2, 1500000);
  // Each file holds 3,000,000 bytes, under 4 MiB (4,194,304); the 6,000,000 of both are over. The
  // message names the subfolder file rather than the main one.
  fill(DayFile("2025-01-10", "mcp"), kJan10, 2, 1500000);
  EXPECT_THAT(Range(kJan10, kJan10),
              ErrorText(limit_text + " (returned event data limit)" + tail + DayFile("2025-01-10", "mcp")));
  // Two days, each within the limit, together over it; 0 and big values mean 4 MiB.
  std::filesystem::remove(DayFile("2025-01-10", "mcp"));
  // When the days only exceed the limit together, the message names the events folder instead of
  // one file.
  fill(DayFile("2025-01-11"), kJan10 + kDay, 2, 1500000);
  // 10,000,000 would admit the 6,000,000 bytes if it were taken as given, so its failure shows
  // that larger values are cut to 4 MiB.
  for (int64_t max : {int64_t{0}, int64_t{4194304}, int64_t{10000000}}) {
    SCOPED_TRACE(max);
    EXPECT_THAT(Range(kJan10, kJan10 + kDay, {.max_bytes = max}),
                ErrorText(limit_text + " (returned event data limit)" + tail + dir_.Join("events")));
  }
  // January 10 alone is 3,000,000 bytes and passes: the count starts anew with each read.
  EXPECT_THAT(Range(kJan10, kJan10), IsOk());

  // A day file over 32 MiB is refused before reading; so is a line over 16 MiB.
  WriteFileOrDie(DayFile("2025-01-12"), Line(kJan10 + 2 * kDay, "ev-big"));
  // Growing the file to 33,554,433 bytes fills it with zeros without writing them out here; the
  // size alone must cause the refusal.
  std::filesystem::resize_file(DayFile("2025-01-12"), (32u << 20) + 1);
  base::Result<std::vector<Event>> big = Range(kJan10 + 2 * kDay, kJan10 + 2 * kDay);
  EXPECT_THAT(big, ErrorIs(&kErrEventReadLimit));
  EXPECT_THAT(big, ErrorText(limit_text + " (file exceeds 32 MiB)" + tail + DayFile("2025-01-12")));
  // One line of 16,777,217 bytes keeps the file below 32 MiB, so the line bound is what answers.
  // It also exceeds the 4 MiB data limit, but the line's own reason is the one reported.
  fill(DayFile("2025-01-12"), kJan10 + 2 * kDay, 1, (16u << 20) + 1);
  EXPECT_THAT(Range(kJan10 + 2 * kDay, kJan10 + 2 * kDay),
              ErrorText(limit_text + " (raw line exceeds 16 MiB)" + tail + DayFile("2025-01-12")));
}

// The raw length of a line bounds the read whatever the line reader makes of it: a prompt that
// both readings drop, or a line that the filter rejects, still ends the read; the line feed
// and a carriage return before it do not count.
TEST_F(ReadTest, RawLineOver16MiBEndsTheReadWhateverItHolds) {
  constexpr size_t kBound = 16u << 20;
  // The filler makes up what head and tail leave, so the line without `end` is exactly `bytes`
  // long and can be set one byte either side of the bound.
  auto request = [](size_t bytes, std::string_view end) {
    std::string head = R"({"ts":1736467200001,"id":"ev-req","kind":"invoker.request","turn_id":"t","data":{"prompt":")";
    std::string tail = R"("}})";
    return head + std::string(bytes - head.size() - tail.size(), 'p') + tail + std::string(end);
  };
  const std::string refused =
      "eventlog: matching events exceed the read limit (raw line exceeds 16 MiB); Event Logs "
      "exceed the safe inspection limit; inspect manually: " +
      DayFile("2025-01-10");
  // Rows at the bound must pass, rows one byte over must fail. The first row passes with default
  // options although its line is far over the 4 MiB data limit, because the dropped prompt does
  // not count as returned data.
  struct Case {
    size_t bytes;
    std::string_view end;
    IteratorOptions opts;
    bool refused;
  } cases[] = {
      {kBound, "\r\n", {}, false},
      {kBound, "", {.projection = true}, false},
      {kBound + 1, "\n", {}, true},
      {kBound + 1, "\n", {.projection = true}, true},
      {kBound + 1, "\n", {.turn_id = "another"}, true},
      {kBound + 1, "", {.projection = true}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.bytes << " " << c.opts.projection << " " << c.opts.turn_id);
    // Without a line feed the request is the file's last line.
    std::string other = Line(kJan10 + 2, "ev-other", R"(,"turn_id":"t")");
    WriteFileOrDie(DayFile("2025-01-10"),
                   c.end.empty() ? other + request(c.bytes, c.end) : request(c.bytes, c.end) + other);
    base::Result<std::vector<Event>> got = Range(kJan10, kJan10, c.opts);
    if (c.refused) {
      EXPECT_THAT(got, ErrorText(refused));
    } else {
      ASSERT_THAT(got, IsOk());
      // The request is stamped +1 and the other event +2, so the order is the same whichever
      // stands first in the file.
      EXPECT_THAT(Ids(*got), ElementsAre("ev-req", "ev-other"));
    }
  }
}

// A FIFO has the size 0 at open and its bytes arrive afterwards, like lines appended to a day
// file after the read took its size: none of them is read.
TEST_F(ReadTest, ReadStopsAtTheSizeTakenAtOpen) {
  // mkfifo does not create missing parent folders.
  std::filesystem::create_directories(dir_.Join("events"));
  ASSERT_EQ(::mkfifo(DayFile("2025-01-10").c_str(), 0600), 0);
  // Opening a FIFO normally blocks until the other end is opened too, so reader and writer need
  // separate threads.
  std::thread writer([&] {
    // The reader may close its end first: a refused write must not kill the test.
    sigset_t pipe_signal;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    // The mask applies to this thread only; with the signal blocked, a write to a closed pipe
    // returns an error instead of ending the process.
    pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
    int fd = ::open(DayFile("2025-01-10").c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return;
    std::string lines = Line(kJan10 + 1, "ev-late-1") + Line(kJan10 + 2, "ev-late-2");
    (void)!::write(fd, lines.data(), lines.size());
    ::close(fd);
  });
  base::Result<std::vector<Event>> got = Range(kJan10, kJan10);
  // Joined before the assertions: a failed ASSERT returns at once, and destroying a thread that is
  // still joinable terminates the program.
  writer.join();
  ASSERT_THAT(got, IsOk());
  EXPECT_THAT(*got, SizeIs(0));
}

// A Turn recorded through the log reads back into the tree built from the same events.
TEST_F(ReadTest, RecordedTurnReadsBackIntoItsTree) {
  // The log gives out its own ids, so parent links have to be translated on the way in and the
  // outline translated back on the way out.
  std::map<std::string, std::string> real;  // fixture id -> stored id
  Context ctx{.profile_id = "p", .agent_id = "main", .stream = "s", .turn_id = "t1"};
  for (const Event& ev : testing::ExampleTurn()) {
    Context c = ctx;
    // at() throws for an unknown parent, so the fixture must list each parent before its children,
    // as it does.
    c.parent_id = ev.parent_id.empty() ? "" : real.at(ev.parent_id);
    base::json::Value data = MUST(base::json::Parse(ev.data.text));
    // The fixture's small time stamps, 1000 to 1150, become offsets into January 10, which keeps
    // their spacing and puts them all on one day.
    Appended got = log_->AppendAt(kJan10 + ev.ts, ev.kind, data, c);
    ASSERT_THAT(got.err, IsOk());
    real[ev.id] = got.event.id;
  }
  // An event of the same profile but another Turn, which the snapshot must leave out.
  ASSERT_THAT(
      log_->Append("agent.message", AgentMessageData{"other turn"}, Context{.profile_id = "p", .turn_id = "t2"}).err,
      IsOk());
  TurnSnapshot snap = MUST(SnapshotForTurnInProfile(log_.get(), "p", "t1", kJan10));
  EXPECT_THAT(snap.events, SizeIs(testing::ExampleTurn().size()));
  std::map<std::string, std::string> back;
  for (const auto& [fixture, stored] : real) back[stored] = fixture;
  std::string outline = testing::Outline(snap.tree);
  for (const auto& [stored, fixture] : back) {
    // Searches from the start again after each replacement and ends when the stored id no longer
    // occurs.
    for (size_t at; (at = outline.find(stored)) != std::string::npos;) outline.replace(at, stored.size(), fixture);
  }
  // The tool call's own 40 ms do not show up in the main call's rolled 80, since only scopes that
  // own a model call add their latency. The entities node has no call itself and gets its 1/9 from
  // the nested one.
  EXPECT_EQ(outline,
            "main_agent R,Rr llm=1/80 rolled=1/80\n"
            "  reasoning rs\n"
            "  tool_call tu,pm,M,mr,tr llm=0/40\n"
            "  message msg\n"
            "entities E,Er rolled=1/9\n"
            "  entities_llm R2,R2r llm=1/9 rolled=1/9\n");
  // From the start at 1000 to the completion at 1110; the later entity events do not extend it.
  EXPECT_EQ(snap.tree.totals.elapsed_ms, std::optional<int64_t>(110));
  EXPECT_EQ(snap.agent_id, "main");
  EXPECT_EQ(snap.stream, "s");
}

}  // namespace
}  // namespace domain::eventlog
