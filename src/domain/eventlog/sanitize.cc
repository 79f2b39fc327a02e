#include "domain/eventlog/sanitize.h"

namespace domain::eventlog::internal {

// TODO(eventlog): wire the diagnostic sanitiser and the compact line reader.
base::Result<std::string> SanitizeEventData(std::string data) { return data; }

base::Result<std::string> CompactEventLine(std::string_view line) { return std::string(line); }

}  // namespace domain::eventlog::internal
