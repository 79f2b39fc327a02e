#pragma once
// Small text helpers shared by the invoker code.

#include <string>
#include <string_view>

#include "base/clock.h"

namespace platform::invokers {

// `s` without leading and trailing Unicode white space.
std::string_view TrimSpace(std::string_view s);
// ASCII letters lowered; other bytes unchanged (the phrase tables are ASCII).
std::string ToLowerASCII(std::string_view s);
// The compact unit form of a duration: "1m30s", "2h0m0s", "1.5s", "250ms", "0s".
std::string FormatDuration(base::Duration d);

}  // namespace platform::invokers
