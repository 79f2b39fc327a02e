#pragma once
// The Agents' share of Profile packages. Capture turns a Profile's Agents, Groups and directory
// order into publishable definitions (capture.cc); install writes a pulled package's into a
// staged Profile root, and the Agent folders an applied update wrote are completed. Neither
// trusts a package's permission modes: a pulled agent.json loses its knobs'
// "permission_modes", so the Agent's CLIs ask as the user's own settings say.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "domain/profiles/public/gate.h"
#include "domain/profiles/public/install.h"
#include "domain/profiles/public/interfaces.h"
#include "domain/profiles/public/package/definitions.h"

namespace domain::agents {

// An agent.json text without its knobs' permission modes, every other member kept (the
// object re-encoded with two-space indentation). A text that is not a JSON object, or holds no
// such modes, comes back unchanged.
std::string WithoutPermissionModes(std::string_view agent_json);

class Owner;

// Finds a Profile's Agents Owner (the composition root's Profile runtime set).
class ProfileDefinitionResolver {
 public:
  virtual ~ProfileDefinitionResolver() = default;
  virtual base::Result<std::shared_ptr<Owner>> ResolveAgents(const std::string& profile_id) = 0;
};

// The Profile's publishable Agents (never the assistant), Groups, directory order and files.
// Refuses the whole Profile for a broken Agent or Group, a missing "main", a linked, missing
// or special identity file, or a linked agents or groups folder. Reads only.
base::Result<profiles::package::AgentDefinitions> CaptureAgentDefinitions(const Owner& owner);

class Distribution final : public profiles::AgentDefinitionOwner, public profiles::AgentNavigation {
 public:
  // `profiles` (may be null: capture and navigation then fail) outlives the Distribution.
  explicit Distribution(ProfileDefinitionResolver* profiles = nullptr) : profiles_(profiles) {}

  // CaptureAgentDefinitions of the Profile's Owner. "agents: Profile resolver is unavailable";
  // the resolver's error unchanged.
  base::Result<profiles::package::AgentDefinitions> CaptureProfileDefinition(
      const profiles::ID& profile_id) const override;
  // Resolves the Profile's Owner, so that a capture under the Profile's snapshot never builds it.
  base::Error PrepareProfileCapture(const profiles::ID& profile_id) const override;
  // "assistant" in every Profile; otherwise whether the Profile lists an Agent of exactly that id.
  base::Result<bool> AgentSelectable(const profiles::ID& profile_id, const std::string& agent_id) override;

  // Errors (texts as given): "agents: pulled Profile staging root must be absolute", "agents:
  // scaffold pulled %s: %w", "agents: refused non-Agent portable path %q", "agents: invalid
  // pulled Agent %q", "agents: pulled Agent %q does not match its definition", "agents: pulled
  // Profile requires main Agent"; the file writer's, registry's and bootstrap's unchanged.
  base::Result<profiles::package::InstalledAgents> InstallProfileDefinition(
      const base::Context& ctx, const profiles::AgentInstall& install) override;
  // Bootstraps each updated Agent, drops its permission modes and adds an empty USER.md where
  // none is. "agents: invalid updated Agent %q"; the first failure stops the pass.
  base::Error PrepareUpdatedAgents(const profiles::Scope& scope, const std::vector<std::string>& ids) const override;
  // Each Agent's Group (broken Agents included, never the assistant) and each Group's parent.
  base::Result<profiles::package::ProfileStructure> ReadProfileStructure(const profiles::Scope& scope) const override;

 private:
  ProfileDefinitionResolver* const profiles_;
};

}  // namespace domain::agents
