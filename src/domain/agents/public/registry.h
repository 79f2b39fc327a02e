#pragma once
// The Agent records of one Profile: listing with integrity, lookup, creation, changes and the
// bootstrap of a complete Agent folder.
//
//   std::shared_ptr<Registry> agents = TRY(NewProfileRegistry(scope_root, root_backed));
//   for (const Checked& c : TRY(agents->Scan())) ...        // broken folders included
//   Agent main = TRY(agents->EnsureBootstrapped("main"));   // adds only what is missing
//
// Registries keep no state and no lock: every call reads the disk and every record returned
// is a fresh copy. Changes are serialised by the Agents Owner, inside Profile mutations.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "domain/agents/public/agent.h"
#include "platform/paths/paths.h"

namespace domain::agents {

class Registry {
 public:
  virtual ~Registry() = default;
  virtual base::Error Create(std::string_view id, const Agent& agent) const = 0;
  virtual base::Result<Agent> EnsureBootstrapped(std::string_view id) const = 0;
  virtual base::Result<Agent> Get(std::string_view id) const = 0;
  // The healthy Agents, in id order.
  virtual base::Result<std::vector<Agent>> List() const = 0;
  // Every Agent folder with its report, broken ones included, in id order.
  virtual base::Result<std::vector<Checked>> Scan() const = 0;
  virtual base::Error SetGroup(std::string_view id, std::string_view group_id) const = 0;
  virtual base::Error Update(std::string_view id, const Agent& agent, const UpdateOptions& options) const = 0;
};

// The registry of the Profile rooted at `root` (absolute). For the root-backed default
// Profile the legacy agent.json files are rewritten first.
base::Result<std::shared_ptr<Registry>> NewProfileRegistry(std::string_view root, bool root_backed);

// The application-wide registry: the home's Agents followed by the built-in assistant.
std::shared_ptr<Registry> NewRegistry();

// The application home as a Profile root.
base::Result<platform::paths::ProfileRoot> HomeRoot();

// Every Agent folder of a root (or of the home) with its report, in id order.
base::Result<std::vector<Checked>> ScanAt(const platform::paths::ProfileRoot& root);
base::Result<std::vector<Checked>> Scan();

// Whether `id` may be given to a new Agent: kErrInvalidAgentID unless it follows the id rule;
// free exactly when agents/ID/agent.json does not exist (a bare folder does not hold the id).
base::Result<bool> AgentIDAvailableAt(const platform::paths::ProfileRoot& root, std::string_view id);

// The reserved-id refusal: kErrReservedAgentID followed by the id.
base::Error ReservedIDError(std::string_view id);

}  // namespace domain::agents
