#include "platform/codex/setup.h"

#include "base/format.h"
#include "platform/codex/app_server.h"
#include "platform/codex/invoker.h"
#include "platform/invokers/cli.h"

#ifndef TW_CODEX_INSTALL_SCRIPT_URL
#define TW_CODEX_INSTALL_SCRIPT_URL "https://chatgpt.com/codex/install.sh"
#endif
#ifndef TW_CODEX_DEVICE_URL
#define TW_CODEX_DEVICE_URL "https://auth.openai.com/codex/device"
#endif

namespace platform::codex {

using base::json::Value;
using namespace std::chrono_literals;

namespace {

struct Completion {
  std::string login_id;
  std::optional<bool> success;
};
TW_JSON_FIELDS(Completion, base::json::Field("loginId", &Completion::login_id),
               base::json::Field("success", &Completion::success))

struct LoginStart {
  std::string type;
  std::string login_id;
  std::string verification_url;
  std::string user_code;
};
TW_JSON_FIELDS(LoginStart, base::json::Field("type", &LoginStart::type),
               base::json::Field("loginId", &LoginStart::login_id),
               base::json::Field("verificationUrl", &LoginStart::verification_url),
               base::json::Field("userCode", &LoginStart::user_code))

constexpr size_t kMaxLoginID = 128;

base::Error General() { return base::Error::New(std::string(kSignInGeneralFailure)); }

}  // namespace

std::string_view CodexInstallScriptURL() { return TW_CODEX_INSTALL_SCRIPT_URL; }
std::string_view CodexDeviceVerificationURL() { return TW_CODEX_DEVICE_URL; }

bool ValidUserCode(std::string_view code) {
  if (code.size() < 4 || code.size() > 32) return false;
  for (char c : code) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::string ShellQuote(std::string_view value) {
  std::string out = "'";
  for (char c : value) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

std::optional<std::vector<invokers::SetupStep>> CodexSetupPlan(const invokers::SetupOperation& op,
                                                               const invokers::Installation& inst,
                                                               const PlanTools& tools) {
  auto official = [&] {
    // The vendor publishes no checksum for its install script; it runs as served over HTTPS.
    return std::vector<invokers::SetupStep>{
        {"Install official codex CLI",
         invokers::DownloadAndRun(ShellQuote(tools.curl), ShellQuote(CodexInstallScriptURL()), ShellQuote(tools.sh)),
         false, "Could not download the Codex installer"}};
  };
  auto update = [&]() -> std::optional<std::vector<invokers::SetupStep>> {
    if (inst.path.empty()) return std::nullopt;
    if (inst.method == invokers::kMethodNPM) {
      std::optional<std::string> npm = invokers::ResolveInstallationCommand(inst, "npm");
      if (!npm) return std::nullopt;
      return std::vector<invokers::SetupStep>{
          {"Update npm codex installation", ShellQuote(*npm) + " install -g @openai/codex@latest", false}};
    }
    if (inst.method == invokers::kMethodHomebrew) {
      std::optional<std::string> brew = invokers::ResolveInstallationCommand(inst, "brew");
      if (!brew) return std::nullopt;
      return std::vector<invokers::SetupStep>{
          {"Update Homebrew codex installation", ShellQuote(*brew) + " upgrade --cask codex", false}};
    }
    if (inst.method == invokers::kMethodOfficial) return official();
    return std::nullopt;
  };
  if (op == invokers::kSetupInstall) {
    if (inst.path.empty() || inst.method == invokers::kMethodOfficial) return official();
    return update();
  }
  if (op == invokers::kSetupUpdate) return update();
  return std::nullopt;
}

// --- device sign-in record ---

DeviceSignIn::DeviceSignIn() : changed_(std::make_shared<Signal>()) {}

base::Error DeviceSignIn::Completed(const Value& params) {
  Completion c;
  if (params.is_null() || base::json::Decode(params, c) || c.login_id.empty() || c.login_id.size() > kMaxLoginID ||
      !c.success) {
    return General();
  }
  base::MutexLock l(mu_);
  if (results_.size() >= kMaxResults) return General();
  results_[c.login_id] = *c.success;
  changed_->Close();  // a wake-up already pending stays the one
  return {};
}

base::Error DeviceSignIn::Wait(const base::Context& ctx, const std::string& login_id, const Signal& ended) {
  for (;;) {
    if (base::Error e = ctx.Err()) return e;
    std::shared_ptr<Signal> changed;
    {
      base::MutexLock l(mu_);
      auto it = results_.find(login_id);
      if (it != results_.end()) {
        if (it->second) return {};
        return base::Error::New(std::string(kSignInNotCompleted));
      }
      changed = changed_;
    }
    size_t which = WaitAny({changed->done(), ended.done(), ctx.done()});
    if (which == 1) return General();
    if (which == 2) return ctx.Err();
    base::MutexLock l(mu_);
    if (changed_ == changed) changed_ = std::make_shared<Signal>();
  }
}

// --- the sign-in ---

base::Error Invoker::Authenticate(const base::Context& ctx, const std::string& path, const std::string& provider,
                                  const invokers::SignInInteraction& io) {
  if (!provider.empty()) return base::Error::New(std::string(kSignInProviderScoped));
  if (base::Error e = ctx.Err()) return e;
  std::shared_ptr<ServerPool> p = pool();
  // The sign-in never shares a child with turns.
  if (p && p->Retire(path)) return base::Error::New(std::string(kSignInStillShuttingDown));

  // Plain variables (not bindings): the steps below capture them.
  std::pair<base::Context, base::CancelFunc> attempt_ctx = base::WithTimeout(ctx, 600s, clock());
  const base::Context& attempt = attempt_ctx.first;
  ServerConfig sc;
  sc.binary = path;
  sc.inherit_home = inherit_home_;
  sc.stop_timeout = 5s;
  if (p) {
    sc.kill = p->config().kill;
    sc.env = p->config().env;
    sc.clock = p->config().clock;
  }
  if (sc.clock == nullptr) sc.clock = &clock();
  auto sign_in = std::make_shared<DeviceSignIn>();
  auto server = std::make_unique<AppServer>(std::move(sc), sign_in);
  std::pair<base::Context, base::CancelFunc> start_ctx = base::WithTimeout(attempt, 30s, clock());
  const base::Context& start = start_ctx.first;

  auto run = [&]() -> base::Error {
    if (server->EnsureStarted(start)) {
      if (base::Error e = attempt.Err()) return e;
      return General();
    }
    std::shared_ptr<Signal> ended = server->Ended();
    if (!ended) return General();
    Value params = Value::EmptyObject();
    params.Set("type", "chatgptDeviceCode");
    Value reply;
    if (server->Call(start, "account/login/start", params, &reply)) {
      if (base::Error e = attempt.Err()) return e;
      return base::Error::New(std::string(kSignInStartFailure));
    }
    LoginStart ls;
    if (reply.is_null() || base::json::Decode(reply, ls)) return General();
    if (ls.type != "chatgptDeviceCode" || ls.login_id.empty() || ls.login_id.size() > kMaxLoginID ||
        ls.verification_url != CodexDeviceVerificationURL() || !ValidUserCode(ls.user_code)) {
      return General();
    }
    if (io.notify) {
      io.notify(
          invokers::SignInNotice{"Open the sign-in page and enter this code.", ls.verification_url, ls.user_code, ""});
    }
    if (base::Error e = sign_in->Wait(attempt, ls.login_id, *ended)) {
      // Its own short limit, so the cancel still goes out after a time-out or cancellation.
      Value cancel_params = Value::EmptyObject();
      cancel_params.Set("loginId", ls.login_id);
      auto [cctx, cancel_cancel] = base::WithTimeout(base::Context::Background(), 3s, clock());
      (void)server->Call(cctx, "account/login/cancel", cancel_params);
      cancel_cancel();
      return e;
    }
    if (io.notify) io.notify(invokers::SignInNotice{"Connected to Codex.", "", "", ""});
    return {};
  };
  base::Error result = run();
  start_ctx.second();
  if (server->Close()) result = base::Join(result, base::Error::New(std::string(kSignInNotStopped)));
  server.reset();
  attempt_ctx.second();
  return result;
}

}  // namespace platform::codex
