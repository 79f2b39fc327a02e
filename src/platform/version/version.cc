/*
 * Compares the first argument after the program name with a few exact spellings and prints the
 * help line or the version, which is trimmed from the stored text.
 */
#include "platform/version/version.h"

#include <cstdio>

#include "base/no_destructor.h"
#include "base/strings.h"

namespace platform::version {
namespace {

void PrintLine(std::string_view text) {
  std::string line(text);
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

}  // namespace

const std::string& Version() {
  // Trimmed on the first call only; the static storage keeps the returned reference good
  // afterwards.
  static const base::NoDestructor<std::string> version(base::strings::TrimSpaceASCII(internal::kStoredVersionText));
  return *version;
}

bool HandleDesktopCommand(std::span<const std::string> args) {
  // Covers an empty list too, so args[1] below exists.
  if (args.size() < 2) return false;
  const std::string& cmd = args[1];
  if (cmd == "-h" || cmd == "--help") {
    PrintLine(kHelpText);
    return true;
  }
  if (cmd == "-v" || cmd == "--version" || cmd == "version") {
    PrintLine(Version());
    return true;
  }
  return false;
}

}  // namespace platform::version
