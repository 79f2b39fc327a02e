// A process killed while it commits CLI choices and publishes versions never leaves a torn
// state file behind.

#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <random>

#include "base/testing/kill.h"
#include "base/testing/temp_dir.h"
#include "domain/providers/owner.h"
#include "domain/providers/testing/fake_cli.h"

namespace domain::providers {
namespace {

using namespace domain::providers::testing;

TEST(CrashSafetyTest, KilledWhileWritingBothFilesStayWhole) {
  base::testing::TempDir home;
  std::string state = home.Join("state");
  FakeBin bin;
  bin.AddCLI("codex", "0.177.3");
  bin.AddCLI("claude", "2.1.347");
  std::mt19937 rng(2024);
  int kills = 0, seen_setup = 0;
  // At least 6 kills however long they take; the deadline only caps the rounds beyond them,
  // so a loaded machine runs each kill slower, never fewer of them.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
  while (kills < 6 || (kills < 40 && std::chrono::steady_clock::now() < deadline)) {
    base::Result<std::string> killed = base::testing::KillAtRandomMoment(
        rng, {.max_delay = std::chrono::microseconds(5000)}, [&](base::testing::Progress& p) {
          // Adapters that start no process: the forked child has only this one thread.
          auto registry = std::make_shared<platform::invokers::Registry>();
          registry->Register(MakeFake<Installs>(bin.CLI("codex")));
          registry->Register(MakeFake<Installs>(bin.CLI("claude")));
          OwnerConfig config;
          config.invokers = registry;
          config.refresh_user_env = [] {};
          auto [owner, err] = Owner::Open(state, std::move(config));
          if (err) ::_exit(3);
          base::Context ctx = base::Context::Background();
          for (bool on = true;; on = !on) {
            if (owner->SetCLIEnabled(ctx, on ? "codex" : "claude", on).error) ::_exit(4);
            if (owner->CheckVersions(ctx, false).error) ::_exit(5);
            // Ready once both CLIs hold a choice: before that the file rightly lists one.
            if (!on) {
              p.Report();
            }
          }
        });
    ASSERT_THAT(killed, base::testing::IsOk());
    ++kills;

    std::string choices = base::testing::ReadFileOrDie(state + "/provider-launch.json");
    auto [snapshot, choices_err] = clis::DecodeChoices(choices);
    ASSERT_FALSE(choices_err) << "after kill " << kills << ": " << choices_err.Message() << "\n" << choices;
    EXPECT_EQ(snapshot.choices.size(), 2u);
    std::string setup = base::testing::ReadFileOrDie(state + "/setup.json");
    auto versions = base::json::UnmarshalAs<std::vector<VersionInfo>>(setup);
    ASSERT_TRUE(versions.ok()) << "after kill " << kills << ": " << versions.error().Message() << "\n" << setup;
    ASSERT_EQ(versions->size(), 2u);
    ++seen_setup;
  }
  EXPECT_EQ(seen_setup, kills);
}

}  // namespace
}  // namespace domain::providers
