#pragma once
// The health verdict that domains attach to the records they load, so that a damaged record
// can be shown with its reasons.

#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace domain::integrity {

using Status = std::string;
inline constexpr std::string_view kStatusHealthy = "healthy";
inline constexpr std::string_view kStatusDegraded = "degraded";
inline constexpr std::string_view kStatusBroken = "broken";

struct Report {
  Status status;
  std::vector<std::string> reasons;

  bool IsBroken() const { return status == kStatusBroken; }
  // Anything but "broken", an empty or unknown status included.
  bool IsUsable() const { return !IsBroken(); }
  friend bool operator==(const Report&, const Report&) = default;
};
TW_JSON_FIELDS(Report, base::json::Field("status", &Report::status), base::json::Field("reasons", &Report::reasons))

}  // namespace domain::integrity
