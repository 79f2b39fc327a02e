/*
 * Checks which events a logged call leaves behind, in what order and under which parent. Scripted
 * invokers stand in for a provider, and a real log in a temporary directory passes its events to a
 * subscriber that collects them in events_. Tests make one call, then compare Summary() with the
 * expected lines and decode single payloads where details matter. Tests that make several calls
 * clear events_ between them when they rely on positions, because parents are shown as indexes
 * into it.
 */
#include "domain/eventlog/public/logged.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "base/testing/matchers.h"
#include "base/testing/temp_dir.h"
#include "domain/eventlog/public/log.h"

namespace domain::eventlog {
namespace {

namespace inv = platform::invokers;
using base::testing::ErrorIs;
using base::testing::IsOk;
using ::testing::ElementsAre;
using ::testing::SizeIs;

// The log's clock is fixed here, so events without a time of their own carry this exact value. It
// is a midnight in UTC and decides the name of the day file that the huge reply test measures.
constexpr int64_t kNow = 1736467200000;

// A scripted provider call: plays its chunks, then answers with its outcome. Cancels the
// caller's context after `cancel_after` chunks, and then ends with the context's cause.
class FakeInvoker : public inv::Invoker {
 public:
  inv::Outcome Invoke(const base::Context& ctx, const inv::Request& req) override {
    seen = req;
    return outcome;
  }
  std::string Name() const override { return "fake"; }
  bool SupportsAgentRole() const override { return true; }

  inv::Request seen;
  inv::Outcome outcome;
};

// Plays its chunks on the calling thread before InvokeStream returns, so the tests need no waiting
// or locking.
class FakeStreamer : public inv::Streamer {
 public:
  inv::Outcome Invoke(const base::Context&, const inv::Request& req) override {
    seen = req;
    return outcome;
  }
  inv::Outcome InvokeStream(const base::Context& ctx, const inv::Request& req,
                            const inv::StreamHandler& on_chunk) override {
    seen = req;
    for (size_t i = 0; i < chunks.size(); ++i) {
      // The check comes before chunk i is sent: with cancel_after = 1, chunk 0 is delivered and
      // chunk 1 is not. The default -1 matches no index, and neither does a value equal to the
      // number of chunks, so the script then runs to its end.
      if (static_cast<int>(i) == cancel_after) cancel();
      // The scripted response is kept and just the error is replaced, as for a call that was
      // stopped halfway.
      if (ctx.Err()) return inv::Outcome{outcome.response, ctx.Cause()};
      on_chunk(chunks[i]);
    }
    return outcome;
  }
  std::string Name() const override { return "stream"; }
  bool SupportsAgentRole() const override { return true; }

  inv::Request seen;
  std::vector<inv::StreamChunk> chunks;
  inv::Outcome outcome;
  base::CancelFunc cancel;
  int cancel_after = -1;
};

// Passing start = true marks the chunk as the beginning of a new message, which closes a message
// block that is still open.
inv::StreamChunk Text(std::string text, int64_t ts, bool start = false) {
  return inv::StreamChunk{.kind = "text", .text = std::move(text), .message_start = start, .ts = ts};
}
inv::StreamChunk Reasoning(std::string text, int64_t ts) {
  return inv::StreamChunk{.kind = "reasoning", .text = std::move(text), .ts = ts};
}
inv::StreamChunk Kind(std::string kind, int64_t ts) { return inv::StreamChunk{.kind = std::move(kind), .ts = ts}; }

// Opens a fresh log for each test and collects its events in memory. debug_ is read through a
// callback, so a test can turn debug mode on after the log has been opened.
class LoggedTest : public ::testing::Test {
 protected:
  LoggedTest() {
    log_ = MUST(
        Log::Open(dir_.Join("events"), {WithDebugMode([this] { return debug_; }), WithClock([] { return kNow; })}));
    // The tests rely on the subscriber having run by the time an append returns; they read events_
    // right after the call without waiting.
    unsub_ = log_->Subscribe([this](const Event& ev) { events_.push_back(ev); });
  }
  // Unsubscribing comes first because events_ is destroyed before log_, and the callback writes
  // into events_.
  ~LoggedTest() override { unsub_(); }

  // "kind@ts^parent-position text", the parent given as the position of its event.
  std::vector<std::string> Summary() const {
    std::vector<std::string> out;
    for (const Event& ev : events_) {
      std::string s = ev.kind + "@" + std::to_string(ev.ts);
      for (size_t i = 0; i < events_.size(); ++i) {
        // Positions are used because event ids differ from run to run. A child of the first event
        // gets "^0"; a parent that is neither in events_ nor "caller" leaves no mark.
        if (!ev.parent_id.empty() && events_[i].id == ev.parent_id) s += "^" + std::to_string(i);
      }
      if (ev.parent_id == "caller") s += "^caller";
      // Both kinds keep their content in a text field, so one payload type is enough to decode
      // either of them.
      if (ev.kind == "agent.message" || ev.kind == "agent.reasoning") {
        s += " " + MUST(base::json::UnmarshalAs<AgentMessageData>(ev.data.text)).text;
      }
      out.push_back(s);
    }
    return out;
  }

  // Declared before log_ so that it is destroyed after it: the log is closed while its directory
  // still exists.
  base::testing::TempDir dir_;
  bool debug_ = false;
  std::unique_ptr<Log> log_;
  std::vector<Event> events_;
  std::function<void()> unsub_;
  // "caller" is not the id of a collected event, so Summary() checks for it by name.
  const Context ctx_{.profile_id = "p", .turn_id = "t", .parent_id = "caller"};
};

// A null log must leave the call untouched: the caller's raw output limit reaches the invoker, the
// error comes back with the response, and streamed chunks still reach the callback.
TEST_F(LoggedTest, WithoutLogIsAPlainCall) {
  FakeInvoker fake;
  fake.outcome = inv::Outcome{inv::Response{.text = "hi"}, base::Error::New("boom")};
  Recorded got = Logged(base::Context::Background(), nullptr, fake, ctx_, inv::Request{.raw_stdout_limit = 77});
  EXPECT_EQ(got.response.text, "hi");
  EXPECT_EQ(got.error.Message(), "boom");
  EXPECT_EQ(got.request_id, "");
  EXPECT_EQ(fake.seen.raw_stdout_limit, 77);

  FakeStreamer streamer;
  streamer.chunks = {Text("x", 1)};
  int calls = 0;
  got = LoggedStream(
      base::Context::Background(), nullptr, streamer, [&](const inv::StreamChunk&) { ++calls; }, ctx_,
      inv::Request{.raw_stdout_limit = 5});
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(streamer.seen.raw_stdout_limit, 5);
  // The fixture's own log is open but was not passed in, so nothing may appear in it.
  EXPECT_THAT(events_, SizeIs(0));
}

// Events come in the order they were appended, not by time: the tool events keep their own 100 and
// 150, while the events around them carry the clock's value.
TEST_F(LoggedTest, PlainCallRecordsRequestToolsReasoningAndResponse) {
  FakeInvoker fake;
  fake.outcome.response = inv::Response{
      .invoker_version = "1.2",
      .available_tools = {"Read"},
      .text = "done",
      .session_id = "s2",
      .usage = {.input_tokens = 10, .output_tokens = 5, .cache_read_tokens = 2, .context_window = 1000},
      .cost_usd = 0.5,
      .reported_cost_usd = 0.0,
      .subagent_usage = {inv::SubagentUsage{"sub", {.input_tokens = 1}, true}},
      .tool_calls = {inv::ToolCall{.id = "T",
                                   .name = "Read",
                                   .input = {R"({"p":1})"},
                                   .parent_id = "X",
                                   .output = "data",
                                   .use_ts = 100,
                                   .result_ts = 150}},
      .reasoning = {"  think  "},
      .raw_stdout = "out",
      .raw_stderr = "err",
  };
  inv::Request req{.provider = "anthropic",
                   .role = "agent",
                   .model = "m",
                   .system_prompt = "sys",
                   .prompt = "go",
                   .effort = "high",
                   .session_id = "s1",
                   .output_schema = "{}",
                   .raw_stdout_limit = 99};
  Recorded got = Logged(base::Context::Background(), log_.get(), fake, ctx_, req);
  EXPECT_EQ(fake.seen.raw_stdout_limit, 0);  // Debug mode off
  EXPECT_THAT(got.error, IsOk());
  // Three spaces stand before "think": one is Summary()'s separator and two belong to the text,
  // which a plain call stores untrimmed.
  ASSERT_THAT(Summary(),
              ElementsAre("invoker.request@1736467200000^caller", "agent.tool_use@100^0", "agent.tool_result@150^0",
                          "agent.reasoning@1736467200000^0   think  ", "invoker.response@1736467200000^caller"));
  EXPECT_EQ(got.request_id, events_[0].id);
  // resume is true because the request names a session. service_tier was left empty and is absent
  // from the JSON.
  EXPECT_EQ(events_[0].data.text,
            R"({"provider":"anthropic","role":"agent","invoker":"fake","model":"m","system_prompt":"sys",)"
            R"("prompt":"go","session_id":"s1","resume":true,"output_schema":"{}","effort":"high"})");
  EXPECT_EQ(events_[1].data.text, R"({"id":"T","name":"Read","input":{"p":1}})");  // no parent tool id
  EXPECT_EQ(events_[2].data.text, R"({"id":"T","name":"Read","output":"data"})");
  InvokerResponseData res = MUST(base::json::UnmarshalAs<InvokerResponseData>(events_[4].data.text));
  EXPECT_EQ(res.invoker, "fake");
  EXPECT_EQ(res.provider, "anthropic");
  EXPECT_EQ(res.effort, "high");
  // The response event carries the session the provider answered with, not the "s1" that was asked
  // for.
  EXPECT_EQ(res.session_id, "s2");
  EXPECT_EQ(res.cache_read_tokens, 2);
  // A reported cost of zero must survive the round trip as a value, distinct from no reported
  // cost.
  EXPECT_EQ(res.reported_cost_usd, std::optional<double>(0.0));
  ASSERT_THAT(res.subagent_usage, SizeIs(1));
  EXPECT_TRUE(res.subagent_usage[0].cost_included);
  EXPECT_EQ(res.raw_stdout, "");  // only in Debug mode
  EXPECT_EQ(res.raw_stderr, "err");
  EXPECT_EQ(res.raw_stderr_len, 3);
  EXPECT_EQ(res.error, "");
}

TEST_F(LoggedTest, DebugModeKeepsAMebibyteOfRawOutput) {
  FakeInvoker fake;
  // Ten bytes over the limit, to show that the recorder cuts the output itself when an invoker
  // ignores the limit.
  fake.outcome.response.raw_stdout = std::string(kDebugRawStdoutLimit + 10, 'o');
  debug_ = true;
  (void)Logged(base::Context::Background(), log_.get(), fake, ctx_, inv::Request{});
  EXPECT_EQ(fake.seen.raw_stdout_limit, 1048576);
  InvokerResponseData res = MUST(base::json::UnmarshalAs<InvokerResponseData>(events_.back().data.text));
  EXPECT_EQ(res.raw_stdout.size(), 1048576u);
  // The length matches the stored text after the cut, not the output the fake returned.
  EXPECT_EQ(res.raw_stdout_len, 1048576);
  EXPECT_EQ(res.raw_stderr_len, 0);
}

// The usage chunk at 12 falls between blocks and leaves no event. Each block takes the time of its
// first chunk: "a" and "b" become one event at 10, "Hel" and "lo" one at 20.
TEST_F(LoggedTest, StreamRecordsBlocksAsChunksArrive) {
  FakeStreamer fake;
  inv::StreamChunk use{.kind = "tool_use", .ts = 40, .tool_call = {.id = "T", .name = "Task", .parent_id = "P"}};
  inv::StreamChunk result{
      .kind = "tool_result", .ts = 50, .tool_call = {.id = "T", .name = "Task", .output = "ok", .is_error = true}};
  fake.chunks = {
      Reasoning("a", 10), Reasoning("b", 11), Kind("usage", 12), Text("Hel", 20), Text("lo", 21), use, result,
      Text("Done", 60)};
  std::vector<std::string> order;
  auto on_chunk = [&](const inv::StreamChunk& c) {
    // The chunk's own event is already stored (and seen by subscribers) when the callback runs.
    order.push_back(c.kind + ":" + std::to_string(events_.size()));
  };
  Recorded got = LoggedStream(base::Context::Background(), log_.get(), fake, on_chunk, ctx_, inv::Request{});
  EXPECT_THAT(Summary(), ElementsAre("invoker.request@1736467200000^caller", "agent.reasoning@10^0 ab",
                                     "agent.message@20^0 Hello", "agent.tool_use@40^0", "agent.tool_result@50^0",
                                     "agent.message@60^0 Done", "invoker.response@1736467200000^caller"));
  EXPECT_EQ(got.request_id, events_[0].id);
  EXPECT_EQ(events_[3].data.text, R"({"id":"T","name":"Task","parent_tool_id":"P"})");
  EXPECT_EQ(events_[4].data.text, R"({"id":"T","name":"Task","output":"ok","is_error":true})");
  // The number is the count of events when the callback ran. "Hel" finds 2 because it closed the
  // reasoning block; tool_use finds 4 because it closed the message and then added its own event.
  // "Done" still finds 5, since its block is written after the stream ends.
  EXPECT_THAT(order, ElementsAre("reasoning:1", "reasoning:1", "usage:1", "text:2", "text:2", "tool_use:4",
                                 "tool_result:5", "text:5"));
}

// A 50 MB reply, streamed and then recorded with its Turn's end, must not push the day file
// past what the reader accepts: an earlier Turn of the same day stays readable.
TEST_F(LoggedTest, AHugeReplyLeavesTheDaysEventsReadable) {
  const Context earlier{.profile_id = "p", .turn_id = "t-earlier"};
  FakeStreamer small;
  small.chunks = {Text("short answer", kNow)};
  small.outcome.response.text = "short answer";
  Recorded first =
      LoggedStream(base::Context::Background(), log_.get(), small, nullptr, earlier, inv::Request{.prompt = "hello"});
  ASSERT_FALSE(first.request_id.empty());

  // This text is sent through five events: the request's prompt, the streamed message, the
  // response's text, and the start and end of the turn. Stored whole, they would take about 250
  // MB.
  const std::string huge(50'000'000, 'r');
  const Context later{.profile_id = "p", .turn_id = "t-huge"};
  FakeStreamer big;
  // Fifty chunks of a million bytes with no message start between them, so they gather into a
  // single message event.
  for (size_t at = 0; at < huge.size(); at += 1'000'000) big.chunks.push_back(Text(huge.substr(at, 1'000'000), kNow));
  big.outcome.response.text = huge;
  (void)LoggedStream(base::Context::Background(), log_.get(), big, nullptr, later, inv::Request{.prompt = huge});
  (void)log_->Append(kKindTurnStarted, TurnStartedData{.source = "live", .user_message = huge}, later);
  (void)log_->Append(kKindTurnCompleted, TurnCompletedData{.agent_reply = huge}, later);

  // Less than 1 MiB for the whole day, far below even one full copy of the reply.
  EXPECT_LT(std::filesystem::file_size(dir_.Join("events/2025-01-10.jsonl")), 1u << 20);
  // The search has to read the same day file that now also holds the huge turn's events.
  base::Result<Event> found = EventForTurnInProfile(log_.get(), "p", first.request_id, "t-earlier", kNow);
  ASSERT_THAT(found, IsOk());
  EXPECT_EQ(found->kind, kKindInvokerRequest);
}

TEST_F(LoggedTest, StreamBlockRules) {
  struct Case {
    std::string name;
    std::vector<inv::StreamChunk> chunks;
    std::vector<std::string> want;  // events between request and response
  };
  // This chunk has no review attached, so it must be passed to the callback without leaving an
  // event; the one at 31 has a verdict.
  inv::StreamChunk bare_review = Kind("permission_review", 30);
  inv::StreamChunk review = Kind("permission_review", 31);
  review.review = inv::PermissionReview{"T", "guardian", false, "risky"};
  // Expected lines use Summary()'s format. The blank reasoning case ends in a space, which is the
  // separator before an empty text.
  const Case cases[] = {
      {"message start closes the block before it",
       {Text("one", 1), Text("two", 2, true)},
       {"agent.message@1^0 one", "agent.message@2^0 two"}},
      {"blank message records nothing, blank reasoning records empty text",
       {Text(" \n ", 1), Kind("tool_use", 2), Reasoning("   ", 3)},
       {"agent.tool_use@2^0", "agent.reasoning@3^0 "}},
      {"reasoning ends at other kinds, trimmed; usage does not end a message",
       {Reasoning(" r ", 1), Text("a", 2), Kind("usage", 3), Text("b", 4)},
       {"agent.reasoning@1^0 r", "agent.message@2^0 ab"}},
      {"reviews without a verdict record nothing", {bare_review, review}, {"agent.permission@31^0"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts counting at zero again, so this case's request is event 0 and its children read "^0".
    events_.clear();
    FakeStreamer fake;
    fake.chunks = c.chunks;
    int calls = 0;
    (void)LoggedStream(
        base::Context::Background(), log_.get(), fake, [&](const inv::StreamChunk&) { ++calls; }, ctx_, inv::Request{});
    // The callback sees each chunk, including those that record nothing.
    EXPECT_EQ(calls, static_cast<int>(c.chunks.size()));
    std::vector<std::string> got = Summary();
    // Guards the next line, whose range drops the first and last entries and would be invalid with
    // fewer than two.
    ASSERT_GE(got.size(), 2u);
    EXPECT_EQ(std::vector<std::string>(got.begin() + 1, got.end() - 1), c.want);
  }
  // events_ still holds the last case: request, permission, response. Index 1 is the denied
  // review.
  EXPECT_EQ(events_[1].data.text, R"({"id":"T","decision":"denied","by":"guardian","note":"risky"})");
}

// The reply is not replayed as a chunk: the callback count stays 0 and the text is found in the
// returned response. No message event is written either.
TEST_F(LoggedTest, NonStreamingInvokerIsCalledPlainly) {
  FakeInvoker fake;
  fake.outcome.response.text = "plain";
  int calls = 0;
  Recorded got = LoggedStream(
      base::Context::Background(), log_.get(), fake, [&](const inv::StreamChunk&) { ++calls; }, ctx_, inv::Request{});
  EXPECT_EQ(got.response.text, "plain");
  EXPECT_EQ(calls, 0);
  EXPECT_THAT(Summary(), ElementsAre("invoker.request@1736467200000^caller", "invoker.response@1736467200000^caller"));
}

// A failed call and a cancelled one must both end with a response event that holds the error,
// after whatever had been streamed until then.
TEST_F(LoggedTest, FailedAndCancelledCallsStillRecordTheirResponse) {
  {
    FakeStreamer fake;
    // No chunk follows, so this message is still open when the call fails and is written by the
    // flush after the stream.
    fake.chunks = {Text("partial", 5)};
    fake.outcome = inv::Outcome{inv::Response{.raw_stderr = "fatal"}, base::Error::New("invokers: exit status 1")};
    Recorded got = LoggedStream(base::Context::Background(), log_.get(), fake, nullptr, ctx_, inv::Request{});
    EXPECT_EQ(got.error.Message(), "invokers: exit status 1");
    EXPECT_THAT(Summary(), ElementsAre("invoker.request@1736467200000^caller", "agent.message@5^0 partial",
                                       "invoker.response@1736467200000^caller"));
    InvokerResponseData res = MUST(base::json::UnmarshalAs<InvokerResponseData>(events_.back().data.text));
    EXPECT_EQ(res.error, "invokers: exit status 1");
    EXPECT_EQ(res.raw_stderr, "fatal");
    // Latency is cut to whole milliseconds, so a fast fake call may well record 0.
    EXPECT_GE(res.latency_ms, 0);
  }
  events_.clear();
  {
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    FakeStreamer fake;
    fake.chunks = {Reasoning("hmm", 5), Text("never", 6)};
    fake.cancel = cancel;
    // Cancels after the reasoning chunk, so "never" is not delivered and the open reasoning block
    // still has to be written.
    fake.cancel_after = 1;
    Recorded got = LoggedStream(ctx, log_.get(), fake, nullptr, ctx_, inv::Request{});
    EXPECT_THAT(got.error, ErrorIs(&base::kErrCanceled));
    EXPECT_THAT(Summary(), ElementsAre("invoker.request@1736467200000^caller", "agent.reasoning@5^0 hmm",
                                       "invoker.response@1736467200000^caller"));
    EXPECT_EQ(MUST(base::json::UnmarshalAs<InvokerResponseData>(events_.back().data.text)).error, "context canceled");
  }
}

}  // namespace
}  // namespace domain::eventlog
