#pragma once
// Who is calling a UI binding method: the native window, a remote browser (and which Browser
// session), or nobody that can be told. Per-caller state is keyed by CallerID; native-only
// operations check RequireNative.

#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"

namespace platform::callorigin {

inline constexpr base::Sentinel kErrOriginUnknown{"call origin is unknown"};
inline constexpr base::Sentinel kErrNativeRequired{"native call required"};

enum class CallerKind { kBrowser, kNative };

// The context with the verified Browser session id; the same context when `id` is empty.
base::Context WithBrowser(const base::Context& ctx, std::string id);
// The Browser session id when a non-empty one is set.
std::optional<std::string> BrowserClientID(const base::Context& ctx);

// Browser when a session id is set; native when the context did not come through an HTTP server
// of this process and carries a framework window; otherwise kErrOriginUnknown.
base::Result<CallerKind> Resolve(const base::Context& ctx);
base::Error RequireNative(const base::Context& ctx);
// "native", or "browser:" + the session id.
base::Result<std::string> CallerID(const base::Context& ctx);
bool LocalAdministrationAllowed(const base::Context& ctx);

}  // namespace platform::callorigin
