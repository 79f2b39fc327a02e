#include "domain/usage/ui/service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/format.h"
#include "base/testing/matchers.h"
#include "domain/usage/ui/binding.h"

namespace domain::usage::ui {
namespace {

using base::testing::IsOk;

class FakeSource : public SeriesSource {
 public:
  mutable std::string profile;
  mutable SeriesRequest request;
  mutable bool all = false;
  base::Result<std::vector<Period>> UsagePeriods(std::string_view profile_id, bool all_profiles) const override {
    profile = std::string(profile_id);
    all = all_profiles;
    return std::vector<Period>{{"week", "This week", 10, 0.5, true, "last week", 0},
                               {"month", "March", 20, 1, false, "February", 5},
                               {"year", "2026", 30, 2, false, "2025", 7}};
  }
  base::Result<Series> UsageSeries(std::string_view profile_id, const SeriesRequest& r) const override {
    profile = std::string(profile_id);
    request = r;
    if (r.view != "week") return base::Errorf("usage: unknown view {}", base::Quote(r.view));
    Series s;
    s.view = "week";
    s.group_by = "model";
    s.title = "Mar 9 \u2013 Mar 15, 2026";
    s.agents = {{"main", "Main"}};
    s.buckets.push_back(Bucket{"Mon 9", 1, 3, 1, 2, 4, 0.25, true, {Segment{"m", "", 3, 1, 2, 4, 0.25, true}}});
    s.buckets.push_back(Bucket{"Tue 10", 2, 0, 0, 0, 0, 0, false, {}});
    s.total = 3;
    return s;
  }
};

base::Result<std::string> CallJSON(UsageService& svc, const std::string& method, const std::string& args) {
  platform::webapp::runtime::Service bound = UsageBinding().For(svc);
  base::json::Value parsed = TRY(base::json::Parse(args));
  for (auto& [name, fn] : bound.methods) {
    if (name == method) {
      base::json::Value out = TRY(fn(base::Context::Background(), parsed));
      return base::json::Marshal(out);
    }
  }
  return base::Error::New("no method " + method);
}

TEST(UsageServiceTest, RepliesWriteEveryKeyAndArrays) {
  FakeSource source;
  UsageService svc(source);
  auto reply =
      CallJSON(svc, "UsageSeries",
               R"([{"profileId":"","view":"week","offset":-2,"groupBy":"agent","agentId":"a","allProfiles":true}])");
  ASSERT_THAT(reply, IsOk());
  EXPECT_EQ(
      *reply,
      R"({"view":"week","offset":0,"groupBy":"model","title":"Mar 9 – Mar 15, 2026","agents":[{"id":"main","label":"Main"}],)"
      R"("buckets":[{"label":"Mon 9","startMs":1,"total":3,"in":1,"out":2,"cached":4,"costUsd":0.25,"costApprox":true,)"
      R"("segments":[{"key":"m","color":"","total":3,"in":1,"out":2,"cached":4,"costUsd":0.25,"costApprox":true}]},)"
      R"({"label":"Tue 10","startMs":2,"total":0,"in":0,"out":0,"cached":0,"costUsd":0,"costApprox":false,"segments":[]}],)"
      R"("total":3,"in":0,"out":0,"cached":0,"costUsd":0,"costApprox":false})");
  EXPECT_EQ(source.profile, "");
  EXPECT_EQ(source.request.offset, -2);
  EXPECT_EQ(source.request.group_by, "agent");
  EXPECT_EQ(source.request.agent_id, "a");
  EXPECT_TRUE(source.request.all_profiles);

  auto failed = CallJSON(svc, "UsageSeries", R"([{"profileId":"default","view":"Week"}])");
  EXPECT_THAT(failed.error(), base::testing::ErrorText("usage: unknown view \"Week\""));

  auto periods = CallJSON(svc, "UsagePeriods", R"([{"profileId":"default","allProfiles":false}])");
  ASSERT_THAT(periods, IsOk());
  EXPECT_EQ(
      *periods,
      R"([{"view":"week","label":"This week","total":10,"costUsd":0.5,"costApprox":true,"previousLabel":"last week","previousTotal":0},)"
      R"({"view":"month","label":"March","total":20,"costUsd":1,"costApprox":false,"previousLabel":"February","previousTotal":5},)"
      R"({"view":"year","label":"2026","total":30,"costUsd":2,"costApprox":false,"previousLabel":"2025","previousTotal":7}])");
  EXPECT_EQ(source.profile, "default");
}

}  // namespace
}  // namespace domain::usage::ui
