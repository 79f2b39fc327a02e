// One real update through its setup job: an older Codex release from the npm registry in a
// temporary npm prefix, updated by the Codex adapter's npm plan to the registry's latest
// release. Skipped when npm is missing or the registry cannot be reached.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>

#include "app/invokers.h"
#include "base/context.h"
#include "base/strings.h"
#include "base/testing/matchers.h"
#include "base/testing/temp_dir.h"
#include "domain/providers/owner.h"
#include "platform/syspath/syspath.h"

namespace app {
namespace {

namespace providers = domain::providers;
using base::testing::IsOk;
using base::testing::ScopedEnv;

// A release well below the latest one that stays on the registry.
constexpr const char* kOlderCodex = "0.172.0";

// Runs `cmd` with the shell; its output, or nothing when it failed.
std::optional<std::string> Output(const std::string& cmd) {
  FILE* p = popen((cmd + " 2>&1").c_str(), "r");
  if (p == nullptr) return std::nullopt;
  std::string out;
  char buf[4096];
  while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  if (pclose(p) != 0) return std::nullopt;
  return out;
}

TEST(SetupUpdateTest, AnOlderNPMCodexIsUpdatedToTheLatestReleaseByItsJob) {
  if (::access("/usr/bin/npm", X_OK) != 0 || ::access("/usr/bin/node", X_OK) != 0)
    GTEST_SKIP() << "npm is not installed";
  std::optional<std::string> latest = Output("timeout 30 /usr/bin/npm view @openai/codex dist-tags.latest");
  if (!latest) GTEST_SKIP() << "the npm registry cannot be reached";
  *latest = std::string(base::strings::TrimSpaceASCII(*latest));
  if (*latest == kOlderCodex) GTEST_SKIP() << "the registry's latest Codex is the older release";

  base::testing::TempDir tmp;
  std::string prefix = tmp.Join("prefix");
  // Downloads stay in the test's folder, removed with it.
  std::string cache = tmp.Join("npm-cache");
  ScopedEnv npm_cache("NPM_CONFIG_CACHE", cache.c_str());
  if (!Output("timeout 240 /usr/bin/npm install -g --prefix '" + prefix + "' --no-audit --no-fund @openai/codex@" +
              kOlderCodex)) {
    GTEST_SKIP() << "the npm registry cannot be reached (installing Codex " << kOlderCodex << " failed)";
  }
  // The prefix's own npm, as in a user's npm-managed folder: it installs into that prefix.
  {
    std::ofstream npm(prefix + "/bin/npm");
    npm << "#!/bin/sh\nNPM_CONFIG_PREFIX='" << prefix << "' NPM_CONFIG_CACHE='" << cache
        << "' exec /usr/bin/npm \"$@\"\n";
  }
  ASSERT_EQ(::chmod((prefix + "/bin/npm").c_str(), 0755), 0);

  ScopedEnv path("PATH", (prefix + "/bin:/usr/bin:/bin").c_str());
  // The login shell here sets a PATH of its own: name the installation directly.
  std::string codex_bin = prefix + "/bin/codex";
  ScopedEnv pinned("TARNWICK_CODEX_PATH", codex_bin.c_str());
  ScopedEnv appimage("APPIMAGE", nullptr);
  ScopedEnv data_home("XDG_DATA_HOME", tmp.Join("data").c_str());
  ScopedEnv cache_home("XDG_CACHE_HOME", tmp.Join("cache").c_str());
  ScopedEnv config_home("XDG_CONFIG_HOME", tmp.Join("config").c_str());
  platform::syspath::RefreshUserEnv();  // setup steps run in the environment above

  Invokers made = NewInvokers([] { return base::Duration(0); }, [] { return false; });
  providers::OwnerConfig config;
  config.invokers = made.registry;
  config.refresh_user_env = [] { platform::syspath::RefreshUserEnv(); };
  auto [owner, open_err] = providers::Owner::Open(tmp.Join("state"), std::move(config));
  ASSERT_THAT(open_err, IsOk());
  base::Context ctx = base::Context::Background();
  ASSERT_THAT(owner->PrepareLaunch(ctx, true).error, IsOk());
  ASSERT_THAT(owner->SetCLIEnabled(ctx, "codex", true).error, IsOk());
  ASSERT_THAT(owner->ContinueLaunch(ctx).error, IsOk());
  auto [versions, check_err] = owner->CheckVersions(ctx, true);
  const providers::VersionInfo* before = nullptr;
  for (const auto& v : versions) {
    if (v.cli == "codex") before = &v;
  }
  ASSERT_NE(before, nullptr);
  if (before->latest.empty())
    GTEST_SKIP() << "the latest Codex release could not be read: " << check_err.Message() << " (status "
                 << before->status << ", " << before->error << ")";
  EXPECT_EQ(before->installed, kOlderCodex);
  EXPECT_EQ(before->method, "npm");
  EXPECT_EQ(before->path, prefix + "/bin/codex");
  EXPECT_EQ(before->status, "outdated");
  ASSERT_TRUE(before->setup_action.has_value());
  EXPECT_EQ(before->setup_action->op, "update_codex");

  auto id = owner->StartJob(ctx, "update_codex");
  ASSERT_THAT(id, IsOk());
  providers::Job job;
  for (auto end = std::chrono::steady_clock::now() + std::chrono::minutes(5); std::chrono::steady_clock::now() < end;) {
    job = MUST(owner->GetJob(*id));
    if (job.feedback || (job.status != "queued" && job.status != "running" && job.status != "succeeded")) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(job.status, "succeeded") << job.error;
  ASSERT_TRUE(job.feedback.has_value()) << job.status << " " << job.error;
  EXPECT_EQ(job.feedback->kind, "updated");
  EXPECT_EQ(job.feedback->message, "Codex updated to " + *latest + ".");
  EXPECT_EQ(Output("'" + prefix + "/bin/codex' --version").value_or("?"), "codex-cli " + *latest + "\n");
  made.close();
}

}  // namespace
}  // namespace app
