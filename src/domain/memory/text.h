#pragma once
// Text helpers of the memory files: Unicode white space, the body normal form that search,
// dedup and duplicate checks share, the body hash and case folding.

#include <string>
#include <string_view>

#include "base/strings.h"

namespace domain::memory {

// Unicode white space (the Latin-1 controls and spaces and the White_Space property).
inline bool IsSpaceRune(char32_t r) { return base::strings::IsSpace(r); }
// `s` without leading and trailing Unicode white space.
using base::strings::TrimSpace;
// `s` without leading (or trailing) spaces and tabs.
std::string_view TrimLeftSpacesTabs(std::string_view s);
std::string_view TrimRightSpacesTabs(std::string_view s);

// Leading white space dropped, every run of white space one space, every other character
// lower-cased (simple Unicode mapping), a trailing space removed. Invalid UTF-8 bytes become
// U+FFFD, so the result is always valid UTF-8.
std::string NormalizeSignalBody(std::string_view text);
// The first 16 bytes of the SHA-256 of the normal form, as 32 lowercase hexadecimal digits.
std::string ComputeBodyHash(std::string_view text);
// SHA-256 of the bytes as 64 lowercase hexadecimal digits.
std::string HashBytes(std::string_view data);

// The word index's terms of one word of a normal form (a run of characters between single
// spaces): the forward term is its first kWordTermRunes characters; the reversed term is
// kReversedTermMark followed by its last kWordTermRunes characters in reverse order, so that
// a prefix query on it finds the words ending in a given text. Both keep whole characters.
inline constexpr size_t kWordTermRunes = 32;
inline constexpr char kReversedTermMark = '\x01';
inline constexpr size_t kReversedTermMaxBytes = 1 + 4 * kWordTermRunes;
std::string_view ForwardWordTerm(std::string_view word);
// Writes the reversed term into `out` (kReversedTermMaxBytes at least) and returns its size.
size_t ReversedWordTerm(std::string_view word, char* out);

// Full Unicode case folding, for comparisons that ignore case.
std::string CaseFold(std::string_view s);
bool EqualFold(std::string_view a, std::string_view b);

// "YYYY-MM-DD" of the UTC calendar date of a time in Unix milliseconds.
std::string UTCDate(int64_t unix_ms);
// "HH:MM" of the UTC clock time of a time in Unix milliseconds.
std::string UTCClock(int64_t unix_ms);
// Whether `s` is four ASCII digits, "-", two digits, "-", two digits.
bool IsDateForm(std::string_view s);

}  // namespace domain::memory
