#pragma once
// Internal: finding where a JSON string ends, on whole blocks of bytes. Provider output is full
// of escaped quotes and line breaks; masks over 64 bytes at a time keep such strings at block
// speed instead of a branch per byte.

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace platform::eventfiles::internal {

// The first newline, or double quote that no backslash escapes, in [p, end); `end` when there
// is none. `escaped` tells whether *p is escaped; when nothing is found it is updated to tell
// whether the byte at `end` is, so a string may be scanned piece by piece.
using StringScanFn = const char* (*)(const char* p, const char* end, uint64_t& escaped);

struct StringScanner {
  std::string_view name;
  StringScanFn scan;
};

// Every scanner this processor can run, the byte-wise one first.
std::vector<StringScanner> StringScanners();
// The fastest of them, chosen once.
StringScanFn BestStringScan();

// Marks the bytes of a line from its first byte, 64 to a block (bit i of a block's word for its
// byte i): `plain` marks each quote, backslash and newline, `ends` each newline and each quote
// that no backslash escapes, the first byte counting as unescaped. Marking stops after the
// block that holds a newline, after `max_blocks` blocks or at the end of the `n` bytes at `p`
// (the bits past it are clear). Returns the number of blocks marked and sets `escaped` to
// whether the byte after the marked ones is escaped, and `newline` to the offset of the first
// newline (`n` when none is marked).
using LineMarkFn = size_t (*)(const char* p, size_t n, size_t max_blocks, uint64_t* plain, uint64_t* ends,
                              uint64_t& escaped, size_t& newline);

struct LineMarker {
  std::string_view name;
  LineMarkFn mark;
};

// Every marker this processor can run, the byte-wise one first.
std::vector<LineMarker> LineMarkers();
// The fastest of them, chosen once.
LineMarkFn BestLineMarks();

}  // namespace platform::eventfiles::internal
