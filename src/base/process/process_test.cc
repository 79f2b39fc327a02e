#include "base/process/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/process/instance_mark.h"
#include "base/testing/matchers.h"
#include "base/testing/process_group.h"
#include "base/testing/temp_dir.h"

namespace base::process {
namespace {

using base::testing::ErrorIs;
using base::testing::ErrorText;
using base::testing::IsOk;
using base::testing::TempDir;
using ::testing::ElementsAre;
using namespace std::chrono_literals;

Command Sh(std::string script) {
  Command cmd;
  cmd.path = "/bin/sh";
  cmd.args = {"-c", std::move(script)};
  cmd.env = {"PATH=/usr/bin:/bin"};
  return cmd;
}

// The process state letter from /proc/PID/stat, or 0 when the process is gone.
char ProcState(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(f, line)) return 0;
  size_t close = line.rfind(')');
  return close + 2 < line.size() ? line[close + 2] : 0;
}

// True once `pid` is gone or a zombie of someone else (an orphaned grandchild waits for init).
bool EventuallyDead(pid_t pid) {
  for (int i = 0; i < 300; ++i) {
    char s = ProcState(pid);
    if (s == 0 || s == 'Z') return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// Our own children that are zombies right now.
std::vector<pid_t> OurZombies() {
  std::vector<pid_t> out;
  DIR* d = opendir("/proc");
  if (d == nullptr) return out;
  const std::string me = std::to_string(getpid());
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    std::ifstream f(std::string("/proc/") + e->d_name + "/stat");
    std::string line;
    if (!std::getline(f, line)) continue;
    size_t close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    std::string state, ppid;
    rest >> state >> ppid;
    if (state == "Z" && ppid == me) out.push_back(std::stoi(e->d_name));
  }
  closedir(d);
  return out;
}

TEST(ProcessStart, FailuresReadLikeGo) {
  base::testing::TempDir dir;
  base::testing::WriteFileOrDie(dir.Join("plain"), "not a program");
  chmod(dir.Join("plain").c_str(), 0644);

  struct Case {
    std::string name;
    Command cmd;
    std::string want;
    const Sentinel* is;
  };
  Command missing_bare;
  missing_bare.path = "tw-no-such-program";
  missing_bare.search_path = dir.path() + "::/nonexistent";
  Command missing_abs;
  missing_abs.path = dir.Join("absent");
  Command not_exec;
  not_exec.path = dir.Join("plain");
  Command bad_dir = Sh("true");
  bad_dir.dir = dir.Join("no-folder");
  Command low_fd = Sh("true");
  low_fd.extra_fds = {{2, 1}};
  Command nul_arg = Sh(std::string("a\0b", 3));

  std::vector<Case> cases = {
      {"bare name not on PATH", missing_bare, "exec: \"tw-no-such-program\": executable file not found in $PATH",
       &kErrNotFound},
      {"absolute path missing", missing_abs, "fork/exec " + dir.Join("absent") + ": no such file or directory",
       &kErrNotExist},
      {"not executable", not_exec, "fork/exec " + dir.Join("plain") + ": permission denied", &kErrPermission},
      {"working folder missing", bad_dir,
       "fork/exec /bin/sh: chdir " + dir.Join("no-folder") + ": no such file or directory", &kErrNotExist},
      {"extra fd below 3", low_fd, "process: extra descriptor number 2 is below 3", nullptr},
      {"NUL in an argument", nul_arg, "fork/exec /bin/sh: invalid argument", nullptr},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Start(std::move(c.cmd));
    EXPECT_THAT(r, ErrorText(c.want));
    if (c.is != nullptr) {
      EXPECT_THAT(r, ErrorIs(c.is));
    }
    if (c.name == "absolute path missing") {
      EXPECT_NE(As<SysError>(r.error()), nullptr);
    }
  }
}

TEST(ProcessStart, CancelledContextStartsNothing) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  EXPECT_THAT(Start(ctx, Sh("true")), ErrorIs(&kErrCanceled));
}

TEST(ProcessStart, BareNameIsLookedUpOnTheGivenPath) {
  base::testing::TempDir dir;
  base::testing::WriteFileOrDie(dir.Join("hello"), "#!/bin/sh\necho \"hello from $0\"\n");
  chmod(dir.Join("hello").c_str(), 0755);
  Command cmd;
  cmd.path = "hello";
  cmd.search_path = "/nonexistent:" + dir.path();
  cmd.stdout_mode = Stdio::Capture(1024);
  auto r = process::Run(Context::Background(), std::move(cmd));
  ASSERT_THAT(r, IsOk());
  EXPECT_TRUE(r->status.success());
  // argv[0] stays the name the caller gave.
  EXPECT_EQ(r->stdout_capture.data, "hello from " + dir.Join("hello") + "\n");
}

// The desktop's opener as a bare machine has it (none) and as a desktop without a default
// application has it (one that fails).
TEST(ProcessOpenWithDesktop, AMissingOpenerNamesItsPackage) {
  base::testing::TempDir bin;
  base::testing::ScopedEnv path("PATH", bin.path().c_str());
  Error missing = OpenWithDesktop("https://example.invalid/");
  EXPECT_THAT(missing, ErrorText("xdg-open is not installed (the xdg-utils package provides it): exec: "
                                 "\"xdg-open\": executable file not found in $PATH"));
  EXPECT_THAT(missing, ErrorIs(&kErrNotFound));

  base::testing::WriteFileOrDie(bin.Join("xdg-open"), "#!/bin/sh\nexit 3\n");
  chmod(bin.Join("xdg-open").c_str(), 0755);
  EXPECT_THAT(OpenWithDesktop("https://example.invalid/"), ErrorText("exit status 3"));
}

TEST(ProcessExitStatus, TextsMatchGo) {
  struct Case {
    std::string script;
    std::string want;
    int code;
    int signal;
  };
  const Case cases[] = {
      {"exit 0", "exit status 0", 0, 0},
      {"exit 3", "exit status 3", 3, 0},
      {"kill -KILL $$", "signal: killed", -1, SIGKILL},
      {"kill -TERM $$", "signal: terminated", -1, SIGTERM},
      {"kill -INT $$", "signal: interrupt", -1, SIGINT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    auto r = process::Run(Context::Background(), Sh(c.script));
    ASSERT_THAT(r, IsOk());
    EXPECT_EQ(r->status.String(), c.want);
    EXPECT_EQ(r->status.code(), c.code);
    EXPECT_EQ(r->status.signal(), c.signal);
    if (c.code == 0) {
      EXPECT_THAT(r->status.Err(), IsOk());
    } else {
      EXPECT_THAT(r->status.Err(), ErrorText(c.want));
      EXPECT_NE(As<ExitError>(r->status.Err()), nullptr);
    }
  }
  EXPECT_EQ(ExitStatus::Signaled(SIGSEGV, true).String(), "signal: segmentation fault (core dumped)");
  EXPECT_EQ(ExitStatus::Signaled(64).String(), "signal: signal 64");
}

TEST(ProcessEnv, ChildGetsExactlyTheGivenEnvironment) {
  base::testing::ScopedEnv leak("TW_SHOULD_NOT_LEAK", "1");
  Command cmd;
  cmd.path = "env";
  cmd.env = {"B=x y", "A=1", "EMPTY=", "A=2"};
  cmd.stdout_mode = Stdio::Capture(4096);
  auto r = process::Run(Context::Background(), std::move(cmd));
  ASSERT_THAT(r, IsOk());
  // A later entry replaces an earlier one of the same name, at the later position.
  EXPECT_EQ(r->stdout_capture.data, "B=x y\nEMPTY=\nA=2\n");
}

TEST(ProcessEnv, DedupKeepsEntriesWithoutEquals) {
  EXPECT_THAT(DedupEnv({"A=1", "junk", "B=2", "A=3", "junk"}), ElementsAre("junk", "B=2", "A=3", "junk"));
}

TEST(ProcessStdio, BytesInCaptureOut) {
  std::string big(300000, 'x');
  for (size_t i = 0; i < big.size(); i += 1000) big[i] = '\n';
  Command cmd = Sh("cat; echo err >&2");
  cmd.stdin_mode = Stdio::Bytes(big);
  cmd.stdout_mode = Stdio::Capture(1 << 20);
  cmd.stderr_mode = Stdio::Capture(100);
  auto r = process::Run(Context::Background(), std::move(cmd));
  ASSERT_THAT(r, IsOk());
  EXPECT_TRUE(r->status.success());
  EXPECT_EQ(r->stdout_capture.data, big);
  EXPECT_EQ(r->stderr_capture.data, "err\n");
}

TEST(ProcessStdio, CaptureOfANoisyChildIsBounded) {
  Command cmd = Sh("head -c 3000000 /dev/zero; head -c 5000 /dev/zero >&2");
  cmd.stdout_mode = Stdio::Capture(1000);
  cmd.stderr_mode = Stdio::Capture(0);
  auto r = process::Run(Context::Background(), std::move(cmd));
  ASSERT_THAT(r, IsOk());
  EXPECT_TRUE(r->status.success());
  EXPECT_EQ(r->stdout_capture.data, std::string(1000, '\0'));
  EXPECT_EQ(r->stdout_capture.dropped, 3000000u - 1000u);
  EXPECT_EQ(r->stderr_capture.data, "");
  EXPECT_EQ(r->stderr_capture.dropped, 5000u);
}

TEST(ProcessStdio, MisusedModesAreRefused) {
  Command a = Sh("true");
  a.stdin_mode = Stdio::Capture(10);
  EXPECT_THAT(Start(std::move(a)), ErrorText("process: stdin cannot be captured"));
  Command b = Sh("true");
  b.stdout_mode = Stdio::Bytes("x");
  EXPECT_THAT(Start(std::move(b)), ErrorText("process: only stdin takes fixed bytes"));
}

TEST(ProcessStdio, LineProtocolOverPipes) {
  Command cmd = Sh("while read l; do echo \"got $l\"; done; echo bye");
  cmd.stdin_mode = Stdio::Pipe();
  cmd.stdout_mode = Stdio::Pipe();
  auto child = MUST(Start(std::move(cmd)));
  auto in = child->TakeStdin();
  auto out = child->TakeStdout();
  ASSERT_NE(in, nullptr);
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(child->TakeStdin(), nullptr);
  for (std::string word : {"one", "two"}) {
    ASSERT_THAT(in->Write(word + "\n"), IsOk());
    auto line = out->ReadLine();
    ASSERT_THAT(line, IsOk());
    EXPECT_EQ(*line, "got " + word);
  }
  ASSERT_THAT(in->Close(), IsOk());
  EXPECT_EQ(MUST(out->ReadLine()), "bye");
  EXPECT_THAT(out->ReadLine(), ErrorIs(&kErrEOF));
  EXPECT_TRUE(child->Wait().success());
  // The child is gone: writing must fail with EPIPE, not kill this process with SIGPIPE.
  auto child2 = MUST(Start([] {
    Command c = Sh("exit 0");
    c.stdin_mode = Stdio::Pipe();
    return c;
  }()));
  auto in2 = child2->TakeStdin();
  child2->Wait();
  EXPECT_THAT(in2->Write(std::string(1 << 17, 'x')), ErrorText("write |1: broken pipe"));
}

TEST(ProcessFds, ExtraFdsAppearAtTheirNumbersAndNothingElseLeaks) {
  int a[2], b[2];
  ASSERT_EQ(pipe(a), 0);
  ASSERT_EQ(pipe(b), 0);
  // A descriptor opened without close-on-exec, as a careless library would.
  int stray = open("/dev/null", O_RDONLY);
  ASSERT_GE(stray, 0);
  Command cmd = Sh("echo lease >&3; echo start >&4; ls /proc/$$/fd");
  cmd.extra_fds = {{4, b[1]}, {3, a[1]}};
  cmd.stdout_mode = Stdio::Capture(1024);
  auto child = MUST(Start(std::move(cmd)));
  close(a[1]);
  close(b[1]);
  EXPECT_TRUE(child->Wait().success());
  EXPECT_EQ(child->CapturedStdout().data, "0\n1\n2\n3\n4\n");
  PipeReader ra{UniqueFd(a[0])}, rb{UniqueFd(b[0])};
  EXPECT_EQ(MUST(ra.ReadAll()), "lease\n");
  EXPECT_EQ(MUST(rb.ReadAll()), "start\n");
  close(stray);
}

TEST(ProcessFds, ExtraFdsMayBeSparse) {
  int a[2];
  ASSERT_EQ(pipe2(a, O_CLOEXEC), 0);
  Command cmd = Sh("echo x >&5; ls /proc/$$/fd");
  cmd.extra_fds = {{5, a[1]}};
  cmd.stdout_mode = Stdio::Capture(1024);
  cmd.stdin_mode = Stdio::Inherit();
  auto child = MUST(Start(std::move(cmd)));
  close(a[1]);
  child->Wait();
  EXPECT_EQ(child->CapturedStdout().data, "0\n1\n2\n5\n");
  PipeReader ra{UniqueFd(a[0])};
  EXPECT_EQ(MUST(ra.ReadAll()), "x\n");
}

TEST(ProcessGroups, GroupOrSessionOfItsOwn) {
  for (Isolation iso : {Isolation::kProcessGroup, Isolation::kSession}) {
    Command cmd = Sh("cat /proc/$$/stat");
    cmd.isolation = iso;
    cmd.stdout_mode = Stdio::Capture(4096);
    auto child = MUST(Start(std::move(cmd)));
    pid_t pid = child->pid();
    child->Wait();
    std::string stat = child->CapturedStdout().data;
    std::istringstream rest(stat.substr(stat.rfind(')') + 2));
    std::string state, ppid;
    pid_t pgrp = 0, sid = 0;
    rest >> state >> ppid >> pgrp >> sid;
    EXPECT_EQ(pgrp, pid);
    if (iso == Isolation::kSession) {
      EXPECT_EQ(sid, pid);
    } else {
      EXPECT_EQ(sid, getsid(0));
    }
  }
}

TEST(ProcessStop, GroupStopReachesGrandchildren) {
  Command cmd = Sh("sleep 100 & echo $!; wait");
  cmd.stdout_mode = Stdio::Pipe();
  auto child = MUST(Start(std::move(cmd)));
  auto out = child->TakeStdout();
  pid_t grandchild = std::stoi(MUST(out->ReadLine()));
  EXPECT_EQ(child->WaitFor(50ms), std::nullopt);
  EXPECT_EQ(child->StopAndWait().String(), "signal: terminated");
  EXPECT_TRUE(EventuallyDead(grandchild));
}

TEST(ProcessStop, GraceThenKillForAChildIgnoringTerm) {
  Command cmd = Sh("trap '' TERM; echo ready; while :; do sleep 0.05; done");
  cmd.stdout_mode = Stdio::Pipe();
  cmd.grace = 200ms;
  auto child = MUST(Start(std::move(cmd)));
  auto out = child->TakeStdout();
  ASSERT_EQ(MUST(out->ReadLine()), "ready");
  auto begin = std::chrono::steady_clock::now();
  ExitStatus st = child->StopAndWait();
  auto took = std::chrono::steady_clock::now() - begin;
  EXPECT_EQ(st.String(), "signal: killed");
  EXPECT_GE(took, 200ms);
  EXPECT_LT(took, 3s);
}

TEST(ProcessStop, WaitWaitsForCapturedOutputAndStopAbandonsIt) {
  // The shell exits at once, but its background child holds the captured stdout open.
  Command cmd = Sh("trap '' TERM; sleep 100 & echo started");
  cmd.stdout_mode = Stdio::Capture(1024);
  cmd.grace = 100ms;
  auto child = MUST(Start(std::move(cmd)));
  EXPECT_EQ(child->WaitFor(200ms), std::nullopt);
  ExitStatus st = child->StopAndWait();
  EXPECT_EQ(st.String(), "exit status 0");
  EXPECT_EQ(child->CapturedStdout().data, "started\n");
}

TEST(ProcessStop, ContextCancelStopsTheChild) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  Command cmd = Sh("exec sleep 100");
  auto child = MUST(Start(ctx, std::move(cmd)));
  EXPECT_EQ(child->WaitFor(20ms), std::nullopt);
  cancel();
  auto st = child->WaitFor(5s);
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(st->String(), "signal: terminated");
}

class ProcessReaping : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override { internal::SetPidfdDisabledForTesting(GetParam()); }
  void TearDown() override { internal::SetPidfdDisabledForTesting(false); }
};

TEST_P(ProcessReaping, NoZombiesWhateverThePath) {
  std::vector<pid_t> pids;
  {
    // Exits on its own and is never waited for.
    auto a = MUST(Start(Sh("exit 0")));
    pids.push_back(a->pid());
    std::this_thread::sleep_for(20ms);
  }
  {
    // Destroyed while running: stopped and reaped behind our back.
    auto b = MUST(Start(Sh("exec sleep 100")));
    pids.push_back(b->pid());
  }
  {
    // Detached: keeps running until it ends by itself.
    auto c = MUST(Start(Sh("sleep 0.1")));
    pids.push_back(c->pid());
    Child::Detach(std::move(c));
  }
  {
    auto d = MUST(Start(Sh("kill -KILL $$")));
    pids.push_back(d->pid());
    EXPECT_EQ(d->Wait().String(), "signal: killed");
  }
  // A start failure after fork (bad folder) reaps its child too.
  Command bad = Sh("true");
  bad.dir = "/nonexistent-folder";
  EXPECT_FALSE(Start(std::move(bad)).ok());

  for (pid_t pid : pids) EXPECT_TRUE(EventuallyDead(pid)) << pid;
  bool clean = false;
  for (int i = 0; i < 300 && !clean; ++i) {
    clean = OurZombies().empty();
    if (!clean) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(clean) << ::testing::PrintToString(OurZombies());
  for (pid_t pid : pids) EXPECT_EQ(ProcState(pid), 0) << pid;
}

// The guard that ends our children when we end: nothing ties a child to the thread that
// started it, and a guard that was killed is replaced. (The killed program itself is in the
// Claude adapter's tests, which kill a program mid-turn.)
TEST(ProcessExitGuard, ChildOfAnEndedThreadLivesOnAndAKilledGuardIsReplaced) {
  std::unique_ptr<Child> child;
  std::thread([&] { child = MUST(Start(Sh("exec sleep 30"))); }).join();
  pid_t guard = internal::ExitGuardPidForTesting();
  ASSERT_GT(guard, 0);
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(ProcState(child->pid()), 'S');

  ASSERT_EQ(kill(guard, SIGKILL), 0);
  while (ProcState(guard) != 'Z' && ProcState(guard) != 0) std::this_thread::sleep_for(5ms);
  auto next = MUST(Start(Sh("true")));
  pid_t replaced = internal::ExitGuardPidForTesting();
  EXPECT_GT(replaced, 0);
  EXPECT_NE(replaced, guard);
  EXPECT_TRUE(next->Wait().success());
  EXPECT_EQ(child->StopAndWait().String(), "signal: terminated");
}

TEST(ProcessStdio, APipeFailureNamesItsStream) {
  for (int stream : {0, 1, 2}) {
    internal::SetPipeFailureForTesting(stream, EMFILE);
    Command cmd = Sh("true");
    cmd.stdin_mode = Stdio::Pipe();
    cmd.stdout_mode = Stdio::Pipe();
    cmd.stderr_mode = Stdio::Capture(16);
    auto started = Start(std::move(cmd));
    internal::SetPipeFailureForTesting(-1, 0);
    ASSERT_FALSE(started.ok()) << stream;
    EXPECT_THAT(started.error(), ErrorText("pipe: too many open files"));
    const auto* e = As<StdioPipeError>(started.error());
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->stream(), stream);
  }
}

// Whether `pid` is a living process (a zombie counts as gone).
bool Alive(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(f, line)) return false;
  size_t close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

// The program the orphan test runs: it adopts orphans, starts a CLI-like child that leaves a
// job behind in a session of its own and a job in its own group, and ends the adopted ones on
// its way out. Skipped unless that test started it.
TEST(ProcessOrphansChild, AdoptsAndEnds) {
  const char* dir = std::getenv("TW_ORPHANS_DIR");
  if (dir == nullptr) GTEST_SKIP() << "started by ProcessOrphans only";
  AdoptOrphans();
  Command cmd;
  cmd.path = "/bin/sh";
  // The first job shrugs off SIGTERM, so only the SIGKILL after the grace ends it.
  cmd.args = {"-c", std::string("setsid sh -c 'trap \"\" TERM; sleep 300' >/dev/null 2>&1 & echo $! > '") + dir +
                        "/setsid.pid'; setsid sleep 300 >/dev/null 2>&1 & echo $! > '" + dir + "/plain.pid'"};
  cmd.env = {"PATH=/usr/bin:/bin"};
  auto child = Start(std::move(cmd));
  ASSERT_THAT(child.error(), IsOk());
  EXPECT_TRUE((*child)->Wait().success());
  EndAdoptedOrphans(300ms);
}

TEST(ProcessOrphans, WhatLeftTheGroupWithSetsidEndsWithTheProgram) {
  TempDir dir;
  Command cmd;
  cmd.path = std::filesystem::read_symlink("/proc/self/exe").string();
  cmd.args = {"--gtest_filter=ProcessOrphansChild.AdoptsAndEnds"};
  cmd.env = CurrentEnviron();
  cmd.env.push_back("TW_ORPHANS_DIR=" + dir.path());
  cmd.stdout_mode = Stdio::Capture(1 << 16);
  auto run = base::process::Run(Context::Background(), std::move(cmd));
  ASSERT_THAT(run.error(), IsOk());
  EXPECT_TRUE(run->status.success()) << run->stdout_capture.data;
  for (const char* name : {"setsid.pid", "plain.pid"}) {
    SCOPED_TRACE(name);
    std::ifstream f(dir.Join(name));
    pid_t pid = 0;
    ASSERT_TRUE(f >> pid) << run->stdout_capture.data;
    bool alive = Alive(pid);
    for (int i = 0; i < 100 && alive; ++i) {
      std::this_thread::sleep_for(10ms);
      alive = Alive(pid);
    }
    EXPECT_FALSE(alive) << "the job " << pid << " outlived the program";
    if (alive) ::kill(pid, SIGKILL);
  }
}

std::atomic<int> g_toolkit_sigchld{0};
void ToolkitSigchld(int) { g_toolkit_sigchld.fetch_add(1); }

// Waits until `pid` is our child (adopted), then kills it; the time of the kill.
std::chrono::steady_clock::time_point KillOnceAdopted(pid_t pid) {
  const std::string adopted = ") S " + std::to_string(getpid()) + " ";
  for (std::string line; ProcState(pid) != 0; std::this_thread::sleep_for(1ms)) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    if (std::getline(f, line) && line.find(adopted) != std::string::npos) break;
  }
  EXPECT_EQ(::kill(pid, SIGKILL), 0);
  return std::chrono::steady_clock::now();
}

// Whether `pid` is gone, zombie included, within a second of `since`.
bool ReapedWithinASecond(pid_t pid, std::chrono::steady_clock::time_point since, const char* what) {
  while (ProcState(pid) != 0 && std::chrono::steady_clock::now() - since < 1s) std::this_thread::sleep_for(1ms);
  std::cout << what << ": adopted zombie reaped after "
            << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since).count()
            << " ms\n";
  return ProcState(pid) == 0;
}

// An orphan we adopted is reaped as soon as it ends, while the app runs; a child of our own that
// nobody waited for yet keeps its status for whoever waits, and a child of this module still
// reports its own. Once a toolkit has put a SIGCHLD handler of its own in place of ours, the
// orphan is still reaped within the second, and the toolkit's handler still runs.
TEST(ProcessOrphans, AnAdoptedZombieIsReapedAtOnceWhileOurOwnChildrenKeepTheirStatus) {
  AdoptOrphans();
  // The toolkit's kind of child: ours, in our group, waited for later by whoever started it.
  pid_t own = ::fork();
  if (own == 0) _exit(7);
  ASSERT_GT(own, 0);
  // A job that left its parent's group with setsid and outlived it: ours now.
  Command cmd = Sh("setsid sleep 300 </dev/null >/dev/null 2>&1 & echo $!");
  cmd.stdout_mode = Stdio::Capture(64);
  auto parent = MUST(Start(std::move(cmd)));
  EXPECT_TRUE(parent->Wait().success());
  const pid_t orphan = std::stoi(parent->CapturedStdout().data);
  // A child of this module, ending at the same time, reports its own status.
  Command reader = Sh("read _; exit 3");
  reader.stdin_mode = Stdio::Pipe();
  auto child = MUST(Start(std::move(reader)));
  auto input = child->TakeStdin();
  const auto killed_at = KillOnceAdopted(orphan);
  input.reset();
  EXPECT_EQ(child->Wait().String(), "exit status 3");
  EXPECT_TRUE(ReapedWithinASecond(orphan, killed_at, "our handler")) << orphan;
  int st = 0;
  ASSERT_EQ(::waitpid(own, &st, 0), own) << "our own child's status was taken";
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 7);

  // A toolkit's handler in place of ours; the orphan made without this module, which would
  // wake the reaper.
  struct sigaction sa {};
  sa.sa_handler = ToolkitSigchld;
  sigemptyset(&sa.sa_mask);
  ASSERT_EQ(::sigaction(SIGCHLD, &sa, nullptr), 0);
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  pid_t maker = ::fork();
  if (maker == 0) {
    pid_t job = ::fork();
    if (job == 0) {
      ::setsid();
      for (;;) ::pause();
    }
    (void)!::write(fds[1], &job, sizeof job);
    _exit(0);
  }
  ASSERT_GT(maker, 0);
  pid_t job = 0;
  ASSERT_EQ(::read(fds[0], &job, sizeof job), static_cast<ssize_t>(sizeof job));
  ::close(fds[0]);
  ::close(fds[1]);
  ASSERT_EQ(::waitpid(maker, &st, 0), maker);
  EXPECT_TRUE(ReapedWithinASecond(job, KillOnceAdopted(job), "a toolkit's handler")) << job;
  EXPECT_GT(g_toolkit_sigchld.load(), 0) << "the toolkit's handler still runs";
}

// The program the instance-mark test starts as an "app instance": it marks its children, starts
// a CLI-like child that leaves a job behind in a session of its own, and one job meant to
// outlive it, then waits to be killed. Skipped unless that test started it.
TEST(ProcessInstanceMarkChild, LeavesJobsAndWaits) {
  const char* dir = std::getenv("TW_MARK_DIR");
  const char* name = std::getenv("TW_MARK_NAME");
  if (dir == nullptr || name == nullptr) GTEST_SKIP() << "started by ProcessInstanceMark only";
  MarkChildren();
  const std::string prefix = std::string(dir) + "/" + name;
  Command cli;
  cli.path = "/bin/sh";
  cli.args = {"-c", "setsid sleep 300 >/dev/null 2>&1 & echo $! > '" + prefix + ".setsid'"};
  cli.env = {"PATH=/usr/bin:/bin"};
  auto started = Start(std::move(cli));
  ASSERT_THAT(started.error(), IsOk());
  EXPECT_TRUE((*started)->Wait().success());
  Command keep;
  keep.path = "/bin/sh";
  keep.args = {"-c", "sleep 300 >/dev/null 2>&1 & echo $! > '" + prefix + ".outliving'"};
  keep.env = {"PATH=/usr/bin:/bin"};
  keep.outlives_program = true;
  auto kept = Start(std::move(keep));
  ASSERT_THAT(kept.error(), IsOk());
  EXPECT_TRUE((*kept)->Wait().success());
  base::testing::WriteFileOrDie(prefix + ".ready", "");
  for (;;) ::pause();
}

// An instance killed with SIGKILL leaves a job its CLI started with setsid; the next instance
// ends it at once, and spares what a living instance started and what was meant to outlive.
TEST(ProcessInstanceMark, TheNextStartEndsWhatAKilledInstanceLeft) {
  TW_SWEEPS_ONLY_IN_OWN_PID_NAMESPACE();
  TempDir dir;
  auto start = [&](const std::string& name) {
    Command cmd;
    cmd.path = std::filesystem::read_symlink("/proc/self/exe").string();
    cmd.args = {"--gtest_filter=ProcessInstanceMarkChild.LeavesJobsAndWaits"};
    cmd.env = CurrentEnviron();
    cmd.env.push_back("TW_MARK_DIR=" + dir.path());
    cmd.env.push_back("TW_MARK_NAME=" + name);
    cmd.stdout_mode = Stdio::Capture(1 << 16);
    auto child = Start(std::move(cmd));
    EXPECT_THAT(child.error(), IsOk());
    return child.ok() ? std::move(*child) : nullptr;
  };
  auto pid_in = [&](const std::string& file) {
    pid_t pid = 0;
    for (int i = 0; i < 3000 && !std::filesystem::exists(dir.Join(file)); ++i) std::this_thread::sleep_for(5ms);
    std::ifstream f(dir.Join(file));
    f >> pid;
    return pid;
  };
  std::unique_ptr<Child> killed = start("killed"), living = start("living");
  ASSERT_TRUE(killed && living);
  for (const char* f : {"killed.ready", "living.ready"}) {
    (void)pid_in(f);
    ASSERT_TRUE(std::filesystem::exists(dir.Join(f))) << f;
  }
  const pid_t killed_job = pid_in("killed.setsid"), living_job = pid_in("living.setsid");
  const pid_t outliving_job = pid_in("killed.outliving"), living_outliving_job = pid_in("living.outliving");
  ASSERT_GT(killed_job, 0);
  ASSERT_GT(living_job, 0);
  ASSERT_GT(outliving_job, 0);
  ::kill(killed->pid(), SIGKILL);
  (void)killed->Wait();
  EXPECT_TRUE(Alive(killed_job)) << "nothing else ends a job that left with setsid";

  auto begin = std::chrono::steady_clock::now();
  EXPECT_GE(EndLeftoversOfEndedInstances().size(), 1u);
  bool gone = !Alive(killed_job);
  while (!gone && std::chrono::steady_clock::now() - begin < 2s) {
    std::this_thread::sleep_for(10ms);
    gone = !Alive(killed_job);
  }
  EXPECT_TRUE(gone) << "the killed instance's job " << killed_job << " outlived the next start by 2 s";
  EXPECT_TRUE(Alive(living_job)) << "a living instance's job is spared";
  EXPECT_TRUE(Alive(outliving_job)) << "a job meant to outlive is spared";

  ::kill(living->pid(), SIGKILL);
  (void)living->Wait();
  EndLeftoversOfEndedInstances();
  for (int i = 0; i < 200 && Alive(living_job); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(Alive(living_job));
  for (pid_t pid : {killed_job, living_job, outliving_job, living_outliving_job}) ::kill(pid, SIGKILL);
}

// The rules of the sweep, on marks of every kind: only a mark of our own namespace whose
// instance is gone, or whose pid now belongs to a process started at another time, is ended.
TEST(ProcessInstanceMark, OnlyAMarkOfAnEndedInstanceIsEnded) {
  const std::string ns = "4026531836";
  // pid 100 runs, started at tick 5000; pid 200 is gone.
  auto ticks = [](pid_t pid) -> uint64_t { return pid == 100 ? 5000 : 0; };
  struct Case {
    const char* name;
    std::string mark;
    MarkVerdict want;
  } cases[] = {
      {"no mark", "", MarkVerdict::kNoMark},
      {"our own", "42-7-" + ns, MarkVerdict::kOwn},
      {"a living instance", "100-5000-" + ns, MarkVerdict::kLiving},
      {"an ended instance", "200-5000-" + ns, MarkVerdict::kEnded},
      {"a reused pid", "100-4999-" + ns, MarkVerdict::kEnded},
      {"another namespace, its pid gone here", "200-5000-4026532001", MarkVerdict::kOtherNamespace},
      {"another namespace, its pid reused here", "100-1-4026532001", MarkVerdict::kOtherNamespace},
      {"forged: two parts", "200-5000", MarkVerdict::kForged},
      {"forged: four parts", "200-5000-" + ns + "-1", MarkVerdict::kForged},
      {"forged: not numbers", "x-5000-" + ns, MarkVerdict::kForged},
      {"forged: empty start", "200--" + ns, MarkVerdict::kForged},
      {"forged: pid 0", "0-5000-" + ns, MarkVerdict::kForged},
      {"forged: pid beyond any", "99999999999-5000-" + ns, MarkVerdict::kForged},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(JudgeMark(c.mark, "42-7-" + ns, ns, ticks), c.want) << c.name;
  }
}

INSTANTIATE_TEST_SUITE_P(PidfdAndPolling, ProcessReaping, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "waitpid_poll" : "pidfd"; });

}  // namespace
}  // namespace base::process
