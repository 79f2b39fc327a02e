// The Codex adapter as the composition root registers it: first in the registry, whole turns
// on the fake app-server through the event log's recording wrapper (an approval, a question,
// a sub-agent, a cancel), and its app-servers stopped by the shutdown closer.

#include <future>
#include <mutex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/invokers.h"
#include "base/testing/matchers.h"
#include "base/testing/temp_dir.h"
#include "domain/eventlog/public/event.h"
#include "domain/eventlog/public/log.h"
#include "domain/eventlog/public/logged.h"
#include "platform/codex/testing/fake_app_server.h"
#include "platform/codex/testing/test_util.h"
#include "platform/invokers/contract.h"

namespace app {
namespace {

namespace inv = platform::invokers;
using namespace std::chrono_literals;
using base::testing::IsOk;
using base::testing::ScopedEnv;
using base::testing::TempDir;
using platform::codex::testing::FakeAppServer;
using platform::codex::testing::FakeSession;
using platform::codex::testing::Text;
using ::testing::Contains;
using ::testing::ElementsAre;

// Checks the codex invoker that NewInvokers builds, first by the optional interfaces it offers,
// then by driving turns against a scripted app-server. Run puts a turn on another thread while the
// test thread plays the server: it expects each request, replies to it and pushes notifications in
// protocol order. Logged event kinds and the commands put up for approval collect in vectors under
// one mutex, because other threads may write them while the test reads. The second turn reuses the
// child process of the first, and that child lives until the invokers are closed.
TEST(CodexInvokerRegistrationTest, CodexIsFirstWithItsCapabilities) {
  Invokers invokers = NewInvokers([] { return base::Duration(0); }, [] { return false; });
  std::vector<std::string> names = invokers.registry->Names();
  ASSERT_FALSE(names.empty());
  EXPECT_EQ(names.front(), "codex");
  std::shared_ptr<inv::Invoker> codex = invokers.registry->ByName("codex");
  ASSERT_NE(codex, nullptr);
  EXPECT_TRUE(codex->SupportsAgentRole());
  EXPECT_NE(inv::Offers<inv::Streamer>(codex), nullptr);
  EXPECT_NE(inv::Offers<inv::ExecutablePinner>(codex), nullptr);
  EXPECT_NE(inv::Offers<inv::ExecutableRetirer>(codex), nullptr);
  EXPECT_NE(inv::Offers<inv::ProviderAuthenticator>(codex), nullptr);
  EXPECT_NE(inv::Offers<inv::SetupPlanner>(codex), nullptr);
  invokers.close();
}

class CodexTurnTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log_ = MUST(domain::eventlog::Log::Open(events_.path()));
    // The callback captures this, and mu_ and kinds_ are destroyed before log_, being declared
    // after it. TearDown therefore unsubscribes before any member goes.
    unsubscribe_ = log_->Subscribe([this](const domain::eventlog::Event& ev) {
      std::lock_guard<std::mutex> l(mu_);
      kinds_.push_back(ev.kind);
    });
    invokers_ = NewInvokers([] { return base::Duration(0); }, [] { return false; });
    // Pinned to the fake the way provider setup pins an installation; the copy shares the
    // registered adapter's pool.
    pinned_ = inv::Offers<inv::ExecutablePinner>(invokers_.registry->ByName("codex"))->WithExecutable(fake_.binary());
  }
  // Either function may be empty: a test that has already shut the invokers down clears close, so
  // it is not called a second time here.
  void TearDown() override {
    if (unsubscribe_) unsubscribe_();
    if (invokers_.close) invokers_.close();
  }
  // Builds a request whose callbacks answer without a user. Each approval is granted once and its
  // command kept in asked_; each question gets "yes" under its own id, so a question "deploy" goes
  // back as {"deploy":{"answers":["yes"]}}.
  inv::Request Request() {
    inv::Request req;
    req.role = "agent";
    req.model = "gpt-test";
    req.prompt = "build it";
    req.permission_mode = "ask";
    req.permissions = [this](const base::Context&, const inv::PermissionRequest& r) {
      std::lock_guard<std::mutex> l(mu_);
      asked_.push_back(r.command);
      return base::Result<inv::PermissionDecision>(inv::PermissionDecision{"allow_once", ""});
    };
    req.questions = [](const base::Context&, const inv::QuestionRequest& q) {
      inv::QuestionReply reply;
      for (const inv::Question& question : q.questions) reply.answers.push_back({question.id, {}, "yes"});
      return base::Result<inv::QuestionReply>(reply);
    };
    return req;
  }
  // The request and context are copied into the lambda because the turn outlives this call, and
  // the default context is a temporary. The future comes from std::async, so its destructor blocks
  // until the turn has ended.
  std::future<domain::eventlog::Recorded> Run(inv::Request req,
                                              const base::Context& ctx = base::Context::Background()) {
    return std::async(std::launch::async, [this, req, ctx] {
      domain::eventlog::Context ectx;
      ectx.agent_id = "main";
      ectx.turn_id = "turn-1";
      return domain::eventlog::LoggedStream(ctx, log_.get(), *pinned_, nullptr, ectx, req);
    });
  }
  // Returns a copy, so callers can iterate while later events are still being appended.
  std::vector<std::string> Kinds() {
    std::lock_guard<std::mutex> l(mu_);
    return kinds_;
  }
  static void Notify(FakeSession& s, const std::string& method, const std::string& params) { s.Notify(method, params); }

  TempDir home_;
  // Must stay below home_, whose path it reads while the members are initialised; the variable is
  // then set before SetUp builds the invokers.
  ScopedEnv home_env_{"TARNWICK_HOME", home_.path().c_str()};
  TempDir events_;
  FakeAppServer fake_;
  std::unique_ptr<domain::eventlog::Log> log_;
  std::function<void()> unsubscribe_;
  Invokers invokers_;
  std::shared_ptr<inv::Invoker> pinned_;
  std::mutex mu_;
  std::vector<std::string> kinds_, asked_;
};

TEST_F(CodexTurnTest, AWholeTurnThroughTheRecordingWrapperThenACancelThenShutdown) {
  // The turn needs its own thread: it waits for replies that this thread sends below.
  auto turn = Run(Request());
  std::shared_ptr<FakeSession> s = fake_.WaitSession();
  ASSERT_TRUE(s);
  s->Handshake();
  // The ids handed out here bind the rest of the script: th-1 comes back as the response's
  // session_id, and tu-1 marks the notifications of the parent's turn.
  s->Reply(s->Expect("thread/start"), R"({"thread":{"id":"th-1"}})");
  s->Reply(s->Expect("turn/start"), R"({"turn":{"id":"tu-1"}})");
  // A fragment without braces, to be spliced in after an opening "{".
  const std::string own = R"("threadId":"th-1","turnId":"tu-1")";
  Notify(*s, "item/started", "{" + own + R"(,"item":{"id":"c1","type":"commandExecution","command":"make test"}})");
  s->Send(R"({"id":7,"method":"item/commandExecution/requestApproval","params":{)" + own +
          R"(,"itemId":"c1","command":"make test","cwd":"/w"}})");
  // The answer carries the server's request id, 7, and the callback's "allow_once" appears on the
  // wire as "accept".
  std::optional<base::json::Value> approval = s->Next();
  ASSERT_TRUE(approval);
  EXPECT_EQ(Text(*approval), R"({"id":7,"result":{"decision":"accept"}})");
  Notify(
      *s, "item/completed",
      "{" + own +
          R"(,"item":{"id":"c1","type":"commandExecution","command":"make test","aggregatedOutput":"ok","exitCode":0}})");
  s->Send(R"({"id":8,"method":"item/tool/requestUserInput","params":{"threadId":"th-1","itemId":"q1",)"
          R"("questions":[{"id":"deploy","question":"Deploy now?"}]}})");
  std::optional<base::json::Value> answers = s->Next();
  ASSERT_TRUE(answers);
  EXPECT_EQ(Text(*answers), R"({"id":8,"result":{"answers":{"deploy":{"answers":["yes"]}}}})");
  // A sub-agent does some work of its own before the parent answers.
  Notify(*s, "item/completed",
         "{" + own +
             R"(,"item":{"id":"sp","type":"collabAgentToolCall","tool":"spawnAgent","receiverThreadIds":["sub-1"]}})");
  Notify(*s, "turn/started", R"({"threadId":"sub-1","turn":{"id":"st-1"}})");
  Notify(
      *s, "item/completed",
      R"({"threadId":"sub-1","turnId":"st-1","item":{"id":"k1","type":"commandExecution","command":"ls","aggregatedOutput":"a"}})");
  // Ends only the sub-agent's turn. The parent's turn stays open, so the message that follows
  // still becomes the response text.
  Notify(*s, "turn/completed", R"({"threadId":"sub-1","turn":{"id":"st-1","status":"completed"}})");
  Notify(*s, "item/completed", "{" + own + R"(,"item":{"id":"m1","type":"agentMessage","text":"All done"}})");
  Notify(*s, "turn/completed", R"({"threadId":"th-1","turn":{"id":"tu-1","status":"completed"}})");
  domain::eventlog::Recorded done = turn.get();
  ASSERT_THAT(done.error, IsOk());
  EXPECT_EQ(done.response.text, "All done");
  EXPECT_EQ(done.response.session_id, "th-1");
  EXPECT_FALSE(done.request_id.empty());
  // The three calls are c1, the spawn sp and the sub-agent's k1. The last has sp as parent because
  // that item named sub-1 as its receiver thread.
  ASSERT_EQ(done.response.tool_calls.size(), 3u);
  EXPECT_EQ(done.response.tool_calls[2].parent_id, "sp");
  {
    std::lock_guard<std::mutex> l(mu_);
    EXPECT_THAT(asked_, ElementsAre("make test"));
  }
  std::vector<std::string> kinds = Kinds();
  ASSERT_FALSE(kinds.empty());
  EXPECT_EQ(kinds.front(), "invoker.request");
  EXPECT_EQ(kinds.back(), "invoker.response");
  EXPECT_THAT(kinds, Contains("agent.tool_use"));
  EXPECT_THAT(kinds, Contains("agent.tool_result"));
  EXPECT_THAT(kinds, Contains("agent.message"));

  // The next turn on the same child is cancelled by its caller.
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  inv::Request again = Request();
  // With a session id set, the adapter sends thread/resume instead of thread/start. No handshake
  // is scripted, since the child already had one.
  again.session_id = "th-1";
  auto cancelled = Run(again, ctx);
  s->Reply(s->Expect("thread/resume"), R"({"thread":{"id":"th-1"}})");
  s->Reply(s->Expect("turn/start"), R"({"turn":{"id":"tu-2"}})");
  Notify(*s, "item/started",
         R"({"threadId":"th-1","turnId":"tu-2","item":{"id":"c2","type":"commandExecution","command":"sleep 9"}})");
  // The count runs over both turns: three tool uses from the first plus c2 makes four. Waiting for
  // it ensures the cancel hits a turn that is already under way.
  ASSERT_TRUE(platform::codex::testing::Eventually([&] {
    std::vector<std::string> k = Kinds();
    return std::count(k.begin(), k.end(), "agent.tool_use") == 4;
  }));
  cancel();
  // Cancelling the context reaches the server as turn/interrupt. The script confirms with status
  // "interrupted", and the caller gets kErrCanceled, with a closing invoker.response still logged.
  s->Reply(s->Expect("turn/interrupt"), "{}");
  Notify(*s, "turn/completed", R"({"threadId":"th-1","turn":{"id":"tu-2","status":"interrupted"}})");
  domain::eventlog::Recorded stopped = cancelled.get();
  EXPECT_THAT(stopped.error, base::testing::ErrorIs(&base::kErrCanceled));
  EXPECT_EQ(Kinds().back(), "invoker.response");
  // One start for two turns shows that the second ran on the pooled child.
  EXPECT_EQ(fake_.Started(), 1);

  // Shutdown: the closer ends the app-server child.
  invokers_.close();
  // Keeps TearDown from closing again.
  invokers_.close = nullptr;
  EXPECT_TRUE(s->WaitGone());
}

}  // namespace
}  // namespace app
