/*
 * Reads and writes the state files behind the Skill directory's order and Group names, and joins
 * them with the folders on disk into Group choices and a sorted tree. Order reads try the new file
 * through ReadNewOrder and then the legacy list through LoadGroupOrder, so order damage costs only
 * the arrangement, while name damage comes back as an error beside the names. GroupChoicesWith
 * turns names and order into choices, SkillTreeSet turns choices and checked Skills into groups
 * and items, and DirectoryIndex numbers the arranged result. No contents are kept between calls:
 * each load reads its file again.
 */
#include "domain/skills/order.h"

#include <sys/stat.h>

#include <algorithm>

#include "base/format.h"
#include "base/json.h"
#include "domain/skillidentity/public/skillidentity.h"
#include "domain/skills/fsutil.h"
#include "domain/skills/text.h"
#include "platform/atomicfile/atomic_file.h"
#include "platform/filestore/filestore.h"

namespace domain::skills {

namespace grouptree = platform::grouptree;

namespace {

inline constexpr base::Sentinel kErrGroupOrderUnreadable{"skills: Skill Group order is unreadable or unsupported"};
inline constexpr base::Sentinel kErrGroupNamesUnreadable{"skills: Skill Group names are unreadable or unsupported"};

// The list is optional so that a file without one can be told from a file with an empty one: the
// first falls back to the legacy file, the second means that nothing is ordered.
struct OrderFile {
  int64_t version = 0;
  std::optional<std::vector<grouptree::Ref>> items;
};
TW_JSON_FIELDS(OrderFile, base::json::Field("version", &OrderFile::version),
               base::json::OmitEmpty("items", &OrderFile::items))

struct GroupOrderFile {
  // Zero is not an accepted version, so a value left at its default is refused by LoadGroupOrder,
  // which takes 1 only.
  int64_t version = 0;
  std::vector<std::string> folders;
};
TW_JSON_FIELDS(GroupOrderFile, base::json::Field("version", &GroupOrderFile::version),
               base::json::Field("folders", &GroupOrderFile::folders))

struct NamesFile {
  // Serves encoding only, hence the default of 1. LoadGroupNames walks the parsed JSON itself, so
  // that one bad entry does not cost the good ones.
  int64_t version = 1;
  GroupNames names;
};
TW_JSON_FIELDS(NamesFile, base::json::Field("version", &NamesFile::version),
               base::json::Field("names", &NamesFile::names))

// The new order file's list, when the file is there, decodes, is version 1 and has a list
// (an empty one counts).
std::optional<std::vector<grouptree::Ref>> ReadNewOrder(const std::string& profile_root) {
  base::Result<std::string> text = ReadRegularFile(OrderPath(profile_root));
  // Every failure in this function gives the same empty result, so callers cannot tell a missing
  // file from a damaged one; both lead them to the legacy file.
  if (!text.ok()) return std::nullopt;
  base::Result<base::json::Value> v = base::json::Parse(*text);
  if (!v.ok() || !v->is_object()) return std::nullopt;
  // The raw value is looked at before the typed decode, so a null or an object under "items" is
  // refused whatever the decoder would make of it.
  const base::json::Value* items = v->Find("items");
  if (items == nullptr || !items->is_array()) return std::nullopt;
  base::Result<OrderFile> file = base::json::UnmarshalAs<OrderFile>(*text);
  if (!file.ok() || file->version != 1 || !file->items.has_value()) return std::nullopt;
  return std::move(*file->items);
}

// Group names are keyed by a folder directly below the Skill library, so a key must be one plain
// path element: "tools" passes, while "", "..", "a/b" and "a\b" do not.
bool SinglePathElement(std::string_view key) {
  return !key.empty() && key != "." && key != ".." && key.find('/') == std::string_view::npos &&
         key.find('\\') == std::string_view::npos;
}

// Declared early and defined further down in a second unnamed namespace, which is the same
// namespace within one source file.
std::string LowerLabel(const Skill& s);

}  // namespace

std::string OrderPath(const std::string& profile_root) { return profile_root + "/state/skill-order.json"; }
std::string GroupOrderPath(const std::string& profile_root) { return profile_root + "/state/skill-group-order.json"; }
std::string GroupNamesPath(const std::string& profile_root) { return profile_root + "/state/skill-group-names.json"; }

base::Result<std::vector<std::string>> LoadGroupOrder(const std::string& profile_root) {
  base::Result<std::string> text = ReadRegularFile(GroupOrderPath(profile_root));
  if (!text.ok()) {
    if (base::Is(text.error(), base::kErrNotExist)) return std::vector<std::string>{};
    return base::Wrapf(text.error(), "skills: read Skill Group order: {}", text.error().Message());
  }
  base::Result<GroupOrderFile> file = base::json::UnmarshalAs<GroupOrderFile>(*text);
  if (!file.ok() || file->version != 1) return base::Error(kErrGroupOrderUnreadable);
  return std::move(file->folders);
}

std::vector<grouptree::Ref> LoadOrder(const std::string& profile_root) {
  // An empty list in the new file still counts as an answer here, because the test is on the
  // optional and not on the vector; the legacy file is then not consulted.
  if (std::optional<std::vector<grouptree::Ref>> order = ReadNewOrder(profile_root)) return std::move(*order);
  base::Result<std::vector<std::string>> legacy = LoadGroupOrder(profile_root);
  std::vector<grouptree::Ref> out;
  // The legacy error is dropped here. ReadGroupPresentation calls LoadGroupOrder again to be able
  // to report it.
  if (!legacy.ok()) return out;
  // Legacy entries are bare folder names, so "a", "b" become two Group references and no Skill has
  // a stored place.
  for (std::string& folder : *legacy) out.push_back({std::string(grouptree::kGroupKind), std::move(folder)});
  return out;
}

LoadedGroupNames LoadGroupNames(const std::string& profile_root) {
  base::Result<std::string> text = ReadRegularFile(GroupNamesPath(profile_root));
  if (!text.ok()) {
    if (base::Is(text.error(), base::kErrNotExist)) return {};
    return {{}, base::Wrapf(text.error(), "skills: read Skill Group names: {}", text.error())};
  }
  base::Result<base::json::Value> v = base::json::Parse(*text);
  const base::json::Value* version = v.ok() ? v->Find("version") : nullptr;
  const base::json::Value* names = v.ok() ? v->Find("names") : nullptr;
  // Comparing with an optional 1 refuses another number as well as a version that gives no integer
  // at all.
  if (!v.ok() || !v->is_object() || version == nullptr || version->as_int() != std::optional<int64_t>(1) ||
      names == nullptr || !names->is_object())
    return {{}, base::Error(kErrGroupNamesUnreadable)};
  // The last of repeated keys counts, as a decoder would read it; then sorted key order.
  GroupNames raw_ok;
  // Holds the verdict on the latest occurrence of each key. With "tools" given first as "A" and
  // then as 5, the first pass stores the name and the second erases it and sets false, so "tools"
  // ends up without a name and with an error.
  std::map<std::string, bool> seen;
  for (const base::json::Member& m : names->as_object()) {
    seen[m.key] =
        m.value.is_string() && SinglePathElement(m.key) && skillidentity::ValidSkillDisplayName(m.value.as_string());
    if (seen[m.key])
      raw_ok[m.key] = m.value.as_string();
    else
      raw_ok.erase(m.key);
  }
  LoadedGroupNames out;
  for (const auto& [key, ok] : seen) {
    if (ok) continue;
    out.err = base::Join(out.err, base::Errorf("skills: Skill Group {} has an invalid display name", base::Quote(key)));
  }
  out.names = std::move(raw_ok);
  return out;
}

base::Result<std::string> EncodeGroupNames(const GroupNames& names) {
  std::string text = TRY(base::json::MarshalIndent(NamesFile{1, names}, "  "));
  return text + "\n";
}

base::Error SaveGroupNames(const std::string& profile_root, const GroupNames& names) {
  if (base::Error err = platform::filestore::MkdirAll(profile_root + "/state", 0755)) return err;
  // Encoding comes before the write, so a failure to encode leaves the existing names file
  // untouched.
  std::string text = TRY(EncodeGroupNames(names));
  return platform::atomicfile::Write(GroupNamesPath(profile_root), text, 0600);
}

base::Error InstallGroupNames(const std::string& profile_root, const std::vector<std::string>& skill_roots,
                              const GroupNames& packaged) {
  LoadedGroupNames local = LoadGroupNames(profile_root);
  // Damaged local names stop the install, because saving the merged map would lose the entries
  // that could not be read.
  if (local.err) return local.err;
  if (local.names.empty() && packaged.empty()) return {};
  // The erasing must come before the merge below. A Group that the package holds Skills for but
  // gives no name thereby loses its local name; in the reverse order, the names just brought in
  // would be deleted.
  for (const std::string& root : skill_roots) {
    std::string folder = skillidentity::SkillGroupFolder(root);
    if (!folder.empty()) local.names.erase(folder);
  }
  for (const auto& [folder, name] : packaged) local.names[folder] = name;
  return SaveGroupNames(profile_root, local.names);
}

// Unlike LoadOrder, this keeps a damaged legacy file (no value) apart from an order without Groups
// (an empty list). A new file that lists only Skills gives the empty list.
std::optional<std::vector<std::string>> StoredGroupOrder(const std::string& profile_root) {
  std::vector<std::string> out;
  if (std::optional<std::vector<grouptree::Ref>> order = ReadNewOrder(profile_root)) {
    for (grouptree::Ref& r : *order) {
      if (r.kind == grouptree::kGroupKind) out.push_back(std::move(r.id));
    }
    return out;
  }
  base::Result<std::vector<std::string>> legacy = LoadGroupOrder(profile_root);
  if (!legacy.ok()) return std::nullopt;
  return std::move(legacy).release_value();
}

GroupPresentation ReadGroupPresentation(const std::string& profile_root) {
  GroupPresentation out;
  LoadedGroupNames names = LoadGroupNames(profile_root);
  out.names = std::move(names.names);
  out.order = LoadOrder(profile_root);
  for (const grouptree::Ref& r : out.order) {
    if (r.kind == grouptree::kGroupKind) out.ordered_folders.push_back(r.id);
  }
  base::Error legacy_err;
  // The legacy file matters only while the new one gives no list, so a damaged legacy file beside
  // a usable new one raises no warning.
  if (!ReadNewOrder(profile_root).has_value()) {
    base::Result<std::vector<std::string>> legacy = LoadGroupOrder(profile_root);
    if (!legacy.ok()) legacy_err = legacy.error();
  }
  std::vector<std::string> sentences;
  if (names.err)
    sentences.push_back(
        fmt::format("Some Skill Group names need repair; folder names are shown where needed. {}", names.err));
  if (legacy_err) {
    sentences.push_back(
        fmt::format("Skill Group order needs repair; Groups are shown in folder order. {}", legacy_err));
    out.ordered_folders.clear();
  }
  for (size_t i = 0; i < sentences.size(); ++i) out.warning += (i == 0 ? "" : " ") + sentences[i];
  return out;
}

base::Result<std::vector<SkillGroupChoice>> GroupChoicesWith(const std::string& skills_root,
                                                             const std::vector<CheckedSkill>& skills,
                                                             const GroupNames& names,
                                                             const std::vector<std::string>& ordered_folders) {
  // Counts by folder, broken Skills included. Skills outside a Group have the empty folder, which
  // is the "Ungrouped" count, and a folder without Skills reads as 0.
  std::map<std::string, int64_t> counts;
  for (const CheckedSkill& c : skills) ++counts[c.skill.folder];
  std::vector<SkillGroupChoice> out{{"", "Ungrouped", counts[""]}};
  base::Result<std::vector<platform::filestore::DirEntry>> entries = platform::filestore::ReadDir(skills_root);
  if (!entries.ok()) {
    // A library that does not exist yet is no error: "Ungrouped" is then the one choice.
    if (base::Is(entries.error(), base::kErrNotExist)) return out;
    return entries.error();
  }
  std::vector<std::string> found;
  for (const auto& e : *entries) {
    if (!e.is_dir) continue;
    std::string path = skills_root + "/" + e.name;
    std::optional<struct stat> st = TRY(Lstat(path));
    // Lstat does not follow links, so a linked folder is not offered as a Group. A folder with its
    // own SKILL.md is a Skill, and an entry that is gone since the listing is passed over.
    if (!st.has_value() || !S_ISDIR(st->st_mode) || HasSkillMD(path)) continue;
    found.push_back(e.name);
  }
  std::sort(found.begin(), found.end());
  // The walk has its own copies of the names, so erasing from `found` does not disturb the loop.
  // Erasing also makes each folder appear once: with a, b, c on disk and the order c, gone, c, the
  // walk is c, gone, c, a, b, c and the result c, a, b.
  std::vector<std::string> walk = ordered_folders;
  walk.insert(walk.end(), found.begin(), found.end());
  for (const std::string& folder : walk) {
    auto it = std::find(found.begin(), found.end(), folder);
    if (it == found.end()) continue;
    found.erase(it);
    auto name = names.find(folder);
    out.push_back({folder, name != names.end() && !name->second.empty() ? name->second : folder, counts[folder]});
  }
  return out;
}

base::Result<std::vector<SkillGroupChoice>> StrictGroupChoices(const std::string& profile_root,
                                                               const std::string& skills_root,
                                                               const std::vector<CheckedSkill>& skills) {
  LoadedGroupNames names = LoadGroupNames(profile_root);
  if (names.err) return names.err;
  std::vector<std::string> ordered;
  // Only the names are strict. Order damage passes LoadOrder without an error and merely changes
  // the sequence.
  for (const grouptree::Ref& r : LoadOrder(profile_root)) {
    if (r.kind == grouptree::kGroupKind) ordered.push_back(r.id);
  }
  return GroupChoicesWith(skills_root, skills, names.names, ordered);
}

namespace {

std::string LowerLabel(const Skill& s) {
  std::string out = s.ShownName();
  return LowerCase(out);
}

}  // namespace

SkillTree SkillTreeSet(const std::vector<CheckedSkill>& all, const std::vector<SkillGroupChoice>& choices) {
  SkillTree tree;
  for (const SkillGroupChoice& c : choices) {
    // "Ungrouped" has the empty folder and becomes no group; its Skills carry that same empty
    // folder as items.
    if (!c.folder.empty()) tree.groups.push_back({c.folder, "", false});
  }
  std::vector<const CheckedSkill*> sorted;
  for (const CheckedSkill& c : all) sorted.push_back(&c);
  // The id breaks ties between equal labels, so Skills with different ids come out in the same
  // order whatever the order of `all`.
  std::stable_sort(sorted.begin(), sorted.end(), [](const CheckedSkill* a, const CheckedSkill* b) {
    std::string la = LowerLabel(a->skill), lb = LowerLabel(b->skill);
    if (la != lb) return la < lb;
    return a->skill.id < b->skill.id;
  });
  for (const CheckedSkill* c : sorted)
    tree.items.push_back({"skill", c->skill.id, c->skill.folder, c->report.IsBroken()});
  return tree;
}

std::map<std::string, size_t> DirectoryIndex(const std::vector<CheckedSkill>& all,
                                             const std::vector<SkillGroupChoice>& choices,
                                             const std::vector<grouptree::Ref>& order) {
  SkillTree tree = SkillTreeSet(all, choices);
  std::vector<grouptree::Ref> refs = grouptree::Items(grouptree::Arrange(tree.groups, tree.items, 0, order));
  std::map<std::string, size_t> out;
  for (size_t i = 0; i < refs.size(); ++i) {
    // The number is the place among all references, Groups included, so there can be gaps: for
    // Skill solo, Group tools, Skill fmt, solo gets 0 and fmt gets 2. emplace keeps the first
    // place of a repeated id.
    if (refs[i].kind == "skill") out.emplace(refs[i].id, i);
  }
  return out;
}

base::Error RenameInOrder(const std::string& profile_root, std::string_view kind, std::string_view id,
                          std::string_view new_kind, std::string_view new_id) {
  // This may be the converted legacy list. A change to it is written to the new file, which takes
  // precedence from then on.
  std::vector<grouptree::Ref> order = LoadOrder(profile_root);
  grouptree::Ref old{std::string(kind), std::string(id)};
  auto it = std::find(order.begin(), order.end(), old);
  if (it == order.end()) return {};
  // Removal needs both to be empty; if just one is, the reference is replaced.
  if (new_kind.empty() && new_id.empty()) {
    order = grouptree::Without(order, kind, id);
  } else {
    *it = grouptree::Ref{std::string(new_kind), std::string(new_id)};
  }
  if (base::Error err = grouptree::WriteOrder(OrderPath(profile_root), order))
    return base::Join(base::Errorf("skills: save Skill order"), err);
  return {};
}

}  // namespace domain::skills
