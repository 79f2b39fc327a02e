// What a turn's CLI starts however it detaches (a double fork with an empty environment, a forged
// mark, a re-exec without the mark, a session leader that ignores SIGTERM): gone within two
// seconds of the turn's end, and within two seconds of the next start after the program and its
// exit guard were killed. With cgroups every kind is caught; with the marks alone only what kept
// its mark, which is why the cgroups come first where the machine has them.

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <iostream>
#include <map>
#include <set>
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
using base::testing::ReadPid;
using base::testing::TempDir;
using base::testing::WriteFileOrDie;
using namespace std::chrono_literals;

// (s) keeps its mark, leads a session of its own and ignores SIGTERM; (a) is a double fork with
// an empty environment; (b) carries a forged mark of another namespace; (d) is started after
// the CLI re-exec'd itself without the mark. With a "hold" file the CLI stays mid-turn.
constexpr std::string_view kEscapingCLI = R"sh(
if [ -n "$TARNWICK_INSTANCE" ]; then
  setsid sh -c 'trap "" TERM; echo $$ > "$0.new"; mv "$0.new" "$0"; exec sleep 600' "$d/s.pid" </dev/null >/dev/null 2>&1 &
  ( env -i /usr/bin/setsid /bin/sh -c 'echo $$ > "$0.new"; mv "$0.new" "$0"; exec sleep 600' "$d/a.pid" </dev/null >/dev/null 2>&1 & )
  TARNWICK_INSTANCE=1-2-3 setsid sh -c 'echo $$ > "$0.new"; mv "$0.new" "$0"; exec sleep 600' "$d/b.pid" </dev/null >/dev/null 2>&1 &
  exec env -u TARNWICK_INSTANCE "$0" "$@"
fi
setsid sh -c 'echo $$ > "$0.new"; mv "$0.new" "$0"; exec sleep 600' "$d/d.pid" </dev/null >/dev/null 2>&1 &
printf '%s\n' '{"type":"system","subtype":"init","session_id":"s-1","model":"claude-sonnet-4-5"}'
for k in s a b d; do while [ ! -e "$d/$k.pid" ]; do sleep 0.01; done; done
echo $$ > "$d/cli.pid"
if [ -e "$d/hold" ]; then exec sleep 600; fi
printf '%s\n' '{"type":"result","subtype":"success","is_error":false,"result":"ok","session_id":"s-1"}'
)sh";

const std::vector<std::string> kKinds = {"s", "a", "b", "d"};

bool Alive(pid_t pid) {
  char s = Info(std::to_string(pid)).state;
  return s != 0 && s != 'Z';
}

bool WaitFor(const std::string& file, std::chrono::milliseconds limit = 20s) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!std::filesystem::exists(file)) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// How long each of `pids` took to go, measured from `since`, watched until every one that
// `expected` names has gone or 2 s have passed; absent when still alive then.
std::map<std::string, std::chrono::milliseconds> TimesToGo(const std::map<std::string, pid_t>& pids,
                                                           std::chrono::steady_clock::time_point since,
                                                           const std::set<std::string>& expected) {
  std::map<std::string, std::chrono::milliseconds> gone;
  auto all_gone = [&] {
    for (const auto& [kind, pid] : pids) {
      if (expected.contains(kind) && !gone.contains(kind)) return false;
    }
    return true;
  };
  for (bool first = true; first || (!all_gone() && std::chrono::steady_clock::now() - since < 2s); first = false) {
    for (const auto& [kind, pid] : pids) {
      if (!gone.contains(kind) && !Alive(pid)) {
        gone[kind] = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since);
      }
    }
    std::this_thread::sleep_for(5ms);
  }
  return gone;
}

class EscapeTest : public ::testing::TestWithParam<std::string> {
 protected:
  void TearDown() override {
    // Only what this test started, by the pids it recorded.
    for (pid_t pid : started_) kill(pid, SIGKILL);
  }

  std::unique_ptr<base::process::Child> Probe(const std::string& rec, const std::string& cli = "") {
    base::process::Command cmd;
    cmd.path = base::testing::BuildPath("src/platform/claude/testing/tw_claude_escape_probe");
    cmd.args = {rec, GetParam()};
    if (!cli.empty()) cmd.args.push_back(cli);
    cmd.env = {"PATH=/usr/bin:/bin", "TARNWICK_HOME=" + dir_.Join("home"), "TMPDIR=" + dir_.path()};
    cmd.stderr_mode = base::process::Stdio::Capture(1 << 16);
    auto probe = base::process::Start(std::move(cmd));
    EXPECT_TRUE(probe.ok()) << probe.error().Message();
    return probe.ok() ? std::move(*probe) : nullptr;
  }

  std::string Cli(const std::string& rec) {
    const std::string cli = rec + "/claude";
    WriteFileOrDie(cli, "#!/bin/sh\nd='" + rec + "'\n" + std::string(kEscapingCLI));
    std::filesystem::permissions(cli, std::filesystem::perms::owner_all);
    return cli;
  }

  std::map<std::string, pid_t> Escapes(const std::string& rec) {
    std::map<std::string, pid_t> pids;
    for (const std::string& k : kKinds) {
      pids[k] = ReadPid(rec + "/" + k + ".pid");
      if (pids[k] > 1) started_.push_back(pids[k]);
    }
    return pids;
  }

  // What the probes logged, all sharing one home.
  std::string Log() {
    std::ifstream f(dir_.Join("home/logs/tarnwick.log"));
    return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  }

  TempDir dir_;
  std::vector<pid_t> started_;
};

TEST_P(EscapeTest, WhatATurnStartedEndsWithItsTurnAndAtTheNextStartAfterACrash) {
  TW_SWEEPS_ONLY_IN_OWN_PID_NAMESPACE();
  const bool cgroups = GetParam() == "cgroups";
  // What the marks alone can end: only what kept its mark. At a turn's end they end nothing
  // outside the CLI's group.
  const std::set<std::string> at_turn_end = cgroups ? std::set<std::string>{"s", "a", "b", "d"} : std::set<std::string>{};
  const std::set<std::string> at_next_start = cgroups ? std::set<std::string>{"s", "a", "b", "d"} : std::set<std::string>{"s"};

  // The turn ends with the CLI's exit.
  const std::string rec1 = dir_.Join("turn-ends");
  std::filesystem::create_directories(rec1);
  auto first = Probe(rec1, Cli(rec1));
  ASSERT_TRUE(first);
  started_.push_back(first->pid());
  ASSERT_TRUE(WaitFor(rec1 + "/turn.ended")) << first->CapturedStderr().data;
  auto ended_at = std::chrono::steady_clock::now();
  const std::string log = Log();
  const size_t held_at = log.find("tarnwick: children are held by ");
  ASSERT_NE(held_at, std::string::npos) << log;
  const std::string held = log.substr(held_at, log.find('\n', held_at) - held_at);
  if (cgroups && held.find("held by cgroups under") == std::string::npos) {
    const char* ci = std::getenv("CI");
    if (ci != nullptr && std::string(ci) == "true") FAIL() << "no cgroup to be had in CI: " << held;
    GTEST_SKIP() << held;
  }
  std::map<std::string, pid_t> escapes = Escapes(rec1);
  std::map<std::string, std::chrono::milliseconds> gone = TimesToGo(escapes, ended_at, at_turn_end);
  for (const std::string& k : kKinds) {
    SCOPED_TRACE("turn end, kind " + k);
    ASSERT_GT(escapes[k], 1);
    EXPECT_EQ(gone.contains(k), at_turn_end.contains(k)) << held;
    if (gone.contains(k)) std::cout << "turn end -> (" << k << ") gone: " << gone[k].count() << " ms\n";
  }

  // The program is killed mid-turn: its exit guard ends the CLI's group, and with the cgroup
  // everything else the turn started.
  const std::string rec0 = dir_.Join("killed");
  std::filesystem::create_directories(rec0);
  WriteFileOrDie(rec0 + "/hold", "");
  auto killed = Probe(rec0, Cli(rec0));
  ASSERT_TRUE(killed);
  ASSERT_TRUE(WaitFor(rec0 + "/cli.pid")) << killed->CapturedStderr().data;
  escapes = Escapes(rec0);
  escapes["cli"] = ReadPid(rec0 + "/cli.pid");
  started_.push_back(escapes["cli"]);
  ASSERT_EQ(kill(killed->pid(), SIGKILL), 0);
  auto killed_at = std::chrono::steady_clock::now();
  (void)killed->Wait();
  std::set<std::string> at_kill = at_turn_end;
  at_kill.insert("cli");
  gone = TimesToGo(escapes, killed_at, at_kill);
  for (const auto& [k, pid] : escapes) {
    SCOPED_TRACE("program killed, kind " + k);
    EXPECT_EQ(gone.contains(k), at_kill.contains(k));
    if (gone.contains(k)) std::cout << "program killed -> (" << k << ") gone: " << gone[k].count() << " ms\n";
  }

  // The program and its exit guard are killed mid-turn: nothing ends the escapes until the
  // next start.
  const std::string rec2 = dir_.Join("crash");
  std::filesystem::create_directories(rec2);
  WriteFileOrDie(rec2 + "/hold", "");
  auto second = Probe(rec2, Cli(rec2));
  ASSERT_TRUE(second);
  ASSERT_TRUE(WaitFor(rec2 + "/cli.pid")) << second->CapturedStderr().data;
  ASSERT_TRUE(WaitFor(rec2 + "/guard.pid"));
  const pid_t guard = ReadPid(rec2 + "/guard.pid"), cli = ReadPid(rec2 + "/cli.pid");
  ASSERT_GT(guard, 1);
  started_.push_back(cli);
  ASSERT_EQ(kill(guard, SIGKILL), 0);
  while (Alive(guard)) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(kill(second->pid(), SIGKILL), 0);
  (void)second->Wait();
  escapes = Escapes(rec2);
  escapes["cli"] = cli;
  for (const auto& [k, pid] : escapes) EXPECT_TRUE(Alive(pid)) << "(" << k << ") ended before the next start";

  auto next_start = std::chrono::steady_clock::now();
  auto third = Probe(rec2);
  ASSERT_TRUE(third);
  EXPECT_TRUE(third->Wait().success()) << third->CapturedStderr().data;
  std::set<std::string> at_start = at_next_start;
  if (cgroups) at_start.insert("cli");
  gone = TimesToGo(escapes, next_start, at_start);
  for (const std::string& k : kKinds) {
    SCOPED_TRACE("next start, kind " + k);
    EXPECT_EQ(gone.contains(k), at_next_start.contains(k));
    if (gone.contains(k)) std::cout << "next start -> (" << k << ") gone: " << gone[k].count() << " ms\n";
  }
  if (cgroups) {
    EXPECT_TRUE(gone.contains("cli")) << "the CLI itself, unmarked after its re-exec";
  }
  // The next start's log names each process it ended, with the instance and home it came from.
  const std::string after = Log();
  for (const auto& [k, pid] : escapes) {
    if (k != "cli" && !at_next_start.contains(k)) continue;
    if (k == "cli" && !cgroups) continue;
    const std::string line = "ended pid " + std::to_string(pid) + " (";
    const size_t at = after.find(line);
    ASSERT_NE(at, std::string::npos) << "(" << k << ") " << after;
    const std::string record = after.substr(at, after.find('\n', at) - at);
    EXPECT_NE(record.find(") of instance " + std::to_string(second->pid()) + "-"), std::string::npos) << record;
    EXPECT_NE(record.find(", home " + dir_.Join("home")), std::string::npos) << record;
  }
}

INSTANTIATE_TEST_SUITE_P(CgroupsAndMarks, EscapeTest, ::testing::Values("cgroups", "marks"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace platform::claude
