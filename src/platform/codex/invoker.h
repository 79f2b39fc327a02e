#pragma once
// The Codex adapter: the Invoker of the Codex CLI. It keeps one long-lived `codex app-server`
// child per executable path (the pool) and runs every turn of that executable as a thread and
// a turn inside that child. Copies pinned to one executable share the pool. Close ends every
// child; RetireExecutable ends one before the CLI is updated.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "base/sync.h"
#include "platform/invokers/contract.h"

namespace base::process {
class Child;
}

namespace platform::codex {

class AppServer;

using KillFunc = std::function<base::Error(base::process::Child& child, int signal)>;
using EnvFunc = std::function<base::Result<std::vector<std::string>>(bool inherit_home)>;

// What the pool's app-servers are built with. The defaults are the production ones; tests
// put in a fake clock, an environment and a signal sender of their own.
struct PoolConfig {
  base::Clock* clock = nullptr;  // RealClock when null
  EnvFunc env;                   // the managed-home environment when empty
  KillFunc kill;                 // the child's group signal when empty
};

// The app-servers by executable path. Thread-safe; lock order: the pool lock before an
// app-server's own locks (held through a retirement's close).
class ServerPool {
 public:
  explicit ServerPool(PoolConfig cfg = {});
  ~ServerPool();
  ServerPool(const ServerPool&) = delete;
  ServerPool& operator=(const ServerPool&) = delete;

  // The app-server of `path`, made idle on first use.
  std::shared_ptr<AppServer> Server(const std::string& path, bool inherit_home) EXCLUDES(mu_);
  // Empties the pool and closes every app-server; the errors are joined.
  base::Error Close() EXCLUDES(mu_);
  // Closes the app-server of `path` and drops it; on failure it stays, with
  // "invokers/codex: retire %q: %w".
  base::Error Retire(const std::string& path) EXCLUDES(mu_);
  const PoolConfig& config() const { return cfg_; }

 private:
  const PoolConfig cfg_;
  base::Mutex mu_;
  std::map<std::string, std::shared_ptr<AppServer>> servers_ GUARDED_BY(mu_);
};

std::shared_ptr<ServerPool> NewServerPool(PoolConfig cfg = {});

struct Options {
  std::string bin;                             // the executable; empty means "codex"
  base::Duration default_timeout{0};           // used only without `timeout_fn`
  std::function<base::Duration()> timeout_fn;  // the settings' turn time-out
  std::shared_ptr<ServerPool> pool;            // made on the first turn when null
  base::Clock* clock = nullptr;                // RealClock when null
};

class Invoker final : public invokers::Streamer,
                      public invokers::CLIDescriber,
                      public invokers::BinaryLocator,
                      public invokers::InstallationResolver,
                      public invokers::ExecutablePinner,
                      public invokers::ExecutableRetirer,
                      public invokers::VersionInspector,
                      public invokers::AuthenticationProber,
                      public invokers::SetupPlanner,
                      public invokers::ProviderAuthenticator {
 public:
  explicit Invoker(Options opts);

  std::string Name() const override { return "codex"; }
  bool SupportsAgentRole() const override { return true; }
  invokers::Outcome Invoke(const base::Context& ctx, const invokers::Request& req) override;
  invokers::Outcome InvokeStream(const base::Context& ctx, const invokers::Request& req,
                                 const invokers::StreamHandler& on_chunk) override;
  // Closes the pool; nil without one.
  base::Error Close();

  invokers::CLIInfo CLIInfo() const override;
  std::optional<std::string> ResolveBinary() const override;
  std::vector<invokers::Installation> ResolveInstallations() const override;
  std::shared_ptr<invokers::Invoker> WithExecutable(const std::string& path) const override;
  base::Error RetireExecutable(const std::string& path) override;
  base::Result<std::string> InspectVersion(const base::Context& ctx, const std::string& path) override;
  base::Result<bool> ProbeAuthentication(const base::Context& ctx, const std::string& path) override;
  std::optional<std::vector<invokers::SetupStep>> SetupPlan(const invokers::SetupOperation& op,
                                                            const invokers::Installation& inst) const override;
  base::Error Authenticate(const base::Context& ctx, const std::string& path, const std::string& provider,
                           const invokers::SignInInteraction& io) override;

  const std::string& bin() const { return opts_.bin; }
  std::shared_ptr<ServerPool> pool() const EXCLUDES(mu_);

 private:
  invokers::Outcome Turn(const base::Context& ctx, const invokers::Request& req,
                         const invokers::StreamHandler& on_chunk);
  std::string Executable() const { return opts_.bin.empty() ? "codex" : opts_.bin; }
  base::Clock& clock() const { return opts_.clock != nullptr ? *opts_.clock : base::RealClock(); }
  EnvFunc Env() const;

  Options opts_;
  // Never set in this build: the app-managed Codex home is always used.
  bool inherit_home_ = false;
  mutable base::Mutex mu_;
  std::shared_ptr<ServerPool> pool_ GUARDED_BY(mu_);
};

}  // namespace platform::codex
