#include "platform/codex/home.h"

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/testing/matchers.h"
#include "base/testing/temp_dir.h"

namespace platform::codex {
namespace {

using base::testing::ScopedEnv;
using base::testing::TempDir;
using ::testing::Contains;
using ::testing::Not;

int ModeOf(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return -1;
  return st.st_mode & 0777;
}

TEST(CodexHomeTest, ManagedHomeReplacesTheUsersOwn) {
  TempDir tmp;
  std::string home = tmp.Join("home");
  ScopedEnv env("TARNWICK_HOME", home.c_str());
  base::Result<std::vector<std::string>> got =
      CodexEnvFrom({"PATH=/bin", "CODEX_HOME=/users/own/codex", "BROKEN", "=x"}, false);
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_THAT(*got, Contains("CODEX_HOME=" + home + "/state/codex"));
  EXPECT_THAT(*got, Not(Contains("CODEX_HOME=/users/own/codex")));
  EXPECT_THAT(*got, Contains("PATH=/bin"));
  EXPECT_THAT(*got, Not(Contains("BROKEN")));
  // Every folder made on the way is private.
  EXPECT_EQ(ModeOf(home), 0700);
  EXPECT_EQ(ModeOf(home + "/state"), 0700);
  EXPECT_EQ(ModeOf(home + "/state/codex"), 0700);

  base::Result<std::vector<std::string>> inherited = CodexEnvFrom({"CODEX_HOME=/users/own/codex"}, true);
  ASSERT_TRUE(inherited.ok());
  EXPECT_THAT(*inherited, Contains("CODEX_HOME=/users/own/codex"));
}

TEST(CodexHomeTest, Failures) {
  {
    ScopedEnv th("TARNWICK_HOME", nullptr);
    ScopedEnv h("HOME", nullptr);
    EXPECT_THAT(EnsureCodexHome(),
                base::testing::ErrorHasSubstr("invokers/codex: resolve CODEX_HOME: paths: resolve home"));
  }
  TempDir tmp;
  base::testing::WriteFileOrDie(tmp.Join("file"), "");
  ScopedEnv th("TARNWICK_HOME", tmp.Join("file").c_str());
  EXPECT_THAT(EnsureCodexHome(), base::testing::ErrorHasSubstr("invokers/codex: create CODEX_HOME: mkdir "));
}

}  // namespace
}  // namespace platform::codex
