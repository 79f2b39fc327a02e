#include "platform/eventfiles/string_scan.h"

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

}  // namespace platform::eventfiles::internal
