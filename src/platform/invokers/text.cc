#include "platform/invokers/text.h"

#include <cstdint>

#include "base/utf8.h"

namespace platform::invokers {
namespace {

bool IsUnicodeSpace(char32_t r) {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

// The width of the last rune of `s` (decoding backwards over continuation bytes).
size_t LastRuneStart(std::string_view s) {
  size_t i = s.size() - 1;
  size_t limit = s.size() >= 4 ? s.size() - 4 : 0;
  while (i > limit && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) --i;
  return i;
}

// Writes v / 10^prec with trailing zeros of the fraction dropped (and the point when none is
// left), the way durations are printed.
void AppendFraction(std::string& out, uint64_t v, int prec) {
  char buf[32];
  int w = sizeof(buf);
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    uint64_t digit = v % 10;
    print = print || digit != 0;
    if (print) buf[--w] = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) buf[--w] = '.';
  std::string frac(buf + w, sizeof(buf) - w);
  out += std::to_string(v);
  out += frac;
}

}  // namespace

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty()) {
    base::utf8::Decoded d = base::utf8::DecodeRune(s);
    if (!IsUnicodeSpace(d.rune)) break;
    s.remove_prefix(d.width);
  }
  while (!s.empty()) {
    size_t start = LastRuneStart(s);
    base::utf8::Decoded d = base::utf8::DecodeRune(s.substr(start));
    if (start + d.width != s.size() || !IsUnicodeSpace(d.rune)) break;
    s.remove_suffix(d.width);
  }
  return s;
}

std::string ToLowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string FormatDuration(base::Duration d) {
  int64_t ns = d.count();
  if (ns == 0) return "0s";
  std::string out;
  bool neg = ns < 0;
  // Negate in unsigned arithmetic so the most negative value survives.
  uint64_t u = neg ? ~static_cast<uint64_t>(ns) + 1 : static_cast<uint64_t>(ns);
  if (neg) out += '-';
  if (u < 1000000000ULL) {
    // Under one second: the largest of ns, µs and ms that keeps an integer part.
    if (u < 1000ULL) {
      out += std::to_string(u);
      out += "ns";
    } else if (u < 1000000ULL) {
      AppendFraction(out, u, 3);
      out += "\xC2\xB5s";
    } else {
      AppendFraction(out, u, 6);
      out += "ms";
    }
    return out;
  }
  uint64_t secs = u / 1000000000ULL;
  uint64_t frac = u % 1000000000ULL;
  uint64_t hours = secs / 3600;
  uint64_t mins = (secs / 60) % 60;
  secs %= 60;
  if (hours > 0) out += std::to_string(hours) + "h";
  if (hours > 0 || mins > 0) out += std::to_string(mins) + "m";
  AppendFraction(out, secs * 1000000000ULL + frac, 9);
  out += "s";
  return out;
}

}  // namespace platform::invokers
