// The management views over a fixture Profile: the page's filters, counts and directory
// order, Group names and order files, and the assignment operations.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/testing/matchers.h"
#include "domain/skills/manager.h"
#include "domain/skills/order.h"
#include "domain/skills/test_support.h"

namespace domain::skills {
namespace {

using base::testing::ErrorHasSubstr;
using base::testing::ErrorIs;
using base::testing::IsOk;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Builds an Agent leaf for the directory tree. The node's id and the id of the Agent inside it are
// set to the same value, while the name gets an "Agent " prefix, so an expectation can tell a
// directory name such as "Agent ann" from a plain id.
agents::AgentDirectoryNode AgentNode(std::string id) {
  agents::AgentDirectoryNode n;
  n.kind = "agent";
  n.id = id;
  n.agent.id = id;
  n.agent.name = "Agent " + id;
  n.agent.display.emoji = "*";
  return n;
}
// Builds a Group node around finished children. An empty list gives a Group without Agents, which
// is what the pruning and filter expectations need.
agents::AgentDirectoryNode GroupNode(std::string id, std::vector<agents::AgentDirectoryNode> children) {
  agents::AgentDirectoryNode n;
  n.kind = "group";
  n.id = id;
  n.group.id = id;
  n.group.name = "Group " + id;
  n.children = std::move(children);
  return n;
}

// Answers every directory request with the public field as it stands, so a test changes what the
// Manager sees by assigning to the field.
class FixedDirectory final : public AgentDirectorySource {
 public:
  base::Result<agents::AgentDirectory> GetAgentDirectory() override { return directory; }
  agents::AgentDirectory directory;
};

// Reduces rows to their ids and keeps the row order, so one comparison checks both which Skills
// are shown and how they are sorted.
std::vector<std::string> IDs(const std::vector<ManagedSkill>& skills) {
  std::vector<std::string> out;
  for (const ManagedSkill& s : skills) out.push_back(s.skill.id);
  return out;
}

class CatalogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_ = Manager::NewProfileManager(p_.registry(), p_.scope()).value();
    // Three roots: writers holds ann, hollow holds nobody, and bob stands outside any Group. These
    // nodes exist only in the directory source; a test that also needs the Agents in the Profile
    // writes them through the fixture.
    dir_.directory.roots = {GroupNode("writers", {AgentNode("ann")}), GroupNode("hollow", {}), AgentNode("bob")};
    m_->SetAgentDirectorySource(&dir_);
  }
  testing::ProfileFixture p_;
  // Declared before the Manager on purpose: members are destroyed in reverse order, so the Manager
  // goes before the directory it was given by pointer.
  FixedDirectory dir_;
  std::unique_ptr<Manager> m_;
};

TEST_F(CatalogTest, EmptyLibrary) {
  ManagementPage page = m_->QueryManagement({}).value();
  EXPECT_THAT(page.skills, IsEmpty());
  // Even with no Skills there is one choice, the Ungrouped one, which is marked by an empty folder
  // and not by its name.
  EXPECT_THAT(page.groups, ElementsAre(SkillGroupChoice{"", "Ungrouped", 0}));
  EXPECT_EQ(page.total_count, 0);
  EXPECT_EQ(page.visible_count, 0);
  // The pruned directory drops the Group without Agents; the assignment tree keeps it.
  EXPECT_EQ(page.agent_count, 2);
  // Of writers, hollow and bob, the page's own directory keeps writers and bob. The count of 2
  // above is ann and bob, so Groups are not counted as Agents.
  EXPECT_EQ(page.agent_directory.roots.size(), 2u);
  EXPECT_EQ(page.assignment_directory.roots.size(), 3u);
  std::string json = base::json::Marshal(page).value();
  // Filters that are not set are written as null and not left out of the JSON, so the keys are
  // present in both cases.
  EXPECT_THAT(json, ::testing::HasSubstr(R"("folder":null,"agentFilter":null)"));

  // A second Manager over the same Profile, but without a directory source: the query has to fail
  // instead of giving a page with an empty directory.
  auto bare = Manager::NewProfileManager(p_.registry(), p_.scope()).value();
  EXPECT_THAT(bare->QueryManagement({}), ErrorHasSubstr("skills: Agent directory is unavailable"));
}

TEST_F(CatalogTest, QueryFilters) {
  p_.Group("writers");
  p_.Agent("ann", "writers");
  p_.Agent("bob");
  // An Agent of the assistant type sits beside ann and bob in the Profile. The page's Agent list
  // checked further down must not contain it.
  p_.Write("agents/assistant/agent.json", R"({"id":"assistant","name":"Halvor","type":"assistant"})");
  p_.Skill("plain", testing::SkillMD("Plain things"));
  p_.Skill("tools/fmt", testing::SkillMD("Formats code for REVIEW"));
  p_.Skill("tools/lint", testing::SkillMD("Lints"));
  // Without front matter the Skill is broken. It still has to be listed, counted and reachable by
  // the Agent filters like a readable one.
  p_.Skill("broken", "no front matter\n");
  // Only the two tools Skills have entries: fmt goes to bob alone, lint to the writers Group. The
  // plain and broken Skills have none, which counts as access for all Agents, so both stay visible
  // under each Agent filter that takes effect.
  p_.Write("state/skill-assignments.json",
           R"({"formatVersion":2,"skills":{"tarvo-tools-fmt":{"global":false,"agentIds":["bob"]},)"
           R"("tarvo-tools-lint":{"global":false,"agentGroupIds":["writers"]}}})");
  struct Case {
    std::string name;
    ManagementQuery query;
    std::vector<std::string> visible;
    // Whether the page reports the filter back. A filter that names nothing usable is dropped:
    // folder "nope" leaves the page's folder unset and shows all four Skills, not an empty list.
    bool folder_set, filter_set;
  };
  // Group members come first, then the Ungrouped Skills. The id order checked at the end of the
  // test differs: there broken and plain come before the two tools Skills.
  const std::vector<std::string> all{"tarvo-tools-fmt", "tarvo-tools-lint", "tarvo-broken", "tarvo-plain"};
  // In the query an unset folder means no folder filter, while a folder set to the empty string
  // selects the Ungrouped Skills. The two must not be merged, as the first and third cases show.
  for (const Case& c : std::vector<Case>{
           {"no filter, directory order (Groups first)", {}, all, false, false},
           {"a Group", {"", "tools", {}}, {"tarvo-tools-fmt", "tarvo-tools-lint"}, true, false},
           {"Ungrouped", {"", "", {}}, {"tarvo-broken", "tarvo-plain"}, true, false},
           {"not a Group", {"", "nope", {}}, all, false, false},
           {"an Agent",
            {"", {}, AgentFilter{"agent", "bob"}},
            {"tarvo-tools-fmt", "tarvo-broken", "tarvo-plain"},
            false,
            true},
           {"an Agent Group",
            {"", {}, AgentFilter{"group", "writers"}},
            {"tarvo-tools-lint", "tarvo-broken", "tarvo-plain"},
            false,
            true},
           {"a Group without Agents", {"", {}, AgentFilter{"group", "hollow"}}, all, false, false},
           {"an unknown Agent", {"", {}, AgentFilter{"agent", "zed"}}, all, false, false},
           {"search, trimmed and any case", {"  review ", {}, {}}, {"tarvo-tools-fmt"}, false, false},
           {"blank search", {"   ", {}, {}}, all, false, false},
           {"search does not match the Group name",
            {"tools", {}, {}},
            {"tarvo-tools-fmt", "tarvo-tools-lint"},
            false,
            false},
       }) {
    ManagementPage page = m_->QueryManagement(c.query).value();
    EXPECT_EQ(IDs(page.skills), c.visible) << c.name;
    // The total ignores the filters and stays at 4; only the visible count follows the rows that
    // are left.
    EXPECT_EQ(page.total_count, 4) << c.name;
    EXPECT_EQ(page.visible_count, static_cast<int64_t>(c.visible.size())) << c.name;
    EXPECT_EQ(page.folder.has_value(), c.folder_set) << c.name;
    EXPECT_EQ(page.agent_filter.has_value(), c.filter_set) << c.name;
  }
  ManagementPage page = m_->QueryManagement({}).value();
  // The expected values have no "Agent " prefix, so this list is not filled with the names from
  // the fixed directory.
  EXPECT_THAT(page.agents, ElementsAre(EligibleAgent{"ann", "ann"}, EligibleAgent{"bob", "bob"}));
  // The counts include the broken Skill: broken and plain make up the 2 under Ungrouped.
  EXPECT_THAT(page.groups, ElementsAre(SkillGroupChoice{"", "Ungrouped", 2}, SkillGroupChoice{"tools", "tools", 2}));
  const ManagedSkill& fmt = page.skills[0];
  EXPECT_EQ(fmt.group_name, "tools");
  EXPECT_EQ(fmt.access_summary->label, "Assigned to bob");
  EXPECT_EQ(page.skills[1].access_summary->label, "Assigned to writers Group");
  EXPECT_TRUE(page.skills[2].integrity.IsBroken());
  EXPECT_EQ(page.skills[3].access_summary->label, "All Agents");
  EXPECT_EQ(page.skills[3].group_name, "Ungrouped");
  // The catalog keeps the id order.
  EXPECT_EQ(IDs(m_->ManagementCatalog()->skills),
            (std::vector<std::string>{"tarvo-broken", "tarvo-plain", "tarvo-tools-fmt", "tarvo-tools-lint"}));
}

TEST_F(CatalogTest, OrderAndGroupNames) {
  p_.Skill("zeta");
  p_.Skill("alpha");
  p_.Skill("mid");  // sorts by its label, lower-cased
  // The label "Able" puts this Skill before alpha, although its folder name and id would put it
  // after.
  p_.Write("skills/mid/.tarnwick-skill.json", R"({"version":1,"name":"Able"})");
  p_.Skill("b/one");
  p_.Skill("c/two");
  // An empty folder with a leading dot is still offered as a Group, and it comes before b and c in
  // the default order. It holds no Skill, so it never shows up in the Skill order.
  std::filesystem::create_directories(p_.Skills() + "/.hidden");
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> files;
    std::vector<std::string> groups;
    std::vector<std::string> order;
    std::string warning;
  };
  const std::vector<std::string> by_default{"tarvo-b-one", "tarvo-c-two", "tarvo-mid", "tarvo-alpha", "tarvo-zeta"};
  // In the "new order wins" case, zeta and Group c are placed first. The repeated c and the
  // unknown "gone" have no effect, and what the file does not list follows in default order: b,
  // then mid and alpha. The legacy file names b first but is not used.
  for (const Case& c : std::vector<Case>{
           {"no files", {}, {"", ".hidden", "b", "c"}, by_default, ""},
           {"new order wins",
            {{"state/skill-order.json",
              R"({"version":1,"items":[{"kind":"skill","id":"tarvo-zeta"},{"kind":"group","id":"c"},)"
              R"({"kind":"group","id":"c"},{"kind":"group","id":"gone"}]})"},
             {"state/skill-group-order.json", R"({"version":1,"folders":["b"]})"}},
            {"", "c", ".hidden", "b"},
            {"tarvo-zeta", "tarvo-c-two", "tarvo-b-one", "tarvo-mid", "tarvo-alpha"},
            ""},
           {"an empty new order wins too",
            {{"state/skill-order.json", R"({"version":1,"items":[]})"},
             {"state/skill-group-order.json", R"({"version":1,"folders":["c"]})"}},
            {"", ".hidden", "b", "c"},
            by_default,
            ""},
           {"a damaged new order falls back to the legacy file",
            {{"state/skill-order.json", "not json"},
             {"state/skill-group-order.json", R"({"version":1,"folders":["c"]})"}},
            {"", "c", ".hidden", "b"},
            {"tarvo-c-two", "tarvo-b-one", "tarvo-mid", "tarvo-alpha", "tarvo-zeta"},
            ""},
           {"a legacy file of version 2",
            {{"state/skill-group-order.json", R"({"version":2,"folders":["c"]})"}},
            {"", ".hidden", "b", "c"},
            by_default,
            "Skill Group order needs repair; Groups are shown in folder order. skills: Skill Group order is unreadable "
            "or unsupported"},
           {"a legacy order that cannot be read (a folder in its place)",
            {{"state/skill-group-order.json/stray", "x"}},
            {"", ".hidden", "b", "c"},
            by_default,
            "Skill Group order needs repair; Groups are shown in folder order. skills: read Skill Group order: " +
                p_.path() + "/state/skill-group-order.json is not a regular file"},
           {"one bad name and a damaged legacy order",
            {{"state/skill-group-names.json", R"({"version":1,"names":{"b":"Bees","c":" padded"}})"},
             {"state/skill-group-order.json", "{"}},
            {"", ".hidden", "Bees", "c"},
            by_default,
            "Some Skill Group names need repair; folder names are shown where needed. skills: Skill Group \"c\" has an "
            "invalid display name Skill Group order needs repair; Groups are shown in folder order. skills: Skill "
            "Group order is unreadable or unsupported"},
       }) {
    // Clears the files of the previous case. Otherwise an order or names file left behind would
    // decide the next result. The same Manager serves all cases, so each query has to see the
    // files as they are now.
    std::filesystem::remove_all(p_.path() + "/state");
    for (const auto& [rel, content] : c.files) p_.Write(rel, content);
    ManagementPage page = m_->QueryManagement({}).value();
    std::vector<std::string> groups;
    // The Ungrouped choice is reduced to an empty string, and the others show their display name.
    // In the last case b appears as "Bees", while c falls back to its folder name because "
    // padded" is refused.
    for (const SkillGroupChoice& g : page.groups) groups.push_back(g.folder.empty() ? "" : g.name);
    EXPECT_EQ(groups, c.groups) << c.name;
    EXPECT_EQ(IDs(page.skills), c.order) << c.name;
    // Bad files do not fail the query; they only add a warning. With two damaged files, both texts
    // stand in one string with a space between them.
    EXPECT_EQ(page.warning, c.warning) << c.name;
  }
  // Changes read the names strictly.
  p_.Write("state/skill-group-names.json", R"({"version":2,"names":{}})");
  EXPECT_THAT(StrictGroupChoices(p_.path(), p_.Skills(), {}),
              ErrorHasSubstr("skills: Skill Group names are unreadable or unsupported"));
  // Viewing falls back to folder names, but a change must not be planned on names that cannot be
  // read. The move is refused, and the check below shows that the Skill's folder has not moved.
  EXPECT_THAT(m_->Move(base::Context::Background(), {"tarvo-zeta", "b"}),
              ErrorHasSubstr("skills: Skill Group names are unreadable or unsupported"));
  EXPECT_TRUE(testing::Exists(p_.Skills() + "/zeta/SKILL.md"));
}

// Groups A and C at the top, B inside A; Agents x and y in B, z in A, w at the top.
class AssignmentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    p_.Group("a");
    p_.Group("b", "a");
    p_.Group("c");
    p_.Agent("x", "b");
    p_.Agent("y", "b");
    p_.Agent("z", "a");
    p_.Agent("w");
    p_.Write("agents/assistant/agent.json", R"({"id":"assistant","name":"Halvor","type":"assistant"})");
    m_ = Manager::NewProfileManager(p_.registry(), p_.scope()).value();
  }
  testing::ProfileFixture p_;
  std::unique_ptr<Manager> m_;
};

TEST_F(AssignmentTest, PreviewToggles) {
  using V = std::vector<std::string>;
  // The stored assignment is compared with its expansion. Turning B on from w and x stores w plus
  // Group b, since b already covers x, and the expansion then selects w, x and y. Turning B off
  // under A replaces a with its one other Agent, z.
  struct Case {
    std::string name;
    Assignment from;
    std::optional<AssignmentToggle> toggle;
    Assignment want;
    V agents, groups;
  };
  // In the first case everyone loses x. Groups a and b both contain x, so neither can stay whole:
  // y and z are listed by id, w was never in a Group, and c stays because x is not in it.
  for (const Case& c : std::vector<Case>{
           {"everyone, x off",
            {true, {}, {}},
            AssignmentToggle{"agent", "x"},
            {false, {"w", "y", "z"}, {"c"}},
            {"w", "y", "z"},
            {"c"}},
           {"everyone off", {true, {}, {}}, AssignmentToggle{"all", ""}, {false, {}, {}}, {}, {}},
           {"everyone on",
            {false, {"x"}, {}},
            AssignmentToggle{"all", ""},
            {true, {}, {}},
            {"w", "x", "y", "z"},
            {"a", "b", "c"}},
           {"x off under A",
            {false, {}, {"a"}},
            AssignmentToggle{"agent", "x"},
            {false, {"y", "z"}, {}},
            {"y", "z"},
            {}},
           {"B on drops x",
            {false, {"w", "x"}, {}},
            AssignmentToggle{"group", "b"},
            {false, {"w"}, {"b"}},
            {"w", "x", "y"},
            {"b"}},
           {"A on drops B",
            {false, {}, {"b"}},
            AssignmentToggle{"group", "a"},
            {false, {}, {"a"}},
            {"x", "y", "z"},
            {"a", "b"}},
           {"B off under A", {false, {}, {"a"}}, AssignmentToggle{"group", "b"}, {false, {"z"}, {}}, {"z"}, {}},
           {"x directly off", {false, {"w", "x"}, {}}, AssignmentToggle{"agent", "x"}, {false, {"w"}, {}}, {"w"}, {}},
           {"no toggle keeps gone ids", {false, {"gone"}, {}}, std::nullopt, {false, {"gone"}, {}}, {}, {}},
       }) {
    AssignmentDraft d =
        m_->PreviewAssignment(c.from.global, c.from.agent_ids, c.from.agent_group_ids, c.toggle).value();
    EXPECT_EQ(d.assignment, c.want) << c.name;
    // Ids that no longer exist are kept in the assignment when nothing is toggled, but they are
    // not shown as selected.
    EXPECT_EQ(d.selected_agent_ids, c.agents) << c.name;
    EXPECT_EQ(d.selected_group_ids, c.groups) << c.name;
  }
  // The assistant exists as an Agent in this Profile, yet it gets the same error as an unknown
  // one, so it cannot be chosen.
  EXPECT_THAT(m_->PreviewAssignment(false, {}, {}, AssignmentToggle{"agent", "assistant"}),
              ErrorIs(&kErrUnknownUserAgent));
  EXPECT_THAT(m_->PreviewAssignment(false, {}, {}, AssignmentToggle{"group", "nope"}), ErrorIs(&kErrUnknownAgentGroup));
  EXPECT_THAT(m_->PreviewAssignment(false, {}, {}, AssignmentToggle{"some", ""}),
              ErrorHasSubstr("skills: unknown assignment choice \"some\""));
}

TEST_F(AssignmentTest, SetAndList) {
  p_.Skill("mine");
  p_.Skill("ours");
  p_.Skill("team");
  p_.Skill("broken", "---\n");
  int notices = 0;
  m_->SetChangedHandler([&] { ++notices; });
  base::Context ctx = base::Context::Background();
  ASSERT_THAT(m_->SetAssignment(ctx, "tarvo-mine", false, {"x"}, {}), IsOk());
  ASSERT_THAT(m_->SetAssignment(ctx, "tarvo-ours", false, {"x", "w"}, {}), IsOk());
  ASSERT_THAT(m_->SetAssignment(ctx, "tarvo-team", true, {"x"}, {"b"}), IsOk());
  // One notice for each successful change, three so far.
  EXPECT_EQ(notices, 3);
  // Access for all Agents clears the x and b passed along with it, so no narrower choice is stored
  // next to the global flag.
  EXPECT_EQ(m_->AssignmentsCopy()->at("tarvo-team"), (Assignment{true, {}, {}}));
  ASSERT_THAT(m_->SetAssignment(ctx, "tarvo-team", false, {}, {"b"}), IsOk());
  // Team now belongs to Group b alone. Agent y is in b and gets a link; z is in the parent Group
  // a, and access does not spread upwards.
  EXPECT_TRUE(testing::IsLink(p_.Link("y", "tarvo-team")));
  EXPECT_FALSE(testing::Exists(p_.Link("z", "tarvo-team")));

  std::vector<AgentSkill> x = m_->ListForAgent("x").value();
  std::vector<std::pair<std::string, bool>> got;
  // Shared means that others have the Skill too. Mine is for x alone; ours also goes to w, team
  // reaches y through Group b, and broken has no entry and so goes to everyone.
  for (const AgentSkill& s : x) got.emplace_back(s.skill.skill.id, s.shared);
  EXPECT_THAT(
      got, ElementsAre(std::pair<std::string, bool>{"tarvo-broken", true}, std::pair{std::string("tarvo-mine"), false},
                       std::pair{std::string("tarvo-ours"), true}, std::pair{std::string("tarvo-team"), true}));
  EXPECT_EQ(m_->ListUsableFor("x")->size(), 3u);
  // An empty id applies no Agent's access: all three readable Skills are counted, although none of
  // them is open to everyone at this point. The broken one is left out here as well as for x.
  EXPECT_EQ(m_->ListUsableFor("")->size(), 3u);
  EXPECT_THAT(m_->ListUsableFor("assistant"), ErrorIs(&kErrUnknownUserAgent));

  struct Bad {
    std::string id;
    std::vector<std::string> agents, groups;
    const base::Sentinel* err;
  };
  for (const Bad& b : std::vector<Bad>{{"tarvo-broken", {}, {}, &kErrUnknownSkillID},
                                       {"tarvo-mine", {"deleted"}, {}, &kErrUnknownUserAgent},
                                       {"tarvo-mine", {}, {"nope"}, &kErrUnknownAgentGroup}}) {
    // The file is read before and after each refused change, so a write that happens before the
    // check would be noticed.
    std::string before = p_.Read("state/skill-assignments.json");
    EXPECT_THAT(m_->SetAssignment(ctx, b.id, false, b.agents, b.groups), ErrorIs(b.err)) << b.id;
    EXPECT_EQ(p_.Read("state/skill-assignments.json"), before);
  }
}

TEST(AssignmentSummary, Labels) {
  // The second Agent is listed but has the assistant type, so its label must read "(unavailable)",
  // just like p, q and r, which are not listed at all.
  std::vector<agents::Agent> listed(2);
  listed[0].id = "ann";
  listed[0].name = "Ann";
  const std::string avatar = "avatar-" + std::string(64, 'a') + ".png";
  listed[0].display.avatar = avatar;
  listed[1].id = "halvor";
  listed[1].type = agents::kTypeAssistant;
  std::map<std::string, agents::GroupSummary> groups;
  groups["w"].name = "Writers";
  groups["w"].emoji = "W";
  groups["x"].name = "Gone";
  // A broken Group keeps its name in the label but is marked unavailable. Group z is not in the
  // map, so only its id can be shown.
  groups["x"].integrity.status = integrity::kStatusBroken;
  AssignmentSummary s =
      SummarizeAssignment({false, {"ann", "halvor", "p", "q", "r"}, {"w", "x", "z"}}, "work", listed, groups);
  EXPECT_EQ(s.label,
            "Assigned to Writers Group, Gone Group (unavailable), z Group (unavailable), Ann, halvor (unavailable), p "
            "(unavailable), q (unavailable), r (unavailable)");
  // Three Groups and five Agents make eight parts. The label names them all, while the entries
  // stop at five and the other 3 are given as a number.
  EXPECT_EQ(s.entries.size(), 5u);
  EXPECT_EQ(s.remaining, 3);
  EXPECT_EQ(s.entries[0].display.emoji, "W");
  // Groups come before Agents, so Ann is at index 3. Her picture's path is built from the Profile
  // id "work", her own id and the file name.
  EXPECT_EQ(s.entries[3].display.avatar, "/identity-images/profiles/work/agents/ann/" + avatar);
  EXPECT_EQ(SummarizeAssignment({true, {}, {}}, "work", listed, groups).label, "All Agents");
  EXPECT_EQ(SummarizeAssignment({false, {}, {}}, "work", listed, groups).label, "None");
}

}  // namespace
}  // namespace domain::skills
