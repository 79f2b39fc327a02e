#include "platform/pi/invoker.h"
#include "base/testing/missing_tool.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include "base/result.h"
#include "base/testing/fake_clock.h"
#include "base/testing/matchers.h"
#include "base/testing/temp_dir.h"
#include "platform/invokers/errors.h"
#include "platform/pi/pi_test_support.h"
#include "platform/pi/turn_files.h"

namespace platform::pi {
namespace {

using namespace std::chrono_literals;
using base::testing::ErrorHasSubstr;
using base::testing::ErrorIs;
using base::testing::ErrorText;
using base::testing::IsOk;
using base::testing::ScopedEnv;
using base::testing::TempDir;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

constexpr std::string_view kURL = "http://127.0.0.1:4711/mcp/00112233445566778899aabbccddeeff";

const std::string_view kToolTurn = testing::kToolTurnSteps;
const std::string_view kSettled = testing::kReplySteps;

std::string Scenario(std::string_view steps, std::string_view extra = "") {
  return testing::TurnScenario(steps, extra);
}

class InvokerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (testing::NodeBinary().empty()) GTEST_SKIP() << base::testing::MissingTool("node is not installed");
  }

  invokers::Request Request(std::string_view role = "agent") {
    invokers::Request req;
    req.provider = "openrouter";
    req.role = std::string(role);
    req.model = "fake/model";
    req.prompt = "list the agents";
    req.system_prompt = "You are Main.";
    req.working_dir = work_.path();
    req.mcp_url = std::string(kURL);
    req.raw_stdout_limit = 1 << 20;
    return req;
  }

  std::shared_ptr<Invoker> Adapter(const testing::FakePi& fake) {
    auto inv = New([] { return base::Duration(0); });
    inv->bin = fake.path();
    inv->clock = &clock_;
    return inv;
  }

  struct Turn {
    invokers::Response response;
    base::Error error;
    std::vector<invokers::StreamChunk> chunks;
  };
  Turn Run(const testing::FakePi& fake, const invokers::Request& req,
           const base::Context& ctx = base::Context::Background()) {
    Turn t;
    invokers::Outcome out =
        Adapter(fake)->InvokeStream(ctx, req, [&](const invokers::StreamChunk& c) { t.chunks.push_back(c); });
    t.response = std::move(out.response);
    t.error = std::move(out.error);
    return t;
  }
  std::vector<std::string> Inputs(const std::string& log) {
    std::vector<std::string> out;
    std::istringstream in(base::testing::ReadFileOrDie(log));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  bool NoTurnFolders() {
    for (const auto& e : std::filesystem::directory_iterator(tmp_.path())) {
      if (e.path().filename().string().starts_with("tarnwick-pi-turn-")) return false;
    }
    return true;
  }

  testing::ScopedHome home_;
  TempDir tmp_;
  ScopedEnv tmpdir_{"TMPDIR", tmp_.path().c_str()};
  TempDir work_;
  TempDir fakes_;
  base::FakeClock clock_;
};

TEST_F(InvokerTest, ToolTurnEndToEnd) {
  std::string input_log = fakes_.Join("input.jsonl");
  testing::FakePi fake(fakes_,
                       Scenario(kToolTurn, R"("stderr":"connecting to ${MCP_URL}\n","inputLog":")" + input_log + "\""));
  Turn t = Run(fake, Request());
  ASSERT_THAT(t.error, IsOk());

  const invokers::Response& r = t.response;
  EXPECT_EQ(r.text, "Done: main");
  EXPECT_TRUE(IsUUID(r.session_id));
  ASSERT_EQ(r.tool_calls.size(), 1u);
  EXPECT_EQ(r.tool_calls[0].name, "mcp__tarnwick__list_agents");
  EXPECT_EQ(r.tool_calls[0].output, "main");
  EXPECT_EQ(r.usage.input_tokens, 30);
  EXPECT_EQ(r.usage.output_tokens, 7);
  EXPECT_EQ(r.usage.context_window, 32000);
  EXPECT_DOUBLE_EQ(r.cost_usd, 0.003);
  EXPECT_EQ(r.raw_stderr, "connecting to [turn-scoped MCP URL]");
  // The raw output holds the turn, not the checks before it.
  EXPECT_THAT(r.raw_stdout, HasSubstr("agent_settled"));
  EXPECT_THAT(r.raw_stdout, Not(HasSubstr("get_commands")));

  std::vector<std::string> kinds;
  for (const auto& c : t.chunks) kinds.push_back(c.kind);
  // The session comes first, once Pi has taken the prompt into it.
  EXPECT_THAT(kinds, ElementsAre("session", "text", "usage", "tool_use", "tool_result", "text", "usage"));
  EXPECT_EQ(t.chunks[0].text, r.session_id);
  EXPECT_TRUE(t.chunks[1].message_start);
  EXPECT_GT(t.chunks[1].ts, 0);

  // What went to Pi, in order, keys sorted.
  std::vector<std::string> inputs = Inputs(input_log);
  ASSERT_EQ(inputs.size(), 4u);
  EXPECT_EQ(inputs[0], R"({"id":"commands","type":"get_commands"})");
  EXPECT_EQ(inputs[1], R"({"id":"state","type":"get_state"})");
  EXPECT_EQ(inputs[2], R"({"id":"preflight","message":"/tarnwick-preflight-v1","type":"prompt"})");
  EXPECT_EQ(inputs[3], R"({"id":"turn","message":"list the agents","type":"prompt"})");

  std::vector<base::json::Value> calls = fake.Invocations();
  ASSERT_EQ(calls.size(), 1u);  // no legacy package: no removal child
  EXPECT_EQ(calls[0].Find("cwd")->as_string(), work_.path());
  EXPECT_EQ(calls[0].Find("env")->Find("TARNWICK_PI_MCP_URL")->as_string(), kURL);
  EXPECT_TRUE(NoTurnFolders());
}

TEST_F(InvokerTest, HelperTurnAndPromptsThatLookLikeCommands) {
  std::string input_log = fakes_.Join("input.jsonl");
  testing::FakePi fake(fakes_, Scenario(kSettled, R"("inputLog":")" + input_log + "\""));
  invokers::Request req = Request("entity");
  req.prompt = "/help";
  req.session_id = "11111111-2222-4333-8444-555555555555";
  Turn t = Run(fake, req);
  ASSERT_THAT(t.error, IsOk());
  EXPECT_EQ(t.response.text, "ok");
  EXPECT_EQ(t.response.session_id, "");  // a helper keeps no session
  for (const auto& c : t.chunks) EXPECT_NE(c.kind, invokers::kChunkSession);
  EXPECT_EQ(Inputs(input_log).back(), R"({"id":"turn","message":"\n/help","type":"prompt"})");
  base::json::Value call = fake.Invocations().at(0);
  EXPECT_EQ(call.Find("env")->Find("TARNWICK_PI_MCP_URL"), nullptr);
}

TEST_F(InvokerTest, RecordsWithOtherLetterCaseAndUnknownKeys) {
  testing::FakePi fake(fakes_, R"({"on":{
    "get_commands":[{"ID":"commands","TYPE":"response","Command":"get_commands","SUCCESS":true,"extra":[1],"DATA":{"COMMANDS":[{"NAME":"tarnwick-preflight-v1","SOURCE":"extension","SOURCEINFO":{"PATH":"${EXT}"}}]}}],
    "get_state":[{"type":"queue_update","whatever":{}},{"Id":"state","Type":"response","command":"get_state","success":true,"Data":{"SESSIONID":"${SESSION}","ThinkingLevel":"off","MODEL":{"Provider":"${PROVIDER}","Id":"${MODEL}","CONTEXTWINDOW":99}}}],
    "prompt:turn":[{"Type":"response","ID":"turn","COMMAND":"prompt","Success":true},
      {"TYPE":"message_start","MESSAGE":{"ROLE":"assistant"}},
      {"TYPE":"message_end","MESSAGE":{"ROLE":"assistant","CONTENT":[{"TYPE":"text","TEXT":"fine"}],"STOPREASON":"stop"}},
      {"type":"agent_settled","aborted":false}]}})");
  Turn t = Run(fake, Request());
  ASSERT_THAT(t.error, IsOk());
  EXPECT_EQ(t.response.text, "fine");
  EXPECT_EQ(t.response.usage.context_window, 99);
}

TEST_F(InvokerTest, ProtocolFailures) {
  struct Case {
    std::string name;
    std::string scenario;
    std::string error;
  } cases[] = {
      {"preflight refused by the bridge",
       R"({"on":{"prompt:preflight":[{"type":"extension_error","extensionPath":"command:tarnwick-preflight-v1","error":"Tarnwick could not connect its Pi tools."}]}})",
       "invokers/pi: pi: Tarnwick could not connect its Pi tools. (stderr: )"},
      {"another extension failed",
       R"({"on":{"prompt:preflight":[{"type":"extension_error","extensionPath":"/x/other.ts","error":"boom"}]}})",
       "invokers/pi: pi: an extension failed; repair the selected Pi configuration (stderr: )"},
      {"bridge not loaded",
       R"({"on":{"get_commands":[{"id":"commands","type":"response","command":"get_commands","success":true,"data":{"commands":[{"name":"tarnwick-preflight-v1","source":"extension","sourceInfo":{"path":"/elsewhere/turn_bridge.mjs"}}]}}]}})",
       "invokers/pi: Pi could not load Tarnwick's turn extension. Update the selected Pi installation (tested with "
       "1.0.0) and retry. (stderr: )"},
      {"state of another session",
       R"({"on":{"get_state":[{"id":"state","type":"response","command":"get_state","success":true,"data":{"sessionId":"x","model":{"provider":"${PROVIDER}","id":"${MODEL}"}}}]}})",
       "invokers/pi: Pi did not retain the selected Provider, model, reasoning, or session; refresh its catalog or "
       "start fresh. (stderr: )"},
      {"mismatched response",
       R"({"on":{"get_state":[{"id":"other","type":"response","command":"get_state","success":true}]}})",
       "invokers/pi: pi: mismatched RPC response (stderr: )"},
      {"failed command",
       R"({"on":{"get_state":[{"id":"state","type":"response","command":"get_state","error":"boom"}]}})",
       "invokers/pi: pi: get_state: boom (stderr: )"},
      {"unexpected turn response", Scenario(R"([{"id":"turn","type":"response","command":"steer","success":true}])"),
       "invokers/pi: pi: unexpected turn response (stderr: )"},
      {"settled first", Scenario(R"([{"type":"agent_settled"}])"),
       "invokers/pi: pi: settled without accepting the prompt (stderr: )"},
      {"result for an unknown tool",
       Scenario(
           R"([{"id":"turn","type":"response","command":"prompt","success":true},{"type":"tool_execution_end","toolCallId":"ghost"}])"),
       "invokers/pi: pi: result for unknown tool \"ghost\" (stderr: )"},
      {"blank line", Scenario(R"([""])"),
       "invokers/pi: pi: invalid JSONL record: unexpected end of JSON input (stderr: )"},
      {"stream ends", Scenario(R"([{"$stderr":"crashed\n"},{"$exit":3}])"),
       "invokers/pi: pi: stream ended before the invocation completed (stderr: crashed)"},
      {"trailing garbage", Scenario(kSettled, R"("atEnd":["not json"])"),
       "invokers/pi: pi: invalid trailing JSONL: invalid character 'o' in literal null (expecting 'u') (stderr: )"},
      {"failure at shutdown", Scenario(kSettled, R"("atEnd":[{"type":"extension_error","error":"late"}])"),
       "invokers/pi: pi: failed during invocation shutdown (stderr: )"},
      {"exit status after a clean turn", Scenario(kSettled, R"("exitCode":3)"),
       "invokers/pi: exit status 3 (stderr: )"},
      {"extension error on standard error", Scenario(kSettled, R"("stderr":"Extension error (x.ts): oops\n")"),
       "pi: an extension failed; inspect the invocation diagnostics and repair the selected Pi configuration"},
  };
  for (const Case& c : cases) {
    testing::FakePi fake(fakes_, c.scenario);
    Turn t = Run(fake, Request());
    EXPECT_THAT(t.error, ErrorText(c.error)) << c.name;
  }
  EXPECT_TRUE(NoTurnFolders());
}

TEST_F(InvokerTest, InteractiveExtensionRequestsAreCancelled) {
  std::string input_log = fakes_.Join("input.jsonl");
  testing::FakePi fake(
      fakes_,
      // Pi outlives the SIGTERM for a moment, so it surely reads the cancellation.
      Scenario(R"([{"$ignoreTerm":true},{"id":"turn","type":"response","command":"prompt","success":true},
                   {"type":"extension_ui_request","id":"n1","method":"notify","message":"hello"},
                   {"type":"extension_ui_request","id":"q1","method":"select","title":"Pick","options":["a"]},
                   {"$hang":true}])",
               R"("inputLog":")" + input_log + "\""));
  Turn t = Run(fake, Request());
  EXPECT_THAT(t.error, ErrorHasSubstr("Pi requires interactive input from an extension; complete its setup in Pi, "
                                      "then retry in Tarnwick."));
  EXPECT_EQ(Inputs(input_log).back(), R"({"cancelled":true,"id":"q1","type":"extension_ui_response"})");
}

TEST_F(InvokerTest, SignInFailuresBecomeAuthenticationErrors) {
  struct Case {
    std::string steps;
    std::string error;
  } cases[] = {
      {R"([{"id":"turn","type":"response","command":"prompt","success":false,"error":"401 Unauthorized"}])",
       "invokers/pi: pi: prompt rejected: 401 Unauthorized (stderr: )"},
      {R"([{"id":"turn","type":"response","command":"prompt","success":true},
           {"type":"message_start","message":{"role":"assistant","content":[]}},
           {"type":"message_end","message":{"role":"assistant","content":[],"stopReason":"error","errorMessage":"No API key found for openrouter"}},
           {"type":"agent_settled"}])",
       "invokers/pi: No API key found for openrouter (pi: terminal provider failure)"},
  };
  for (const Case& c : cases) {
    testing::FakePi fake(fakes_, Scenario(c.steps));
    Turn t = Run(fake, Request());
    EXPECT_THAT(t.error, ErrorText(c.error));
    EXPECT_EQ(invokers::AuthErrorProvider(t.error), "openrouter") << c.error;
  }
  // A provider failure that is no sign-in problem stays as it is.
  testing::FakePi other(fakes_, Scenario(R"([{"id":"turn","type":"response","command":"prompt","success":true},
           {"type":"message_start","message":{"role":"assistant","content":[]}},
           {"type":"message_end","message":{"role":"assistant","content":[],"stopReason":"error"}},
           {"type":"agent_settled"}])"));
  Turn t = Run(other, Request());
  EXPECT_THAT(t.error, ErrorText("invokers/pi: Pi request error (pi: terminal provider failure)"));
  EXPECT_FALSE(invokers::IsAuthError(t.error));
}

TEST(ProviderErrorTest, SignInRule) {
  struct Case {
    std::string message;
    bool signin;
  } cases[] = {
      {"401: unauthorized", true},
      {"  401 Unauthorized", true},
      {"4011 nope", false},
      {"No API key found for openai-codex", true},
      {"Your access token has expired; sign in again", true},
      {"x: your authentication token has expired", true},
      {"  OAuth refresh failed for openai-codex: Token refresh failed (400): INVALID_GRANT  ", true},
      {"oauth refresh failed for openai-codex: token refresh failed (401)", true},
      {"oauth refresh failed for openai-codex: token refresh failed (500): server error", false},
      {"oauth refresh failed for x: invalid_grant", false},
      {"rate limited", false},
  };
  for (const Case& c : cases) {
    base::Error err = ProviderError("openai-codex", c.message, base::Error::New("cause"));
    EXPECT_EQ(base::As<invokers::AuthenticationError>(err) != nullptr, c.signin) << c.message;
    EXPECT_EQ(err.Message(), "cause");
  }
}

TEST_F(InvokerTest, ResumedSessionThatPiNoLongerHas) {
  testing::FakePi fake(fakes_, R"({"atStart":[{"$stderr":"No session found matching '${SESSION}'\n"},{"$exit":1}]})");
  invokers::Request req = Request();
  // A session this conversation made earlier with the same executable.
  PreparedTurn made = MUST(PrepareTurn(fake.path(), req));
  ASSERT_THAT(RemoveAll(made.folder), IsOk());
  req.session_id = made.session_id;

  Turn t = Run(fake, req);
  const auto* missing = base::As<invokers::SessionMissingError>(t.error);
  ASSERT_NE(missing, nullptr) << t.error.Message();
  EXPECT_EQ(missing->session_id(), made.session_id);
  EXPECT_THAT(t.error, ErrorText("pi: No session found matching '" + made.session_id + "'"));
  std::vector<base::json::Value> calls = fake.Invocations();
  std::vector<std::string> argv;
  for (const base::json::Value& a : calls.at(0).Find("argv")->as_array()) argv.push_back(a.as_string());
  EXPECT_THAT(argv, ::testing::Contains("--session"));
  EXPECT_THAT(argv, ::testing::Contains(made.session_id));

  // The same text after Pi wrote something is an ordinary failure.
  fake.SetScenario(
      R"({"atStart":[{"type":"notice"},{"$stderr":"No session found matching '${SESSION}'\n"},{"$exit":1}]})");
  Turn late = Run(fake, req);
  EXPECT_EQ(base::As<invokers::SessionMissingError>(late.error), nullptr);
  EXPECT_THAT(late.error, ErrorHasSubstr("pi: stream ended before the invocation completed"));
}

TEST_F(InvokerTest, StandardErrorKeepsItsTailWithoutTheURL) {
  // The URL repeated over 200 KiB, so the cut falls inside its replacements: no piece of the
  // URL may survive.
  testing::FakePi fake(
      fakes_, Scenario(kSettled, R"("atStart":[{"$stderrRepeat":["${MCP_URL} ",4000]},{"$stderr":"last line\n"}])"));
  Turn t = Run(fake, Request());
  ASSERT_THAT(t.error, IsOk());
  const std::string& err = t.response.raw_stderr;
  EXPECT_THAT(err, StartsWith("[truncated] "));
  EXPECT_LE(err.size(), (64u << 10) + 12);
  EXPECT_THAT(err, HasSubstr("last line"));
  EXPECT_THAT(err, Not(HasSubstr("127.0.0.1")));
  EXPECT_THAT(err, Not(HasSubstr("aabbccddeeff")));
}

TEST_F(InvokerTest, TimeOutWinsOverTheBrokenStream) {
  std::string marker = fakes_.Join("hanging");
  testing::FakePi fake(fakes_,
                       Scenario(R"([{"id":"turn","type":"response","command":"prompt","success":true},{"$hang":true}])",
                                R"("hangMarker":")" + marker + "\""));
  invokers::Request req = Request();
  req.timeout = 5s;
  auto done = std::async(std::launch::async, [&] { return Run(fake, req); });
  while (!std::filesystem::exists(marker)) std::this_thread::sleep_for(10ms);
  clock_.Advance(5s);
  Turn t = done.get();
  EXPECT_THAT(t.error, ErrorIs(&base::kErrDeadlineExceeded));
  EXPECT_THAT(t.error, ErrorHasSubstr("invokers/pi: timed out after 5s: context deadline exceeded"));
  EXPECT_TRUE(NoTurnFolders());
}

TEST_F(InvokerTest, CancelStopsAChildThatIgnoresSIGTERM) {
  testing::FakePi fake(fakes_, Scenario(R"([{"id":"turn","type":"response","command":"prompt","success":true},
    {"$ignoreTerm":true},
    {"type":"message_start","message":{"role":"assistant","content":[]}},
    {"type":"message_update","assistantMessageEvent":{"type":"text_delta","delta":"partial"}},
    {"$hang":true}])"));
  auto [ctx, cancel_turn] = base::WithCancel(base::Context::Background());
  base::CancelFunc cancel = cancel_turn;
  auto inv = Adapter(fake);
  std::vector<std::string> texts;
  auto started = std::chrono::steady_clock::now();
  invokers::Outcome out = inv->InvokeStream(ctx, Request(), [&](const invokers::StreamChunk& c) {
    if (c.kind != invokers::kChunkText) return;
    texts.push_back(c.text);
    cancel();
  });
  auto took = std::chrono::steady_clock::now() - started;
  EXPECT_THAT(out.error, ErrorIs(&base::kErrCanceled));
  EXPECT_EQ(out.response.text, "partial");  // the partial response comes back with the error
  EXPECT_THAT(texts, ElementsAre("partial"));
  EXPECT_LT(took, 10s);
}

TEST_F(InvokerTest, APiThatLingersAfterItsOutputIsStoppedWithItsGroup) {
  const std::string job = fakes_.Join("job.pid");
  const std::string hanging = fakes_.Join("hanging");
  const std::string marker = R"("hangMarker":")" + hanging + "\"";
  const std::string job_step = R"({"$groupJob":")" + job + "\"}";
  const std::string reply(kSettled.substr(1, kSettled.size() - 2));  // the steps without [ ]
  struct Case {
    std::string name;
    std::string scenario;
    bool completes;
  };
  const Case cases[] = {
      {"the reply, then Pi stays", Scenario(kSettled, marker + R"(,"atEnd":[{"$hang":true}])"), true},
      {"standard output closed mid-turn, then Pi stays",
       Scenario(R"([{"id":"turn","type":"response","command":"prompt","success":true},{"$closeStdout":true},)"
                R"({"$hang":true}])",
                marker),
       false},
      {"a job left in its group, then a normal exit", Scenario("[" + job_step + "," + reply + "]"), true},
      {"a job left in its group, the reply, then Pi stays",
       Scenario("[" + job_step + "," + reply + "]", marker + R"(,"atEnd":[{"$hang":true}])"), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(job);
    std::filesystem::remove(hanging);
    testing::FakePi fake(fakes_, c.scenario);
    auto done = std::async(std::launch::async, [&] { return Run(fake, Request()); });
    // Time runs on once Pi's output is over, it only lingers, and its exit grace is armed.
    base::Duration lingered{0};
    for (int i = 0; i < 3000 && done.wait_for(10ms) != std::future_status::ready; ++i) {
      if (!std::filesystem::exists(hanging) || clock_.PendingTimers() == 0) continue;
      clock_.Advance(100ms);
      lingered += 100ms;
    }
    ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
    Turn t = done.get();
    EXPECT_LE(lingered, 8s) << "the turn was held past its output";
    if (c.completes) {
      EXPECT_THAT(t.error, IsOk());
      EXPECT_EQ(t.response.text, "ok");
    } else {
      EXPECT_THAT(t.error, ErrorHasSubstr("pi: stream ended before the invocation completed"));
    }
    if (!std::filesystem::exists(job)) continue;
    // The SIGKILL for what shrugged off the SIGTERM comes 2 s later.
    clock_.Advance(2s);
    pid_t pid = std::stoi(base::testing::ReadFileOrDie(job));
    bool gone = false;
    for (int i = 0; i < 200 && !gone; ++i) {
      std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
      std::string line;
      gone = !std::getline(stat, line) || line.find(") Z ") != std::string::npos;
      if (!gone) std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(gone) << "the job " << pid << " outlived its turn";
    if (!gone) ::kill(pid, SIGKILL);
  }
}

TEST_F(InvokerTest, StartFailure) {
  testing::FakePi fake(fakes_, "{}");
  auto inv = Adapter(fake);
  inv->bin = fakes_.Join("no/such/pi");
  invokers::Outcome out = inv->Invoke(base::Context::Background(), Request("entity"));
  EXPECT_THAT(out.error, ErrorHasSubstr("pi: start selected installation: fork/exec "));
  EXPECT_TRUE(NoTurnFolders());
}

TEST(InvokerBasicsTest, IdentityAndPinning) {
  auto inv = New(nullptr);
  EXPECT_EQ(inv->Name(), "pi");
  EXPECT_TRUE(inv->SupportsAgentRole());
  EXPECT_EQ(inv->bin, "pi");
  inv->auth_http_client = KeyCheckClient{.timeout = 3s};
  auto pinned = std::dynamic_pointer_cast<Invoker>(inv->WithExecutable("/opt/pi/bin/pi"));
  ASSERT_NE(pinned, nullptr);
  EXPECT_EQ(pinned->bin, "/opt/pi/bin/pi");
  EXPECT_EQ(pinned->auth_http_client->timeout, 3s);
  EXPECT_EQ(inv->bin, "pi");
  std::shared_ptr<invokers::Invoker> base = inv;
  EXPECT_NE(invokers::Offers<invokers::ModelQuerier>(base), nullptr);
  EXPECT_NE(invokers::Offers<invokers::ProviderAuthenticator>(base), nullptr);
  EXPECT_EQ(invokers::Offers<invokers::BinaryLocator>(base), nullptr);
  EXPECT_EQ(invokers::Offers<invokers::SignInCommander>(base), nullptr);
  EXPECT_EQ(invokers::Offers<invokers::ExecutableRetirer>(base), nullptr);
}

}  // namespace
}  // namespace platform::pi
