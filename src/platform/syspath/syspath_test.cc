#include "platform/syspath/syspath.h"

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/log.h"
#include "base/process/process.h"
#include "base/testing/temp_dir.h"

namespace platform::syspath {
namespace {

using base::testing::ReadFileOrDie;
using base::testing::ScopedEnv;
using base::testing::TempDir;
using base::testing::WriteFileOrDie;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using namespace std::chrono_literals;

class RecordingSink final : public base::log::Sink {
 public:
  void Write(std::string_view record) override {
    std::lock_guard<std::mutex> l(mu_);
    lines_.emplace_back(record);
  }
  std::vector<std::string> lines() {
    std::lock_guard<std::mutex> l(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

class SyspathTest : public ::testing::Test {
 protected:
  void SetUp() override { previous_ = base::log::SetSink(sink_); }
  void TearDown() override { base::log::SetSink(previous_); }

  // A fake login shell with the given body; returns its path.
  std::string FakeShell(std::string_view body) {
    std::string path = dir_.Join("fake-shell");
    WriteFileOrDie(path, "#!/bin/sh\n" + std::string(body) + "\n");
    chmod(path.c_str(), 0755);
    return path;
  }

  TempDir dir_;
  std::shared_ptr<RecordingSink> sink_ = std::make_shared<RecordingSink>();
  std::shared_ptr<base::log::Sink> previous_;
};

TEST(ParseNullSeparatedEnv, KeepsPiecesWithEquals) {
  struct Case {
    std::string name;
    std::string output;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"empty pieces and a piece without = dropped", std::string("A=1\0\0B\0C=x=y\0", 12), {"A=1", "C=x=y"}},
      {"no final NUL", std::string("A=1\0B=2", 7), {"A=1", "B=2"}},
      {"leading = kept", std::string("=x\0", 3), {"=x"}},
      {"rc noise joins the first entry", std::string("hello\nA=1\0", 10), {"hello\nA=1"}},
      {"nothing", "", {}},
      {"newlines inside values kept", std::string("A=a\nb\0", 6), {"A=a\nb"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ParseNullSeparatedEnv(c.output), c.want);
  }
}

TEST_F(SyspathTest, ShellOutputBecomesTheEnvironment) {
  struct Case {
    std::string name;
    std::string output;
    std::vector<std::string> want_env;
    std::string want_path;
  };
  const Case cases[] = {
      {"plain", std::string("A=1\0PATH=/a:/b\0", 15), {"A=1", "PATH=/a:/b"}, "/a:/b"},
      {"noisy start-up files", std::string("Welcome!\nA=1\0PATH=/p\0", 21), {"Welcome!\nA=1", "PATH=/p"}, "/p"},
      {"first PATH wins", std::string("PATH=/one\0PATH=/two\0", 20), {"PATH=/one", "PATH=/two"}, "/one"},
      {"PATH= alone", std::string("PATH=\0X=1\0", 10), {"PATH=", "X=1"}, ""},
      {"no PATH", std::string("MYPATH=/x\0", 10), {"MYPATH=/x"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFileOrDie(dir_.Join("out"), c.output);
    ScopedEnv shell("SHELL", FakeShell("echo 'rc noise on stderr' >&2\ncat '" + dir_.Join("out") + "'").c_str());
    UserEnvCapture capture;
    // No Capture() first: Env starts the capture itself and waits for it.
    EXPECT_EQ(capture.Env(), c.want_env);
    EXPECT_EQ(capture.InteractivePath(), c.want_path);
  }
  EXPECT_THAT(sink_->lines(), IsEmpty());
}

TEST_F(SyspathTest, ShellRunsAsAnInteractiveLoginShellInItsOwnSession) {
  ScopedEnv term("TERM", "xterm-256color");
  ScopedEnv marker("TW_SYSPATH_MARKER", "kept");
  std::string record = dir_.Join("record");
  // Records its arguments, TERM, its session against its pid and what stdin held.
  ScopedEnv shell("SHELL", FakeShell("set -- \"$1\" \"$2\" $(cat /proc/$$/stat)\n"
                                     "echo \"$1|$2|$TERM|$(( $8 == $$ ))|$(wc -c)\" > '" +
                                     record + "'\nexec env -0")
                               .c_str());
  UserEnvCapture capture;
  std::vector<std::string> env = capture.Env();
  EXPECT_EQ(ReadFileOrDie(record), "-ilc|env -0|dumb|1|0\n");
  ASSERT_FALSE(env.empty());
  EXPECT_THAT(env, ::testing::Contains("TW_SYSPATH_MARKER=kept"));
  EXPECT_EQ(std::count_if(env.begin(), env.end(), [](const std::string& e) { return e.starts_with("TERM="); }), 1);
  EXPECT_THAT(env, ::testing::Contains("TERM=dumb"));
}

TEST_F(SyspathTest, FailuresFallBackToTheProcessEnvironment) {
  struct Case {
    std::string name;
    std::optional<std::string> shell_body;  // nullopt: SHELL unset; "" : a missing shell
    std::string want_line;
  };
  const std::string missing = dir_.Join("no-such-shell");
  const Case cases[] = {
      {"SHELL unset", std::nullopt,
       "tarnwick: user-env capture skipped: $SHELL unset; using the process environment\n"},
      {"shell missing", "",
       "tarnwick: user-env capture failed (fork/exec " + missing +
           ": no such file or directory); using the process environment\n"},
      {"non-zero exit", "printf 'A=1\\000'; exit 2",
       "tarnwick: user-env capture failed (exit status 2); using the process environment\n"},
      {"killed by a signal", "kill -KILL $$",
       "tarnwick: user-env capture failed (signal: killed); using the process environment\n"},
      {"no entries", "echo 'just noise'",
       "tarnwick: user-env capture returned no entries; using the process environment\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<ScopedEnv> shell;
    if (!c.shell_body) {
      shell.emplace("SHELL", nullptr);
    } else if (c.shell_body->empty()) {
      shell.emplace("SHELL", missing.c_str());
    } else {
      shell.emplace("SHELL", FakeShell(*c.shell_body).c_str());
    }
    auto before = sink_->lines().size();
    UserEnvCapture capture;
    EXPECT_EQ(capture.Env(), base::process::CurrentEnviron());
    EXPECT_EQ(capture.Env(), base::process::CurrentEnviron());  // logged once per capture
    auto lines = sink_->lines();
    ASSERT_EQ(lines.size(), before + 1);
    EXPECT_EQ(lines.back(), c.want_line);
  }
}

TEST_F(SyspathTest, HangingShellCostsAtMostTheTimeOutAndTheGrace) {
  // Ignores SIGTERM and leaves a child holding the output: only the kill ends them. Each marks
  // the end it reaches on its own, which a capture that waited for them would see. How long the
  // kill takes after the grace is the scheduler's on a busy machine, so the end is checked by
  // what the shell and its child left, not by the clock.
  std::string shell_ended = dir_.Join("shell-ended");
  std::string child_ended = dir_.Join("child-ended");
  ScopedEnv shell(
      "SHELL",
      FakeShell("trap '' TERM\n(sleep 30; : > '" + child_ended + "') &\nsleep 30\n: > '" + shell_ended + "'").c_str());
  UserEnvCapture capture;
  auto begin = std::chrono::steady_clock::now();
  std::vector<std::string> env = capture.Env();
  auto took = std::chrono::steady_clock::now() - begin;
  EXPECT_EQ(env, base::process::CurrentEnviron());
  EXPECT_GE(took, 3s);
  EXPECT_FALSE(std::filesystem::exists(shell_ended)) << "the capture waited for the shell";
  EXPECT_FALSE(std::filesystem::exists(child_ended)) << "the capture waited for the output's holder";
  EXPECT_THAT(sink_->lines(),
              ElementsAre("tarnwick: user-env capture failed (timed out after 3s); using the process environment\n"));
}

TEST_F(SyspathTest, RefreshesJoinARunningCapture) {
  std::string runs = dir_.Join("runs");
  std::string gate = dir_.Join("gate");
  // Each run appends a line to `runs` and waits for `gate` before printing its number.
  ScopedEnv shell("SHELL", FakeShell("echo run >> '" + runs +
                                     "'\n"
                                     "while [ ! -e '" +
                                     gate +
                                     "' ]; do sleep 0.01; done\n"
                                     "printf 'RUN=%s\\000' $(wc -l < '" +
                                     runs + "')")
                               .c_str());
  UserEnvCapture capture;
  std::thread first([&] { capture.Refresh(); });
  while (!std::filesystem::exists(runs)) std::this_thread::sleep_for(5ms);
  std::thread second([&] { capture.Refresh(); });
  std::thread reader([&] { EXPECT_THAT(capture.Env(), ElementsAre("RUN=1")); });
  std::this_thread::sleep_for(100ms);
  WriteFileOrDie(gate, "");
  first.join();
  second.join();
  reader.join();
  EXPECT_EQ(ReadFileOrDie(runs), "run\n");
  EXPECT_THAT(capture.Env(), ElementsAre("RUN=1"));
  // Capture after a finished capture starts nothing; a refresh does.
  capture.Capture();
  EXPECT_THAT(capture.Env(), ElementsAre("RUN=1"));
  capture.Refresh();
  EXPECT_THAT(capture.Env(), ElementsAre("RUN=2"));
  EXPECT_EQ(ReadFileOrDie(runs), "run\nrun\n");
}

}  // namespace
}  // namespace platform::syspath
