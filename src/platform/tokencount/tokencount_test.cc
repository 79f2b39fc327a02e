#include "platform/tokencount/tokencount.h"
#include "base/testing/missing_tool.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <sstream>
#include <thread>

#include "base/json.h"
#include "base/log.h"
#include "base/testing/matchers.h"
#include "base/testing/temp_dir.h"
#include "base/utf8.h"
#include "platform/tokencount/count.h"
#include "platform/tokencount/tokenizer.h"

namespace platform::tokencount {
namespace {

using base::testing::ErrorText;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

class CaptureSink : public base::log::Sink {
 public:
  void Write(std::string_view record) override {
    std::lock_guard<std::mutex> lock(mu);
    lines.emplace_back(record);
  }
  std::mutex mu;
  std::vector<std::string> lines;
};

TEST(CounterTest, EmptyTextNeverLoads) {
  int loads = 0;
  Counter c([&]() -> base::Result<std::unique_ptr<Tokenizer>> {
    ++loads;
    return base::Error::New("boom");
  });
  EXPECT_EQ(c.Count(""), 0);
  EXPECT_EQ(loads, 0);
}

TEST(CounterTest, FailedLoadIsLoggedOnceAndEstimatesBytes) {
  auto sink = std::make_shared<CaptureSink>();
  auto previous = base::log::SetSink(sink);
  std::atomic<int> loads = 0;
  Counter c([&]() -> base::Result<std::unique_ptr<Tokenizer>> {
    ++loads;
    return base::Error::New("boom");
  });
  struct Case {
    std::string text;
    int64_t want;
  } cases[] = {{"a", 1}, {"abcd", 1}, {"abcde", 2}, {"\xE2\x82\xAC\xE2\x82\xAC", 2}, {std::string(4001, 'x'), 1001}};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      for (const Case& k : cases) EXPECT_EQ(c.Count(k.text), k.want);
    });
  }
  for (auto& t : threads) t.join();
  base::log::SetSink(previous);
  EXPECT_EQ(loads.load(), 1);
  EXPECT_THAT(sink->lines, ElementsAre("tokencount: load o200k_base: boom\n"));
}

TEST(TokenizerTest, RejectsBadBlobs) {
  EXPECT_THAT(Tokenizer::FromBlob(""), ErrorText("vocabulary is empty"));
  EXPECT_THAT(Tokenizer::FromBlob("not a vocabulary"), ErrorText("malformed vocabulary"));
  std::string header("TWBPE1\0\0\x01\0\0\0", 12);
  EXPECT_THAT(Tokenizer::FromBlob(header + std::string("\0\0\0\0\x05\0ab", 8)), ErrorText("malformed vocabulary"));
  // Well-formed but without the 256 single bytes.
  EXPECT_THAT(Tokenizer::FromBlob(header + std::string("\0\0\0\0\x01\0a", 7)), ErrorText("malformed vocabulary"));
}

// The count of one piece by the definition of byte-pair merging: while some adjacent pair of
// parts joins into a token, join the pair of lowest rank, the leftmost of equal ones; a piece
// that is a token whole is one token.
int64_t DefinitionCount(std::string_view piece, const std::map<std::string, uint32_t>& ranks) {
  if (ranks.count(std::string(piece))) return 1;
  std::vector<std::string> parts;
  for (char c : piece) parts.emplace_back(1, c);
  for (;;) {
    size_t at = parts.size();
    uint32_t best = UINT32_MAX;
    for (size_t i = 0; i + 1 < parts.size(); ++i) {
      auto it = ranks.find(parts[i] + parts[i + 1]);
      if (it != ranks.end() && it->second < best) {
        best = it->second;
        at = i;
      }
    }
    if (at == parts.size()) break;
    parts[at] += parts[at + 1];
    parts.erase(parts.begin() + static_cast<std::ptrdiff_t>(at) + 1);
  }
  return static_cast<int64_t>(parts.size());
}

// The vocabulary blob of the tokens and their ranks (tokens of up to 255 bytes).
std::string Blob(const std::map<std::string, uint32_t>& ranks) {
  std::string blob("TWBPE1\0\0", 8);
  auto u32 = [&](uint32_t v) {
    for (int i = 0; i < 4; ++i) blob += static_cast<char>(v >> (8 * i));
  };
  u32(static_cast<uint32_t>(ranks.size()));
  for (const auto& [token, rank] : ranks) {
    u32(rank);
    blob += static_cast<char>(token.size());
    blob += '\0';
    blob += token;
  }
  return blob;
}

// Strings that share a token's first 8 bytes and its length, or hold zero bytes, are tokens
// only when they are the token: "abcdefgh" and a tail of two letters is a token for the tails
// from "aa" to "mz", and three tokens for those from "na" to "zz".
TEST(TokenizerTest, TokensAreMatchedWhole) {
  std::map<std::string, uint32_t> ranks;
  for (int b = 0; b < 256; ++b) ranks[std::string(1, static_cast<char>(b))] = 1000 + b;
  uint32_t rank = 0;
  for (const char* t : {"ab", "cd", "ef", "gh", "abcd", "efgh", "abcdefgh"}) ranks[t] = rank++;
  for (char x = 'a'; x <= 'm'; ++x) {
    for (char y = 'a'; y <= 'z'; ++y) ranks[std::string("abcdefgh") + x + y] = rank++;
  }
  ranks[std::string("\0\0", 2)] = rank++;
  std::unique_ptr<Tokenizer> tok = MUST(Tokenizer::FromBlob(Blob(ranks)));
  for (char x = 'a'; x <= 'z'; ++x) {
    for (char y = 'a'; y <= 'z'; ++y) {
      std::string text = std::string("abcdefgh") + x + y;
      EXPECT_EQ(tok->Count(text), x <= 'm' ? 1 : 3) << text;
    }
  }
  EXPECT_EQ(tok->Count(std::string("\0\0", 2)), 1);
  EXPECT_EQ(tok->Count(std::string("\0\0\0", 3)), 2);
}

void PairMergeRounds(uint32_t base);

// A vocabulary of its own (every byte, a few hundred tokens over a small alphabet, and joins
// of two of those of up to 16 bytes, with ranks in no particular order), so that long pieces
// merge in many steps and ties of rank and position matter; short pieces and long ones take
// different merge loops, and tokens of up to 8 bytes and longer ones different lookups. The
// texts together are long enough that the counter keeps the joins it looked up by the ranks of
// their parts; ranks too large to pack in that key (the second case) are looked up by bytes.
TEST(TokenizerTest, LongPiecesCountAsThePairMergeDefinitionSays) {
  for (uint32_t base : {0u, 1u << 21}) {
    SCOPED_TRACE("ranks from " + std::to_string(base));
    PairMergeRounds(base);
  }
}

void PairMergeRounds(uint32_t base) {
  std::mt19937 rng(5);
  std::map<std::string, uint32_t> ranks;
  std::vector<uint32_t> order(1000);
  for (uint32_t i = 0; i < order.size(); ++i) order[i] = base + i;
  std::shuffle(order.begin(), order.end(), rng);
  size_t next_rank = 0;
  for (int b = 0; b < 256; ++b) ranks[std::string(1, static_cast<char>(b))] = order[next_rank++];
  const std::string kAlphabet = "abcd=-";
  std::vector<std::string> tokens;
  while (next_rank < 700) {
    std::string token;
    size_t len = 2 + rng() % 7;
    bool letters = rng() % 3 != 0;
    for (size_t i = 0; i < len; ++i) token += letters ? kAlphabet[rng() % 4] : kAlphabet[4 + rng() % 2];
    if (ranks.emplace(token, order[next_rank]).second) {
      tokens.push_back(token);
      ++next_rank;
    }
  }
  while (next_rank < order.size()) {
    std::string token = tokens[rng() % tokens.size()] + tokens[rng() % tokens.size()];
    if (ranks.emplace(token, order[next_rank]).second) ++next_rank;
  }
  std::unique_ptr<Tokenizer> tok = MUST(Tokenizer::FromBlob(Blob(ranks)));

  std::map<std::string, int64_t, std::less<>> known;
  auto definition = [&](std::string_view piece) {
    auto it = known.find(piece);
    if (it == known.end()) it = known.emplace(piece, DefinitionCount(piece, ranks)).first;
    return it->second;
  };
  std::string all;
  for (int round = 0; round < 60; ++round) {
    std::string text;
    for (int run = 0; run < 4; ++run) {
      size_t len = round % 3 == 0 ? 1 + rng() % 40 : 1 + rng() % 400;
      bool letters = rng() % 3 != 0;
      for (size_t i = 0; i < len; ++i) text += letters ? kAlphabet[rng() % 4] : kAlphabet[4 + rng() % 2];
      text += ' ';
    }
    int64_t want = 0;
    size_t longest = 0;
    Tokenizer::Split(text, [&](std::string_view piece) {
      want += definition(piece);
      longest = std::max(longest, piece.size());
    });
    EXPECT_EQ(tok->Count(text), want) << "round " << round << ", longest piece " << longest;
    all += text;
  }
  ASSERT_GT(all.size(), 16384u);
  int64_t want = 0;
  Tokenizer::Split(all, [&](std::string_view piece) { want += definition(piece); });
  EXPECT_EQ(tok->Count(all), want);
}

// Characters of two and three bytes in a vocabulary of their own: each character's bytes join
// into its token, or for two of them only the first two bytes do; fragments that cut through
// characters (a lead byte after a space or a letter, a character's last byte before the next
// one's first, a whole character and a byte beside it) rank above, below or between a
// character's own merges, so that the merges may start from the character's own parts only
// beside some bytes. Counts follow the definition whether a piece is short or long, a text
// short or long enough that the joins are kept.
TEST(TokenizerTest, CharactersCountAsThePairMergeDefinitionSays) {
  std::mt19937 rng(11);
  const std::vector<std::string> kChars = {
      "a", "b", " ", "\xC3\xA9", "\xC3\xB6", "\xD0\xB6", "\xD0\xBA", "\xE4\xB8\xAD", "\xE4\xB8\x8A", "\xE6\x96\x87"};
  std::map<std::string, uint32_t> ranks;
  std::vector<uint32_t> order(1500);
  for (uint32_t i = 0; i < order.size(); ++i) order[i] = i;
  std::shuffle(order.begin(), order.end(), rng);
  size_t next_rank = 0;
  for (int b = 0; b < 256; ++b) ranks[std::string(1, static_cast<char>(b))] = order[next_rank++];
  for (size_t k = 0; k < kChars.size(); ++k) {
    const std::string& c = kChars[k];
    if (c.size() == 3) ranks.emplace(c.substr(0, 2), order[next_rank++]);
    // Two of the three-byte characters end as two parts: their first two bytes and the last.
    if (c.size() == 2 || k == 8) ranks.emplace(c, order[next_rank++]);
  }
  auto word = [&](size_t chars) {
    std::string w;
    for (size_t i = 0; i < chars; ++i) w += kChars[rng() % kChars.size()];
    return w;
  };
  while (next_rank < order.size()) {
    std::string w = word(2 + rng() % 3);
    size_t from = rng() % (w.size() - 1);
    std::string token = w.substr(from, 2 + rng() % 6);
    if (token == kChars[7] || token == kChars[9]) continue;
    if (ranks.emplace(token, order[next_rank]).second) ++next_rank;
  }
  std::unique_ptr<Tokenizer> tok = MUST(Tokenizer::FromBlob(Blob(ranks)));
  std::map<std::string, int64_t, std::less<>> known;
  auto definition = [&](std::string_view text) {
    int64_t want = 0;
    Tokenizer::Split(text, [&](std::string_view piece) {
      auto it = known.find(piece);
      if (it == known.end()) it = known.emplace(piece, DefinitionCount(piece, ranks)).first;
      want += it->second;
    });
    return want;
  };
  std::string all;
  for (int round = 0; round < 400; ++round) {
    std::string text = word(1 + rng() % (round % 2 ? 12 : 100));
    EXPECT_EQ(tok->Count(text), definition(text)) << "round " << round << ": " << text;
    all += text;
  }
  ASSERT_GT(all.size(), 16384u);
  EXPECT_EQ(tok->Count(all), definition(all));
}

std::vector<std::string> Pieces(std::string_view text) {
  std::vector<std::string> out;
  Tokenizer::Split(text, [&](std::string_view p) { out.emplace_back(p); });
  return out;
}

TEST(SplitTest, FollowsThePattern) {
  struct Case {
    std::string text;
    std::vector<std::string> want;
  } cases[] = {
      {"Hello world", {"Hello", " world"}},
      {"HELLO World", {"HELLO", " World"}},
      {"don't I'LL we'Re", {"don't", " I'LL", " we'Re"}},
      {"12345 6", {"123", "45", " ", "6"}},
      {"a  b", {"a", " ", " b"}},
      {"a \n\n  b", {"a", " \n\n", " ", " b"}},
      {"end   ", {"end", "   "}},
      {"x\t;y", {"x", "\t", ";y"}},
      {"f(x);\n/* c */", {"f", "(x", ");\n/", "*", " c", " */"}},
      {"((abc", {"((", "abc"}},
      {"\xC3\xA9t\xC3\xA9", {"\xC3\xA9t\xC3\xA9"}},
      {"camelCaseWord", {"camel", "Case", "Word"}},
      // Characters of other scripts that join an ASCII run: a digit, a mark, a space.
      {"12\xD9\xA3\x34", {"12\xD9\xA3", "4"}},
      {"ab\xCC\x81\x63 d", {"ab\xCC\x81\x63", " d"}},
      {"x \xC2\xA0\n", {"x", " \xC2\xA0\n"}},
  };
  for (const Case& c : cases) EXPECT_THAT(Pieces(c.text), ElementsAreArray(c.want)) << c.text;
}

// A long text counts as the sum of its pieces counted one by one, also where the counter
// remembers the counts of short pieces it has seen: among thousands of pieces of 3 to 16 bytes
// that share their first 8 bytes, or their bytes but not their length (runs of zero bytes).
TEST(TokenizerTest, LongTextsCountAsTheirPieces) {
  auto tok = MUST(Tokenizer::BuiltIn());
  std::mt19937 rng(7);
  const std::string kLetters = "abcdefghijklmnopqrstuvwxyz";
  std::string text;
  while (text.size() < 200000) {
    switch (rng() % 4) {
      case 0:
        text += " configu";
        for (size_t n = 1 + rng() % 8; n > 0; --n) text += kLetters[rng() % 6];
        break;
      case 1:
        text += " ";
        text += std::string(2 + rng() % 15, '\0');
        break;
      case 2:
        text += " ";
        for (size_t n = 2 + rng() % 14; n > 0; --n) text += kLetters[rng() % 26];
        break;
      default:
        text += rng() % 2 ? " the" : "\n    return x;";
    }
  }
  int64_t want = 0;
  Tokenizer::Split(text, [&](std::string_view piece) { want += tok->Count(piece); });
  EXPECT_EQ(tok->Count(text), want);
}

// Counts must match the tiktoken npm package exactly. The reference is computed by a small
// Node script; the test is skipped when node is missing. The vocabulary itself is always
// built in (configure refuses a tree without it).
TEST(ReferenceTest, MatchesTiktoken) {
  auto tok = Tokenizer::BuiltIn();
  ASSERT_TRUE(tok.ok()) << "vocabulary not built in: " << tok.error().Message();
  const char* src = std::getenv("TW_TEST_SOURCE_DIR");
  ASSERT_NE(src, nullptr);
  std::string modules = std::string(src) + "/tools/npm/node_modules";
  std::string script = std::string(src) + "/src/platform/tokencount/testdata/reference_counts.js";

  std::vector<std::string> corpus = {
      "The quick brown fox jumps over the lazy dog. It's 3:45 p.m., isn't it?",
      "int main(int argc, char** argv) {\n  for (int i = 0; i < argc; ++i) printf(\"%s\\n\", argv[i]);\n  return "
      "0;\n}\n",
      "def f(x):\n\treturn x**2  # square\n\n\n\nclass A(B):\n    pass\n",
      "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E\xE3\x81\xAE\xE3\x83\x86\xE3\x82\xAD\xE3\x82\xB9\xE3\x83\x88\xE3\x81\xA7\xE3"
      "\x81\x99\xE3\x80\x82"
      "\xE4\xB8\xAD\xE6\x96\x87\xE6\xB5\x8B\xE8\xAF\x95\xEF\xBC\x8C\xE5\xBE\x88\xE5\xA5\xBD\xE3\x80\x82 "
      "\xED\x95\x9C\xEA\xB5\xAD\xEC\x96\xB4",
      "\xD9\x85\xD8\xB1\xD8\xAD\xD8\xA8\xD8\xA7 \xD8\xA8\xD8\xA7\xD9\x84\xD8\xB9\xD8\xA7\xD9\x84\xD9\x85\xD8\x8C "
      "\xD9\x83\xD9\x8E\xD8\xAA\xD9\x8E\xD8\xA8\xD9\x8E 123",
      "\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD \xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7 "
      "\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA!! \xE2\x9D\xA4\xEF\xB8\x8F",
      "1234567890 3.14159 1,000,000 2026-12-15T03:32:17Z 0x7fff \xD9\xA1\xD9\xA2\xD9\xA3\xD9\xA4",
      "    \n\n\t\t  \r\n   x  \n \n\n\n   ",
      "I'm you're he'll we'd they've it's DON'T I'M YOU'RE HE'LL WE'D THEY'VE IT'S Ma'Am O'Neil'S",
      "bad \xFF bytes \xC3( and \x80\x80 here \xE2\x28\xA1 end",
      "<|endoftext|> is just text here <|endofprompt|>",
      "Ελληνικά κείμενα και Русский текст, ещё немного. Ünïcödé Straße ǅemal",
      "a\xCC\x81"
      "b\xCC\x81\xCC\x82 \xCC\x81x \xE0\xA4\xB9\xE0\xA4\xBF\xE0\xA4\xA8\xE0\xA5\x8D\xE0\xA4\xA6\xE0\xA5\x80",
      std::string(300, ' ') + "x" + std::string(200, '-') + std::string(150, '\n'),
      "https://example.com/path/to/file?query=1&b=2#frag //comment\n/**/ <div class=\"a\">&amp;</div>",
      std::string(1000, 'a') + " " + std::string(500, 'Z'),
      "",
  };
  std::string joined;
  for (const auto& c : corpus) joined += c + "\n";
  corpus.push_back(joined);

  // Random mixes of the characters where the split rules meet: letters of every case class,
  // marks, modifier and other letters, digits of several scripts, apostrophes before
  // contraction letters, white space of every kind and symbols.
  const char* alphabet[] = {
      "a",
      "Z",
      "s",
      "t",
      "re",
      "LL",
      "'",
      "'",
      " ",
      "  ",
      "\t",
      "\n",
      "\r\n",
      "\r",
      "\xC2\xA0",
      "\xE3\x80\x80",
      "\xC5\xBF",
      "\xC7\x85",
      "\xCA\xB0",
      "\xE3\x81\x82",
      "\xCC\x81",
      "\xE0\xA4\xBF",
      "1",
      "9",
      "\xD9\xA3",
      "\xE2\x85\xA0",
      "\xC2\xB2",
      "/",
      ".",
      "(",
      "-",
      "\xE2\x80\x94",
      "\xF0\x9F\x98\x80",
      "\xE2\x80\x8D",
      "\xC3\x89",
      "\xC3\xA9",
      "\xD0\x96",
      "\xD0\xB6",
      "\xF0\x9D\x90\x80",
      "_",
      "$",
      "\xE2\x80\xA8",
  };
  uint32_t seed = 12345;
  auto next = [&seed] {
    seed = seed * 1103515245u + 12345u;
    return (seed >> 16) & 0x7FFF;
  };
  for (int i = 0; i < 300; ++i) {
    std::string s;
    int len = 1 + next() % 24;
    for (int j = 0; j < len; ++j) s += alphabet[next() % std::size(alphabet)];
    corpus.push_back(s);
  }
  // Longer texts of mostly ASCII, as code is, each byte class in runs, with now and then a
  // character of another script where an ASCII run ends or begins: a letter that joins a word,
  // a mark, a digit, a space and a symbol that join the runs of their classes.
  const char* ascii_runs[] = {"ab", "Q",  "xY",  "Zz", "007", "4", " ",  "\t", "\n", "\r\n", "  \n", "'", "'S",  "'ll",
                              "/",  "//", "();", "{",  "}\n", "=", "->", "\"", "#",  "*/",   "_",    "$", "\x01"};
  const char* other_runs[] = {"\xC3\xA9",     "\xCC\x81", "\xD9\xA3", "\xC2\xA0",     "\xE3\x80\x80",
                              "\xE2\x80\x94", "\xC5\xBF", "\xC2\x85", "\xE3\x81\x82", "\xF0\x9F\x98\x80"};
  for (int i = 0; i < 200; ++i) {
    std::string s;
    int len = 1 + next() % 40;
    for (int j = 0; j < len; ++j) {
      s += next() % 8 ? ascii_runs[next() % std::size(ascii_runs)] : other_runs[next() % std::size(other_runs)];
    }
    corpus.push_back(s);
  }
  // Long running texts in many scripts (CJK, rarer ideographs too, kana, Hangul, Cyrillic, Greek,
  // Arabic with its marks, Devanagari, accented Latin, emoji), words glued into runs of up to
  // hundreds of bytes or set apart by punctuation and white space: long enough that the counter
  // keeps the joins and counts it has seen, with the same words coming back.
  auto range = [](char32_t lo, char32_t hi, char32_t c) {
    std::string out;
    base::utf8::AppendRune(out, lo + c % (hi - lo + 1));
    return out;
  };
  const std::vector<std::function<std::string(uint32_t)>> scripts = {
      [&](uint32_t c) { return range(0x4E00, 0x4E00 + 600, c); },
      // Rarer ideographs and syllables, many of which are two tokens or more.
      [&](uint32_t c) { return range(0x8000, 0x9FA5, c); },
      [&](uint32_t c) { return range(0xAC00, 0xD7A3, c); },
      [&](uint32_t c) { return range(0x3041, 0x3093, c); },
      [&](uint32_t c) { return range(0xAC00, 0xAC00 + 300, c); },
      [&](uint32_t c) { return range(0x0430, 0x044F, c); },
      [&](uint32_t c) { return range(0x03B1, 0x03C9, c); },
      [&](uint32_t c) { return range(0x0627, 0x064A, c) + (c % 4 ? "" : range(0x064E, 0x0652, c / 4)); },
      [&](uint32_t c) { return range(0x0915, 0x0939, c) + (c % 3 ? range(0x093E, 0x094D, c / 3) : ""); },
      [&](uint32_t c) { return c % 3 ? std::string(1, static_cast<char>('a' + c % 26)) : range(0xE0, 0xFF, c); },
      [&](uint32_t c) { return range(0x1F600, 0x1F64F, c); },
  };
  const char* joiners[] = {"", "", "", " ", " ", "\n", "-", "/", ",", "\xE3\x80\x81", "\xE2\x80\x94", "'", "(", "12"};
  for (int i = 0; i < 6; ++i) {
    // Each text's words: a lexicon of 300 per script, drawn with a skew to the first.
    std::vector<std::vector<std::string>> lexicon(scripts.size());
    for (size_t k = 0; k < scripts.size(); ++k) {
      for (int w = 0; w < 300; ++w) {
        std::string word;
        for (uint32_t n = 1 + next() % 8; n > 0; --n) word += scripts[k](next());
        lexicon[k].push_back(word);
      }
    }
    std::string s;
    size_t script = 0;
    while (s.size() < 20000) {
      if (next() % 4 == 0) script = next() % scripts.size();
      size_t u = next();
      s += lexicon[script][u * u * 300 >> 30];
      s += joiners[next() % std::size(joiners)];
    }
    corpus.push_back(s);
  }

  base::testing::TempDir dir;
  std::string input = dir.path() + "/corpus.json";
  {
    std::vector<std::string> b64;
    for (const auto& c : corpus) {
      static const char* kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
      std::string out;
      size_t i = 0;
      for (; i + 2 < c.size(); i += 3) {
        uint32_t v = uint32_t(uint8_t(c[i])) << 16 | uint32_t(uint8_t(c[i + 1])) << 8 | uint8_t(c[i + 2]);
        for (int s = 18; s >= 0; s -= 6) out += kAlphabet[(v >> s) & 63];
      }
      if (i + 1 == c.size()) {
        uint32_t v = uint32_t(uint8_t(c[i])) << 16;
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += "==";
      } else if (i + 2 == c.size()) {
        uint32_t v = uint32_t(uint8_t(c[i])) << 16 | uint32_t(uint8_t(c[i + 1])) << 8;
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        out += '=';
      }
      b64.push_back(out);
    }
    std::ofstream(input) << MUST(base::json::Marshal(b64));
  }
  std::string cmd = "NODE_PATH='" + modules + "' node '" + script + "' '" + input + "' 2>&1";
  FILE* pipe = popen(cmd.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string output;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), pipe)) > 0) output.append(buf, n);
  int status = pclose(pipe);
  if (WIFEXITED(status) && (WEXITSTATUS(status) == 3 || WEXITSTATUS(status) == 127)) {
    GTEST_SKIP() << base::testing::MissingTool("no reference: " + output);
  }
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;

  std::istringstream lines(output);
  for (size_t i = 0; i < corpus.size(); ++i) {
    int64_t want = -1;
    lines >> want;
    EXPECT_EQ((*tok)->Count(corpus[i]), want) << "case " << i << ": " << corpus[i].substr(0, 80);
  }
  EXPECT_EQ(Count(corpus[0]), (*tok)->Count(corpus[0]));
}

}  // namespace
}  // namespace platform::tokencount
