#pragma once
// The names people read for the agent tools: "Register a Service" for register_service. The
// chat's permission cards and refusal notes show them; the tool list the CLIs see is left as
// it is. Stateless, any thread.

#include <string>
#include <string_view>

namespace domain::prompts {

// The title of one of Tarnwick's own tools by its bare name ("register_service"); empty for a
// name that is not one.
std::string_view ToolTitle(std::string_view tool);

// The name to show for a tool as a CLI reports it: Tarnwick's own ("mcp__tarnwick__X", or the
// bare "X") by its title; a tool of another MCP server ("mcp__server__read_page") or of the CLI
// itself by its words ("Read page", "Bash"); "Tool" for an empty name.
std::string ToolDisplayName(std::string_view name);

}  // namespace domain::prompts
