#include "base/thread.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/callback.h"
#include "base/log.h"
#include "base/sync.h"

namespace base {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

class LogCapture : public log::Sink {
 public:
  LogCapture() {
    previous_ = log::SetSink(std::shared_ptr<log::Sink>(this, [](log::Sink*) {}));
  }
  ~LogCapture() override { log::SetSink(previous_); }
  void Write(std::string_view record) override {
    MutexLock lock(mu_);
    text_ += record;
  }
  std::string text() {
    MutexLock lock(mu_);
    return text_;
  }

 private:
  std::shared_ptr<log::Sink> previous_;
  Mutex mu_;
  std::string text_ GUARDED_BY(mu_);
};

// A thread's failure must end up in the log, never in std::terminate; the owner still joins.
TEST(ThreadTest, WhatAThreadThrowsIsLoggedAndTheProcessGoesOn) {
  LogCapture logs;
  {
    Thread t("watcher", [] { throw std::runtime_error("socket gone"); });
    t.Join();
    EXPECT_FALSE(t.joinable());
    t.Join();  // a second join does nothing
  }
  {
    ThreadGroup group;
    group.Start("request", [] { throw 42; });
    group.JoinAll();
  }
  EXPECT_THAT(logs.text(), HasSubstr("tarnwick: thread watcher failed: socket gone"));
  EXPECT_THAT(logs.text(), HasSubstr("tarnwick: thread request failed: unknown exception"));
}

// Assigning over a running thread must wait for it first: std::thread would terminate.
TEST(ThreadTest, AssigningOverARunningThreadJoinsItFirst) {
  std::atomic<bool> first_done = false;
  Thread t("first", [&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    first_done = true;
  });
  t = Thread("second", [] {});
  EXPECT_TRUE(first_done);
  Thread moved = std::move(t);
  EXPECT_FALSE(t.joinable());
  moved.Join();
}

TEST(ThreadGroupTest, JoinAllWaitsForThreadsStartedWhileItWaits) {
  ThreadGroup group;
  Mutex mu;
  std::vector<int> ran;
  group.Start("outer", [&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    // Started after JoinAll has taken the first batch: it must still be waited for.
    group.Start("inner", [&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
      MutexLock lock(mu);
      ran.push_back(2);
    });
    MutexLock lock(mu);
    ran.push_back(1);
  });
  group.JoinAll();
  EXPECT_EQ(group.size(), 0u);
  MutexLock lock(mu);
  EXPECT_THAT(ran, ElementsAre(1, 2));
}

TEST(ThreadGroupTest, FinishedThreadsAreReapedAsNewOnesStart) {
  ThreadGroup group;
  std::atomic<int> finished = 0;
  for (int i = 0; i < 200; ++i) {
    group.Start("short", [&] { ++finished; });
    // Let it finish, so that the next Start finds it done and joins it.
    while (finished.load() < i + 1) std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  // Without reaping, a long-lived group serving one thread per request would grow without end.
  // (The last one, and one caught between its function's end and its mark, may remain.)
  EXPECT_LE(group.size(), 3u);
  group.JoinAll();
  EXPECT_EQ(group.size(), 0u);
}

TEST(RegistrationTest, TheUndoStepRunsExactlyOnce) {
  int undone = 0;
  {
    Registration reg([&] { ++undone; });
    EXPECT_TRUE(reg.active());
    reg.Reset();
    reg.Reset();
    EXPECT_FALSE(reg.active());
  }
  EXPECT_EQ(undone, 1);

  undone = 0;
  int other_undone = 0;
  {
    Registration a([&] { ++undone; });
    Registration b = std::move(a);  // the moved-from one must not undo on destruction
    EXPECT_FALSE(a.active());
    b = Registration([&] { ++other_undone; });  // assigning over an active one undoes it
    EXPECT_EQ(undone, 1);
    EXPECT_EQ(other_undone, 0);
    EXPECT_TRUE(b.active());
  }
  EXPECT_EQ(undone, 1);
  EXPECT_EQ(other_undone, 1);
}

TEST(OnceCallbackTest, RunningLeavesItEmptyAndDestroysTheCapturesOnce) {
  auto captured = std::make_shared<int>(7);
  std::weak_ptr<int> watch = captured;
  OnceCallback<int(int)> cb = [p = std::move(captured)](int x) { return *p + x; };
  EXPECT_TRUE(static_cast<bool>(cb));
  EXPECT_EQ(std::move(cb)(1), 8);
  EXPECT_FALSE(static_cast<bool>(cb));
  // The captures go with the run, not when the (now empty) callback is destroyed later.
  EXPECT_TRUE(watch.expired());
}

TEST(MutexTest, SpinningAndSleepingWaitersExcludeEachOther) {
  // Half the threads spin first, half sleep at once; one holder keeps the lock far past the
  // spin, so the spinning waiters have to fall back to sleeping as well.
  Mutex mu;
  int64_t count = 0;
  std::vector<std::thread> threads;
  {
    MutexLock hold(mu);
    for (int t = 0; t < 6; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < 20000; ++i) {
          if (t % 2 == 0) {
            MutexLock lock(mu, kSpinFirst);
            ++count;
          } else {
            MutexLock lock(mu);
            ++count;
          }
        }
      });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(count, 0);
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(count, 6 * 20000);
}

}  // namespace
}  // namespace base
