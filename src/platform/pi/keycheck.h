#pragma once
// The OpenRouter key check made before a key is handed to Pi: a GET of OpenRouter's
// key-information endpoint with the key in the Authorization header, no redirects followed,
// 10 s at most, at most 64 KiB of the answer read. The key never reaches a log or an error
// text: every outcome is one of the fixed sentences below.

#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"

namespace platform::pi {

// The build's key-information endpoint and the prefix OpenRouter gives its API keys.
std::string_view OpenRouterKeyURL();
inline constexpr std::string_view kOpenRouterKeyPrefix = "sk-or-";

// How the check reaches OpenRouter. The defaults are what the application uses; the other
// fields exist for tests, which point the endpoint's host at a loopback server.
struct KeyCheckClient {
  // Replaces the whole-check limit of 10 s when positive.
  base::Duration timeout{0};
  // Test only: a PEM certificate trusted besides the system's, and "host:port:addr:port"
  // (libcurl's connect-to form) to reach the endpoint elsewhere.
  std::string extra_ca_pem;
  std::string connect_to;
};

inline constexpr std::string_view kKeyMalformed =
    "That does not look like an OpenRouter API key. Copy a key from your OpenRouter account and try again. Nothing "
    "was saved";
inline constexpr std::string_view kKeyCheckNotStarted =
    "Could not start the OpenRouter key check. Try again. Nothing was saved";
inline constexpr std::string_view kKeyCheckUnreachable =
    "Could not reach OpenRouter to check the key. Check your connection and try again. Nothing was saved";
inline constexpr std::string_view kKeyIsManagement =
    "That is an OpenRouter management key. Create an API key for using models and try again. Nothing was saved";
inline constexpr std::string_view kKeyNotVerified =
    "OpenRouter could not verify the key right now. Try again shortly. Nothing was saved";
inline constexpr std::string_view kKeyRejected =
    "OpenRouter did not accept that API key. Copy a valid key from your OpenRouter account and try again. Nothing "
    "was saved";

// Nil when OpenRouter accepts `key` as an API key for models.
base::Error ValidateOpenRouterKey(const base::Context& ctx, std::string_view key, const KeyCheckClient& client = {},
                                  base::Clock& clock = base::RealClock());

}  // namespace platform::pi
