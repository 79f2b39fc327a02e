// The entity pipeline with the real Claude Code CLI (tools/npm) against a scripted Messages API
// server on 127.0.0.1, inside a loopback-only network namespace, over the composition below the
// window: the Agent's reply calls add_signal on the tool host, and once the Turn is over for the
// user the Agent's entity helper (the same CLI in its "entity" role) names what the Signal
// mentions. The Turn keeps its admission until the helper has answered and the names are stored.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "app/tests/testing/chat_world.h"
#include "app/tests/testing/real_chat_world.h"
#include "base/testing/matchers.h"
#include "base/testing/wait.h"
#include "domain/memory/public/store.h"
#include "platform/claude/testing/messages_server.h"
#include "platform/claude/testing/real_claude.h"

namespace app {
namespace {

using base::testing::IsOk;
using base::testing::ScopedEnv;
using platform::claude::testing::MessagesServer;
using platform::claude::testing::ReceivedRequest;
using platform::claude::testing::Reply;
using ::testing::HasSubstr;

// A real claude Turn and the entity helper after it may take a while.
constexpr std::chrono::seconds kRealTurnLimit{60};

// The first "[id:...]" tag of the Signals section of the helper's prompt.
std::string FirstSignalID(const std::string& prompt) {
  size_t section = prompt.find("## Signals");
  size_t at = prompt.find("[id:", section == std::string::npos ? 0 : section);
  if (at == std::string::npos) return "";
  at += 4;
  return prompt.substr(at, prompt.find(']', at) - at);
}

TEST(EntitiesRealClaudeTest, AnAddedSignalIsNamedAfterTheTurnWhileTheTurnKeepsItsAdmission) {
  if (auto why = platform::claude::testing::SkipReason()) GTEST_SKIP() << *why;
  base::testing::TempDir tmp;
  std::string home = tmp.Join("home");
  std::string user_home = tmp.Join("user");
  ScopedEnv user_home_env("HOME", user_home.c_str());
  ScopedEnv tmpdir_env("TMPDIR", tmp.path().c_str());
  std::unique_ptr<MessagesServer> server = MUST(MessagesServer::Start());
  std::atomic<bool> helper_asked{false}, helper_go{false};
  std::string signal_id;
  std::mutex mu;
  server->SetResponder([&](const ReceivedRequest& r) {
    std::string text = r.LastUserText();
    if (text.find("Give lookup keys") != std::string::npos) {
      std::string id = FirstSignalID(text);
      {
        std::lock_guard lock(mu);
        signal_id = id;
      }
      // The helper's answer waits until the test has looked at the finished Turn.
      return Reply().Text("{\"" + id + "\":[\"Ada Park\",\"Ada\",\"Park\",\"Oslo\"]}").PauseAfter(1, [&] {
        helper_asked.store(true);
        base::testing::Eventually([&] { return helper_go.load(); }, kRealTurnLimit);
      });
    }
    std::vector<platform::claude::testing::ToolResult> results = r.ToolResults();
    if (!results.empty() && results.back().tool_use_id == "toolu_signal") return Reply().Text("Noted.");
    if (text.find("I met Ada Park in Oslo") != std::string::npos) {
      return Reply().ToolUse("toolu_signal", "mcp__tarnwick__add_signal", R"({"body":"Met Ada Park in Oslo"})");
    }
    return Reply().Text("ok");  // the CLI's own side requests
  });

  testing::EventRecorder events;
  testing::RealChatWorld world(home, user_home, server->BaseURL(), events.Emitter());
  platform::webapp::runtime::Service bound = domain::conversation::ui::ChatBinding().For(*world.chat);
  ASSERT_THAT(world.chat->ServiceStartup(base::Context::Background()), IsOk());
  auto call = [&](std::string_view method, const std::string& request) -> base::Result<base::json::Value> {
    base::json::Value args = MUST(base::json::Parse("[" + request + "]"));
    for (auto& [name, fn] : bound.methods)
      if (name == method) return fn(base::Context::Background(), args);
    return base::Error::New("no method");
  };
  ASSERT_THAT(call("SendMessage", R"({"profileId":"default","agentId":"main","stream":"","body":)"
                                  R"("Remember: I met Ada Park in Oslo.","clientNonce":"n-1"})"),
              IsOk());

  // The Turn is over for the user: its reply is out and the stream takes the next message.
  std::vector<std::string> done = events.WaitFor("chat:turn-completed");
  ASSERT_EQ(done.size(), 1u) << ::testing::PrintToString(events.Names());
  base::json::Value completed = MUST(base::json::Parse(done[0]));
  EXPECT_EQ(completed.Find("agentReplyClean")->as_string(), "Noted.");
  std::string turn = completed.Find("turnId")->as_string();
  ASSERT_TRUE(base::testing::Eventually([&] { return helper_asked.load(); }, kRealTurnLimit))
      << "the entity helper was not asked";

  // Meanwhile the Turn still holds the Agent's work admission and counts as running.
  std::shared_ptr<ProfileRuntime> profile = MUST(world.set->Ensure("default"));
  domain::agents::runtime::Runtime& agents = profile->agent_runtime();
  EXPECT_EQ(agents.Status("main").in_flight, 1);
  base::Result<base::json::Value> state =
      call("GetChatStreamState", R"({"profileId":"default","agentId":"main","stream":""})");
  ASSERT_THAT(state, IsOk());
  EXPECT_FALSE(state->Find("inFlight")->as_bool());
  ASSERT_NE(state->Find("runningTurns"), nullptr);
  ASSERT_EQ(state->Find("runningTurns")->as_array().size(), 1u);
  EXPECT_EQ(state->Find("runningTurns")->as_array()[0].Find("turnId")->as_string(), turn);
  auto recorded = [&](std::string_view kind) {
    std::vector<domain::eventlog::Event> out;
    for (const auto& e : world.records.All())
      if (e.kind == kind && e.turn_id == turn) out.push_back(e);
    return out;
  };
  EXPECT_EQ(recorded("entities.requested").size(), 1u);
  EXPECT_TRUE(recorded("entities.result").empty());
  EXPECT_TRUE(recorded("turn.completed").empty());

  helper_go.store(true);
  std::vector<domain::eventlog::Event> results = world.records.WaitFor("entities.result");
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].turn_id, turn);
  EXPECT_THAT(results[0].data.text, HasSubstr("\"resolved_count\":1"));
  EXPECT_THAT(results[0].data.text, ::testing::Not(HasSubstr("error")));
  std::vector<domain::eventlog::Event> requested = world.records.WaitFor("entities.requested");
  ASSERT_EQ(requested.size(), 1u);
  std::string id;
  {
    std::lock_guard lock(mu);
    id = signal_id;
  }
  ASSERT_FALSE(id.empty());
  EXPECT_EQ(requested[0].data.text, "{\"item_count\":1,\"fact_ids\":[\"" + id + "\"]}");
  EXPECT_EQ(requested[0].turn_id, turn);

  // The helper's provider call files under the request, and the Turn's completion comes last.
  std::vector<std::string> kinds;
  std::string helper_parent;
  for (const auto& e : world.records.All()) {
    if (e.turn_id != turn) continue;
    kinds.push_back(e.kind);
    if (e.kind == "invoker.request" && !e.parent_id.empty()) helper_parent = e.parent_id;
  }
  EXPECT_EQ(helper_parent, requested[0].id) << ::testing::PrintToString(kinds);
  ASSERT_TRUE(base::testing::Eventually([&] { return agents.Status("main").in_flight == 0; }, kRealTurnLimit));
  EXPECT_EQ(recorded("turn.completed").size(), 1u);
  kinds.clear();
  for (const auto& e : world.records.All())
    if (e.turn_id == turn) kinds.push_back(e.kind);
  ASSERT_FALSE(kinds.empty());
  EXPECT_EQ(kinds.back(), "turn.completed");

  // The names are stored with the Signal.
  std::shared_ptr<domain::memory::Store> store = MUST(agents.SharedMemoryStore("main"));
  domain::memory::SearchPage found = MUST(store->SearchSignals({.entity = "ada park"}));
  ASSERT_EQ(found.signals.size(), 1u);
  EXPECT_EQ(found.signals[0].id, id);
  EXPECT_EQ(found.signals[0].body, "Met Ada Park in Oslo");
  state = call("GetChatStreamState", R"({"profileId":"default","agentId":"main","stream":""})");
  ASSERT_THAT(state, IsOk());
  const base::json::Value* running = state->Find("runningTurns");
  EXPECT_TRUE(running == nullptr || running->is_null() || running->as_array().empty());
}

}  // namespace
}  // namespace app
