#include "platform/pi/inspect.h"
#include "base/testing/missing_tool.h"

#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/result.h"
#include "base/testing/matchers.h"
#include "base/testing/temp_dir.h"
#include "platform/pi/pi_test_support.h"

namespace platform::pi {
namespace {

using namespace std::chrono_literals;
using base::testing::ErrorHasSubstr;
using base::testing::ErrorIs;
using base::testing::ErrorText;
using base::testing::IsOk;
using base::testing::TempDir;
using base::testing::WriteFileOrDie;

TEST(BoundedOutputTest, KeepsWhatFitsAndReportsEverything) {
  BoundedOutput out(4);
  EXPECT_EQ(out.Write("0123456789"), 10u);
  EXPECT_EQ(out.Write("ab"), 2u);
  EXPECT_EQ(out.data(), "0123");
}

TEST(LegacyAdapterTest, Detection) {
  struct Case {
    std::string name;
    std::string settings;  // empty: no settings file
    bool package_folder;
    bool installed;
    std::string error;
  } cases[] = {
      {"nothing", "", false, false, ""},
      {"package folder", "", true, true, ""},
      {"source as text", R"({"packages":["npm:other@1","npm:pi-mcp-adapter@2.31.0"]})", false, true, ""},
      {"source as object, keys in other case", R"({"Packages":[{"SOURCE":"npm:pi-mcp-adapter@2.31.0"}]})", false, true,
       ""},
      {"another version", R"({"packages":[{"source":"npm:pi-mcp-adapter@2.32.0"}]})", false, false, ""},
      {"no package list", R"({"theme":"dark"})", false, false, ""},
      {"not JSON", "{", false, false, "read Pi package settings: unexpected end of JSON input"},
      {"entry neither text nor object", R"({"packages":[7]})", false, false, "read Pi package source: "},
  };
  for (const Case& c : cases) {
    TempDir home;
    if (!c.settings.empty()) WriteFileOrDie(home.Join("settings.json"), c.settings);
    if (c.package_folder) WriteFileOrDie(home.Join("npm/node_modules/pi-mcp-adapter/package.json"), "{}");
    base::Result<bool> got = LegacyMCPAdapterInstalled(home.path());
    if (c.error.empty()) {
      ASSERT_THAT(got, IsOk()) << c.name;
      EXPECT_EQ(*got, c.installed) << c.name;
    } else {
      EXPECT_THAT(got, ErrorHasSubstr(c.error)) << c.name;
    }
  }
}

class RetirementTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (testing::NodeBinary().empty()) GTEST_SKIP() << base::testing::MissingTool("node is not installed");
  }
  std::string Marker() { return home_.pi_home() + "/tarnwick-mcp-version"; }
  std::string Package() { return home_.pi_home() + "/npm/node_modules/pi-mcp-adapter"; }

  testing::ScopedHome home_;
  TempDir fakes_;
};

TEST_F(RetirementTest, NothingToRetireStartsNoChild) {
  testing::FakePi fake(fakes_, "{}");
  EXPECT_THAT(RetireLegacyMCPAdapter(base::Context::Background(), fake.path()), IsOk());
  EXPECT_TRUE(fake.Invocations().empty());
}

TEST_F(RetirementTest, RemovesPackageAndMarker) {
  WriteFileOrDie(Marker(), "1\n");
  WriteFileOrDie(Package() + "/package.json", "{}");
  testing::FakePi fake(fakes_, R"({"remove":{"delete":")" + Package() + "\"}}");
  ASSERT_THAT(RetireLegacyMCPAdapter(base::Context::Background(), fake.path()), IsOk());
  EXPECT_FALSE(std::filesystem::exists(Marker()));
  EXPECT_FALSE(std::filesystem::exists(Package()));
  std::vector<base::json::Value> calls = fake.Invocations();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(MUST(base::json::Marshal(*calls[0].Find("argv"))), R"(["remove","npm:pi-mcp-adapter@2.31.0"])");
  EXPECT_EQ(calls[0].Find("cwd")->as_string(), home_.pi_home());
  EXPECT_EQ(calls[0].Find("env")->Find("PI_OFFLINE")->as_string(), "1");
  EXPECT_EQ(calls[0].Find("env")->Find("PI_CODING_AGENT_DIR")->as_string(), home_.pi_home());

  // Gone for good: the next turn starts nothing.
  ASSERT_THAT(RetireLegacyMCPAdapter(base::Context::Background(), fake.path()), IsOk());
  EXPECT_EQ(fake.Invocations().size(), 1u);
}

TEST_F(RetirementTest, OutcomeOfTheRemoval) {
  // The marker alone still runs the removal; a failing removal counts only when the
  // package is still there afterwards.
  WriteFileOrDie(Marker(), "1\n");
  testing::FakePi failing(fakes_, R"({"remove":{"code":4}})");
  EXPECT_THAT(RetireLegacyMCPAdapter(base::Context::Background(), failing.path()), IsOk());
  EXPECT_FALSE(std::filesystem::exists(Marker()));

  WriteFileOrDie(Marker(), "1\n");
  WriteFileOrDie(Package() + "/package.json", "{}");
  EXPECT_THAT(RetireLegacyMCPAdapter(base::Context::Background(), failing.path()),
              ErrorText("pi: Tarnwick could not remove the MCP extension it previously installed for Pi. Check the "
                        "Pi installation in Settings, then retry the turn: exit status 4"));
  testing::FakePi quiet(fakes_, "{}");
  EXPECT_THAT(RetireLegacyMCPAdapter(base::Context::Background(), quiet.path()),
              ErrorHasSubstr("retry the turn: the package is still installed"));
  EXPECT_TRUE(std::filesystem::exists(Marker()));  // kept until the package is gone

  std::filesystem::remove_all(Package());
  WriteFileOrDie(home_.pi_home() + "/settings.json", "not json");
  EXPECT_THAT(RetireLegacyMCPAdapter(base::Context::Background(), quiet.path()),
              ErrorHasSubstr("pi: check Tarnwick's previous tool setup: read Pi package settings: "));
}

TEST_F(RetirementTest, OneRetirementAtATime) {
  WriteFileOrDie(Marker(), "1\n");
  std::string started = fakes_.Join("started"), release = fakes_.Join("release");
  testing::FakePi slow(fakes_, R"({"remove":{"startedMarker":")" + started + R"(","waitFor":")" + release + "\"}}");
  auto first =
      std::async(std::launch::async, [&] { return RetireLegacyMCPAdapter(base::Context::Background(), slow.path()); });
  while (!std::filesystem::exists(started)) std::this_thread::sleep_for(5ms);

  // A second turn waits for the lock and gives up when its own context ends.
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto second = std::async(std::launch::async, [&, ctx = ctx] { return RetireLegacyMCPAdapter(ctx, slow.path()); });
  EXPECT_EQ(second.wait_for(100ms), std::future_status::timeout);
  cancel();
  EXPECT_THAT(second.get(), ErrorIs(&base::kErrCanceled));

  WriteFileOrDie(release, "go");
  EXPECT_THAT(first.get(), IsOk());
  EXPECT_EQ(slow.Invocations().size(), 1u);
}

}  // namespace
}  // namespace platform::pi
