/*
 * Turns a preload level name into its plan of token budgets, its label and its canonical name. The
 * lookups go through RowOf, which falls back to the "balanced" row, so an unknown or empty name
 * never fails. WithinContextWindow then sets a plan's total limit from the model's window.
 */
#include "domain/agents/public/preload/levels.h"

namespace domain::agents::preload {
namespace {

struct Row {
  std::string_view level, label;
  PreloadPlan plan;
};

constexpr std::array<Row, 6> kTable = {{
    {"none", "None", {0, 0, MemoryMDMode::kOmit, 0, 4000, 0}},
    {"minimal", "Minimal", {8000, 2000, MemoryMDMode::kCapped, 4000, 4000, 0}},
    {"light", "Light", {16000, 4000, MemoryMDMode::kCapped, 8000, 8000, 0}},
    {"balanced", "Balanced", {32000, 8000, MemoryMDMode::kFull, 0, 16000, 0}},
    {"rich", "Rich", {64000, 16000, MemoryMDMode::kFull, 0, 32000, 0}},
    {"max", "Max", {128000, 32000, MemoryMDMode::kFull, 0, 32000, 0}},
}};

const Row& RowOf(std::string_view level) {
  for (const Row& r : kTable) {
    if (r.level == level) return r;
  }
  // Index 3 must stay the "balanced" row if the table is reordered or extended. Matching is exact,
  // so "RICH" lands here too.
  return kTable[3];
}

}  // namespace

std::string_view MemoryMDModeName(MemoryMDMode mode) {
  switch (mode) {
    case MemoryMDMode::kFull:
      return "full";
    case MemoryMDMode::kCapped:
      return "capped";
    case MemoryMDMode::kOmit:
      return "omit";
  }
  return "full";
}

PreloadLevel Normalize(std::string_view level) { return std::string(RowOf(level).level); }

PreloadPlan Plan(std::string_view level) { return RowOf(level).plan; }

bool LoadsNoMemory(const PreloadPlan& plan) {
  return plan.memory_md == MemoryMDMode::kOmit && plan.conversation_budget == 0 && plan.signals_budget == 0;
}

PreloadPlan WithinContextWindow(PreloadPlan plan, int64_t window, int64_t reserved) {
  if (window <= 0) return plan;
  // Half the window less the reserve: 200000 and 12000 give 88000.
  plan.max_tokens = window / 2 - reserved;
  // Zero would mean no limit, so a result of zero or less becomes 1: 20000 and 15000 give -5000,
  // then 1.
  if (plan.max_tokens <= 0) plan.max_tokens = 1;
  return plan;
}

std::string_view LevelLabel(std::string_view level) { return RowOf(level).label; }

std::string RecommendedPreloadLabel(std::string_view level) {
  return "Recommended (" + std::string(LevelLabel(level)) + ")";
}

}  // namespace domain::agents::preload
