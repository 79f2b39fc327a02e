// What is left of a turn when the program that runs it is killed: the CLI's whole process
// group ends within two seconds, while a program meant to outlive us runs on.

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/process/process.h"
#include "base/testing/build_paths.h"
#include "base/testing/process_group.h"
#include "base/testing/temp_dir.h"

namespace platform::claude {
namespace {

using base::testing::Info;
using base::testing::LiveMembers;
using base::testing::ProcInfo;
using base::testing::ReadPid;
using base::testing::TempDir;
using base::testing::WriteFileOrDie;
using namespace std::chrono_literals;

// A CLI that announces a Bash tool call and runs it: a `sleep 300` in its own group.
constexpr std::string_view kToolCallingCLI = R"sh(
echo $$ > "$d/cli.pid"
printf '%s\n' '{"type":"system","subtype":"init","session_id":"s-1","model":"claude-sonnet-4-5"}'
printf '%s\n' '{"type":"assistant","message":{"role":"assistant","content":[{"type":"tool_use","id":"t1","name":"Bash","input":{"command":"sleep 300"}}]},"session_id":"s-1"}'
sleep 300 &
echo $! > "$d/tool.pid.new"
mv "$d/tool.pid.new" "$d/tool.pid"
wait
)sh";

TEST(ExitGuardTest, AKilledProgramTakesItsTurnsCLIGroupAlongButNotWhatMayOutliveIt) {
  TempDir dir;
  std::filesystem::create_directories(dir.Join("rec"));
  std::filesystem::create_directories(dir.Join("home"));
  const std::string cli = dir.Join("claude");
  WriteFileOrDie(cli, "#!/bin/sh\nd='" + dir.Join("rec") + "'\n" + std::string(kToolCallingCLI));
  std::filesystem::permissions(cli, std::filesystem::perms::owner_all);

  base::process::Command cmd;
  cmd.path = base::testing::BuildPath("src/platform/claude/testing/tw_claude_orphan_probe");
  cmd.args = {cli, dir.Join("rec")};
  cmd.env = {"PATH=/usr/bin:/bin", "TARNWICK_HOME=" + dir.Join("home"), "TMPDIR=" + dir.path()};
  cmd.stderr_mode = base::process::Stdio::Capture(1 << 16);
  auto probe = base::process::Start(std::move(cmd));
  ASSERT_TRUE(probe.ok()) << probe.error().Message();

  const std::string tool_pid_file = dir.Join("rec/tool.pid");
  for (int i = 0; i < 1000 && !std::filesystem::exists(tool_pid_file); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(std::filesystem::exists(tool_pid_file)) << (*probe)->CapturedStderr().data;
  const pid_t group = ReadPid(dir.Join("rec/cli.pid"));
  const pid_t tool = ReadPid(tool_pid_file);
  const pid_t kept = ReadPid(dir.Join("rec/kept.pid"));
  ASSERT_GT(group, 1);
  ASSERT_GT(kept, 1);
  std::vector<pid_t> before = LiveMembers(group);
  ASSERT_NE(std::find(before.begin(), before.end(), tool), before.end()) << "the tool call runs in the CLI's group";

  ASSERT_EQ(kill((*probe)->pid(), SIGKILL), 0);
  auto killed_at = std::chrono::steady_clock::now();
  EXPECT_EQ((*probe)->Wait().String(), "signal: killed");
  std::vector<pid_t> left = LiveMembers(group);
  while (!left.empty() && std::chrono::steady_clock::now() - killed_at < 2s) {
    std::this_thread::sleep_for(20ms);
    left = LiveMembers(group);
  }
  EXPECT_TRUE(left.empty()) << ::testing::PrintToString(left) << " still in group " << group;
  if (!left.empty()) kill(-group, SIGKILL);

  ProcInfo k = Info(std::to_string(kept));
  EXPECT_TRUE(k.state != 0 && k.state != 'Z') << "a program that may outlive us was ended";
  kill(kept, SIGKILL);
}

}  // namespace
}  // namespace platform::claude
