#pragma once
// The application version and the command-line answers that print it.

#include <span>
#include <string>
#include <string_view>

namespace platform::version {

// The version, as stored with the program at build time (the VERSION file) with surrounding
// white space removed: "0.5.1".
const std::string& Version();

// The one help line.
inline constexpr std::string_view kHelpText = "Tarnwick \xE2\x80\x94 desktop app.";

// Answers "-h"/"--help" (the help line) and "-v"/"--version"/"version" (the version) on
// standard output, each followed by a line break. `args` is the whole argument list, program
// name first; only the first argument after it counts. False when nothing was handled.
bool HandleDesktopCommand(std::span<const std::string> args);

namespace internal {
// The stored text exactly as embedded, line break included.
extern const std::string_view kStoredVersionText;
}  // namespace internal

}  // namespace platform::version
