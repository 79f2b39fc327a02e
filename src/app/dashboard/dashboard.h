#pragma once
// The storage and dashboard UI services as the composition root wires them: the dashboard
// reads the Providers owner for the CLIs, and per Profile the Agents owner and the usage
// ledger through the sources below.
//
// The Agents come from each Profile's Agents owner in the Profile runtime set; each Profile of
// the registry has its own usage ledger.

#include <memory>
#include <string_view>

#include "domain/dashboard/interfaces.h"
#include "domain/dashboard/ui/service.h"
#include "domain/providers/owner.h"
#include "domain/settings/settings.h"
#include "domain/storage/ui/service.h"
#include "domain/usage/owner.h"
#include "domain/usage/profile_series.h"

namespace app {
class ProfileRuntimeSet;
}

namespace app::dashboard {

// The Providers owner's records as the dashboard reads them, each with its readiness.
class ProviderVersions final : public domain::dashboard::ProviderSource {
 public:
  // `owner` outlives the adapter.
  explicit ProviderVersions(domain::providers::Owner& owner) : owner_(owner) {}

  base::Partial<std::vector<domain::dashboard::CLIVersion>> CheckVersions(const base::Context& ctx,
                                                                          bool force) override;
  std::vector<domain::dashboard::CLIVersion> LastVersions() const override;

 private:
  domain::providers::Owner& owner_;
};

domain::dashboard::CLIVersion DashboardVersion(const domain::providers::VersionInfo& v);

// One Profile's usage owner as the dashboard's token totals; keeps it alive.
class LedgerTotals final : public domain::dashboard::UsageSource {
 public:
  explicit LedgerTotals(std::shared_ptr<const domain::usage::Owner> owner) : owner_(std::move(owner)) {}
  base::Result<int64_t> FullPriceTotal(const domain::dashboard::FullPriceTotalRequest& request) const override;

 private:
  const std::shared_ptr<const domain::usage::Owner> owner_;
};

// The Agents of each Profile from `runtimes` (none when null: the dashboard then says its
// runtime is not configured) and the usage owners from `usage`; both outlive this.
class HomeSources final : public domain::dashboard::ui::ProfileSources {
 public:
  HomeSources(domain::usage::ProfileOwnerResolver& usage, ProfileRuntimeSet* runtimes,
              domain::settings::Owner* settings = nullptr)
      : usage_(usage), runtimes_(runtimes), settings_(settings) {}

  base::Result<std::shared_ptr<const domain::dashboard::AgentSource>> ResolveAgents(
      std::string_view profile_id) override;
  base::Result<std::shared_ptr<const domain::dashboard::UsageSource>> ResolveUsage(
      std::string_view profile_id) override;
  std::string SettingsProblem() override;

 private:
  domain::usage::ProfileOwnerResolver& usage_;
  ProfileRuntimeSet* const runtimes_;
  domain::settings::Owner* const settings_;
};

struct DashboardComposition {
  std::unique_ptr<domain::storage::ui::StorageService> storage;
  std::unique_ptr<ProviderVersions> providers;  // null without a Providers owner
  std::unique_ptr<domain::dashboard::ui::ProfileSources> sources;
  std::unique_ptr<domain::dashboard::ui::DashboardService> service;
};

// `usage`, `providers` and `runtimes` (both may be null) outlive the composition; `clock` is
// the dashboard's (null: the real one).
std::unique_ptr<DashboardComposition> ComposeDashboard(domain::usage::ProfileOwnerResolver& usage,
                                                       domain::providers::Owner* providers,
                                                       ProfileRuntimeSet* runtimes = nullptr,
                                                       const base::Clock* clock = nullptr,
                                                       domain::settings::Owner* settings = nullptr);

}  // namespace app::dashboard
