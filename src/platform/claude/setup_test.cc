/*
 * Checks how an Invoker probes sign-in, words the sign-in command, plans installs and updates, and
 * finds its binary, all against small shell scripts in a temporary folder. The scripts take the
 * place of the CLI and its installers and write what they received to a log, which the tests
 * compare with exact text. The fixture supplies the home folder, a fake clock and a user
 * environment with a chosen search path, so a test controls what can be found and when time
 * passes. Processes are really started; the timeout test alone moves the clock.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <thread>

#include "base/process/process.h"
#include "base/testing/fake_clock.h"
#include "base/testing/matchers.h"
#include "base/testing/temp_dir.h"
#include "platform/claude/invoker.h"

namespace platform::claude {
namespace {

namespace inv = platform::invokers;
using base::testing::ErrorHasSubstr;
using base::testing::ErrorIs;
using base::testing::ErrorText;
using base::testing::IsOk;
using base::testing::ReadFileOrDie;
using base::testing::TempDir;
using base::testing::WriteFileOrDie;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

class SetupTest : public ::testing::Test {
 protected:
  // Replaces the file's permissions with read, write and execute for the owner alone, since the
  // script must be executable to be started. Returning the path lets a caller create a script and
  // name it in one expression.
  std::string Script(const std::string& path, std::string_view body) {
    WriteFileOrDie(path, "#!/bin/sh\n" + std::string(body));
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    return path;
  }
  Options Opts(std::string search_path = "/usr/bin:/bin") {
    Options o;
    // The search path is captured by value because the callback outlives this function's
    // parameter.
    o.user_env = [search_path] { return std::vector<std::string>{"PATH=" + search_path, "LANG=C"}; };
    // Options keep a pointer to the fixture's clock, so an Invoker built from them must not
    // outlive the test.
    o.clock = &clock_;
    return o;
  }
  std::string Home() const { return dir_.Join("home/state/claude"); }
  // A missing log reads as empty, which lets the timeout test poll before its script has written
  // anything.
  std::string Log() {
    std::string path = dir_.Join("log");
    return std::filesystem::exists(path) ? ReadFileOrDie(path) : "";
  }

  TempDir dir_;
  // The initializer calls dir_.Join, so dir_ has to stay declared above this member.
  base::testing::ScopedEnv home_{"TARNWICK_HOME", dir_.Join("home").c_str()};
  base::testing::ScopedEnv pinned_{"TARNWICK_CLAUDE_PATH", nullptr};
  base::FakeClock clock_;
};

TEST_F(SetupTest, AuthenticationStatus) {
  struct Case {
    std::string name;
    std::string body;
    // Empty when the probe must fail; want_error then holds the full error text.
    std::optional<bool> want;
    std::string want_error;
  };
  // Exit status 1 alone does not decide the outcome: with a loggedIn flag or a sign-in phrase it
  // means signed out, and with other text it is an error.
  const Case cases[] = {
      {"signed out, with status 1", R"(printf '{"loggedIn": false, "authMethod": "none"}'; exit 1)", false, ""},
      {"signed in", R"(printf '\n {"loggedIn": true}\n')", true, ""},
      {"an empty object", "printf '{}'", std::nullopt, "claude auth status returned an invalid response"},
      {"not JSON", "echo logged in, I think", std::nullopt, "claude auth status returned an invalid response"},
      {"not a flag", R"(printf '{"loggedIn":"yes"}')", std::nullopt, "claude auth status returned an invalid response"},
      {"two documents", R"(printf '{"loggedIn":true} {}')", std::nullopt,
       "claude auth status returned an invalid response"},
      {"a sign-in phrase on standard error", "echo 'Please run /login first' >&2; exit 1", false, ""},
      {"another failure", "echo 'disk full' >&2; exit 1", std::nullopt, "claude auth status: exit status 1"},
      {"killed", "kill -9 $$", std::nullopt, "claude auth status: signal: killed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Logging comes before the case's body, so even the script that kills itself leaves its line.
    // The single > truncates the log, so each case compares its own call only.
    std::string bin =
        Script(dir_.Join("claude"), "echo \"$* $CLAUDE_CONFIG_DIR\" > '" + dir_.Join("log") + "'\n" + c.body);
    Invoker invoker(Opts());
    base::Result<bool> got = invoker.ProbeAuthentication(base::Context::Background(), bin);
    if (c.want) {
      ASSERT_THAT(got, IsOk());
      EXPECT_EQ(*got, *c.want);
    } else {
      EXPECT_THAT(got, ErrorText(c.want_error));
    }
    // One line pins both the arguments and the config folder; without the variable the line would
    // end right after the space.
    EXPECT_EQ(Log(), "auth status --json " + Home() + "\n");
  }
  // Here no process can start, so the error has to name the path that failed to launch instead of
  // an exit status.
  Invoker invoker(Opts());
  EXPECT_THAT(invoker.ProbeAuthentication(base::Context::Background(), dir_.Join("missing/claude")),
              ErrorHasSubstr("claude auth status: fork/exec " + dir_.Join("missing/claude")));
}

TEST_F(SetupTest, AuthenticationStatusGivesUpAfterThirtySeconds) {
  std::string marker = dir_.Join("terminated");
  // The process id is logged after the trap is set, so a non-empty log proves that TERM will be
  // caught. A shell runs a trap once its foreground command ends, hence the short sleeps.
  std::string bin = Script(dir_.Join("claude"), "trap 'echo term > \"" + marker + "\"; exit 0' TERM\necho $$ > '" +
                                                    dir_.Join("log") + "'\nwhile :; do sleep 0.05; done\n");
  Invoker invoker(Opts());
  auto f =
      std::async(std::launch::async, [&] { return invoker.ProbeAuthentication(base::Context::Background(), bin); });
  // Waits up to 4000 x 5 ms = 20 s of real time for the script to be running before fake time
  // moves.
  for (int i = 0; i < 4000 && Log().empty(); ++i) std::this_thread::sleep_for(5ms);
  clock_.Advance(29s);
  // At 29 fake seconds the probe must still be waiting; the next second brings it to 30 and ends
  // it.
  EXPECT_EQ(f.wait_for(50ms), std::future_status::timeout);
  clock_.Advance(1s);
  base::Result<bool> got = f.get();
  EXPECT_THAT(got, ErrorIs(&base::kErrDeadlineExceeded));
  // The marker shows the script was asked to stop and had time to run its handler. The handler
  // exits with 0, yet the probe still has to report the deadline.
  EXPECT_EQ(ReadFileOrDie(marker), "term\n");
}

TEST_F(SetupTest, SignInCommand) {
  std::string one = dir_.Join("one"), two = dir_.Join("two");
  std::string first = Script(one + "/claude", "exit 0\n");
  // A second claude in another folder, there to make the bare name ambiguous once both folders are
  // searched.
  Script(two + "/claude", "exit 1\n");
  std::string quoted_home = "'" + Home() + "'";
  {
    // One claude on the search path, so its bare name is enough. The other path needs single
    // quotes, and its apostrophe becomes a closing quote, an escaped quote and an opening quote.
    Invoker invoker(Opts(one + ":/usr/bin"));
    EXPECT_EQ(MUST(invoker.SignInCommand(first)), "CLAUDE_CONFIG_DIR=" + quoted_home + " claude auth login");
    // Another path than the one the terminal would find.
    EXPECT_EQ(MUST(invoker.SignInCommand("/opt/it's/claude")),
              "CLAUDE_CONFIG_DIR=" + quoted_home + " '/opt/it'\\''s/claude' auth login");
  }
  {
    // Although the wanted binary comes first in the search path, a second match calls for the full
    // path.
    Invoker invoker(Opts(one + ":" + two));
    EXPECT_EQ(MUST(invoker.SignInCommand(first)), "CLAUDE_CONFIG_DIR=" + quoted_home + " '" + first + "' auth login");
  }
  {
    base::testing::ScopedEnv pinned("TARNWICK_CLAUDE_PATH", first.c_str());
    Invoker invoker(Opts(one));
    EXPECT_EQ(MUST(invoker.SignInCommand(first)), "CLAUDE_CONFIG_DIR=" + quoted_home + " '" + first + "' auth login");
  }
  {
    Options o = Opts(one);
    // With the user's own home inherited, the command carries no config folder.
    o.inherit_home = true;
    EXPECT_EQ(MUST(Invoker(o).SignInCommand(first)), "claude auth login");
  }
}

// The plans are run through the shell here, with stand-ins for curl, bash, npm, brew and the CLI
// that log how they were called, in folders whose names need quoting.
TEST_F(SetupTest, SetupPlansRunWhatTheySay) {
  // The apostrophe breaks any plan that nests this path in single quotes without escaping it.
  std::string tools = dir_.Join("it's tools");
  std::string log = dir_.Join("log");
  // Appends, because an install calls two tools and the log has to show both in order.
  auto logger = [&](std::string name, std::string extra = "") {
    return "echo \"" + name + " $* home=$CLAUDE_CONFIG_DIR" + extra + "\" >> '" + log + "'\n";
  };
  Script(tools + "/curl", logger("curl") + "echo 'echo installed'\n");
  // Reads all of its input before logging, so the line from curl comes first even when both run at
  // once, and the log shows which script text arrived.
  Script(tools + "/bash", logger("bash", " script=$(cat)"));
  std::string npm_dir = dir_.Join("npm bin");
  Script(npm_dir + "/npm", logger("npm"));
  // Sits beside npm; the case whose claude has no npm next to it expects no plan.
  std::string npm_claude = Script(npm_dir + "/claude", "exit 0\n");
  std::string official = Script(dir_.Join("user/.local/bin/claude"), logger("claude"));
  std::string brew_dir = dir_.Join("brew bin");
  Script(brew_dir + "/brew", logger("brew"));
  // The cask name expected in the upgrade command matches the folder below Caskroom, so the two
  // targets differ in just that part.
  std::string latest = Script(dir_.Join("Caskroom/claude-code@latest/2.1/claude"), "exit 0\n");
  std::string plain = Script(dir_.Join("Caskroom/claude-code/2.1/claude"), "exit 0\n");
  std::filesystem::create_symlink(latest, brew_dir + "/claude");
  std::filesystem::create_directories(dir_.Join("brew plain"));
  Script(dir_.Join("brew plain/brew"), logger("brew"));
  std::filesystem::create_symlink(plain, dir_.Join("brew plain/claude"));

  struct Case {
    std::string name;
    std::string op;
    inv::Installation inst;
    std::string description;  // empty: no plan offered
    std::string logged;
  };
  const std::string url(InstallScriptURL());
  // The double space after bash is the empty argument list: the script arrives on standard input.
  // An install over an existing copy becomes a reinstall or an update, depending on its method.
  const Case cases[] = {
      {"fresh install",
       "install",
       {},
       "Install claude code",
       "curl -fsSL " + url + " home=" + Home() + "\nbash  home=" + Home() + " script=echo installed\n"},
      {"reinstall over the official one",
       "install",
       {official, official, "official"},
       "Reinstall official claude code installation",
       "curl -fsSL " + url + " home=" + Home() + "\nbash  home=" + Home() + " script=echo installed\n"},
      {"install over an npm one updates it",
       "install",
       {npm_claude, npm_claude, "npm"},
       "Update npm claude code installation",
       "npm install -g @anthropic-ai/claude-code@latest home=" + Home() + "\n"},
      {"official update",
       "update",
       {official, official, "official"},
       "Update official claude code installation",
       "claude update home=" + Home() + "\n"},
      {"Homebrew, latest cask",
       "update",
       {brew_dir + "/claude", latest, "homebrew"},
       "Update Homebrew claude code installation",
       "brew upgrade --cask claude-code@latest home=" + Home() + "\n"},
      {"Homebrew, stable cask",
       "update",
       {dir_.Join("brew plain/claude"), plain, "homebrew"},
       "Update Homebrew claude code installation",
       "brew upgrade --cask claude-code home=" + Home() + "\n"},
      {"npm without npm beside it", "update", {official, official, "npm"}, "", ""},
      {"unknown method", "update", {official, official, "unknown"}, "", ""},
      {"update without an installation", "update", {}, "", ""},
      {"unknown operation", "repair", {official, official, "official"}, "", ""},
  };
  // The tools folder precedes the system folders so that the scripted curl and bash win. The npm
  // and brew folders are left out, so those tools have to be found beside the installation.
  Invoker invoker(Opts(tools + ":/usr/bin:/bin"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The scripts append, so a log left from the previous case would spoil the comparison.
    std::filesystem::remove(log);
    std::optional<std::vector<inv::SetupStep>> plan = invoker.SetupPlan(c.op, c.inst);
    if (c.description.empty()) {
      EXPECT_FALSE(plan.has_value());
      continue;
    }
    ASSERT_TRUE(plan.has_value());
    ASSERT_EQ(plan->size(), 1u);
    const inv::SetupStep& step = plan->front();
    EXPECT_EQ(step.description, c.description);
    EXPECT_FALSE(step.needs_sudo);
    EXPECT_TRUE(step.command.starts_with("CLAUDE_CONFIG_DIR='" + Home() + "' /bin/sh -c '")) << step.command;
    base::process::Command cmd;
    cmd.path = "/bin/sh";
    cmd.args = {"-c", step.command};
    // This search path lacks the tools folder, so the command itself must carry whatever it needs
    // to reach the scripted tools.
    cmd.env = {"PATH=/usr/bin:/bin"};
    base::Result<base::process::RunResult> run = base::process::Run(base::Context::Background(), std::move(cmd));
    ASSERT_THAT(run, IsOk());
    EXPECT_TRUE(run->status.success());
    EXPECT_EQ(Log(), c.logged);
  }

  // Without a managed home there is nothing to offer.
  WriteFileOrDie(dir_.Join("a file"), "");
  // No folder can be created below a regular file. The invoker was built earlier, so this passes
  // only if the variable is read when the plan is made.
  base::testing::ScopedEnv broken("TARNWICK_HOME", dir_.Join("a file").c_str());
  EXPECT_FALSE(invoker.SetupPlan("install", {}).has_value());
}

TEST_F(SetupTest, DescribesLocatesPinsAndInspects) {
  std::string bin_dir = dir_.Join("bin");
  // Dumps its whole environment for the checks below and prints a version with a suffix that must
  // be cut off.
  std::string bin = Script(bin_dir + "/claude", "env > '" + dir_.Join("log") + "'\necho '2.1.347 (Claude Code)'\n");
  Options o = Opts(bin_dir + ":/usr/bin:/bin");
  o.timeout_fn = [] { return 7s; };
  Invoker invoker(o);
  EXPECT_EQ(invoker.CLIInfo().display_name, "Claude");
  EXPECT_EQ(invoker.CLIInfo().npm_package, "@anthropic-ai/claude-code");
  EXPECT_EQ(invoker.ResolveBinary(), bin);
  ASSERT_EQ(invoker.ResolveInstallations().size(), 1u);

  // The copy must keep the other options, shown by the 7 s timeout, while the original keeps its
  // own binary name.
  std::shared_ptr<inv::Invoker> pinned = invoker.WithExecutable("/pinned/claude");
  auto* copy = dynamic_cast<Invoker*>(pinned.get());
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(copy->options().bin, "/pinned/claude");
  EXPECT_EQ(copy->options().timeout_fn(), 7s);
  EXPECT_EQ(invoker.options().bin, "claude");

  EXPECT_EQ(MUST(invoker.InspectVersion(base::Context::Background(), bin)), "2.1.347");
  std::string env = Log();
  EXPECT_THAT(env, HasSubstr("CLAUDE_CONFIG_DIR=" + Home() + "\n"));
  // Probes get the managed home only, not what turns add.
  EXPECT_THAT(env, Not(HasSubstr("CLAUDE_CODE_DISABLE_AUTO_MEMORY")));
}

}  // namespace
}  // namespace platform::claude
