#pragma once
// Internal text helpers shared by the flow rows and the recording wrappers.

#include <string_view>

namespace domain::eventlog::internal {

// `s` without leading and trailing Unicode white space.
std::string_view TrimSpace(std::string_view s);

}  // namespace domain::eventlog::internal

namespace domain::eventlog {
using internal::TrimSpace;
}
