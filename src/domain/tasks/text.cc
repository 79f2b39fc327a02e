/*
 * Builds user-facing text from a format and typed arguments: Printf walks the format byte by byte,
 * uses up arguments from left to right, and sends whole numbers through GroupDigits.
 */
#include "domain/tasks/text.h"

#include <vector>

#include "base/format.h"

namespace domain::tasks {

std::string GroupDigits(int64_t n) {
  // Digits of |n| without overflow for INT64_MIN.
  uint64_t u = n < 0 ? uint64_t{0} - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  std::string digits = std::to_string(u);
  std::string out;
  if (n < 0) out += '-';
  for (size_t i = 0; i < digits.size(); ++i) {
    // A comma goes in where the digits still to come are a multiple of three: for 12345, at i = 2
    // three remain, giving 12,345.
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

std::string MessageText::Printf(std::string_view format, std::initializer_list<Arg> args) const {
  std::vector<Arg> list(args);
  size_t next = 0;
  std::string out;
  for (size_t i = 0; i < format.size(); ++i) {
    char c = format[i];
    if (c != '%' || i + 1 >= format.size()) {
      out += c;
      continue;
    }
    char verb = format[++i];
    if (verb == '%') {
      out += '%';
      continue;
    }
    if (verb != 'd' && verb != 's' && verb != 'q' && verb != 'v') {
      out += '%';
      out += verb;
      continue;
    }
    if (next >= list.size()) {
      out += "%!";
      out += verb;
      out += "(MISSING)";
      continue;
    }
    const Arg& arg = list[next++];
    // The argument's type decides the rendering, not the verb: 1000 under %s still gives 1,000,
    // while %q quotes the plain digits.
    if (const int64_t* n = std::get_if<int64_t>(&arg)) {
      out += verb == 'q' ? base::Quote(std::to_string(*n)) : GroupDigits(*n);
    } else {
      std::string_view s = std::get<std::string_view>(arg);
      out += verb == 'q' ? base::Quote(s) : std::string(s);
    }
  }
  return out;
}

}  // namespace domain::tasks
