// Service Groups: named, flat groups of one Profile's Services, each a folder with a
// group.json under the Profile's service-groups folder, ordered by service-groups/order.json.
// Membership lives on the registrations.

#include <sys/stat.h>
#include <utf8proc.h>

#include <algorithm>
#include <filesystem>
#include <random>

#include "base/format.h"
#include "base/utf8.h"
#include "domain/services/internal.h"
#include "platform/atomicfile/atomic_file.h"
#include "platform/filestore/filestore.h"
#include "platform/formerrors/form_errors.h"
#include "platform/grouptree/grouptree.h"
#include "platform/paths/paths.h"

namespace domain::services {

namespace tree = platform::grouptree;

namespace {

constexpr std::string_view kGroupFile = "group.json";
constexpr std::string_view kOrderFile = "order.json";

// The contents of group.json. The id repeats the directory name so that ListGroups can tell when
// the two disagree.
struct GroupRecord {
  std::string id;
  std::string name;
};
TW_JSON_FIELDS(GroupRecord, base::json::Field("id", &GroupRecord::id), base::json::Field("name", &GroupRecord::name))

bool ValidGroupID(std::string_view id) {
  // "group_" is 6 characters and RandomGroupID adds 16 hex digits, hence 22. Ids are joined into
  // paths, and the hex-only tail keeps slashes and dots out of them. Upper-case digits pass too,
  // though new ids are written in lower case.
  if (id.size() != 22 || !id.starts_with("group_")) return false;
  for (char c : id.substr(6)) {
    bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

// Two 32-bit draws, each padded to 8 hex digits, so a draw of 0x2a gives "0000002a" and the length
// stays what ValidGroupID expects. std::random_device may throw, which becomes an ordinary error
// here.
base::Result<std::string> RandomGroupID() {
  try {
    std::random_device rd;
    return fmt::format("group_{:08x}{:08x}", static_cast<uint32_t>(rd()), static_cast<uint32_t>(rd()));
  } catch (const std::exception& e) {
    return base::Errorf("services: random Service Group id: {}", e.what());
  }
}

// `s` with every code point mapped by `map` (which may give several), for comparing names.
template <class Map>
std::string MapRunes(std::string_view s, Map map) {
  std::string out;
  while (!s.empty()) {
    base::utf8::Decoded d = base::utf8::DecodeRune(s);
    // A width of 0 still consumes one byte; without that the loop would not end.
    s.remove_prefix(d.width == 0 ? 1 : d.width);
    // Room for 8 code points, the same limit Fold hands to utf8proc. A `map` must not write or
    // report more.
    utf8proc_int32_t mapped[8];
    utf8proc_ssize_t n = map(static_cast<utf8proc_int32_t>(d.rune), mapped);
    for (utf8proc_ssize_t i = 0; i < n; ++i) {
      utf8proc_uint8_t buf[4];
      utf8proc_ssize_t w = utf8proc_encode_char(mapped[i], buf);
      out.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(w));
    }
  }
  return out;
}

// Unicode case folding: names equal without regard to case.
std::string Fold(std::string_view s) {
  // Folding can lengthen a name: "ß" becomes "ss", so "Straße" and "STRASSE" compare equal. That
  // is why MapRunes takes several code points from one.
  return MapRunes(s, [](utf8proc_int32_t cp, utf8proc_int32_t* out) -> utf8proc_ssize_t {
    int last = 0;
    utf8proc_ssize_t n = utf8proc_decompose_char(cp, out, 8, UTF8PROC_CASEFOLD, &last);
    // A negative result is a utf8proc error and one above 8 means the buffer was too small. In
    // both cases, and for 0, the code point stands for itself.
    if (n > 0 && n <= 8) return n;
    out[0] = cp;
    return 1;
  });
}

// Lower case, for the display order.
std::string LowerCase(std::string_view s) {
  return MapRunes(s, [](utf8proc_int32_t cp, utf8proc_int32_t* out) -> utf8proc_ssize_t {
    out[0] = utf8proc_tolower(cp);
    return 1;
  });
}

// The directory name serves as both id and name, since group.json gave no usable name. The Group
// stays in the list with its reason instead of making the listing fail.
Group Broken(const std::string& name, std::string reason) {
  return Group{name, name, {std::string(integrity::kStatusBroken), {std::move(reason)}}};
}

// Puts the id in the message but keeps kErrGroupNotFound as the cause, which ExplainGroupChange
// looks for.
base::Error NotFoundID(std::string_view id) {
  return base::Error::WithCause(fmt::format("{}: {}", kErrGroupNotFound.text(), id), kErrGroupNotFound);
}

// The trimmed name, checked against the Profile's other groups (broken ones included).
base::Result<std::string> GroupName(const std::string& name, const std::map<std::string, Group>& groups,
                                    const std::string& except) {
  std::string trimmed = Trimmed(name);
  if (trimmed.empty()) return kErrGroupNameEmpty;
  // The limit counts code points of the trimmed name, not bytes, and ExplainGroupChange repeats
  // the number 100 in its message.
  if (RuneCount(trimmed) > 100) return kErrGroupNameTooLong;
  std::string folded = Fold(trimmed);
  for (const auto& [id, g] : groups) {
    // `except` is the Group being renamed, so "web" can become "Web" without clashing with itself.
    // Creation passes "", which matches no directory name.
    if (id != except && Fold(g.name) == folded) return kErrGroupNameTaken;
  }
  return trimmed;
}

// Serves creation and renaming alike: the folder is made if it is absent, and group.json is
// replaced whole. Replacing it whole is also what makes a rename repair a damaged file.
base::Error WriteGroup(const std::string& folder, const std::string& id, const std::string& name) {
  std::string dir = folder + "/" + id;
  TRY(platform::filestore::MkdirAll(dir, 0755));
  std::string text = TRY(base::json::MarshalIndent(GroupRecord{id, name}, "  "));
  return platform::atomicfile::Write(dir + "/" + std::string(kGroupFile), text + "\n", 0600);
}

// The check before Services are put into a Group. A directory with an invalid name is in the map
// as a broken Group but counts as not found here; a valid id with a damaged file gives
// kErrGroupBroken.
base::Error UsableGroup(const std::map<std::string, Group>& groups, const std::string& id) {
  auto it = groups.find(id);
  if (it == groups.end() || !ValidGroupID(id)) return NotFoundID(id);
  if (it->second.report.IsBroken()) {
    return base::Error::WithCause(fmt::format("{}: {}", tree::kErrGroupBroken.text(), id), tree::kErrGroupBroken);
  }
  return {};
}

}  // namespace

// The first matching row supplies the form message. The original error is joined to it, so callers
// can still test for the cause with base::Is; success and errors without a row pass through
// unchanged.
base::Error ExplainGroupChange(base::Error err) {
  if (!err) return err;
  struct Row {
    const base::Sentinel* match;
    const char* field;
    std::string message;
  };
  const Row rows[] = {
      {&kErrGroupNameEmpty, "name", "Give the Group a name."},
      {&kErrGroupNameTooLong, "name", fmt::format("Use at most {} characters.", 100)},
      {&kErrGroupNameTaken, "name", "Another Service Group already uses this name. Choose another."},
      {&kErrGroupNotFound, "", "This Service Group no longer exists."},
      {&tree::kErrGroupBroken, "", "This Service Group's file is damaged. Rename the Group to repair it first."},
  };
  for (const Row& r : rows) {
    if (!base::Is(err, *r.match)) continue;
    platform::formerrors::List list;
    list.Add(r.field, r.message);
    return base::Join(list.Err(), err);
  }
  return err;
}

// Resolves the folder from the Profile's root, checked by NewProfileRoot. It touches no Group, and
// the callers here run it before they take mu_.
base::Result<std::string> Owner::GroupFiles(const std::string& profile_id) const {
  if (profile_id.empty()) return base::Error::New("a Profile ID is required for Service Groups");
  if (!options_.profile_root) return base::Error::New("Service Groups are unavailable");
  std::string root = TRY(options_.profile_root(profile_id));
  platform::paths::ProfileRoot checked = TRY(platform::paths::NewProfileRoot(root));
  return checked.ServiceGroupsRoot();
}

// Builds the map from disk on each call, keyed by directory name. Damage to one Group becomes a
// Broken entry; only a failure to read the folder itself fails the whole listing.
base::Result<Owner::GroupMap> Owner::ListGroups(const std::string& folder) const {
  GroupMap groups;
  base::Result<std::vector<platform::filestore::DirEntry>> entries = platform::filestore::ReadDir(folder);
  if (!entries.ok()) {
    // The folder first appears when WriteGroup makes it, so its absence means no Groups yet.
    if (base::Is(entries.error(), base::kErrNotExist)) return groups;
    return base::Wrapf(entries.error(), "services: list Service Groups: {}", entries.error().Message());
  }
  for (const auto& entry : *entries) {
    // Skips plain files, order.json among them.
    if (!entry.is_dir) continue;
    const std::string& n = entry.name;
    if (!ValidGroupID(n)) {
      groups[n] = Broken(n, "Service Group directory name is not a valid id");
      continue;
    }
    base::Result<std::string> text =
        platform::filestore::ReadWholeFile(folder + "/" + n + "/" + std::string(kGroupFile));
    if (!text.ok()) {
      groups[n] = base::Is(text.error(), base::kErrNotExist)
                      ? Broken(n, "group.json is missing")
                      : Broken(n, fmt::format("group.json unreadable: {}", text.error().Message()));
      continue;
    }
    GroupRecord rec;
    if (base::Error bad = base::json::Unmarshal(*text, rec)) {
      groups[n] = Broken(n, fmt::format("group.json is not valid JSON: {}", bad.Message()));
      continue;
    }
    // Catches, for example, a folder copied by hand under another valid id: its group.json still
    // holds the id it was copied from.
    if (rec.id != n) {
      groups[n] = Broken(
          n, fmt::format("group.json id {} does not match directory id {}", base::Quote(rec.id), base::Quote(n)));
      continue;
    }
    std::string name = Trimmed(rec.name);
    if (name.empty()) {
      groups[n] = Broken(n, "group.json name is empty");
      continue;
    }
    groups[n] = Group{n, name, {std::string(integrity::kStatusHealthy), {}}};
  }
  return groups;
}

namespace {

// The pointers refer into `groups`, so the map must outlive the result and stay unchanged. Names
// that are equal in lower case are ordered by id, which makes the result the same on each call.
std::vector<const Group*> Sorted(const std::map<std::string, Group>& groups) {
  std::vector<const Group*> sorted;
  for (const auto& [id, g] : groups) sorted.push_back(&g);
  std::stable_sort(sorted.begin(), sorted.end(), [](const Group* a, const Group* b) {
    std::string la = LowerCase(a->name), lb = LowerCase(b->name);
    if (la != lb) return la < lb;
    return a->id < b->id;
  });
  return sorted;
}

std::vector<tree::Group> TreeGroups(const std::vector<const Group*>& sorted) {
  std::vector<tree::Group> out;
  for (const Group* g : sorted) out.push_back({g->id, "", g->report.IsBroken()});
  return out;
}

}  // namespace

// Arrange gets the Groups in name order together with the saved order. Its nodes carry ids, so
// each is looked up again for the full Group, and nodes of another kind are dropped.
std::vector<Group> Owner::Ordered(const std::string& folder, const GroupMap& groups) const {
  std::vector<tree::Node> nodes =
      tree::Arrange(TreeGroups(Sorted(groups)), {}, 0, tree::ReadOrder(folder + "/" + std::string(kOrderFile)));
  std::vector<Group> out;
  for (const tree::Node& n : nodes) {
    auto it = groups.find(n.id);
    if (n.kind == tree::kGroupKind && it != groups.end()) out.push_back(it->second);
  }
  return out;
}

// The caller holds mu_ and passes a fresh `groups`, because the name check is only as good as that
// snapshot.
base::Result<Group> Owner::CreateGroupIn(const std::string& folder, const GroupMap& groups,
                                         const std::string& name) const {
  std::string trimmed = TRY(GroupName(name, groups, ""));
  std::string id = TRY(RandomGroupID());
  TRY(WriteGroup(folder, id, trimmed));
  std::vector<tree::Ref> order;
  // `groups` was read before the new folder was written, so the new id is not in it and is added
  // exactly once, at the end: Groups A and B give the order A, B, new. Writing out the full order
  // also fixes the places of Groups that order.json did not list.
  for (const Group& g : Ordered(folder, groups)) order.push_back({std::string(tree::kGroupKind), g.id});
  order.push_back({std::string(tree::kGroupKind), id});
  TRY(tree::WriteOrder(folder + "/" + std::string(kOrderFile), order));
  return Group{id, trimmed, {std::string(integrity::kStatusHealthy), {}}};
}

// Finds a Group by name or creates it, and returns its id. A blank name gives an empty id, which
// means no Group.
base::Result<std::string> Owner::GroupNamed(const std::string& folder, const GroupMap& groups,
                                            const std::string& name) const {
  std::string trimmed = Trimmed(name);
  if (trimmed.empty()) return std::string();
  std::string folded = Fold(trimmed);
  for (const Group* g : Sorted(groups)) {
    // Same folding as GroupName, so " web " finds an existing "Web" instead of failing in
    // CreateGroupIn as a taken name.
    if (Fold(g->name) != folded) continue;
    // Broken Groups go by their directory name, so one is matched only when that name is given,
    // and is then refused.
    TRY(UsableGroup(groups, g->id));
    return g->id;
  }
  Group made = TRY(CreateGroupIn(folder, groups, trimmed));
  return made.id;
}

base::Result<std::vector<Group>> Owner::Groups(const std::string& profile_id) {
  std::string folder = TRY(GroupFiles(profile_id));
  // The listing and the order are read under one lock, so a change made through ChangeGroups is
  // seen either before it starts or after it ends.
  base::MutexLock l(mu_);
  GroupMap groups = TRY(ListGroups(folder));
  return Ordered(folder, groups);
}

// The frame for Group changes: it takes mu_, refuses during shutdown or removal of the Profile,
// lists the Groups and runs `change` with the lock still held. `change` must work from the folder
// and map it is given and not call Groups, which takes mu_ too.
base::Error Owner::ChangeGroups(const std::string& profile_id,
                                const std::function<base::Error(const std::string&, const GroupMap&)>& change) {
  std::string folder = TRY(GroupFiles(profile_id));
  base::MutexLock l(mu_);
  if (closed_) return kErrShuttingDown;
  if (ProfileRemoving(profile_id)) return kErrProfileRemoving;
  GroupMap groups = TRY(ListGroups(folder));
  return change(folder, groups);
}

base::Result<Group> Owner::CreateGroup(const std::string& profile_id, const std::string& name) {
  Group made;
  base::Error err = ChangeGroups(profile_id, [&](const std::string& folder, const GroupMap& groups) -> base::Error {
    made = TRY(CreateGroupIn(folder, groups, name));
    return {};
  });
  if (err) return ExplainGroupChange(err);
  return made;
}

base::Result<Group> Owner::RenameGroup(const std::string& profile_id, const std::string& group_id,
                                       const std::string& name) {
  Group renamed;
  base::Error err = ChangeGroups(profile_id, [&](const std::string& folder, const GroupMap& groups) -> base::Error {
    // Broken Groups are let through on purpose, unlike in UsableGroup: writing group.json anew
    // with the id and name is the repair that ExplainGroupChange tells the user to make.
    if (!groups.contains(group_id) || !ValidGroupID(group_id)) return NotFoundID(group_id);
    std::string trimmed = TRY(GroupName(name, groups, group_id));
    TRY(WriteGroup(folder, group_id, trimmed));
    renamed = Group{group_id, trimmed, {std::string(integrity::kStatusHealthy), {}}};
    return {};
  });
  if (err) return ExplainGroupChange(err);
  return renamed;
}

// Works from the references inwards: registrations first, then the order, then the folder. If a
// later step fails, no Service is left pointing to a Group that has gone.
base::Error Owner::DeleteGroup(const std::string& profile_id, const std::string& group_id) {
  return ExplainGroupChange(ChangeGroups(
      profile_id, [&](const std::string& folder, const GroupMap& groups) NO_THREAD_SAFETY_ANALYSIS -> base::Error {
        // Runs with mu_ held, taken by ChangeGroups.
        if (!groups.contains(group_id) || !ValidGroupID(group_id)) return NotFoundID(group_id);
        std::vector<Entry*> members;
        for (auto& [id, e] : entries_) {
          // entries_ spans Profiles, so the Profile must match as well as the Group id.
          if (e->reg.profile_id == profile_id && e->reg.group == group_id) members.push_back(e.get());
        }
        if (!members.empty()) {
          // The registry's problem matters only when registrations must be saved; a Group without
          // members can be deleted regardless.
          if (!problem_.empty()) return base::Error::New(problem_);
          for (Entry* e : members) e->reg.group.clear();
          if (base::Error err = Save()) {
            // All members had this same id, so putting it back needs no list of former values.
            for (Entry* e : members) e->reg.group = group_id;
            return err;
          }
        }
        std::string order_path = folder + "/" + std::string(kOrderFile);
        TRY(tree::WriteOrder(order_path, tree::Without(tree::ReadOrder(order_path), tree::kGroupKind, group_id)));
        std::error_code ec;
        std::filesystem::remove_all(folder + "/" + group_id, ec);
        if (ec) return base::Errorf("services: delete Service Group {}: {}", group_id, ec.message());
        return {};
      }));
}

base::Error Owner::MoveGroup(const std::string& profile_id, const std::string& group_id, const std::string& before_id) {
  return ExplainGroupChange(
      ChangeGroups(profile_id, [&](const std::string& folder, const GroupMap& groups) -> base::Error {
        std::string order_path = folder + "/" + std::string(kOrderFile);
        tree::Ref before;
        // With an empty before_id, `before` stays a default Ref and names no Group to go in front
        // of.
        if (!before_id.empty()) before = {std::string(tree::kGroupKind), before_id};
        base::Result<std::vector<tree::Ref>> moved = tree::MoveBefore(
            TreeGroups(Sorted(groups)), {}, 0, "", tree::ReadOrder(order_path), tree::kGroupKind, group_id, before);
        if (!moved.ok()) {
          if (base::Is(moved.error(), tree::kErrNotFound)) {
            // Translates the tree's own not-found error into kErrGroupNotFound, for which
            // ExplainGroupChange has a row, and keeps the tree's error joined to it.
            return base::Error::WithCause(fmt::format("{}: {}", kErrGroupNotFound.text(), moved.error().Message()),
                                          base::Join(kErrGroupNotFound, moved.error()));
          }
          return moved.error();
        }
        return tree::WriteOrder(order_path, *moved);
      }));
}

// Moves Services to the Group that `chooser` returns, with one Save for all of them. The chooser
// runs with mu_ held and may create the Group, as GroupNamed does.
base::Error Owner::SetGroupWith(const Scope& scope, const std::vector<std::string>& ids, const Chooser& chooser) {
  if (ids.empty()) return {};
  // This lookup only finds the Profile and comes before the lock, so each id, the first included,
  // is looked up again under mu_ below.
  Service first = TRY(Get(scope, ids.front()));
  const std::string& profile_id = first.registration.profile_id;
  std::string folder = TRY(GroupFiles(profile_id));
  base::MutexLock l(mu_);
  if (!problem_.empty()) return base::Error::New(problem_);
  if (closed_) return kErrShuttingDown;
  if (ProfileRemoving(profile_id)) return kErrProfileRemoving;
  std::vector<Entry*> members;
  for (const std::string& id : ids) {
    Entry* e = Find(scope, id);
    if (e == nullptr) return kErrNotFound;
    // A Group belongs to one Profile. All ids are checked before the chooser runs, so one bad id
    // leaves the registrations and Groups untouched.
    if (e->reg.profile_id != profile_id) {
      return base::Error::New("Services from different Profiles can't share a Service Group");
    }
    members.push_back(e);
  }
  GroupMap groups = TRY(ListGroups(folder));
  std::string target = TRY(chooser(folder, groups));
  // The Services may come from different Groups, unlike in DeleteGroup, so the former id is noted
  // per member.
  std::vector<std::string> old;
  for (Entry* e : members) {
    old.push_back(e->reg.group);
    e->reg.group = target;
  }
  if (base::Error err = Save()) {
    for (size_t i = 0; i < members.size(); ++i) members[i]->reg.group = old[i];
    return err;
  }
  return {};
}

base::Error Owner::SetGroup(const Scope& scope, const std::vector<std::string>& ids, const std::string& group_id) {
  return ExplainGroupChange(
      SetGroupWith(scope, ids, [&](const std::string&, const GroupMap& groups) -> base::Result<std::string> {
        // An empty id takes the Services out of their Group and needs no lookup.
        if (group_id.empty()) return std::string();
        TRY(UsableGroup(groups, group_id));
        return group_id;
      }));
}

base::Result<Service> Owner::SetGroupNamed(const Scope& scope, const std::string& id, const std::string& group_name) {
  base::Error err = SetGroupWith(scope, {id}, [&](const std::string& folder, const GroupMap& groups) {
    return GroupNamed(folder, groups, group_name);
  });
  if (err) return ExplainGroupChange(err);
  // SetGroupWith has released mu_ by now; the Service is read afresh so that the answer shows its
  // new Group.
  return Get(scope, id);
}

}  // namespace domain::services
