// The Agents' pipeline, defaults, readiness and model views over the real Providers owner, as
// the composition root wires them (ProviderAgentSource, ProviderTargets, the Agent runtime),
// with fake CLIs on a private search path: signed out, still being checked, and missing. Each
// state's four views are compared with one JSON golden under testdata/agents_pipeline/.
//
// TW_UPDATE_GOLDENS=1 writes the goldens again.

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "app/agent_runtime.h"
#include "app/agents.h"
#include "base/json.h"
#include "domain/agents/owner.h"
#include "domain/agents/public/registry.h"
#include "domain/agents/runtime/runtime.h"
#include "domain/profiles/owner.h"
#include "domain/providers/test_fixture.h"

namespace app {
namespace {

namespace providers = domain::providers;
namespace agents = domain::agents;
using base::testing::IsOk;

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Compares with testdata/agents_pipeline/NAME; a mismatch shows a unified diff.
void ExpectJSONGolden(const std::string& name, const std::string& got) {
  const char* src = std::getenv("TW_TEST_SOURCE_DIR");
  ASSERT_NE(src, nullptr) << "run through ctest (TW_TEST_SOURCE_DIR)";
  std::string path = std::string(src) + "/src/app/tests/testdata/agents_pipeline/" + name;
  if (std::getenv("TW_UPDATE_GOLDENS")) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << got;
    return;
  }
  ASSERT_TRUE(std::filesystem::exists(path)) << "missing golden " << path << " (TW_UPDATE_GOLDENS=1 writes it)";
  std::string want = ReadAll(path);
  if (got == want) return;
  base::testing::TempDir tmp;
  std::string got_path = tmp.Join(name);
  std::ofstream(got_path, std::ios::binary) << got;
  std::string diff;
  if (FILE* p = ::popen(("diff -u '" + path + "' '" + got_path + "'").c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) diff.append(buf, n);
    ::pclose(p);
  }
  ADD_FAILURE() << "views differ from golden " << name << " (TW_UPDATE_GOLDENS=1 rewrites it):\n" << diff;
}

std::string ReplaceAll(std::string s, const std::string& from, const std::string& to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
  return s;
}

class NoDefaults final : public agents::DefaultsSource {
 public:
  base::Result<domain::settings::AgentDefaults> ReadAgentDefaults() const override {
    return domain::settings::AgentDefaults{};
  }
};

class PipelineViewsTest : public providers::ProvidersTest {
 protected:
  // Claude is a CLI the user chose; `installed` puts its script on the search path. With
  // `codex`, Codex is chosen too (and then writes the replies).
  std::unique_ptr<providers::Owner> Sealed(bool installed, bool codex = false) {
    std::string path = installed ? bin_.AddCLI("claude", "2.1.347 (Claude Code)") : bin_.dir() + "/claude";
    claude_ = AddFullCLI("claude", std::string(providers::kClaudePackage));
    npm_.SetVersion(std::string(providers::kClaudePackage), "2.1.347");
    std::string choices = R"("claude":{"enabled":true,"selected_path":")" + path + "\"}";
    if (codex) {
      std::string codex_path = bin_.AddCLI("codex", "codex-cli 0.177.3");
      codex_ = AddFullCLI("codex", std::string(providers::kCodexPackage));
      npm_.SetVersion(std::string(providers::kCodexPackage), "0.177.3");
      choices += R"(,"codex":{"enabled":true,"selected_path":")" + codex_path + "\"}";
    }
    WriteChoices(R"({"format_version":2,"completed":true,"choices":{)" + choices + "}}");
    auto owner = OpenOwner(Config());
    EXPECT_EQ(owner->PrepareLaunch(ctx_, false).value.phase, "sealed");
    return owner;
  }
  // Runs the start-up check once, to its end.
  void Check(providers::Owner& owner) {
    providers::StartupRuntime runtime(&owner);
    ASSERT_THAT(runtime.Enable(ctx_), IsOk());
    ASSERT_TRUE(owner.ReadinessCheckDone().WaitFor(std::chrono::seconds(10)));
    runtime.Disable();
  }

  // The four views of the Agent "main" of a fresh Profile, as one JSON document.
  std::string Views(providers::Owner& owner) {
    ProviderAgentSource source(owner);
    ProviderTargets targets(source);
    NoDefaults defaults;
    domain::profiles::Profile p;
    p.id = "default";
    domain::profiles::Scope scope(p, profile_.path(), std::make_shared<domain::profiles::OperationGate>());
    std::shared_ptr<agents::Registry> registry = agents::NewProfileRegistry(scope).value();
    std::unique_ptr<agents::runtime::Runtime> runtime =
        std::move(agents::runtime::Runtime::NewProfile(scope, AgentRuntimeConfig(&defaults, &targets, registry)))
            .release_value();
    std::unique_ptr<agents::Owner> agents =
        std::move(agents::Owner::NewProfileOwner(scope, &defaults, runtime.get(), registry, &source, nullptr))
            .release_value();
    EXPECT_THAT(agents->CreateAgent({.agent_id = "main", .name = "Main"}), IsOk());

    base::json::Value doc = base::json::Value::EmptyObject();
    auto put = [&doc](const char* key, const auto& result) {
      if (!result.ok()) {
        doc.Set(key, base::json::Value("error: " + result.error().Message()));
        return;
      }
      doc.Set(key, base::json::Parse(base::json::Marshal(*result).value()).value());
    };
    put("pipeline", agents->GetPipeline({.agent_id = "main"}));
    put("readiness", agents->GetAgentReadiness({.agent_id = "main"}));
    put("defaults", agents->GetAgentDefaultsConfiguration());
    put("models", agents->GetAvailableModels());
    agents.reset();
    EXPECT_THAT(runtime->Close(), IsOk());
    std::string out = base::json::MarshalIndent(doc).value() + "\n";
    out = ReplaceAll(out, bin_.dir(), "$BIN");
    out = ReplaceAll(out, profile_.path(), "$PROFILE");
    return out;
  }

  base::testing::TempDir profile_;
  std::shared_ptr<providers::testing::FakeCLI> claude_;
  std::shared_ptr<providers::testing::FakeCLI> codex_;
};

TEST_F(PipelineViewsTest, SignedOut) {
  auto owner = Sealed(true);
  claude_->probe = [](const base::Context&, const std::string&) -> base::Result<bool> { return false; };
  Check(*owner);
  ExpectJSONGolden("signed_out.json", Views(*owner));
}

// Codex, which writes the replies, is signed out while the start-up check still waits for
// Claude's sign-in probe: Codex's models show as still being checked.
TEST_F(PipelineViewsTest, StillChecking) {
  auto owner = Sealed(true, true);
  std::atomic<bool> hold{true};
  claude_->probe = [&hold](const base::Context& ctx, const std::string&) -> base::Result<bool> {
    while (hold && !ctx.Err()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return true;
  };
  codex_->probe = [](const base::Context&, const std::string&) -> base::Result<bool> { return false; };
  providers::StartupRuntime runtime(owner.get());
  ASSERT_THAT(runtime.Enable(ctx_), IsOk());
  ASSERT_TRUE(providers::Eventually([&] {
    const providers::VersionInfo* codex = Find(owner->LastVersions(), "codex");
    return claude_->probes == 1 && codex != nullptr && codex->auth_status == "unauthenticated";
  }));
  std::string views = Views(*owner);
  hold = false;
  ASSERT_TRUE(owner->ReadinessCheckDone().WaitFor(std::chrono::seconds(10)));
  runtime.Disable();
  ExpectJSONGolden("checking.json", views);
}

TEST_F(PipelineViewsTest, Missing) {
  auto owner = Sealed(false);
  Check(*owner);
  ExpectJSONGolden("missing.json", Views(*owner));
}

}  // namespace
}  // namespace app
