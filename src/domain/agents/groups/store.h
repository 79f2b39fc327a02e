#pragma once
// The Agent Groups of one Profile and the display order of its whole Agent directory.
//
//   groups::Store store = TRY(groups::NewProfileStore(scope.root));
//   groups::Group g = TRY(store.Create({.name = "Research & Dev"}));   // id "research-dev"
//   TRY(store.Reorder("agent", "main", g.id, 0, refs));                // after SetGroup
//
// One folder per Group (groups/<id>/group.json) and the order file groups/order.json. The
// store is passive: no lock, no cache, every call reads the folders again. Callers serialise
// their changes (the Agents Owner runs each one under its mutation lock), since two changes
// at once could interleave their read-modify-write of the order file.
//
// A Group that cannot be read is never hidden: it is listed "broken" with its reasons, so it
// can be repaired (Update rewrites it whole) or deleted.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "domain/agents/public/groups/errors.h"
#include "domain/integrity/integrity.h"
#include "platform/grouptree/grouptree.h"
#include "platform/paths/paths.h"

namespace domain::agents::groups {

// The store's own errors are in errors.h; the tree's (not found, depth, cycle, broken) are
// used as they are.
using platform::grouptree::kErrCycle;
using platform::grouptree::kErrGroupBroken;
using platform::grouptree::kErrMaxDepth;
using platform::grouptree::kErrNotFound;

inline constexpr int kMaxDepth = 1;
// Characters of a Group name.
inline constexpr size_t kMaxGroupNameChars = 80;
// Characters of a Group's emoji: a few emoji, however they are joined.
inline constexpr size_t kMaxGroupEmojiChars = 16;
inline constexpr std::string_view kKindGroup = "group";
inline constexpr std::string_view kKindAgent = "agent";

// The id rule of Groups and parents: 1 to 32 bytes of a-z and 0-9, "-" and "_" after the first.
bool ValidID(std::string_view id);
// The id a new Group (or Agent) named `name` would start from: Unicode lower case, a-z and 0-9
// kept, each run of other characters one "-", at most 32 bytes, "-" stripped at both ends;
// `fallback` when nothing is left.
std::string Slug(std::string_view name, std::string_view fallback = "group");
// The slug itself, or with "-2", "-3", ... (cut to stay within 32 bytes), whichever `taken`
// does not answer true for first.
template <class Taken>
std::string Allocate(const std::string& slug, Taken&& taken);

struct Group {
  std::string id;
  std::string name;
  std::string emoji;
  std::string parent_id;
  integrity::Report report;     // not stored
  bool parent_unknown = false;  // not stored: the parent could not be determined
  bool IsBroken() const { return report.IsBroken(); }
};

struct CreateInput {
  std::string name;
  std::string emoji;
  std::string parent_id;
};

// An Agent as the caller hands it to the store.
struct AgentRef {
  std::string id;
  std::string group_id;
  bool broken = false;
};

struct Node {
  std::string kind;
  std::string id;
  Group group;     // group nodes
  AgentRef agent;  // agent nodes
  std::vector<Node> children;
  bool movable = false;
  std::vector<std::string> allowed_parent_ids;  // "" is the top level
};

struct Projection {
  std::vector<Node> roots;
  std::vector<std::string> flat_agent_ids;  // depth first, each entry before its children
};

class Store {
 public:
  // Without a root the store works on the application home (the default Profile's root).
  Store() = default;
  explicit Store(platform::paths::ProfileRoot root) : root_(std::move(root)) {}

  // Every folder under groups/, by folder name; no groups folder gives an empty map.
  base::Result<std::map<std::string, Group>> List() const;
  // A broken Group is returned without error.
  base::Result<Group> Get(std::string_view id) const;
  base::Result<Group> Create(const CreateInput& input) const;
  // Replaces the stored fields; the parent is checked only when it changed.
  base::Error Update(const Group& group) const;
  // `agents` is every Agent of the Profile with its Group.
  base::Error Delete(std::string_view id, const std::vector<AgentRef>& agents) const;
  base::Result<Projection> Project(const std::vector<AgentRef>& agents) const;
  // As Project, without the Groups that have no group.json (they do not travel in packages).
  base::Result<Projection> ProjectPortable(const std::vector<AgentRef>& agents) const;
  // Moves one entry within its saved parent's list (membership is changed by the caller
  // first); `index` is clamped.
  base::Error Reorder(std::string_view kind, std::string_view id, std::string_view parent_id, int64_t index,
                      const std::vector<AgentRef>& agents) const;
  // Drops every (kind, id) entry from the order file.
  base::Error Forget(std::string_view kind, std::string_view id) const;

  // For tests and the composition root: where the order file lies.
  base::Result<std::string> OrderPath() const;

 private:
  base::Result<platform::paths::ProfileRoot> Root() const;
  base::Error Write(const platform::paths::ProfileRoot& root, const Group& group) const;
  base::Result<Projection> ProjectGroups(const std::map<std::string, Group>& all,
                                         const std::vector<AgentRef>& agents) const;
  platform::paths::ProfileRoot root_;
};

// group.json as the store writes it: "id", "name", then "emoji" and "parent" when set, two-space
// indentation and a final newline.
base::Result<std::string> EncodeGroupFile(const Group& group);

// The store of the Profile rooted at `root` (absolute).
base::Result<Store> NewProfileStore(std::string_view root);

template <class Taken>
std::string Allocate(const std::string& slug, Taken&& taken) {
  if (!taken(slug)) return slug;
  for (int n = 2;; ++n) {
    std::string suffix = "-" + std::to_string(n);
    std::string base = slug;
    if (base.size() + suffix.size() > 32) base.resize(32 - suffix.size());
    std::string candidate = base + suffix;
    if (!taken(candidate)) return candidate;
  }
}

}  // namespace domain::agents::groups
