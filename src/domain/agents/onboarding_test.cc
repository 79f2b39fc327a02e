// The onboarding marks file: what reading creates (nothing), what writes leave, and damaged
// files that are never overwritten.

#include "domain/agents/onboarding.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "base/testing/matchers.h"
#include "base/testing/temp_dir.h"
#include "domain/agents/public/testing/test_support.h"

namespace domain::agents {
namespace {

using base::testing::ErrorHasSubstr;
using base::testing::ErrorText;
using base::testing::IsOk;
using testing::ModeOf;
using testing::ProfileDir;

class OnboardingTest : public ::testing::Test {
 protected:
  std::string Path() const { return dir_.path() + "/state/agent-onboarding.json"; }
  ProfileDir dir_;
  std::unique_ptr<AgentManager> manager_ = NewProfileAgentManager(dir_.path()).value();
};

TEST_F(OnboardingTest, MarksAndCompletes) {
  EXPECT_EQ(manager_->IsPending("scout").value(), false);
  EXPECT_FALSE(std::filesystem::exists(Path())) << "reading created the file";
  ASSERT_THAT(manager_->Complete("scout"), IsOk());
  EXPECT_FALSE(std::filesystem::exists(Path())) << "completing nothing wrote the file";

  ASSERT_THAT(manager_->MarkPending("scout"), IsOk());
  ASSERT_THAT(manager_->MarkPending("scout"), IsOk());
  ASSERT_THAT(manager_->MarkPending("a"), IsOk());
  EXPECT_EQ(base::testing::ReadFileOrDie(Path()),
            "{\n  \"version\": 1,\n  \"pending\": {\n    \"a\": true,\n    \"scout\": true\n  }\n}\n");
  EXPECT_EQ(ModeOf(Path()), 0600u);
  EXPECT_EQ(manager_->IsPending("scout").value(), true);
  ASSERT_THAT(manager_->Complete("scout"), IsOk());
  EXPECT_EQ(manager_->IsPending("scout").value(), false);
  EXPECT_EQ(manager_->IsPending("a").value(), true);

  for (base::Error err : {manager_->MarkPending(""), manager_->Complete(""), manager_->IsPending("").error()}) {
    EXPECT_THAT(err, ErrorText("onboarding: empty agent id"));
  }
}

TEST_F(OnboardingTest, OddAndDamagedFiles) {
  const struct {
    const char* content;
    const char* error;  // nullptr: readable
  } cases[] = {
      {R"({"version":2,"pending":{"x":true}})", "onboarding: unsupported agent state version 2"},
      {R"({"version":1,"pending":{"x":true}} {})", "onboarding: parse agent state: "},
      {"{", "onboarding: parse agent state: "},
      {"[]", "onboarding: parse agent state: "},
      {R"({"pending":{"x":"yes"}})", "onboarding: parse agent state: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    base::testing::WriteFileOrDie(Path(), c.content);
    EXPECT_THAT(manager_->IsPending("x"), ErrorHasSubstr(c.error));
    EXPECT_THAT(manager_->MarkPending("y"), ErrorHasSubstr(c.error));
    EXPECT_THAT(manager_->Complete("x"), ErrorHasSubstr(c.error));
    EXPECT_EQ(base::testing::ReadFileOrDie(Path()), c.content) << "a damaged file was overwritten";
  }

  // A false entry is not pending, and completing it leaves it.
  base::testing::WriteFileOrDie(Path(), R"({"pending":{"x":false}})");
  EXPECT_EQ(manager_->IsPending("x").value(), false);
  ASSERT_THAT(manager_->Complete("x"), IsOk());
  EXPECT_EQ(base::testing::ReadFileOrDie(Path()), R"({"pending":{"x":false}})");

  // "pending": null reads as nothing pending; the next mark writes a proper object.
  base::testing::WriteFileOrDie(Path(), R"({"version":1,"pending":null})");
  EXPECT_EQ(manager_->IsPending("x").value(), false);
  ASSERT_THAT(manager_->MarkPending("x"), IsOk());
  EXPECT_EQ(base::testing::ReadFileOrDie(Path()), "{\n  \"version\": 1,\n  \"pending\": {\n    \"x\": true\n  }\n}\n");
}

TEST(OnboardingHomeTest, ManagerWithoutRootUsesTheHome) {
  ProfileDir home;
  base::testing::ScopedEnv env("TARNWICK_HOME", home.path().c_str());
  AgentManager manager;
  ASSERT_THAT(manager.MarkPending("main"), IsOk());
  EXPECT_TRUE(std::filesystem::exists(home.path() + "/state/agent-onboarding.json"));
  EXPECT_THAT(NewProfileAgentManager("relative"), ErrorText("paths: Profile root must be an absolute path"));
}

}  // namespace
}  // namespace domain::agents
