/*
 * Checks how an end and its cause travel down the context tree, how values are found, which
 * deadline holds and how waits wake up. The deadline tests move a FakeClock by hand, so timeouts
 * of many seconds take no real time. Two tests cancel from a second thread and join it before they
 * return.
 */
#include "base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/testing/fake_clock.h"
#include "base/testing/matchers.h"

namespace base {
namespace {

using testing::ErrorIs;

// A cause distinct from kErrCanceled, so the tests can tell Cause() from Err().
inline constexpr Sentinel kErrStopping{"stopping"};
inline constexpr ContextKey<std::string> kCaller{"caller"};
inline constexpr ContextKey<int> kOther{"other"};

TEST(ContextTest, CancelFlowsDownWithCause) {
  auto [parent, cancel_parent] = WithCancel(Context::Background());
  auto [child, cancel_child] = WithCancel(parent);
  Context valued = WithValue(child, kCaller, std::string("native"));
  EXPECT_FALSE(child.Err());
  std::atomic<int> calls{0};
  // `valued` shares the child's state, so this callback runs when the child ends. `reg` has to
  // stay alive until then, as destroying it unregisters the callback.
  DoneCallback reg = valued.done().OnDone([&] { calls++; });
  cancel_parent(kErrStopping);
  // The state is already done, so this call changes neither the cause nor `calls`.
  cancel_parent(Error::New("later cause is ignored"));
  EXPECT_TRUE(child.done().IsDone());
  EXPECT_THAT(child.Err(), ErrorIs(&kErrCanceled));
  EXPECT_THAT(valued.Cause(), ErrorIs(&kErrStopping));
  EXPECT_EQ(calls.load(), 1);
  // Registering after the end runs at once.
  DoneCallback late = child.done().OnDone([&] { calls++; });
  EXPECT_EQ(calls.load(), 2);
  EXPECT_FALSE(Context::Background().Err());
}

TEST(ContextTest, ChildCancelLeavesParentAlone) {
  auto [parent, cancel_parent] = WithCancel(Context::Background());
  auto [child, cancel_child] = WithCancel(parent);
  cancel_child();
  EXPECT_THAT(child.Cause(), ErrorIs(&kErrCanceled));
  EXPECT_FALSE(parent.Err());
}

TEST(ContextTest, ValuesWalkToTheRoot) {
  Context a = WithValue(Context::Background(), kCaller, std::string("browser:1"));
  auto [b, cancel] = WithCancel(a);
  Context c = WithValue(b, kOther, 5);
  // The lookup passes `c`, which holds kOther, and `b`, which holds no key, before it finds the
  // value in `a`.
  ASSERT_NE(c.Value(kCaller), nullptr);
  EXPECT_EQ(*c.Value(kCaller), "browser:1");
  EXPECT_EQ(*c.Value(kOther), 5);
  // Lookups go only upwards, so `a` does not see a value set below it.
  EXPECT_EQ(a.Value(kOther), nullptr);
  Context shadow = WithValue(c, kCaller, std::string("native"));
  EXPECT_EQ(*shadow.Value(kCaller), "native");
  // `detached` has its own state, which cancel() on `b` cannot reach, but its parent link still
  // leads to the value in `c`.
  Context detached = WithoutCancel(c);
  cancel();
  EXPECT_FALSE(detached.Err());
  EXPECT_EQ(*detached.Value(kOther), 5);
}

TEST(ContextTest, DeadlineOnFakeClock) {
  FakeClock clock;
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(10), clock);
  auto [inner, cancel_inner] = WithTimeout(ctx, std::chrono::seconds(60), clock);
  EXPECT_EQ(*inner.Deadline(), *ctx.Deadline());  // the earlier deadline holds
  clock.Advance(std::chrono::seconds(9));
  EXPECT_FALSE(ctx.Err());
  // 9 s + 1 s reaches the 10 s deadline exactly. The end of `ctx` then cancels `inner`, whose own
  // timer is set for 60 s.
  clock.Advance(std::chrono::seconds(1));
  EXPECT_THAT(ctx.Err(), ErrorIs(&kErrDeadlineExceeded));
  EXPECT_THAT(inner.Err(), ErrorIs(&kErrDeadlineExceeded));
  // The deadline is already behind the clock, so WithDeadline cancels at once and sets no timer.
  auto [past, c2] = WithTimeout(Context::Background(), std::chrono::seconds(-1), clock);
  EXPECT_THAT(past.Err(), ErrorIs(&kErrDeadlineExceeded));
}

TEST(ContextTest, SharedDeadlineEndsByItsExpireOrCancelAndKeepsTheEarlierDeadline) {
  FakeClock clock;
  auto [parent, cancel_parent] = WithTimeout(Context::Background(), std::chrono::seconds(10), clock);
  // Later than the parent's: the parent's holds, and its timer ends the child.
  Expiring late = WithSharedDeadline(parent, clock.SteadyNow() + std::chrono::seconds(60));
  EXPECT_EQ(*late.ctx.Deadline(), *parent.Deadline());
  // Earlier, and no timer of its own: only `expire` ends it, as its deadline would.
  Expiring early = WithSharedDeadline(parent, clock.SteadyNow() + std::chrono::seconds(5));
  EXPECT_EQ(*early.ctx.Deadline(), clock.SteadyNow() + std::chrono::seconds(5));
  clock.Advance(std::chrono::seconds(6));
  // At 6 s the 5 s deadline has passed, yet the context is live until expire() is called.
  EXPECT_FALSE(early.ctx.Err());
  early.expire();
  EXPECT_THAT(early.ctx.Err(), ErrorIs(&kErrDeadlineExceeded));
  early.cancel();  // the first end holds
  EXPECT_THAT(early.ctx.Err(), ErrorIs(&kErrDeadlineExceeded));
  Expiring cancelled = WithSharedDeadline(parent, clock.SteadyNow() + std::chrono::seconds(1));
  cancelled.cancel();
  EXPECT_THAT(cancelled.ctx.Err(), ErrorIs(&kErrCanceled));
  // 6 s + 4 s is the parent's deadline, and its end carries kErrDeadlineExceeded down to `late`.
  clock.Advance(std::chrono::seconds(4));
  EXPECT_THAT(late.ctx.Err(), ErrorIs(&kErrDeadlineExceeded));
}

TEST(ContextTest, WaitWakesAcrossThreads) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  // Nothing has cancelled yet, so this wait must run out and return false.
  EXPECT_FALSE(ctx.done().WaitFor(std::chrono::milliseconds(5)));
  // The cancel may come before or after Wait() starts. Both orders work, because Wait() checks
  // `done` under the lock before it sleeps.
  std::thread t([c = cancel] { c(kErrStopping); });
  ctx.done().Wait();
  t.join();
  EXPECT_THAT(ctx.Cause(), ErrorIs(&kErrStopping));
  std::stop_token tok = ctx.StopToken();
  EXPECT_TRUE(tok.stop_requested());
}

TEST(ContextTest, SleepForEndsEarlyOnCancel) {
  FakeClock clock;
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread t([c = cancel] { c(kErrStopping); });
  // The fake clock is not advanced, so the cancel has to end this one-hour sleep. The result is
  // the cause, not kErrCanceled.
  EXPECT_THAT(SleepFor(ctx, std::chrono::hours(1), clock), ErrorIs(&kErrStopping));
  t.join();
}

}  // namespace
}  // namespace base
