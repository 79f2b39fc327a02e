// One real update through its setup job, by the real npm, against an npm registry of our own
// on loopback: an older release of a package named as Codex is installed into a temporary npm
// prefix, and the Codex adapter's npm plan updates it to the registry's latest release. The
// registry serves both releases as local tarballs, so the test reads nothing from the network
// and waits on nothing but npm. Skipped when npm is missing.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <thread>

#include "app/invokers.h"
#include "base/context.h"
#include "base/json.h"
#include "base/strings.h"
#include "base/testing/matchers.h"
#include "base/testing/missing_tool.h"
#include "base/testing/temp_dir.h"
#include "domain/providers/owner.h"
#include "platform/http/server.h"
#include "platform/syspath/syspath.h"

namespace app {
namespace {

namespace http = platform::http;
namespace providers = domain::providers;
using base::testing::IsOk;
using base::testing::ScopedEnv;

constexpr const char* kOlderCodex = "0.172.0";
constexpr const char* kLatestCodex = "0.177.3";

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

// An npm registry with one package, "@openai/codex", in two releases whose program prints
// "codex-cli <version>" as the real one does: the package document npm installs from, the
// tarballs, and the "latest" document the version check reads.
class LocalRegistry {
 public:
  explicit LocalRegistry(const std::string& dir) {
    http::Listener l = MUST(http::ListenTCP("127.0.0.1:0"));
    url_ = "http://127.0.0.1:" + std::to_string(l.port());
    std::string versions;
    for (const char* v : {kOlderCodex, kLatestCodex}) {
      std::string pkg = dir + "/codex-" + v;
      std::string manifest =
          R"({"name":"@openai/codex","version":")" + std::string(v) + R"(","bin":{"codex":"bin/codex.js"}})";
      base::testing::WriteFileOrDie(pkg + "/package/package.json", manifest);
      base::testing::WriteFileOrDie(pkg + "/package/bin/codex.js",
                                    "#!/usr/bin/env node\nconsole.log('codex-cli " + std::string(v) + "');\n");
      std::string tgz = pkg + ".tgz";
      EXPECT_TRUE(Output("tar -czf '" + tgz + "' -C '" + pkg + "' package"));
      tarballs_["/tarballs/codex-" + std::string(v) + ".tgz"] = base::testing::ReadFileOrDie(tgz);
      std::string sha1 = Output("sha1sum '" + tgz + "'").value_or("").substr(0, 40);
      if (!versions.empty()) versions += ",";
      versions += "\"" + std::string(v) + "\":" + manifest.substr(0, manifest.size() - 1) + R"(,"dist":{"tarball":")" +
                  url_ + "/tarballs/codex-" + v + R"(.tgz","shasum":")" + sha1 + "\"}}";
    }
    packument_ = R"({"name":"@openai/codex","dist-tags":{"latest":")" + std::string(kLatestCodex) +
                 R"("},"versions":{)" + versions + "}}";
    server_ = std::make_unique<http::Server>([this](http::ResponseWriter& w, http::Request& r) { Handle(w, r); });
    EXPECT_THAT(server_->Serve(std::move(l)), IsOk());
  }
  ~LocalRegistry() { server_->Close(); }
  const std::string& url() const { return url_; }
  int tarball_requests() const { return tarball_requests_; }

 private:
  void Handle(http::ResponseWriter& w, http::Request& r) {
    if (r.path == "/@openai/codex/latest") {
      w.headers().Set("Content-Type", "application/json");
      (void)w.Write(R"({"name":"@openai/codex","version":")" + std::string(kLatestCodex) + "\"}");
    } else if (r.path == "/@openai/codex") {
      w.headers().Set("Content-Type", "application/json");
      (void)w.Write(packument_);
    } else if (auto it = tarballs_.find(r.path); it != tarballs_.end()) {
      ++tarball_requests_;
      w.headers().Set("Content-Type", "application/octet-stream");
      (void)w.Write(it->second);
    } else {
      http::WriteText(w, 404, "not found");
    }
  }

  std::string url_;
  std::string packument_;
  std::map<std::string, std::string> tarballs_;
  std::atomic<int> tarball_requests_{0};
  std::unique_ptr<http::Server> server_;
};

TEST(SetupUpdateTest, AnOlderNPMCodexIsUpdatedToTheLatestReleaseByItsJob) {
  if (::access("/usr/bin/npm", X_OK) != 0 || ::access("/usr/bin/node", X_OK) != 0)
    GTEST_SKIP() << base::testing::MissingTool("npm is not installed");
  base::testing::TempDir tmp;
  LocalRegistry registry(tmp.Join("registry"));
  const std::string latest = kLatestCodex;
  std::string prefix = tmp.Join("prefix");
  // Downloads stay in the test's folder, removed with it.
  std::string cache = tmp.Join("npm-cache");
  ScopedEnv npm_cache("NPM_CONFIG_CACHE", cache.c_str());
  ScopedEnv npm_registry("NPM_CONFIG_REGISTRY", (registry.url() + "/").c_str());
  std::optional<std::string> installed = Output("timeout 240 /usr/bin/npm install -g --prefix '" + prefix +
                                                "' --no-audit --no-fund @openai/codex@" + kOlderCodex);
  ASSERT_TRUE(installed) << "installing Codex " << kOlderCodex << " from the local registry failed";
  // The prefix's own npm, as in a user's npm-managed folder: it installs into that prefix.
  {
    std::ofstream npm(prefix + "/bin/npm");
    npm << "#!/bin/sh\nNPM_CONFIG_PREFIX='" << prefix << "' NPM_CONFIG_CACHE='" << cache << "' NPM_CONFIG_REGISTRY='"
        << registry.url() << "/' exec /usr/bin/npm \"$@\"\n";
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
  config.npm_registry_url = registry.url();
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
  ASSERT_EQ(before->latest, latest) << check_err.Message() << " (status " << before->status << ", " << before->error
                                    << ")";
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
  EXPECT_EQ(job.feedback->message, "Codex updated to " + latest + ".");
  EXPECT_EQ(Output("'" + prefix + "/bin/codex' --version").value_or("?"), "codex-cli " + latest + "\n");
  EXPECT_EQ(registry.tarball_requests(), 2);  // each release once: the update really installed
  made.close();
}

}  // namespace
}  // namespace app
