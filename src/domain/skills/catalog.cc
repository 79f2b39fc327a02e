// The Skills Manager's views: the management catalog and the Skills page query, the eligible
// Agents, and the assignment operations (setting, the lists per Agent, the picker's preview
// and the access summary).
#include <algorithm>
#include <set>

#include "base/format.h"
#include "base/strings.h"
#include "domain/agents/public/membership.h"
#include "domain/skills/manager.h"
#include "domain/skills/order.h"
#include "domain/skills/text.h"
#include "platform/imageasset/imageasset.h"

namespace domain::skills {

namespace {

// The number of entries a summary keeps; SummarizeAssignment counts the rest in `remaining`.
constexpr size_t kSummaryEntries = 5;

bool IsAssistantAgent(const agents::Agent& a) {
  return a.id == agents::kAssistantID || a.type == agents::kTypeAssistant;
}

// Whether `group` or a Group above it (each visited once) is in `granted`.
bool GrantedAtOrAbove(const std::string& group, const std::vector<std::string>& granted,
                      const std::map<std::string, agents::GroupSummary>& groups, bool skip_self) {
  // Stops at the top level, at a Group missing from the map or at one seen before, so parents that
  // form a loop cannot keep it running. With `skip_self` the starting Group's own grant does not
  // count, which lets RemoveCoveredGrants ask whether something above makes it redundant.
  std::set<std::string> seen;
  std::string g = group;
  bool first = true;
  while (!g.empty() && seen.insert(g).second) {
    if (!(first && skip_self) && std::find(granted.begin(), granted.end(), g) != granted.end()) return true;
    first = false;
    auto it = groups.find(g);
    if (it == groups.end()) break;
    g = it->second.parent_id;
  }
  return false;
}

const std::vector<std::string>& AncestryOf(const agents::Membership& m, const std::string& agent_id) {
  // Static, so that a reference can be returned for an Agent without an entry. Otherwise the
  // reference points into `m`, which has to outlive it.
  static const std::vector<std::string> kNone;
  auto it = m.of.find(agent_id);
  return it == m.of.end() ? kNone : it->second;
}

// The picker's tree: child Groups and Agents filed under each Group ("" is the top level).
struct AssignmentTree {
  std::map<std::string, std::vector<std::string>> child_groups;
  std::map<std::string, std::vector<std::string>> agents_in;
  std::map<std::string, std::string> group_of_agent;
};

// Broken Groups are left out, so Uncover, which grants what it finds in this tree, never hands out
// a grant to one. The assistant is left out too, which is why toggling it ends in the unknown
// Agent error.
AssignmentTree NewAssignmentTree(const agents::Membership& m) {
  AssignmentTree t;
  for (const auto& [id, g] : m.groups) {
    if (!g.integrity.IsBroken()) t.child_groups[g.parent_id].push_back(id);
  }
  for (const agents::Agent& a : m.agents) {
    if (a.id.empty() || IsAssistantAgent(a)) continue;
    const std::vector<std::string>& ancestry = AncestryOf(m, a.id);
    // An Agent without a usable ancestry is filed at the top level, even if it names a Group. It
    // then stays reachable when a global grant is split up.
    std::string filed = ancestry.empty() ? "" : a.group;
    t.agents_in[filed].push_back(a.id);
    t.group_of_agent[a.id] = filed;
  }
  return t;
}

// Adds an id once only, because Uncover may meet one that is already granted directly.
void Grant(std::vector<std::string>& list, const std::string& id) {
  if (std::find(list.begin(), list.end(), id) == list.end()) list.push_back(id);
}
void Ungrant(std::vector<std::string>& list, const std::string& id) {
  list.erase(std::remove(list.begin(), list.end(), id), list.end());
}

// Reduces a grant to its smallest form: first Groups below another granted Group go, then Agents
// below a remaining one. With team, its child sub and ann in sub all granted, only team is left.
// Who is covered does not change.
Assignment RemoveCoveredGrants(const Assignment& in, const agents::Membership& m) {
  Assignment a = in;
  std::vector<std::string> groups;
  for (const std::string& g : a.agent_group_ids) {
    // Looks in the full incoming list, not in `groups`, so the result does not depend on the order
    // of the ids.
    if (!GrantedAtOrAbove(g, a.agent_group_ids, m.groups, true)) groups.push_back(g);
  }
  a.agent_group_ids = groups;
  std::vector<std::string> ids;
  for (const std::string& id : a.agent_ids) {
    const std::vector<std::string>& ancestry = AncestryOf(m, id);
    bool covered = std::any_of(ancestry.begin(), ancestry.end(), [&](const std::string& g) {
      return std::find(groups.begin(), groups.end(), g) != groups.end();
    });
    if (!covered) ids.push_back(id);
  }
  a.agent_ids = ids;
  return NormalizedAssignment(a);
}

// Takes one Agent or Group out of a wider grant by replacing that grant with its other members. It
// climbs from `g`, the Group that holds the excluded item, and grants the siblings on each level
// until it reaches the grant itself. Say team is granted and holds bob and sub, and sub holds ann
// and cat: excluding ann grants cat at sub, then bob at team, and drops team.
void Uncover(Assignment& a, const AssignmentTree& t, const agents::Membership& m, std::string g,
             std::string excluded_group, std::string excluded_agent) {
  std::set<std::string> seen;
  while (seen.insert(g).second) {
    if (auto it = t.child_groups.find(g); it != t.child_groups.end()) {
      for (const std::string& c : it->second) {
        if (c != excluded_group) Grant(a.agent_group_ids, c);
      }
    }
    if (auto it = t.agents_in.find(g); it != t.agents_in.end()) {
      for (const std::string& x : it->second) {
        if (x != excluded_agent) Grant(a.agent_ids, x);
      }
    }
    // The top level is reached only when no Group on the way was granted, so the grant being split
    // is the global one. Clearing the flag matters: NormalizedAssignment would otherwise throw
    // away the lists just built.
    if (g.empty()) {
      a.global = false;
      return;
    }
    if (std::find(a.agent_group_ids.begin(), a.agent_group_ids.end(), g) != a.agent_group_ids.end()) {
      Ungrant(a.agent_group_ids, g);
      return;
    }
    auto it = m.groups.find(g);
    // The level just split must not be granted again as a child of its parent, or the excluded
    // item would be covered once more. The excluded Agent was filed in the first Group only, so it
    // is forgotten from here on.
    excluded_group = g;
    g = it == m.groups.end() ? "" : it->second.parent_id;
    excluded_agent.clear();
  }
}

// Applies one click of the picker. Switching an item on adds a grant; switching it off removes its
// own grant or splits the wider one that covers it. The grant is reduced before and after: before,
// so that a direct grant is the only one covering its item; after, so that a new Group grant
// absorbs the members listed next to it.
base::Result<Assignment> ToggleAssignment(const Assignment& in, const AssignmentToggle& toggle,
                                          const agents::Membership& m) {
  // Switching "all" off leaves no grants; earlier lists are not brought back.
  if (toggle.kind == "all") return NormalizedAssignment(Assignment{!in.global, {}, {}});
  AssignmentTree t = NewAssignmentTree(m);
  Assignment a = RemoveCoveredGrants(NormalizedAssignment(in), m);
  if (toggle.kind == "agent") {
    if (t.group_of_agent.count(toggle.id) == 0)
      return base::Wrapf(kErrUnknownUserAgent, "{}: {}", kErrUnknownUserAgent.text(), toggle.id);
    const std::vector<std::string>& ancestry = AncestryOf(m, toggle.id);
    bool direct = std::find(a.agent_ids.begin(), a.agent_ids.end(), toggle.id) != a.agent_ids.end();
    if (Covers(a, toggle.id, ancestry)) {
      // After the reduction a direct grant has no Group grant above it, so removing it really
      // switches the Agent off.
      if (direct) {
        Ungrant(a.agent_ids, toggle.id);
      } else {
        Uncover(a, t, m, t.group_of_agent[toggle.id], "", toggle.id);
      }
    } else {
      a.agent_ids.push_back(toggle.id);
    }
  } else if (toggle.kind == "group") {
    auto g = m.groups.find(toggle.id);
    if (g == m.groups.end() || g->second.integrity.IsBroken())
      return base::Wrapf(kErrUnknownAgentGroup, "{}: {}", kErrUnknownAgentGroup.text(), toggle.id);
    bool self = std::find(a.agent_group_ids.begin(), a.agent_group_ids.end(), toggle.id) != a.agent_group_ids.end();
    bool covered = a.global || GrantedAtOrAbove(toggle.id, a.agent_group_ids, m.groups, false);
    if (covered && self) {
      Ungrant(a.agent_group_ids, toggle.id);
    } else if (covered) {
      // Splitting starts at the parent, with the toggled Group excluded there. A global grant also
      // ends up here, since its lists are empty and `self` is false.
      Uncover(a, t, m, g->second.parent_id, toggle.id, "");
    } else {
      a.agent_group_ids.push_back(toggle.id);
    }
  } else {
    return base::Errorf("skills: unknown assignment choice {}", base::Quote(toggle.kind));
  }
  return RemoveCoveredGrants(NormalizedAssignment(a), m);
}

// Expects `search` in lower case already, as QueryManagement passes it; only the Skill's fields
// are lowered here. A match anywhere inside one field is enough.
bool SkillMatches(const Skill& s, const std::string& search) {
  if (search.empty()) return true;
  for (const std::string* field : {&s.name, &s.display_name, &s.id, &s.description}) {
    if (LowerCase(*field).find(search) != std::string::npos) return true;
  }
  return false;
}

}  // namespace

std::string Manager::ProfileIDOrDefault() const {
  return profile_.profile.id.empty() ? std::string("default") : profile_.profile.id;
}

void Manager::SetAgentDirectorySource(AgentDirectorySource* source) {
  // QueryManagement copies the pointer under the same lock. While it is null, that query fails
  // with an error.
  base::MutexLock lock(mu_);
  directory_ = source;
}

AssignmentSummary SummarizeAssignment(const Assignment& a, std::string_view profile_id,
                                      const std::vector<agents::Agent>& listed,
                                      const std::map<std::string, agents::GroupSummary>& groups) {
  AssignmentSummary out{"None", {}, 0};
  if (a.global) {
    out.label = "All Agents";
    return out;
  }
  std::vector<AssignmentSummaryEntry> all;
  for (const std::string& id : a.agent_group_ids) {
    // Starts out as unavailable under the bare id, so a grant to a Group that no longer exists
    // still shows up. The Agent entries below do the same.
    AssignmentSummaryEntry e{"group", id, id, id + " Group (unavailable)", {}};
    if (auto g = groups.find(id); g != groups.end()) {
      e.name = g->second.name;
      e.title = e.name + " Group" + (g->second.integrity.IsBroken() ? " (unavailable)" : "");
      e.display.emoji = g->second.emoji;
    }
    all.push_back(std::move(e));
  }
  for (const std::string& id : a.agent_ids) {
    AssignmentSummaryEntry e{"agent", id, id, id + " (unavailable)", {}};
    auto agent = std::find_if(listed.begin(), listed.end(),
                              [&](const agents::Agent& x) { return x.id == id && x.type != agents::kTypeAssistant; });
    if (agent != listed.end()) {
      e.name = e.title = agent->name;
      e.display = agent->display;
      // A managed avatar is stored as a bare reference; it becomes a path with Profile and Agent
      // so that the page can load it. Other avatars stay as they are.
      if (platform::imageasset::IsManagedReference(e.display.avatar, "avatar"))
        e.display.avatar = fmt::format("/identity-images/profiles/{}/agents/{}/{}", profile_id, id, e.display.avatar);
    }
    all.push_back(std::move(e));
  }
  if (all.empty()) return out;
  out.label = "Assigned to ";
  // Built before the list is cut, so the label names every grant. With seven grants, all seven
  // titles are in the label, five entries are returned and `remaining` is 2.
  for (size_t i = 0; i < all.size(); ++i) out.label += (i == 0 ? "" : ", ") + all[i].title;
  if (all.size() > kSummaryEntries) {
    out.remaining = static_cast<int64_t>(all.size() - kSummaryEntries);
    all.resize(kSummaryEntries);
  }
  out.entries = std::move(all);
  return out;
}

// Copies the tree without Groups that hold no Agent at any depth, and adds the number of Agents
// kept to `agent_count`. The caller must start the count at its base value, since it is only added
// to.
std::vector<agents::AgentDirectoryNode> SkillFilterDirectory(const std::vector<agents::AgentDirectoryNode>& nodes,
                                                             int64_t& agent_count) {
  std::vector<agents::AgentDirectoryNode> out;
  for (const agents::AgentDirectoryNode& n : nodes) {
    int64_t below = 0;
    agents::AgentDirectoryNode kept = n;
    // Replaces the children copied with the node, so empty Groups vanish from the bottom up: a
    // Group that holds only empty Groups goes as well.
    kept.children = SkillFilterDirectory(n.children, below);
    if (n.kind == "group" && below == 0) continue;
    agent_count += below + (n.kind == "agent" ? 1 : 0);
    out.push_back(std::move(kept));
  }
  return out;
}

// Searches depth first and returns the first node with the same kind and id. No match gives
// nullopt, so a filter for a deleted Agent is ignored and does not empty the page.
std::optional<AgentFilterPresentation> FindAgentFilter(const std::vector<agents::AgentDirectoryNode>& nodes,
                                                       const std::optional<AgentFilter>& filter) {
  if (!filter.has_value()) return std::nullopt;
  for (const agents::AgentDirectoryNode& n : nodes) {
    if (n.kind == filter->kind && n.id == filter->id) {
      if (n.kind == "agent")
        return AgentFilterPresentation{n.kind, n.id, n.agent.name, n.agent.display.emoji, n.agent.display};
      return AgentFilterPresentation{n.kind, n.id, n.group.name, n.group.emoji, {}};
    }
    if (std::optional<AgentFilterPresentation> below = FindAgentFilter(n.children, filter)) return below;
  }
  return std::nullopt;
}

// Callers hold the operations lock. The list is sorted by id, so its order does not depend on the
// registry.
base::Result<std::vector<EligibleAgent>> Manager::EligibleAgentsLocked() const {
  if (!agents_) return base::Errorf("skills: Agent registry not configured");
  std::vector<agents::Agent> listed = TRY(agents_->List());
  std::vector<EligibleAgent> out;
  for (const agents::Agent& a : listed) {
    if (a.id.empty() || IsAssistantAgent(a)) continue;
    out.push_back({a.id, a.name});
  }
  std::sort(out.begin(), out.end(), [](const EligibleAgent& x, const EligibleAgent& y) { return x.id < y.id; });
  return out;
}

// Joins the Skills on disk with their grants, group names and summaries. Any read that fails ends
// the whole catalog, so no Skill is shown with a grant that could not be read. Broken Skills stay
// in, with their report.
base::Result<Manager::Catalog> Manager::CatalogWithNames(const GroupNamesMap& names) {
  std::vector<CheckedSkill> listed = TRY(ListCheckedAt(files_.SkillsRoot()));
  AssignmentState state = TRY(LoadAssignments(files_.Root()));
  Catalog out;
  out.agents = TRY(EligibleAgentsLocked());
  agents::Membership m = TRY(agents::ReadMembership(agents_.get(), profile_));
  std::string profile_id = ProfileIDOrDefault();
  for (CheckedSkill& c : listed) {
    auto entry = state.skills.find(c.skill.id);
    // A Skill without a stored entry is open to all Agents; AssignedFor applies the same default,
    // and the two must agree.
    Assignment a = NormalizedAssignment(entry == state.skills.end() ? Assignment{true, {}, {}} : entry->second);
    // SkillGroupName works on a path, so one is put together from folder and name. This has to
    // happen before c.skill is moved out below.
    std::string group_name = skillidentity::SkillGroupName(
        c.skill.folder.empty() ? "skills/" + c.skill.name : "skills/" + c.skill.folder + "/" + c.skill.name, names);
    AssignmentSummary summary = SummarizeAssignment(a, profile_id, m.agents, m.groups);
    out.skills.push_back(
        {std::move(c.skill), std::move(group_name), std::move(c.report), std::move(a), std::move(summary)});
  }
  return out;
}

// Fails when the group names cannot be loaded, whereas ManagementCatalog goes on and hands a
// warning to its caller. It takes no lock itself.
base::Result<Manager::Catalog> Manager::StrictCatalog() {
  LoadedGroupNames names = LoadGroupNames(files_.Root());
  if (names.err) return names.err;
  return CatalogWithNames(names.names);
}

base::Result<ManagementCatalog> Manager::ManagementCatalog() {
  base::MutexLock lock(operations_);
  GroupPresentation p = ReadGroupPresentation(files_.Root());
  Catalog c = TRY(CatalogWithNames(p.names));
  // The namespace is spelled out because inside the class the bare name means this method.
  return skills::ManagementCatalog{std::move(c.skills), std::move(c.agents), std::move(p.warning)};
}

base::Result<std::vector<EligibleAgent>> Manager::EligibleAgents() {
  base::MutexLock lock(operations_);
  return EligibleAgentsLocked();
}

// Builds one page under the operations lock: read everything, settle the filters, then filter and
// sort the Skills. Filters that match nothing known are dropped, and the page reports those in
// effect in `folder` and `agent_filter`.
base::Result<ManagementPage> Manager::QueryManagement(const ManagementQuery& query) {
  base::MutexLock lock(operations_);
  AgentDirectorySource* source;
  {
    base::MutexLock fields(mu_);
    source = directory_;
  }
  if (source == nullptr) return base::Errorf("skills: Agent directory is unavailable");
  agents::AgentDirectory directory = TRY(source->GetAgentDirectory());
  GroupPresentation p = ReadGroupPresentation(files_.Root());
  Catalog catalog = TRY(CatalogWithNames(p.names));
  agents::Membership m = TRY(agents::ReadMembership(agents_.get(), profile_));
  // Copies taken before the catalog's Skills are moved away; both the group choices and the final
  // order need the full list, not the filtered one.
  std::vector<CheckedSkill> checked;
  checked.reserve(catalog.skills.size());
  for (const ManagedSkill& s : catalog.skills) checked.push_back({s.skill, s.integrity});
  std::vector<SkillGroupChoice> choices =
      TRY(GroupChoicesWith(files_.SkillsRoot(), checked, p.names, p.ordered_folders));
  std::vector<ForeignEntry> foreign = TRY(ScanForeign());

  ManagementPage page;
  page.agents = std::move(catalog.agents);
  page.foreign = std::move(foreign);
  page.warning = std::move(p.warning);
  // Counted before any filter; visible_count is what remains after them.
  page.total_count = static_cast<int64_t>(catalog.skills.size());
  page.assignment_directory = directory;
  page.skills_root = files_.SkillsRoot();
  // The filter tree loses its empty Groups, while assignment_directory keeps them, so a Group
  // without Agents can still be granted a Skill.
  page.agent_directory = directory;
  page.agent_directory.roots = SkillFilterDirectory(directory.roots, page.agent_count);
  if (query.folder.has_value()) {
    for (const SkillGroupChoice& c : choices) {
      if (c.folder == *query.folder) page.folder = c.folder;
    }
  }
  // Looks in the pruned tree, so a filter for a Group without Agents has no effect.
  page.agent_filter = FindAgentFilter(page.agent_directory.roots, query.agent);
  // The pointers refer to lists inside `m`, which lives to the end of this method.
  std::vector<std::pair<std::string, const std::vector<std::string>*>> targets;
  if (page.agent_filter.has_value()) {
    for (const auto& [id, ancestry] : m.of) {
      bool hit = page.agent_filter->kind == "agent"
                     ? id == page.agent_filter->id
                     : std::find(ancestry.begin(), ancestry.end(), page.agent_filter->id) != ancestry.end();
      if (hit) targets.emplace_back(id, &ancestry);
    }
  }
  std::string search = LowerCase(base::strings::TrimSpace(query.search));
  std::vector<ManagedSkill> kept;
  for (ManagedSkill& s : catalog.skills) {
    if (page.folder.has_value() && s.skill.folder != *page.folder) continue;
    // A Skill stays if it covers at least one target. A Group filter therefore shows Skills
    // granted to a single member too, and a filter without targets shows none.
    if (page.agent_filter.has_value() && std::none_of(targets.begin(), targets.end(), [&](const auto& t) {
          return Covers(s.assignment, t.first, *t.second);
        }))
      continue;
    if (!SkillMatches(s.skill, search)) continue;
    kept.push_back(std::move(s));
  }
  std::map<std::string, size_t> index = DirectoryIndex(checked, choices, p.order);
  // Skills missing from the index go last, and the stable sort keeps those in catalog order.
  std::stable_sort(kept.begin(), kept.end(), [&](const ManagedSkill& a, const ManagedSkill& b) {
    auto ia = index.find(a.skill.id), ib = index.find(b.skill.id);
    size_t pa = ia == index.end() ? SIZE_MAX : ia->second, pb = ib == index.end() ? SIZE_MAX : ib->second;
    return pa < pb;
  });
  page.skills = std::move(kept);
  page.visible_count = static_cast<int64_t>(page.skills.size());
  page.groups = std::move(choices);
  return page;
}

// --- assignments ---

base::Error Manager::SetAssignment(const base::Context& ctx, std::string_view id, bool global,
                                   const std::vector<std::string>& agent_ids,
                                   const std::vector<std::string>& group_ids) {
  return SetAssignmentIn(ctx, "", id, global, agent_ids, group_ids);
}

base::Error Manager::SetAssignmentFromAcceptedWork(const base::Context& ctx, std::string_view agent_id,
                                                   std::string_view id, bool global,
                                                   const std::vector<std::string>& agent_ids,
                                                   const std::vector<std::string>& group_ids) {
  return SetAssignmentIn(ctx, agent_id, id, global, agent_ids, group_ids);
}

// The order matters: the Skill and the ids are checked before anything is saved, so a refused
// request leaves the file alone. The state is loaded inside the change, which keeps the entries of
// other Skills up to date when the whole file is replaced.
base::Error Manager::SetAssignmentIn(const base::Context& ctx, std::string_view agent_id, std::string_view id,
                                     bool global, const std::vector<std::string>& agent_ids,
                                     const std::vector<std::string>& group_ids) {
  return WithChange(agent_id, [&]() -> base::Error {
    OperationsHeld();
    TRY(FindAt(files_.SkillsRoot(), id));
    Assignment a = TRY(PrepareAssignment(global, agent_ids, group_ids));
    AssignmentState state = TRY(LoadAssignments(files_.Root()));
    state.skills[std::string(id)] = a;
    TRY(SaveAssignments(files_.Root(), state.format_version, state.skills));
    base::Result<Result> r = ReconcileProfileFrom(files_.SkillsRoot());
    // Comes before the error check, because the assignment is saved even if reconciling failed.
    // The special error tells the caller that the change itself was made.
    NotifyChanged();
    if (!r.ok()) return NewReconcileAfterMutationError("assign", std::string(id), r.error());
    (void)ctx;
    return {};
  });
}

base::Result<Assignments> Manager::AssignmentsCopy() {
  base::MutexLock lock(operations_);
  AssignmentState state = TRY(LoadAssignments(files_.Root()));
  return state.skills;
}

// Takes no lock; ListUsableFor and ListForAgent hold the operations lock around it.
base::Result<std::vector<AgentSkill>> Manager::AssignedFor(std::string_view agent_id) {
  agents::Membership m = TRY(agents::ReadMembership(agents_.get(), profile_));
  // Used only for its check: an unknown id or the assistant gives an error, not an empty list. The
  // prepared assignment is dropped.
  TRY(skills::PrepareAssignment(m, false, {std::string(agent_id)}, {}));
  AssignmentState state = TRY(LoadAssignments(files_.Root()));
  std::vector<CheckedSkill> listed = TRY(ListCheckedAt(files_.SkillsRoot()));
  const std::vector<std::string>& ancestry = AncestryOf(m, std::string(agent_id));
  std::vector<AgentSkill> out;
  for (CheckedSkill& c : listed) {
    auto entry = state.skills.find(c.skill.id);
    Assignment a = entry == state.skills.end() ? Assignment{true, {}, {}} : entry->second;
    if (!Covers(a, agent_id, ancestry)) continue;
    // True if this Agent is the only one granted. For ann, {"ann"} gives true, while {"ann",
    // "bob"}, any Group grant or a global one gives false. The list cannot be empty here, since
    // Covers would have said no.
    bool alone =
        !a.global && a.agent_group_ids.empty() &&
        std::all_of(a.agent_ids.begin(), a.agent_ids.end(), [&](const std::string& x) { return x == agent_id; });
    out.push_back({std::move(c), !alone});
  }
  return out;
}

base::Result<std::vector<CheckedSkill>> Manager::ListUsableFor(std::string_view agent_id) {
  base::MutexLock lock(operations_);
  std::vector<CheckedSkill> out;
  // Without an Agent the assignments are not consulted, and every Skill that is not broken is
  // returned.
  if (agent_id.empty()) {
    for (CheckedSkill& c : TRY(ListCheckedAt(files_.SkillsRoot()))) {
      if (!c.report.IsBroken()) out.push_back(std::move(c));
    }
    return out;
  }
  for (AgentSkill& s : TRY(AssignedFor(agent_id))) {
    if (!s.skill.report.IsBroken()) out.push_back(std::move(s.skill));
  }
  return out;
}

// Unlike ListUsableFor, this keeps broken Skills and the flag telling whether others share the
// grant.
base::Result<std::vector<AgentSkill>> Manager::ListForAgent(std::string_view agent_id) {
  base::MutexLock lock(operations_);
  return AssignedFor(agent_id);
}

// Works out what a choice would select and saves nothing. The assignment is returned along with
// the selection, so the next toggle can start from it. Without a toggle the ids are normalised but
// not checked.
base::Result<AssignmentDraft> Manager::PreviewAssignment(bool global, const std::vector<std::string>& agent_ids,
                                                         const std::vector<std::string>& group_ids,
                                                         const std::optional<AssignmentToggle>& toggle) {
  base::MutexLock lock(operations_);
  agents::Membership m = TRY(agents::ReadMembership(agents_.get(), profile_));
  Assignment a = NormalizedAssignment(Assignment{global, agent_ids, group_ids});
  if (toggle.has_value()) a = TRY(ToggleAssignment(a, *toggle, m));
  AssignmentDraft out;
  out.assignment = a;
  for (const agents::Agent& agent : m.agents) {
    if (agent.id.empty() || IsAssistantAgent(agent)) continue;
    if (Covers(a, agent.id, AncestryOf(m, agent.id))) out.selected_agent_ids.push_back(agent.id);
  }
  for (const auto& [id, g] : m.groups) {
    if (g.integrity.IsBroken()) continue;
    // Lists Groups that are covered from above as well as those granted themselves, so granting
    // team selects sub too. A global grant selects every Group that is not broken.
    if (a.global || GrantedAtOrAbove(id, a.agent_group_ids, m.groups, false)) out.selected_group_ids.push_back(id);
  }
  std::sort(out.selected_agent_ids.begin(), out.selected_agent_ids.end());
  std::sort(out.selected_group_ids.begin(), out.selected_group_ids.end());
  return out;
}

}  // namespace domain::skills
