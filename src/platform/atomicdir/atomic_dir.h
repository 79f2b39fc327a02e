#pragma once
// Swapping two directory entries in one step.

#include <string_view>

#include "base/error.h"

namespace platform::atomicdir {

// Swaps the entries `a` and `b` (relative paths are taken from the working folder) with one
// renameat2 RENAME_EXCHANGE call: afterwards each name refers to what the other did. Both must
// exist on one file system. Failures (a missing entry, no kernel or file-system support)
// come back as "atomicdir: exchange directories: <system error>"; nothing is retried or
// emulated, so a failure changes nothing.
base::Error Exchange(std::string_view a, std::string_view b);

}  // namespace platform::atomicdir
