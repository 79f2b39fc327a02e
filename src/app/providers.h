#pragma once
// Construction of the Providers owner and the adapters that hand it to the desktop lifecycle:
// as the lifecycle's launch provider (whose CLI-change admission the lifecycle installs in the
// owner's CLI gate) and its start-up readiness as the first work runtime.

#include <memory>
#include <mutex>

#include "domain/desktoplifecycle/lifecycle.h"
#include "domain/providers/owner.h"
#include "domain/settings/settings.h"
#include "platform/invokers/registry.h"

namespace app {

// Reads the experimental Pi flag (a failed read is reported as "load experimental
// preferences" and counts as off) and the agent overrides TARNWICK_AGENT_INVOKER and
// TARNWICK_AGENT_MODEL (as they are, untrimmed); opens the owner on the home's state folder
// (a load failure is reported as "load setup snapshot"), or without persistence when the
// folder cannot be resolved; installs its Pi switch as the settings owner's hook. Never fails.
std::unique_ptr<domain::providers::Owner> NewProviders(std::shared_ptr<platform::invokers::Registry> invokers,
                                                       domain::settings::Owner& settings);

// The lifecycle's view of a launch state: each row and each resolved installation rendered as
// one compact JSON text, so that whole states compare element by element.
domain::desktoplifecycle::LaunchState LifecycleLaunchState(const domain::providers::LaunchState& state);

// The Providers owner as the desktop lifecycle's launch provider. Must outlive the lifecycle.
class ProvidersLaunch final : public domain::desktoplifecycle::LaunchProvider {
 public:
  explicit ProvidersLaunch(domain::providers::Owner& owner) : owner_(owner) {}

  domain::desktoplifecycle::LaunchState GetLaunchState() override;
  base::Partial<domain::desktoplifecycle::LaunchState> PrepareLaunch(const base::Context& ctx, bool fresh) override;
  base::Registration SubscribeLaunch(
      std::function<void(const domain::desktoplifecycle::LaunchState&)> callback) override;
  // The lifecycle's admission, asked by every CLI change of the owner's gate.
  base::Registration SetCLIChangeAdmission(domain::desktoplifecycle::ChangeAdmission* admission) override;

 private:
  class Admission;
  domain::providers::Owner& owner_;
};

// The providers' start-up readiness as a lifecycle work runtime ("Provider readiness").
class ProvidersStartup final : public domain::desktoplifecycle::WorkRuntime {
 public:
  explicit ProvidersStartup(domain::providers::Owner& owner) : runtime_(&owner) {}
  void Disable() override { runtime_.Disable(); }
  base::Error Enable(const base::Context& ctx) override { return runtime_.Enable(ctx); }
  std::string LifecycleLogName() const override { return runtime_.LifecycleLogName(); }

 private:
  domain::providers::StartupRuntime runtime_;
};

}  // namespace app
