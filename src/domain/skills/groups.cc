// The Skills Manager's Skill Groups: creating, renaming and deleting a Group together with the
// Skills inside (their folders, ids, assignments, order entries and links), the Group list,
// the move of one directory item, and the reference searches.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/format.h"
#include "base/strings.h"
#include "domain/skills/fsutil.h"
#include "domain/skills/internal.h"
#include "domain/skills/manager.h"
#include "domain/skills/order.h"
#include "domain/skills/references.h"
#include "platform/filestore/filestore.h"
#include "platform/formerrors/form_errors.h"

namespace domain::skills {

namespace grouptree = platform::grouptree;

namespace {

// Characters of a Skill Group's name.
constexpr size_t kMaxSkillGroupNameChars = 80;
// ExplainGroupChange recognises these refusals with base::Is, so code that adds details must wrap
// the sentinel, not write a new error with the same text.
inline constexpr base::Sentinel kErrGroupControl{"skills: Group name contains control characters"};
inline constexpr base::Sentinel kErrGroupConflict{
    "skills: Group name conflicts with an existing Group or Ungrouped Skill"};
inline constexpr base::Sentinel kErrNoSuchGroup{"skills: select an existing Skill Group"};
inline constexpr base::Sentinel kErrStrayEntry{"skills: Group contains an entry that is not a Skill"};

// The Group folder a display name gets: its slug, "group" when nothing is left of it.
base::Result<std::string> GroupFolderForName(std::string_view name) {
  if (!skillidentity::ValidSkillDisplayName(name)) return base::Error(kErrGroupControl);
  return DisplayNameSlug(name, "group");
}

// A blank name, before anything else is looked at.
base::Error CheckGroupName(std::string_view trimmed) {
  // Creating and renaming both run this before WithChange, so a blank or overlong name is refused
  // without starting a change.
  platform::formerrors::List list;
  if (trimmed.empty()) list.Add("name", "Give the Group a name.");
  platform::formerrors::AddIfTooLong(list, "name", trimmed, kMaxSkillGroupNameChars);
  return list.Err();
}

// The form text of a Group refusal, by the sentinel it wraps, joined before it.
base::Error ExplainGroupChange(base::Error err) {
  if (!err) return err;
  struct Row {
    const base::Sentinel* sentinel;
    const char* field;
    const char* message;
  };
  static const Row kRows[] = {
      {&kErrGroupControl, "name", "Use a name without control characters."},
      {&kErrGroupConflict, "name", "Another Group or Ungrouped Skill already uses this name. Choose another."},
      {&kErrInvalidName, "name", "This name is too long for the Skills in this Group. Shorten it."},
      {&kErrNoSuchGroup, "", "This Group no longer exists."},
      {&kErrDestinationExists, "",
       "A Skill in this Group has the same name as an Ungrouped Skill. Rename one of them first."},
      {&kErrStrayEntry, "", "This Group's folder holds files that aren't Skills. Move them out first."},
  };
  // The first matching row wins. The sentinel's error stays joined to the form text, so callers
  // can still test for it; an error that matches no row is returned as it came.
  for (const Row& r : kRows) {
    if (base::Is(err, *r.sentinel)) return FormJoin(r.field, r.message, std::move(err));
  }
  return err;
}

// A missing root passes, since creating the first Group makes it. The lstat sees a link as a link,
// so a root that only points to a directory is refused.
base::Error SkillRootIsDirectory(const std::string& skills_root) {
  std::optional<struct stat> st = TRY(Lstat(skills_root));
  if (st.has_value() && !S_ISDIR(st->st_mode))
    return base::Errorf("skills: Skill root must be an independent directory");
  return {};
}

// The folder is free for a new Group of that name.
base::Error ValidateNewGroupFolder(const std::string& skills_root, std::string_view folder, std::string_view name) {
  TRY(SkillRootIsDirectory(skills_root));
  // Any entry takes the name, not only a Group: an Ungrouped Skill's folder, a plain file and a
  // dangling link all conflict.
  std::optional<struct stat> st = TRY(Lstat(skills_root + "/" + std::string(folder)));
  if (st.has_value()) return base::Wrapf(kErrGroupConflict, "{}: {}", kErrGroupConflict.text(), base::Quote(name));
  return {};
}

// An existing directory is an error here, unlike with MkdirAll. Success therefore means that this
// call made the folder, which is what allows CreateGroupIn to remove it again.
base::Error Mkdir(const std::string& path, mode_t mode) {
  for (;;) {
    if (::mkdir(path.c_str(), mode) == 0) return {};
    if (errno != EINTR) return base::Errno("mkdir", path, errno);
  }
}

}  // namespace

// A Group change planned in full against one strict catalog.
struct Manager::GroupChange {
  // One Skill before and after the change. When only the display name changes, both sides have the
  // same path.
  struct SkillMove {
    Skill before;
    Skill after;
    Assignment assignment;
  };
  std::string folder;
  std::string new_folder;  // empty when deleting
  std::string name;        // empty when deleting
  bool deleting = false;
  std::vector<SkillMove> moves;  // in the order they must run
  // The Profile's whole name map, not just this Group's entry: ApplyGroupChange edits it and saves
  // it back, so it must hold the other Groups too.
  GroupNames names;
  AssignmentState assignments;
  bool remove_ds_store = false;
  std::vector<std::string> others;  // entries that are not the Group's Skills, moved along on a rename
  mode_t mode = 0755;
};

base::Result<SkillGroupChoice> Manager::CreateGroupIn(std::string_view agent_id, std::string_view name) {
  std::string trimmed(base::strings::TrimSpace(name));
  TRY(CheckGroupName(trimmed));
  base::Result<std::string> folder = GroupFolderForName(trimmed);
  if (!folder.ok()) return ExplainGroupChange(folder.error());
  SkillGroupChoice out;
  TRY(WithChange(agent_id, [&]() -> base::Error {
    OperationsHeld();
    std::string skills_root = files_.SkillsRoot();
    // Loaded before the folder is made, so that an unreadable name file refuses the change while
    // the disk is still untouched.
    LoadedGroupNames names = LoadGroupNames(files_.Root());
    if (names.err) return names.err;
    if (base::Error err = ValidateNewGroupFolder(skills_root, *folder, trimmed))
      return ExplainGroupChange(std::move(err));
    if (base::Error err = platform::filestore::MkdirAll(skills_root, 0755)) return err;
    std::string path = skills_root + "/" + *folder;
    TRY(Mkdir(path, 0755));
    names.names[*folder] = trimmed;
    // An error from Fault skips the save and takes the same undo path as a save that failed.
    base::Error saved = Fault("group-names", GroupNamesPath(files_.Root()));
    if (!saved) saved = SaveGroupNames(files_.Root(), names.names);
    if (saved) {
      // A Group without its name would show its folder name: it goes again unless it cannot.
      if (::rmdir(path.c_str()) == 0) return saved;
      // The folder could not be removed, so the Group exists under its folder name. The change is
      // announced although the call fails, and the error carries both causes.
      base::Error both = base::Join(saved, base::Errno("remove", path, errno));
      NotifyChanged();
      return base::Wrapf(both, "skills: Group folder created, but its name could not be saved: {}", both);
    }
    NotifyChanged();
    out = SkillGroupChoice{*folder, trimmed, 0};
    return {};
  }));
  return out;
}

base::Result<SkillGroupChoice> Manager::CreateGroup(std::string_view name) { return CreateGroupIn("", name); }
base::Result<SkillGroupChoice> Manager::CreateGroupFromAcceptedWork(std::string_view agent_id, std::string_view name) {
  return CreateGroupIn(agent_id, name);
}

// Makes every check it can before anything moves and only reads the disk. `out` may be partly
// filled on error, and both callers then drop it.
base::Error Manager::PlanGroupChange(std::string_view folder, std::string_view name, bool deleting, GroupChange& out) {
  std::string skills_root = files_.SkillsRoot();
  Catalog catalog = TRY(StrictCatalog());
  std::vector<CheckedSkill> checked;
  for (const ManagedSkill& s : catalog.skills) checked.push_back({s.skill, s.integrity});
  std::vector<SkillGroupChoice> choices = TRY(StrictGroupChoices(files_.Root(), skills_root, checked));
  // An empty folder never matches, so the Ungrouped Skills cannot be renamed or deleted as if they
  // were a Group.
  auto choice = std::find_if(choices.begin(), choices.end(),
                             [&](const SkillGroupChoice& c) { return !c.folder.empty() && c.folder == folder; });
  if (choice == choices.end()) return base::Error(kErrNoSuchGroup);
  out.folder = std::string(folder);
  out.deleting = deleting;
  std::string group_path = skills_root + "/" + out.folder;
  std::optional<struct stat> st = TRY(Lstat(group_path));
  if (!st.has_value() || !S_ISDIR(st->st_mode))
    return base::Errorf("skills: Skill Group must be an independent directory");
  out.mode = st->st_mode & 0777;
  if (!deleting) {
    out.name = std::string(name);
    out.new_folder = TRY(GroupFolderForName(name));
    // Keeping the same display name keeps the folder, even where the name's slug would differ from
    // it. Otherwise saving an unchanged name could move every Skill and change its id.
    if (choice->name == name) out.new_folder = out.folder;
    // Skipped when the folder stays, because the Group's own folder would be reported as a
    // conflict.
    if (out.new_folder != out.folder) TRY(ValidateNewGroupFolder(skills_root, out.new_folder, name));
  }
  TRY(SkillRootIsDirectory(skills_root));
  LoadedGroupNames names = LoadGroupNames(files_.Root());
  if (names.err) return names.err;
  out.names = std::move(names.names);
  out.assignments = TRY(LoadAssignments(files_.Root()));
  std::vector<GroupChange::SkillMove> moves;
  for (const ManagedSkill& s : catalog.skills) {
    if (s.skill.folder != out.folder) continue;
    // Each member is checked against the new folder here, so one Skill whose combined name is
    // refused stops the change before any other has moved.
    if (base::Error err = skillidentity::ValidateCombined(out.new_folder, s.skill.name))
      return base::Wrapf(err, "skills: Group name is too long for Skill {}: {}", base::Quote(s.skill.name), err);
    Skill after = s.skill;
    after.id = skillidentity::Compose(out.new_folder, s.skill.name);
    after.folder = out.new_folder;
    // For Skill "notes" in Group "work", renaming the Group to folder "home" leads to
    // ROOT/home/notes. Deleting leaves `new_folder` empty and leads to ROOT/notes, so the Skill
    // survives as an Ungrouped one.
    after.source_path = out.new_folder.empty() ? skills_root + "/" + s.skill.name
                                               : skills_root + "/" + out.new_folder + "/" + s.skill.name;
    moves.push_back({s.skill, std::move(after), s.assignment});
  }
  if (out.new_folder != out.folder) {
    std::vector<std::pair<Skill, Skill>> pairs;
    for (const GroupChange::SkillMove& m : moves) pairs.emplace_back(m.before, m.after);
    // The result holds indexes into `pairs`, which must stay parallel to `moves`. It also refuses
    // conflicting destinations, so it runs before the first move.
    std::vector<size_t> order = TRY(PlanSkillDestinations(pairs));
    for (size_t i : order) out.moves.push_back(std::move(moves[i]));
  } else {
    out.moves = std::move(moves);
  }
  std::vector<platform::filestore::DirEntry> entries = TRY(platform::filestore::ReadDir(group_path));
  for (const platform::filestore::DirEntry& e : entries) {
    std::optional<struct stat> est = TRY(Lstat(group_path + "/" + e.name));
    if (!est.has_value()) continue;  // gone meanwhile
    // Only a regular file of this name is set aside for removal; a directory or link so named
    // falls through and blocks the deletion as a stray entry.
    if (deleting && e.name == kDSStore && S_ISREG(est->st_mode)) {
      out.remove_ds_store = true;
      continue;
    }
    bool member = S_ISDIR(est->st_mode) && std::any_of(out.moves.begin(), out.moves.end(),
                                                       [&](const auto& m) { return m.before.name == e.name; });
    if (member) continue;
    // Deleting has no place to put such an entry, so it refuses. A rename carries it along to the
    // new folder.
    if (deleting) return base::Wrapf(kErrStrayEntry, "{}: {}", kErrStrayEntry.text(), base::Quote(e.name));
    out.others.push_back(e.name);
  }
  return {};
}

// Carries out the plan step by step without rolling back. A failure leaves the finished steps in
// place, and the links are still reconciled and the change announced.
base::Error Manager::ApplyGroupChange(const base::Context& ctx, GroupChange& plan) {
  if (base::Error done = ctx.Err()) return done;
  std::string skills_root = files_.SkillsRoot();
  std::string old_path = skills_root + "/" + plan.folder;
  std::string new_path = skills_root + "/" + plan.new_folder;
  bool moves_folder = !plan.deleting && plan.new_folder != plan.folder;
  // Tells a failure that left the disk as it was from one that came after something moved; only
  // the latter gets the "were saved" wording at the end.
  bool changed = false;
  // The steps sit in a lambda so that a TRY ends only them, and the reconcile below still runs.
  base::Error step = [&]() -> base::Error {
    OperationsHeld();
    if (moves_folder) {
      TRY(ValidateNewGroupFolder(skills_root, plan.new_folder, plan.name));
      TRY(Mkdir(new_path, plan.mode));
      changed = true;
      // mkdir's mode is reduced by the umask: 0775 under umask 022 would give 0755. The chmod
      // restores the old folder's permissions.
      if (::chmod(new_path.c_str(), plan.mode) != 0) return base::Errno("chmod", new_path, errno);
    }
    for (const GroupChange::SkillMove& m : plan.moves) {
      // Cancelling takes effect between two Skills, never inside a move; those already moved stay
      // at their new place.
      TRY(ctx.Err());
      TRY(MoveSkillDirectory(plan.assignments.format_version, plan.assignments.skills, m.before, m.after,
                             m.assignment));
      if (m.before.source_path != m.after.source_path) changed = true;
    }
    if (moves_folder) {
      for (const std::string& name : plan.others) {
        std::string from = old_path + "/" + name, to = new_path + "/" + name;
        // rename would silently replace an existing file, so the destination is checked just
        // before.
        TRY(AbsentSkillDestination(to));
        if (::rename(from.c_str(), to.c_str()) != 0) return base::Errno("rename", from + " " + to, errno);
      }
    }
    if (plan.deleting && plan.remove_ds_store) {
      std::string ds = old_path + "/" + std::string(kDSStore);
      // This must come before the rmdir, which needs an empty folder. A file that has vanished
      // since planning is fine.
      if (::unlink(ds.c_str()) != 0 && errno != ENOENT) return base::Errno("remove", ds, errno);
    }
    if (plan.deleting || moves_folder) {
      // Deliberately not a recursive removal: an entry that appeared after the plan was made
      // causes an error here instead of being lost.
      if (::rmdir(old_path.c_str()) != 0) return base::Errno("remove", old_path, errno);
      changed = true;
    }
    // Erase comes before insert because both keys are equal when only the display name changes;
    // the other way round would drop the new name.
    plan.names.erase(plan.folder);
    if (!plan.deleting) plan.names[plan.new_folder] = plan.name;
    TRY(SaveGroupNames(files_.Root(), plan.names));
    changed = true;
    if (plan.deleting) return RenameInOrder(files_.Root(), grouptree::kGroupKind, plan.folder, "", "");
    return RenameInOrder(files_.Root(), grouptree::kGroupKind, plan.folder, grouptree::kGroupKind, plan.new_folder);
  }();
  // The links follow the new ids whatever happened above.
  base::Result<Result> r = ReconcileProfileFrom(skills_root);
  NotifyChanged();
  base::Error err = base::Join(std::move(step), r.ok() ? base::Error() : r.error());
  if (err && changed)
    return base::Wrapf(
        err, "skills: Group changes were saved, but could not be fully completed; review the refreshed Skills: {}",
        err);
  return err;
}

base::Result<SkillGroupChoice> Manager::RenameGroupIn(const base::Context& ctx, std::string_view agent_id,
                                                      const GroupRenameInput& in) {
  std::string trimmed(base::strings::TrimSpace(in.name));
  TRY(CheckGroupName(trimmed));
  SkillGroupChoice out;
  TRY(WithChange(agent_id, [&]() -> base::Error {
    OperationsHeld();
    GroupChange plan;
    if (base::Error err = PlanGroupChange(in.folder, trimmed, false, plan)) return ExplainGroupChange(std::move(err));
    // The count covers all the Group's Skills, also when the folder stays, because the plan lists
    // them as moves either way. The value reaches the caller only if applying succeeds.
    out = SkillGroupChoice{plan.new_folder, trimmed, static_cast<int64_t>(plan.moves.size())};
    return ApplyGroupChange(ctx, plan);
  }));
  return out;
}

base::Result<SkillGroupChoice> Manager::RenameGroup(const base::Context& ctx, const GroupRenameInput& in) {
  return RenameGroupIn(ctx, "", in);
}
base::Result<SkillGroupChoice> Manager::RenameGroupFromAcceptedWork(const base::Context& ctx, std::string_view agent_id,
                                                                    const GroupRenameInput& in) {
  return RenameGroupIn(ctx, agent_id, in);
}

// Removes the Group, not its Skills: they move up into the Skills root as Ungrouped Skills with
// new ids.
base::Error Manager::DeleteGroupIn(const base::Context& ctx, std::string_view agent_id, std::string_view folder) {
  return WithChange(agent_id, [&]() -> base::Error {
    OperationsHeld();
    GroupChange plan;
    if (base::Error err = PlanGroupChange(folder, "", true, plan)) return ExplainGroupChange(std::move(err));
    return ApplyGroupChange(ctx, plan);
  });
}

base::Error Manager::DeleteGroup(const base::Context& ctx, std::string_view folder) {
  return DeleteGroupIn(ctx, "", folder);
}
base::Error Manager::DeleteGroupFromAcceptedWork(const base::Context& ctx, std::string_view agent_id,
                                                 std::string_view folder) {
  return DeleteGroupIn(ctx, agent_id, folder);
}

base::Result<std::vector<SkillGroupChoice>> Manager::ListGroups() {
  base::MutexLock lock(operations_);
  // Names and folder order come from one read and serve both the catalog and the choices, so the
  // two cannot disagree about a Group's name.
  GroupPresentation p = ReadGroupPresentation(files_.Root());
  Catalog catalog = TRY(CatalogWithNames(p.names));
  std::vector<CheckedSkill> checked;
  for (const ManagedSkill& s : catalog.skills) checked.push_back({s.skill, s.integrity});
  return GroupChoicesWith(files_.SkillsRoot(), checked, p.names, p.ordered_folders);
}

base::Error Manager::MoveSkillDirectoryItem(const base::Context& ctx, const SkillDirectoryMove& move) {
  std::string id = move.id;
  if (move.kind == grouptree::kGroupKind) {
    if (!move.parent_folder.empty())
      return base::Wrapf(grouptree::kErrMaxDepth, "skills: Skill Groups don't nest: {}",
                         grouptree::kErrMaxDepth.text());
  } else if (move.kind == "skill") {
    Skill s = TRY(Find(id));
    // The id includes the Group folder, so a move to another Group changes it, and the ordering
    // below must use the new one. This move is a change of its own: if the ordering then fails,
    // the Skill stays in its new Group.
    if (move.parent_folder != s.folder) id = TRY(Move(ctx, {id, move.parent_folder})).id;
  } else {
    return base::Errorf("skills: unknown directory item kind {}", base::Quote(move.kind));
  }
  return profile_.WithProfileMutation([&](const profiles::MutationToken&) -> base::Error {
    base::MutexLock lock(operations_);
    // Read again under the lock, after any move above, so that the tree already shows the Skill in
    // its new Group.
    Catalog catalog = TRY(StrictCatalog());
    std::vector<CheckedSkill> checked;
    for (const ManagedSkill& s : catalog.skills) checked.push_back({s.skill, s.integrity});
    std::vector<SkillGroupChoice> choices = TRY(StrictGroupChoices(files_.Root(), files_.SkillsRoot(), checked));
    SkillTree tree = SkillTreeSet(checked, choices);
    std::vector<grouptree::Ref> order = LoadOrder(files_.Root());
    grouptree::Ref before;
    // The neighbour is looked up under the moved item's own kind, so a Skill is placed before a
    // Skill and a Group before a Group.
    if (!move.before_id.empty()) before = {move.kind, move.before_id};
    base::Result<std::vector<grouptree::Ref>> next =
        grouptree::MoveBefore(tree.groups, tree.items, 0, move.parent_folder, order, move.kind, id, before);
    if (!next.ok()) return base::Wrapf(next.error(), "skills: move: {}", next.error());
    TRY(grouptree::WriteOrder(OrderPath(files_.Root()), *next));
    NotifyChanged();
    return {};
  });
}

base::Result<std::vector<Reference>> Manager::FindReferences(std::string_view id) const {
  return skills::FindReferences(id, files_.SkillsRoot());
}

base::Result<std::vector<Reference>> Manager::GroupReferences(std::string_view folder) {
  base::MutexLock lock(operations_);
  std::string skills_root = files_.SkillsRoot();
  std::vector<CheckedSkill> listed = TRY(ListCheckedAt(skills_root));
  std::vector<Reference> out;
  for (const CheckedSkill& c : listed) {
    // An empty `folder` selects the Ungrouped Skills. A failed search for one Skill ends the whole
    // call, so a partial list is never returned as complete.
    if (c.skill.folder != folder) continue;
    std::vector<Reference> found = TRY(skills::FindReferences(c.skill.id, skills_root));
    std::move(found.begin(), found.end(), std::back_inserter(out));
  }
  return out;
}

}  // namespace domain::skills
