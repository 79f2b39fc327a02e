#pragma once
// The memory UI binding service: the web UI's Memory page reads whether an Agent is busy, one
// day of its transcript and its token figures, and asks for its index to be rebuilt. It finds
// the owners of each request's Profile and Agent and forwards the call; it keeps no state and
// publishes no events.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/result.h"
#include "domain/memory/owner.h"

namespace domain::memory::ui {

struct AgentStatusRequest {
  std::string profile_id;
  std::string agent_id;
};
struct AgentStatus {
  std::string agent_id;
  bool busy = false;
  int64_t in_flight = 0;
};
struct GetTranscriptRequest {
  std::string profile_id;
  std::string agent_id;
  std::string day;  // YYYY-MM-DD
};
struct TranscriptPage {
  std::string day;
  std::string body;
  int64_t bytes = 0;
};
struct RebuildIndexRequest {
  std::string profile_id;
  std::string agent_id;
};
struct AgentTokenStatsRequest {
  std::string profile_id;
  std::string agent_id;
  std::string stream;
  bool today_only = false;
};
struct TokenWindow {
  int64_t total = 0, in = 0, out = 0, cache_read = 0, cache_write = 0;
  double cost_usd = 0, cache_cost_usd = 0;
  bool cost_approx = false;
};
struct BootstrapDetail {
  int64_t identity_tokens = 0, memory_tokens = 0, cli_tokens = 0;
  bool cli_known = false;
};
struct AgentTokenStats {
  int64_t bootstrap = 0;
  TokenWindow session;
  TokenWindow today;
  int64_t context_fill = 0;
  int64_t model_max = 0;
  std::string model;
  std::string context_refresh_message;
  std::string effort;
  bool bootstrap_approx = false;
  std::optional<BootstrapDetail> bootstrap_detail;
};

using base::json::Field;
using base::json::OmitEmpty;
TW_JSON_FIELDS(AgentStatusRequest, OmitEmpty("profileId", &AgentStatusRequest::profile_id),
               Field("agentId", &AgentStatusRequest::agent_id))
TW_JSON_FIELDS(AgentStatus, Field("agentId", &AgentStatus::agent_id), Field("busy", &AgentStatus::busy),
               Field("inFlight", &AgentStatus::in_flight))
TW_JSON_FIELDS(GetTranscriptRequest, OmitEmpty("profileId", &GetTranscriptRequest::profile_id),
               Field("agentId", &GetTranscriptRequest::agent_id), Field("day", &GetTranscriptRequest::day))
TW_JSON_FIELDS(TranscriptPage, Field("day", &TranscriptPage::day), Field("body", &TranscriptPage::body),
               Field("bytes", &TranscriptPage::bytes))
TW_JSON_FIELDS(RebuildIndexRequest, OmitEmpty("profileId", &RebuildIndexRequest::profile_id),
               Field("agentId", &RebuildIndexRequest::agent_id))
TW_JSON_FIELDS(AgentTokenStatsRequest, OmitEmpty("profileId", &AgentTokenStatsRequest::profile_id),
               Field("agentId", &AgentTokenStatsRequest::agent_id), Field("stream", &AgentTokenStatsRequest::stream),
               OmitEmpty("todayOnly", &AgentTokenStatsRequest::today_only))
TW_JSON_FIELDS(TokenWindow, Field("total", &TokenWindow::total), Field("in", &TokenWindow::in),
               Field("out", &TokenWindow::out), Field("cacheRead", &TokenWindow::cache_read),
               Field("cacheWrite", &TokenWindow::cache_write), Field("costUsd", &TokenWindow::cost_usd),
               Field("cacheCostUsd", &TokenWindow::cache_cost_usd), Field("costApprox", &TokenWindow::cost_approx))
TW_JSON_FIELDS(BootstrapDetail, Field("identityTokens", &BootstrapDetail::identity_tokens),
               Field("memoryTokens", &BootstrapDetail::memory_tokens), Field("cliTokens", &BootstrapDetail::cli_tokens),
               Field("cliKnown", &BootstrapDetail::cli_known))
TW_JSON_FIELDS(AgentTokenStats, Field("bootstrap", &AgentTokenStats::bootstrap),
               Field("session", &AgentTokenStats::session), Field("today", &AgentTokenStats::today),
               Field("contextFill", &AgentTokenStats::context_fill), Field("modelMax", &AgentTokenStats::model_max),
               Field("model", &AgentTokenStats::model),
               Field("contextRefreshMessage", &AgentTokenStats::context_refresh_message),
               Field("effort", &AgentTokenStats::effort), Field("bootstrapApprox", &AgentTokenStats::bootstrap_approx),
               OmitEmpty("bootstrapDetail", &AgentTokenStats::bootstrap_detail))

class ActivitySource {
 public:
  virtual ~ActivitySource() = default;
  virtual base::Result<AgentStatus> Status(std::string_view agent_id) = 0;
};
class StatisticsSource {
 public:
  virtual ~StatisticsSource() = default;
  virtual base::Result<AgentTokenStats> TokenStats(const AgentTokenStatsRequest& request) = 0;
};

// What serves one request: the memory Owner, the statistics and activity sources (either may
// be absent), and whatever keeps them alive for the call.
struct MemoryScope {
  Owner owner{nullptr};
  std::shared_ptr<StatisticsSource> stats;
  std::shared_ptr<ActivitySource> activity;
  std::shared_ptr<const void> keep_alive;
};

// Finds the owners of a Profile and Agent. Implemented by the composition root's Profile
// runtime set ("assistant" is Halvor's whatever the Profile).
class MemoryOwners {
 public:
  virtual ~MemoryOwners() = default;
  virtual base::Result<MemoryScope> ResolveMemory(const std::string& profile_id, const std::string& agent_id) = 0;
};

class MemoryService {
 public:
  // `owners` outlives the service.
  explicit MemoryService(MemoryOwners* owners) : owners_(owners) {}

  base::Error ServiceStartup(const base::Context& ctx) { return {}; }
  base::Result<ui::AgentStatus> AgentStatus(const AgentStatusRequest& req);
  base::Result<TranscriptPage> GetTranscript(const GetTranscriptRequest& req);
  base::Error RebuildIndex(const RebuildIndexRequest& req);
  base::Result<ui::AgentTokenStats> AgentTokenStats(const AgentTokenStatsRequest& req);

 private:
  base::Result<MemoryScope> Resolve(const std::string& profile_id, const std::string& agent_id);
  MemoryOwners* const owners_;
};

// The runtime's admission snapshot as the activity source (an empty id means "main").
class RuntimeActivitySource final : public ActivitySource {
 public:
  using StatusFn = std::function<std::pair<bool, int64_t>(std::string_view agent_id)>;
  explicit RuntimeActivitySource(StatusFn status) : status_(std::move(status)) {}
  base::Result<ui::AgentStatus> Status(std::string_view agent_id) override;

 private:
  StatusFn status_;
};

}  // namespace domain::memory::ui
