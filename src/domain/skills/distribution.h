#pragma once
// The Skills between Profiles: copies of one Skill or a selection into another Profile, and
// Skills in Profile packages (the SkillDefinitionOwner the Profiles owner calls). It keeps
// nothing but the resolver: every call finds the Profiles' Managers again, and no call holds
// two Profiles at once (a copy's capture ends before its install begins), so two copies in
// opposite directions never wait for each other.
//
//   skills::Distribution d(&runtime_set);
//   base::Partial<CopyResult> copied = d.Copy(ctx, {"work", "tarvo-notes", "home", "Notes", "", {true}});

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "domain/profiles/public/install.h"
#include "domain/profiles/public/package/definitions.h"
#include "domain/skills/manager.h"
#include "domain/skills/records.h"

namespace domain::skills {

// Finds the Skills Manager of a Profile (the composition root's Profile runtime set, which
// builds the runtime on first use).
class ProfileManagerResolver {
 public:
  virtual ~ProfileManagerResolver() = default;
  virtual base::Result<std::shared_ptr<Manager>> ResolveSkills(const std::string& profile_id) = 0;
};

class Distribution final : public profiles::SkillDefinitionOwner {
 public:
  // `managers` may be null (every call that needs a Profile's Manager then fails with "skills:
  // Profile manager resolver is unavailable") and outlives the Distribution.
  explicit Distribution(ProfileManagerResolver* managers) : managers_(managers) {}

  // --- copies ---
  // The copy is a new Skill of the destination with the request's name, Group and access
  // (Agent ids are never translated). Nothing comes back unless the copy is in place; then a
  // failed link reconcile comes with it as a ReconcileAfterMutationError. Refusals of the
  // name, Group and access carry a form-error List.
  base::Partial<CopyResult> Copy(const base::Context& ctx, const CopyRequest& req) const;
  // The same, the source capture running as Agent `agent_id`'s accepted work (the install is
  // an ordinary change of the destination).
  base::Partial<CopyResult> CopyFromAcceptedWork(const base::Context& ctx, std::string_view agent_id,
                                                 const CopyRequest& req) const;
  // Every selected Skill, under its display name and Group, with one access for all; a new
  // Group folder also gets its source display name. `applied` holds what was copied, also
  // when an error comes back ("skills: bulk copy stopped after applying changes to %d of %d
  // Skills; ...").
  base::Error BulkCopy(const base::Context& ctx, const std::string& source_profile_id,
                       const std::vector<std::string>& ids, const std::string& destination_profile_id,
                       const std::optional<Assignment>& assignment, BulkResult& applied) const;

  // --- Profile packages ---
  // Every Skill of the Profile (refused whole for a broken, ambiguous or linked Skill, or an
  // assignment naming an Agent outside `agent_ids`), with its files, Group names and order.
  base::Result<profiles::package::SkillDefinitions> CaptureProfileDefinition(
      const std::string& profile_id, const std::vector<std::string>& agent_ids) override;
  // Resolves the Profile's manager, so that a capture under the Profile's snapshot never builds it.
  base::Error PrepareProfileCapture(const std::string& profile_id) override;
  base::Result<std::string> DescribeProfileSkill(std::string_view skill_md) override;
  // Writes the package's Skills, assignments, order and Group names into the stage, and links
  // the staged Agents to where the Skills will be once the stage is renamed (`final_root`).
  base::Error InstallProfileDefinition(const base::Context& ctx,
                                       const profiles::SkillDefinitionInstall& install) override;
  base::Result<std::vector<profiles::package::DefinitionFile>> EncodeProfileSkillState(
      const profiles::package::SkillState& state, const profiles::Scope& target) override;
  base::Result<profiles::package::SkillState> ReadProfileSkillState(const profiles::Scope& scope) override;

 private:
  base::Partial<CopyResult> CopyIn(const base::Context& ctx, std::string_view agent_id, const CopyRequest& req) const;
  base::Result<std::shared_ptr<Manager>> Resolve(const std::string& profile_id) const;

  ProfileManagerResolver* const managers_;
};

}  // namespace domain::skills
