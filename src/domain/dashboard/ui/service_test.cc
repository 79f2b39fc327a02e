/*
 * Runs DashboardService with the real Profile resolver over a fake set of Profile sources. One
 * test follows a good request through to the figures, then switches the sources to failure one
 * flag at a time and checks which error reaches the caller.
 */
#include "domain/dashboard/ui/service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/testing/fake_clock.h"
#include "base/testing/matchers.h"
#include "base/testing/temp_dir.h"
#include "domain/dashboard/test_sources.h"

namespace domain::dashboard::ui {
namespace {

using base::testing::ErrorIs;
using base::testing::IsOk;

// Sentinels, so the test can check that the very same error comes through and not just a similar
// text.
inline constexpr base::Sentinel kErrUnknownProfile{"profiles: Profile not found"};
inline constexpr base::Sentinel kErrLedger{"usage: directory resolver not configured"};

// One known Profile, "default"; its Agents may be missing from the build.
struct Sources final : ProfileSources {
  std::shared_ptr<testing::FakeAgents> agents = std::make_shared<testing::FakeAgents>();
  std::shared_ptr<testing::FakeUsage> usage = std::make_shared<testing::FakeUsage>();
  bool agents_missing = false;
  bool usage_fails = false;
  // Keeps the order of the calls, which decides whose error wins when both sources would fail.
  std::vector<std::string> asked;

  base::Result<std::shared_ptr<const AgentSource>> ResolveAgents(std::string_view id) override {
    asked.push_back("agents:" + std::string(id));
    if (id != "default") return kErrUnknownProfile;
    // Success with a null pointer: the Profile is known, but there is no Agent source to give.
    if (agents_missing) return std::shared_ptr<const AgentSource>();
    return std::shared_ptr<const AgentSource>(agents);
  }
  base::Result<std::shared_ptr<const UsageSource>> ResolveUsage(std::string_view id) override {
    asked.push_back("usage:" + std::string(id));
    if (usage_fails) return kErrLedger;
    return std::shared_ptr<const UsageSource>(usage);
  }
};

TEST(DashboardServiceTest, ResolvesTheRequestedProfileEveryCall) {
  base::testing::TempDir home;
  // Points at an empty directory, which is why the storage sizes are expected to be all zero.
  base::testing::ScopedEnv env("TARNWICK_HOME", home.path().c_str());
  base::FakeClock clock(base::FromUnixMilli(1'773'230'400'000));  // 2026-03-11 12:00 UTC
  Sources sources;
  testing::FakeProviders providers;
  CLIVersion ready;
  ready.cli = "claude";
  ready.enabled = true;
  ready.ready = true;
  providers.last = {ready};
  sources.agents->list = {AgentSummary{"main", "Main", "user", {}, "healthy"}};
  // Both rows lie 400 seconds before the clock's time and so fall on the same UTC day. The
  // assistant is not in the Agent list, yet its 8 tokens count: 42 + 8 = 50.
  sources.usage->rows = {{"main", 1'773'230'000'000, 42}, {"assistant", 1'773'230'000'000, 8}};
  DashboardService service(NewProfileOwnerResolver(sources, &providers, &clock));

  base::Result<ViewModel> got = service.GetDashboard({"default"});
  ASSERT_THAT(got, IsOk());
  EXPECT_EQ(got->status, "running");
  EXPECT_EQ(got->tokens_today, 50);
  ASSERT_EQ(got->agents.size(), 1u);
  EXPECT_EQ(got->storage, storage::Sizes{});
  // Checked before the later calls, which add to the same list.
  EXPECT_EQ(sources.asked, (std::vector<std::string>{"agents:default", "usage:default"}));

  // The set's errors come back unchanged, the Agents' first.
  sources.usage_fails = true;
  // Usage would fail as well here, so this result shows that the Agents were asked first.
  EXPECT_THAT(service.GetDashboard({"work"}), ErrorIs(&kErrUnknownProfile));
  EXPECT_THAT(service.GetDashboard({"default"}), ErrorIs(&kErrLedger));
  sources.usage_fails = false;
  sources.agents_missing = true;
  EXPECT_THAT(service.GetDashboard({"default"}), ErrorIs(&kErrRuntimeNotConfigured));
}

}  // namespace
}  // namespace domain::dashboard::ui
