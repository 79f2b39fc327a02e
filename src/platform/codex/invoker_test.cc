// The adapter: request checks, the turn's time-out and error shaping, and the pool of
// app-servers shared by pinned copies, retired and closed.

#include "platform/codex/invoker.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/testing/matchers.h"
#include "platform/codex/testing/turn_fixture.h"

namespace platform::codex {
namespace {

using namespace std::chrono_literals;
using base::testing::ErrorHasSubstr;
using base::testing::ErrorIs;
using base::testing::ErrorText;
using base::testing::IsOk;
using testing::Eventually;
using ::testing::StartsWith;

class InvokerTest : public testing::TurnFixture {
 protected:
  std::shared_ptr<ServerPool> Pool(KillFunc kill = nullptr) {
    return NewServerPool(PoolConfig{&counting, testing::FakeConfig(fake, &counting).env, std::move(kill)});
  }
  std::shared_ptr<Invoker> Adapter(std::string bin, std::function<base::Duration()> timeout_fn = nullptr,
                                   base::Duration default_timeout = base::Duration(0)) {
    Options o;
    o.bin = std::move(bin);
    o.default_timeout = default_timeout;
    o.timeout_fn = std::move(timeout_fn);
    o.pool = pool;
    o.clock = &counting;
    return std::make_shared<Invoker>(std::move(o));
  }
  std::future<invokers::Outcome> Turn(std::shared_ptr<invokers::Invoker> inv, invokers::Request req,
                                      const base::Context& ctx = base::Context::Background()) {
    return std::async(std::launch::async, [this, inv, req, ctx] {
      auto* s = invokers::Offers<invokers::Streamer>(inv.get());
      return s->InvokeStream(ctx, req, chunks.Handler());
    });
  }
  // Plays one whole, quick turn on `s`.
  void QuickTurn(testing::FakeSession& s, const std::string& thread) {
    Open(s, thread, "tu");
    Completed(s, thread, "tu");
  }

  std::shared_ptr<ServerPool> pool = Pool();
};

TEST_F(InvokerTest, RequestsAreCheckedBeforeAnythingStarts) {
  // An executable that does not exist: a request that passes the checks fails to start it.
  std::shared_ptr<Invoker> inv = Adapter("/nonexistent/codex");
  invokers::MCPConnection no_url{"", [](std::string_view, std::string_view) { return base::Error(); }, nullptr};
  invokers::MCPConnection no_bind{"http://127.0.0.1:1/mcp/x", nullptr, nullptr};
  struct Case {
    std::string name;
    std::function<void(invokers::Request&)> edit;
    std::string want;
  } cases[] = {
      {"empty model and prompt", [](invokers::Request& r) { r.model.clear(), r.prompt.clear(); },
       "invokers/codex: empty Model"},
      {"empty prompt", [](invokers::Request& r) { r.prompt.clear(); }, "invokers/codex: empty Prompt"},
      {"assistant without URL", [&](invokers::Request& r) { r.role = "assistant", r.mcp_connection = no_url; },
       "invokers/codex: incomplete MCP connection binding"},
      {"agent without BindTurn", [&](invokers::Request& r) { r.mcp_connection = no_bind; },
       "invokers/codex: incomplete MCP connection binding"},
      {"unknown permission mode", [](invokers::Request& r) { r.permission_mode = "yolo"; },
       "invokers/codex: unknown permission mode \"yolo\""},
      {"entity without URL", [&](invokers::Request& r) { r.role = "entity", r.mcp_connection = no_url; },
       "invokers/codex: start app-server: "},
      {"entity with any mode", [](invokers::Request& r) { r.role = "entity", r.permission_mode = "yolo"; },
       "invokers/codex: start app-server: "},
      {"empty mode is full access", [](invokers::Request& r) { r.permission_mode.clear(); },
       "invokers/codex: start app-server: "},
  };
  for (const Case& c : cases) {
    invokers::Request req = AgentRequest();
    c.edit(req);
    invokers::Outcome out = inv->Invoke(base::Context::Background(), req);
    EXPECT_THAT(out.error.Message(), StartsWith(c.want)) << c.name;
  }
}

TEST_F(InvokerTest, ATurnWithoutTimeOutRunsPastEveryLimitButItsOwn) {
  // The request's zero, the callback's zero: no limit, whatever the default says.
  std::shared_ptr<Invoker> inv = Adapter(
      fake.binary(), [] { return base::Duration(0); }, 1h);
  auto turn = Turn(inv, AgentRequest());
  std::shared_ptr<testing::FakeSession> s = Session();
  ASSERT_TRUE(s);
  Open(*s, "th-1", "tu-1");
  s->Notify("item/agentMessage/delta", Params("th-1", "tu-1", R"("itemId":"m","delta":".")"));
  ASSERT_TRUE(Eventually([&] { return chunks.Has("text:^."); }));  // running, no write under way
  clock.Advance(3h);
  EXPECT_EQ(turn.wait_for(50ms), std::future_status::timeout);
  Completed(*s, "th-1", "tu-1");
  EXPECT_THAT(turn.get().error, IsOk());
}

TEST_F(InvokerTest, ATurnPastItsTimeOut) {
  std::shared_ptr<Invoker> inv = Adapter(fake.binary(), [] { return base::Duration(10min); });
  auto turn = Turn(inv, AgentRequest());
  std::shared_ptr<testing::FakeSession> s = Session();
  ASSERT_TRUE(s);
  Open(*s, "th-1", "tu-1");
  s->Notify("item/agentMessage/delta", Params("th-1", "tu-1", R"("itemId":"m","delta":"so far")"));
  ASSERT_TRUE(Eventually([&] { return chunks.Has("text:^so far"); }));
  clock.Advance(10min);
  s->Reply(s->Expect("turn/interrupt"), "{}");
  Completed(*s, "th-1", "tu-1", "interrupted");
  invokers::Outcome out = turn.get();
  EXPECT_THAT(out.error, ErrorIs(&base::kErrDeadlineExceeded));
  EXPECT_THAT(out.error, ErrorText("invokers/codex: timed out after 10m0s: context deadline exceeded\n"
                                   "context deadline exceeded"));
  EXPECT_GE(out.response.latency, base::Duration(10min));
  EXPECT_EQ(out.response.text, "so far");
}

TEST_F(InvokerTest, TheCallersOwnDeadlineIsReportedAsATimeOut) {
  std::shared_ptr<Invoker> inv = Adapter(fake.binary());
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 1min, counting);
  auto turn = Turn(inv, AgentRequest(), ctx);
  std::shared_ptr<testing::FakeSession> s = Session();
  ASSERT_TRUE(s);
  Open(*s, "th-1", "tu-1");
  s->Notify("item/agentMessage/delta", Params("th-1", "tu-1", R"("itemId":"m","delta":".")"));
  ASSERT_TRUE(Eventually([&] { return chunks.Has("text:^."); }));
  clock.Advance(1min);
  s->Reply(s->Expect("turn/interrupt"), "{}");
  Completed(*s, "th-1", "tu-1", "interrupted");
  EXPECT_THAT(turn.get().error.Message(), StartsWith("invokers/codex: timed out after 0s: context deadline exceeded"));
  cancel();
}

TEST_F(InvokerTest, ACancelledTurnKeepsItsOwnCancellationError) {
  std::shared_ptr<Invoker> inv = Adapter(fake.binary());
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto turn = Turn(inv, AgentRequest(), ctx);
  std::shared_ptr<testing::FakeSession> s = Session();
  ASSERT_TRUE(s);
  Open(*s, "th-1", "tu-1");
  s->Notify("item/agentMessage/delta", Params("th-1", "tu-1", R"("itemId":"m","delta":".")"));
  ASSERT_TRUE(Eventually([&] { return chunks.Has("text:^."); }));
  cancel();
  s->Reply(s->Expect("turn/interrupt"), "{}");
  Completed(*s, "th-1", "tu-1", "interrupted");
  EXPECT_THAT(turn.get().error, ErrorText("context canceled"));
}

TEST_F(InvokerTest, PinnedCopiesShareOneChildUntilItIsRetired) {
  std::shared_ptr<Invoker> base_inv = Adapter("codex");
  std::shared_ptr<invokers::Invoker> a = base_inv->WithExecutable(fake.binary());
  std::shared_ptr<invokers::Invoker> b = base_inv->WithExecutable(fake.binary());
  auto first = Turn(a, AgentRequest());
  std::shared_ptr<testing::FakeSession> s = Session();
  ASSERT_TRUE(s);
  QuickTurn(*s, "th-a");
  EXPECT_THAT(first.get().error, IsOk());
  auto second = Turn(b, AgentRequest());
  QuickTurn(*s, "th-b");
  EXPECT_THAT(second.get().error, IsOk());
  EXPECT_EQ(fake.Started(), 1);

  auto* retirer = invokers::Offers<invokers::ExecutableRetirer>(b.get());
  ASSERT_NE(retirer, nullptr);
  EXPECT_THAT(retirer->RetireExecutable("/no/such/entry"), IsOk());
  EXPECT_EQ(fake.Started(), 1);
  EXPECT_THAT(retirer->RetireExecutable(fake.binary()), IsOk());
  EXPECT_TRUE(s->WaitGone());

  auto third = Turn(a, AgentRequest());
  std::shared_ptr<testing::FakeSession> s2 = Session();
  ASSERT_TRUE(s2);
  QuickTurn(*s2, "th-c");
  EXPECT_THAT(third.get().error, IsOk());
  EXPECT_EQ(fake.Started(), 2);

  // Close stops every child; a later turn makes a new entry.
  EXPECT_THAT(base_inv->Close(), IsOk());
  EXPECT_TRUE(s2->WaitGone());
  EXPECT_THAT(base_inv->Close(), IsOk());
}

TEST_F(InvokerTest, AFailedRetirementKeepsTheEntry) {
  pool = Pool([](base::process::Child&, int) { return base::Error::New("kill refused"); });
  std::shared_ptr<Invoker> inv = Adapter(fake.binary());
  auto turn = Turn(inv, AgentRequest());
  std::shared_ptr<testing::FakeSession> s = Session();
  ASSERT_TRUE(s);
  QuickTurn(*s, "th-1");
  EXPECT_THAT(turn.get().error, IsOk());
  s->HoldOnStdinEnd();
  std::shared_ptr<AppServer> before = pool->Server(fake.binary(), false);
  int armed = counting.Armed();
  auto retired = std::async(std::launch::async, [&] { return inv->RetireExecutable(fake.binary()); });
  for (int i = 1; i <= 2; ++i) {  // the wait after SIGTERM, then the one after SIGKILL
    ASSERT_TRUE(Eventually([&] { return counting.Armed() >= armed + i; }));
    clock.Advance(5s);
  }
  base::Error err = retired.get();
  EXPECT_THAT(err, ErrorHasSubstr("invokers/codex: retire \"" + fake.binary() + "\": kill refused"));
  EXPECT_THAT(err, ErrorHasSubstr("invokers/codex: app-server did not exit"));
  EXPECT_EQ(pool->Server(fake.binary(), false), before);
}

TEST(InvokerBasicsTest, NamesAndCapabilities) {
  Invoker inv(Options{});
  EXPECT_EQ(inv.Name(), "codex");
  EXPECT_TRUE(inv.SupportsAgentRole());
  EXPECT_EQ(inv.CLIInfo().display_name, "Codex");
  EXPECT_EQ(inv.CLIInfo().npm_package, "@openai/codex");
  EXPECT_THAT(inv.Close(), IsOk());  // no pool yet
  EXPECT_THAT(inv.RetireExecutable("/x"), IsOk());
  std::shared_ptr<invokers::Invoker> as_invoker = std::make_shared<Invoker>(Options{});
  EXPECT_NE(invokers::Offers<invokers::ProviderAuthenticator>(as_invoker), nullptr);
  EXPECT_NE(invokers::Offers<invokers::AuthenticationProber>(as_invoker), nullptr);
  EXPECT_EQ(invokers::Offers<invokers::SignInCommander>(as_invoker), nullptr);
}

}  // namespace
}  // namespace platform::codex
