// The Agent Skill links: what one reconcile makes, keeps, replaces and removes, what it leaves
// alone, and the one-off legacy migration.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/testing/matchers.h"
#include "base/testing/temp_dir.h"
#include "domain/skills/manager.h"
#include "domain/skills/test_support.h"

namespace domain::skills {
namespace {

using base::testing::ErrorIs;
using base::testing::ErrorText;
using base::testing::IsOk;
using base::testing::WriteFileOrDie;
using ::testing::ElementsAre;
using testing::Exists;
using ::testing::IsEmpty;
using testing::IsLink;
using testing::LinkText;
using ::testing::UnorderedElementsAre;

// Works on a profile in a temporary layout and calls the Manager directly. Most tests here do not
// call Start, so no watch thread runs and notices_ grows just when a direct Reconcile reports a
// change. m_ is declared after p_ and so is destroyed first, while the profile it manages still
// exists.
class LinksTest : public ::testing::Test {
 protected:
  // MigrationTest passes true; with false, Manager::MigrateLegacy returns before it looks at a
  // single legacy folder.
  explicit LinksTest(bool root_backed = false) : p_(root_backed) {}
  void SetUp() override {
    m_ = Manager::NewProfileManager(p_.registry(), p_.scope()).value();
    m_->SetChangedHandler([this] { ++notices_; });
  }
  // A failed reconcile marks the test as failed but still returns an empty Result, so the checks
  // after it run against empty lists instead of reading a missing value.
  Result Reconcile() {
    base::Result<Result> r = m_->Reconcile(base::Context::Background());
    EXPECT_THAT(r, IsOk());
    return r.ok() ? *r : Result{};
  }
  // Gives the Agent's links as "name -> text" with the raw link text, so a link that reaches the
  // right folder by another spelling does not match. The folder must exist: directory_iterator
  // throws when it does not.
  std::vector<std::string> LinksOf(std::string_view agent) {
    std::vector<std::string> out;
    std::string dir = p_.AgentDir(agent) + "/.agents/skills";
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
      out.push_back(e.path().filename().string() + " -> " + LinkText(e.path().string()));
    }
    // Directory iteration has no fixed order, and the callers compare with ElementsAre, which
    // needs one.
    std::sort(out.begin(), out.end());
    return out;
  }
  std::string S(std::string_view rel) const { return p_.Skills() + "/" + std::string(rel); }

  testing::ProfileFixture p_;
  std::unique_ptr<Manager> m_;
  int notices_ = 0;
};

// Follows one library through a first run, an idle run, a broken Skill and a rename, so each step
// depends on the links and entries left by the one before.
TEST_F(LinksTest, LinksEveryUsableSkillTheAssignmentsAllow) {
  p_.Agent("ann");
  p_.Agent("bob");
  p_.Skill("notes");
  p_.Skill("tools/fmt");
  p_.Skill("private");
  p_.Skill("broken", "no front matter");
  p_.Write("state/skill-assignments.json",
           R"({"formatVersion":1,"skills":{"tarvo-private":{"global":false,"agentIds":["bob"]}}})");

  Result r = Reconcile();
  // Two links for ann (notes, tools/fmt) and three for bob (those and private). The two
  // .claude/skills links are made as well but are not counted in created.
  EXPECT_EQ(r.created.size(), 5u);
  // The file named just the private Skill, so global entries for notes and tools-fmt had to be
  // added and saved.
  EXPECT_TRUE(r.assignment_state_changed);
  // Five links and a rewritten assignment file still make one notice, because a reconcile
  // announces its whole result once.
  EXPECT_EQ(notices_, 1);
  EXPECT_THAT(LinksOf("ann"), ElementsAre("tarvo-notes -> " + S("notes"), "tarvo-tools-fmt -> " + S("tools/fmt")));
  EXPECT_THAT(LinksOf("bob"), ElementsAre("tarvo-notes -> " + S("notes"), "tarvo-private -> " + S("private"),
                                          "tarvo-tools-fmt -> " + S("tools/fmt")));
  EXPECT_EQ(LinkText(p_.AgentDir("ann") + "/.claude/skills"), "../.agents/skills");
  AssignmentState state = LoadAssignments(p_.path()).value();
  // The Skill without front matter gets no entry: a missing entry is added for usable Skills
  // alone.
  EXPECT_THAT(state.skills,
              UnorderedElementsAre(std::pair{std::string("tarvo-notes"), Assignment{true, {}, {}}},
                                   std::pair{std::string("tarvo-private"), Assignment{false, {"bob"}, {}}},
                                   std::pair{std::string("tarvo-tools-fmt"), Assignment{true, {}, {}}}));

  // Nothing changed: nothing done, nothing announced.
  Result again = Reconcile();
  EXPECT_FALSE(again.Changed());
  EXPECT_THAT(again.foreign, IsEmpty());
  EXPECT_EQ(notices_, 1);

  // A broken Skill loses its links and keeps its entry; healthy again, they come back.
  p_.Skill("notes", "---\nno description\n---\n");
  Result broke = Reconcile();
  // Both Agents had the link through the global entry, so breaking the one Skill removes two
  // links.
  EXPECT_THAT(broke.removed, UnorderedElementsAre(p_.Link("ann", "tarvo-notes"), p_.Link("bob", "tarvo-notes")));
  EXPECT_EQ(LoadAssignments(p_.path()).value().skills.count("tarvo-notes"), 1u);
  p_.Skill("notes");
  EXPECT_EQ(Reconcile().created.size(), 2u);

  // A renamed Skill: the old link goes as stale, the new one comes, the old entry is dropped.
  std::filesystem::rename(S("notes"), S("notebook"));
  Result renamed = Reconcile();
  // The folder name gives the id, so notebook counts as a new Skill with a global entry: two old
  // links go and two new ones come, rather than two being replaced.
  EXPECT_EQ(renamed.removed.size(), 2u);
  EXPECT_EQ(renamed.created.size(), 2u);
  EXPECT_EQ(LoadAssignments(p_.path()).value().skills.count("tarvo-notes"), 0u);
}

// Each entry shows one cleaning rule: lists beside a global grant, an untrimmed and repeated id,
// an unknown Agent, an unknown group, no grant at all, a looping group and a Skill that is not in
// the library.
TEST_F(LinksTest, CleansTheAssignmentFile) {
  p_.Group("team");
  p_.Group("sub", "team");
  p_.Group("loop-a", "loop-b");
  p_.Group("loop-b", "loop-a");
  p_.Agent("ann", "sub");
  p_.Agent("bob");
  // With no usable group chain, cid gets no link from the grant to loop-a, although he is in that
  // very group.
  p_.Agent("cid", "loop-a");  // an unusable chain: global and direct grants only
  for (const char* s : {"g", "direct", "group", "nobody", "chain"}) p_.Skill(s);
  p_.Write("state/skill-assignments.json", R"({"formatVersion":2,"skills":{
    "tarvo-g":{"global":true,"agentIds":["bob"]},
    "tarvo-direct":{"global":false,"agentIds":[" bob","gone","bob"]},
    "tarvo-group":{"global":false,"agentGroupIds":["team","vanished"]},
    "tarvo-nobody":{"global":false},
    "tarvo-chain":{"global":false,"agentGroupIds":["loop-a"]},
    "tarvo-deleted":{"global":true}}})");
  Reconcile();
  AssignmentState state = LoadAssignments(p_.path()).value();
  // The version read from the file is written back with the cleaned entries; saving does not reset
  // it to 1.
  EXPECT_EQ(state.format_version, 2);
  EXPECT_EQ(state.skills.at("tarvo-g"), (Assignment{true, {}, {}}));
  EXPECT_EQ(state.skills.at("tarvo-direct"), (Assignment{false, {"bob"}, {}}));
  EXPECT_EQ(state.skills.at("tarvo-group"), (Assignment{false, {}, {"team"}}));
  EXPECT_EQ(state.skills.at("tarvo-nobody"), (Assignment{false, {}, {}}));
  EXPECT_EQ(state.skills.at("tarvo-chain"), (Assignment{false, {}, {"loop-a"}}));  // a broken group stays
  EXPECT_EQ(state.skills.count("tarvo-deleted"), 0u);
  // ann is in sub, whose parent is team, so a grant to team reaches her through her group's
  // ancestry.
  EXPECT_THAT(LinksOf("ann"), ElementsAre("tarvo-g -> " + S("g"), "tarvo-group -> " + S("group")));
  EXPECT_THAT(LinksOf("bob"), ElementsAre("tarvo-direct -> " + S("direct"), "tarvo-g -> " + S("g")));
  EXPECT_THAT(LinksOf("cid"), ElementsAre("tarvo-g -> " + S("g")));
}

// Puts one entry of each kind into a single folder. A link counts as the program's when its name
// has the Skill prefix and its text leads into the Skills folder; the rest must survive untouched.
TEST_F(LinksTest, LeavesForeignEntriesAlone) {
  p_.Agent("ann");
  p_.Skill("a");
  p_.Skill("b");
  p_.Skill("c");
  p_.Skill("d");
  // An entry that grants nobody is needed here: without one, Skill d would get a global entry and
  // its link would be kept.
  p_.Write("state/skill-assignments.json", R"({"formatVersion":1,"skills":{"tarvo-d":{"global":false}}})");
  std::string t = p_.AgentDir("ann") + "/.agents/skills";
  base::testing::TempDir outside;
  std::filesystem::create_directories(t + "/tarvo-a");                          // a real folder
  // The link would resolve to the right Skill, but its text is relative. Ownership is judged by
  // the text, so it is reported as foreign and b gets no link of its own.
  ASSERT_EQ(::symlink("../../../skills/b", (t + "/tarvo-b").c_str()), 0);       // relative
  ASSERT_EQ(::symlink(outside.path().c_str(), (t + "/tarvo-x").c_str()), 0);    // out of S
  ASSERT_EQ(::symlink(S("b").c_str(), (t + "/tarvo-c").c_str()), 0);            // another Skill's folder
  ASSERT_EQ(::symlink(S("d").c_str(), (t + "/tarvo-d").c_str()), 0);            // no longer assigned
  ASSERT_EQ(::symlink("/nowhere", (t + "/mine").c_str()), 0);                   // not a Skill name
  std::filesystem::create_directories(p_.AgentDir("ann") + "/.claude/skills");  // a real .claude/skills

  Result r = Reconcile();
  EXPECT_THAT(r.replaced, ElementsAre(t + "/tarvo-c"));
  EXPECT_THAT(r.removed, ElementsAre(t + "/tarvo-d"));
  // a and b are wanted but their names are taken by foreign entries, so no link is attempted for
  // them; c was replaced and d is not assigned.
  EXPECT_THAT(r.created, IsEmpty());
  EXPECT_THAT(r.foreign, ElementsAre(ForeignEntry{t + "/tarvo-a", "dir", "", "agents"},
                                     ForeignEntry{t + "/tarvo-b", "symlink", "../../../skills/b", "agents"},
                                     ForeignEntry{t + "/tarvo-x", "symlink", outside.path(), "agents"},
                                     ForeignEntry{p_.AgentDir("ann") + "/.claude/skills", "dir", "", "claude"}));
  EXPECT_TRUE(r.claude_target_blocked);
  EXPECT_EQ(LinkText(t + "/tarvo-c"), S("c"));
  EXPECT_EQ(LinkText(t + "/mine"), "/nowhere");
  EXPECT_TRUE(std::filesystem::is_directory(t + "/tarvo-a"));

  std::vector<ForeignEntry> scan = m_->ScanForeign().value();
  // The same four entries that the reconcile reported, with the Agent's id in the last field in
  // place of "agents" or "claude". "mine" lacks the prefix and is left out of both lists.
  ASSERT_EQ(scan.size(), 4u);
  EXPECT_EQ(scan[0], (ForeignEntry{t + "/tarvo-a", "dir", "", "ann"}));
  EXPECT_EQ(scan[3], (ForeignEntry{p_.AgentDir("ann") + "/.claude/skills", "dir", "", "ann"}));

  // Foreign entries alone announce nothing; once the folder is gone the link comes.
  int before = notices_;
  Reconcile();
  EXPECT_EQ(notices_, before);
  std::filesystem::remove_all(t + "/tarvo-a");
  // tarvo-b is still blocked by the relative link, so the freed name is the single one created.
  EXPECT_THAT(Reconcile().created, ElementsAre(t + "/tarvo-a"));
}

TEST_F(LinksTest, NeverWritesThroughLinkedAgentFolders) {
  // Unattended CLIs write these folders: a linked .claude or .agents must not carry the
  // program's links into the folder it points to (here: stand-ins of the user's own).
  p_.Agent("ann");
  p_.Agent("bob");
  p_.Agent("cid");
  p_.Skill("a");
  base::testing::TempDir user_claude, user_agents, user_agents_skills;
  ASSERT_EQ(::symlink(user_claude.path().c_str(), (p_.AgentDir("ann") + "/.claude").c_str()), 0);
  ASSERT_EQ(::symlink(user_agents.path().c_str(), (p_.AgentDir("bob") + "/.agents").c_str()), 0);
  // Here .agents is a real folder and the link sits one level lower, which exercises the second
  // folder check of the reconcile.
  std::filesystem::create_directories(p_.AgentDir("cid") + "/.agents");
  ASSERT_EQ(::symlink(user_agents_skills.path().c_str(), (p_.AgentDir("cid") + "/.agents/skills").c_str()), 0);

  Result r = Reconcile();
  EXPECT_THAT(r.foreign,
              ElementsAre(ForeignEntry{p_.AgentDir("ann") + "/.claude", "symlink", user_claude.path(), "claude"},
                          ForeignEntry{p_.AgentDir("bob") + "/.agents", "symlink", user_agents.path(), "agents"},
                          ForeignEntry{p_.AgentDir("cid") + "/.agents/skills", "symlink", user_agents_skills.path(),
                                       "agents"}));
  EXPECT_TRUE(r.claude_target_blocked);
  EXPECT_TRUE(std::filesystem::is_empty(user_claude.path()));
  EXPECT_TRUE(std::filesystem::is_empty(user_agents.path()));
  EXPECT_TRUE(std::filesystem::is_empty(user_agents_skills.path()));
  EXPECT_TRUE(IsLink(p_.Link("ann", "tarvo-a")));  // the real folders still get their links
  // The .agents and .claude halves are judged apart: bob's linked .agents does not stop his
  // .claude/skills link from being made.
  EXPECT_EQ(LinkText(p_.AgentDir("bob") + "/.claude/skills"), "../.agents/skills");
  std::vector<ForeignEntry> scan = m_->ScanForeign().value();
  ASSERT_EQ(scan.size(), 3u);
  EXPECT_EQ(scan[0].path, p_.AgentDir("ann") + "/.claude");
  EXPECT_EQ(scan[0].target_dir, "ann");
}

// A plain file is reported with the kind "dir", which stands for whatever is not a link. The
// blocked .claude does not hold back the links under .agents.
TEST_F(LinksTest, AFileWhereAFolderBelongsIsForeign) {
  p_.Agent("ann");
  p_.Skill("a");
  WriteFileOrDie(p_.AgentDir("ann") + "/.claude", "a file");
  Result r = Reconcile();
  EXPECT_THAT(r.foreign, ElementsAre(ForeignEntry{p_.AgentDir("ann") + "/.claude", "dir", "", "claude"}));
  EXPECT_TRUE(IsLink(p_.Link("ann", "tarvo-a")));
  EXPECT_EQ(p_.Read("agents/ann/.claude"), "a file");
}

TEST(ReconcileErrors, RegistryAndErrorShape) {
  testing::ProfileFixture p;
  // A missing registry does not stop the Manager from being made; the error comes with the first
  // reconcile.
  std::unique_ptr<Manager> none = Manager::NewProfileManager(nullptr, p.scope()).value();
  EXPECT_THAT(none->Reconcile(base::Context::Background()), ErrorText("skills: Agent registry not configured"));

  base::Error err = NewReconcileAfterMutationError("create", "tarvo-a", base::Errorf("skills: symlink x: boom"));
  // The wrapper keeps the cause's message as it is. The operation is read from the typed error,
  // and ErrorIs below still finds the cause inside it.
  EXPECT_EQ(err.Message(), "skills: symlink x: boom");
  ASSERT_NE(base::As<ReconcileAfterMutationError>(err), nullptr);
  EXPECT_EQ(base::As<ReconcileAfterMutationError>(err)->operation(), "create");
  base::Error gone = NewReconcileAfterMutationError("delete", "tarvo-a", base::Error(kErrUnknownSkillID));
  EXPECT_THAT(gone, ErrorIs(&kErrUnknownSkillID));
}

// The two variables lead the legacy folders to temporary ones, so the migration does not touch the
// real folders of whoever runs the test. The TempDir fields must stay above the ScopedEnv fields,
// whose initializers read their paths.
class MigrationTest : public LinksTest {
 protected:
  MigrationTest() : LinksTest(true) {}
  base::testing::TempDir claude_, agents_;
  base::testing::ScopedEnv claude_env_{"TARNWICK_CLAUDE_SKILLS_DIR", claude_.path().c_str()};
  base::testing::ScopedEnv agents_env_{"TARNWICK_AGENTS_SKILLS_DIR", agents_.path().c_str()};
};

// Of the five legacy entries, the two prefixed links into this profile go. The link to another
// profile, the unprefixed link and the real folder each fail one of the ownership checks and stay.
TEST_F(MigrationTest, RemovesOnlyLegacyLinksIntoThisProfile) {
  p_.Agent("ann");
  p_.Skill("a");
  base::testing::TempDir other_profile;
  ASSERT_EQ(::symlink(S("a").c_str(), (claude_.path() + "/tarvo-a").c_str()), 0);
  ASSERT_EQ(::symlink(S("a").c_str(), (agents_.path() + "/tarvo-a").c_str()), 0);
  ASSERT_EQ(::symlink(other_profile.path().c_str(), (claude_.path() + "/tarvo-other").c_str()), 0);
  ASSERT_EQ(::symlink(S("a").c_str(), (claude_.path() + "/mine").c_str()), 0);
  ASSERT_EQ(::mkdir((agents_.path() + "/tarvo-real").c_str(), 0755), 0);

  // Start migrates and reconciles before it returns, so the results can be checked at once; Stop
  // then ends the watch thread it started.
  ASSERT_THAT(m_->Start(base::Context::Background()), IsOk());
  m_->Stop();
  EXPECT_FALSE(Exists(claude_.path() + "/tarvo-a"));
  EXPECT_FALSE(Exists(agents_.path() + "/tarvo-a"));
  EXPECT_TRUE(IsLink(claude_.path() + "/tarvo-other"));
  EXPECT_TRUE(IsLink(claude_.path() + "/mine"));
  EXPECT_TRUE(Exists(agents_.path() + "/tarvo-real"));
  EXPECT_TRUE(IsLink(p_.Link("ann", "tarvo-a")));
  std::string marker = p_.path() + "/state/agent-local-skills-migration.json";
  EXPECT_EQ(base::testing::ReadFileOrDie(marker), "{\"complete\":true}\n");
  struct stat st {};
  ASSERT_EQ(::stat(marker.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Done once: a new legacy link stays.
  ASSERT_EQ(::symlink(S("a").c_str(), (claude_.path() + "/tarvo-a").c_str()), 0);
  // The marker is found on this start, so the cleanup is skipped, although the reconcile itself
  // still runs.
  ASSERT_THAT(m_->Start(base::Context::Background()), IsOk());
  m_->Stop();
  EXPECT_TRUE(IsLink(claude_.path() + "/tarvo-a"));
}

TEST_F(MigrationTest, WaitsWhileAClaudeFolderIsNotTheProgramsAndRerunsHarmlessly) {
  p_.Agent("ann");
  p_.Skill("a");
  ASSERT_EQ(::symlink(S("a").c_str(), (claude_.path() + "/tarvo-a").c_str()), 0);
  // A real folder here makes the reconcile report claude_target_blocked, and the migration then
  // leaves both the legacy links and the marker for a later start. Start still succeeds.
  std::filesystem::create_directories(p_.AgentDir("ann") + "/.claude/skills");
  ASSERT_THAT(m_->Start(base::Context::Background()), IsOk());
  m_->Stop();
  EXPECT_TRUE(IsLink(claude_.path() + "/tarvo-a"));
  EXPECT_FALSE(Exists(p_.path() + "/state/agent-local-skills-migration.json"));

  // A kill between the marker's .tmp and its rename leaves the .tmp: the next start runs the
  // migration again and finishes it.
  std::filesystem::remove_all(p_.AgentDir("ann") + "/.claude/skills");
  // The leftover holds half a marker under the .tmp name. It does not count as done, since the
  // check looks for the final name; the next write truncates it and renames it away.
  p_.Write("state/agent-local-skills-migration.json.tmp", "{\"compl");
  ASSERT_THAT(m_->Start(base::Context::Background()), IsOk());
  m_->Stop();
  EXPECT_FALSE(Exists(claude_.path() + "/tarvo-a"));
  EXPECT_EQ(p_.Read("state/agent-local-skills-migration.json"), "{\"complete\":true}\n");
  EXPECT_FALSE(Exists(p_.path() + "/state/agent-local-skills-migration.json.tmp"));
}

// The fixture's profile is not root backed, so the legacy link stays although it points into this
// very profile, and no marker is written.
TEST_F(LinksTest, OtherProfilesDoNotMigrate) {
  base::testing::TempDir claude;
  base::testing::ScopedEnv env("TARNWICK_CLAUDE_SKILLS_DIR", claude.path().c_str());
  base::testing::TempDir agents_dir;
  base::testing::ScopedEnv env2("TARNWICK_AGENTS_SKILLS_DIR", agents_dir.path().c_str());
  p_.Skill("a");
  ASSERT_EQ(::symlink(S("a").c_str(), (claude.path() + "/tarvo-a").c_str()), 0);
  ASSERT_THAT(m_->Start(base::Context::Background()), IsOk());
  m_->Stop();
  EXPECT_TRUE(IsLink(claude.path() + "/tarvo-a"));
  EXPECT_FALSE(Exists(p_.path() + "/state/agent-local-skills-migration.json"));
}

}  // namespace
}  // namespace domain::skills
