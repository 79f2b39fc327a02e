#pragma once
// The Profiles Owner: the one registry and writer of all Profiles. The default Profile is the
// home itself; every other Profile is the folder profiles/<id> under the home. The Owner lists
// and resolves Profiles (reading every profile.json again each time: no cache, so other
// writers are seen at once), answers each window's navigation, creates, edits and removes
// Profiles, locates their images, and keeps the collaborators the composition root installs
// after start-up.
//
// Locks, outermost first: the runtime host's lock (app), a Profile mutation or snapshot, the
// registry lock `mu_`, each gate's own lock. The registry lock is never held while a
// collaborator runs.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/callback.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/result.h"
#include "base/sync.h"
#include "domain/profiles/public/gate.h"
#include "domain/profiles/public/interfaces.h"
#include "domain/profiles/public/profile.h"
#include "platform/accountapi/client.h"
#include "platform/imageasset/imageasset.h"

namespace domain::profiles {

namespace package {
struct Package;
}
class AgentDefinitionInstaller;
class AgentDefinitionOwner;
class SkillDefinitionInstaller;
class SkillDefinitionOwner;
class RemoteClient;
struct DistributionAvailability;
struct PackageSnapshot;
struct PendingPublish;
struct PushInput;
struct PushPreparation;
struct PushPreview;
struct PreviewPushChangeInput;
struct ProfileChangePreview;
struct PullInput;
struct ResetPublishedProfileLinkInput;
class PulledVersionCache;
struct PulledVersion;
struct PullRequest;
struct UpdateAvailability;
struct UpdatePlan;
struct UpdateWork;
struct PreviewUpdateChangeInput;
struct UpdateConflictPreview;
struct ApplyUpdateInput;
struct CancelUpdateInput;
struct UpdateProgress;
struct StoredUpdatePlan;
using UpdateProgressObserver = std::function<void(const UpdateProgress&)>;
struct VerifiedVersion;

// Takes down what runs for a Profile around its removal (the per-Profile runtime set).
using RemovalFinish = base::OnceCallback<void(bool committed)>;
class ProfileRemovalCoordinator {
 public:
  virtual ~ProfileRemovalCoordinator() = default;
  virtual base::Error CompleteProfileRemoval(const ID& profile_id) = 0;
  // Stops the Profile's Services; the finish action lifts their refusal unless committed.
  virtual base::Result<RemovalFinish> PrepareProfileRemoval(const ID& profile_id) = 0;
};

// Takes a Profile's runtime down and back up around an update install (the runtime set).
using ProfileResume = base::OnceCallback<base::Error(const MutationToken& token)>;
class ProfileUpdateLifecycle {
 public:
  virtual ~ProfileUpdateLifecycle() = default;
  virtual base::Error RecoverProfile(const ID& profile_id) = 0;
  virtual base::Result<ProfileResume> SuspendProfile(const ID& profile_id) = 0;
};

// What one window shows.
struct Navigation {
  Scope selected_profile;
  std::string selected_agent_id;
};

struct Onboarding {
  ID profile_id;
  std::string name;
};

// Create and edit input (edit ignores the ID).
struct CreateInput {
  ID id;
  std::string name;
  std::string image;  // empty, a data URL, the Profile's own image URL, or another reference
  std::string emoji;
  std::string color;
};
TW_JSON_FIELDS(CreateInput, base::json::Field("id", &CreateInput::id), base::json::Field("name", &CreateInput::name),
               base::json::OmitEmpty("image", &CreateInput::image), base::json::OmitEmpty("emoji", &CreateInput::emoji),
               base::json::Field("color", &CreateInput::color))

struct IDValidation {
  bool valid = false;
  bool available = false;
  std::string reason;
};
TW_JSON_FIELDS(IDValidation, base::json::Field("valid", &IDValidation::valid),
               base::json::Field("available", &IDValidation::available),
               base::json::OmitEmpty("reason", &IDValidation::reason))

struct RemoveInput {
  ID profile_id;
  std::string confirmation_name;
};

// What removal deletes and keeps, and whether it may start now.
struct RemovalImpact {
  ID profile_id;
  std::string name;
  int64_t agent_count = 0;
  int64_t group_count = 0;
  int64_t skill_count = 0;
  int64_t task_count = 0;
  int64_t profile_state_files = 0;
  int64_t shared_context_bytes = 0;
  int64_t output_files = 0;      // kept
  int64_t output_bytes = 0;      // kept
  int64_t other_root_items = 0;  // kept
  bool deletion_allowed = false;
  std::string blocker_reason;
};
TW_JSON_FIELDS(RemovalImpact, base::json::Field("profileId", &RemovalImpact::profile_id),
               base::json::Field("name", &RemovalImpact::name),
               base::json::Field("agentCount", &RemovalImpact::agent_count),
               base::json::Field("groupCount", &RemovalImpact::group_count),
               base::json::Field("skillCount", &RemovalImpact::skill_count),
               base::json::Field("taskCount", &RemovalImpact::task_count),
               base::json::Field("profileStateFiles", &RemovalImpact::profile_state_files),
               base::json::Field("sharedContextBytes", &RemovalImpact::shared_context_bytes),
               base::json::Field("outputFiles", &RemovalImpact::output_files),
               base::json::Field("outputBytes", &RemovalImpact::output_bytes),
               base::json::Field("otherRootItems", &RemovalImpact::other_root_items),
               base::json::Field("deletionAllowed", &RemovalImpact::deletion_allowed),
               base::json::OmitEmpty("blockerReason", &RemovalImpact::blocker_reason))

struct ImageFile {
  std::string path;
  std::string content_type;
};

class Owner {
 public:
  // Opens the registry on `home` (absolute): makes the home, profiles/ and state/, the default
  // Profile's profile.json when missing, removes stages of interrupted creations, reads the
  // navigation state, and makes sure the default Profile's main Agent exists when the home
  // already held Profile content and `agents` is given. `agents` (may be null) must outlive
  // the Owner.
  static base::Result<std::unique_ptr<Owner>> Open(std::string_view home, AgentScaffolder* agents);

  Owner(const Owner&) = delete;
  Owner& operator=(const Owner&) = delete;

  // Each replaces the collaborator (null removes it); it must outlive its use.
  void ConfigureNavigation(AgentNavigation* agents) EXCLUDES(mu_);
  void ConfigureRemoval(ProfileRemovalCoordinator* removal) EXCLUDES(mu_);
  void ConfigureUpdateLifecycle(ProfileUpdateLifecycle* lifecycle) EXCLUDES(mu_);
  void ConfigureDefinitionInstall(AgentDefinitionInstaller* agents, SkillDefinitionInstaller* skills) EXCLUDES(mu_);
  void ConfigureVersionCache(PulledVersionCache* cache) EXCLUDES(mu_);
  // The account service (null: no distribution) and what its requests are signed with (null:
  // nothing).
  void ConfigureDistribution(RemoteClient* remote, const platform::accountapi::RequestCredential* credential)
      EXCLUDES(mu_);
  // The owners whose definitions a publish captures.
  void ConfigureContent(AgentDefinitionOwner* agents, SkillDefinitionOwner* skills) EXCLUDES(mu_);

  const std::string& home() const { return home_; }

  // Every Profile: the default one first, then healthy before broken, by name, then by ID.
  // Deleted Profiles, links, plain files and invalid folder names are left out. A damaged
  // default profile.json fails it; a damaged one elsewhere is a broken entry.
  base::Result<std::vector<Profile>> List() EXCLUDES(mu_);
  // kErrProfileNotFound (as "...: ID") for an unknown, broken or deleted Profile.
  base::Result<Scope> Resolve(const ID& id) EXCLUDES(mu_);
  // As Resolve; kErrRootBackedNotRemovable for the default Profile.
  base::Result<Scope> ResolveRemovable(const ID& id) EXCLUDES(mu_);

  // Navigation: the window's selection checked against what exists, with fallbacks to the
  // default Profile and to an Agent that can be selected. Nothing is stored.
  base::Result<Navigation> NavigationFor(const ID& profile_id, const std::string& agent_id) EXCLUDES(mu_);
  base::Result<Navigation> StoredNavigation() EXCLUDES(mu_);
  base::Result<Scope> Selected() EXCLUDES(mu_);
  base::Result<Scope> Select(const ID& profile_id) EXCLUDES(mu_);
  base::Result<Navigation> SelectAgent(const ID& profile_id, const std::string& agent_id) EXCLUDES(mu_);
  // The Profile's pending greeting, if any.
  base::Result<std::optional<Onboarding>> PendingOnboarding(const ID& profile_id) EXCLUDES(mu_);
  base::Error CompleteOnboarding(const ID& profile_id) EXCLUDES(mu_);

  // Creation and editing. Form checks fail with one error holding the form-error List and the
  // sentinels (kErrInvalidProfile, kErrIDUnavailable).
  base::Result<IDValidation> ValidateID(std::string_view id) EXCLUDES(mu_);
  base::Result<ID> SuggestID(std::string_view name) EXCLUDES(mu_);
  base::Result<Scope> Create(const CreateInput& input) EXCLUDES(mu_);
  // As Create, with `image` (a finished upload) as the Profile image.
  base::Result<Scope> CreatePrepared(const platform::imageasset::Prepared& image, const CreateInput& input)
      EXCLUDES(mu_);
  base::Result<Scope> Update(const ID& id, const CreateInput& input) EXCLUDES(mu_);
  base::Result<Scope> UpdatePrepared(const ID& id, const platform::imageasset::Prepared& image,
                                     const CreateInput& input) EXCLUDES(mu_);

  // The current image file of a Profile, for the image route. kErrInvalidImageReference,
  // Resolve's errors, kErrImageNotCurrent.
  base::Result<ImageFile> ImageAsset(const ID& profile_id, std::string_view file_name) EXCLUDES(mu_);

  // Removal in two steps: what it would do, then the removal itself with the name typed as
  // confirmation.
  base::Result<RemovalImpact> ImpactOfRemoval(const ID& profile_id) EXCLUDES(mu_);
  base::Error Remove(const RemoveInput& input) EXCLUDES(mu_);

  // Installs a pulled package as a new Profile (install.h); the new Profile is not selected.
  base::Result<Scope> InstallPackage(const base::Context& ctx, const PulledVersion& download,
                                     const PullRequest& request) EXCLUDES(mu_);

  // Distribution (distribution.h): publishing, its recovery, the link reset and pulling.
  DistributionAvailability Availability() EXCLUDES(mu_);
  // The published link written after a first publish (version 1), and the base moved after a
  // further one; both succeed again, without writing, when the link already holds the values.
  base::Error LinkPublished(const ID& profile_id, std::string_view published_profile_id, int64_t version) EXCLUDES(mu_);
  base::Error AdvancePublishedVersion(const ID& profile_id, std::string_view published_profile_id,
                                      int64_t reviewed_version, int64_t new_version) EXCLUDES(mu_);
  base::Result<PackageSnapshot> BuildPackageSnapshot(const base::Context& ctx, const ID& profile_id,
                                                     const std::vector<std::string>& selection) EXCLUDES(mu_);
  base::Result<PushPreview> PreparePushWithSelection(const base::Context& ctx, const ID& profile_id,
                                                     const std::vector<std::string>& selection) EXCLUDES(mu_);
  base::Result<PushPreparation> PreparePushReview(const base::Context& ctx, const ID& profile_id,
                                                  const std::vector<std::string>& selection) EXCLUDES(mu_);
  // One inventory row of a fresh review, the current published file beside the new one.
  base::Result<ProfileChangePreview> PreviewPushChange(const base::Context& ctx, const PreviewPushChangeInput& input)
      EXCLUDES(mu_);
  // Skill ID to the description of each Skill the package holds.
  base::Result<std::map<std::string, std::string>> DescribePackagedSkills(const package::Package& pkg) EXCLUDES(mu_);
  base::Result<platform::accountapi::PublishReceipt> Push(const base::Context& ctx, const PushInput& input)
      EXCLUDES(mu_);
  // Finishes every pending publish found at start: those with a receipt first (no connection
  // needed), then the others through the account service.
  base::Error RecoverPendingPublishes(const base::Context& ctx) EXCLUDES(mu_, publish_recovery_mu_);
  base::Result<Scope> ResetPublishedProfileLink(const base::Context& ctx, const ResetPublishedProfileLinkInput& input)
      EXCLUDES(mu_);
  base::Result<platform::accountapi::PublishedCatalogPage> PublishedCatalog(const base::Context& ctx,
                                                                            std::string_view cursor) EXCLUDES(mu_);
  base::Result<Scope> Pull(const base::Context& ctx, const PullInput& input) EXCLUDES(mu_);

  // Updates of a linked Profile (update_plans.h): whether a newer version is available and what
  // it changes; the plan to one version, stored as the Profile's one plan; the stored plan by
  // its ID; and previews of the plan's changes, each refused once the plan no longer fits.
  base::Result<UpdateAvailability> CheckUpdate(const base::Context& ctx, const ID& profile_id) EXCLUDES(mu_);
  base::Result<UpdatePlan> PrepareUpdate(const base::Context& ctx, const ID& profile_id, int64_t target_version)
      EXCLUDES(mu_);
  base::Result<UpdatePlan> GetUpdatePlan(const ID& profile_id, std::string_view plan_id) EXCLUDES(mu_);
  base::Result<ProfileChangePreview> PreviewUpdateChange(const base::Context& ctx,
                                                         const PreviewUpdateChangeInput& input) EXCLUDES(mu_);
  base::Result<std::vector<UpdateConflictPreview>> PreviewUpdateConflicts(const base::Context& ctx,
                                                                          const ID& profile_id,
                                                                          std::string_view plan_id) EXCLUDES(mu_);
  // Installs the stored plan with one choice per conflict, under the exclusive snapshot and
  // with the Profile's runtime suspended; journaled so that a failure or a crash leaves the old
  // or the new tree. Returns the Profile resolved anew. One update per Profile at a time.
  base::Result<Scope> ApplyUpdate(const base::Context& ctx, const ApplyUpdateInput& input,
                                  std::vector<UpdateProgressObserver> observers = {}) EXCLUDES(mu_);
  // Cancels the running update of that plan until it starts installing; returns once the
  // update has let go of everything.
  base::Error CancelUpdate(const base::Context& ctx, const CancelUpdateInput& input) EXCLUDES(mu_);

 private:
  struct NavigationState;
  struct Remote {
    RemoteClient* client = nullptr;
    const platform::accountapi::RequestCredential* credential = nullptr;
  };
  base::Result<Remote> DistributionDependencies(std::string_view kind) EXCLUDES(mu_);
  base::Result<PackageSnapshot> PreparePushSnapshot(const base::Context& ctx, const ID& profile_id,
                                                    const std::vector<std::string>& selection,
                                                    package::Package* current) EXCLUDES(mu_);
  base::Result<platform::accountapi::PublishReceipt> FinishPendingPublish(const base::Context& ctx,
                                                                          const Remote* remote, const Scope& scope,
                                                                          PendingPublish& record) EXCLUDES(mu_);

  // The update's sides: a version from the cache or, on any miss, downloaded and cached; the
  // local side read and planned under the exclusive snapshot (the Locked form for a holder).
  base::Result<VerifiedVersion> LoadOrDownloadProfileVersion(const base::Context& ctx, const ID& profile_id,
                                                             const Remote& remote,
                                                             std::string_view published_profile_id, int64_t version,
                                                             std::string_view expected_digest) EXCLUDES(mu_);
  base::Result<std::pair<VerifiedVersion, VerifiedVersion>> LoadUpdatePackages(
      const base::Context& ctx, const Remote& remote, const Scope& scope, std::string_view published_profile_id,
      int64_t base_version, int64_t target_version, std::string_view base_digest, std::string_view target_digest)
      EXCLUDES(mu_);
  // The packages move into the work: a version at the package limit is held once, not twice.
  base::Result<UpdateWork> ReadUpdateWork(const base::Context& ctx, const Scope& scope, package::Package base,
                                          package::Package target) EXCLUDES(mu_);
  base::Result<UpdateWork> ReadUpdateWorkLocked(const base::Context& ctx, const Scope& scope, package::Package base,
                                                package::Package target) EXCLUDES(mu_);
  // The stored plan's work read again from the present, under the distribution slot.
  base::Result<UpdateWork> CurrentUpdateWork(const base::Context& ctx, const ID& profile_id, std::string_view plan_id)
      EXCLUDES(mu_);

  // The running update of each Profile (update_apply.cc).
  struct UpdateOperation;
  struct JournaledUpdate;
  base::Result<std::shared_ptr<UpdateOperation>> BeginProfileUpdate(const base::Context& ctx, const ID& profile_id,
                                                                    std::string_view plan_id,
                                                                    std::vector<UpdateProgressObserver> observers)
      EXCLUDES(update_operations_mu_);
  bool ReportUpdateProgress(const std::shared_ptr<UpdateOperation>& op, std::string_view phase)
      EXCLUDES(update_operations_mu_);
  void ReleaseProfileUpdate(const std::shared_ptr<UpdateOperation>& op) EXCLUDES(update_operations_mu_);
  base::Result<Scope> ApplyRegisteredUpdate(const std::shared_ptr<UpdateOperation>& op, const ApplyUpdateInput& input)
      EXCLUDES(mu_, update_operations_mu_);
  base::Result<JournaledUpdate> JournalUpdate(const ApplyUpdateInput& input, const Scope& scope,
                                              const StoredUpdatePlan& stored, const VerifiedVersion& base,
                                              const VerifiedVersion& target, SkillDefinitionOwner& skills)
      EXCLUDES(mu_);

  Owner(std::string home, AgentScaffolder* agents);

  base::Result<std::vector<Profile>> DiscoverLocked() REQUIRES(mu_);
  base::Result<Scope> ResolveLocked(const ID& id) REQUIRES(mu_);
  std::shared_ptr<OperationGate> GateLocked(const ID& id) REQUIRES(mu_);
  std::string RootOf(const Profile& profile) const;
  std::string MetadataPath(const Profile& profile) const;

  base::Result<NavigationState> NavigationLocked() REQUIRES(mu_);
  base::Result<Scope> SelectedScopeLocked(const ID& selected) REQUIRES(mu_);
  base::Result<Navigation> ResolveAgentNavigation(std::string agent_id, Scope scope) EXCLUDES(mu_);
  AgentNavigation* NavigationAgents() EXCLUDES(mu_);

  base::Result<bool> IDAvailableLocked(const ID& id) REQUIRES(mu_);
  base::Result<IDValidation> ValidateIDLocked(std::string_view id) REQUIRES(mu_);
  base::Result<Scope> CreateWith(const platform::imageasset::Prepared* upload, const CreateInput& input) EXCLUDES(mu_);
  base::Result<Scope> UpdateWith(const ID& id, const platform::imageasset::Prepared* upload, const CreateInput& input)
      EXCLUDES(mu_);
  base::Result<RemovalImpact> InspectRemoval(const Scope& scope);
  base::Error CleanReservedStages();
  base::Error RecoverPendingProfileUpdates();

  const std::string home_;
  AgentScaffolder* const agents_;
  const std::string navigation_at_;
  base::RWMutex mu_;
  std::map<ID, std::shared_ptr<OperationGate>, std::less<>> gates_ GUARDED_BY(mu_);
  // IDs held by package installs in progress.
  std::set<ID, std::less<>> reserved_ GUARDED_BY(mu_);
  AgentNavigation* navigation_agents_ GUARDED_BY(mu_) = nullptr;
  ProfileRemovalCoordinator* removal_ GUARDED_BY(mu_) = nullptr;
  ProfileUpdateLifecycle* update_lifecycle_ GUARDED_BY(mu_) = nullptr;
  AgentDefinitionInstaller* agent_installer_ GUARDED_BY(mu_) = nullptr;
  SkillDefinitionInstaller* skill_installer_ GUARDED_BY(mu_) = nullptr;
  PulledVersionCache* version_cache_ GUARDED_BY(mu_) = nullptr;
  RemoteClient* remote_ GUARDED_BY(mu_) = nullptr;
  const platform::accountapi::RequestCredential* credential_ GUARDED_BY(mu_) = nullptr;
  AgentDefinitionOwner* agent_owner_ GUARDED_BY(mu_) = nullptr;
  SkillDefinitionOwner* skill_owner_ GUARDED_BY(mu_) = nullptr;
  // Recovery runs never overlap.
  base::Mutex publish_recovery_mu_;
  // Guards the registry of running updates and each one's progress; never held while an
  // observer or anything outside the registry runs.
  base::Mutex update_operations_mu_;
  std::map<ID, std::shared_ptr<UpdateOperation>, std::less<>> update_operations_ GUARDED_BY(update_operations_mu_);
};

// The error with its form message bound to a field, for the sentinels a user can act on
// (taken ID, name changed before removal, busy, default Profile, gone). Errors that already
// hold a form-error List, and all others, are returned as they are.
base::Error ExplainProfileError(base::Error err);

// The lower-cased display name reduced to a-z, 0-9 and single inner hyphens, at most 32
// characters; possibly empty.
std::string ProfileIDSlug(std::string_view name);

// The reference to keep for an image text: the Profile's own image URL becomes the bare file
// name; anything else stays as it is.
std::string ProfileImageReference(std::string_view profile_id, std::string_view image);

}  // namespace domain::profiles
