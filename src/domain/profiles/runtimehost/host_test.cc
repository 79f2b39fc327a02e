// The runtime cache's states: built once, suspended and resumed, recovered, removed, closed.

#include "domain/profiles/runtimehost/host.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "base/format.h"
#include "base/testing/matchers.h"

namespace domain::profiles::runtimehost {
namespace {

using base::testing::ErrorIs;
using base::testing::ErrorText;
using base::testing::IsOk;

// The shared_ptr a test keeps outlives the host's own hold on the value, so `closed` can still be
// read after the host has dropped it.
struct Runtime {
  std::string id;
  int generation = 0;
  bool closed = false;
};

// A builder and closer that count, and fail where told.
struct Factory {
  // Both callbacks hold `this`, so a Factory has to stay where it was built; the atomic members
  // already rule out copying it.
  Host<Runtime> host{[this](const ID& id) { return Build(id); }, [this](Runtime& r) { return Close(r); }};

  // Counts the attempt before it may fail, so `builds` includes failed builds, and `generation` is
  // the number of the attempt that made the value.
  base::Result<std::shared_ptr<Runtime>> Build(const ID& id) {
    ++builds;
    if (fail_build.contains(id)) return base::Errorf("build {} failed", id);
    return std::make_shared<Runtime>(Runtime{id, builds});
  }
  // The mark and the count come before the failure check, so a close that reports an error still
  // leaves `closed` true and is still counted.
  base::Error Close(Runtime& r) {
    r.closed = true;
    ++closes;
    if (fail_close.contains(r.id)) return base::Errorf("close {} failed", r.id);
    return {};
  }
  // Atomic because Build may run on either thread of the first test. The sets below have no such
  // protection: tests change them only while no second thread runs.
  std::atomic<int> builds{0}, closes{0};
  std::set<std::string> fail_build, fail_close;
};

TEST(HostTest, EnsureBuildsOnceAndCachesNoFailure) {
  Factory f;
  std::shared_ptr<Runtime> a, b;
  // Two threads ask for the same id at once; whichever wins, both must get the same pointer from a
  // single build.
  std::thread t1([&] { a = MUST(f.host.Ensure("work")); });
  std::thread t2([&] { b = MUST(f.host.Ensure("work")); });
  t1.join();
  t2.join();
  EXPECT_EQ(a, b);
  EXPECT_EQ(f.builds, 1);

  f.fail_build.insert("home");
  EXPECT_THAT(f.host.Ensure("home"), ErrorText("build home failed"));
  EXPECT_THAT(f.host.Ensure("home"), ErrorText("build home failed"));
  // One build for "work" and two failed ones for "home"; a cached failure would have left the
  // count at 2.
  EXPECT_EQ(f.builds, 3);
  f.fail_build.clear();
  EXPECT_THAT(f.host.Ensure("home"), IsOk());
}

TEST(HostTest, SuspendClosesAndResumeRebuilds) {
  Factory f;
  std::shared_ptr<Runtime> old = MUST(f.host.Ensure("work"));
  auto resume = MUST(f.host.Suspend("work"));
  EXPECT_TRUE(old->closed);
  EXPECT_THAT(f.host.Ensure("work"), ErrorIs(&kErrProfileBusy));
  EXPECT_THAT(f.host.Suspend("work"), ErrorIs(&kErrProfileBusy));
  EXPECT_THAT(std::move(resume)(), IsOk());
  std::shared_ptr<Runtime> fresh = MUST(f.host.Ensure("work"));
  // `old` is still held here, so its address can't be reused and unequal pointers prove a new
  // object.
  EXPECT_NE(fresh, old);
  EXPECT_FALSE(fresh->closed);

  // A Profile without a runtime can be suspended too; the resume may bring its own builder.
  auto resume2 = MUST(f.host.SuspendWithBuilder("home"));
  bool own = false;
  // The 99 marks the value as this builder's: Factory::Build would have put its small attempt
  // count there.
  EXPECT_THAT(std::move(resume2)([&](const ID& id) {
                own = true;
                return base::Result<std::shared_ptr<Runtime>>(std::make_shared<Runtime>(Runtime{id, 99}));
              }),
              IsOk());
  EXPECT_TRUE(own);
  EXPECT_EQ(MUST(f.host.Ensure("home"))->generation, 99);
}

TEST(HostTest, FailedResumeStaysBusyUntilRecovered) {
  Factory f;
  (void)MUST(f.host.Ensure("work"));
  auto resume = MUST(f.host.Suspend("work"));
  f.fail_build.insert("work");
  EXPECT_THAT(std::move(resume)(), ErrorText("build work failed"));
  // The failed resume has not lifted the suspension, so the answer is busy, not another build
  // error.
  EXPECT_THAT(f.host.Ensure("work"), ErrorIs(&kErrProfileBusy));
  // A failed recovery marks it recoverable: the next Ensure tries again.
  EXPECT_THAT(f.host.Recover("work"), ErrorText("build work failed"));
  // The error text tells the two states apart: a build error means that Ensure tried again, where
  // busy would mean it was still shut out.
  EXPECT_THAT(f.host.Ensure("work"), ErrorText("build work failed"));
  f.fail_build.clear();
  EXPECT_THAT(f.host.Ensure("work"), IsOk());
  EXPECT_THAT(f.host.Recover("work"), IsOk());  // not suspended: nothing to do

  // A successful Recover makes a suspended Profile live again; a late resume is discarded.
  auto late = MUST(f.host.Suspend("work"));
  EXPECT_THAT(f.host.Recover("work"), IsOk());
  std::shared_ptr<Runtime> live = MUST(f.host.Ensure("work"));
  f.fail_close.insert("work");
  // Closing is made to fail so that the discard shows: the closer's error comes back through the
  // late resume, while the next line finds `live` still cached.
  EXPECT_THAT(std::move(late)(), ErrorText("close work failed"));
  EXPECT_EQ(MUST(f.host.Ensure("work")), live);
}

TEST(HostTest, CloseFailureDuringSuspendRebuildsAtOnce) {
  Factory f;
  std::shared_ptr<Runtime> old = MUST(f.host.Ensure("work"));
  f.fail_close.insert("work");
  // The caller gets an error and no resume to run, so the host itself has to leave the id usable,
  // which the Ensure below checks.
  EXPECT_THAT(f.host.Suspend("work"), ErrorText("close work failed"));
  std::shared_ptr<Runtime> now = MUST(f.host.Ensure("work"));
  EXPECT_NE(now, old);
  EXPECT_FALSE(now->closed);
}

TEST(HostTest, RemoveAndCloseEmptyTheCache) {
  Factory f;
  // An id that was never built is removed without an error and without a call to the closer.
  EXPECT_THAT(f.host.Remove("none"), IsOk());
  EXPECT_EQ(f.closes, 0);
  std::shared_ptr<Runtime> work = MUST(f.host.Ensure("work"));
  EXPECT_THAT(f.host.Remove("work"), IsOk());
  EXPECT_TRUE(work->closed);
  EXPECT_NE(MUST(f.host.Ensure("work")), work);

  (void)MUST(f.host.Ensure("a"));
  (void)MUST(f.host.Ensure("b"));
  // The cache holds "work", "a" and "b" by now. "work" closes without an error, so the joined text
  // names just the other two, one to a line.
  f.fail_close = {"a", "b"};
  base::Error err = f.host.Close();
  EXPECT_THAT(err, ErrorText("close a failed\nclose b failed"));
  int closes = f.closes;
  EXPECT_THAT(f.host.Close(), IsOk());
  // The failed closes were not kept for another try: the second Close finds nothing left and calls
  // the closer no more.
  EXPECT_EQ(f.closes, closes);
}

}  // namespace
}  // namespace domain::profiles::runtimehost
