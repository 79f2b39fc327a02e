/*
 * Runs the assignment steps against a temporary Profile: what loading refuses and with which text,
 * the exact bytes and mode that saving leaves behind, and how ids are checked and reduced. The
 * file tests write through the fixture or SaveAssignments and read the result back, so both
 * directions are held to the same format. The Covers test needs no files.
 */
#include "domain/skills/assignment.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/testing/matchers.h"
#include "domain/skills/test_support.h"

namespace domain::skills {
namespace {

using base::testing::ErrorIs;
using base::testing::ErrorText;
using base::testing::IsOk;
using ::testing::ElementsAre;

TEST(LoadAssignments, FileEdges) {
  testing::ProfileFixture p;
  // No file: format 1, no entries.
  AssignmentState none = LoadAssignments(p.path()).value();
  EXPECT_EQ(none.format_version, 1);
  EXPECT_TRUE(none.skills.empty());

  struct Case {
    std::string name, file, error;
  };
  std::vector<Case> cases = {
      {"empty file", "", "skills: decode assignments: unexpected end of JSON input"},
      {"trailing data", R"({"formatVersion":1,"skills":{}} {})",
       "skills: decode assignments: invalid character '{' after top-level value"},
      {"format 3", R"({"formatVersion":3,"skills":{}})", "skills: unsupported assignment state"},
      {"no skills", R"({"formatVersion":1})", "skills: unsupported assignment state"},
      {"null skills", R"({"formatVersion":1,"skills":null})", "skills: unsupported assignment state"},
      {"null entry", R"({"formatVersion":1,"skills":{"tarvo-a":null}})",
       "skills: assignment for \"tarvo-a\" is null or incomplete"},
      {"no global", R"({"formatVersion":1,"skills":{"tarvo-a":{"agentIds":["x"]}}})",
       "skills: assignment for \"tarvo-a\" is null or incomplete"},
      {"group grant in format 1", R"({"formatVersion":1,"skills":{"tarvo-a":{"global":false,"agentGroupIds":["g"]}}})",
       "skills: live Group assignments require format 2"},
  };
  // Each case overwrites the same file, so the cases do not depend on their order.
  for (const Case& c : cases) {
    p.Write("state/skill-assignments.json", c.file);
    EXPECT_THAT(LoadAssignments(p.path()), ErrorText(c.error)) << c.name;
  }

  // Keys match regardless of case; entries come back as stored.
  p.Write(
      "state/skill-assignments.json",
      R"({"FORMATVERSION":2,"Skills":{"tarvo-a":{"Global":false,"AGENTIDS":[" b ","a","a"],"agentgroupids":["g"]}}})");
  AssignmentState got = LoadAssignments(p.path()).value();
  EXPECT_EQ(got.format_version, 2);
  // The spaces and the repeated "a" survive, which shows that loading does not normalise.
  EXPECT_EQ(got.skills.at("tarvo-a"), (Assignment{false, {" b ", "a", "a"}, {"g"}}));
}

TEST(SaveAssignments, WritesTheFileWholeAndRaisesTheFormatForGroups) {
  testing::ProfileFixture p;
  // tarvo-b is passed first but written second, because the map sorts by id. Empty lists are left
  // out of the file, while "global" is written even when false.
  ASSERT_THAT(SaveAssignments(p.path(), 1, {{"tarvo-b", {true, {}, {}}}, {"tarvo-a", {false, {"x"}, {}}}}), IsOk());
  EXPECT_EQ(p.Read("state/skill-assignments.json"),
            "{\n  \"formatVersion\": 1,\n  \"skills\": {\n    \"tarvo-a\": {\n      \"global\": false,\n"
            "      \"agentIds\": [\n        \"x\"\n      ]\n    },\n    \"tarvo-b\": {\n      \"global\": true\n"
            "    }\n  }\n}\n");
  struct stat st {};
  ASSERT_EQ(::stat((p.path() + "/state/skill-assignments.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Asks for format 1 with a Group grant; the file must say 2, or the next load would refuse it.
  ASSERT_THAT(SaveAssignments(p.path(), 1, {{"tarvo-a", {false, {}, {"g"}}}}), IsOk());
  EXPECT_EQ(LoadAssignments(p.path()).value().format_version, 2);
  // Never lowered.
  ASSERT_THAT(SaveAssignments(p.path(), 2, {}), IsOk());
  EXPECT_EQ(LoadAssignments(p.path()).value().format_version, 2);
  // Two entries, so that the removal can be seen to take one and leave the other.
  ASSERT_THAT(SaveAssignments(p.path(), 2, {{"tarvo-a", {true, {}, {}}}, {"tarvo-b", {true, {}, {}}}}), IsOk());
  ASSERT_THAT(RemoveAssignment(p.path(), "tarvo-a"), IsOk());
  EXPECT_EQ(LoadAssignments(p.path()).value().skills.size(), 1u);
}

TEST(PrepareAssignment, ChecksAgentsAndGroups) {
  testing::ProfileFixture p;
  p.Group("team");
  p.Group("sub", "team");
  // The two Groups name each other as parent, which makes both of them broken.
  p.Group("loop-a", "loop-b");
  p.Group("loop-b", "loop-a");
  // ann sits in sub, which sits in team, while bob is in no Group; the covering checks below rest
  // on this.
  p.Agent("ann", "sub");
  p.Agent("bob");
  // Not valid JSON, so the id "broken" has a folder but must not count as a known Agent.
  p.Write("agents/broken/agent.json", "{");
  agents::Membership m = agents::ReadMembership(p.registry().get(), p.scope()).value();

  // Neither id exists, yet a global choice succeeds, because the lists are dropped before any
  // check.
  EXPECT_EQ(PrepareAssignment(m, true, {"nobody"}, {"nothing"}).value(), (Assignment{true, {}, {}}));
  EXPECT_EQ(PrepareAssignment(m, false, {" bob ", "bob", "", "ann"}, {}).value(),
            (Assignment{false, {"ann", "bob"}, {}}));
  // An Agent the listed Group covers (here through its child group) is dropped.
  EXPECT_EQ(PrepareAssignment(m, false, {"ann", "bob"}, {"team"}).value(), (Assignment{false, {"bob"}, {"team"}}));
  // Three ways to be refused: the built-in assistant, an Agent whose file cannot be decoded, and
  // an id without any Agent.
  for (std::string id : {"assistant", "broken", "ghost"}) {
    base::Result<Assignment> r = PrepareAssignment(m, false, {id}, {"nothing"});
    EXPECT_THAT(r, ErrorIs(&kErrUnknownUserAgent)) << id;  // Agents are checked before groups
    EXPECT_THAT(r, ErrorText("skills: assignment names unknown user Agent: " + id));
  }
  EXPECT_THAT(PrepareAssignment(m, false, {}, {"loop-a"}),
              ErrorText("skills: assignment names unknown or broken Agent Group: loop-a"));
  EXPECT_THAT(PrepareAssignment(m, false, {}, {"nothing"}), ErrorIs(&kErrUnknownAgentGroup));
}

TEST(Covers, GlobalDirectAndGroupGrants) {
  EXPECT_TRUE(Covers({true, {}, {}}, "a", {}));
  EXPECT_TRUE(Covers({false, {"a"}, {}}, "a", {}));
  // The ancestry lists the Agent's own Group and those above it, so a grant to team reaches an
  // Agent in sub.
  EXPECT_TRUE(Covers({false, {}, {"team"}}, "a", {"sub", "team"}));
  EXPECT_FALSE(Covers({false, {}, {"team"}}, "a", {}));
  // Being in a Group gives nothing by itself; the assignment has to name it.
  EXPECT_FALSE(Covers({false, {}, {}}, "a", {"team"}));
}

}  // namespace
}  // namespace domain::skills
