/*
 * Converts bytes to unpadded URL-safe Base64 and back. The encoder works in groups of three bytes,
 * while the decoder collects 6 bits per character and emits a byte as soon as it has 8.
 */
#include "base/base64url.h"

#include <cstdint>

#include "base/format.h"

namespace base {

std::string Base64URLEncode(std::string_view in) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  size_t i = 0;
  while (i + 2 < in.size()) {
    uint32_t v =
        (static_cast<uint8_t>(in[i]) << 16) | (static_cast<uint8_t>(in[i + 1]) << 8) | static_cast<uint8_t>(in[i + 2]);
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
    i += 3;
  }
  // The tail gets no '=': one byte becomes two characters, two become three, as "\xFB\xFF" becomes
  // "-_8".
  if (i + 1 == in.size()) {
    uint32_t v = static_cast<uint8_t>(in[i]) << 16;
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
  } else if (i + 2 == in.size()) {
    uint32_t v = (static_cast<uint8_t>(in[i]) << 16) | (static_cast<uint8_t>(in[i + 1]) << 8);
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
  }
  return out;
}

Result<std::string> Base64URLDecode(std::string_view in) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '-') return 62;
    if (c == '_') return 63;
    return -1;
  };
  // A lone last character holds only 6 bits. The size is at least 1 here, so the subtraction
  // cannot wrap.
  if (in.size() % 4 == 1) return Errorf("illegal base64 data at input byte {}", in.size() - 1);
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < in.size(); ++i) {
    int v = value(in[i]);
    if (v < 0) return Errorf("illegal base64 data at input byte {}", i);
    // Bits already emitted stay in `acc` and shift out at the top; at most the low 12 are ever
    // read.
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xff);
    }
  }
  // Leftover bits must be zero, as a strict decoder requires.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) {
    // "-_9" has 18 bits, two bytes and a leftover 01, so it fails at index 2.
    return Errorf("illegal base64 data at input byte {}", in.size() - 1);
  }
  return out;
}

}  // namespace base
