#pragma once
// Internal: the scanner under the event-line reader. A cursor over the buffered bytes that
// knows where the current line lies, and where a string or a line ends, found on blocks of bytes
// (string_scan.h) rather than byte by byte. Everything here is inline: the reader calls it for
// every key and value.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base/error.h"
#include "base/result.h"
#include "platform/bufio/reader.h"
#include "platform/eventfiles/event_files.h"
#include "platform/eventfiles/string_scan.h"

namespace platform::eventfiles::internal {

// The unread bytes of the buffered reader, and where the current line lies in the input: the
// bytes consumed since it began and whether a "\r" stood before its newline.
class Cursor {
 public:
  explicit Cursor(bufio::Reader& reader) : reader_(reader) {}
  // The unread bytes, reading more when none are left; empty at the end of the input.
  base::Result<std::string_view> Peek() {
    if (view_.empty()) {
      view_ = TRY(reader_.Peek());
      ++fills_;
    }
    return view_;
  }
  // Counts the reads of new bytes: bytes seen in one view stay where they are until it changes.
  uint64_t fills() const { return fills_; }
  void Consume(size_t n) {
    if (n == 0) return;
    last_ = view_[n - 1];
    view_.remove_prefix(n);
    reader_.Consume(n);
    consumed_ += n;
  }
  // Consumes the `n` bytes before a newline and the newline itself.
  void ConsumeLineEnd(size_t n) {
    Consume(n);
    line_end_ = consumed_;
    cr_ = line_end_ > line_start_ && last_ == '\r';
    Consume(1);
  }
  void StartLine() {
    line_start_ = consumed_;
    line_end_ = kOpen;
  }
  // The line's length in the input without its newline and a "\r" before it; a line cut by
  // the end of the input ends where the input does.
  size_t RawSize() const {
    bool open = line_end_ == kOpen;
    size_t end = open ? consumed_ : line_end_;
    bool cr = open ? end > line_start_ && last_ == '\r' : cr_;
    return end - line_start_ - (cr ? 1 : 0);
  }

 private:
  static constexpr size_t kOpen = static_cast<size_t>(-1);
  bufio::Reader& reader_;
  std::string_view view_;
  uint64_t fills_ = 0;
  char last_ = 0;
  bool cr_ = false;
  size_t consumed_ = 0;
  size_t line_start_ = 0;
  size_t line_end_ = kOpen;
};

// Reads the rest of a string whose opening quote is already consumed, through its closing
// quote. `sink` receives the bytes in pieces, the closing quote included. A newline or the
// end of input inside the string makes it malformed (the newline is consumed).
template <class Sink>
base::Error ScanString(Cursor& r, Sink&& sink, uint64_t escaped = 0) {  // 1 when the next byte is escaped
  static const StringScanFn scan = BestStringScan();
  for (;;) {
    std::string_view v = TRY(r.Peek());
    if (v.empty()) return kErrMalformedEventRecord;
    const char* begin = v.data();
    const char* end = begin + v.size();
    const char* hit = scan(begin, end, escaped);
    if (hit == end) {
      sink(v);
      r.Consume(v.size());
      continue;
    }
    if (*hit == '\n') {
      r.ConsumeLineEnd(hit - begin);
      return kErrMalformedEventRecord;
    }
    sink(std::string_view(begin, hit + 1 - begin));
    r.Consume(hit + 1 - begin);
    return {};
  }
}

// Where a string whose content starts at `p` ends, when its closing quote lies within the next
// 16 bytes with no backslash or newline before it; nullptr otherwise (ask the block scanner).
// Keys and most short values end so.
[[gnu::always_inline]] inline const char* ShortStringEnd(const char* p, const char* end) {
#if defined(__SSE2__)
  if (end - p >= 16) {
    __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    unsigned quote = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(b, _mm_set1_epi8('"'))));
    unsigned stop = static_cast<unsigned>(_mm_movemask_epi8(
        _mm_or_si128(_mm_cmpeq_epi8(b, _mm_set1_epi8('\\')), _mm_cmpeq_epi8(b, _mm_set1_epi8('\n')))));
    if (quote != 0) {
      unsigned first = static_cast<unsigned>(__builtin_ctz(quote));
      if ((stop & ((1u << first) - 1)) == 0) return p + first;
    }
  }
#else
  (void)p;
  (void)end;
#endif
  return nullptr;
}

// The quotes, backslashes and newlines of the line being read, marked from its first byte as
// far as it lies in the buffered bytes (and at most kBlocks blocks of 64 bytes), so that the end
// of a key or string is found in the marks, a few instructions, instead of by a scan of its
// bytes, whose every step waits for the one before. Valid while the buffered bytes stay.
class LineMarks {
 public:
  static constexpr size_t kBlocks = 64;
  static constexpr size_t kNone = static_cast<size_t>(-1);

  void Mark(std::string_view v, uint64_t fill) {
    static const LineMarkFn mark = BestLineMarks();
    base_ = v.data();
    size_t newline = 0;
    blocks_ = mark(v.data(), v.size(), kBlocks, plain_, ends_, carry_, newline);
    end_ = base_ + std::min(blocks_ * 64, v.size());
    newline_ = newline < v.size() ? newline : kNone;
    fill_ = fill;
    // Which blocks hold an end, so that a long string's end is found without a look at every
    // block it spans.
    uint64_t with_ends = 0;
    for (size_t k = 0; k < blocks_; ++k) with_ends |= static_cast<uint64_t>(ends_[k] != 0) << k;
    with_ends_ = with_ends;
  }

  // Whether `at`, in the bytes of the cursor's fill `fill`, is marked.
  [[gnu::always_inline]] bool Covers(const char* at, uint64_t fill) const {
    return fill == fill_ && at >= base_ && at < end_;
  }
  // The first quote, backslash or newline at or after a covered `at`; nullptr when the marks
  // end first.
  [[gnu::always_inline]] const char* FirstPlain(const char* at) const { return First(plain_, at); }
  // The first newline, or quote that no backslash escapes, at or after a covered `at` that
  // follows an opening quote; nullptr when the marks end first.
  [[gnu::always_inline]] const char* FirstEnd(const char* at) const {
    size_t offset = static_cast<size_t>(at - base_);
    size_t w = offset / 64;
    uint64_t m = ends_[w] & (~uint64_t{0} << (offset % 64));
    if (m == 0) {
      uint64_t later = with_ends_ & ((~uint64_t{0} << w) << 1);
      if (later == 0) return nullptr;
      w = static_cast<size_t>(__builtin_ctzll(later));
      m = ends_[w];
    }
    return base_ + w * 64 + static_cast<size_t>(__builtin_ctzll(m));
  }
  const char* end() const { return end_; }
  // Whether the byte at end() is escaped.
  uint64_t carry() const { return carry_; }
  // The offset of the line's newline when the marks reach it; kNone otherwise.
  size_t newline() const { return newline_; }
  // The plain marks one after another, as offsets from the marked line's first byte; the word
  // in hand stays in a register, so that each step costs about one instruction's wait.
  class Walk {
   public:
    Walk(const uint64_t* words, size_t blocks) : words_(words), blocks_(blocks), bits_(blocks > 0 ? words[0] : 0) {}
    // The next mark; kNone past the last.
    [[gnu::always_inline]] size_t Next() {
      while (bits_ == 0) {
        if (++word_ >= blocks_) return kNone;
        bits_ = words_[word_];
      }
      size_t at = word_ * 64 + static_cast<size_t>(__builtin_ctzll(bits_));
      bits_ &= bits_ - 1;
      return at;
    }
    // Drops the marks before `at`.
    void SkipTo(size_t at) {
      word_ = at / 64;
      bits_ = word_ < blocks_ ? words_[word_] & (~uint64_t{0} << (at % 64)) : 0;
    }

   private:
    const uint64_t* words_;
    size_t blocks_;
    size_t word_ = 0;
    uint64_t bits_;
  };
  Walk PlainWalk() const { return Walk(plain_, blocks_); }

 private:
  [[gnu::always_inline]] const char* First(const uint64_t* words, const char* at) const {
    size_t offset = static_cast<size_t>(at - base_);
    size_t w = offset / 64;
    uint64_t m = words[w] & (~uint64_t{0} << (offset % 64));
    while (m == 0) {
      if (++w == blocks_) return nullptr;
      m = words[w];
    }
    return base_ + w * 64 + static_cast<size_t>(__builtin_ctzll(m));
  }

  const char* base_ = nullptr;
  const char* end_ = nullptr;
  size_t blocks_ = 0;
  size_t newline_ = kNone;
  uint64_t with_ends_ = 0;
  uint64_t fill_ = 0;
  uint64_t carry_ = 0;
  uint64_t plain_[kBlocks];
  uint64_t ends_[kBlocks];
};

}  // namespace platform::eventfiles::internal
