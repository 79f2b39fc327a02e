#pragma once
// Prices of provider calls in US dollars, from a table of per-token prices built into the
// program, and the spread of a total that a CLI reported for a whole call over the call and
// the sub-agent parts that total includes.
//
// Only Claude Code on Anthropic models and Codex on OpenAI models are priced; any other call
// has no known price. Everything here may be called from any thread: the table is decoded
// once, on first use, and read-only afterwards.
//
//   std::optional<double> usd = pricing::CostUSDForServiceTier("claude/anthropic/claude-opus-4-6",
//                                                              "", 1'000'000, 100'000, 0, 0);  // 7.5

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace domain::usage::pricing {

// The prices of one model, USD per token; an absent price counts as 0.
struct ModelRate {
  std::optional<double> input_cost_per_token;
  std::optional<double> output_cost_per_token;
  std::optional<double> cache_read_input_token_cost;
  std::optional<double> cache_creation_input_token_cost;
};

// The decoded table, keyed by model id.
const std::map<std::string, ModelRate, std::less<>>& Table();
// The embedded JSON document the table is decoded from.
std::string_view TableJSON();

struct Match {
  std::string key;  // the table key that priced the id
  ModelRate rate;
};
// The entry of a bare model id: a bracketed suffix ("[1m]") is cut off, then the id itself or
// the longest key that it continues with "-". Nothing for an empty or unknown id.
std::optional<Match> Lookup(std::string_view model);

// The multiplier of Codex's "fast" service tier for a table key (a trailing -YYYY-MM-DD is
// not part of the choice): 2.5, 2 or 1.
double FastCostMultiplier(std::string_view key);

// The price of a call on the selection `key` ("invoker/provider/model", or a bare model id
// read as the catalog records it). Nothing when the selection is not claude/anthropic or
// codex/openai, or the model is not in the table. Codex calls with tier "fast" cost the fast
// multiple; Claude calls never do.
std::optional<double> CostUSDForServiceTier(std::string_view key, std::string_view service_tier, int64_t in,
                                            int64_t out, int64_t cache_read, int64_t cache_write);
// The same without a service tier.
std::optional<double> CostUSD(std::string_view key, int64_t in, int64_t out, int64_t cache_read, int64_t cache_write);

// One priced unit of a call.
struct Part {
  std::string model;  // a selection key or a bare model id
  int64_t in = 0;
  int64_t out = 0;
  int64_t cache_read = 0;
  int64_t cache_write = 0;
};

struct ProviderSubagent {
  Part part;
  bool included = false;  // the call's reported total already holds this sub-agent's cost
};

// The cost given to one part.
struct Share {
  double usd = 0;
  bool known = false;      // usd is a real cost
  bool allocated = false;  // usd is a share of a reported total, not a price of its own
  friend bool operator==(const Share&, const Share&) = default;
};

struct SubagentCosts {
  Share main;
  std::vector<Share> subagents;  // in the order of the sub-agents given
};

// Books the call's cost and its sub-agents'. Sub-agents whose cost the reported total
// includes share that total with the main part in proportion to their prices; when any of
// them cannot be priced the whole total stays with the main part and they get no cost (so
// nothing is counted twice). Every other sub-agent is priced on its own.
SubagentCosts ProviderSubagentCosts(std::string_view service_tier, const Part& main, bool main_is_reported_total,
                                    double total, const std::vector<ProviderSubagent>& subagents);

}  // namespace domain::usage::pricing
