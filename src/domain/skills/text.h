#pragma once
// Letter case of Skill texts, over utf8proc. Internal to the Skills domain.

#include <string>
#include <string_view>

namespace domain::skills {

// Every letter lower-cased (one code point for one); invalid bytes become U+FFFD.
std::string LowerCase(std::string_view text);
// Simple case folding: each code point folded to one code point, so two labels that differ
// only in letter case compare equal.
std::string SimpleCaseFold(std::string_view text);

}  // namespace domain::skills
