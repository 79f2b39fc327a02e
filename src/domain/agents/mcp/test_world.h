#pragma once
// The Agents owners the tool tests run on: a Profile's own folder, runtime and Owner, and the
// resolver that finds Halvor's Owner or a Profile's by ID.

#include <map>
#include <memory>
#include <string>

#include "base/format.h"
#include "domain/agents/mcp/adapter.h"
#include "domain/agents/owner.h"
#include "domain/agents/test_runtime.h"
#include "domain/agents/public/testing/test_support.h"

namespace domain::agents::mcp::testworld {

struct ProfileHome {
  explicit ProfileHome(std::string id) : runtime(dir.root()) {
    profiles::Profile p;
    p.id = std::move(id);
    scope = profiles::Scope(p, dir.path(), std::make_shared<profiles::OperationGate>());
    owner =
        Owner::NewProfileOwner(scope, nullptr, &runtime, NewProfileRegistry(scope).value(), nullptr, nullptr).value();
  }
  testing::ProfileDir dir;
  profiles::Scope scope;
  testing::AdmissionRuntime runtime;
  std::shared_ptr<Owner> owner;
};

class Resolver final : public OwnerResolver {
 public:
  base::Result<std::shared_ptr<Owner>> ResolveAgentOwner(const std::string& profile_id,
                                                         const std::string& agent_id) override {
    if (agent_id == "assistant") return halvor;
    if (auto it = profiles.find(profile_id); it != profiles.end()) return it->second;
    return base::Error::New("profiles: unknown Profile " + base::Quote(profile_id));
  }
  std::shared_ptr<Owner> halvor;
  std::map<std::string, std::shared_ptr<Owner>> profiles;
};

}  // namespace domain::agents::mcp::testworld
