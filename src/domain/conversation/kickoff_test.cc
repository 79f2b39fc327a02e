/*
 * Checks the kickoff decision and the transcript tag parsing with tables, then drives a real Owner
 * through MaybeStartKickoff. The Owner tests use a real store in a temporary Profile directory,
 * while the runtime, the CLI and the onboarding state are fakes. The fake send lock is one mutex,
 * which lets a test hold a kickoff at a known point, and the fake invoker records the prompts to
 * show how many Turns reached it. Kickoffs run on worker threads, so the tests wait for events or
 * stop the Owner before they look at the results.
 */
#include "domain/conversation/kickoff.h"
#include "domain/conversation/policy.h"

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include "base/log.h"
#include "base/testing/matchers.h"
#include "domain/agents/public/registry.h"
#include "domain/agents/public/testing/test_support.h"
#include "domain/conversation/owner.h"
#include "domain/conversation/sessions/sessions.h"
#include "domain/memory/public/store.h"
#include "domain/prompts/runtime.h"

namespace domain::conversation {
namespace {

namespace invokers = platform::invokers;
using ::testing::HasSubstr;
using ::testing::Not;

// Fields left out of a row are false. The kNone rows matter as much as the others: they pin down
// that fresh does nothing for "main" or an unknown sidecar stream, and that a pending Agent
// onboarding stays off the page streams.
TEST(ChooseKickoff, Table) {
  struct Case {
    KickoffFacts facts;
    KickoffKind want;
  } cases[] = {
      {{.agent_id = "assistant", .stream = "in-app-default", .fresh = true}, KickoffKind::kAssistantOnboarding},
      {{.agent_id = "assistant", .stream = "in-app-default"}, KickoffKind::kNone},
      // A pending Profile onboarding wins over a fresh installation.
      {{.agent_id = "assistant", .stream = "in-app-default", .profile_onboarding_pending = true, .fresh = true},
       KickoffKind::kProfileOnboarding},
      {{.agent_id = "assistant", .stream = "sidecar:agents"}, KickoffKind::kAgentsPage},
      {{.agent_id = "assistant", .stream = "sidecar:skills"}, KickoffKind::kSkillsPage},
      {{.agent_id = "assistant", .stream = "sidecar:other", .fresh = true}, KickoffKind::kNone},
      {{.agent_id = "main", .stream = "in-app-default", .agent_onboarding_pending = true},
       KickoffKind::kAgentOnboarding},
      {{.agent_id = "main", .stream = "in-app-default", .fresh = true}, KickoffKind::kNone},
      {{.agent_id = "main", .stream = "sidecar:agents", .agent_onboarding_pending = true}, KickoffKind::kNone},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.facts.agent_id) + " " + std::string(c.facts.stream));
    EXPECT_EQ(ChooseKickoff(c.facts), c.want);
  }
}

// Most rows spoil one part of a valid line: the heading level, the two-digit hour, the exact word
// "system", the kind, or the ts. The tags may come in either order, and ts must be a closed,
// nonzero integer, so -5 passes while 0, "soon" and an unclosed "12" fail.
TEST(ResetDivider, Table) {
  struct Case {
    const char* line;
    bool want;
  } cases[] = {
      {"### 09:30 system [kind:reset] [ts:1700000000000]", true},
      {"### 09:30 system [ts:-5] [kind:reset]", true},
      {"### 09:30 system [kind:reset] [ts:0]", false},
      {"### 09:30 system [kind:reset] [ts:soon]", false},
      {"### 09:30 system [kind:reset] [ts:12", false},
      {"### 09:30 systems [kind:reset] [ts:1]", false},
      {"### 09:30 system [kind:task-run] [ts:1]", false},
      {"### 9:30 system [kind:reset] [ts:1]", false},
      {"## 09:30 system [kind:reset] [ts:1]", false},
      {"### 09:30 user [kind:reset] [ts:1]", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsResetDividerLine(c.line), c.want) << c.line;
  // The wanted tag need not be the first one in the line, and an unclosed tag reads the same as an
  // absent one.
  EXPECT_EQ(TranscriptTagValue("a [ts:12] [kind:reset]", "kind"), "reset");
  EXPECT_EQ(TranscriptTagValue("a [ts:12", "ts"), "");
  EXPECT_EQ(TranscriptTagValue("a", "ts"), "");
}

// A CLI that counts its calls and records their prompts.
class CountingInvoker final : public invokers::Invoker {
 public:
  invokers::Outcome Invoke(const base::Context&, const invokers::Request& req) override {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // lets a second kickoff overlap
    // Locked after the sleep, so overlapping calls would both sleep at once and both be recorded.
    std::lock_guard lock(mu);
    prompts.push_back(req.prompt);
    invokers::Outcome o;
    o.response.text = "Hello! Let us set you up.";
    o.response.session_id = "sess-k";
    return o;
  }
  std::string Name() const override { return "claude"; }
  bool SupportsAgentRole() const override { return true; }
  std::mutex mu;
  std::vector<std::string> prompts;
};

// Hands the Owner the same store and invoker on every call, so a test sees all Turns in one place.
// The store pointer is not owned and must be set before the Owner uses it.
class Runtime final : public AgentRuntime {
 public:
  base::Result<base::OnceClosure> AcquireRead(std::string_view) override {
    return base::OnceClosure([] {});
  }
  // Blocks while another holder has the lock, whatever the Agent or stream. A std::mutex must be
  // unlocked by the thread that locked it, so the returned closure has to run on the thread that
  // called this.
  base::OnceClosure AcquireSend(std::string_view, std::string_view) override {
    send_mu.lock();
    return base::OnceClosure([this] { send_mu.unlock(); });
  }
  int64_t ContextWindow(std::string_view) override { return 0; }
  base::Result<Components> ConversationComponents(std::string_view) override {
    Components c;
    c.store = store;
    c.target.selection = {"claude", "anthropic", "claude-test"};
    c.target.invoker = invoker;
    return c;
  }
  base::Result<std::optional<NotReady>> Readiness(std::string_view) override { return std::optional<NotReady>(); }
  memory::Store* store = nullptr;
  std::shared_ptr<CountingInvoker> invoker = std::make_shared<CountingInvoker>();
  std::mutex send_mu;
};

// Both fields are atomic because kickoff workers and the test thread use them at the same time.
class Onboarding final : public AgentOnboarding {
 public:
  base::Result<bool> IsOnboardingPending(std::string_view) override { return pending.load(); }
  base::Error CompleteOnboarding(std::string_view) override {
    // Cleared before the count goes up: the test waits for the count and then sets pending to true
    // again, which a later clear could undo.
    pending = false;
    ++completed;
    return {};
  }
  std::atomic<bool> pending{true};
  std::atomic<int> completed{0};
};

TEST(Kickoff, OneOnboardingTurnWithoutAUserMessage) {
  agents::testing::ProfileDir dir;
  dir.Put("main", "SOUL.md", "# Main\n");
  dir.Put("main", "AGENTS.md", "# Rules\n");
  dir.Put("main", "agent.json", R"({"name":"Main"})");
  auto store = std::move(memory::Store::OpenAt(dir.root(), "main")).release_value();
  auto sessions = std::move(sessions::Manager::Open(dir.path() + "/state/sessions.json")).release_value();
  // The Owner gets raw pointers to the runtime, sessions and onboarding, so these are declared
  // before it and destroyed after it.
  Runtime runtime;
  runtime.store = store.get();
  Onboarding onboarding;
  auto owner =
      std::move(Owner::New({.profile_id = "p1",
                            .runtime = &runtime,
                            .sessions = sessions.get(),
                            .registry = std::move(agents::NewProfileRegistry(dir.path(), true)).release_value(),
                            .agent_onboarding = &onboarding}))
          .release_value();
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Event> events;
  // The callback writes to locals of this test and may run on another thread, hence the lock, and
  // hence Stop and Reset before the test ends.
  base::Registration sub = owner->Subscribe([&](const Event& ev) {
    std::lock_guard lock(mu);
    events.push_back(ev);
    cv.notify_all();
  });
  // Two openings of the empty chat at once start one Turn.
  std::thread other([&] { owner->MaybeStartKickoff("p1", "main", ""); });
  // The empty stream name becomes the default stream, the one on which a user Agent's onboarding
  // may open.
  owner->MaybeStartKickoff("p1", "main", "");
  other.join();
  {
    std::unique_lock lock(mu);
    // The result of the wait is not checked; if 20 seconds pass without a completed Turn, the
    // counts below fail instead.
    cv.wait_for(lock, std::chrono::seconds(20), [&] {
      return std::any_of(events.begin(), events.end(),
                         [](const Event& e) { return std::holds_alternative<TurnCompletedEvent>(e); });
    });
  }
  // Both openings mark the onboarding done: the one whose Turn completed, and the other once it
  // finds the chat with content (its task may still be waiting for the stream when the Turn's
  // event is out).
  for (int i = 0; i < 2000 && onboarding.completed.load() < 2; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  // The loop above gives up after 2000 naps of 2 ms, at least four seconds, so a missing
  // completion fails here and does not hang the test.
  EXPECT_EQ(onboarding.completed.load(), 2);
  // Opened again with the onboarding still pending: the chat has content now, so the
  // onboarding is marked done and no second Turn starts.
  onboarding.pending = true;
  int before = onboarding.completed.load();
  owner->MaybeStartKickoff("p1", "main", "");
  // No wait is needed: with content in the chat, MaybeStartKickoff calls CompleteOnboarding on
  // this thread and returns before queueing a task.
  EXPECT_EQ(onboarding.completed.load(), before + 1);
  owner->Stop();  // waits for the kickoff tasks
  {
    std::lock_guard lock(mu);
    int started = 0, completed = 0;
    for (const Event& e : events) {
      if (auto* s = std::get_if<TurnStartedEvent>(&e)) {
        ++started;
        EXPECT_FALSE(s->user_message.has_value());
      }
      if (std::holds_alternative<TurnCompletedEvent>(e)) ++completed;
    }
    EXPECT_EQ(started, 1);
    EXPECT_EQ(completed, 1);
  }
  // Read without the invoker's lock, since Stop has waited for the workers. It is an ASSERT
  // because prompts[0] is used below.
  ASSERT_EQ(runtime.invoker->prompts.size(), 1u);
  std::string transcript;
  // Joins all the .md files in the folder, so the test need not know how the store names them.
  for (auto& e : std::filesystem::directory_iterator(dir.path() + "/agents/main/memory")) {
    if (e.path().extension() != ".md") continue;
    std::ifstream in(e.path());
    std::ostringstream text;
    text << in.rdbuf();
    transcript += text.str();
  }
  EXPECT_THAT(transcript, HasSubstr("Hello! Let us set you up."));
  // The same 60 characters are looked for twice: they must be in the prompt the CLI got and absent
  // from the transcript, which holds the reply alone.
  std::string guide = prompts::AgentOnboardingGuide(prompts::AgentContext::kPersonal).value();
  EXPECT_THAT(runtime.invoker->prompts[0], HasSubstr(guide.substr(0, 60)));
  EXPECT_THAT(transcript, Not(HasSubstr(guide.substr(0, 60))));
  sub.Reset();
}

// Stop drains the kickoff tasks apart from the sends: a kickoff still waiting for its stream
// when the drain time runs out is logged as the kickoff drain's, and Stop returns.
TEST(Kickoff, StopLogsAKickoffThatOutlastsItsDrain) {
  // Workers may log while the test runs, so writes are locked. The text is read after the Owner is
  // gone and the old sink is back.
  struct Capture final : base::log::Sink {
    void Write(std::string_view record) override {
      std::lock_guard lock(mu);
      text += record;
    }
    std::mutex mu;
    std::string text;
  };
  auto capture = std::make_shared<Capture>();
  std::shared_ptr<base::log::Sink> previous = base::log::SetSink(capture);
  agents::testing::ProfileDir dir;
  dir.Put("main", "SOUL.md", "# Main\n");
  dir.Put("main", "agent.json", R"({"name":"Main"})");
  auto store = std::move(memory::Store::OpenAt(dir.root(), "main")).release_value();
  auto sessions = std::move(sessions::Manager::Open(dir.path() + "/state/sessions.json")).release_value();
  Runtime runtime;
  runtime.store = store.get();
  Onboarding onboarding;
  auto owner =
      std::move(Owner::New({.profile_id = "p1",
                            .runtime = &runtime,
                            .sessions = sessions.get(),
                            .registry = std::move(agents::NewProfileRegistry(dir.path(), true)).release_value(),
                            .agent_onboarding = &onboarding,
                            .drain_timeout = std::chrono::milliseconds(200)}))
          .release_value();
  // Taken before the chat is opened, so the kickoff can't get past AcquireSend however the threads
  // are scheduled. Stop must then run into its 200 ms drain limit.
  runtime.send_mu.lock();  // the kickoff waits for the stream's send lock
  owner->MaybeStartKickoff("p1", "main", "");
  owner->Stop();
  runtime.send_mu.unlock();  // it goes on, finds the Owner stopped and ends
  // Done while the capture is still the sink, so anything logged as the Owner goes away is caught
  // too.
  owner.reset();
  base::log::SetSink(previous);
  EXPECT_THAT(capture->text, HasSubstr("chat: ServiceShutdown kickoffWG drain timed out"));
  // The blocked task had not reached AdmitTurn, so it was counted among the kickoffs and not among
  // the sends.
  EXPECT_THAT(capture->text, Not(HasSubstr("sendWG drain timed out")));
  EXPECT_TRUE(runtime.invoker->prompts.empty());
}

}  // namespace
}  // namespace domain::conversation
