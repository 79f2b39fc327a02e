// Copies of Skills between Profiles: a consistent in-memory snapshot of the source folder,
// taken in a mutation of the source Profile, then the staged install of that snapshot in a
// mutation of the destination. The two mutations never overlap.
#include "domain/skills/distribution.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <map>
#include <set>

#include "base/format.h"
#include "domain/skills/fsutil.h"
#include "domain/skills/internal.h"
#include "domain/skills/order.h"
#include "platform/filestore/filestore.h"

namespace domain::skills {

namespace {

// Reported when the two inventories of the whole tree differ or the second one cannot be taken. A
// change noticed around the read of one file gets its own message, which names the file.
constexpr std::string_view kSourceChanged = "skills: source Skill changed while copying";

base::Error Symlinked(std::string_view rel) {
  return base::Errorf("skills: source Skill contains symlink {}", base::Quote(rel));
}
base::Error SpecialOrLinked(std::string_view rel) {
  return base::Errorf("skills: source Skill contains special or linked file {}", base::Quote(rel));
}

using Inventory = std::map<std::string, struct stat>;

// Every entry of the tree (the root as "."), inspected without following links.
base::Result<Inventory> CopyTreeInventory(const std::string& root) {
  Inventory out;
  std::function<base::Error(const std::string&)> walk = [&](const std::string& rel) -> base::Error {
    std::string path = rel == "." ? root : root + "/" + rel;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return base::Errno("lstat", path, errno);
    // A link at the root is no error here: the walk ends without a "." entry, and the check after
    // the walk refuses the root. A link further down, say "docs/a", is refused at once by its
    // path.
    if (S_ISLNK(st.st_mode)) return rel == "." ? base::Error() : Symlinked(rel);
    out[rel] = st;
    if (!S_ISDIR(st.st_mode)) {
      // A link count above 1 means that a second name reaches the same file, so it could change
      // through a path outside this folder. Directories are let past before this test, because
      // their own count is commonly above 1.
      if (!S_ISREG(st.st_mode) || st.st_nlink > 1) return SpecialOrLinked(rel);
      return {};
    }
    std::vector<platform::filestore::DirEntry> entries = TRY(platform::filestore::ReadDir(path));
    for (const auto& e : entries) TRY(walk(rel == "." ? e.name : rel + "/" + e.name));
    return {};
  };
  TRY(walk("."));
  auto top = out.find(".");
  // Catches both a root that is a link (no entry) and a root that is a plain file (an entry of the
  // wrong type).
  if (top == out.end() || !S_ISDIR(top->second.st_mode))
    return base::Errorf("skills: source Skill root is not an independent directory");
  return out;
}

// Equal sizes plus every path of `a` found in `b` mean the same set of paths. Device and inode
// reveal a file that was replaced, and the modification time an edit that kept the size. Access
// times are not compared, since the capture's own reads may move them.
bool SameCopyInventory(const Inventory& a, const Inventory& b) {
  if (a.size() != b.size()) return false;
  for (const auto& [rel, x] : a) {
    auto it = b.find(rel);
    if (it == b.end()) return false;
    const struct stat& y = it->second;
    if (x.st_dev != y.st_dev || x.st_ino != y.st_ino || x.st_mode != y.st_mode || x.st_size != y.st_size ||
        x.st_mtim.tv_sec != y.st_mtim.tv_sec || x.st_mtim.tv_nsec != y.st_mtim.tv_nsec)
      return false;
  }
  return true;
}

// The folder's directories and regular files, each file checked around its read: the same
// file (device and inode), mode and size before and after, never a second hard link; and the
// whole tree the same before and after. `after_read` runs after each file is read (tests).
base::Error CaptureCopyTree(const std::string& root, CopySnapshot& out,
                            const std::function<base::Error(const std::string&)>& after_read) {
  Inventory before = TRY(CopyTreeInventory(root));
  std::function<base::Error(const std::string&)> walk = [&](const std::string& rel_dir) -> base::Error {
    std::string dir = rel_dir.empty() ? root : root + "/" + rel_dir;
    std::vector<platform::filestore::DirEntry> entries = TRY(platform::filestore::ReadDir(dir));
    for (const auto& e : entries) {
      std::string rel = rel_dir.empty() ? e.name : rel_dir + "/" + e.name;
      if (Escapes(rel)) return base::Errorf("skills: source Skill path escapes its root");
      std::string path = root + "/" + rel;
      struct stat first {};
      if (::lstat(path.c_str(), &first) != 0) return base::Errno("lstat", path, errno);
      if (S_ISLNK(first.st_mode)) return Symlinked(rel);
      if (S_ISDIR(first.st_mode)) {
        // Only the permission bits are kept, so setuid, setgid and sticky bits do not travel with
        // the copy. The directory is recorded before its content is walked, and an empty one is
        // therefore copied too.
        out.directories.push_back({rel, static_cast<uint32_t>(first.st_mode & 0777)});
        TRY(walk(rel));
        continue;
      }
      if (!S_ISREG(first.st_mode) || first.st_nlink > 1) return SpecialOrLinked(rel);
      std::string content = TRY(ReadRegularFile(path));
      if (after_read) TRY(after_read(path));
      struct stat again {};
      // ReadRegularFile reads to the end of the file whatever size was reported, so the content's
      // length is compared as well: a file that had 100 bytes at the first lstat and yields 120 is
      // refused, even if it was cut back to 100 afterwards.
      if (::lstat(path.c_str(), &again) != 0 || again.st_dev != first.st_dev || again.st_ino != first.st_ino ||
          again.st_mode != first.st_mode || static_cast<off_t>(content.size()) != first.st_size ||
          again.st_size != first.st_size || again.st_nlink > 1)
        return base::Errorf("skills: source Skill changed while reading {}", base::Quote(rel));
      out.files.push_back({rel, std::move(content), static_cast<uint32_t>(first.st_mode & 0777)});
    }
    return {};
  };
  TRY(walk(""));
  // The checks around each read cannot see a file added to a folder already walked, or an edit to
  // a file already read; comparing the whole tree again does. Any failure of this second inventory
  // counts as a change.
  base::Result<Inventory> after = CopyTreeInventory(root);
  if (!after.ok() || !SameCopyInventory(before, *after)) return base::Error::New(std::string(kSourceChanged));
  // ReadDir's order is not relied on: sorting gives equal trees equal snapshots. A parent also
  // sorts before what is below it, as "a" comes before "a/b".
  std::sort(out.directories.begin(), out.directories.end(),
            [](const CopyDirectory& a, const CopyDirectory& b) { return a.relative_path < b.relative_path; });
  std::sort(out.files.begin(), out.files.end(),
            [](const CopyFile& a, const CopyFile& b) { return a.relative_path < b.relative_path; });
  return {};
}

base::Error CheckProfiles(const std::string& source, const std::string& destination) {
  if (source.empty() || destination.empty())
    return base::Errorf("skills: source and destination Profile IDs are required");
  if (source == destination) return base::Errorf("skills: source and destination Profiles must differ");
  return {};
}

}  // namespace

// Both callers hold `operations_` inside a mutation of the source Profile. The snapshot is built
// in a local, so a failure at any step hands back nothing half filled.
base::Result<CopySnapshot> Manager::CaptureCopyLocked(std::string_view id) {
  std::vector<CheckedSkill> listed = TRY(ListCheckedAt(files_.SkillsRoot()));
  const CheckedSkill* found = nullptr;
  for (const CheckedSkill& c : listed) {
    if (c.skill.id != id) continue;
    // The scan goes on after the first match because two folders can claim one id; taking either
    // would copy a Skill the caller may not have meant.
    if (found != nullptr)
      return base::Errorf("skills: source Skill identity is ambiguous; repair its conflicting name first");
    found = &c;
  }
  if (found == nullptr) return base::Wrapf(kErrUnknownSkillID, "{}: {}", kErrUnknownSkillID.text(), base::Quote(id));
  if (found->report.IsBroken()) return base::Errorf("skills: source Skill {} is broken", base::Quote(id));
  // The value is dropped; the call is here for its error, so that a Skill whose display name
  // cannot be read is refused before its files are captured.
  TRY(ReadSkillDisplayName(found->skill.source_path));
  CopySnapshot out;
  TRY(CaptureCopyTree(found->skill.source_path, out, [this](const std::string& path) { return Fault("read", path); }));
  LoadedGroupNames names = LoadGroupNames(files_.Root());
  if (names.err) return names.err;
  out.skill = found->skill;
  out.description = found->skill.description;
  // The name stays empty for an Ungrouped Skill and for a Group without a saved name; BulkCopy
  // then writes no name for the destination folder.
  if (auto it = names.names.find(found->skill.folder); !found->skill.folder.empty() && it != names.names.end())
    out.group_name = it->second;
  return out;
}

base::Result<std::shared_ptr<Manager>> Distribution::Resolve(const std::string& profile_id) const {
  if (managers_ == nullptr) return base::Errorf("skills: Profile manager resolver is unavailable");
  return managers_->ResolveSkills(profile_id);
}

base::Partial<CopyResult> Distribution::CopyIn(const base::Context& ctx, std::string_view agent_id,
                                               const CopyRequest& req) const {
  if (managers_ == nullptr) return {{}, base::Errorf("skills: Profile manager resolver is unavailable")};
  if (base::Error err = CheckProfiles(req.source_profile_id, req.destination_profile_id)) return {{}, err};
  base::Result<std::shared_ptr<Manager>> source = Resolve(req.source_profile_id);
  if (!source.ok()) return {{}, source.error()};
  base::Result<std::shared_ptr<Manager>> destination = Resolve(req.destination_profile_id);
  if (!destination.ok()) return {{}, destination.error()};
  // The references are good only while `source` and `destination` live: these shared pointers keep
  // both Managers alive until the copy returns.
  Manager& to = **destination;
  Manager& from = **source;
  {
    // An early refusal of the name and Group, before the source is read. The braces matter: the
    // destination's lock is released before the source's is taken, so the two are never held
    // together.
    base::MutexLock lock(to.operations_);
    if (base::Error err = to.CheckSkillDetails(req.destination_name, req.destination_folder, "", false, true))
      return {{}, err};
  }
  CopySnapshot snapshot;
  auto capture = [&](const profiles::MutationToken&) -> base::Error {
    base::MutexLock lock(from.operations_);
    snapshot = TRY(from.CaptureCopyLocked(req.source_skill_id));
    return {};
  };
  // An empty `agent_id` means an ordinary change of the source; otherwise the capture runs as that
  // Agent's accepted work. The install below is the same in both cases.
  base::Error captured = agent_id.empty() ? from.profile_.WithProfileMutation(capture)
                                          : from.profile_.WithAgentWorkMutation(agent_id, capture);
  if (captured) return {{}, captured};
  base::Partial<CopyResult> out = to.InstallCopy(ctx, req, snapshot);
  // A ReconcileAfterMutationError means that the copy is in place and only the links failed, so it
  // passes through unchanged. Other errors get the text for the form.
  if (out.error && base::As<ReconcileAfterMutationError>(out.error) == nullptr)
    out.error = ExplainSkillDetails(std::move(out.error));
  return out;
}

base::Partial<CopyResult> Distribution::Copy(const base::Context& ctx, const CopyRequest& req) const {
  return CopyIn(ctx, "", req);
}

base::Partial<CopyResult> Distribution::CopyFromAcceptedWork(const base::Context& ctx, std::string_view agent_id,
                                                             const CopyRequest& req) const {
  return CopyIn(ctx, agent_id, req);
}

base::Error Distribution::BulkCopy(const base::Context& ctx, const std::string& source_profile_id,
                                   const std::vector<std::string>& ids, const std::string& destination_profile_id,
                                   const std::optional<Assignment>& assignment, BulkResult& result) const {
  // Cleared before any check, so that a refused call never shows the applied list of an earlier
  // one.
  result.applied.clear();
  if (managers_ == nullptr) return base::Errorf("skills: Profile manager resolver is unavailable");
  TRY(CheckProfiles(source_profile_id, destination_profile_id));
  if (!assignment.has_value()) return base::Errorf("skills: choose destination Agent access explicitly");
  if (ids.empty()) return base::Errorf("skills: select at least one Skill");
  std::set<std::string> seen;
  for (const std::string& id : ids) {
    if (id.empty() || !seen.insert(id).second)
      return base::Errorf("skills: the selection contains an empty or repeated Skill; select again");
  }
  std::shared_ptr<Manager> source = TRY(Resolve(source_profile_id));
  std::shared_ptr<Manager> destination = TRY(Resolve(destination_profile_id));
  Manager& from = *source;
  Manager& to = *destination;

  // All snapshots are taken in one source mutation and held in memory together. If the last of
  // them fails, the destination has not been touched and nothing counts as applied.
  std::vector<CopySnapshot> snapshots;
  TRY(from.profile_.WithProfileMutation([&](const profiles::MutationToken&) -> base::Error {
    base::MutexLock lock(from.operations_);
    for (const std::string& id : ids) {
      TRY(ctx.Err());
      snapshots.push_back(TRY(from.CaptureCopyLocked(id)));
    }
    return {};
  }));

  base::Error err = to.profile_.WithProfileMutation([&](const profiles::MutationToken&) -> base::Error {
    base::MutexLock lock(to.operations_);
    LoadedGroupNames names = LoadGroupNames(to.files_.Root());
    if (names.err) return names.err;
    std::vector<CheckedSkill> checked;
    for (const ManagedSkill& s : TRY(to.StrictCatalog()).skills) checked.push_back({s.skill, s.integrity});
    std::set<std::string> groups;
    // The Group folders the destination already has. Their display names are left alone; only a
    // folder missing from this set can receive the source's name.
    for (const SkillGroupChoice& c : TRY(StrictGroupChoices(to.files_.Root(), to.files_.SkillsRoot(), checked)))
      groups.insert(c.folder);
    std::vector<CopyRequest> requests;
    std::vector<std::pair<Skill, Skill>> destinations;
    for (const CopySnapshot& s : snapshots) {
      CopyRequest req{source_profile_id,   s.skill.id,     destination_profile_id,
                      s.skill.ShownName(), s.skill.folder, *assignment};
      Manager::PlannedCopy plan = TRY(to.PlanCopyDestination(req));
      // The empty first Skill says that the copy has no earlier place in this Profile, unlike the
      // moves of a Group change, which pass the real one.
      destinations.emplace_back(Skill{}, plan.skill);
      requests.push_back(std::move(req));
    }
    // Two selected Skills that would get one id or name are refused together, before any
    // install.
    TRY(to.PlanSkillDestinations(destinations));
    for (size_t i = 0; i < snapshots.size(); ++i) {
      base::Partial<CopyResult> made = to.InstallCopyLocked(ctx, requests[i], snapshots[i]);
      base::Error step = std::move(made.error);
      // A copy whose links failed is still in place and is counted, though the loop then stops.
      // With three ids and such an error on the second, `applied` holds two entries and the
      // failure reports 2 of 3.
      bool placed = !step || base::As<ReconcileAfterMutationError>(step) != nullptr;
      if (placed) result.applied.push_back({snapshots[i].skill.id, made.value.skill});
      const std::string& folder = requests[i].destination_folder;
      // The folder joins `groups` after the first copy into it, so later Skills of the same Group
      // do not write the name again. A failed save is joined to the step's error and ends the
      // loop.
      if (placed && groups.count(folder) == 0 && !snapshots[i].group_name.empty()) {
        names.names[folder] = snapshots[i].group_name;
        step = base::Join(std::move(step), SaveGroupNames(to.files_.Root(), names.names));
        groups.insert(folder);
        to.NotifyChanged();
      }
      if (step) return BulkFailure("copy", result.applied.size(), ids.size(), step);
    }
    return {};
  });
  return ExplainBulk(result.applied, std::move(err));
}

}  // namespace domain::skills
