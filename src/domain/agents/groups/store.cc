/*
 * Keeps Groups as folders on disk and combines them with the caller's Agents into an ordered tree.
 * Each public operation resolves the root and works from what is on disk at that moment; List
 * turns every visible folder into a Group, healthy or broken, and the other operations check
 * against that map. Placement, ordering and moves are left to platform::grouptree, which gets
 * reduced copies of the Groups and Agents, and Convert puts the full records back on its result.
 * Create and Delete change a folder by renaming it and keep the order file in step, so callers
 * must not run two changes at once.
 */
#include "domain/agents/groups/store.h"

#include <sys/stat.h>
#include <utf8proc.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include "base/format.h"
#include "base/json.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "domain/agents/groups/messages.h"
#include "platform/atomicfile/atomic_file.h"
#include "platform/filestore/filestore.h"
#include "platform/formerrors/form_errors.h"

namespace domain::agents::groups {
namespace {

namespace tree = platform::grouptree;

constexpr std::string_view kGroupFile = "group.json";

// The stored record; keys in this order, the empty optional ones left out.
struct Record {
  std::string id;
  std::string name;
  std::string emoji;
  std::string parent;
};
TW_JSON_FIELDS(Record, base::json::Field("id", &Record::id), base::json::Field("name", &Record::name),
               base::json::OmitEmpty("emoji", &Record::emoji), base::json::OmitEmpty("parent", &Record::parent))

base::Error NotFound(std::string_view id) {
  return base::Error::WithCause(fmt::format("{}: {}", kErrNotFound.text(), id), kErrNotFound);
}

// The folder name serves as both id and name, so the entry can still be listed. Setting
// parent_unknown makes Delete refuse to remove other Groups, since this one might belong to them.
Group BrokenGroup(const std::string& name, std::string reason) {
  Group g;
  g.id = name;
  g.name = name;
  g.report = {std::string(integrity::kStatusBroken), {std::move(reason)}};
  g.parent_unknown = true;
  return g;
}

Group ReadGroup(const platform::paths::ProfileRoot& root, const std::string& name) {
  // The name is checked before it becomes part of a path. This failure and the ones up to the JSON
  // parse return at once with a single reason; later problems are collected together, and the
  // fields that could be read are kept.
  if (base::Error bad = platform::paths::CheckID("group", name)) {
    return BrokenGroup(name, fmt::format("group directory has an invalid id: {}", bad.Message()));
  }
  std::string path = platform::paths::Join({root.GroupsRoot(), name, kGroupFile});
  base::Result<std::string> text = platform::filestore::ReadWholeFile(path);
  if (!text.ok()) {
    if (base::Is(text.error(), base::kErrNotExist)) return BrokenGroup(name, "group.json is missing");
    return BrokenGroup(name, fmt::format("group.json unreadable: {}", text.error().Message()));
  }
  Record rec;
  if (base::Error bad = base::json::Unmarshal(*text, rec)) {
    return BrokenGroup(name, fmt::format("group.json is not valid JSON: {}", bad.Message()));
  }
  std::vector<std::string> reasons;
  Group g;
  // CheckID has accepted the name, but an id must also meet the narrower rule of ValidID.
  if (!ValidID(name)) reasons.push_back("group directory name is not a valid id");
  if (rec.id != name)
    reasons.push_back(
        fmt::format("group.json id {} does not match directory id {}", base::Quote(rec.id), base::Quote(name)));
  g.id = name;
  g.name = std::string(base::strings::TrimSpace(rec.name));
  if (g.name.empty()) {
    g.name = name;
    reasons.push_back("group.json name is empty");
  }
  g.emoji = rec.emoji;
  g.parent_id = rec.parent;
  // An unusable parent is cleared so that it never reaches the tree, and the flag records that the
  // empty parent_id does not mean top level here. A Group that is broken only by its name or id
  // keeps a known parent and does not block the deletion of others.
  if (!g.parent_id.empty() && !ValidID(g.parent_id)) {
    reasons.push_back(fmt::format("group.json parent {} is not a valid id", base::Quote(g.parent_id)));
    g.parent_id.clear();
    g.parent_unknown = true;
  }
  if (reasons.empty()) {
    g.report = {std::string(integrity::kStatusHealthy), {}};
  } else {
    g.report = {std::string(integrity::kStatusBroken), std::move(reasons)};
  }
  return g;
}

std::vector<tree::Group> TreeGroups(const std::map<std::string, Group>& all) {
  std::vector<tree::Group> out;
  out.reserve(all.size());
  for (const auto& [id, g] : all) out.push_back({g.id, g.parent_id, g.IsBroken()});
  return out;
}

std::vector<tree::Item> TreeItems(const std::vector<AgentRef>& agents) {
  std::vector<tree::Item> out;
  out.reserve(agents.size());
  for (const AgentRef& a : agents) out.push_back({std::string(kKindAgent), a.id, a.group_id, a.broken});
  // Sorting by id keeps the order in which the caller listed the Agents from affecting the tree.
  std::sort(out.begin(), out.end(), [](const tree::Item& a, const tree::Item& b) { return a.id < b.id; });
  return out;
}

// The form errors of a Group's details; `check_parent` also places it in the tree.
base::Error CheckDetails(const std::map<std::string, Group>& all, std::string_view id, std::string_view name,
                         std::string_view emoji, std::string_view parent, bool check_parent) {
  // Problems are gathered rather than returned one at a time, so a form can show an empty name and
  // a bad parent together.
  platform::formerrors::List list;
  base::Error cause;
  if (name.empty()) list.Add("name", std::string(Text(Msg::kNameRequired)));
  platform::formerrors::AddIfTooLong(list, "name", name, kMaxGroupNameChars);
  platform::formerrors::AddIfTooLong(list, "emoji", emoji, kMaxGroupEmojiChars);
  if (check_parent) {
    base::Error err = tree::CheckParent(TreeGroups(all), {}, kMaxDepth, id, parent);
    if (err) {
      if (base::Is(err, kErrMaxDepth)) {
        list.Add("parentId", std::string(Text(Msg::kParentTooDeep)));
      } else if (base::Is(err, kErrCycle)) {
        list.Add("parentId", std::string(Text(Msg::kParentCycle)));
      } else if (base::Is(err, kErrGroupBroken) || base::Is(err, kErrNotFound)) {
        list.Add("parentId", std::string(Text(Msg::kParentGone)));
      } else {
        // Any other tree error does not fit a form field, so it is returned itself in place of the
        // list.
        return err;
      }
      // The tree's error goes along with the form errors, so the specific refusal is not lost.
      // Each branch that gets here has added an entry, so the empty-list check below cannot drop
      // it.
      cause = std::move(err);
    }
  }
  if (list.errors.empty()) return {};
  return base::Join(list.Err(), std::move(cause));
}

// A deletion refusal with the sentence the form shows for it.
base::Error ExplainDelete(base::Error err) {
  std::string_view text;
  if (base::Is(err, kErrGroupNotEmpty)) {
    text = Text(Msg::kDeleteNotEmpty);
  } else if (base::Is(err, kErrGroupBroken)) {
    text = Text(Msg::kDeleteBrokenParent);
  } else if (base::Is(err, kErrNotFound)) {
    text = Text(Msg::kDeleteGone);
  } else {
    return err;
  }
  platform::formerrors::List list;
  list.Add("", std::string(text));
  // The original refusal stays joined to the sentence, as in CheckDetails.
  return base::Join(list.Err(), std::move(err));
}

base::Error RemoveTree(const std::string& path) {
  std::error_code ec;
  // With an error_code, remove_all reports failures without throwing, and a path that does not
  // exist is no error. Create can therefore clean up a stage folder that was never made.
  std::filesystem::remove_all(path, ec);
  if (ec) return base::Errno("remove", path, ec.value());
  return {};
}

// A Group folder comes and goes whole: it is built under a hidden name and renamed into place,
// and renamed away before it is removed, so a process killed half way never leaves a folder
// without its group.json to show up as a broken Group. Hidden folders are no Groups.
constexpr std::string_view kStagePrefix = ".stage-";
constexpr std::string_view kDeletedPrefix = ".deleted-";

// ValidID admits no dot, so a valid Group id is never taken for a hidden folder.
bool Hidden(std::string_view name) { return !name.empty() && name[0] == '.'; }

// Removes what a killed creation or deletion left behind.
void SweepLeftovers(const std::string& groups_root) {
  base::Result<std::vector<platform::filestore::DirEntry>> entries = platform::filestore::ReadDir(groups_root);
  // Sweeping is best effort: the groups folder may not exist before the first Group, and failed
  // removals are ignored as well.
  if (!entries.ok()) return;
  for (const platform::filestore::DirEntry& e : *entries) {
    // Only the two prefixes used here are removed; other hidden folders stay. A stage folder still
    // being built would match too, which is why Create sweeps before it writes its own and why
    // changes must not overlap.
    if (!e.is_dir || !(e.name.starts_with(kStagePrefix) || e.name.starts_with(kDeletedPrefix))) continue;
    (void)RemoveTree(platform::paths::Join({groups_root, e.name}));
  }
}

base::Error Rename(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return base::Errno("rename", from, errno);
  return {};
}

base::Error WriteGroupFile(const std::string& dir, const Group& group) {
  // Create passes a stage folder that does not exist yet, while Update passes the Group's own
  // folder, which is already there.
  TRY_WRAP(platform::filestore::MkdirAll(dir, 0755), "groups: mkdir");
  std::string text = TRY_WRAP(EncodeGroupFile(group), "groups: marshal");
  return platform::atomicfile::Write(platform::paths::Join({dir, kGroupFile}), text, 0600);
}

}  // namespace

base::Result<std::string> EncodeGroupFile(const Group& group) {
  // The values follow the field order of Record. All four are strings, so reordering Record would
  // swap them without a compile error.
  Record rec{group.id, group.name, group.emoji, group.parent_id};
  std::string text = TRY(base::json::MarshalIndent(rec, "  "));
  text += '\n';
  return text;
}

namespace {

// A tree node names its entry only by kind and id, so the full Group or Agent is looked up again
// here, and the children are converted the same way. An id without a match leaves the
// default-constructed record.
Node Convert(const tree::Node& n, const std::map<std::string, Group>& all, const std::vector<AgentRef>& agents) {
  Node out;
  out.kind = n.kind;
  out.id = n.id;
  out.movable = n.movable;
  out.allowed_parent_ids = n.allowed_parent_ids;
  if (n.kind == kKindGroup) {
    if (auto it = all.find(n.id); it != all.end()) out.group = it->second;
  } else {
    for (const AgentRef& a : agents) {
      if (a.id == n.id) {
        out.agent = a;
        break;
      }
    }
  }
  out.children.reserve(n.children.size());
  for (const tree::Node& c : n.children) out.children.push_back(Convert(c, all, agents));
  return out;
}

}  // namespace

bool ValidID(std::string_view id) {
  if (id.empty() || id.size() > 32) return false;
  for (size_t i = 0; i < id.size(); ++i) {
    char c = id[i];
    // The test works on bytes, so any non-ASCII letter fails. "team_2" is valid and "_team" is
    // not.
    bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || (i > 0 && (c == '-' || c == '_'));
    if (!ok) return false;
  }
  return true;
}

std::string Slug(std::string_view name, std::string_view fallback) {
  std::string out;
  std::string_view rest = name;
  while (!rest.empty()) {
    base::utf8::Decoded d = base::utf8::DecodeRune(rest);
    // Dropping at least one byte guarantees that the loop ends, even if the decoder reports no
    // width.
    rest.remove_prefix(d.width == 0 ? 1 : d.width);
    char32_t r = static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(d.rune)));
    if ((r >= 'a' && r <= 'z') || (r >= '0' && r <= '9')) {
      if (out.size() < 32) out += static_cast<char>(r);
      continue;
    }
    // A dash is added only after a kept character and never twice in a row: "Café 2" gives "caf",
    // one dash for "é" and the space together, then "2", so "caf-2".
    if (!out.empty() && out.size() < 32 && out.back() != '-') out += '-';
  }
  size_t begin = out.find_first_not_of('-');
  // Nothing was kept, as with a name written wholly in a non-Latin script.
  if (begin == std::string::npos) return std::string(fallback);
  // A trailing dash can remain from a final symbol or from reaching 32 bytes: 31 letters, a space
  // and another letter give 32 bytes ending in a dash, cut here to 31.
  size_t end = out.find_last_not_of('-');
  return out.substr(begin, end - begin + 1);
}

base::Result<Store> NewProfileStore(std::string_view root) { return Store(TRY(platform::paths::NewProfileRoot(root))); }

base::Result<platform::paths::ProfileRoot> Store::Root() const {
  // A store built without a root looks up the application home on each call and does not remember
  // it.
  if (!root_.empty()) return root_;
  std::string home = TRY(platform::paths::TarnwickHome());
  if (!home.empty() && home[0] != '/') {
    std::error_code ec;
    std::filesystem::path abs = std::filesystem::absolute(home, ec);
    // If the path cannot be made absolute, the relative one goes on to NewProfileRoot as it is.
    if (!ec) home = abs.string();
  }
  return platform::paths::NewProfileRoot(home);
}

base::Result<std::string> Store::OrderPath() const { return TRY(Root()).GroupOrderPath(); }

base::Result<std::map<std::string, Group>> Store::List() const {
  platform::paths::ProfileRoot root = TRY(Root());
  std::map<std::string, Group> out;
  base::Result<std::vector<platform::filestore::DirEntry>> entries = platform::filestore::ReadDir(root.GroupsRoot());
  if (!entries.ok()) {
    if (base::Is(entries.error(), base::kErrNotExist)) return out;
    return base::Wrap(entries.error(), "groups: scan");
  }
  for (const platform::filestore::DirEntry& e : *entries) {
    // Plain files such as order.json are skipped, and so are folders in the middle of being
    // created or deleted.
    if (!e.is_dir || Hidden(e.name)) continue;
    // ReadGroup reports trouble inside the Group instead of failing, so one damaged folder does
    // not spoil the whole listing.
    out.emplace(e.name, ReadGroup(root, e.name));
  }
  return out;
}

base::Result<Group> Store::Get(std::string_view id) const {
  if (!ValidID(id)) return kErrInvalidGroupID;
  std::map<std::string, Group> all = TRY(List());
  auto it = all.find(std::string(id));
  if (it == all.end()) return NotFound(id);
  return it->second;
}

base::Error Store::Write(const platform::paths::ProfileRoot& root, const Group& group) const {
  // Update skips the tree check for an unchanged parent, so the form of both ids is checked again
  // before anything is written.
  if (!ValidID(group.id) || (!group.parent_id.empty() && !ValidID(group.parent_id))) return kErrInvalidGroupID;
  return WriteGroupFile(TRY(root.GroupDir(group.id)), group);
}

base::Result<Group> Store::Create(const CreateInput& input) const {
  platform::paths::ProfileRoot root = TRY(Root());
  std::string name(base::strings::TrimSpace(input.name));
  std::map<std::string, Group> all = TRY(List());
  // The empty id stands for a Group that does not exist yet; the real one is chosen only after the
  // details pass.
  TRY(CheckDetails(all, "", name, input.emoji, input.parent_id, true));
  Group g;
  // Broken Groups are in the map too, so their folder names count as taken: with "sales" present,
  // a new "Sales" becomes "sales-2".
  g.id = Allocate(Slug(name), [&](const std::string& id) { return all.count(id) > 0; });
  g.name = name;
  g.emoji = input.emoji;
  g.parent_id = input.parent_id;
  g.report = {std::string(integrity::kStatusHealthy), {}};
  if (!ValidID(g.id) || (!g.parent_id.empty() && !ValidID(g.parent_id))) return kErrInvalidGroupID;
  // Clearing old stages first means the new one does not start with files left by an earlier
  // attempt.
  SweepLeftovers(root.GroupsRoot());
  std::string dir = TRY(root.GroupDir(g.id));
  std::string stage = platform::paths::Join({root.GroupsRoot(), std::string(kStagePrefix) + g.id});
  if (base::Error err = WriteGroupFile(stage, g)) return base::Join(std::move(err), RemoveTree(stage));
  // This rename is the moment the Group becomes visible to List. A non-empty folder already at the
  // target makes it fail rather than be overwritten.
  if (base::Error err = Rename(stage, dir)) {
    return base::Join(base::Wrap(std::move(err), "groups: create"), RemoveTree(stage));
  }
  std::vector<tree::Ref> order = tree::ReadOrder(root.GroupOrderPath());
  order.push_back({std::string(kKindGroup), g.id});
  if (base::Error err = tree::WriteOrder(root.GroupOrderPath(), order)) {
    // A Group missing from the order would still show, but the caller was told it failed.
    return base::Join(std::move(err), RemoveTree(TRY(root.GroupDir(g.id))));
  }
  return g;
}

base::Error Store::Update(const Group& group) const {
  platform::paths::ProfileRoot root = TRY(Root());
  Group g = group;
  g.name = std::string(base::strings::TrimSpace(group.name));
  if (!ValidID(g.id)) return kErrInvalidGroupID;
  std::map<std::string, Group> all = TRY(List());
  auto it = all.find(g.id);
  // Update never creates a Group; an unknown id is refused.
  if (it == all.end()) return NotFound(g.id);
  // Comparing with the stored parent lets a Group be renamed even when its present place would no
  // longer pass the tree check.
  TRY(CheckDetails(all, g.id, g.name, g.emoji, g.parent_id, g.parent_id != it->second.parent_id));
  return Write(root, g);
}

base::Error Store::Delete(std::string_view id, const std::vector<AgentRef>& agents) const {
  platform::paths::ProfileRoot root = TRY(Root());
  if (!ValidID(id)) return kErrInvalidGroupID;
  std::map<std::string, Group> all = TRY(List());
  if (all.find(std::string(id)) == all.end()) return ExplainDelete(NotFound(id));
  for (const AgentRef& a : agents) {
    if (a.group_id == id) return ExplainDelete(kErrGroupNotEmpty);
  }
  for (const auto& [other_id, other] : all) {
    // The Group being deleted is not tested against itself, so its own unknown parent does not
    // prevent its removal.
    if (other_id == id) continue;
    if (other.parent_unknown) {
      return ExplainDelete(base::Error::WithCause(
          fmt::format("{}: cannot verify that group is empty while Group {} has unknown parentage; repair or "
                      "delete the broken Group first",
                      kErrGroupBroken.text(), base::Quote(other_id)),
          kErrGroupBroken));
    }
    if (other.parent_id == id) return ExplainDelete(kErrGroupNotEmpty);
  }
  std::vector<tree::Ref> order = tree::ReadOrder(root.GroupOrderPath());
  // The order file is changed before the folder. If the process stops in between, the Group still
  // exists and has only lost its saved position.
  TRY(tree::WriteOrder(root.GroupOrderPath(), tree::Without(order, kKindGroup, id)));
  std::string dir = TRY(root.GroupDir(id));
  // A non-empty leftover under the same deleted name would make the rename below fail.
  SweepLeftovers(root.GroupsRoot());
  std::string gone = platform::paths::Join({root.GroupsRoot(), std::string(kDeletedPrefix) + std::string(id)});
  // After this rename List no longer shows the Group; anything RemoveTree cannot delete waits
  // under the hidden name for a later sweep.
  if (base::Error err = Rename(dir, gone)) return base::Wrap(std::move(err), fmt::format("groups: delete {}", id));
  if (base::Error err = RemoveTree(gone)) return base::Wrap(std::move(err), fmt::format("groups: delete {}", id));
  return {};
}

// Takes the Groups as an argument, so Project and ProjectPortable differ only in which ones they
// pass in.
base::Result<Projection> Store::ProjectGroups(const std::map<std::string, Group>& all,
                                              const std::vector<AgentRef>& agents) const {
  platform::paths::ProfileRoot root = TRY(Root());
  std::vector<tree::Node> nodes =
      tree::Arrange(TreeGroups(all), TreeItems(agents), kMaxDepth, tree::ReadOrder(root.GroupOrderPath()));
  Projection out;
  out.roots.reserve(nodes.size());
  for (const tree::Node& n : nodes) out.roots.push_back(Convert(n, all, agents));
  for (const tree::Ref& r : tree::Items(nodes)) {
    if (r.kind == kKindAgent) out.flat_agent_ids.push_back(r.id);
  }
  return out;
}

base::Result<Projection> Store::Project(const std::vector<AgentRef>& agents) const {
  return ProjectGroups(TRY(List()), agents);
}

base::Result<Projection> Store::ProjectPortable(const std::vector<AgentRef>& agents) const {
  platform::paths::ProfileRoot root = TRY(Root());
  std::map<std::string, Group> all = TRY(List());
  for (auto it = all.begin(); it != all.end();) {
    bool drop = static_cast<bool>(platform::paths::CheckID("group", it->first));
    if (!drop) {
      struct stat st {};
      std::string path = platform::paths::Join({root.GroupsRoot(), it->first, kGroupFile});
      // lstat does not follow links, so a group.json that is a dangling link still counts as
      // present. Other failures, such as denied access, keep the Group too.
      drop = ::lstat(path.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR);
    }
    // erase invalidates the iterator and returns the next one, so the loop steps forward here and
    // not in its header.
    it = drop ? all.erase(it) : std::next(it);
  }
  return ProjectGroups(all, agents);
}

base::Error Store::Reorder(std::string_view kind, std::string_view id, std::string_view parent_id, int64_t index,
                           const std::vector<AgentRef>& agents) const {
  platform::paths::ProfileRoot root = TRY(Root());
  std::map<std::string, Group> all = TRY(List());
  std::vector<tree::Ref> stored = tree::ReadOrder(root.GroupOrderPath());
  base::Result<std::vector<tree::Ref>> moved =
      tree::Move(TreeGroups(all), TreeItems(agents), kMaxDepth, parent_id, stored, kind, id, index);
  // A refused move returns before the write, leaving the order file as it was.
  if (!moved.ok()) return base::Wrap(moved.error(), "groups: reorder");
  return tree::WriteOrder(root.GroupOrderPath(), *moved);
}

base::Error Store::Forget(std::string_view kind, std::string_view id) const {
  platform::paths::ProfileRoot root = TRY(Root());
  std::vector<tree::Ref> order = tree::ReadOrder(root.GroupOrderPath());
  // The id is not checked against the folders, so an entry can be dropped after its Agent or Group
  // is gone.
  return tree::WriteOrder(root.GroupOrderPath(), tree::Without(order, kind, id));
}

}  // namespace domain::agents::groups
