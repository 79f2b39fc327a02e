#pragma once
// The dashboard of one Profile: whether the application can run Agents at all, the Profile's
// Agents with their activity and today's tokens, the provider CLIs, the storage figures and
// the application's version. Composed on demand from the sources; nothing is cached.
//
// An Owner is built for one request and shares nothing with others; the sources guard their
// own state. It holds the per-Profile sources it was built with alive.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/json.h"
#include "base/result.h"
#include "domain/dashboard/interfaces.h"
#include "domain/storage/public/storage.h"

namespace domain::dashboard {

inline constexpr base::Sentinel kErrRuntimeNotConfigured{"dashboard: runtime not configured"};

inline constexpr std::string_view kStatusRunning = "running";
inline constexpr std::string_view kStatusNotReady = "not_ready";
inline constexpr std::string_view kAssistantID = "assistant";

struct AgentRow {
  std::string id;
  std::string name;
  Display display;
  int64_t last_turn_ts = 0;
  int64_t tokens_today = 0;
  int64_t signals = 0;
  int64_t turns = 0;
  bool in_flight = false;
  friend bool operator==(const AgentRow&, const AgentRow&) = default;
};
TW_JSON_FIELDS(AgentRow, base::json::Field("id", &AgentRow::id), base::json::Field("name", &AgentRow::name),
               base::json::Field("display", &AgentRow::display),
               base::json::Field("lastTurnTs", &AgentRow::last_turn_ts),
               base::json::Field("tokensToday", &AgentRow::tokens_today),
               base::json::Field("signals", &AgentRow::signals), base::json::Field("turns", &AgentRow::turns),
               base::json::Field("inFlight", &AgentRow::in_flight))

// One enabled CLI as the page shows it.
struct CLIInfo {
  std::vector<ProviderStatus> providers;
  std::string catalog_error;
  std::string name;
  std::string status;
  std::string installed;
  std::string latest;
  std::string path;  // the user's home folder written as "~"
  std::string method;
  std::vector<Installation> installations;
  std::string error;
  int64_t auth_checked_at = 0;
  std::string auth_status;
  std::string auth_error;
  bool process_resolved = false;
  bool restart_required = false;
  std::optional<SetupAction> setup_action;
  friend bool operator==(const CLIInfo&, const CLIInfo&) = default;
};
TW_JSON_FIELDS(
    CLIInfo, base::json::OmitEmpty("providers", &CLIInfo::providers),
    base::json::OmitEmpty("catalogError", &CLIInfo::catalog_error), base::json::Field("name", &CLIInfo::name),
    base::json::Field("status", &CLIInfo::status), base::json::OmitEmpty("installed", &CLIInfo::installed),
    base::json::OmitEmpty("latest", &CLIInfo::latest), base::json::OmitEmpty("path", &CLIInfo::path),
    base::json::OmitEmpty("method", &CLIInfo::method), base::json::OmitEmpty("installations", &CLIInfo::installations),
    base::json::OmitEmpty("error", &CLIInfo::error), base::json::OmitEmpty("authCheckedAt", &CLIInfo::auth_checked_at),
    base::json::Field("authStatus", &CLIInfo::auth_status), base::json::OmitEmpty("authError", &CLIInfo::auth_error),
    base::json::Field("processResolved", &CLIInfo::process_resolved),
    base::json::OmitEmpty("restartRequired", &CLIInfo::restart_required),
    base::json::OmitEmpty("setupAction", &CLIInfo::setup_action))

using StorageFacts = storage::Sizes;

struct ViewModel {
  std::string status;  // "running" when at least one CLI is ready, else "not_ready"
  int64_t agents_active = 0;
  int64_t agents_total = 0;
  int64_t tokens_today = 0;  // the assistant's and every shown Agent's
  int64_t signals = 0;
  std::vector<AgentRow> agents;  // the latest turn first
  std::vector<CLIInfo> clis;
  StorageFacts storage;
  std::string app_version;
  // A damaged settings file: which one, and what saving Settings does about it.
  std::string settings_problem;
};
TW_JSON_FIELDS(ViewModel, base::json::Field("status", &ViewModel::status),
               base::json::Field("agentsActive", &ViewModel::agents_active),
               base::json::Field("agentsTotal", &ViewModel::agents_total),
               base::json::Field("tokensToday", &ViewModel::tokens_today),
               base::json::Field("signals", &ViewModel::signals), base::json::Field("agents", &ViewModel::agents),
               base::json::Field("clis", &ViewModel::clis), base::json::Field("storage", &ViewModel::storage),
               base::json::Field("appVersion", &ViewModel::app_version),
               base::json::OmitEmpty("settingsProblem", &ViewModel::settings_problem))

struct OwnerOptions {
  std::shared_ptr<const AgentSource> agents;              // absent: the runtime is not configured
  bool available = false;                                 // built for a resolved Profile
  ProviderSource* providers = nullptr;                    // may be absent; must outlive the Owner
  std::shared_ptr<const UsageSource> usage;               // may be absent
  const base::Clock* clock = nullptr;                     // null: the real clock
  std::function<base::Result<storage::Sizes>()> measure;  // null: storage::Measure
  std::string version;                                    // empty: the application's version
  std::string settings_problem;                           // a damaged settings file, in a sentence
};

class Owner {
 public:
  explicit Owner(OwnerOptions options);

  // Errors: kErrRuntimeNotConfigured; the Agent listing's and any Agent's statistics error;
  // the storage measurement's.
  base::Result<ViewModel> GetDashboard() const;

 private:
  // The enabled CLIs, and whether any counted one is ready.
  std::pair<std::vector<CLIInfo>, bool> CLIInfos() const;
  // The Agent's tokens of the current UTC day; 0 when unknown.
  int64_t TokensToday(std::string_view agent_id) const;

  OwnerOptions o_;
};

// The view of the rows as they are shown: counted, summed and sorted.
ViewModel Compose(std::vector<AgentRow> rows, int64_t assistant_tokens_today, std::vector<CLIInfo> clis,
                  const StorageFacts& storage, std::string version, bool ready);

}  // namespace domain::dashboard
