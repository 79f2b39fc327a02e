/*
 * Pins the price table and the arithmetic built on it. The first tests read the table itself: its
 * size, which prices its rows carry, some exact rows, and the agreement of dated ids with their
 * aliases. The later ones follow a price from id lookup through cost and tier to the division of a
 * reported total among subagents. Since expected dollars are worked out from the table's own
 * figures, a changed price has to be carried into the cost and subagent cases as well.
 */
#include "domain/usage/public/pricing/pricing.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cctype>

namespace domain::usage::pricing {
namespace {

using ::testing::DoubleNear;
using ::testing::Optional;

// The cost cases compare with a tolerance because products and sums of such small prices pick up
// rounding error.
constexpr double kEps = 1e-12;

// Sorts each row by which of its four prices are present. The four groups cover the whole table,
// 37 + 67 + 39 + 2 = 145, while the Claude count cuts across them, so adding a model changes the
// size, one group and perhaps the Claude count.
TEST(PricingTableTest, HoldsEveryModelInItsShape) {
  const auto& table = Table();
  EXPECT_EQ(table.size(), 145u);
  int claude = 0, all_four = 0, no_creation = 0, in_out = 0, in_cache_read = 0;
  for (const auto& [key, r] : table) {
    if (key.starts_with("claude-")) ++claude;
    bool i = r.input_cost_per_token.has_value(), o = r.output_cost_per_token.has_value();
    bool cr = r.cache_read_input_token_cost.has_value(), cw = r.cache_creation_input_token_cost.has_value();
    if (i && o && cr && cw) {
      ++all_four;
    } else if (i && o && cr) {
      ++no_creation;
    } else if (i && o && !cr && !cw) {
      ++in_out;
    } else if (i && cr && !o && !cw) {
      ++in_cache_read;
      EXPECT_TRUE(key == "gpt-image-1" || key == "gpt-image-1-mini") << key;
    } else {
      ADD_FAILURE() << key << " has an unexpected set of prices";
    }
  }
  EXPECT_EQ(claude, 29);
  EXPECT_EQ(all_four, 37);
  EXPECT_EQ(no_creation, 67);
  EXPECT_EQ(in_out, 39);
  EXPECT_EQ(in_cache_read, 2);
}

// Prices are compared exactly and as optionals, so a row marked none must have no price at all; a
// stored zero would fail.
TEST(PricingTableTest, TellingRowsAreExact) {
  std::optional<double> none;
  struct Row {
    const char* key;
    std::optional<double> in, out, cache_read, cache_creation;
  } rows[] = {
      {"claude-opus-4-6", 0.000005, 0.000025, 0.0000005, 0.00000625},
      {"claude-opus-4-1", 0.000015, 0.000075, 0.0000015, 0.00001875},
      {"claude-sonnet-4-6", 0.000003, 0.000015, 0.0000003, 0.00000375},
      {"claude-haiku-4-5", 0.000001, 0.000005, 0.0000001, 0.00000125},
      {"claude-fable-5-1", 0.00001, 0.00005, 0.00000025, 0.0000125},
      {"gpt-5.5", 0.000005, 0.00003, 0.0000005, none},
      {"gpt-5.4", 0.0000025, 0.000015, 0.00000025, none},
      {"gpt-5.6-sol", 0.000004, 0.00002, 0.0000004, 0.000005},
      {"gpt-5.2-pro", 0.000021, 0.000168, none, none},
      {"gpt-image-1", 0.000005, none, 0.00000125, none},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.key);
    auto it = Table().find(row.key);
    // Stops the test here, because the checks below dereference the iterator.
    ASSERT_NE(it, Table().end());
    EXPECT_EQ(it->second.input_cost_per_token, row.in);
    EXPECT_EQ(it->second.output_cost_per_token, row.out);
    EXPECT_EQ(it->second.cache_read_input_token_cost, row.cache_read);
    EXPECT_EQ(it->second.cache_creation_input_token_cost, row.cache_creation);
  }
}

// A dated id (Claude -YYYYMMDD, OpenAI -YYYY-MM-DD) costs what its undated alias costs.
TEST(PricingTableTest, DatedIdsCostWhatTheirAliasesCost) {
  auto digits = [](std::string_view s) {
    for (char c : s) {
      if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    }
    return !s.empty();
  };
  int pairs = 0;
  for (const auto& [key, rate] : Table()) {
    std::string alias;
    // Nine characters are the dash and eight digits: "claude-opus-4-6-20260205" gives the alias
    // "claude-opus-4-6". The other branch cuts eleven, going by the position of the dashes alone.
    if (key.size() > 9 && key[key.size() - 9] == '-' && digits(key.substr(key.size() - 8))) {
      alias = key.substr(0, key.size() - 9);
    } else if (key.size() > 11 && key[key.size() - 11] == '-' && key[key.size() - 6] == '-' &&
               key[key.size() - 3] == '-') {
      alias = key.substr(0, key.size() - 11);
    }
    auto it = alias.empty() ? Table().end() : Table().find(alias);
    // Dated ids whose alias has no row of its own are passed over, as are undated ids.
    if (it == Table().end()) continue;
    ++pairs;
    EXPECT_EQ(rate.input_cost_per_token, it->second.input_cost_per_token) << key;
    EXPECT_EQ(rate.output_cost_per_token, it->second.output_cost_per_token) << key;
    EXPECT_EQ(rate.cache_read_input_token_cost, it->second.cache_read_input_token_cost) << key;
    EXPECT_EQ(rate.cache_creation_input_token_cost, it->second.cache_creation_input_token_cost) << key;
  }
  // Keeps the loop from passing without having compared anything, as it would if no alias were
  // ever found.
  EXPECT_GT(pairs, 40);
  EXPECT_TRUE(Table().contains("claude-opus-4-6-20260205"));
  EXPECT_TRUE(Table().contains("gpt-5.4-2026-03-05"));
}

// The misses matter as much as the hits. "claude-opus-4-10" starts with the key "claude-opus-4-1"
// but goes on with "0" instead of a dash, so it must stay unpriced and not take the older model's
// rate. "gpt-5.4-mini-2026-03-17" has its own row and matches exactly, while the 2027 date falls
// back to "gpt-5.4-mini".
TEST(PricingLookupTest, FindsTheLongestKeyTheIdContinues) {
  struct Case {
    const char* id;
    const char* key;  // nullptr: not found
  } cases[] = {
      {"claude-opus-4-6", "claude-opus-4-6"},
      {"claude-opus-4-6[x]", "claude-opus-4-6"},
      {"[claude-opus-4-6", nullptr},
      {"claude-opus-4-8-20270101", "claude-opus-4-8"},
      {"claude-opus-4-10", nullptr},
      {"gpt-5.5-codex", "gpt-5.5"},
      {"gpt-5.4-mini-2026-03-17", "gpt-5.4-mini-2026-03-17"},
      {"gpt-5.4-mini-2027-01-01", "gpt-5.4-mini"},
      {"gpt-5", "gpt-5"},
      {"gpt-5x", nullptr},
      {"", nullptr},
  };
  for (const Case& c : cases) {
    std::optional<Match> m = Lookup(c.id);
    if (c.key == nullptr) {
      // The message reads m->key only when the check fails, which is when m holds a value.
      EXPECT_FALSE(m.has_value()) << c.id << " priced as " << m->key;
    } else {
      ASSERT_TRUE(m.has_value()) << c.id;
      EXPECT_EQ(m->key, c.key) << c.id;
    }
  }
}

// The 7.5 is 1,000,000 input tokens at 0.000005, which is 5, plus 100,000 output tokens at
// 0.000025, which is 2.5. The fast tier leaves Claude and "gpt-5.4-mini" unchanged, and a tier
// other than "fast" has no effect. Unpriced selections expect nullopt, whereas a known model
// without the needed price expects 0.
TEST(PricingCostTest, PricesSelectionsAndTiers) {
  const double gpt55_in = 0.000005, gpt54_in = 0.0000025, mini_in = 0.00000075;
  struct Case {
    const char* key;
    const char* tier;
    int64_t in, out, cache_read, cache_write;
    std::optional<double> usd;
  } cases[] = {
      {"claude-opus-4-6", "", 1'000'000, 100'000, 0, 0, 7.5},
      {"claude/anthropic/claude-opus-4-6[1m]", "", 1'000'000, 100'000, 0, 0, 7.5},
      {"claude/anthropic/claude-opus-4-6", "fast", 1'000'000, 100'000, 0, 0, 7.5},
      {"claude-opus-4-6", "", 0, 0, 1'000'000, 1'000'000, 0.5 + 6.25},
      {"claude-opus-4-10", "", 1, 0, 0, 0, std::nullopt},
      {"codex/openai/gpt-5.5-codex", "", 1'000'000, 0, 0, 0, gpt55_in * 1e6},
      {"codex/openai/gpt-5.5-codex", "fast", 1'000'000, 0, 0, 0, 2.5 * gpt55_in * 1e6},
      {"gpt-5.4-2026-03-05", "fast", 1'000'000, 0, 0, 0, 2 * gpt54_in * 1e6},
      {"gpt-5.4-mini-2026-03-17", "fast", 1'000'000, 0, 0, 0, mini_in * 1e6},
      {"gpt-5.4", "priority", 1'000'000, 0, 0, 0, gpt54_in * 1e6},
      // No cache-creation price: such tokens cost nothing; gpt-image-1 has no output price.
      {"gpt-5.5", "", 0, 0, 0, 1'000'000, 0},
      {"gpt-image-1", "", 0, 1'000'000, 0, 0, 0},
      {"pi/openrouter/any-model", "", 1000, 1000, 0, 0, std::nullopt},
      {"codex/azure/gpt-5", "", 1000, 1000, 0, 0, std::nullopt},
      {"claude/openai/gpt-5", "", 1000, 1000, 0, 0, std::nullopt},
      {"unknown-model", "", 1000, 1000, 0, 0, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.key) + " tier " + c.tier);
    std::optional<double> got = CostUSDForServiceTier(c.key, c.tier, c.in, c.out, c.cache_read, c.cache_write);
    if (!c.usd) {
      EXPECT_FALSE(got.has_value());
    } else {
      EXPECT_THAT(got, Optional(DoubleNear(*c.usd, kEps)));
    }
  }
  // The call without a tier must agree with the first case above.
  EXPECT_THAT(CostUSD("claude-opus-4-6", 1'000'000, 100'000, 0, 0), Optional(DoubleNear(7.5, kEps)));
}

TEST(PricingSubagentTest, SpreadsAReportedTotalOverIncludedParts) {
  // At list prices: 60,000 Opus input tokens cost 0.30, 100,000 Haiku input tokens 0.10.
  Part main{"claude/anthropic/claude-opus-4-6", 60'000, 0, 0, 0};
  Part haiku{"claude/anthropic/claude-haiku-4-5", 100'000, 0, 0, 0};
  Part unknown{"claude/anthropic/claude-mystery", 100'000, 0, 0, 0};
  Part idle{"claude/anthropic/claude-haiku-4-5", 0, 0, 0, 0};
  // Compares all three fields, since the same dollars mean different things when known or
  // allocated differs.
  auto near = [](const Share& s, double usd, bool known, bool allocated) {
    return std::abs(s.usd - usd) < 1e-9 && s.known == known && s.allocated == allocated;
  };

  // The list prices add up to 0.40, so the call gets 0.30 / 0.40 of the reported 1.00 and the
  // subagent 0.10 / 0.40.
  SubagentCosts shared = ProviderSubagentCosts("", main, true, 1.00, {{haiku, true}});
  EXPECT_TRUE(near(shared.main, 0.75, true, true)) << shared.main.usd;
  ASSERT_EQ(shared.subagents.size(), 1u);
  EXPECT_TRUE(near(shared.subagents[0], 0.25, true, true)) << shared.subagents[0].usd;

  // One part without a price: the whole total stays with the call, the part gets nothing.
  SubagentCosts kept = ProviderSubagentCosts("", main, true, 1.00, {{haiku, true}, {unknown, true}});
  EXPECT_TRUE(near(kept.main, 1.00, true, false));
  // Haiku has a price of its own, but its cost is already inside the 1.00 that the call keeps; a
  // separate 0.10 would count it twice.
  EXPECT_EQ(kept.subagents[0], Share{});
  EXPECT_EQ(kept.subagents[1], Share{});

  // Prices adding up to nothing cannot carry a spread either.
  Part empty_main{"claude/anthropic/claude-opus-4-6", 0, 0, 0, 0};
  SubagentCosts zero = ProviderSubagentCosts("", empty_main, true, 1.00, {{idle, true}});
  EXPECT_TRUE(near(zero.main, 1.00, true, false));
  EXPECT_EQ(zero.subagents[0], Share{});

  // Parts the total does not include, and any part of a computed main cost, are priced alone.
  SubagentCosts apart = ProviderSubagentCosts("", main, true, 1.00, {{haiku, false}, {unknown, false}});
  EXPECT_TRUE(near(apart.main, 1.00, true, false));
  // This 0.10 comes on top of the reported 1.00, so it is not marked allocated.
  EXPECT_TRUE(near(apart.subagents[0], 0.10, true, false));
  EXPECT_EQ(apart.subagents[1], Share{});
  // The subagent is flagged as included, but a computed main cost covers only the call's own
  // tokens here, so the flag is ignored and Haiku is priced alone.
  SubagentCosts computed = ProviderSubagentCosts("", main, false, 0.30, {{haiku, true}});
  EXPECT_TRUE(near(computed.main, 0.30, false, false));
  EXPECT_TRUE(near(computed.subagents[0], 0.10, true, false));
}

// After a valid date is cut, the key must equal a listed name: "gpt-5.6" gets 1 although
// "gpt-5.6-terra" gets 2. "gpt-5.4-2026-02-30" keeps its suffix, matches no name and falls to 1.
TEST(PricingFastTierTest, MultiplierFollowsTheUndatedKey) {
  struct Case {
    const char* key;
    double multiplier;
  } cases[] = {
      {"gpt-5.5", 2.5},    {"gpt-5.5-2026-04-23", 2.5}, {"gpt-5.4", 2},
      {"gpt-6.1-sol", 2},  {"gpt-5.6-terra", 2},        {"gpt-5.6", 1},
      {"gpt-5.4-mini", 1}, {"claude-opus-4-6", 1},      {"gpt-5.4-2026-02-30", 1},  // not a date, so not cut
  };
  for (const Case& c : cases) EXPECT_EQ(FastCostMultiplier(c.key), c.multiplier) << c.key;
}

}  // namespace
}  // namespace domain::usage::pricing
