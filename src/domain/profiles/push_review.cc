// The publish review page: its version texts and its Agent, Group, Skill and inventory rows
// against the current published version.

#include <algorithm>

#include "base/strings.h"
#include "domain/profiles/public/package/capture.h"
#include "domain/profiles/review.h"
#include "domain/skillidentity/public/skillidentity.h"

namespace domain::profiles {
namespace {

namespace skillidentity = domain::skillidentity;

// Shared wording for the labels and sentences built in AddPushChanges; VersionLabel(4) gives
// "Profile version 4".
std::string VersionLabel(int64_t version) { return "Profile version " + std::to_string(version); }

// Indexes a list by item id without copying the items. The map holds pointers into `list`, so the
// list must outlive the map and must not be changed while the map is in use. When an id occurs
// twice, the later item wins.
template <class T>
std::map<std::string, const T*> ByID(const std::vector<T>& list) {
  std::map<std::string, const T*> out;
  for (const T& item : list) out[item.id] = &item;
  return out;
}

// Each directory item's position by "kind:id"; a later duplicate wins, a missing item is 0.
class Positions {
 public:
  explicit Positions(const std::vector<package::DirectoryItem>& items) {
    for (size_t i = 0; i < items.size(); ++i) at_[items[i].kind + ":" + items[i].id] = i;
  }
  size_t Of(const std::string& key) const {
    auto it = at_.find(key);
    return it == at_.end() ? 0 : it->second;
  }

 private:
  std::map<std::string, size_t> at_;
};

package::PackageInventoryEntry EntryIn(const InventoryMap& inventory, const std::string& path) {
  // A path that is not in the inventory yields a default entry, so callers can compare two
  // versions without first asking whether the file exists in either.
  auto it = inventory.find(path);
  return it == inventory.end() ? package::PackageInventoryEntry{} : it->second;
}

std::vector<std::string> RootsOf(const package::PackageManifest& m) {
  std::vector<std::string> roots;
  roots.reserve(m.skills.size());
  for (const package::SkillManifest& s : m.skills) roots.push_back(s.root);
  return roots;
}

// Whether any path under `prefix` differs between the two inventories.
bool FolderDiffers(const InventoryMap& before, const InventoryMap& after, const std::string& prefix) {
  // One direction of the comparison. The map is sorted, so the paths that share the prefix lie
  // next to each other: lower_bound finds the first and the loop stops at the first path outside.
  // A path of `a` counts as different when `b` lacks it or holds another entry for it.
  auto differs_from = [&prefix](const InventoryMap& a, const InventoryMap& b) {
    for (auto it = a.lower_bound(prefix); it != a.end() && it->first.starts_with(prefix); ++it) {
      auto other = b.find(it->first);
      if (other == b.end() || !SameEntry(it->second, other->second)) return true;
    }
    return false;
  };
  // Both directions are needed. The first pass finds changed and removed paths, the second finds
  // added ones: if only skills/x/new.md was added, every old path still matches and just the
  // second pass sees it.
  return differs_from(before, after) || differs_from(after, before);
}

// An absent agent_ids compares equal to an empty list, so moving between those two forms is no
// change. The lists are compared element by element, so the same ids in another order do count as
// a change.
bool SameAssignment(const package::SkillManifest& a, const package::SkillManifest& b) {
  const std::vector<std::string> none;
  return a.global == b.global && (a.agent_ids ? *a.agent_ids : none) == (b.agent_ids ? *b.agent_ids : none) &&
         a.agent_group_ids == b.agent_group_ids;
}

// Last path segment, used as the display name of a Skill row: "skills/tools/format" gives
// "format", and a root without a slash is returned whole.
std::string SkillFolderName(const std::string& root) {
  size_t slash = root.rfind('/');
  return slash == std::string::npos ? root : root.substr(slash + 1);
}

}  // namespace

// Builds the page for a Profile with no published version. The package preview supplies the
// contents, and AddPushChanges then compares them with an empty manifest at version 0, so
// everything in the package appears as new.
PushPreview PreviewFromDefinitions(std::string_view profile_id, const package::Package& pkg,
                                   const package::AgentDefinitions& agents, const package::SkillDefinitions& skills) {
  package::PackagePreview contents = package::PreviewFromDefinitions(profile_id, pkg, agents, skills);
  PushPreview page;
  page.profile_id = std::move(contents.profile_id);
  page.presentation = std::move(contents.presentation);
  page.presentation_image_label = std::move(contents.presentation_image_label);
  page.agents = std::move(contents.agents);
  page.groups = std::move(contents.groups);
  // An empty directory from the preview does not overwrite what the page already holds by default.
  if (!contents.directory.empty()) page.directory = std::move(contents.directory);
  page.skills = std::move(contents.skills);
  page.manifest = std::move(contents.manifest);
  page.summary = contents.summary;
  // Has to come after the moves above, because it reads page.skills and page.manifest to work out
  // the rows.
  AddPushChanges({}, page, 0, package::PackageManifest{});
  return page;
}

// Fills in the version texts and change rows of a page whose skills and manifest are already set.
// `version` is the current published version, 0 when there is none, and `previous` must be the
// manifest of that version. Results are assigned, not appended, so calling it again on a page from
// PreviewFromDefinitions replaces the first-publish rows.
void AddPushChanges(const std::map<std::string, std::string>& published_descriptions, PushPreview& page,
                    int64_t version, const package::PackageManifest& previous) {
  // With version 3 the page shows "Profile version 3" as current, "Profile version 4" as next and
  // "Publish version 4" on the button. With version 0 it shows "Not yet published" and next
  // version 1.
  page.current_version = version;
  page.next_version = version + 1;
  page.current_version_label = version == 0 ? "Not yet published" : VersionLabel(version);
  page.next_version_label = VersionLabel(version + 1);
  page.version_label = page.next_version_label;
  page.changelog_label = "Changelog for " + page.next_version_label;
  page.confirmation_label = "I reviewed the changes and exact package inventory for " + page.next_version_label + ".";
  page.publish_button_label = "Publish version " + std::to_string(version + 1);
  // The first publish has no current version to name, so it gets its own sentence; the literal 1
  // there equals version + 1.
  page.version_warning =
      version == 0
          ? std::string(
                "Publishing creates immutable Profile version 1. Memory and Skill scripts may contain "
                "sensitive or executable material.")
          : "Publishing creates immutable " + page.next_version_label + " from the authoritative " +
                page.current_version_label + ". Memory and Skill scripts may contain sensitive or executable material.";
  page.agent_changes = AgentDefinitionChanges(previous, page.manifest);
  page.group_changes = GroupDefinitionChanges(previous, page.manifest);
  page.skill_changes = SkillDefinitionChanges(page.skills, published_descriptions, previous, page.manifest);
  // Files and links are compared in one call, which gives both the rows and the counts shown in
  // the summary.
  InventoryComparison files =
      InventoryChanges(previous.files, page.manifest.files, previous.links, page.manifest.links);
  page.inventory_changes = std::move(files.rows);
  page.change_summary = files.counts;
  // Must stay last, since it is computed from the four row lists assigned above.
  page.change_review =
      NewProfileChangeReview(page.agent_changes, page.group_changes, page.skill_changes, page.inventory_changes, true);
}

// Makes one row for each Agent id found in either manifest. An Agent in both versions is compared
// field by field, then by directory position and by its identity files; one found on a single side
// is only marked as present or absent there.
std::vector<DefinitionChange> AgentDefinitionChanges(const package::PackageManifest& previous,
                                                     const package::PackageManifest& next) {
  const auto before = ByID(previous.agents);
  const auto after = ByID(next.agents);
  const auto groups_before = ByID(previous.groups);
  const auto groups_after = ByID(next.groups);
  const InventoryMap files_before = InventoryMapOf(previous.files, previous.links);
  const InventoryMap files_after = InventoryMapOf(next.files, next.links);
  const Positions positions_before(previous.directory), positions_after(next.directory);
  // Files in an Agent's folder that get their own wording in the row. A difference in another file
  // of that folder adds no text here.
  static constexpr std::pair<const char*, const char*> kIdentityFiles[] = {
      {"AGENTS.md", "instructions changed"}, {"SOUL.md", "persona changed"}, {"MEMORY.md", "memory changed"}};

  std::vector<DefinitionChange> rows;
  for (const std::string& id : MapKeys(before, after)) {
    auto b = before.find(id);
    auto a = after.find(id);
    const package::AgentManifest* prev = b == before.end() ? nullptr : b->second;
    const package::AgentManifest* next_agent = a == after.end() ? nullptr : a->second;
    // The row shows the next version's data, or the previous version's for a removed Agent.
    // Dereferencing `prev` relies on each id from MapKeys being in at least one of the two maps.
    const package::AgentManifest& shown = next_agent != nullptr ? *next_agent : *prev;
    std::vector<std::string> facts, changes;
    // Facts describe the state after publishing, so a removed Agent has none.
    if (next_agent != nullptr) {
      facts.push_back("Context: " + next_agent->context);
      if (!next_agent->role.empty()) facts.push_back("Role: " + next_agent->role);
      if (!next_agent->group_id.empty()) facts.push_back("Group: " + next_agent->group_id);
    }
    // Field changes make sense only with both sides present; for an added or removed Agent the
    // list stays empty.
    if (prev != nullptr && next_agent != nullptr) {
      ChangedField(changes, "name", prev->name, next_agent->name);
      ChangedField(changes, "context", prev->context, next_agent->context);
      ChangedField(changes, "role", prev->role, next_agent->role);
      ChangedField(changes, "group", prev->group_id, next_agent->group_id);
      ChangedField(changes, "emoji", prev->emoji, next_agent->emoji);
      ChangedField(changes, "creature", prev->creature, next_agent->creature);
      ChangedField(changes, "vibe", prev->vibe, next_agent->vibe);
      ChangedField(changes, "avatar", prev->avatar, next_agent->avatar);
      ChangedField(changes, "color", prev->color, next_agent->color);
      // The position is the index in the manifest's whole directory, where Agents and Groups share
      // one sequence; the "agent:" part keeps an Agent apart from a Group with the same id.
      if (positions_before.Of("agent:" + id) != positions_after.Of("agent:" + id)) changes.push_back("order changed");
      for (const auto& [file, text] : kIdentityFiles) {
        // For Agent a1 and SOUL.md the path is "agents/a1/SOUL.md"; if its entry differs between
        // the versions, the row gets "persona changed".
        std::string path = "agents/" + id + "/" + file;
        if (!SameEntry(EntryIn(files_before, path), EntryIn(files_after, path))) changes.push_back(text);
      }
    }
    DefinitionChange row = NewDefinitionChange(id, shown.name, prev != nullptr, next_agent != nullptr, changes, facts);
    row.emoji = shown.emoji;
    row.description = std::string(base::strings::TrimSpace(shown.role));
    if (!shown.group_id.empty()) {
      row.agent_group_id = shown.group_id;
      // The next version's Group is preferred, so a renamed Group shows its new name. The previous
      // one is the fallback for a removed Agent whose Group went with it. If neither has the
      // Group, the row carries just the id.
      auto g = groups_after.find(shown.group_id);
      const package::GroupManifest* group = g != groups_after.end() ? g->second : nullptr;
      if (group == nullptr) {
        auto old = groups_before.find(shown.group_id);
        if (old != groups_before.end()) group = old->second;
      }
      if (group != nullptr) {
        row.agent_group_name = group->name;
        row.agent_group_emoji = group->emoji;
      }
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

// Follows the same pattern as AgentDefinitionChanges: one row per id from either version, next
// version's data first, field changes only when both sides exist.
std::vector<DefinitionChange> GroupDefinitionChanges(const package::PackageManifest& previous,
                                                     const package::PackageManifest& next) {
  const auto before = ByID(previous.groups);
  const auto after = ByID(next.groups);
  const Positions positions_before(previous.directory), positions_after(next.directory);
  std::vector<DefinitionChange> rows;
  for (const std::string& id : MapKeys(before, after)) {
    auto b = before.find(id);
    auto a = after.find(id);
    const package::GroupManifest* prev = b == before.end() ? nullptr : b->second;
    const package::GroupManifest* next_group = a == after.end() ? nullptr : a->second;
    const package::GroupManifest& shown = next_group != nullptr ? *next_group : *prev;
    std::vector<std::string> facts, changes;
    if (next_group != nullptr) {
      // An empty parent_id marks a Group at the top level; otherwise the fact names the parent by
      // its id.
      facts.push_back(next_group->parent_id.empty() ? std::string("Top-level group")
                                                    : "Parent group: " + next_group->parent_id);
    }
    if (prev != nullptr && next_group != nullptr) {
      ChangedField(changes, "name", prev->name, next_group->name);
      ChangedField(changes, "emoji", prev->emoji, next_group->emoji);
      ChangedField(changes, "parent group", prev->parent_id, next_group->parent_id);
      // Looks in the same directory sequence as the Agents, under the "group:" kind.
      if (positions_before.Of("group:" + id) != positions_after.Of("group:" + id)) changes.push_back("order changed");
    }
    DefinitionChange row = NewDefinitionChange(id, shown.name, prev != nullptr, next_group != nullptr, changes, facts);
    row.emoji = shown.emoji;
    rows.push_back(std::move(row));
  }
  return rows;
}

// Compares Skills by id, so a Skill that moved to another folder is one changed row and not a
// removal plus an addition. `reviews` supplies descriptions for Skills in the next version,
// `published_descriptions` for those being removed.
std::vector<DefinitionChange> SkillDefinitionChanges(const std::vector<package::SkillReview>& reviews,
                                                     const std::map<std::string, std::string>& published_descriptions,
                                                     const package::PackageManifest& previous,
                                                     const package::PackageManifest& next) {
  const auto before = ByID(previous.skills);
  const auto after = ByID(next.skills);
  const auto review_of = ByID(reviews);
  NameMap agents_before, agents_after, groups_before, groups_after;
  // Names are kept per version because an assignment change prints the old and new names side by
  // side, each from its own manifest.
  for (const package::AgentManifest& a : previous.agents) agents_before[a.id] = a.name;
  for (const package::AgentManifest& a : next.agents) agents_after[a.id] = a.name;
  for (const package::GroupManifest& g : previous.groups) groups_before[g.id] = g.name;
  for (const package::GroupManifest& g : next.groups) groups_after[g.id] = g.name;
  // Both versions go in together, and this must run before SkillAssignmentNames reads the maps
  // below.
  DisambiguateReviewNames({&agents_before, &agents_after});
  DisambiguateReviewNames({&groups_before, &groups_after});
  const InventoryMap files_before = InventoryMapOf(previous.files, previous.links);
  const InventoryMap files_after = InventoryMapOf(next.files, next.links);
  const std::vector<std::string> roots_before = RootsOf(previous), roots_after = RootsOf(next);
  const std::set<std::string> populated_after = skillidentity::PopulatedSkillGroups(roots_after);

  std::vector<DefinitionChange> rows;
  for (const std::string& id : MapKeys(before, after)) {
    auto b = before.find(id);
    auto a = after.find(id);
    const package::SkillManifest* prev = b == before.end() ? nullptr : b->second;
    const package::SkillManifest* next_skill = a == after.end() ? nullptr : a->second;
    auto r = review_of.find(id);
    const package::SkillReview* review = r == review_of.end() ? nullptr : r->second;

    std::vector<std::string> facts, changes;
    if (next_skill != nullptr) {
      if (review != nullptr && !review->description.empty()) facts.push_back("Description: " + review->description);
      facts.push_back("Assigned to " + SkillAssignmentNames(agents_after, groups_after, *next_skill));
    }
    if (prev != nullptr && next_skill != nullptr) {
      ChangedField(changes, "location", prev->root, next_skill->root);
      // The name depends on both the Skill's root and the stored group names, so moving the Skill
      // to another group or renaming its group can add this change.
      ChangedField(changes, "Skill Group name", skillidentity::SkillGroupName(prev->root, previous.skill_group_names),
                   skillidentity::SkillGroupName(next_skill->root, next.skill_group_names));
      // Each position is worked out from the order and the roots of its own version; mixing the
      // two versions would compare unrelated sequences.
      if (skillidentity::SkillGroupPosition(prev->root, previous.skill_group_order, roots_before) !=
          skillidentity::SkillGroupPosition(next_skill->root, next.skill_group_order, roots_after)) {
        changes.push_back("Skill Group order changed");
      }
      if (!SameAssignment(*prev, *next_skill)) {
        // Yields a text such as "assignment: A → B", with the old names on the left and the new
        // ones on the right.
        changes.push_back("assignment: " + SkillAssignmentNames(agents_before, groups_before, *prev) + " \u2192 " +
                          SkillAssignmentNames(agents_after, groups_after, *next_skill));
      }
      // Contents are compared only while the root is unchanged; after a move the paths differ
      // anyway and "location" already reports it. The added slash keeps skills/foo from also
      // matching skills/foobar/.
      if (prev->root == next_skill->root && FolderDiffers(files_before, files_after, prev->root + "/")) {
        changes.push_back("content, links, or executable mode changed");
      }
    }
    const package::SkillManifest& shown = next_skill != nullptr ? *next_skill : *prev;
    DefinitionChange row =
        NewDefinitionChange(id, SkillFolderName(shown.root), prev != nullptr, next_skill != nullptr, changes, facts);
    if (next_skill != nullptr) {
      if (review != nullptr) row.description = std::string(base::strings::TrimSpace(review->description));
    } else if (auto d = published_descriptions.find(id); d != published_descriptions.end()) {
      row.description = d->second;
    }
    row.skill_group_id = skillidentity::SkillGroupFolder(shown.root);
    // A removed Skill takes its group's name from the next version if other Skills still live in
    // that group, so it reads the same as the rows beside it. If the group is empty after
    // publishing, the previous version's name is used.
    const bool next_names = next_skill != nullptr || populated_after.contains(row.skill_group_id);
    row.skill_group_name =
        skillidentity::SkillGroupName(shown.root, next_names ? next.skill_group_names : previous.skill_group_names);
    // The name maps must come from the same version as `shown`: the next one for a kept or added
    // Skill, the previous one for a removed Skill.
    row.assignment_summary =
        "Assigned to " + (next_skill != nullptr ? SkillAssignmentNames(agents_after, groups_after, shown)
                                                : SkillAssignmentNames(agents_before, groups_before, shown));
    rows.push_back(std::move(row));
  }

  // Rows by Skill Group: the next version's order, then the groups only the previous one has,
  // ungrouped Skills last; by ID within a group.
  std::vector<std::string> order = skillidentity::NormalizedSkillGroupOrder(next.skill_group_order, roots_after);
  for (const std::string& folder : skillidentity::NormalizedSkillGroupOrder(previous.skill_group_order, roots_before)) {
    // With next order [a, b] and previous order [b, c] the result is [a, b, c]: shared groups keep
    // their new place and old ones are added at the end.
    if (std::find(order.begin(), order.end(), folder) == order.end()) order.push_back(folder);
  }
  std::map<std::string, size_t> index;
  for (size_t i = 0; i < order.size(); ++i) index.emplace(order[i], i);
  auto index_of = [&](const DefinitionChange& row) {
    auto it = index.find(row.skill_group_id);
    // A folder missing from the order gets an index past the last one, which puts its rows at the
    // end.
    return it == index.end() ? order.size() : it->second;
  };
  // The sort must be stable: it compares only group indexes, and the order within a group is the
  // one in which the rows were built.
  std::stable_sort(rows.begin(), rows.end(),
                   [&](const DefinitionChange& x, const DefinitionChange& y) { return index_of(x) < index_of(y); });
  return rows;
}

}  // namespace domain::profiles
