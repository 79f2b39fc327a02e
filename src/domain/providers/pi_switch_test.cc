// The experimental Pi switch, before and after the launch is sealed.

#include "base/thread.h"
#include "domain/providers/test_fixture.h"

namespace domain::providers {
namespace {

namespace invokers = platform::invokers;

class PiSwitchTest : public ProvidersTest {
 protected:
  void SetUp() override {
    codex_path_ = bin_.AddCLI("codex", "codex-cli 0.177.3");
    codex_ = AddFullCLI("codex", "");
    pi_path_ = bin_.AddCLI("pi", "1.6.0");
    pi_ = bin_.CLI("pi");
    pi_->providers = {{"openrouter", ""}};
    pi_->models = [](const base::Context&, const std::string&) -> base::Result<std::vector<invokers::ModelOffering>> {
      return std::vector<invokers::ModelOffering>{{"openrouter", "qwen/qwen-9", "Qwen", 0, {}}};
    };
    registry_->Register(MakeFake<Describes, Installs, Versions, Pins, ProviderProbes, Models, Plans, Streams>(pi_));
  }
  std::unique_ptr<Owner> Open(bool experimental) {
    OwnerConfig c = Config();
    c.experimental_pi = experimental;
    return OpenOwner(std::move(c));
  }
  void ChooseBoth(bool pi_on) {
    WriteChoices(R"({"format_version":2,"completed":true,"choices":{"codex":{"enabled":true,"selected_path":")" +
                 codex_path_ + R"("},"pi":{"enabled":)" + (pi_on ? "true" : "false") + R"(,"selected_path":")" +
                 pi_path_ + R"("}}})");
  }
  static int PiModels(const Owner& owner) {
    auto all = owner.CatalogSnapshot().All();
    return static_cast<int>(
        std::count_if(all.begin(), all.end(), [](const catalog::Model& m) { return m.invoker == "pi"; }));
  }
  std::function<base::Error()> Save() {
    return [this] {
      ++saves_;
      return save_error_;
    };
  }

  std::string codex_path_, pi_path_;
  std::shared_ptr<FakeCLI> codex_, pi_;
  int saves_ = 0;
  base::Error save_error_;
};

TEST_F(PiSwitchTest, AnUnchangedValueOnlySavesEvenDuringATurn) {
  ChooseBoth(true);
  auto owner = Open(false);
  ASSERT_EQ(owner->PrepareLaunch(ctx_, false).value.phase, "sealed");
  EXPECT_EQ(registry_->ByName("pi"), nullptr) << "with the setting off Pi is not registered";
  base::Notification entered, finish;
  codex_->invoke = [&](const base::Context&, const invokers::Request&, const std::string&) {
    entered.Notify();
    finish.Wait();
    return invokers::Outcome{};
  };
  Target codex = owner->TargetInstallation("codex");
  base::Thread turn("turn", [&] { (void)codex.invoker->Invoke(ctx_, {}); });
  entered.Wait();
  EXPECT_THAT(owner->ChangeExperimentalPi(false, Save()), IsOk());
  EXPECT_EQ(saves_, 1);
  // Switching it on is a CLI change: refused while the turn runs, and nothing is saved.
  EXPECT_THAT(owner->ChangeExperimentalPi(true, Save()), ErrorIs(&clis::kErrCLIBusy));
  EXPECT_EQ(saves_, 1);
  EXPECT_EQ(registry_->ByName("pi"), nullptr);
  finish.Notify();
  turn.Join();
}

TEST_F(PiSwitchTest, BeforeSealingTheLaunchScreenGainsAndLosesItsRow) {
  auto owner = Open(false);
  ASSERT_EQ(owner->PrepareLaunch(ctx_, false).value.clis.rows.size(), 1u);
  LaunchState published;
  base::Registration sub = owner->SubscribeLaunch([&](const LaunchState& s) { published = s; });
  ASSERT_THAT(owner->ChangeExperimentalPi(true, Save()), IsOk());
  ASSERT_EQ(published.clis.rows.size(), 2u);
  EXPECT_EQ(published.clis.rows[1].cli, "pi");
  EXPECT_FALSE(published.clis.rows[1].choice_confirmed);
  EXPECT_EQ(published.phase, "action_required");
  EXPECT_NE(registry_->ByName("pi"), nullptr);
  ASSERT_THAT(owner->ChangeExperimentalPi(false, Save()), IsOk());
  EXPECT_EQ(published.clis.rows.size(), 1u);
  EXPECT_EQ(saves_, 2);
}

TEST_F(PiSwitchTest, AfterSealingTheSwitchResealsWithOrWithoutPi) {
  ChooseBoth(true);
  auto owner = Open(true);
  ASSERT_EQ(owner->PrepareLaunch(ctx_, false).value.resolved.size(), 2u);
  ASSERT_THAT(owner->ProbeProcessAuthentication(ctx_), IsOk());
  EXPECT_EQ(PiModels(*owner), 1);

  ASSERT_THAT(owner->ChangeExperimentalPi(false, Save()), IsOk());
  LaunchState off = owner->CurrentLaunchState();
  EXPECT_EQ(off.phase, "sealed");
  EXPECT_EQ(Row(off, "pi"), nullptr);
  EXPECT_EQ(off.resolved.size(), 1u);
  EXPECT_EQ(Find(owner->LastVersions(), "pi"), nullptr);
  EXPECT_EQ(owner->TargetInstallation("pi").reason, "pi is not installed");
  EXPECT_EQ(PiModels(*owner), 0);

  int probes = pi_->probes;
  ASSERT_THAT(owner->ChangeExperimentalPi(true, Save()), IsOk());
  EXPECT_EQ(owner->CurrentLaunchState().resolved.size(), 2u);
  EXPECT_GT(pi_->probes, probes) << "Pi is probed at once";
  EXPECT_EQ(PiModels(*owner), 1) << "which brings its models back";
  EXPECT_EQ(owner->TargetInstallation("pi").reason, "");
  EXPECT_EQ(saves_, 2);
}

TEST_F(PiSwitchTest, APiTurnedOffInTheChoicesShowsAsARowThatIsOff) {
  ChooseBoth(false);
  auto owner = Open(false);
  ASSERT_EQ(owner->PrepareLaunch(ctx_, false).value.phase, "sealed");
  ASSERT_THAT(owner->ChangeExperimentalPi(true, Save()), IsOk());
  LaunchState state = owner->CurrentLaunchState();
  const LaunchCLI* pi = Row(state, "pi");
  ASSERT_NE(pi, nullptr);
  EXPECT_FALSE(pi->enabled);
  EXPECT_EQ(pi_->probes, 0);
  EXPECT_EQ(PiModels(*owner), 0);
  EXPECT_EQ(owner->TargetInstallation("pi").reason,
            "pi is disabled or needs an installation choice; configure it in Settings");
}

TEST_F(PiSwitchTest, FailuresLeaveEverythingAsItWas) {
  auto owner = Open(false);
  (void)owner->PrepareLaunch(ctx_, false);
  save_error_ = base::Error::New("settings: disk full");
  EXPECT_THAT(owner->ChangeExperimentalPi(true, Save()), ErrorText("settings: disk full"));
  EXPECT_EQ(registry_->ByName("pi"), nullptr);
  EXPECT_EQ(owner->CurrentLaunchState().clis.rows.size(), 1u);

  // An unreadable choice file refuses before anything is saved.
  owner.reset();
  registry_->Register(MakeFake<Describes, Installs, Versions, Pins, ProviderProbes, Models, Plans, Streams>(pi_));
  base::testing::TempDir home;
  state_ = home.Join("state");
  WriteChoices("{");
  auto [broken, err] = Owner::Open(state_, Config());
  saves_ = 0;
  save_error_ = {};
  EXPECT_THAT(broken->ChangeExperimentalPi(true, Save()), ErrorHasSubstr("read CLI choices: "));
  EXPECT_EQ(saves_, 0);
}

TEST_F(PiSwitchTest, ABuildWithoutPiOnlySaves) {
  registry_->Unregister("pi");
  auto owner = Open(false);
  EXPECT_THAT(owner->ChangeExperimentalPi(true, Save()), IsOk());
  EXPECT_EQ(saves_, 1);
  EXPECT_EQ(registry_->ByName("pi"), nullptr);
}

}  // namespace
}  // namespace domain::providers
