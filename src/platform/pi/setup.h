#pragma once
// The setup side of the Pi adapter: install and update plans, the per-provider sign-in probe
// (`pi auth check`), the two-line terminal sign-in text, and the assisted in-app sign-in that
// runs Pi with the sign-in bridge, relays its notices and (for OpenRouter) asks the user for a
// key, which is checked with OpenRouter before Pi sees it.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "platform/invokers/contract.h"

namespace platform::pi {

// The build's install-script address of the Pi maker.
std::string_view PiInstallScriptURL();

std::vector<invokers::AuthenticationProvider> SignInProviders();
std::optional<std::vector<invokers::SetupStep>> PlanSetup(const invokers::SetupOperation& op,
                                                          const invokers::Installation& inst);
base::Result<std::string> TerminalSignInText(const std::string& executable, const std::string& provider);
// Whether `pi auth check` reports the provider ready (at most 30 s).
base::Result<bool> ProbeProviderAuth(const base::Context& ctx, const std::string& executable,
                                     const std::string& provider, base::Clock& clock = base::RealClock());

// Checks a key the user typed, before Pi sees it.
using KeyCheck = std::function<base::Error(const base::Context&, std::string_view key)>;
// One assisted sign-in of `provider` (at most 600 s).
base::Error AuthenticateProvider(const base::Context& ctx, const std::string& executable, const std::string& provider,
                                 const invokers::SignInInteraction& io, const KeyCheck& key_check,
                                 base::Clock& clock = base::RealClock());

inline constexpr std::string_view kSignInGeneralFailure =
    "Pi could not complete sign-in. Select Refresh to check its sign-in state, or update Pi and retry";

}  // namespace platform::pi
