#pragma once
// Semantic versions as the update feed writes them: MAJOR, MAJOR.MINOR or MAJOR.MINOR.PATCH
// (shorter forms count as .0), numbers without leading zeros, a pre-release part only after
// all three numbers, and build metadata after "+", which comparisons ignore. A leading "v" is
// allowed and means nothing.

#include <optional>
#include <string>
#include <string_view>

namespace platform::semver {

struct Version {
  std::string major, minor, patch;  // decimal digits, no leading zeros
  std::string prerelease;           // after "-", without it; empty when none
  std::string build;                // after "+", without it
};

// The parsed version, or nullopt when `text` is not one.
std::optional<Version> Parse(std::string_view text);
bool Valid(std::string_view text);
// -1, 0 or +1 by precedence. An invalid version orders below every valid one; two invalid
// ones are equal.
int Compare(std::string_view a, std::string_view b);
// The first dot-separated part of the pre-release text, or "stable" without one
// ("2.0.0-beta.3" is "beta"). Empty for an invalid version.
std::string PrereleaseClass(std::string_view text);

}  // namespace platform::semver
