#include "app/agents.h"

#include "domain/agents/scaffold.h"

namespace app {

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
  return [registry = std::move(registry)]() -> base::Result<std::vector<std::optional<std::string>>> {
    std::vector<domain::agents::Agent> agents = TRY(registry->List());
    std::vector<std::optional<std::string>> types;
    types.reserve(agents.size());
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
  if (!core.home_registry) return base::Error::New("agents: registry not configured");
  TRY(core.home_registry->EnsureBootstrapped(domain::agents::kAssistantID));
  return domain::agents::Owner::NewOwner(core.defaults, runtime, core.home_registry, core.providers);
}

}  // namespace app
