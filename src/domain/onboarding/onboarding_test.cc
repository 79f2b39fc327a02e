/*
 * Runs the onboarding computation against a temporary home, with lambdas in place of the Agent
 * registry. One test walks a table of homes and Agent lists and pins the JSON form of the state;
 * the other provokes each error in turn and compares its full text.
 */
#include "domain/onboarding/public/onboarding.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/testing/matchers.h"
#include "base/testing/temp_dir.h"

namespace domain::onboarding {
namespace {

using base::testing::ErrorText;
using base::testing::IsOk;
using Types = std::vector<std::optional<std::string>>;

// The lambda holds its own copy of the list, so the lister stays usable after the argument is
// gone.
AgentTypeLister Listing(Types types) {
  return [types] { return base::Result<Types>(types); };
}

TEST(OnboardingTest, FreshOnlyWithoutUserMDAndUserAgents) {
  base::testing::TempDir home;
  base::testing::ScopedEnv env("TARNWICK_HOME", home.path().c_str());
  struct Case {
    std::string name;
    bool user_md;
    Types agents;
    State want;
  };
  const Case cases[] = {
      {"new home", false, {"assistant"}, {true, false, 0}},
      {"USER.md only", true, {"assistant"}, {false, true, 0}},
      {"one user agent", false, {"user", "assistant"}, {false, false, 1}},
      {"untyped agent counts, absent entry skipped", false, {"", std::nullopt, "assistant"}, {false, false, 1}},
  };
  // The cases share one home, so each round first removes USER.md; the file written for the second
  // case would otherwise spoil the third.
  for (const Case& c : cases) {
    ::unlink(home.Join("USER.md").c_str());
    if (c.user_md) base::testing::WriteFileOrDie(home.Join("USER.md"), "me");
    auto got = Compute(Listing(c.agents));
    // Must stop the test on failure, since the next line reads the value.
    ASSERT_THAT(got, IsOk()) << c.name;
    EXPECT_EQ(*got, c.want) << c.name;
  }
  EXPECT_EQ(MUST(base::json::Marshal(State{true, false, 0})),
            "{\"fresh\":true,\"hasGlobalUserMD\":false,\"userAgentCount\":0}");
}

TEST(OnboardingTest, Errors) {
  base::testing::TempDir home;
  base::testing::ScopedEnv env("TARNWICK_HOME", home.path().c_str());
  EXPECT_THAT(Compute(nullptr), ErrorText("onboarding: nil registry"));
  EXPECT_THAT(Compute([] { return base::Result<Types>(base::Error::New("disk")); }),
              ErrorText("onboarding: list agents: disk"));
  // Made only now: USER.md is checked before the registry is called, so a directory here would
  // hide the "disk" error expected above.
  ASSERT_EQ(::mkdir(home.Join("USER.md").c_str(), 0755), 0);
  EXPECT_THAT(Compute(Listing({})),
              ErrorText("onboarding: " + home.Join("USER.md") + " is a directory, expected a file"));
}

}  // namespace
}  // namespace domain::onboarding
