/*
 * Turns a request into an Owner for its Profile and passes on that Owner's answer. The resolver
 * joins the Profile's own Agents and usage with the providers and clock that serve every Profile.
 * The Owner lives for one call.
 */
#include "domain/dashboard/ui/service.h"

namespace domain::dashboard::ui {
namespace {

class ProfileOwnerResolver final : public OwnerResolver {
 public:
  ProfileOwnerResolver(ProfileSources& sources, ProviderSource* providers, const base::Clock* clock)
      : sources_(sources), providers_(providers), clock_(clock) {}

  base::Result<std::unique_ptr<Owner>> ResolveDashboard(std::string_view profile_id) override {
    // Resolved before usage, so for an unknown Profile the Agents' error is the one returned. A
    // null source is not an error here; it goes on to the Owner, which reports it.
    std::shared_ptr<const AgentSource> agents = TRY(sources_.ResolveAgents(profile_id));
    std::shared_ptr<const UsageSource> usage = TRY(sources_.ResolveUsage(profile_id));
    return std::make_unique<Owner>(OwnerOptions{
        .agents = std::move(agents),
        .available = true,
        .providers = providers_,
        .usage = std::move(usage),
        .clock = clock_,
        .settings_problem = sources_.SettingsProblem(),
    });
  }

 private:
  ProfileSources& sources_;
  ProviderSource* const providers_;
  const base::Clock* const clock_;
};

}  // namespace

std::unique_ptr<OwnerResolver> NewProfileOwnerResolver(ProfileSources& sources, ProviderSource* providers,
                                                       const base::Clock* clock) {
  return std::make_unique<ProfileOwnerResolver>(sources, providers, clock);
}

base::Error DashboardService::ServiceStartup(const base::Context&) { return {}; }

base::Result<ViewModel> DashboardService::GetDashboard(const DashboardRequest& request) const {
  std::unique_ptr<Owner> owner = TRY(owners_->ResolveDashboard(request.profile_id));
  // A resolver may succeed without giving an Owner; the caller then gets the same error as for an
  // unconfigured runtime.
  if (owner == nullptr) return kErrRuntimeNotConfigured;
  return owner->GetDashboard();
}

std::unique_ptr<DashboardService> NewProfileDashboardService(std::unique_ptr<OwnerResolver> owners) {
  return std::make_unique<DashboardService>(std::move(owners));
}

}  // namespace domain::dashboard::ui
