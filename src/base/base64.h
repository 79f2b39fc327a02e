#pragma once
// Base64 (RFC 4648) in its two forms, over one codec:
// - standard, padded (section 4): data URLs, stored pictures, and the bytes the web UI sends in
//   runtime calls;
// - URL-safe, unpadded (section 5): tokens, cursors and digests that travel in URLs, cookies and
//   state files.

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "base/result.h"

namespace base {

std::string Base64Encode(std::string_view data);
// Nothing when `text` is not padded standard Base64 (no line breaks, no white space).
std::optional<std::string> Base64Decode(std::string_view text);
// As Base64Decode, and nothing either when the bits the padding leaves over are not zero: the
// one text Base64Encode gives for the bytes is the only one accepted.
std::optional<std::string> Base64DecodeCanonical(std::string_view text);

std::string Base64URLEncode(std::string_view data);
// Strict: only the URL alphabet, no padding, and the bits the last character leaves over are
// zero. Error: "illegal base64 data at input byte N".
Result<std::string> Base64URLDecode(std::string_view text);

// Bytes that travel in JSON as one padded Base64 string (null reads as empty); the TypeScript
// side sees a string. A string that is no Base64 fails with "illegal base64 data".
struct Base64Bytes {
  std::string data;
};
void JsonEncode(json::Writer& w, const Base64Bytes& b);
Error JsonDecode(const json::Value& v, Base64Bytes& b);
inline std::string_view JsonTypeScript(const Base64Bytes*) { return "string"; }

}  // namespace base
