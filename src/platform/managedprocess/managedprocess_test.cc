#include "platform/managedprocess/managedprocess.h"

#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include "base/process/process.h"
#include "base/testing/build_paths.h"
#include "base/testing/matchers.h"
#include "base/testing/temp_dir.h"
#include "base/testing/wait.h"

namespace platform::managedprocess {
namespace {

using base::testing::ErrorHasSubstr;
using base::testing::ErrorText;
using base::testing::Eventually;
using base::testing::TempDir;
using namespace std::chrono_literals;

// The built program, found at run time: a path compiled in would tie the cached object to one
// build folder.
std::string Tarnwick() { return base::testing::BuildPath("src/app/tarnwick"); }

Launcher Supervisor() { return {Tarnwick(), {"--tarnwick-service-supervisor"}}; }

Command Shell(const std::string& script, const std::string& dir = "/") {
  return {"sh", {"-c", script}, dir, {"PATH=/usr/bin:/bin"}};
}

bool Alive(pid_t pid) { return ::kill(pid, 0) == 0; }

pid_t ReadPid(const std::string& path) {
  pid_t pid = 0;
  EXPECT_TRUE(Eventually([&] {
    std::ifstream in(path);
    return static_cast<bool>(in >> pid) && pid > 0;
  }));
  return pid;
}

// Supervisors that are still our children (reaped ones are gone from /proc).
int SupervisorChildren() {
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(e.path() / "stat");
    std::string line;
    std::getline(stat, line);
    size_t close = line.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    int ppid = 0;
    if (std::sscanf(line.c_str() + close + 1, " %c %d", &state, &ppid) != 2 || ppid != ::getpid()) continue;
    std::ifstream cmdline(e.path() / "cmdline");
    std::string args((std::istreambuf_iterator<char>(cmdline)), std::istreambuf_iterator<char>());
    if (args.find("--tarnwick-service-supervisor") != std::string::npos) ++n;
  }
  return n;
}

TEST(TailBuffer, KeepsTheLastBytes) {
  auto piece = [](char c, size_t n) { return std::string(n, c); };
  {
    TailBuffer t;
    EXPECT_EQ(t.Write(piece('a', 100'000)), 100'000u);
    EXPECT_EQ(t.String(), piece('a', 65'536));
  }
  {
    TailBuffer t;
    t.Write(piece('a', 40'000));
    t.Write(piece('b', 40'000));
    EXPECT_EQ(t.String(), piece('a', 25'536) + piece('b', 40'000));
  }
  {
    TailBuffer t;
    t.Write("abc");
    t.Write(piece('z', 65'536));
    EXPECT_EQ(t.String(), piece('z', 65'536));
  }
}

TEST(Supervisor, StopEndsTheCommand) {
  struct Case {
    const char* name;
    std::string script;
    int exit_code;
    std::chrono::milliseconds at_least;
  };
  const Case cases[] = {
      {"traps TERM and exits 0", "trap 'exit 0' TERM; echo ready; while :; do sleep 0.05; done", 0, 0ms},
      {"ignores TERM: killed after 1 s", "trap '' TERM; echo ready; while :; do sleep 0.05; done", 1, 900ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = Supervisor().Start(Shell(c.script));
    ASSERT_THAT(p.error(), base::testing::IsOk());
    ASSERT_TRUE(Eventually([&] { return (*p)->Output().find("ready") != std::string::npos; }));
    auto begin = std::chrono::steady_clock::now();
    EXPECT_THAT((*p)->Stop(), base::testing::IsOk());
    auto took = std::chrono::steady_clock::now() - begin;
    EXPECT_TRUE((*p)->Done().IsDone());
    EXPECT_GE(took, c.at_least);
    EXPECT_LT(took, 4s);
    EXPECT_EQ((*p)->ExitCode(), c.exit_code);
    EXPECT_EQ((*p)->EndSignal(), 0) << "our stop is no signal of the command's own";
    // A second stop closes nothing again and returns at once.
    EXPECT_THAT((*p)->Stop(), base::testing::IsOk());
  }
}

// A command a signal ends by itself is told apart from one that exits with a status.
TEST(Supervisor, TheSignalThatEndedACommandReachesTheApplication) {
  struct Case {
    const char* script;
    int exit_code;
    int end_signal;
  };
  const Case cases[] = {
      {"exit 137", 137, 0},
      {"kill -KILL $$", -1, SIGKILL},
      {"kill -SEGV $$", -1, SIGSEGV},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    auto p = Supervisor().Start(Shell(c.script));
    ASSERT_THAT(p.error(), base::testing::IsOk());
    ASSERT_TRUE((*p)->Done().WaitFor(10s));
    EXPECT_EQ((*p)->ExitCode(), c.exit_code);
    EXPECT_EQ((*p)->EndSignal(), c.end_signal);
  }
}

TEST(Supervisor, ExitStatusAndOutputOfACommandThatEnds) {
  auto p = Supervisor().Start(Shell("echo out; echo err >&2; exit 7"));
  ASSERT_THAT(p.error(), base::testing::IsOk());
  ASSERT_TRUE((*p)->Done().WaitFor(10s));
  EXPECT_EQ((*p)->ExitCode(), 7);
  EXPECT_EQ((*p)->Output(), "out\nerr\n");
  EXPECT_THAT((*p)->Stop(), base::testing::IsOk());
}

TEST(Supervisor, LargeOutputKeepsItsTail) {
  auto p = Supervisor().Start(Shell("awk 'BEGIN { for (i = 0; i < 100000; i++) printf \"%c\", 65 + (i % 26) }'"));
  ASSERT_THAT(p.error(), base::testing::IsOk());
  ASSERT_TRUE((*p)->Done().WaitFor(10s));
  std::string want;
  for (int i = 100'000 - 65'536; i < 100'000; ++i) want += static_cast<char>(65 + (i % 26));
  EXPECT_EQ((*p)->Output(), want);
  EXPECT_EQ((*p)->ExitCode(), 0);
}

TEST(Supervisor, GroupMembersEndWithTheCommand) {
  TempDir dir;
  // Stopped: the background child goes with the group.
  {
    auto p = Supervisor().Start(Shell("sleep 300 & echo $! > " + dir.Join("a") + "; wait"));
    ASSERT_THAT(p.error(), base::testing::IsOk());
    pid_t child = ReadPid(dir.Join("a"));
    EXPECT_THAT((*p)->Stop(), base::testing::IsOk());
    EXPECT_TRUE(Eventually([&] { return !Alive(child); }, 2s));
  }
  // Ended by itself: the final kill of the group takes what it left behind.
  {
    auto p = Supervisor().Start(Shell("sleep 300 >/dev/null 2>&1 & echo $! > " + dir.Join("b") + "; exit 0"));
    ASSERT_THAT(p.error(), base::testing::IsOk());
    pid_t child = ReadPid(dir.Join("b"));
    ASSERT_TRUE((*p)->Done().WaitFor(10s));
    EXPECT_EQ((*p)->ExitCode(), 0);
    EXPECT_TRUE(Eventually([&] { return !Alive(child); }, 2s));
  }
}

TEST(Supervisor, ChildOutsideTheGroupHoldingThePipe) {
  TempDir dir;
  std::string pidfile = dir.Join("pid");
  auto begin = std::chrono::steady_clock::now();
  auto p = Supervisor().Start(Shell("setsid sh -c 'echo $$ > " + pidfile + "; exec sleep 300' & while [ ! -s " +
                                    pidfile + " ]; do sleep 0.01; done; exit 0"));
  ASSERT_THAT(p.error(), base::testing::IsOk());
  pid_t orphan = ReadPid(pidfile);
  ASSERT_TRUE((*p)->Done().WaitFor(10s));
  auto took = std::chrono::steady_clock::now() - begin;
  EXPECT_GE(took, 900ms);  // the output grace
  EXPECT_LT(took, 5s);
  EXPECT_EQ((*p)->ExitCode(), 0);
  EXPECT_TRUE(Alive(orphan));
  ::kill(orphan, SIGKILL);
}

TEST(Supervisor, FailedStartsLeaveNoProcess) {
  TempDir dir;
  struct Case {
    const char* name;
    Launcher launcher;
    Command command;
    const char* want;
  };
  const Case cases[] = {
      {"missing executable",
       Supervisor(),
       {"no-such-program-xyz", {}, "/", {"PATH=/usr/bin:/bin"}},
       "executable file not found in $PATH"},
      {"missing directory",
       Supervisor(),
       {"sh", {"-c", "true"}, dir.Join("nope"), {"PATH=/usr/bin:/bin"}},
       "no such file or directory"},
      {"command longer than 1 MiB",
       Supervisor(),
       {"true", {std::string(1 << 20, 'x')}, "/", {"PATH=/usr/bin:/bin"}},
       "unexpected EOF"},
      {"input that is not JSON",
       {"sh", {"-c", "printf 'not json' | exec \"$0\" --tarnwick-service-supervisor", Tarnwick()}},
       {"true", {}, "/", {"PATH=/usr/bin:/bin"}},
       "invalid character"},
      {"supervisor ends without a report", {"sh", {"-c", "exit 0"}}, {"true", {}, "/", {}}, "service supervisor: EOF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = c.launcher.Start(c.command);
    EXPECT_THAT(p.error(), ErrorHasSubstr(c.want));
    EXPECT_TRUE(Eventually([] { return SupervisorChildren() == 0; }, 2s));
  }
}

TEST(Supervisor, ReportTextIsDecoded) {
  auto p = Supervisor().Start({"./<x>&", {}, "/", {"PATH=/usr/bin:/bin"}});
  EXPECT_THAT(p.error(), ErrorHasSubstr("./<x>&"));
}

// Run by KillingTheOwnerStopsEveryCommand in a process of its own: starts three commands
// and waits to be killed.
TEST(SupervisorHelper, OwnsThreeCommands) {
  const char* dir = std::getenv("TW_MANAGEDPROCESS_HELPER_DIR");
  if (dir == nullptr) GTEST_SKIP() << "run by KillingTheOwnerStopsEveryCommand";
  std::vector<std::shared_ptr<Process>> running;
  for (int i = 0; i < 3; ++i) {
    std::string d = dir;
    std::string n = std::to_string(i);
    // Its output goes nowhere: with the owner gone, a write to the output pipe would end it
    // with SIGPIPE before its trap runs.
    auto p =
        Supervisor().Start(Shell("exec >/dev/null 2>&1; trap 'echo term > " + d + "/term" + n +
                                 "; exit 0' TERM; echo $$ > " + d + "/pid" + n + "; while :; do sleep 0.05; done"));
    ASSERT_THAT(p.error(), base::testing::IsOk());
    running.push_back(*p);
  }
  for (int i = 0; i < 3; ++i) ReadPid(std::string(dir) + "/pid" + std::to_string(i));
  base::testing::WriteFileOrDie(std::string(dir) + "/ready", "1");
  std::this_thread::sleep_for(120s);
}

TEST(Supervisor, KillingTheOwnerStopsEveryCommand) {
  TempDir dir;
  base::process::Command cmd;
  cmd.path = "/proc/self/exe";
  cmd.args = {"--gtest_filter=SupervisorHelper.OwnsThreeCommands"};
  cmd.env = base::process::CurrentEnviron();
  cmd.env.push_back("TW_MANAGEDPROCESS_HELPER_DIR=" + dir.path());
  cmd.stdout_mode = base::process::Stdio::Null();
  auto helper = base::process::Start(std::move(cmd));
  ASSERT_THAT(helper.error(), base::testing::IsOk());
  ASSERT_TRUE(Eventually([&] { return std::filesystem::exists(dir.Join("ready")); }, 20s));
  std::vector<pid_t> pids;
  for (int i = 0; i < 3; ++i) pids.push_back(ReadPid(dir.Join("pid" + std::to_string(i))));
  ASSERT_THAT((*helper)->SignalGroup(SIGKILL), base::testing::IsOk());
  (*helper)->Wait();
  // SIGTERM goes out at once and SIGKILL a second later; the rest of the allowance is for a
  // machine busy with the other tests of the run.
  EXPECT_TRUE(Eventually(
      [&] {
        for (pid_t p : pids)
          if (Alive(p)) return false;
        return true;
      },
      5s));
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(std::filesystem::exists(dir.Join("term" + std::to_string(i)))) << i;
}

}  // namespace
}  // namespace platform::managedprocess
