// The Pi adapter as the composition root registers it, running whole turns on the fake pi
// through the event log's recording wrapper.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/invokers.h"
#include "base/result.h"
#include "base/testing/matchers.h"
#include "base/testing/missing_tool.h"
#include "base/testing/temp_dir.h"
#include "domain/eventlog/public/event.h"
#include "domain/eventlog/public/log.h"
#include "domain/eventlog/public/logged.h"
#include "platform/invokers/contract.h"
#include "platform/pi/pi_test_support.h"

namespace app {
namespace {

namespace inv = platform::invokers;
namespace pitest = platform::pi::testing;
using base::testing::IsOk;
using base::testing::ScopedEnv;
using base::testing::TempDir;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// Looks up the registered adapter named pi, then drives two scripted turns through LoggedStream
// and compares what the caller gets back with what the event log recorded. The fixture opens a log
// in a temporary folder and subscribes to it before any turn runs, so the collected events cover
// the whole turn. Each turn pins the adapter to a fake executable, sends a request carrying this
// URL, and then checks the response and the order of event kinds.
constexpr std::string_view kURL = "http://127.0.0.1:4711/mcp/00112233445566778899aabbccddeeff";

TEST(PiInvokerRegistrationTest, PiIsRegisteredLast) {
  Invokers invokers = NewInvokers([] { return base::Duration(0); }, [] { return false; });
  std::vector<std::string> names = invokers.registry->Names();
  // Calling back() on an empty vector is undefined, so an empty registry has to end the test here.
  ASSERT_FALSE(names.empty());
  EXPECT_EQ(names.back(), "pi");
  std::shared_ptr<inv::Invoker> pi = invokers.registry->ByName("pi");
  ASSERT_NE(pi, nullptr);
  EXPECT_NE(inv::Offers<inv::Streamer>(pi), nullptr);
  EXPECT_NE(inv::Offers<inv::ExecutablePinner>(pi), nullptr);
  invokers.close();
}

class PiTurnTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip here leaves SetUp at once and the test body does not run, but TearDown still does,
    // with the log, the subscription and the invokers unset.
    if (pitest::NodeBinary().empty()) GTEST_SKIP() << base::testing::MissingTool("node is not installed");
    log_ = MUST(domain::eventlog::Log::Open(events_.path()));
    unsubscribe_ = log_->Subscribe([this](const domain::eventlog::Event& ev) { events_seen_.push_back(ev); });
    invokers_ = NewInvokers([] { return base::Duration(0); }, [] { return false; });
  }
  void TearDown() override {
    // The subscriber writes into events_seen_ through this, so it is detached before the members
    // are destroyed. The check covers a skipped SetUp, where the function is still empty.
    if (unsubscribe_) unsubscribe_();
    if (invokers_.close) invokers_.close();
  }
  // The registered adapter, pinned to the fake the way provider setup pins an installation.
  std::shared_ptr<inv::Invoker> Pinned(const pitest::FakePi& fake) {
    // The turn must run on the invoker returned here, as that is the one given the fake's path.
    return inv::Offers<inv::ExecutablePinner>(invokers_.registry->ByName("pi"))->WithExecutable(fake.path());
  }
  inv::Request Request(std::string_view role) {
    inv::Request req;
    req.provider = "openrouter";
    req.role = std::string(role);
    req.model = "fake/model";
    req.prompt = "list the agents";
    req.system_prompt = "You are Main.";
    req.working_dir = work_.path();
    req.mcp_url = std::string(kURL);
    return req;
  }
  // Kinds in order of arrival with repeats kept, so ElementsAre checks both sequence and count.
  std::vector<std::string> Kinds() const {
    std::vector<std::string> out;
    for (const auto& ev : events_seen_) out.push_back(ev.kind);
    return out;
  }

  pitest::ScopedHome home_;
  TempDir tmp_;
  // Members are built in declaration order, so tmp_ must stand above this line for its path to
  // exist; in reverse, the variable is restored before the folder goes.
  ScopedEnv tmpdir_{"TMPDIR", tmp_.path().c_str()};
  TempDir work_;
  TempDir fakes_;
  TempDir events_;
  std::unique_ptr<domain::eventlog::Log> log_;
  std::function<void()> unsubscribe_;
  std::vector<domain::eventlog::Event> events_seen_;
  Invokers invokers_;
};

TEST_F(PiTurnTest, ToolUsingTurn) {
  pitest::FakePi fake(fakes_, pitest::TurnScenario(pitest::kToolTurnSteps, R"("stderr":"using ${MCP_URL}\n")"));
  std::shared_ptr<inv::Invoker> pi = Pinned(fake);
  std::string streamed;
  domain::eventlog::Context ectx{.profile_id = "p", .agent_id = "main", .turn_id = "t1"};
  domain::eventlog::Recorded rec = domain::eventlog::LoggedStream(
      base::Context::Background(), log_.get(), *pi,
      [&](const inv::StreamChunk& c) {
        // Other chunk kinds are dropped, so streamed joins the text of both messages with no
        // separator, while response.text holds just the last one, "Done: main".
        if (c.kind == "text") streamed += c.text;
      },
      ectx, Request("agent"));
  ASSERT_THAT(rec.error, IsOk());
  EXPECT_EQ(rec.response.text, "Done: main");
  EXPECT_FALSE(rec.response.session_id.empty());
  EXPECT_EQ(streamed, "Let me look.Done: main");
  EXPECT_FALSE(rec.request_id.empty());
  EXPECT_THAT(Kinds(), ElementsAre("invoker.request", "agent.message", "agent.tool_use", "agent.tool_result",
                                   "agent.message", "invoker.response"));
  for (const auto& ev : events_seen_) {
    if (ev.kind != "invoker.request" && ev.kind != "invoker.response") {
      EXPECT_EQ(ev.parent_id, rec.request_id);
    }
    // Searching for host and port alone also catches a URL logged with its path cut or altered.
    EXPECT_THAT(ev.data.text, Not(HasSubstr("127.0.0.1:4711"))) << ev.kind;
  }
  // Index 2 is agent.tool_use in the order checked above: 0 is the request, 1 the first message.
  EXPECT_THAT(events_seen_[2].data.text, HasSubstr("mcp__tarnwick__list_agents"));
  EXPECT_THAT(events_seen_.back().data.text, HasSubstr("[turn-scoped MCP URL]"));
}

TEST_F(PiTurnTest, HelperTurn) {
  pitest::FakePi fake(fakes_, pitest::TurnScenario(pitest::kReplySteps));
  std::shared_ptr<inv::Invoker> pi = Pinned(fake);
  // With a null chunk callback the reply still arrives in rec.response and agent.message is still
  // logged. The "entity" role ends with an empty session ID, unlike the "agent" role above.
  domain::eventlog::Recorded rec =
      domain::eventlog::LoggedStream(base::Context::Background(), log_.get(), *pi, nullptr,
                                     domain::eventlog::Context{.profile_id = "p"}, Request("entity"));
  ASSERT_THAT(rec.error, IsOk());
  EXPECT_EQ(rec.response.text, "ok");
  EXPECT_EQ(rec.response.session_id, "");
  EXPECT_THAT(Kinds(), ElementsAre("invoker.request", "agent.message", "invoker.response"));
}

}  // namespace
}  // namespace app
