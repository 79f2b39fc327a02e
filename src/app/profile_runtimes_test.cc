// The per-Profile runtime set over a real Profiles Owner and desktop lifecycle.

#include "app/profile_runtimes.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>

#include "base/testing/matchers.h"
#include "base/testing/temp_dir.h"

namespace app {
namespace {

namespace profiles = domain::profiles;
namespace lifecycle = domain::desktoplifecycle;
using base::testing::ErrorIs;
using base::testing::IsOk;

// Launch preparation that is sealed from the start, or when told.
class Launch : public lifecycle::LaunchProvider {
 public:
  explicit Launch(bool sealed) : state_{sealed ? "sealed" : "choose", "test"} {}
  lifecycle::LaunchState GetLaunchState() override { return state_; }
  std::pair<lifecycle::LaunchState, base::Error> PrepareLaunch(const base::Context&, bool) override {
    return {state_, base::Error()};
  }
  base::Registration SubscribeLaunch(std::function<void(const lifecycle::LaunchState&)> cb) override {
    std::lock_guard lock(mu_);
    callback_ = std::move(cb);
    return base::Registration([this] {
      std::lock_guard lock(mu_);
      callback_ = nullptr;
    });
  }
  void Seal() {
    std::function<void(const lifecycle::LaunchState&)> cb;
    {
      std::lock_guard lock(mu_);
      cb = callback_;
    }
    if (cb) cb({"sealed", "test"});
  }

 private:
  lifecycle::LaunchState state_;
  std::mutex mu_;
  std::function<void(const lifecycle::LaunchState&)> callback_;
};

struct World {
  explicit World(bool sealed) : launch(sealed), life(&launch, [] { return base::Result<bool>(false); }) {
    owner = MUST(profiles::Owner::Open(dir.Join("home"), nullptr));
    (void)MUST(owner->Create({"work", "Work", "", "", ""}));
    base::testing::WriteFileOrDie(dir.Join("home/profiles/bad/profile.json"), "{");
    EXPECT_THAT(life.Start(base::Context::Background()), IsOk());
  }
  ~World() {
    if (set) set->Close();
    life.Stop();
  }
  base::testing::TempDir dir;
  Launch launch;
  lifecycle::Owner life;
  std::unique_ptr<profiles::Owner> owner;
  std::unique_ptr<ProfileRuntimeSet> set;
};

TEST(ProfileRuntimeSetTest, RuntimesRegisterFromInsideTheirBuildAndGoWithTheirProfile) {
  World w(/*sealed=*/true);
  w.set = MUST(ProfileRuntimeSet::New({w.owner.get(), &w.life}));
  // Built at start for every Profile that is not broken; in the ordinary phase the lifecycle
  // enabled each at once, from inside the host's build.
  std::shared_ptr<ProfileRuntime> work = MUST(w.set->Ensure("work"));
  EXPECT_EQ(work->enabled_count(), 1);
  EXPECT_EQ(work->LifecycleLogName(), "Profile \"work\"");
  EXPECT_EQ(MUST(w.set->Ensure("default"))->enabled_count(), 1);
  EXPECT_EQ(MUST(w.set->Ensure("work")), work);
  EXPECT_THAT(w.set->Ensure(""), ErrorIs(&kErrExplicitProfileID));
  EXPECT_THAT(w.set->Ensure("bad"), ErrorIs(&profiles::kErrProfileNotFound));

  // The set is the Owner's removal coordinator: the runtime goes with its Profile.
  ASSERT_THAT(w.owner->Remove({"work", "Work"}), IsOk());
  EXPECT_THAT(w.set->Ensure("work"), ErrorIs(&profiles::kErrProfileNotFound));
  // A new Profile gets its runtime on first use, enabled at once.
  (void)MUST(w.owner->Create({"home", "Home", "", "", ""}));
  EXPECT_EQ(MUST(w.set->Ensure("home"))->enabled_count(), 1);
}

TEST(ProfileRuntimeSetTest, RuntimesWaitForTheOrdinaryPhaseAndComeBackAfterAnUpdate) {
  World w(/*sealed=*/false);
  w.set = MUST(ProfileRuntimeSet::New({w.owner.get(), &w.life}));
  std::shared_ptr<ProfileRuntime> work = MUST(w.set->Ensure("work"));
  EXPECT_EQ(work->enabled_count(), 0);
  w.launch.Seal();
  EXPECT_EQ(work->enabled_count(), 1);

  // Around an update install: down (Ensure busy), then rebuilt with the install's token.
  profiles::Scope scope = MUST(w.owner->Resolve("work"));
  profiles::ProfileResume resume = MUST(w.set->SuspendProfile("work"));
  EXPECT_THAT(w.set->Ensure("work"), ErrorIs(&profiles::kErrProfileBusy));
  base::Result<profiles::Snapshot> snapshot = scope.AcquireSnapshot(base::Context::Background());
  ASSERT_THAT(snapshot, IsOk());
  profiles::MutationToken token = snapshot->MakeToken();
  EXPECT_THAT(std::move(resume)(token), IsOk());
  std::shared_ptr<ProfileRuntime> rebuilt = MUST(w.set->Ensure("work"));
  EXPECT_NE(rebuilt, work);
  EXPECT_EQ(rebuilt->enabled_count(), 1);
  (void)token.End();
  snapshot->Release();
  EXPECT_THAT(w.set->RecoverProfile("work"), IsOk());
}

}  // namespace
}  // namespace app
