#pragma once
// The dashboard UI binding service ("dashboard.DashboardService"): the web UI asks it for the
// dashboard of the Profile it shows. Every call builds a dashboard Owner for that Profile from
// the Profile's sources and the application's providers; nothing is cached or pushed, so the
// page asks again when it wants fresh figures.

#include <memory>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/result.h"
#include "domain/dashboard/interfaces.h"
#include "domain/dashboard/owner.h"

namespace domain::dashboard::ui {

struct DashboardRequest {
  std::string profile_id;
};
TW_JSON_FIELDS(DashboardRequest, base::json::Field("profileId", &DashboardRequest::profile_id))

class OwnerResolver {
 public:
  virtual ~OwnerResolver() = default;
  virtual base::Result<std::unique_ptr<Owner>> ResolveDashboard(std::string_view profile_id) = 0;
};

// A Profile's Agents and usage, as the Profile runtime set hands them out. An unknown Profile
// is the set's error; a Profile whose Agents cannot be reached in this build answers no source
// (the dashboard then says its runtime is not configured).
class ProfileSources {
 public:
  virtual ~ProfileSources() = default;
  virtual base::Result<std::shared_ptr<const AgentSource>> ResolveAgents(std::string_view profile_id) = 0;
  virtual base::Result<std::shared_ptr<const UsageSource>> ResolveUsage(std::string_view profile_id) = 0;
  // Why the stored settings could not be read, in a sentence; empty when they were.
  virtual std::string SettingsProblem() { return {}; }
};

// `sources` and `providers` (may be null) outlive the resolver; `clock` null is the real one.
std::unique_ptr<OwnerResolver> NewProfileOwnerResolver(ProfileSources& sources, ProviderSource* providers,
                                                       const base::Clock* clock = nullptr);

class DashboardService {
 public:
  explicit DashboardService(std::unique_ptr<OwnerResolver> owners) : owners_(std::move(owners)) {}

  // The window framework's start-up hook; there is nothing to start.
  base::Error ServiceStartup(const base::Context& ctx);

  // The resolver's error as it is, or the Owner's answer.
  base::Result<ViewModel> GetDashboard(const DashboardRequest& request) const;

 private:
  const std::unique_ptr<OwnerResolver> owners_;
};

std::unique_ptr<DashboardService> NewProfileDashboardService(std::unique_ptr<OwnerResolver> owners);

}  // namespace domain::dashboard::ui
