#pragma once
// What the path helpers refuse, for callers that answer a refusal apart from a failure.

#include "base/error.h"

namespace platform::paths {

// An id that cannot name a folder (empty, "." or "..", a slash or a NUL byte in it).
inline constexpr base::Sentinel kErrInvalidID{"paths: invalid id"};

}  // namespace platform::paths
