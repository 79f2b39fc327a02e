#pragma once
// Preload levels: how much of an Agent's memory a fresh provider session is given, as fixed
// token budgets per level.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace domain::agents::preload {

// A preload level as stored and sent: "none", "minimal", "light", "balanced", "rich", "max".
using PreloadLevel = std::string;
inline constexpr std::array<std::string_view, 6> kLevels = {"none", "minimal", "light", "balanced", "rich", "max"};
inline constexpr std::string_view kDefaultLevel = "balanced";

enum class MemoryMDMode { kFull, kCapped, kOmit };
std::string_view MemoryMDModeName(MemoryMDMode mode);  // "full", "capped", "omit"

// All counts in model tokens as tokencount::Count measures them.
struct PreloadPlan {
  int64_t conversation_budget = 0;
  int64_t signals_budget = 0;
  MemoryMDMode memory_md = MemoryMDMode::kFull;
  int64_t memory_md_cap = 0;
  int64_t notice_threshold = 0;
  int64_t max_tokens = 0;  // ceiling of the memory sections; 0: none
  friend bool operator==(const PreloadPlan&, const PreloadPlan&) = default;
};

// The level itself when it is one of the six (exact comparison), else "balanced".
PreloadLevel Normalize(std::string_view level);
// The plan of a level; any other value gives the balanced plan.
PreloadPlan Plan(std::string_view level);
bool LoadsNoMemory(const PreloadPlan& plan);
// With a window above 0, max_tokens = window / 2 - reserved (1 when that is not positive).
PreloadPlan WithinContextWindow(PreloadPlan plan, int64_t window, int64_t reserved);
// "None" .. "Max"; "Balanced" for any other level.
std::string_view LevelLabel(std::string_view level);
// "Recommended (" + label + ")".
std::string RecommendedPreloadLabel(std::string_view level);

}  // namespace domain::agents::preload
