// Version and installation checks: which installation each CLI uses, its version and the
// latest published one, before and after the launch is sealed.

#include <unistd.h>

#include "base/thread.h"
#include "domain/providers/test_fixture.h"

namespace domain::providers {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

class VersionsTest : public ProvidersTest {};

// One CLI for each outcome, and the results come back in the order of registration, which the
// indexes below rely on.
TEST_F(VersionsTest, BeforeSealingTheSelectedInstallationIsObserved) {
  bin_.AddCLI("claude", "2.1.347 (Claude Code)");
  AddFullCLI("claude", std::string(kClaudePackage));
  npm_.SetVersion(std::string(kClaudePackage), "2.1.347");
  bin_.AddCLI("codex", "codex-cli 0.170.0");
  AddFullCLI("codex", std::string(kCodexPackage));
  npm_.SetVersion(std::string(kCodexPackage), "0.177.3");
  bin_.AddCLI("opencode", "opencode");  // prints no version
  AddFullCLI("opencode", "");
  AddFullCLI("gemini", "");  // nothing installed
  // Exists but fails, in contrast to gemini: both end up "missing", and only this one has an error
  // text.
  bin_.AddScript("broken", "exit 4\n");
  AddFullCLI("broken", "");
  auto owner = OpenOwner();

  auto [versions, err] = owner->CheckVersions(ctx_, false);
  ASSERT_THAT(err, IsOk());
  ASSERT_EQ(versions.size(), 5u);
  const VersionInfo& claude = versions[0];
  EXPECT_EQ(claude.status, "installed");
  // The version is picked out of the printed line, without the trailing product name.
  EXPECT_EQ(claude.installed, "2.1.347");
  EXPECT_EQ(claude.latest, "2.1.347");
  EXPECT_EQ(claude.path, bin_.dir() + "/claude");
  EXPECT_EQ(claude.method, "unknown");
  EXPECT_TRUE(claude.installations.empty()) << "a single installation is not listed";
  EXPECT_FALSE(claude.process_resolved);
  EXPECT_EQ(claude.auth_status, "not_checked");
  EXPECT_EQ(claude.checked_at, clock_.NowUnixMilli());
  EXPECT_FALSE(claude.setup_action.has_value());

  const VersionInfo& codex = versions[1];
  EXPECT_EQ(codex.status, "outdated");
  EXPECT_EQ(codex.latest, "0.177.3");
  EXPECT_FALSE(codex.setup_action.has_value()) << "an update is offered only for the pinned installation";

  const VersionInfo& opencode = versions[2];
  EXPECT_EQ(opencode.status, "unknown");
  EXPECT_EQ(opencode.error, "version output did not contain a parseable semver");
  EXPECT_EQ(opencode.setup_action, (SetupAction{"install_opencode", "Reinstall"}));

  EXPECT_EQ(versions[3].status, "missing");
  // Nothing was found, so nothing was run that could have failed.
  EXPECT_EQ(versions[3].error, "");
  EXPECT_EQ(versions[3].setup_action, (SetupAction{"install_gemini", "Install"}));

  EXPECT_EQ(versions[4].status, "missing");
  EXPECT_THAT(versions[4].error, StartsWith("setup: " + bin_.dir() + "/broken --version: exit status 4"));
  EXPECT_EQ(npm_.Requests(""), 0) << "a CLI without a package has no latest version";
  EXPECT_EQ(ReadSetup(), EncodeSetupSnapshot(owner->LastVersions())) << "what was published is stored";
}

TEST_F(VersionsTest, TwoInstallationsNeedASelection) {
  std::string first = bin_.AddCLI("claude", "2.1.300");
  std::string second = bin_.AddCLI("claude", "2.1.347", "other");
  AddFullCLI("claude", "", {"other"});
  {
    // The inner scope ends this Owner before the state file is replaced, so the second one starts
    // from the new file.
    auto owner = OpenOwner();
    auto [versions, err] = owner->CheckVersions(ctx_, false);
    ASSERT_THAT(err, IsOk());
    // Neither path has been chosen and there are two, so no version is run and both entries stay
    // without one.
    EXPECT_EQ(versions[0].status, "selection_required");
    EXPECT_EQ(versions[0].path, "");
    EXPECT_THAT(versions[0].installations, ElementsAre(InstallationInfo{"unknown", first, false, "", ""},
                                                       InstallationInfo{"unknown", second, false, "", ""}));
    EXPECT_FALSE(versions[0].setup_action.has_value());
  }
  // The previous state's path is the selection.
  base::testing::WriteFileOrDie(state_ + "/setup.json", R"([{"cli":"claude","path":")" + second + R"("}])");
  auto owner = OpenOwner();
  auto [versions, err] = owner->CheckVersions(ctx_, false);
  EXPECT_EQ(versions[0].status, "installed");
  EXPECT_EQ(versions[0].path, second);
  // Only the selected installation was run, so only its entry has a version.
  EXPECT_THAT(versions[0].installations, ElementsAre(InstallationInfo{"unknown", first, false, "", ""},
                                                     InstallationInfo{"unknown", second, true, "2.1.347", ""}));
}

TEST_F(VersionsTest, AHangingVersionRunIsStoppedAfterFiveSeconds) {
  base::FakeClock version_clock;
  // The script creates this file when it starts, which tells the test that the version run is
  // under way.
  std::string marker = bin_.dir() + "/started";
  // With exec, sleep takes the place of the shell, so stopping the one process ends the script.
  bin_.AddScript("codex", "touch '" + marker + "'\nexec sleep 60\n");
  auto cli = AddFullCLI("codex", "");
  // A clock of its own lets the test trigger the version timeout without moving the Owner's clock.
  cli->version_clock = &version_clock;
  auto owner = OpenOwner();
  std::vector<VersionInfo> versions;
  // The check blocks until the timeout, so it needs its own thread while the test moves the clock.
  // versions may be read only after Join.
  base::Thread check("check", [&] { versions = owner->CheckVersions(ctx_, false).value; });
  ASSERT_TRUE(Eventually([&] { return ::access(marker.c_str(), F_OK) == 0; }));
  // Safe to advance only once the marker exists; moved earlier, the clock could pass before the
  // run had set its timer.
  version_clock.Advance(5s);
  check.Join();
  ASSERT_EQ(versions.size(), 1u);
  // A version run that hangs is treated like one that fails.
  EXPECT_EQ(versions[0].status, "missing");
  EXPECT_EQ(versions[0].error, "setup: " + bin_.dir() + "/codex --version: context deadline exceeded");
}

TEST_F(VersionsTest, LatestLookupsAreCachedAndAFailureIsRetriedOnce) {
  bin_.AddCLI("claude", "2.1.347");
  AddFullCLI("claude", std::string(kClaudePackage));
  bin_.AddCLI("codex", "0.177.3");
  AddFullCLI("codex", std::string(kCodexPackage));
  // Only Claude's package is published at first, which makes the Codex lookup fail.
  npm_.SetVersion(std::string(kClaudePackage), "2.1.347");
  auto owner = OpenOwner();

  // Codex's package is unknown to the registry: "fresh_unknown" with the lookup's error.
  auto [versions, err] = owner->CheckVersions(ctx_, false);
  ASSERT_THAT(err, IsOk());
  EXPECT_EQ(versions[1].status, "fresh_unknown");
  EXPECT_EQ(versions[1].error, "setup/npm: " + npm_.url() + "/@openai/codex/latest -> 404 Not Found");
  EXPECT_EQ(versions[1].installed, "0.177.3");

  // One background re-check, 2 s later, forced.
  ASSERT_TRUE(Eventually([&] { return clock_.PendingTimers() == 1; }));
  // Published after the failed lookup and before the retry, so the change to "outdated" can only
  // come from the retry.
  npm_.SetVersion(std::string(kCodexPackage), "0.178.0");
  clock_.Advance(2s);
  ASSERT_TRUE(Eventually([&] { return Find(owner->LastVersions(), "codex")->status == "outdated"; }));
  // One request from the first check and one from the forced retry, even though Claude's answer
  // was still fresh in the cache.
  EXPECT_EQ(npm_.Requests(std::string(kClaudePackage)), 2);
  EXPECT_EQ(npm_.Requests(std::string(kCodexPackage)), 2);
  // Once the retry has given the gate back, checks run again.
  ASSERT_TRUE(Eventually([&] { return !owner->CheckVersions(ctx_, false).error; }));
  // Well beyond the 2 s delay, so a second retry would have run by now and raised the count.
  clock_.Advance(10s);
  EXPECT_EQ(npm_.Requests(std::string(kCodexPackage)), 2) << "a retry schedules no further retry";

  // Unforced checks within 5 minutes use the cache; a forced one asks again.
  (void)owner->CheckVersions(ctx_, false);
  (void)owner->CheckVersions(ctx_, false);
  EXPECT_EQ(npm_.Requests(std::string(kCodexPackage)), 2);
  (void)owner->CheckVersions(ctx_, true);
  // Two from before plus the forced one; the two unforced checks above added none.
  EXPECT_EQ(npm_.Requests(std::string(kCodexPackage)), 3);
  // Exactly the limit: an age of 5 minutes is no longer below it, so the next unforced check asks
  // again.
  clock_.Advance(5min);
  (void)owner->CheckVersions(ctx_, false);
  EXPECT_EQ(npm_.Requests(std::string(kCodexPackage)), 4) << "the cache holds for 5 minutes";
  // Also shows that the retry cancelled its 30 s limit, whose timer would otherwise still be
  // pending.
  EXPECT_EQ(clock_.PendingTimers(), 0u);
}

TEST_F(VersionsTest, WhileACLIChangeRunsTheLastStateIsReturnedBusy) {
  bin_.AddCLI("codex", "0.177.3");
  AddFullCLI("codex", "");
  auto pi = bin_.CLI("pi");
  registry_->Register(MakeFake<Installs>(pi));  // held aside by the Owner: the setting is off
  auto owner = OpenOwner();
  auto [before, err] = owner->CheckVersions(ctx_, false);
  ASSERT_THAT(err, IsOk());
  // The Pi switch is one CLI change; its save runs while the change holds the gate.
  base::Error inside;
  std::vector<VersionInfo> during;
  // The callback runs inside the change, on the same thread. CheckVersions has to return at once
  // with the busy error, because waiting for the gate here would never end.
  ASSERT_THAT(owner->ChangeExperimentalPi(true,
                                          [&] {
                                            auto checked = owner->CheckVersions(ctx_, false);
                                            during = std::move(checked.value);
                                            inside = std::move(checked.error);
                                            return base::Error();
                                          }),
              IsOk());
  EXPECT_THAT(inside, ErrorIs(&clis::kErrCLIBusy));
  // Only codex: pi does not appear in the state that is returned.
  ASSERT_EQ(during.size(), 1u);
  EXPECT_TRUE(during[0].authentication_check_deferred);
  EXPECT_EQ(during[0].status, before[0].status);
  // The mark belongs to the time of the change and is gone once the gate is free again.
  EXPECT_FALSE(owner->LastVersions()[0].authentication_check_deferred);
}

// Starts from a saved choice that is already complete, so PrepareLaunch seals the run with the
// given path pinned.
class SealedVersionsTest : public ProvidersTest {
 protected:
  std::unique_ptr<Owner> SealWith(const std::string& cli, const std::string& path) {
    WriteChoices(R"({"format_version":2,"completed":true,"choices":{")" + cli +
                 R"(":{"enabled":true,"selected_path":")" + path + R"("}}})");
    auto owner = OpenOwner();
    auto [launch, err] = owner->PrepareLaunch(ctx_, false);
    // These are EXPECT checks because the fatal ASSERT forms cannot be used in a function that
    // returns a value.
    EXPECT_THAT(err, IsOk());
    EXPECT_EQ(launch.phase, "sealed");
    return owner;
  }
};

TEST_F(SealedVersionsTest, ThePinnedInstallationIsListedAndRechecked) {
  std::string path = bin_.AddCLI("codex", "0.177.3");
  AddFullCLI("codex", std::string(kCodexPackage));
  npm_.SetVersion(std::string(kCodexPackage), "0.178.0");
  auto owner = SealWith("codex", path);
  auto [versions, err] = owner->CheckVersions(ctx_, true);
  ASSERT_THAT(err, IsOk());
  EXPECT_TRUE(versions[0].process_resolved);
  EXPECT_EQ(versions[0].status, "outdated");
  // The update is offered here because the outdated installation is the pinned one.
  EXPECT_EQ(versions[0].setup_action, (SetupAction{"update_codex", "Update"}));
  // A single installation is listed once it is pinned, while the check before sealing leaves the
  // list empty.
  EXPECT_THAT(versions[0].installations, ElementsAre(InstallationInfo{"unknown", path, true, "", ""}));
}

TEST_F(SealedVersionsTest, ADeletedPinnedExecutableIsMissing) {
  struct Case {
    std::string name;
    bool other_installation;
    std::string error;
  };
  const Case cases[] = {
      {"nothing else", false, "The saved installation is no longer there. Install it again."},
      {"another installation", true,
       "The saved installation is no longer there. Install it again, or choose another installation."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Registry, executables and state directory are new for each case, so the second one does not
    // see the first one's codex or its saved choice.
    registry_ = std::make_shared<platform::invokers::Registry>();
    FakeBin bin;
    // The pinned copy sits in its own subdirectory, so it can be deleted while the other copy
    // stays where discovery finds it.
    std::string pinned = bin.AddCLI("codex", "0.177.3", "pinned");
    std::string other = c.other_installation ? bin.AddCLI("codex", "0.170.0") : "";
    auto cli = bin.CLI("codex", {"pinned"});
    registry_->Register(MakeFake<Describes, Installs, Versions, Pins, Plans>(cli));
    base::testing::TempDir home;
    state_ = home.Join("state");
    auto owner = SealWith("codex", pinned);
    // Deleted only after sealing, because the run must already have the path pinned for the check
    // to miss it.
    ASSERT_EQ(::unlink(pinned.c_str()), 0);
    auto [versions, err] = owner->CheckVersions(ctx_, false);
    EXPECT_EQ(versions[0].status, "missing");
    EXPECT_EQ(versions[0].error, c.error);
    // The entry keeps naming the pinned path even when another installation is available.
    EXPECT_EQ(versions[0].path, pinned);
    if (c.other_installation) {
      // The other copy is offered but not selected, and it has no version because only the pinned
      // path is ever inspected.
      EXPECT_THAT(versions[0].installations, ElementsAre(InstallationInfo{"unknown", other, false, "", ""}));
    } else {
      EXPECT_TRUE(versions[0].installations.empty());
    }
    // The failed check also takes codex out of use for this run, and the reason names the ways to
    // get it back.
    EXPECT_EQ(owner->TargetInstallation("codex").reason,
              "the selected codex installation needs revalidation; use Refresh after restoring or updating it, or "
              "choose another installation in Settings");
  }
}

}  // namespace
}  // namespace domain::providers
