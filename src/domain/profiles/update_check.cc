// Checking a linked Profile for a newer published version, planning its update, and gathering
// the three sides of an update: both versions (from the verified version cache, downloaded
// again on any damage), and the local side read under the Profile's exclusive snapshot.

#include <algorithm>

#include "base/format.h"
#include "base/log.h"
#include "domain/profiles/internal.h"
#include "domain/profiles/owner.h"
#include "domain/profiles/public/package/install.h"
#include "domain/profiles/update_plans.h"
#include "platform/formerrors/form_errors.h"

namespace domain::profiles {
namespace {

// Compares the version a linked Profile is based on with one the server publishes, either to
// describe the difference or to store a plan for applying it. CheckUpdate and PrepareUpdate both
// resolve the Profile, take its distribution slot, resolve it again, ask the server for its
// current version and load two packages through LoadUpdatePackages. CheckUpdate compares just
// those packages and writes no plan; PrepareUpdate also reads the local state through
// ReadUpdateWork and stores digests of all three sides with the plan. MatchesPlan holds newly
// gathered work against those digests, so a plan stays usable only while base, target and local
// state are the same.
bool Linked(const Profile& p) { return !p.root_backed && !p.published_profile_id.empty() && p.base_version >= 1; }

// Rows the publisher added read with their description, or the fallback when they have none.
std::vector<DefinitionChange> DescribePullAdditions(const std::vector<DefinitionChange>& rows,
                                                    std::string_view fallback) {
  std::vector<DefinitionChange> out = rows;
  for (DefinitionChange& row : out) {
    if (row.status != "added") continue;
    // An added row without a description and the fallback "New Agent" ends with "New Agent" in
    // both fields; changed or removed rows pass through as they came.
    row.detail = row.description.empty() ? std::string(fallback) : row.description;
    row.description = row.detail;
  }
  return out;
}

}  // namespace

// Any failed cache read, a missing entry included, leads to a download, and the reason for the
// failure is dropped. An empty expected_digest means the caller has no digest from the server to
// compare with, as is the case for the base version.
base::Result<VerifiedVersion> Owner::LoadOrDownloadProfileVersion(const base::Context& ctx, const ID& profile_id,
                                                                  const Remote& remote,
                                                                  std::string_view published_profile_id,
                                                                  int64_t version, std::string_view expected_digest) {
  VersionCache cache(home_);
  base::Result<VerifiedVersion> cached = cache.Read(profile_id, published_profile_id, version, expected_digest);
  if (cached.ok()) return cached;
  VerifiedVersion download =
      TRY(DownloadProfileVersion(ctx, *remote.client, *remote.credential, published_profile_id, version));
  // Must come before the cache write, so that a download with another digest is refused without
  // leaving an entry behind.
  if (!expected_digest.empty() && download.version.content_digest != expected_digest) {
    return base::Error::New("profiles: downloaded Profile version digest does not match the server");
  }
  // A failed write costs no more than another download next time, so it is logged and the version
  // is still returned.
  if (base::Error err = cache.Write(profile_id, download)) {
    base::log::Printf("tarnwick: cache verified Profile version: {}", err.Message());
  }
  return download;
}

// The pair is base first, target second. Both halves have the same type, so callers that bind them
// in the wrong order would still compile.
base::Result<std::pair<VerifiedVersion, VerifiedVersion>> Owner::LoadUpdatePackages(
    const base::Context& ctx, const Remote& remote, const Scope& scope, std::string_view published_profile_id,
    int64_t base_version, int64_t target_version, std::string_view base_digest, std::string_view target_digest) {
  VerifiedVersion base = TRY(LoadOrDownloadProfileVersion(ctx, scope.profile.id, remote, published_profile_id,
                                                          base_version, base_digest));
  base.archive = std::string();  // cached already; only the decoded package is used from here on
  VerifiedVersion target = TRY(LoadOrDownloadProfileVersion(ctx, scope.profile.id, remote, published_profile_id,
                                                            target_version, target_digest));
  target.archive = std::string();
  return std::make_pair(std::move(base), std::move(target));
}

base::Result<UpdateWork> Owner::ReadUpdateWork(const base::Context& ctx, const Scope& scope, package::Package base,
                                               package::Package target) {
  // Held until the function returns, so the local files and definitions are read as one consistent
  // state.
  Snapshot hold = TRY(scope.AcquireSnapshot(ctx));
  return ReadUpdateWorkLocked(ctx, scope, std::move(base), std::move(target));
}

// Takes no snapshot itself: the caller must already hold the one for this scope, as ReadUpdateWork
// does.
base::Result<UpdateWork> Owner::ReadUpdateWorkLocked(const base::Context& ctx, const Scope& scope,
                                                     package::Package base, package::Package target) {
  AgentDefinitionOwner* agents = nullptr;
  SkillDefinitionOwner* skills = nullptr;
  {
    // mu_ guards just the copying of the two pointers; it is released before the slower reads of
    // the Profile start.
    base::ReaderLock lock(mu_);
    agents = agent_owner_;
    skills = skill_owner_;
  }
  if (agents == nullptr || skills == nullptr) {
    return base::Error::New("profiles: Profile update coordination is unavailable");
  }
  TRY(ctx.Err());
  // The paths come from both packages and must be collected before these are moved into
  // PlanProfileUpdate below.
  std::vector<std::string> paths = IncomingPaths(base, target);
  LocalUpdateState local = TRY(ReadLocalUpdateState(paths, *agents, *skills, scope));
  UpdateWork work = PlanProfileUpdate(std::move(base), std::move(target), std::move(local));
  // Checked again after the reads, so a context cancelled meanwhile gives an error and not a
  // finished result.
  TRY(ctx.Err());
  return work;
}

// An empty Error means the plan still holds. The changes are compared besides the three digests,
// so equal inputs that now plan to different rows also count as stale.
base::Error MatchesPlan(const UpdateWork& work, const StoredUpdatePlan& stored) {
  if (work.base.manifest.content_digest == stored.base_digest &&
      work.target.manifest.content_digest == stored.target_digest && Digest(work.local) == stored.local_digest &&
      Changes(work) == stored.plan.changes) {
    return {};
  }
  // The error carries two things: a form message to show to the user, and kErrUpdatePlanStale for
  // callers that test with base::Is.
  platform::formerrors::List list;
  list.Add("", std::string(kStalePlanMessage));
  return base::Join(list.Err(), kErrUpdatePlanStale);
}

base::Result<UpdateAvailability> Owner::CheckUpdate(const base::Context& ctx, const ID& profile_id) {
  Scope scope = TRY(Resolve(profile_id));
  DistributionSlot slot = TRY(scope.AcquireDistribution(ctx));
  // The Profile may have changed while this call waited for the slot, so the first result serves
  // just to acquire it.
  scope = TRY(Resolve(profile_id));
  Remote remote = TRY(DistributionDependencies(kPullKind));
  // Refers into scope, so scope must not be assigned again after this point.
  const Profile& p = scope.profile;
  if (!Linked(p)) return base::Error::New("profiles: Profile is not linked to a Published Profile");
  accountapi::PublishedVersion current =
      TRY(remote.client->InspectCurrent(ctx, *remote.credential, p.published_profile_id));
  TRY(ValidateInspectedVersion(p.published_profile_id, current));
  // A base of 5 against a server at 3 cannot be an update, and is reported as an invalid package.
  if (current.version < p.base_version) {
    return WrapSentinel(package::kErrInvalidPackage, "current Published Profile version predates the local base");
  }
  UpdateAvailability out;
  out.profile_id = p.id;
  out.profile_name = p.name;
  out.base_version = p.base_version;
  out.base_version_label = ProfileVersionLabel(p.base_version);
  out.target_version = current.version;
  out.target_version_label = ProfileVersionLabel(current.version);
  // Already at the current version: the names and labels are filled in, but no package is loaded.
  if (current.version == p.base_version) return out;

  // The inspection gives a digest for the current version alone, so the base is loaded with an
  // empty one.
  auto [base, target] = TRY(LoadUpdatePackages(ctx, remote, scope, p.published_profile_id, p.base_version,
                                               current.version, "", current.content_digest));
  package::PackageDefinitions definitions = package::DefinitionsFromPackage(target.package);
  std::map<std::string, std::string> base_descriptions = TRY(DescribePackagedSkills(base.package));
  std::map<std::string, std::string> target_descriptions = TRY(DescribePackagedSkills(target.package));
  for (package::SkillDefinition& s : definitions.skills.skills) {
    auto it = target_descriptions.find(s.id);
    s.description = it == target_descriptions.end() ? "" : it->second;
  }
  // Reuses the push preview with the target in the place of the content to push and the base as
  // what is already published. "added" therefore means new since the base version.
  PushPreview page = profiles::PreviewFromDefinitions(p.id, target.package, definitions.agents, definitions.skills);
  AddPushChanges(base_descriptions, page, p.base_version, base.package.manifest);

  out.available = true;
  out.changelog = target.version.changelog;
  out.agent_changes = DescribePullAdditions(page.agent_changes, "New Agent");
  out.group_changes = page.group_changes;
  out.skill_changes = DescribePullAdditions(page.skill_changes, "New Skill");
  out.inventory_changes = page.inventory_changes;
  out.change_summary = page.change_summary;
  out.summary = page.summary;
  // Built from the rows in out, not those in page, so that the review shows the descriptions and
  // fallbacks set above.
  out.change_review =
      NewProfileChangeReview(out.agent_changes, out.group_changes, out.skill_changes, page.inventory_changes, false);
  return out;
}

base::Result<UpdatePlan> Owner::PrepareUpdate(const base::Context& ctx, const ID& profile_id,
                                              int64_t target_version) {
  Scope scope = TRY(Resolve(profile_id));
  DistributionSlot slot = TRY(scope.AcquireDistribution(ctx));
  scope = TRY(Resolve(profile_id));
  Remote remote = TRY(DistributionDependencies(kPullKind));
  const Profile& p = scope.profile;
  // With a base of 1, targets 1 and 0 are refused here, before any request to the server.
  if (p.root_backed || p.published_profile_id.empty() || p.base_version >= target_version) {
    return base::Error::New("profiles: a newer linked Profile version is required");
  }
  accountapi::PublishedVersion current =
      TRY(remote.client->InspectCurrent(ctx, *remote.credential, p.published_profile_id));
  TRY(ValidateInspectedVersion(p.published_profile_id, current));
  if (current.version < target_version) {
    return WrapSentinel(package::kErrInvalidPackage, "selected Profile version is not available");
  }
  // With the server at version 3, a plan to 3 is checked against the inspected digest, while a
  // plan to 2 has none to check against.
  std::string expected = target_version == current.version ? current.content_digest : "";
  auto [base, target] = TRY(LoadUpdatePackages(ctx, remote, scope, p.published_profile_id, p.base_version,
                                               target_version, "", expected));
  // Both digests are copied out before the packages are moved into ReadUpdateWork.
  const std::string base_digest = base.package.manifest.content_digest;
  const std::string target_digest = target.package.manifest.content_digest;
  UpdateWork work = TRY(ReadUpdateWork(ctx, scope, std::move(base.package), std::move(target.package)));

  UpdatePlan plan;
  plan.id = TRY(NewUpdatePlanID());
  plan.profile_id = p.id;
  plan.profile_name = p.name;
  plan.published_profile_id = p.published_profile_id;
  plan.base_version = p.base_version;
  plan.base_version_label = ProfileVersionLabel(p.base_version);
  plan.target_version = target_version;
  plan.target_version_label = ProfileVersionLabel(target_version);
  plan.changelog = target.version.changelog;
  plan.changes = Changes(work);
  // Needs plan.changes, and must run before the copy into stored, so that the stored plan equals
  // the returned one.
  FinishUpdatePlan(plan);

  StoredUpdatePlan stored;
  stored.plan = plan;
  stored.base_digest = base_digest;
  stored.target_digest = target_digest;
  // Taken from the same work as the changes, so the digest describes exactly the local state they
  // were planned from.
  stored.local_digest = Digest(work.local);
  // When the write fails the caller gets the error and no plan, so a returned plan has been
  // stored.
  TRY(WriteUpdatePlan(home_, stored));
  return plan;
}

}  // namespace domain::profiles
