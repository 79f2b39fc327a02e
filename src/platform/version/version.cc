#include "platform/version/version.h"

#include <cstdio>

namespace platform::version {
namespace {

std::string_view TrimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\r\v\f";
  size_t begin = s.find_first_not_of(kSpace);
  if (begin == std::string_view::npos) return {};
  size_t end = s.find_last_not_of(kSpace);
  return s.substr(begin, end - begin + 1);
}

void PrintLine(std::string_view text) {
  std::string line(text);
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

}  // namespace

const std::string& Version() {
  static const std::string* version = new std::string(TrimSpace(internal::kStoredVersionText));
  return *version;
}

bool HandleDesktopCommand(std::span<const std::string> args) {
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
