/*
 * Drives an Owner with a hand-operated launch provider and checks the order of runtime calls, the
 * published State records, the log lines and the admission of permits and CLI changes. A typical
 * test builds an Owner, registers runtimes, calls Start, then uses Seal and Reopen, which run the
 * Owner's subscribed callback on the calling thread. The runtimes append to a shared Journal, and
 * each Take drains it, so an assertion covers just the calls since the one before. The Owner is a
 * local of the test body while provider, journal and kept registrations belong to the fixture, so
 * those outlive it. Tests that use several threads order them with notifications, joins or an
 * awaited log line.
 */
#include "domain/desktoplifecycle/lifecycle.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "base/log.h"
#include "base/testing/matchers.h"
#include "base/thread.h"

namespace domain::desktoplifecycle {
namespace {

using base::testing::ErrorIs;
using base::testing::ErrorText;
using base::testing::IsOk;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Captures log records; lets a test wait for a line to appear.
class LogCapture : public base::log::Sink {
 public:
  // Drops one trailing newline so that tests can compare whole lines: "abc\n" is stored as "abc".
  // Records may arrive from several threads, hence the lock, and the notification wakes WaitFor.
  void Write(std::string_view record) override {
    std::lock_guard lock(mu_);
    lines_.emplace_back(record.substr(0, record.size() - (record.ends_with('\n') ? 1 : 0)));
    cv_.notify_all();
  }
  // Returns a copy, so the caller can walk it without the lock while other threads go on logging.
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }
  // Keeps arrival order and duplicates, so comparing the result with ElementsAre also proves that
  // no further line contained the text.
  std::vector<std::string> Matching(std::string_view part) {
    std::vector<std::string> out;
    for (auto& l : Lines())
      if (l.find(part) != std::string::npos) out.push_back(l);
    return out;
  }
  // The predicate rescans everything captured so far, so a line written before the call counts
  // too. Gives up and returns false after 10 seconds, which turns a hang into a test failure.
  bool WaitFor(std::string_view part) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] {
      for (auto& l : lines_)
        if (l.find(part) != std::string::npos) return true;
      return false;
    });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

class FakeProvider : public LaunchProvider {
 public:
  // Sets phase and reason; the other fields keep their defaults. As the phase is not "sealed",
  // Start leaves the lifecycle in "launch" until a test seals it.
  LaunchState initial{"choose", "fresh-home"};
  ChangeAdmission* admission = nullptr;
  bool prepared_fresh = false;

  LaunchState GetLaunchState() override { return initial; }
  // Remembers `fresh` so that a test can see what the onboarding answer was turned into. The
  // returned state equals the one from GetLaunchState, so preparing brings no launch change of its
  // own.
  base::Partial<LaunchState> PrepareLaunch(const base::Context&, bool fresh) override {
    prepared_fresh = fresh;
    return {initial, base::Error()};
  }
  // There is one callback slot, so a second subscription would replace the first. The registration
  // empties the slot, after which Publish does nothing.
  base::Registration SubscribeLaunch(std::function<void(const LaunchState&)> cb) override {
    std::lock_guard lock(mu_);
    callback_ = std::move(cb);
    return base::Registration([this] {
      std::lock_guard lock(mu_);
      callback_ = nullptr;
    });
  }
  base::Registration SetCLIChangeAdmission(ChangeAdmission* a) override {
    admission = a;
    return base::Registration([this] { admission = nullptr; });
  }
  // The callback is copied under the lock but called outside it. In
  // LaunchChangeDuringEnablementCancelsIt a second thread calls Reopen while the callback from
  // Seal is still running; with the lock held across the call, Reopen would block here and the
  // awaited log line would not appear.
  void Publish(LaunchState s) {
    std::function<void(const LaunchState&)> cb;
    {
      std::lock_guard lock(mu_);
      cb = callback_;
    }
    if (cb) cb(s);
  }
  void Seal() { Publish({"sealed", "chosen"}); }
  // Any phase other than "sealed" reopens the launch. The reason differs from that of `initial`,
  // so the two can be told apart in the log.
  void Reopen() { Publish({"choose", "reset"}); }

 private:
  std::mutex mu_;
  std::function<void(const LaunchState&)> callback_;
};

// Records the order of Enable and Disable calls across runtimes.
struct Journal {
  std::mutex mu;
  std::vector<std::string> calls;
  void Add(std::string s) {
    std::lock_guard lock(mu);
    calls.push_back(std::move(s));
  }
  // Moves the calls out and leaves an empty list in one step under the lock, so no call is lost or
  // reported twice.
  std::vector<std::string> Take() {
    std::lock_guard lock(mu);
    return std::exchange(calls, {});
  }
};

// `fail` is read through the pointer at each Enable rather than copied, so a test can change the
// outcome between attempts; the pointed-to error must live as long as the runtime may be enabled.
// The call is recorded before the result is chosen, so failed attempts show up in the journal too.
std::shared_ptr<WorkRuntimeFuncs> Runtime(Journal& j, std::string name, base::Error* fail = nullptr) {
  return std::make_shared<WorkRuntimeFuncs>(
      name,
      [&j, name, fail](const base::Context&) {
        j.Add("enable " + name);
        return fail ? *fail : base::Error();
      },
      [&j, name] { j.Add("disable " + name); });
}

class LifecycleTest : public ::testing::Test {
 protected:
  // SetSink hands back the sink it replaces; TearDown reinstalls it so that later tests do not log
  // into this capture.
  void SetUp() override { previous_ = base::log::SetSink(log_); }
  void TearDown() override { base::log::SetSink(previous_); }

  // Subscribes and keeps every published state.
  void Watch(Owner& owner) {
    auto [state, cancel] = owner.SubscribeState([this](const State& s) {
      std::lock_guard lock(mu_);
      published_.push_back(s);
    });
    // The subscription ends when its registration is destroyed, so it has to be stored; left as a
    // local it would be gone before the first publication.
    cancels_.push_back(std::move(cancel));
  }
  // Keeps a registration for the rest of the test.
  void Keep(base::Registration r) { kept_.push_back(std::move(r)); }
  std::vector<State> Published() {
    std::lock_guard lock(mu_);
    return published_;
  }

  std::shared_ptr<LogCapture> log_ = std::make_shared<LogCapture>();
  std::shared_ptr<base::log::Sink> previous_;
  FakeProvider provider_;
  Journal journal_;
  // Guards `published_`, since a state may be published on a thread other than the one running the
  // test.
  std::mutex mu_;
  std::vector<State> published_;
  std::vector<base::Registration> cancels_;
  std::vector<base::Registration> kept_;
};

TEST_F(LifecycleTest, EnablesInRegistrationOrderAndDisablesInReverse) {
  Owner owner(&provider_, [] { return base::Result<bool>(true); });
  // The admission is expected as soon as the Owner is constructed, before Start.
  EXPECT_EQ(provider_.admission, &owner);
  Keep(owner.RegisterRuntime(Runtime(journal_, "A")));
  Keep(owner.RegisterRuntime(Runtime(journal_, "B")));
  Keep(owner.RegisterRuntime(Runtime(journal_, "C")));
  Watch(owner);
  ASSERT_THAT(owner.Start(base::Context::Background()), IsOk());
  EXPECT_TRUE(provider_.prepared_fresh);
  EXPECT_TRUE(journal_.Take().empty());
  // Revision 1 is the initial record, so Start itself has published nothing.
  EXPECT_EQ(owner.GetState(), (State{1, "launch", "", std::nullopt}));

  provider_.Seal();
  EXPECT_THAT(journal_.Take(), ElementsAre("enable A", "enable B", "enable C"));
  EXPECT_EQ(owner.GetState(), (State{2, "ordinary", "", std::nullopt}));

  provider_.Reopen();
  EXPECT_THAT(journal_.Take(), ElementsAre("disable C", "disable B", "disable A"));
  EXPECT_THAT(Published(), ElementsAre(State{2, "ordinary", "", std::nullopt}, State{3, "launch", "", std::nullopt}));
  // The index is the position in registration order, so it counts down from 3/3 while disabling.
  EXPECT_THAT(log_->Matching("disable runtime="),
              ElementsAre("desktop lifecycle: disable runtime=\"C\" index=3/3 reason=phase transition",
                          "desktop lifecycle: disable runtime=\"B\" index=2/3 reason=phase transition",
                          "desktop lifecycle: disable runtime=\"A\" index=1/3 reason=phase transition"));
  EXPECT_THAT(log_->Matching("phase launch -> ordinary"),
              ElementsAre("desktop lifecycle: phase launch -> ordinary revision=2 launch=sealed/chosen runtimes=3"));
  EXPECT_THAT(base::json::Marshal(owner.GetState()).value(), "{\"revision\":3,\"phase\":\"launch\",\"failures\":null}");
}

TEST_F(LifecycleTest, FailingRuntimeIsRecordedAndRetried) {
  Owner owner(&provider_, nullptr);
  base::Error b_err = base::Error::New("b is broken");
  base::Error d_err = base::Error::New("d is broken");
  Keep(owner.RegisterRuntime(Runtime(journal_, "A")));
  Keep(owner.RegisterRuntime(Runtime(journal_, "B", &b_err)));
  Keep(owner.RegisterRuntime(Runtime(journal_, "C")));
  Keep(owner.RegisterRuntime(Runtime(journal_, "D", &d_err)));
  Watch(owner);
  ASSERT_THAT(owner.Start(base::Context::Background()), IsOk());
  provider_.Seal();
  // A failed Enable is followed at once by that runtime's own Disable, and the pass then goes on
  // to the next runtime instead of stopping.
  EXPECT_THAT(journal_.Take(), ElementsAre("enable A", "enable B", "disable B", "enable C", "enable D", "disable D"));
  State s = owner.GetState();
  // Both failures arrive in the same revision as the phase change: 1 was "launch", 2 is "ordinary"
  // with the complete list, in registration order.
  EXPECT_EQ(s, (State{2, "ordinary", "", std::vector<RuntimeFailure>{{"B", "b is broken"}, {"D", "d is broken"}}}));
  EXPECT_EQ(base::json::Marshal(s).value(),
            "{\"revision\":2,\"phase\":\"ordinary\",\"failures\":[{\"name\":\"B\",\"error\":\"b is broken\"},"
            "{\"name\":\"D\",\"error\":\"d is broken\"}]}");

  // B now succeeds, D fails again with a new error; A and C are not touched.
  b_err = base::Error();
  d_err = base::Error::New("d still broken");
  owner.RetryFailedRuntimes();
  EXPECT_THAT(journal_.Take(), ElementsAre("enable B", "enable D", "disable D"));
  EXPECT_EQ(owner.GetState(), (State{3, "ordinary", "", std::vector<RuntimeFailure>{{"D", "d still broken"}}}));
  EXPECT_EQ(Published().back().revision, 3);

  // Leaving "ordinary" disables the running ones (B included now) and forgets failures.
  provider_.Reopen();
  // D is missing because its last Enable failed: it is not running and was already disabled right
  // after that attempt.
  EXPECT_THAT(journal_.Take(), ElementsAre("disable C", "disable B", "disable A"));
  EXPECT_EQ(owner.GetState(), (State{4, "launch", "", std::nullopt}));

  // A retry outside "ordinary" touches nothing and publishes nothing.
  size_t before = Published().size();
  owner.RetryFailedRuntimes();
  EXPECT_TRUE(journal_.Take().empty());
  EXPECT_EQ(Published().size(), before);
}

TEST_F(LifecycleTest, RegistrationWhileOrdinaryAndUnregistration) {
  Owner owner(&provider_, nullptr);
  ASSERT_THAT(owner.Start(base::Context::Background()), IsOk());
  provider_.Seal();
  // Watching starts after the seal, so revision 2 is not among the recorded states and the count
  // at the end covers the registrations alone.
  Watch(owner);

  auto unregister_a = owner.RegisterRuntime(Runtime(journal_, "A"));
  // With no transition running, the registration is carried out before RegisterRuntime returns, so
  // the journal can be read straight away.
  EXPECT_THAT(journal_.Take(), ElementsAre("enable A"));
  EXPECT_EQ(owner.GetState().revision, 2);  // a success publishes nothing

  base::Error err = base::Error::New("no luck");
  auto unregister_b = owner.RegisterRuntime(Runtime(journal_, "B", &err));
  EXPECT_THAT(journal_.Take(), ElementsAre("enable B", "disable B"));
  EXPECT_EQ(owner.GetState(), (State{3, "ordinary", "", std::vector<RuntimeFailure>{{"B", "no luck"}}}));

  // A failed runtime leaves the failure list without its Disable being called.
  unregister_b.Reset();
  // The second reset must have no effect; another unregistration that published would push the
  // revision past 4.
  unregister_b.Reset();
  EXPECT_TRUE(journal_.Take().empty());
  EXPECT_EQ(owner.GetState(), (State{4, "ordinary", "", std::nullopt}));

  // A running one is disabled, nothing is published.
  unregister_a.Reset();
  unregister_a.Reset();
  EXPECT_THAT(journal_.Take(), ElementsAre("disable A"));
  EXPECT_EQ(owner.GetState().revision, 4);
  // The two are revision 3, when B's failure appeared, and revision 4, when it was removed.
  EXPECT_EQ(Published().size(), 2u);
}

// A caller that frees what a runtime uses right after unregistering it (a removed Profile)
// must find the runtime disabled by then, even while a transition runs on another thread.
TEST_F(LifecycleTest, UnregisterReturnsOnceTheRuntimeIsDisabled) {
  Owner owner(&provider_, nullptr);
  base::Registration a = owner.RegisterRuntime(Runtime(journal_, "A"));
  base::Registration b = owner.RegisterRuntime(Runtime(journal_, "B"));
  base::Notification retrying, release;
  int attempts = 0;
  // C fails at first; its retry holds the transition until released, and on the way
  // unregisters A from the transition's own thread, which happens in place.
  Keep(owner.RegisterRuntime(std::make_shared<WorkRuntimeFuncs>("C", [&](const base::Context&) -> base::Error {
    // The first attempt happens during Seal and fails, which gives RetryFailedRuntimes something
    // to retry. It writes nothing to the journal, so C is absent from the first check.
    if (++attempts == 1) return base::Error::New("c is broken");
    a.Reset();
    journal_.Add("unregistered A");
    retrying.Notify();
    release.Wait();
    journal_.Add("enable C");
    return {};
  })));
  ASSERT_THAT(owner.Start(base::Context::Background()), IsOk());
  provider_.Seal();
  EXPECT_THAT(journal_.Take(), ElementsAre("enable A", "enable B"));

  // The retry needs its own thread because C's Enable blocks until `release`, which the test body
  // notifies.
  base::Thread retry("retry", [&] { owner.RetryFailedRuntimes(); });
  ASSERT_TRUE(retrying.WaitFor(std::chrono::seconds(10)));
  base::Notification unregistered;
  base::Thread remover("remover", [&] {
    b.Reset();
    journal_.Add("unregistered B");
    unregistered.Notify();
  });
  // B's reset must still be waiting for the transition lock that the retry holds. The check passes
  // by timing out after 100 ms, so a slow machine cannot make it fail wrongly.
  EXPECT_FALSE(unregistered.WaitFor(std::chrono::milliseconds(100))) << "returned during the transition";
  // Has to come before the joins: the retry waits for this notification, and the remover waits for
  // the retry to give up the lock.
  release.Notify();
  remover.Join();
  retry.Join();
  // In both cases "disable" precedes "unregistered", which is the guarantee under test. A is
  // handled in the middle of the retry, B after C's Enable has finished.
  EXPECT_THAT(journal_.Take(), ElementsAre("disable A", "unregistered A", "enable C", "disable B", "unregistered B"));
  // Revision 2 carried C's failure and revision 3 clears it. Unregistering the running A and B
  // adds no revision.
  EXPECT_EQ(owner.GetState(), (State{3, "ordinary", "", std::nullopt}));
}

TEST_F(LifecycleTest, RegisteringFromInsideAnEnableDoesNotDeadlock) {
  Owner owner(&provider_, nullptr);
  // Declared outside the lambda because a registration dropped at the end of Enable would
  // unregister its runtime again.
  base::Registration unregister_inner, unregister_other;
  // The outer runtime registers one runtime on its own thread and has another thread
  // register one and waits for it, as a runtime cache built under its own lock would.
  auto outer = std::make_shared<WorkRuntimeFuncs>("outer", [&](const base::Context&) {
    journal_.Add("enable outer");
    unregister_inner = owner.RegisterRuntime(Runtime(journal_, "inner"));
    std::thread t([&] { unregister_other = owner.RegisterRuntime(Runtime(journal_, "other")); });
    // This join is the point of the test: if RegisterRuntime on the helper waited for the
    // transition lock, which this thread holds, neither thread could go on.
    t.join();
    return base::Error();
  });
  Keep(owner.RegisterRuntime(outer));
  Keep(owner.RegisterRuntime(Runtime(journal_, "after")));
  ASSERT_THAT(owner.Start(base::Context::Background()), IsOk());
  provider_.Seal();
  // The nested registrations are carried out once the enablement is done, in their order.
  EXPECT_THAT(journal_.Take(), ElementsAre("enable outer", "enable after", "enable inner", "enable other"));
  // Still revision 2, because the two late runtimes were enabled successfully and a success
  // publishes nothing.
  EXPECT_EQ(owner.GetState(), (State{2, "ordinary", "", std::nullopt}));

  // Unregistering from inside a Disable does not deadlock either.
  auto unregistering = std::make_shared<WorkRuntimeFuncs>("unregistering", nullptr, [&] { unregister_inner.Reset(); });
  Keep(owner.RegisterRuntime(unregistering));
  provider_.Reopen();
  // The runtime registered last is disabled first and resets inner's registration there. Inner
  // must still be disabled exactly once, in its usual place after "other". The runtimes
  // "unregistering" and "outer" record nothing when disabled.
  EXPECT_THAT(journal_.Take(), ElementsAre("disable other", "disable inner", "disable after"));
  owner.Stop();
  EXPECT_TRUE(journal_.Take().empty());
}

TEST_F(LifecycleTest, LaunchChangeDuringEnablementCancelsIt) {
  Owner owner(&provider_, nullptr);
  std::thread reopener;
  auto a = std::make_shared<WorkRuntimeFuncs>(
      "A",
      [&](const base::Context&) {
        journal_.Add("enable A");
        // The change arrives on the provider's thread; it waits for the transition lock after
        // noting the new launch state (which it logs).
        reopener = std::thread([&] { provider_.Reopen(); });
        // Enable must not return before the new launch state has been noted, or the enablement
        // could complete and publish "ordinary" first. Joining the thread here instead would
        // deadlock, as it goes on to wait for the transition lock held by this thread.
        EXPECT_TRUE(log_->WaitFor("launch phase=choose reason=reset"));
        return base::Error();
      },
      [&] { journal_.Add("disable A"); });
  Keep(owner.RegisterRuntime(a));
  Keep(owner.RegisterRuntime(Runtime(journal_, "B")));
  Watch(owner);
  ASSERT_THAT(owner.Start(base::Context::Background()), IsOk());
  provider_.Seal();
  // The reopening thread finishes its own callback only after the seal has given up the transition
  // lock, so it must be joined before the results are read.
  reopener.join();
  // B is still enabled although the change arrived during A's Enable; the whole pass is then
  // undone in reverse order.
  EXPECT_THAT(journal_.Take(), ElementsAre("enable A", "enable B", "disable B", "disable A"));
  EXPECT_EQ(owner.GetState(), (State{1, "launch", "", std::nullopt}));
  // The cancelled attempt stays invisible to subscribers: neither "ordinary" nor a return to
  // "launch" is published, and the revision remains 1.
  EXPECT_TRUE(Published().empty());
  EXPECT_THAT(log_->Matching("cancel ordinary"),
              ElementsAre("desktop lifecycle: cancel ordinary enablement launch=choose/reset"));
}

TEST_F(LifecycleTest, LaunchLogging) {
  Owner owner(&provider_, [] { return base::Result<bool>(base::Error::New("disk gone")); });
  ASSERT_THAT(owner.Start(base::Context::Background()), IsOk());
  // When the onboarding question ends in an error, the home is treated as not fresh, and Start
  // still succeeds.
  EXPECT_FALSE(provider_.prepared_fresh);
  provider_.Publish({"choose", "other", false, false, {"claude", "codex"}, {"claude"}, "probe failed"});
  // Publishes an identical state on purpose: launch states are compared as a whole, so the repeat
  // must not add a log line.
  provider_.Publish({"choose", "other", false, false, {"claude", "codex"}, {"claude"}, "probe failed"});
  EXPECT_THAT(
      log_->Matching("launch phase="),
      ElementsAre("desktop lifecycle: launch phase=choose reason=fresh-home resolved=0 clis=0",
                  "desktop lifecycle: launch phase=choose reason=other resolved=1 clis=2 error=\"probe failed\""));
  EXPECT_THAT(log_->Matching("onboarding"), ElementsAre("desktop lifecycle: read onboarding state: disk gone"));
  // The launch reason and the CLI lists changed, but the lifecycle phase did not, so there is no
  // new revision.
  EXPECT_EQ(owner.GetState().revision, 1);
}

TEST_F(LifecycleTest, WithoutProvidersTheLifecycleFailsForGood) {
  Owner owner(nullptr, nullptr);
  Watch(owner);
  EXPECT_THAT(owner.Start(base::Context::Background()), ErrorText("desktop lifecycle: Providers is not configured"));
  // The initial record is revision 1, so the single failure publication carries 2.
  State failed{2, "failed", "desktop lifecycle: Providers is not configured", std::nullopt};
  EXPECT_THAT(Published(), ElementsAre(failed));
  EXPECT_EQ(base::json::Marshal(failed).value(),
            "{\"revision\":2,\"phase\":\"failed\",\"error\":\"desktop lifecycle: Providers is not configured\","
            "\"failures\":null}");
  EXPECT_THAT(owner.Start(base::Context::Background()), IsOk());  // second start does nothing
  // A runtime can still be registered in the "failed" phase, but neither the registration nor a
  // retry enables it.
  Keep(owner.RegisterRuntime(Runtime(journal_, "A")));
  owner.RetryFailedRuntimes();
  EXPECT_TRUE(journal_.Take().empty());
  EXPECT_EQ(owner.GetState(), failed);
}

TEST_F(LifecycleTest, StopDisablesAndEndsEverything) {
  Owner owner(&provider_, nullptr);
  Keep(owner.RegisterRuntime(Runtime(journal_, "A")));
  ASSERT_THAT(owner.Start(base::Context::Background()), IsOk());
  provider_.Seal();
  journal_.Take();
  // Gives Stop a live permit to cancel; it is the active_work=1 in the expected log line.
  auto permit = owner.Begin(base::Context::Background());
  ASSERT_THAT(permit, IsOk());
  owner.Stop();
  owner.Stop();
  EXPECT_THAT(journal_.Take(), ElementsAre("disable A"));
  EXPECT_THAT(permit->ctx.Cause(), ErrorIs(&kErrLaunchNotReady));
  // The text "stop" matches both lines, so this also shows that the second Stop logged nothing.
  EXPECT_THAT(log_->Matching("stop"), ElementsAre("desktop lifecycle: stop phase=ordinary runtimes=1 active_work=1",
                                                  "desktop lifecycle: stopped"));
  EXPECT_EQ(owner.GetState().phase, "ordinary");  // the last published state stays

  EXPECT_THAT(owner.Begin(base::Context::Background()), ErrorIs(&kErrLaunchNotReady));
  EXPECT_THAT(owner.BeginCLIChange(), ErrorIs(&kErrCLIChangeBusy));
  Keep(owner.RegisterRuntime(Runtime(journal_, "late")));
  // Launch changes after Stop must not enable or disable anything, not even the runtime registered
  // just above.
  provider_.Reopen();
  provider_.Seal();
  EXPECT_TRUE(journal_.Take().empty());
  EXPECT_THAT(owner.Start(base::Context::Background()), IsOk());
}

TEST_F(LifecycleTest, WorkPermitsAndCLIChanges) {
  Owner owner(&provider_, nullptr);
  // Starts out as an error, so the later IsOk check fails if the runtime's Enable was not reached.
  base::Result<Permit> during_enable = base::Error::New("not called");
  base::Context enable_ctx = base::Context::Background();
  Keep(owner.RegisterRuntime(std::make_shared<WorkRuntimeFuncs>("worker", [&](const base::Context& ctx) {
    enable_ctx = ctx;
    // The phase is still "launch" while runtimes are being enabled, so an unrelated context is
    // refused. The context passed to Enable is what lets the next call through.
    EXPECT_THAT(owner.Begin(base::Context::Background()), ErrorIs(&kErrLaunchNotReady));
    during_enable = owner.Begin(ctx);
    return base::Error();
  })));
  ASSERT_THAT(owner.Start(base::Context::Background()), IsOk());
  EXPECT_THAT(owner.Begin(base::Context::Background()),
              ErrorText("Tarnwick cannot start work until launch preparation finishes"));
  provider_.Seal();
  ASSERT_THAT(during_enable, IsOk());
  // This permit counts as active work; left unreleased, it would make the CLI change further down
  // fail.
  during_enable->release.Reset();

  // With one live permit a CLI change is refused, until the permit is released.
  auto permit = owner.Begin(base::Context::Background());
  ASSERT_THAT(permit, IsOk());
  EXPECT_THAT(owner.BeginCLIChange(),
              ErrorText("CLI configuration is busy; wait for active work and setup operations to finish"));
  permit->release.Reset();
  permit->release.Reset();
  // An ordinary release cancels the permit's context with the plain cancellation error, unlike the
  // not-ready cause seen when the lifecycle leaves "ordinary".
  EXPECT_THAT(permit->ctx.Err(), ErrorIs(&base::kErrCanceled));
  auto change = owner.BeginCLIChange();
  ASSERT_THAT(change, IsOk());

  // While the change runs, work and a second change are refused; the enable permit has ended.
  EXPECT_THAT(owner.Begin(base::Context::Background()), ErrorIs(&kErrCLIChangeBusy));
  // The context kept from the finished enablement gives no way round a running CLI change.
  EXPECT_THAT(owner.Begin(enable_ctx), ErrorIs(&kErrCLIChangeBusy));
  EXPECT_THAT(owner.BeginCLIChange(), ErrorIs(&kErrCLIChangeBusy));
  change->Reset();
  change->Reset();
  auto second = owner.BeginCLIChange();
  ASSERT_THAT(second, IsOk());
  second->Reset();

  // Leaving "ordinary" cancels live permits with the not-ready cause.
  auto live = owner.Begin(base::Context::Background());
  ASSERT_THAT(live, IsOk());
  provider_.Reopen();
  EXPECT_TRUE(live->ctx.done().IsDone());
  EXPECT_THAT(live->ctx.Cause(), ErrorIs(&kErrLaunchNotReady));
  EXPECT_THAT(owner.Begin(base::Context::Background()), ErrorIs(&kErrLaunchNotReady));
  live->release.Reset();
  // A CLI change is admitted outside "ordinary" too; what blocks it is live work, and the permit
  // cancelled by Reopen no longer counts. The temporary admission is released at the end of the
  // statement.
  EXPECT_THAT(owner.BeginCLIChange(), IsOk());
}

TEST_F(LifecycleTest, SubscribeStateHandsTheCurrentStateAndLaterChanges) {
  Owner owner(&provider_, nullptr);
  std::vector<int64_t> seen;
  auto [state, cancel] = owner.SubscribeState([&](const State& s) { seen.push_back(s.revision); });
  EXPECT_EQ(state.revision, 1);
  ASSERT_THAT(owner.Start(base::Context::Background()), IsOk());
  provider_.Seal();
  cancel.Reset();
  provider_.Reopen();
  // Revision 1 was returned by SubscribeState rather than passed to the callback, and revision 3
  // came after the cancellation, which leaves 2.
  EXPECT_THAT(seen, ElementsAre(2));
  // A null callback is accepted: the caller still gets the current state and a registration that
  // can be reset.
  auto [again, noop] = owner.SubscribeState(nullptr);
  EXPECT_EQ(again.revision, 3);
  noop.Reset();
}

TEST(WorkRuntimeLogNameTest, FallsBackToTheTypeName) {
  // Does not override LifecycleLogName, so the inherited empty name triggers the fallback to the
  // type's name.
  struct Unnamed : WorkRuntime {
    void Disable() override {}
    base::Error Enable(const base::Context&) override { return {}; }
  };
  EXPECT_EQ(WorkRuntimeLogName(WorkRuntimeFuncs("Services", nullptr)), "Services");
  // An empty log_name takes the same fallback. The match is on a substring because the type name
  // may come with its namespace or enclosing scope.
  EXPECT_THAT(WorkRuntimeLogName(WorkRuntimeFuncs()), HasSubstr("WorkRuntimeFuncs"));
  EXPECT_THAT(WorkRuntimeLogName(Unnamed()), HasSubstr("Unnamed"));
}

}  // namespace
}  // namespace domain::desktoplifecycle
