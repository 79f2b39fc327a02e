#include <gtest/gtest.h>

#include <atomic>

#include "base/sync.h"
#include "base/testing/wait.h"
#include "platform/http/internal.h"

namespace platform::http::internal {
namespace {

using base::testing::Eventually;
using std::chrono::milliseconds;

// A slow handler holds up no other request for long: once every thread has run its handler for
// longer than `stuck`, another thread takes what waits, up to the maximum; the extra threads end
// once idle, and the pool never holds more than `max`.
TEST(HandlerPool, TasksBehindBlockedHandlersRunOnFurtherThreadsUpToTheMax) {
  HandlerPool pool(3, 1, {.stuck = milliseconds(20), .idle_exit = milliseconds(100)});
  base::Notification release;
  std::atomic<int> blocked{0}, quick{0};
  for (int i = 0; i < 3; ++i) {
    pool.Submit([&] {
      ++blocked;
      release.Wait();
    });
  }
  ASSERT_TRUE(Eventually([&] { return blocked.load() == 3; }));
  EXPECT_EQ(pool.threads(), 3);
  // At the maximum, further tasks wait for a thread to come free.
  pool.Submit([&] { ++quick; });
  pool.Submit([&] { ++quick; });
  EXPECT_EQ(pool.peak_threads(), 3);
  EXPECT_EQ(quick.load(), 0);
  release.Notify();
  ASSERT_TRUE(Eventually([&] { return quick.load() == 2; }));
  EXPECT_TRUE(Eventually([&] { return pool.threads() == 1; }));
  EXPECT_EQ(pool.peak_threads(), 3);
}

// Short handlers are taken by the threads already running: a stream of them, from several
// submitters at once, needs no more than the core threads.
TEST(HandlerPool, ShortTasksKeepToTheCoreThreads) {
  HandlerPool pool(64, 2, {.stuck = milliseconds(2000)});
  std::atomic<int> ran{0};
  std::vector<std::thread> submitters;
  for (int t = 0; t < 4; ++t) {
    submitters.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) pool.Submit([&] { ++ran; });
    });
  }
  for (auto& s : submitters) s.join();
  ASSERT_TRUE(Eventually([&] { return ran.load() == 8000; }));
  EXPECT_LE(pool.peak_threads(), 2);
}

// Shutdown runs every queued task before it returns, and a task that comes later still runs.
TEST(HandlerPool, ShutdownRunsWhatIsQueued) {
  std::atomic<int> ran{0};
  base::Notification release;
  {
    HandlerPool pool(1, 1);
    pool.Submit([&] { release.Wait(); });
    for (int i = 0; i < 10; ++i) pool.Submit([&] { ++ran; });
    std::thread closer([&] { pool.Shutdown(); });
    release.Notify();
    closer.join();
    EXPECT_EQ(ran.load(), 10);
    pool.Submit([&] { ++ran; });
  }
  EXPECT_EQ(ran.load(), 11);
}

// While every loop of a server starts brief handlers, the watcher only keeps its slow tick: a
// stream over two loops arms the often tick once, as it starts on one loop alone, and never again
// while both beat; a loop that falls silent for 20 ms (held, or kept from its CPU) while the other
// goes on arms it again. Times are given, not waited for.
TEST(LoopWatch, BeatingLoopsKeepTheWatcherSlowAndASilentOneArmsIt) {
  ServerOptions opts;
  opts.io_threads = 2;
  opts.dispatch = Dispatch::kInline;
  auto impl = std::make_shared<Server::Impl>([](ResponseWriter&, Request&) {}, opts);
  Loop& a = *impl->loops[0];
  Loop& b = *impl->loops[1];
  auto t0 = std::chrono::steady_clock::now();
  auto at = [&](int us) { return t0 + std::chrono::microseconds(us); };
  auto often_until = [&] { return impl->watch_until_ns.load(); };
  const int64_t first = Server::Impl::SteadyNanos(t0) + 100'000'000;

  impl->WatchBrief(b, at(0));
  EXPECT_EQ(often_until(), first) << "one loop beating alone is watched often";
  // Both loops start a brief handler every 300 µs, for a second.
  for (int us = 100; us < 1'000'000; us += 300) {
    impl->WatchBrief(a, at(us));
    impl->WatchBrief(b, at(us + 150));
  }
  EXPECT_EQ(often_until(), first) << "the often tick was armed during the stream";
  EXPECT_GT(impl->slow_watch_until_ns.load(), Server::Impl::SteadyNanos(at(900'000)));
  // `a` is held: only `b` goes on; within 20 ms of a's last beat the often tick is armed again.
  int armed_us = 0;
  for (int us = 1'000'000; us < 1'040'000 && armed_us == 0; us += 300) {
    impl->WatchBrief(b, at(us));
    if (often_until() != first) armed_us = us;
  }
  EXPECT_GE(armed_us, 1'000'000 + 18'000);
  EXPECT_LE(armed_us, 1'000'000 + 21'000);
  impl->Close();
}

}  // namespace
}  // namespace platform::http::internal
