/*
 * Turns token counts into dollars from a built-in table of per-token prices. A selection key is
 * parsed, its model id is matched to a table row, and the four counts are multiplied by that row's
 * prices, with a surcharge on some Codex models in the fast tier. No match gives an empty result,
 * which callers must keep apart from a cost of zero. On top of this, a total reported for a call
 * can be divided among the call and the subagents it includes, with the computed prices as
 * weights.
 */
#include "domain/usage/public/pricing/pricing.h"

#include <mutex>

#include "base/check.h"
#include "base/format.h"
#include "base/json.h"
#include "base/log.h"
#include "base/no_destructor.h"
#include "domain/providers/public/catalog/catalog.h"

namespace domain::usage::pricing {

using base::json::OmitEmpty;
TW_JSON_FIELDS(ModelRate, OmitEmpty("input_cost_per_token", &ModelRate::input_cost_per_token),
               OmitEmpty("output_cost_per_token", &ModelRate::output_cost_per_token),
               OmitEmpty("cache_read_input_token_cost", &ModelRate::cache_read_input_token_cost),
               OmitEmpty("cache_creation_input_token_cost", &ModelRate::cache_creation_input_token_cost))

namespace {

using Rates = std::map<std::string, ModelRate, std::less<>>;

// An empty string passes too; ValidDate hands in slices of fixed length, so that case does not
// arise there.
bool Digits(std::string_view s) {
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

int Number(std::string_view s) {
  int n = 0;
  for (char c : s) n = n * 10 + (c - '0');
  return n;
}

// YYYY-MM-DD naming a day of the calendar.
bool ValidDate(std::string_view s) {
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return false;
  if (!Digits(s.substr(0, 4)) || !Digits(s.substr(5, 2)) || !Digits(s.substr(8, 2))) return false;
  int y = Number(s.substr(0, 4)), m = Number(s.substr(5, 2)), d = Number(s.substr(8, 2));
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The month is checked before it indexes kDays, where 0 or 13 would read outside the array.
  if (m < 1 || m > 12 || d < 1) return false;
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  int last = kDays[m - 1] + (m == 2 && leap ? 1 : 0);
  return d <= last;
}

// A price missing from a row counts as zero, so those tokens add nothing and the cost still counts
// as known.
double Price(const std::optional<double>& p) { return p.value_or(0); }

}  // namespace

// The first call decodes the table; later calls, from any thread, share that one map.
const Rates& Table() {
  static const base::NoDestructor<Rates> table([] {
    Rates rates;
    // The table is part of the program: a document that does not decode is a build fault.
    if (base::Error err = base::json::Unmarshal(TableJSON(), rates)) {
      base::log::Printf("usage: decode pricing table: {}", err);
      BASE_CHECK(!err);
    }
    return rates;
  }());
  return *table;
}

std::optional<Match> Lookup(std::string_view model) {
  if (model.empty()) return std::nullopt;
  size_t bracket = model.find('[');
  // Cuts a bracket suffix: "claude-opus-4-6[1m]" is looked up as "claude-opus-4-6". An id that
  // starts with the bracket stays whole, since the cut would leave it empty.
  if (bracket != std::string_view::npos && bracket > 0) model = model.substr(0, bracket);
  const Rates& table = Table();
  if (auto it = table.find(model); it != table.end()) return Match{it->first, it->second};
  const Rates::value_type* best = nullptr;
  for (const auto& entry : table) {
    const std::string& key = entry.first;
    // The size test comes first so that model[key.size()] is in range. Requiring a dash there
    // keeps "gpt-5" from pricing "gpt-5x".
    if (key.size() >= model.size() || model[key.size()] != '-' || !model.starts_with(key)) continue;
    // "gpt-5.4-mini-2027-01-01" continues both "gpt-5.4" and "gpt-5.4-mini"; the longer key wins.
    if (best == nullptr || key.size() > best->first.size()) best = &entry;
  }
  if (best == nullptr) return std::nullopt;
  return Match{best->first, best->second};
}

double FastCostMultiplier(std::string_view key) {
  // Eleven characters are the dash plus the ten of the date: "gpt-5.5-2026-04-23" becomes
  // "gpt-5.5". The names below are compared whole, so "gpt-5.4-mini" stays at 1.
  if (key.size() > 11 && key[key.size() - 11] == '-' && ValidDate(key.substr(key.size() - 10))) {
    key = key.substr(0, key.size() - 11);
  }
  if (key == "gpt-5.5") return 2.5;
  static constexpr std::string_view kDouble[] = {"gpt-5.4",   "gpt-5.6-sol", "gpt-5.6-luna", "gpt-5.6-terra",
                                                 "gpt-6-sol", "gpt-6-luna",  "gpt-6-astra",  "gpt-6.1-sol"};
  for (std::string_view k : kDouble) {
    if (key == k) return 2;
  }
  return 1;
}

std::optional<double> CostUSDForServiceTier(std::string_view key, std::string_view service_tier, int64_t in,
                                            int64_t out, int64_t cache_read, int64_t cache_write) {
  providers::catalog::Selection s = providers::catalog::Parse(key);
  bool codex = s.invoker == "codex" && s.provider == "openai";
  bool claude = s.invoker == "claude" && s.provider == "anthropic";
  if (!codex && !claude) return std::nullopt;
  std::optional<Match> m = Lookup(s.model);
  if (!m) return std::nullopt;
  const ModelRate& r = m->rate;
  double cost = ((static_cast<double>(in) * Price(r.input_cost_per_token) +
                  static_cast<double>(out) * Price(r.output_cost_per_token)) +
                 static_cast<double>(cache_read) * Price(r.cache_read_input_token_cost)) +
                static_cast<double>(cache_write) * Price(r.cache_creation_input_token_cost);
  // The multiplier covers the cache tokens too and goes by the matched table key: "gpt-5.5-codex"
  // is priced as "gpt-5.5" and so gets 2.5.
  if (codex && service_tier == "fast") cost *= FastCostMultiplier(m->key);
  return cost;
}

std::optional<double> CostUSD(std::string_view key, int64_t in, int64_t out, int64_t cache_read, int64_t cache_write) {
  return CostUSDForServiceTier(key, "", in, out, cache_read, cache_write);
}

namespace {

// Shares of `total` in proportion to each part's price; nothing when a part has no price or
// the prices add up to nothing.
std::optional<std::vector<double>> SplitReported(std::string_view tier, const std::vector<const Part*>& parts,
                                                 double total) {
  std::vector<double> prices;
  prices.reserve(parts.size());
  double sum = 0;
  for (const Part* p : parts) {
    std::optional<double> price = CostUSDForServiceTier(p->model, tier, p->in, p->out, p->cache_read, p->cache_write);
    if (!price) return std::nullopt;
    prices.push_back(*price);
  }
  for (double p : prices) sum += p;
  if (sum <= 0) return std::nullopt;
  // Prices of 0.30 and 0.10 with a total of 1.00 give shares of 0.75 and 0.25.
  for (double& p : prices) p = (p * total) / sum;
  return prices;
}

}  // namespace

SubagentCosts ProviderSubagentCosts(std::string_view service_tier, const Part& main, bool main_is_reported_total,
                                    double total, const std::vector<ProviderSubagent>& subagents) {
  SubagentCosts out;
  // Results line up with the input by index; a subagent that gets no price keeps its default
  // Share.
  out.subagents.resize(subagents.size());
  std::vector<size_t> joined;
  for (size_t i = 0; i < subagents.size(); ++i) {
    const ProviderSubagent& sub = subagents[i];
    if (sub.included && main_is_reported_total) {
      joined.push_back(i);
      continue;
    }
    const Part& p = sub.part;
    if (std::optional<double> price =
            CostUSDForServiceTier(p.model, service_tier, p.in, p.out, p.cache_read, p.cache_write)) {
      out.subagents[i] = Share{*price, true, false};
    }
  }
  if (joined.empty()) {
    // With nothing to divide, the call keeps the total, marked known only if it was reported.
    out.main = Share{total, main_is_reported_total, false};
    return out;
  }
  std::vector<const Part*> parts{&main};
  for (size_t i : joined) parts.push_back(&subagents[i].part);
  std::optional<std::vector<double>> shares = SplitReported(service_tier, parts, total);
  if (!shares) {
    // The whole total stays with the call; the included parts are not counted again.
    out.main = Share{total, true, false};
    return out;
  }
  out.main = Share{(*shares)[0], true, true};
  // Share 0 belongs to the call itself, so joined part j takes share j + 1.
  for (size_t j = 0; j < joined.size(); ++j) out.subagents[joined[j]] = Share{(*shares)[j + 1], true, true};
  return out;
}

}  // namespace domain::usage::pricing
