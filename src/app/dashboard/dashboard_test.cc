#include "app/dashboard/dashboard.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>

#include "app/agents.h"
#include "app/profile_runtimes.h"
#include "app/usage/usage.h"
#include "base/testing/fake_clock.h"
#include "base/testing/matchers.h"
#include "base/testing/temp_dir.h"
#include "domain/desktoplifecycle/lifecycle.h"
#include "domain/profiles/owner.h"
#include "domain/usage/public/ledger.h"

namespace app::dashboard {
namespace {

namespace providers = domain::providers;
using base::testing::ErrorIs;
using base::testing::IsOk;

int64_t UTCMs(int y, unsigned m, unsigned d, int h) {
  using namespace std::chrono;
  sys_days date = year(y) / month(m) / day(d);
  return duration_cast<milliseconds>(date.time_since_epoch() + hours(h)).count();
}

// The providers' own rule decides each record's readiness.
TEST(DashboardCompositionTest, EachRecordCarriesTheProvidersReadiness) {
  auto record = [](std::string status, std::string auth) {
    providers::VersionInfo v;
    v.cli = "claude";
    v.enabled = true;
    v.status = std::move(status);
    v.auth_status = std::move(auth);
    return v;
  };
  struct Case {
    const char* name;
    providers::VersionInfo v;
    bool ready;
  };
  providers::VersionInfo multi = record("installed", "not_checked");
  multi.cli = "pi";
  multi.providers = {{"openrouter", "", "unauthenticated", "", 0, 0}, {"anthropic", "", "authenticated", "", 5, 3}};
  providers::VersionInfo none_signed = multi;
  none_signed.providers[1].auth_status = "probe_error";
  providers::VersionInfo catalog = multi;
  catalog.catalog_error = "catalog unavailable";
  providers::VersionInfo off = record("installed", "authenticated");
  off.enabled = false;
  off.choice_confirmed = true;
  std::vector<Case> cases = {
      {"installed and signed in", record("installed", "authenticated"), true},
      {"outdated", record("outdated", "not_checked"), true},
      {"signed out", record("installed", "unauthenticated"), false},
      {"missing", record("missing", "not_checked"), false},
      {"one provider signed in", multi, true},
      {"no provider signed in", none_signed, false},
      {"catalog error", catalog, false},
      {"turned off by choice", off, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(DashboardVersion(c.v).ready, c.ready);
  }
  providers::VersionInfo full = multi;
  full.installations = {{"npm", "/u/.local/bin/pi", true, "1.6.0", ""}};
  full.setup_action = providers::SetupAction{"update_pi", "Update"};
  domain::dashboard::CLIVersion got = DashboardVersion(full);
  ASSERT_EQ(got.installations.size(), 1u);
  EXPECT_EQ(got.installations[0].path, "/u/.local/bin/pi");
  EXPECT_EQ(got.providers[1].model_count, 3);
  ASSERT_TRUE(got.setup_action.has_value());
  EXPECT_EQ(got.setup_action->op, "update_pi");
}

// The composed service over a home: the default Profile's ledger, no Agents owner yet.
TEST(DashboardCompositionTest, TheHomeDashboardWaitsForTheAgentsOwner) {
  base::testing::TempDir tmp;
  base::testing::ScopedEnv home("TARNWICK_HOME", tmp.path().c_str());
  base::FakeClock clock(base::FromUnixMilli(UTCMs(2026, 3, 11, 12)));
  std::unique_ptr<usage::UsageComposition> ledger = usage::ComposeUsage(nullptr, tmp.path(), &clock);
  std::unique_ptr<DashboardComposition> composed = ComposeDashboard(*ledger->profiles, nullptr, nullptr, &clock);
  EXPECT_THAT(composed->service->GetDashboard({"default"}), ErrorIs(&domain::dashboard::kErrRuntimeNotConfigured));
  EXPECT_THAT(composed->service->GetDashboard({"work"}), ErrorIs(&usage::kErrOnlyDefaultProfile));
  EXPECT_THAT(composed->service->GetDashboard({""}), ErrorIs(&kErrExplicitProfileID));

  // The default Profile's usage owner reads the Agent's ledger under the home.
  domain::usage::Row row;
  row.ts = UTCMs(2026, 3, 11, 9);
  row.role = "agent";
  row.in = 1200;
  row.out = 34;
  row.cache_read = 5000;
  ASSERT_THAT(domain::usage::AppendRow(tmp.Join("agents/main/usage"), "", row), IsOk());
  row.stream = "other";
  ASSERT_THAT(domain::usage::AppendRow(tmp.Join("agents/main/usage"), "", row), IsOk());
  auto totals = composed->sources->ResolveUsage("default");
  ASSERT_THAT(totals, IsOk());
  EXPECT_EQ(*(*totals)->FullPriceTotal({"main", "", UTCMs(2026, 3, 11, 0), UTCMs(2026, 3, 12, 0)}), 2468);
  EXPECT_EQ(*(*totals)->FullPriceTotal({"main", "", UTCMs(2026, 3, 10, 0), UTCMs(2026, 3, 11, 0)}), 0);
}

// A launch that is sealed from the start.
class SealedLaunch : public domain::desktoplifecycle::LaunchProvider {
 public:
  domain::desktoplifecycle::LaunchState GetLaunchState() override { return {"sealed", "test"}; }
  base::Partial<domain::desktoplifecycle::LaunchState> PrepareLaunch(const base::Context&, bool) override {
    return {{"sealed", "test"}, base::Error()};
  }
  base::Registration SubscribeLaunch(std::function<void(const domain::desktoplifecycle::LaunchState&)>) override {
    return base::Registration();
  }
};

// With the runtime set composed, the default Profile's dashboard lists its Agents from the
// Profile's Agents owner.
TEST(DashboardCompositionTest, TheDashboardListsTheProfilesAgents) {
  base::testing::TempDir tmp;
  std::string home = tmp.Join("home");
  base::testing::ScopedEnv env("TARNWICK_HOME", home.c_str());
  base::testing::WriteFileOrDie(home + "/USER.md", "");  // Profile content: the main Agent is made
  SealedLaunch launch;
  domain::desktoplifecycle::Owner life(&launch, [] { return base::Result<bool>(false); });
  std::unique_ptr<domain::profiles::Owner> profiles = MUST(domain::profiles::Owner::Open(home, AgentScaffolder()));
  ASSERT_THAT(life.Start(base::Context::Background()), IsOk());
  std::unique_ptr<domain::conversation::sessions::Manager> sessions =
      MUST(domain::conversation::sessions::Manager::Open(home + "/state/sessions.json"));
  std::unique_ptr<ProfileRuntimeSet> set = MUST(ProfileRuntimeSet::New({.profiles = profiles.get(),
                                                                        .lifecycle = &life,
                                                                        .agent_registry = domain::agents::NewRegistry(),
                                                                        .sessions = sessions.get()}));
  base::FakeClock clock(base::FromUnixMilli(UTCMs(2026, 3, 11, 12)));
  std::unique_ptr<usage::UsageComposition> ledger = usage::ComposeUsage(nullptr, home, &clock);
  std::unique_ptr<DashboardComposition> composed = ComposeDashboard(*ledger->profiles, nullptr, set.get(), &clock);

  auto view = composed->service->GetDashboard({"default"});
  ASSERT_THAT(view, IsOk());
  std::vector<std::string> ids;
  for (const auto& row : view->agents) ids.push_back(row.id);
  EXPECT_THAT(ids, ::testing::Contains("main"));
  EXPECT_EQ(view->agents_total, static_cast<int64_t>(ids.size()));
  EXPECT_THAT(composed->service->GetDashboard({"nosuch"}), ::testing::Not(IsOk()));
  set->Close();
  life.Stop();
}

}  // namespace
}  // namespace app::dashboard
