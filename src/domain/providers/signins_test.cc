#include "domain/providers/signins.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "base/testing/fake_clock.h"
#include "base/testing/matchers.h"
#include "domain/providers/clis/gate.h"
#include "domain/providers/test_fixture.h"

namespace domain::providers {
namespace {

namespace invokers = platform::invokers;

// A flow that reports a device code, asks for a key twice, and ends when told to.
struct ScriptedFlow {
  base::Notification finish;
  std::atomic<bool> after_ran{false};
  std::string answers;  // the answers the flow received, joined by "|"
  std::mutex mu;

  SignIns::Run Run() {
    return [this](const base::Context& ctx, const invokers::SignInInteraction& io) -> base::Error {
      io.notify({"Open the page and enter the code", "https://example.test/device", "ABCD-1234", "slow network"});
      for (int i = 0; i < 2; ++i) {
        base::Result<std::string> got = io.prompt(ctx, {"secret", "OpenRouter API key", "sk-or-..."});
        if (!got.ok()) return got.error();
        std::lock_guard<std::mutex> lock(mu);
        answers += *got + "|";
      }
      io.notify({"Key accepted", "", "", ""});
      while (!finish.WaitFor(std::chrono::milliseconds(2))) {
        if (ctx.Err()) return ctx.Err();
      }
      return {};
    };
  }
  std::function<void()> After() {
    return [this] { after_ran = true; };
  }
};

SignInState WaitFor(SignIns& s, const std::string& id, const std::function<bool(const SignInState&)>& ready) {
  SignInState last;
  EXPECT_TRUE(Eventually([&] {
    auto got = s.Get(id);
    if (!got.ok()) return false;
    last = *got;
    return ready(last);
  }));
  return last;
}

TEST(SignIns, PromptsRepliesAndRevisions) {
  base::FakeClock clock;
  SignIns s(clock);
  ScriptedFlow flow;
  SignInState first = MUST(s.Start("Pi", "openrouter", flow.Run(), flow.After()));
  EXPECT_EQ(first.id.size(), 36u);
  EXPECT_EQ(first.revision, 1);
  EXPECT_EQ(first.status, "running");
  EXPECT_EQ(first.message, "Starting Pi sign-in\u2026");
  EXPECT_EQ(first.provider, "openrouter");

  // One notice, one question: two revisions.
  SignInState asked = WaitFor(s, first.id, [](const SignInState& st) { return !st.prompt_id.empty(); });
  EXPECT_EQ(asked.revision, 3);
  EXPECT_EQ(asked.url, "https://example.test/device");
  EXPECT_EQ(asked.code, "ABCD-1234");
  EXPECT_EQ(asked.warning, "slow network");
  ASSERT_TRUE(asked.prompt.has_value());
  EXPECT_EQ(asked.prompt->kind, "secret");

  // Refused replies change nothing.
  const std::string kBad = "Enter a value of no more than 16,384 characters";
  EXPECT_THAT(s.Reply(first.id, asked.prompt_id, " \t\n"), ErrorText(kBad));
  EXPECT_THAT(s.Reply(first.id, asked.prompt_id, std::string(kMaxSignInReply + 1, 'k')), ErrorText(kBad));
  const std::string kFinished = "This sign-in step has finished. Wait for the current step or start again";
  EXPECT_THAT(s.Reply(first.id, "another-prompt", "sk-1"), ErrorText(kFinished));
  EXPECT_THAT(s.Reply("another-attempt", asked.prompt_id, "sk-1"), ErrorText(kFinished));
  EXPECT_EQ(MUST(s.Get(first.id)).revision, 3);

  std::string key(kMaxSignInReply, 'k');
  key[0] = ' ';  // passed on untrimmed
  EXPECT_THAT(s.Reply(first.id, asked.prompt_id, key), IsOk());
  SignInState second = WaitFor(
      s, first.id, [&](const SignInState& st) { return !st.prompt_id.empty() && st.prompt_id != asked.prompt_id; });
  EXPECT_EQ(second.revision, 5);  // the answer, then the next question
  EXPECT_THAT(s.Reply(first.id, asked.prompt_id, "sk-2"), ErrorText(kFinished)) << "the old question is gone";
  EXPECT_THAT(s.Reply(first.id, second.prompt_id, "sk-2"), IsOk());
  SignInState accepted = WaitFor(s, first.id, [](const SignInState& st) { return st.message == "Key accepted"; });
  EXPECT_EQ(accepted.revision, 7);
  EXPECT_EQ(MUST(base::json::Marshal(accepted)).find("sk-"), std::string::npos);

  flow.finish.Notify();
  SignInState done = WaitFor(s, first.id, [](const SignInState& st) { return st.status != "running"; });
  EXPECT_EQ(done.status, "succeeded");
  EXPECT_EQ(done.message, "Key accepted");  // the last notice stays
  EXPECT_EQ(done.revision, 8);
  EXPECT_EQ(done.url, "");
  EXPECT_EQ(done.code, "");
  EXPECT_EQ(done.warning, "slow network");
  EXPECT_TRUE(flow.after_ran);
  {
    std::lock_guard<std::mutex> lock(flow.mu);
    EXPECT_EQ(flow.answers, key + "|sk-2|");
  }

  // A new attempt replaces the finished one.
  SignInState next = MUST(s.Start(
      "Pi", "openrouter",
      [](const base::Context&, const invokers::SignInInteraction& io) {
        io.notify({"", "", "", ""});  // nothing left to say: the outcome speaks
        return base::Error();
      },
      nullptr));
  EXPECT_THAT(s.Get(first.id).error(), ErrorText("This sign-in is no longer available. Start again"));
  SignInState quiet = WaitFor(s, next.id, [](const SignInState& st) { return st.status != "running"; });
  EXPECT_EQ(quiet.message, "Connected to Pi.");
}

TEST(SignIns, TimeOutCancelAndShutdown) {
  base::FakeClock clock;
  SignIns s(clock);
  {
    ScriptedFlow flow;
    SignInState st = MUST(s.Start("Codex", "", flow.Run(), flow.After()));
    EXPECT_THAT(s.Start("Codex", "", flow.Run(), nullptr).error(), ErrorIs(&clis::kErrCLIBusy));
    WaitFor(s, st.id, [](const SignInState& x) { return !x.prompt_id.empty(); });
    clock.Advance(std::chrono::seconds(599));
    EXPECT_EQ(MUST(s.Get(st.id)).status, "running");
    clock.Advance(std::chrono::seconds(1));
    SignInState done = WaitFor(s, st.id, [](const SignInState& x) { return x.status != "running"; });
    EXPECT_EQ(done.status, "failed");
    EXPECT_EQ(done.message, "Sign-in timed out. Try again.");
    EXPECT_EQ(done.prompt, std::nullopt);
    EXPECT_TRUE(flow.after_ran);
  }
  {
    ScriptedFlow flow;
    SignInState st = MUST(s.Start("Codex", "", flow.Run(), flow.After()));
    s.Cancel("someone-else");
    EXPECT_EQ(MUST(s.Get(st.id)).status, "running");
    s.Cancel(st.id);  // returns once the worker ended
    SignInState done = MUST(s.Get(st.id));
    EXPECT_EQ(done.status, "canceled");
    EXPECT_EQ(done.message, "Sign-in canceled. Credentials already saved by Codex are kept.");
    EXPECT_TRUE(flow.after_ran);
  }
  {
    // A flow that ignores cancellation outlives a short shutdown; nothing starts afterwards.
    base::Notification release;
    MUST(s.Start(
        "Pi", "",
        [&](const base::Context&, const invokers::SignInInteraction&) {
          release.Wait();
          return base::Error();
        },
        nullptr));
    EXPECT_FALSE(s.Shutdown(std::chrono::milliseconds(20)));
    EXPECT_THAT(
        s.Start(
             "Pi", "", [](const base::Context&, const invokers::SignInInteraction&) { return base::Error(); }, nullptr)
            .error(),
        ErrorIs(&clis::kErrCLIBusy));
    release.Notify();
    EXPECT_TRUE(s.Shutdown(std::chrono::seconds(10)));
  }
}

TEST(SignIns, ShutdownWithNothingRunning) {
  base::FakeClock clock;
  SignIns s(clock);
  EXPECT_TRUE(s.Shutdown(base::Duration(0)));
}

}  // namespace
}  // namespace domain::providers
