#pragma once
// The writing side of the Agents' share of Profile packages: a pulled package's Agents, Groups
// and directory order go into a staged Profile root, and the Agent folders an applied update
// wrote are completed. Neither trusts a package's permission modes: a pulled agent.json loses
// its knobs' "permission_modes", so the Agent's CLIs ask as the user's own settings say.

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "domain/profiles/gate.h"
#include "domain/profiles/install.h"
#include "domain/profiles/package/definitions.h"

namespace domain::agents {

// An agent.json text without its knobs' permission modes, every other member kept (the
// object re-encoded with two-space indentation). A text that is not a JSON object, or holds no
// such modes, comes back unchanged.
std::string WithoutPermissionModes(std::string_view agent_json);

class Distribution final : public profiles::AgentDefinitionInstaller {
 public:
  // Errors (texts as given): "agents: pulled Profile staging root must be absolute", "agents:
  // scaffold pulled %s: %w", "agents: refused non-Agent portable path %q", "agents: invalid
  // pulled Agent %q", "agents: pulled Agent %q does not match its definition", "agents: pulled
  // Profile requires main Agent"; the file writer's, registry's and bootstrap's unchanged.
  base::Result<profiles::package::InstalledAgents> InstallProfileDefinition(
      const base::Context& ctx, const profiles::AgentInstall& install) override;
  // Bootstraps each updated Agent, drops its permission modes and adds an empty USER.md where
  // none is. "agents: invalid updated Agent %q"; the first failure stops the pass.
  base::Error PrepareUpdatedAgents(const profiles::Scope& scope, const std::vector<std::string>& ids) const;
  // Each Agent's Group (broken Agents included, never the assistant) and each Group's parent.
  base::Result<profiles::package::ProfileStructure> ReadProfileStructure(const profiles::Scope& scope) const;
};

}  // namespace domain::agents
