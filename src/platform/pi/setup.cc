#include "platform/pi/setup.h"

#include <chrono>

#include "base/format.h"
#include "base/json.h"
#include "base/sync.h"
#include "platform/invokers/cli.h"
#include "platform/pi/inspect.h"
#include "platform/pi/turn_files.h"
#include "platform/terminal/terminal.h"

#ifndef TW_PI_INSTALL_SCRIPT_URL
#define TW_PI_INSTALL_SCRIPT_URL "https://pi.dev/install.sh"
#endif

namespace platform::pi {
namespace {

using namespace std::chrono_literals;
using terminal::ShellQuote;

constexpr size_t kAuthCheckLimit = 16384;

struct AuthCheckAnswer {
  std::string status;
  std::string provider;
  std::string reason;
};
TW_JSON_FIELDS(AuthCheckAnswer, base::json::Field("Status", &AuthCheckAnswer::status),
               base::json::Field("Provider", &AuthCheckAnswer::provider),
               base::json::Field("Reason", &AuthCheckAnswer::reason))

base::Error Unsupported(const std::string& provider) {
  return base::Errorf("pi: unsupported Provider {}", base::Quote(provider));
}

}  // namespace

std::string_view PiInstallScriptURL() { return TW_PI_INSTALL_SCRIPT_URL; }

std::vector<invokers::AuthenticationProvider> SignInProviders() {
  return {
      {std::string(kProviderOpenAICodex),
       "Sign in through Tarnwick, then enter the displayed code on the sign-in page."},
      {std::string(kProviderOpenRouter), "Connect OpenRouter by entering an API key from your OpenRouter account."},
  };
}

std::optional<std::vector<invokers::SetupStep>> PlanSetup(const invokers::SetupOperation& op,
                                                          const invokers::Installation& inst) {
  if (op != invokers::kSetupInstall && op != invokers::kSetupUpdate) return std::nullopt;
  if (inst.path.empty()) {
    std::string command =
        invokers::DownloadAndRun(ShellQuote(invokers::ResolveCommand("curl")), ShellQuote(PiInstallScriptURL()),
                                 ShellQuote(invokers::ResolveCommand("sh")));
    return std::vector<invokers::SetupStep>{{"Install Pi", command, false, "Could not download the Pi installer"}};
  }
  if (inst.method == invokers::kMethodNPM) {
    std::optional<std::string> npm = invokers::ResolveInstallationCommand(inst, "npm");
    if (!npm) return std::nullopt;
    return std::vector<invokers::SetupStep>{{"Update selected npm Pi installation",
                                             ShellQuote(*npm) + " install -g @earendil-works/pi-coding-agent@latest",
                                             false}};
  }
  if (inst.method == invokers::kMethodOfficial) {
    base::Result<std::string> home = ManagedHome();
    if (!home.ok()) return std::nullopt;
    return std::vector<invokers::SetupStep>{
        {"Update selected Pi installation",
         "PI_CODING_AGENT_DIR=" + ShellQuote(*home) + " " + ShellQuote(inst.path) + " update --self", false}};
  }
  return std::nullopt;
}

base::Result<std::string> TerminalSignInText(const std::string& executable, const std::string& provider) {
  if (!SupportedProvider(provider)) return Unsupported(provider);
  std::string home = TRY(ManagedHome());
  return "printf '%s\\n' " +
         ShellQuote("Inside Pi, type /login " + provider + ". After signing in, return to Tarnwick and use Refresh.") +
         "\nPI_CODING_AGENT_DIR=" + ShellQuote(home) + " " + ShellQuote(executable) + " --no-session --provider " +
         ShellQuote(provider);
}

base::Result<bool> ProbeProviderAuth(const base::Context& ctx, const std::string& executable,
                                     const std::string& provider, base::Clock& clock) {
  if (!SupportedProvider(provider)) return Unsupported(provider);
  auto [pctx, cancel] = base::WithTimeout(ctx, 30s, clock);
  struct Cancel {
    base::CancelFunc f;
    ~Cancel() { f(); }
  } cancel_on_exit{cancel};
  base::process::Command cmd = TRY(InspectionCommand(executable, {"auth", "check", "--provider", provider, "--json"}));
  struct {
    base::Mutex mu;
    BoundedOutput out GUARDED_BY(mu){kAuthCheckLimit};
  } collected;
  base::Result<invokers::CollectedRun> run = invokers::RunCollecting(
      pctx, std::move(cmd), 1s,
      [&](std::string_view d) {
        base::MutexLock l(collected.mu);
        collected.out.Write(d);
      },
      [](std::string_view) {});
  if (base::Error e = pctx.Err()) return e;
  if (!run.ok()) return base::Wrapf(run.error(), "pi: start authentication check: {}", run.error());
  int code = run->status.exited() ? run->status.code() : -1;

  base::MutexLock l(collected.mu);
  const std::string& out = collected.out.data();
  AuthCheckAnswer answer;
  if (out.size() == kAuthCheckLimit || base::json::Unmarshal(out, answer) || answer.provider != provider) {
    return base::Error::New(
        "Pi did not return the required non-secret auth-check protocol. Update the selected Pi installation and "
        "retry.");
  }
  if (answer.status == "ready" && code == 0) return true;
  if (answer.status == "not_ready" && code == 1 &&
      (answer.reason == "credentials_not_configured" || answer.reason == "credential_not_available")) {
    return false;
  }
  return base::Errorf(
      "Pi could not establish credential availability for {}. Open Pi to repair its authentication or configuration, "
      "then retry.",
      provider);
}

}  // namespace platform::pi
