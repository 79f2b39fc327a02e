/*
 * Trims white space from both ends by decoding whole UTF-8 runes; the result is a view into the
 * caller's text, not a copy.
 */
#include "domain/eventlog/text.h"

#include "base/utf8.h"

namespace domain::eventlog::internal {
namespace {

bool IsSpaceRune(char32_t r) {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

// Width of the last rune of `s` (at most 4 bytes back).
size_t LastRuneStart(std::string_view s) {
  // `s` must not be empty, or the subtraction wraps.
  size_t start = s.size() - 1;
  while (start > 0 && s.size() - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
  return start;
}

}  // namespace

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty()) {
    base::utf8::Decoded d = base::utf8::DecodeRune(s);
    if (!IsSpaceRune(d.rune)) break;
    s.remove_prefix(d.width);
  }
  while (!s.empty()) {
    size_t start = LastRuneStart(s);
    base::utf8::Decoded d = base::utf8::DecodeRune(s.substr(start));
    // A rune that does not span the whole tail means malformed bytes at the end, and trimming
    // stops there.
    if (d.width != s.size() - start || !IsSpaceRune(d.rune)) break;
    s.remove_suffix(s.size() - start);
  }
  return s;
}

}  // namespace domain::eventlog::internal
