#include "domain/eventlog/public/event.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <set>

#include "base/testing/matchers.h"

namespace domain::eventlog {
namespace {

using base::json::RawMessage;

TEST(EventTest, LineHasEveryMemberInStoredOrder) {
  Event ev{.ts = 1735689600123,
           .id = "ev-abcdefgh23",
           .kind = "turn.started",
           .profile_id = "p",
           .agent_id = "a",
           .stream = "s",
           .turn_id = "t",
           .task_id = "k",
           .task_run_id = "r",
           .task_run_origin = "o",
           .chat_notification_kind = "nk",
           .chat_notification_id = "ni",
           .chat_notification_target = "nt",
           .trace_id = "tr",
           .parent_id = "pa",
           .data = RawMessage{R"({"x": 1})"}};
  const std::string want =
      R"({"ts":1735689600123,"id":"ev-abcdefgh23","kind":"turn.started","profile_id":"p","agent_id":"a",)"
      R"("stream":"s","turn_id":"t","task_id":"k","task_run_id":"r","task_run_origin":"o",)"
      R"("chat_notification_kind":"nk","chat_notification_id":"ni","chat_notification_target":"nt",)"
      R"("trace_id":"tr","parent_id":"pa","data":{"x":1}})";
  std::string line = MUST(EncodeEventLine(ev));
  EXPECT_EQ(line, want);
  Event back = MUST(ParseEventLine(line));
  ev.data.text = R"({"x":1})";
  EXPECT_EQ(back, ev);
  EXPECT_EQ(ContextOf(back).parent_id, "pa");
  EXPECT_EQ(ContextOf(back).chat_notification_target, "nt");
}

TEST(EventTest, EmptyContextMembersAreLeftOut) {
  Event ev{.ts = 5, .id = "ev-aaaaaaaaaa", .kind = "k", .turn_id = "t1"};
  EXPECT_EQ(MUST(EncodeEventLine(ev)), R"({"ts":5,"id":"ev-aaaaaaaaaa","kind":"k","turn_id":"t1","data":null})");
}

TEST(EventTest, DataRecordsKeepTheirStoredForm) {
  struct Case {
    std::string name;
    std::function<std::string()> encode;
    std::string want;
  };
  auto enc = [](auto v) { return [v] { return MUST(base::json::Marshal(v)); }; };
  const Case cases[] = {
      {"request, empty", enc(InvokerRequestData{}),
       R"({"role":"","invoker":"","model":"","system_prompt":"","prompt":""})"},
      {"request, full",
       enc(InvokerRequestData{"anthropic", "agent", "claude", "m", "sys", "hi", "s1", true, "{}", "high", "fast"}),
       R"({"provider":"anthropic","role":"agent","invoker":"claude","model":"m","system_prompt":"sys",)"
       R"("prompt":"hi","session_id":"s1","resume":true,"output_schema":"{}","effort":"high",)"
       R"("service_tier":"fast"})"},
      {"response, empty", enc(InvokerResponseData{}), R"({"role":"","invoker":"","model":"","text":""})"},
      {"response, reported zero cost and usage",
       enc(InvokerResponseData{
           .available_tools = {"Read"},
           .role = "agent",
           .text = "ok",
           .input_tokens = 3,
           .last_round_context_tokens = 9,
           .cost_usd = 0.25,
           .cost_reported = true,
           .reported_cost_usd = 0.0,
           .reported_usage = {RawMessage{R"({"a":1})"}},
           .latency_ms = 12,
           .subagent_usage = {SubagentUsageData{.model = "m2", .output_tokens = 4, .cost_included = true}},
           .raw_stderr = "warn",
           .raw_stderr_len = 4,
           .error = "boom"}),
       R"({"available_tools":["Read"],"role":"agent","invoker":"","model":"","text":"ok","input_tokens":3,)"
       R"("last_round_context_tokens":9,"cost_usd":0.25,"cost_reported":true,"reported_cost_usd":0,)"
       R"("reported_usage":[{"a":1}],"latency_ms":12,"subagent_usage":[{"model":"m2","output_tokens":4,)"
       R"("cost_included":true}],"raw_stderr":"warn","raw_stderr_len":4,"error":"boom"})"},
      {"reasoning", enc(AgentReasoningData{}), R"({"text":""})"},
      {"message", enc(AgentMessageData{"hi"}), R"({"text":"hi"})"},
      {"tool use, empty", enc(AgentToolUseData{}), R"({"name":""})"},
      {"tool use, full", enc(AgentToolUseData{"t1", "Read", RawMessage{R"({"p": "a"})"}, "t0"}),
       R"({"id":"t1","name":"Read","input":{"p":"a"},"parent_tool_id":"t0"})"},
      {"tool result", enc(AgentToolResultData{"t1", "Read", "out", true}),
       R"({"id":"t1","name":"Read","output":"out","is_error":true})"},
      {"permission", enc(AgentPermissionData{"t1", "denied", "", ""}), R"({"id":"t1","decision":"denied"})"},
      {"mcp request", enc(MCPToolRequestData{"list_agents", {}}), R"({"tool":"list_agents"})"},
      {"mcp response", enc(MCPToolResponseData{"t", "x", RawMessage{"[1]"}, 7, "e"}),
       R"({"tool":"t","text":"x","result":[1],"latency_ms":7,"error":"e"})"},
      {"turn started", enc(TurnStartedData{"chat", "hi", 0, ""}),
       R"({"source":"chat","user_message":"hi","user_ts":0})"},
      {"turn completed", enc(TurnCompletedData{"r", 1, 0, 0, ""}),
       R"({"agent_reply":"r","agent_ts":1,"facts_captured":0})"},
      {"transcript", enc(TranscriptAppendedData{}), R"({"speaker":"","ts":0,"day_path":"","body_len":0})"},
      {"entities requested", enc(EntitiesRequestedData{2, {"f1"}}), R"({"item_count":2,"fact_ids":["f1"]})"},
      {"entities result", enc(EntitiesResultData{}), R"({"resolved_count":0})"},
      {"task run started", enc(TaskRunStartedData{"running", "", ""}), R"({"status":"running"})"},
      {"task run completed", enc(TaskRunCompletedData{"ok", 5, "", 9}),
       R"({"status":"ok","latency_ms":5,"response_len":9})"},
      {"capture result", enc(CaptureResultData{}), R"({"raw_response":"","parsed_count":0,"dropped_count":0})"},
      {"fact appended", enc(SignalAppendedData{"f", "b", {}, {"s"}, "d"}),
       R"({"fact_id":"f","body":"b","sources":["s"],"day_path":"d"})"},
      {"fact deduped", enc(SignalDedupedData{"f", "b", 9}), R"({"matching_fact_id":"f","body":"b","window_ms":9})"},
      {"search fts", enc(SearchFTSData{"m", {SearchFTSHit{1, "a.md", "", 0.5, "p"}}}),
       R"({"match":"m","hits":[{"chunk_id":1,"file_rel":"a.md","score":0.5,"preview":"p"}]})"},
      {"search rerank", enc(SearchRerankData{{1, 2}, {2}, "", true}),
       R"({"candidate_ids":[1,2],"picked_ids":[2],"rerank_disagreement":true})"},
      {"search expand", enc(SearchExpandData{}), R"({"query":"","expanded_raw":"","match":""})"},
      {"service activity", enc(ServiceActivity{}), R"({"id":"","profile_id":"","agent_id":"","name":"","actions":[]})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.encode(), c.want);
  }
}

TEST(EventTest, ResponseDataReadsBack) {
  InvokerResponseData d{.role = "agent", .text = "t", .reported_cost_usd = 0.0, .raw_stdout = "x", .raw_stdout_len = 1};
  InvokerResponseData back = MUST(base::json::UnmarshalAs<InvokerResponseData>(MUST(base::json::Marshal(d))));
  EXPECT_EQ(back.reported_cost_usd, std::optional<double>(0.0));
  EXPECT_EQ(back.raw_stdout, "x");
  EXPECT_EQ(back.raw_stdout_len, 1);
}

TEST(EventTest, IdsHaveTheirFormAndAreIndependent) {
  std::set<std::string> seen;
  for (int i = 0; i < 500; ++i) {
    std::string id = MUST(NewEventID());
    ASSERT_EQ(id.size(), 13u);
    ASSERT_EQ(id.substr(0, 3), "ev-");
    for (char c : id.substr(3)) ASSERT_TRUE((c >= 'a' && c <= 'z') || (c >= '2' && c <= '7')) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 500u);
}

}  // namespace
}  // namespace domain::eventlog
