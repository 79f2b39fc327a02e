/*
 * Feeds hand-written stream-json lines and one-shot documents to the Claude output readers and
 * checks the chunks, response, error and side results they give back. Small builders return JSON
 * lines that end in a line feed, so a test makes a whole stream by adding strings together. Read
 * then runs that text through the stream reader with a fake clock and gathers the chunks in the
 * order they were sent. The tests of the one-shot reader and of the final-event finder call those
 * functions directly. No state is shared between tests.
 */
#include "platform/claude/stream.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/format.h"
#include "base/testing/fake_clock.h"
#include "base/testing/matchers.h"

namespace platform::claude {
namespace {

namespace inv = platform::invokers;
using base::testing::ErrorText;
using base::testing::IsOk;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// One finished reading: what the reader returned beside what it sent while reading. Tests need
// both, because a text can reach the caller as chunks and still be missing from the response, or
// the other way round.
struct ReadRun {
  StreamResult result;
  std::vector<inv::StreamChunk> chunks;
  // The chunks of one kind as "text" or "text|start" entries.
  std::vector<std::string> Texts() const {
    std::vector<std::string> out;
    for (const auto& c : chunks) {
      // The start mark shows where a new message begins, so "A|start", "B" is one message in two
      // pieces, while "A|start", "B|start" would be two messages.
      if (c.kind == "text") out.push_back(c.text + (c.message_start ? "|start" : ""));
    }
    return out;
  }
};

// Runs one whole stream through the reader. The handler is called on this thread inside
// ParseStreamJSON, so it can append to the local run without a lock, and the chunks are complete
// when the call returns. The default raw_limit of 0 keeps no raw capture; a test of the capture
// has to pass a limit.
ReadRun Read(const std::string& text, int64_t raw_limit = 0) {
  base::FakeClock clock;
  TextLines lines(text);
  ReadRun run;
  run.result = ParseStreamJSON(
      lines, [&](const inv::StreamChunk& c) { run.chunks.push_back(c); }, raw_limit, clock);
  return run;
}

// One streamed piece of text. The text is pasted into the JSON without escaping, so a caller must
// not pass quotes, backslashes or line feeds; the reader would otherwise see a broken line and
// skip it.
std::string Delta(std::string_view text) {
  return R"({"type":"stream_event","event":{"type":"content_block_delta","delta":{"type":"text_delta","text":")" +
         std::string(text) + "\"}}}\n";
}
// Opens a message with its token counts. The three prompt counts are separate in the event and the
// reader adds them for a round's prompt, so Start(100, 1, 20, 5) is a prompt of 125 tokens.
std::string Start(int input, int output, int cache_read = 0, int cache_create = 0) {
  return R"({"type":"stream_event","event":{"type":"message_start","message":{"usage":{"input_tokens":)" +
         std::to_string(input) + R"(,"output_tokens":)" + std::to_string(output) + R"(,"cache_read_input_tokens":)" +
         std::to_string(cache_read) + R"(,"cache_creation_input_tokens":)" + std::to_string(cache_create) + "}}}}\n";
}
// The closing event of a successful turn. The extra members are put right behind the closing quote
// of the result text, so they must begin with a comma, as in ,"usage":{...}. The text itself is
// not escaped.
std::string Result(std::string_view text, std::string_view extra = "") {
  return R"({"type":"result","subtype":"success","is_error":false,"session_id":"s-1","result":")" + std::string(text) +
         "\"" + std::string(extra) + "}\n";
}

// The result repeats the text already streamed, so the reader compares the two. With "AB"
// streamed, the result "AB" sends nothing more, "ABC" sends the missing "C" as part of the same
// message, and "XY" shares no start with "AB" and is sent whole as a new message. The response
// holds the result's text in all three cases.
TEST(StreamReaderTest, SendsOnlyTheUnstreamedPartOfTheResult) {
  struct Case {
    std::string name;
    std::string result;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"result equals the streamed text", "AB", {"A|start", "B"}},
      {"result goes on after the streamed text", "ABC", {"A|start", "B", "C"}},
      {"result that does not start with the streamed text", "XY", {"A|start", "B", "XY|start"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReadRun run = Read(Delta("A") + Delta("B") + Result(c.result));
    EXPECT_THAT(run.result.error, IsOk());
    EXPECT_EQ(run.Texts(), c.want);
    EXPECT_EQ(run.result.response.text, c.result);
    EXPECT_EQ(run.result.response.session_id, "s-1");
  }
}

// Two messages in one turn, where the token counts come from message_start and message_delta
// events. The sums have to grow from message to message without counting the output of one message
// twice.
TEST(StreamReaderTest, CountsUsageAcrossMessages) {
  std::string out = std::string(R"({"type":"system","subtype":"init","session_id":"s-1","tools":["Bash","Read"],)"
                                R"("claude_code_version":"2.1.347","model":"claude-sonnet-4-5"})") +
                    "\n" + Start(100, 1, 20, 5) + Delta("first") +
                    R"({"type":"stream_event","event":{"type":"message_delta","usage":{"output_tokens":7}}})"
                    "\n" +
                    Start(30, 2) + Delta("second") +
                    R"({"type":"stream_event","event":{"type":"message_delta","usage":{"output_tokens":0}}})"
                    "\n" +
                    Result("second");
  ReadRun run = Read(out);
  ASSERT_THAT(run.result.error, IsOk());
  // The second message starts afresh.
  EXPECT_EQ(run.Texts(), (std::vector<std::string>{"first|start", "second|start"}));
  std::vector<int64_t> outputs;
  for (const auto& c : run.chunks) {
    if (c.kind == "usage") outputs.push_back(c.usage.output_tokens);
  }
  // The 7 of the first message_delta replaces the 1 of its message_start instead of being added to
  // it. The second start adds its 2, which makes 9. The last delta's 0 neither lowers that sum nor
  // sends another usage chunk.
  EXPECT_EQ(outputs, (std::vector<int64_t>{1, 7, 9}));
  const inv::Response& r = run.result.response;
  EXPECT_EQ(r.invoker_version, "2.1.347");
  EXPECT_THAT(r.available_tools, ElementsAre("Bash", "Read"));
  // No "usage" in the result: the running sums count.
  EXPECT_EQ(r.usage.input_tokens, 130);
  // 7 from the first message and 2 from the second.
  EXPECT_EQ(r.usage.output_tokens, 9);
  EXPECT_EQ(r.usage.cache_read_tokens, 20);
  EXPECT_EQ(r.usage.cache_creation_tokens, 5);
  // A round's prompt is the plain input plus both cache counts: 100 + 20 + 5 = 125 for the first
  // message, and 30 for the second, which has no cache tokens.
  EXPECT_EQ(r.usage.first_round_prompt_tokens, 125);
  EXPECT_EQ(r.usage.last_round_prompt_tokens, 30);

  // With "usage" the result's own counts win over the sums.
  ReadRun counted = Read(Start(100, 1) + Result("x", R"(,"usage":{"input_tokens":3,"output_tokens":4})"));
  EXPECT_EQ(counted.result.response.usage.input_tokens, 3);
  EXPECT_EQ(counted.result.response.usage.output_tokens, 4);
  // The result's usage replaces the sums but says nothing about rounds, so this stays at the 100
  // of the message_start and does not become 3.
  EXPECT_EQ(counted.result.response.usage.first_round_prompt_tokens, 100);
}

// Results find their calls by id, not by position. The stream holds a call by the main agent, a
// call nested below it, a result for an id that was not announced, and two results for the same
// call.
TEST(StreamReaderTest, PairsToolUsesWithTheirResults) {
  std::string out =
      R"({"type":"assistant","message":{"model":"m","content":[{"type":"tool_use","id":"t1","name":"Bash","input":{"command":"ls"}}]}})"
      "\n"
      R"({"type":"assistant","parent_tool_use_id":"t1","message":{"content":[{"type":"tool_use","id":"t2","name":"Read","input":{}}]}})"
      "\n"
      R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"nobody","content":"x"}]}})"
      "\n"
      R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"t1","content":[{"type":"text","text":"a"},{"type":"image"},{"type":"text","text":"b"}]}]}})"
      "\n"
      R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"t1","content":"again"}]}})"
      "\n"
      R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"t2","content":{"odd":1},"is_error":true}]}})"
      "\n" +
      Result("done");
  ReadRun run = Read(out);
  ASSERT_THAT(run.result.error, IsOk());
  std::vector<std::string> kinds;
  for (const auto& c : run.chunks) kinds.push_back(c.kind + ":" + c.tool_call.id);
  // The result for "nobody" and the second result for t1 send no chunk. The last entry is the text
  // "done", which was not streamed before; its tool call is empty, hence nothing after the colon.
  EXPECT_THAT(kinds, ElementsAre("tool_use:t1", "tool_use:t2", "tool_result:t1", "tool_result:t2", "text:"));
  const auto& calls = run.result.response.tool_calls;
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].input.text, R"({"command":"ls"})");
  // The text parts of a content array are joined with a line feed and the image part between them
  // leaves no trace. That it is not "again" shows that the first result of a call stands.
  EXPECT_EQ(calls[0].output, "a\nb");
  EXPECT_FALSE(calls[0].is_error);
  EXPECT_EQ(calls[1].parent_id, "t1");
  // Content that is neither a string nor an array is kept as its JSON text, so an unfamiliar shape
  // still shows up in the output.
  EXPECT_EQ(calls[1].output, R"({"odd":1})");
  EXPECT_TRUE(calls[1].is_error);
  EXPECT_EQ(run.chunks[0].ts, run.chunks[0].tool_call.use_ts);
}

TEST(StreamReaderTest, BadAndFailingStreams) {
  // Lines that are no events are skipped; blank lines too.
  ReadRun noisy =
      Read("not json\n\n[1,2]\n" + Delta("hi") + "{\"type\":\"assistant\",\"message\":\"text\"}\n" + Result("hi"));
  // Four lines had to be passed over here: plain text, a blank line, valid JSON that is no object,
  // and an assistant event whose message is a string instead of an object. None of them ends the
  // reading or becomes an error.
  EXPECT_THAT(noisy.result.error, IsOk());
  EXPECT_EQ(noisy.result.response.text, "hi");

  ReadRun unfinished = Read(Start(10, 2) + Delta("part"));
  EXPECT_THAT(unfinished.result.error, ErrorText("claude stream ended without a terminal result"));
  // The piece "part" went out as a chunk, yet without a result the response's text stays empty.
  // The token counts do survive, so the use of an unfinished turn can still be accounted for.
  EXPECT_EQ(unfinished.result.response.text, "");
  EXPECT_EQ(unfinished.result.response.usage.input_tokens, 10);
  EXPECT_EQ(unfinished.result.response.usage.first_round_prompt_tokens, 10);

  // An error result stops the reading: the line after it is not read.
  ReadRun failed = Read(
      Delta("so far") +
      R"({"type":"result","is_error":true,"result":"  API Error: overloaded \n","session_id":"s-2","total_cost_usd":0.5})"
      "\n" +
      Delta("after"));
  // The result's text is trimmed at both ends before it goes into the error: two spaces in front,
  // a space and a line feed behind.
  EXPECT_THAT(failed.result.error, ErrorText("claude reported is_error: API Error: overloaded"));
  // On an error result the response keeps the text streamed so far; the result's own text goes to
  // the error and is not sent as a chunk. Session id and cost are still taken over, so a failed
  // turn can be resumed and charged.
  EXPECT_EQ(failed.result.response.text, "so far");
  EXPECT_EQ(failed.result.response.session_id, "s-2");
  EXPECT_TRUE(failed.result.response.cost_reported);
  EXPECT_EQ(failed.Texts(), (std::vector<std::string>{"so far|start"}));

  // Gives one good line and then a read error, which is a different end from a source that simply
  // runs out of lines.
  class Broken final : public LineSource {
   public:
    base::Result<std::string> Next() override {
      // The counter goes up on each call, so the first call returns the line and later ones return
      // the error.
      if (n_++ == 0) return Delta("x");
      return base::Error::New("read |0: input/output error");
    }
    int n_ = 0;
  } broken;
  base::FakeClock clock;
  // The handler is null here: chunks are dropped, but the text is still collected for the
  // response.
  StreamResult r = ParseStreamJSON(broken, nullptr, 0, clock);
  EXPECT_THAT(r.error, ErrorText("scan stream: read |0: input/output error"));
  EXPECT_EQ(r.response.text, "x");
}

// The limit counts the line feed, so a line of exactly kKeptResultLineLimit bytes is kept, and one
// byte more drops the whole line. It is not cut short, because half a JSON document could not be
// read again for its error text.
TEST(StreamReaderTest, KeepsResultLinesUpToTheLimit) {
  // The padding makes the whole line, line feed included, exactly `size` bytes long.
  auto result_of_size = [](size_t size) {
    std::string head = R"({"type":"result","is_error":true,"result":")";
    std::string tail = "\"}\n";
    // The size must be at least the 46 bytes of head and tail, as the unsigned subtraction would
    // otherwise wrap round to a huge count. For a size of 100 the padding is 54 bytes.
    return head + std::string(size - head.size() - tail.size(), 'x') + tail;
  };
  std::string fits = result_of_size(kKeptResultLineLimit);
  EXPECT_EQ(Read(fits).result.result_line, fits);
  EXPECT_EQ(Read(result_of_size(kKeptResultLineLimit + 1)).result.result_line, "");
  // Another event before the result is remembered in front of it.
  std::string small = result_of_size(100);
  // The short "{}" line stands in for the earlier event, so the kept text still reads as a
  // sequence of events and not as a single document. ErrorMessage is given the same shape further
  // down.
  EXPECT_EQ(Read(Start(1, 1) + small).result.result_line, "{}\n" + small);
}

// The model is looked for in a fixed order: the one the result names, then the main model seen in
// the stream, then the sole entry of "modelUsage". A name without an entry there does not count,
// so "c" with entries for a and b gives window 0 and no main model.
TEST(StreamReaderTest, PicksTheContextWindowModel) {
  struct Case {
    std::string name;
    std::string lines;
    int64_t window;
    std::string main_model;
  };
  // Both entries are present whatever the model is, so the window tells which one was chosen: 100
  // for a, 200 for b. An empty argument still writes the member, as "model":"", which must count
  // as no model named.
  auto result = [](std::string model) {
    return R"({"type":"result","result":"r","model":")" + model +
           R"(","modelUsage":{"a":{"contextWindow":100,"inputTokens":5},"b":{"contextWindow":200,"outputTokens":6}}})"
           "\n";
  };
  // It has no parent_tool_use_id, which makes it a line of the main agent. The sub-agent case
  // below adds a later line with that id, and its model must not replace b.
  std::string assistant_b = R"({"type":"assistant","message":{"model":"b"}})"
                            "\n";
  const Case cases[] = {
      {"the result's model", result("a"), 100, "a"},
      {"the main model of the stream", assistant_b + result(""), 200, "b"},
      {"a sub-agent's model is not the main model",
       assistant_b +
           R"({"type":"assistant","parent_tool_use_id":"t1","message":{"model":"a"}})"
           "\n" +
           result(""),
       200, "b"},
      {"neither", result("c"), 0, ""},
      {"the only entry",
       R"({"type":"result","result":"r","modelUsage":{"z":{"contextWindow":9}}})"
       "\n",
       9, "z"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReadRun run = Read(c.lines);
    EXPECT_EQ(run.result.response.usage.context_window, c.window);
    EXPECT_EQ(run.result.main_model, c.main_model);
  }
  ReadRun two = Read(result("a"));
  ASSERT_TRUE(two.result.totals.has_value());
  // The entries leave most counts out; a missing count reads as 0. The order is input, output,
  // cache read, cache creation.
  EXPECT_EQ(two.result.totals->at("a"), (ModelTotals{5, 0, 0, 0}));
  EXPECT_EQ(two.result.totals->at("b"), (ModelTotals{0, 6, 0, 0}));
  // A result without "modelUsage" leaves the totals unset, which a caller can tell apart from a
  // map without entries.
  EXPECT_FALSE(Read(Result("x")).result.totals.has_value());
}

// A denial is announced on a system line of its own and becomes a review chunk, even though no
// tool use with the id t9 came before it. The same stream also checks what goes into the raw
// capture.
TEST(StreamReaderTest, PermissionDenialsBecomeReviewsAndRawOutputIsBounded) {
  std::string denial =
      R"({"type":"system","subtype":"permission_denied","tool_use_id":"t9","decision_reason":"","message":" Not allowed here "})"
      "\n";
  ReadRun run = Read(denial + "plain text\n" + Result("ok"), 4096);
  ASSERT_EQ(run.chunks.front().kind, "permission_review");
  const inv::PermissionReview& review = *run.chunks.front().review;
  EXPECT_EQ(review.tool_call_id, "t9");
  EXPECT_EQ(review.reviewer, "claude");
  EXPECT_FALSE(review.approved);
  // The decision_reason is empty, so the rationale falls back to the message, trimmed of its outer
  // spaces.
  EXPECT_EQ(review.rationale, "Not allowed here");
  // Whole JSON lines only.
  EXPECT_EQ(run.result.raw, denial + Result("ok"));
  EXPECT_EQ(Read(denial, 0).result.raw, "");
}

// The shapes in which the CLI reports a refused tool call, as Claude Code 2.1.347 writes them
// (the notes beside the result) and as older versions did (the wording alone); a denial the
// user gave through the permission prompt is not the permission mode's.
TEST(StreamReaderTest, ToolCallsTheCLIRefused) {
  // The call that the cases below refuse or fail. Its id t1 is the one that the result, the
  // announcement and the notes refer to.
  const std::string use =
      R"({"type":"assistant","message":{"content":[{"type":"tool_use","id":"t1","name":"mcp__tarnwick__register_service","input":{"name":"Docs"}}]}})"
      "\n";
  const std::string announced =
      R"({"type":"system","subtype":"permission_denied","tool_name":"mcp__tarnwick__register_service","tool_use_id":"t1",)"
      R"("decision_reason_type":"asyncAgent","decision_reason":"no approval surface in this session","message":"Permission for this tool use was denied."})"
      "\n";
  // Builds the result line for call t1. The notes go into "tool_result_meta" at the top level of
  // the event, beside the message and not inside the tool_result block; without notes the member
  // is left out, as in the cases of an older CLI.
  auto result = [](std::string_view content, bool is_error, std::string_view meta) {
    std::string line = R"({"type":"user","message":{"role":"user","content":[{"type":"tool_result","content":")" +
                       std::string(content) + R"(","is_error":)" + (is_error ? "true" : "false") +
                       R"(,"tool_use_id":"t1"}]})";
    if (!meta.empty()) line += R"(,"tool_result_meta":[)" + std::string(meta) + "]";
    return line + "}\n";
  };
  // This note and the next differ in the source of the rejection, and that alone decides whether
  // the call counts as refused: "config" does, "user_reject" does not.
  const std::string config_reject =
      R"({"id":"t1","non_execution_kind":"permission-rule","permission_decision":{"decision":"reject","source":"config","reason_type":"other"}})";
  const std::string user_reject =
      R"({"id":"t1","non_execution_kind":"permission-rule","permission_decision":{"decision":"reject","source":"user_reject"}})";
  // Carries the id t7, so it must not be applied to the result of t1.
  const std::string other_call = R"({"id":"t7","permission_decision":{"decision":"reject","source":"config"}})";
  constexpr std::string_view kAuto =
      "Auto mode is unavailable: its safety check does not run for this session, so "
      "mcp__tarnwick__register_service was not run";
  struct Case {
    std::string name;
    std::string lines;
    bool refused;
    bool mode_unavailable;  // the mode cannot run here: every call is refused until it changes
  };
  // A note for the call's own id outranks the wording: the same auto mode text counts as refused
  // with the configuration's note and as not refused with the user's. Without such a note the
  // wording decides, with or without "Error: " in front. The result must also be marked as an
  // error, since a tool may print the same words in a successful run.
  const Case cases[] = {
      {"announced on a line of its own", announced + result("Permission for this tool use was denied.", true, ""), true,
       false},
      {"noted as a rejection by the configuration", result(kAuto, true, config_reject), true, true},
      {"denied by the user on the prompt", result("not that one", true, user_reject), false, false},
      {"denied by the user with the same words", result(kAuto, true, user_reject), false, false},
      {"a note about another call; the wording decides", result(kAuto, true, other_call), true, true},
      {"older CLI: auto mode wording only", result(kAuto, true, ""), true, true},
      {"auto mode wording after Error:", result("Error: " + std::string(kAuto), true, ""), true, true},
      {"older CLI: classic wording after Error:",
       result("Error: Claude requested permissions to use mcp__tarnwick__register_service, but you have not granted it "
              "yet.",
              true, ""),
       true, false},
      {"a tool that failed on its own", result("port 8080 is taken", true, ""), false, false},
      {"refusal wording in a successful result", result(kAuto, false, ""), false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReadRun run = Read(use + c.lines + Result("done"));
    ASSERT_THAT(run.result.error, IsOk());
    ASSERT_EQ(run.result.response.tool_calls.size(), 1u);
    EXPECT_EQ(run.result.response.tool_calls[0].refused, c.refused);
    // Points into run.chunks, which is not changed after this, so the pointer stays valid for the
    // checks below.
    const inv::StreamChunk* chunk = nullptr;
    for (const auto& ch : run.chunks)
      if (ch.kind == "tool_result") chunk = &ch;
    ASSERT_NE(chunk, nullptr);
    // The flag has to be on the chunk as well as in the response, because a caller that follows
    // the stream acts on it before the turn has ended.
    EXPECT_EQ(chunk->tool_call.refused, c.refused);
    EXPECT_EQ(chunk->tool_call.mode_unavailable, c.mode_unavailable);
    // A refused call still carries the refusal text as its output.
    EXPECT_FALSE(chunk->tool_call.output.empty());
  }
}

// Claude Code retries a failing model call by itself and says so on a line per attempt; a
// connection that failed has no HTTP status.
TEST(StreamReaderTest, EachRetryOfTheCLIIsSentAsItComes) {
  // The second line has a null error_status, the mark of a connection that failed before an answer
  // came; it is read as 0.
  const std::string lines =
      R"({"type":"system","subtype":"api_retry","attempt":1,"max_retries":10,"retry_delay_ms":616,"error_status":500,"error":"server_error","session_id":"s-1"})"
      "\n"
      R"({"type":"system","subtype":"api_retry","attempt":2,"max_retries":10,"retry_delay_ms":1018,"error_status":null,"error":"unknown","session_id":"s-1"})"
      "\n" +
      Delta("Hi") + Result("Hi");
  ReadRun run = Read(lines);
  ASSERT_THAT(run.result.error, IsOk());
  std::vector<std::string> seen;
  for (const auto& c : run.chunks) {
    // The retry details are tested before they are used. A retry chunk without them would be
    // listed under its bare kind and fail the comparison below instead of crashing the test.
    if (c.kind == "retry" && c.retry) {
      seen.push_back(
          fmt::format("{}/{} {} {}", c.retry->attempt, c.retry->max_retries, c.retry->http_status, c.retry->delay_ms));
    } else {
      seen.push_back(c.kind);
    }
  }
  // The session chunk comes from the first line that names s-1; the later lines with the same id
  // send no second one. The result's "Hi" was streamed already, so there is one text chunk.
  EXPECT_EQ(seen, (std::vector<std::string>{"session", "1/10 500 616", "2/10 0 1018", "text"}));
}

// The same reader takes a single result document, an array of events and output that is no JSON at
// all.
TEST(OneShotReaderTest, ReadsDocumentsArraysAndPlainText) {
  inv::Outcome doc = ParseJSON(
      R"({"type":"result","result":"hello","session_id":"s","claude_code_version":"2.1.300","model":"m",)"
      R"("total_cost_usd":0.25,"usage":{"input_tokens":4,"output_tokens":2},"modelUsage":{"m":{"contextWindow":1000}}})");
  EXPECT_THAT(doc.error, IsOk());
  EXPECT_EQ(doc.response.text, "hello");
  EXPECT_EQ(doc.response.session_id, "s");
  EXPECT_EQ(doc.response.invoker_version, "2.1.300");
  EXPECT_DOUBLE_EQ(doc.response.cost_usd, 0.25);
  // The window is found through the document's own model "m" in "modelUsage".
  EXPECT_EQ(doc.response.usage.context_window, 1000);
  EXPECT_EQ(doc.response.usage.input_tokens, 4);

  inv::Outcome array = ParseJSON(
      R"([{"type":"system","subtype":"init","tools":["Bash"],"claude_code_version":"2.1.1"},)"
      R"({"type":"assistant","message":{"content":[{"type":"tool_use","id":"t","name":"Bash","input":{"c":1}}]}},)"
      R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"t","content":"out"}]}},)"
      R"({"type":"result","result":"fine"}])");
  // Text, version, tools and tool calls come from different events of the array: the result has
  // the text, the init event the version and tools, and the assistant and user events the call and
  // its output.
  EXPECT_EQ(array.response.text, "fine");
  EXPECT_EQ(array.response.invoker_version, "2.1.1");
  EXPECT_THAT(array.response.available_tools, ElementsAre("Bash"));
  ASSERT_EQ(array.response.tool_calls.size(), 1u);
  EXPECT_EQ(array.response.tool_calls[0].output, "out");

  // Output that is not JSON is taken as the answer itself, trimmed, and is no error.
  inv::Outcome plain = ParseJSON("  just words\n");
  EXPECT_THAT(plain.error, IsOk());
  EXPECT_EQ(plain.response.text, "just words");

  inv::Outcome failed = ParseJSON(R"({"type":"result","is_error":true,"result":" Credit balance is too low "})");
  EXPECT_THAT(failed.error, ErrorText("claude reported is_error: Credit balance is too low"));
}

// Here the events stand on lines of their own instead of in an array. The result is not on the
// last line, so the finder has to go on reading for a newer version and still keep the result it
// has found.
TEST(FinalResultTest, SequenceKeepsTheLastVersionAndInitTools) {
  FinalResult f = FindFinalResult(
      "{\"type\":\"system\",\"subtype\":\"init\",\"tools\":[\"A\"],\"claude_code_version\":\"1.0.0\"}\n"
      "{\"type\":\"result\",\"is_error\":true,\"result\":\"boom\"}\n"
      "{\"type\":\"system\",\"claude_code_version\":\"1.0.1\"}\n"
      "not json {\"type\":\"result\",\"result\":\"hidden\"}\n");
  ASSERT_TRUE(f.found);
  EXPECT_EQ(f.event.result, "boom");
  // The later system line brings 1.0.1, which replaces 1.0.0. It has no tools, so the list of the
  // init line stays.
  EXPECT_EQ(f.event.claude_code_version, "1.0.1");
  EXPECT_THAT(f.event.tools, ElementsAre("A"));
  // Tool calls are gathered from an array of events only, so a sequence of lines leaves them
  // empty.
  EXPECT_THAT(f.tool_calls, IsEmpty());
  // An empty object in front of the result does not hide it; this is the form in which the stream
  // reader keeps a result line that followed other events.
  EXPECT_EQ(ErrorMessage("{}\n{\"type\":\"result\",\"is_error\":true,\"result\":\" no \"}"), "no");
  EXPECT_EQ(ErrorMessage("{\"type\":\"result\",\"result\":\"fine\"}"), "");
  // An array without events and empty input are both "not found" rather than an error.
  EXPECT_FALSE(FindFinalResult("[]").found);
  EXPECT_FALSE(FindFinalResult("").found);
}

}  // namespace
}  // namespace platform::claude
