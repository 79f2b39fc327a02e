// Whole turns on the fake app-server: the messages of one turn in order, notifications routed
// to their turn, sub-agent threads claimed with what was held for them, and a child that dies
// mid-turn.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/testing/matchers.h"
#include "platform/codex/testing/turn_fixture.h"

namespace platform::codex {
namespace {

using namespace std::chrono_literals;
using base::json::Value;
using base::testing::ErrorText;
using base::testing::IsOk;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::Member;

class TurnTest : public testing::TurnFixture {};

TEST_F(TurnTest, AWholeTurn) {
  std::vector<std::string> bound;
  std::mutex bound_mu;
  invokers::Request req = AgentRequest("say hi");
  req.mcp_connection = invokers::MCPConnection{"http://127.0.0.1:9/mcp/abc",
                                               [&](std::string_view t, std::string_view u) {
                                                 std::lock_guard<std::mutex> l(bound_mu);
                                                 bound.push_back(std::string(t) + "/" + std::string(u));
                                                 return base::Error();
                                               },
                                               nullptr};
  req.raw_stdout_limit = 1 << 20;
  auto turn = Run(req);
  std::shared_ptr<testing::FakeSession> s = Session();
  ASSERT_TRUE(s);
  Value start = s->Expect("thread/start");
  EXPECT_EQ(Member(*start.Find("params"), "config"),
            R"({"features":{"memories":false},"tools.experimental_request_user_input.enabled":false,)"
            R"("project_doc_max_bytes":0,"mcp_servers":{"tarnwick":{"url":"http://127.0.0.1:9/mcp/abc"}}})");
  s->Reply(start, R"({"thread":{"id":"th-1"}})");
  Value ts = s->Expect("turn/start");
  EXPECT_EQ(Member(*ts.Find("params"), "input"), R"([{"type":"text","text":"say hi"}])");
  // A notification that comes before the reply is kept until the turn id is known.
  s->Notify("item/agentMessage/delta", Params("th-1", "tu-1", R"("itemId":"m1","delta":"Hi")"));
  s->Reply(ts, R"({"turn":{"id":"tu-1"}})");
  s->Notify("item/agentMessage/delta", Params("th-1", "tu-1", R"("itemId":"m1","delta":" there")"));
  s->Notify("item/completed", Params("th-1", "tu-1", R"("item":{"id":"m1","type":"agentMessage","text":"Hi there"})"));
  s->Notify(
      "thread/tokenUsage/updated",
      Params(
          "th-1", "tu-1",
          R"("tokenUsage":{"last":{"inputTokens":5,"outputTokens":2,"totalTokens":7},"total":{"inputTokens":5,"outputTokens":2,"totalTokens":7}})"));
  // Another thread's notification reaches nobody (and is not of a kind that is held).
  s->Notify("item/agentMessage/delta", Params("th-9", "tu-9", R"("itemId":"z","delta":"elsewhere")"));
  Completed(*s, "th-1", "tu-1");
  invokers::Outcome out = turn.get();
  ASSERT_THAT(out.error, IsOk());
  EXPECT_EQ(out.response.text, "Hi there");
  EXPECT_EQ(out.response.session_id, "th-1");
  EXPECT_EQ(out.response.invoker_version, "0.177.3");
  EXPECT_EQ(out.response.usage.input_tokens, 5);
  ASSERT_EQ(out.response.reported_usage.size(), 1u);
  EXPECT_NE(out.response.raw_stdout.find("\"Hi there\""), std::string::npos);
  EXPECT_THAT(chunks.Get(), ElementsAre("session:th-1", "text:^Hi", "text: there",
                                        "usage:in=5 out=2 cr=0 cw=0 win=0 first=5 last=5 ctx=7"));
  EXPECT_THAT(bound, ElementsAre("th-1/tu-1"));
  // An agent's thread stays subscribed for the next turn.
  EXPECT_FALSE(s->Receives("thread/unsubscribe", 50ms));
}

// The app-server is started on the thread of the turn that first needs it; that thread ends
// with the turn, and the child must not go with it.
TEST_F(TurnTest, TheAppServerOutlivesTheTurnAndTheThreadThatStartedIt) {
  auto first = Run(AgentRequest("one"));
  std::shared_ptr<testing::FakeSession> s = Session();
  ASSERT_TRUE(s);
  Open(*s, "th-1", "tu-1");
  Completed(*s, "th-1", "tu-1");
  ASSERT_THAT(first.get().error, IsOk());  // the std::async thread has ended here

  EXPECT_FALSE(s->WaitGone(300ms));
  auto second = Run(AgentRequest("two"));
  Open(*s, "th-2", "tu-2");
  Completed(*s, "th-2", "tu-2");
  EXPECT_THAT(second.get().error, IsOk());
  EXPECT_EQ(fake.Started(), 1);
}

TEST_F(TurnTest, AHelperTurnRunsOnAnEphemeralThreadThatIsLetGo) {
  invokers::Request req = EntityRequest();
  req.session_id = "th-old";  // never resumed for helpers
  auto turn = Run(req);
  std::shared_ptr<testing::FakeSession> s = Session();
  ASSERT_TRUE(s);
  Value start = s->Expect("thread/start");
  EXPECT_EQ(Member(*start.Find("params"), "ephemeral"), "true");
  EXPECT_EQ(Member(*start.Find("params"), "sandbox"), R"("read-only")");
  s->Reply(start, R"({"thread":{"id":"th-h"}})");
  s->Reply(s->Expect("turn/start"), R"({"turn":{"id":"tu-h"}})");
  s->Notify("item/completed", Params("th-h", "tu-h", R"("item":{"id":"m","type":"agentMessage","text":"[]"})"));
  Completed(*s, "th-h", "tu-h");
  Value unsub = s->Expect("thread/unsubscribe");
  EXPECT_EQ(Member(unsub, "params"), R"({"threadId":"th-h"})");
  s->Reply(unsub, "{}");
  invokers::Outcome out = turn.get();
  ASSERT_THAT(out.error, IsOk());
  EXPECT_EQ(out.response.text, "[]");
}

TEST_F(TurnTest, AChildThatDiesMidTurnFailsTheTurnWithItsStandardError) {
  auto turn = Run(AgentRequest());
  std::shared_ptr<testing::FakeSession> s = Session();
  ASSERT_TRUE(s);
  Open(*s, "th-1", "tu-1");
  s->Notify("item/agentMessage/delta", Params("th-1", "tu-1", R"("itemId":"m1","delta":"partial")"));
  ASSERT_TRUE(testing::Eventually([&] { return chunks.Has("text:^partial"); }));
  s->Stderr("thread 'main' panicked\n");
  s->Exit(101);
  invokers::Outcome out = turn.get();
  EXPECT_THAT(out.error, ErrorText("invokers/codex: exit status 101 (stderr: thread 'main' panicked)"));
  EXPECT_EQ(out.response.raw_stderr, "thread 'main' panicked");
  EXPECT_EQ(out.response.text, "partial");

  // The next turn starts a new child.
  auto next = Run(AgentRequest());
  std::shared_ptr<testing::FakeSession> s2 = Session();
  ASSERT_TRUE(s2);
  Open(*s2, "th-2", "tu-2");
  Completed(*s2, "th-2", "tu-2");
  EXPECT_THAT(next.get().error, IsOk());
  EXPECT_EQ(fake.Started(), 2);
}

TEST_F(TurnTest, NotificationsOfASubagentThreadHeldUntilItsParentClaimsIt) {
  auto turn = Run(AgentRequest());
  std::shared_ptr<testing::FakeSession> s = Session();
  ASSERT_TRUE(s);
  Open(*s, "th-1", "tu-1");
  // The child's first notifications come before the parent's item naming it.
  s->Notify("turn/started", Params("c1", "", R"("turn":{"id":"ct1"})"));
  s->Notify("item/started", Params("c1", "ct1", R"("item":{"id":"k1","type":"commandExecution","command":"pwd"})"));
  s->Notify(
      "item/started",
      Params("th-1", "tu-1",
             R"("item":{"id":"spawn1","type":"collabAgentToolCall","tool":"spawnAgent","receiverThreadIds":["c1"]})"));
  s->Notify(
      "item/completed",
      Params("c1", "ct1", R"("item":{"id":"k1","type":"commandExecution","command":"pwd","aggregatedOutput":"/w"})"));
  s->Notify(
      "thread/tokenUsage/updated",
      Params("c1", "ct1",
             R"("tokenUsage":{"last":{"inputTokens":3,"outputTokens":1},"total":{"inputTokens":3,"outputTokens":1}})"));
  Completed(*s, "th-1", "tu-1");  // the parent is done, its child is not
  Completed(*s, "c1", "ct1");
  Value read = s->Expect("thread/read");
  EXPECT_EQ(Member(read, "params"), R"({"threadId":"c1"})");
  s->Reply(read, R"({"thread":{"model":"gpt-mini"}})");
  invokers::Outcome out = turn.get();
  ASSERT_THAT(out.error, IsOk());
  EXPECT_THAT(chunks.Get(), ElementsAre("session:th-1", R"(tool_use:spawn_agent {"agents":["c1"]})",
                                        R"(tool_use:command_execution {"command":"pwd"} <spawn1)",
                                        "tool_result:command_execution /w"));
  ASSERT_EQ(out.response.subagent_usage.size(), 1u);
  EXPECT_EQ(out.response.subagent_usage[0].model, "gpt-mini");
  EXPECT_EQ(out.response.subagent_usage[0].usage.input_tokens, 3);
  EXPECT_FALSE(out.response.subagent_usage[0].cost_included);
}

TEST_F(TurnTest, HeldNotificationsAreBounded) {
  auto turn = Run(AgentRequest());
  std::shared_ptr<testing::FakeSession> s = Session();
  ASSERT_TRUE(s);
  Open(*s, "th-1", "tu-1");
  // Nine unclaimed threads: the oldest one's notifications are dropped.
  std::string receivers;
  for (int i = 1; i <= 10; ++i) {
    std::string t = "x" + std::to_string(i);
    receivers += (i > 1 ? "," : "") + ("\"" + t + "\"");
    std::string command = i == 10 ? std::string(4 << 20, 'c') : "cmd" + std::to_string(i);
    if (i == 10) {
      // A single line over 4 MiB is never held (and pushes nothing out).
      s->Notify("item/started",
                Params(t, "", R"("item":{"id":"k10","type":"commandExecution","command":")" + command + "\"}"));
      continue;
    }
    s->Notify("item/started", Params(t, "",
                                     R"("item":{"id":"k)" + std::to_string(i) +
                                         R"(","type":"commandExecution","command":")" + command + "\"}"));
  }
  s->Notify("item/completed",
            Params("th-1", "tu-1",
                   R"("item":{"id":"in1","type":"collabAgentToolCall","tool":"sendInput","receiverThreadIds":[)" +
                       receivers + "]}"));
  int armed = counting.Armed();
  Completed(*s, "th-1", "tu-1");
  // The input sent to the children keeps the parent open for 2 s.
  ASSERT_TRUE(testing::Eventually([&] { return counting.Armed() > armed; }));
  clock.Advance(2s);
  invokers::Outcome out = turn.get();
  ASSERT_THAT(out.error, IsOk());
  std::vector<std::string> got = chunks.Get();
  // The thread, the item's own use and result, then eight held children.
  ASSERT_EQ(got.size(), 11u);
  EXPECT_EQ(got[0], "session:th-1");
  for (int i = 2; i <= 9; ++i) {
    EXPECT_EQ(got[static_cast<size_t>(i) + 1],
              "tool_use:command_execution {\"command\":\"cmd" + std::to_string(i) + "\"} <in1");
  }
}

}  // namespace
}  // namespace platform::codex
