#pragma once
// Unified diffs of one file between two versions of a Profile package, as the publish review
// and the update previews show them beside the file: Myers' shortest edit script in linear
// space over whole lines, 3 lines of context, the version labels as file names.

#include <string>
#include <string_view>

#include "base/result.h"

namespace domain::profiles {

// One side of a file comparison.
struct FileSide {
  std::string_view label;  // "Current version", "New version", ...
  bool present = false;
  std::string_view content;  // empty for an absent or withheld side
};

// The unified diff from `from` to `to`; empty text when both are the same. Every text is cut
// after each line feed and ends in a complete line (a final line feed adds an empty line), so
// an absent side and an empty one compare equal and a change of the final line feed shows.
base::Result<std::string> UnifiedDiff(const FileSide& from, const FileSide& to);

}  // namespace domain::profiles
