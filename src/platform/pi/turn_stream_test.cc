#include "platform/pi/turn_stream.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/testing/fake_clock.h"
#include "base/testing/matchers.h"

namespace platform::pi {
namespace {

using base::testing::ErrorHasSubstr;
using base::testing::ErrorText;
using base::testing::IsOk;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// One line per chunk: kind, then the text or tool name, "*" marking a message start.
std::string Describe(const invokers::StreamChunk& c) {
  std::string out = c.kind + ":";
  if (c.kind == "tool_use" || c.kind == "tool_result") {
    out += c.tool_call.name + ":" + c.tool_call.output + (c.tool_call.is_error ? ":error" : "");
  } else if (c.kind == "usage") {
    out += std::to_string(c.usage.input_tokens) + "/" + std::to_string(c.usage.output_tokens);
  } else {
    out += c.text;
  }
  if (c.message_start) out += "*";
  return out;
}

constexpr std::string_view kStart = R"({"type":"message_start","message":{"role":"assistant","content":[]}})";

std::string Delta(std::string_view text) {
  return std::string(R"({"type":"message_update","assistantMessageEvent":{"type":"text_delta","delta":")") +
         std::string(text) + "\"}}";
}
std::string End(std::string_view text, std::string_view stop = "stop", std::string_view error = "") {
  return std::string(R"({"type":"message_end","message":{"role":"assistant","content":[{"type":"text","text":")") +
         std::string(text) + R"("}],"stopReason":")" + std::string(stop) + R"(","errorMessage":")" +
         std::string(error) + R"(","usage":{"input":3,"output":2,"cacheRead":0,"cacheWrite":0,"cost":{"total":0.5}}}})";
}

struct Played {
  std::vector<std::string> chunks;
  StreamResult result;
  base::Error consume_error;
  base::Error complete;
};

Played Play(const std::vector<std::string>& lines, std::string prefix = "", std::string session = "") {
  base::FakeClock clock;
  Played run;
  TurnStream stream([&](const invokers::StreamChunk& c) { run.chunks.push_back(Describe(c)); }, clock);
  stream.set_mcp_tool_prefix(std::move(prefix));
  stream.set_session(std::move(session));
  for (const std::string& line : lines) {
    run.consume_error = stream.Consume(line);
    if (run.consume_error) break;
  }
  run.result = stream.Result();
  run.complete = stream.Complete();
  return run;
}

TEST(TurnStreamTest, TextDeltasAndFinalText) {
  struct Case {
    std::string name;
    std::vector<std::string> lines;
    std::vector<std::string> text_chunks;
    std::string text;
  } cases[] = {
      {"deltas cover the final text",
       {std::string(kStart), Delta("Hel"), Delta("lo"), End("Hello")},
       {"text:Hel*", "text:lo"},
       "Hello"},
      {"the rest comes at the end",
       {std::string(kStart), Delta("Hel"), End("Hello")},
       {"text:Hel*", "text:lo"},
       "Hello"},
      {"a final text that differs adds nothing", {std::string(kStart), Delta("abc"), End("xyz")}, {"text:abc*"}, "xyz"},
      {"no deltas", {std::string(kStart), End("Hello")}, {"text:Hello*"}, "Hello"},
      {"only the last message counts",
       {std::string(kStart), End("first", "toolUse"), std::string(kStart), End("second")},
       {"text:first*", "text:second*"},
       "second"},
  };
  for (const Case& c : cases) {
    Played run = Play(c.lines);
    std::vector<std::string> text;
    for (const std::string& chunk : run.chunks) {
      if (chunk.starts_with("text:")) text.push_back(chunk);
    }
    EXPECT_THAT(text, ElementsAreArray(c.text_chunks)) << c.name;
    EXPECT_EQ(run.result.text, c.text) << c.name;
    EXPECT_THAT(run.complete, IsOk()) << c.name;
  }
}

TEST(TurnStreamTest, Outcomes) {
  struct Case {
    std::string name;
    std::vector<std::string> lines;
    std::string complete;  // empty: success
    std::string failure;
  } cases[] = {
      {"nothing finished", {std::string(kStart)}, "pi: invocation settled without an assistant result", ""},
      {"error without message",
       {std::string(kStart), End("", "error")},
       "pi: terminal provider failure",
       "Pi request error"},
      {"error with message",
       {std::string(kStart), End("", "aborted", "401 Unauthorized")},
       "pi: terminal provider failure",
       "401 Unauthorized"},
      {"a later clean message clears the failure",
       {std::string(kStart), End("", "error", "boom"), std::string(kStart), End("ok")},
       "",
       ""},
      {"output limit", {std::string(kStart), End("cut", "length")}, "pi: assistant reply reached the output limit", ""},
      {"tool use left as the last stop",
       {std::string(kStart), End("", "toolUse")},
       "pi: incomplete assistant result \"toolUse\"",
       ""},
      {"unfinished tool",
       {R"({"type":"tool_execution_start","toolCallId":"t1","toolName":"bash","args":{}})", std::string(kStart),
        End("done")},
       "pi: invocation settled with unfinished tools",
       ""},
  };
  for (const Case& c : cases) {
    Played run = Play(c.lines);
    ASSERT_THAT(run.consume_error, IsOk()) << c.name;
    if (c.complete.empty()) {
      EXPECT_THAT(run.complete, IsOk()) << c.name;
    } else {
      EXPECT_THAT(run.complete, ErrorText(c.complete)) << c.name;
    }
  }
  // The failure text is what the adapter classifies; an error message that is empty becomes
  // "Pi request <reason>".
  base::FakeClock clock;
  TurnStream stream(nullptr, clock);
  ASSERT_THAT(stream.Consume(kStart), IsOk());
  ASSERT_THAT(stream.Consume(End("", "error")), IsOk());
  EXPECT_EQ(stream.failure(), "Pi request error");
}

TEST(TurnStreamTest, ToolsAndTheirNames) {
  Played run = Play(
      {
          R"({"type":"tool_execution_start","toolCallId":"t1","toolName":"mcp__abc__list_agents","args":{"q":1}})",
          R"({"type":"tool_execution_end","toolCallId":"t1","result":{"content":[{"type":"text","text":"a"},{"type":"image"},{"type":"text","text":"b"}],"details":{"error":null}}})",
          R"({"type":"tool_execution_start","toolCallId":"t2","toolName":"bash","args":{}})",
          R"({"type":"tool_execution_end","toolCallId":"t2","result":{"content":[],"details":{"error":"exit 1"}}})",
          R"({"type":"tool_execution_start","toolCallId":"t1","toolName":"mcp__abcd__x","args":{}})",
          R"({"type":"tool_execution_end","toolCallId":"t1","isError":true,"result":{"details":{"error":false}}})",
      },
      "mcp__abc__");
  ASSERT_THAT(run.consume_error, IsOk());
  EXPECT_THAT(run.chunks,
              ElementsAre("tool_use:mcp__tarnwick__list_agents:", "tool_result:mcp__tarnwick__list_agents:a\nb",
                          "tool_use:bash:", "tool_result:bash::error",
                          "tool_use:mcp__abcd__x:", "tool_result:mcp__abcd__x::error"));
  ASSERT_EQ(run.result.tool_calls.size(), 3u);
  EXPECT_EQ(run.result.tool_calls[0].input.text, R"({"q":1})");
  EXPECT_GT(run.result.tool_calls[0].use_ts, 0);
  EXPECT_GT(run.result.tool_calls[0].result_ts, 0);
}

TEST(TurnStreamTest, BadRecordsEndTheTurn) {
  struct Case {
    std::string line;
    std::string error;
  } cases[] = {
      {R"({"type":"tool_execution_end","toolCallId":"nope"})", "pi: result for unknown tool \"nope\""},
      {R"({"type":"tool_execution_start","toolCallId":"","toolName":"bash"})", "pi: incomplete tool identity"},
      {R"({"type":"message_update","usage":{"input":"many"}})", "cannot unmarshal string"},
      {"", "unexpected end of JSON input"},
  };
  for (const Case& c : cases) {
    Played run = Play({c.line});
    EXPECT_THAT(run.consume_error, ErrorHasSubstr(c.error)) << c.line;
  }
  Played dup = Play({R"({"type":"tool_execution_start","toolCallId":"t","toolName":"bash"})",
                     R"({"type":"tool_execution_start","toolCallId":"t","toolName":"bash"})"});
  EXPECT_THAT(dup.consume_error, ErrorText("pi: duplicate tool identity"));
  // Unknown types, other roles, other letter case and unknown keys pass.
  Played ok = Play(
      {R"({"type":"agent_start","whatever":[1,2]})",
       R"({"type":"message_start","message":{"role":"user","content":"a plain string"}})",
       R"({"TYPE":"message_start","MESSAGE":{"ROLE":"assistant"}})", Delta("hi"),
       R"({"Type":"message_end","Message":{"Role":"assistant","Content":[{"Type":"text","Text":"hi"}],"StopReason":"stop","extra":true}})"});
  EXPECT_THAT(ok.consume_error, IsOk());
  EXPECT_EQ(ok.result.text, "hi");
  EXPECT_THAT(ok.complete, IsOk());
}

TEST(TurnStreamTest, UsageAndReasoning) {
  Played run = Play({
      std::string(kStart),
      R"({"type":"message_update","assistantMessageEvent":{"type":"thinking_delta","delta":"hmm"},"usage":{"input":0,"output":0}})",
      R"({"type":"message_update","assistantMessageEvent":{"type":"thinking_delta","delta":" ok"},"usage":{"input":7,"output":1}})",
      End("x"),
      std::string(kStart),
      R"({"type":"message_end","message":{"role":"assistant","content":[],"stopReason":"stop","usage":{"input":10,"output":4,"cacheRead":5,"cacheWrite":1,"cost":{"total":0.25}}}})",
  });
  EXPECT_THAT(run.chunks,
              ElementsAre("reasoning:hmm", "reasoning: ok", "usage:7/1", "text:x*", "usage:3/2", "usage:13/6"));
  const invokers::Usage& u = run.result.usage;
  EXPECT_EQ(u.input_tokens, 13);
  EXPECT_EQ(u.output_tokens, 6);
  EXPECT_EQ(u.cache_read_tokens, 5);
  EXPECT_EQ(u.cache_creation_tokens, 1);
  EXPECT_EQ(u.first_round_prompt_tokens, 3);
  EXPECT_EQ(u.last_round_prompt_tokens, 16);
  EXPECT_EQ(u.last_round_context_tokens, 20);
  EXPECT_DOUBLE_EQ(run.result.cost_usd, 0.75);
  EXPECT_THAT(run.result.reasoning, ElementsAre("hmm ok"));
}

// The session is named once, as soon as Pi has written it: when the prompt's user message
// ends, or at the reply's first event when Pi reports no user message; a turn without a
// session names none.
TEST(TurnStreamTest, TheSessionIsNamedOnceWhenPiHoldsThePrompt) {
  const std::string user_start = R"({"type":"message_start","message":{"role":"user","content":[]}})";
  const std::string user_end =
      R"({"type":"message_end","message":{"role":"user","content":[{"type":"text","text":"go"}]}})";
  struct Case {
    std::string name;
    std::vector<std::string> lines;
    std::string session;
    std::vector<std::string> chunks;
  } cases[] = {
      {"user message",
       {user_start, user_end, std::string(kStart), Delta("a"), End("a")},
       "s-1",
       {"session:s-1", "text:a*", "usage:3/2"}},
      {"reply only",
       {std::string(kStart), Delta("a"), End("a"), std::string(kStart), End("b")},
       "s-1",
       {"session:s-1", "text:a*", "usage:3/2", "text:b*", "usage:6/4"}},
      {"no session", {user_start, user_end, std::string(kStart), Delta("a"), End("a")}, "", {"text:a*", "usage:3/2"}},
  };
  for (const Case& c : cases) {
    Played run = Play(c.lines, "", c.session);
    EXPECT_THAT(run.chunks, ElementsAreArray(c.chunks)) << c.name;
  }
}

}  // namespace
}  // namespace platform::pi
