/*
 * Checks the diff text in two ways, both through UpdateUnifiedDiff. Fixed and generated pairs are
 * handed with their diff to ExpectPatchApplies, which leaves the choice among equally short diffs
 * open. A few small cases then pin the exact text of headers, ranges and blank lines.
 */
#include "domain/profiles/diff.h"
#include "domain/profiles/review.h"
#include "domain/profiles/review_test_support.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <random>

#include "base/testing/matchers.h"

namespace domain::profiles {
namespace {

using base::testing::IsOk;

using testing::ExpectPatchApplies;

TEST(UnifiedDiffTest, DiffsApplyWithPatch) {
  std::string many;
  for (int i = 0; i < 40; ++i) many += "line " + std::to_string(i) + "\n";
  std::string changed = many;
  changed.replace(changed.find("line 2\n"), 7, "line two\n");
  changed.replace(changed.find("line 30\n"), 8, "");
  changed += "tail\n";
  struct Case {
    std::string name, from, to;
  };
  std::vector<Case> cases = {
      {"one line changed", "a\nb\nc\n", "a\nB\nc\n"},
      {"far apart changes make two hunks", many, changed},
      {"new file", "", "first\nsecond\n"},
      {"emptied file", "first\nsecond\n", ""},
      {"final line feed removed", "a\nb\n", "a\nb"},
      {"final line feed added", "a\nb", "a\nb\n"},
      {"all different", "x\ny\nz\n", "1\n2\n"},
  };
  // The fixed seed repeats the same pairs on each run, so a failing "random" case can be
  // reproduced by its number.
  std::mt19937 rng(7);
  for (int r = 0; r < 30; ++r) {
    std::string a, b;
    for (int i = 0; i < 60; ++i) {
      // Only four different lines occur, so they repeat often and offer many ways to align the two
      // sides.
      std::string line = std::string(1, static_cast<char>('a' + rng() % 4)) + "\n";
      if (rng() % 3 != 0) a += line;
      if (rng() % 3 != 0) b += rng() % 5 == 0 ? "x" + line : line;
    }
    cases.push_back({"random " + std::to_string(r), a, b});
  }
  for (const Case& c : cases) {
    auto diff = UpdateUnifiedDiff({"Current version", true, c.from}, {"New version", true, c.to});
    ASSERT_THAT(diff.error(), IsOk()) << c.name;
    // A generated pair may turn out equal, and then the diff must be empty, without even a header.
    if (c.from == c.to) {
      EXPECT_EQ(*diff, "") << c.name;
      continue;
    }
    EXPECT_TRUE(diff->starts_with("--- Current version\n+++ New version\n@@ -")) << c.name << "\n" << *diff;
    ExpectPatchApplies(c.from, c.to, *diff, c.name);
  }
}

TEST(UnifiedDiffTest, HunksAndEmptyComparisons) {
  EXPECT_EQ(*UpdateUnifiedDiff({"Current version", false, ""}, {"New version", true, ""}), "");
  EXPECT_EQ(*UpdateUnifiedDiff({"A", true, "same\n"}, {"B", true, "same\n"}), "");
  // The final line feed counts as a third, blank line: two lines become three and the addition is
  // a bare "+".
  EXPECT_EQ(*UpdateUnifiedDiff({"A", true, "a\nb"}, {"B", true, "a\nb\n"}),
            "--- A\n+++ B\n@@ -1,2 +1,3 @@\n a\n b\n+\n");
  EXPECT_EQ(*UpdateUnifiedDiff({"A", true, "1\n2\n3\n4\n5\n6\n7\n8\n"}, {"B", true, "1\n2\n3\n4\nfive\n6\n7\n8\n"}),
            "--- A\n+++ B\n@@ -2,7 +2,7 @@\n 2\n 3\n 4\n-5\n+five\n 6\n 7\n 8\n");
}

}  // namespace
}  // namespace domain::profiles
