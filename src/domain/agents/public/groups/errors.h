#pragma once
// The Group store's own fixed errors, shared with the Agents domain so that one identity
// answers Is() wherever the error is met.

#include "base/error.h"

namespace domain::agents::groups {

inline constexpr base::Sentinel kErrInvalidGroupID{"groups: invalid id"};
inline constexpr base::Sentinel kErrGroupNotEmpty{"groups: group is not empty"};

}  // namespace domain::agents::groups
