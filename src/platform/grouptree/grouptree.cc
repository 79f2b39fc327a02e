#include "platform/grouptree/grouptree.h"

#include <algorithm>
#include <map>
#include <set>

#include "base/format.h"
#include "platform/atomicfile/atomic_file.h"
#include "platform/filestore/filestore.h"

namespace platform::grouptree {
namespace {

struct OrderFile {
  int64_t version = 0;
  std::vector<Ref> items;
};
TW_JSON_FIELDS(OrderFile, base::json::Field("version", &OrderFile::version),
               base::json::Field("items", &OrderFile::items))

struct Entry {
  Ref ref;
  size_t position;  // input position, counted separately for groups and items
};

using Buckets = std::map<std::string, std::vector<Entry>, std::less<>>;

class Index {
 public:
  Index(const std::vector<Group>& groups, const std::vector<Item>& items, int max_depth)
      : groups_(groups), items_(items), max_depth_(max_depth) {
    for (size_t i = 0; i < groups.size(); ++i) group_by_id_.emplace(groups[i].id, i);
    for (size_t i = 0; i < items.size(); ++i) item_by_ref_.emplace(Ref{items[i].kind, items[i].id}, i);
  }

  const Group* FindGroup(std::string_view id) const {
    auto it = group_by_id_.find(id);
    return it == group_by_id_.end() ? nullptr : &groups_[it->second];
  }
  const Item* FindItem(std::string_view kind, std::string_view id) const {
    auto it = item_by_ref_.find(Ref{std::string(kind), std::string(id)});
    return it == item_by_ref_.end() ? nullptr : &items_[it->second];
  }
  // The bucket a parent ID names: the group itself when it exists, else the top level.
  std::string BucketOf(const std::string& parent) const { return FindGroup(parent) ? parent : std::string(); }

  Buckets Sequences(const std::vector<Ref>& stored) const {
    std::map<Ref, size_t> rank;
    for (size_t i = 0; i < stored.size(); ++i) {
      if (!stored[i].id.empty()) rank.emplace(stored[i], i);
    }
    Buckets buckets;
    for (size_t i = 0; i < groups_.size(); ++i) {
      buckets[BucketOf(groups_[i].parent_id)].push_back({Ref{std::string(kGroupKind), groups_[i].id}, i});
    }
    for (size_t i = 0; i < items_.size(); ++i) {
      buckets[BucketOf(items_[i].group_id)].push_back({Ref{items_[i].kind, items_[i].id}, i});
    }
    for (auto& [parent, bucket] : buckets) {
      std::stable_sort(bucket.begin(), bucket.end(), [&](const Entry& a, const Entry& b) {
        auto ra = rank.find(a.ref), rb = rank.find(b.ref);
        bool has_a = ra != rank.end(), has_b = rb != rank.end();
        if (has_a != has_b) return has_a;
        if (has_a) return ra->second < rb->second;
        if (a.ref.kind == b.ref.kind) return a.position < b.position;
        return a.ref.kind < b.ref.kind;
      });
    }
    return buckets;
  }

  // Group levels below `id`; a loop counts as max_depth + 1.
  int Height(const std::string& id, std::set<std::string>& path) const {
    if (!path.insert(id).second) return max_depth_ + 1;
    int height = 0;
    for (const Group& g : groups_) {
      if (g.parent_id == id) height = std::max(height, 1 + Height(g.id, path));
    }
    path.erase(id);
    return height;
  }

  base::Error CheckParent(std::string_view group_id, std::string_view parent_id) const {
    int height = 0;
    if (!group_id.empty()) {
      std::set<std::string> path;
      height = Height(std::string(group_id), path);
    }
    if (parent_id.empty()) return max_depth_ >= height ? base::Error() : base::Error(kErrMaxDepth);
    if (parent_id == group_id) return kErrCycle;
    const Group* parent = FindGroup(parent_id);
    if (parent == nullptr) return base::Wrapf(kErrNotFound, "{}: {}", kErrNotFound.text(), parent_id);
    if (parent->broken) return base::Wrapf(kErrGroupBroken, "{}: {}", kErrGroupBroken.text(), parent_id);
    std::set<std::string, std::less<>> seen{std::string(group_id)};
    int count = 1;
    for (const Group* current = parent;;) {
      if (!seen.insert(current->id).second) return kErrCycle;
      if (current->parent_id.empty()) break;
      ++count;
      current = FindGroup(current->parent_id);
      if (current == nullptr) break;  // a missing ancestor still counts as a level
    }
    return max_depth_ >= height + count ? base::Error() : base::Error(kErrMaxDepth);
  }

  Node ItemNode(const Entry& e) const {
    Node node;
    static_cast<Ref&>(node) = e.ref;
    const Item& item = items_[e.position];
    if (item.broken) return node;
    node.movable = true;
    node.allowed_parent_ids.push_back("");
    std::vector<std::string> ids;
    for (const Group& g : groups_) {
      if (!g.broken) ids.push_back(g.id);
    }
    std::sort(ids.begin(), ids.end());
    node.allowed_parent_ids.insert(node.allowed_parent_ids.end(), ids.begin(), ids.end());
    return node;
  }

  Node GroupNode(const Entry& e, const Buckets& buckets, std::set<std::string>& path) const {
    Node node;
    static_cast<Ref&>(node) = e.ref;
    const Group& group = groups_[e.position];
    path.insert(group.id);
    node.children = Nodes(group.id, buckets, path);
    path.erase(group.id);
    if (group.broken) return node;
    std::vector<std::string> candidates{""};
    std::vector<std::string> ids;
    for (const Group& g : groups_) ids.push_back(g.id);
    std::sort(ids.begin(), ids.end());
    candidates.insert(candidates.end(), ids.begin(), ids.end());
    for (const std::string& parent : candidates) {
      if (!CheckParent(group.id, parent)) node.allowed_parent_ids.push_back(parent);
    }
    node.movable = !node.allowed_parent_ids.empty();
    return node;
  }

  std::vector<Node> Nodes(const std::string& parent, const Buckets& buckets, std::set<std::string>& path) const {
    std::vector<Node> nodes;
    auto it = buckets.find(parent);
    if (it == buckets.end()) return nodes;
    for (const Entry& e : it->second) {
      if (e.ref.kind == kGroupKind) {
        if (path.contains(e.ref.id)) continue;  // loop guard
        nodes.push_back(GroupNode(e, buckets, path));
      } else {
        nodes.push_back(ItemNode(e));
      }
    }
    return nodes;
  }

  void Flatten(const std::string& parent, const Buckets& buckets, std::set<std::string>& visited,
               std::vector<Ref>& out) const {
    auto it = buckets.find(parent);
    if (it == buckets.end()) return;
    for (const Entry& e : it->second) {
      if (e.ref.kind == kGroupKind) {
        if (!visited.insert(e.ref.id).second) continue;
        out.push_back(e.ref);
        if (FindGroup(e.ref.id) != nullptr) Flatten(e.ref.id, buckets, visited, out);
      } else {
        out.push_back(e.ref);
      }
    }
  }

 private:
  const std::vector<Group>& groups_;
  const std::vector<Item>& items_;
  int max_depth_;
  std::map<std::string, size_t, std::less<>> group_by_id_;
  std::map<Ref, size_t> item_by_ref_;
};

}  // namespace

std::vector<Node> Arrange(const std::vector<Group>& groups, const std::vector<Item>& items, int max_depth,
                          const std::vector<Ref>& stored) {
  Index index(groups, items, max_depth);
  Buckets buckets = index.Sequences(stored);
  std::set<std::string> path;
  return index.Nodes("", buckets, path);
}

base::Result<std::vector<Ref>> Move(const std::vector<Group>& groups, const std::vector<Item>& items, int max_depth,
                                    std::string_view parent_id, const std::vector<Ref>& stored, std::string_view kind,
                                    std::string_view id, int64_t position) {
  Index index(groups, items, max_depth);
  std::string saved;
  if (kind == kGroupKind) {
    const Group* g = index.FindGroup(id);
    if (g == nullptr) return base::Wrapf(kErrNotFound, "{}: {}", kErrNotFound.text(), id);
    saved = index.BucketOf(g->parent_id);
  } else {
    const Item* item = index.FindItem(kind, id);
    if (item == nullptr) return base::Wrapf(kErrNotFound, "{}: {}", kErrNotFound.text(), id);
    saved = index.BucketOf(item->group_id);
  }
  if (parent_id != saved) return kErrParentMismatch;
  Buckets buckets = index.Sequences(stored);
  std::vector<Entry>& bucket = buckets[saved];
  Ref moved{std::string(kind), std::string(id)};
  Entry entry{moved, 0};
  for (auto it = bucket.begin(); it != bucket.end();) {
    if (it->ref == moved) {
      entry = *it;
      it = bucket.erase(it);
    } else {
      ++it;
    }
  }
  position = std::clamp<int64_t>(position, 0, static_cast<int64_t>(bucket.size()));
  bucket.insert(bucket.begin() + position, entry);
  std::vector<Ref> out;
  std::set<std::string> visited;
  index.Flatten("", buckets, visited, out);
  return out;
}

base::Result<std::vector<Ref>> MoveBefore(const std::vector<Group>& groups, const std::vector<Item>& items,
                                          int max_depth, std::string_view parent_id, const std::vector<Ref>& stored,
                                          std::string_view kind, std::string_view id, const Ref& before) {
  Index index(groups, items, max_depth);
  Buckets buckets = index.Sequences(stored);
  std::vector<Ref> siblings;
  if (auto it = buckets.find(parent_id); it != buckets.end()) {
    for (const Entry& e : it->second) {
      if (!(e.ref.kind == kind && e.ref.id == id)) siblings.push_back(e.ref);
    }
  }
  int64_t position = static_cast<int64_t>(siblings.size());
  if (!before.empty()) {
    auto found = std::find(siblings.begin(), siblings.end(), before);
    if (found == siblings.end()) {
      return base::Wrapf(kErrNotFound, "{}: {} is not in the same place", kErrNotFound.text(), before.id);
    }
    position = found - siblings.begin();
  }
  return Move(groups, items, max_depth, parent_id, stored, kind, id, position);
}

base::Error CheckParent(const std::vector<Group>& groups, const std::vector<Item>& items, int max_depth,
                        std::string_view group_id, std::string_view parent_id) {
  return Index(groups, items, max_depth).CheckParent(group_id, parent_id);
}

std::vector<Ref> Without(const std::vector<Ref>& refs, std::string_view kind, std::string_view id) {
  std::vector<Ref> out;
  for (const Ref& r : refs) {
    if (!(r.kind == kind && r.id == id)) out.push_back(r);
  }
  return out;
}

namespace {
void CollectItems(const std::vector<Node>& nodes, std::vector<Ref>& out) {
  for (const Node& n : nodes) {
    if (n.kind != kGroupKind) out.push_back(n);
    CollectItems(n.children, out);
  }
}
}  // namespace

std::vector<Ref> Items(const std::vector<Node>& nodes) {
  std::vector<Ref> out;
  CollectItems(nodes, out);
  return out;
}

std::vector<Ref> ReadOrder(const std::string& path) {
  base::Result<OrderFile> file = filestore::ReadJSONFile<OrderFile>(path);
  if (!file.ok() || file->version != 1) return {};
  return std::move(file->items);
}

base::Result<std::string> EncodeOrder(const std::vector<Ref>& refs) {
  base::Result<std::string> text = base::json::MarshalIndent(OrderFile{1, refs}, "  ");
  if (!text.ok()) return base::Wrapf(text.error(), "grouptree: encode order: {}", text.error());
  return *text + "\n";
}

base::Error WriteOrder(const std::string& path, const std::vector<Ref>& refs) {
  size_t slash = path.rfind('/');
  if (slash != std::string::npos && slash > 0) {
    if (base::Error err = filestore::MkdirAll(path.substr(0, slash), 0755)) {
      return base::Wrapf(err, "grouptree: create order directory: {}", err);
    }
  }
  std::string bytes = TRY(EncodeOrder(refs));
  return atomicfile::Write(path, bytes, 0600);
}

}  // namespace platform::grouptree
