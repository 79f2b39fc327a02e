#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/testing/fake_clock.h"
#include "base/testing/matchers.h"
#include "base/testing/temp_dir.h"
#include "domain/usage/owner.h"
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
using ::testing::IsEmpty;
using testing::MakeRow;
using testing::UTCMs;

// A Profile on disk: Agents, their ledgers under the root, a clock and the host's zone.
struct ProfileFixture {
  TempDir tmp;
  FakeRuntime runtime;
  FakeCatalog catalog;
  base::FakeClock clock;
  std::unique_ptr<Owner> owner;

  explicit ProfileFixture(bool root_backed = false, bool with_catalog = true) {
    runtime.agents = {{"main", "Main", "user", "#111111"}, {"scout", "Scout", "user", ""}};
    catalog.agents = {{"main", "Main", "user", "#111111"},
                      {"scout", "Scout", "user", ""},
                      {"assistant", "Halvor", "assistant", "#fcd34d"}};
    OwnerOptions o;
    o.agents = &runtime;
    o.catalog = with_catalog ? &catalog : nullptr;
    o.usage_dir = Dirs();
    o.clock = &clock;
    o.profile = Profile{"p", "P", root_backed, false};
    owner = NewOwner(std::move(o));
  }
  DirFor Dirs() {
    std::string root = tmp.path();
    return [root](std::string_view agent) -> base::Result<std::string> {
      platform::paths::ProfileRoot r = TRY(platform::paths::NewProfileRoot(root));
      return r.UsageDir(agent);
    };
  }
  std::string Dir(std::string_view agent) { return tmp.Join("agents/" + std::string(agent) + "/usage"); }
  void Add(std::string_view agent, Row row) { AppendOrDie(Dir(agent), row); }
  void At(int64_t ms) { clock.SetNow(base::FromUnixMilli(ms)); }
};

std::vector<std::string> Labels(const Series& s) {
  std::vector<std::string> out;
  for (const Bucket& b : s.buckets) out.push_back(b.label);
  return out;
}

TEST(UsageWindowTest, ViewsInTheLocalCalendar) {
  ScopedEnv tz("TZ", "Europe/Berlin");
  struct Case {
    const char* name;
    int64_t now;
    const char* view;
    int64_t offset;
    const char* title;
    std::vector<std::string> labels;
    int64_t first_start;
    int64_t want_offset;
  } cases[] = {
      {"week on a Sunday",
       UTCMs(2026, 3, 15, 20),
       "week",
       0,
       "Mar 9 \u2013 Mar 15, 2026",
       {"Mon 9", "Tue 10", "Wed 11", "Thu 12", "Fri 13", "Sat 14", "Sun 15"},
       UTCMs(2026, 3, 8, 23),
       0},
      {"week on a Monday",
       UTCMs(2026, 3, 8, 23, 30),
       "week",
       0,
       "Mar 9 \u2013 Mar 15, 2026",
       {"Mon 9", "Tue 10", "Wed 11", "Thu 12", "Fri 13", "Sat 14", "Sun 15"},
       UTCMs(2026, 3, 8, 23),
       0},
      {"a week across the new year",
       UTCMs(2026, 1, 1, 12),
       "week",
       0,
       "Dec 29 \u2013 Jan 4, 2026",
       {"Mon 29", "Tue 30", "Wed 31", "Thu 1", "Fri 2", "Sat 3", "Sun 4"},
       UTCMs(2025, 12, 28, 23),
       0},
      {"no future weeks",
       UTCMs(2026, 3, 15, 20),
       "week",
       3,
       "Mar 9 \u2013 Mar 15, 2026",
       {"Mon 9", "Tue 10", "Wed 11", "Thu 12", "Fri 13", "Sat 14", "Sun 15"},
       UTCMs(2026, 3, 8, 23),
       0},
      {"February of a common year",
       UTCMs(2026, 2, 10, 12),
       "month",
       0,
       "February 2026",
       {"1\u20137", "8\u201314", "15\u201321", "22\u201328"},
       UTCMs(2026, 1, 31, 23),
       0},
      {"February of a leap year",
       UTCMs(2028, 2, 10, 12),
       "month",
       0,
       "February 2028",
       {"1\u20137", "8\u201314", "15\u201321", "22\u201328", "29\u201329"},
       UTCMs(2028, 1, 31, 23),
       0},
      {"a 31-day month",
       UTCMs(2026, 3, 31, 12),
       "month",
       0,
       "March 2026",
       {"1\u20137", "8\u201314", "15\u201321", "22\u201328", "29\u201331"},
       UTCMs(2026, 2, 28, 23),
       0},
      {"the month before the 31st",
       UTCMs(2026, 3, 31, 12),
       "month",
       -1,
       "February 2026",
       {"1\u20137", "8\u201314", "15\u201321", "22\u201328"},
       UTCMs(2026, 1, 31, 23),
       -1},
      {"a year",
       UTCMs(2026, 7, 4, 12),
       "year",
       0,
       "2026",
       {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"},
       UTCMs(2025, 12, 31, 23),
       0},
      {"two years back",
       UTCMs(2026, 7, 4, 12),
       "year",
       -2,
       "2024",
       {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"},
       UTCMs(2023, 12, 31, 23),
       -2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProfileFixture p;
    p.At(c.now);
    auto s = p.owner->UsageSeries({.view = c.view, .offset = c.offset});
    ASSERT_THAT(s, IsOk());
    EXPECT_EQ(s->title, c.title);
    EXPECT_EQ(Labels(*s), c.labels);
    EXPECT_EQ(s->buckets.front().start_ms, c.first_start);
    EXPECT_EQ(s->offset, c.want_offset);
    EXPECT_EQ(s->view, c.view);
  }
}

TEST(UsageWindowTest, BucketsFollowDaylightSavingChanges) {
  {
    // Berlin moves to summer time on Sunday 29 March 2026 at 02:00: that day has 23 hours.
    ScopedEnv tz("TZ", "Europe/Berlin");
    ProfileFixture p;
    p.At(UTCMs(2026, 3, 25, 12));
    auto week = p.owner->UsageSeries({.view = "week"});
    ASSERT_THAT(week, IsOk());
    EXPECT_EQ(week->buckets[5].start_ms, UTCMs(2026, 3, 27, 23));  // Sat 28, 00:00 +01:00
    EXPECT_EQ(week->buckets[6].start_ms, UTCMs(2026, 3, 28, 23));  // Sun 29, 00:00 +01:00
    p.At(UTCMs(2026, 3, 31, 12));
    auto next = p.owner->UsageSeries({.view = "week"});
    ASSERT_THAT(next, IsOk());
    EXPECT_EQ(next->buckets[0].start_ms - week->buckets[6].start_ms, 23 * 3'600'000);
    // A row at 23:30 local on the short Sunday still belongs to it.
    p.At(UTCMs(2026, 3, 29, 21, 30));
    p.Add("main", MakeRow(UTCMs(2026, 3, 29, 21, 30), "m", 1, 2));
    auto sunday = p.owner->UsageSeries({.view = "week"});
    ASSERT_THAT(sunday, IsOk());
    EXPECT_EQ(sunday->buckets[6].total, 3);
    // The October change makes the last bucket of that month's 22nd span an hour longer.
    p.At(UTCMs(2026, 10, 10, 12));
    auto october = p.owner->UsageSeries({.view = "month"});
    ASSERT_THAT(october, IsOk());
    EXPECT_EQ(october->buckets[3].start_ms, UTCMs(2026, 10, 21, 22));  // +02:00
    EXPECT_EQ(october->buckets[4].start_ms, UTCMs(2026, 10, 28, 23));  // +01:00
    EXPECT_EQ(october->buckets[4].start_ms - october->buckets[3].start_ms, 7 * 86'400'000 + 3'600'000);
  }
  {
    // Sao Paulo skipped midnight on Sunday 4 November 2018: that day began at 01:00.
    ScopedEnv tz("TZ", "America/Sao_Paulo");
    ProfileFixture p;
    p.At(UTCMs(2018, 11, 1, 12));
    auto week = p.owner->UsageSeries({.view = "week"});
    ASSERT_THAT(week, IsOk());
    EXPECT_EQ(week->buckets[5].start_ms, UTCMs(2018, 11, 3, 3));
    EXPECT_EQ(week->buckets[6].start_ms, UTCMs(2018, 11, 4, 3));
  }
}

TEST(UsageSeriesTest, GroupsRowsIntoSegments) {
  ScopedEnv tz("TZ", "Europe/Berlin");
  ProfileFixture p(/*root_backed=*/true);
  int64_t mon = UTCMs(2026, 3, 9, 8), tue = UTCMs(2026, 3, 10, 8);
  p.At(UTCMs(2026, 3, 11, 12));
  auto row = [](int64_t ts, std::string model, std::string role, int64_t in, int64_t out, std::string source,
                double cost) {
    Row r = MakeRow(ts, std::move(model), in, out);
    r.role = std::move(role);
    r.cost_source = std::move(source);
    r.cost_usd = cost;
    r.cache_read = 1;
    return r;
  };
  p.Add("main", row(mon, "claude-opus-4-6", "agent", 100, 50, "provider", 1.0));
  p.Add("main", row(mon, "claude-opus-4-6", "entity", 10, 0, "allocated", 0.5));
  p.Add("scout", row(mon, "gpt-5.5", "agent", 300, 0, "computed", 2.0));
  p.Add("scout", row(tue, "", "", 1, 1, "", 0));
  p.Add("assistant", row(tue, "claude-opus-4-6", "assistant", 40, 0, "provider", 0.25));
  p.Add("main", row(UTCMs(2026, 3, 16, 8), "later", "agent", 999, 0, "provider", 9));  // next week

  auto model = p.owner->UsageSeries({.view = "week", .group_by = "models"});
  ASSERT_THAT(model, IsOk());
  EXPECT_EQ(model->group_by, "model");
  EXPECT_EQ(model->total, 100 + 50 + 10 + 300 + 2 + 40);
  EXPECT_EQ(model->in, 100 + 10 + 300 + 1 + 40);
  EXPECT_EQ(model->cached, 5);
  EXPECT_NEAR(model->cost_usd, 3.75, 1e-12);
  EXPECT_TRUE(model->cost_approx);
  const Bucket& monday = model->buckets[0];
  ASSERT_EQ(monday.segments.size(), 2u);
  EXPECT_EQ(monday.segments[0].key, "gpt-5.5");
  EXPECT_TRUE(monday.segments[0].cost_approx);
  EXPECT_EQ(monday.segments[1].key, "claude-opus-4-6");
  EXPECT_EQ(monday.segments[1].total, 160);
  EXPECT_TRUE(monday.segments[1].cost_approx);  // an allocated share is approximate per model
  EXPECT_EQ(monday.segments[1].color, "");
  const Bucket& tuesday = model->buckets[1];
  ASSERT_EQ(tuesday.segments.size(), 2u);
  EXPECT_EQ(tuesday.segments[0].key, "claude-opus-4-6");
  EXPECT_EQ(tuesday.segments[1].key, "unknown");
  EXPECT_THAT(model->buckets[2].segments, IsEmpty());

  auto agent = p.owner->UsageSeries({.view = "week", .group_by = "agent"});
  ASSERT_THAT(agent, IsOk());
  const Bucket& mon_agents = agent->buckets[0];
  ASSERT_EQ(mon_agents.segments.size(), 2u);
  EXPECT_EQ(mon_agents.segments[0].key, "Scout");
  EXPECT_EQ(mon_agents.segments[0].color, "");
  EXPECT_EQ(mon_agents.segments[1].key, "Main");
  EXPECT_EQ(mon_agents.segments[1].color, "#111111");
  EXPECT_FALSE(mon_agents.segments[1].cost_approx);  // provider and allocated: exact per Agent
  ASSERT_EQ(agent->buckets[1].segments.size(), 2u);
  EXPECT_EQ(agent->buckets[1].segments[0].key, "Halvor");
  EXPECT_EQ(agent->buckets[1].segments[0].color, "#fcd34d");

  auto role = p.owner->UsageSeries({.view = "week", .group_by = "role"});
  ASSERT_THAT(role, IsOk());
  std::vector<std::string> keys;
  for (const Segment& s : role->buckets[1].segments) keys.push_back(s.key + "=" + s.color);
  EXPECT_THAT(keys, ElementsAre("assistant=#fcd34d", "unknown="));
  const Bucket& mon_roles = role->buckets[0];
  ASSERT_EQ(mon_roles.segments.size(), 2u);
  EXPECT_EQ(mon_roles.segments[0].key, "agent");
  EXPECT_EQ(mon_roles.segments[1].key, "entity");
  EXPECT_FALSE(mon_roles.segments[1].cost_approx);
  EXPECT_TRUE(mon_roles.cost_approx);  // the computed Scout row

  // An allocated or reported row alone leaves the bucket exact.
  auto main_only = p.owner->UsageSeries({.view = "week", .agent_id = "main"});
  ASSERT_THAT(main_only, IsOk());
  EXPECT_EQ(main_only->total, 160);
  EXPECT_FALSE(main_only->buckets[0].cost_approx);
  EXPECT_FALSE(main_only->cost_approx);
}

TEST(UsageSeriesTest, AgentsPresentationAndErrors) {
  ScopedEnv zone("TZ", "UTC");
  {
    // No usage: every bucket is there, empty, and the Agents are still listed.
    ProfileFixture p;
    p.At(UTCMs(2026, 3, 11, 12));
    auto s = p.owner->UsageSeries({.view = "week"});
    ASSERT_THAT(s, IsOk());
    ASSERT_EQ(s->buckets.size(), 7u);
    for (const Bucket& b : s->buckets) EXPECT_THAT(b.segments, IsEmpty());
    std::vector<std::string> options;
    for (const AgentOption& o : s->agents) options.push_back(o.id + ":" + o.label);
    EXPECT_THAT(options, ElementsAre("main:Main", "scout:Scout", "assistant:Halvor"));
  }
  {
    // Two Agents of one name are one segment, coloured by the first.
    ProfileFixture p;
    p.runtime.agents = {{"a", "Twin", "user", "#aa0000"}, {"b", "Twin", "user", "#00bb00"}};
    p.catalog.agents = p.runtime.agents;
    p.At(UTCMs(2026, 3, 11, 12));
    p.Add("a", MakeRow(UTCMs(2026, 3, 10), "m", 1, 0));
    p.Add("b", MakeRow(UTCMs(2026, 3, 10), "m", 2, 0));
    auto s = p.owner->UsageSeries({.view = "week", .group_by = "agent"});
    ASSERT_THAT(s, IsOk());
    ASSERT_EQ(s->buckets[1].segments.size(), 1u);
    EXPECT_EQ(s->buckets[1].segments[0].key, "Twin");
    EXPECT_EQ(s->buckets[1].segments[0].total, 3);
    EXPECT_EQ(s->buckets[1].segments[0].color, "#aa0000");
  }
  {
    // Without a catalog the runtime's Agents are the options; a failing catalog gives none.
    ProfileFixture p(/*root_backed=*/true, /*with_catalog=*/false);
    p.At(UTCMs(2026, 3, 11, 12));
    auto s = p.owner->UsageSeries({.view = "year"});
    ASSERT_THAT(s, IsOk());
    ASSERT_EQ(s->agents.size(), 3u);
    EXPECT_EQ(s->agents[2].label, "Halvor");
    ProfileFixture q;
    q.catalog.error = base::Error::New("agents: runtime not configured");
    auto t = q.owner->UsageSeries({.view = "year"});
    ASSERT_THAT(t, IsOk());
    EXPECT_THAT(t->agents, IsEmpty());
  }
  ProfileFixture p;
  EXPECT_THAT(p.owner->UsageSeries({.view = "Week"}).error(), ErrorText("usage: unknown view \"Week\""));
  EXPECT_THAT(p.owner->UsageSeries({.view = "week\n"}).error(), ErrorText("usage: unknown view \"week\\n\""));
  EXPECT_THAT(p.owner->UsageSeries({.view = "week", .offset = INT64_MIN}).error(),
              ErrorText("usage: offset -9223372036854775808 reaches too far back"));
  p.runtime.list_error = base::Error::New("runtime: nil Registry");
  EXPECT_THAT(p.owner->UsageSeries({.view = "week"}).error(), ErrorText("runtime: nil Registry"));
  EXPECT_THAT(p.owner->UsagePeriods().error(), ErrorText("runtime: nil Registry"));
  Owner none{OwnerOptions{}};
  EXPECT_THAT(none.UsageSeries({.view = "week"}).error(), ErrorIs(&kErrRuntimeNotConfigured));
  EXPECT_THAT(none.UsagePeriods().error(), ErrorIs(&kErrRuntimeNotConfigured));
  EXPECT_THAT(none.FullPriceTotal({}).error(), ErrorIs(&kErrNoDirResolver));
}

TEST(UsagePeriodsTest, CompareWithTheSamePointOfThePreviousPeriod) {
  ScopedEnv tz("TZ", "Europe/Berlin");
  {
    // On the first millisecond of a week each side covers one millisecond.
    ProfileFixture p;
    int64_t monday = UTCMs(2026, 3, 8, 23);  // Mon 9 March, 00:00 local
    int64_t before = monday - 7 * 86'400'000;
    p.At(monday);
    p.Add("main", MakeRow(monday, "m", 1, 0));
    p.Add("main", MakeRow(monday + 1, "m", 10, 0));
    p.Add("main", MakeRow(before, "m", 100, 0));
    p.Add("main", MakeRow(before + 1, "m", 1000, 0));
    auto periods = p.owner->UsagePeriods();
    ASSERT_THAT(periods, IsOk());
    ASSERT_EQ(periods->size(), 3u);
    const Period& week = (*periods)[0];
    EXPECT_EQ(week.view, "week");
    EXPECT_EQ(week.label, "This week");
    EXPECT_EQ(week.previous_label, "last week");
    EXPECT_EQ(week.total, 1);
    EXPECT_EQ(week.previous_total, 100);
  }
  {
    // On 31 March the previous month counts all of February, and no further.
    ProfileFixture p(/*root_backed=*/true);
    p.At(UTCMs(2026, 3, 31, 18));
    p.Add("main", MakeRow(UTCMs(2026, 2, 28, 22, 59), "m", 5, 0));  // 23:59 local, 28 February
    p.Add("main", MakeRow(UTCMs(2026, 2, 28, 23), "m", 7, 0));      // 1 March, local
    Row halvor = MakeRow(UTCMs(2026, 3, 2), "claude-opus-4-6", 20, 0);
    halvor.role = "assistant";
    halvor.cost_usd = 0.5;
    halvor.cost_source = "computed";
    p.Add("assistant", halvor);
    Row last_year = MakeRow(UTCMs(2025, 3, 30), "m", 40, 0);
    last_year.cost_source = "provider";
    p.Add("scout", last_year);
    auto periods = p.owner->UsagePeriods();
    ASSERT_THAT(periods, IsOk());
    const Period& month = (*periods)[1];
    EXPECT_EQ(month.label, "March");
    EXPECT_EQ(month.previous_label, "February");
    EXPECT_EQ(month.total, 27);
    EXPECT_EQ(month.previous_total, 5);
    EXPECT_NEAR(month.cost_usd, 0.5, 1e-12);
    EXPECT_TRUE(month.cost_approx);
    const Period& year = (*periods)[2];
    EXPECT_EQ(year.label, "2026");
    EXPECT_EQ(year.previous_label, "2025");
    EXPECT_EQ(year.total, 5 + 7 + 20);
    EXPECT_EQ(year.previous_total, 40);
  }
  {
    // A Profile that is not the default one leaves the assistant's ledger out.
    ProfileFixture p(/*root_backed=*/false);
    p.At(UTCMs(2026, 3, 31, 18));
    p.Add("assistant", MakeRow(UTCMs(2026, 3, 30), "m", 20, 0));
    auto periods = p.owner->UsagePeriods();
    ASSERT_THAT(periods, IsOk());
    EXPECT_EQ((*periods)[0].total, 0);
    auto series = p.owner->UsageSeries({.view = "week"});
    ASSERT_THAT(series, IsOk());
    EXPECT_EQ(series->total, 0);
  }
}

TEST(UsageOwnerTest, FullPriceTotalCountsInputAndOutput) {
  ProfileFixture p;
  Row r = MakeRow(UTCMs(2026, 3, 1, 10), "m", 10, 5);
  r.cache_read = 1000;
  p.Add("main", r);
  Row other = MakeRow(UTCMs(2026, 3, 1, 11), "m", 100, 100);
  other.stream = "sidecar:agents";
  p.Add("main", other);
  auto all = p.owner->FullPriceTotal({"main", "", UTCMs(2026, 3, 1), UTCMs(2026, 3, 2)});
  ASSERT_THAT(all, IsOk());
  EXPECT_EQ(*all, 215);
  auto one = p.owner->FullPriceTotal({"main", "in-app-default", UTCMs(2026, 3, 1), UTCMs(2026, 3, 2)});
  ASSERT_THAT(one, IsOk());
  EXPECT_EQ(*one, 15);
  EXPECT_THAT(p.owner->FullPriceTotal({"../x", "", 0, 1}).error(), ErrorText("paths: invalid agent id \"../x\""));
}

}  // namespace
}  // namespace domain::usage
