/*
 * Runs the event log against real files in a temporary folder: events are appended, then the day's
 * file of JSON lines is read back and held against the returned event, the calls subscribers got
 * and the live buffers. The fixture opens a log on a clock field it owns, so file names and time
 * stamps are known ahead; a case that needs other options opens the log again over the same
 * folder. Failures are provoked for real, with a folder where a file belongs, a file size limit
 * and killed child processes. The crash case stands outside the fixture because its writers live
 * in those children.
 */
#include "domain/eventlog/public/log.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <ctime>
#include <filesystem>
#include <functional>
#include <random>
#include <sstream>
#include <thread>

#include "base/testing/kill.h"
#include "base/testing/matchers.h"
#include "base/testing/temp_dir.h"
#include "base/utf8.h"

namespace domain::eventlog {
namespace {

using base::testing::ErrorHasSubstr;
using base::testing::ErrorIs;
using base::testing::ErrorText;
using base::testing::IsOk;
using base::testing::ReadFileOrDie;
using base::testing::ScopedEnv;
using base::testing::TempDir;
using ::testing::ElementsAre;
using ::testing::SizeIs;

// Milliseconds, the unit of the log's time stamps: 24 * 3600 * 1000.
constexpr int64_t kDay = 86400000;
constexpr int64_t kJan1 = 1735689600000;  // 2025-01-01T00:00:00Z

// Splits a file at its line feeds. A last line without a line feed still counts, which lets the
// tests see a cut line, and an empty file gives no lines.
std::vector<std::string> Lines(const std::string& path) {
  std::vector<std::string> out;
  std::istringstream in(ReadFileOrDie(path));
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// A log in a fresh folder with a clock the test moves by hand.
class LogTest : public ::testing::Test {
 protected:
  void SetUp() override { Reopen({}); }
  // Opens a second log over the same folder and then drops the first one, so files already written
  // stay. The fixture's clock is added after the caller's options, and a failed open ends the test
  // through MUST.
  void Reopen(std::vector<Option> extra) {
    extra.push_back(WithClock([this] { return now_.load(); }));
    log_ = MUST(Log::Open(dir_.Join("logs/events"), std::move(extra)));
  }
  // Builds the path alone and touches no file, so a test may also use it to check that a file is
  // absent or to put something in its place.
  std::string DayFile(std::string_view date) const { return dir_.Join("logs/events/") + std::string(date) + ".jsonl"; }

  // The order of these three fields matters: they are destroyed from last to first, so the log
  // goes away before the clock value its callback reads and before the folder its files lie in.
  TempDir dir_;
  // Noon UTC on 2025-01-01, or 1735732800000, so Append writes to that day's file unless AppendAt
  // names another time. Atomic because the concurrent tests read the clock from several threads at
  // once.
  std::atomic<int64_t> now_{kJan1 + 12 * 3600000};
  std::unique_ptr<Log> log_;
};

TEST_F(LogTest, OpenRefusesWhatItCannotUse) {
  EXPECT_THAT(Log::Open(""), ErrorText("eventlog: empty dir"));
  base::testing::WriteFileOrDie(dir_.Join("file"), "x");
  // The parent of the wanted folder is a regular file. The message must name both paths: the
  // folder asked for, and the step of the way where making it failed.
  EXPECT_THAT(Log::Open(dir_.Join("file/events")), ErrorText("eventlog: mkdir " + dir_.Join("file/events") +
                                                             ": mkdir " + dir_.Join("file") + ": not a directory"));
  struct stat st {};
  ASSERT_EQ(::stat(dir_.Join("logs/events").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  EXPECT_EQ(log_->Dir(), dir_.Join("logs/events"));
}

TEST_F(LogTest, DayFilesFollowTheUTCDateOfEachEvent) {
  // Far from UTC, so a local-date rule would name other files.
  ScopedEnv tz("TZ", "Pacific/Kiritimati");
  // The C library reads TZ again at this call. At UTC+14, noon UTC on 1 January is already 02:00
  // on 2 January, so a file named by local date would be missed by the checks below.
  tzset();
  Event now = log_->Append("a.now", nullptr, {}).event;
  EXPECT_EQ(now.ts, kJan1 + 12 * 3600000);
  // One millisecond before midnight still belongs to 2024-12-31, while kJan1 itself is the first
  // moment of 2025-01-01. The later kJan1 - kDay - 5 is 23:59:59.995 on 2024-12-30.
  ASSERT_THAT(log_->AppendAt(kJan1 - 1, "a.old", nullptr, {}).err, IsOk());
  ASSERT_THAT(log_->AppendAt(kJan1, "a.midnight", nullptr, {}).err, IsOk());
  ASSERT_THAT(log_->AppendAt(kJan1 - kDay - 5, "a.older", nullptr, {}).err, IsOk());
  // After two older days the log has to return to today's file and add to it, not start it afresh.
  ASSERT_THAT(log_->Append("a.now2", nullptr, {}).err, IsOk());
  // Negative time stamps are kept and dated like any other.
  ASSERT_THAT(log_->AppendAt(-1, "a.negative", nullptr, {}).err, IsOk());
  tzset();

  EXPECT_THAT(Lines(DayFile("2024-12-31")), SizeIs(1));
  EXPECT_THAT(Lines(DayFile("2024-12-30")), SizeIs(1));
  // Holds a.now, a.midnight and a.now2: the file of the day takes lines in order of arrival,
  // whatever was written to other days in between.
  EXPECT_THAT(Lines(DayFile("2025-01-01")), SizeIs(3));
  // The stamp -1 is the last millisecond before 1970, so the day number has to round down to -1;
  // rounding toward zero would give day 0 and the file 1970-01-01.
  EXPECT_THAT(Lines(DayFile("1969-12-31")), SizeIs(1));
  Event back = MUST(ParseEventLine(Lines(DayFile("2024-12-31"))[0]));
  EXPECT_EQ(back.ts, kJan1 - 1);
  EXPECT_EQ(back.kind, "a.old");
  struct stat st {};
  ASSERT_EQ(::stat(DayFile("2025-01-01").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST_F(LogTest, StoresLinesInTheirExactForm) {
  Context ctx{.turn_id = "t1"};
  Event ev = log_->Append("agent.message", AgentMessageData{"a <b> & c"}, ctx).event;
  EXPECT_EQ(ev.turn_id, "t1");
  ASSERT_THAT(log_->Append("x.none", nullptr, ctx).err, IsOk());
  ASSERT_THAT(log_->Append("x.string", std::string("plain"), {}).err, IsOk());
  std::vector<std::string> lines = Lines(DayFile("2025-01-01"));
  ASSERT_THAT(lines, SizeIs(3));
  EXPECT_EQ(lines[0], R"({"ts":1735732800000,"id":")" + ev.id +
                          R"(","kind":"agent.message","turn_id":"t1","data":{"text":"a \u003cb\u003e \u0026 c"}})");
  // Missing data is written out as null, not left out like an empty context field.
  EXPECT_THAT(lines[1], ::testing::EndsWith(R"("kind":"x.none","turn_id":"t1","data":null})"));
  EXPECT_THAT(lines[2], ::testing::EndsWith(R"("kind":"x.string","data":"plain"})"));
}

// Every stored line is the returned event's own encoding, whatever its text and identifiers
// hold: bytes that are no UTF-8, characters JSON escapes, raw members written with spaces.
TEST_F(LogTest, StoredLinesAreTheEncodingOfTheReturnedEvent) {
  // The last text is longer than the 65536-byte cap, so the returned event must carry the cut text
  // too, or its encoding would differ from the line. Its brackets sit inside a string and must not
  // count as nesting.
  const std::string kTexts[] = {
      "plain",
      "a <b> & c, \"quoted\" and \\ back",
      "bad \xff\xfe bytes",
      "line\nbreak\ttab\x01control",
      "sep \xe2\x80\xa8 \xe2\x80\xa9 and \xef\xbf\xbd kept",
      "gr\xc3\xbc\xc3\x9f \xe6\x97\xa5\xe6\x9c\xac",
      std::string(70000, '[') + "deep but only text",
  };
  struct Case {
    std::string kind;
    Context ctx;
    // Speaks of kind and context only. A text with bad bytes is also paired with the cases marked
    // true, so such a text must not keep a line from reading back to itself, while bad bytes in an
    // identifier may.
    bool valid_utf8;  // whether the line also reads back to itself
  };
  const Case kCases[] = {
      {"agent.message", {}, true},
      {"agent.message", {.turn_id = "t"}, true},
      {"agent <message> & \"more\"",
       {.profile_id = "p <1> & \"q\"",
        .agent_id = "main",
        .stream = "s\nt\tu\x01",
        .turn_id = "turn-0123456789abcdef0123456789",
        .task_id = "task\\1",
        .task_run_id = "run-7",
        .task_run_origin = "o \xe2\x80\xa8 p",
        .chat_notification_kind = "k",
        .chat_notification_id = "n-1",
        .chat_notification_target = "gr\xc3\xbc\xc3\x9f \xe6\x97\xa5",
        .trace_id = "trace-0123456789abcdef",
        .parent_id = "ev-abcdefghij"},
       true},
      {"agent.message", {.profile_id = "bad \xff", .agent_id = "a\xc3", .parent_id = "\xed\xa0\x80"}, false},
  };
  // Runs in step with reads_back and with the lines of the file: entry i of both describes line i.
  // An append that stores a line must therefore push to both, in the order of the appends.
  std::vector<Event> returned;
  std::vector<bool> reads_back;
  for (const Case& c : kCases) {
    for (const std::string& text : kTexts) {
      Appended got = log_->Append(c.kind, AgentMessageData{text}, c.ctx);
      ASSERT_THAT(got.err, IsOk());
      returned.push_back(got.event);
      reads_back.push_back(c.valid_utf8);
    }
  }
  // The input is raw JSON from the caller, with spaces, an escape and the number 2.50. Whatever
  // form the log stores, the returned event has to hold the same one.
  AgentToolUseData use{.id = "u1", .name = "Read", .input = {R"({ "path" : "/a\u00e9", "n" : [1, 2.50] })"}};
  Appended got = log_->Append("agent.tool_use", use, {.profile_id = "p"});
  ASSERT_THAT(got.err, IsOk());
  returned.push_back(got.event);
  reads_back.push_back(true);
  // The brackets are balanced, so the value is well formed and its depth of 2001 is the one thing
  // that can get it refused. Nothing is pushed for it, so the line count below also shows that the
  // refusal stored nothing.
  std::string nested;
  for (int i = 0; i < 2001; ++i) nested += "[";
  for (int i = 0; i < 2001; ++i) nested += "]";
  // Nesting past the parser's limit once inside the line is refused as before.
  EXPECT_THAT(log_->Append("agent.tool_use", AgentToolUseData{.name = "x", .input = {nested}}, {}).err,
              ErrorHasSubstr("eventlog: marshal event: "));

  std::vector<std::string> lines = Lines(DayFile("2025-01-01"));
  ASSERT_THAT(lines, SizeIs(returned.size()));
  for (size_t i = 0; i < lines.size(); ++i) {
    // Holds for all lines, those with bad identifiers included; they must also parse, and only the
    // second round trip is left out for them.
    EXPECT_EQ(MUST(EncodeEventLine(returned[i])), lines[i]);
    Event ev = MUST(ParseEventLine(lines[i]));
    if (reads_back[i]) {
      EXPECT_EQ(MUST(EncodeEventLine(ev)), lines[i]);
    }
  }
}

TEST_F(LogTest, EmptyKindStoresNothing) {
  int calls = 0;
  auto unsub = log_->Subscribe([&](const Event&) { ++calls; });
  Appended got = log_->Append("", AgentMessageData{"x"}, {});
  EXPECT_THAT(got.err, ErrorText("eventlog: empty kind"));
  // A refused append hands back a blank event, unlike a failed write, which still returns the
  // event it could not store.
  EXPECT_EQ(got.event, Event{});
  EXPECT_EQ(calls, 0);
  // Opening the log makes the folder but no day file, so the file's absence shows that the refusal
  // came before any write.
  EXPECT_FALSE(std::filesystem::exists(DayFile("2025-01-01")));
}

TEST_F(LogTest, CapsToolOutputsOutsideDebugMode) {
  std::string multibyte;
  while (multibyte.size() < 70000) multibyte += "€";  // 3 bytes each
  bool debug = false;
  // The callback reads the local by reference, and the log asks it again for later appends:
  // setting debug further down takes effect without opening the log anew.
  Reopen({WithDebugMode([&] { return debug; })});

  Event capped = log_->Append("agent.tool_result", AgentToolResultData{"t", "Read", multibyte, false}, {}).event;
  AgentToolResultData d = MUST(base::json::UnmarshalAs<AgentToolResultData>(capped.data.text));
  EXPECT_LE(d.output.size(), 65536u);
  EXPECT_THAT(d.output, ::testing::EndsWith("\n[Event Log output truncated]"));
  // The characters take 3 bytes each, so a cut at a fixed byte count could split one; the cut has
  // to move back to a whole character.
  EXPECT_TRUE(base::utf8::Valid(d.output));

  // The same kind with another record, or another kind, is not touched.
  Event other = log_->Append("agent.message", AgentToolResultData{"t", "Read", multibyte, false}, {}).event;
  EXPECT_EQ(MUST(base::json::UnmarshalAs<AgentToolResultData>(other.data.text)).output, multibyte);

  std::string result = "[\"" + std::string(70000, 'r') + "\"]";
  Event mcp = log_->Append("mcp.tool_response",
                           MCPToolResponseData{"t", std::string(100, 'x'), {result}, 0, std::string(10, 'e')}, {})
                  .event;
  MCPToolResponseData m = MUST(base::json::UnmarshalAs<MCPToolResponseData>(mcp.data.text));
  EXPECT_EQ(m.error, std::string(10, 'e'));
  EXPECT_EQ(m.text, std::string(100, 'x'));
  // The raw result is 70004 bytes of JSON. Cutting it in the middle would leave invalid JSON, so
  // it is replaced as a whole by a small object, while the short text and error beside it stay as
  // they were.
  EXPECT_EQ(m.result.text, R"({"omitted":true})");

  // A long error leaves what budget is left to the text, which is cut below it.
  Event long_err = log_->Append("mcp.tool_response",
                                MCPToolResponseData{"t", std::string(70000, 'x'), {}, 0, std::string(65000, 'e')}, {})
                       .event;
  m = MUST(base::json::UnmarshalAs<MCPToolResponseData>(long_err.data.text));
  EXPECT_EQ(m.error.size(), 65000u);
  // Error and text share one budget, and the error takes its part first: 65536 - 65000 leaves 536
  // bytes for the text. The marker uses 29 of them, line feed included, so 507 of the 70000
  // characters remain.
  EXPECT_EQ(m.text, std::string(536 - 29, 'x') + "\n[Event Log output truncated]");

  debug = true;
  Event whole = log_->Append("agent.tool_result", AgentToolResultData{"t", "Read", multibyte, false}, {}).event;
  EXPECT_EQ(MUST(base::json::UnmarshalAs<AgentToolResultData>(whole.data.text)).output, multibyte);
}

// Appends a record of `kind` whose text member `field` holds `text`; returns that member as
// stored.
template <class Record>
std::function<std::string(Log&, const std::string&)> StoredText(std::string kind, std::string Record::*field) {
  // Kind and member pointer are captured by value because the function is called long after
  // StoredText has returned. The other members of the record stay blank, so the text under test is
  // the one large value in it.
  return [kind, field](Log& log, const std::string& text) {
    Record r{};
    r.*field = text;
    Event ev = log.Append(kind, r, {}).event;
    return MUST(base::json::UnmarshalAs<Record>(ev.data.text)).*field;
  };
}

// Replies and user messages get the tool outputs' cap, in every record that carries them;
// Debug mode keeps them whole.
TEST_F(LogTest, CapsRepliesAndUserMessagesOutsideDebugMode) {
  std::string multibyte;
  while (multibyte.size() < 70000) multibyte += "€";
  bool debug = false;
  Reopen({WithDebugMode([&] { return debug; })});
  const std::vector<std::pair<std::string, std::function<std::string(Log&, const std::string&)>>> cases = {
      {"agent.message", StoredText("agent.message", &AgentMessageData::text)},
      {"invoker.request", StoredText("invoker.request", &InvokerRequestData::prompt)},
      {"invoker.response", StoredText("invoker.response", &InvokerResponseData::text)},
      {"turn.started", StoredText("turn.started", &TurnStartedData::user_message)},
      {"turn.completed", StoredText("turn.completed", &TurnCompletedData::agent_reply)},
  };
  for (const auto& [kind, stored] : cases) {
    SCOPED_TRACE(kind);
    // The round before ended with debug on, so it has to be switched off again before the cap can
    // be seen.
    debug = false;
    std::string capped = stored(*log_, multibyte);
    EXPECT_LE(capped.size(), 65536u);
    // Guards against cutting too much. The marker leaves 65507 bytes, which hold 21835 characters
    // of 3 bytes, or 65505, so the whole comes to 65534. Less than one character may be lost to
    // the boundary.
    EXPECT_GT(capped.size(), 65536u - 29 - 3);
    EXPECT_THAT(capped, ::testing::EndsWith("\n[Event Log output truncated]"));
    EXPECT_TRUE(base::utf8::Valid(capped));
    // With the 29-byte marker taken off, what is left must be an unchanged beginning of the input.
    EXPECT_TRUE(multibyte.starts_with(capped.substr(0, capped.size() - 29)));
    // The cap is inclusive: a text of exactly 65536 bytes is stored whole and gets no marker.
    EXPECT_EQ(stored(*log_, std::string(65536, 'x')), std::string(65536, 'x'));
    debug = true;
    EXPECT_EQ(stored(*log_, multibyte), multibyte);
  }
}

TEST_F(LogTest, SanitisesImagePayloadsInData) {
  // The raw output is handled line by line: its first line is a JSON object with an image, its
  // second is plain text that must come through untouched, line feeds included.
  InvokerResponseData d{.text = "x",
                        .raw_stdout = R"({"type":"image","data":"QUJD"})"
                                      "\nplain\n",
                        .raw_stderr = "err"};
  Event ev = log_->Append("invoker.response", d, {}).event;
  base::json::Value v = MUST(base::json::Parse(ev.data.text));
  // The size given is that of the encoded payload: "QUJD" has 4 characters, though it decodes to 3
  // bytes. The cleaned object is written with its keys sorted.
  EXPECT_EQ(v.Find("raw_stdout")->as_string(), R"({"data":"[image data omitted]","dataEncodedBytes":4,"type":"image"})"
                                               "\nplain\n");
  // Re-encoded with sorted top-level keys.
  EXPECT_EQ(v.as_object().front().key, "invoker");
  // Image objects anywhere inside the data are cleaned too.
  Event nested = log_->Append("mcp.tool_response",
                              MCPToolResponseData{"t", "", {R"({"content":[{"type":"image","data":"QUJD"}]})"}}, {})
                     .event;
  EXPECT_THAT(nested.data.text, ::testing::HasSubstr(R"("data":"[image data omitted]")"));
  // A kind spelled with escapes inside raw output is still an image.
  InvokerResponseData escaped{.text = "x", .raw_stdout = R"({"type":"imag\u0065","data":"QUJD"})"};
  Event cleaned = log_->Append("invoker.response", escaped, {}).event;
  EXPECT_THAT(cleaned.data.text, ::testing::HasSubstr("[image data omitted]"));
  // Behind escapes that stand for no letter ("<", "&", a control character), a letter's escape
  // is still found.
  InvokerResponseData behind{.text = "a < b && c \x01", .raw_stdout = escaped.raw_stdout};
  EXPECT_THAT(log_->Append("invoker.response", behind, {}).event.data.text,
              ::testing::HasSubstr("[image data omitted]"));
  // Wherever the words and the escape stand in the encoded data.
  for (size_t pad = 0; pad < 40; ++pad) {
    std::string before(pad, 'x');
    Event plain =
        log_->Append("mcp.tool_response", MCPToolResponseData{before, "", {R"({"type":"image","data":"QUJD"})"}}, {})
            .event;
    EXPECT_THAT(plain.data.text, ::testing::HasSubstr("[image data omitted]")) << pad;
    escaped.text = before;
    Event spelled = log_->Append("invoker.response", escaped, {}).event;
    EXPECT_THAT(spelled.data.text, ::testing::HasSubstr("[image data omitted]")) << pad;
  }
}

TEST_F(LogTest, SubscribersSeeEventsInOrderWithoutTheLock) {
  std::vector<std::string> seen;
  // Declared ahead of its value so that the subscriber can capture it and end its own subscription
  // from inside its call.
  std::function<void()> unsub_self;
  auto unsub_a = log_->Subscribe([&](const Event& ev) { seen.push_back("a:" + ev.kind); });
  unsub_self = log_->Subscribe([&](const Event& ev) {
    seen.push_back("self:" + ev.kind);
    unsub_self();
  });
  // A subscriber that appends does not deadlock; one that throws is contained.
  auto unsub_nested = log_->Subscribe([&](const Event& ev) {
    // The test on the kind ends the recursion: the nested append calls this subscriber again,
    // which would otherwise append without end.
    if (ev.kind == "k.first") {
      ASSERT_THAT(log_->Append("k.nested", nullptr, {}).err, IsOk());
    }
  });
  auto unsub_throw = log_->Subscribe([&](const Event&) -> void { throw std::runtime_error("boom"); });
  auto unsub_last = log_->Subscribe([&](const Event& ev) { seen.push_back("last:" + ev.kind); });
  // A null callback is accepted and still yields a function that can be called.
  auto nothing = log_->Subscribe(nullptr);
  nothing();

  ASSERT_THAT(log_->Append("k.first", nullptr, {}).err, IsOk());
  unsub_a();
  unsub_a();  // a second call does nothing
  ASSERT_THAT(log_->Append("k.second", nullptr, {}).err, IsOk());
  // The nested append runs to its end inside the first dispatch. Thus "last" hears k.nested before
  // k.first, "self" is already gone for k.nested, and the throwing subscriber does not keep "last"
  // from its turn. After unsub_a, k.second reaches "last" alone.
  EXPECT_THAT(seen,
              ElementsAre("a:k.first", "self:k.first", "a:k.nested", "last:k.nested", "last:k.first", "last:k.second"));
  // k.first, k.nested and k.second, one line each: an exception in a subscriber neither undoes nor
  // repeats the write.
  EXPECT_THAT(Lines(DayFile("2025-01-01")), SizeIs(3));
}

TEST_F(LogTest, FailedDayFileStillDispatchesAndRecovers) {
  std::filesystem::create_directories(DayFile("2025-01-01"));  // a folder where the file should be
  int calls = 0;
  auto unsub = log_->Subscribe([&](const Event&) { ++calls; });
  Appended got = log_->Append("k", nullptr, {});
  EXPECT_THAT(got.err, ErrorHasSubstr("eventlog: open " + DayFile("2025-01-01") + ": open "));
  // The event comes back filled in beside the error and subscribers still hear of it, so callers
  // must look at err to learn whether it was stored.
  EXPECT_EQ(got.event.kind, "k");
  EXPECT_EQ(calls, 1);
  std::filesystem::remove(DayFile("2025-01-01"));
  EXPECT_THAT(log_->Append("k", nullptr, {}).err, IsOk());
  // The log tries the file again at the next append. The event that failed earlier is not written
  // later, which is why there is one line and not two.
  EXPECT_THAT(Lines(DayFile("2025-01-01")), SizeIs(1));
}

TEST_F(LogTest, CloseKeepsTheLogUsable) {
  ASSERT_THAT(log_->Append("k", nullptr, {}).err, IsOk());
  EXPECT_THAT(log_->Close(), IsOk());
  // Closing twice is no error, and the append that follows opens the day file again and adds to
  // it, so the first line survives.
  EXPECT_THAT(log_->Close(), IsOk());
  ASSERT_THAT(log_->Append("k", nullptr, {}).err, IsOk());
  EXPECT_THAT(Lines(DayFile("2025-01-01")), SizeIs(2));
}

TEST_F(LogTest, DamagedLastLineIsClosedBeforeTheNextEvent) {
  // What a process killed in the middle of a write leaves behind.
  base::testing::WriteFileOrDie(DayFile("2025-01-01"), R"({"ts":1,"id":"ev-aaaaaaaaaa","kind":"k","data":{"te)");
  // Only the first append ends the cut line: the ones after it follow their own line feeds.
  for (std::string_view kind : {"k.first", "k.second", "k.third"})
    ASSERT_THAT(log_->Append(kind, nullptr, {}).err, IsOk());
  std::vector<std::string> lines = Lines(DayFile("2025-01-01"));
  // The cut text stays as a damaged line at index 0 and is not repaired or removed. Without a line
  // feed put before k.first, that event would be glued to it and lost as well. The log was open
  // before the file was damaged, so the check cannot rest on Log::Open.
  ASSERT_THAT(lines, SizeIs(4));
  EXPECT_EQ(MUST(ParseEventLine(lines[1])).kind, "k.first");
  EXPECT_EQ(MUST(ParseEventLine(lines[2])).kind, "k.second");
  EXPECT_EQ(MUST(ParseEventLine(lines[3])).kind, "k.third");
}

TEST_F(LogTest, ConcurrentAppendsNeverInterleave) {
  constexpr int kThreads = 8, kEach = 250;
  // Atomic because appends on eight threads call the subscriber. The total is exact after the
  // joins since Append does not return before its subscribers have been called.
  std::atomic<int> seen{0};
  auto unsub1 = log_->Subscribe([&](const Event&) { seen++; });
  auto unsub2 = log_->Subscribe([&](const Event&) {});
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        // Sizes on both sides of the pipe-buffer size, each text telling its writer.
        std::string text(static_cast<size_t>(1 + (i * 997 + t * 131) % 20000), static_cast<char>('a' + t));
        // Thread and round make each trace id unique, such as "3:17". Reading it back, std::stoi
        // stops at the colon and gives the thread, and with it the letter the text must consist
        // of.
        Context ctx{.trace_id = std::to_string(t) + ":" + std::to_string(i)};
        ASSERT_THAT(log_->Append("k", AgentMessageData{text}, ctx).err, IsOk());
      }
    });
  }
  for (auto& th : threads) th.join();
  std::vector<std::string> lines = Lines(DayFile("2025-01-01"));
  ASSERT_THAT(lines, SizeIs(kThreads * kEach));
  std::set<std::string> traces;
  for (const std::string& line : lines) {
    Event ev = MUST(ParseEventLine(line));
    int t = std::stoi(ev.trace_id);
    std::string text = MUST(base::json::UnmarshalAs<AgentMessageData>(ev.data.text)).text;
    ASSERT_EQ(text, std::string(text.size(), static_cast<char>('a' + t)));
    traces.insert(ev.trace_id);
  }
  // The set drops repeats, so together with the line count this shows that no append was lost or
  // written twice.
  EXPECT_THAT(traces, SizeIs(kThreads * kEach));
  EXPECT_EQ(seen.load(), kThreads * kEach);
}

// A full disk cuts an append short: the torn line is cut off again, so the appends after it
// follow the whole lines before it and every Turn of the day reads back.
TEST_F(LogTest, AnAppendTheDiskCutsShortLeavesNoTornLine) {
  auto turn = [&](const std::string& id) {
    for (std::string_view kind : {"turn.started", "invoker.request", "turn.completed"})
      ASSERT_THAT(log_->Append(kind, AgentMessageData{"step of " + id}, {.turn_id = id}).err, IsOk());
  };
  turn("t1");
  const std::string day = DayFile("2025-01-01");
  {
    // The file may grow by 100 bytes more; the 557-byte request does not fit.
    ::signal(SIGXFSZ, SIG_IGN);
    // Writing past the limit raises SIGXFSZ, whose default action ends the process. With the
    // signal ignored, the write call reports an error that the log can pass on.
    rlimit old{};
    ::getrlimit(RLIMIT_FSIZE, &old);
    rlimit small = old;
    // Just the soft limit is lowered, because a process without privileges may raise that one
    // again but not the hard limit. It counts for the whole process, so the old value is put back
    // right after the one append.
    small.rlim_cur = std::filesystem::file_size(day) + 100;
    ::setrlimit(RLIMIT_FSIZE, &small);
    base::Error err = log_->Append("invoker.request", AgentMessageData{std::string(480, 'r')}, {.turn_id = "t2"}).err;
    ::setrlimit(RLIMIT_FSIZE, &old);
    EXPECT_THAT(err, ErrorHasSubstr("eventlog: write: "));
  }
  turn("t3");
  std::vector<std::string> kinds;
  for (const std::string& line : Lines(day)) {
    base::Result<Event> ev = ParseEventLine(line);
    ASSERT_THAT(ev.error(), IsOk()) << "damaged line: " << line.substr(0, 80);
    kinds.push_back(ev->turn_id + " " + ev->kind);
  }
  // The t2 request left nothing behind, not even a damaged line, and t3 begins right after t1. Had
  // the torn bytes stayed, the first line of t3 would have been joined to them.
  EXPECT_THAT(kinds, ElementsAre("t1 turn.started", "t1 invoker.request", "t1 turn.completed", "t3 turn.started",
                                 "t3 invoker.request", "t3 turn.completed"));
  for (const std::string id : {"t1", "t3"}) {
    TurnSnapshot snap = MUST(SnapshotForTurnInProfile(log_.get(), "", id, now_.load()));
    EXPECT_THAT(snap.events, SizeIs(3)) << id;
  }
}

TEST(LogCrashTest, KilledWriterLeavesOnlyCutLastLines) {
  TempDir dir;
  std::string events_dir = dir.Join("events");
  // A fixed seed repeats the same random numbers in each run, though the moment a kill strikes
  // still depends on the machine.
  std::mt19937 rng(4242);
  int kills = 0;
  int64_t finished = 0;  // appends the children reported done
  // At least 4 kills however long they take; the deadline only caps the rounds beyond them,
  // so a loaded machine runs each kill slower, never fewer of them.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
  while (kills < 4 || (kills < 25 && std::chrono::steady_clock::now() < deadline)) {
    base::Result<std::string> reported = base::testing::KillAtRandomMoment(
        rng, {.max_delay = std::chrono::microseconds(4000)}, [&](base::testing::Progress& progress) {
          // The fixed clock sends all rounds to one day file, so each child after the first opens
          // a file that its killed predecessor may have left with a cut line.
          auto log = Log::Open(events_dir, {WithClock([] { return kJan1; })});
          // _exit ends the child at once, without running exit handlers or destructors that belong
          // to the test process.
          if (!log.ok()) ::_exit(3);
          for (int i = 0;; ++i) {
            // From 50000 bytes up to at most 199999, large enough that a kill has a fair chance to
            // land in the middle of a write.
            std::string text(static_cast<size_t>(50000 + (i * 7919) % 150000), 'z');
            // The kind "k" is not subject to the text cap. Under a capped kind the longer texts
            // would end in the marker and fail the check for nothing but z below.
            if ((*log)->Append("k", AgentMessageData{text}, {}).err) ::_exit(4);
            // Reported after Append has returned, so the count never runs ahead of the file. A
            // kill between the two steps leaves one more whole line than was reported, hence "at
            // least" in the check at the end.
            progress.Report();
          }
        });
    ASSERT_THAT(reported, IsOk());
    finished += static_cast<int64_t>(reported->size());
    ++kills;
  }
  int64_t good = 0, damaged = 0;
  for (const std::string& line : Lines(events_dir + "/2025-01-01.jsonl")) {
    base::Result<Event> ev = ParseEventLine(line);
    if (!ev.ok()) {
      ++damaged;
      continue;
    }
    std::string text = MUST(base::json::UnmarshalAs<AgentMessageData>(ev->data.text)).text;
    ASSERT_EQ(text, std::string(text.size(), 'z'));
    ++good;
  }
  EXPECT_GE(good, finished);  // every finished append reads back
  EXPECT_LE(damaged, kills);  // at most one cut line per kill
}

// --- live activity ---

TEST_F(LogTest, LiveActivityCollectsAStartedTurn) {
  Context p_t{.profile_id = "p", .turn_id = "t"};
  Context q_t{.profile_id = "q", .turn_id = "t"};
  ASSERT_THAT(log_->Append("agent.message", AgentMessageData{"early"}, p_t).err, IsOk());
  // Live events are collected from turn.started onward. The early message opened no buffer and
  // does not turn up in the flow later either.
  EXPECT_THAT(LiveActivity(log_.get(), p_t), ErrorIs(&kErrEventNotFound));
  ASSERT_THAT(log_->Append("turn.started", TurnStartedData{"chat", "hello", 1, ""}, p_t).err, IsOk());
  Event req = log_->Append("invoker.request",
                           InvokerRequestData{.role = "agent", .system_prompt = "sys", .prompt = "hello"}, p_t)
                  .event;
  Context under = p_t;
  under.parent_id = req.id;
  // Same time stamps keep the order of collection.
  ASSERT_THAT(log_->AppendAt(now_, "agent.message", AgentMessageData{"one"}, under).err, IsOk());
  ASSERT_THAT(log_->AppendAt(now_, "agent.message", AgentMessageData{"two"}, under).err, IsOk());
  ASSERT_THAT(log_->Append("agent.message", AgentMessageData{"other profile"}, q_t).err, IsOk());

  TurnProjection live = MUST(LiveActivity(log_.get(), p_t));
  ASSERT_THAT(live.tree.roots, SizeIs(1));
  // The request is the single root; the messages that name it as parent go to the flow, and
  // turn.started makes no root of its own here.
  EXPECT_EQ(live.tree.roots[0].event_ids, std::vector<std::string>{req.id});
  ASSERT_THAT(live.flow, SizeIs(2));
  EXPECT_EQ(live.flow[0].text, "one");
  EXPECT_EQ(live.flow[1].text, "two");
  // Buffers keep the compact form: prompts are dropped, replies stay.
  EXPECT_THAT(LiveActivity(log_.get(), q_t), ErrorIs(&kErrEventNotFound));
  // All six appends were stored, those that no buffer took included: collecting live events has no
  // effect on the file.
  EXPECT_THAT(Lines(DayFile("2025-01-01")), SizeIs(6));

  ReleaseActivity(log_.get(), p_t);
  EXPECT_THAT(LiveActivity(log_.get(), p_t), ErrorIs(&kErrEventNotFound));
  // An event of a released turn is stored but does not bring the buffer back; it takes another
  // turn.started to do that.
  ASSERT_THAT(log_->Append("agent.message", AgentMessageData{"late"}, under).err, IsOk());
  EXPECT_THAT(LiveActivity(log_.get(), p_t), ErrorIs(&kErrEventNotFound));
  ASSERT_THAT(log_->Append("turn.started", TurnStartedData{}, p_t).err, IsOk());
  EXPECT_THAT(LiveActivity(log_.get(), p_t), IsOk());
  // Close drops the open buffers, though the log itself can still be used afterwards.
  ASSERT_THAT(log_->Close(), IsOk());
  EXPECT_THAT(LiveActivity(log_.get(), p_t), ErrorIs(&kErrEventNotFound));

  // A null log is allowed in both calls: asking finds nothing, and releasing does nothing.
  EXPECT_THAT(LiveActivity(nullptr, p_t), ErrorIs(&kErrEventNotFound));
  ReleaseActivity(nullptr, p_t);
}

// Buffers opened and released on other threads never make an append miss its own open buffer.
TEST_F(LogTest, LiveBuffersCollectWhileOthersOpenAndRelease) {
  constexpr int kThreads = 4, kTurns = 40, kMessages = 5;
  std::vector<std::thread> threads;
  std::atomic<int> complete{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int n = 0; n < kTurns; ++n) {
        // Each thread works on turns of its own, such as "t2-7", so what the threads contend for
        // is the log's set of buffers, not a single buffer.
        Context ctx{.profile_id = "p", .turn_id = "t" + std::to_string(t) + "-" + std::to_string(n)};
        ASSERT_THAT(log_->Append("turn.started", TurnStartedData{}, ctx).err, IsOk());
        Context under = ctx;
        under.parent_id = log_->Append("invoker.request", InvokerRequestData{.role = "agent"}, ctx).event.id;
        for (int i = 0; i < kMessages; ++i) {
          ASSERT_THAT(log_->Append("agent.message", AgentMessageData{"m" + std::to_string(i)}, under).err, IsOk());
        }
        // Read right after the last append with no waiting, so an event has to be in its buffer by
        // the time Append returns.
        base::Result<TurnProjection> live = LiveActivity(log_.get(), ctx);
        ASSERT_THAT(live, IsOk());
        // A missed message makes the flow shorter than 5 and leaves the turn uncounted; the total
        // must reach 4 * 40 = 160.
        if (live->flow.size() == kMessages) complete++;
        ReleaseActivity(log_.get(), ctx);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(complete.load(), kThreads * kTurns);
}

TEST_F(LogTest, LiveBuffersHoldCompactEvents) {
  Context run{.task_id = "k", .task_run_id = "r"};
  ASSERT_THAT(log_->Append("task_run.started", TaskRunStartedData{"running", "manual", "n"}, run).err, IsOk());
  // Only a Task id: never collected.
  ASSERT_THAT(log_->Append("task_run.started", TaskRunStartedData{}, Context{.task_id = "k"}).err, IsOk());
  EXPECT_THAT(LiveActivity(log_.get(), Context{.task_id = "k"}), ErrorIs(&kErrEventNotFound));

  // 40 MiB of prompts: the buffer keeps the compact lines only, so it stays far below its cap.
  std::string mib(1 << 20, 'p');
  for (int i = 0; i < 40; ++i) {
    ASSERT_THAT(log_->Append("invoker.request", InvokerRequestData{.role = "agent", .prompt = mib}, run).err, IsOk());
  }
  TurnProjection live = MUST(LiveActivity(log_.get(), run));
  // One root for task_run.started and one for each of the 40 requests. The second task_run.started
  // had no run id and adds none.
  ASSERT_THAT(live.tree.roots, SizeIs(41));
  EXPECT_EQ(live.tree.roots[0].scope, "task_run_started");
  EXPECT_EQ(live.tree.roots[1].scope, "main_agent");
  EXPECT_EQ(MUST(base::json::Marshal(live.tree.roots[1].summary)), R"({"role":"agent"})");
}

TEST_F(LogTest, LiveBufferFailsPastItsCap) {
  // Debug mode switches the text cap off. Without it each message would be cut to 64 KiB, and 33
  // of them would come to little more than 2 MiB.
  Reopen({WithDebugMode([] { return true; })});
  Context t{.turn_id = "big"};
  ASSERT_THAT(log_->Append("turn.started", TurnStartedData{}, t).err, IsOk());
  std::string mib(1 << 20, 'm');
  for (int i = 0; i < 33; ++i) ASSERT_THAT(log_->Append("agent.message", AgentMessageData{mib}, t).err, IsOk());
  // Only the live view fails: the appends themselves succeeded, and the error differs from "not
  // found", so a caller can tell an overfull buffer from a missing one.
  EXPECT_THAT(LiveActivity(log_.get(), t), ErrorIs(&kErrEventReadLimit));
  ASSERT_THAT(log_->Append("agent.message", AgentMessageData{"small"}, t).err, IsOk());
  // The failure lasts: a small event does not revive a buffer that has lost events. Releasing it
  // and starting the turn again gives a fresh one.
  EXPECT_THAT(LiveActivity(log_.get(), t), ErrorIs(&kErrEventReadLimit));
  ReleaseActivity(log_.get(), t);
  ASSERT_THAT(log_->Append("turn.started", TurnStartedData{}, t).err, IsOk());
  EXPECT_THAT(LiveActivity(log_.get(), t), IsOk());
}

}  // namespace
}  // namespace domain::eventlog
