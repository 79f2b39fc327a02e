#include "platform/terminal/terminal.h"

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/testing/matchers.h"
#include "base/testing/temp_dir.h"

namespace platform::terminal {
namespace {

using base::testing::ErrorText;
using base::testing::IsOk;
using base::testing::ReadFileOrDie;
using base::testing::ScopedEnv;
using base::testing::TempDir;
using base::testing::WriteFileOrDie;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using namespace std::chrono_literals;

// Fake terminals on a temporary PATH; each records its arguments, one per line, to
// <record dir>/<name>.
class TerminalTest : public ::testing::Test {
 protected:
  // Installs a fake terminal in `folder` (our PATH folder by default).
  std::string Install(std::string_view name, const std::string& folder = "", mode_t mode = 0755) {
    std::string dir = folder.empty() ? bin_ : folder;
    std::string path = dir + "/" + std::string(name);
    // Only shell built-ins: our PATH holds nothing but fake terminals.
    WriteFileOrDie(path, "#!/bin/sh\nprintf '%s\\n' \"$@\" '--end--' > '" + record_ + "/" + std::string(name) + "'\n");
    chmod(path.c_str(), mode);
    installed_[std::string(name)] = path;
    return path;
  }

  // What the fake terminal `name` was started with; waits for it to have run.
  std::optional<std::vector<std::string>> Recorded(std::string_view name, std::chrono::milliseconds wait = 5s) {
    std::string path = record_ + "/" + std::string(name);
    auto until = std::chrono::steady_clock::now() + wait;
    std::string text;
    for (;;) {
      text = std::filesystem::exists(path) ? ReadFileOrDie(path) : "";
      if (text.ends_with("--end--\n")) break;
      if (std::chrono::steady_clock::now() > until) return std::nullopt;
      std::this_thread::sleep_for(5ms);
    }
    text.resize(text.size() - 8);
    std::vector<std::string> args;
    std::string line;
    for (char c : text) {
      if (c == '\n') {
        args.push_back(line);
        line.clear();
      } else {
        line += c;
      }
    }
    return args;
  }

  Launcher MakeLauncher() {
    return Launcher([this](std::string_view program) -> std::optional<std::string> {
      ++lookups_;
      auto it = installed_.find(std::string(program));
      if (it == installed_.end()) return std::nullopt;
      return it->second;
    });
  }

  TempDir dir_;
  std::string bin_ = dir_.Join("bin");
  std::string record_ = dir_.Join("record");
  ScopedEnv path_{"PATH", bin_.c_str()};
  std::map<std::string, std::string> installed_;  // what the installation lookup finds
  int lookups_ = 0;

  void SetUp() override {
    std::filesystem::create_directories(bin_);
    std::filesystem::create_directories(record_);
  }
};

TEST(ShellQuote, QuotesForPosixShells) {
  EXPECT_EQ(ShellQuote(""), "''");
  EXPECT_EQ(ShellQuote("echo hi"), "'echo hi'");
  EXPECT_EQ(ShellQuote("echo 'a b'"), "'echo '\\''a b'\\'''");
}

TEST_F(TerminalTest, OpenRunsTheCommandThroughEachTerminalsArguments) {
  const std::string cmd = "echo 'a b' \"$HOME\"";
  struct Case {
    std::string program;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"gnome-terminal", {"--", "bash", "-lc", cmd}},
      {"konsole", {"-e", "bash", "-lc", cmd}},
      {"xfce4-terminal", {"--command", "bash -lc 'echo '\\''a b'\\'' \"$HOME\"'"}},
      {"kitty", {"bash", "-lc", cmd}},
      {"alacritty", {"-e", "bash", "-lc", cmd}},
      {"x-terminal-emulator", {"-e", "bash", "-lc", cmd}},
      {"xterm", {"-e", "bash", "-lc", cmd}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program);
    installed_.clear();
    Install(c.program);
    // Surrounding blanks are trimmed before the command is passed on.
    ASSERT_THAT(MakeLauncher().Open("  \t" + cmd + "\n "), IsOk());
    EXPECT_EQ(Recorded(c.program), c.want);
    std::filesystem::remove(bin_ + "/" + c.program);
  }
}

TEST_F(TerminalTest, OpenTakesTheFirstAvailableAndReturnsItsStartError) {
  Install("xterm");
  // gnome-terminal comes first but cannot be started.
  Install("gnome-terminal", "", 0644);
  base::Error err = MakeLauncher().Open("echo hi");
  EXPECT_THAT(err, ErrorText("fork/exec " + bin_ + "/gnome-terminal: permission denied"));
  EXPECT_EQ(Recorded("xterm", 300ms), std::nullopt);

  chmod((bin_ + "/gnome-terminal").c_str(), 0755);
  ASSERT_THAT(MakeLauncher().Open("echo hi"), IsOk());
  EXPECT_EQ(Recorded("gnome-terminal"), (std::vector<std::string>{"--", "bash", "-lc", "echo hi"}));
}

TEST_F(TerminalTest, OpenFailures) {
  Launcher launcher = MakeLauncher();
  EXPECT_THAT(launcher.Open(" \t\n\u00a0"), ErrorText("setup/terminal: empty command"));
  EXPECT_EQ(lookups_, 0);  // refused before any lookup
  EXPECT_THAT(launcher.Open("echo hi"),
              ErrorText("setup/terminal: no supported Linux terminal found (gnome-terminal, konsole, "
                        "xfce4-terminal, kitty, alacritty, x-terminal-emulator, xterm)"));
  EXPECT_EQ(lookups_, 7);
}

// Open, OpenShell and Available find a terminal the same way: on our PATH by name, else where the
// installation lookup (the login shell's PATH) has it, and with no lookup our PATH alone.
TEST_F(TerminalTest, OpenOpenShellAndAvailableFindTheSameTerminal) {
  std::string login_bin = dir_.Join("login-bin");
  std::filesystem::create_directories(login_bin);
  Install("kitty", login_bin);
  Launcher launcher = MakeLauncher();
  EXPECT_TRUE(launcher.Available());
  // Not on our PATH, so it is started by the path the lookup found.
  ASSERT_THAT(launcher.Open("echo hi"), IsOk());
  EXPECT_EQ(Recorded("kitty"), (std::vector<std::string>{"bash", "-lc", "echo hi"}));
  std::filesystem::remove(record_ + "/kitty");
  ASSERT_THAT(launcher.OpenShell(), IsOk());
  EXPECT_THAT(Recorded("kitty"), ::testing::Optional(ElementsAre()));

  Launcher without_lookup(nullptr);
  EXPECT_FALSE(without_lookup.Available());
  EXPECT_THAT(without_lookup.OpenShell(),
              ErrorText("could not open a terminal; open one yourself and paste the command"));
  EXPECT_THAT(without_lookup.Open("echo hi"), base::testing::ErrorHasSubstr("no supported Linux terminal found"));

  // On our PATH it needs no lookup at all.
  Install("xterm");
  EXPECT_TRUE(without_lookup.Available());
  ASSERT_THAT(without_lookup.Open("echo there"), IsOk());
  EXPECT_EQ(Recorded("xterm"), (std::vector<std::string>{"-e", "bash", "-lc", "echo there"}));
}

TEST_F(TerminalTest, OpenShellUsesTheFirstTerminalOnOurPath) {
  Install("xterm");
  Install("konsole");
  Launcher launcher = MakeLauncher();
  EXPECT_TRUE(launcher.Available());
  ASSERT_THAT(launcher.OpenShell(), IsOk());
  EXPECT_THAT(Recorded("konsole"), ::testing::Optional(ElementsAre()));
  EXPECT_EQ(Recorded("xterm", 300ms), std::nullopt);
}

}  // namespace
}  // namespace platform::terminal
