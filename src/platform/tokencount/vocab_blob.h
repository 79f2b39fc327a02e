#pragma once

#include <string_view>

namespace platform::tokencount {

// The vocabulary blob linked into the program; empty when the build had none.
std::string_view EmbeddedVocabulary();

}  // namespace platform::tokencount
