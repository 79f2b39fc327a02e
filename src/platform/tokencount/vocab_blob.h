#pragma once

#include <string_view>

namespace platform::tokencount {

// The vocabulary blob linked into the program.
std::string_view EmbeddedVocabulary();

}  // namespace platform::tokencount
