/*
 * Translates between the Agents domain and its neighbours, so that Agents code sees providers,
 * profiles and onboarding only through its own interfaces. Target resolution and change notices
 * pass through an adapter over the Providers owner. The two Owner factories differ in their
 * registry: a Profile brings its own, while Halvor uses the home registry from the shared core,
 * which must have the assistant's folder before the Owner is built.
 */
#include "app/agents.h"

#include "domain/providers/owner.h"

#include "domain/agents/scaffold.h"

namespace app {

domain::agents::TargetResult ProviderAgentSource::ResolveTarget(std::string_view role, std::string_view model,
                                                                std::string_view effort) const {
  domain::agents::TargetResult out;
  base::Result<domain::providers::TargetResolution> resolved =
      owner_.ResolveTarget(std::string(role), std::string(model), std::string(effort));
  if (!resolved.ok()) {
    // A failed resolution travels inside the result, with the resolution left at its defaults, so
    // callers have to look at `error` before they use the target.
    out.error = std::move(resolved).release_error();
    return out;
  }
  const domain::providers::InvocationTarget& t = resolved->target;
  domain::agents::InvocationTarget& target = out.resolution.target;
  target.selection = t.selection;
  target.effort = t.effort;
  target.service_tier = t.service_tier;
  target.permission_mode = t.permission_mode;
  // The provider side gives a single installation path, so both path fields receive the same
  // value.
  target.installation.path = t.installation;
  target.installation.resolved_path = t.installation;
  target.invoker = t.invoker;
  // An unavailable target is not an error: the target fields above stay filled in and the reason
  // is added beside them.
  if (resolved->unavailable) {
    const domain::providers::TargetUnavailable& u = *resolved->unavailable;
    out.resolution.unavailable = domain::agents::TargetUnavailable{u.model, u.provider, u.invoker, u.status, u.reason};
  }
  return out;
}

bool ProviderAgentSource::AvailabilityKnown() const { return owner_.AvailabilityKnown(); }

std::vector<domain::providers::catalog::Model> ProviderAgentSource::Models() const { return owner_.Models(); }

base::Registration ProviderAgentSource::SubscribeChanges(std::function<void()> changed) {
  // The version list is dropped because Agents subscribers are only told that something changed
  // and have to ask again for details. The callback lives inside the subscription.
  return owner_.Subscribe(
      [changed = std::move(changed)](const std::vector<domain::providers::VersionInfo>&) { changed(); });
}

std::optional<domain::providers::SelectionControls> ProviderAgentSource::SelectionControlsFor(
    const domain::providers::SelectionInput& in) const {
  return domain::providers::ProjectSelectionControls(owner_, in);
}

namespace {

class Scaffolder final : public domain::profiles::AgentScaffolder {
 public:
  base::Error ScaffoldMain(const std::string& profile_root) override {
    return domain::agents::ProfileScaffolder().ScaffoldMain(profile_root);
  }
};

}  // namespace

domain::profiles::AgentScaffolder* AgentScaffolder() {
  static Scaffolder scaffolder;
  return &scaffolder;
}

domain::onboarding::AgentTypeLister AgentTypes(std::shared_ptr<domain::agents::Registry> registry) {
  // The lambda shares ownership of the registry and lists it on each call, so Agents added later
  // are seen. The return type is spelled out because TRY returns an error where the last line
  // returns a vector.
  return [registry = std::move(registry)]() -> base::Result<std::vector<std::optional<std::string>>> {
    std::vector<domain::agents::Agent> agents = TRY(registry->List());
    std::vector<std::optional<std::string>> types;
    types.reserve(agents.size());
    // An Agent without a type counts as "user", so no entry in the answer is ever empty: types "",
    // "main" give "user", "main".
    for (const domain::agents::Agent& a : agents) types.emplace_back(a.type.empty() ? "user" : a.type);
    return types;
  };
}

base::Result<std::unique_ptr<domain::agents::Owner>> NewProfileAgents(
    const domain::profiles::Scope& scope, std::shared_ptr<domain::agents::Registry> registry, const AgentsCore& core,
    domain::agents::Runtime* runtime, domain::agents::TaskImpactSource* tasks) {
  return domain::agents::Owner::NewProfileOwner(scope, core.defaults, runtime, std::move(registry), core.providers,
                                                tasks);
}

base::Result<std::unique_ptr<domain::agents::Owner>> OpenHalvorAgents(const AgentsCore& core,
                                                                      domain::agents::Runtime* runtime) {
  // Checked before the registry is used on the next line; a null one becomes an error instead of a
  // crash.
  if (!core.home_registry) return base::Error::New("agents: registry not configured");
  TRY(core.home_registry->EnsureBootstrapped(domain::agents::kAssistantID));
  return domain::agents::Owner::NewOwner(core.defaults, runtime, core.home_registry, core.providers);
}

}  // namespace app
