// Removing a Profile: the impact the user reviews first, then the removal itself. Removal is
// partial by design: output/ (what Agents made for the user), profile.json (rewritten as a
// deleted marker) and every entry the system does not know stay in the folder.

#include <sys/stat.h>

#include "base/format.h"
#include "domain/profiles/fs.h"
#include "domain/profiles/internal.h"
#include "domain/profiles/messages.h"
#include "domain/profiles/owner.h"
#include "platform/formerrors/form_errors.h"
#include "platform/imageasset/imageasset.h"

namespace domain::profiles {
namespace {

// Used only to count foreign entries, so it holds both the removed and the kept names. A name
// added to kRemovedRootNames belongs here too, or the impact would count an entry as unknown that
// Remove deletes.
constexpr std::string_view kKnownRootNames[] = {"agents",         "groups", "skills",  "tasks",  "task-groups",
                                                "service-groups", "state",  "USER.md", "output", "profile.json"};
// Deleted in this order; output/ and profile.json stay.
constexpr std::string_view kRemovedRootNames[] = {"agents",      "groups",         "skills", "tasks",
                                                  "task-groups", "service-groups", "state",  "USER.md"};

// Size of a regular file. A missing path or one that is not a regular file counts as 0 bytes;
// other stat failures are returned as errors.
base::Result<int64_t> FileBytes(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return int64_t{0};
    return base::Errno("stat", path, errno);
  }
  return S_ISREG(st.st_mode) ? static_cast<int64_t>(st.st_size) : int64_t{0};
}

base::Result<int64_t> CountOtherRootItems(const fs::Dir& root) {
  std::vector<fs::DirEntry> entries = TRY(fs::ListEntries(root));
  int64_t count = 0;
  for (const fs::DirEntry& e : entries) {
    bool known = false;
    for (std::string_view name : kKnownRootNames) known = known || e.name == name;
    // Managed image references are the system's own entries, so they are not counted. A root with
    // agents, profile.json and notes.txt gives 1.
    if (!known && !platform::imageasset::IsManagedReference(e.name, kImagePrefix)) ++count;
  }
  return count;
}

// Gathers both problems instead of stopping at the first, so a wrong name and a busy Profile are
// reported together.
base::Error CheckProfileRemoval(std::string_view confirmation, const Scope& scope) {
  platform::formerrors::List list;
  std::vector<base::Error> parts;
  if (confirmation != scope.profile.name) {
    list.Add("confirmationName", Textf(Msg::kConfirmRemoval, scope.profile.name));
    parts.push_back(kErrConfirmationMismatch);
  }
  if (scope.Busy()) {
    // The empty field name ties the message to the form as a whole, unlike the mismatch above,
    // which belongs to the confirmation field.
    list.Add("", std::string(Text(Msg::kBusy)));
    parts.push_back(kErrProfileBusy);
  }
  if (parts.empty()) return {};
  // The form errors come first and the sentinel errors stay joined behind them, so the result
  // carries both the user's messages and the causes.
  parts.insert(parts.begin(), list.Err());
  return base::Join(std::move(parts));
}

}  // namespace

// Only reads the folder. The first failing step ends the inspection, so no partly filled impact is
// returned.
base::Result<RemovalImpact> Owner::InspectRemoval(const Scope& scope) {
  fs::Dir root = TRY(fs::Dir::Open(scope.root));
  RemovalImpact impact;
  impact.profile_id = scope.profile.id;
  impact.name = scope.profile.name;
  impact.agent_count = TRY(fs::CountDirectories(root, "agents"));
  impact.group_count = TRY(fs::CountDirectories(root, "groups"));
  // Counts SKILL.md files in the tree instead of direct subfolders, so Skills nested inside group
  // folders are included.
  impact.skill_count = TRY(fs::TreeFileStats(root, "skills", [](std::string_view n) { return n == "SKILL.md"; })).files;
  impact.task_count = TRY(fs::CountDirectories(root, "tasks"));
  fs::TreeStats output = TRY(fs::TreeFileStats(root, "output"));
  impact.output_files = output.files;
  impact.output_bytes = output.bytes;
  impact.profile_state_files = TRY(fs::TreeFileStats(root, "state")).files;
  impact.shared_context_bytes = TRY(FileBytes(scope.root + "/USER.md"));
  impact.other_root_items = TRY(CountOtherRootItems(root));
  return impact;
}

// A busy Profile still gets its full impact, with a reason and without deletion_allowed. The
// answer holds only for this moment, which is why Remove checks again.
base::Result<RemovalImpact> Owner::ImpactOfRemoval(const ID& profile_id) {
  base::Result<Scope> scope = ResolveRemovable(profile_id);
  if (!scope.ok()) return ExplainProfileError(scope.error());
  RemovalImpact impact = TRY(InspectRemoval(*scope));
  if (scope->Busy()) {
    impact.blocker_reason = std::string(Text(Msg::kBusy));
  } else {
    impact.deletion_allowed = true;
  }
  return impact;
}

// Runs in a fixed order: check the request, take the grant, read the record again, let the
// coordinator prepare, write the deleted marker, then delete. The marker is the commit point:
// failures before it leave the folder's contents undeleted, failures after it do not undo the
// removal.
base::Error Owner::Remove(const RemoveInput& input) {
  base::Result<Scope> resolved = ResolveRemovable(input.profile_id);
  if (!resolved.ok()) return ExplainProfileError(resolved.error());
  const Scope& scope = *resolved;
  TRY(CheckProfileRemoval(input.confirmation_name, scope));
  // The Profile can become busy after the check above, so the grant decides; without it nothing
  // further runs.
  std::optional<RemovalGrant> grant = scope.TryAcquireRemoval();
  if (!grant) return ExplainProfileError(kErrProfileBusy);
  bool committed = false;
  RemovalFinish finish;
  // On every way out: the coordinator's finish first, then the snapshot, both told whether
  // the removal was committed.
  struct Leave {
    // Held by reference, so the destructor sees the values at the time of leaving, not those at
    // construction. `leave` is declared after all three and is therefore destroyed while they
    // still exist.
    std::optional<RemovalGrant>& grant;
    RemovalFinish& finish;
    bool& committed;
    ~Leave() {
      if (finish) std::move(finish)(committed);
      grant->Finish(committed);
    }
  } leave{grant, finish, committed};

  const std::string metadata = scope.root + "/profile.json";
  ProfileRemovalCoordinator* coordinator = nullptr;
  Profile record;
  {
    base::WriterLock lock(mu_);
    // Read again under the lock, because the scope was resolved before it was held. This record,
    // with its deleted flag set, is also the one written back.
    record = TRY(ReadMetadata(metadata, false));
    if (record.id != input.profile_id || record.deleted)
      return ExplainProfileError(WrapSentinel(kErrProfileNotFound, input.profile_id));
    // The name changed since the user typed it.
    if (record.name != input.confirmation_name) return ExplainProfileError(kErrConfirmationMismatch);
    // The pointer is copied under the lock and used after its release, so the coordinator's calls
    // run without mu_ held by this method.
    coordinator = removal_;
  }
  if (coordinator != nullptr) {
    // Preparation comes before the marker, so a refusal here returns with `committed` still false
    // and the Profile not marked as deleted.
    base::Result<RemovalFinish> prepared = coordinator->PrepareProfileRemoval(input.profile_id);
    if (!prepared.ok())
      return base::Wrapf(prepared.error(), "profiles: prepare removal: {}", prepared.error().Message());
    finish = std::move(*prepared);
  }
  {
    base::WriterLock lock(mu_);
    record.deleted = true;
    if (base::Error err = WriteMetadata(metadata, record)) {
      return base::Wrapf(err, "profiles: write deleted marker: {}", err.Message());
    }
    // Set only once the marker is written. From here `leave` reports a committed removal even if a
    // later cleanup step fails.
    committed = true;
  }

  // Committed: the Profile is gone from the registry. What fails from here is reported, and
  // the remaining steps still run.
  std::vector<base::Error> failures;
  if (coordinator != nullptr) {
    if (base::Error err = coordinator->CompleteProfileRemoval(input.profile_id)) {
      failures.push_back(base::Wrapf(err, "profiles: complete runtime removal: {}", err.Message()));
    }
  }
  // The folder is opened without following a link, and every deletion happens relative to
  // it, so nothing outside the Profile folder is touched whatever lies in it.
  base::Result<fs::Dir> root = fs::Dir::Open(scope.root);
  for (std::string_view name : kRemovedRootNames) {
    // If the folder could not be opened, that error is recorded for each name and the loop goes
    // on.
    base::Error err = root.ok() ? fs::RemoveAll(*root, name) : root.error();
    if (err) failures.push_back(base::Wrapf(err, "profiles: remove {}: {}", name, err.Message()));
  }
  // The image name comes from the record, so it is deleted only if it has the managed form; a
  // value such as "output" must not lead to deleting another entry.
  if (platform::imageasset::IsManagedReference(record.image, kImagePrefix)) {
    base::Error err = root.ok() ? fs::RemoveAll(*root, record.image) : root.error();
    if (err) failures.push_back(base::Wrapf(err, "profiles: remove Profile image: {}", err.Message()));
  }
  // The version cache lies outside the Profile folder, under home_. A cache folder that does not
  // exist is no failure, since there is nothing to remove.
  base::Result<fs::Dir> cache = fs::Dir::OpenFollowing(home_ + "/cache/profile-versions");
  if (cache.ok()) {
    if (base::Error err = fs::RemoveAll(*cache, input.profile_id)) {
      failures.push_back(base::Wrapf(err, "profiles: remove Profile version cache: {}", err.Message()));
    }
  } else if (!base::Is(cache.error(), base::kErrNotExist)) {
    failures.push_back(
        base::Wrapf(cache.error(), "profiles: remove Profile version cache: {}", cache.error().Message()));
  }
  // An error returned here means that cleanup was incomplete, not that the Profile still exists;
  // callers must not treat it as a removal that never happened.
  return base::Join(std::move(failures));
}

}  // namespace domain::profiles
