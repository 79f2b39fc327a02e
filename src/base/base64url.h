#pragma once
// Base64 in the URL-safe alphabet without padding (RFC 4648, section 5): tokens, cursors and
// digests that travel in URLs, cookies and state files.

#include <string>
#include <string_view>

#include "base/result.h"

namespace base {

std::string Base64URLEncode(std::string_view data);
// Strict: only that alphabet, no padding, and the bits the last character leaves over are zero.
// Error: "illegal base64 data at input byte N".
Result<std::string> Base64URLDecode(std::string_view text);

}  // namespace base
