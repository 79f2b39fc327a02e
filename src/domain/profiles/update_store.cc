// The stored update plan: one file per Profile under HOME/state/profile-updates, written whole
// or not at all, and checked on every read so that a damaged or foreign file is never applied.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/format.h"
#include "base/random.h"
#include "domain/profiles/fs.h"
#include "domain/profiles/internal.h"
#include "domain/profiles/owner.h"
#include "domain/profiles/package/paths.h"
#include "domain/profiles/update_plans.h"
#include "platform/atomicfile/atomic_file.h"
#include "platform/rootedfs/rootedfs.h"

namespace domain::profiles {
namespace {

// Keeps the on-disk state of an update: the plan, the journal of an update in progress and the
// backup it restores from. Both writers validate their record first and then share one routine
// that encodes it, creates the folders and replaces the file atomically. RestoreJournal puts
// content back but leaves the state files alone; FinishProfileUpdate removes them afterwards in a
// fixed order with folder syncs between, so a crash at any point leaves something the next start
// can settle. Reading a plan separates one that is unusable from a real read failure.
constexpr std::string_view kPlanIDPrefix = "profile_update_";
// The 15 characters of the prefix plus 32 hex digits, as NewUpdatePlanID builds it. Change the two
// together, or new plans will fail validation.
constexpr size_t kPlanIDLength = 47;
constexpr std::string_view kPlanLabel = "Profile update plan";

// Creates each missing folder on the way down: for /h/state it makes /h and then /h/state. The
// search starts at 1 to skip the leading slash. Folders that already exist are accepted and keep
// their mode; new ones ask for 0700.
base::Error MakePrivateDirs(const std::string& path) {
  size_t at = 1;
  while (true) {
    at = path.find('/', at);
    std::string part = at == std::string::npos ? path : path.substr(0, at);
    if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return base::Errno("mkdir", part, errno);
    if (at == std::string::npos) return {};
    ++at;
  }
}

// Encoding comes first, so a record that cannot be encoded leaves no new folder or file. The label
// only completes the error texts.
template <class Record>
base::Error WriteUpdateState(std::string_view home, const std::string& path, const Record& record,
                             std::string_view label) {
  std::string text = TRY_WRAP(base::json::MarshalIndent(record), fmt::format("profiles: encode {}", label));
  TRY_WRAP(MakePrivateDirs(UpdateStateDir(home)), "profiles: create Profile update state");
  text += '\n';
  return base::Wrap(platform::atomicfile::Write(path, text, 0600), fmt::format("profiles: persist {}", label));
}

constexpr std::string_view kPendingLabel = "pending Profile update";

// Empty means that nothing was at the path before the update. Folders have no kind here: those the
// update made are listed apart, in created_directories.
bool ValidJournalKind(std::string_view kind) {
  return kind.empty() || kind == kLocalKindFile || kind == kLocalKindLink;
}

}  // namespace

std::string UpdateStateDir(std::string_view home) { return std::string(home) + "/state/profile-updates"; }

// The ID becomes part of the path as it is, so it must have passed ValidID beforehand.
std::string PendingUpdatePath(std::string_view home, std::string_view profile_id) {
  return UpdateStateDir(home) + "/" + std::string(profile_id) + ".pending.json";
}

// A folder, unlike the plan and the journal. It belongs to the journal with the same Profile ID.
std::string UpdateBackupPath(std::string_view home, std::string_view profile_id) {
  return UpdateStateDir(home) + "/" + std::string(profile_id) + ".backup";
}

// Syncing a folder makes the creation, renaming and removal of its entries durable, which syncing
// a file does not promise. A link in place of the folder is refused.
base::Error SyncFolder(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return base::Errno("open", path, errno);
  int rc = ::fsync(fd);
  // Saved at once, because close may overwrite errno.
  int err = errno;
  ::close(fd);
  return rc == 0 ? base::Error() : base::Errno("fsync", path, err);
}

// Collects all checks into one flag and gives the same error whichever fails. Versions 1 to 3
// pass, 1 to 1 does not. The plan ID is checked for its prefix only, more loosely than in a stored
// plan.
base::Error ValidatePendingUpdate(const PendingProfileUpdate& j) {
  bool ok = j.format_version == kPendingUpdateFormat && ValidID(j.profile_id) && j.plan_id.starts_with(kPlanIDPrefix) &&
            ValidPublishedProfileID(j.published_profile_id) && j.base_version > 0 && j.base_version < j.target_version;
  for (const JournalEntry& e : j.entries) {
    // ValidatePackagePath returns an error, so the negation means the path is good. This is what
    // keeps a path such as ../other/USER.md from leading a restore out of the Profile.
    ok = ok && !package::ValidatePackagePath(e.path) && ValidJournalKind(e.kind);
  }
  if (j.created_directories) {
    for (const std::string& d : *j.created_directories) ok = ok && !package::ValidatePackagePath(d);
  }
  return ok ? base::Error() : base::Error(kErrPendingUpdateInvalid);
}

// The "journal" step is reached only after the file and its folder entry are on disk, so whatever
// follows can count on the journal surviving a crash.
base::Error WritePendingUpdate(std::string_view home, const PendingProfileUpdate& journal) {
  TRY(ValidatePendingUpdate(journal));
  TRY(WriteUpdateState(home, PendingUpdatePath(home, journal.profile_id), journal, kPendingLabel));
  TRY_WRAP(SyncFolder(UpdateStateDir(home)), fmt::format("profiles: persist {}", kPendingLabel));
  ReachedUpdateStep("journal");
  return {};
}

// Tries each path even after a failure and reports the failures together. A file already gone
// counts as removed, which lets a cleanup cut short by a crash run again. It unlinks files and
// cannot remove the backup folder.
base::Error ClearUpdateState(const std::vector<std::string>& paths) {
  std::vector<base::Error> failures;
  for (const std::string& path : paths) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) failures.push_back(base::Errno("remove", path, errno));
  }
  return base::Join(std::move(failures));
}

// Pass completed as false after a restore: the plan then stays and just the journal and backup go.
// The first failure skips the later removals, so the order plan, journal, backup holds on errors
// too.
base::Error FinishProfileUpdate(std::string_view home, std::string_view profile_id, bool completed) {
  // A completed update's plan goes before its journal, and on disk first: while the journal
  // stays, the next start finishes the update again; a plan left beside no journal would be
  // offered for an update already installed.
  base::Error err;
  if (completed) {
    err = ClearUpdateState({UpdatePlanPath(home, profile_id)});
    if (!err) err = SyncFolder(UpdateStateDir(home));
    if (!err) ReachedUpdateStep("finish-plan");
  }
  if (!err) err = ClearUpdateState({PendingUpdatePath(home, profile_id)});
  // The journal's removal must be on disk before its backup goes: a journal left without its
  // backup could not be restored.
  if (!err) err = SyncFolder(UpdateStateDir(home));
  if (err) return base::Wrap(std::move(err), "profiles: clear Profile update state");
  ReachedUpdateStep("finish-state");
  constexpr std::string_view kCleanBackup = "profiles: clean Profile update backup";
  fs::Dir dir = TRY_WRAP(fs::Dir::Open(UpdateStateDir(home)), kCleanBackup);
  // Last, because a backup without a journal is harmless: if this is interrupted, the next start
  // removes it as an orphan.
  TRY_WRAP(fs::RemoveAll(dir, std::string(profile_id) + ".backup"), kCleanBackup);
  ReachedUpdateStep("finish-backup");
  return {};
}

// Puts the journaled paths back and nothing more. The journal and backup stay, so an interrupted
// restore can be repeated; clearing them is left to FinishProfileUpdate.
base::Error RestoreJournal(std::string_view home, const std::string& profile_root,
                           const PendingProfileUpdate& journal) {
  platform::rootedfs::Root profile = TRY(platform::rootedfs::Root::Open(profile_root));
  base::Result<platform::rootedfs::Root> backup =
      platform::rootedfs::Root::Open(UpdateBackupPath(home, journal.profile_id));
  // Without a backup nothing in the Profile is touched. The root opened above still has to be
  // closed, and an error from that is reported too.
  if (!backup.ok()) return base::Join(std::move(backup).release_error(), profile.Close());
  // Gives the conditional below an lvalue on both sides, so the journal's list is passed by
  // reference and not copied.
  static const std::vector<std::string> kNone;
  base::Error err = RestoreJournaledPaths(profile, *backup, journal.entries,
                                          journal.created_directories ? *journal.created_directories : kNone);
  // Both roots are closed even when the restore failed, and no error hides another.
  return base::Join({std::move(err), backup->Close(), profile.Close()});
}

std::string UpdatePlanPath(std::string_view home, std::string_view profile_id) {
  return UpdateStateDir(home) + "/" + std::string(profile_id) + ".plan.json";
}

// Stricter than the journal's check: the ID must have its full length, and all three digests must
// be well formed.
base::Error ValidateStoredUpdatePlan(const StoredUpdatePlan& stored) {
  const UpdatePlan& p = stored.plan;
  bool ok = stored.format_version == kUpdatePlanFormat && ValidID(p.profile_id) && p.id.starts_with(kPlanIDPrefix) &&
            p.id.size() == kPlanIDLength && ValidPublishedProfileID(p.published_profile_id) && p.base_version > 0 &&
            p.base_version < p.target_version && package::ValidHexDigest(stored.base_digest) &&
            package::ValidHexDigest(stored.target_digest) && package::ValidHexDigest(stored.local_digest);
  return ok ? base::Error() : base::Error(kErrUpdatePlanInvalid);
}

// The path depends on the Profile alone, so a new plan replaces the one before it.
base::Error WriteUpdatePlan(std::string_view home, const StoredUpdatePlan& stored) {
  TRY(ValidateStoredUpdatePlan(stored));
  return WriteUpdateState(home, UpdatePlanPath(home, stored.plan.profile_id), stored, kPlanLabel);
}

base::Result<StoredUpdatePlan> ReadUpdatePlan(std::string_view home, std::string_view profile_id) {
  if (!ValidID(profile_id)) return kErrUpdatePlanUnavailable;
  std::string path = UpdatePlanPath(home, profile_id);
  base::Result<std::string> text = fs::ReadRegularFile(path, kMaxStateFileBytes);
  if (!text.ok()) {
    // A folder, a pipe or an oversized file in its place is as unusable as a damaged file.
    if (base::Is(text.error(), base::kErrNotExist) || base::Is(text.error(), fs::kErrNotRegular) ||
        base::Is(text.error(), fs::kErrTooLarge)) {
      return kErrUpdatePlanUnavailable;
    }
    return base::Wrap(text.error(), "profiles: read Profile update plan");
  }
  StoredUpdatePlan stored;
  // A fresh record already carries the current format. Clearing it makes a file without
  // formatVersion fail the test below instead of passing on the default.
  stored.format_version = 0;
  if (base::json::Unmarshal(*text, stored) || stored.format_version != kUpdatePlanFormat) {
    return kErrUpdatePlanUnavailable;
  }
  // Text that parses in the current format but holds bad values gives the "invalid" error, not
  // "unavailable".
  TRY(ValidateStoredUpdatePlan(stored));
  return stored;
}

// 16 random bytes become 32 digits, high half first: 0x3f is written as "3f".
base::Result<std::string> NewUpdatePlanID() {
  unsigned char random[16];
  TRY_WRAP(base::RandomBytes(random), "profiles: create update plan id");
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id(kPlanIDPrefix);
  for (unsigned char c : random) {
    id += kHex[c >> 4];
    id += kHex[c & 15];
  }
  return id;
}

base::Result<UpdatePlan> Owner::GetUpdatePlan(const ID& profile_id, std::string_view plan_id) {
  StoredUpdatePlan stored = TRY(ReadUpdatePlan(home_, profile_id));
  // Each new plan replaces the last, so a caller may hold the ID of one that is gone. The mismatch
  // stops it from getting a plan it did not ask for.
  if (stored.plan.id != plan_id) return kErrUpdatePlanNotCurrent;
  return std::move(stored.plan);
}

}  // namespace domain::profiles
