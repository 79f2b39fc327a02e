#include "base/base64.h"

#include <array>
#include <cstdint>

namespace base {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<int8_t, 256> kValue = [] {
  std::array<int8_t, 256> t{};
  t.fill(-1);
  for (int i = 0; i < 64; ++i) t[static_cast<uint8_t>(kAlphabet[i])] = static_cast<int8_t>(i);
  return t;
}();

}  // namespace

std::string Base64Encode(std::string_view data) {
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  auto byte = [&](size_t k) { return static_cast<uint32_t>(static_cast<uint8_t>(data[k])); };
  size_t i = 0;
  for (; i + 2 < data.size(); i += 3) {
    uint32_t n = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
    for (int shift : {18, 12, 6, 0}) out += kAlphabet[(n >> shift) & 63];
  }
  if (size_t rest = data.size() - i; rest > 0) {
    uint32_t n = byte(i) << 16 | (rest == 2 ? byte(i + 1) << 8 : 0);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += rest == 2 ? kAlphabet[(n >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

namespace {

std::optional<std::string> Decode(std::string_view text, bool canonical) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    uint32_t v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      char c = text[i + k];
      // Padding only ends the last group, in its last one or two places.
      if (c == '=' && i + 4 == text.size() && k >= 2) {
        v[k] = 0;
        ++pad;
        continue;
      }
      int8_t d = kValue[static_cast<uint8_t>(c)];
      if (pad > 0 || d < 0) return std::nullopt;
      v[k] = static_cast<uint32_t>(d);
    }
    uint32_t n = v[0] << 18 | v[1] << 12 | v[2] << 6 | v[3];
    if (canonical && (n & (pad == 2 ? 0xffff : pad == 1 ? 0xff : 0)) != 0) return std::nullopt;
    out += static_cast<char>((n >> 16) & 0xff);
    if (pad < 2) out += static_cast<char>((n >> 8) & 0xff);
    if (pad < 1) out += static_cast<char>(n & 0xff);
  }
  return out;
}

}  // namespace

std::optional<std::string> Base64Decode(std::string_view text) { return Decode(text, false); }

std::optional<std::string> Base64DecodeCanonical(std::string_view text) { return Decode(text, true); }

void JsonEncode(json::Writer& w, const Base64Bytes& b) { w.String(Base64Encode(b.data)); }

Error JsonDecode(const json::Value& v, Base64Bytes& b) {
  if (v.is_null()) {
    b.data.clear();
    return {};
  }
  if (!v.is_string()) return Error::New("json: bytes must be a Base64 string");
  std::optional<std::string> data = Base64Decode(v.as_string());
  if (!data) return Error::New("illegal base64 data");
  b.data = std::move(*data);
  return {};
}

}  // namespace base
