/*
 * Checks the rules for Skill names, the IDs composed from them and the lookups that turn Skill
 * paths into groups. The rule tests walk tables of values and pin the exact error text, so any
 * change of wording shows up here. The group tests share one list of roots and one map of names.
 * Nothing is read from disk.
 */
#include "domain/skillidentity/public/skillidentity.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/testing/matchers.h"

namespace domain::skillidentity {
namespace {

using base::testing::ErrorIs;
using base::testing::ErrorText;
using base::testing::IsOk;

TEST(SkillIdentity, SegmentRulesWithTheirMessages) {
  struct Case {
    std::string value;
    std::string want;  // empty: accepted
  };
  const Case cases[] = {
      {"lint", ""},
      {"a-1-b", ""},
      {std::string(32, 'a'), ""},
      {"", "skills: invalid name: name is empty"},
      {std::string(33, 'a'), "skills: invalid name: name \"" + std::string(33, 'a') + "\" exceeds 32 chars"},
      {"tarvo-x", "skills: invalid name: name \"tarvo-x\" must not start with \"tarvo-\""},
      {"-x", "skills: invalid name: name \"-x\" has leading or trailing hyphen"},
      {"x-", "skills: invalid name: name \"x-\" has leading or trailing hyphen"},
      {"My", "skills: invalid name: name \"My\" has disallowed char 'M'"},
      {"a_b", "skills: invalid name: name \"a_b\" has disallowed char '_'"},
      {"it's", "skills: invalid name: name \"it's\" has disallowed char '\\''"},
      // The first byte of a multi-byte character shows as the Latin-1 letter of that code.
      {"caf\xc3\xa9", "skills: invalid name: name \"café\" has disallowed char 'Ã'"},
      {"a\x01", "skills: invalid name: name \"a\\x01\" has disallowed char '\\x01'"},
  };
  for (const Case& c : cases) {
    base::Error err = ValidateName(c.value);
    if (c.want.empty()) {
      EXPECT_THAT(err, IsOk()) << c.value;
    } else {
      EXPECT_THAT(err, ErrorText(c.want)) << c.value;
      EXPECT_THAT(err, ErrorIs(&kErrInvalidName));
    }
  }
  // Length is checked before the characters.
  std::string accented;
  for (int i = 0; i < 20; ++i) accented += "\xc3\xa9";  // 40 bytes
  // Twenty characters would fit into 32, but they take 40 bytes, so the limit counts bytes.
  EXPECT_THAT(ValidateName(accented), ErrorText("skills: invalid name: name \"" + accented + "\" exceeds 32 chars"));
  EXPECT_THAT(ValidateFolder(""), ErrorText("skills: invalid name: folder is empty"));
}

TEST(SkillIdentity, ComposedIDsAndTheirLength) {
  EXPECT_EQ(Compose("", "lint"), "tarvo-lint");
  EXPECT_EQ(Compose("tools", "lint"), "tarvo-tools-lint");
  // 6 for the prefix, 28, 1 for the hyphen and 29 make 64, the longest ID that passes.
  EXPECT_THAT(ValidateCombined(std::string(28, 'f'), std::string(29, 'n')), IsOk());  // exactly 64
  // 6 + 32 + 1 + 32 = 71: each part is valid alone, so only the combined check refuses this pair.
  std::string id = "tarvo-" + std::string(32, 'f') + "-" + std::string(32, 'n');
  EXPECT_THAT(ValidateCombined(std::string(32, 'f'), std::string(32, 'n')),
              ErrorText("skills: invalid name: combined \"" + id + "\" exceeds 64 chars (71)"));
  EXPECT_THAT(ValidateCombined(std::string(32, 'f'), std::string(32, 'n')), ErrorIs(&kErrInvalidName));
}

TEST(SkillIdentity, SkillGroupsOrderAndNames) {
  EXPECT_EQ(SkillGroupFolder("skills/lint"), "");
  EXPECT_EQ(SkillGroupFolder("skills/tools/lint"), "tools");
  // A path deeper than skills/GROUP/NAME gives no group, just like an ungrouped one.
  EXPECT_EQ(SkillGroupFolder("skills/a/b/c"), "");

  std::vector<std::string> roots = {"skills/a/x", "skills/b/y", "skills/c/z", "skills/loose"};
  // The given order leads: b is kept once, x is dropped because no root lies in such a group, and
  // the group left out, c, follows.
  EXPECT_EQ(NormalizedSkillGroupOrder({"b", "x", "b", "a"}, roots), (std::vector<std::string>{"b", "a", "c"}));
  EXPECT_EQ(NormalizedSkillGroupOrder({}, roots), (std::vector<std::string>{"a", "b", "c"}));
  // The order {"c"} is completed to c, a, b before positions are taken; a Skill without a group
  // has position -1.
  EXPECT_EQ(SkillGroupPosition("skills/c/z", {"c"}, roots), 0);
  EXPECT_EQ(SkillGroupPosition("skills/a/x", {"c"}, roots), 1);
  EXPECT_EQ(SkillGroupPosition("skills/loose", {"c"}, roots), -1);

  std::map<std::string, std::string> names = {{"tools", "Tool box"}, {"empty", ""}};
  EXPECT_EQ(SkillGroupName("skills/lint", names), "Ungrouped");
  EXPECT_EQ(SkillGroupName("skills/tools/lint", names), "Tool box");
  // An empty stored name counts as none, so the folder is shown, as for a folder the map lacks.
  EXPECT_EQ(SkillGroupName("skills/empty/lint", names), "empty");
  EXPECT_EQ(SkillGroupName("skills/other/lint", names), "other");
}

TEST(SkillIdentity, DisplayNames) {
  struct Case {
    std::string name;
    bool valid;
  };
  // Outer white space is refused even as the two-byte no-break space U+00A0, as are control
  // characters (tab, 0x7f, U+0085) and bytes that are not UTF-8. Inner spaces, accents and
  // four-byte characters pass.
  const Case cases[] = {
      {"Code review", true},
      {"Révision \xf0\x9f\x9a\x80", true},
      {"", false},
      {" lead", false},
      {"trail\xc2\xa0", false},
      {"tab\tinside", false},
      {"bad\xff", false},
      {"del\x7f", false},
      {"c1\xc2\x85x", false},
  };
  for (const Case& c : cases) EXPECT_EQ(ValidSkillDisplayName(c.name), c.valid) << c.name;
}

}  // namespace
}  // namespace domain::skillidentity
