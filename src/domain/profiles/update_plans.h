#pragma once
// The Owner's side of Profile updates before anything is installed: whether a newer published
// version is available and what it changes, the one stored plan of each Profile (its file under
// HOME/state/profile-updates, with the digests that bind it to the versions and the local
// content it was made from), and the three-version previews of the plan's changes.
//
// A stored plan is never trusted as it lies: every preview (and later the apply) loads both
// versions again against the stored digests, reads the local side again, plans again and
// compares (`MatchesPlan`); any difference is the stale-plan error, so a page never shows a
// preview of content that is no longer there.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/result.h"
#include "domain/profiles/distribution.h"
#include "domain/profiles/review.h"
#include "domain/profiles/update.h"
#include "domain/profiles/update_journal.h"

namespace domain::profiles {

inline constexpr base::Sentinel kErrUpdatePlanStale{"profiles: Profile update plan is stale"};
inline constexpr base::Sentinel kErrUpdatePlanUnavailable{"profiles: Profile update plan is no longer available"};
inline constexpr base::Sentinel kErrUpdatePlanInvalid{"profiles: Profile update plan is invalid"};
inline constexpr base::Sentinel kErrUpdatePlanNotCurrent{"profiles: Profile update plan is no longer current"};
inline constexpr std::string_view kStalePlanMessage =
    "This Profile changed after the update was prepared. Close this window and check for the update again.";
inline constexpr int64_t kUpdatePlanFormat = 2;

// Whether a newer published version exists, and what it changes against the base version.
struct UpdateAvailability {
  ID profile_id;
  std::string profile_name;
  bool available = false;
  int64_t base_version = 0;
  std::string base_version_label;
  int64_t target_version = 0;
  std::string target_version_label;
  std::string changelog;
  std::vector<DefinitionChange> agent_changes;
  std::vector<DefinitionChange> group_changes;
  std::vector<DefinitionChange> skill_changes;
  std::optional<std::vector<InventoryChange>> inventory_changes;  // null when nothing is available
  ProfileChangeReview change_review;
  ChangeSummary change_summary;
  package::PackageSummary summary;
};
TW_JSON_FIELDS(UpdateAvailability, base::json::Field("profileId", &UpdateAvailability::profile_id),
               base::json::Field("profileName", &UpdateAvailability::profile_name),
               base::json::Field("available", &UpdateAvailability::available),
               base::json::Field("baseVersion", &UpdateAvailability::base_version),
               base::json::Field("baseVersionLabel", &UpdateAvailability::base_version_label),
               base::json::Field("targetVersion", &UpdateAvailability::target_version),
               base::json::Field("targetVersionLabel", &UpdateAvailability::target_version_label),
               base::json::Field("changelog", &UpdateAvailability::changelog),
               base::json::Field("agentChanges", &UpdateAvailability::agent_changes),
               base::json::Field("groupChanges", &UpdateAvailability::group_changes),
               base::json::Field("skillChanges", &UpdateAvailability::skill_changes),
               base::json::Field("inventoryChanges", &UpdateAvailability::inventory_changes),
               base::json::Field("changeReview", &UpdateAvailability::change_review),
               base::json::Field("changeSummary", &UpdateAvailability::change_summary),
               base::json::Field("summary", &UpdateAvailability::summary))

// The plan file of one Profile.
struct StoredUpdatePlan {
  int64_t format_version = kUpdatePlanFormat;
  UpdatePlan plan;
  std::string base_digest;
  std::string target_digest;
  std::string local_digest;
};
TW_JSON_FIELDS(StoredUpdatePlan, base::json::Field("formatVersion", &StoredUpdatePlan::format_version),
               base::json::Field("plan", &StoredUpdatePlan::plan),
               base::json::Field("baseDigest", &StoredUpdatePlan::base_digest),
               base::json::Field("targetDigest", &StoredUpdatePlan::target_digest),
               base::json::Field("localDigest", &StoredUpdatePlan::local_digest))

// One change of the current plan (or one incoming file) to show in three versions.
struct PreviewUpdateChangeInput {
  ID profile_id;
  std::string plan_id;
  std::string kind;
  std::string id;
};

struct UpdateConflictPreview {
  UpdateChange change;
  ProfileChangePreview preview;
};
TW_JSON_FIELDS(UpdateConflictPreview, base::json::Field("change", &UpdateConflictPreview::change),
               base::json::Field("preview", &UpdateConflictPreview::preview))

// Where a running update stands, reported to its observers as it moves on.
inline constexpr std::string_view kUpdatePhasePreparing = "preparing";
inline constexpr std::string_view kUpdatePhaseWaitingForProfile = "waitingForProfile";
inline constexpr std::string_view kUpdatePhaseInstalling = "installing";
inline constexpr std::string_view kUpdatePhaseCanceling = "canceling";
inline constexpr std::string_view kUpdateMessagePreparing =
    "Preparing the update. You can keep using other Profiles.";
inline constexpr std::string_view kUpdateMessageWaitingForProfile =
    "Waiting for current Profile work to finish before preparing the update.";
inline constexpr std::string_view kUpdateMessageInstalling =
    "Installing the prepared update. This should only take a moment.";
inline constexpr std::string_view kUpdateMessageCanceling =
    "Canceling the Profile update and cleaning up its prepared files.";

struct UpdateProgress {
  ID profile_id;
  std::string phase;
  std::string message;
  bool can_cancel = false;
  friend bool operator==(const UpdateProgress&, const UpdateProgress&) = default;
};
TW_JSON_FIELDS(UpdateProgress, base::json::Field("profileId", &UpdateProgress::profile_id),
               base::json::Field("phase", &UpdateProgress::phase),
               base::json::Field("message", &UpdateProgress::message),
               base::json::Field("canCancel", &UpdateProgress::can_cancel))

// Called on the thread that changed the progress, outside every lock of the Owner.
using UpdateProgressObserver = std::function<void(const UpdateProgress&)>;

struct ApplyUpdateInput {
  ID profile_id;
  std::string plan_id;
  std::vector<UpdateResolution> resolutions;
};
TW_JSON_FIELDS(ApplyUpdateInput, base::json::Field("profileId", &ApplyUpdateInput::profile_id),
               base::json::Field("planId", &ApplyUpdateInput::plan_id),
               base::json::OmitEmpty("resolutions", &ApplyUpdateInput::resolutions))

struct CancelUpdateInput {
  ID profile_id;
  std::string plan_id;
};
TW_JSON_FIELDS(CancelUpdateInput, base::json::Field("profileId", &CancelUpdateInput::profile_id),
               base::json::Field("planId", &CancelUpdateInput::plan_id))

// The journal of an update being installed: the prior state of every path it changes, in the
// order of installation, and the folders it creates. Present from before the first change of
// content until the update is finished either way; profile.json's base version tells at start-up
// whether it committed.
inline constexpr int64_t kPendingUpdateFormat = 2;
inline constexpr base::Sentinel kErrPendingUpdateInvalid{"profiles: pending Profile update is invalid"};

struct PendingProfileUpdate {
  int64_t format_version = kPendingUpdateFormat;
  ID profile_id;
  std::string plan_id;
  std::string published_profile_id;
  int64_t base_version = 0;
  int64_t target_version = 0;
  std::vector<JournalEntry> entries;
  std::optional<std::vector<std::string>> created_directories;  // null when none
};
TW_JSON_FIELDS(PendingProfileUpdate, base::json::Field("formatVersion", &PendingProfileUpdate::format_version),
               base::json::Field("profileId", &PendingProfileUpdate::profile_id),
               base::json::Field("planId", &PendingProfileUpdate::plan_id),
               base::json::Field("publishedProfileId", &PendingProfileUpdate::published_profile_id),
               base::json::Field("baseVersion", &PendingProfileUpdate::base_version),
               base::json::Field("targetVersion", &PendingProfileUpdate::target_version),
               base::json::Field("entries", &PendingProfileUpdate::entries),
               base::json::Field("createdDirectories", &PendingProfileUpdate::created_directories))

// HOME/state/profile-updates, and in it <id>.pending.json and the folder <id>.backup.
std::string UpdateStateDir(std::string_view home);
std::string PendingUpdatePath(std::string_view home, std::string_view profile_id);
std::string UpdateBackupPath(std::string_view home, std::string_view profile_id);
// kErrPendingUpdateInvalid unless every path is a package path and every kind one we write.
base::Error ValidatePendingUpdate(const PendingProfileUpdate& journal);
// Checks the record, then replaces the Profile's journal atomically and flushes its folder: the
// journal must be on disk before any content changes.
base::Error WritePendingUpdate(std::string_view home, const PendingProfileUpdate& journal);
// Removes each path; a missing one is no error, other failures are joined and the rest tried.
base::Error ClearUpdateState(const std::vector<std::string>& paths);
// Removes the journal (and, when completed, the plan), then the backup folder.
base::Error FinishProfileUpdate(std::string_view home, std::string_view profile_id, bool completed);
// Puts every journaled path of the Profile at `profile_root` back from the backup, last first,
// then removes the folders the update created.
base::Error RestoreJournal(std::string_view home, const std::string& profile_root,
                           const PendingProfileUpdate& journal);
// Flushes a folder's entries (a rename or removal in it) to stable storage.
base::Error SyncFolder(const std::string& path);

// HOME/state/profile-updates/<id>.plan.json
std::string UpdatePlanPath(std::string_view home, std::string_view profile_id);
// kErrUpdatePlanInvalid unless the record is one this version writes and reads.
base::Error ValidateStoredUpdatePlan(const StoredUpdatePlan& stored);
// Checks the record, then replaces the Profile's plan file atomically (0600, folder 0700).
base::Error WriteUpdatePlan(std::string_view home, const StoredUpdatePlan& stored);
// kErrUpdatePlanUnavailable for a missing, undecodable or other-format file; kErrUpdatePlanInvalid.
base::Result<StoredUpdatePlan> ReadUpdatePlan(std::string_view home, std::string_view profile_id);

// "profile_update_" and 32 random lowercase hex digits.
base::Result<std::string> NewUpdatePlanID();

// Nothing when the work still gives the stored plan: the same version digests, the same local
// digest and the same changes. Else the form-error list with the stale sentence joined with
// kErrUpdatePlanStale.
base::Error MatchesPlan(const UpdateWork& work, const StoredUpdatePlan& stored);

// The preview of one unit of the work in three versions: Base, Local, Published.
base::Result<ProfileChangePreview> PreviewUpdateUnit(const UpdateWork& work, const UpdateUnit& unit);

}  // namespace domain::profiles
