#include "base/wall_clock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "base/thread.h"

namespace base {
namespace {

using std::chrono::system_clock;
using namespace std::chrono_literals;

TEST(WaitForWallClock, EndsAtTheDeadlineOrWithTheContext) {
  // A deadline past or just ahead: reached, and the clock is there when it returns.
  for (Duration ahead : {Duration(-1h), Duration(0), Duration(5ms)}) {
    SystemTime deadline = system_clock::now() + ahead;
    EXPECT_EQ(WaitForWallClock(Context::Background(), deadline), WallWake::kReached);
    EXPECT_GE(system_clock::now(), deadline);
  }
  // The epoch itself (a deadline the kernel would read as "disarm") is long past.
  EXPECT_EQ(WaitForWallClock(Context::Background(), SystemTime()), WallWake::kReached);

  auto [ended, end] = WithCancel(Context::Background());
  end();
  EXPECT_EQ(WaitForWallClock(ended, system_clock::now() + 1h), WallWake::kEnded);

  // Ended while it waits, an hour before its deadline.
  auto [live, cancel] = WithCancel(Context::Background());
  WallWake woke = WallWake::kReached;
  Thread waiter("wall wait", [&, ctx = live] { woke = WaitForWallClock(ctx, system_clock::now() + 1h); });
  std::this_thread::sleep_for(20ms);  // most often it is in its wait by then; either way it must end
  cancel();
  waiter.Join();
  EXPECT_EQ(woke, WallWake::kEnded);
}

}  // namespace
}  // namespace base
