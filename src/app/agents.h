#pragma once
// The Agents domain as the composition root wires it: the Profiles Owner's scaffolder of the
// main Agent, the home registry behind the onboarding computation, the settings as the
// Agents' defaults source, and the Agents Owners of the Profile runtimes and of Halvor.

#include <memory>

#include "base/result.h"
#include "domain/agents/owner.h"
#include "domain/agents/public/interfaces.h"
#include "domain/agents/public/registry.h"
#include "domain/onboarding/public/onboarding.h"
#include "domain/profiles/owner.h"
#include "domain/profiles/public/gate.h"
#include "domain/settings/settings.h"

namespace domain::providers {
class Owner;
}

namespace app {

// The scaffolder the Profiles Owner's Open calls on the home; it keeps no state and lives for
// the whole run.
domain::profiles::AgentScaffolder* AgentScaffolder();

// The type of every Agent the registry lists (the built-in assistant included).
domain::onboarding::AgentTypeLister AgentTypes(std::shared_ptr<domain::agents::Registry> registry);

// The settings Owner as the source of the application's Agent defaults.
class SettingsAgentDefaults final : public domain::agents::DefaultsSource {
 public:
  explicit SettingsAgentDefaults(const domain::settings::Owner& settings) : settings_(settings) {}
  base::Result<domain::settings::AgentDefaults> ReadAgentDefaults() const override {
    return settings_.ReadAgentDefaults();
  }

 private:
  const domain::settings::Owner& settings_;
};

// The Providers owner as the Agents' view of the providers: target resolution, availability
// and the models a user may choose. `owner` outlives the adapter.
class ProviderAgentSource final : public domain::agents::ProviderSource {
 public:
  explicit ProviderAgentSource(domain::providers::Owner& owner) : owner_(owner) {}
  domain::agents::TargetResult ResolveTarget(std::string_view role, std::string_view model,
                                             std::string_view effort) const override;
  bool AvailabilityKnown() const override;
  std::vector<domain::providers::catalog::Model> Models() const override;
  std::optional<domain::providers::SelectionControls> SelectionControlsFor(
      const domain::providers::SelectionInput& in) const override;
  base::Registration SubscribeChanges(std::function<void()> changed) override;

 private:
  domain::providers::Owner& owner_;
};

// What every Agents Owner is made with. Null members are not configured yet: the Owner's
// operations that need them answer with its "not configured" errors.
struct AgentsCore {
  domain::agents::DefaultsSource* defaults = nullptr;
  domain::agents::ProviderSource* providers = nullptr;
  // The application-wide registry (the home's Agents and the assistant): Halvor's.
  std::shared_ptr<domain::agents::Registry> home_registry;
};

// A Profile's Agents Owner over its registry. `runtime` and `tasks` may be null until the
// Agent runtime and the Tasks owner are members of the Profile runtime.
base::Result<std::unique_ptr<domain::agents::Owner>> NewProfileAgents(
    const domain::profiles::Scope& scope, std::shared_ptr<domain::agents::Registry> registry, const AgentsCore& core,
    domain::agents::Runtime* runtime, domain::agents::TaskImpactSource* tasks);

// Halvor's Agents Owner: makes sure the assistant's folder exists in the home first (its
// error is returned), then builds the Owner over the home registry.
base::Result<std::unique_ptr<domain::agents::Owner>> OpenHalvorAgents(const AgentsCore& core,
                                                                      domain::agents::Runtime* runtime);

}  // namespace app
