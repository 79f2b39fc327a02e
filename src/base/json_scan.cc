#include "base/json_scan.h"

#include <atomic>
#include <cstdint>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace base::json::internal {
namespace {

[[gnu::always_inline]] inline bool Continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// The width of the character at `p` (n >= 1) when a string carries it as it is, else 0. The
// validity rules are those of utf8::DecodeRune: no overlong form, no surrogate, nothing above
// U+10FFFF.
[[gnu::always_inline]] inline size_t PlainWidth(const unsigned char* p, size_t n, unsigned flags) {
  unsigned c = p[0];
  if (c < 0x80) {
    if (c < 0x20 || c == '"' || c == '\\') return 0;
    if ((flags & kScanEscapeHtml) && (c == '<' || c == '>' || c == '&')) return 0;
    return 1;
  }
  if (c >= 0xC2 && c <= 0xDF) return n >= 2 && Continuation(p[1]) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (n < 3 || !Continuation(p[1]) || !Continuation(p[2])) return 0;
    unsigned r = ((c & 0x0F) << 12) | ((p[1] & 0x3Fu) << 6) | (p[2] & 0x3Fu);
    if (r < 0x800 || (r >= 0xD800 && r <= 0xDFFF)) return 0;
    if ((flags & kScanLineSeparators) && (r == 0x2028 || r == 0x2029)) return 0;
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (n < 4 || !Continuation(p[1]) || !Continuation(p[2]) || !Continuation(p[3])) return 0;
    unsigned r = ((c & 0x07) << 18) | ((p[1] & 0x3Fu) << 12) | ((p[2] & 0x3Fu) << 6) | (p[3] & 0x3Fu);
    if (r < 0x10000 || r > 0x10FFFF) return 0;
    return 4;
  }
  return 0;
}

// Steps over plain characters from `i` up to `stop` (or the first one past it that ends
// there); returns where it stopped.
[[gnu::always_inline]] inline size_t WalkPlain(const unsigned char* p, size_t i, size_t stop, size_t n,
                                               unsigned flags) {
  while (i < stop) {
    size_t w = PlainWidth(p + i, n - i, flags);
    if (w == 0) break;
    i += w;
  }
  return i;
}

size_t ScanCharacters(const char* p, size_t n, unsigned flags, uint32_t* more) {
  if (more != nullptr) *more = 0;
  return WalkPlain(reinterpret_cast<const unsigned char*>(p), 0, n, n, flags);
}

// `i` moved back to the start of the character it cuts, when the valid UTF-8 before it ends in
// an incomplete sequence; `i` otherwise.
[[gnu::always_inline]] inline size_t BackToBoundary(const unsigned char* p, size_t i) {
  for (size_t k = 1; k <= 3 && k <= i; ++k) {
    unsigned char c = p[i - k];
    if (c < 0x80) return i;
    if (c >= 0xC0) {
      size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
      return k < len ? i - k : i;
    }
  }
  return i;
}

#if defined(__x86_64__)

// Blocks of 16 bytes with SSE2, which every x86-64 processor has: a block of plain ASCII is
// stepped over at once; any other block is walked character by character.
size_t ScanSSE2(const char* p, size_t n, unsigned flags, uint32_t* more) {
  if (more != nullptr) *more = 0;
  const auto* u = reinterpret_cast<const unsigned char*>(p);
  const __m128i space = _mm_set1_epi8(0x20), quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\');
  const __m128i lt = _mm_set1_epi8('<'), gt = _mm_set1_epi8('>'), amp = _mm_set1_epi8('&');
  const bool html = (flags & kScanEscapeHtml) != 0;
  size_t i = 0;
  while (n - i >= 16) {
    __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    // Bytes from 0x80 up are below 0x20 as signed bytes, so they stop the block as controls do.
    __m128i look = _mm_or_si128(_mm_cmplt_epi8(b, space), _mm_or_si128(_mm_cmpeq_epi8(b, quote), _mm_cmpeq_epi8(b, backslash)));
    if (html) {
      look = _mm_or_si128(look, _mm_or_si128(_mm_cmpeq_epi8(b, lt), _mm_or_si128(_mm_cmpeq_epi8(b, gt), _mm_cmpeq_epi8(b, amp))));
    }
    unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(look));
    if (mask == 0) {
      i += 16;
      continue;
    }
    size_t at = WalkPlain(u, i + static_cast<size_t>(__builtin_ctz(mask)), i + 16, n, flags);
    if (at < i + 16) return at;
    i = at;
  }
  return WalkPlain(u, i, n, n, flags);
}

// The UTF-8 check of 32 bytes from the pairs and triples of bytes that end at each of them (the
// lookup method of Keiser and Lemire): a nonzero byte where a sequence is broken, overlong, a
// surrogate or above U+10FFFF. The mark lies at most on the byte after the sequence.
__attribute__((target("avx2"), always_inline)) inline __m256i Utf8Errors(__m256i in, __m256i prev1, __m256i prev2,
                                                                         __m256i prev3) {
  constexpr char kTooShort = 1 << 0;    // a lead byte, then no continuation
  constexpr char kTooLong = 1 << 1;     // ASCII, then a continuation
  constexpr char kOverlong3 = 1 << 2;   // 11100000 100xxxxx
  constexpr char kTooLarge = 1 << 3;    // above U+10FFFF
  constexpr char kSurrogate = 1 << 4;   // 11101101 101xxxxx
  constexpr char kOverlong2 = 1 << 5;   // 1100000x 10xxxxxx
  constexpr char kTooLarge1000 = 1 << 6;
  constexpr char kOverlong4 = 1 << 6;   // 11110000 1000xxxx
  constexpr char kTwoConts = static_cast<char>(1 << 7);  // a continuation, then another
  constexpr char kCarry = kTooShort | kTooLong | kTwoConts;
  const __m256i low_nibble = _mm256_set1_epi8(0x0F);
  const __m256i byte1_high = _mm256_setr_epi8(
      kTooLong, kTooLong, kTooLong, kTooLong, kTooLong, kTooLong, kTooLong, kTooLong, kTwoConts, kTwoConts, kTwoConts,
      kTwoConts, kTooShort | kOverlong2, kTooShort, kTooShort | kOverlong3 | kSurrogate,
      kTooShort | kTooLarge | kTooLarge1000 | kOverlong4, kTooLong, kTooLong, kTooLong, kTooLong, kTooLong, kTooLong,
      kTooLong, kTooLong, kTwoConts, kTwoConts, kTwoConts, kTwoConts, kTooShort | kOverlong2, kTooShort,
      kTooShort | kOverlong3 | kSurrogate, kTooShort | kTooLarge | kTooLarge1000 | kOverlong4);
  constexpr char kLarge = kCarry | kTooLarge | kTooLarge1000;
  const __m256i byte1_low = _mm256_setr_epi8(
      kCarry | kOverlong3 | kOverlong2 | kOverlong4, kCarry | kOverlong2, kCarry, kCarry, kCarry | kTooLarge, kLarge,
      kLarge, kLarge, kLarge, kLarge, kLarge, kLarge, kLarge, kLarge | kSurrogate, kLarge, kLarge,
      kCarry | kOverlong3 | kOverlong2 | kOverlong4, kCarry | kOverlong2, kCarry, kCarry, kCarry | kTooLarge, kLarge,
      kLarge, kLarge, kLarge, kLarge, kLarge, kLarge, kLarge, kLarge | kSurrogate, kLarge, kLarge);
  constexpr char kCont8 = kTooLong | kOverlong2 | kTwoConts | kOverlong3 | kTooLarge1000 | kOverlong4;
  constexpr char kCont9 = kTooLong | kOverlong2 | kTwoConts | kOverlong3 | kTooLarge;
  constexpr char kContAB = kTooLong | kOverlong2 | kTwoConts | kSurrogate | kTooLarge;
  const __m256i byte2_high = _mm256_setr_epi8(
      kTooShort, kTooShort, kTooShort, kTooShort, kTooShort, kTooShort, kTooShort, kTooShort, kCont8, kCont9, kContAB,
      kContAB, kTooShort, kTooShort, kTooShort, kTooShort, kTooShort, kTooShort, kTooShort, kTooShort, kTooShort,
      kTooShort, kTooShort, kTooShort, kCont8, kCont9, kContAB, kContAB, kTooShort, kTooShort, kTooShort, kTooShort);
  __m256i special = _mm256_and_si256(
      _mm256_and_si256(
          _mm256_shuffle_epi8(byte1_high, _mm256_and_si256(_mm256_srli_epi16(prev1, 4), low_nibble)),
          _mm256_shuffle_epi8(byte1_low, _mm256_and_si256(prev1, low_nibble))),
      _mm256_shuffle_epi8(byte2_high, _mm256_and_si256(_mm256_srli_epi16(in, 4), low_nibble)));
  // The third and fourth bytes of a sequence must be continuations, and only they may follow one.
  __m256i must23 = _mm256_or_si256(_mm256_subs_epu8(prev2, _mm256_set1_epi8(static_cast<char>(0xE0 - 0x80))),
                                   _mm256_subs_epu8(prev3, _mm256_set1_epi8(static_cast<char>(0xF0 - 0x80))));
  return _mm256_xor_si256(_mm256_and_si256(must23, _mm256_set1_epi8(static_cast<char>(0x80))), special);
}

// The 32 bytes before `in` shifted in by `N` bytes from `prev`, the block before it.
template <int N>
__attribute__((target("avx2"), always_inline)) inline __m256i Prev(__m256i in, __m256i prev) {
  return _mm256_alignr_epi8(in, _mm256_permute2x128_si256(prev, in, 0x21), 16 - N);
}

struct BlockMarks {
  unsigned ascii;  // controls, quotes, backslashes and the flagged HTML characters
  unsigned utf8;   // UTF-8 errors and, when flagged, the last byte of U+2028 and U+2029
};

__attribute__((target("avx2"), always_inline)) inline BlockMarks Marks(__m256i in, __m256i prev, bool html,
                                                                       bool separators) {
  __m256i look = _mm256_or_si256(
      _mm256_cmpeq_epi8(_mm256_max_epu8(in, _mm256_set1_epi8(0x1F)), _mm256_set1_epi8(0x1F)),
      _mm256_or_si256(_mm256_cmpeq_epi8(in, _mm256_set1_epi8('"')), _mm256_cmpeq_epi8(in, _mm256_set1_epi8('\\'))));
  if (html) {
    look = _mm256_or_si256(look, _mm256_or_si256(_mm256_cmpeq_epi8(in, _mm256_set1_epi8('<')),
                                                 _mm256_or_si256(_mm256_cmpeq_epi8(in, _mm256_set1_epi8('>')),
                                                                 _mm256_cmpeq_epi8(in, _mm256_set1_epi8('&')))));
  }
  __m256i prev1 = Prev<1>(in, prev), prev2 = Prev<2>(in, prev);
  __m256i bad = Utf8Errors(in, prev1, prev2, Prev<3>(in, prev));
  unsigned utf8 = ~static_cast<unsigned>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(bad, _mm256_setzero_si256())));
  if (separators) {
    // E2 80 A8 and E2 80 A9, marked on their last byte.
    __m256i sep = _mm256_and_si256(
        _mm256_and_si256(_mm256_cmpeq_epi8(prev2, _mm256_set1_epi8(static_cast<char>(0xE2))),
                         _mm256_cmpeq_epi8(prev1, _mm256_set1_epi8(static_cast<char>(0x80)))),
        _mm256_cmpeq_epi8(_mm256_or_si256(in, _mm256_set1_epi8(1)), _mm256_set1_epi8(static_cast<char>(0xA9))));
    utf8 |= static_cast<unsigned>(_mm256_movemask_epi8(sep));
  }
  return {static_cast<unsigned>(_mm256_movemask_epi8(look)), utf8};
}

// Blocks of 32 bytes with AVX2, validated as UTF-8 as a whole. In a block that needs a look, a
// marked ASCII byte before any UTF-8 mark is where the plain text ends (an ASCII byte ends every
// sequence before it, so a broken one would be marked there or earlier); otherwise the block is
// walked character by character from the start of the character it begins in.
// The ASCII marks after the first, `first`, that come before the first UTF-8 mark, `limit`,
// counted from `first`.
[[gnu::always_inline]] inline uint32_t Following(unsigned ascii, unsigned first, unsigned limit) {
  unsigned before = limit >= 32 ? ~0u : (1u << limit) - 1;
  return ((ascii & before) >> first) & ~1u;
}

__attribute__((target("avx2"))) size_t ScanAVX2(const char* p, size_t n, unsigned flags, uint32_t* more) {
  if (more != nullptr) *more = 0;
  const auto* u = reinterpret_cast<const unsigned char*>(p);
  const bool html = (flags & kScanEscapeHtml) != 0, separators = (flags & kScanLineSeparators) != 0;
  __m256i prev = _mm256_setzero_si256();  // before the start: as if ASCII
  size_t i = 0;
  while (n - i >= 32) {
    __m256i in = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i));
    BlockMarks m = Marks(in, prev, html, separators);
    if ((m.ascii | m.utf8) == 0) {
      prev = in;
      i += 32;
      continue;
    }
    unsigned first_ascii = m.ascii != 0 ? static_cast<unsigned>(__builtin_ctz(m.ascii)) : 32;
    unsigned first_utf8 = m.utf8 != 0 ? static_cast<unsigned>(__builtin_ctz(m.utf8)) : 32;
    if (first_ascii < first_utf8) {
      if (more != nullptr) *more = Following(m.ascii, first_ascii, first_utf8);
      return i + first_ascii;
    }
    size_t at = WalkPlain(u, BackToBoundary(u, i), i + 32, n, flags);
    if (at < i + 32) return at;
    // Every character up to `at` is plain and whole: go on from there as from a start.
    i = at;
    prev = _mm256_setzero_si256();
  }
  if (i < n) {
    // The tail from a copy padded with zero bytes, which are marked as any control is: all that
    // matters is whether a mark falls among the real bytes.
    alignas(32) unsigned char pad[32] = {};
    std::memcpy(pad, p + i, n - i);
    BlockMarks m = Marks(_mm256_load_si256(reinterpret_cast<const __m256i*>(pad)), prev, html, separators);
    unsigned real = (1u << (n - i)) - 1;
    if (((m.ascii | m.utf8) & real) != 0) {
      unsigned first_ascii = (m.ascii & real) != 0 ? static_cast<unsigned>(__builtin_ctz(m.ascii)) : 32;
      unsigned first_utf8 = (m.utf8 & real) != 0 ? static_cast<unsigned>(__builtin_ctz(m.utf8)) : 32;
      if (first_ascii < first_utf8) {
        if (more != nullptr) *more = Following(m.ascii & real, first_ascii, first_utf8);
        return i + first_ascii;
      }
      return WalkPlain(u, BackToBoundary(u, i), n, n, flags);
    }
  }
  // Everything was valid, but the last character may be cut off by the end.
  return BackToBoundary(u, n);
}

#else

// Eight bytes at a time in a word: a word of plain ASCII is stepped over at once.
size_t ScanWords(const char* p, size_t n, unsigned flags, uint32_t* more) {
  if (more != nullptr) *more = 0;
  const auto* u = reinterpret_cast<const unsigned char*>(p);
  constexpr uint64_t kOnes = 0x0101010101010101ULL, kHigh = 0x8080808080808080ULL;
  auto has_byte = [](uint64_t w, unsigned char c) {
    uint64_t x = w ^ (kOnes * c);
    return (x - kOnes) & ~x & kHigh;
  };
  const bool html = (flags & kScanEscapeHtml) != 0;
  size_t i = 0;
  while (n - i >= 8) {
    uint64_t w;
    std::memcpy(&w, p + i, 8);
    uint64_t look = (w & kHigh) | ((w - kOnes * 0x20) & ~w & kHigh) | has_byte(w, '"') | has_byte(w, '\\');
    if (html) look |= has_byte(w, '<') | has_byte(w, '>') | has_byte(w, '&');
    if (look == 0) {
      i += 8;
      continue;
    }
    size_t at = WalkPlain(u, i, i + 8, n, flags);
    if (at < i + 8) return at;
    i = at;
  }
  return WalkPlain(u, i, n, n, flags);
}

#endif

PlainScanFn Best() {
#if defined(__x86_64__)
  // The first quoting may run from a static initializer, before the processor's features are
  // known to the runtime otherwise.
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx2")) return ScanAVX2;
  return ScanSSE2;
#else
  return ScanWords;
#endif
}

std::atomic<PlainScanFn>& Current() {
  static std::atomic<PlainScanFn> current{Best()};
  return current;
}

}  // namespace

std::vector<PlainScanner> PlainScanners() {
  std::vector<PlainScanner> out{{"characters", ScanCharacters}};
#if defined(__x86_64__)
  out.push_back({"sse2", ScanSSE2});
  if (__builtin_cpu_supports("avx2")) out.push_back({"avx2", ScanAVX2});
#else
  out.push_back({"words", ScanWords});
#endif
  return out;
}

PlainScanFn CurrentPlainScan() { return Current().load(std::memory_order_relaxed); }

PlainScanFn UsePlainScan(PlainScanFn scan) { return Current().exchange(scan, std::memory_order_relaxed); }

}  // namespace base::json::internal
