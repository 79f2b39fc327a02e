#pragma once
// The one busy refusal of CLI configuration. The providers' CLI operation gate returns it, and
// so does the desktop lifecycle when it refuses a CLI change or new work during one; callers
// on both sides test this very object.

#include "base/error.h"

namespace domain::providers::clibusy {

inline constexpr base::Sentinel kErrCLIBusy{
    "CLI configuration is busy; wait for active work and setup operations to finish"};

}  // namespace domain::providers::clibusy
