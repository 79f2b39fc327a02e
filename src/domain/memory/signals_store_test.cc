// Appending Signals, dedup, supersession, queries, search pages and the entity cache.

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <random>

#include "base/format.h"
#include "base/testing/temp_dir.h"
#include "base/utf8.h"
#include "domain/memory/db.h"
#include "domain/memory/public/store.h"
#include "domain/memory/test_support.h"
#include "domain/memory/text.h"

namespace domain::memory {
namespace {

using base::testing::ErrorHasSubstr;
using base::testing::ErrorIs;
using base::testing::ErrorText;
using base::testing::IsOk;
using testing::kDay0;
using testing::StoreTest;

std::vector<std::string> Bodies(const std::vector<Signal>& signals) {
  std::vector<std::string> out;
  for (const Signal& s : signals) out.push_back(s.body);
  return out;
}

constexpr std::string_view kDropTextIndexes =
    "DROP TRIGGER text_trigrams_ai; DROP TRIGGER text_trigrams_ad; DROP TRIGGER text_trigrams_au; "
    "DROP TABLE text_trigrams; DROP TRIGGER text_words_ai; DROP TRIGGER text_words_ad; "
    "DROP TRIGGER text_words_au; DROP TABLE text_words";
constexpr std::string_view kCountTextIndexes =
    "SELECT count(*) FROM sqlite_master WHERE name IN ('text_trigrams', 'text_trigrams_ai', 'text_trigrams_ad', "
    "'text_trigrams_au', 'text_words', 'text_words_ai', 'text_words_ad', 'text_words_au')";

constexpr std::string_view kCountCharIndexes =
    "SELECT count(*) FROM sqlite_master WHERE name IN ('idx_chunks_last_char', 'idx_chunks_next_to_last_char', "
    "'idx_chunks_nul')";

size_t RuneCountOf(std::string_view s) {
  size_t n = 0;
  for (char c : s) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

// The ids of every page of a search, following its cursors.
std::vector<std::string> SearchAllPages(Store& store, SearchPredicate p) {
  std::vector<std::string> got;
  int n = 0;
  do {
    SearchPage page = MUST(store.SearchSignals(p));
    for (const Signal& s : page.signals) got.push_back(s.id);
    p.cursor = page.next_cursor;
  } while (!p.cursor.empty() && ++n < 3000);
  return got;
}

// Every Signal in the search's order (the live ones, or all), its body and quotes in normal form.
struct TextRow {
  std::string id;
  int64_t ts;
  std::string text;
};
std::vector<TextRow> TextRows(Store& store, bool superseded) {
  std::vector<TextRow> out;
  SearchPredicate all{.include_superseded = superseded, .limit = 500};
  do {
    SearchPage page = MUST(store.SearchSignals(all));
    for (const Signal& s : page.signals) {
      std::string text = s.body + " ";
      for (size_t q = 0; q < s.raw_quotes.size(); ++q) text += (q ? " " : "") + s.raw_quotes[q];
      out.push_back({s.id, s.ts, NormalizeSignalBody(text)});
    }
    all.cursor = page.next_cursor;
  } while (!all.cursor.empty());
  return out;
}

// A text search by hand: the rows, in order, in whose text the term's normal form is found.
std::vector<std::string> SearchByHand(const std::vector<TextRow>& rows, const SearchPredicate& p) {
  std::vector<std::string> got;
  std::string needle = NormalizeSignalBody(p.text_substring);
  for (const TextRow& r : rows) {
    if (p.from_ms && r.ts < *p.from_ms) continue;
    if (p.before_ms && r.ts >= *p.before_ms) continue;
    if (r.text.find(needle) != std::string::npos) got.push_back(r.id);
  }
  return got;
}

TEST_F(StoreTest, AppendWritesTheDayFileAndOneRow) {
  AppendSignalResult r = MUST(store_->AppendSignal(
      {.body = " Likes tea ", .ts = kDay0 + 5, .sources = {{"chat", "trn-1"}}, .raw_quotes = {"I like\ntea"}}));
  ASSERT_FALSE(r.deduped);
  const std::string entry = "- Likes tea [id:" + r.signal_id + "] [ts:" + std::to_string(kDay0 + 5) +
                            "] [source:chat:trn-1]\n  > I like\n  > tea\n";
  EXPECT_EQ(ReadAgentFile("signals/2025-01-01.md"), entry);
  EXPECT_EQ(
      Query("SELECT content, normalized_content, fact_id, ts, offset, length, stream, entities FROM chunks"),
      std::vector<std::string>{entry.substr(0, entry.size() - 1) + "|likes tea i like tea|" + r.signal_id + "|" +
                               std::to_string(kDay0 + 5) + "|0|" + std::to_string(entry.size() - 1) + "|NULL|NULL"});
  // The files row carries the hash of the file as it now is: the next pass finds nothing to do.
  EXPECT_FALSE(MUST(store_->IndexFile("signals/2025-01-01.md")).indexed);

  // The second entry's offset is where it begins; a Signal of 00:30 in UTC+2 is one of the day before.
  std::string second = Add("Second", kDay0 + 9);
  EXPECT_EQ(Query("SELECT offset FROM chunks WHERE fact_id = '" + second + "'"),
            std::vector<std::string>{std::to_string(entry.size())});
  Add("Early", kDay0 - 90 * 60000);
  EXPECT_TRUE(std::filesystem::exists(AgentPath("signals/2024-12-31.md")));
}

TEST_F(StoreTest, AppendRefusals) {
  Add("Existing", kDay0);
  struct Case {
    std::string name;
    Signal in;
    std::string want;
  };
  const Case kCases[] = {
      {"empty body first", {.body = "  \n ", .ts = 0}, "memory: AppendSignal: empty body"},
      {"missing ts", {.body = "x"}, "memory: AppendSignal: missing TS"},
      {"tag opener in body",
       {.body = "uses [model:opus] daily", .ts = 1},
       "memory: AppendSignal: body cannot hold \"[model:\""},
      {"colon in kind",
       {.body = "x", .ts = 1, .sources = {{"a:b", ""}}},
       "memory: AppendSignal: source kind cannot hold \":\""},
      {"bracket in ref",
       {.body = "x", .ts = 1, .sources = {{"chat", "a]b"}}},
       "memory: AppendSignal: source ref cannot hold \"]\""},
      {"line break in ref",
       {.body = "x", .ts = 1, .sources = {{"chat", "a\nb"}}},
       "memory: AppendSignal: source ref cannot hold \"\\n\""},
      {"comma in id", {.id = "a,b", .body = "x", .ts = 1}, "memory: AppendSignal: id cannot hold \",\""},
      {"bracket in supersedes",
       {.body = "x", .ts = 1, .supersedes = {"a]"}},
       "memory: AppendSignal: supersedes id cannot hold \"]\""},
      {"unknown parents",
       {.body = "x", .ts = kDay0 + 60000, .supersedes = {"nope1", "nope2", "nope1"}},
       "memory: supersedes refers to unknown signal id(s) [nope1 nope2 nope1] (owner-local rule)"},
  };
  const std::string before = ReadAgentFile("signals/2025-01-01.md");
  for (const Case& c : kCases) {
    EXPECT_THAT(store_->AppendSignal(c.in), ErrorText(c.want)) << c.name;
  }
  EXPECT_EQ(ReadAgentFile("signals/2025-01-01.md"), before);
  // "user:explicit" is the one kind with a colon; a body's line breaks become spaces.
  AppendSignalResult r =
      MUST(store_->AppendSignal({.body = "Two\nlines", .ts = kDay0 + 120000, .sources = {{"user:explicit", ""}}}));
  Signal back = MUST(store_->GetSignal(r.signal_id));
  EXPECT_EQ(back.body, "Two lines");
  EXPECT_EQ(back.sources, (std::vector<SignalSource>{{"user:explicit", ""}}));
}

TEST_F(StoreTest, DedupWindows) {
  struct Case {
    std::string name;
    std::string kind;
    int64_t later_by_ms;
    bool deduped;
  };
  const Case kCases[] = {
      {"10 s", "chat", 10000, true},
      {"31 s", "chat", 31000, false},
      {"webhook 299 s", "webhook", 299000, true},
      {"email 300 s", "email", 300000, false},
      {"Webhook only 30 s", "Webhook", 60000, false},
      {"earlier by a day", "chat", -86400000, true},
  };
  int64_t base_ts = kDay0 + 3600000;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    base_ts += 10 * 86400000;  // every case on a day of its own, far from the others
    std::string body = "Likes tea " + c.name;
    std::string first = MUST(store_->AppendSignal({.body = body, .ts = base_ts, .sources = {{c.kind, ""}}})).signal_id;
    // Case and spacing do not matter; a taken id or unknown parents do not stop the dedup.
    AppendSignalResult r = MUST(store_->AppendSignal(
        {.id = c.deduped ? first : "",
         .body = "  LIKES   tea " + c.name,
         .ts = base_ts + c.later_by_ms,
         .sources = {{c.kind, ""}},
         .supersedes = c.deduped ? std::vector<std::string>{"none"} : std::vector<std::string>{}}));
    EXPECT_EQ(r.deduped, c.deduped);
    EXPECT_EQ(r.matching_signal_id, c.deduped ? first : "");
    EXPECT_EQ(r.signal_id.empty(), c.deduped);
  }
}

TEST_F(StoreTest, SupersessionAndLiveness) {
  Write("facts/2024-05-01.md", "- Old fact [id:fact1] [ts:1714521600000]\n");
  ASSERT_THAT(store_->Reindex(), IsOk());
  std::string a = Add("Likes tea", kDay0 + 1);
  EXPECT_THAT(store_->AppendSignal({.id = a, .body = "Other", .ts = kDay0 + 100000}),
              ErrorText("memory: signal id \"" + a + "\" already exists"));
  std::string b = Add("Likes coffee now", kDay0 + 2, {a, a, "fact1"});
  EXPECT_EQ(Query("SELECT successor, parent FROM supersedes_edges ORDER BY parent = 'fact1'"),
            (std::vector<std::string>{b + "|" + a, b + "|fact1"}))
      << "one edge per parent, however often it is named";
  EXPECT_FALSE(MUST(store_->IsLiveSignal(a)));
  EXPECT_TRUE(MUST(store_->IsLiveSignal(b)));
  EXPECT_TRUE(MUST(store_->IsLiveSignal("unknown")));
  EXPECT_EQ(MUST(store_->GetSignal(a)).body, "Likes tea");
  EXPECT_EQ(MUST(store_->CountSignals()), 2);
  EXPECT_EQ(MUST(store_->CountLiveSignals()), 1);
  EXPECT_EQ(MUST(store_->CountLegacyFacts()), 1);
  EXPECT_TRUE(MUST(store_->GetSignal("fact1")).legacy);
  EXPECT_THAT(store_->GetSignal("nope"), ErrorText("memory: signal \"nope\" not found"));
  EXPECT_THAT(store_->GetSignal("nope"), ErrorIs(&kErrSignalNotFound));
  EXPECT_EQ(Bodies(MUST(store_->SignalsSince(1))), std::vector<std::string>{"Likes coffee now"});
  SearchPage all = MUST(store_->SearchSignals({.include_legacy = true, .include_superseded = true}));
  EXPECT_EQ(Bodies(all.signals), (std::vector<std::string>{"Likes coffee now", "Likes tea", "Old fact"}));
  EXPECT_TRUE(all.signals[2].legacy);
  EXPECT_EQ(Bodies(MUST(store_->SearchSignals({})).signals), std::vector<std::string>{"Likes coffee now"});
}

TEST_F(StoreTest, TimeQueries) {
  clock_.SetNow(base::FromUnixMilli(kDay0 + 10 * 86400000));
  Add("ten days ago", kDay0);
  Add("two days ago", kDay0 + 8 * 86400000);
  Add("today", kDay0 + 10 * 86400000 - 1);
  EXPECT_TRUE(MUST(store_->RecentSignals(0)).empty());
  EXPECT_TRUE(MUST(store_->SignalsSince(0)).empty());
  EXPECT_EQ(Bodies(MUST(store_->RecentSignals(3))), (std::vector<std::string>{"today", "two days ago"}));
  std::vector<std::string> seen;
  ASSERT_THAT(store_->SignalsBefore(0,
                                    [&](const Signal& s) {
                                      seen.push_back(s.body);
                                      return true;
                                    }),
              IsOk());
  EXPECT_EQ(seen, (std::vector<std::string>{"today", "two days ago", "ten days ago"}));
  seen.clear();
  ASSERT_THAT(store_->SignalsBefore(kDay0 + 10 * 86400000 - 1,
                                    [&](const Signal& s) {
                                      seen.push_back(s.body);
                                      return false;
                                    }),
              IsOk());
  EXPECT_EQ(seen, std::vector<std::string>{"two days ago"});
}

TEST_F(StoreTest, SignalsBeforeWalksEveryLiveSignalInOrder) {
  std::string day;
  std::vector<std::string> want_all;  // ts descending, ties newest row first; no ts last
  for (int i = 599; i >= 0; --i) {
    for (int k = 0; k < 3; ++k) {
      std::string id = "s" + std::to_string(1000 + i) + char('a' + k);
      day += FormatSignalBullet({.id = id, .body = "b " + id, .ts = kDay0 + i * 1000});
    }
    for (int k = 2; k >= 0; --k) {
      std::string id = "s" + std::to_string(1000 + i) + char('a' + k);
      if (id != "s1300b") want_all.push_back("b " + id);
    }
  }
  day += FormatSignalBullet({.id = "s1300z", .body = "successor", .ts = kDay0 - 5, .supersedes = {"s1300b"}});
  want_all.push_back("successor");
  for (std::string id : {"n2", "n1"}) day += "- b " + id + " [id:" + id + "]\n";
  want_all.insert(want_all.end(), {"b n1", "b n2"});
  Write("signals/2025-01-01.md", day);
  ASSERT_THAT(store_->Reindex(), IsOk());
  std::vector<std::string> got;
  ASSERT_THAT(store_->SignalsBefore(0,
                                    [&](const Signal& s) {
                                      got.push_back(s.body);
                                      return true;
                                    }),
              IsOk());
  EXPECT_EQ(got, want_all);
  got.clear();
  ASSERT_THAT(store_->SignalsBefore(kDay0 + 300 * 1000,
                                    [&](const Signal& s) {
                                      got.push_back(s.body);
                                      return got.size() < 400;
                                    }),
              IsOk());
  ASSERT_EQ(got.size(), 400u);
  EXPECT_EQ(got.front(), "b s1299c");
}

TEST_F(StoreTest, SearchPagesFollowOneOrder) {
  // 7 Signals, three sharing one ts: the order is ts descending, then id ascending.
  std::vector<std::string> want;
  for (int i = 0; i < 7; ++i) {
    int64_t ts = kDay0 + (i < 3 ? 1000 : 1000 + i * 60000);
    Add("item " + std::to_string(i), ts);
  }
  SearchPage all = MUST(store_->SearchSignals({.limit = 500}));
  ASSERT_EQ(all.signals.size(), 7u);
  EXPECT_TRUE(all.next_cursor.empty());
  for (size_t i = 1; i < all.signals.size(); ++i) {
    const Signal& p = all.signals[i - 1];
    const Signal& s = all.signals[i];
    EXPECT_TRUE(p.ts > s.ts || (p.ts == s.ts && p.id < s.id));
  }
  for (int64_t limit : {1, 2, 3, 7}) {
    SCOPED_TRACE(limit);
    std::vector<Signal> got;
    std::string cursor;
    int pages = 0;
    do {
      SearchPage page = MUST(store_->SearchSignals({.limit = limit, .cursor = cursor}));
      ASSERT_LE(static_cast<int64_t>(page.signals.size()), limit);
      got.insert(got.end(), page.signals.begin(), page.signals.end());
      cursor = page.next_cursor;
      ++pages;
    } while (!cursor.empty() && pages < 10);
    EXPECT_EQ(got, all.signals);
    EXPECT_EQ(pages, (7 + limit - 1) / limit);
  }
  EXPECT_THAT(store_->SearchSignals({.cursor = "%%%"}), ErrorHasSubstr("memory: decode cursor: illegal base64"));
  EXPECT_THAT(store_->SearchSignals({.cursor = EncodeCursor(1, "x").substr(1)}),
              ErrorHasSubstr("memory: decode cursor: "));
  EXPECT_THAT(store_->SearchSignals({.cursor = "bm90IGpzb24"}),
              ErrorHasSubstr("memory: decode cursor: invalid character"));
}

// Text searches test the text in the ts index and read only the rows that match; pages of
// every size, for frequent, rare and absent words, must follow the one order.
TEST_F(StoreTest, TextSearchPagesFollowTheOrderWhicheverPlanAnswers) {
  std::string day;
  for (int i = 0; i < 400; ++i) {
    std::string body = "note " + std::to_string(i);
    if (i % 4 == 1) body += " oolong";
    if (i == 5 || i == 390) body += " quince";
    char id[8];
    std::snprintf(id, sizeof id, "s%03d", (i * 7) % 400);
    day += FormatSignalBullet({.id = id, .body = body, .ts = kDay0 + (i / 3) * 1000});
  }
  Write("signals/2025-01-01.md", day);
  ASSERT_THAT(store_->Reindex(), IsOk());
  SearchPage all = MUST(store_->SearchSignals({.limit = 500}));
  ASSERT_EQ(all.signals.size(), 400u);
  for (std::string word : {"oolong", "quince", "zebra"}) {
    std::vector<std::string> want;
    for (const Signal& s : all.signals) {
      if (s.body.find(word) != std::string::npos) want.push_back(s.id);
    }
    for (int64_t limit : {1, 2, 7, 100}) {
      SCOPED_TRACE(word + " limit " + std::to_string(limit));
      std::vector<std::string> got;
      std::string cursor;
      int pages = 0;
      do {
        SearchPage page = MUST(store_->SearchSignals({.text_substring = word, .limit = limit, .cursor = cursor}));
        ASSERT_LE(static_cast<int64_t>(page.signals.size()), limit);
        for (const Signal& s : page.signals) got.push_back(s.id);
        cursor = page.next_cursor;
      } while (!cursor.empty() && ++pages < 200);
      EXPECT_EQ(got, want);
    }
  }
}

// An index file made when the ts index held the ts alone gets the wider one when it is opened,
// and answers as before.
TEST_F(StoreTest, NarrowTsIndexIsWidenedOnOpen) {
  std::vector<std::string> tea;
  for (int i = 0; i < 30; ++i) {
    std::string id = Add("note " + std::to_string(i) + (i % 3 == 0 ? " with green tea" : ""), kDay0 + i * 1000);
    if (i % 3 == 0) tea.insert(tea.begin(), id);
  }
  ASSERT_THAT(store_->Close(), IsOk());
  store_.reset();
  Query("DROP INDEX idx_chunks_ts; CREATE INDEX idx_chunks_ts ON chunks(ts)");
  Open();
  std::vector<std::string> sql = Query("SELECT sql FROM sqlite_master WHERE name = 'idx_chunks_ts'");
  ASSERT_EQ(sql.size(), 1u);
  EXPECT_THAT(sql[0], ::testing::HasSubstr("normalized_content"));
  std::vector<std::string> got;
  for (const Signal& s : MUST(store_->SearchSignals({.text_substring = "Green Tea"})).signals) got.push_back(s.id);
  EXPECT_EQ(got, tea);
  EXPECT_EQ(Query("PRAGMA integrity_check"), std::vector<std::string>{"ok"});
}

// Text searches ask the word and trigram indexes for their candidates when one finds few, and
// walk the ts index otherwise; either way the pages are those of the plain walk, which the same
// index file gives once both are dropped, and those of a search by hand over every Signal.
TEST_F(StoreTest, TrigramCandidatesAnswerAsTheWalk) {
  const std::vector<std::string> kSpecial = {
      "Grüße aus München",
      "GRÜSSE AUS MÜNCHEN",
      "Straße ÉCOLE \xf0\x9f\x8d\xb5 matcha",
      "a \"quote\" AND OR NOT * ^ (x)",
      "日本語のテキスト",
      "spaced    out \t words",
  };
  std::string day;
  std::vector<std::string> ids;
  // 2,100 Signals, so that "note" has more candidates than the trigram plan takes for a page
  // of 500, and "green tea" (1,050) fewer; for pages of 100 it is walked.
  for (int i = 0; i < 2100; ++i) {
    std::string body = "note " + std::to_string(i);
    if (i % 2 == 0) body += " Green Tea";
    if (i % 100 < static_cast<int>(kSpecial.size())) body += " " + kSpecial[static_cast<size_t>(i % 100)];
    char id[8];
    std::snprintf(id, sizeof id, "s%04d", (i * 11) % 2100);
    ids.emplace_back(id);
    Signal s{.id = id, .body = body, .ts = kDay0 + (i / 3) * 1000};
    if (i % 50 == 9) s.raw_quotes = {"Quoted Oolong " + std::to_string(i)};
    if (i % 100 == 61) s.supersedes = {ids[static_cast<size_t>(i - 60)]};
    day += FormatSignalBullet(s);
  }
  Write("signals/2025-01-01.md", day);
  ASSERT_THAT(store_->Reindex(), IsOk());

  auto pages = [&](const SearchPredicate& p) { return SearchAllPages(*store_, p); };
  std::vector<TextRow> live = TextRows(*store_, false), every = TextRows(*store_, true);
  auto by_hand = [&](const SearchPredicate& p) { return SearchByHand(p.include_superseded ? every : live, p); };
  const std::vector<std::string> kTerms = {
      "green tea",
      "GREEN TEA",
      "note 1",
      "note 2599",
      "grüße",
      "GRÜSSE",
      "müNCHEN",
      "straße",
      "École",
      "\xf0\x9f\x8d\xb5 ma",
      "\"quote\" and",
      "* ^ (",
      "日本語",
      "本語の",
      "oolong 9",
      "SPACED out  words",
      "zebra quartet",
      "te",
      "é",
      "ü",
      "\xf0\x9f\x8d\xb5",
      "Ab",
      "  ",
      "Note 100 green TEA grüße aus münchen",
  };
  std::vector<SearchPredicate> cases;
  std::vector<std::vector<std::string>> want;
  for (const std::string& term : kTerms) {
    std::vector<std::string> plain = by_hand({.text_substring = term});
    // Small pages for the terms few Signals hold (the ones the trigram candidates answer).
    for (int64_t limit : plain.size() < 300 ? std::vector<int64_t>{7, 100} : std::vector<int64_t>{100}) {
      cases.push_back({.text_substring = term, .limit = limit});
      want.push_back(plain);
    }
    cases.push_back({.text_substring = term, .include_superseded = true, .limit = 500});
    want.push_back(by_hand(cases.back()));
    cases.push_back({.from_ms = kDay0 + 100000, .before_ms = kDay0 + 500000, .text_substring = term});
    want.push_back(by_hand(cases.back()));
  }
  auto label = [](const SearchPredicate& p) {
    return base::Quote(p.text_substring) + " limit " + std::to_string(p.limit) +
           (p.include_superseded ? " with superseded" : "") + (p.from_ms ? " in a range" : "");
  };
  std::vector<std::vector<std::string>> indexed;
  for (const SearchPredicate& p : cases) indexed.push_back(pages(p));
  for (size_t k = 0; k < cases.size(); ++k) EXPECT_EQ(indexed[k], want[k]) << label(cases[k]);
  EXPECT_EQ(pages({.text_substring = "grüße", .limit = 500}).size(), 21u);
  EXPECT_EQ(pages({.text_substring = "zebra quartet"}).size(), 0u);

  // The index as a file made before the text indexes has it: the walk answers alike, and the
  // next open makes both again from the rows.
  Query(std::string(kDropTextIndexes));
  for (size_t k = 0; k < cases.size(); ++k) EXPECT_EQ(pages(cases[k]), indexed[k]) << "walk " << label(cases[k]);
  Reopen();
  EXPECT_EQ(Query(std::string(kCountTextIndexes)), std::vector<std::string>{"8"});
  for (size_t k = 0; k < cases.size(); ++k) EXPECT_EQ(pages(cases[k]), indexed[k]) << "reopened " << label(cases[k]);

  // Writes keep it in step: an append, and a hand edit that cuts the day file again.
  Add("Fresh green tea with grüße", kDay0 + 86400000);
  Write("signals/2025-01-01.md", day.substr(0, day.find('\n', day.size() / 2) + 1));
  ASSERT_THAT(store_->Reindex(), IsOk());
  Query("INSERT INTO text_trigrams(text_trigrams, rank) VALUES ('integrity-check', 1)");
  live = TextRows(*store_, false);
  for (std::string term : {"grüße", "green tea", "note 12"}) {
    EXPECT_EQ(pages({.text_substring = term}), by_hand({.text_substring = term})) << term;
  }
}

// Phrases of words that many Signals hold, in orders written and never written, cut anywhere
// within their first and last words, and short terms (one character among them), over random
// text (fixed seeds) of mixed case, accents, other scripts and words longer than the index's
// terms: the word index's candidates, the trigram index's and the walk give the pages a search
// by hand gives. Then a file made before the word index, one a rebuild made, and writes that
// keep it in step.
TEST_F(StoreTest, WordCandidatesAnswerAsTheWalkOnRandomText) {
  // The last two are longer than the index's terms (32 characters), in one- and two-byte ones.
  std::vector<std::string> words;
  std::string_view spaced =
      "tea Tea steatea teapot green GREEN evergreen the a of morning Meeting budget Straße strasse ÉCOLE école grüße "
      "München 日本語 テキスト \xf0\x9f\x8d\xb5 matcha\xf0\x9f\x8d\xb5 x\"y * AND (b) ok "
      "supercalifragilisticexpialidocious-and-then-some ÄäÄäÄäÄäÄäÄäÄäÄäÄäÄäÄäÄäÄäÄäÄäÄäÄäÄäÄä";
  for (size_t at = 0; at < spaced.size();) {
    size_t end = std::min(spaced.find(' ', at), spaced.size());
    words.emplace_back(spaced.substr(at, end - at));
    at = end + 1;
  }
  std::mt19937 rng(80);
  auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
  std::string day;
  std::vector<std::string> bodies;
  for (int i = 0; i < 1200; ++i) {
    std::string body;
    for (size_t w = 0, n = 2 + pick(9); w < n; ++w) {
      body += (w ? (pick(8) == 0 ? "  " : " ") : "") + words[pick(words.size())];
    }
    bodies.push_back(body);
    char id[8];
    std::snprintf(id, sizeof id, "r%04d", i);
    Signal s{.id = id, .body = body, .ts = kDay0 + static_cast<int64_t>(pick(400)) * 1000};
    if (pick(6) == 0) s.raw_quotes = {words[pick(words.size())] + " " + words[pick(words.size())]};
    day += FormatSignalBullet(s);
  }
  // Characters few texts hold, inside them and at their ends, texts of fewer than three
  // characters, which no trigram holds, and one with a NUL, where SQL's text functions stop.
  int short_id = 0;
  for (std::string_view body :
       {std::string_view("ß"), std::string_view("Xé"), std::string_view("日q"), std::string_view("jazz ñu"),
        std::string_view("Ñu jazz fizz"), std::string_view("x\0 ñ yq", 8)}) {
    const std::string id = "t" + std::to_string(short_id++);
    day += FormatSignalBullet({.id = id, .body = std::string(body), .ts = kDay0 + 7000});
  }
  Write("signals/2025-01-01.md", day);
  ASSERT_THAT(store_->Reindex(), IsOk());

  // Terms: random orders of two to six words; pieces of bodies cut at random characters (so
  // they begin and end within words); the same with their case changed; short terms.
  // A piece of `chars` characters (any number when 0), or the last two characters.
  auto cut = [&](const std::string& body, size_t chars, bool last = false) {
    std::vector<size_t> starts;
    for (size_t i = 0; i < body.size(); ++i) {
      if ((static_cast<unsigned char>(body[i]) & 0xC0) != 0x80) starts.push_back(i);
    }
    starts.push_back(body.size());
    const size_t n = starts.size() - 1;
    if (chars > n) chars = n;
    size_t a = last ? n - chars : pick(n - (chars ? chars - 1 : 0)), b = chars ? a + chars : a + 1 + pick(n - a);
    return body.substr(starts[a], starts[b] - starts[a]);
  };
  std::vector<std::string> terms = {"green tea", "tea green", "a tea", "tea a", "of the", "ok", "zq", "ö", "日", "e t"};
  for (int k = 0; k < 40; ++k) {
    std::string term;
    for (size_t w = 0, n = 2 + pick(5); w < n; ++w) term += (w ? " " : "") + words[pick(words.size())];
    terms.push_back(term);
  }
  for (int k = 0; k < 30; ++k) terms.push_back(cut(bodies[pick(bodies.size())], 2, k % 3 == 0));
  // Inner words longer than the index's terms, as written and with the outer words cut.
  size_t long_inner = 0;
  for (size_t b = 0; b < bodies.size() && long_inner < 6; ++b) {
    std::string text = NormalizeSignalBody(bodies[b]);
    std::vector<std::string> w;
    for (size_t at = 0; at <= text.size();) {
      size_t end = std::min(text.find(' ', at), text.size());
      w.push_back(text.substr(at, end - at));
      at = end + 1;
    }
    for (size_t k = 1; k + 1 < w.size(); ++k) {
      if (RuneCountOf(w[k]) <= 32) continue;
      terms.push_back(w[k - 1] + " " + w[k] + " " + w[k + 1]);
      terms.push_back(w[k - 1].substr(w[k - 1].size() / 2) + " " + w[k] + " " + w[k + 1].substr(0, 1));
      ++long_inner;
      break;
    }
  }
  ASSERT_EQ(long_inner, 6u);
  for (int k = 0; k < 60; ++k) {
    std::string piece = cut(bodies[pick(bodies.size())], 0);
    terms.push_back(piece);
    std::string upper = piece;
    for (char& c : upper) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
    terms.push_back(upper);
  }

  std::vector<TextRow> live = TextRows(*store_, false);
  // One character: absent, rare, common, and drawn from the texts, anywhere in them and as
  // their last and next-to-last (which no trigram begins with).
  for (std::string_view ch : {"w", "ß", "q", "z", "J", "ñ", "é", "日", "テ", "x", "a", " ", "\xf0\x9f\x8d\xb5"}) {
    terms.emplace_back(ch);
  }
  // Past the NUL: a pair and longer terms.
  for (std::string_view term : {"yq", "ñ y", "Ñ YQ"}) terms.emplace_back(term);
  for (int k = 0; k < 36; ++k) {
    const std::string& text = live[pick(live.size())].text;
    if (k % 3 == 2) {
      std::string two = cut(text, 2, true);
      terms.push_back(two.substr(0, base::utf8::DecodeRune(two).width));
    } else {
      terms.push_back(cut(text, 1, k % 3 == 1));
    }
  }
  auto check = [&](std::string_view when) {
    for (const std::string& term : terms) {
      std::vector<std::string> want = SearchByHand(live, {.text_substring = term});
      for (int64_t limit : {int64_t{5}, int64_t{100}}) {
        EXPECT_EQ(SearchAllPages(*store_, {.text_substring = term, .limit = limit}), want)
            << when << ": " << base::Quote(term) << " limit " << limit;
      }
    }
  };
  check("indexed");
  // The word index must have answered some of these on its own: its query finds few rows for
  // a phrase never written even where every trigram of it is common.
  EXPECT_EQ(Query("SELECT count(*) FROM text_words WHERE text_words MATCH '\"\x01"
                  "aet\" * + \"green\" + \"the\" *'"),
            std::vector<std::string>{std::to_string(SearchByHand(live, {.text_substring = "tea green the"}).size())});

  // A file made before the word index and the indexes of the texts' last characters: the
  // trigram index and the walk answer alike, and the next open makes them from the rows.
  Query(
      "DROP TRIGGER text_words_ai; DROP TRIGGER text_words_ad; DROP TRIGGER text_words_au; DROP TABLE text_words; "
      "DROP INDEX idx_chunks_last_char; DROP INDEX idx_chunks_next_to_last_char; DROP INDEX idx_chunks_nul");
  check("without the word index");
  Reopen();
  EXPECT_EQ(Query(std::string(kCountTextIndexes)), std::vector<std::string>{"8"});
  EXPECT_EQ(Query(std::string(kCountCharIndexes)), std::vector<std::string>{"3"});
  check("reopened");
  Query("PRAGMA wal_checkpoint(TRUNCATE)");
  std::string header(100, 'j');
  {
    std::FILE* f = std::fopen(IndexPath().c_str(), "r+b");
    ASSERT_NE(f, nullptr);
    std::fwrite(header.data(), 1, header.size(), f);
    std::fclose(f);
  }
  ASSERT_THAT(store_->Rebuild(), IsOk());
  EXPECT_EQ(Query(std::string(kCountTextIndexes)), std::vector<std::string>{"8"});
  EXPECT_EQ(Query(std::string(kCountCharIndexes)), std::vector<std::string>{"3"});
  check("rebuilt");

  // Writes keep it in step: appends, and a hand edit that cuts the day file again.
  Add("Tea green the morning", kDay0 + 86400000);
  Add("steatea GREEN theory", kDay0 + 86400001);
  Write("signals/2025-01-01.md", day.substr(0, day.find('\n', day.size() / 2) + 1));
  ASSERT_THAT(store_->Reindex(), IsOk());
  Query("INSERT INTO text_words(text_words, rank) VALUES ('integrity-check', 1)");
  live = TextRows(*store_, false);
  check("written");
}

// A phrase's first and last words can end and begin many words of the vocabulary, none, or
// only themselves, and can be as long as the word index's terms or longer: the pages are the
// walk's whether the index names each such word or merges the prefix.
TEST_F(StoreTest, WordPhrasesAnswerAsTheWalkWhateverTheirEndsExpandTo) {
  // 32 characters: as long as a term, so a longer word ending in it has the same reversed term.
  const std::string k32 = "abcdefghijklmnopqrstuvwxyz012345";
  std::vector<std::string> bodies = {
      "green tea",
      "evergreen tea7 now",
      "xgreen tea7",
      "sheen tea7 now",
      "sheen teapot",
      "oolong green tea12",
      "supercalifragilisticexpialidocious green",
      "hyper-supercalifragilisticexpialidocious green",
      k32 + " green",
      "z" + k32 + " green",
  };
  // Forty words beginning with "tea", more than a query names one by one.
  for (int i = 0; i < 40; ++i) bodies.push_back("green tea" + std::to_string(i) + " sheen");
  std::string day;
  for (size_t i = 0; i < bodies.size(); ++i) {
    day += FormatSignalBullet(
        {.id = "w" + std::to_string(100 + i), .body = bodies[i], .ts = kDay0 + static_cast<int64_t>(i % 7) * 1000});
  }
  Write("signals/2025-01-01.md", day);
  ASSERT_THAT(store_->Reindex(), IsOk());
  const std::vector<TextRow> live = TextRows(*store_, false);

  struct Case {
    std::string term;
    size_t found;
  };
  const std::vector<Case> kCases = {
      {"green tea", 44},                                // "tea" begins 42 words
      {"een tea7", 4},                                  // "een" ends four words, "tea7" begins one
      {"een tea1", 12},                                 // four times eleven phrases
      {"green tea7 now", 1},                            // an inner word
      {"sheen teapot", 1},                              // each end only itself: the phrase of the words
      {"heen teapot", 1},                               // "heen" ends one word, not itself
      {"qqqq tea", 0},                                  // no word ends in the first word
      {"green zzzz", 0},                                // none begins with the last
      {"supercalifragilisticexpialidocious green", 2},  // longer than a term, ending two words
      {k32 + " green", 2},                              // as long as a term, ending a longer word too
      {"EN TEA3", 11},                                  // a first word of two characters, left out
  };
  for (const Case& c : kCases) {
    const std::vector<std::string> want = SearchByHand(live, {.text_substring = c.term});
    EXPECT_EQ(want.size(), c.found) << c.term;
    for (int64_t limit : {int64_t{2}, int64_t{100}}) {
      EXPECT_EQ(SearchAllPages(*store_, {.text_substring = c.term, .limit = limit}), want)
          << base::Quote(c.term) << " limit " << limit;
    }
  }
}

// The substring test of text searches answers as instr does, byte sequences that are no
// UTF-8 included (instr only tries places where a character starts, and the first byte).
TEST(TextContainsTest, AnswersAsInstr) {
  base::testing::TempDir dir;
  std::unique_ptr<sql::Conn> conn = MUST(sql::Conn::Open(dir.Join("t.sqlite"), sql::OpenMode::kCreate));
  const std::pair<std::string, std::string> kCases[] = {
      {"green tea", "tea"},
      {"green tea", "zebra"},
      {"green tea", ""},
      {"", ""},
      {"", "a"},
      {"tea", "green tea"},
      {"gr\xc3\xbcn", "\xbc"},
      {"\xbcn", "\xbc"},
      {"a\xbc\xbc", "\xbc"},
      {"caf\xc3\xa9 au lait", "\xc3\xa9 au"},
      {"aaab", "aab"},
      {"x\xe2\x82\xac\xe2\x82\xac", "\x82\xac"},
  };
  for (const auto& [hay, needle] : kCases) {
    sql::Stmt st = MUST(conn->Prepare("SELECT text_contains(?1, ?2), instr(?1, ?2) > 0"));
    st.Bind(1, hay);
    st.Bind(2, needle);
    ASSERT_TRUE(MUST(st.Step()));
    EXPECT_EQ(st.Int(0), st.Int(1)) << base::Quote(hay) << " " << base::Quote(needle);
  }
}

TEST_F(StoreTest, SearchLimits) {
  std::string day;
  for (int i = 0; i < 501; ++i) {
    day += FormatSignalBullet(
        {.id = "bulk" + std::to_string(i), .body = "bulk signal " + std::to_string(i), .ts = kDay0 + i * 31000});
  }
  Write("signals/2025-01-01.md", day);
  ASSERT_THAT(store_->Reindex(), IsOk());
  EXPECT_EQ(MUST(store_->SearchSignals({})).signals.size(), 100u);
  EXPECT_EQ(MUST(store_->SearchSignals({.limit = 1000})).signals.size(), 500u);
  EXPECT_EQ(MUST(store_->SearchSignals({.regex = "bulk", .limit = 1000})).signals.size(), 500u);
  EXPECT_EQ(MUST(store_->SearchSignals({.from_ms = kDay0 + 31000, .before_ms = kDay0 + 3 * 31000})).signals.size(), 2u);
  EXPECT_EQ(MUST(store_->SearchSignals({.ids = {"nope"}})).signals.size(), 0u);
}

TEST_F(StoreTest, SearchFilters) {
  std::string a = MUST(store_->AppendSignal({.body = "hello world, again", .ts = kDay0 + 1})).signal_id;
  std::string b =
      MUST(store_->AppendSignal({.body = "Drinks", .ts = kDay0 + 100000, .raw_quotes = {"green tea", "black Tea"}}))
          .signal_id;
  std::string c = MUST(store_->AppendSignal({.body = "Met Anna", .ts = kDay0 + 200000})).signal_id;
  ASSERT_THAT(store_->UpdateSignalEntities(c, "Met Anna", std::vector<std::string>{"berlin", "Anna"}), IsOk());
  ASSERT_THAT(store_->UpdateSignalEntities(a, "hello world, again", std::vector<std::string>{}), IsOk());
  struct Case {
    std::string name;
    SearchPredicate p;
    std::vector<std::string> want;
  };
  const Case kCases[] = {
      {"substring in normal form", {.text_substring = "HELLO  world,"}, {"hello world, again"}},
      {"only spaces matches all", {.text_substring = "   "}, {"Met Anna", "Drinks", "hello world, again"}},
      {"quotes are searched", {.text_substring = "green"}, {"Drinks"}},
      {"regex over quotes, end anchor", {.regex = "tea$"}, {"Drinks"}},
      {"regex is case-insensitive", {.regex = "^MET"}, {"Met Anna"}},
      {"entity trimmed, case folded", {.entity = " BERLIN "}, {"Met Anna"}},
      {"entity none cached", {.entity = "hello"}, {}},
      {"ids", {.ids = {a, c}}, {"Met Anna", "hello world, again"}},
  };
  for (const Case& k : kCases) {
    EXPECT_EQ(Bodies(MUST(store_->SearchSignals(k.p)).signals), k.want) << k.name;
  }
  EXPECT_THAT(store_->SearchSignals({.text_substring = "a", .regex = "a"}),
              ErrorText("memory: text and regex are mutually exclusive"));
  EXPECT_THAT(store_->SearchSignals({.regex = "("}), ErrorHasSubstr("memory: invalid regex: missing )"));
  EXPECT_THAT(store_->SearchSignals({.regex = "((a{1000}){1000}){1000}"}), ErrorHasSubstr("memory: invalid regex: "));

  // A damaged entities column stops an entity search with its error.
  Query("UPDATE chunks SET entities = '[\"x\"' WHERE fact_id = '" + c + "'");
  EXPECT_THAT(store_->SearchSignals({.entity = "x"}), ErrorHasSubstr("memory: read entity keys: "));
  EXPECT_EQ(MUST(store_->SearchSignals({})).signals.size(), 3u);
}

TEST_F(StoreTest, UpdateSignalEntities) {
  std::string id = Add("Likes tea", kDay0 + 1);
  EXPECT_THAT(store_->UpdateSignalEntities(id, "Likes tea", std::nullopt),
              ErrorText("memory: entity result must be an explicit array"));
  ASSERT_THAT(store_->UpdateSignalEntities(id, " Likes tea ", std::vector<std::string>{"Anna", " anna ", "", "Berlin"}),
              IsOk());
  EXPECT_EQ(Query("SELECT entities FROM chunks"), std::vector<std::string>{"[\"Anna\",\"Berlin\"]"});
  ASSERT_THAT(store_->UpdateSignalEntities(id, "Likes tea", std::vector<std::string>{}), IsOk());
  EXPECT_EQ(Query("SELECT entities FROM chunks"), std::vector<std::string>{"[]"});

  // The file now holds another body: the names are stale and dropped without error.
  Write("signals/2025-01-01.md", "- Likes green tea [id:" + id + "] [ts:" + std::to_string(kDay0 + 1) + "]\n");
  ASSERT_THAT(store_->UpdateSignalEntities(id, "Likes tea", std::vector<std::string>{"X"}), IsOk());
  EXPECT_EQ(Query("SELECT entities FROM chunks"), std::vector<std::string>{"NULL"});

  Write("facts/2024-05-01.md", "- Old [id:fact1] [ts:1714521600000]\n");
  ASSERT_THAT(store_->Reindex(), IsOk());
  EXPECT_THAT(store_->UpdateSignalEntities("fact1", "Old", std::vector<std::string>{}),
              ErrorText("memory: cannot update entity metadata for a legacy Fact"));
  EXPECT_THAT(store_->UpdateSignalEntities("nope", "x", std::vector<std::string>{}),
              ErrorText("memory: signal \"nope\" not found (entity update)"));
  // Removed from the file by hand after the last index: success, nothing stored.
  Write("signals/2025-01-01.md", "");
  EXPECT_THAT(store_->UpdateSignalEntities(id, "Likes green tea", std::vector<std::string>{"X"}), IsOk());
}

TEST_F(StoreTest, HandEditedDayFiles) {
  std::string huge_body(50 << 20, 'h');
  Write("signals/2025-01-01.md",
        "- Broken [id:open [ts:1735689600001]\n"
        "- CRLF line [id:crlf] [ts:1735689600002]\r\n"
        "  > quoted\r\n"
        "- Bad \xff\xfe bytes [id:utf8] [ts:1735689600003]\n"
        "- " +
            huge_body +
            " [id:huge] [ts:1735689600004]\n"
            "- No id at all\n");
  ASSERT_THAT(store_->Reindex(), IsOk());
  EXPECT_EQ(MUST(store_->GetSignal("crlf")).raw_quotes, std::vector<std::string>{"quoted\r"});
  EXPECT_EQ(MUST(store_->GetSignal("utf8")).body, "Bad \xff\xfe bytes");
  EXPECT_EQ(MUST(store_->GetSignal("huge")).body.size(), huge_body.size());
  // The broken id tag reads as "open [ts:1735689600001", an id like any other.
  EXPECT_EQ(MUST(store_->CountSignals()), 4);
  EXPECT_EQ(Bodies(MUST(store_->SearchSignals({.text_substring = "bad \xef\xbf\xbd\xef\xbf\xbd"})).signals),
            std::vector<std::string>{"Bad \xff\xfe bytes"});
  EXPECT_EQ(MUST(store_->SearchSignals({.regex = "^h+$", .limit = 5})).signals.size(), 1u);
  std::string id = Add("After the hand edits", kDay0 + 600000);
  EXPECT_EQ(MUST(store_->GetSignal(id)).body, "After the hand edits");
}

}  // namespace
}  // namespace domain::memory
