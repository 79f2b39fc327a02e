#pragma once
// Where the tests' checkout and build folder are. Test programs learn them at run time, not from
// compile definitions: a path compiled in would key every cached object on the checkout's folder,
// so a second clone of the same commit would compile everything again.
//
// ctest gives both (TW_TEST_SOURCE_DIR, TW_TEST_BINARY_DIR); a test program started by hand finds
// the build folder as the nearest folder above itself that holds CMakeCache.txt, and the checkout
// from that cache.

#include <string>
#include <string_view>

namespace base::testing {

// Absolute; empty when neither ctest nor a CMakeCache.txt above the program says.
std::string BinaryDir();
std::string SourceDir();
// BinaryDir() + "/" + relative, e.g. BuildPath("src/app/tarnwick").
std::string BuildPath(std::string_view relative);

}  // namespace base::testing
