/*
 * Pins the text form of Signals: the exact bytes written, what an entry reads back as, which lines
 * count as bullets and how the tag readers treat broken tags. Table cases run in loops under a
 * trace that names the failing case. No Store or file is needed, and a random id is checked only
 * by its length and alphabet.
 */
#include "domain/memory/public/signal.h"

#include <gtest/gtest.h>

#include "domain/memory/tags.h"

namespace domain::memory {
namespace {

// Fixes the tag order id, ts, source, supersedes, and that an empty id, a zero ts and an empty ref
// leave no trace. The source {"user", "explicit"} is written just as {"user:explicit", ""} would
// be.
TEST(SignalFormatTest, WritesTheGrammar) {
  struct Case {
    std::string name;
    Signal in;
    std::string want;
  };
  const Case kCases[] = {
      {"bare", {.body = "  Likes tea \t"}, "- Likes tea\n"},
      {"all tags",
       {.id = "abc",
        .body = "Likes tea",
        .ts = 5,
        .sources = {{"email", "msg:7"}, {"user", "explicit"}, {"chat", ""}},
        .supersedes = {"zz", "aa", "aa"}},
       "- Likes tea [id:abc] [ts:5] [source:email:msg:7] [source:user:explicit] [source:chat] "
       "[supersedes:aa,aa,zz]\n"},
      {"quotes", {.body = "b", .raw_quotes = {"a\nb", ""}}, "- b\n  > a\n  > b\n  > \n"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FormatSignalBullet(c.in), c.want);
  }
}

// The body is already trimmed, the ids sorted and "user:explicit" given as a kind, so only the
// quotes may differ after the round trip.
TEST(SignalFormatTest, RoundTrips) {
  Signal s{.id = "abcdefghij",
           .body = "Likes tea",
           .ts = 1735689600000,
           .sources = {{"email", "msg:7"}, {"user:explicit", ""}},
           .raw_quotes = {"I like tea", "a\nlot"},
           .supersedes = {"aa", "bb"}};
  std::optional<Signal> back = ParseSignalEntry(FormatSignalBullet(s));
  ASSERT_TRUE(back);
  Signal want = s;
  // "a\nlot" was written as two quote lines, and nothing in the text joins them again.
  want.raw_quotes = {"I like tea", "a", "lot"};
  EXPECT_EQ(*back, want);
}

TEST(SignalParseTest, BulletLines) {
  struct Case {
    std::string line;
    bool is_signal;
    std::string body, id;
    int64_t ts = 0;
  };
  // Cases without a ts expect 0. A known tag ends the body even when its value is unusable
  // ("[ts:abc]") or it never closes ("[id:open"), while "[unknown:1]" stays part of the body.
  const Case kCases[] = {
      {"-  [id:x]", true, "", "x"},
      {"- [id:x]", false},
      {"-", false},
      {"- ", false},
      {"  - indented [id:y]", true, "indented", "y"},
      {"- Likes [ts:abc]", true, "Likes", ""},
      {"- Likes [ts:-5]", true, "Likes", "", -5},
      {"- Likes [id:open", true, "Likes", ""},
      {"- Uses [model:x] daily [id:m]", true, "Uses", "m"},
      {"- Likes tea [id:a] [ts:1]\r", true, "Likes tea", "a", 1},
      {"- Likes [unknown:1] tea", true, "Likes [unknown:1] tea", ""},
      {"* not a bullet [id:q]", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.line);
    std::optional<Signal> s = ParseSignalLine(c.line, {});
    // A wrong verdict ends the whole test, so the later cases do not run; lines rightly refused
    // have no fields to compare and are passed over below.
    ASSERT_EQ(s.has_value(), c.is_signal);
    if (!s) continue;
    EXPECT_EQ(s->body, c.body);
    EXPECT_EQ(s->id, c.id);
    EXPECT_EQ(s->ts, c.ts);
  }
}

TEST(SignalParseTest, SourcesAndSupersedes) {
  EXPECT_EQ(ParseSourceTag("email:msg:7"), (SignalSource{"email", "msg:7"}));
  EXPECT_EQ(ParseSourceTag("user:explicit"), (SignalSource{"user:explicit", ""}));
  EXPECT_EQ(ParseSourceTag("chat"), (SignalSource{"chat", ""}));
  EXPECT_EQ(ParseSupersedesList(" a, ,b ,"), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(ParseSupersedesList("").empty());
}

// One ">" and at most one space come off each line, so ">>x" keeps its second ">". The line
// without ">" is dropped and does not end the quotes.
TEST(SignalParseTest, QuoteTexts) {
  BulletAndQuotes parts = SplitBulletAndQuotes("- b [id:x]\n  >>x\n>  y\n>z\nnot a quote\n\t> w");
  EXPECT_EQ(parts.bullet, "- b [id:x]");
  EXPECT_EQ(parts.quotes, (std::vector<std::string_view>{">x", " y", "z", "w"}));
}

// A name must match up to its colon, so "task" passes over "[task_run:r]". Unclosed tags give an
// empty value and a number too large for 64 bits gives 0. The balanced reader keeps the inner
// "[1m]" of a value.
TEST(TagsTest, Readers) {
  EXPECT_EQ(ParseTagValue("x [task_run:r] [task:t]", "task"), "t");
  EXPECT_EQ(ParseTagValue("[stream:sidecar:agents] y", "stream"), "sidecar:agents");
  EXPECT_EQ(ParseTagValue("[a:open", "a"), "");
  EXPECT_EQ(ParseAllTagValues("[s:1] [s:2] [s:3", "s"), (std::vector<std::string_view>{"1", "2"}));
  EXPECT_EQ(ParseTSTag("[ts:+7]"), 7);
  EXPECT_EQ(ParseTSTag("[ts:99999999999999999999]"), 0);
  EXPECT_EQ(ParseBalancedTag("[model:claude-x[1m]] [ts:1]", "model"), "claude-x[1m]");
  EXPECT_EQ(ParseBalancedTag("[model:claude-x[1m] [ts:1", "model"), "");
  EXPECT_EQ(IndexFirstTag("body [raw:x] [id:y]"), 5);
  EXPECT_EQ(IndexFirstTag("[x] [notatag:1]"), -1);
}

TEST(SignalIDTest, Alphabet) {
  std::string id = MUST(NewSignalID());
  ASSERT_EQ(id.size(), 10u);
  EXPECT_EQ(id.find_first_not_of("abcdefghijklmnopqrstuvwxyz234567"), std::string::npos);
  // The number before the subtraction is midnight UTC on 2025-01-01, so one millisecond less
  // belongs to the previous day's file.
  EXPECT_EQ(SignalsRel(1735689600000 - 1), "signals/2024-12-31.md");
}

}  // namespace
}  // namespace domain::memory
