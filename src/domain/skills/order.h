#pragma once
// The Skill directory's order and the display names of the Skill Groups, as two state files of
// the Profile: state/skill-order.json (the flattened directory, Groups each followed by their
// Skills) and state/skill-group-names.json. The older state/skill-group-order.json (Groups
// only) is read while the new file is missing or unusable, and never written. Changes read the
// names strictly (any damage refuses them); views read them tolerantly and show folder names
// with a warning. Nothing here locks: the callers hold the Skills Manager's operations lock.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "domain/skills/records.h"
#include "platform/grouptree/grouptree.h"

namespace domain::skills {

using GroupNames = std::map<std::string, std::string>;

std::string OrderPath(const std::string& profile_root);
std::string GroupOrderPath(const std::string& profile_root);
std::string GroupNamesPath(const std::string& profile_root);

// The order references; damage reads as the legacy order or none, never an error.
std::vector<platform::grouptree::Ref> LoadOrder(const std::string& profile_root);
// The legacy Group order; a missing file is empty.
// Errors: "skills: Skill Group order is unreadable or unsupported", or the read error.
base::Result<std::vector<std::string>> LoadGroupOrder(const std::string& profile_root);

// The valid names, and for invalid entries their errors joined ("skills: Skill Group %q has an
// invalid display name"). A missing file is empty. Errors without names: "skills: read Skill
// Group names: %w", "skills: Skill Group names are unreadable or unsupported".
struct LoadedGroupNames {
  GroupNames names;
  base::Error err;
};
LoadedGroupNames LoadGroupNames(const std::string& profile_root);
base::Error SaveGroupNames(const std::string& profile_root, const GroupNames& names);
// The names file's bytes: {"version": 1, "names": {...}}, two-space indent, final newline.
base::Result<std::string> EncodeGroupNames(const GroupNames& names);
// Merges a package's Group names into the local file: the local entries of the packaged
// Skills' Groups go, the packaged names come in. Nothing is written when both are empty.
base::Error InstallGroupNames(const std::string& profile_root, const std::vector<std::string>& skill_roots,
                              const GroupNames& packaged);
// The Group folders of the stored order (the new file, else the legacy one, whose absence
// reads as an empty order); nothing when neither gives a usable list.
std::optional<std::vector<std::string>> StoredGroupOrder(const std::string& profile_root);

// What the views show: the names that could be read, the Groups in stored order, the order
// references and a warning (empty when nothing needs repair).
struct GroupPresentation {
  GroupNames names;
  std::vector<std::string> ordered_folders;
  std::vector<platform::grouptree::Ref> order;
  std::string warning;
};
GroupPresentation ReadGroupPresentation(const std::string& profile_root);

// "Ungrouped" first (with its count), then every Group folder of `skills_root`: the ordered
// ones first, then the rest by name.
base::Result<std::vector<SkillGroupChoice>> GroupChoicesWith(const std::string& skills_root,
                                                             const std::vector<CheckedSkill>& skills,
                                                             const GroupNames& names,
                                                             const std::vector<std::string>& ordered_folders);
// The strict form: any names damage is an error.
base::Result<std::vector<SkillGroupChoice>> StrictGroupChoices(const std::string& profile_root,
                                                               const std::string& skills_root,
                                                               const std::vector<CheckedSkill>& skills);

// The ordered-tree view of the library: one top-level group per Group choice, one item per
// Skill ("skill", its id, its folder), sorted by lower-cased label, then id. Groups never nest.
struct SkillTree {
  std::vector<platform::grouptree::Group> groups;
  std::vector<platform::grouptree::Item> items;
};
SkillTree SkillTreeSet(const std::vector<CheckedSkill>& all, const std::vector<SkillGroupChoice>& choices);

// The place of every catalog Skill id in the directory: each level has the stored references
// first (by their first listing), then the Groups not stored (in choice order), then the
// Skills not stored (by lower-cased label, then id); a Group's Skills follow the Group.
std::map<std::string, size_t> DirectoryIndex(const std::vector<CheckedSkill>& all,
                                             const std::vector<SkillGroupChoice>& choices,
                                             const std::vector<platform::grouptree::Ref>& order);

// Replaces the first reference {kind, id} in place (or removes every such reference when the
// new kind and id are empty) and writes the order; nothing when it is not there.
base::Error RenameInOrder(const std::string& profile_root, std::string_view kind, std::string_view id,
                          std::string_view new_kind, std::string_view new_id);

}  // namespace domain::skills
