// The provider invokers as the composition root makes them, and a real Claude Code turn
// recorded through the event log, offline against the scripted Messages API server.

#include "app/invokers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>

#include "base/testing/matchers.h"
#include "base/testing/temp_dir.h"
#include "domain/eventlog/public/event.h"
#include "domain/eventlog/public/log.h"
#include "domain/eventlog/public/logged.h"
#include "platform/claude/invoker.h"
#include "platform/claude/testing/messages_server.h"
#include "platform/claude/testing/real_claude.h"

namespace app {
namespace {

namespace inv = platform::invokers;
namespace eventlog = domain::eventlog;
using base::testing::IsOk;
using platform::claude::testing::MessagesServer;
using platform::claude::testing::Reply;
using ::testing::Contains;
using ::testing::ElementsAre;
using namespace std::chrono_literals;

// Both getters capture their locals by reference, so the test can change a setting after the
// invokers are built and see whether the adapter picks it up.
TEST(NewInvokersTest, RegistersClaudeCodeWithTheSettings) {
  base::Duration timeout = 3min;
  bool connectors = true;
  Invokers invokers = NewInvokers([&] { return timeout; }, [&] { return connectors; });
  // ElementsAre compares order as well as content, so adding, removing or reordering a provider
  // fails here.
  EXPECT_THAT(invokers.registry->Names(), ElementsAre("codex", "claude", "pi"));
  std::shared_ptr<inv::Invoker> claude = invokers.registry->ByName("claude");
  ASSERT_NE(claude, nullptr);
  EXPECT_NE(inv::Offers<inv::Streamer>(claude), nullptr);
  EXPECT_NE(inv::Offers<inv::SetupPlanner>(claude), nullptr);
  EXPECT_NE(inv::Offers<inv::AuthenticationProber>(claude), nullptr);
  EXPECT_NE(inv::Offers<inv::SignInCommander>(claude), nullptr);
  // The registry hands out the general Invoker interface; options() needs the concrete adapter.
  // The raw pointer is good only while the shared pointer claude is held.
  const auto* adapter = dynamic_cast<const platform::claude::Invoker*>(claude.get());
  ASSERT_NE(adapter, nullptr);
  EXPECT_EQ(adapter->options().bin, "claude");
  // The getters are read at every turn, so a settings change reaches the next one.
  timeout = 7min;
  connectors = false;
  EXPECT_EQ(adapter->options().timeout_fn(), 7min);
  EXPECT_FALSE(adapter->options().connectors_enabled_fn());
}

// Two turns run in one session against scripted replies while a subscriber collects what the log
// emits. The collected events are compared only after both turns have ended.
TEST(ClaudeThroughTheEventLogTest, StreamedAndResumedTurnsAreRecorded) {
  if (std::optional<std::string> why = platform::claude::testing::SkipReason()) GTEST_SKIP() << *why;
  std::unique_ptr<MessagesServer> server = MUST(MessagesServer::Start());
  base::testing::TempDir dir;
  std::filesystem::create_directories(dir.Join("user"));
  // The adapter's children get the login-shell environment, which starts from ours.
  std::vector<std::unique_ptr<base::testing::ScopedEnv>> env;
  // Kept in a vector that lives to the end of the test, so the variables set in the loop's scope
  // outlast it and are still there when the turns run.
  env.push_back(std::make_unique<base::testing::ScopedEnv>("TARNWICK_HOME", dir.Join("home").c_str()));
  for (const std::string& entry : platform::claude::testing::OfflineEnv(server->BaseURL(), dir.Join("user"))) {
    // Splits at the first equals sign only, so "A=b=c" gives the name "A" and the value "b=c".
    size_t eq = entry.find('=');
    if (entry.starts_with("PATH=")) continue;
    env.push_back(std::make_unique<base::testing::ScopedEnv>(entry.substr(0, eq), entry.substr(eq + 1).c_str()));
  }

  Invokers invokers = NewInvokers([] { return 2min; }, [] { return false; });
  // Provider setup pins the adapter to one installation before turns run.
  std::shared_ptr<inv::Invoker> claude = inv::Offers<inv::ExecutablePinner>(invokers.registry->ByName("claude"))
                                             ->WithExecutable(*platform::claude::testing::PinnedClaude());
  // Declared after dir, so the log is destroyed before the directory it is stored in.
  std::unique_ptr<eventlog::Log> log = MUST(eventlog::Log::Open(dir.Join("events")));
  std::mutex mu;
  std::vector<eventlog::Event> events;
  auto unsubscribe = log->Subscribe([&](const eventlog::Event& e) {
    // The lock covers events delivered from a thread other than the test's.
    std::lock_guard<std::mutex> lock(mu);
    events.push_back(e);
  });

  eventlog::Context turn;
  turn.agent_id = "main";
  turn.turn_id = "trn-0123456789abcdef";
  inv::Request req;
  req.provider = "anthropic";
  req.role = "agent";
  req.model = "claude-sonnet-4-5";
  req.prompt = "Say hello";
  req.working_dir = dir.path();
  req.permission_mode = "default";

  // Queued before the turn starts, because the request arrives while LoggedStream is running. The
  // text comes in two pieces to show that the chunks and the final response both join to the same
  // sentence.
  server->Push(Reply().Text({"Hello ", "from the log"}));
  std::string streamed;
  eventlog::Recorded first = eventlog::LoggedStream(
      base::Context::Background(), log.get(), *claude,
      [&](const inv::StreamChunk& c) {
        if (c.kind == "text") streamed += c.text;
      },
      turn, req);
  ASSERT_THAT(first.error, IsOk()) << first.response.raw_stderr;
  EXPECT_EQ(first.response.text, "Hello from the log");
  EXPECT_EQ(streamed, "Hello from the log");

  server->Push(Reply().Text("Hello again"));
  req.prompt = "Again";
  // Passing the first turn's session id makes this a resumed turn; the check below expects the
  // same id back.
  req.session_id = first.response.session_id;
  eventlog::Recorded second =
      eventlog::LoggedStream(base::Context::Background(), log.get(), *claude, nullptr, turn, req);
  ASSERT_THAT(second.error, IsOk()) << second.response.raw_stderr;
  EXPECT_EQ(second.response.text, "Hello again");
  EXPECT_EQ(second.response.session_id, first.response.session_id);
  // The callback refers to mu and events, which are destroyed before log, so it is detached here.
  // From this point events is read without the lock.
  unsubscribe();

  std::vector<std::string> kinds;
  for (const eventlog::Event& e : events) {
    kinds.push_back(e.kind);
    EXPECT_EQ(e.turn_id, turn.turn_id);
    if (e.kind == "agent.message") {
      EXPECT_TRUE(e.parent_id == first.request_id || e.parent_id == second.request_id) << e.parent_id;
    }
  }
  // Three events a turn: the two streamed pieces of the first reply make one agent.message.
  // Indexes 2 and 5 below are therefore the two responses.
  EXPECT_THAT(kinds, ElementsAre("invoker.request", "agent.message", "invoker.response", "invoker.request",
                                 "agent.message", "invoker.response"));
  EXPECT_THAT(events[2].data.text, ::testing::HasSubstr(R"("invoker":"claude")"));
  EXPECT_THAT(events[5].data.text, ::testing::HasSubstr(first.response.session_id));
}

}  // namespace
}  // namespace app
