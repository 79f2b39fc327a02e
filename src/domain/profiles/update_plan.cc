// The update planner: the unit records and helpers, the three-way order merge, the stranding
// check with its hold step, and the planning run itself. Planning never fails: every
// difficulty becomes a classification the user decides.
#include <algorithm>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "domain/profiles/package/paths.h"
#include "domain/profiles/public/package/capture.h"
#include "domain/profiles/update.h"
#include "domain/skillidentity/public/skillidentity.h"
#include "platform/digest/digest.h"

namespace domain::profiles {
namespace {

using package::DirectoryItem;
using package::Package;
using package::PackageInventoryEntry;
using package::SkillManifest;

// One shared empty entry, so lookups can return a reference even for a path the Profile doesn't
// hold.
const LocalEntry& NoLocalEntry() {
  static const LocalEntry none;
  return none;
}

const LocalEntry& LocalAt(const LocalUpdateState& local, std::string_view path) {
  auto it = local.entries.find(std::string(path));
  return it == local.entries.end() ? NoLocalEntry() : it->second;
}

// Two entries with an empty kind and default fields are equal, which is how "absent here" matches
// "not in that package".
bool SameInventoryEntry(const PackageInventoryEntry& a, const PackageInventoryEntry& b) {
  return a.kind == b.kind && a.file == b.file && a.link == b.link;
}

// A local folder, special file or blocked path equals no package entry, not even another
// such local entry's package form.
bool LocalEquals(const LocalEntry& local, const PackageInventoryEntry& pkg) {
  if (local.entry.kind != "" && local.entry.kind != kLocalKindFile && local.entry.kind != kLocalKindLink) return false;
  return SameInventoryEntry(local.entry, pkg);
}

// Returns a pointer into pkg.files, or null if no payload has this path. The binary search expects
// paths in ascending order; on an unordered list it may land anywhere, so its hit is checked and a
// full scan follows.
const std::string* PayloadOf(const Package& pkg, std::string_view path) {
  auto it = std::lower_bound(pkg.files.begin(), pkg.files.end(), path,
                             [](const package::PackageFile& f, std::string_view p) { return f.path < p; });
  if (it != pkg.files.end() && it->path == path) return &it->content;
  for (const package::PackageFile& f : pkg.files) {  // a payload list out of order
    if (f.path == path) return &f.content;
  }
  return nullptr;
}

// The Find functions return pointers into the package's manifest, valid only while that list isn't
// changed, and null for an unknown ID.
const package::AgentManifest* FindAgent(const Package& pkg, std::string_view id) {
  for (const auto& a : pkg.manifest.agents) {
    if (a.id == id) return &a;
  }
  return nullptr;
}
const package::GroupManifest* FindGroup(const Package& pkg, std::string_view id) {
  for (const auto& g : pkg.manifest.groups) {
    if (g.id == id) return &g;
  }
  return nullptr;
}
const SkillManifest* FindSkill(const Package& pkg, std::string_view id) {
  for (const auto& s : pkg.manifest.skills) {
    if (s.id == id) return &s;
  }
  return nullptr;
}

std::vector<std::string> SkillRoots(const Package& pkg) {
  std::vector<std::string> roots;
  for (const auto& s : pkg.manifest.skills) roots.push_back(s.root);
  return roots;
}

// Wraps Skill Group folders as directory items so that the order merge written for Agents and
// Groups can be used for them too. Folders turns the result back.
std::vector<DirectoryItem> GroupItems(const std::vector<std::string>& folders) {
  std::vector<DirectoryItem> out;
  out.reserve(folders.size());
  for (const std::string& f : folders) out.push_back(DirectoryItem{"skill-group", f});
  return out;
}
std::vector<std::string> Folders(const std::vector<DirectoryItem>& items) {
  std::vector<std::string> out;
  out.reserve(items.size());
  for (const DirectoryItem& i : items) out.push_back(i.id);
  return out;
}

std::string WithOwner(std::string_view label, std::string_view sentence) {
  if (label.empty()) return std::string(sentence);
  return fmt::format("{}: {}", label, sentence);
}

// Call this after ClassifyUnit, which resets a conflict to both choices and would undo it.
void OnlyLocalChoice(UpdateUnit& unit) { unit.change.choices = {std::string(kChoiceLocal)}; }

// One planning run's inputs, with the lookups every builder shares.
class Planner {
 public:
  // Keeps a reference to the work, which must outlive the Planner; Run writes its units there.
  explicit Planner(UpdateWork& work) : work_(work) {}

  void Run();

 private:
  // An added or removed Agent or an added Skill, planned as one unit instead of path by path, so
  // the user can't take half of it. Run fills `paths` from the incoming paths that fall under
  // `roots`.
  struct DefinitionChange {
    std::string kind;
    std::string id;
    std::string name;
    std::vector<std::string> roots;
    bool removed = false;
    SkillManifest skill;
    // Set only when a new Skill holds the same files as one the target dropped, which is treated
    // as a move. `moved_from` is the root of that dropped Skill.
    std::optional<SkillManifest> original;
    std::string moved_from;
    std::vector<std::string> paths;

    // Compares whole path segments: the root "agents/a" owns "agents/a/agent.json" but not
    // "agents/ab/agent.json".
    bool Owns(std::string_view path) const {
      return std::any_of(roots.begin(), roots.end(), [&](const std::string& r) { return UnderPath(path, r); });
    }
  };

  PackageInventoryEntry BaseAt(std::string_view path) const { return package::PackageEntryAt(path, work_.base); }
  PackageInventoryEntry TargetAt(std::string_view path) const { return package::PackageEntryAt(path, work_.target); }
  const LocalEntry& Local(std::string_view path) const { return LocalAt(work_.local, path); }

  std::vector<DefinitionChange> DefinitionChanges() const;
  UpdateWrite PublishedWrite(std::string_view path) const;
  std::string PathOwnerLabel(std::string_view path) const;
  UpdateUnit PathUnit(const std::string& path) const;
  UpdateUnit DirectoryUnit() const;
  UpdateUnit DefinitionUnit(const DefinitionChange& change) const;
  UpdateUnit RemovedAgentUnit(const DefinitionChange& change) const;
  void SkillAssignmentUnits(std::vector<UpdateUnit>& units) const;
  void SkillGroupNameUnits(std::vector<UpdateUnit>& units) const;
  void SkillGroupOrderUnit(std::vector<UpdateUnit>& units) const;

  UpdateWork& work_;
};

// Compares the two packages by ID. An Agent found in both versions gets no record here, so its
// changed files are planned one by one. The same goes for a Skill that was dropped without a
// matching new one.
std::vector<Planner::DefinitionChange> Planner::DefinitionChanges() const {
  const auto& base = work_.base.manifest;
  const auto& target = work_.target.manifest;
  std::vector<DefinitionChange> out;
  for (const auto& a : base.agents) {
    if (FindAgent(work_.target, a.id) != nullptr) continue;
    DefinitionChange c;
    c.kind = "agent";
    c.id = a.id;
    c.name = a.name;
    c.roots = {"agents/" + a.id};
    c.removed = true;
    out.push_back(std::move(c));
  }
  for (const auto& a : target.agents) {
    if (FindAgent(work_.base, a.id) != nullptr) continue;
    DefinitionChange c;
    c.kind = "agent";
    c.id = a.id;
    c.name = a.name;
    c.roots = {"agents/" + a.id};
    out.push_back(std::move(c));
  }
  for (const auto& s : target.skills) {
    if (FindSkill(work_.base, s.id) != nullptr) continue;
    DefinitionChange c;
    c.kind = "skill";
    c.id = s.id;
    c.name = PathBase(s.root);
    c.roots = {s.root};
    c.skill = s;
    // Looks for a base Skill that is missing from the target and has the same relative paths and
    // hashes. If one is found, its root joins `roots`, so the removals at the old place and the
    // additions at the new one are decided together.
    for (const auto& b : base.skills) {
      if (FindSkill(work_.target, b.id) != nullptr) continue;
      if (!SameSkillFiles(work_.base, b, work_.target, s)) continue;
      c.roots.push_back(b.root);
      c.moved_from = b.root;
      c.original = b;
      break;
    }
    out.push_back(std::move(c));
  }
  return out;
}

// Builds the write that brings a path to its published state. When the target doesn't have the
// path, the entry's kind stays empty and the write is a removal.
UpdateWrite Planner::PublishedWrite(std::string_view path) const {
  UpdateWrite w;
  w.path = std::string(path);
  w.entry = TargetAt(path);
  if (w.entry.kind != "file") return w;
  if (const std::string* content = PayloadOf(work_.target, path)) w.content = *content;
  if (IsDefinitionPath(path, "agents", "agent.json")) {
    // The user's permission modes stay: the published record arrives without any (they were
    // stripped before planning) and takes the local file's.
    const LocalEntry& local = Local(path);
    if (local.permission_modes) {
      w.content = WithAgentPermissionModes(w.content, local.permission_modes);
      // Putting the modes back changes the bytes, so the size and the hash are computed again; the
      // published ones would no longer describe the content being written.
      w.entry.file = FileManifestFor(path, w.content, w.entry.file.mode);
    }
  }
  return w;
}

// The target is searched before the base, so an item the publisher renamed shows its new name,
// while a path that only the base knows still finds its owner. If neither package names one, the
// label is empty and WithOwner adds no prefix.
std::string Planner::PathOwnerLabel(std::string_view path) const {
  for (const Package* pkg : {&work_.target, &work_.base}) {
    package::PathOwner owner = package::PackagePathOwner(path, *pkg);
    if (owner.id.empty()) continue;
    if (owner.kind == "agent") {
      if (const auto* a = FindAgent(*pkg, owner.id)) return "Agent " + a->name;
    } else if (owner.kind == "group") {
      if (const auto* g = FindGroup(*pkg, owner.id)) return "Agent Group " + g->name;
    } else if (owner.kind == "skill") {
      if (const auto* s = FindSkill(*pkg, owner.id)) return "Skill " + PathBase(s->root);
    }
  }
  return {};
}

// Compares the local entry with both packages. With base v1 and target v2, a local v1 is
// upstream-only, a local v2 is identical, and a local v3 is a conflict.
UpdateUnit Planner::PathUnit(const std::string& path) const {
  const PackageInventoryEntry base = BaseAt(path);
  const PackageInventoryEntry target = TargetAt(path);
  const LocalEntry& local = Local(path);
  UpdateUnit u;
  // When the target no longer has the path, the kind comes from what the base had there.
  u.change.kind = (target.kind == "link" || (target.kind.empty() && base.kind == "link")) ? "link" : "file";
  u.change.id = path;
  u.change.name = path;
  u.writes.push_back(PublishedWrite(path));
  const std::string label = PathOwnerLabel(path);
  // This test comes before the one against the base, so a user who already made the publisher's
  // change isn't asked about it.
  if (LocalEquals(local, target)) {
    ClassifyUnit(u, kIdentical, WithOwner(label, "Already matches the published version."));
  } else if (!LocalEquals(local, base)) {
    if (!local.blocked.empty()) {
      ClassifyUnit(u, kConflict, WithOwner(label, local.blocked));
      // Nothing can be written at a blocked path, so the published version isn't offered.
      OnlyLocalChoice(u);
    } else {
      std::string_view sentence;
      // IncomingPaths yields only paths that differ between the packages, so with no base entry
      // the target must have one. In the last branch the target has none, and the local entry must
      // exist, since an absent one would have matched the target above.
      if (base.kind.empty()) {
        sentence = "You and the publisher both added this path with different content.";
      } else if (!target.kind.empty() && Present(local)) {
        sentence = "You and the publisher both changed this.";
      } else if (!target.kind.empty()) {
        sentence = "You removed this, but the publisher changed it.";
      } else {
        sentence = "The publisher removed this, but you changed it.";
      }
      ClassifyUnit(u, kConflict, WithOwner(label, sentence));
    }
  } else {
    std::string_view sentence = !base.kind.empty() && !target.kind.empty() ? "Changed by the publisher."
                                : !base.kind.empty()                       ? "Removed by the publisher."
                                                                           : "Added by the publisher.";
    ClassifyUnit(u, kUpstreamOnly, WithOwner(label, sentence));
  }
  return u;
}

// Agent and Group order lives in one file, so changes on both sides would collide even if they
// touch different items. This unit merges the items and falls back to a conflict only when that
// fails.
UpdateUnit Planner::DirectoryUnit() const {
  static constexpr std::string_view kPath = "groups/order.json";
  UpdateUnit u;
  u.change.kind = "structure";
  u.change.id = "directory";
  u.change.name = "Agent and Group order";
  u.writes.push_back(PublishedWrite(kPath));
  const LocalEntry& local = Local(kPath);
  if (LocalEquals(local, TargetAt(kPath))) {
    ClassifyUnit(u, kIdentical, "Already matches the published placement.");
    return u;
  }
  if (LocalEquals(local, BaseAt(kPath))) {
    ClassifyUnit(u, kUpstreamOnly, "Agent or Group placement changed by the publisher.");
    return u;
  }
  // Gives nothing when the local entry isn't a complete, readable order file of version 1; the
  // unit then ends as a conflict.
  if (auto items = PackagedDirectoryItems(local)) {
    if (auto merged = MergeUpdateOrder(work_.base.manifest.directory, *items, work_.target.manifest.directory)) {
      base::Result<package::DefinitionFile> file = package::PackageDirectoryFile(*merged);
      if (file.ok()) {
        // The published write is replaced by the merged file, so accepting this upstream-only unit
        // writes an order that can differ from both the local and the published one.
        u.writes = {ContentWrite(kPath, std::move(file->content), file->mode)};
        ClassifyUnit(u, kUpstreamOnly, "Your placement changes and the publisher's are combined.");
        return u;
      }
    }
  }
  ClassifyUnit(u, kConflict, "You and the publisher both changed where Agents and Groups are placed.");
  return u;
}

// Classifies a new Agent or Skill as a whole: it is untouched or up to date only if that holds for
// each of its paths. The branches further down run from the most certain case to the most general
// one.
UpdateUnit Planner::DefinitionUnit(const DefinitionChange& change) const {
  if (change.removed) return RemovedAgentUnit(change);
  UpdateUnit u;
  u.change.kind = change.kind;
  u.change.id = change.id;
  u.change.name = change.name;
  u.paths = change.paths;
  const bool skill = change.kind == "skill";
  const bool moved = change.original.has_value();
  // The publisher's access travels with the Skill, so accepting the unit sets both. Skills found
  // in both versions get their access change from SkillAssignmentUnits instead.
  if (skill) u.assignment = SkillAssignmentWrite{change.id, ManifestSkillAssignment(change.skill)};
  if (moved) u.original_id = change.original->id;
  // For a new item the base has nothing at its paths, so a Profile that also has nothing there
  // keeps all_base true and the unit becomes upstream-only. A single differing local file turns it
  // false.
  bool all_base = true;
  bool all_target = true;
  std::string blocked;
  for (const std::string& path : change.paths) {
    const LocalEntry& local = Local(path);
    const PackageInventoryEntry base = BaseAt(path);
    const PackageInventoryEntry target = TargetAt(path);
    const bool equals_base = LocalEquals(local, base);
    all_base = all_base && equals_base;
    all_target = all_target && LocalEquals(local, target);
    // Only the first blocked sentence is kept; one is enough to explain the unit and to rule out
    // the published choice.
    if (blocked.empty()) blocked = local.blocked;
    // A published removal never deletes a file the user changed.
    if (!target.kind.empty() || equals_base) u.writes.push_back(PublishedWrite(path));
  }
  const std::string noun = skill ? "Skill" : "Agent";
  if (moved) {
    package::SkillAssignment local_access = AccessOf(work_.local.skills, change.original->id);
    // This check comes before the file comparison because the files alone could be untouched, and
    // the move would then replace the user's access setting without asking. It applies only while
    // the Skill is still at its old root.
    if (!EqualSkillAssignment(local_access, ManifestSkillAssignment(*change.original)) &&
        Present(Local(change.moved_from + "/SKILL.md"))) {
      ClassifyUnit(u, kConflict,
                   fmt::format("You changed which Agents can use this Skill, and the publisher moved it to {}. Using "
                               "the published version moves it with the publisher's access.",
                               change.skill.root));
      if (!blocked.empty()) OnlyLocalChoice(u);
      return u;
    }
  }
  if (all_target) {
    ClassifyUnit(u, kIdentical, "Already matches the published version.");
  } else if (all_base) {
    // The local files match the base, so the change can go in without a question.
    ClassifyUnit(u, kUpstreamOnly,
                 moved ? fmt::format("Moved by the publisher from {} to {}.", change.moved_from, change.skill.root)
                       : fmt::format("New {} from the publisher.", noun));
  } else if (!blocked.empty()) {
    ClassifyUnit(u, kConflict, blocked);
    OnlyLocalChoice(u);
  } else if (moved && !Present(Local(change.moved_from + "/SKILL.md"))) {
    // Without the old SKILL.md there is nothing left to move, so this case is told apart from
    // edited files: the published version would only add the Skill at its new root.
    ClassifyUnit(u, kConflict,
                 fmt::format("You moved or removed this Skill, and the publisher moved it to {}. Using the published "
                             "version adds it there.",
                             change.skill.root));
  } else if (moved) {
    ClassifyUnit(u, kConflict,
                 fmt::format("You changed this Skill, and the publisher moved it to {}. Using the published version "
                             "moves it and leaves the files you changed where they are.",
                             change.skill.root));
  } else {
    ClassifyUnit(u, kConflict,
                 fmt::format("This Profile already has different files where the publisher's new {} goes. Using the "
                             "published version replaces them.",
                             noun));
  }
  return u;
}

// Plans the removal of an Agent that the target dropped. The unit is a conflict even when its
// files are untouched, so an Agent still in the Profile is never removed without the user's
// choice.
UpdateUnit Planner::RemovedAgentUnit(const DefinitionChange& change) const {
  UpdateUnit u;
  u.change.kind = change.kind;
  u.change.id = change.id;
  u.change.name = change.name;
  u.paths = change.paths;
  for (const std::string& path : change.paths) {
    // Files the user changed or added are never removed.
    if (LocalEquals(Local(path), BaseAt(path))) u.writes.push_back(UpdateWrite{path, {}, {}});
  }
  // The agent.json alone decides whether the Agent still exists. Without it the unit is identical,
  // and Published doesn't take identical units, so leftover files stay even though removals were
  // listed for them.
  if (Present(Local(AgentDefinitionPath(change.id)))) {
    ClassifyUnit(u, kConflict,
                 "The publisher removed this Agent. Using the published version removes its published files you "
                 "haven't changed; its memory and your own files stay.");
  } else {
    ClassifyUnit(u, kIdentical, "Already removed from this Profile.");
  }
  return u;
}

// Plans access changes for Skills present in both versions, by comparing the base, target and
// local assignments in normalized form. Reordered or repeated IDs don't count as a change.
void Planner::SkillAssignmentUnits(std::vector<UpdateUnit>& units) const {
  for (const SkillManifest& t : work_.target.manifest.skills) {
    const SkillManifest* b = FindSkill(work_.base, t.id);
    // A Skill that is new in the target gets its access from DefinitionUnit. Skipping it here also
    // keeps two units from sharing the same "skill" key.
    if (b == nullptr) continue;
    package::SkillAssignment base_access = ManifestSkillAssignment(*b);
    package::SkillAssignment target_access = ManifestSkillAssignment(t);
    if (EqualSkillAssignment(base_access, target_access)) continue;
    const package::SkillState& state = work_.local.skills;
    package::SkillAssignment local_access;
    // A stored assignment wins. A Skill that is in the Profile without one is open to every Agent,
    // and one the Profile neither holds nor has an assignment for gets no unit.
    if (auto it = state.assignments.find(t.id); it != state.assignments.end()) {
      local_access = it->second;
    } else if (!state.skills.contains(t.id)) {
      continue;
    } else {
      local_access.global = true;
    }
    UpdateUnit u;
    u.change.kind = "skill";
    u.change.id = t.id;
    u.change.name = PathBase(t.root);
    u.assignment = SkillAssignmentWrite{t.id, target_access};
    if (EqualSkillAssignment(local_access, target_access)) {
      ClassifyUnit(u, kIdentical, "Access already matches the published version.");
    } else if (EqualSkillAssignment(local_access, base_access)) {
      ClassifyUnit(u, kUpstreamOnly, "Access changed by the publisher.");
    } else {
      ClassifyUnit(u, kConflict, "You and the publisher both changed which Agents can use this Skill.");
    }
    units.push_back(std::move(u));
  }
}

// Plans a rename for each folder whose published name changed. A folder without a name counts as
// having an empty one, so a first name from the publisher is handled like a rename.
void Planner::SkillGroupNameUnits(std::vector<UpdateUnit>& units) const {
  const auto& base_names = work_.base.manifest.skill_group_names;
  const auto& target_names = work_.target.manifest.skill_group_names;
  std::set<std::string> folders;
  for (const auto& [folder, name] : base_names) folders.insert(folder);
  for (const auto& [folder, name] : target_names) folders.insert(folder);
  auto name_in = [](const std::map<std::string, std::string>& names, const std::string& folder) {
    auto it = names.find(folder);
    return it == names.end() ? std::string() : it->second;
  };
  for (const std::string& folder : folders) {
    const std::string base = name_in(base_names, folder);
    const std::string target = name_in(target_names, folder);
    // A name the publisher cleared is left alone.
    if (target == base || target.empty()) continue;
    const std::string local = name_in(work_.local.skills.group_names, folder);
    UpdateUnit u;
    u.change.kind = "skill-group";
    u.change.id = folder;
    u.change.name = target;
    u.group_name = SkillGroupNameWrite{folder, target};
    // With base "A" and target "B", a local "B" is identical, a local "A" is upstream-only and a
    // local "C" is a conflict.
    if (local == target) {
      ClassifyUnit(u, kIdentical, "Name already matches the published version.");
    } else if (local == base) {
      ClassifyUnit(u, kUpstreamOnly, "Renamed by the publisher.");
    } else {
      ClassifyUnit(u, kConflict, "You and the publisher both renamed this Skill Group.");
    }
    units.push_back(std::move(u));
  }
}

void Planner::SkillGroupOrderUnit(std::vector<UpdateUnit>& units) const {
  // Each order is normalized against the Skill roots of its own package, so the comparison is
  // between complete orders and not just what the manifests happened to list.
  const std::vector<std::string> base =
      skillidentity::NormalizedSkillGroupOrder(work_.base.manifest.skill_group_order, SkillRoots(work_.base));
  const std::vector<std::string> target =
      skillidentity::NormalizedSkillGroupOrder(work_.target.manifest.skill_group_order, SkillRoots(work_.target));
  if (base == target) return;
  const std::vector<std::string> local = LocalSkillGroupOrder(work_.local);
  UpdateUnit u;
  u.change.kind = "structure";
  u.change.id = "skill-group-order";
  u.change.name = "Skill Group order";
  // This is the order written if the published side is taken: the target's folders first, then
  // those only the Profile has. For target {a, b} and local {b, c} it gives {a, b, c}, so the
  // user's own folders keep a place.
  u.group_order = Folders(MergeAddedOrder(GroupItems(target), GroupItems(local)));
  if (local == target) {
    ClassifyUnit(u, kIdentical, "Already matches the published order.");
  } else if (local == base) {
    // The local order differs from both others here, so the merge succeeds only if each side did
    // nothing but add folders.
    ClassifyUnit(u, kUpstreamOnly, "Skill Group order changed by the publisher.");
  } else if (auto merged = MergeUpdateOrder(GroupItems(base), GroupItems(local), GroupItems(target))) {
    u.group_order = Folders(*merged);
    ClassifyUnit(u, kUpstreamOnly, "Your Skill Group order changes and the publisher's are combined.");
  } else {
    ClassifyUnit(u, kConflict, "You and the publisher both reordered Skill Groups.");
  }
  units.push_back(std::move(u));
}

// Builds the units, holds back those that would strand something, and sorts the result. Each
// incoming path goes to exactly one place: a definition change, the order file, or a unit of its
// own.
void Planner::Run() {
  std::vector<DefinitionChange> changes = DefinitionChanges();
  std::vector<UpdateUnit> units;
  for (const std::string& path : IncomingPaths(work_.base, work_.target)) {
    auto owner = std::find_if(changes.begin(), changes.end(), [&](const DefinitionChange& c) { return c.Owns(path); });
    if (owner != changes.end()) {
      // Paths arrive in ascending order, so each change's list, and the writes built from it, are
      // in that order too.
      owner->paths.push_back(path);
    } else if (path == "groups/order.json") {
      units.push_back(DirectoryUnit());
    } else {
      units.push_back(PathUnit(path));
    }
  }
  // This has to wait until the loop is done, since a unit is classified from the complete list of
  // its paths.
  for (const DefinitionChange& c : changes) units.push_back(DefinitionUnit(c));
  SkillAssignmentUnits(units);
  SkillGroupNameUnits(units);
  SkillGroupOrderUnit(units);
  // The units go into the work before the hold step, which reads and reclassifies them there.
  work_.units = std::move(units);
  HoldStrandingChanges(work_);
  // Sorting by kind and then ID gives the same list for the same inputs. It comes last because
  // problems name units by index, and those indexes must not shift while units are being held.
  std::stable_sort(work_.units.begin(), work_.units.end(), [](const UpdateUnit& a, const UpdateUnit& b) {
    if (a.change.kind != b.change.kind) return a.change.kind < b.change.kind;
    return a.change.id < b.change.id;
  });
}

// What the Profile would look like after the accepted units: Agent placement, Group nesting,
// Skill access, and the paths the writes put in place or remove.
struct Projection {
  // Maps an Agent to its Group; an empty value means the Agent is in no Group.
  std::map<std::string, std::string> agent_groups;
  // Also serves as the list of Groups that exist: a Group is in the Profile exactly when it is a
  // key here, and an empty value marks one at the top level.
  std::map<std::string, std::string> group_parents;
  std::map<std::string, package::SkillAssignment> assignments;
  std::map<std::string, bool> written;  // path: whether the last write puts an entry there
  // The accepted unit that last touched each item, kept for removals as well, so that a missing
  // Group can be traced to the unit that removed it.
  std::map<std::string, size_t> agent_unit, group_unit, skill_unit;
};

// Starts from the local state and applies the accepted units in order, so a later write to the
// same path wins. Nothing is written to disk, and rejected units leave the local values as they
// are.
Projection Project(const AcceptedUnits& accepted, const UpdateWork& work) {
  Projection p;
  p.agent_groups = work.local.structure.agent_groups;
  p.group_parents = work.local.structure.group_parents;
  p.assignments = work.local.skills.assignments;
  for (size_t i = 0; i < work.units.size(); ++i) {
    if (!accepted(i)) continue;
    const UpdateUnit& unit = work.units[i];
    for (const UpdateWrite& w : unit.writes) {
      const bool puts = !w.entry.kind.empty();
      p.written[w.path] = puts;
      if (auto id = IsDefinitionPath(w.path, "groups", "group.json")) {
        p.group_unit[*id] = i;
        if (puts) {
          const package::GroupManifest* g = FindGroup(work.target, *id);
          // The parent is taken from the target's manifest and not parsed from the file being
          // written. If the manifest has no record for it, the Group is placed at the top level.
          p.group_parents[*id] = g == nullptr ? std::string() : g->parent_id;
        } else {
          p.group_parents.erase(*id);
        }
      }
      if (auto id = IsDefinitionPath(w.path, "agents", "agent.json")) {
        p.agent_unit[*id] = i;
        if (puts) {
          const package::AgentManifest* a = FindAgent(work.target, *id);
          // The same rule as for Groups: the placement comes from the target's manifest, and an
          // Agent without a record there counts as being in no Group.
          p.agent_groups[*id] = a == nullptr ? std::string() : a->group_id;
        } else {
          p.agent_groups.erase(*id);
        }
      }
    }
    if (unit.assignment) {
      p.assignments[unit.assignment->id] = unit.assignment->value;
      p.skill_unit[unit.assignment->id] = i;
    }
  }
  return p;
}

std::optional<size_t> Lookup(const std::map<std::string, size_t>& m, const std::string& key) {
  auto it = m.find(key);
  if (it == m.end()) return std::nullopt;
  return it->second;
}

}  // namespace

// ---- Records and helpers ----

std::string ProfileVersionLabel(int64_t version) { return fmt::format("Profile version {}", version); }

// Fills the fields derived from plan.changes, so it must run after the changes, the version and
// the names are set, and again if any of them change. The approval text stays empty when there is
// nothing to choose.
void FinishUpdatePlan(UpdatePlan& plan) {
  plan.conflict_count = std::count_if(plan.changes.begin(), plan.changes.end(),
                                      [](const UpdateChange& c) { return c.classification == kConflict; });
  plan.has_conflicts = plan.conflict_count > 0;
  plan.approval_text = plan.has_conflicts ? fmt::format("Apply {} to {} with the conflict choices I approved",
                                                        plan.target_version_label, plan.profile_name)
                                          : std::string();
  plan.apply_button_label = fmt::format("Apply version {}", plan.target_version);
}

// Identifies a unit when the user's choices are matched to it. Published builds the same "kind:id"
// string from a resolution, so the two forms must change together.
std::string Key(const UpdateUnit& unit) { return unit.change.kind + ":" + unit.change.id; }

std::vector<UpdateChange> Changes(const UpdateWork& work) {
  std::vector<UpdateChange> out;
  out.reserve(work.units.size());
  for (const UpdateUnit& u : work.units) out.push_back(u.change);
  return out;
}

// Any value other than the two named here is labelled as needing review, so an unknown
// classification isn't shown as settled.
std::string UpdateClassificationLabel(std::string_view classification) {
  if (classification == kIdentical) return "Already up to date";
  if (classification == kUpstreamOnly) return "From update";
  return "Needs review";
}

// Sets the classification, its label, the detail and the choices together so they can't disagree.
// It can be called again on the same unit, as HoldStrandingChanges does; the earlier choices are
// cleared first.
void ClassifyUnit(UpdateUnit& unit, std::string_view classification, std::string detail) {
  unit.change.classification = std::string(classification);
  unit.change.classification_label = UpdateClassificationLabel(classification);
  unit.change.detail = std::move(detail);
  unit.change.choices.clear();
  if (classification == kConflict) unit.change.choices = {std::string(kChoiceLocal), std::string(kChoicePublished)};
}

// Returns the middle part of a path with exactly three segments. For "agents/a1/agent.json" the
// slashes are at 6 and 9, so the ID is the 2 characters from 7, "a1". A deeper path such as
// "agents/a1/x/agent.json" gives nothing.
std::optional<std::string> IsDefinitionPath(std::string_view path, std::string_view folder, std::string_view file) {
  size_t first = path.find('/');
  if (first == std::string_view::npos) return std::nullopt;
  size_t second = path.find('/', first + 1);
  if (second == std::string_view::npos || path.find('/', second + 1) != std::string_view::npos) return std::nullopt;
  if (path.substr(0, first) != folder || path.substr(second + 1) != file) return std::nullopt;
  return std::string(path.substr(first + 1, second - first - 1));
}

// The added slash makes this a test on whole segments: "skills/ab" isn't under "skills/a", and
// neither is "skills/a" itself.
bool UnderPath(std::string_view path, std::string_view root) {
  std::string prefix = package::CleanPath(root) + "/";
  return path.starts_with(prefix);
}

std::string AgentDefinitionPath(std::string_view id) { return fmt::format("agents/{}/agent.json", id); }
std::string GroupDefinitionPath(std::string_view id) { return fmt::format("groups/{}/group.json", id); }

std::string PathBase(std::string_view path) {
  size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

package::FileManifest FileManifestFor(std::string_view path, std::string_view content, uint32_t mode) {
  // Size and hash are computed from the content passed in, so whoever changes content has to build
  // a new manifest entry with it.
  return package::FileManifest{std::string(path), static_cast<int64_t>(content.size()), mode,
                               platform::digest::Sha256Hex(content)};
}

UpdateWrite ContentWrite(std::string_view path, std::string content, uint32_t mode) {
  UpdateWrite w;
  w.path = std::string(path);
  w.entry.kind = "file";
  // The manifest is computed before the next line moves the content away; the other way round it
  // would describe an empty file.
  w.entry.file = FileManifestFor(path, content, mode);
  w.content = std::move(content);
  return w;
}

// Names the form field an error belongs to, such as "resolutions.structure:directory". Missing
// choices and stranding problems use the same form, so both appear at the same conflict.
std::string UpdateResolutionField(std::string_view kind, std::string_view id) {
  return fmt::format("resolutions.{}:{}", kind, id);
}

// ---- Permission modes ----

namespace {
// If the value can't be written as JSON, the caller's original text is returned instead of an
// empty record.
std::string IndentedAgentJSON(const base::json::Value& v, std::string_view fallback) {
  base::Result<std::string> text = base::json::MarshalIndent(v, "  ");
  return text.ok() ? *text + "\n" : std::string(fallback);
}
void EraseModes(base::json::Value& knobs) {
  // Removes every member with this key, so a record that lists it twice doesn't keep one of them.
  // The caller must have checked that the value is an object.
  std::erase_if(knobs.as_object(), [](const base::json::Member& m) { return m.key == "permission_modes"; });
}
}  // namespace

// Splits an Agent record into its text without permission modes and the modes themselves. Text
// that isn't a JSON object comes back unchanged and without modes.
SplitAgentJSON WithoutAgentPermissionModes(std::string_view agent_json) {
  SplitAgentJSON out{std::string(agent_json), std::nullopt};
  base::Result<base::json::Value> parsed = base::json::Parse(agent_json);
  if (!parsed.ok() || !parsed->is_object()) return out;
  if (base::json::Value* knobs = parsed->Find("knobs"); knobs != nullptr && knobs->is_object()) {
    if (const base::json::Value* modes = knobs->Find("permission_modes")) {
      base::Result<std::string> text = base::json::Marshal(*modes);
      // Returning before anything is erased leaves the modes in the text, so they aren't lost if
      // they can't be saved separately.
      if (!text.ok()) return out;
      out.permission_modes = std::move(*text);
      EraseModes(*knobs);
    }
  }
  // One form for every side: a record written back with the user's modes and read again must
  // equal the published record it came from, whatever spacing the publisher's file had.
  out.content = IndentedAgentJSON(*parsed, agent_json);
  return out;
}

// Replaces whatever modes the record has with the given ones; without a value it only removes
// them. The edits are made on a parsed copy, so when the record, the modes or the knobs can't be
// used, the input text is returned as it came.
std::string WithAgentPermissionModes(std::string_view agent_json, const std::optional<std::string>& modes) {
  base::Result<base::json::Value> parsed = base::json::Parse(agent_json);
  if (!parsed.ok() || !parsed->is_object()) return std::string(agent_json);
  base::json::Value* knobs = parsed->Find("knobs");
  if (knobs != nullptr && knobs->is_object()) EraseModes(*knobs);
  if (modes) {
    base::Result<base::json::Value> value = base::json::Parse(*modes);
    if (!value.ok()) return std::string(agent_json);
    if (knobs == nullptr) {
      parsed->Set("knobs", base::json::Value::EmptyObject());
      // The pointer was null, so it is looked up again to reach the object that now sits inside
      // the record.
      knobs = parsed->Find("knobs");
    }
    if (knobs == nullptr || !knobs->is_object()) return std::string(agent_json);
    knobs->Set("permission_modes", std::move(*value));
  }
  return IndentedAgentJSON(*parsed, agent_json);
}

// Rewrites the Agent records in a package and updates their manifest entries to match. Without the
// new size and hash, a later comparison would still see the publisher's original bytes.
void StripAgentPermissionModes(package::Package& pkg) {
  for (package::FileManifest& f : pkg.manifest.files) {
    if (!IsDefinitionPath(f.path, "agents", "agent.json")) continue;
    auto payload = std::find_if(pkg.files.begin(), pkg.files.end(),
                                [&](const package::PackageFile& p) { return p.path == f.path; });
    // Without a payload there is nothing to rewrite, and the manifest entry stays as published.
    if (payload == pkg.files.end()) continue;
    SplitAgentJSON split = WithoutAgentPermissionModes(payload->content);
    if (split.content == payload->content) continue;
    payload->content = std::move(split.content);
    f = FileManifestFor(f.path, payload->content, f.mode);
  }
}

void StripAgentPermissionModes(LocalUpdateState& local) {
  for (auto& [path, e] : local.entries) {
    // A cut record is left alone: it wouldn't parse, and a manifest computed from the kept bytes
    // would describe only the beginning of the file.
    if (e.entry.kind != kLocalKindFile || !ContentComplete(e)) continue;
    if (!IsDefinitionPath(path, "agents", "agent.json")) continue;
    SplitAgentJSON split = WithoutAgentPermissionModes(e.content);
    // A second pass finds the modes already taken out and keeps them.
    if (split.permission_modes) e.permission_modes = std::move(split.permission_modes);
    if (split.content == e.content) continue;
    e.content = std::move(split.content);
    // From here on the size and hash describe the normalized text, not the bytes on disk, which is
    // what lets the local record equal a published one that went through the same steps.
    e.entry.file = FileManifestFor(path, e.content, e.entry.file.mode);
  }
}

// ---- Order merge ----

bool OnlyAddsOrder(const std::vector<DirectoryItem>& older, const std::vector<DirectoryItem>& newer) {
  // Checks that the older items all appear in the newer list in their old order, by walking it
  // once. For {a, b}, the list {a, x, b} matches both, while {b, a} matches only `a` and fails:
  // something was moved or removed.
  size_t matched = 0;
  for (const DirectoryItem& item : newer) {
    if (matched < older.size() && item == older[matched]) ++matched;
  }
  return matched == older.size();
}

std::vector<DirectoryItem> MergeAddedOrder(const std::vector<DirectoryItem>& target,
                                           const std::vector<DirectoryItem>& local) {
  // The target's order is kept as it is, and items only the local list has go to the end in their
  // local order. Target {a, x, b} and local {a, b, y} give {a, x, b, y}.
  std::vector<DirectoryItem> out = target;
  for (const DirectoryItem& item : local) {
    if (std::find(out.begin(), out.end(), item) == out.end()) out.push_back(item);
  }
  return out;
}

std::optional<std::vector<DirectoryItem>> MergeUpdateOrder(const std::vector<DirectoryItem>& base,
                                                           const std::vector<DirectoryItem>& local,
                                                           const std::vector<DirectoryItem>& target) {
  // The first three rules cover a side that changed nothing and two sides that made the same
  // change, so the other side's list can be used as it stands.
  if (local == base) return target;
  if (local == target) return local;
  if (target == base) return local;
  // With base {a, b}, local {a, b, y} and target {a, x, b}, both sides only added items and the
  // result is {a, x, b, y}. If either side moved or removed one of the base items, there is no
  // clear answer and the caller reports a conflict.
  if (OnlyAddsOrder(base, local) && OnlyAddsOrder(base, target)) return MergeAddedOrder(target, local);
  return std::nullopt;
}

namespace {
struct PackagedDirectory {
  int64_t version = 0;
  std::vector<DirectoryItem> items;
};
TW_JSON_FIELDS(PackagedDirectory, base::json::Field("version", &PackagedDirectory::version),
               base::json::Field("items", &PackagedDirectory::items))
}  // namespace

std::optional<std::vector<DirectoryItem>> PackagedDirectoryItems(const LocalEntry& entry) {
  // A cut file can't be parsed in full, and a merge based on part of the items would drop the
  // rest.
  if (entry.entry.kind != kLocalKindFile || !ContentComplete(entry)) return std::nullopt;
  PackagedDirectory doc;
  // Unmarshal returns an error that tests true on failure, so this leaves when the text doesn't
  // fit the fields above.
  if (base::json::Unmarshal(entry.content, doc)) return std::nullopt;
  if (doc.version != 1) return std::nullopt;
  return doc.items;
}

// ---- Stranding ----

std::string AgentLabel(const UpdateWork& work, std::string_view id) {
  // The label functions prefer the target's name, fall back to the base for items the publisher
  // removed, and use the plain ID as a last resort, so a sentence never has a gap.
  if (const auto* a = FindAgent(work.target, id)) return a->name;
  if (const auto* a = FindAgent(work.base, id)) return a->name;
  return std::string(id);
}

std::string GroupLabel(const UpdateWork& work, std::string_view id) {
  if (const auto* g = FindGroup(work.target, id)) return "Agent Group " + g->name;
  if (const auto* g = FindGroup(work.base, id)) return "Agent Group " + g->name;
  return "Agent Group " + std::string(id);
}

std::string SkillLabel(const UpdateWork& work, std::string_view id) {
  if (const auto* s = FindSkill(work.target, id)) return PathBase(s->root);
  if (const auto* s = FindSkill(work.base, id)) return PathBase(s->root);
  // A Skill the user made themselves is in neither package, so its name comes from its local root.
  if (auto it = work.local.skills.skills.find(std::string(id)); it != work.local.skills.skills.end()) {
    return PathBase(it->second);
  }
  return std::string(id);
}

// Finds references to Groups that wouldn't exist after the accepted units: an Agent's Group, a
// Group's parent, and the Groups a Skill is shared with. Each problem names the unit to hold back,
// by its index in work.units.
std::vector<StrandingProblem> StrandingProblems(const AcceptedUnits& accepted, const UpdateWork& work) {
  const Projection p = Project(accepted, work);
  std::vector<StrandingProblem> out;
  // The unit that brought in the reference is blamed first; failing that, the unit that removed
  // the Group. If neither was accepted, the reference was already broken in the Profile, and
  // nothing is reported because the update didn't cause it.
  auto blame = [&](std::optional<size_t> own, const std::string& missing_group, std::string detail,
                   const std::string& label) {
    if (own) {
      out.push_back(StrandingProblem{*own, std::move(detail)});
    } else if (auto remover = Lookup(p.group_unit, missing_group)) {
      out.push_back(StrandingProblem{
          *remover, fmt::format("{} still uses this Agent Group. Keep it, unless you also use the published version "
                                "of what uses it.",
                                label)});
    }
  };
  for (const auto& [agent, group] : p.agent_groups) {
    // An Agent without a Group can't be stranded. Example: the update moves an Agent into new
    // Group g1 and only the Agent's unit is accepted; g1 is then no key in group_parents, and that
    // unit gets the problem.
    if (group.empty() || p.group_parents.contains(group)) continue;
    blame(Lookup(p.agent_unit, agent), group,
          fmt::format("The published version places this Agent in {}, which isn't in this Profile. Keep your version, "
                      "unless you also use the published version of that Agent Group.",
                      GroupLabel(work, group)),
          "Agent " + AgentLabel(work, agent));
  }
  for (const auto& [group, parent] : p.group_parents) {
    if (parent.empty() || p.group_parents.contains(parent)) continue;
    blame(Lookup(p.group_unit, group), parent,
          fmt::format("The published version nests this Agent Group in {}, which isn't in this Profile. Keep your "
                      "version, unless you also use the published version of that Agent Group.",
                      GroupLabel(work, parent)),
          GroupLabel(work, group));
  }
  for (const auto& [skill, access] : p.assignments) {
    std::string root;
    // The local root is preferred, because that is where the Skill is now; the target's root
    // serves for a Skill the Profile doesn't have yet.
    if (auto it = work.local.skills.skills.find(skill); it != work.local.skills.skills.end()) {
      root = it->second;
    } else if (const SkillManifest* s = FindSkill(work.target, skill)) {
      root = s->root;
    }
    // Starts from whether the Profile has the Skill now and is corrected by an accepted write to
    // its SKILL.md, which can add or remove it.
    bool exists = work.local.skills.skills.contains(skill);
    if (!root.empty()) {
      if (auto w = p.written.find(root + "/SKILL.md"); w != p.written.end()) exists = w->second;
    }
    // An assignment can outlast its Skill, and access for a Skill that won't exist strands
    // nothing.
    if (!exists) continue;
    for (const std::string& group : NormalizedSkillAssignment(access).agent_group_ids) {
      if (p.group_parents.contains(group)) continue;
      blame(Lookup(p.skill_unit, skill), group,
            fmt::format("The published access gives this Skill to {}, which isn't in this Profile. Keep your version, "
                        "unless you also use the published version of that Agent Group.",
                        GroupLabel(work, group)),
            "Skill " + SkillLabel(work, skill));
    }
  }
  return out;
}

void HoldStrandingChanges(UpdateWork& work) {
  // Holding one unit changes what the Profile would look like, which can strand something
  // else: each pass holds at least one unit, so the loop ends.
  for (;;) {
    // The classifications are copied before each check, so one pass judges a fixed set of units
    // even while it turns some of them into conflicts.
    std::vector<bool> upstream(work.units.size());
    for (size_t i = 0; i < work.units.size(); ++i) upstream[i] = work.units[i].change.classification == kUpstreamOnly;
    // Tests the Profile as it would be if the user kept the local side of every conflict, since
    // upstream-only units go in without being asked about.
    std::vector<StrandingProblem> problems = StrandingProblems([&](size_t i) { return upstream[i]; }, work);
    bool held = false;
    for (StrandingProblem& problem : problems) {
      UpdateUnit& unit = work.units[problem.unit];
      // One unit can be named by several problems in the same pass. The first one turns it into a
      // conflict and its sentence is kept; the rest are skipped.
      if (unit.change.classification != kUpstreamOnly) continue;
      ClassifyUnit(unit, kConflict, std::move(problem.detail));
      held = true;
    }
    if (!held) return;
  }
}

// ---- Planning ----

std::vector<std::string> IncomingPaths(const package::Package& base, const package::Package& target) {
  // The set merges the paths of both versions without duplicates and in ascending order, so a path
  // that exists in only one of them, added or removed, is included.
  std::set<std::string> paths;
  for (const Package* pkg : {&base, &target}) {
    for (const auto& f : pkg->manifest.files) paths.insert(f.path);
    for (const auto& l : pkg->manifest.links) paths.insert(l.path);
  }
  std::vector<std::string> out;
  for (const std::string& path : paths) {
    if (path.empty()) continue;
    // The presentation image of either version isn't planned as a file, even if its path changed
    // between them.
    if (!base.presentation.image.empty() && path == base.presentation.image) continue;
    if (!target.presentation.image.empty() && path == target.presentation.image) continue;
    // Paths the publisher left alone are dropped, so a user's edit to such a file never shows up
    // in the plan.
    if (SameInventoryEntry(package::PackageEntryAt(path, base), package::PackageEntryAt(path, target))) continue;
    out.push_back(path);
  }
  return out;
}

// Compares two Skills by their relative file paths and hashes, so the same files under another
// root still match. Links and file modes play no part.
bool SameSkillFiles(const package::Package& base, const package::SkillManifest& base_skill,
                    const package::Package& target, const package::SkillManifest& target_skill) {
  auto files = [](const Package& pkg, const SkillManifest& skill) {
    std::map<std::string, std::string> out;
    const std::string root = package::CleanPath(skill.root);
    for (const auto& f : pkg.manifest.files) {
      // For root "skills/a" the path "skills/a/SKILL.md" is cut at 9 and stored as "SKILL.md".
      // UnderPath has confirmed the slash after the root, so the offset is never past the end.
      if (UnderPath(f.path, root)) out[f.path.substr(root.size() + 1)] = f.sha256;
    }
    return out;
  };
  return files(base, base_skill) == files(target, target_skill);
}

// Takes its inputs by value, since it rewrites them and then keeps them in the returned work,
// where Outcome reads them again.
UpdateWork PlanProfileUpdate(package::Package base, package::Package target, LocalUpdateState local) {
  // All three sides are brought to the same form before anything is compared; otherwise a
  // difference in spacing or permission modes alone would look like a change. Running it again on
  // a local state that was already stripped keeps the saved modes.
  StripAgentPermissionModes(base);
  StripAgentPermissionModes(target);
  StripAgentPermissionModes(local);
  UpdateWork work{std::move(base), std::move(target), std::move(local), {}};
  Planner(work).Run();
  return work;
}

}  // namespace domain::profiles
