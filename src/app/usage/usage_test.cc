/*
 * Sends turns through an event log into the usage composition and reads the totals back through
 * its service. A canned invoker reports the same token figures for each turn, so expected totals
 * are multiples of 100 + 20 = 120. The cases differ in what they compose: a log alone, no log, or
 * a log with a Profiles owner. That choice decides which Profile IDs the service accepts and where
 * the ledgers lie.
 */
#include "app/usage/usage.h"

#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/testing/matchers.h"
#include "base/testing/temp_dir.h"
#include "domain/eventlog/public/log.h"
#include "domain/eventlog/public/logged.h"
#include "domain/profiles/owner.h"

namespace app::usage {
namespace {

namespace inv = platform::invokers;
using base::testing::ErrorText;
using base::testing::IsOk;
using base::testing::ScopedEnv;
using base::testing::TempDir;

// Ignores the context and the request and returns a copy of `outcome`, so a test sets the token
// figures once and varies only who is calling.
class Canned : public inv::Invoker {
 public:
  inv::Outcome outcome;
  inv::Outcome Invoke(const base::Context&, const inv::Request&) override { return outcome; }
  std::string Name() const override { return "claude"; }
  bool SupportsAgentRole() const override { return true; }
};

TEST(UsageCompositionTest, RecordsTurnsOfTheEventLogAndShowsThemInTheDefaultProfile) {
  TempDir tmp;
  ScopedEnv home("TARNWICK_HOME", tmp.path().c_str());
  ScopedEnv tz("TZ", "UTC");
  auto log = domain::eventlog::Log::Open(tmp.Join("logs/events"));
  ASSERT_THAT(log, IsOk());
  // The composition gets a raw pointer to the log. As the later local it is destroyed first, so
  // the log is still there while it goes.
  std::unique_ptr<UsageComposition> composed = ComposeUsage(log->get(), tmp.path());
  UsageComposition& usage = *composed;

  Canned claude;
  claude.outcome.response.usage = {.input_tokens = 100, .output_tokens = 20, .context_window = 200'000};
  inv::Request req;
  req.provider = "anthropic";
  req.model = "claude-opus-4-6";
  req.role = "agent";
  // Changes the shared `req` in place and drops the outcome: only what reaches the ledger matters
  // here.
  auto turn = [&](std::string profile, std::string agent, std::string role) {
    req.role = role;
    domain::eventlog::Context ctx{.profile_id = profile, .agent_id = agent, .stream = "in-app-default"};
    (void)domain::eventlog::Logged(base::Context::Background(), log->get(), claude, ctx, req);
  };
  turn("default", "main", "agent");
  // With an empty Profile ID the turn still counts for the default Profile, and its agent shows
  // under the label "Halvor" below.
  turn("", "assistant", "assistant");
  turn("other", "main", "agent");  // a Profile this build does not know: logged, not written

  auto series = usage.service->UsageSeries({.profile_id = "default", .view = "week", .group_by = "agent"});
  ASSERT_THAT(series, IsOk());
  // Two of the three turns count: 2 * (100 + 20) = 240. The one for "other" would have made it
  // 360.
  EXPECT_EQ(series->total, 240);
  std::vector<std::string> labels;
  for (const auto& o : series->agents) labels.push_back(o.label);
  EXPECT_THAT(labels, ::testing::ElementsAre("main", "Halvor"));
  // An empty Profile ID is accepted here because `all_profiles` is set; the same ID without the
  // flag is refused below.
  auto periods = usage.service->UsagePeriods({.profile_id = "", .all_profiles = true});
  ASSERT_THAT(periods, IsOk());
  // Must stop the test on a mismatch, since the next check indexes the first element.
  ASSERT_EQ(periods->size(), 3u);
  EXPECT_EQ((*periods)[0].total, 240);
  EXPECT_THAT(usage.service->UsagePeriods({.profile_id = ""}).error(),
              ErrorText("desktop: explicit Profile ID is required"));
  EXPECT_THAT(usage.service->UsagePeriods({.profile_id = "work"}).error(),
              base::testing::ErrorIs(&kErrOnlyDefaultProfile));

  // The window the last main call reported, as the preload preamble asks for it.
  LedgerWindows windows;
  // The name, provider and model must match what the turns used: "claude" comes from Canned::Name,
  // the other two from `req`. The ledger folder of "main" lies directly under the home.
  auto window = windows.ReportedContextWindow(tmp.Join("agents/main/usage"), "claude", "anthropic", "claude-opus-4-6",
                                              (*log)->NowMs());
  ASSERT_THAT(window, IsOk());
  EXPECT_EQ(*window, 200'000);

  // After the recorder stops, turns leave no rows.
  usage.StopRecording();
  // The second call checks that stopping twice is allowed.
  usage.StopRecording();
  // The turn still runs through the log, yet the total below stays at 240 instead of rising to
  // 360.
  turn("default", "main", "agent");
  auto after = usage.service->UsageSeries({.profile_id = "default", .view = "week"});
  ASSERT_THAT(after, IsOk());
  EXPECT_EQ(after->total, 240);
}

// A null log leaves `recorder` null, but StopRecording can still be called and the service answers
// with a zero total instead of an error.
TEST(UsageCompositionTest, WithoutAnEventLogNothingIsRecorded) {
  TempDir tmp;
  std::unique_ptr<UsageComposition> composed = ComposeUsage(nullptr, tmp.path());
  UsageComposition& usage = *composed;
  EXPECT_EQ(usage.recorder, nullptr);
  usage.StopRecording();
  auto series = usage.service->UsageSeries({.profile_id = "default", .view = "month"});
  ASSERT_THAT(series, IsOk());
  EXPECT_EQ(series->total, 0);
}

// With the Profiles owner composed, every Profile has its own ledger: a Turn of another
// Profile is written under its root and shows in its views, not in the default Profile's.
TEST(UsageCompositionTest, EachProfileOfTheRegistryKeepsItsOwnLedger) {
  TempDir tmp;
  std::string home = tmp.Join("home");
  ScopedEnv env("TARNWICK_HOME", home.c_str());
  ScopedEnv tz("TZ", "UTC");
  // Opened before the composition, which borrows it by raw pointer, and destroyed after it.
  std::unique_ptr<domain::profiles::Owner> profiles = MUST(domain::profiles::Owner::Open(home, nullptr));
  (void)MUST(profiles->Create({"work", "Work", "", "", ""}));
  auto log = domain::eventlog::Log::Open(home + "/logs/events");
  ASSERT_THAT(log, IsOk());
  std::unique_ptr<UsageComposition> composed = ComposeUsage(log->get(), home, nullptr, profiles.get());
  UsageComposition& usage = *composed;

  Canned claude;
  claude.outcome.response.usage = {.input_tokens = 100, .output_tokens = 20};
  inv::Request req;
  req.provider = "anthropic";
  req.model = "claude-opus-4-6";
  req.role = "agent";
  // Every turn uses the agent "scout", so only the Profile ID can keep the ledgers apart.
  auto turn = [&](std::string profile) {
    domain::eventlog::Context ctx{.profile_id = profile, .agent_id = "scout", .stream = "in-app-default"};
    (void)domain::eventlog::Logged(base::Context::Background(), log->get(), claude, ctx, req);
  };
  turn("work");
  turn("work");
  turn("default");

  auto work = usage.service->UsageSeries({.profile_id = "work", .view = "week", .group_by = "agent"});
  ASSERT_THAT(work, IsOk());
  // Two turns went to "work", 2 * 120 = 240, and one to the default Profile, 120.
  EXPECT_EQ(work->total, 240);
  auto def = usage.service->UsageSeries({.profile_id = "default", .view = "week", .group_by = "agent"});
  ASSERT_THAT(def, IsOk());
  EXPECT_EQ(def->total, 120);
  EXPECT_TRUE(std::filesystem::exists(home + "/profiles/work/agents/scout/usage"));
  auto periods = usage.service->UsagePeriods({.profile_id = "", .all_profiles = true});
  ASSERT_THAT(periods, IsOk());
  // The view over all Profiles adds both ledgers: 240 + 120 = 360.
  EXPECT_EQ((*periods)[0].total, 360);
  // With a registry an unknown ID is reported as not found, where the composition without one
  // answers kErrOnlyDefaultProfile.
  EXPECT_THAT(usage.service->UsagePeriods({.profile_id = "nosuch"}).error(),
              base::testing::ErrorIs(&domain::profiles::kErrProfileNotFound));
  usage.StopRecording();
}

}  // namespace
}  // namespace app::usage
