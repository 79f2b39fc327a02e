#include "platform/tokencount/tokenizer.h"

#include <utf8proc.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <limits>
#include <map>

#include "base/no_destructor.h"
#include "base/utf8.h"

namespace platform::tokencount {
namespace {

// --- character classes of the split pattern ---

enum : uint8_t {
  kU = 1,    // [\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}]
  kLw = 2,   // [\p{Ll}\p{Lm}\p{Lo}\p{M}]
  kL = 4,    // \p{L}
  kN = 8,    // \p{N}
  kS = 16,   // \s (Unicode White_Space)
  kNL = 32,  // \r or \n
};

bool IsWhiteSpace(char32_t c) {
  switch (c) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

uint8_t ComputeFlags(char32_t c) {
  uint8_t f = 0;
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(c))) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LT:
      f = kU | kL;
      break;
    case UTF8PROC_CATEGORY_LL:
      f = kLw | kL;
      break;
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
      f = kU | kLw | kL;
      break;
    case UTF8PROC_CATEGORY_MN:
    case UTF8PROC_CATEGORY_MC:
    case UTF8PROC_CATEGORY_ME:
      f = kU | kLw;
      break;
    case UTF8PROC_CATEGORY_ND:
    case UTF8PROC_CATEGORY_NL:
    case UTF8PROC_CATEGORY_NO:
      f = kN;
      break;
    default:
      break;
  }
  if (IsWhiteSpace(c)) f |= kS;
  if (c == '\r' || c == '\n') f |= kNL;
  return f;
}

// Flags of the Basic Multilingual Plane, computed once; other planes ask utf8proc.
const std::array<uint8_t, 0x10000>& BMPFlags() {
  static const base::NoDestructor<std::array<uint8_t, 0x10000>> table([] {
    std::array<uint8_t, 0x10000> t{};
    for (char32_t c = 0; c < 0x10000; ++c) t[c] = ComputeFlags(c);
    return t;
  }());
  return *table;
}

struct Char {
  uint8_t flags;
  uint8_t width;
  char32_t rune;
};

// A view of valid UTF-8 text with class lookups at byte positions.
class Text {
 public:
  explicit Text(std::string_view s) : s_(s), bmp_(BMPFlags()) {}
  size_t size() const { return s_.size(); }

  Char At(size_t i) const {
    const unsigned char* p = bytes() + i;
    const unsigned char b = p[0];
    if (b < 0x80) return {bmp_[b], 1, b};
    // The split runs on valid UTF-8, where the lead byte gives the width: the two- and
    // three-byte forms of most scripts are decoded here without the checks of DecodeRune
    // (within the text's end, so that bytes that are not UTF-8 still read no further).
    if (b >= 0xC0 && b < 0xE0 && i + 2 <= s_.size()) {
      const char32_t r = (b & 0x1Fu) << 6 | (p[1] & 0x3Fu);
      return {bmp_[r], 2, r};
    }
    if (b >= 0xE0 && b < 0xF0 && i + 3 <= s_.size()) {
      const char32_t r = (b & 0x0Fu) << 12 | (p[1] & 0x3Fu) << 6 | (p[2] & 0x3Fu);
      return {bmp_[r], 3, r};
    }
    base::utf8::Decoded d = base::utf8::DecodeRune(s_.substr(i, 4));
    uint8_t f = d.rune < 0x10000 ? bmp_[d.rune] : ComputeFlags(d.rune);
    return {f, static_cast<uint8_t>(d.width), d.rune};
  }

  bool Has(size_t i, uint8_t flag) const { return i < s_.size() && (At(i).flags & flag); }
  char Byte(size_t i) const { return i < s_.size() ? s_[i] : '\0'; }
  const unsigned char* bytes() const { return reinterpret_cast<const unsigned char*>(s_.data()); }

 private:
  std::string_view s_;
  const std::array<uint8_t, 0x10000>& bmp_;
};

constexpr size_t kFail = std::numeric_limits<size_t>::max();

bool IsPrefix(const Char& c) { return !(c.flags & (kL | kN | kNL)); }  // [^\r\n\p{L}\p{N}]
bool IsPunct(const Char& c) { return !(c.flags & (kL | kN | kS)); }    // [^\s\p{L}\p{N}]

bool FoldEq(char c, char lower) { return c == lower || c == lower - 'a' + 'A'; }

// (?i:'s|'t|'re|'ve|'m|'ll|'d)? at `end`.
size_t Contraction(const Text& t, size_t end) {
  if (t.Byte(end) != '\'') return end;
  char a = t.Byte(end + 1);
  char b = t.Byte(end + 2);
  if (FoldEq(a, 's') || FoldEq(a, 't') || FoldEq(a, 'm') || FoldEq(a, 'd')) return end + 2;
  // U+017F LATIN SMALL LETTER LONG S folds to s.
  if (a == '\xC5' && b == '\xBF') return end + 3;
  if ((FoldEq(a, 'r') || FoldEq(a, 'v')) && FoldEq(b, 'e')) return end + 3;
  if (FoldEq(a, 'l') && FoldEq(b, 'l')) return end + 3;
  return end;
}

// [U]*[Lw]+ then the contraction, from j.
size_t UpperThenLower(const Text& t, size_t j) {
  size_t n = t.size();
  size_t k = j;
  size_t last_lw_end = kFail;
  while (k < n) {
    Char c = t.At(k);
    if (!(c.flags & kU)) break;
    k += c.width;
    if (c.flags & kLw) last_lw_end = k;
  }
  size_t end;
  if (t.Has(k, kLw)) {
    end = k;
    while (end < n) {
      Char c = t.At(end);
      if (!(c.flags & kLw)) break;
      end += c.width;
    }
  } else if (last_lw_end != kFail) {
    // The greedy upper run gives back characters until one that is also lower-class.
    end = last_lw_end;
  } else {
    return kFail;
  }
  return Contraction(t, end);
}

// [U]+[Lw]* then the contraction, from j.
size_t UpperRun(const Text& t, size_t j) {
  size_t n = t.size();
  if (!t.Has(j, kU)) return kFail;
  size_t k = j;
  while (k < n) {
    Char c = t.At(k);
    if (!(c.flags & kU)) break;
    k += c.width;
  }
  while (k < n) {
    Char c = t.At(k);
    if (!(c.flags & kLw)) break;
    k += c.width;
  }
  return Contraction(t, k);
}

// The end of the piece that starts at i: the first alternative of the pattern that matches,
// with the backtracking a regular-expression engine would do.
size_t GeneralPieceEnd(const Text& t, size_t i) {
  size_t n = t.size();
  Char c = t.At(i);
  bool prefix = IsPrefix(c);

  // [^\r\n\p{L}\p{N}]?[U]*[Lw]+'x? and [^\r\n\p{L}\p{N}]?[U]+[Lw]*'x?
  size_t end = kFail;
  if (prefix) end = UpperThenLower(t, i + c.width);
  if (end == kFail && (c.flags & (kU | kLw))) end = UpperThenLower(t, i);
  if (end != kFail) return end;
  if (prefix) end = UpperRun(t, i + c.width);
  if (end == kFail && (c.flags & kU)) end = UpperRun(t, i);
  if (end != kFail) return end;

  // \p{N}{1,3}
  if (c.flags & kN) {
    size_t k = i;
    for (int count = 0; count < 3 && k < n; ++count) {
      Char d = t.At(k);
      if (!(d.flags & kN)) break;
      k += d.width;
    }
    return k;
  }

  // " ?[^\s\p{L}\p{N}]+[\r\n/]*"
  size_t j = kFail;
  if (c.rune == ' ' && i + 1 < n && IsPunct(t.At(i + 1))) {
    j = i + 1;
  } else if (IsPunct(c)) {
    j = i;
  }
  if (j != kFail) {
    size_t k = j;
    while (k < n) {
      Char d = t.At(k);
      if (!IsPunct(d)) break;
      k += d.width;
    }
    while (k < n && (t.Byte(k) == '\r' || t.Byte(k) == '\n' || t.Byte(k) == '/')) ++k;
    return k;
  }

  // What is left starts with white space.
  size_t k = i;
  size_t last_nl_end = kFail;
  size_t last_start = i;
  while (k < n) {
    Char d = t.At(k);
    if (!(d.flags & kS)) break;
    last_start = k;
    k += d.width;
    if (d.flags & kNL) last_nl_end = k;
  }
  if (k == i) return i + c.width;  // unreachable: every character falls in some class
  // \s*[\r\n]+
  if (last_nl_end != kFail) return last_nl_end;
  // \s+(?!\S): the whole run at the end of the text, else all but its last character.
  if (k == n) return k;
  if (last_start > i) return last_start;
  // \s+
  return k;
}

// --- the same split for pieces of ASCII ---
//
// Source code and English are nearly all ASCII, where a character is a byte and its class one
// of a few. The pieces there are taken by the rules below, which are the pattern's for those
// classes; wherever a byte of 0x80 or more could change the match (a letter, mark, digit, space
// or symbol of another script), the general matcher takes the piece instead.

enum : uint8_t { kOther = 0, kLower, kUpper, kDigit, kBlank, kBreak, kSymbol };

// The class of every byte: kOther for bytes above 0x7F (and any ASCII the rules do not cover).
const std::array<uint8_t, 256>& ByteClasses() {
  static const base::NoDestructor<std::array<uint8_t, 256>> table([] {
    std::array<uint8_t, 256> t{};
    for (char32_t c = 0; c < 0x80; ++c) {
      uint8_t f = ComputeFlags(c);
      if (f == (kLw | kL)) {
        t[c] = kLower;
      } else if (f == (kU | kL)) {
        t[c] = kUpper;
      } else if (f == kN) {
        t[c] = kDigit;
      } else if (f == kS) {
        t[c] = kBlank;
      } else if (f == (kS | kNL)) {
        t[c] = kBreak;
      } else if (f == 0) {
        t[c] = kSymbol;
      }
    }
    return t;
  }());
  return *table;
}

// [U]*[Lw]+ or else [U]+[Lw]*, then the contraction, from the ASCII letter at j.
size_t AsciiWord(const Text& t, const std::array<uint8_t, 256>& cls, size_t j) {
  const unsigned char* p = t.bytes();
  size_t n = t.size();
  size_t k = j;
  while (k < n && cls[p[k]] == kUpper) ++k;
  while (k < n && cls[p[k]] == kLower) ++k;
  if (k < n && cls[p[k]] == kOther) return kFail;
  return Contraction(t, k);
}

// PieceEnd for a piece of ASCII, or kFail when the general matcher must decide.
size_t AsciiPieceEnd(const Text& t, size_t i) {
  const std::array<uint8_t, 256>& cls = ByteClasses();
  const unsigned char* p = t.bytes();
  size_t n = t.size();
  const uint8_t c = cls[p[i]];
  switch (c) {
    case kLower:
    case kUpper:
      return AsciiWord(t, cls, i);
    case kDigit: {
      size_t k = i;
      while (k < n && k - i < 3 && cls[p[k]] == kDigit) ++k;
      if (k - i < 3 && k < n && cls[p[k]] == kOther) return kFail;
      return k;
    }
    case kBlank:
    case kSymbol: {
      // [^\r\n\p{L}\p{N}] before a word.
      if (i + 1 < n) {
        uint8_t next = cls[p[i + 1]];
        if (next == kOther) return kFail;
        if (next == kLower || next == kUpper) return AsciiWord(t, cls, i + 1);
      }
      // " ?[^\s\p{L}\p{N}]+[\r\n/]*"
      size_t j = kFail;
      if (p[i] == ' ' && i + 1 < n && cls[p[i + 1]] == kSymbol) {
        j = i + 1;
      } else if (c == kSymbol) {
        j = i;
      }
      if (j != kFail) {
        size_t k = j;
        while (k < n && cls[p[k]] == kSymbol) ++k;
        if (k < n && cls[p[k]] == kOther) return kFail;
        while (k < n && (p[k] == '\r' || p[k] == '\n' || p[k] == '/')) ++k;
        return k;
      }
      break;  // white space
    }
    case kBreak:
      break;
    default:
      return kFail;
  }
  // White space, as GeneralPieceEnd takes it.
  size_t k = i;
  size_t last_nl_end = kFail;
  size_t last_start = i;
  while (k < n && (cls[p[k]] == kBlank || cls[p[k]] == kBreak)) {
    last_start = k;
    if (cls[p[k]] == kBreak) last_nl_end = k + 1;
    ++k;
  }
  if (k < n && cls[p[k]] == kOther) return kFail;
  if (last_nl_end != kFail) return last_nl_end;
  if (k == n || last_start == i) return k;
  return last_start;
}

size_t PieceEnd(const Text& t, size_t i) {
  size_t end = AsciiPieceEnd(t, i);
  return end != kFail ? end : GeneralPieceEnd(t, i);
}

uint64_t Load64(const char* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

// The first min(n, 8) bytes of p as a little-endian number, zero above them, without reading
// past p + n: two loads that overlap where n is not a power of two.
uint64_t Head(const char* p, size_t n) {
  if (n >= 8) return Load64(p);
  if (n >= 4) {
    uint32_t lo, hi;
    std::memcpy(&lo, p, 4);
    std::memcpy(&hi, p + n - 4, 4);
    return lo | static_cast<uint64_t>(hi) << (8 * (n - 4));
  }
  if (n >= 2) {
    uint16_t lo, hi;
    std::memcpy(&lo, p, 2);
    std::memcpy(&hi, p + n - 2, 2);
    return lo | static_cast<uint64_t>(hi) << (8 * (n - 2));
  }
  return n == 1 ? static_cast<unsigned char>(p[0]) : 0;
}

// The filter's four bits for a hash, from bits the table's slot and the filter's word do not use.
uint64_t FilterBits(uint64_t hash) {
  return uint64_t{1} << (hash >> 40 & 63) | uint64_t{1} << (hash >> 46 & 63) | uint64_t{1} << (hash >> 52 & 63) |
         uint64_t{1} << (hash >> 58);
}

uint64_t Mix(uint64_t h) {
  h = (h ^ (h >> 31)) * 0xBF58476D1CE4E5B9ull;
  h = (h ^ (h >> 29)) * 0x94D049BB133111EBull;
  return h ^ (h >> 32);
}

// The table's hash of the n bytes at p, whose Head is `head`.
uint64_t Hash(const char* p, size_t n, uint64_t head) {
  uint64_t h = head ^ (n * 0x9E3779B97F4A7C15ull);
  for (size_t i = 8; i < n; i += 8) h = Mix(h) ^ Head(p + i, n - i);
  return Mix(h);
}

uint32_t ReadU32(const unsigned char* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

constexpr uint32_t kNoRank = std::numeric_limits<uint32_t>::max();
// Up to this many bytes a piece merges by scanning its few pairs; longer ones keep a heap.
constexpr size_t kShortPiece = 32;

}  // namespace

Tokenizer::~Tokenizer() = default;

base::Result<std::unique_ptr<Tokenizer>> Tokenizer::FromBlob(std::string_view blob) {
  if (blob.empty()) return base::Error::New("vocabulary is empty");
  const base::Error malformed = base::Error::New("malformed vocabulary");
  if (blob.size() < 12 || blob.substr(0, 8) != std::string_view("TWBPE1\0\0", 8)) return malformed;
  const auto* p = reinterpret_cast<const unsigned char*>(blob.data());
  uint32_t count = ReadU32(p + 8);
  if (count == 0 || count > (1u << 24)) return malformed;
  std::unique_ptr<Tokenizer> t(new Tokenizer());
  t->entries_.reserve(count);
  t->bytes_.reserve(blob.size());
  size_t pos = 12;
  for (uint32_t i = 0; i < count; ++i) {
    if (pos + 6 > blob.size()) return malformed;
    uint32_t rank = ReadU32(p + pos);
    uint16_t len = static_cast<uint16_t>(p[pos + 4] | p[pos + 5] << 8);
    pos += 6;
    if (len == 0 || pos + len > blob.size() || rank == kNoRank) return malformed;
    t->entries_.push_back(Entry{static_cast<uint32_t>(t->bytes_.size()), rank, len});
    t->bytes_.append(blob.substr(pos, len));
    pos += len;
  }
  if (pos != blob.size()) return malformed;
  for (const Entry& e : t->entries_) t->max_len_ = std::max<size_t>(t->max_len_, e.len);

  size_t slots = 1;
  while (slots < static_cast<size_t>(count) * 2) slots <<= 1;
  t->slots_.assign(slots, Slot{0, 0, 0});
  t->mask_ = slots - 1;
  size_t words = 1;
  while (words * 6 < count) words <<= 1;  // 10 to 21 bits a token
  t->filter_.assign(words, 0);
  t->filter_mask_ = words - 1;
  for (uint32_t i = 0; i < count; ++i) {
    const Entry& e = t->entries_[i];
    const char* key = t->bytes_.data() + e.offset;
    if (t->Rank(key, e.len) != kNoRank) return malformed;  // duplicate token
    uint64_t head = Head(key, e.len);
    const uint64_t hash = Hash(key, e.len, head);
    size_t s = hash & t->mask_;
    while (t->slots_[s].meta != 0) s = (s + 1) & t->mask_;
    t->slots_[s] = Slot{head, e.rank, i << 8 | std::min<uint32_t>(e.len, 255)};
    t->filter_[t->FilterWord(hash)] |= FilterBits(hash);
  }
  // Every single byte must be a token, or BPE could not start.
  for (int b = 0; b < 256; ++b) {
    char c = static_cast<char>(b);
    if (t->Rank(&c, 1) == kNoRank) return malformed;
  }
  // The first merges of every piece look up two-byte strings: a table answers them.
  std::vector<uint32_t> pairs(1 << 16);
  for (uint32_t i = 0; i < (1u << 16); ++i) {
    char two[2] = {static_cast<char>(i & 0xFF), static_cast<char>(i >> 8)};
    pairs[i] = t->Rank(two, 2);
  }
  t->pair_rank_ = std::move(pairs);
  uint32_t top = 0;
  for (int b = 0; b < 256; ++b) {
    char c = static_cast<char>(b);
    t->byte_rank_[b] = t->Rank(&c, 1);
  }
  for (const Entry& e : t->entries_) top = std::max(top, e.rank);
  t->small_ranks_ = top < kRankMask;
  t->CharRanks();
  return t;
}

// A character's bytes merge among themselves first, into the token of the whole character
// (or, for some, into that of its first two bytes, the last staying alone), when the merges
// inside it all rank below every join that could reach into it from outside.
// Such a join makes a token that holds a part of the character at one of its ends: a proper
// prefix of it, or all of it, after the byte before it in the piece; a proper suffix, or all
// of it, before the byte after it. While the character is not yet whole, one of its own merges,
// of a lower rank than any of those, is there to come first; and every other join of the piece
// comes in the same order as when the character starts whole. So the merges may start from the
// whole character, which saves its own merges and the lookups of joins with its bytes.
void Tokenizer::CharRanks() {
  const auto cont = [](unsigned char b) { return (b & 0xC0) == 0x80; };
  const auto width = [](unsigned char b) -> size_t {
    return b < 0x80 ? 1 : b < 0xC0 ? 0 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
  };

  // The joins that reach into a character, by the side they reach in from, the character's
  // part they hold (its bytes, up to three, as a little-endian number) and the byte beside it:
  // (key, rank) sorted by key, where key is side << 32 | part << 8 | the byte beside.
  std::vector<std::pair<uint64_t, uint32_t>> joins;
  joins.reserve(entries_.size());
  const auto bytes_of = [](const unsigned char* b, size_t n) {
    uint32_t v = 0;
    for (size_t k = 0; k < n; ++k) v |= static_cast<uint32_t>(b[k]) << (8 * k);
    return v;
  };
  const auto key = [](uint64_t on_left, uint32_t part, unsigned char beside) {
    return on_left << 32 | static_cast<uint64_t>(part) << 8 | beside;
  };
  for (const Entry& e : entries_) {
    const auto* b = reinterpret_cast<const unsigned char*>(bytes_.data() + e.offset);
    const size_t len = e.len;
    size_t j = 0;
    while (j < len && cont(b[j])) ++j;
    if (j == len || j > 2) continue;  // inside one character, or the end of a four-byte one
    // Its start: a proper suffix of a character (its continuation bytes), or a whole character
    // of two or three bytes, with a byte after it.
    size_t head = j;
    if (j == 0) {
      const size_t w = width(b[0]);
      if ((w == 2 || w == 3) && len > w) head = w;
    }
    if (head > 0) joins.emplace_back(key(0, bytes_of(b, head), b[head]), e.rank);
    // Its end: a proper prefix of a character, or a whole one, with a byte before it.
    size_t k = 0;
    while (len - k > j + 1 && cont(b[len - 1 - k])) ++k;
    const size_t at = len - 1 - k;  // the last byte that is no continuation byte
    const size_t w = width(b[at]);
    if (at > 0 && (w == 2 || w == 3) && k < w) joins.emplace_back(key(1, bytes_of(b + at, k + 1), b[at - 1]), e.rank);
  }
  // Only the lowest rank of each key counts.
  std::sort(joins.begin(), joins.end());
  joins.erase(std::unique(joins.begin(), joins.end(), [](const auto& a, const auto& b) { return a.first == b.first; }),
              joins.end());

  char_starts_.assign(0x10000, CharStart{kNoRank, 0, 0});
  masks_.assign(1, Mask{});
  std::map<Mask, uint16_t> known;
  // The bytes beside the character where a join reaching into it ranks at or below its own
  // merges, as an index into masks_; false when masks_ is full.
  const auto blocked = [&](uint64_t on_left, const uint32_t* parts, size_t count, uint32_t own, uint16_t& index) {
    Mask m{};
    bool any = false;
    for (size_t i = 0; i < count; ++i) {
      auto it =
          std::lower_bound(joins.begin(), joins.end(), std::pair<uint64_t, uint32_t>{key(on_left, parts[i], 0), 0});
      for (; it != joins.end() && it->first >> 8 == key(on_left, parts[i], 0) >> 8; ++it) {
        if (it->second > own) continue;
        const unsigned beside = it->first & 0xFF;
        m[beside >> 6] |= uint64_t{1} << (beside & 63);
        any = true;
      }
    }
    index = 0;
    if (!any) return true;
    auto found = known.find(m);
    if (found == known.end()) {
      if (masks_.size() >= kSplit) return false;
      found = known.emplace(m, static_cast<uint16_t>(masks_.size())).first;
      masks_.push_back(m);
    }
    index = found->second;
    return true;
  };
  for (uint32_t c = 0x80; c < 0x10000; ++c) {
    if (c >= 0xD800 && c < 0xE000) continue;  // surrogates are no characters
    unsigned char b[3];
    uint32_t merged, token;
    uint16_t split = 0;
    std::array<uint32_t, 3> prefixes, suffixes;
    size_t count;
    if (c < 0x800) {
      b[0] = static_cast<unsigned char>(0xC0 | c >> 6);
      b[1] = static_cast<unsigned char>(0x80 | (c & 0x3F));
      merged = token = pair_rank_[b[0] | b[1] << 8];
      count = 2;
      prefixes = {bytes_of(b, 1), bytes_of(b, 2), 0};
      suffixes = {bytes_of(b + 1, 1), bytes_of(b, 2), 0};
    } else {
      b[0] = static_cast<unsigned char>(0xE0 | c >> 12);
      b[1] = static_cast<unsigned char>(0x80 | (c >> 6 & 0x3F));
      b[2] = static_cast<unsigned char>(0x80 | (c & 0x3F));
      // The lower of its two pairs merges first (the left one of equal ranks), then the rest,
      // if the whole is a token. Where it is not, and the first two bytes merged, the
      // character's merges end with those two bytes and the last one.
      const uint32_t front = pair_rank_[b[0] | b[1] << 8];
      const uint32_t first = std::min(front, pair_rank_[b[1] | b[2] << 8]);
      token = first == kNoRank ? kNoRank : Rank(reinterpret_cast<const char*>(b), 3);
      merged = token == kNoRank ? kNoRank : std::max(first, token);
      if (token == kNoRank && front != kNoRank && front == first) {
        token = merged = front;
        split = kSplit;
      }
      count = 3;
      prefixes = {bytes_of(b, 1), bytes_of(b, 2), bytes_of(b, 3)};
      suffixes = {bytes_of(b + 2, 1), bytes_of(b + 1, 2), bytes_of(b, 3)};
    }
    if (merged == kNoRank) continue;
    uint16_t left, right;
    if (blocked(1, prefixes.data(), count, merged, left) && blocked(0, suffixes.data(), count, merged, right)) {
      char_starts_[c] = CharStart{token, left, static_cast<uint16_t>(right | split)};
    }
  }
}

uint32_t Tokenizer::FirstPart(const unsigned char* u, size_t i, size_t n, size_t& width) const {
  const unsigned char b = u[i];
  size_t w = 0;
  uint32_t c = 0;
  if (b >= 0xC0 && b < 0xE0 && i + 2 <= n) {
    w = 2;
    c = (b & 0x1Fu) << 6 | (u[i + 1] & 0x3Fu);
  } else if (b >= 0xE0 && b < 0xF0 && i + 3 <= n) {
    w = 3;
    c = (b & 0x0Fu) << 12 | (u[i + 1] & 0x3Fu) << 6 | (u[i + 2] & 0x3Fu);
  }
  if (w != 0) {
    const CharStart& s = char_starts_[c];
    const auto has = [this](uint16_t mask, unsigned char beside) {
      return masks_[mask & (kSplit - 1)][beside >> 6] >> (beside & 63) & 1;
    };
    if (s.rank != kNoRank && (i == 0 || !has(s.left, u[i - 1])) && (i + w >= n || !has(s.right, u[i + w]))) {
      width = s.right & kSplit ? 2 : w;
      return s.rank;
    }
  }
  width = 1;
  return byte_rank_[b];
}

bool Tokenizer::MayHold(uint64_t hash) const {
  const uint64_t bits = FilterBits(hash);
  return (filter_[FilterWord(hash)] & bits) == bits;
}

uint32_t Tokenizer::Rank(const char* p, size_t n) const {
  if (slots_.empty() || n > max_len_) return kNoRank;
  if (n == 2 && !pair_rank_.empty()) {
    return pair_rank_[static_cast<unsigned char>(p[0]) | static_cast<unsigned>(static_cast<unsigned char>(p[1])) << 8];
  }
  const uint64_t head = Head(p, n);
  const uint64_t hash = Hash(p, n, head);
  if (!MayHold(hash)) return kNoRank;
  return RankFrom(p, n, head, hash & mask_);
}

uint32_t Tokenizer::RankFrom(const char* p, size_t n, uint64_t head, size_t s) const {
  const uint32_t len_class = static_cast<uint32_t>(std::min<size_t>(n, 255));
  for (;; s = (s + 1) & mask_) {
    const Slot& slot = slots_[s];
    if (slot.meta == 0) return kNoRank;
    if ((slot.meta & 0xFF) != len_class || slot.head != head) continue;
    if (n <= 8) return slot.rank;  // the head and the length are the whole token
    const Entry& e = entries_[slot.meta >> 8];
    if (e.len == n && std::memcmp(bytes_.data() + e.offset + 8, p + 8, n - 8) == 0) return slot.rank;
  }
}

uint32_t Tokenizer::JoinRank(uint32_t left, uint32_t right, const char* p, size_t n, Scratch& scratch) const {
  // The merges of a text repeat the same few thousand joins (the common characters and
  // syllables of its languages), while the table of tokens is megabytes: a cache the size
  // of a few hundred KiB keyed by the parts' ranks answers most of them from nearby.
  if (scratch.joins.empty()) return Rank(p, n);
  const uint64_t key = static_cast<uint64_t>(left) << kRankBits | right;
  uint64_t& slot = scratch.joins[(key * 0x9E3779B97F4A7C15ull) >> scratch.join_shift];
  if ((slot >> kRankBits) == key) {
    const uint32_t r = static_cast<uint32_t>(slot) & kRankMask;
    return r == kRankMask ? kNoRank : r;
  }
  const uint32_t r = Rank(p, n);
  slot = key << kRankBits | (r == kNoRank ? kRankMask : r);
  return r;
}

int64_t Tokenizer::CountPiece(std::string_view piece, Scratch& scratch) const {
  size_t n = piece.size();
  const char* p = piece.data();
  const auto* u = reinterpret_cast<const unsigned char*>(p);

  if (n <= kShortPiece) {
    // Short pieces: the plain scan for the lowest-ranked adjacent pair, leftmost first, over
    // the parts linked by where they start (so that a join moves nothing): next[i] is where
    // the part after the one at i starts (n for the last), tok[i] the part's rank and rank[i]
    // that of its join with the next part.
    std::array<uint8_t, kShortPiece> next;
    std::array<uint32_t, kShortPiece> tok;
    std::array<uint32_t, kShortPiece> rank;
    size_t parts = 0;
    for (size_t i = 0, w = 1; i < n; i += w, ++parts) {
      tok[i] = FirstPart(u, i, n, w);
      next[i] = static_cast<uint8_t>(i + w);
    }
    for (size_t i = 0; i < n; i = next[i]) {
      const size_t nx = next[i];
      if (nx >= n) {
        rank[i] = kNoRank;
      } else if (nx == i + 1 && next[nx] == nx + 1) {
        rank[i] = pair_rank_[u[i] | u[nx] << 8];
      } else {
        rank[i] = JoinRank(tok[i], tok[nx], p + i, next[nx] - i, scratch);
      }
    }
    for (;;) {
      uint32_t best = kNoRank;
      size_t at = 0, before = 0;
      for (size_t i = 0, pv = 0; i < n; pv = i, i = next[i]) {
        if (rank[i] < best) {
          best = rank[i];
          at = i;
          before = pv;
        }
      }
      if (best == kNoRank) break;
      // Join the part at `at` and the next one.
      tok[at] = best;
      next[at] = next[next[at]];
      --parts;
      const size_t nx = next[at];
      rank[at] = nx < n ? JoinRank(tok[at], tok[nx], p + at, next[nx] - at, scratch) : kNoRank;
      if (at > 0) rank[before] = JoinRank(tok[before], best, p + before, nx - before, scratch);
    }
    return static_cast<int64_t>(parts);
  }

  // Longer pieces: a linked list of parts and a min-heap of pair ranks keyed (rank, start),
  // so the leftmost lowest pair still merges first, and a merge costs the two pairs it
  // changes (never a pass over the piece). Entries whose pair changed since stay in the heap
  // and are passed over when they come up.
  scratch.parts.resize(4 * n);
  uint32_t* next = scratch.parts.data();         // start of the following part, n at the end
  uint32_t* prev = scratch.parts.data() + n;     // start of the preceding part
  uint32_t* cur = scratch.parts.data() + 2 * n;  // current pair rank of the part starting here
  uint32_t* tok = scratch.parts.data() + 3 * n;  // rank of the part starting here
  constexpr uint32_t kMerged = kNoRank - 1;      // the part was joined to the one before it
  std::vector<uint64_t>& heap = scratch.heap;
  heap.clear();
  const uint32_t len = static_cast<uint32_t>(n);
  auto pair_rank = [&](uint32_t s) {
    uint32_t nx = next[s];
    if (nx >= len) return kNoRank;
    return JoinRank(tok[s], tok[nx], p + s, next[nx] - s, scratch);
  };
  int64_t parts = 0;
  for (uint32_t i = 0, before = 0; i < len; before = i, i = next[i], ++parts) {
    size_t w = 1;
    tok[i] = FirstPart(u, i, n, w);
    next[i] = i + static_cast<uint32_t>(w);
    prev[i] = before;
  }
  for (uint32_t i = 0; i < len; i = next[i]) {
    const uint32_t nx = next[i];
    if (nx >= len) {
      cur[i] = kNoRank;
    } else if (nx == i + 1 && next[nx] == nx + 1) {
      cur[i] = pair_rank_[u[i] | u[nx] << 8];
    } else {
      cur[i] = JoinRank(tok[i], tok[nx], p + i, next[nx] - i, scratch);
    }
    if (cur[i] != kNoRank) heap.push_back(static_cast<uint64_t>(cur[i]) << 32 | i);
  }
  std::make_heap(heap.begin(), heap.end(), std::greater<>());
  auto push = [&](uint32_t s) {
    if (cur[s] == kNoRank) return;
    heap.push_back(static_cast<uint64_t>(cur[s]) << 32 | s);
    std::push_heap(heap.begin(), heap.end(), std::greater<>());
  };
  while (!heap.empty()) {
    std::pop_heap(heap.begin(), heap.end(), std::greater<>());
    uint64_t top = heap.back();
    heap.pop_back();
    uint32_t r = static_cast<uint32_t>(top >> 32), s = static_cast<uint32_t>(top);
    if (cur[s] != r) continue;  // stale entry, or a part merged away
    uint32_t nx = next[s];
    cur[nx] = kMerged;
    tok[s] = r;
    next[s] = next[nx];
    if (next[s] < len) prev[next[s]] = s;
    --parts;
    cur[s] = pair_rank(s);
    push(s);
    if (s > 0) {
      uint32_t pv = prev[s];
      cur[pv] = pair_rank(pv);
      push(pv);
    }
  }
  return parts;
}

void Tokenizer::Split(std::string_view text, const std::function<void(std::string_view)>& piece) {
  Text t(text);
  size_t i = 0;
  while (i < t.size()) {
    size_t end = PieceEnd(t, i);
    piece(text.substr(i, end - i));
    i = end;
  }
}

int64_t Tokenizer::Count(std::string_view text) const {
  std::string clean;
  if (!base::utf8::Valid(text)) {
    clean = base::utf8::Sanitize(text);
    text = clean;
  }
  // Most pieces are a token whole, and the lookup that says so is mostly a cache miss in a
  // table of megabytes. Two things keep those misses few and short:
  // - code and prose repeat a few thousand short pieces, so the counts of pieces of 3 to 16
  //   bytes are kept by their bytes and length in a small table that stays in the cache (for
  //   a long enough text: it costs its room);
  // - pieces are split a batch ahead and the slots of those not found there prefetched, so
  //   that the misses of a batch overlap instead of following one another.
  constexpr size_t kBatch = 16;
  constexpr size_t kMemoText = 16384;  // bytes of text from which it is kept
  struct Memo {
    uint64_t head;
    uint64_t tail;  // bytes 8 to 15, zero-padded
    uint32_t len;   // 0: empty
    uint32_t count;
  };
  struct Pending {
    size_t start;
    size_t len;
    // For the lookups that go to the table: the count when the memo had it, else where the
    // count goes in the memo (or null) and the lookup's head and hash.
    int64_t count;
    bool absent;  // the filter says the piece is no token
    Memo* memo;
    uint64_t head;
    uint64_t tail;
    uint64_t hash;
  };
  // A slot for every 128 bytes of text, from 4,096 (96 KiB) up to 65,536.
  size_t memo_mask = 0;
  std::vector<Memo> memo;
  if (text.size() >= kMemoText) {
    unsigned bits = 12;
    while (bits < 16 && (size_t{128} << bits) < text.size()) ++bits;
    memo.assign(size_t{1} << bits, Memo{0, 0, 0, 0});
    memo_mask = memo.size() - 1;
  }
  std::array<Pending, kBatch> batch;
  Scratch scratch;
  if (text.size() >= kMemoText && small_ranks_) {
    // A slot for every 8 bytes of text, from 32 KiB up to 512 KiB: the room costs its
    // clearing, which a short text would not win back.
    unsigned bits = 12;
    while (bits < 16 && (size_t{8} << bits) < text.size()) ++bits;
    scratch.joins.assign(size_t{1} << bits, ~uint64_t{0});
    scratch.join_shift = 64 - bits;
  }
  Text t(text);
  int64_t total = 0;
  size_t i = 0;
  // Pieces of one or two bytes, and those longer than any token, are answered without it.
  auto in_table = [this](size_t len) { return len > 2 && len <= max_len_; };
  while (i < t.size()) {
    size_t pending = 0;
    for (; pending < kBatch && i < t.size(); ++pending) {
      size_t end = PieceEnd(t, i);
      Pending& b = batch[pending];
      b.start = i;
      b.len = end - i;
      if (in_table(b.len)) {
        b.head = Head(text.data() + i, b.len);
        b.hash = Hash(text.data() + i, b.len, b.head);
        b.memo = nullptr;
        if (b.len <= 16 && !memo.empty()) {
          b.tail = b.len > 8 ? Head(text.data() + i + 8, b.len - 8) : 0;
          b.memo = &memo[(b.hash >> 40) & memo_mask];
          __builtin_prefetch(b.memo);
        }
      }
      i = end;
    }
    // The memo's slots of the batch were asked for above, so that their misses overlap; the
    // table's slots of the pieces it does not hold, here.
    for (size_t k = 0; k < pending; ++k) {
      Pending& b = batch[k];
      if (!in_table(b.len)) continue;
      b.count = 0;
      b.absent = false;
      if (b.memo && b.memo->len == b.len && b.memo->head == b.head && b.memo->tail == b.tail) {
        b.count = b.memo->count;
        b.memo = nullptr;
      }
      if (b.count == 0) {
        b.absent = !MayHold(b.hash);
        if (!b.absent) __builtin_prefetch(&slots_[b.hash & mask_]);
      }
    }
    for (size_t k = 0; k < pending; ++k) {
      const Pending& b = batch[k];
      const char* p = text.data() + b.start;
      if (b.len == 1) {
        ++total;
        continue;
      }
      if (!in_table(b.len)) {
        total += Rank(p, b.len) != kNoRank ? 1 : CountPiece(std::string_view(p, b.len), scratch);
        continue;
      }
      int64_t count = b.count;
      if (count == 0) {
        count = !b.absent && RankFrom(p, b.len, b.head, b.hash & mask_) != kNoRank
                    ? 1
                    : CountPiece(std::string_view(p, b.len), scratch);
        if (b.memo) *b.memo = Memo{b.head, b.tail, static_cast<uint32_t>(b.len), static_cast<uint32_t>(count)};
      }
      total += count;
    }
  }
  return total;
}

}  // namespace platform::tokencount
