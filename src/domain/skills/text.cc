#include "domain/skills/text.h"

#include <utf8proc.h>

#include "base/utf8.h"

namespace domain::skills {

std::string LowerCase(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    base::utf8::Decoded d = base::utf8::DecodeRune(text);
    text.remove_prefix(d.width);
    base::utf8::AppendRune(out, static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(d.rune))));
  }
  return out;
}

std::string SimpleCaseFold(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    base::utf8::Decoded d = base::utf8::DecodeRune(text);
    text.remove_prefix(d.width);
    auto rune = static_cast<utf8proc_int32_t>(d.rune);
    // utf8proc's folding is the full one; where it maps one code point to one, that is the
    // simple folding too. Where the full folding expands (ß to ss, ŉ to ʼn), the simple
    // folding keeps one code point, and lower-casing gives it.
    utf8proc_int32_t folded[4];
    int last = 0;
    utf8proc_ssize_t n = utf8proc_decompose_char(rune, folded, 4, UTF8PROC_CASEFOLD, &last);
    char32_t r = n == 1 ? static_cast<char32_t>(folded[0]) : static_cast<char32_t>(utf8proc_tolower(rune));
    base::utf8::AppendRune(out, r);
  }
  return out;
}

}  // namespace domain::skills
