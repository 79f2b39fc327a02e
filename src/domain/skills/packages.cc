// Skills in Profile packages: the capture of a Profile's Skills as portable definitions, the
// description of a packaged SKILL.md, the install of a pulled package's Skills into a staged
// Profile, and the Skill state an update reads and writes. Only capture uses a running
// Manager; the rest work on a throwaway Manager over the Scope they are given.
#include <sys/stat.h>

#include <algorithm>
#include <set>

#include "base/format.h"
#include "domain/agents/public/change.h"
#include "domain/agents/public/membership.h"
#include "domain/profiles/public/package/capture.h"
#include "domain/profiles/public/package/install.h"
#include "domain/skills/distribution.h"
#include "domain/skills/fsutil.h"
#include "domain/skills/internal.h"
#include "domain/skills/order.h"
#include "platform/filestore/filestore.h"
#include "platform/grouptree/grouptree.h"
#include "platform/rootedfs/rootedfs.h"

namespace domain::skills {

namespace package = profiles::package;
namespace grouptree = platform::grouptree;

namespace {

// The type of an entry in the ten-character permission notation, no permission bits: a link
// is "L---------", a regular file "----------".
std::string TypeBits(mode_t mode) {
  // The file type tests exclude one another, so at most one of them adds text. A directory gives
  // "d---------", and the dash is for whatever matches none.
  std::string out;
  if (S_ISLNK(mode)) out += "L";
  if (S_ISBLK(mode)) out += "D";
  if (S_ISCHR(mode)) out += "Dc";
  if (S_ISFIFO(mode)) out += "p";
  if (S_ISSOCK(mode)) out += "S";
  if (S_ISDIR(mode)) out += "d";
  if (out.empty()) out = "-";
  return out + "---------";
}

// Two reasons "a" and "b" become "a; b"; an empty list gives an empty string.
std::string JoinReasons(const std::vector<std::string>& reasons) {
  std::string out;
  for (const std::string& r : reasons) out += (out.empty() ? "" : "; ") + r;
  return out;
}

// Whether `folder` is a Skill: its SKILL.md is a regular file. A linked or special SKILL.md,
// which discovery would pass over as a Group folder, stops the capture instead of leaving the
// Skill out of the package without a word.
base::Result<bool> ValidatePortableSkillIdentity(const std::string& folder) {
  std::string path = folder + "/" + std::string(kSkillFile);
  base::Result<std::optional<struct stat>> st = Lstat(path);
  if (!st.ok()) return base::Wrapf(st.error(), "skills: inspect required file {}: {}", base::Quote(path), st.error());
  // A missing SKILL.md is an answer and not an error: it tells ValidatePortableSkillRoot to treat
  // the folder as a possible Group and look one level down.
  if (!st->has_value()) return false;
  mode_t mode = (*st)->st_mode;
  // The mode comes from Lstat, so a link shows as a link even when its target is a regular file.
  // Links are tested before the general case to give the message that says how to repair them.
  if (S_ISLNK(mode))
    return base::Errorf("skills: required file {} is a symbolic link; replace it with a regular file",
                        base::Quote(path));
  if (!S_ISREG(mode))
    return base::Errorf("skills: required file {} must be a regular file (found {})", base::Quote(path),
                        TypeBits(mode));
  return true;
}

// The real folders of `dir` (".DS_Store", links and files passed over).
base::Result<std::vector<std::string>> RealSubfolders(const std::string& dir) {
  std::vector<std::string> out;
  for (const platform::filestore::DirEntry& e : TRY(platform::filestore::ReadDir(dir))) {
    if (e.name == kDSStore) continue;
    std::optional<struct stat> st = TRY(Lstat(dir + "/" + e.name));
    // Leaving out linked folders keeps the walk inside `dir`. An entry that is gone by the time it
    // is inspected is skipped as well.
    if (st.has_value() && S_ISDIR(st->st_mode)) out.push_back(dir + "/" + e.name);
  }
  return out;
}

base::Error ValidatePortableSkillRoot(const std::string& path) {
  std::optional<struct stat> st = TRY(Lstat(path));
  // A Profile without a Skill library is valid and simply has no Skills to capture.
  if (!st.has_value()) return {};
  if (!S_ISDIR(st->st_mode))
    return base::Errorf("skills: {} must be a directory, not a symbolic link or special file (found {})",
                        base::Quote(path), TypeBits(st->st_mode));
  for (const std::string& dir : TRY(RealSubfolders(path))) {
    // A folder that is itself a Skill is not searched further. Otherwise its children are checked:
    // with no SKILL.md in skills/tools, skills/tools/fmt is looked at next. For a child the true
    // or false does not matter, only an error does, so the search ends at that second level.
    if (TRY(ValidatePortableSkillIdentity(dir))) continue;
    for (const std::string& child : TRY(RealSubfolders(dir))) TRY(ValidatePortableSkillIdentity(child));
  }
  return {};
}

// The regular files of the Skill's folder, read through a Root confined to it.
base::Result<std::vector<package::DefinitionFile>> CaptureSkillFiles(const std::string& root, const Skill& s) {
  base::Result<std::optional<struct stat>> st = Lstat(s.source_path);
  if (!st.ok())
    return base::Wrapf(st.error(), "skills: inspect Skill {} at {}: {}", base::Quote(s.id), base::Quote(s.source_path),
                       st.error());
  // Checked with Lstat before the folder is opened, so a Skill folder that is a link is refused
  // instead of being read through to its target.
  if (!st->has_value() || !S_ISDIR((*st)->st_mode))
    return base::Errorf("skills: Skill {} at {} must be a directory, not a symbolic link or special file",
                        base::Quote(s.id), base::Quote(s.source_path));
  platform::rootedfs::Root folder = TRY(platform::rootedfs::Root::Open(s.source_path));
  base::Result<std::vector<package::DefinitionFile>> files = package::CaptureDefinitionFiles(folder, ".", root);
  // Closing comes before the capture's result is examined, so the folder is closed on failure too,
  // and an error from closing is joined to the capture's error instead of being lost.
  base::Error closed = folder.Close();
  if (!files.ok()) return base::Join(files.error(), closed);
  if (closed) return closed;
  std::vector<package::DefinitionFile> out = std::move(files).release_value();
  // Sorting by path makes the captured list independent of the order in which the directory was
  // read.
  std::sort(out.begin(), out.end(),
            [](const package::DefinitionFile& a, const package::DefinitionFile& b) { return a.path < b.path; });
  return out;
}

// Brings the loose fields of a package into the form the assignments file uses: the Agents "b",
// "a", "a" become "a", "b", and " scout" beside "scout" becomes one "scout".
Assignment Normalized(bool global, const std::vector<std::string>& agents, const std::vector<std::string>& groups) {
  return NormalizedAssignment(Assignment{global, agents, groups});
}

}  // namespace

// Resolves the Manager and drops it again, so a Profile that cannot be resolved is reported before
// a capture is begun.
base::Error Distribution::PrepareProfileCapture(const std::string& profile_id) { return Resolve(profile_id).error(); }

base::Result<package::SkillDefinitions> Distribution::CaptureProfileDefinition(
    const std::string& profile_id, const std::vector<std::string>& agent_ids) {
  // The shared pointer keeps the Manager alive while its lock is held. It is declared before the
  // lock, so the lock is released first on every way out.
  std::shared_ptr<Manager> manager = TRY(Resolve(profile_id));
  Manager& m = *manager;
  // Held to the end, so that Skills, assignments, names and order are not changed between the
  // reads by another operation that takes this lock.
  base::MutexLock lock(m.operations_);
  std::string skills_root = m.files_.SkillsRoot();
  TRY(ValidatePortableSkillRoot(skills_root));
  std::vector<CheckedSkill> listed = TRY(ListCheckedAt(skills_root));
  AssignmentState state = TRY(LoadAssignments(m.files_.Root()));
  agents::Membership membership = TRY(agents::ReadMembership(m.agents_.get(), m.profile_));
  LoadedGroupNames names = LoadGroupNames(m.files_.Root());
  // Capture needs all names to be good; going on would publish Groups without the names that
  // failed to load.
  if (names.err) return names.err;
  std::set<std::string> packaged_agents(agent_ids.begin(), agent_ids.end());
  package::SkillDefinitions out;
  // Serves twice: it refuses a second Skill with the same id, and after the loop it shows which
  // assignments belong to no listed Skill.
  std::set<std::string> seen;
  for (const CheckedSkill& c : listed) {
    const Skill& s = c.skill;
    // One broken Skill refuses the whole capture, so a package does not silently lack a Skill.
    if (c.report.IsBroken())
      return base::Errorf("skills: Skill {} cannot be published: {}", base::Quote(s.id), JoinReasons(c.report.reasons));
    if (!seen.insert(s.id).second) return base::Errorf("skills: duplicate portable Skill {}", base::Quote(s.id));
    // Runs per Skill, so only Groups that hold at least one Skill get here; the empty ones are
    // added from the Group choices below.
    if (auto n = names.names.find(s.folder); !s.folder.empty() && n != names.names.end() && !n->second.empty())
      out.group_names[s.folder] = n->second;
    auto entry = state.skills.find(s.id);
    // A Skill without an entry in the assignments file counts as global.
    Assignment a = NormalizedAssignment(entry == state.skills.end() ? Assignment{true, {}, {}} : entry->second);
    for (const std::string& id : a.agent_ids) {
      // Agents are held against the packaged ids and not against the Profile, so an Agent that
      // exists but is not being packaged is refused too.
      if (packaged_agents.count(id) == 0)
        return base::Errorf("skills: Skill {} names unknown Agent {}", base::Quote(s.id), base::Quote(id));
    }
    for (const std::string& g : a.agent_group_ids) {
      // Agent Groups, in contrast, are looked up in the Profile's own membership, and a broken
      // Group counts as unknown.
      auto group = membership.groups.find(g);
      if (group == membership.groups.end() || group->second.integrity.IsBroken())
        return base::Errorf("skills: Skill {} names unknown or broken Agent Group {}", base::Quote(s.id),
                            base::Quote(g));
    }
    // The root is relative to the Profile: Skill "fmt" in folder "tools" gives "skills/tools/fmt",
    // one outside a Group "skills/fmt".
    std::string root = s.folder.empty() ? "skills/" + s.name : "skills/" + s.folder + "/" + s.name;
    std::vector<package::DefinitionFile> files = TRY(CaptureSkillFiles(root, s));
    out.skills.push_back(package::SkillDefinition{s.id, root, s.name, s.description, a.global, a.agent_ids,
                                                  a.agent_group_ids, std::move(files)});
  }
  for (const auto& [id, a] : state.skills) {
    if (seen.count(id) == 0) return base::Errorf("skills: assignment names unknown Skill {}", base::Quote(id));
  }
  // True once the stored order names a Group. StrictGroupChoices lists the Groups even without a
  // stored order, by name, and without this flag that fallback sequence would be packaged as if it
  // had been chosen.
  bool ordered = false;
  for (const grouptree::Ref& r : LoadOrder(m.files_.Root())) ordered = ordered || r.kind == grouptree::kGroupKind;
  for (const SkillGroupChoice& g : TRY(StrictGroupChoices(m.files_.Root(), skills_root, listed))) {
    if (g.folder.empty()) continue;
    // An empty Group is carried by name alone and takes no place in the packaged order. Its choice
    // falls back to the folder name, so an empty Group without a display name is carried too.
    if (g.count == 0) {
      out.empty_group_names[g.folder] = g.name;
    } else if (ordered) {
      out.group_order.push_back(g.folder);
    }
  }
  return out;
}

base::Result<std::string> Distribution::DescribeProfileSkill(std::string_view skill_md) {
  Classified c = ClassifySkillContent(skill_md);
  if (c.report.IsBroken())
    return base::Errorf("skills: unreadable packaged SKILL.md: {}", JoinReasons(c.report.reasons));
  return c.description;
}

base::Error Distribution::InstallProfileDefinition(const base::Context&,
                                                   const profiles::SkillDefinitionInstall& install) {
  const std::string& stage = install.stage.root;
  if (!stage.starts_with("/") || !install.final_root.starts_with("/"))
    return base::Errorf("skills: pulled Profile roots must be absolute");
  if (base::Error err = platform::filestore::MkdirAll(stage + "/skills", 0755))
    return base::Wrapf(err, "skills: scaffold pulled Skills: {}", err);
  Assignments assignments;
  std::vector<std::string> roots;
  for (const package::SkillDefinition& def : install.definitions.skills) {
    // Looked up before the entry is made, because the assignment below would quietly replace the
    // first Skill's.
    if (assignments.count(def.id) > 0) return base::Errorf("skills: duplicate pulled Skill {}", base::Quote(def.id));
    assignments[def.id] = Normalized(def.global, def.agent_ids, def.agent_group_ids);
    roots.push_back(def.root);
    // The trailing slash matters: without it the root "skills/sol" would also accept
    // "skills/sol2/x".
    std::string prefix = def.root + "/";
    for (const package::DefinitionFile& f : def.files) {
      if (!f.path.starts_with(prefix))
        return base::Errorf("skills: pulled Skill {} contains path outside its root", base::Quote(def.id));
      // The mask keeps the permission bits only, so 04755 is installed as 0755.
      TRY(package::InstallPackageFile(stage, f.path, f.content, f.mode & 0777));
    }
  }
  // The Agents the Agent install staged are the ones the links go to.
  std::shared_ptr<agents::Registry> registry =
      TRY(agents::NewProfileRegistry(install.stage.root, install.stage.profile.root_backed));
  std::unique_ptr<Manager> m = TRY(Manager::NewProfileManager(registry, install.stage));
  base::MutexLock lock(m->operations_);
  // Asks for version 1; the file still comes out as version 2 when an assignment names Agent
  // Groups.
  TRY(SaveAssignments(stage, 1, assignments));
  // Without a packaged order no order file is written to the stage. The references are Groups
  // only, since a package carries no places for single Skills.
  if (!install.definitions.group_order.empty()) {
    std::vector<grouptree::Ref> order;
    for (const std::string& folder : install.definitions.group_order)
      order.push_back({std::string(grouptree::kGroupKind), folder});
    TRY(grouptree::WriteOrder(OrderPath(stage), order));
  }
  // Both name maps go into one. Capture puts a Group into one or the other, depending on whether
  // it holds Skills.
  GroupNames packaged = install.definitions.group_names;
  for (const auto& [folder, name] : install.definitions.empty_group_names) packaged[folder] = name;
  TRY(InstallGroupNames(stage, roots, packaged));
  // The links name the Skills where they will be once the stage is renamed into place.
  return m->ReconcileProfileFrom(install.final_root + "/skills").error();
}

base::Result<package::SkillState> Distribution::ReadProfileSkillState(const profiles::Scope& scope) {
  // There is no Agent registry here, because this reads the Profile's Skill files and touches no
  // Agent or link.
  std::unique_ptr<Manager> m = TRY(Manager::NewProfileManager(nullptr, scope));
  const std::string root = m->files_.Root();
  package::SkillState out;
  for (const SkillLocation& l : TRY(DiscoverAt(m->files_.SkillsRoot()))) {
    // The key is the Skill id made from folder and name, the value its root relative to the
    // Profile: "tarvo-tools-fmt" leads to "skills/tools/fmt".
    out.skills[skillidentity::Compose(l.folder, l.name)] =
        l.folder.empty() ? "skills/" + l.name : "skills/" + l.folder + "/" + l.name;
  }
  AssignmentState state = TRY(LoadAssignments(root));
  out.format_version = state.format_version;
  // Copied as stored, without normalising; EncodeProfileSkillState does that on the way out.
  for (const auto& [id, a] : state.skills)
    out.assignments[id] = package::SkillAssignment{a.global, a.agent_ids, a.agent_group_ids};
  LoadedGroupNames names = LoadGroupNames(root);
  if (names.err) return names.err;
  out.group_names = std::move(names.names);
  // No value means that no usable order was found, which is different from an empty order: the
  // encoder writes an order file for the second but not for the first.
  out.group_order = StoredGroupOrder(root);
  return out;
}

// Returns the new file contents and writes nothing itself. The target Profile is read only for its
// stored order.
base::Result<std::vector<package::DefinitionFile>> Distribution::EncodeProfileSkillState(
    const package::SkillState& state, const profiles::Scope& target) {
  std::unique_ptr<Manager> m = TRY(Manager::NewProfileManager(nullptr, target));
  Assignments assignments;
  for (const auto& [id, a] : state.assignments) assignments[id] = Normalized(a.global, a.agent_ids, a.agent_group_ids);
  // A state that never had a version set holds 0 or less and is encoded as version 1.
  int version = state.format_version <= 0 ? 1 : static_cast<int>(state.format_version);
  base::Result<std::string> encoded = EncodeAssignments(version, assignments);
  if (!encoded.ok()) return base::Wrapf(encoded.error(), "skills: encode updated assignments: {}", encoded.error());
  base::Result<std::string> names = EncodeGroupNames(state.group_names);
  if (!names.ok()) return base::Wrapf(names.error(), "skills: encode updated Skill Group names: {}", names.error());
  std::vector<package::DefinitionFile> out{{"state/skill-assignments.json", std::move(encoded).release_value(), 0600},
                                           {"state/skill-group-names.json", std::move(names).release_value(), 0600}};
  if (state.group_order.has_value()) {
    std::set<std::string> placed(state.group_order->begin(), state.group_order->end());
    std::vector<grouptree::Ref> order;
    for (const std::string& folder : *state.group_order) order.push_back({std::string(grouptree::kGroupKind), folder});
    // The updated Groups come first, then what the target had stored, in its own order. Groups
    // already placed are skipped so they are not listed twice. With "new" as the updated order and
    // Skill tarvo-solo, Group tools stored, the result is new, tarvo-solo, tools.
    for (grouptree::Ref& r : LoadOrder(m->files_.Root())) {
      if (r.kind == grouptree::kGroupKind && placed.count(r.id) > 0) continue;
      order.push_back(std::move(r));
    }
    out.push_back({"state/skill-order.json", TRY(grouptree::EncodeOrder(order)), 0600});
  }
  return out;
}

}  // namespace domain::skills
