#include "app/agents.h"

namespace app {

domain::onboarding::AgentTypeLister AgentTypes(std::shared_ptr<domain::agents::Registry> registry) {
  return [registry = std::move(registry)]() -> base::Result<std::vector<std::optional<std::string>>> {
    std::vector<domain::agents::Agent> agents = TRY(registry->List());
    std::vector<std::optional<std::string>> types;
    types.reserve(agents.size());
    for (const domain::agents::Agent& a : agents) types.emplace_back(a.type.empty() ? "user" : a.type);
    return types;
  };
}

}  // namespace app
