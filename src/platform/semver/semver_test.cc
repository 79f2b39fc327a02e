/*
 * Checks the version functions against fixed tables and single examples: which texts are accepted,
 * how accepted and rejected ones rank, and which class a pre-release gives. The tests share no
 * state, so their order does not matter.
 */
#include "platform/semver/semver.h"

#include <gtest/gtest.h>

namespace platform::semver {
namespace {

TEST(SemverTest, AcceptsOnlyTheFeedForms) {
  struct Case {
    const char* text;
    bool valid;
  };
  // Among the rejected texts, 1.2-beta and 1.2+meta have a suffix without a third number, and
  // 1.2.3-beta..1 has an empty identifier. The accepted 1.2.3-rc-1+build.5 shows that a hyphen may
  // stand inside an identifier.
  for (const Case& c : std::initializer_list<Case>{{"1", true},
                                                   {"1.2", true},
                                                   {"1.2.3", true},
                                                   {"v1.2.3", true},
                                                   {"0.0.0", true},
                                                   {"1.2.3-beta.2", true},
                                                   {"1.2.3-rc-1+build.5", true},
                                                   {"1.2.3+meta", true},
                                                   {"", false},
                                                   {"v", false},
                                                   {"01.2.3", false},
                                                   {"1.02.3", false},
                                                   {"1.2.03", false},
                                                   {"1.2-beta", false},
                                                   {"1-beta", false},
                                                   {"1.2+meta", false},
                                                   {"1.2.3-", false},
                                                   {"1.2.3-beta..1", false},
                                                   {"1.2.3-01", false},
                                                   {"1.2.3+", false},
                                                   {"1.2.3.4", false},
                                                   {"1.2.3-be_ta", false},
                                                   {"V1.2.3", false},
                                                   {" 1.2.3", false}}) {
    EXPECT_EQ(Valid(c.text), c.valid) << c.text;
  }
}

TEST(SemverTest, OrdersByPrecedence) {
  // Each version ranks strictly below the next one.
  const char* ordered[] = {"not-a-version",
                           "1.0.0-alpha",
                           "1.0.0-alpha.1",
                           "1.0.0-alpha.beta",
                           "1.0.0-beta",
                           "1.0.0-beta.2",
                           "1.0.0-beta.11",
                           "1.0.0-rc.1",
                           "1.0.0",
                           "1.0.1",
                           "1.2",
                           "1.10.0",
                           "2"};
  // Only neighbours are compared, in both directions, so a new entry must go in at its exact rank.
  // The step from beta.2 to beta.11 fails if numeric identifiers are compared as text, and 1.2 to
  // 1.10.0 checks the same for the minor number.
  for (size_t i = 0; i + 1 < std::size(ordered); ++i) {
    EXPECT_EQ(Compare(ordered[i], ordered[i + 1]), -1) << ordered[i] << " < " << ordered[i + 1];
    EXPECT_EQ(Compare(ordered[i + 1], ordered[i]), 1) << ordered[i + 1] << " > " << ordered[i];
  }
  // Equal rank does not need equal text: a missing patch counts as 0.
  EXPECT_EQ(Compare("1.2", "1.2.0"), 0);
  EXPECT_EQ(Compare("1.2.0+a", "v1.2.0+b"), 0);
  EXPECT_EQ(Compare("x", ""), 0);
  EXPECT_EQ(Compare("", "0.0.1"), -1);
}

TEST(SemverTest, PrereleaseClassIsTheFirstPart) {
  EXPECT_EQ(PrereleaseClass("2.0.0-beta.3"), "beta");
  EXPECT_EQ(PrereleaseClass("2.0.0-alpha"), "alpha");
  EXPECT_EQ(PrereleaseClass("2.0.0"), "stable");
  // Text after the plus is build metadata, so beta here is no pre-release.
  EXPECT_EQ(PrereleaseClass("2.0.0+beta"), "stable");
  // A pre-release after two numbers makes the version invalid, which gives an empty string rather
  // than "stable".
  EXPECT_EQ(PrereleaseClass("2.0-beta"), "");
}

}  // namespace
}  // namespace platform::semver
