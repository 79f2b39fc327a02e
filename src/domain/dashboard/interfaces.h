#pragma once
// What the dashboard reads of other owners, declared here and implemented by them (or adapted
// to them by the composition root): the Agents of one Profile with their statistics and
// activity, the provider CLIs' version records, and the usage ledger's token totals.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/result.h"

namespace domain::dashboard {

// --- Agents ---

struct Activity {
  bool busy = false;
  int64_t in_flight = 0;  // work items (turns, task runs) in flight
};

struct AgentStatsRequest {
  std::string profile_id;  // empty: the source's own Profile
  std::string agent_id;
};

struct AgentStatistics {
  int64_t turns = 0;
  int64_t signals = 0;  // live Signals
  int64_t days = 0;
  int64_t bytes = 0;
  int64_t last_turn_ts = 0;  // Unix ms; 0: never
};

struct Display {
  std::string emoji;
  std::string avatar;  // the image URL, or empty
  std::string color;
  friend bool operator==(const Display&, const Display&) = default;
};
TW_JSON_FIELDS(Display, base::json::Field("emoji", &Display::emoji), base::json::Field("avatar", &Display::avatar),
               base::json::Field("color", &Display::color))

inline constexpr std::string_view kTypeAssistant = "assistant";
inline constexpr std::string_view kIntegrityBroken = "broken";

struct AgentSummary {
  std::string id;
  std::string name;
  std::string type;  // "user", "assistant" or empty
  Display display;
  std::string integrity;  // "healthy", "degraded" or "broken"
};

class AgentSource {
 public:
  virtual ~AgentSource() = default;
  virtual Activity AgentActivity(std::string_view agent_id) const = 0;
  virtual base::Result<AgentStatistics> AgentStats(const AgentStatsRequest& request) const = 0;
  // The Profile's Agents in directory order.
  virtual base::Result<std::vector<AgentSummary>> ListAgents() const = 0;
};

// --- provider CLIs: the records as the providers keep them, with their own JSON forms ---

struct ProviderStatus {
  std::string provider;
  std::string sign_in_hint;
  std::string auth_status;
  std::string auth_error;
  int64_t auth_checked_at = 0;
  int64_t model_count = 0;
  friend bool operator==(const ProviderStatus&, const ProviderStatus&) = default;
};
TW_JSON_FIELDS(ProviderStatus, base::json::Field("provider", &ProviderStatus::provider),
               base::json::OmitEmpty("signInHint", &ProviderStatus::sign_in_hint),
               base::json::Field("authStatus", &ProviderStatus::auth_status),
               base::json::OmitEmpty("authError", &ProviderStatus::auth_error),
               base::json::OmitEmpty("authCheckedAt", &ProviderStatus::auth_checked_at),
               base::json::Field("modelCount", &ProviderStatus::model_count))

struct Installation {
  std::string method;
  std::string path;
  bool resolved = false;
  std::string version;
  std::string error;
  friend bool operator==(const Installation&, const Installation&) = default;
};
TW_JSON_FIELDS(Installation, base::json::Field("method", &Installation::method),
               base::json::Field("path", &Installation::path),
               base::json::OmitEmpty("resolved", &Installation::resolved),
               base::json::OmitEmpty("version", &Installation::version),
               base::json::OmitEmpty("error", &Installation::error))

struct SetupAction {
  std::string op;     // "install_" or "update_" and the CLI's name
  std::string label;  // "Install", "Reinstall", "Update"
  friend bool operator==(const SetupAction&, const SetupAction&) = default;
};
TW_JSON_FIELDS(SetupAction, base::json::Field("op", &SetupAction::op), base::json::Field("label", &SetupAction::label))

// The state of one CLI.
struct CLIVersion {
  std::vector<ProviderStatus> providers;
  std::string catalog_error;
  bool enabled = false;
  bool choice_confirmed = false;
  std::string cli;
  std::string status;
  std::string installed;
  std::string latest;
  std::string path;
  std::string method;
  std::vector<Installation> installations;
  std::string error;
  int64_t auth_checked_at = 0;
  std::string auth_status;
  std::string auth_error;
  bool process_resolved = false;
  bool restart_required = false;
  std::optional<SetupAction> setup_action;
  // The providers' readiness rule for this record alone: the CLI can run a turn now.
  bool ready = false;
};

class ProviderSource {
 public:
  virtual ~ProviderSource() = default;
  // Checks every CLI again; the list is returned with the check's error.
  virtual base::Partial<std::vector<CLIVersion>> CheckVersions(const base::Context& ctx, bool force) = 0;
  // The last known records, one per CLI; empty before the first check.
  virtual std::vector<CLIVersion> LastVersions() const = 0;
};

// --- usage ---

struct FullPriceTotalRequest {
  std::string agent_id;
  std::string stream;  // empty: every stream
  int64_t from_ms = 0;
  int64_t to_ms = 0;  // exclusive
};

class UsageSource {
 public:
  virtual ~UsageSource() = default;
  // Input plus output tokens of the Agent's usage rows in the span.
  virtual base::Result<int64_t> FullPriceTotal(const FullPriceTotalRequest& request) const = 0;
};

}  // namespace domain::dashboard
