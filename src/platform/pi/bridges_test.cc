#include "platform/pi/bridges.h"
#include "base/testing/missing_tool.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/process/process.h"
#include "base/result.h"
#include "base/testing/matchers.h"
#include "base/testing/temp_dir.h"
#include "platform/pi/pi_test_support.h"

namespace platform::pi {
namespace {

using base::testing::IsOk;
using base::testing::TempDir;
using base::testing::WriteFileOrDie;

class BridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    node_ = testing::NodeBinary();
    if (node_.empty()) GTEST_SKIP() << base::testing::MissingTool("node is not installed");
    WriteFileOrDie(dir_.Join("turn_bridge.mjs"), TurnBridgeScript());
    WriteFileOrDie(dir_.Join("signin_bridge.mjs"), SignInBridgeScript());
    // The package the sign-in bridge imports, resolved from node_modules beside it.
    std::string pkg = dir_.Join("node_modules/@earendil-works/pi-coding-agent");
    WriteFileOrDie(pkg + "/package.json",
                   R"({"name":"@earendil-works/pi-coding-agent","type":"module","main":"index.js"})");
    WriteFileOrDie(pkg + "/index.js", base::testing::ReadFileOrDie(testing::SourceDir() +
                                                                   "/src/platform/pi/testdata/pi_package_stub.mjs"));
  }

  base::process::RunResult Node(std::vector<std::string> args) {
    base::process::Command cmd;
    cmd.path = node_;
    cmd.args = std::move(args);
    cmd.env = {"PATH=/usr/bin:/bin"};
    cmd.stdout_mode = base::process::Stdio::Capture(1 << 20);
    cmd.stderr_mode = base::process::Stdio::Capture(1 << 20);
    return MUST(base::process::Run(base::Context::Background(), std::move(cmd)));
  }

  // What the bridge did under the mock.
  base::json::Value Mock(std::string_view mode, std::string_view config) {
    std::string file = mode == "turn" ? "turn_bridge.mjs" : "signin_bridge.mjs";
    base::process::RunResult r = Node({testing::SourceDir() + "/src/platform/pi/testdata/bridge_mock.mjs",
                                       std::string(mode), dir_.Join(file), std::string(config)});
    EXPECT_TRUE(r.status.success()) << r.stderr_capture.data;
    base::Result<base::json::Value> v = base::json::Parse(r.stdout_capture.data);
    EXPECT_THAT(v, IsOk()) << r.stdout_capture.data << r.stderr_capture.data;
    return v.ok() ? *v : base::json::Value();
  }
  static std::string Text(const base::json::Value& v, std::string_view member) {
    const base::json::Value* m = v.Find(member);
    return m == nullptr ? "<absent>" : MUST(base::json::Marshal(*m));
  }

  std::string node_;
  TempDir dir_;
};

TEST_F(BridgeTest, ModulesParse) {
  for (std::string_view file : {"turn_bridge.mjs", "signin_bridge.mjs"}) {
    base::process::RunResult r = Node({"--check", dir_.Join(file)});
    EXPECT_TRUE(r.status.success()) << file << ": " << r.stderr_capture.data;
  }
}

// The turn settings as the adapter writes them, for session S and server "srv".
constexpr std::string_view kToolTurnEnv =
    R"("env":{"TARNWICK_PI_MCP_URL":"http://127.0.0.1:1/mcp/ab","TARNWICK_PI_TURN":"{\"model\":\"m\",\"provider\":\"openrouter\",\"server\":\"srv\",\"session\":\"S\",\"thinking\":\"high\",\"tools\":true}"})";
constexpr std::string_view kHelperEnv =
    R"("env":{"TARNWICK_PI_TURN":"{\"model\":\"m\",\"provider\":\"openai-codex\",\"server\":\"\",\"session\":\"S\",\"thinking\":\"\",\"tools\":false}"})";

TEST_F(BridgeTest, TurnBridge) {
  const std::string kNotConnected =
      R"({"error":"Tarnwick could not connect its Pi tools. Retry the turn. If it keeps failing, check Pi's configuration in Settings."})";
  const std::string kChanged =
      R"({"error":"Pi changed the selected Provider, model, reasoning, or session; refresh its catalog or start fresh."})";
  struct Case {
    std::string name;
    std::string config;  // members after the env
    std::string preflight;
    std::string request;  // before a model request
    int waited_ms;
  } cases[] = {
      {"tools connect after a few polls",
       R"("model":{"provider":"openrouter","id":"m"},"session":"S","thinking":"high","toolsAfterMs":150)", R"("ok")",
       R"("ok")", 150},
      {"tools never connect: 30 s of polls",
       R"("model":{"provider":"openrouter","id":"m"},"session":"S","thinking":"high")", kNotConnected, R"({"exit":1})",
       30000},
      {"a replacement MCP extension does not count",
       R"("model":{"provider":"openrouter","id":"m"},"session":"S","thinking":"high","toolsAfterMs":0,"toolSource":"/x/mcp.ts")",
       kNotConnected, R"({"exit":1})", 30000},
      {"Pi without MCP registration",
       R"("registerMcp":"missing","model":{"provider":"openrouter","id":"m"},"session":"S","thinking":"high")",
       R"({"error":"Tarnwick's tools need Pi 1.0 or newer. Update Pi in Settings, then retry the turn."})",
       R"({"exit":1})", 0},
      {"Pi refuses the registration",
       R"("registerMcp":"throws","model":{"provider":"openrouter","id":"m"},"session":"S","thinking":"high")",
       R"({"error":"Pi did not accept Tarnwick's tools. Check Pi's extensions and configuration in Settings, then retry the turn."})",
       R"({"exit":1})", 0},
      {"another model",
       R"("model":{"provider":"openrouter","id":"other"},"session":"S","thinking":"high","toolsAfterMs":0)", kChanged,
       R"({"exit":1})", 0},
      {"another reasoning level",
       R"("model":{"provider":"openrouter","id":"m"},"session":"S","thinking":"low","toolsAfterMs":0)", kChanged,
       R"({"exit":1})", 0},
      {"another session",
       R"("model":{"provider":"openrouter","id":"m"},"session":"T","thinking":"high","toolsAfterMs":0)", kChanged,
       R"({"exit":1})", 0},
  };
  for (const Case& c : cases) {
    base::json::Value out = Mock(
        "turn", "{" + std::string(kToolTurnEnv) + "," + c.config + R"(,"actions":["preflight","request","headers"]})");
    EXPECT_EQ(Text(out, "preflight"), c.preflight) << c.name;
    EXPECT_EQ(Text(out, "request"), c.request) << c.name;
    EXPECT_EQ(out.Find("waitedMs")->as_int(), c.waited_ms) << c.name;
    EXPECT_EQ(Text(out, "envURLLeft"), "false") << c.name;
    if (c.request != R"("ok")") {
      EXPECT_THAT(Text(out, "stderr"), ::testing::StartsWith("\"Tarnwick Pi: ")) << c.name;
    }
  }

  base::json::Value ok = Mock(
      "turn",
      "{" + std::string(kToolTurnEnv) +
          R"(,"model":{"provider":"openrouter","id":"m"},"session":"S","thinking":"high","toolsAfterMs":0,"actions":["preflight","headers"]})");
  EXPECT_EQ(Text(ok, "registered"), R"({"name":"srv","cfg":{"url":"http://127.0.0.1:1/mcp/ab","exposure":"direct"}})");
  EXPECT_EQ(Text(ok, "commands"),
            R"({"tarnwick-preflight-v1":"Validate this Tarnwick invocation without a model request"})");
  EXPECT_EQ(Text(ok, "headers"), R"({"x-session-id":"S"})");

  // Without the preflight no request goes out.
  base::json::Value early = Mock(
      "turn",
      "{" + std::string(kToolTurnEnv) +
          R"(,"model":{"provider":"openrouter","id":"m"},"session":"S","thinking":"high","toolsAfterMs":0,"actions":["request"]})");
  EXPECT_EQ(Text(early, "request"), R"({"exit":1})");
  EXPECT_EQ(Text(early, "stderr"), R"("Tarnwick Pi: Tarnwick's Pi preflight did not complete.\n")");
}

TEST_F(BridgeTest, TurnBridgeForAHelper) {
  base::json::Value clean = Mock(
      "turn",
      "{" + std::string(kHelperEnv) +
          R"(,"model":{"provider":"openai-codex","id":"m"},"session":"S","actions":["preflight","request","headers"]})");
  EXPECT_EQ(Text(clean, "preflight"), R"("ok")");
  EXPECT_EQ(Text(clean, "request"), R"("ok")");
  EXPECT_EQ(Text(clean, "registered"), "<absent>");
  EXPECT_EQ(Text(clean, "headers"), "{}");  // only OpenRouter gets the session header

  base::json::Value tools = Mock(
      "turn",
      "{" + std::string(kHelperEnv) +
          R"(,"model":{"provider":"openai-codex","id":"m"},"session":"S","activeTools":["bash"],"actions":["preflight"]})");
  EXPECT_EQ(Text(tools, "preflight"), R"({"error":"Pi enabled tools for a no-tools helper."})");
}

TEST_F(BridgeTest, SignInBridge) {
  constexpr std::string_view kOpenRouter = R"("env":{"TARNWICK_PI_SIGN_IN":"{\"provider\":\"openrouter\"}"})";
  constexpr std::string_view kCodex = R"("env":{"TARNWICK_PI_SIGN_IN":"{\"provider\":\"openai-codex\"}"})";
  const std::string kFailed = R"([{"version":1,"kind":"failed"}])";

  base::json::Value key = Mock(
      "signin",
      "{" + std::string(kOpenRouter) +
          R"(,"inputAnswer":"sk-or-v1-k","login":[{"prompt":{"type":"secret","message":"Enter OpenRouter API key"}}],"actions":["signin","request"]})");
  EXPECT_EQ(Text(key, "login"), R"({"provider":"openrouter","type":"api_key"})");
  EXPECT_EQ(Text(key, "runtime"), R"({"allowModelNetwork":false})");
  EXPECT_EQ(Text(key, "answers"), R"(["sk-or-v1-k"])");
  EXPECT_EQ(Text(key, "refresh"), R"({"providers":["openrouter"],"allowNetwork":true})");
  EXPECT_EQ(Text(key, "commands"), R"({"tarnwick-sign-in-v1":"Complete the selected provider's Pi login"})");
  EXPECT_EQ(Text(key, "request"), R"({"exit":1})");  // a sign-in never spends model tokens
  const base::json::Value& n = *key.Find("notices");
  ASSERT_EQ(n.as_array().size(), 4u) << Text(key, "notices");
  const base::json::Value& input = *n.as_array()[0].Find("input");
  std::string request = input.Find("request")->as_string();
  EXPECT_EQ(request.size(), 36u);
  EXPECT_EQ(Text(input, "kind"), R"("secret")");
  EXPECT_EQ(Text(input, "version"), "1");
  EXPECT_EQ(MUST(base::json::Marshal(n.as_array()[1])),
            R"({"version":1,"kind":"dismiss","request":")" + request + "\"}");
  EXPECT_EQ(MUST(base::json::Marshal(n.as_array()[2])),
            R"({"version":1,"kind":"notice","message":"Signed in. Loading models…"})");
  EXPECT_EQ(MUST(base::json::Marshal(n.as_array()[3])),
            R"({"version":1,"kind":"complete","message":"Signed in.","warning":""})");

  base::json::Value stale = Mock(
      "signin",
      "{" + std::string(kOpenRouter) +
          R"(,"inputAnswer":"sk-or-v1-k","refreshErrors":true,"login":[{"prompt":{"type":"secret","message":"m"}}],"actions":["signin"]})");
  EXPECT_THAT(
      Text(stale, "notices"),
      ::testing::HasSubstr(
          R"("warning":"Pi couldn’t download the latest model list, so the newest models may be missing for now.")"));

  base::json::Value device = Mock("signin", "{" + std::string(kCodex) + R"j(,"login":[
      {"prompt":{"type":"select","message":"Select","options":[{"id":"browser","label":"Browser login (default)"},{"id":"device_code","label":"Device code login (headless)"}]}},
      {"notify":{"type":"progress","message":"Starting"}},
      {"notify":{"type":"device_code","userCode":"AB-12","verificationUri":"https://auth.example.com/codex/device"}}],"actions":["signin"]})j");
  EXPECT_EQ(Text(device, "answers"), R"(["device_code"])");
  EXPECT_EQ(Text(device, "login"), R"({"provider":"openai-codex","type":"oauth"})");
  EXPECT_THAT(
      Text(device, "notices"),
      ::testing::HasSubstr(
          R"({"version":1,"kind":"notice","message":"Waiting for Pi to complete sign-in…"},{"version":1,"kind":"notice","message":"Open the sign-in page and enter this code.","url":"https://auth.example.com/codex/device","code":"AB-12"})"));

  struct Case {
    std::string name;
    std::string config;
  } failures[] = {
      {"browser callback", std::string(kCodex) + R"(,"login":[{"notify":{"type":"auth_url","url":"https://x"}}])"},
      {"device code for OpenRouter",
       std::string(kOpenRouter) +
           R"(,"login":[{"notify":{"type":"device_code","userCode":"A","verificationUri":"https://x"}}])"},
      {"unsupported provider", R"("env":{"TARNWICK_PI_SIGN_IN":"{\"provider\":\"anthropic\"}"})"},
      {"secret prompt for the device sign-in",
       std::string(kCodex) + R"(,"login":[{"prompt":{"type":"secret","message":"m"}}])"},
      {"login error that quotes the key",
       std::string(kOpenRouter) + R"(,"login":[{"throw":"bad key sk-or-v1-secret"}])"},
  };
  for (const Case& c : failures) {
    base::json::Value out = Mock("signin", "{" + c.config + R"(,"actions":["signin"]})");
    EXPECT_EQ(Text(out, "notices"), kFailed) << c.name;
  }
  // No answer to the key prompt: dismissed, then failed.
  base::json::Value unanswered =
      Mock("signin", "{" + std::string(kOpenRouter) +
                         R"(,"login":[{"prompt":{"type":"secret","message":"m"}}],"actions":["signin"]})");
  const base::json::Array& u = unanswered.Find("notices")->as_array();
  ASSERT_EQ(u.size(), 3u);
  EXPECT_EQ(Text(u[1], "kind"), R"("dismiss")");
  EXPECT_EQ(MUST(base::json::Marshal(u[2])), R"({"version":1,"kind":"failed"})");
}

}  // namespace
}  // namespace platform::pi
