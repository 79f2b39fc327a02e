/*
 * Encodes and decodes Base64 with one routine each, steered by a Form that holds the alphabet, its
 * reverse table and the padding rule. The public functions pick the form and whether leftover bits
 * must be zero. Decode reports the position of a fault; the standard form reduces that to
 * "nothing", while the URL form puts it in its error. The JSON functions use the standard form
 * without the check on leftover bits.
 */
#include "base/base64.h"

#include <algorithm>
#include <array>
#include <cstdint>

#include "base/format.h"

namespace base {

namespace {

// The two forms differ only in the last two characters of the alphabet and in whether the last
// group is filled up with '='.
struct Form {
  std::string_view chars;
  // Digit for each byte value, or -1 for a byte outside the alphabet.
  std::array<int8_t, 256> value;
  bool padded;
};

constexpr Form MakeForm(std::string_view chars, bool padded) {
  Form f{chars, {}, padded};
  f.value.fill(-1);
  for (int i = 0; i < 64; ++i) f.value[static_cast<uint8_t>(chars[i])] = static_cast<int8_t>(i);
  return f;
}

constexpr Form kStandard = MakeForm("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/", true);
constexpr Form kURL = MakeForm("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_", false);

std::string Encode(std::string_view data, const Form& form) {
  std::string out;
  // Rounds up to whole groups: 4 bytes reserve 8 characters, enough for either form.
  out.reserve((data.size() + 2) / 3 * 4);
  // Goes through uint8_t because char may be signed, and a negative value would spill ones into
  // the higher bits.
  auto byte = [&](size_t k) { return static_cast<uint32_t>(static_cast<uint8_t>(data[k])); };
  size_t i = 0;
  for (; i + 2 < data.size(); i += 3) {
    uint32_t n = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
    for (int shift : {18, 12, 6, 0}) out += form.chars[(n >> shift) & 63];
  }
  // One byte left gives two characters, two give three. For "f" (0x66) the digits are 25 and 32,
  // "Zg", and the padded form adds "==".
  if (size_t rest = data.size() - i; rest > 0) {
    uint32_t n = byte(i) << 16 | (rest == 2 ? byte(i + 1) << 8 : 0);
    out += form.chars[(n >> 18) & 63];
    out += form.chars[(n >> 12) & 63];
    if (rest == 2) out += form.chars[(n >> 6) & 63];
    if (form.padded) out.append(3 - rest, '=');
  }
  return out;
}

// The decoded bytes, or the index of the first input byte that makes `text` no Base64 of the
// form. `canonical` refuses leftover bits that are not zero.
struct Decoded {
  std::string data;
  std::optional<size_t> bad_at;
};

Decoded Decode(std::string_view text, const Form& form, bool canonical) {
  size_t size = text.size();
  // A single character in the last group carries 6 bits, too few for a byte. The padded form
  // reports the end of the text, the unpadded one its last character.
  if (form.padded ? size % 4 != 0 : size % 4 == 1) return {{}, size - (form.padded ? 0 : 1)};
  Decoded d;
  d.data.reserve(size / 4 * 3 + 2);
  for (size_t i = 0; i < size; i += 4) {
    size_t group = std::min<size_t>(4, size - i);  // under 4 only at the end of the unpadded form
    uint32_t v[4] = {0, 0, 0, 0};
    int missing = static_cast<int>(4 - group);
    int pad = 0;
    for (size_t k = 0; k < group; ++k) {
      char c = text[i + k];
      // Padding only ends the last group, in its last one or two places.
      if (form.padded && c == '=' && i + 4 == size && k >= 2) {
        ++pad;
        continue;
      }
      int8_t digit = form.value[static_cast<uint8_t>(c)];
      // Once a '=' was seen only another may follow, so "Zg=a" fails at index 3.
      if (pad > 0 || digit < 0) return {{}, i + k};
      v[k] = static_cast<uint32_t>(digit);
    }
    // Absent characters and '=' count alike, so "Zg" and "Zg==" both end with 2 missing and yield
    // one byte.
    missing += pad;
    uint32_t n = v[0] << 18 | v[1] << 12 | v[2] << 6 | v[3];
    // Checks the bits below the last whole byte. "Zh==" gives n = 0x661000, whose low 16 bits are
    // not zero, so it is refused.
    if (canonical && (n & (missing == 2 ? 0xffff : missing == 1 ? 0xff : 0)) != 0) return {{}, size - 1};
    d.data += static_cast<char>((n >> 16) & 0xff);
    if (missing < 2) d.data += static_cast<char>((n >> 8) & 0xff);
    if (missing < 1) d.data += static_cast<char>(n & 0xff);
  }
  return d;
}

std::optional<std::string> Standard(std::string_view text, bool canonical) {
  Decoded d = Decode(text, kStandard, canonical);
  if (d.bad_at) return std::nullopt;
  return std::move(d.data);
}

}  // namespace

std::string Base64Encode(std::string_view data) { return Encode(data, kStandard); }

std::optional<std::string> Base64Decode(std::string_view text) { return Standard(text, false); }

std::optional<std::string> Base64DecodeCanonical(std::string_view text) { return Standard(text, true); }

std::string Base64URLEncode(std::string_view data) { return Encode(data, kURL); }

Result<std::string> Base64URLDecode(std::string_view text) {
  Decoded d = Decode(text, kURL, true);
  if (d.bad_at) return Errorf("illegal base64 data at input byte {}", *d.bad_at);
  return std::move(d.data);
}

void JsonEncode(json::Writer& w, const Base64Bytes& b) { w.String(Base64Encode(b.data)); }

Error JsonDecode(const json::Value& v, Base64Bytes& b) {
  if (v.is_null()) {
    b.data.clear();
    return {};
  }
  if (!v.is_string()) return Error::New("json: bytes must be a Base64 string");
  std::optional<std::string> data = Base64Decode(v.as_string());
  if (!data) return Error::New("illegal base64 data");
  // Assigned only after a successful decode; on an error `b` keeps its old bytes.
  b.data = std::move(*data);
  return {};
}

}  // namespace base
