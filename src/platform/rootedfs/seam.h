#pragma once
// Test seam: lets a test change the tree at the exact points where a race would strike, so
// that swap races are tested rather than assumed. Not for production use; not thread-safe.

#include <functional>
#include <string_view>

namespace platform::rootedfs::seam {

enum class Point {
  kBeforeOpen,  // a name was looked up and is about to be opened (`name`: the path so far)
  kAfterRead,   // ReadFile has read the content and is about to check the status again
};

using Hook = std::function<void(Point point, std::string_view name)>;

// Installs `hook` (an empty one removes it).
void SetHook(Hook hook);

}  // namespace platform::rootedfs::seam
