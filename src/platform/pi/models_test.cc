#include "platform/pi/models.h"
#include "base/testing/missing_tool.h"

#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/result.h"
#include "base/testing/matchers.h"
#include "base/testing/temp_dir.h"
#include "platform/pi/pi_test_support.h"

namespace platform::pi {
namespace {

using base::testing::ErrorHasSubstr;
using base::testing::ErrorText;
using base::testing::IsOk;
using base::testing::ScopedEnv;
using base::testing::TempDir;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

CatalogModel Model(std::string provider, std::string id, std::string name = "") {
  CatalogModel m;
  m.provider = std::move(provider);
  m.id = std::move(id);
  m.name = std::move(name);
  return m;
}

TEST(ThinkingLevelsTest, FromTheLevelTable) {
  CatalogModel plain = Model("openrouter", "a");
  EXPECT_THAT(ThinkingLevels(plain), IsEmpty());
  CatalogModel reasoning = plain;
  reasoning.reasoning = true;
  EXPECT_THAT(ThinkingLevels(reasoning), ElementsAre("none", "minimal", "low", "medium", "high"));
  reasoning.thinking_level_map["xhigh"] = base::json::Value("xhigh");
  reasoning.thinking_level_map["minimal"] = base::json::Value(nullptr);
  EXPECT_THAT(ThinkingLevels(reasoning), ElementsAre("none", "low", "medium", "high", "xhigh"));
}

TEST(ProjectModelsTest, KeepsServedProvidersSorted) {
  std::vector<CatalogModel> models = {Model("openrouter", "z/b", "Zed"), Model("anthropic", "claude"),
                                      Model("openai-codex", "gpt"), Model("openrouter", "a/a"),
                                      Model("openai-codex", "a/a")};
  models[0].context_window = 1000;
  std::vector<invokers::ModelOffering> got = MUST(ProjectModels(models));
  std::vector<std::string> ids;
  for (const auto& o : got) ids.push_back(o.provider + "/" + o.id + "=" + o.label);
  EXPECT_THAT(ids,
              ElementsAre("openai-codex/a/a=a/a", "openai-codex/gpt=gpt", "openrouter/a/a=a/a", "openrouter/z/b=Zed"));
  EXPECT_EQ(got[3].context_window, 1000);
  EXPECT_THAT(MUST(ProjectModels({})), IsEmpty());
  for (const auto& bad : {std::vector<CatalogModel>{Model("openrouter", "x"), Model("openrouter", "x")},
                          std::vector<CatalogModel>{Model("openrouter", "  ")}}) {
    EXPECT_THAT(ProjectModels(bad), ErrorText("Pi returned an incomplete or duplicate model identity."));
  }
}

class QueryModelsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (testing::NodeBinary().empty()) GTEST_SKIP() << base::testing::MissingTool("node is not installed");
  }
  base::Result<std::vector<invokers::ModelOffering>> Query(std::string_view scenario) {
    testing::FakePi fake(fakes_, scenario);
    base::Result<std::vector<invokers::ModelOffering>> got = QueryModels(base::Context::Background(), fake.path());
    calls_ = fake.Invocations();
    return got;
  }

  testing::ScopedHome home_;
  TempDir tmp_;
  ScopedEnv tmpdir_{"TMPDIR", tmp_.path().c_str()};
  TempDir fakes_;
  std::vector<base::json::Value> calls_;
};

TEST_F(QueryModelsTest, AnswersAndFailures) {
  const std::string catalog =
      R"({"id":"catalog","type":"response","command":"get_available_models","success":true,"data":{"models":[)"
      R"({"id":"m1","provider":"openrouter","name":"M One","reasoning":true,"thinkingLevelMap":{"off":null},"contextWindow":200000,"cost":{"input":1}},)"
      R"({"id":"c","provider":"anthropic"}]}})";
  struct Case {
    std::string name;
    std::string steps;
    std::string extra;
    std::string error;  // empty: one offering
  } cases[] = {
      {"answer after other lines", R"([{"type":"extension_ui_request","method":"setStatus"},)" + catalog + "]", "", ""},
      {"answer with keys in other case",
       R"([{"ID":"catalog","TYPE":"response","Command":"get_available_models","SUCCESS":true,"DATA":{"MODELS":[{"ID":"m1","PROVIDER":"openrouter"}]}}])",
       "", ""},
      {"not JSON", R"(["garbage"])", "",
       "Pi returned an invalid model-catalog protocol; update the selected Pi installation and retry."},
      {"another command",
       R"([{"id":"catalog","type":"response","command":"get_state","success":true,"data":{"models":[]}}])", "",
       "Pi does not provide the required model-catalog query. Update the selected Pi installation and retry."},
      {"no model list",
       R"([{"id":"catalog","type":"response","command":"get_available_models","success":true,"data":{"models":null}}])",
       "", "Pi does not provide the required model-catalog query. Update the selected Pi installation and retry."},
      {"exits without answering", R"([{"$exit":0}])", "",
       "Pi ended without a complete model catalog. Update the selected Pi installation or repair its configuration, "
       "then retry."},
      {"answers, then fails", "[" + catalog + "]", R"("exitCode":2)",
       "pi: model query did not exit successfully: exit status 2"},
  };
  for (const Case& c : cases) {
    std::string scenario = R"({"on":{"get_available_models":)" + c.steps + "}";
    if (!c.extra.empty()) scenario += "," + c.extra;
    scenario += "}";
    base::Result<std::vector<invokers::ModelOffering>> got = Query(scenario);
    if (c.error.empty()) {
      ASSERT_THAT(got, IsOk()) << c.name;
      ASSERT_EQ(got->size(), 1u) << c.name;
      EXPECT_EQ((*got)[0].id, "m1");
    } else {
      EXPECT_THAT(got, ErrorText(c.error)) << c.name;
    }
  }
  // The last child: the inspection arguments, in a private folder that is gone again.
  ASSERT_EQ(calls_.size(), 1u);
  EXPECT_EQ(
      MUST(base::json::Marshal(*calls_[0].Find("argv"))),
      R"(["--mode","rpc","--no-session","--no-tools","--no-extensions","--no-skills","--no-prompt-templates","--no-context-files","--no-themes","--offline"])");
  std::string cwd = calls_[0].Find("cwd")->as_string();
  EXPECT_EQ(cwd.rfind(tmp_.path() + "/tarnwick-pi-catalog-", 0), 0u) << cwd;
  EXPECT_FALSE(std::filesystem::exists(cwd));
}

TEST_F(QueryModelsTest, FullProjection) {
  base::Result<std::vector<invokers::ModelOffering>> got = Query(
      R"({"on":{"get_available_models":[{"id":"catalog","type":"response","command":"get_available_models","success":true,"data":{"models":[
        {"id":"m1","provider":"openrouter","name":"M One","reasoning":true,"thinkingLevelMap":{"off":null,"max":"max"},"contextWindow":200000}]}}]}})");
  ASSERT_THAT(got, IsOk());
  ASSERT_EQ(got->size(), 1u);
  const invokers::ModelOffering& o = (*got)[0];
  EXPECT_EQ(o.label, "M One");
  EXPECT_EQ(o.context_window, 200000);
  EXPECT_THAT(o.reasoning_levels, ElementsAre("minimal", "low", "medium", "high", "max"));
}

}  // namespace
}  // namespace platform::pi
