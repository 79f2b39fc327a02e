#pragma once
// Internal: the cleaning every event's data gets before it is stored, and the compact form of
// a stored line that live buffers keep.

#include <string>
#include <string_view>

#include "base/result.h"

namespace domain::eventlog::internal {

// Replaces embedded image payloads (and those inside top-level "raw_stdout"/"raw_stderr"
// texts) by their marker. Unchanged data comes back byte for byte.
base::Result<std::string> SanitizeEventData(std::string data);

// `line` with its bulk data members dropped, as the compact line reader returns it.
base::Result<std::string> CompactEventLine(std::string_view line);

}  // namespace domain::eventlog::internal

namespace domain::eventlog {
using internal::CompactEventLine;
using internal::SanitizeEventData;
}  // namespace domain::eventlog
