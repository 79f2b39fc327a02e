#pragma once
// Bounded raw-output capture of one turn, and the sanitiser that replaces image payloads
// (long Base64 texts) in CLI output by a short marker and their size, so diagnostics and
// the event log are not swamped by them.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"

namespace platform::invokers {

// What a replaced image payload becomes; the size sits in the sibling key
// <member>EncodedBytes.
inline constexpr std::string_view kImageDataOmitted = "[image data omitted]";

// Whole output lines, sanitised, up to a byte budget. A full capture costs nothing per line:
// the budget is tested before decoding. Not safe for concurrent use (one turn owns it).
class Capture {
 public:
  Capture() = default;  // captures nothing
  explicit Capture(int64_t limit) : limit_(limit) {}

  // Adds one output line (a JSON document, with or without its final newline). A line that
  // does not fit what is left of the budget is dropped whole, silently; a later shorter line
  // may still fit. Fails only when the line is not a single JSON document.
  base::Error AppendJSON(std::string_view line);

  const std::string& Bytes() const { return data_; }
  int64_t Len() const { return static_cast<int64_t>(data_.size()); }
  std::string String() const { return data_; }
  int64_t limit() const { return limit_; }

 private:
  int64_t limit_ = 0;
  std::string data_;
};

// One JSON document with image payloads replaced. Unchanged documents come back byte for
// byte; changed ones are re-encoded compactly with keys sorted. Errors: the decoder's, or
// "diagnostics: trailing JSON content".
base::Result<std::string> SanitizeJSON(std::string_view doc);

// Every line of `text` that is one JSON document, sanitised; other lines unchanged.
std::string SanitizeOutput(std::string_view text);

}  // namespace platform::invokers
