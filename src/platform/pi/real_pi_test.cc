// The pinned real pi (tools/npm) against loopback peers in this process: a scripted
// OpenAI-compatible model server and a key endpoint. Every byte must stay on the machine, so
// the tests run inside a loopback-only network namespace: the outer test re-runs this binary
// under `unshare -n` for the RealPiInNamespace tests, which skip anywhere else. A tool-using
// turn through the bridge runs against the real tool host in the host's own tests.

#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/process/process.h"
#include "base/result.h"
#include "base/testing/matchers.h"
#include "base/testing/missing_tool.h"
#include "base/testing/temp_dir.h"
#include "platform/http/server.h"
#include "platform/invokers/errors.h"
#include "platform/pi/invoker.h"
#include "platform/pi/keycheck.h"
#include "platform/pi/pi_test_support.h"
#include "platform/pi/testing/real_pi.h"
#include "platform/pi/turn_files.h"
#include "platform/tlscert/selfsigned.h"

namespace platform::pi {
namespace {

using namespace std::chrono_literals;
using base::testing::IsOk;
using base::testing::TempDir;
using ::testing::Contains;
using ::testing::HasSubstr;

constexpr char kNamespaceVar[] = "TW_PI_LOOPBACK_NETNS";

bool InNamespace() {
  const char* v = std::getenv(kNamespaceVar);
  return v != nullptr && std::string_view(v) == "1";
}

TEST(RealPiTest, RunsInALoopbackOnlyNamespace) {
  if (InNamespace()) GTEST_SKIP() << "already inside the namespace";
  if (testing::RealPiScript().empty() || testing::Node22Binary().empty()) {
    GTEST_SKIP() << base::testing::MissingTool("the pinned pi or Node 22 is missing from tools/npm (run npm ci there)");
  }
  base::process::Command probe;
  probe.path = "/usr/bin/unshare";
  probe.args = {"-n", "true"};
  probe.stderr_mode = base::process::Stdio::Capture(4096);
  base::Result<base::process::RunResult> can = base::process::Run(base::Context::Background(), probe);
  if (!can.ok() || !can->status.success()) {
    GTEST_SKIP() << base::testing::MissingTool(
        "unshare -n is not permitted here (" +
        (can.ok() ? can->status.String() + ": " + can->stderr_capture.data : can.error().Message()) +
        "); the real-pi tests need a loopback-only network namespace");
  }
  char self[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", self, sizeof(self) - 1);
  ASSERT_GT(n, 0);
  self[n] = '\0';
  base::process::Command cmd;
  cmd.path = "/usr/bin/unshare";
  cmd.args = {"-n", "sh", "-c", "ip link set lo up && exec \"$0\" --gtest_filter='RealPiInNamespace.*'", self};
  cmd.env = base::process::CurrentEnviron();
  cmd.env.push_back(std::string(kNamespaceVar) + "=1");
  cmd.stdout_mode = base::process::Stdio::Capture(4 << 20);
  cmd.stderr_mode = base::process::Stdio::Capture(4 << 20);
  base::process::RunResult r = MUST(base::process::Run(base::Context::Background(), std::move(cmd)));
  EXPECT_TRUE(r.status.success()) << r.stdout_capture.data << r.stderr_capture.data;
  EXPECT_THAT(r.stdout_capture.data, HasSubstr("[  PASSED  ]"));
  EXPECT_THAT(r.stdout_capture.data, ::testing::Not(HasSubstr("SKIPPED")));
}

class RealPiInNamespace : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!InNamespace()) GTEST_SKIP() << "runs only inside the loopback namespace (RealPiTest starts it)";
    // Pi finds Node 22 first, keeps to its test home and stays quiet.
    pi_ = testing::WriteRealPiWrapper(bin_.path(), user_home_.path());
    adapter_ = New(nullptr);
    adapter_->bin = pi_;
  }
  invokers::Request Turn(std::string_view role) {
    invokers::Request req;
    req.provider = "openrouter";
    req.model = "fake-model";
    req.role = std::string(role);
    req.prompt = "Which agents are there?";
    req.system_prompt = "You are a test agent.";
    req.working_dir = work_.path();
    req.raw_stdout_limit = 1 << 20;
    req.timeout = 60s;
    return req;
  }

  testing::ScopedHome home_;
  TempDir user_home_;
  TempDir bin_;
  TempDir work_;
  std::string pi_;
  std::shared_ptr<Invoker> adapter_;
};

TEST_F(RealPiInNamespace, VersionModelsAndAuthCheck) {
  EXPECT_EQ(MUST(adapter_->InspectVersion(base::Context::Background(), pi_)), "1.6.0");
  // An empty home is never signed in.
  for (std::string provider : {"openai-codex", "openrouter"}) {
    base::Result<bool> ready = adapter_->ProbeProviderAuthentication(base::Context::Background(), pi_, provider);
    ASSERT_THAT(ready, IsOk()) << provider;
    EXPECT_FALSE(*ready) << provider;
  }
  auto model = MUST(testing::ScriptedChatModel::Start());
  testing::UseScriptedModel(home_.pi_home(), model->port());
  std::vector<invokers::ModelOffering> offerings = MUST(adapter_->QueryModels(base::Context::Background(), pi_));
  bool found = false;
  for (const invokers::ModelOffering& o : offerings) {
    EXPECT_EQ(o.provider, "openrouter");
    if (o.id == "fake-model") {
      found = true;
      EXPECT_EQ(o.label, "Fake Model");
      EXPECT_EQ(o.context_window, 32000);
    }
  }
  EXPECT_TRUE(found) << offerings.size() << " offerings";
  EXPECT_TRUE(model->requests().empty());  // the catalog costs no model request
}

TEST_F(RealPiInNamespace, HelperTurnAndAMissingSession) {
  auto model = MUST(testing::ScriptedChatModel::Start());
  testing::UseScriptedModel(home_.pi_home(), model->port());
  invokers::Outcome helper = adapter_->InvokeStream(base::Context::Background(), Turn("entity"), nullptr);
  ASSERT_THAT(helper.error, IsOk()) << helper.response.raw_stderr;
  EXPECT_EQ(helper.response.text, "Hello from the scripted model");
  EXPECT_EQ(helper.response.session_id, "");

  // A session this application started but Pi never saved.
  invokers::Request req = Turn("assistant");
  PreparedTurn made = MUST(PrepareTurn(pi_, req));
  ASSERT_THAT(RemoveAll(made.folder), IsOk());
  req.session_id = made.session_id;
  invokers::Outcome gone = adapter_->InvokeStream(base::Context::Background(), req, nullptr);
  const auto* missing = base::As<invokers::SessionMissingError>(gone.error);
  ASSERT_NE(missing, nullptr) << gone.error.Message();
  EXPECT_EQ(missing->session_id(), made.session_id);
}

TEST_F(RealPiInNamespace, OpenRouterSignIn) {
  // OpenRouter's key endpoint, played on loopback.
  tlscert::Certificate cert = MUST(tlscert::SelfSigned("openrouter.ai", {"127.0.0.1"}));
  http::Server keys([](http::ResponseWriter& w, http::Request&) {
    w.headers().Set("Content-Type", "application/json");
    (void)w.Write(R"({"data":{"is_management_key":false,"is_provisioning_key":false}})");
  });
  http::Listener l = MUST(http::ListenTCP("127.0.0.1:0"));
  std::string_view url = OpenRouterKeyURL();
  url.remove_prefix(8);
  std::string host(url.substr(0, url.find_first_of(":/")));
  KeyCheckClient client;
  client.extra_ca_pem = cert.certificate_pem;
  client.connect_to = host + ":443:127.0.0.1:" + std::to_string(l.port());
  if (host != "openrouter.ai") GTEST_SKIP() << "the build's key endpoint is not OpenRouter's";
  ASSERT_THAT(keys.Serve(std::move(l), http::TLSConfig{cert.certificate_pem, cert.private_key_pem}), IsOk());
  adapter_->auth_http_client = client;

  std::vector<std::string> notices;
  invokers::SignInInteraction io;
  io.notify = [&](const invokers::SignInNotice& n) { notices.push_back(n.message + "|" + n.warning); };
  io.prompt = [](const base::Context&, const invokers::SignInPrompt& p) -> base::Result<std::string> {
    EXPECT_EQ(p.kind, "secret");
    return std::string("sk-or-v1-realpitest\n");
  };
  ASSERT_THAT(adapter_->Authenticate(base::Context::Background(), pi_, "openrouter", io), IsOk());
  EXPECT_THAT(notices, Contains("Checking your OpenRouter key…|"));
  EXPECT_THAT(notices, Contains("Signed in.|Pi couldn’t download the latest model list, so the newest models may be "
                                "missing for now."));
  EXPECT_TRUE(MUST(adapter_->ProbeProviderAuthentication(base::Context::Background(), pi_, "openrouter")));
  keys.Close();
}

}  // namespace
}  // namespace platform::pi
