// Skills in Profile packages over a fixture Profile: capture and its refusals, the description
// of a packaged SKILL.md, the install of pulled definitions into a stage with its refusals,
// and the Skill state an update reads and encodes.
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/testing/matchers.h"
#include "domain/skills/distribution.h"
#include "domain/skills/order.h"
#include "domain/skills/test_support.h"

namespace domain::skills {
namespace {

namespace package = profiles::package;
namespace grouptree = platform::grouptree;
using base::testing::ErrorText;
using base::testing::IsOk;
using ::testing::ElementsAre;

// Hands out the same Manager whatever Profile id is asked for, so the id "work" in these tests
// selects nothing.
class OneProfile final : public ProfileManagerResolver {
 public:
  explicit OneProfile(std::shared_ptr<Manager> m) : m_(std::move(m)) {}
  base::Result<std::shared_ptr<Manager>> ResolveSkills(const std::string&) override { return m_; }

 private:
  std::shared_ptr<Manager> m_;
};

class PackagesTest : public ::testing::Test {
 protected:
  // Builds one Skill in a Group, one outside, and one Group without Skills, with names,
  // assignments and an order that the tests below rely on.
  void SetUp() override {
    p_.Agent("main");
    p_.Agent("scout", "team");
    p_.Group("team");
    p_.Skill("tools/fmt");
    p_.Write("skills/tools/fmt/run.sh", "#!/bin/sh\n");
    ::chmod((p_.Skills() + "/tools/fmt/run.sh").c_str(), 0755);
    // Planted so that the capture has something to leave out.
    p_.Write("skills/tools/fmt/.DS_Store", "finder");
    p_.Skill("solo");
    // A folder without a SKILL.md inside it or below it is an empty Group.
    std::filesystem::create_directories(p_.Skills() + "/spare");
    ASSERT_THAT(SaveGroupNames(p_.path(), {{"tools", "Tool Kit"}, {"spare", "Spare"}}), IsOk());
    // " scout" and "scout" are the same Agent once normalised, so the stored form and the captured
    // form differ on purpose.
    ASSERT_THAT(SaveAssignments(p_.path(), 2,
                                {{"tarvo-tools-fmt", {true}}, {"tarvo-solo", {false, {" scout", "scout"}, {"team"}}}}),
                IsOk());
    // The Skill reference stands before the Group to show that capture and install keep only the
    // Group.
    ASSERT_THAT(grouptree::WriteOrder(OrderPath(p_.path()), {{"skill", "tarvo-solo"}, {"group", "tools"}}), IsOk());
  }
  testing::ProfileFixture p_;
  // Members are built in the order they are declared and each needs the one before: the Manager
  // takes the fixture's registry, the resolver the Manager, the Distribution the resolver. This
  // happens before SetUp, so the Manager exists before the files do.
  std::shared_ptr<Manager> m_ = Manager::NewProfileManager(p_.registry(), p_.scope()).value();
  OneProfile resolver_{m_};
  Distribution d_{&resolver_};
};

// Captures the intact fixture first, then damages it step by step and expects the exact refusal
// each time.
TEST_F(PackagesTest, CaptureTakesEveryPortableSkillAndRefusesTheRest) {
  package::SkillDefinitions defs = MUST(d_.CaptureProfileDefinition("work", {"main", "scout"}));
  ASSERT_EQ(defs.skills.size(), 2u);
  EXPECT_EQ(defs.skills[0].id, "tarvo-solo");
  EXPECT_EQ(defs.skills[0].root, "skills/solo");
  EXPECT_EQ(defs.skills[0].agent_ids, std::vector<std::string>{"scout"});  // normalised
  EXPECT_EQ(defs.skills[0].agent_group_ids, std::vector<std::string>{"team"});
  EXPECT_EQ(defs.skills[1].id, "tarvo-tools-fmt");
  EXPECT_TRUE(defs.skills[1].global);
  std::vector<std::string> files;
  // The mode is printed in decimal, so the 420 expected below is 0644 and 493 is 0755.
  for (const package::DefinitionFile& f : defs.skills[1].files) files.push_back(f.path + " " + std::to_string(f.mode));
  EXPECT_THAT(files, ElementsAre("skills/tools/fmt/SKILL.md 420", "skills/tools/fmt/run.sh 493"));  // no .DS_Store
  EXPECT_EQ(defs.group_names, (std::map<std::string, std::string>{{"tools", "Tool Kit"}}));
  // "spare" holds no Skill, so its name travels in this map and it is missing from the order
  // checked next.
  EXPECT_EQ(defs.empty_group_names, (std::map<std::string, std::string>{{"spare", "Spare"}}));
  EXPECT_THAT(defs.group_order, ElementsAre("tools"));

  // `damage` changes the Profile on disk, `agents` is the list of packaged Agents, and `text` is
  // the whole error expected.
  struct Case {
    std::string name;
    std::function<void()> damage;
    std::vector<std::string> agents;
    std::string text;
  };
  std::string S = p_.Skills();
  // The cases share one Profile and their order matters. The folders "linked" and "bad" are
  // removed after each case, but the stale assignments stay, and the moved library has to come
  // last.
  for (const Case& c : std::vector<Case>{
           {"an Agent outside the package",
            [] {},
            {"main"},
            "skills: Skill \"tarvo-solo\" names unknown Agent \"scout\""},
           {"a linked SKILL.md",
            [&] {
              p_.Write("elsewhere.md", testing::SkillMD("x"));
              std::filesystem::create_directories(S + "/linked");
              std::filesystem::create_symlink(p_.path() + "/elsewhere.md", S + "/linked/SKILL.md");
            },
            {"main", "scout"},
            "skills: required file \"" + S + "/linked/SKILL.md\" is a symbolic link; replace it with a regular file"},
           {"a broken Skill",
            [&] { p_.Skill("bad", "no front matter\n"); },
            {"main", "scout"},
            "skills: Skill \"tarvo-bad\" cannot be published: SKILL.md has no frontmatter block"},
           {"a stale assignment entry",
            [&] {
              // Both Skills that remain valid pass, so the capture gets as far as the check after
              // its loop, where the entry without a Skill is found.
              ASSERT_THAT(SaveAssignments(p_.path(), 2, {{"tarvo-gone", {true}}, {"tarvo-solo", {true}}}), IsOk());
            },
            {"main", "scout"},
            "skills: assignment names unknown Skill \"tarvo-gone\""},
           {"a linked Skill library",
            [&] {
              // The stale entry from the case before is still stored, but the library itself is
              // checked before the assignments are loaded, so this error comes first.
              std::filesystem::rename(S, p_.path() + "/real-skills");
              std::filesystem::create_symlink(p_.path() + "/real-skills", S);
            },
            {"main", "scout"},
            "skills: \"" + S + "\" must be a directory, not a symbolic link or special file (found L---------)"},
       }) {
    c.damage();
    EXPECT_THAT(d_.CaptureProfileDefinition("work", c.agents), ErrorText(c.text)) << c.name;
    std::filesystem::remove_all(S + "/linked");
    std::filesystem::remove_all(S + "/bad");
  }
}

TEST_F(PackagesTest, InstallWritesTheStageAndLinksToTheFinalRoot) {
  package::SkillDefinitions defs = MUST(d_.CaptureProfileDefinition("work", {"main", "scout"}));
  // Files are sorted by path, so index 1 is run.sh.
  defs.skills[1].files[1].mode = 04755;  // only the permission bits are kept
  testing::ProfileFixture stage(false, "field");
  stage.Agent("main");
  stage.Agent("scout", "team");
  stage.Group("team");
  // This folder need not exist: the test reads the text of the links and does not follow them.
  const std::string final_root = "/profiles/field";
  ASSERT_THAT(d_.InstallProfileDefinition(base::Context::Background(), {stage.scope(), final_root, defs,
                                                                        package::InstalledAgents{{"main", "scout"}}}),
              IsOk());
  EXPECT_EQ(stage.Read("skills/tools/fmt/run.sh"), "#!/bin/sh\n");
  struct stat st {};
  ASSERT_EQ(::stat((stage.Skills() + "/tools/fmt/run.sh").c_str(), &st), 0);
  // The wider mask includes the special bits, so a set-user-id bit that had been kept would make
  // this fail.
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  AssignmentState state = MUST(LoadAssignments(stage.path()));
  // The install asks for version 1, but the assignment to the Group "team" makes it 2.
  EXPECT_EQ(state.format_version, 2);
  EXPECT_EQ(state.skills.at("tarvo-solo"), (Assignment{false, {"scout"}, {"team"}}));
  // The source order began with a Skill reference, which the package does not carry.
  EXPECT_EQ(LoadOrder(stage.path()), (std::vector<grouptree::Ref>{{"group", "tools"}}));
  EXPECT_EQ(LoadGroupNames(stage.path()).names, (GroupNames{{"spare", "Spare"}, {"tools", "Tool Kit"}}));
  EXPECT_EQ(testing::LinkText(stage.Link("scout", "tarvo-solo")), final_root + "/skills/solo");
  EXPECT_EQ(testing::LinkText(stage.Link("main", "tarvo-tools-fmt")), final_root + "/skills/tools/fmt");
  // tarvo-solo is assigned to scout and to team, and main is neither, so it gets no link.
  EXPECT_FALSE(testing::Exists(stage.Link("main", "tarvo-solo")));

  // `damage` alters the install request, not the disk.
  struct Case {
    std::string name;
    std::function<void(profiles::SkillDefinitionInstall&)> damage;
    std::string text;
  };
  for (const Case& c : std::vector<Case>{
           {"a relative final root", [](auto& in) { in.final_root = "profiles/x"; },
            "skills: pulled Profile roots must be absolute"},
           {"a path beside its root",
            [](auto& in) {
              // "skills/sol" is a prefix of "skills/sol2/x" as plain text, so this is refused only
              // because the root is compared with its trailing slash.
              in.definitions.skills[0].root = "skills/sol";
              in.definitions.skills[0].files[0].path = "skills/sol2/x";
            },
            "skills: pulled Skill \"tarvo-solo\" contains path outside its root"},
           {"a repeated Skill", [](auto& in) { in.definitions.skills[1].id = "tarvo-solo"; },
            "skills: duplicate pulled Skill \"tarvo-solo\""},
       }) {
    // A new stage for each case, since an install refused partway may already have written some
    // files.
    testing::ProfileFixture fresh(false, "x");
    profiles::SkillDefinitionInstall in{fresh.scope(), final_root, defs, {}};
    c.damage(in);
    EXPECT_THAT(d_.InstallProfileDefinition(base::Context::Background(), in), ErrorText(c.text)) << c.name;
  }
}

// Reads the fixture's state, then encodes a separate, smaller state against the same Profile to
// see how the stored order is merged.
TEST_F(PackagesTest, UpdatesReadAndEncodeTheSkillState) {
  package::SkillState state = MUST(d_.ReadProfileSkillState(p_.scope()));
  EXPECT_EQ(state.skills, (std::map<std::string, std::string>{{"tarvo-solo", "skills/solo"},
                                                              {"tarvo-tools-fmt", "skills/tools/fmt"}}));
  EXPECT_EQ(state.format_version, 2);
  EXPECT_EQ(state.assignments.at("tarvo-solo").agent_ids, (std::vector<std::string>{" scout", "scout"}));  // as stored
  EXPECT_EQ(state.group_order, std::optional<std::vector<std::string>>(std::vector<std::string>{"tools"}));

  package::SkillState next;
  // The Agents are repeated and out of order to show the normalising, and no format version is
  // set, so the encoder starts from 1.
  next.assignments = {{"tarvo-a", {false, {"b", "a", "a"}, {}}}};
  next.group_order = std::vector<std::string>{"new"};
  std::vector<package::DefinitionFile> files = MUST(d_.EncodeProfileSkillState(next, p_.scope()));
  ASSERT_EQ(files.size(), 3u);
  EXPECT_EQ(files[0].path, "state/skill-assignments.json");
  EXPECT_EQ(files[0].content,
            "{\n  \"formatVersion\": 1,\n  \"skills\": {\n    \"tarvo-a\": {\n      \"global\": false,\n      "
            "\"agentIds\": [\n        \"a\",\n        \"b\"\n      ]\n    }\n  }\n}\n");
  // The names file is part of the result even when there are no names.
  EXPECT_EQ(files[1].content, "{\n  \"version\": 1,\n  \"names\": {}\n}\n");
  EXPECT_EQ(files[2].path, "state/skill-order.json");
  // The stored references follow the new Group: "tools" is not in the updated order, yet its place
  // is kept.
  EXPECT_EQ(MUST(grouptree::EncodeOrder({{"group", "new"}, {"skill", "tarvo-solo"}, {"group", "tools"}})),
            files[2].content);
  for (const auto& f : files) EXPECT_EQ(f.mode, 0600u) << f.path;
  // Without a Group order the third file is left out, and the Agent Group added next raises the
  // format version to 2.
  next.group_order.reset();
  next.assignments["tarvo-a"].agent_group_ids = {"team"};
  files = MUST(d_.EncodeProfileSkillState(next, p_.scope()));
  EXPECT_EQ(files.size(), 2u);  // no order written
  EXPECT_THAT(files[0].content, ::testing::HasSubstr("\"formatVersion\": 2"));

  EXPECT_EQ(MUST(d_.DescribeProfileSkill("---\ndescription: Reads PDFs\n---\n")), "Reads PDFs");
  // Text without a front matter block is classified as broken, and the reason for it ends up in
  // the error.
  EXPECT_THAT(d_.DescribeProfileSkill("plain text"),
              ErrorText("skills: unreadable packaged SKILL.md: SKILL.md has no frontmatter block"));
}

}  // namespace
}  // namespace domain::skills
