#pragma once
// Internal to the JSON codec: how far a string's bytes go as they are. Quoting and parsing both
// spend their time here on long text, so whole blocks are validated as UTF-8 and searched for
// the bytes that need escaping at once, in any script, instead of one character at a time.

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace base::json::internal {

// Flags of a scan.
inline constexpr unsigned kScanEscapeHtml = 1;      // "<", ">" and "&" stop it
inline constexpr unsigned kScanLineSeparators = 2;  // U+2028 and U+2029 stop it

// The length of the longest prefix of the `n` bytes at `p` that is whole, valid UTF-8
// characters none of which is a control character, a quote, a backslash, or one that `flags`
// names. The prefix ends where a character that needs a look starts. `more`, when not null,
// gets the other stops the scan already found in the same block, bit k for the byte k bytes
// after the prefix (bit 0 clear): ASCII bytes each, with nothing but plain characters between
// them, so a caller may escape them one after another without scanning again.
using PlainScanFn = size_t (*)(const char* p, size_t n, unsigned flags, uint32_t* more);

struct PlainScanner {
  std::string_view name;
  PlainScanFn scan;
};

// Every scanner this processor can run, the character-wise one first.
std::vector<PlainScanner> PlainScanners();
// The scanner quoting and parsing use: the fastest, unless a test chose another.
PlainScanFn CurrentPlainScan();
// Makes `scan` the one quoting and parsing use and returns the one before (for tests).
PlainScanFn UsePlainScan(PlainScanFn scan);

}  // namespace base::json::internal
