#pragma once
// The ordered group tree: one model for a directory of items sorted into groups in an order
// the user chose (Agents, Tasks, Skills, Services). Pure functions over the lists the caller
// passes; membership (a group's parent, an item's group) stays in the domains' own records,
// and only the display order lives in one order file per directory:
//
//   {"version": 1, "items": [{"kind": "group", "id": "team"}, {"kind": "agent", "id": "main"}]}
//
// Callers read the order, call Move or MoveBefore and write the result with WriteOrder while
// holding their own lock; nothing here locks or keeps state.

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/result.h"

namespace platform::grouptree {

inline constexpr base::Sentinel kErrNotFound{"not found"};
inline constexpr base::Sentinel kErrMaxDepth{"maximum nesting depth exceeded"};
inline constexpr base::Sentinel kErrCycle{"parent would create a cycle"};
inline constexpr base::Sentinel kErrGroupBroken{"group is broken"};
inline constexpr base::Sentinel kErrParentMismatch{"parent does not match the saved membership"};

// The kind that marks a group; every other kind is an item kind of the using domain.
inline constexpr std::string_view kGroupKind = "group";

struct Ref {
  std::string kind;
  std::string id;
  bool empty() const { return kind.empty() && id.empty(); }
  friend bool operator==(const Ref&, const Ref&) = default;
  friend auto operator<=>(const Ref&, const Ref&) = default;
};
TW_JSON_FIELDS(Ref, base::json::Field("kind", &Ref::kind), base::json::Field("id", &Ref::id))

struct Group {
  std::string id;
  std::string parent_id;  // empty: top level
  bool broken = false;
};

struct Item {
  std::string kind;  // never "group"
  std::string id;
  std::string group_id;  // empty: top level
  bool broken = false;
};

// One entry of the arranged tree.
struct Node : Ref {
  std::vector<Node> children;  // always empty for items
  bool movable = false;
  // The parents the entry may be moved under ("" is the top level); empty when not movable.
  std::vector<std::string> allowed_parent_ids;
};

// The tree of top-level entries with their children, in stored order (new entries after).
std::vector<Node> Arrange(const std::vector<Group>& groups, const std::vector<Item>& items, int max_depth,
                          const std::vector<Ref>& stored);

// Places (kind, id) at `position` among the children of `parent_id` (clamped) and returns the
// complete new order. Errors: kErrNotFound (wrapped with the id), kErrParentMismatch.
base::Result<std::vector<Ref>> Move(const std::vector<Group>& groups, const std::vector<Item>& items, int max_depth,
                                    std::string_view parent_id, const std::vector<Ref>& stored, std::string_view kind,
                                    std::string_view id, int64_t position);

// The same, placing the entry just before the sibling `before` (last when it is empty).
// Errors as Move, and kErrNotFound wrapped as "not found: <id> is not in the same place".
base::Result<std::vector<Ref>> MoveBefore(const std::vector<Group>& groups, const std::vector<Item>& items,
                                          int max_depth, std::string_view parent_id, const std::vector<Ref>& stored,
                                          std::string_view kind, std::string_view id, const Ref& before);

// Whether group `group_id` (empty for one not made yet) may sit under `parent_id` (empty:
// top level). Errors: kErrMaxDepth, kErrCycle, kErrNotFound / kErrGroupBroken (wrapped with
// the parent id).
base::Error CheckParent(const std::vector<Group>& groups, const std::vector<Item>& items, int max_depth,
                        std::string_view group_id, std::string_view parent_id);

// A copy of `refs` without any entry equal to (kind, id).
std::vector<Ref> Without(const std::vector<Ref>& refs, std::string_view kind, std::string_view id);

// The refs of all item nodes, depth first in tree order.
std::vector<Ref> Items(const std::vector<Node>& nodes);

// The stored order; a missing, damaged or foreign-version file reads as no order.
std::vector<Ref> ReadOrder(const std::string& path);
// The order file's bytes. Error: "grouptree: encode order: %w".
base::Result<std::string> EncodeOrder(const std::vector<Ref>& refs);
// Writes the order file atomically (0600), creating its folders (0755). Errors:
// "grouptree: create order directory: %w", those of EncodeOrder and the atomic write.
base::Error WriteOrder(const std::string& path, const std::vector<Ref>& refs);

}  // namespace platform::grouptree
