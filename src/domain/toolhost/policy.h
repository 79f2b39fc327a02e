#pragma once
// The tool policy table: for every agent tool the behaviour class it advertises to the provider
// CLI. A tool without a row cannot be registered, so the table grows with every new tool.
// Constant; read without locks.

#include <optional>
#include <span>
#include <string_view>

namespace domain::toolhost {

struct ToolPolicy {
  bool read_only = false;    // does not change its environment
  bool destructive = false;  // may change or remove existing content, not only add
  bool idempotent = false;   // repeating the call with the same arguments has no further effect
  bool open_world = false;   // may interact with outside entities
};

struct ToolPolicyRow {
  std::string_view tool;
  ToolPolicy policy;
};

// The row of `tool` (exact name), or nullopt.
std::optional<ToolPolicy> LookupToolPolicy(std::string_view tool);
// Every row, in the table's order.
std::span<const ToolPolicyRow> ToolPolicyTable();

// Allowed values of the enumerated tool properties, shared by the providers that pass them.
namespace enums {
inline constexpr std::string_view kAgentFileNames[] = {"SOUL.md", "AGENTS.md", "MEMORY.md", "USER.md"};
inline constexpr std::string_view kAgentContexts[] = {"personal", "business"};
inline constexpr std::string_view kTaskRunStatuses[] = {"queued", "running",  "succeeded",
                                                        "failed", "canceled", "skipped"};
inline constexpr std::string_view kTaskRunOrigins[] = {"on-demand", "scheduled"};
inline constexpr std::string_view kPreloadLevels[] = {"none", "minimal", "light", "balanced", "rich", "max"};
inline constexpr std::string_view kOutputDestinationKinds[] = {"default", "folder"};
inline constexpr std::string_view kScheduleKinds[] = {"interval", "weekly", "monthly"};
inline constexpr std::string_view kIntervalUnits[] = {"minutes", "hours", "days"};
inline constexpr std::string_view kServiceAccess[] = {"local", "tailscale"};
}  // namespace enums

}  // namespace domain::toolhost
