#include "platform/eventfiles/string_scan.h"

#include <algorithm>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace platform::eventfiles::internal {
namespace {

// The positions of a 64-byte block that a backslash escapes, from the block's backslashes and
// whether the block's first byte is escaped by the block before (`carry`, updated for the next
// block). Runs of backslashes are paired from their start: an odd run escapes the byte after it.
[[gnu::always_inline]] inline uint64_t EscapedBytes(uint64_t backslash, uint64_t& carry) {
  constexpr uint64_t kEven = 0x5555555555555555ULL;
  backslash &= ~carry;  // an escaped backslash starts no run
  uint64_t follows_escape = (backslash << 1) | carry;
  uint64_t odd_starts = backslash & ~kEven & ~follows_escape;
  uint64_t even_runs;
  carry = __builtin_add_overflow(odd_starts, backslash, &even_runs) ? 1 : 0;
  uint64_t invert = even_runs << 1;
  return (kEven ^ invert) & follows_escape;
}

// The block's bytes that end the string; `escaped` is updated for the next block. Both
// outcomes of the escape carried in are worked out from the block's own backslashes and the
// carry only picks one: a block then waits one select for the block before, not for the whole
// escape arithmetic, and blocks of text dense with escapes overlap.
[[gnu::always_inline]] inline uint64_t BlockHits(uint64_t quote, uint64_t newline, uint64_t backslash,
                                                 uint64_t& escaped) {
  uint64_t carry0 = 0, carry1 = 1;
  uint64_t escaped0 = EscapedBytes(backslash, carry0);
  uint64_t escaped1 = EscapedBytes(backslash, carry1);
  uint64_t mask = escaped != 0 ? escaped1 : escaped0;
  escaped = escaped != 0 ? carry1 : carry0;
  return (quote & ~mask) | newline;
}

inline const char* ScanBytes(const char* p, const char* end, uint64_t& escaped) {
  for (; p < end; ++p) {
    char c = *p;
    if (c == '\n') return p;
    if (escaped) {
      escaped = 0;
    } else if (c == '\\') {
      escaped = 1;
    } else if (c == '"') {
      return p;
    }
  }
  return end;
}

const char* ScanScalar(const char* p, const char* end, uint64_t& escaped) { return ScanBytes(p, end, escaped); }

size_t MarkBytes(const char* p, size_t n, size_t max_blocks, uint64_t* plain, uint64_t* ends, uint64_t& escaped_out,
                 size_t& newline_at) {
  uint64_t escaped = 0;
  size_t k = 0;
  newline_at = n;
  for (; k < max_blocks && k * 64 < n; ++k) {
    const size_t left = std::min<size_t>(64, n - k * 64);
    uint64_t marks = 0, stops = 0;
    bool newline = false;
    for (size_t i = 0; i < left; ++i) {
      const char c = p[k * 64 + i];
      const uint64_t bit = uint64_t{1} << i;
      if (c == '"' || c == '\\' || c == '\n') marks |= bit;
      if (c == '\n') {
        stops |= bit;
        if (!newline) newline_at = k * 64 + i;
        newline = true;
      }
      if (escaped) {
        escaped = 0;
      } else if (c == '\\') {
        escaped = 1;
      } else if (c == '"') {
        stops |= bit;
      }
    }
    plain[k] = marks;
    ends[k] = stops;
    if (newline || left < 64) {
      ++k;
      break;
    }
  }
  escaped_out = escaped;
  return k;
}

// What the block markers keep from block to block.
struct MarkState {
  uint64_t* plain;
  uint64_t* ends;
  size_t newline_at;
  uint64_t escaped = 0;
};

// Marks block `k` from its masks; returns its escape mask.
[[gnu::always_inline]] inline uint64_t MarkBlock(MarkState& m, size_t k, uint64_t quote, uint64_t newline,
                                                 uint64_t backslash) {
  // A block seldom starts escaped: the block before decides only whether the escapes are
  // worked out again, so that blocks do not wait for one another.
  uint64_t carry = 0;
  uint64_t mask = EscapedBytes(backslash, carry);
  if (__builtin_expect(m.escaped != 0, 0)) {
    carry = 1;
    mask = EscapedBytes(backslash, carry);
  }
  m.plain[k] = quote | newline | backslash;
  m.ends[k] = (quote & ~mask) | newline;
  m.escaped = carry;
  if (newline != 0) m.newline_at = k * 64 + static_cast<size_t>(__builtin_ctzll(newline));
  return mask;
}

// The bytes of a line's last, short block, the rest zeros (which mark nothing).
struct TailBlock {
  TailBlock(const char* p, size_t left) {
    std::memset(bytes, 0, sizeof bytes);
    std::memcpy(bytes, p, left);
  }
  char bytes[64];
};

// The block markers' loop. `MASKS(b, quote, backslash, any_newline)` gives the quote and
// backslash masks of the 64 bytes at b and whether they hold a newline, `NEWLINES(b)` their
// newline mask: macros, since the masks must be worked out in the function of their target. A
// line's newline is in its last block only, so the others need no newline mask.
#define TW_MARK_BLOCKS(MASKS, NEWLINES)                                                   \
  MarkState m{plain, ends, n};                                                            \
  const size_t full = std::min(max_blocks, n / 64);                                       \
  size_t k = 0;                                                                           \
  for (; k < full; ++k) {                                                                 \
    const char* b = p + k * 64;                                                           \
    uint64_t quote, backslash;                                                            \
    bool any_newline;                                                                     \
    MASKS(b, quote, backslash, any_newline);                                              \
    if (__builtin_expect(any_newline, 0)) {                                               \
      MarkBlock(m, k, quote, NEWLINES(b), backslash);                                     \
      escaped_out = m.escaped;                                                            \
      newline_at = m.newline_at;                                                          \
      return k + 1;                                                                       \
    }                                                                                     \
    MarkBlock(m, k, quote, 0, backslash);                                                 \
  }                                                                                       \
  if (k < max_blocks && k * 64 < n) {                                                     \
    /* The byte after the last is escaped as the mask's next bit tells. */                \
    const size_t left = n - k * 64;                                                       \
    TailBlock tail(p + k * 64, left);                                                     \
    uint64_t quote, backslash;                                                            \
    bool any_newline;                                                                     \
    MASKS(tail.bytes, quote, backslash, any_newline);                                     \
    uint64_t newline = any_newline ? NEWLINES(tail.bytes) : 0;                            \
    m.escaped = (MarkBlock(m, k, quote, newline, backslash) >> left) & 1;                 \
    ++k;                                                                                  \
  }                                                                                       \
  escaped_out = m.escaped;                                                                \
  newline_at = m.newline_at;                                                              \
  return k

#if defined(__x86_64__)

[[gnu::always_inline]] inline uint64_t Mask16x4(__m128i a, __m128i b, __m128i c, __m128i d, __m128i x) {
  uint64_t m0 = static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(a, x)));
  uint64_t m1 = static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(b, x)));
  uint64_t m2 = static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(c, x)));
  uint64_t m3 = static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(d, x)));
  return m0 | (m1 << 16) | (m2 << 32) | (m3 << 48);
}

const char* ScanSSE2(const char* p, const char* end, uint64_t& escaped_io) {
  // A local copy: the bytes read through `p` may alias the caller's flag.
  uint64_t escaped = escaped_io;
  const __m128i quote = _mm_set1_epi8('"'), newline = _mm_set1_epi8('\n'), backslash = _mm_set1_epi8('\\');
  for (; end - p >= 64; p += 64) {
    __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16));
    __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 32));
    __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 48));
    uint64_t before = escaped;
    uint64_t hits =
        BlockHits(Mask16x4(a, b, c, d, quote), Mask16x4(a, b, c, d, newline), Mask16x4(a, b, c, d, backslash), escaped);
    if (hits != 0) {
      escaped_io = before;
      return p + __builtin_ctzll(hits);
    }
  }
  const char* hit = ScanBytes(p, end, escaped);
  escaped_io = escaped;
  return hit;
}

__attribute__((target("avx2"), always_inline)) inline uint64_t Mask32x2(__m256i a, __m256i b, __m256i x) {
  uint64_t lo = static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(a, x)));
  uint64_t hi = static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(b, x)));
  return lo | (hi << 32);
}

__attribute__((target("avx2"))) const char* ScanAVX2(const char* p, const char* end, uint64_t& escaped_io) {
  // A local copy: the bytes read through `p` may alias the caller's flag.
  uint64_t escaped = escaped_io;
  const __m256i quote = _mm256_set1_epi8('"'), newline = _mm256_set1_epi8('\n'), backslash = _mm256_set1_epi8('\\');
  for (; end - p >= 64; p += 64) {
    __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32));
    uint64_t before = escaped;
    uint64_t hits = BlockHits(Mask32x2(a, b, quote), Mask32x2(a, b, newline), Mask32x2(a, b, backslash), escaped);
    if (hits != 0) {
      escaped_io = before;
      return p + __builtin_ctzll(hits);
    }
  }
  const char* hit = ScanBytes(p, end, escaped);
  escaped_io = escaped;
  return hit;
}

size_t MarkSSE2(const char* p, size_t n, size_t max_blocks, uint64_t* plain, uint64_t* ends, uint64_t& escaped_out,
                size_t& newline_at) {
  const __m128i q = _mm_set1_epi8('"'), nl = _mm_set1_epi8('\n'), bs = _mm_set1_epi8('\\');
#define TW_SSE2_MASKS(b, quote, backslash, any_newline)                                                  \
  do {                                                                                                   \
    __m128i w = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b));                                    \
    __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + 16));                               \
    __m128i y = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + 32));                               \
    __m128i z = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + 48));                               \
    quote = Mask16x4(w, x, y, z, q);                                                                     \
    backslash = Mask16x4(w, x, y, z, bs);                                                                \
    any_newline = _mm_movemask_epi8(_mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(w, nl), _mm_cmpeq_epi8(x, nl)), \
                                                 _mm_or_si128(_mm_cmpeq_epi8(y, nl), _mm_cmpeq_epi8(z, nl)))) != 0; \
  } while (0)
#define TW_SSE2_NEWLINES(b)                                                                        \
  Mask16x4(_mm_loadu_si128(reinterpret_cast<const __m128i*>(b)),                                  \
           _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + 16)),                              \
           _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + 32)),                              \
           _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + 48)), nl)
  TW_MARK_BLOCKS(TW_SSE2_MASKS, TW_SSE2_NEWLINES);
#undef TW_SSE2_MASKS
#undef TW_SSE2_NEWLINES
}

__attribute__((target("avx2"))) size_t MarkAVX2(const char* p, size_t n, size_t max_blocks, uint64_t* plain,
                                                uint64_t* ends, uint64_t& escaped_out, size_t& newline_at) {
  const __m256i q = _mm256_set1_epi8('"'), nl = _mm256_set1_epi8('\n'), bs = _mm256_set1_epi8('\\');
#define TW_AVX2_MASKS(b, quote, backslash, any_newline)                                                 \
  do {                                                                                                  \
    __m256i lo = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b));                               \
    __m256i hi = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + 32));                          \
    quote = Mask32x2(lo, hi, q);                                                                        \
    backslash = Mask32x2(lo, hi, bs);                                                                   \
    __m256i lines = _mm256_or_si256(_mm256_cmpeq_epi8(lo, nl), _mm256_cmpeq_epi8(hi, nl));              \
    any_newline = !_mm256_testz_si256(lines, lines);                                                    \
  } while (0)
#define TW_AVX2_NEWLINES(b)                                                                \
  Mask32x2(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(b)),                        \
           _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + 32)), nl)
  TW_MARK_BLOCKS(TW_AVX2_MASKS, TW_AVX2_NEWLINES);
#undef TW_AVX2_MASKS
#undef TW_AVX2_NEWLINES
}

#undef TW_MARK_BLOCKS

#endif

}  // namespace

std::vector<StringScanner> StringScanners() {
  std::vector<StringScanner> out = {{"bytes", ScanScalar}};
#if defined(__x86_64__)
  out.push_back({"sse2", ScanSSE2});
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx2")) out.push_back({"avx2", ScanAVX2});
#endif
  return out;
}

StringScanFn BestStringScan() {
  static const StringScanFn best = StringScanners().back().scan;
  return best;
}

std::vector<LineMarker> LineMarkers() {
  std::vector<LineMarker> out = {{"bytes", MarkBytes}};
#if defined(__x86_64__)
  out.push_back({"sse2", MarkSSE2});
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx2")) out.push_back({"avx2", MarkAVX2});
#endif
  return out;
}

LineMarkFn BestLineMarks() {
  static const LineMarkFn best = LineMarkers().back().mark;
  return best;
}

}  // namespace platform::eventfiles::internal
