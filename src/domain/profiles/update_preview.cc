// Previews of a stored update plan: one change, or every conflict, each shown in three versions
// (Base, Local, Published) with both diffs and the metadata rows. Every request re-reads the
// plan, both versions and the local side, and refuses anything the plan no longer matches.

#include <algorithm>

#include "domain/profiles/owner.h"
#include "domain/profiles/update_plans.h"

namespace domain::profiles {

// Loads nothing itself: it works on the packages already in the given work, so a caller gets a
// preview that is as current as the work it passes in. The first path whose file preview fails
// ends the whole preview with that error.
base::Result<ProfileChangePreview> PreviewUpdateUnit(const UpdateWork& work, const UpdateUnit& unit) {
  const UpdateChange& change = unit.change;
  const package::Package local = View(work.local, work.target);
  // A unit with an original_id has a different id in the published version. With original_id "a"
  // and change.id "b", Base and Local are looked up under "a" and Published under "b"; an empty
  // original_id uses change.id for all three.
  const std::string& old_id = unit.original_id.empty() ? change.id : unit.original_id;
  std::vector<MetadataVersion> versions{{&work.base, old_id}, {&local, old_id}, {&work.target, change.id}};

  // For a file or link the id is itself the package path. The "directory" structure change has one
  // fixed path, and the other kinds take the paths collected in their unit.
  std::vector<std::string> paths;
  if (change.kind == "file" || change.kind == "link") {
    paths = {change.id};
  } else if (change.kind == "structure" && change.id == "directory") {
    paths = {"groups/order.json"};
  } else {
    paths = unit.paths;
  }

  ProfileChangePreview out;
  out.title = change.name;
  out.kind = change.kind;
  out.context = "update";
  out.detail = change.detail;
  for (const std::string& path : paths) {
    // A path absent from all three versions has nothing to show. One that exists in a single
    // version is still previewed, as an addition or a removal.
    if (PackageFileContent(path, work.base) == nullptr && PackageFileContent(path, local) == nullptr &&
        PackageFileContent(path, work.target) == nullptr) {
      continue;
    }
    out.files.push_back(TRY(NewProfileFilePreview(path, work.base, local, &work.target)));
  }
  // Gets the full path list, including paths skipped above for having no content.
  out.metadata = ProfileChangeMetadata(change.kind, paths, versions);
  if (change.kind == "file" || change.kind == "link") {
    // Both flags are gathered over the three versions. If Base holds a link and Published a file,
    // both end up true and the detail is replaced; if only one type occurs, the change keeps its
    // own detail.
    bool link = false;
    bool file = false;
    for (const package::Package* pkg : {&work.base, &local, &work.target}) {
      std::string kind = package::PackageEntryAt(change.id, *pkg).kind;
      link = link || kind == "link";
      file = file || kind == "file";
    }
    if (link && file) out.detail = "Entry type changed.";
  }
  return out;
}

base::Result<UpdateWork> Owner::CurrentUpdateWork(const base::Context& ctx, const ID& profile_id,
                                                  std::string_view plan_id) {
  Scope scope = TRY(Resolve(profile_id));
  DistributionSlot slot = TRY(scope.AcquireDistribution(ctx));
  // Waiting for the slot can take time, so the Profile is resolved again once it is held. The
  // checks below would otherwise compare the plan with metadata from before the wait.
  scope = TRY(Resolve(profile_id));
  Remote remote = TRY(DistributionDependencies(kPullKind));
  StoredUpdatePlan stored = TRY(ReadUpdatePlan(home_, profile_id));
  const UpdatePlan& plan = stored.plan;
  // The plan id and the Profile's base are compared first, so a superseded plan fails before any
  // version is loaded.
  if (plan.id != plan_id) return base::Error::New("profiles: Profile update preview does not match the current plan");
  if (scope.profile.published_profile_id != plan.published_profile_id ||
      scope.profile.base_version != plan.base_version) {
    return base::Error::New("profiles: Profile base changed after update planning");
  }
  auto [base, target] = TRY(LoadUpdatePackages(ctx, remote, scope, plan.published_profile_id, plan.base_version,
                                               plan.target_version, stored.base_digest, stored.target_digest));
  UpdateWork work = TRY(ReadUpdateWork(ctx, scope, std::move(base.package), std::move(target.package)));
  // Has to come last, since it compares the freshly planned work with the stored record.
  TRY(MatchesPlan(work, stored));
  return work;
}

base::Result<ProfileChangePreview> Owner::PreviewUpdateChange(const base::Context& ctx,
                                                              const PreviewUpdateChangeInput& input) {
  UpdateWork work = TRY(CurrentUpdateWork(ctx, input.profile_id, input.plan_id));
  // Planned units take precedence; only a file that matches none of them is looked up among the
  // incoming paths.
  for (const UpdateUnit& unit : work.units) {
    if (unit.change.kind == input.kind && unit.change.id == input.id) return PreviewUpdateUnit(work, unit);
  }
  if (input.kind == "file") {
    std::vector<std::string> incoming = IncomingPaths(work.base, work.target);
    // The binary search relies on the incoming paths being sorted.
    if (std::binary_search(incoming.begin(), incoming.end(), input.id)) {
      // A stand-alone unit for an incoming file: original_id stays empty, so one id serves all
      // versions, and kind "file" means its empty paths are never used.
      UpdateUnit single;
      single.change.kind = "file";
      single.change.id = input.id;
      single.change.name = input.id;
      return PreviewUpdateUnit(work, single);
    }
  }
  return base::Error::New("profiles: requested change is not part of this update");
}

base::Result<std::vector<UpdateConflictPreview>> Owner::PreviewUpdateConflicts(const base::Context& ctx,
                                                                               const ID& profile_id,
                                                                               std::string_view plan_id) {
  // The work is read once for all conflicts, so every preview in the list describes the same
  // state.
  UpdateWork work = TRY(CurrentUpdateWork(ctx, profile_id, plan_id));
  std::vector<UpdateConflictPreview> out;
  for (const UpdateUnit& unit : work.units) {
    if (unit.change.classification != kConflict) continue;
    out.push_back(UpdateConflictPreview{unit.change, TRY(PreviewUpdateUnit(work, unit))});
  }
  return out;
}

}  // namespace domain::profiles
