#include "platform/pi/turn_files.h"

#include <sys/stat.h>

#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/result.h"
#include "base/testing/matchers.h"
#include "base/testing/temp_dir.h"
#include "platform/invokers/errors.h"
#include "platform/pi/bridges.h"
#include "platform/pi/pi_test_support.h"

namespace platform::pi {
namespace {

using base::testing::ErrorHasSubstr;
using base::testing::ErrorText;
using base::testing::IsOk;
using base::testing::ScopedEnv;
using base::testing::TempDir;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

class TurnFilesTest : public ::testing::Test {
 protected:
  invokers::Request Agent() {
    invokers::Request req;
    req.provider = "openrouter";
    req.role = "agent";
    req.model = "m/1";
    req.prompt = "hi";
    req.system_prompt = "You are Main.";
    req.working_dir = work_.path();
    req.mcp_url = "http://127.0.0.1:9/mcp/0123456789abcdef0123456789abcdef";
    return req;
  }
  std::string Env(const PreparedTurn& t, std::string_view name) {
    std::string prefix = std::string(name) + "=";
    for (const std::string& e : t.env) {
      if (e.starts_with(prefix)) return e.substr(prefix.size());
    }
    return "<unset>";
  }
  std::string Arg(const PreparedTurn& t, std::string_view flag) {
    for (size_t i = 0; i + 1 < t.args.size(); ++i) {
      if (t.args[i] == flag) return t.args[i + 1];
    }
    return "<absent>";
  }
  int Mode(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 0777) : -1;
  }
  std::vector<std::string> TurnFolders() {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(tmp_.path())) {
      std::string name = e.path().filename();
      if (name.starts_with("tarnwick-pi-")) out.push_back(name);
    }
    return out;
  }

  testing::ScopedHome home_;
  TempDir tmp_;
  ScopedEnv tmpdir_{"TMPDIR", tmp_.path().c_str()};
  TempDir work_;
};

TEST_F(TurnFilesTest, RefusedRequestsLeaveNothing) {
  struct Case {
    std::string provider, model, prompt, effort, session, role, error;
  } cases[] = {
      {"anthropic", "m", "p", "", "", "agent",
       "pi: Provider, Model, and Prompt are required; only openai-codex and openrouter are supported"},
      {"openrouter", "", "p", "", "", "agent",
       "pi: Provider, Model, and Prompt are required; only openai-codex and openrouter are supported"},
      {"openai-codex", "m", "", "", "", "agent",
       "pi: Provider, Model, and Prompt are required; only openai-codex and openrouter are supported"},
      {"openrouter", "m", "p", "ultra", "", "agent", "pi: unsupported reasoning level \"ultra\""},
      {"openrouter", "m", "p", "", "abc", "agent", "pi: invalid session identity; start a fresh session"},
      {"openrouter", "m", "p", "", "../../etc/passwd-0000-0000-0000-000000000", "assistant",
       "pi: invalid session identity; start a fresh session"},
  };
  for (const Case& c : cases) {
    invokers::Request req = Agent();
    req.provider = c.provider;
    req.model = c.model;
    req.prompt = c.prompt;
    req.effort = c.effort;
    req.session_id = c.session;
    req.role = c.role;
    EXPECT_THAT(PrepareTurn("/bin/pi", req), ErrorText(c.error)) << c.provider << c.effort << c.session;
  }
  EXPECT_TRUE(TurnFolders().empty());
}

TEST_F(TurnFilesTest, NewAgentSession) {
  invokers::Request req = Agent();
  req.effort = "none";
  PreparedTurn t = MUST(PrepareTurn("/opt/pi/bin/pi", req));

  EXPECT_TRUE(IsUUID(t.session_id));
  std::string dashless;
  for (char c : t.session_id) {
    if (c != '-') dashless.push_back(c);
  }
  EXPECT_EQ(t.server_name, dashless);
  EXPECT_EQ(t.server_name.size(), 32u);
  EXPECT_EQ(Mode(t.folder), 0700);
  EXPECT_EQ(t.extension_path, t.folder + "/turn_bridge.mjs");
  EXPECT_EQ(Mode(t.extension_path), 0600);
  EXPECT_EQ(base::testing::ReadFileOrDie(t.extension_path), TurnBridgeScript());
  EXPECT_EQ(Arg(t, "--thinking"), "off");
  EXPECT_EQ(Arg(t, "--session-id"), t.session_id);
  EXPECT_EQ(Arg(t, "--session"), "<absent>");
  EXPECT_THAT(t.args, Contains("--approve"));
  EXPECT_THAT(t.args, Not(Contains("--no-tools")));

  std::string session_dir = Arg(t, "--session-dir");
  EXPECT_THAT(session_dir, HasSubstr(home_.path() + "/state/pi-sessions/"));
  EXPECT_EQ(Mode(session_dir), 0700);
  EXPECT_EQ(Arg(t, "--system-prompt"), session_dir + "/bootstrap.txt");
  EXPECT_EQ(base::testing::ReadFileOrDie(session_dir + "/bootstrap.txt"), "You are Main.");
  EXPECT_EQ(Mode(session_dir + "/bootstrap.txt"), 0600);

  EXPECT_EQ(Env(t, "TARNWICK_PI_MCP_URL"), req.mcp_url);
  EXPECT_EQ(Env(t, "PI_CODING_AGENT_DIR"), home_.pi_home());
  EXPECT_EQ(Mode(home_.pi_home()), 0700);
  EXPECT_EQ(Env(t, "TARNWICK_PI_TURN"), R"({"model":"m/1","provider":"openrouter","server":")" + t.server_name +
                                            R"(","session":")" + t.session_id + R"(","thinking":"off","tools":true})");
  // The URL is the turn's key to its tools: never on the command line.
  for (const std::string& a : t.args) EXPECT_THAT(a, Not(HasSubstr("/mcp/"))) << a;
  ASSERT_THAT(RemoveAll(t.folder), IsOk());

  // Resuming it: same key (executable, folder, provider, model, role) finds the bootstrap.
  invokers::Request again = Agent();
  again.session_id = t.session_id;
  again.system_prompt = "ignored on resume";
  PreparedTurn r = MUST(PrepareTurn("/opt/pi/bin/pi", again));
  EXPECT_EQ(Arg(r, "--session"), t.session_id);
  EXPECT_EQ(Arg(r, "--session-id"), "<absent>");
  EXPECT_EQ(Arg(r, "--session-dir"), session_dir);
  EXPECT_EQ(base::testing::ReadFileOrDie(session_dir + "/bootstrap.txt"), "You are Main.");
  ASSERT_THAT(RemoveAll(r.folder), IsOk());

  // Any part of the key changed: the session is gone for this conversation.
  TempDir elsewhere;
  invokers::Request moved = again;
  moved.working_dir = elsewhere.path();
  base::Result<PreparedTurn> missing = PrepareTurn("/opt/pi/bin/pi", moved);
  ASSERT_FALSE(missing.ok());
  const auto* sm = base::As<invokers::SessionMissingError>(missing.error());
  ASSERT_NE(sm, nullptr) << missing.error().Message();
  EXPECT_EQ(sm->session_id(), t.session_id);
  EXPECT_THAT(missing.error(), ErrorHasSubstr("pi: session bootstrap unavailable; start fresh: stat "));
  EXPECT_TRUE(TurnFolders().empty());
}

TEST_F(TurnFilesTest, HelperTurnKeepsNoSession) {
  invokers::Request req = Agent();
  req.role = "entity";
  req.session_id = "11111111-2222-4333-8444-555555555555";
  PreparedTurn t = MUST(PrepareTurn("/opt/pi/bin/pi", req));
  EXPECT_NE(t.session_id, req.session_id);
  for (std::string_view flag : {"--no-tools", "--no-extensions", "--no-skills", "--no-session"}) {
    EXPECT_THAT(t.args, Contains(std::string(flag)));
  }
  EXPECT_THAT(t.args, Not(Contains("--approve")));
  EXPECT_THAT(t.args, Not(Contains("--thinking")));
  EXPECT_EQ(Arg(t, "--session-id"), t.session_id);
  EXPECT_EQ(Arg(t, "--system-prompt"), t.folder + "/system.txt");
  EXPECT_EQ(base::testing::ReadFileOrDie(t.folder + "/system.txt"), "You are Main.");
  EXPECT_EQ(Mode(t.folder + "/system.txt"), 0600);
  EXPECT_EQ(t.server_name, "");
  EXPECT_EQ(Env(t, "TARNWICK_PI_MCP_URL"), "<unset>");
  EXPECT_THAT(Env(t, "TARNWICK_PI_TURN"),
              HasSubstr(R"("server":"","session":")" + t.session_id + R"(","thinking":"","tools":false})"));
  EXPECT_FALSE(std::filesystem::exists(home_.path() + "/state/pi-sessions"));
  ASSERT_THAT(RemoveAll(t.folder), IsOk());
}

TEST_F(TurnFilesTest, ManagedEnvAlwaysNamesTheManagedHome) {
  std::vector<std::string> env = MUST(ManagedEnv({{"PI_CODING_AGENT_DIR", "/elsewhere"}, {"X_TEST", "1"}}));
  EXPECT_THAT(env, Contains("PI_CODING_AGENT_DIR=" + home_.pi_home()));
  EXPECT_THAT(env, Not(Contains("PI_CODING_AGENT_DIR=/elsewhere")));
  EXPECT_THAT(env, Contains("X_TEST=1"));
}

}  // namespace
}  // namespace platform::pi
