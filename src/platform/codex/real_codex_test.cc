// The real `codex` CLI pinned in tools/npm, run offline in a loopback-only network namespace
// with a scripted model server as its only provider. Skipped when the CLI is not installed or
// the namespace cannot be made.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <iostream>

#include "base/process/process.h"
#include "base/testing/matchers.h"
#include "base/testing/missing_tool.h"
#include "base/testing/temp_dir.h"
#include "platform/codex/app_server.h"
#include "platform/codex/home.h"
#include "platform/codex/invoker.h"
#include "platform/codex/testing/real_codex.h"
#include "platform/codex/testing/turn_fixture.h"
#include "platform/invokers/cli.h"

namespace platform::codex {
namespace {

using namespace std::chrono_literals;
using base::testing::IsOk;
using base::testing::ScopedEnv;
using ::testing::HasSubstr;

class RealCodexTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = testing::RealCodexPath();
    if (path_.empty())
      GTEST_SKIP() << base::testing::MissingTool("the pinned codex CLI is not installed (npm ci in tools/npm)");
    std::filesystem::create_directories(tmp_.Join("tmp"));
    std::filesystem::create_directories(tmp_.Join("user"));
    std::filesystem::create_directories(tmp_.Join("work"));
    home_env_.emplace("TARNWICK_HOME", tmp_.Join("home").c_str());
  }

  // The environment the user's login shell would give, without network reach and with a
  // temporary folder outside the Codex home.
  std::vector<std::string> BaseEnv() const {
    return {"PATH=/usr/bin:/bin", "HOME=" + tmp_.Join("user"), "TMPDIR=" + tmp_.Join("tmp"), "FAKE_API_KEY=test-key",
            "CODEX_HOME=" + tmp_.Join("users-own-codex")};
  }
  EnvFunc Env() const {
    return [env = BaseEnv()](bool inherit) { return CodexEnvFrom(env, inherit); };
  }
  ServerConfig Config() const {
    ServerConfig cfg;
    cfg.binary = path_;
    cfg.env = Env();
    return cfg;
  }
  void WriteConfig(int port) {
    base::Result<std::string> home = EnsureCodexHome();
    ASSERT_TRUE(home.ok());
    base::testing::WriteFileOrDie(*home + "/config.toml", testing::OfflineConfig(port));
  }
  // Runs `fn` offline; skips the test when that is not possible here.
  void Offline(const std::function<void()>& fn) {
    if (std::optional<std::string> why = testing::InLoopbackNamespace(fn)) {
      GTEST_SKIP() << base::testing::MissingTool("no loopback-only network namespace here (" + *why + ")");
    }
  }

  std::string path_;
  base::testing::TempDir tmp_;
  std::optional<ScopedEnv> home_env_;
};

TEST_F(RealCodexTest, HandshakeThroughTheChannel) {
  std::string version;
  Offline([&] {
    WriteConfig(9);  // nothing listens: the handshake needs no model
    AppServer server(Config());
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 60s, base::RealClock());
    EXPECT_THAT(server.EnsureStarted(ctx), IsOk());
    version = server.Version();
    EXPECT_THAT(server.Close(), IsOk());
    cancel();
  });
  std::cout << "codex app-server user agent version: " << version << "\n";
  EXPECT_FALSE(version.empty());
  EXPECT_EQ(invokers::FindVersion(version), version);
  // It ran in the managed home, not in the user's own.
  EXPECT_TRUE(std::filesystem::exists(tmp_.Join("home/state/codex/installation_id")));
  EXPECT_FALSE(std::filesystem::exists(tmp_.Join("users-own-codex")));
}

TEST_F(RealCodexTest, AWholeTurnOffline) {
  invokers::Outcome out;
  std::vector<std::string> requests;
  testing::ChunkLog chunks;
  auto on_disk = [](const std::string& thread) {
    base::Result<std::string> home = EnsureCodexHome();
    std::error_code ec;
    if (!home.ok()) return false;
    for (const auto& e : std::filesystem::recursive_directory_iterator(*home + "/sessions", ec)) {
      if (e.path().filename().string().find(thread) != std::string::npos) return true;
    }
    return false;
  };
  invokers::StreamHandler handler = chunks.Handler();
  Offline([&] {
    testing::ScriptedModelServer model("Hello offline");
    WriteConfig(model.port());
    AppServer server(Config());
    invokers::Request req;
    req.role = "agent";
    req.model = "fake-model";
    req.system_prompt = "Be brief.";
    req.prompt = "say hi";
    req.working_dir = tmp_.Join("work");
    req.permission_mode = "ask";
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 60s, base::RealClock());
    out = server.Invoke(ctx, handler, req);
    EXPECT_THAT(server.Close(), IsOk());
    cancel();
    requests = model.Requests();
  });
  ASSERT_THAT(out.error, IsOk());
  EXPECT_EQ(out.response.text, "Hello offline");
  EXPECT_FALSE(out.response.session_id.empty());
  EXPECT_FALSE(out.response.invoker_version.empty());
  EXPECT_EQ(out.response.usage.input_tokens, 6);
  EXPECT_EQ(out.response.usage.cache_read_tokens, 4);
  EXPECT_EQ(out.response.usage.output_tokens, 3);
  EXPECT_THAT(chunks.Get(), ::testing::Contains("text:^Hello offline"));
  ASSERT_FALSE(chunks.Get().empty());
  EXPECT_EQ(chunks.Get()[0], "session:" + out.response.session_id);
  // The thread named is the one Codex keeps a record of. Codex writes that record a moment after
  // it accepts the turn (under load, sometimes after the thread's id has reached us), so only its
  // being there once the turn has run is checked.
  EXPECT_TRUE(on_disk(out.response.session_id));
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_THAT(requests[0], ::testing::StartsWith("POST /v1/responses"));
  EXPECT_THAT(requests[0], HasSubstr("=== Tarnwick note for Codex ==="));
  EXPECT_THAT(requests[0], HasSubstr("say hi"));
}

TEST_F(RealCodexTest, VersionSignInStateAndThePool) {
  std::string version, login_status;
  base::Result<bool> signed_in = false;
  Offline([&] {
    WriteConfig(9);
    Invoker inv(
        Options{"codex", base::Duration(0), nullptr, NewServerPool(PoolConfig{nullptr, Env(), nullptr}), nullptr});
    base::Context ctx = base::Context::Background();
    base::Result<std::string> v = inv.InspectVersion(ctx, path_);
    ASSERT_TRUE(v.ok()) << v.error().Message();
    version = *v;
    // An empty managed home is signed out; what this CLI prints goes into the test log.
    signed_in = inv.ProbeAuthentication(ctx, path_);
    base::process::Command cmd;
    cmd.path = path_;
    cmd.args = {"login", "status"};
    cmd.env = *CodexEnvFrom(BaseEnv(), false);
    cmd.stdout_mode = base::process::Stdio::Capture(4096);
    cmd.stderr_mode = base::process::Stdio::Capture(4096);
    if (base::Result<base::process::RunResult> r = base::process::Run(ctx, cmd); r.ok()) {
      login_status = r->status.String() + ": " + r->stdout_capture.data + r->stderr_capture.data;
    }
    // The handshake through the pool, as a turn would start it.
    std::shared_ptr<invokers::Invoker> pinned = inv.WithExecutable(path_);
    std::shared_ptr<AppServer> server = static_cast<Invoker&>(*pinned).pool()->Server(path_, false);
    auto [start, cancel] = base::WithTimeout(ctx, 60s, base::RealClock());
    EXPECT_THAT(server->EnsureStarted(start), IsOk());
    EXPECT_EQ(server->Version(), version);
    cancel();
    EXPECT_THAT(inv.Close(), IsOk());
  });
  std::cout << "codex --version: " << version << "\ncodex login status (empty managed home): " << login_status;
  EXPECT_FALSE(version.empty());
  ASSERT_TRUE(signed_in.ok()) << signed_in.error().Message();
  EXPECT_FALSE(*signed_in);
}

}  // namespace
}  // namespace platform::codex
