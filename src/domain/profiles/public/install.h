#pragma once
// Installing a pulled Profile package as a new Profile: what the Owner's InstallPackage takes
// and the owners it hands the package's Agents and Skills to. Everything is built in a private
// stage under profiles/ and becomes a Profile by one rename, so a failed install leaves no
// half-made Profile.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "domain/profiles/public/gate.h"
#include "domain/profiles/public/package/definitions.h"
#include "domain/profiles/public/package/package.h"
#include "platform/accountapi/client.h"

namespace platform::imageasset {
class Prepared;
}

namespace domain::profiles {

inline constexpr base::Sentinel kErrDefinitionInstallUnavailable{
    "profiles: portable definition installation is unavailable"};

// The staged Profile (its record, the stage folder as root, its new gate) and the Agents and
// Groups to write there.
struct AgentInstall {
  Scope stage;
  package::AgentDefinitions definitions;
};
struct SkillDefinitionInstall {
  Scope stage;
  std::string final_root;  // where the stage will be once the install is done
  package::SkillDefinitions definitions;
  package::InstalledAgents installed_agents;
};

// Write a package's Agents and Groups (agents/, groups/) and its Skills into a stage; the
// Agents and Skills domains implement them, writing through package::InstallPackageFile.
class AgentDefinitionInstaller {
 public:
  virtual ~AgentDefinitionInstaller() = default;
  virtual base::Result<package::InstalledAgents> InstallProfileDefinition(const base::Context& ctx,
                                                                          const AgentInstall& install) = 0;
};
class SkillDefinitionInstaller {
 public:
  virtual ~SkillDefinitionInstaller() = default;
  virtual base::Error InstallProfileDefinition(const base::Context& ctx, const SkillDefinitionInstall& install) = 0;
};

// What a publish captures of the Agents: the Profile's Agents, Groups and directory with their
// files, and the Group structure an update check reads. The Agents domain's Distribution
// implements it.
class AgentDefinitionOwner : public AgentDefinitionInstaller {
 public:
  // Makes ready what a capture of the Profile reads through (its Agents owner, built and
  // started on first use). Called before the capture's exclusive snapshot is taken: starting
  // the owner runs mutations, which would wait for that very snapshot.
  virtual base::Error PrepareProfileCapture(const ID& profile_id) const { return {}; }
  virtual base::Result<package::AgentDefinitions> CaptureProfileDefinition(const ID& profile_id) const = 0;
  virtual base::Result<package::ProfileStructure> ReadProfileStructure(const Scope& scope) const = 0;
  // Makes the Agents an update installed or changed (`ids`, sorted) ready to run, inside the
  // update's exclusive snapshot of `scope` (already at the new version).
  virtual base::Error PrepareUpdatedAgents(const Scope& scope, const std::vector<std::string>& ids) const = 0;
};

// Everything Profile packages need of the Skills: capture for publishing (the ids of the Agents
// the same capture took, so that no Skill names an Agent left outside), the description of a
// packaged SKILL.md for review pages, the install of a pulled package, and the Skill state an
// update check reads and an update writes. The Skills domain's Distribution implements it.
class SkillDefinitionOwner : public SkillDefinitionInstaller {
 public:
  // As AgentDefinitionOwner::PrepareProfileCapture, for the Profile's Skills manager.
  virtual base::Error PrepareProfileCapture(const std::string& profile_id) { return {}; }
  virtual base::Result<package::SkillDefinitions> CaptureProfileDefinition(
      const std::string& profile_id, const std::vector<std::string>& agent_ids) = 0;
  virtual base::Result<std::string> DescribeProfileSkill(std::string_view skill_md) = 0;
  // The state files an update writes: paths relative to the target root, each mode 0600.
  virtual base::Result<std::vector<package::DefinitionFile>> EncodeProfileSkillState(const package::SkillState& state,
                                                                                     const Scope& target) = 0;
  virtual base::Result<package::SkillState> ReadProfileSkillState(const Scope& scope) = 0;
};

// A downloaded and verified Published Profile version.
struct PulledVersion {
  std::string published_profile_id;
  int64_t version = 0;
  package::Package package;
  std::string archive;                            // the archive bytes the package was decoded from
  platform::accountapi::PublishedVersion record;  // as the service described it
};

// Keeps pulled versions for later update checks (Profile distribution implements it).
class PulledVersionCache {
 public:
  virtual ~PulledVersionCache() = default;
  // Under the new Profile `profile_id`.
  virtual base::Error Store(const ID& profile_id, const PulledVersion& version) = 0;
};

// What the user chose for the new Profile.
struct PullRequest {
  std::string published_profile_id;
  int64_t version = 0;
  std::string id;
  std::string name;
  std::string emoji;
  std::string color;
  // "published" (the package's own image), "uploaded" (`upload`) or "none".
  std::string image_choice;
  const platform::imageasset::Prepared* upload = nullptr;  // may be null
};

// Writes the package's Agents, Skills, Profile-level files and links into `stage`, in that
// order; a done context stops it between those phases.
base::Error InstallPackageContents(const base::Context& ctx, const std::string& final_root,
                                   AgentDefinitionInstaller& agents, SkillDefinitionInstaller& skills,
                                   const Scope& stage, const package::Package& pkg);

}  // namespace domain::profiles
