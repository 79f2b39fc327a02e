/*
 * Answers the dashboard's questions from public fields, so a test sets data or an error and
 * afterwards reads what was asked for. In the Agent and usage fakes an error set for an id wins
 * over its data. A request naming a Profile id or a stream comes back as an error, which brings an
 * unintended argument to light.
 */
#pragma once
// Fakes of the dashboard's sources, shared by its tests.

#include <map>
#include <string>
#include <vector>

#include "base/error.h"
#include "domain/dashboard/interfaces.h"

namespace domain::dashboard::testing {

struct FakeAgents final : AgentSource {
  std::vector<AgentSummary> list;
  base::Error list_error;
  std::map<std::string, AgentStatistics> stats;
  std::map<std::string, base::Error> stats_errors;
  std::map<std::string, int64_t> in_flight;

  // An entry of 0 differs from no entry: it gives Activity{true, 0} and not the default Activity.
  Activity AgentActivity(std::string_view id) const override {
    auto it = in_flight.find(std::string(id));
    return it == in_flight.end() ? Activity{} : Activity{true, it->second};
  }
  base::Result<AgentStatistics> AgentStats(const AgentStatsRequest& r) const override {
    if (!r.profile_id.empty()) return base::Error::New("fake: a Profile id was passed");
    if (auto it = stats_errors.find(r.agent_id); it != stats_errors.end()) return it->second;
    auto it = stats.find(r.agent_id);
    // An id without an entry reads as zero statistics, not as an error.
    return it == stats.end() ? AgentStatistics{} : it->second;
  }
  base::Result<std::vector<AgentSummary>> ListAgents() const override {
    if (list_error) return list_error;
    return list;
  }
};

// Usage rows of (Agent, time, tokens); a total sums the rows in the asked span.
struct FakeUsage final : UsageSource {
  struct Row {
    std::string agent;
    int64_t ts = 0;
    int64_t tokens = 0;
  };
  std::vector<Row> rows;
  std::map<std::string, base::Error> errors;

  base::Result<int64_t> FullPriceTotal(const FullPriceTotalRequest& r) const override {
    if (!r.stream.empty()) return base::Error::New("fake: only every stream is asked for");
    if (auto it = errors.find(r.agent_id); it != errors.end()) return it->second;
    int64_t sum = 0;
    for (const Row& row : rows) {
      // The span is half-open: a row exactly at to_ms belongs to the next span, so adjoining days
      // never count it twice.
      if (row.agent == r.agent_id && row.ts >= r.from_ms && row.ts < r.to_ms) sum += row.tokens;
    }
    return sum;
  }
};

// A check does not write into last, so LastVersions keeps answering what the test put there.
struct FakeProviders final : ProviderSource {
  std::vector<CLIVersion> last;
  std::vector<CLIVersion> checked;
  base::Error check_error;
  int checks = 0;
  bool forced = false;

  base::Partial<std::vector<CLIVersion>> CheckVersions(const base::Context&, bool force) override {
    ++checks;
    forced = forced || force;
    // Both go back together, so a check can fail and still deliver records.
    return {checked, check_error};
  }
  std::vector<CLIVersion> LastVersions() const override { return last; }
};

}  // namespace domain::dashboard::testing
