// Launch preparation: the first-launch choice, sealing, and changes after sealing.

#include <unistd.h>

#include "base/thread.h"
#include "domain/providers/test_fixture.h"

namespace domain::providers {
namespace {

using base::testing::ReadFileOrDie;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Drives a real Owner against scripted CLIs in a temporary bin directory and checks the states it
// returns, the files it writes and the order of what it publishes. SetUp installs one codex and
// one claude, and a test then adds, removes or replaces scripts or writes a choice file before
// calling Start. Start opens the owner and records each publication, but PrepareLaunch is left to
// the test. The recorded events and the last state are guarded by mu_, since some tests call the
// owner from a second thread.
class LaunchTest : public ProvidersTest {
 protected:
  void SetUp() override {
    codex_path_ = bin_.AddCLI("codex", "codex-cli 0.177.3");
    codex_ = AddFullCLI("codex", std::string(kCodexPackage));
    claude_path_ = bin_.AddCLI("claude", "2.1.347 (Claude Code)");
    // The claude fake is set up with "other", so a second claude script placed there is discovered
    // without more work. Codex has no such entry, and a test that needs a second codex extends its
    // search path.
    claude_ = AddFullCLI("claude", std::string(kClaudePackage), {"other"});
    // The registry versions equal the installed ones, so neither CLI counts as outdated unless a
    // test raises a version.
    npm_.SetVersion(std::string(kCodexPackage), "0.177.3");
    npm_.SetVersion(std::string(kClaudePackage), "2.1.347");
  }
  std::unique_ptr<Owner> Start() {
    auto owner = OpenOwner();
    launches_ = owner->SubscribeLaunch([this](const LaunchState& s) {
      std::lock_guard<std::mutex> lock(mu_);
      events_.push_back("launch:" + s.phase);
      last_launch_ = s;
    });
    versions_ = owner->Subscribe([this](const std::vector<VersionInfo>&) {
      std::lock_guard<std::mutex> lock(mu_);
      events_.push_back("versions");
    });
    return owner;
  }
  // Hands over the events since the last call and empties the list. A bare Events() call therefore
  // discards what earlier steps published.
  std::vector<std::string> Events() {
    std::lock_guard<std::mutex> lock(mu_);
    return std::exchange(events_, {});
  }
  LaunchState LastPublished() {
    std::lock_guard<std::mutex> lock(mu_);
    return last_launch_;
  }
  std::string ChoicesFile() { return ReadFileOrDie(state_ + "/provider-launch.json"); }

  std::string codex_path_, claude_path_;
  std::shared_ptr<FakeCLI> codex_, claude_;
  base::Registration launches_, versions_;
  std::mutex mu_;
  std::vector<std::string> events_;
  LaunchState last_launch_;
};

// Walks through a first launch: nothing chosen, codex turned on, then sealed. Claude is left
// undecided on purpose, to show what continuing makes of it.
TEST_F(LaunchTest, FirstStartAsksAndContinuingSeals) {
  auto owner = Start();
  auto [first, err] = owner->PrepareLaunch(ctx_, true);
  ASSERT_THAT(err, IsOk());
  EXPECT_EQ(first.phase, "action_required");
  EXPECT_EQ(first.reason, "no_cli");
  EXPECT_TRUE(first.fresh);
  EXPECT_FALSE(first.can_continue);
  ASSERT_EQ(first.clis.rows.size(), 2u);
  EXPECT_EQ(first.clis.rows[0].cli, "codex");
  for (const LaunchCLI& row : first.clis.rows) {
    EXPECT_FALSE(row.enabled);
    EXPECT_FALSE(row.choice_confirmed);
    EXPECT_EQ(row.status, "installed");
    ASSERT_EQ(row.installations.size(), 1u);
    // An installation is marked resolved when an enabled CLI has it as its saved path; here
    // nothing is enabled yet.
    EXPECT_FALSE(row.installations[0].resolved);
  }
  EXPECT_EQ(first.clis.rows[0].installations[0].version, "0.177.3");
  // One launch event and no version list: versions are published by sealing, not by asking.
  EXPECT_EQ(Events(), (std::vector<std::string>{"launch:action_required"}));
  EXPECT_EQ(LastPublished(), first);
  EXPECT_NE(::access((state_ + "/setup.json").c_str(), F_OK), 0) << "nothing is written before sealing";
  EXPECT_NE(::access((state_ + "/provider-launch.json").c_str(), F_OK), 0);
  EXPECT_EQ(owner->TargetInstallation("codex").reason, "Tarnwick is still preparing CLI installations");
  // The refusal discovers and publishes the state once more; that event is dropped with the others
  // further down.
  EXPECT_THAT(owner->ContinueLaunch(ctx_).error, ErrorText("turn on at least one AI tool to continue"));

  // Turning Codex on chooses its only installation.
  auto [on, on_err] = owner->SetCLIEnabled(ctx_, "codex", true);
  ASSERT_THAT(on_err, IsOk());
  EXPECT_EQ(on.phase, "action_required");
  // One CLI is on and none waits for a selection, so the user may continue; turning on more is
  // optional.
  EXPECT_EQ(on.reason, "optional_cli");
  EXPECT_TRUE(on.can_continue);
  EXPECT_THAT(on.resolved, ElementsAre(ResolvedInstallationInfo{"codex", codex_path_, "unknown"}));
  EXPECT_TRUE(Row(on, "codex")->installations[0].resolved);
  // The whole file is compared: codex has its path although none was passed, completed is still
  // false, and the undecided claude has no entry.
  EXPECT_EQ(ChoicesFile(),
            "{\n  \"format_version\": 2,\n  \"completed\": false,\n  \"choices\": {\n    \"codex\": {\n"
            "      \"enabled\": true,\n      \"selected_path\": \"" +
                codex_path_ + "\"\n    }\n  }\n}");
  Events();

  auto [sealed, seal_err] = owner->ContinueLaunch(ctx_);
  ASSERT_THAT(seal_err, IsOk());
  EXPECT_EQ(sealed.phase, "sealed");
  EXPECT_EQ(sealed.reason, "none");
  EXPECT_FALSE(sealed.can_continue);
  // Claude counts as confirmed too, because continuing stored it as off.
  for (const LaunchCLI& row : sealed.clis.rows) EXPECT_TRUE(row.choice_confirmed) << row.cli;
  EXPECT_FALSE(Row(sealed, "claude")->enabled);
  EXPECT_THAT(ChoicesFile(), HasSubstr("\"completed\": true"));
  EXPECT_THAT(ChoicesFile(), HasSubstr("\"claude\": {\n      \"enabled\": false\n    }"));
  // The launch subscribers hear of the sealing before the version list is published.
  std::vector<std::string> events = Events();
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events[0], "launch:sealed");
  EXPECT_EQ(events[1], "launch:sealed") << "the version publication refreshes the rows";
  EXPECT_EQ(events[2], "versions");

  // setup.json lists each CLI with its version.
  std::vector<VersionInfo> stored = MUST(base::json::UnmarshalAs<std::vector<VersionInfo>>(ReadSetup()));
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[0].cli, "codex");
  EXPECT_EQ(stored[0].installed, "0.177.3");
  EXPECT_TRUE(stored[0].process_resolved);
  EXPECT_TRUE(stored[0].enabled);
  EXPECT_EQ(stored[1].cli, "claude");
  // Empty although claude 2.1.347 is on disk: the installed version is filled in from the chosen
  // installation of an enabled CLI, and claude is off.
  EXPECT_EQ(stored[1].installed, "");
  EXPECT_FALSE(stored[1].process_resolved);
  EXPECT_EQ(owner->TargetInstallation("codex").reason, "");
  EXPECT_EQ(owner->TargetInstallation("claude").reason,
            "claude is disabled or needs an installation choice; configure it in Settings");

  // Sealing is final.
  EXPECT_EQ(owner->ContinueLaunch(ctx_).value, owner->CurrentLaunchState());
  EXPECT_THAT(owner->ResetLaunchState(ctx_, true).error, ErrorText("change individual CLI choices after launch"));
  EXPECT_EQ(owner->CurrentLaunchState().phase, "sealed");
}

// With 2.1.347 and 2.1.300 both present, turning claude on must not pick one. The test follows the
// open question from the refusal to continue up to the user's selection.
TEST_F(LaunchTest, ACLIWithTwoInstallationsNeedsAChoice) {
  std::string second = bin_.AddCLI("claude", "2.1.300 (Claude Code)", "other");
  auto owner = Start();
  (void)owner->PrepareLaunch(ctx_, false);
  auto [on, err] = owner->SetCLIEnabled(ctx_, "claude", true);
  ASSERT_THAT(err, IsOk());
  EXPECT_EQ(on.reason, "selection_required");
  EXPECT_FALSE(on.can_continue);
  // The sole-installation rule needs exactly one find, so with two the path stays empty and the
  // row asks.
  EXPECT_TRUE(Row(on, "claude")->requires_selection);
  EXPECT_EQ(Row(on, "claude")->installations.size(), 2u);

  Events();
  auto [refused, refused_err] = owner->ContinueLaunch(ctx_);
  EXPECT_THAT(refused_err, ErrorText("choose an installation for each AI tool that has more than one, or turn it off"));
  EXPECT_EQ(refused.reason, "selection_required");
  EXPECT_EQ(Events(), (std::vector<std::string>{"launch:action_required"})) << "the discovered state is republished";

  // A path that discovery did not find is refused by the selection itself, and the valid selection
  // after it still works.
  EXPECT_THAT(owner->SelectLaunchInstallation(ctx_, "claude", "/elsewhere/claude").error,
              ErrorText("installation \"/elsewhere/claude\" is not usable for claude"));
  auto [chosen, chosen_err] = owner->SelectLaunchInstallation(ctx_, "claude", second);
  ASSERT_THAT(chosen_err, IsOk());
  EXPECT_EQ(chosen.reason, "optional_cli");
  EXPECT_EQ(Row(chosen, "claude")->installed, "2.1.300");
  auto [sealed, seal_err] = owner->ContinueLaunch(ctx_);
  ASSERT_THAT(seal_err, IsOk());
  // Codex was not decided on and is therefore sealed as off, which leaves claude alone in the
  // resolved list.
  EXPECT_THAT(sealed.resolved, ElementsAre(ResolvedInstallationInfo{"claude", second, "unknown"}));
}

// A completed choice is kept even when its path no longer exists. The run seals on the missing
// installation and explains itself, though SetUp's claude would have been available.
TEST_F(LaunchTest, ConfirmedChoicesSealAtStartEvenWhenTheInstallationIsGone) {
  WriteChoices(
      R"({"format_version":2,"completed":true,"choices":{"claude":{"enabled":true,"selected_path":"/gone/claude"},"codex":{"enabled":false}}})");
  auto owner = Start();
  auto [launch, err] = owner->PrepareLaunch(ctx_, true);
  ASSERT_THAT(err, IsOk());
  EXPECT_EQ(launch.phase, "sealed");
  EXPECT_TRUE(launch.fresh) << "no setup.json was loaded and the caller reports a first run";
  const LaunchCLI* claude = Row(launch, "claude");
  EXPECT_EQ(claude->status, "missing");
  // This is the longer of the two messages, since another claude was found that the user could
  // choose.
  EXPECT_EQ(claude->error,
            "The saved installation is no longer there. Install it again, or choose another installation.");
  // The saved path is non-empty, so the claude that does exist is not adopted in its place.
  EXPECT_THAT(launch.resolved, ElementsAre(ResolvedInstallationInfo{"claude", "/gone/claude", "unknown"}));

  Target target = owner->TargetInstallation("claude");
  EXPECT_EQ(target.path, "/gone/claude");
  const std::string revalidate =
      "the selected claude installation needs revalidation; use Refresh after restoring or updating it, or choose "
      "another installation in Settings";
  EXPECT_EQ(target.reason, revalidate);
  // An invoker is handed out along with the reason. Calling it gives the same refusal, and the
  // fake CLI's count shows that no invocation reached it.
  ASSERT_NE(target.invoker, nullptr);
  EXPECT_THAT(target.invoker->Invoke(ctx_, {}).error, ErrorText(revalidate));
  EXPECT_EQ(claude_->invocations, 0);
}

// The file is cut off in the middle of a value. Each call that needs the choices must report the
// same load error and leave the file as it is, until a reset replaces it.
TEST_F(LaunchTest, AnUnreadableChoiceFileFailsUntilReset) {
  WriteChoices("{\"format_version\": 2, \"completed\": tru");
  // Open gives back a working owner together with the error, so the failure can be shown and reset
  // from the same process.
  auto [owner, open_err] = Owner::Open(state_, Config());
  EXPECT_THAT(open_err, ErrorHasSubstr("read CLI choices: "));
  std::string why = open_err.Message();

  auto [failed, err] = owner->PrepareLaunch(ctx_, true);
  EXPECT_THAT(err, ErrorText(why));
  EXPECT_EQ(failed.phase, "failed");
  EXPECT_EQ(failed.reason, "persistence");
  EXPECT_EQ(failed.error, why);
  // A failed state is built from scratch and has no rows, which marshal as null and not as an
  // empty list.
  EXPECT_TRUE(failed.clis.rows.empty());
  EXPECT_THAT(MUST(base::json::Marshal(failed)), HasSubstr("\"clis\":null"));

  EXPECT_THAT(owner->PrepareLaunch(ctx_, true).error, ErrorText(why));
  EXPECT_THAT(owner->SetCLIEnabled(ctx_, "codex", true).error, ErrorText(why));
  auto [still, continue_err] = owner->ContinueLaunch(ctx_);
  EXPECT_THAT(continue_err, ErrorText(why));
  // A failing ContinueLaunch returns the current state, here the failed one from the preparation,
  // without replacing it.
  EXPECT_EQ(still, failed);
  EXPECT_EQ(ChoicesFile(), "{\"format_version\": 2, \"completed\": tru") << "only a reset rewrites it";

  auto [reset, reset_err] = owner->ResetLaunchState(ctx_, true);
  ASSERT_THAT(reset_err, IsOk());
  EXPECT_EQ(reset.phase, "action_required");
  EXPECT_TRUE(reset.fresh);
  // After the reset no choice is left, and the choices key is not written at all.
  EXPECT_EQ(ChoicesFile(), "{\n  \"format_version\": 2,\n  \"completed\": false\n}");
}

// A second preparation starts again from bare discovery, which knows neither sign-in nor the
// latest version. The earlier results must survive because path, version and enabled flag have not
// changed.
TEST_F(LaunchTest, ResealingKeepsWhatWasLearnedOfTheSameInstallation) {
  // Newer than the installed 0.177.3, so the version check turns codex from installed to outdated.
  npm_.SetVersion(std::string(kCodexPackage), "0.178.0");
  WriteChoices(R"({"format_version":2,"completed":true,"choices":{"codex":{"enabled":true,"selected_path":")" +
               codex_path_ + R"("}}})");
  auto owner = Start();
  ASSERT_EQ(owner->PrepareLaunch(ctx_, false).value.phase, "sealed");
  ASSERT_THAT(owner->ProbeProcessAuthentication(ctx_), IsOk());
  ASSERT_THAT(owner->CheckVersions(ctx_, true).error, IsOk());
  const VersionInfo before = *Find(owner->LastVersions(), "codex");
  EXPECT_EQ(before.auth_status, "authenticated");
  EXPECT_EQ(before.status, "outdated");

  // The choices are completed, so this preparation seals again and passes through the merge with
  // the previous version list.
  ASSERT_THAT(owner->PrepareLaunch(ctx_, false).error, IsOk());
  const VersionInfo after = *Find(owner->LastVersions(), "codex");
  EXPECT_EQ(after.auth_status, "authenticated");
  // An equal time shows that the sign-in result was carried over and not asked for again.
  EXPECT_EQ(after.auth_checked_at, before.auth_checked_at);
  EXPECT_EQ(after.status, "outdated");
  EXPECT_EQ(after.latest, "0.178.0");
  // The action follows the carried-over outdated status, so it has to be derived after the merge.
  EXPECT_EQ(after.setup_action, (SetupAction{"update_codex", "Update"}));
}

// Follows one codex target through the loss of its file and the switch to another installation:
// first it needs revalidation, then it is refused as belonging to an earlier choice.
TEST_F(LaunchTest, ChangingASealedCLIResealsAndChecksItsSignInAgain) {
  std::string second = bin_.AddCLI("codex", "codex-cli 0.170.0", "other");
  // Without this entry the second codex would not be discovered, and selecting its path would be
  // refused as not usable.
  codex_->search_path += ":" + bin_.dir() + "/other";
  WriteChoices(R"({"format_version":2,"completed":true,"choices":{"codex":{"enabled":true,"selected_path":")" +
               codex_path_ + R"("},"claude":{"enabled":false}}})");
  auto owner = Start();
  ASSERT_EQ(owner->PrepareLaunch(ctx_, false).value.phase, "sealed");
  Target old_target = owner->TargetInstallation("codex");
  ASSERT_EQ(::unlink(codex_path_.c_str()), 0);
  // Calling the CLI after its file is gone brings up the revalidation demand that the switch below
  // has to clear.
  EXPECT_THAT(old_target.invoker->Invoke(ctx_, {}).error, ErrorHasSubstr("needs revalidation"));

  int probes = codex_->probes;
  auto [launch, err] = owner->SelectLaunchInstallation(ctx_, "codex", second);
  ASSERT_THAT(err, IsOk());
  EXPECT_EQ(launch.phase, "sealed");
  EXPECT_THAT(launch.resolved, ElementsAre(ResolvedInstallationInfo{"codex", second, "unknown"}));
  // Exactly one more probe: the sign-in is asked for the changed CLI, once, after the new sealing.
  EXPECT_EQ(codex_->probes, probes + 1) << "the new installation's sign-in is checked";
  const VersionInfo codex = *Find(owner->LastVersions(), "codex");
  EXPECT_EQ(codex.auth_status, "authenticated");
  EXPECT_EQ(codex.path, second);
  EXPECT_EQ(owner->TargetInstallation("codex").reason, "") << "the old installation's mark went with it";
  // The target was taken before the switch and does not move over to the new path; callers have to
  // fetch a new one, as the next lines do.
  EXPECT_THAT(old_target.invoker->Invoke(ctx_, {}).error,
              ErrorText("CLI choice changed before this invocation; retry using the current configuration"));
  Target now = owner->TargetInstallation("codex");
  EXPECT_THAT(now.invoker->Invoke(ctx_, {}).error, IsOk());

  // Turning a sealed CLI on re-seals it at once.
  auto [claude_on, claude_err] = owner->SetCLIEnabled(ctx_, "claude", true);
  ASSERT_THAT(claude_err, IsOk());
  // Codex keeps its installation when claude joins, so both are resolved.
  EXPECT_EQ(claude_on.resolved.size(), 2u);
  EXPECT_EQ(owner->TargetInstallation("claude").reason, "");
}

// A CLI turned on at the first screen before it was installed: once it is found, alone, it is
// chosen without a question, the run uses it at once (after a Refresh) or from the next start,
// and its sign-in is checked. Two installations found later still wait for the user's choice.
TEST_F(LaunchTest, ATurnedOnCLIFoundLaterIsChosenAndJoinsTheRun) {
  const std::string unchosen =
      R"({"format_version":2,"completed":true,"choices":{"claude":{"enabled":true},"codex":{"enabled":false}}})";
  // Removed before the owner starts, so discovery finds no claude and the sealed run has no
  // installation for it, although it is enabled.
  ASSERT_EQ(::unlink(claude_path_.c_str()), 0);
  WriteChoices(unchosen);
  auto owner = Start();
  ASSERT_EQ(owner->PrepareLaunch(ctx_, false).value.phase, "sealed");
  EXPECT_EQ(owner->TargetInstallation("claude").reason,
            "claude is disabled or needs an installation choice; configure it in Settings");

  // Installed meanwhile: a Refresh seals it into the run and checks its sign-in.
  bin_.AddCLI("claude", "2.1.347 (Claude Code)");
  // Compared with "greater than" below: the test asks that the refresh checks the sign-in, not how
  // often.
  int probes = claude_->probes;
  auto [list, err] = owner->RefreshAll(ctx_);
  ASSERT_THAT(err, IsOk());
  const VersionInfo* claude = Find(list, "claude");
  ASSERT_NE(claude, nullptr);
  EXPECT_TRUE(claude->process_resolved);
  EXPECT_EQ(claude->installed, "2.1.347");
  EXPECT_EQ(claude->auth_status, "authenticated");
  EXPECT_GT(claude_->probes, probes);
  Target target = owner->TargetInstallation("claude");
  EXPECT_EQ(target.reason, "");
  ASSERT_NE(target.invoker, nullptr);
  EXPECT_THAT(target.invoker->Invoke(ctx_, {}).error, IsOk());
  // The adopted path is saved too, so the next start finds it as an ordinary choice.
  EXPECT_THAT(ChoicesFile(), HasSubstr("\"selected_path\": \"" + claude_path_ + "\""));

  // A start from a file without the path chooses it as well.
  owner.reset();
  // Writing the file anew drops the path adopted above; otherwise this start would just use the
  // saved one and prove nothing.
  WriteChoices(unchosen);
  owner = Start();
  auto [launch, launch_err] = owner->PrepareLaunch(ctx_, false);
  ASSERT_THAT(launch_err, IsOk());
  EXPECT_THAT(launch.resolved, ElementsAre(ResolvedInstallationInfo{"claude", claude_path_, "unknown"}));

  // Two installations: nothing is chosen on the user's behalf.
  owner.reset();
  bin_.AddCLI("claude", "2.1.300 (Claude Code)", "other");
  WriteChoices(unchosen);
  owner = Start();
  ASSERT_THAT(owner->PrepareLaunch(ctx_, false).error, IsOk());
  // Neither the preparation nor the refresh may choose here, so both run before the checks.
  ASSERT_THAT(owner->RefreshAll(ctx_).error, IsOk());
  EXPECT_EQ(Find(owner->LastVersions(), "claude")->status, "selection_required");
  EXPECT_NE(owner->TargetInstallation("claude").reason, "");
  // The two finds stay a question in the stored choices as well: no path has been written for
  // claude.
  EXPECT_THAT(ChoicesFile(), ::testing::Not(HasSubstr("selected_path")));
}

// A change that meets a running one must be turned away at once and not queued.
TEST_F(LaunchTest, OfTwoChangesAtOnceOneIsRefusedBusy) {
  std::string release = bin_.dir() + "/release", entered = bin_.dir() + "/entered";
  // This codex creates one file when it is started and then waits for another, which holds the
  // change open for as long as the test needs.
  bin_.AddScript("codex",
                 "touch '" + entered + "'\nwhile [ ! -e '" + release + "' ]; do sleep 0.01; done\necho 0.177.3\n");
  auto owner = Start();
  base::Error first;
  base::Thread slow("change", [&] { first = owner->SetCLIEnabled(ctx_, "codex", true).error; });
  // Once the file exists, the first change is known to be inside the script and holding its slot.
  // The busy checks therefore do not depend on timing.
  ASSERT_TRUE(Eventually([&] { return ::access(entered.c_str(), F_OK) == 0; }));
  EXPECT_THAT(owner->SetCLIEnabled(ctx_, "claude", true).error, ErrorIs(&clis::kErrCLIBusy));
  EXPECT_THAT(owner->ContinueLaunch(ctx_).error, ErrorIs(&clis::kErrCLIBusy));
  base::testing::WriteFileOrDie(release, "");
  // Joined before first is read, since the other thread writes it.
  slow.Join();
  EXPECT_THAT(first, IsOk());
  // The same call that was refused now succeeds, so the finished change gave back both the slot
  // and the lock.
  EXPECT_THAT(owner->SetCLIEnabled(ctx_, "claude", true).error, IsOk());
}

// The counterpart to the busy refusal: a preparation queues behind a change, so its result has to
// include what the change did.
TEST_F(LaunchTest, APreparationWaitsForARunningChange) {
  std::string release = bin_.dir() + "/release", entered = bin_.dir() + "/entered";
  auto owner = Start();
  bin_.AddScript("codex",
                 "touch '" + entered + "'\nwhile [ ! -e '" + release + "' ]; do sleep 0.01; done\necho 0.177.3\n");
  base::Thread change("change", [&] { (void)owner->SetCLIEnabled(ctx_, "codex", true); });
  ASSERT_TRUE(Eventually([&] { return ::access(entered.c_str(), F_OK) == 0; }));
  // An ended context shows the waiting without a sleep: the call comes back as canceled, where a
  // refusal would have been busy and a free slot would have let it run.
  auto [ended, cancel] = base::WithCancel(ctx_);
  cancel();
  EXPECT_THAT(owner->PrepareLaunch(ended, false).error, ErrorIs(&base::kErrCanceled)) << "it would wait";
  LaunchState prepared;
  // It may reach the owner before or after the script is released; either way it cannot pass the
  // change that still holds the slot.
  base::Thread prepare("prepare", [&] { prepared = owner->PrepareLaunch(ctx_, false).value; });
  base::testing::WriteFileOrDie(release, "");
  change.Join();
  prepare.Join();
  // Had it run first, codex would still have been off and the reason would be no_cli.
  EXPECT_EQ(prepared.reason, "optional_cli") << "it ran after the change";
}

}  // namespace
}  // namespace domain::providers
