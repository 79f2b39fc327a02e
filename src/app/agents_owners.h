#pragma once
// The Profile runtime set as the Owner resolver of the Agents UI service, the Agent image route
// and the Agent tools.

#include <memory>
#include <string>

#include "app/profile_runtimes.h"
#include "domain/agents/httpassets/middleware.h"
#include "domain/agents/mcp/adapter.h"
#include "domain/agents/ui/service.h"

namespace app {

class AgentsUIOwners final : public domain::agents::ui::AgentOwners,
                             public domain::agents::httpassets::Owners,
                             public domain::agents::mcp::OwnerResolver {
 public:
  // `set` outlives the resolver.
  explicit AgentsUIOwners(ProfileRuntimeSet& set) : set_(set) {}
  base::Result<std::shared_ptr<domain::agents::Owner>> ResolveAgentOwner(const std::string& profile_id,
                                                                         const std::string& agent_id) override {
    return set_.ResolveAgentOwner(profile_id, agent_id);
  }
  base::Result<std::shared_ptr<domain::agents::Owner>> ResolveAgents(const std::string& profile_id) override {
    return set_.ResolveAgents(profile_id);
  }

 private:
  ProfileRuntimeSet& set_;
};

}  // namespace app
