#include "domain/prompts/tool_titles.h"

#include <gtest/gtest.h>

namespace domain::prompts {
namespace {

TEST(ToolTitlesTest, DisplayNames) {
  struct Case {
    std::string_view name;
    std::string_view shown;
  };
  const Case cases[] = {
      {"mcp__tarnwick__register_service", "Register a Service"},
      {"register_service", "Register a Service"},
      {"mcp__tarnwick__add_signal", "Add a Signal"},
      {"mcp__tarnwick__write_agent_file", "Write an Agent file"},
      // Not ours: the words of its own name, whatever the server.
      {"mcp__tarnwick__made_up_tool", "Made up tool"},
      {"mcp__browser__read_page", "Read page"},
      {"mcp__other__register_service", "Register service"},
      {"Bash", "Bash"},
      {"command_execution", "Command execution"},
      {"", "Tool"},
      {"mcp__tarnwick__", "Tool"},
  };
  for (const Case& c : cases) EXPECT_EQ(ToolDisplayName(c.name), c.shown) << c.name;
}

}  // namespace
}  // namespace domain::prompts
