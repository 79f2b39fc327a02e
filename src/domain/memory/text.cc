/*
 * Turns text into the forms that are compared, indexed and printed. NormalizeSignalBody yields the
 * normal form that ComputeBodyHash digests, and the two word-term functions cut one word at
 * character boundaries, from its front or its back. Case folding is separate and stronger, since
 * it can turn one character into several. The date and clock functions split a millisecond time at
 * UTC days, below zero too.
 */
#include "domain/memory/text.h"

#include <utf8proc.h>

#include <chrono>
#include <cstdint>
#include <cstdio>

#include "base/utf8.h"
#include "platform/digest/digest.h"

namespace domain::memory {

std::string_view TrimLeftSpacesTabs(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
  return s.substr(i);
}

std::string_view TrimRightSpacesTabs(std::string_view s) {
  size_t n = s.size();
  while (n > 0 && (s[n - 1] == ' ' || s[n - 1] == '\t')) --n;
  return s.substr(0, n);
}

// White space is held back as a flag and written only when another character follows, which drops
// it at both ends: " A  b " gives "a b".
std::string NormalizeSignalBody(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool pending_space = false;  // a run of white space seen after some text
  size_t i = 0;
  while (i < text.size()) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    char32_t r;
    size_t width;
    if (c < 0x80) {
      r = c;
      width = 1;
    } else {
      base::utf8::Decoded d = base::utf8::DecodeRune(text.substr(i));
      r = d.rune;
      width = d.width;
    }
    i += width;
    if (IsSpaceRune(r)) {
      if (!out.empty()) pending_space = true;
      continue;
    }
    if (pending_space) {
      out.push_back(' ');
      pending_space = false;
    }
    if (r < 0x80) {
      out.push_back(static_cast<char>(r >= 'A' && r <= 'Z' ? r + ('a' - 'A') : r));
    } else {
      base::utf8::AppendRune(out, static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(r))));
    }
  }
  return out;
}

namespace {

bool IsContinuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

}  // namespace

// Counts the bytes that start a character and cuts at the 33rd, so a word of 32 or fewer comes
// back whole. The result is a view into the text of `word`.
std::string_view ForwardWordTerm(std::string_view word) {
  size_t runes = 0;
  for (size_t i = 0; i < word.size(); ++i) {
    if (IsContinuation(word[i])) continue;
    if (runes++ == kWordTermRunes) return word.substr(0, i);
  }
  return word;
}

size_t ReversedWordTerm(std::string_view word, char* out) {
  size_t n = 0;
  out[n++] = kReversedTermMark;
  size_t end = word.size();
  // A character is at most four bytes; a longer run of continuation bytes (no UTF-8) is cut
  // into pieces of four, so the term stays within its bound.
  for (size_t runes = 0; end > 0 && runes < kWordTermRunes; ++runes) {
    // Steps back to the byte that starts the character, then copies its bytes in their own order,
    // so only whole characters are reversed: "abc" gives the mark and "cba".
    size_t start = end - 1;
    while (start > 0 && end - start < 4 && IsContinuation(word[start])) --start;
    for (size_t i = start; i < end; ++i) out[n++] = word[i];
    end = start;
  }
  return n;
}

std::string ComputeBodyHash(std::string_view text) {
  return platform::digest::Sha256Hex(NormalizeSignalBody(text)).substr(0, 32);
}

std::string HashBytes(std::string_view data) { return platform::digest::Sha256Hex(data); }

std::string CaseFold(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    base::utf8::Decoded d = base::utf8::DecodeRune(s.substr(i));
    i += d.width;
    utf8proc_int32_t buf[8];
    int last = 0;
    utf8proc_ssize_t n =
        utf8proc_decompose_char(static_cast<utf8proc_int32_t>(d.rune), buf, 8, UTF8PROC_CASEFOLD, &last);
    // A result above 8 is the size that would have been needed; then, as on an error, the
    // character is kept unfolded.
    if (n <= 0 || n > 8) {
      base::utf8::AppendRune(out, d.rune);
      continue;
    }
    for (utf8proc_ssize_t k = 0; k < n; ++k) base::utf8::AppendRune(out, static_cast<char32_t>(buf[k]));
  }
  return out;
}

bool EqualFold(std::string_view a, std::string_view b) { return a == b || CaseFold(a) == CaseFold(b); }

std::string UTCDate(int64_t unix_ms) {
  using namespace std::chrono;
  // Floor division, so times before 1970 land on the right day.
  int64_t days = unix_ms / 86400000;
  // For -1 the division truncates to 0 with remainder -1, so the day becomes -1, which is
  // 1969-12-31.
  if (unix_ms % 86400000 < 0) --days;
  year_month_day ymd{sys_days{std::chrono::days{days}}};
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                static_cast<unsigned>(ymd.day()));
  return buf;
}

std::string UTCClock(int64_t unix_ms) {
  // For -1 the remainder -1 becomes 86399999, which is minute 1439 of the day, "23:59".
  int64_t ms_of_day = unix_ms % 86400000;
  if (ms_of_day < 0) ms_of_day += 86400000;
  int64_t minutes = ms_of_day / 60000;
  char buf[8];
  std::snprintf(buf, sizeof buf, "%02d:%02d", static_cast<int>(minutes / 60), static_cast<int>(minutes % 60));
  return buf;
}

// Checks the shape only: "2025-99-99" passes.
bool IsDateForm(std::string_view s) {
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return false;
  for (size_t i : {0, 1, 2, 3, 5, 6, 8, 9}) {
    if (s[i] < '0' || s[i] > '9') return false;
  }
  return true;
}

}  // namespace domain::memory
