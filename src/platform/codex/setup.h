#pragma once
// Codex setup: the sign-in probe, setup plans and the in-app device-code sign-in. The sign-in
// drives a private app-server child through its account methods and shows the user the
// verification page and a one-time code.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "platform/codex/signals.h"
#include "platform/invokers/contract.h"

namespace platform::codex {

// The texts a sign-in attempt may end with.
inline constexpr std::string_view kSignInGeneralFailure =
    "Codex could not complete sign-in. Select Refresh to check its state, then try again";
inline constexpr std::string_view kSignInStartFailure =
    "Could not start Codex device-code sign-in. Update the selected Codex installation and enable device-code "
    "login in your ChatGPT security settings or workspace permissions, then retry";
inline constexpr std::string_view kSignInNotCompleted =
    "Codex sign-in was not completed. Check device-code login is enabled in your ChatGPT security settings or "
    "workspace permissions, then try again";
inline constexpr std::string_view kSignInStillShuttingDown = "Codex is still shutting down. Try signing in again";
inline constexpr std::string_view kSignInNotStopped =
    "Codex sign-in did not stop cleanly. Restart Tarnwick before trying again";
inline constexpr std::string_view kSignInProviderScoped = "Codex does not offer Provider-scoped sign-in";

// The build's outside endpoints.
std::string_view CodexInstallScriptURL();
std::string_view CodexDeviceVerificationURL();

// Whether a device user code has the accepted form: 4 to 32 ASCII letters, digits or hyphens.
bool ValidUserCode(std::string_view code);

// The outcomes of one device sign-in attempt, fed by the app-server's reader and read by the
// sign-in thread. At most 16 outcomes are kept.
class DeviceSignIn {
 public:
  static constexpr size_t kMaxResults = 16;
  DeviceSignIn();
  // One "account/login/completed" notification; malformed or excess completions are refused
  // with the general failure.
  base::Error Completed(const base::json::Value& params);
  // Waits for the outcome of `login_id`, the end of the child (`ended`) or of `ctx`.
  base::Error Wait(const base::Context& ctx, const std::string& login_id, const Signal& ended);

 private:
  base::Mutex mu_;
  std::map<std::string, bool> results_ GUARDED_BY(mu_);
  // A wake-up with room for one: closed on a completion, replaced once the waiter took it.
  std::shared_ptr<Signal> changed_ GUARDED_BY(mu_);
};

// POSIX single quotes, each single quote inside written as '\''.
std::string ShellQuote(std::string_view value);

struct PlanTools {
  std::string curl;  // "curl" when not found
  std::string sh;    // "sh" when not found
};
// The setup plan of an operation on an installation, or nullopt when none is offered.
std::optional<std::vector<invokers::SetupStep>> CodexSetupPlan(const invokers::SetupOperation& op,
                                                               const invokers::Installation& inst,
                                                               const PlanTools& tools);

}  // namespace platform::codex
