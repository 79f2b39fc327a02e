/*
 * Checks the level table by exact figures, and the total limit drawn from a context window. The
 * cases repeat the figures by hand, so a change to a plan must be made in both places. Near-miss
 * names are included to show that the lookup neither trims nor ignores case.
 */
#include "domain/agents/public/preload/levels.h"

#include <gtest/gtest.h>

namespace domain::agents::preload {
namespace {

TEST(LevelsTest, PlansByLevel) {
  struct Case {
    std::string level;
    PreloadPlan want;
    std::string label;
  };
  const Case kCases[] = {
      {"none", {0, 0, MemoryMDMode::kOmit, 0, 4000, 0}, "None"},
      {"minimal", {8000, 2000, MemoryMDMode::kCapped, 4000, 4000, 0}, "Minimal"},
      {"light", {16000, 4000, MemoryMDMode::kCapped, 8000, 8000, 0}, "Light"},
      {"balanced", {32000, 8000, MemoryMDMode::kFull, 0, 16000, 0}, "Balanced"},
      {"rich", {64000, 16000, MemoryMDMode::kFull, 0, 32000, 0}, "Rich"},
      {"max", {128000, 32000, MemoryMDMode::kFull, 0, 32000, 0}, "Max"},
      {"Balanced", {32000, 8000, MemoryMDMode::kFull, 0, 16000, 0}, "Balanced"},
      {" balanced", {32000, 8000, MemoryMDMode::kFull, 0, 16000, 0}, "Balanced"},
      {"", {32000, 8000, MemoryMDMode::kFull, 0, 16000, 0}, "Balanced"},
      {"huge", {32000, 8000, MemoryMDMode::kFull, 0, 16000, 0}, "Balanced"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.level);
    EXPECT_EQ(Plan(c.level), c.want);
    EXPECT_EQ(RecommendedPreloadLabel(c.level), "Recommended (" + c.label + ")");
    // Ties the predicate to "none" alone; names that fall back must load memory too.
    EXPECT_EQ(LoadsNoMemory(Plan(c.level)), c.level == "none");
  }
  EXPECT_EQ(Normalize("rich"), "rich");
  EXPECT_EQ(Normalize("RICH"), "balanced");
  // One token of conversation budget is enough to count as loading memory.
  EXPECT_FALSE(LoadsNoMemory({.conversation_budget = 1, .memory_md = MemoryMDMode::kOmit}));
}

TEST(LevelsTest, WithinContextWindow) {
  EXPECT_EQ(WithinContextWindow(Plan("max"), 200000, 12000).max_tokens, 88000);
  // 20000 / 2 - 15000 is -5000, which is raised to 1.
  EXPECT_EQ(WithinContextWindow(Plan("max"), 20000, 15000).max_tokens, 1);
  // A window of 0 leaves the plan unchanged, whatever the reserve.
  EXPECT_EQ(WithinContextWindow(Plan("max"), 0, 15000), Plan("max"));
}

}  // namespace
}  // namespace domain::agents::preload
