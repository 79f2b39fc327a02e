// Start-up readiness: the work runtime, its one-shot signal, the update pass, and the
// per-provider side of multi-provider CLIs.

#include "base/testing/temp_dir.h"
#include "base/thread.h"
#include "domain/providers/rules.h"
#include "domain/providers/test_fixture.h"

namespace domain::providers {
namespace {

using ::testing::HasSubstr;

using PiFake = Fake<Describes, Installs, Versions, Pins, ProviderProbes, Models, Plans, Streams>;

class ReadinessTest : public ProvidersTest {
 protected:
  void SetUp() override {
    log_ = LogCapture::Install();
    codex_path_ = bin_.AddCLI("codex", "codex-cli 0.177.3");
    codex_ = AddFullCLI("codex", std::string(kCodexPackage));
    npm_.SetVersion(std::string(kCodexPackage), "0.177.3");
  }
  void TearDown() override { log_->Restore(); }
  std::unique_ptr<Owner> Sealed(const std::string& extra_choices = "") {
    WriteChoices(R"({"format_version":2,"completed":true,"choices":{"codex":{"enabled":true,"selected_path":")" +
                 codex_path_ + "\"}" + extra_choices + "}}");
    auto owner = OpenOwner(Config());
    EXPECT_EQ(owner->PrepareLaunch(ctx_, false).value.phase, "sealed");
    return owner;
  }

  std::shared_ptr<LogCapture> log_;
  std::string codex_path_;
  std::shared_ptr<FakeCLI> codex_;
};

TEST_F(ReadinessTest, TheSignalFiresOnceAfterTheFirstProbe) {
  auto owner = Sealed();
  npm_.SetVersion(std::string(kCodexPackage), "0.178.0");
  std::vector<std::vector<VersionInfo>> published;
  std::mutex mu;
  base::Registration sub = owner->Subscribe([&](const std::vector<VersionInfo>& v) {
    std::lock_guard<std::mutex> lock(mu);
    published.push_back(v);
  });
  EXPECT_FALSE(owner->ReadinessCheckDone().IsDone());

  StartupRuntime runtime(owner.get());
  EXPECT_EQ(runtime.LifecycleLogName(), "Provider readiness");
  ASSERT_THAT(runtime.Enable(ctx_), IsOk());
  ASSERT_THAT(runtime.Enable(ctx_), IsOk());  // already running: nothing more starts
  ASSERT_TRUE(owner->ReadinessCheckDone().WaitFor(10s));
  ASSERT_TRUE(Eventually([&] { return Find(owner->LastVersions(), "codex")->status == "outdated"; }))
      << "the update pass asks the registry, bypassing the cache";
  runtime.Disable();
  EXPECT_EQ(codex_->probes, 1);
  const VersionInfo codex = *Find(owner->LastVersions(), "codex");
  EXPECT_EQ(codex.auth_status, "authenticated");
  EXPECT_EQ(codex.latest, "0.178.0");
  EXPECT_EQ(codex.setup_action, (SetupAction{"update_codex", "Update"}));
  {
    // During the start-up check every probed record shows "probing" before its result. (The
    // update pass runs beside the probe and may publish the untouched record first.)
    std::lock_guard<std::mutex> lock(mu);
    ASSERT_FALSE(published.empty());
    auto first_with = [&](std::string_view status) {
      for (size_t i = 0; i < published.size(); ++i) {
        if (published[i][0].auth_status == status) return i;
      }
      return published.size();
    };
    EXPECT_LT(first_with("probing"), first_with("authenticated"));
    EXPECT_LT(first_with("probing"), published.size());
  }

  // Later runs probe again, but the check stays finished: no second signal, no second line.
  ASSERT_THAT(runtime.Enable(ctx_), IsOk());
  runtime.Disable();
  runtime.Disable();
  EXPECT_EQ(log_->Count("providers: start-up readiness check finished"), 1);
  EXPECT_THAT(log_->Text(), ::testing::Not(HasSubstr("check startup readiness")));
}

TEST_F(ReadinessTest, DisablingDuringTheProbeLeavesTheSignalForTheNextEnable) {
  auto owner = Sealed();
  std::atomic<bool> block{true};
  codex_->probe = [&](const base::Context& ctx, const std::string&) -> base::Result<bool> {
    while (block && !ctx.Err()) std::this_thread::sleep_for(1ms);
    if (base::Error err = ctx.Err()) return err;
    return true;
  };
  StartupRuntime runtime(owner.get());
  ASSERT_THAT(runtime.Enable(ctx_), IsOk());
  ASSERT_TRUE(Eventually([&] { return codex_->probes == 1; }));
  runtime.Disable();
  EXPECT_FALSE(owner->ReadinessCheckDone().IsDone());
  EXPECT_THAT(log_->Text(), ::testing::Not(HasSubstr("check startup readiness"))) << "a cancellation is not logged";
  // The probe ended with its context.
  EXPECT_EQ(Find(owner->LastVersions(), "codex")->auth_status, "probe_error");

  block = false;
  ASSERT_THAT(runtime.Enable(ctx_), IsOk());
  EXPECT_TRUE(owner->ReadinessCheckDone().WaitFor(10s));
  runtime.Disable();
  EXPECT_EQ(Find(owner->LastVersions(), "codex")->auth_status, "authenticated");
}

TEST_F(ReadinessTest, AFailedProbeStillFinishesTheCheck) {
  auto owner = OpenOwner();  // never sealed
  StartupRuntime runtime(owner.get());
  ASSERT_THAT(runtime.Enable(ctx_), IsOk());
  EXPECT_TRUE(owner->ReadinessCheckDone().WaitFor(10s));
  runtime.Disable();
  EXPECT_THAT(log_->Text(), HasSubstr("providers: check startup readiness: providers: process resolution must be "
                                      "sealed before authentication\n"));
  EXPECT_THAT(log_->Text(), HasSubstr("providers: check startup readiness: providers: process resolution must be "
                                      "sealed before checking updates\n"));

  StartupRuntime unconfigured(nullptr);
  EXPECT_THAT(unconfigured.Enable(ctx_), ErrorText("providers: startup runtime is not configured"));
  unconfigured.Disable();
}

class ProviderStatusTest : public ReadinessTest {
 protected:
  std::shared_ptr<FakeCLI> AddPi() {
    pi_path_ = bin_.AddCLI("pi", "1.6.0");
    auto pi = bin_.CLI("pi");
    pi->providers = {{"openai-codex", "Sign in with ChatGPT"}, {"openrouter", "Paste an OpenRouter key"}};
    registry_->Register(MakeFake<Describes, Installs, Versions, Pins, ProviderProbes, Models, Plans, Streams>(pi));
    return pi;
  }
  OwnerConfig PiConfig() {
    OwnerConfig c = Config();
    c.experimental_pi = true;
    return c;
  }
  std::string pi_path_;
};

TEST_F(ProviderStatusTest, AvailabilityFollowsEachProvidersSignIn) {
  auto pi = AddPi();
  std::atomic<int> step{0};
  pi->provider_probe = [&](const base::Context&, const std::string&, const std::string& p) -> base::Result<bool> {
    if (step == 0) return p == "openrouter";
    return base::Error::New("pi: probe " + p + " failed");
  };
  pi->models = [](const base::Context&,
                  const std::string&) -> base::Result<std::vector<platform::invokers::ModelOffering>> {
    return std::vector<platform::invokers::ModelOffering>{
        {"openrouter", "anthropic/claude-fable-5", "Fable", 200000, {}},
        {"openrouter", "qwen/qwen-9", "Qwen", 128000, {}}};
  };
  WriteChoices(R"({"format_version":2,"completed":true,"choices":{"pi":{"enabled":true,"selected_path":")" + pi_path_ +
               R"("}}})");
  auto owner = OpenOwner(PiConfig());
  ASSERT_EQ(owner->PrepareLaunch(ctx_, false).value.phase, "sealed");
  const std::string unchecked = "Provider sign-in has not been checked; use Refresh on the Dashboard.";
  EXPECT_EQ(owner->ProviderAvailability("pi", "openrouter"), std::make_pair(std::string("unauthenticated"), unchecked));
  EXPECT_EQ(owner->ProviderAvailability("codex", "openai"), std::make_pair(std::string(), std::string()))
      << "a single-provider CLI has no per-provider gate";
  EXPECT_EQ(owner->InitialProviderStatuses("pi").size(), 2u);
  EXPECT_FALSE(IsReady("pi", owner->LastVersions()));

  // During the start-up probe the providers show as being checked.
  std::vector<std::pair<std::string, std::string>> during;
  base::Registration sub = owner->Subscribe([&](const std::vector<VersionInfo>&) {
    if (during.empty()) during.push_back(owner->ProviderAvailability("pi", "openrouter"));
  });
  ASSERT_THAT(owner->ProbeProcessAuthentication(ctx_), IsOk());
  sub.Reset();
  ASSERT_FALSE(during.empty());
  EXPECT_EQ(during[0],
            std::make_pair(std::string("checking"), std::string("Checking sign-in for pi / openrouter\u2026")));

  EXPECT_EQ(owner->ProviderAvailability("pi", "openrouter"),
            std::make_pair(std::string("unauthenticated"), std::string()));
  EXPECT_EQ(owner->ProviderAvailability("pi", "openai-codex").second, "pi / openai-codex needs sign-in");
  EXPECT_TRUE(IsReady("pi", owner->LastVersions()));
  EXPECT_TRUE(owner->HasDynamicCatalog("pi"));
  EXPECT_FALSE(owner->HasDynamicCatalog("codex"));
  auto models = owner->CatalogSnapshot().All();
  EXPECT_EQ(std::count_if(models.begin(), models.end(), [](const catalog::Model& m) { return m.invoker == "pi"; }), 2);
  const VersionInfo entry = *Find(owner->LastVersions(), "pi");
  EXPECT_EQ(entry.auth_status, "not_checked") << "a multi-provider CLI keeps its state per provider";
  EXPECT_EQ(entry.providers[1].model_count, 2);
  EXPECT_EQ(entry.providers[1].sign_in_hint, "Paste an OpenRouter key");

  step = 1;
  owner->ProbeSetup(ctx_, "pi", pi_path_);
  EXPECT_EQ(owner->ProviderAvailability("pi", "openrouter").second, "pi: probe openrouter failed");
  EXPECT_FALSE(IsReady("pi", owner->LastVersions()));
}

TEST_F(ProviderStatusTest, ACatalogThatCannotTakeTheOfferingsIsReported) {
  auto pi = AddPi();
  pi->models = [](const base::Context&,
                  const std::string&) -> base::Result<std::vector<platform::invokers::ModelOffering>> {
    return std::vector<platform::invokers::ModelOffering>{{"openrouter", "same", "A", 0, {}},
                                                          {"openrouter", "same", "B", 0, {}}};
  };
  WriteChoices(R"({"format_version":2,"completed":true,"choices":{"pi":{"enabled":true,"selected_path":")" + pi_path_ +
               R"("}}})");
  auto owner = OpenOwner(PiConfig());
  ASSERT_EQ(owner->PrepareLaunch(ctx_, false).value.phase, "sealed");
  ASSERT_THAT(owner->ProbeProcessAuthentication(ctx_), IsOk());
  const VersionInfo entry = *Find(owner->LastVersions(), "pi");
  EXPECT_EQ(entry.catalog_error, "catalog: duplicate selection \"pi/openrouter/same\"");
  EXPECT_EQ(owner->ProviderAvailability("pi", "openrouter"),
            std::make_pair(std::string("unauthenticated"), entry.catalog_error));
  EXPECT_FALSE(IsReady("pi", owner->LastVersions()));
  auto models = owner->CatalogSnapshot().All();
  EXPECT_EQ(std::count_if(models.begin(), models.end(), [](const catalog::Model& m) { return m.invoker == "pi"; }), 0);
}

TEST(IsReadyTest, Cases) {
  auto entry = [](std::string status, bool enabled, bool confirmed, std::string auth) {
    VersionInfo v;
    v.cli = "claude";
    v.status = std::move(status);
    v.enabled = enabled;
    v.choice_confirmed = confirmed;
    v.auth_status = std::move(auth);
    return v;
  };
  struct Case {
    std::string name;
    VersionInfo v;
    bool ready;
  };
  VersionInfo with_providers = entry("installed", true, true, "not_checked");
  with_providers.providers = {{"a", "", "unauthenticated", "", 0, 0}, {"b", "", "authenticated", "", 0, 0}};
  VersionInfo providers_none = with_providers;
  providers_none.providers[1].auth_status = "probe_error";
  VersionInfo catalog_broken = with_providers;
  catalog_broken.catalog_error = "catalog: duplicate selection";
  const Case cases[] = {
      {"installed and chosen", entry("installed", true, true, "authenticated"), true},
      {"installed, never chosen", entry("outdated", false, false, "not_checked"), true},
      {"switched off", entry("installed", false, true, "authenticated"), false},
      {"not signed in", entry("installed", true, true, "unauthenticated"), false},
      {"legacy status", entry("unauthenticated", true, true, "authenticated"), false},
      {"latest unknown", entry("fresh_unknown", true, true, "probe_error"), true},
      {"missing", entry("missing", true, true, "not_checked"), false},
      {"a provider signed in", with_providers, true},
      {"no provider signed in", providers_none, false},
      {"catalog error", catalog_broken, false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsReady("claude", {c.v}), c.ready) << c.name;
  EXPECT_FALSE(IsReady("codex", {entry("installed", true, true, "authenticated")})) << "not in the list";
}

TEST(TerminalTest, NoTerminalOnTheSearchPath) {
  base::testing::TempDir empty;
  base::testing::ScopedEnv path("PATH", empty.path().c_str());
  EXPECT_FALSE(TerminalLauncherAvailable());
}

}  // namespace
}  // namespace domain::providers
