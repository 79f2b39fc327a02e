// Settling interrupted Profile updates at start-up, before anything reads Profile content: a
// journal whose Profile already shows the target version is finished, one at the base version is
// restored from its backup; backups without a journal and the stage folders of the older
// whole-copy updates are removed.

#include <algorithm>

#include "base/format.h"
#include "domain/profiles/fs.h"
#include "domain/profiles/internal.h"
#include "domain/profiles/owner.h"
#include "domain/profiles/update_plans.h"
#include "platform/atomicdir/atomic_dir.h"

namespace domain::profiles {
namespace {

constexpr std::string_view kPendingSuffix = ".pending.json";
// Stripping this suffix from a folder name gives the Profile id, which leads to the journal the
// backup belongs to.
constexpr std::string_view kBackupSuffix = ".backup";
constexpr std::string_view kLegacyStagePrefix = ".profile-update-";

// The journal of the older updates, which staged a whole copy of the Profile root; only read.
struct LegacyPendingProfileUpdate {
  // Starts at 0 rather than a real format number, so a record that sets no version is not mistaken
  // for an older journal.
  int64_t format_version = 0;
  ID profile_id;
  std::string published_profile_id;
  int64_t base_version = 0;
  int64_t target_version = 0;
  // Absolute path of the staged copy, which must be a direct child of HOME/profiles carrying the
  // stage prefix.
  std::string stage_path;
};
TW_JSON_FIELDS(LegacyPendingProfileUpdate,
               base::json::Field("formatVersion", &LegacyPendingProfileUpdate::format_version),
               base::json::Field("profileId", &LegacyPendingProfileUpdate::profile_id),
               base::json::Field("publishedProfileId", &LegacyPendingProfileUpdate::published_profile_id),
               base::json::Field("baseVersion", &LegacyPendingProfileUpdate::base_version),
               base::json::Field("targetVersion", &LegacyPendingProfileUpdate::target_version),
               base::json::Field("stagePath", &LegacyPendingProfileUpdate::stage_path))

std::string ProfileRootOf(std::string_view home, std::string_view id) {
  // Joins the id as it is, so an id read from a journal has to be checked before it gets here.
  return std::string(home) + "/profiles/" + std::string(id);
}

base::Error RemovePath(const std::string& path) {
  // The path must contain a slash. "/h/profiles/x" is split into the parent "/h/profiles" and the
  // entry "x"; for "/x" the parent would come out empty, hence the special case for the root.
  size_t slash = path.rfind('/');
  fs::Dir dir = TRY(fs::Dir::Open(slash == 0 ? std::string("/") : path.substr(0, slash)));
  return fs::RemoveAll(dir, path.substr(slash + 1));
}

base::Error RecoverPendingProfileUpdate(std::string_view home, const PendingProfileUpdate& journal) {
  std::string root = ProfileRootOf(home, journal.profile_id);
  base::Result<Profile> profile = ReadMetadata(root + "/profile.json", false);
  if (!profile.ok()) {
    return base::Wrapf(profile.error(), "profiles: inspect Profile during update recovery: {}",
                       profile.error().Message());
  }
  // Checked before anything is restored, so a journal cannot roll back a Profile that has another
  // identity or follows another published Profile.
  if (profile->id != journal.profile_id || profile->published_profile_id != journal.published_profile_id) {
    return base::Error::New("profiles: pending Profile update does not match its Profile");
  }
  // The base version in profile.json decides. For a journal from 3 to 4, a Profile at 4 has
  // committed and only needs its leftovers removed, one at 3 is rolled back, and any other version
  // is refused with the journal left in place.
  if (profile->base_version == journal.target_version) return FinishProfileUpdate(home, journal.profile_id, true);
  if (profile->base_version != journal.base_version) {
    return base::Error::New("profiles: pending Profile update does not match the Profile version");
  }
  // The restore must succeed before the finish step, which removes the journal and the backup. On
  // failure both stay, so the next start can try again. Passing false keeps the stored plan.
  TRY(RestoreJournal(home, root, journal));
  return FinishProfileUpdate(home, journal.profile_id, false);
}

// Whether the bytes are an older journal (taken), and the result of settling it.
std::pair<bool, base::Error> RecoverLegacyProfileUpdate(std::string_view home, std::string_view bytes) {
  LegacyPendingProfileUpdate legacy;
  // Undecodable bytes and other format versions are not reported as errors here: the caller goes
  // on to read them as the current journal format.
  if (base::json::Unmarshal(bytes, legacy) || legacy.format_version != 1) return {false, {}};
  const std::string profiles_dir = std::string(home) + "/profiles";
  const std::string& stage = legacy.stage_path;
  size_t slash = stage.rfind('/');
  // The stage path is later exchanged with the Profile root and removed, so it is confined first.
  // With home "/h", "/h/profiles/.profile-update-7" passes, while
  // "/h/profiles/x/.profile-update-7" fails because its parent is not the profiles folder. The
  // missing-slash test must precede the substr calls.
  bool ok = ValidID(legacy.profile_id) && ValidPublishedProfileID(legacy.published_profile_id) &&
            legacy.base_version > 0 && legacy.base_version < legacy.target_version && stage.starts_with("/") &&
            slash != std::string::npos && stage.substr(0, slash) == profiles_dir &&
            std::string_view(stage).substr(slash + 1).starts_with(kLegacyStagePrefix);
  // Reported as taken although invalid, so the caller stops with this error instead of trying the
  // other format.
  if (!ok) return {true, base::Error(kErrPendingUpdateInvalid)};

  std::string visible_root = ProfileRootOf(home, legacy.profile_id);
  base::Result<Profile> visible = ReadMetadata(visible_root + "/profile.json", false);
  if (!visible.ok()) {
    return {true, base::Wrapf(visible.error(), "profiles: inspect Profile during update recovery: {}",
                              visible.error().Message())};
  }
  base::Result<Profile> staged = ReadMetadata(stage + "/profile.json", false);
  bool stage_missing = false;
  if (!staged.ok()) {
    // Only a missing profile.json counts as a missing stage. Any other read error stops here,
    // because the roots cannot be told apart without both records.
    if (!base::Is(staged.error(), base::kErrNotExist)) {
      return {true, base::Wrapf(staged.error(), "profiles: inspect staged Profile during update recovery: {}",
                                staged.error().Message())};
    }
    stage_missing = true;
  }
  auto at = [&](const Profile& p, int64_t v) {
    return p.id == legacy.profile_id && p.published_profile_id == legacy.published_profile_id && p.base_version == v;
  };
  bool visible_target = at(*visible, legacy.target_version);
  bool visible_base = at(*visible, legacy.base_version);
  // The test for a missing stage comes first because staged holds an error then and must not be
  // dereferenced.
  bool staged_base = !stage_missing && at(*staged, legacy.base_version);
  bool staged_target = !stage_missing && at(*staged, legacy.target_version);
  bool completed = false;
  // The new copy is visible but the old one still exists, so the update is undone. For 3 to 4, the
  // exchange makes 3 visible again and leaves 4 in the stage. If the process stops right after it,
  // the next start finds visible 3 with staged 4, which is accepted below and only cleaned up.
  if (visible_target && staged_base) {
    if (base::Error err = platform::atomicdir::Exchange(stage, visible_root)) {
      return {true, base::Wrapf(err, "profiles: restore previous Profile during update recovery: {}", err.Message())};
    }
  } else if (visible_target && stage_missing) {
    // With the old copy already gone there is nothing to go back to, so the update counts as
    // completed and its plan is removed as well.
    completed = true;
  } else if (!(visible_base && (stage_missing || staged_target))) {
    // The Profile at its base version, with the stage missing or at the target, needs no exchange.
    // Every remaining combination ends here with both roots untouched.
    return {true, base::Error::New("profiles: pending Profile update does not match the visible and staged roots")};
  }
  // The stage goes before the journal: if its removal fails, the journal is still there to settle
  // the rest at the next start.
  if (base::Error err = RemovePath(stage)) {
    return {true, base::Wrapf(err, "profiles: clean Profile update stage during recovery: {}", err.Message())};
  }
  return {true, FinishProfileUpdate(home, legacy.profile_id, completed)};
}

base::Error CleanLegacyUpdateStages(std::string_view home) {
  std::string profiles_dir = std::string(home) + "/profiles";
  base::Result<fs::Dir> dir = fs::Dir::OpenFollowing(profiles_dir);
  // Without a profiles folder there can be no stages to remove.
  if (!dir.ok() && base::Is(dir.error(), base::kErrNotExist)) return {};
  base::Result<std::vector<fs::DirEntry>> entries = dir.ok() ? fs::ListEntries(*dir) : dir.error();
  if (!entries.ok()) {
    return base::Wrapf(entries.error(), "profiles: inspect orphan Profile update stages: {}",
                       entries.error().Message());
  }
  for (const fs::DirEntry& e : *entries) {
    // Matches by name alone, without looking for a journal, so it may run only once no journal
    // still needs its stage.
    if (e.type != fs::EntryType::kDirectory || !e.name.starts_with(kLegacyStagePrefix)) continue;
    if (base::Error err = fs::RemoveAll(*dir, e.name)) {
      return base::Wrapf(err, "profiles: clean orphan Profile update stage: {}", err.Message());
    }
  }
  return {};
}

base::Error CleanOrphanUpdateBackups(std::string_view home) {
  // A missing state folder is an error here; the caller has already handled that case.
  base::Result<fs::Dir> dir = fs::Dir::Open(UpdateStateDir(home));
  base::Result<std::vector<fs::DirEntry>> entries = dir.ok() ? fs::ListEntries(*dir) : dir.error();
  if (!entries.ok()) {
    return base::Wrapf(entries.error(), "profiles: inspect Profile update backups: {}", entries.error().Message());
  }
  for (const fs::DirEntry& e : *entries) {
    if (e.type != fs::EntryType::kDirectory || !e.name.ends_with(kBackupSuffix)) continue;
    // "p1.backup" gives "p1", whose journal would be "p1.pending.json" in the same folder.
    std::string id = e.name.substr(0, e.name.size() - kBackupSuffix.size());
    base::Result<fs::EntryType> journal = fs::Inspect(UpdateStateDir(home) + "/" + id + std::string(kPendingSuffix));
    // When the journal's presence cannot be determined, the backup is kept and the error returned.
    if (!journal.ok()) return journal.error();
    // A backup with a journal is still needed to restore the Profile.
    if (*journal != fs::EntryType::kMissing) continue;
    if (base::Error err = fs::RemoveAll(*dir, e.name)) {
      return base::Wrapf(err, "profiles: clean orphan Profile update backup: {}", err.Message());
    }
  }
  return {};
}

}  // namespace

base::Error Owner::RecoverPendingProfileUpdates() {
  const std::string dir = UpdateStateDir(home_);
  base::Result<fs::EntryType> type = fs::Inspect(dir);
  if (!type.ok()) {
    return base::Wrapf(type.error(), "profiles: inspect pending Profile updates: {}", type.error().Message());
  }
  // No state folder means no journals, so no stage can still be in use and all of them may go.
  if (*type == fs::EntryType::kMissing) return CleanLegacyUpdateStages(home_);
  base::Result<fs::Dir> opened = fs::Dir::Open(dir);
  base::Result<std::vector<fs::DirEntry>> entries = opened.ok() ? fs::ListEntries(*opened) : opened.error();
  if (!entries.ok()) {
    return base::Wrapf(entries.error(), "profiles: inspect pending Profile updates: {}", entries.error().Message());
  }
  // In name order (ListEntries sorts): one journal at a time, the first failure stops the start
  // and leaves that journal and the later ones for the next.
  for (const fs::DirEntry& e : *entries) {
    if (e.type == fs::EntryType::kDirectory || !e.name.ends_with(kPendingSuffix)) continue;
    const std::string path = dir + "/" + e.name;
    base::Result<std::string> bytes = fs::ReadRegularFile(path, kMaxStateFileBytes);
    if (!bytes.ok()) {
      return base::Wrapf(bytes.error(), "profiles: read pending Profile update: {}", bytes.error().Message());
    }
    // The older format is tried first; its reader claims only records with format version 1.
    auto [taken, legacy_err] = RecoverLegacyProfileUpdate(home_, *bytes);
    if (taken) {
      TRY(std::move(legacy_err));
      continue;
    }
    PendingProfileUpdate journal;
    // The struct defaults to the current format, so this is cleared before decoding. Otherwise a
    // record without formatVersion would pass as a current one.
    journal.format_version = 0;
    if (base::json::Unmarshal(*bytes, journal)) return kErrPendingUpdateInvalid;
    TRY(ValidatePendingUpdate(journal));
    // Finishing removes the journal by Profile id, not by the name read here. A file
    // "p1.pending.json" that names p2 would settle p2 and stay behind itself.
    if (path != PendingUpdatePath(home_, journal.profile_id)) {
      return base::Error::New("profiles: pending Profile update path does not match its Profile");
    }
    TRY(RecoverPendingProfileUpdate(home_, journal));
  }
  // Reached only when every journal has been settled, which is what makes the remaining backups
  // and stages orphans. Both cleanups run even if one fails, and their errors are joined.
  return base::Join(CleanOrphanUpdateBackups(home_), CleanLegacyUpdateStages(home_));
}

}  // namespace domain::profiles
