/*
 * Builds the dashboard by pulling from each source in turn and handing the results to Compose,
 * which only counts, sums and sorts. A failing Agent listing, statistics call or storage
 * measurement fails the whole page. Missing usage or provider data does not: tokens fall back to 0
 * and the CLI list to what is known.
 */
#include "domain/dashboard/owner.h"

#include <algorithm>

#include "base/strings.h"
#include "platform/paths/paths.h"
#include "platform/version/version.h"

namespace domain::dashboard {
namespace {

constexpr int64_t kDayMs = 24 * 60 * 60 * 1000;

// Neither enabled nor ready is copied: CLIInfos uses the first as a filter and folds the second
// into one flag for the page.
CLIInfo InfoOf(const CLIVersion& v) {
  CLIInfo c;
  c.providers = v.providers;
  c.catalog_error = v.catalog_error;
  c.name = v.cli;
  c.status = v.status;
  c.installed = v.installed;
  c.latest = v.latest;
  c.path = v.path.empty() ? std::string() : platform::paths::CollapseHome(v.path);
  c.method = v.method;
  c.installations = v.installations;
  c.error = v.error;
  c.auth_checked_at = v.auth_checked_at;
  c.auth_status = v.auth_status;
  c.auth_error = v.auth_error;
  c.process_resolved = v.process_resolved;
  c.restart_required = v.restart_required;
  c.setup_action = v.setup_action;
  return c;
}

}  // namespace

Owner::Owner(OwnerOptions options) : o_(std::move(options)) {
  if (o_.clock == nullptr) o_.clock = &base::RealClock();
  if (!o_.measure) o_.measure = [] { return storage::Measure(); };
  if (o_.version.empty()) o_.version = platform::version::Version();
}

base::Result<ViewModel> Owner::GetDashboard() const {
  if (!o_.available || o_.agents == nullptr) return kErrRuntimeNotConfigured;
  std::vector<AgentSummary> agents = TRY(o_.agents->ListAgents());
  std::vector<AgentRow> rows;
  rows.reserve(agents.size());
  for (const AgentSummary& a : agents) {
    // Skipped before the statistics call, so a broken Agent's failing statistics cannot fail the
    // page. The assistant's tokens are added separately below; a row for it would count them
    // twice.
    if (a.type == kTypeAssistant || a.integrity == kIntegrityBroken) continue;
    AgentStatistics stats = TRY(o_.agents->AgentStats(AgentStatsRequest{"", a.id}));
    Activity activity = o_.agents->AgentActivity(a.id);
    std::string_view name = base::strings::TrimSpace(a.name);
    // A name of blanks only trims to nothing, and the row then shows the ID.
    rows.push_back(AgentRow{
        .id = a.id,
        .name = name.empty() ? a.id : std::string(name),
        .display = a.display,
        .last_turn_ts = stats.last_turn_ts,
        .tokens_today = TokensToday(a.id),
        .signals = stats.signals,
        .turns = stats.turns,
        .in_flight = activity.in_flight > 0,
    });
  }
  storage::Sizes sizes = TRY(o_.measure());
  auto [clis, ready] = CLIInfos();
  ViewModel view = Compose(std::move(rows), TokensToday(kAssistantID), std::move(clis), sizes, o_.version, ready);
  view.settings_problem = o_.settings_problem;
  return view;
}

std::pair<std::vector<CLIInfo>, bool> Owner::CLIInfos() const {
  if (o_.providers == nullptr) return {{}, false};
  std::vector<CLIVersion> versions = o_.providers->LastVersions();
  // The check's error is dropped here and whatever records came with it are used.
  if (versions.empty()) {
    // Not cancelled with the page's request: the check's answer is kept for the next one.
    versions = o_.providers->CheckVersions(base::Context::Background(), false).value;
  }
  std::vector<CLIInfo> out;
  for (const CLIVersion& v : versions) {
    if (v.enabled) out.push_back(InfoOf(v));
  }
  // Once a choice was made or a CLI was resolved for this process, only the resolved ones can
  // run; before that, any CLI that could.
  bool settled = std::any_of(versions.begin(), versions.end(), [](const CLIVersion& v) {
    return v.choice_confirmed || v.process_resolved || v.restart_required;
  });
  // Runs over all records, not just the enabled ones in out. With one CLI confirmed and ready but
  // not yet resolved for the process, settled is true and the result is false.
  bool ready = std::any_of(versions.begin(), versions.end(),
                           [settled](const CLIVersion& v) { return (!settled || v.process_resolved) && v.ready; });
  return {std::move(out), ready};
}

int64_t Owner::TokensToday(std::string_view agent_id) const {
  if (o_.usage == nullptr) return 0;
  // The double remainder below also rounds down for times before 1970: for now = -1 it yields
  // 86399999, so midnight is -86400000 and not 0.
  int64_t now = o_.clock->NowUnixMilli();
  // The UTC day, whatever the host's zone: the ledger's day files are UTC days too.
  int64_t midnight = now - ((now % kDayMs) + kDayMs) % kDayMs;
  base::Result<int64_t> total =
      o_.usage->FullPriceTotal(FullPriceTotalRequest{std::string(agent_id), "", midnight, midnight + kDayMs});
  // A ledger error shows as 0 tokens instead of failing the dashboard.
  return total.ok() ? *total : 0;
}

ViewModel Compose(std::vector<AgentRow> rows, int64_t assistant_tokens_today, std::vector<CLIInfo> clis,
                  const StorageFacts& storage, std::string version, bool ready) {
  ViewModel v;
  v.status = ready ? kStatusRunning : kStatusNotReady;
  // The assistant adds to the token sum but not to agents_total or agents_active, which count rows
  // only.
  v.tokens_today = assistant_tokens_today;
  for (const AgentRow& r : rows) {
    ++v.agents_total;
    if (r.tokens_today > 0) ++v.agents_active;
    v.tokens_today += r.tokens_today;
    v.signals += r.signals;
  }
  // Agents that never had a turn have timestamp 0 and sink to the end; equal times are ordered by
  // ID, so the order does not change between loads.
  std::stable_sort(rows.begin(), rows.end(), [](const AgentRow& a, const AgentRow& b) {
    if (a.last_turn_ts != b.last_turn_ts) return a.last_turn_ts > b.last_turn_ts;
    return a.id < b.id;
  });
  v.agents = std::move(rows);
  v.clis = std::move(clis);
  v.storage = storage;
  v.app_version = std::move(version);
  return v;
}

}  // namespace domain::dashboard
