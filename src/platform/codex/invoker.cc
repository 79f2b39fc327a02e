#include "platform/codex/invoker.h"

#include "base/format.h"
#include "base/process/process.h"
#include "platform/codex/app_server.h"
#include "platform/codex/approvals.h"
#include "platform/codex/home.h"
#include "platform/codex/setup.h"
#include "platform/invokers/cli.h"
#include "platform/invokers/errors.h"
#include "platform/invokers/text.h"

namespace platform::codex {

using namespace std::chrono_literals;

// --- pool ---

ServerPool::ServerPool(PoolConfig cfg) : cfg_(std::move(cfg)) {}

ServerPool::~ServerPool() = default;

std::shared_ptr<ServerPool> NewServerPool(PoolConfig cfg) { return std::make_shared<ServerPool>(std::move(cfg)); }

std::shared_ptr<AppServer> ServerPool::Server(const std::string& path, bool inherit_home) {
  base::MutexLock l(mu_);
  std::shared_ptr<AppServer>& entry = servers_[path];
  if (!entry) {
    ServerConfig sc;
    sc.binary = path;
    sc.inherit_home = inherit_home;
    sc.stop_timeout = 5s;
    sc.kill = cfg_.kill;
    sc.env = cfg_.env;
    sc.clock = cfg_.clock;
    entry = std::make_shared<AppServer>(std::move(sc));
  }
  return entry;
}

base::Error ServerPool::Close() {
  std::map<std::string, std::shared_ptr<AppServer>> taken;
  {
    base::MutexLock l(mu_);
    taken.swap(servers_);
  }
  std::vector<base::Error> errs;
  for (auto& [path, server] : taken) errs.push_back(server->Close());
  return base::Join(std::move(errs));
}

base::Error ServerPool::Retire(const std::string& path) {
  base::MutexLock l(mu_);
  auto it = servers_.find(path);
  if (it == servers_.end()) return {};
  if (base::Error e = it->second->Close()) {
    return base::Wrapf(e, "invokers/codex: retire {}: {}", base::Quote(path), e);
  }
  servers_.erase(it);
  return {};
}

// --- adapter ---

Invoker::Invoker(Options opts) : opts_(std::move(opts)), pool_(opts_.pool) {}

std::shared_ptr<ServerPool> Invoker::pool() const {
  base::MutexLock l(mu_);
  return pool_;
}

EnvFunc Invoker::Env() const {
  std::shared_ptr<ServerPool> p = pool();
  if (p && p->config().env) return p->config().env;
  return [](bool inherit_home) { return CodexEnv(inherit_home); };
}

invokers::Outcome Invoker::Invoke(const base::Context& ctx, const invokers::Request& req) {
  return Turn(ctx, req, nullptr);
}

invokers::Outcome Invoker::InvokeStream(const base::Context& ctx, const invokers::Request& req,
                                        const invokers::StreamHandler& on_chunk) {
  return Turn(ctx, req, on_chunk);
}

invokers::Outcome Invoker::Turn(const base::Context& ctx, const invokers::Request& req,
                                const invokers::StreamHandler& on_chunk) {
  invokers::Outcome out;
  const bool tools = invokers::ToolUsing(req.role);
  if (req.model.empty()) {
    out.error = base::Error::New("invokers/codex: empty Model");
    return out;
  }
  if (req.prompt.empty()) {
    out.error = base::Error::New("invokers/codex: empty Prompt");
    return out;
  }
  if (tools && req.mcp_connection && (req.mcp_connection->url.empty() || !req.mcp_connection->bind_turn)) {
    out.error = base::Error::New("invokers/codex: incomplete MCP connection binding");
    return out;
  }
  if (tools) {
    if (base::Result<Preset> preset = PresetFor(req.permission_mode); !preset.ok()) {
      out.error = preset.error();
      return out;
    }
  }

  base::Duration timeout = req.timeout;
  if (timeout <= base::Duration::zero()) timeout = opts_.timeout_fn ? opts_.timeout_fn() : opts_.default_timeout;
  auto [turn_ctx, cancel] =
      timeout > base::Duration::zero() ? base::WithTimeout(ctx, timeout, clock()) : base::WithCancel(ctx);

  std::shared_ptr<ServerPool> p;
  {
    base::MutexLock l(mu_);
    if (!pool_) pool_ = NewServerPool(PoolConfig{opts_.clock, nullptr, nullptr});
    p = pool_;
  }
  std::shared_ptr<AppServer> server = p->Server(Executable(), inherit_home_);
  const base::SteadyTime start = clock().SteadyNow();
  out = server->Invoke(turn_ctx, on_chunk, req);
  out.response.latency = clock().SteadyNow() - start;

  if (out.error) {
    base::Error ctx_err = turn_ctx.Err();
    if (ctx_err && base::Is(ctx_err, base::kErrDeadlineExceeded)) {
      base::Error timed_out = base::Wrapf(ctx_err, "invokers/codex: timed out after {}: {}",
                                          invokers::FormatDuration(std::max(timeout, base::Duration(0))), ctx_err);
      out.error = base::Join(timed_out, out.error);
    } else if (ctx_err && !base::Is(out.error, base::kErrCanceled)) {
      out.error = base::Join(ctx_err, out.error);
    }
  }
  cancel();
  return out;
}

base::Error Invoker::Close() {
  std::shared_ptr<ServerPool> p = pool();
  if (!p) return {};
  return p->Close();
}

invokers::CLIInfo Invoker::CLIInfo() const { return invokers::CLIInfo{"Codex", "@openai/codex"}; }

std::vector<invokers::Installation> Invoker::ResolveInstallations() const {
  return invokers::ResolveInstallations(Executable());
}

std::optional<std::string> Invoker::ResolveBinary() const {
  std::vector<invokers::Installation> found = ResolveInstallations();
  if (found.empty()) return std::nullopt;
  return found.front().path;
}

std::shared_ptr<invokers::Invoker> Invoker::WithExecutable(const std::string& path) const {
  Options o = opts_;
  o.bin = path;
  o.pool = pool();
  return std::make_shared<Invoker>(std::move(o));
}

base::Error Invoker::RetireExecutable(const std::string& path) {
  std::shared_ptr<ServerPool> p = pool();
  if (!p) return {};
  return p->Retire(path);
}

base::Result<std::string> Invoker::InspectVersion(const base::Context& ctx, const std::string& path) {
  // The version probe runs without the managed home: it must not depend on its state.
  return invokers::InspectVersionWithEnv(ctx, path, invokers::FilteredEnv(), clock());
}

base::Result<bool> Invoker::ProbeAuthentication(const base::Context& ctx, const std::string& path) {
  std::vector<std::string> env = TRY(Env()(inherit_home_));
  auto [probe_ctx, cancel] = base::WithTimeout(ctx, 30s, clock());
  base::process::Command cmd;
  cmd.path = path;
  cmd.args = {"login", "status"};
  cmd.env = std::move(env);
  cmd.isolation = base::process::Isolation::kProcessGroup;
  cmd.stdin_mode = base::process::Stdio::Null();
  cmd.stdout_mode = base::process::Stdio::Capture(1 << 20);
  cmd.stderr_mode = base::process::Stdio::Capture(1 << 20);
  cmd.grace = 5s;
  base::Result<base::process::RunResult> run = base::process::Run(probe_ctx, std::move(cmd));
  base::Error ctx_err = probe_ctx.Err();
  cancel();
  if (ctx_err) return ctx_err;
  if (!run.ok()) return run.error();
  std::string text = run->stdout_capture.data + "\n" + run->stderr_capture.data;
  if (invokers::IsAuthError(base::Error::New(text))) return false;
  if (base::Error e = run->status.Err()) return base::Wrapf(e, "codex login status: {}", e);
  return true;
}

std::optional<std::vector<invokers::SetupStep>> Invoker::SetupPlan(const invokers::SetupOperation& op,
                                                                   const invokers::Installation& inst) const {
  return CodexSetupPlan(op, inst, PlanTools{invokers::ResolveCommand("curl"), invokers::ResolveCommand("sh")});
}

}  // namespace platform::codex
