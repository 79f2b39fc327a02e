// Skill Groups over a fixture Profile with the real gate, Agents and files: a rename and a
// delete carry every member (folders, ids, assignments, order, links), a failed move reports a
// change saved in part, the refusals of names, folders and moves, and the reference search.
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/testing/matchers.h"
#include "domain/skills/manager.h"
#include "domain/skills/order.h"
#include "domain/skills/references.h"
#include "domain/skills/test_support.h"

namespace domain::skills {
namespace {

using base::testing::ErrorHasSubstr;
using base::testing::ErrorIs;
using base::testing::ErrorText;
using base::testing::IsOk;
using ::testing::ElementsAre;
using testing::FormFields;
using testing::IsLink;
using testing::LinkText;
using testing::Repeat;
using testing::Tree;
namespace grouptree = platform::grouptree;

// Runs Manager's Group operations on a fixture Profile with two Agents, ann and bob, and compares
// results on disk: folders, assignments, order, names file and links. Tests lay out Skills through
// p_, call m_, then read state back through the Load functions or a Tree snapshot, so a change
// held only in memory would fail them. Failures come from two places: a fault hook that fails a
// named step, and a registry wrapper that fails a later Agent listing. notices_ counts calls to
// the changed handler. The reference search has its own test and its own fixture.
class GroupsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    p_.Agent("ann");
    p_.Agent("bob");
    // The test and the Manager share this wrapper, so a test can make the Agent list fail after
    // the Manager is built.
    registry_ = std::make_shared<testing::FlakyRegistry>(p_.registry());
    m_ = Manager::NewProfileManager(registry_, p_.scope()).value();
    m_->SetChangedHandler([this] { ++notices_; });
  }
  std::string S(std::string_view rel) const { return p_.Skills() + "/" + std::string(rel); }
  // Group "team" ("Team") with Skills a, b, c (c for ann alone), a stray file and a Finder
  // file, placed in the order between two Ungrouped Skills.
  void TeamFixture() {
    for (const char* s : {"team/a", "team/b", "team/c", "solo", "zed"}) p_.Skill(s);
    p_.Write("skills/team/notes.txt", "kept\n");
    p_.Write("skills/team/.DS_Store", "finder");
    // The ASSERT_ macros return from the enclosing function without a value, so this helper has to
    // stay void.
    ASSERT_THAT(SaveGroupNames(p_.path(), {{"team", "Team"}}), IsOk());
    // Of the three members only tarvo-team-b is listed by itself, so later checks can tell a
    // rewritten id from one that was merely appended.
    ASSERT_THAT(grouptree::WriteOrder(
                    OrderPath(p_.path()),
                    {{"skill", "tarvo-solo"}, {"group", "team"}, {"skill", "tarvo-team-b"}, {"skill", "tarvo-zed"}}),
                IsOk());
    ASSERT_THAT(m_->Reconcile(ctx_), IsOk());
    // False with ann listed means not for every Agent but for ann alone, so bob must never get a
    // link to c.
    ASSERT_THAT(m_->SetAssignment(ctx_, "tarvo-team-c", false, {"ann"}, {}), IsOk());
    // Zeroed after the setup calls, so the count a test checks covers only its own changes.
    notices_ = 0;
  }
  // Reads the ids from the saved assignments instead of asking the Manager, which proves the
  // change reached the disk. The expected lists are in ascending order.
  std::vector<std::string> AssignmentIDs() {
    std::vector<std::string> out;
    AssignmentState state = LoadAssignments(p_.path()).value();
    for (const auto& [id, a] : state.skills) out.push_back(id);
    return out;
  }

  testing::ProfileFixture p_;
  std::shared_ptr<testing::FlakyRegistry> registry_;
  std::unique_ptr<Manager> m_;
  base::Context ctx_ = base::Context::Background();
  int notices_ = 0;
};

TEST_F(GroupsTest, RenameCarriesEveryMemberAndDeleteLeavesThemUngrouped) {
  TeamFixture();
  // The name is trimmed to "Crew" for display and lowercased to "crew" for the folder. The 3 in
  // the result counts the Skills moved along, not the stray file or the Finder file.
  base::Result<SkillGroupChoice> renamed = m_->RenameGroup(ctx_, {"team", "  Crew "});
  ASSERT_THAT(renamed, IsOk());
  EXPECT_EQ(*renamed, (SkillGroupChoice{"crew", "Crew", 3}));
  EXPECT_FALSE(testing::Exists(S("team")));
  for (const char* s : {"crew/a/SKILL.md", "crew/b/SKILL.md", "crew/c/SKILL.md", "crew/.DS_Store"})
    EXPECT_TRUE(testing::Exists(S(s))) << s;
  EXPECT_EQ(p_.Read("skills/crew/notes.txt"), "kept\n");
  EXPECT_THAT(AssignmentIDs(), ElementsAre("tarvo-crew-a", "tarvo-crew-b", "tarvo-crew-c", "tarvo-solo", "tarvo-zed"));
  // The id changed from tarvo-team-c to tarvo-crew-c, yet the ann-only choice must survive;
  // falling back to a default would change which Agents see the Skill.
  EXPECT_EQ(MUST(m_->AssignmentsCopy()).at("tarvo-crew-c"), (Assignment{false, {"ann"}, {}}));
  // Both entries that mention the Group are rewritten where they stand: the Group's own folder and
  // the id of its Skill b. The Ungrouped neighbours keep their places.
  EXPECT_EQ(LoadOrder(p_.path()),
            (std::vector<grouptree::Ref>{
                {"skill", "tarvo-solo"}, {"group", "crew"}, {"skill", "tarvo-crew-b"}, {"skill", "tarvo-zed"}}));
  EXPECT_EQ(LoadGroupNames(p_.path()).names, (GroupNames{{"crew", "Crew"}}));
  EXPECT_EQ(LinkText(p_.Link("ann", "tarvo-crew-a")), S("crew/a"));
  EXPECT_EQ(LinkText(p_.Link("ann", "tarvo-crew-c")), S("crew/c"));
  // Checked under the new id, since links are made afresh for it and bob was never assigned c.
  EXPECT_FALSE(testing::Exists(p_.Link("bob", "tarvo-crew-c")));
  EXPECT_FALSE(testing::Exists(p_.Link("ann", "tarvo-team-a")));
  // One notice for the whole rename, although three Skills moved.
  EXPECT_EQ(notices_, 1);

  // A new name with the same folder changes only the names entry.
  EXPECT_EQ(MUST(m_->RenameGroup(ctx_, {"crew", "CREW"})), (SkillGroupChoice{"crew", "CREW", 3}));
  EXPECT_TRUE(testing::Exists(S("crew/a")));

  // A stray file refuses the delete, and nothing changes.
  std::map<std::string, std::string> before = Tree(p_.path());
  base::Error refused = m_->DeleteGroup(ctx_, "crew");
  // FormFields puts the field name before the colon. Nothing stands there here because the message
  // concerns the whole form, not the name field.
  EXPECT_THAT(FormFields(refused),
              ElementsAre(": This Group's folder holds files that aren't Skills. Move them out first."));
  EXPECT_THAT(refused, ErrorHasSubstr("skills: Group contains an entry that is not a Skill: \"notes.txt\""));
  EXPECT_EQ(Tree(p_.path()), before);

  // Only the Finder file is left beside the Skills now, and that one does not block a delete.
  ASSERT_EQ(::unlink(S("crew/notes.txt").c_str()), 0);
  ASSERT_THAT(m_->DeleteGroup(ctx_, "crew"), IsOk());
  EXPECT_FALSE(testing::Exists(S("crew")));  // the Finder file went with it
  EXPECT_THAT(AssignmentIDs(), ElementsAre("tarvo-a", "tarvo-b", "tarvo-c", "tarvo-solo", "tarvo-zed"));
  EXPECT_EQ(MUST(m_->AssignmentsCopy()).at("tarvo-c"), (Assignment{false, {"ann"}, {}}));
  // The Group's entry disappears while its Skill b holds its place between solo and zed under the
  // new id tarvo-b.
  EXPECT_EQ(LoadOrder(p_.path()),
            (std::vector<grouptree::Ref>{{"skill", "tarvo-solo"}, {"skill", "tarvo-b"}, {"skill", "tarvo-zed"}}));
  EXPECT_TRUE(LoadGroupNames(p_.path()).names.empty());
  EXPECT_EQ(LinkText(p_.Link("bob", "tarvo-a")), S("a"));
  EXPECT_FALSE(testing::Exists(p_.Link("bob", "tarvo-crew-a")));
  // Five is a, b and c from the deleted Group plus solo and zed. The empty folder stands for
  // Ungrouped.
  EXPECT_THAT(MUST(m_->ListGroups()), ElementsAre(SkillGroupChoice{"", "Ungrouped", 5}));
}

TEST_F(GroupsTest, AFailedMoveReportsTheChangeSavedInPartWithTheLinksReconciled) {
  TeamFixture();
  int renames = 0;
  // The hook sees each step before its effect counts, and an empty Error lets the step go on. With
  // the second "rename" failing, Skill a reaches crew while b and c stay in team.
  m_->SetFaultHookForTest([&](std::string_view step, const std::string& path) -> base::Error {
    if (step == "rename" && ++renames == 2) return base::Errno("rename", path, EACCES);
    return {};
  });
  base::Result<SkillGroupChoice> r = m_->RenameGroup(ctx_, {"team", "Crew"});
  EXPECT_THAT(r, ErrorHasSubstr(
                     "skills: Group changes were saved, but could not be fully completed; review the refreshed Skills: "
                     "rename "));
  // One Skill moved before the failure; the links follow what is on disk.
  EXPECT_EQ(LinkText(p_.Link("ann", "tarvo-crew-a")), S("crew/a"));
  EXPECT_FALSE(testing::Exists(p_.Link("ann", "tarvo-team-a")));
  EXPECT_EQ(LinkText(p_.Link("ann", "tarvo-team-b")), S("team/b"));
  // A change saved in part still gives its one notice, so listeners refresh to the mixed state.
  EXPECT_EQ(notices_, 1);

  // A failing link reconcile after a whole change says so the same way.
  m_->SetFaultHookForTest({});
  // Two listings succeed and the third fails, so the error falls in the link reconcile, after the
  // folders have moved. If planning came to list the Agents more or fewer times, this number would
  // have to follow.
  registry_->FailListAfter(2);  // the plan's catalog reads the Agents twice
  EXPECT_THAT(m_->DeleteGroup(ctx_, "crew"),
              ErrorText("skills: Group changes were saved, but could not be fully completed; review the refreshed "
                        "Skills: agents: list failed"));
  // Skill a left crew before the listing failed, which shows the error does not undo the delete.
  EXPECT_TRUE(testing::Exists(S("a/SKILL.md")));
  // A cancelled change does nothing.
  registry_->Heal();
  auto [cancelled, cancel] = base::WithCancel(ctx_);
  cancel();
  EXPECT_THAT(m_->RenameGroup(cancelled, {"team", "Other"}), ErrorIs(&base::kErrCanceled));
  EXPECT_TRUE(testing::Exists(S("team/b")));
}

TEST_F(GroupsTest, RefusalsGiveTheirFormTexts) {
  p_.Skill("solo");
  p_.Skill("tools/x");
  // Shares its last folder name with the Ungrouped solo, so deleting clash would put two Skills at
  // one path.
  p_.Skill("clash/solo");
  std::string long_name(30, 'n');
  // The id tarvo-short- plus 30 letters has 42 characters. A Group folder of 40 letters would make
  // it 6 + 40 + 1 + 30 = 77, which the "ids too long" case expects to be refused.
  p_.Skill("short/" + long_name);
  ASSERT_THAT(SaveGroupNames(p_.path(), {{"tools", "Tools"}}), IsOk());
  EXPECT_EQ(MUST(m_->CreateGroup("Release Notes 2")), (SkillGroupChoice{"release-notes-2", "Release Notes 2", 0}));
  // The leading "Tarvo" stays in the display name but is dropped from the folder, which is why the
  // later rename of tools to "Kit" collides with this Group.
  EXPECT_EQ(MUST(m_->CreateGroup(" Tarvo Kit ")), (SkillGroupChoice{"kit", "Tarvo Kit", 0}));
  EXPECT_EQ(MUST(m_->CreateGroup("!!!")), (SkillGroupChoice{"group", "!!!", 0}));
  EXPECT_EQ(LoadGroupNames(p_.path()).names.at("release-notes-2"), "Release Notes 2");
  // The folder stays "tools", so the Group must not count as a clash with itself.
  EXPECT_EQ(MUST(m_->RenameGroup(ctx_, {"tools", "TOOLS"})), (SkillGroupChoice{"tools", "TOOLS", 1}));
  // The bound counts characters, not bytes.
  EXPECT_EQ(MUST(m_->CreateGroup("w" + Repeat("é", 79))).name, "w" + Repeat("é", 79));

  struct Case {
    std::string name;
    std::function<base::Error()> run;
    std::vector<std::string> fields;
  };
  // The returned closure copies the name, since it runs after this helper's parameter is gone.
  auto create = [&](std::string n) { return [this, n] { return m_->CreateGroup(n).error(); }; };
  auto rename = [&](std::string f, std::string n) {
    return [this, f, n] { return m_->RenameGroup(ctx_, {f, n}).error(); };
  };
  auto remove = [&](std::string f) { return [this, f] { return m_->DeleteGroup(ctx_, f); }; };
  // The cases share one Profile and rely on the Groups created above. Each must leave the tree
  // unchanged, so a refusal cannot alter the ground for the next case.
  for (const Case& c : std::vector<Case>{
           {"blank", create("  "), {"name: Give the Group a name."}},
           {"control character", create("a\x01z"), {"name: Use a name without control characters."}},
           {"punctuation twice",
            create("???"),
            {"name: Another Group or Ungrouped Skill already uses this name. Choose another."}},
           {"an Ungrouped Skill's folder",
            create("Solo"),
            {"name: Another Group or Ungrouped Skill already uses this name. Choose another."}},
           {"name too long", create(Repeat("é", 81)), {"name: Use at most 80 characters."}},
           {"blank rename", rename("tools", " "), {"name: Give the Group a name."}},
           {"rename too long", rename("tools", " " + Repeat("é", 81)), {"name: Use at most 80 characters."}},
           {"rename Ungrouped", rename("", "X"), {": This Group no longer exists."}},
           {"rename a Skill", rename("solo", "X"), {": This Group no longer exists."}},
           {"rename onto a Group",
            rename("tools", "Kit"),
            {"name: Another Group or Ungrouped Skill already uses this name. Choose another."}},
           {"ids too long",
            rename("short", std::string(40, 'g')),
            {"name: This name is too long for the Skills in this Group. Shorten it."}},
           {"delete Ungrouped", remove(""), {": This Group no longer exists."}},
           {"delete onto an Ungrouped Skill",
            remove("clash"),
            {": A Skill in this Group has the same name as an Ungrouped Skill. Rename one of them first."}},
       }) {
    std::map<std::string, std::string> before = Tree(p_.path());
    base::Error err = c.run();
    EXPECT_EQ(FormFields(err), c.fields) << c.name << ": " << err.Message();
    EXPECT_EQ(Tree(p_.path()), before) << c.name;
  }

  // A name that cannot be saved takes its new folder away again.
  m_->SetFaultHookForTest([](std::string_view step, const std::string& path) -> base::Error {
    return step == "group-names" ? base::Errno("rename", path, ENOSPC) : base::Error();
  });
  EXPECT_THAT(m_->CreateGroup("Unsaved"), ErrorHasSubstr("no space left on device"));
  EXPECT_FALSE(testing::Exists(p_.Skills() + "/unsaved"));
  m_->SetFaultHookForTest({});

  // A names file that needs repair refuses every Group change until it is repaired.
  p_.Write("state/skill-group-names.json", "{\"version\": 1, \"names\": {\"tools\": \"\"}}");
  EXPECT_THAT(m_->CreateGroup("Fresh"), ErrorText("skills: Skill Group \"tools\" has an invalid display name"));
  EXPECT_THAT(m_->DeleteGroup(ctx_, "kit"), ErrorText("skills: Skill Group \"tools\" has an invalid display name"));
  p_.Write("state/skill-group-names.json", "{\"version\": 2, \"names\": {}}");
  EXPECT_THAT(m_->RenameGroup(ctx_, {"kit", "Kit 2"}),
              ErrorText("skills: Skill Group names are unreadable or unsupported"));
  // The list still shows the Groups, under their folder names.
  std::vector<std::string> listed;
  // With the names unreadable even "TOOLS" and "Release Notes 2" show as their folders. Listing
  // stays possible because it falls back instead of failing.
  for (const SkillGroupChoice& g : MUST(m_->ListGroups())) listed.push_back(g.folder + "=" + g.name);
  EXPECT_THAT(listed, ElementsAre("=Ungrouped", "clash=clash", "group=group", "kit=kit",
                                  "release-notes-2=release-notes-2", "short=short", "tools=tools", "w=w"));
}

TEST_F(GroupsTest, DirectoryMovesPlaceOneItemAndRefuseNesting) {
  for (const char* s : {"a", "b", "team/c", "team/d"}) p_.Skill(s);
  // An empty folder is enough to make a Group, so crew can serve as a place to move to and before.
  std::filesystem::create_directories(S("crew"));
  auto order = [&] {
    std::vector<std::string> out;
    for (const grouptree::Ref& r : LoadOrder(p_.path())) out.push_back(r.kind + ":" + r.id);
    return out;
  };
  // The four values are the item's kind, its id or folder, the Group to put it in ("" for the top
  // level) and the item to place it before.
  ASSERT_THAT(m_->MoveSkillDirectoryItem(ctx_, {"group", "team", "", "crew"}), IsOk());
  // A Group's Skills follow it in the flattened order.
  EXPECT_THAT(order(), ElementsAre("group:team", "skill:tarvo-team-c", "skill:tarvo-team-d", "group:crew",
                                   "skill:tarvo-a", "skill:tarvo-b"));
  ASSERT_THAT(m_->MoveSkillDirectoryItem(ctx_, {"skill", "tarvo-b", "", "tarvo-a"}), IsOk());
  EXPECT_THAT(order(), ElementsAre("group:team", "skill:tarvo-team-c", "skill:tarvo-team-d", "group:crew",
                                   "skill:tarvo-b", "skill:tarvo-a"));
  // Into another Group: the Skill moves (a new id), then takes its place.
  ASSERT_THAT(m_->MoveSkillDirectoryItem(ctx_, {"skill", "tarvo-b", "team", "tarvo-team-c"}), IsOk());
  EXPECT_TRUE(testing::Exists(S("team/b/SKILL.md")));
  EXPECT_THAT(order(), ElementsAre("group:team", "skill:tarvo-team-b", "skill:tarvo-team-c", "skill:tarvo-team-d",
                                   "group:crew", "skill:tarvo-a"));

  EXPECT_THAT(m_->MoveSkillDirectoryItem(ctx_, {"group", "crew", "team", ""}),
              ErrorText("skills: Skill Groups don't nest: maximum nesting depth exceeded"));
  EXPECT_THAT(m_->MoveSkillDirectoryItem(ctx_, {"group", "crew", "team", ""}), ErrorIs(&grouptree::kErrMaxDepth));
  // The kind is matched exactly, so a capital letter makes it unknown.
  EXPECT_THAT(m_->MoveSkillDirectoryItem(ctx_, {"Skill", "tarvo-a", "", ""}),
              ErrorText("skills: unknown directory item kind \"Skill\""));
  // An empty folder means Ungrouped, which has no place of its own to move. The message ends in
  // the empty id.
  EXPECT_THAT(m_->MoveSkillDirectoryItem(ctx_, {"group", "", "", ""}), ErrorText("skills: move: not found: "));
  // The Group crew is at the top level too, but a Skill can only be placed before another Skill
  // there.
  EXPECT_THAT(m_->MoveSkillDirectoryItem(ctx_, {"skill", "tarvo-a", "", "crew"}),
              ErrorText("skills: move: not found: crew is not in the same place"));
  // Placed before a Skill of its former Group: the Group change stays.
  EXPECT_THAT(m_->MoveSkillDirectoryItem(ctx_, {"skill", "tarvo-a", "crew", "tarvo-team-c"}),
              ErrorText("skills: move: not found: tarvo-team-c is not in the same place"));
  EXPECT_TRUE(testing::Exists(S("crew/a/SKILL.md")));
}

TEST(ReferencesTest, LinesThatNameAnID) {
  testing::ProfileFixture p;
  std::string S = p.Skills();
  EXPECT_THAT(MUST(FindReferences("tarvo-pdf", S)), ::testing::IsEmpty());  // no library at all
  p.Skill("pdf", testing::SkillMD("pdf") + "tarvo-pdf names itself\n");
  p.Skill("pdf-tools");
  p.Skill("docs/guide", "---\ndescription: g\n---\n\nUse tarvo-pdf, or tarvo-pdf again.\n\nThen tarvo-pdf-tools.");
  // The carriage return must be cut from the reported text, and the line number must stay 4.
  p.Skill("crlf", "---\r\ndescription: c\r\n---\r\nStep: tarvo-pdf\r\n");
  p.Skill("broken", "no front matter, but tarvo-pdf\n");
  std::vector<std::string> got;
  for (const Reference& r : MUST(FindReferences("tarvo-pdf", S)))
    got.push_back(r.skill_id + " " + r.file_path.substr(S.size()) + ":" + std::to_string(r.line_number) + " " +
                  r.line_text);
  // The Skill pdf names itself but is left out. Broken front matter does not keep a file from
  // being searched.
  EXPECT_THAT(got, ElementsAre("tarvo-broken /broken/SKILL.md:1 no front matter, but tarvo-pdf",
                               "tarvo-crlf /crlf/SKILL.md:4 Step: tarvo-pdf",
                               "tarvo-docs-guide /docs/guide/SKILL.md:5 Use tarvo-pdf, or tarvo-pdf again.",
                               "tarvo-docs-guide /docs/guide/SKILL.md:7 Then tarvo-pdf-tools."));
  // Empty text occurs in every line, so an empty id is refused instead of matching everything.
  EXPECT_THAT(FindReferences("", S), ErrorText("skills: empty name"));

  // The Ungrouped Skills' references, references from one another included.
  auto m = Manager::NewProfileManager(p.registry(), p.scope()).value();
  std::vector<std::string> ungrouped;
  for (const Reference& r : MUST(m->GroupReferences(""))) ungrouped.push_back(r.skill_id + ">" + r.line_text);
  EXPECT_THAT(ungrouped.size(), 5u);  // four naming tarvo-pdf, one naming tarvo-pdf-tools
  // The guide names others, but no Skill names tarvo-docs-guide.
  EXPECT_THAT(MUST(m->GroupReferences("docs")), ::testing::IsEmpty());

  // A line longer than 1 MiB fails the search, naming its file; one just within passes.
  p.Skill("huge", "---\ndescription: h\n---\n" + std::string(kMaxReferenceLine, 'x') + "\n");
  EXPECT_THAT(FindReferences("tarvo-pdf", S), IsOk());
  // One character more fails the whole search, matches in other files included, so a caller never
  // takes a cut-off search for a full one.
  p.Skill("huge", "---\ndescription: h\n---\n" + std::string(kMaxReferenceLine + 1, 'x') + "\n");
  EXPECT_THAT(FindReferences("tarvo-pdf", S),
              ErrorText("skills: scan " + S + "/huge/SKILL.md: line longer than 1048576 bytes"));
}

}  // namespace
}  // namespace domain::skills
