#include "domain/usage/profile_series.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <set>

#include "base/format.h"
#include "base/testing/fake_clock.h"
#include "base/testing/matchers.h"
#include "base/testing/temp_dir.h"
#include "domain/usage/test_support.h"
#include "platform/paths/paths.h"

namespace domain::usage {
namespace {

using base::testing::ErrorIs;
using base::testing::ErrorText;
using base::testing::IsOk;
using base::testing::ScopedEnv;
using base::testing::TempDir;
using testing::AppendOrDie;
using ::testing::ElementsAre;
using testing::FakeCatalog;
using testing::FakeRuntime;
using testing::MakeRow;
using testing::UTCMs;

inline constexpr base::Sentinel kErrCannotBuild{"profiles: runtime cannot be built"};

// One Profile with its own root, Agents and usage Owner.
struct ProfileOnDisk {
  Profile profile;
  TempDir root;
  FakeRuntime runtime;
  FakeCatalog catalog;
  base::FakeClock clock;
  std::shared_ptr<const Owner> owner;

  ProfileOnDisk(std::string id, std::string name, bool root_backed) {
    profile = Profile{std::move(id), std::move(name), root_backed, false};
    runtime.agents = {{"main", "Main", "user", "#111111"}};
    catalog.agents = {{"main", "Main", "user", "#111111"}, {"assistant", "Halvor", "assistant", "#fcd34d"}};
    OwnerOptions o;
    o.agents = &runtime;
    o.catalog = &catalog;
    std::string dir = root.path();
    o.usage_dir = [dir](std::string_view agent) -> base::Result<std::string> {
      return MUST(platform::paths::NewProfileRoot(dir)).UsageDir(agent);
    };
    o.clock = &clock;
    o.profile = profile;
    owner = NewOwner(std::move(o));
    clock.SetNow(base::FromUnixMilli(UTCMs(2026, 3, 11, 12)));
  }
  void Add(std::string_view agent, Row row) { AppendOrDie(root.Join("agents/" + std::string(agent) + "/usage"), row); }
};

class Profiles : public ProfileCatalog, public ProfileOwnerResolver {
 public:
  std::vector<ProfileOnDisk*> listed;
  std::map<std::string, base::Error> failing;
  std::set<std::string> without_owner;
  base::Error list_error;

  base::Result<std::vector<Profile>> List() override {
    if (list_error) return list_error;
    std::vector<Profile> out;
    for (ProfileOnDisk* p : listed) out.push_back(p->profile);
    return out;
  }
  base::Result<std::shared_ptr<const Owner>> ResolveUsage(std::string_view id) override {
    if (auto it = failing.find(std::string(id)); it != failing.end()) return it->second;
    if (without_owner.contains(std::string(id))) return std::shared_ptr<const Owner>();
    for (ProfileOnDisk* p : listed) {
      if (p->profile.id == id) return p->owner;
    }
    return base::Errorf("profiles: Profile not found: {}", id);
  }
};

struct World {
  ScopedEnv tz{"TZ", "UTC"};
  ProfileOnDisk home{"default", "Default", true};
  ProfileOnDisk work{"work", "Work", false};
  ProfileOnDisk broken{"ruin", "Ruin", false};
  Profiles profiles;
  ProfileSeries series{profiles, profiles};

  World() {
    broken.profile.broken = true;
    profiles.listed = {&home, &work, &broken};
    profiles.failing["ruin"] = base::Error::New("must not be resolved");
    int64_t tue = UTCMs(2026, 3, 10, 9);
    Row a = MakeRow(tue, "claude-opus-4-6", 100, 0);
    a.cost_source = "provider";
    a.cost_usd = 1;
    home.Add("main", a);
    Row h = MakeRow(tue, "claude-opus-4-6", 40, 0);
    h.role = "assistant";
    h.cost_source = "provider";
    home.Add("assistant", h);
    Row w = MakeRow(tue, "claude-opus-4-6", 300, 0);
    w.cost_source = "computed";
    w.cost_usd = 2;
    work.Add("main", w);
    work.Add("main", MakeRow(UTCMs(2026, 3, 10, 10), "gpt-5.5", 7, 0));
    // Assistant rows under another Profile's root are never that Profile's.
    work.Add("assistant", MakeRow(tue, "claude-opus-4-6", 5000, 0));
    // Every Profile is run at the first Owner's instant.
    work.clock.SetNow(base::FromUnixMilli(UTCMs(2026, 3, 25, 12)));
  }
};

std::vector<std::string> Keys(const Bucket& b) {
  std::vector<std::string> out;
  for (const Segment& s : b.segments) out.push_back(s.key + "=" + std::to_string(s.total) + s.color);
  return out;
}

TEST(ProfileSeriesTest, OneProfileGoesToItsOwner) {
  World w;
  auto s = w.series.UsageSeries("default", {.view = "week", .group_by = "agent"});
  ASSERT_THAT(s, IsOk());
  EXPECT_THAT(Keys(s->buckets[1]), ElementsAre("Main=100#111111", "Halvor=40#fcd34d"));
  EXPECT_THAT(w.series.UsageSeries("nope", {.view = "week"}).error(), ErrorText("profiles: Profile not found: nope"));
  w.profiles.without_owner.insert("work");
  EXPECT_THAT(w.series.UsageSeries("work", {.view = "week"}).error(), ErrorIs(&kErrRuntimeNotConfigured));
  EXPECT_THAT(w.series.UsagePeriods("work", false).error(), ErrorIs(&kErrRuntimeNotConfigured));
  auto periods = w.series.UsagePeriods("default", false);
  ASSERT_THAT(periods, IsOk());
  EXPECT_EQ((*periods)[0].total, 140);
}

TEST(ProfileSeriesTest, AllProfilesMergeIntoOneChart) {
  World w;
  auto by_model = w.series.UsageSeries("", {.view = "week", .all_profiles = true});
  ASSERT_THAT(by_model, IsOk());
  EXPECT_EQ(by_model->title, "Mar 9 \u2013 Mar 15, 2026");
  EXPECT_EQ(by_model->group_by, "model");
  EXPECT_EQ(by_model->total, 100 + 40 + 300 + 7);
  EXPECT_NEAR(by_model->cost_usd, 3, 1e-12);
  EXPECT_TRUE(by_model->cost_approx);
  EXPECT_THAT(Keys(by_model->buckets[1]), ElementsAre("claude-opus-4-6=440", "gpt-5.5=7"));
  EXPECT_TRUE(by_model->buckets[1].cost_approx);
  EXPECT_FALSE(by_model->buckets[0].cost_approx);

  auto by_agent = w.series.UsageSeries("", {.view = "week", .group_by = "agent", .all_profiles = true});
  ASSERT_THAT(by_agent, IsOk());
  EXPECT_THAT(Keys(by_agent->buckets[1]),
              ElementsAre("Work / Main=307#111111", "Default / Main=100#111111", "Halvor=40#fcd34d"));
  std::vector<std::string> options;
  for (const AgentOption& o : by_agent->agents) options.push_back(o.id + "|" + o.label);
  EXPECT_THAT(options, ElementsAre("default/main|Default / Main", "assistant|Halvor", "work/main|Work / Main"));

  // The Agent filter names each Profile's own Agent ID.
  auto main_only = w.series.UsageSeries("", {.view = "week", .agent_id = "main", .all_profiles = true});
  ASSERT_THAT(main_only, IsOk());
  EXPECT_EQ(main_only->total, 407);
}

TEST(ProfileSeriesTest, AllProfilesPeriodsSumUnderTheFirstProfilesLabels) {
  World w;
  auto periods = w.series.UsagePeriods("", true);
  ASSERT_THAT(periods, IsOk());
  ASSERT_EQ(periods->size(), 3u);
  EXPECT_EQ((*periods)[0].label, "This week");
  EXPECT_EQ((*periods)[0].total, 447);
  EXPECT_EQ((*periods)[1].label, "March");
  EXPECT_EQ((*periods)[1].total, 447);
  EXPECT_TRUE((*periods)[1].cost_approx);
  EXPECT_NEAR((*periods)[1].cost_usd, 3, 1e-12);
  EXPECT_EQ((*periods)[2].previous_label, "2025");
}

TEST(ProfileSeriesTest, AllProfilesFailWhole) {
  {
    World w;
    w.profiles.failing["work"] = kErrCannotBuild;
    auto s = w.series.UsageSeries("", {.view = "week", .all_profiles = true});
    EXPECT_THAT(s.error(), ErrorText("usage: resolve Profile work: profiles: runtime cannot be built"));
    EXPECT_THAT(s.error(), ErrorIs(&kErrCannotBuild));
    EXPECT_THAT(w.series.UsagePeriods("", true).error(), ErrorIs(&kErrCannotBuild));
  }
  {
    World w;
    w.profiles.without_owner.insert("work");
    EXPECT_THAT(w.series.UsageSeries("", {.view = "week", .all_profiles = true}).error(),
                ErrorText("usage: resolve Profile work: usage: runtime not configured"));
  }
  {
    World w;
    w.work.runtime.list_error = base::Error::New("runtime: nil Registry");
    EXPECT_THAT(w.series.UsageSeries("", {.view = "week", .all_profiles = true}).error(),
                ErrorText("usage: project Profile work: runtime: nil Registry"));
    EXPECT_THAT(w.series.UsagePeriods("", true).error(),
                ErrorText("usage: summarise Profile work: runtime: nil Registry"));
    EXPECT_THAT(w.series.UsageSeries("", {.view = "Week", .all_profiles = true}).error(),
                ErrorText("usage: project Profile default: usage: unknown view \"Week\""));
  }
  {
    World w;
    w.profiles.listed = {&w.broken};
    EXPECT_THAT(w.series.UsageSeries("", {.view = "week", .all_profiles = true}).error(),
                ErrorIs(&kErrNoAvailableProfiles));
    EXPECT_THAT(w.series.UsagePeriods("", true).error(), ErrorIs(&kErrNoAvailableProfiles));
    w.profiles.list_error = base::Error::New("profiles: discover: denied");
    EXPECT_THAT(w.series.UsagePeriods("", true).error(), ErrorText("profiles: discover: denied"));
  }
}

}  // namespace
}  // namespace domain::usage
