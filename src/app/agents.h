#pragma once
// The Agents domain as the composition root wires it: the home registry behind the onboarding
// computation, and (with the Profile runtimes) each Profile's Agents owner and Halvor's.

#include "domain/agents/registry.h"
#include "domain/onboarding/onboarding.h"

namespace app {

// The type of every Agent the registry lists (the built-in assistant included).
domain::onboarding::AgentTypeLister AgentTypes(std::shared_ptr<domain::agents::Registry> registry);

}  // namespace app
