#include "base/testing/missing_tool.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/process/process.h"
#include "base/testing/build_paths.h"
#include "base/testing/matchers.h"

namespace base::testing {
namespace {

// A test whose tool is never there, as MissingToolInCI runs it. Skipped unless that test started it.
TEST(MissingToolChild, NeedsAToolThatIsNeverInstalled) {
  if (std::getenv("TW_MISSING_TOOL_CHILD") == nullptr) GTEST_SKIP() << "started by MissingToolInCI only";
  if (!process::LookPath("tw-no-such-tool").ok()) GTEST_SKIP() << MissingTool("tw-no-such-tool is not installed");
  ADD_FAILURE() << "tw-no-such-tool was found";
}

// What ctest sees of such a test: a skip on a developer's machine, a failure in CI, each saying
// which tool is missing.
TEST(MissingToolInCI, ASkipForAMissingToolFailsOnlyWhereCIIsTrue) {
  struct Case {
    const char* ci;  // null: unset
    bool passes;
    const char* verdict;
  };
  for (const Case& c :
       {Case{nullptr, true, "[  SKIPPED ] MissingToolChild"}, Case{"1", true, "[  SKIPPED ] MissingToolChild"},
        Case{"true", false, "[  FAILED  ] MissingToolChild"}}) {
    SCOPED_TRACE(c.ci == nullptr ? "CI unset" : std::string("CI=") + c.ci);
    process::Command cmd;
    cmd.path = std::filesystem::read_symlink("/proc/self/exe").string();
    cmd.args = {"--gtest_filter=MissingToolChild.*"};
    for (std::string& entry : process::CurrentEnviron())
      if (!entry.starts_with("CI=")) cmd.env.push_back(std::move(entry));
    cmd.env.push_back("TW_MISSING_TOOL_CHILD=1");
    if (c.ci != nullptr) cmd.env.push_back(std::string("CI=") + c.ci);
    cmd.stdout_mode = process::Stdio::Capture(1 << 16);
    Result<process::RunResult> run = process::Run(Context::Background(), std::move(cmd));
    ASSERT_THAT(run.error(), IsOk());
    const std::string& out = run->stdout_capture.data;
    EXPECT_EQ(run->status.success(), c.passes) << out;
    EXPECT_NE(out.find(c.verdict), std::string::npos) << out;
    EXPECT_NE(out.find("tw-no-such-tool is not installed"), std::string::npos) << out;
  }
}

// The shell tests' side (tools/testing/missing_tool.sh): ctest's skip status, or a failure in CI.
TEST(MissingToolInCI, TheShellTestsSkipOnlyWhereCIIsNotTrue) {
  struct Case {
    const char* ci;  // null: unset
    int status;
  };
  for (const Case& c : {Case{nullptr, 77}, Case{"1", 77}, Case{"true", 1}}) {
    SCOPED_TRACE(c.ci == nullptr ? "CI unset" : std::string("CI=") + c.ci);
    process::Command cmd;
    cmd.path = "/bin/bash";
    cmd.args = {"-c", "source \"$0\"; missing_tool 'tw-no-such-tool is not installed'; exit 0",
                SourceDir() + "/tools/testing/missing_tool.sh"};
    cmd.env = {"PATH=/usr/bin:/bin"};
    if (c.ci != nullptr) cmd.env.push_back(std::string("CI=") + c.ci);
    cmd.stderr_mode = process::Stdio::Capture(1 << 12);
    Result<process::RunResult> run = process::Run(Context::Background(), std::move(cmd));
    ASSERT_THAT(run.error(), IsOk());
    EXPECT_EQ(run->status.code(), c.status) << run->stderr_capture.data;
    EXPECT_NE(run->stderr_capture.data.find("tw-no-such-tool is not installed"), std::string::npos);
  }
}

}  // namespace
}  // namespace base::testing
