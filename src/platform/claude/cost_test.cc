#include "platform/claude/cost.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "base/testing/matchers.h"
#include "base/testing/temp_dir.h"
#include "platform/digest/digest.h"

namespace platform::claude {
namespace {

namespace inv = platform::invokers;
using base::testing::ErrorHasSubstr;
using base::testing::IsOk;
using base::testing::ReadFileOrDie;
using base::testing::TempDir;
using base::testing::WriteFileOrDie;

constexpr std::string_view kMarker = R"({"invoker_version":"","total_cost_usd":null})";

class CostTest : public ::testing::Test {
 protected:
  std::string CostFile(std::string_view session) {
    return dir_.Join("state/claude-costs/" + platform::digest::Sha256Hex(session) + ".json");
  }
  std::string Saved(std::string_view session) {
    std::string path = CostFile(session);
    return std::filesystem::exists(path) ? ReadFileOrDie(path) : "";
  }
  // One accounted run: the snapshot before it, the CLI's cumulative figures after it.
  inv::Response Turn(inv::Role role, std::string session, inv::Response resp,
                     std::optional<ModelTotalsMap> totals = std::nullopt, std::string main_model = "") {
    inv::Request req;
    req.role = std::move(role);
    req.session_id = std::move(session);
    CostBaseline b = MUST(SnapshotCost(req));
    b.Finish(resp, main_model, totals);
    return resp;
  }
  static inv::Response Reported(std::string session, double cost, std::string version = "2.1.300") {
    inv::Response r;
    r.session_id = std::move(session);
    r.invoker_version = std::move(version);
    r.cost_usd = cost;
    r.cost_reported = true;
    r.reported_cost_usd = cost;
    return r;
  }

  TempDir dir_;
  base::testing::ScopedEnv home_{"TARNWICK_HOME", dir_.path().c_str()};
};

TEST_F(CostTest, FreshSessionKeepsTheCostAndSplitsOffSubagents) {
  inv::Response resp = Reported("new", 0.3);
  resp.usage.input_tokens = 60;
  resp.usage.output_tokens = 20;
  ModelTotalsMap totals = {{"main", {100, 50, 7, 0}}, {"haiku", {10, 5, 0, 2}}};
  inv::Response out = Turn("agent", "", resp, totals, "main");
  EXPECT_DOUBLE_EQ(out.cost_usd, 0.3);
  EXPECT_TRUE(out.cost_reported);
  ASSERT_EQ(out.subagent_usage.size(), 2u);
  EXPECT_EQ(out.subagent_usage[0].model, "haiku");
  EXPECT_EQ(out.subagent_usage[0].usage.input_tokens, 10);
  EXPECT_EQ(out.subagent_usage[0].usage.cache_creation_tokens, 2);
  EXPECT_EQ(out.subagent_usage[1].model, "main");
  EXPECT_EQ(out.subagent_usage[1].usage.input_tokens, 40);
  EXPECT_EQ(out.subagent_usage[1].usage.output_tokens, 30);
  EXPECT_EQ(out.subagent_usage[1].usage.cache_read_tokens, 7);
  EXPECT_TRUE(out.subagent_usage[1].cost_included);
  EXPECT_EQ(Saved("new"),
            R"({"invoker_version":"2.1.300","total_cost_usd":0.3,"models":{"haiku":{"inputTokens":10,"outputTokens":5,)"
            R"("cacheReadInputTokens":0,"cacheCreationInputTokens":2},"main":{"inputTokens":100,"outputTokens":50,)"
            R"("cacheReadInputTokens":7,"cacheCreationInputTokens":0}}})");
  struct stat st;
  ASSERT_EQ(::stat(CostFile("new").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(dir_.Join("state/claude-costs").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(CostTest, ResumedSessions) {
  struct Case {
    std::string name;
    std::string saved;       // the file before the turn; empty for none
    inv::Response reported;  // the CLI's figures
    double want_cost;
    bool want_reported;
    std::string want_saved;  // the file of the response's session afterwards
  };
  const Case cases[] = {
      {"the difference to the last total", R"({"invoker_version":"2.1.300","total_cost_usd":1.25})",
       Reported("s", 1.75), 0.5, true, R"({"invoker_version":"2.1.300","total_cost_usd":1.75})"},
      {"a total that went back", R"({"invoker_version":"2.1.300","total_cost_usd":1.25})", Reported("s", 1.0), 0, false,
       R"({"invoker_version":"2.1.300","total_cost_usd":null})"},
      {"an older CLI reports per turn", R"({"invoker_version":"2.1.200","total_cost_usd":3})",
       Reported("s", 0.2, "2.1.200"), 0.2, true, R"({"invoker_version":"2.1.200","total_cost_usd":0.2})"},
      {"a damaged file", "{\"invoker_version\":", Reported("s", 2.0), 0, false,
       R"({"invoker_version":"2.1.300","total_cost_usd":2})"},
      {"a marker left by an unaccounted run", std::string(kMarker), Reported("s", 2.0), 0, false,
       R"({"invoker_version":"2.1.300","total_cost_usd":2})"},
      {"no file", "", Reported("s", 2.0), 0, false, R"({"invoker_version":"2.1.300","total_cost_usd":2})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(dir_.Join("state"));
    if (!c.saved.empty()) WriteFileOrDie(CostFile("s"), c.saved);
    inv::Response out = Turn("assistant", "s", c.reported);
    EXPECT_DOUBLE_EQ(out.cost_usd, c.want_cost);
    EXPECT_EQ(out.cost_reported, c.want_reported);
    EXPECT_EQ(out.reported_cost_usd, c.reported.reported_cost_usd);
    EXPECT_EQ(Saved("s"), c.want_saved);
  }
  // After a total went back the next turn has nothing to subtract from either.
  std::filesystem::remove_all(dir_.Join("state"));
  WriteFileOrDie(CostFile("s"), R"({"invoker_version":"2.1.300","total_cost_usd":1.25})");
  Turn("agent", "s", Reported("s", 1.0));
  inv::Response next = Turn("agent", "s", Reported("s", 1.5));
  EXPECT_FALSE(next.cost_reported);
  EXPECT_EQ(Saved("s"), R"({"invoker_version":"2.1.300","total_cost_usd":1.5})");
}

TEST_F(CostTest, AnotherSessionOrRoleCarriesNoFigures) {
  WriteFileOrDie(CostFile("s"), R"({"invoker_version":"2.1.300","total_cost_usd":1.25,"models":{}})");
  inv::Response moved = Turn("agent", "s", Reported("t", 1.75), ModelTotalsMap{{"m", {1, 1, 1, 1}}}, "m");
  EXPECT_FALSE(moved.cost_reported);
  EXPECT_TRUE(moved.subagent_usage.empty());
  EXPECT_EQ(Saved("s"), kMarker);
  EXPECT_THAT(Saved("t"), ::testing::StartsWith(R"({"invoker_version":"2.1.300","total_cost_usd":1.75,"models":)"));

  // A one-shot entity call resuming a session leaves only the marker.
  Turn("entity", "e", Reported("e", 0.1));
  EXPECT_EQ(Saved("e"), kMarker);

  // An unstreamed agent turn knows no per-model totals: the next turn computes no sub-agent
  // usage.
  Turn("agent", "u", Reported("u", 0.1));
  EXPECT_EQ(Saved("u"), R"({"invoker_version":"2.1.300","total_cost_usd":0.1})");
  inv::Response again = Reported("u", 0.3);
  again.subagent_usage.push_back({"kept", {}, false});
  inv::Response out = Turn("agent", "u", again, ModelTotalsMap{{"x", {9, 9, 9, 9}}}, "y");
  EXPECT_DOUBLE_EQ(out.cost_usd, 0.2);
  ASSERT_EQ(out.subagent_usage.size(), 1u);
  EXPECT_EQ(out.subagent_usage[0].model, "kept");
}

TEST_F(CostTest, AMarkerThatCannotBeWrittenStopsTheTurn) {
  WriteFileOrDie(dir_.Join("state/claude-costs"), "a file where the folder belongs");
  inv::Request req;
  req.role = "agent";
  req.session_id = "s";
  EXPECT_THAT(SnapshotCost(req), ErrorHasSubstr("claude: prepare session cost: mkdir"));
  req.session_id.clear();
  EXPECT_THAT(SnapshotCost(req), IsOk());
}

TEST(VersionTest, ValidAndLegacy) {
  struct Case {
    std::string version;
    bool valid, legacy;
  };
  const Case cases[] = {
      {"2.1.277", true, false},   {"v2.1.276", true, true},     {"2.1.277-beta.1", true, true},
      {"2", true, true},          {"3.0", true, false},         {"2.1.300+build.5", true, false},
      {"2.1-beta", false, false}, {"01.2.3", false, false},     {"", false, false},
      {"garbage", false, false},  {"2.1.277-01", false, false}, {"2.1.10", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version);
    EXPECT_EQ(ValidVersion(c.version), c.valid);
    EXPECT_EQ(LegacyVersion(c.version), c.legacy);
  }
}

}  // namespace
}  // namespace platform::claude
