#include "platform/pi/setup.h"
#include "base/testing/missing_tool.h"

#include <sys/stat.h>

#include <filesystem>
#include <mutex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/result.h"
#include "base/testing/matchers.h"
#include "base/testing/temp_dir.h"
#include "platform/invokers/cli.h"
#include "platform/pi/pi_test_support.h"

namespace platform::pi {
namespace {

using base::testing::ErrorHasSubstr;
using base::testing::ErrorText;
using base::testing::IsOk;
using base::testing::ScopedEnv;
using base::testing::TempDir;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

TEST(SetupPlanTest, Plans) {
  testing::ScopedHome home;
  TempDir dir;
  std::string npm_dir = dir.Join("o'brien/bin");
  base::testing::WriteFileOrDie(npm_dir + "/npm", "#!/bin/sh\n");
  ::chmod((npm_dir + "/npm").c_str(), 0755);

  auto plan = PlanSetup("install", {});
  ASSERT_TRUE(plan.has_value());
  ASSERT_EQ(plan->size(), 1u);
  EXPECT_EQ((*plan)[0].description, "Install Pi");
  EXPECT_THAT((*plan)[0].command, HasSubstr(" -fsSL '" + std::string(PiInstallScriptURL()) + "') || exit 97; "));
  EXPECT_EQ((*plan)[0].download_failure, "Could not download the Pi installer");
  EXPECT_FALSE((*plan)[0].needs_sudo);

  plan = PlanSetup("update", {npm_dir + "/pi", npm_dir + "/pi", "npm"});
  ASSERT_TRUE(plan.has_value());
  EXPECT_EQ((*plan)[0].description, "Update selected npm Pi installation");
  EXPECT_EQ((*plan)[0].command,
            "'" + dir.Join("o'\\''brien/bin/npm") + "' install -g @earendil-works/pi-coding-agent@latest");

  plan = PlanSetup("install", {"/home/u/.local/bin/pi", "/home/u/.local/bin/pi", "official"});
  ASSERT_TRUE(plan.has_value());
  EXPECT_EQ((*plan)[0].description, "Update selected Pi installation");
  EXPECT_EQ((*plan)[0].command, "PI_CODING_AGENT_DIR='" + home.pi_home() + "' '/home/u/.local/bin/pi' update --self");

  EXPECT_FALSE(PlanSetup("uninstall", {}).has_value());
  EXPECT_FALSE(PlanSetup("update", {"/opt/homebrew/bin/pi", "/opt/homebrew/bin/pi", "homebrew"}).has_value());
  EXPECT_FALSE(PlanSetup("update", {dir.Join("lonely/pi"), dir.Join("lonely/pi"), "npm"}).has_value());
  EXPECT_THAT(std::string(PiInstallScriptURL()), ::testing::StartsWith("https://"));
  EXPECT_THAT(std::string(PiInstallScriptURL()), ::testing::EndsWith("/install.sh"));
}

TEST(SignInTextTest, TwoLinesForATerminal) {
  testing::ScopedHome home;
  std::string text = MUST(TerminalSignInText("/opt/my pi/pi", "openrouter"));
  EXPECT_EQ(text,
            "printf '%s\\n' 'Inside Pi, type /login openrouter. After signing in, return to Tarnwick and use "
            "Refresh.'\nPI_CODING_AGENT_DIR='" +
                home.pi_home() + "' '/opt/my pi/pi' --no-session --provider 'openrouter'");
  EXPECT_THAT(TerminalSignInText("/opt/pi", "anthropic"), ErrorText("pi: unsupported Provider \"anthropic\""));
  std::vector<invokers::AuthenticationProvider> providers = SignInProviders();
  ASSERT_EQ(providers.size(), 2u);
  EXPECT_EQ(providers[0].id, "openai-codex");
  EXPECT_EQ(providers[1].id, "openrouter");
}

class PiChildTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (testing::NodeBinary().empty()) GTEST_SKIP() << base::testing::MissingTool("node is not installed");
  }
  testing::ScopedHome home_;
  TempDir tmp_;
  ScopedEnv tmpdir_{"TMPDIR", tmp_.path().c_str()};
  TempDir fakes_;
};

TEST_F(PiChildTest, AuthenticationProbe) {
  const std::string kProtocol =
      "Pi did not return the required non-secret auth-check protocol. Update the selected Pi installation and retry.";
  const std::string kUnavailable =
      "Pi could not establish credential availability for openrouter. Open Pi to repair its authentication or "
      "configuration, then retry.";
  struct Case {
    std::string auth;   // the scenario's "auth" member
    std::string error;  // empty: no error
    bool signed_in;
  } cases[] = {
      {R"({"stdout":"{\"status\":\"ready\",\"provider\":\"openrouter\",\"authType\":\"api_key\"}\n","code":0})", "",
       true},
      {R"({"stdout":"{\"Status\":\"not_ready\",\"PROVIDER\":\"openrouter\",\"reason\":\"credentials_not_configured\"}","code":1})",
       "", false},
      {R"({"stdout":"{\"status\":\"not_ready\",\"provider\":\"openrouter\",\"reason\":\"credential_not_available\"}","code":1})",
       "", false},
      {R"({"stdout":"{\"status\":\"ready\",\"provider\":\"openrouter\"}","code":1})", kUnavailable, false},
      {R"({"stdout":"{\"status\":\"not_ready\",\"provider\":\"openrouter\",\"reason\":\"invalid_state\"}","code":1})",
       kUnavailable, false},
      {R"({"stdout":"{\"status\":\"ready\",\"provider\":\"openai-codex\"}","code":0})", kProtocol, false},
      {R"({"stdout":"ready\n","code":0})", kProtocol, false},
      {R"({"stdout":"{\"status\":\"ready\",\"provider\":\"openrouter\"}{}","code":0})", kProtocol, false},
      {R"({"repeat":20480,"code":0})", kProtocol, false},
  };
  for (const Case& c : cases) {
    testing::FakePi fake(fakes_, R"({"auth":)" + c.auth + "}");
    base::Result<bool> got = ProbeProviderAuth(base::Context::Background(), fake.path(), "openrouter");
    if (c.error.empty()) {
      ASSERT_THAT(got, IsOk()) << c.auth;
      EXPECT_EQ(*got, c.signed_in) << c.auth;
    } else {
      EXPECT_THAT(got, ErrorText(c.error)) << c.auth;
    }
  }
  testing::FakePi fake(fakes_, "{}");
  EXPECT_THAT(ProbeProviderAuth(base::Context::Background(), fake.path(), "x"),
              ErrorText("pi: unsupported Provider \"x\""));
  EXPECT_THAT(ProbeProviderAuth(base::Context::Background(), fakes_.Join("missing/pi"), "openrouter"),
              ErrorHasSubstr("pi: start authentication check: fork/exec "));
  std::vector<base::json::Value> calls = fake.Invocations();
  EXPECT_TRUE(calls.empty());
}

// The sign-in bridge's records, as the fake plays them after "/tarnwick-sign-in-v1".
std::string Notify(std::string_view envelope) {
  base::json::Value rec = base::json::Value::EmptyObject();
  rec.Set("type", "extension_ui_request");
  rec.Set("id", "n");
  rec.Set("method", "notify");
  rec.Set("message", std::string(envelope));
  return MUST(base::json::Marshal(rec));
}
std::string Input(std::string_view envelope, std::string_view id = "in1") {
  base::json::Value rec = base::json::Value::EmptyObject();
  rec.Set("type", "extension_ui_request");
  rec.Set("id", std::string(id));
  rec.Set("method", "input");
  rec.Set("title", std::string(envelope));
  return MUST(base::json::Marshal(rec));
}
constexpr std::string_view kLoginAck = R"({"id":"login","type":"response","command":"prompt","success":true})";
constexpr std::string_view kSecret =
    R"({"version":1,"request":"r1","kind":"secret","message":"Enter OpenRouter API key","placeholder":"sk-or-..."})";
constexpr std::string_view kComplete = R"({"version":1,"kind":"complete","message":"Signed in.","warning":"w"})";

struct SignIn {
  base::Error error;
  std::vector<std::string> notices;
  std::vector<std::string> prompts;
  std::vector<std::string> checked_keys;
};

class SignInTest : public PiChildTest {
 protected:
  // `login` are the steps after the login prompt; `on` more scenario entries.
  SignIn Run(std::string provider, const std::string& login, const std::string& more = "",
             std::function<base::Result<std::string>(const base::Context&)> answer = nullptr) {
    std::string scenario = R"({"inputLog":")" + input_log_ + R"(","on":{"prompt:login":)" + login + more + "}}";
    testing::FakePi fake(fakes_, scenario);
    SignIn out;
    std::mutex mu;
    invokers::SignInInteraction io;
    io.notify = [&](const invokers::SignInNotice& n) {
      std::lock_guard<std::mutex> l(mu);
      out.notices.push_back(n.message + "|" + n.url + "|" + n.code + "|" + n.warning);
    };
    io.prompt = [&](const base::Context& ctx, const invokers::SignInPrompt& p) -> base::Result<std::string> {
      {
        std::lock_guard<std::mutex> l(mu);
        out.prompts.push_back(p.kind + "|" + p.message + "|" + p.placeholder);
      }
      if (answer) return answer(ctx);
      return std::string("  sk-or-v1-good\n");
    };
    KeyCheck check = [&](const base::Context&, std::string_view key) -> base::Error {
      out.checked_keys.emplace_back(key);
      if (key == "sk-or-v1-bad") return base::Error::New("OpenRouter did not accept that API key.");
      return {};
    };
    out.error = AuthenticateProvider(base::Context::Background(), fake.path(), provider, io, check);
    calls_ = fake.Invocations();
    return out;
  }
  std::vector<std::string> Inputs() {
    std::vector<std::string> out;
    if (!std::filesystem::exists(input_log_)) return out;
    std::istringstream in(base::testing::ReadFileOrDie(input_log_));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    std::filesystem::remove(input_log_);
    return out;
  }
  std::string Steps(std::initializer_list<std::string> steps) {
    std::string out = "[";
    for (const std::string& s : steps) out += (out.size() > 1 ? "," : "") + s;
    return out + "]";
  }

  std::string input_log_ = fakes_.Join("input.jsonl");
  std::vector<base::json::Value> calls_;
};

TEST_F(SignInTest, OpenRouterKeyIsCheckedThenHandedToPi) {
  SignIn s = Run("openrouter", Steps({std::string(kLoginAck), Input(kSecret)}),
                 R"(,"extension_ui_response":[)" + Notify(R"({"version":1,"kind":"dismiss","request":"r1"})") + "," +
                     Notify(kComplete) + "]");
  ASSERT_THAT(s.error, IsOk());
  EXPECT_THAT(s.prompts, ElementsAre("secret|Enter OpenRouter API key|sk-or-..."));
  EXPECT_THAT(s.checked_keys, ElementsAre("sk-or-v1-good"));
  EXPECT_THAT(s.notices, ElementsAre("Checking your OpenRouter key…|||", "Signed in.|||w"));
  std::vector<std::string> inputs = Inputs();
  ASSERT_EQ(inputs.size(), 3u);
  EXPECT_EQ(inputs[0], R"({"id":"commands","type":"get_commands"})");
  EXPECT_EQ(inputs[1], R"({"id":"login","message":"/tarnwick-sign-in-v1","type":"prompt"})");
  EXPECT_EQ(inputs[2], R"({"id":"in1","type":"extension_ui_response","value":"sk-or-v1-good"})");

  ASSERT_EQ(calls_.size(), 1u);
  EXPECT_EQ(calls_[0].Find("env")->Find("TARNWICK_PI_SIGN_IN")->as_string(), R"({"provider":"openrouter"})");
  std::string cwd = calls_[0].Find("cwd")->as_string();
  EXPECT_EQ(cwd.rfind(tmp_.path() + "/tarnwick-pi-signin-", 0), 0u) << cwd;
  EXPECT_FALSE(std::filesystem::exists(cwd));
}

TEST_F(SignInTest, DeviceCodeNotices) {
  SignIn s = Run(
      "openai-codex",
      Steps(
          {std::string(kLoginAck),
           Notify(R"({"version":1,"kind":"notice","message":"Waiting for Pi to complete sign-in…"})"),
           Notify(
               R"({"version":1,"kind":"notice","message":"Open the sign-in page and enter this code.","url":"https://auth.example.com/device","code":"AB-12"})"),
           Notify(R"({"version":1,"kind":"dismiss","request":"nobody"})"), Notify(kComplete)}));
  ASSERT_THAT(s.error, IsOk());
  EXPECT_THAT(s.notices,
              ElementsAre("Waiting for Pi to complete sign-in…|||",
                          "Open the sign-in page and enter this code.|https://auth.example.com/device|AB-12|",
                          "Signed in.|||w"));
  EXPECT_THAT(s.prompts, IsEmpty());
}

TEST_F(SignInTest, Refusals) {
  const std::string kGeneral(kSignInGeneralFailure);
  auto notice = [](std::string_view url, std::string_view code) {
    return Notify(R"({"version":1,"kind":"notice","message":"m","url":")" + std::string(url) + R"(","code":")" +
                  std::string(code) + "\"}");
  };
  struct Case {
    std::string name;
    std::string provider;
    std::string login;
    std::string more;
    std::string error;
  } cases[] = {
      {"failed envelope", "openrouter", Steps({std::string(kLoginAck), Notify(R"({"version":1,"kind":"failed"})")}), "",
       "Pi could not finish signing in. Try again, or select Refresh if you already completed sign-in"},
      {"input during a device sign-in", "openai-codex", Steps({std::string(kLoginAck), Input(kSecret)}), "", kGeneral},
      {"input of another kind", "openrouter",
       Steps({std::string(kLoginAck), Input(R"({"version":1,"request":"r","kind":"text","message":"m"})")}), "",
       kGeneral},
      {"second input while one is pending", "openrouter",
       Steps({std::string(kLoginAck), Input(kSecret), Input(kSecret, "in2")}), "", kGeneral},
      {"URL without code", "openai-codex", Steps({std::string(kLoginAck), notice("https://a.example", "")}), "",
       kGeneral},
      {"URL of another scheme", "openai-codex", Steps({std::string(kLoginAck), notice("http://a.example", "C")}), "",
       kGeneral},
      {"URL with a user name", "openai-codex", Steps({std::string(kLoginAck), notice("https://user@a.example/x", "C")}),
       "", kGeneral},
      {"notice with URL for OpenRouter", "openrouter",
       Steps({std::string(kLoginAck), notice("https://a.example", "C")}), "", kGeneral},
      {"envelope of another version", "openrouter",
       Steps({std::string(kLoginAck), Notify(R"({"version":2,"kind":"complete"})")}), "", kGeneral},
      {"unknown kind", "openrouter", Steps({std::string(kLoginAck), Notify(R"({"version":1,"kind":"party"})")}), "",
       kGeneral},
      {"other method", "openrouter",
       Steps({std::string(kLoginAck), R"({"type":"extension_ui_request","id":"x","method":"confirm"})"}), "", kGeneral},
      {"output ends before completion", "openrouter", Steps({std::string(kLoginAck), R"({"$exit":0})"}), "", kGeneral},
      {"invalid line", "openrouter", Steps({std::string(kLoginAck), R"("not json")"}), "", kGeneral},
      {"command missing", "openrouter", "[]",
       R"(,"get_commands":[{"id":"commands","type":"response","command":"get_commands","success":true,"data":{"commands":[]}}])",
       kGeneral},
  };
  // The user has not answered yet, so a second input finds the first one pending.
  auto unanswered = [](const base::Context& ctx) -> base::Result<std::string> {
    ctx.done().Wait();
    return ctx.Err();
  };
  for (const Case& c : cases) {
    SignIn s = Run(c.provider, c.login, c.more, unanswered);
    EXPECT_THAT(s.error, ErrorText(c.error)) << c.name;
    (void)Inputs();
  }

  // Completed, but Pi then exits with a failure.
  testing::FakePi fake(
      fakes_, R"({"on":{"prompt:login":[)" + std::string(kLoginAck) + "," + Notify(kComplete) + R"(]},"exitCode":1})");
  invokers::SignInInteraction io;
  EXPECT_THAT(AuthenticateProvider(base::Context::Background(), fake.path(), "openrouter", io, nullptr),
              ErrorText("Pi ended before sign-in completed. Select Refresh to check its sign-in state, then retry"));
  EXPECT_THAT(AuthenticateProvider(base::Context::Background(), fake.path(), "anthropic", io, nullptr),
              ErrorText("Pi does not support this provider"));
  EXPECT_THAT(AuthenticateProvider(base::Context::Background(), fakes_.Join("missing/pi"), "openrouter", io, nullptr),
              ErrorText("Pi could not start sign-in. Check the selected installation in Settings"));
}

TEST_F(SignInTest, RejectedOrDismissedKeys) {
  // A rejected key never reaches Pi.
  SignIn bad = Run("openrouter", Steps({std::string(kLoginAck), Input(kSecret)}), "",
                   [](const base::Context&) -> base::Result<std::string> { return std::string("sk-or-v1-bad"); });
  EXPECT_THAT(bad.error, ErrorText("OpenRouter did not accept that API key."));
  for (const std::string& line : Inputs()) EXPECT_THAT(line, ::testing::Not(HasSubstr("sk-or-v1-bad")));

  // The user dismissed the prompt.
  SignIn dismissed =
      Run("openrouter", Steps({std::string(kLoginAck), Input(kSecret)}), "",
          [](const base::Context&) -> base::Result<std::string> { return base::Error::New("dismissed"); });
  EXPECT_THAT(dismissed.error, ErrorText(std::string(kSignInGeneralFailure)));

  // Pi dismisses the prompt itself (its own time-out): the asker is stopped, the sign-in goes on.
  SignIn withdrawn = Run("openrouter",
                         Steps({std::string(kLoginAck), Input(kSecret),
                                Notify(R"({"version":1,"kind":"dismiss","request":"r1"})"), Notify(kComplete)}),
                         "", [](const base::Context& ctx) -> base::Result<std::string> {
                           ctx.done().Wait();
                           return ctx.Err();
                         });
  EXPECT_THAT(withdrawn.error, IsOk());
  EXPECT_THAT(withdrawn.checked_keys, IsEmpty());
}

}  // namespace
}  // namespace platform::pi
