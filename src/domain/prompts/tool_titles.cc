#include "domain/prompts/tool_titles.h"

#include <algorithm>
#include <array>
#include <utility>

namespace domain::prompts {
namespace {

constexpr std::string_view kOwnPrefix = "mcp__tarnwick__";

// Sorted by name, so a lookup is a binary search.
constexpr std::array<std::pair<std::string_view, std::string_view>, 59> kTitles = {{
    {"add_signal", "Add a Signal"},
    {"apply_profile_update_plan", "Apply a Profile update"},
    {"cancel_task_run", "Cancel a Task run"},
    {"copy_skill", "Copy a Skill"},
    {"create_agent", "Create an Agent"},
    {"create_agent_group", "Create an Agent Group"},
    {"create_service_group", "Create a Service Group"},
    {"create_skill", "Create a Skill"},
    {"create_skill_group", "Create a Skill Group"},
    {"create_task", "Create a Task"},
    {"create_task_group", "Create a Task Group"},
    {"delete_agent", "Delete an Agent"},
    {"delete_agent_group", "Delete an Agent Group"},
    {"delete_agent_impact", "Check what deleting an Agent removes"},
    {"delete_service_group", "Delete a Service Group"},
    {"delete_skill", "Delete a Skill"},
    {"delete_skill_group", "Delete a Skill Group"},
    {"delete_task", "Delete a Task"},
    {"delete_task_group", "Delete a Task Group"},
    {"delete_task_impact", "Check what deleting a Task removes"},
    {"find_skill_references", "Find where a Skill is used"},
    {"get_agent", "Read an Agent"},
    {"get_agent_directory", "Read the Agent directory"},
    {"get_profile", "Read a Profile"},
    {"get_profile_update_plan", "Plan a Profile update"},
    {"get_service", "Read a Service"},
    {"get_signal", "Read a Signal"},
    {"get_task", "Read a Task"},
    {"get_task_run", "Read a Task run"},
    {"get_task_run_debug", "Read a Task run's activity"},
    {"get_topic", "Read a help topic"},
    {"get_turn", "Read a Turn's activity"},
    {"list_agents", "List Agents"},
    {"list_profiles", "List Profiles"},
    {"list_services", "List Services"},
    {"list_skills", "List Skills"},
    {"list_task_runs", "List Task runs"},
    {"list_tasks", "List Tasks"},
    {"move_skill", "Move a Skill"},
    {"read_agent_file", "Read an Agent file"},
    {"reconcile_skills", "Reconcile Skills"},
    {"register_service", "Register a Service"},
    {"remove_service", "Remove a Service"},
    {"rename_service_group", "Rename a Service Group"},
    {"rename_skill", "Rename a Skill"},
    {"rename_skill_group", "Rename a Skill Group"},
    {"rename_task_group", "Rename a Task Group"},
    {"search_signals", "Search Signals"},
    {"set_service_access", "Change a Service's access"},
    {"set_skill_assignment", "Assign a Skill"},
    {"start_service", "Start a Service"},
    {"start_task_run", "Run a Task"},
    {"stop_service", "Stop a Service"},
    {"supersede_signal", "Replace a Signal"},
    {"update_agent", "Change an Agent"},
    {"update_agent_group", "Change an Agent Group"},
    {"update_service", "Change a Service"},
    {"update_task", "Change a Task"},
    {"write_agent_file", "Write an Agent file"},
}};

static_assert(std::is_sorted(kTitles.begin(), kTitles.end()), "kTitles must stay sorted by name");

// "read_page" as "Read page".
std::string Words(std::string_view name) {
  std::string out(name);
  std::replace(out.begin(), out.end(), '_', ' ');
  if (!out.empty() && out[0] >= 'a' && out[0] <= 'z') out[0] = static_cast<char>(out[0] - 'a' + 'A');
  return out;
}

}  // namespace

std::string_view ToolTitle(std::string_view tool) {
  auto it = std::lower_bound(kTitles.begin(), kTitles.end(), tool,
                             [](const auto& row, std::string_view key) { return row.first < key; });
  return it != kTitles.end() && it->first == tool ? it->second : std::string_view();
}

std::string ToolDisplayName(std::string_view name) {
  if (name.empty()) return "Tool";
  std::string_view bare = name;
  if (bare.starts_with(kOwnPrefix)) bare.remove_prefix(kOwnPrefix.size());
  if (std::string_view title = ToolTitle(bare); !title.empty()) return std::string(title);
  size_t sep = bare.rfind("__");
  if (sep != std::string_view::npos) bare.remove_prefix(sep + 2);
  return bare.empty() ? "Tool" : Words(bare);
}

}  // namespace domain::prompts
