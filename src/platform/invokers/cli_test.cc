/*
 * Checks how provider CLIs are found, classified, probed and run, mostly against throwaway shell
 * scripts and links in temporary folders instead of installed tools. Pure text functions are
 * compared with tables of cases, while the process tests start real children and judge the exit
 * code, error text or version that comes back. The lookup and version tests set the pin variable
 * or the child's environment themselves, so the machine's own settings do not decide the result.
 */
#include "platform/invokers/cli.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <future>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/testing/fake_clock.h"
#include "base/testing/matchers.h"
#include "base/testing/temp_dir.h"
#include "platform/invokers/errors.h"

namespace platform::invokers {
namespace {

using namespace std::chrono_literals;
using base::testing::ErrorIs;
using base::testing::ErrorText;
using base::testing::IsOk;
using base::testing::ScopedEnv;
using base::testing::TempDir;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// Writes an executable shell script.
std::string Script(const std::string& path, const std::string& body) {
  // The shebang line lets the file be started directly as a program, which the version probe
  // needs.
  base::testing::WriteFileOrDie(path, "#!/bin/sh\n" + body + "\n");
  chmod(path.c_str(), 0755);
  return path;
}

// Writing a file into the link's folder first makes sure the folder is there, since symlink
// creates none. A failed ASSERT_EQ leaves only this helper, so the calling test goes on.
void Link(const std::string& target, const std::string& link) {
  std::string dir = link.substr(0, link.rfind('/'));
  base::testing::WriteFileOrDie(dir + "/.keep", "");
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0) << link;
}

TEST(BinaryPathEnvTest, Names) {
  EXPECT_EQ(BinaryPathEnv("claude"), "TARNWICK_CLAUDE_PATH");
  // The hyphen and the dot are dropped, not turned into underscores; an underscore already in the
  // name stays, as the next case shows.
  EXPECT_EQ(BinaryPathEnv("my-cli.next"), "TARNWICK_MYCLINEXT_PATH");
  EXPECT_EQ(BinaryPathEnv("pi_2"), "TARNWICK_PI_2_PATH");
}

TEST(InstallMethodTest, Markers) {
  struct Case {
    std::string path, resolved, want;
  } cases[] = {
      {"/usr/local/bin/claude", "/usr/local/lib/node_modules/@anthropic-ai/claude-code/cli.js", "npm"},
      {"/opt/homebrew/bin/codex", "/opt/homebrew/lib/codex", "homebrew"},
      {"/usr/local/bin/codex", "/usr/local/Cellar/codex/1.0/bin/codex", "homebrew"},
      {"/home/u/.local/bin/claude", "/home/u/.local/share/claude/versions/2.1.0", "official"},
      {"/home/u/.local/bin/x", "/home/u/.local/bin/x", "official"},
      {"/home/u/.linuxbrew/bin/pi", "/home/u/.linuxbrew/bin/pi", "homebrew"},
      {"/home/u/.local/bin/pi", "/home/u/.nvm/versions/node/v20/bin/pi", "npm"},  // resolved rows first
      {"/home/u/bin/codex", "/home/u/.codex/packages/standalone/codex", "official"},
      {"/usr/bin/claude", "/usr/bin/claude", "unknown"},
  };
  for (const Case& c : cases) EXPECT_EQ(InstallMethod(c.path, c.resolved), c.want) << c.path;
}

TEST(ResolveInstallationsTest, SearchPath) {
  TempDir tmp;
  std::string a = tmp.Join("a"), b = tmp.Join("b"), c = tmp.Join("c"), real = tmp.Join("real");
  std::string target = Script(real + "/node_modules/cli/bin/claude", "echo hi");
  Link(target, a + "/claude");
  Link(target, b + "/claude");  // same file again: counted once
  Script(c + "/claude", "echo other");
  base::testing::WriteFileOrDie(tmp.Join("d/claude/.keep"), "");  // a folder named like the CLI
  base::testing::WriteFileOrDie(tmp.Join("e/claude"), "not executable");
  Link(tmp.Join("missing"), tmp.Join("f/claude"));  // broken link
  // A pin set in the surrounding environment would take the place of the search, so it is removed
  // for this test.
  ScopedEnv unpinned("TARNWICK_CLAUDE_PATH", nullptr);

  // The empty entry between the two colons and the missing last folder must add nothing, and "/./"
  // must be cleaned away for the first result to read a + "/claude".
  std::string path = tmp.Join("d") + "::" + tmp.Join("e") + ":" + tmp.Join("f") + ":" + a + "/./:" + b + ":" + c + ":" +
                     tmp.Join("nope");
  std::vector<Installation> got = ResolveInstallationsIn("claude", path);
  ASSERT_EQ(got.size(), 2u);
  // Both links lead to the same script, so the one in the earlier folder wins; "npm" comes from
  // node_modules in the resolved path, as the link's own path has no such marker.
  EXPECT_EQ(got[0], (Installation{a + "/claude", target, "npm"}));
  EXPECT_EQ(got[1], (Installation{c + "/claude", c + "/claude", "unknown"}));
  EXPECT_THAT(ResolveInstallationsIn("codex", path), IsEmpty());

  // A relative folder is made absolute.
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
  ASSERT_EQ(chdir(tmp.path().c_str()), 0);
  got = ResolveInstallationsIn("claude", "c");
  // Restored before the result is checked: a failing ASSERT leaves the test at once, and the
  // working directory belongs to the whole process.
  ASSERT_EQ(chdir(cwd), 0);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].path, c + "/claude");
}

TEST(ResolveInstallationsTest, ExplicitPathAndPinVariable) {
  TempDir tmp;
  std::string pinned = Script(tmp.Join("pinned/codex"), "echo pinned");
  Script(tmp.Join("login/codex"), "echo login");
  std::string login = tmp.Join("login");

  {
    // A pin that exists replaces the search: the codex in the login folder is not listed as a
    // second installation.
    ScopedEnv pin("TARNWICK_CODEX_PATH", pinned.c_str());
    std::vector<Installation> got = ResolveInstallationsIn("codex", login);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].path, pinned);
  }
  {
    // A pin to a missing file is passed over and the search path is used again.
    std::string missing = tmp.Join("pinned/gone");
    ScopedEnv pin("TARNWICK_CODEX_PATH", missing.c_str());
    std::vector<Installation> got = ResolveInstallationsIn("codex", login);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].path, login + "/codex");
  }
  ScopedEnv unpinned("TARNWICK_CODEX_PATH", nullptr);
  // A name with slashes is taken as a path: it is cleaned of "..", and the login folder is not
  // searched.
  std::vector<Installation> got = ResolveInstallationsIn(tmp.Join("pinned/../pinned/codex"), login);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].path, pinned);

  Installation inst{pinned, pinned, "unknown"};
  Script(tmp.Join("pinned/npm"), "echo npm");
  EXPECT_EQ(ResolveInstallationCommand(inst, "npm"), tmp.Join("pinned/npm"));
  EXPECT_EQ(ResolveInstallationCommand(inst, "node"), std::nullopt);
  // An empty path has no folder to look in, so there is no companion even though an npm script
  // exists.
  EXPECT_EQ(ResolveInstallationCommand(Installation{}, "npm"), std::nullopt);
}

TEST(FilteredEnvTest, Overrides) {
  // Entries without a name or without "=" are dropped, while a repeated name and an empty value
  // are kept. Overriding A removes both of its entries and appends one A=3 at the end.
  std::vector<std::string> base = {"PATH=/bin", "HOME=/home/u", "=bad", "NOEQUALS", "A=1", "A=2", "EMPTY="};
  EXPECT_THAT(FilteredEnvFrom(base, {{"HOME", "/tmp/h"}}),
              ElementsAre("PATH=/bin", "A=1", "A=2", "EMPTY=", "HOME=/tmp/h"));
  EXPECT_THAT(FilteredEnvFrom(base, {}), ElementsAre("PATH=/bin", "HOME=/home/u", "A=1", "A=2", "EMPTY="));
  EXPECT_THAT(FilteredEnvFrom(base, {{"A", "3"}}), ElementsAre("PATH=/bin", "HOME=/home/u", "EMPTY=", "A=3"));
}

TEST(MCPConfigTest, Document) {
  EXPECT_EQ(
      MUST(MCPClaudeConfigJSON("http://127.0.0.1:4321/mcp/t-1?a=1&b=<2>")),
      R"({"mcpServers":{"tarnwick":{"type":"http","url":"http://127.0.0.1:4321/mcp/t-1?a=1\u0026b=\u003c2\u003e"}}})");
}

TEST(DiagnosticBufferTest, KeepsTheTail) {
  DiagnosticBuffer small;
  small.Write("  hello\n");
  EXPECT_EQ(small.Text(), "hello");
  EXPECT_FALSE(small.truncated());

  DiagnosticBuffer big;
  big.Write(std::string(DiagnosticBuffer::kLimit - 2, 'a'));
  // The buffer holds limit - 2 bytes and gets 4 more, so exactly two of the leading bytes go. The
  // 12 in the size check is the length of "[truncated] ".
  big.Write("bcde");  // would exceed: the oldest bytes go
  std::string text = big.Text();
  EXPECT_THAT(text, StartsWith("[truncated] aaa"));
  EXPECT_EQ(text.size(), 12 + DiagnosticBuffer::kLimit);
  EXPECT_EQ(text.substr(text.size() - 4), "bcde");

  DiagnosticBuffer huge;
  // One write larger than the whole buffer: of 40003 bytes the last 32768 stay, which is 32765
  // times x and "end".
  huge.Write(std::string(40000, 'x') + "end");
  EXPECT_EQ(huge.Text(), "[truncated] " + std::string(DiagnosticBuffer::kLimit - 3, 'x') + "end");
}

TEST(RunSetupCommandTest, Outcomes) {
  auto ctx = base::Context::Background();
  EXPECT_THAT(RunSetupCommand(ctx, "exit 0", 1s).error, IsOk());
  EXPECT_EQ(RunSetupCommand(ctx, "echo out; exit 0", 1s).exit_code, 0);

  SetupResult r = RunSetupCommand(ctx, "echo some output; echo oops >&2; exit 2", 1s);
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_THAT(r.error, ErrorText("setup command exit=2 stdout=\"some output\" stderr=\"oops\": exit status 2"));

  // 40000 bytes on stdout: the last 32768 are kept, marked as truncated.
  r = RunSetupCommand(ctx, "head -c 39999 /dev/zero | tr '\\0' 'y'; echo; exit 3", 1s);
  EXPECT_EQ(r.exit_code, 3);
  // The kept 32768 bytes are 32767 times y and the final newline, which the trimming then removes.
  std::string want =
      "setup command exit=3 stdout=\"[truncated] " + std::string(32767, 'y') + "\" stderr=\"\": exit status 3";
  EXPECT_THAT(r.error, ErrorText(want));

  // The shell kills itself, so there is no exit status to report and the code is -1.
  r = RunSetupCommand(ctx, "kill -9 $$", 1s);
  EXPECT_EQ(r.exit_code, -1);
  EXPECT_THAT(r.error, ErrorText("setup command exit=-1 stdout=\"\" stderr=\"\": signal: killed"));
}

TEST(RunSetupCommandTest, CancelledContextStopsTheGroup) {
  TempDir tmp;
  std::string pidfile = tmp.Join("grandchild.pid");
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::thread canceller([&, cancel = cancel] {
    // Cancel once the grandchild is running and its pid is written whole: the shell creates the
    // file before echo fills it.
    auto written = [&] {
      std::ifstream in(pidfile);
      std::string line;
      // getline sets eof when the text stops before a newline, so this is true only once the
      // newline after the pid has been read.
      return std::getline(in, line) && !in.eof();
    };
    // Waits about five seconds at most, then cancels anyway, so that the setup command cannot run
    // on for its full minute.
    for (int i = 0; i < 500 && !written(); ++i) usleep(10000);
    cancel();
  });
  // The wait keeps the shell alive beside its background sleep, so both are in the group when the
  // cancel comes.
  SetupResult r = RunSetupCommand(ctx, "sleep 60 & echo $! > '" + pidfile + "'; wait", 200ms);
  canceller.join();
  EXPECT_EQ(r.exit_code, -1);
  EXPECT_THAT(r.error, ErrorIs(&base::kErrCanceled));
  // The exact text also shows that no kill error was joined to the context's error.
  EXPECT_THAT(r.error, ErrorText("context canceled"));
  int pid = std::stoi(base::testing::ReadFileOrDie(pidfile));
  // The whole group was signalled: the grandchild is gone (or a zombie of init).
  for (int i = 0; i < 200 && kill(pid, 0) == 0; ++i) usleep(10000);
  // Signal 0 delivers nothing and only tests whether the pid exists. A zombie still counts until
  // it is reaped, hence the loop of up to two seconds before this check.
  EXPECT_NE(kill(pid, 0), 0);
}

TEST(FindVersionTest, Pattern) {
  struct Case {
    std::string text, want;
  } cases[] = {
      {"tool 2.1.0-beta.3 (build 7f3a)", "2.1.0-beta.3"},
      {"codex-cli 0.98.0\n", "0.98.0"},
      {"v10.20.30+meta-1.x rest", "10.20.30+meta-1.x"},
      {"1.2 then 3.4.5", "3.4.5"},
      {"1.2.3.4", "1.2.3"},
      {"1.2.3- x", "1.2.3"},
      {"no version", ""},
      {"", ""},
  };
  // Three numbers are required, so "1.2" is passed over for 3.4.5; a fourth is cut off, and a
  // hyphen with nothing valid after it is not kept.
  for (const Case& c : cases) EXPECT_EQ(FindVersion(c.text), c.want) << c.text;
}

TEST(InspectVersionTest, Probes) {
  TempDir tmp;
  auto ctx = base::Context::Background();
  std::vector<std::string> env = {"PATH=/usr/bin:/bin"};
  EXPECT_THAT(InspectVersionWithEnv(ctx, "", env), ErrorText("setup: empty bin path"));

  std::string good = Script(tmp.Join("good"), "echo 'tool 2.1.0-beta.3 (build abc)'");
  EXPECT_EQ(MUST(InspectVersionWithEnv(ctx, good, env)), "2.1.0-beta.3");
  std::string on_stderr = Script(tmp.Join("stderr"), "echo 'v3.0.1' >&2");
  EXPECT_EQ(MUST(InspectVersionWithEnv(ctx, on_stderr, env)), "3.0.1");
  std::string none = Script(tmp.Join("none"), "echo 'no version here'");
  EXPECT_EQ(MUST(InspectVersionWithEnv(ctx, none, env)), "");
  // The exit status outweighs the output: a version was printed, yet the probe fails.
  std::string failing = Script(tmp.Join("failing"), "echo 1.2.3; exit 1");
  EXPECT_THAT(InspectVersionWithEnv(ctx, failing, env), ErrorText("setup: " + failing + " --version: exit status 1"));
  std::string envcheck = Script(tmp.Join("envcheck"), "echo \"$MARK\"");
  // The given environment is handed over as it is; echo is built into the shell, so no PATH is
  // needed.
  EXPECT_EQ(MUST(InspectVersionWithEnv(ctx, envcheck, {"MARK=9.8.7"})), "9.8.7");
  // Only the prefix is compared, because the rest is the start error's own text.
  EXPECT_THAT(InspectVersionWithEnv(ctx, tmp.Join("missing"), env).error(),
              ::testing::Property(&base::Error::Message, StartsWith("setup: " + tmp.Join("missing") + " --version: ")));
}

TEST(InspectVersionTest, TimesOutAfterFiveSeconds) {
  TempDir tmp;
  std::string slow = Script(tmp.Join("slow"), "sleep 60");
  // Declared before the future, so it is destroyed after it. The future's destructor waits for the
  // probe, which still uses this clock, even when an ASSERT leaves the test early.
  base::FakeClock clock;
  auto probe = std::async(std::launch::async, [&] {
    return InspectVersionWithEnv(base::Context::Background(), slow, {"PATH=/usr/bin:/bin"}, clock);
  });
  // Advance the fake clock until the probe's five-second limit has passed.
  base::Duration advanced{0};
  // Each round gives the probe 20 ms of real time and then one fake second. The probe may start
  // its timer after some seconds have already been advanced, so the total can exceed five; 120 is
  // only the bound for giving up.
  while (probe.wait_for(20ms) != std::future_status::ready) {
    clock.Advance(1s);
    advanced += 1s;
    ASSERT_LT(advanced, 120s);
  }
  base::Result<std::string> got = probe.get();
  EXPECT_THAT(got, ErrorText("setup: " + slow + " --version: context deadline exceeded"));
  EXPECT_THAT(got, ErrorIs(&base::kErrDeadlineExceeded));
  // Less than five fake seconds would mean that the limit fired too early.
  EXPECT_GE(advanced, 5s);
}

TEST(InspectVersionTest, GrandchildHoldingOutputDoesNotHang) {
  TempDir tmp;
  // The CLI prints its version and leaves a background process with the output still open.
  std::string cli = Script(tmp.Join("daemonizing"), "echo 4.5.6; sleep 30 &");
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(MUST(InspectVersionWithEnv(base::Context::Background(), cli, {"PATH=/usr/bin:/bin"})), "4.5.6");
  // Four seconds is below both the probe's five-second limit and the sleep of 30, so passing means
  // that neither was waited out.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
}

TEST(ErrorClassTest, ProcessStarterNotFound) {
  base::process::Command cmd;
  // A bare name without a slash, so that it is looked up in search_path, where nothing can be
  // found.
  cmd.path = "tarnwick-no-such-cli";
  cmd.search_path = "/nonexistent";
  base::Result<std::unique_ptr<base::process::Child>> r = base::process::Start(std::move(cmd));
  ASSERT_FALSE(r.ok());
  // The error is wrapped first, as the class must still be recognised beneath added context.
  EXPECT_TRUE(IsBinaryMissingError(base::Wrap(r.error(), "invokers/claude")));
}

}  // namespace
}  // namespace platform::invokers
