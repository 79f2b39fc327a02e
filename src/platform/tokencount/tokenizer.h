#pragma once
// The o200k_base byte-pair tokenizer behind Count: a hand-written pre-tokenizer that splits
// text exactly as the vocabulary's split pattern does, then rank-ordered BPE merges per piece.
// Immutable after loading; safe to share between threads.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace platform::tokencount {

class Tokenizer {
 public:
  // Builds the tokenizer from a vocabulary blob (see vocabgen.cc for the layout). Errors:
  // "vocabulary is empty", "malformed vocabulary".
  static base::Result<std::unique_ptr<Tokenizer>> FromBlob(std::string_view blob);
  // The vocabulary linked into the program.
  static base::Result<std::unique_ptr<Tokenizer>> BuiltIn();

  // Token count of `text`; invalid UTF-8 bytes count as U+FFFD each.
  int64_t Count(std::string_view text) const;
  size_t vocabulary_size() const { return entries_.size(); }

  // The pre-tokenizer's pieces of valid UTF-8 `text`, in order.
  static void Split(std::string_view text, const std::function<void(std::string_view)>& piece);

  ~Tokenizer();

 private:
  Tokenizer() = default;
  struct Entry {
    uint32_t offset;  // into bytes_
    uint32_t rank;
    uint16_t len;
  };
  // Room the merge loop reuses from piece to piece.
  struct Scratch {
    std::vector<uint32_t> parts;  // the linked list of parts, their ranks and their pair ranks
    std::vector<uint64_t> heap;   // (pair rank << 32) | part start
    // The joins looked up so far, direct-mapped by the ranks of the two parts (empty: none
    // kept): (left << kRankBits | right) << kRankBits | rank of the join, kRankMask for none.
    std::vector<uint64_t> joins;
    unsigned join_shift = 0;  // 64 - log2(joins.size())
  };
  static constexpr unsigned kRankBits = 21;
  static constexpr uint32_t kRankMask = (1u << kRankBits) - 1;
  // The rank of the byte string, or UINT32_MAX when it is not a token.
  uint32_t Rank(const char* p, size_t n) const;
  // Rank's probe of the table for 2 < n <= max_len_, from slot s, with the string's Head.
  uint32_t RankFrom(const char* p, size_t n, uint64_t head, size_t s) const;
  // The rank of the join of two adjacent parts whose ranks are `left` and `right` and whose
  // bytes are the n at p; UINT32_MAX when the join is not a token.
  uint32_t JoinRank(uint32_t left, uint32_t right, const char* p, size_t n, Scratch& scratch) const;
  // The token count of a piece of two or more bytes that is not a token itself.
  int64_t CountPiece(std::string_view piece, Scratch& scratch) const;
  // The rank a piece's part starting at u[i] begins the merges with, and its width: a
  // character of CharRanks' table whole, else the byte.
  uint32_t FirstPart(const unsigned char* u, size_t i, size_t n, size_t& width) const;
  // Fills char_starts_ and masks_.
  void CharRanks();

  // One slot of the open-addressing table of tokens. A lookup's first cache line answers
  // it for tokens of up to 8 bytes, which are nearly all the pieces of prose and code.
  struct Slot {
    uint64_t head;  // the first 8 bytes, zero-padded (Head)
    uint32_t rank;
    uint32_t meta;  // entry index << 8 | min(length, 255); 0 is an empty slot
  };

  // A Bloom filter of the tokens, one 64-bit word a lookup and four bits of it a token, small
  // enough to stay in the cache: most strings the merges of other scripts look up are no
  // tokens, and the filter says so without the table's cache miss.
  size_t FilterWord(uint64_t hash) const { return (hash >> 20) & filter_mask_; }
  bool MayHold(uint64_t hash) const;

  std::string bytes_;
  std::vector<Entry> entries_;
  std::vector<uint64_t> filter_;
  uint64_t filter_mask_ = 0;
  std::vector<Slot> slots_;
  uint64_t mask_ = 0;
  size_t max_len_ = 0;               // the longest token
  std::vector<uint32_t> pair_rank_;  // rank of every two-byte string, by its bytes as a little-endian number
  std::array<uint32_t, 256> byte_rank_{};
  // By code point, for the two- and three-byte characters whose bytes merge into one token,
  // or whose first two bytes do and the last stays alone: the rank of that token, and the
  // bytes before and after the character beside which a join reaching into it could come
  // before its own merges (as indexes into masks_; 0 is none). Beside any other, the merges
  // may start from the character's own parts (see CharRanks).
  struct CharStart {
    uint32_t rank;  // UINT32_MAX: the character starts as its bytes
    uint16_t left;
    uint16_t right;  // | kSplit: the token is the first two bytes, and the last is a part of its own
  };
  static constexpr uint16_t kSplit = 0x8000;
  using Mask = std::array<uint64_t, 4>;  // a set of byte values
  std::vector<CharStart> char_starts_;
  std::vector<Mask> masks_;
  bool small_ranks_ = false;  // every rank is below kRankMask, so a join's key packs in 42 bits
};

}  // namespace platform::tokencount
