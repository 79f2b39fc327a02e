#pragma once
// The tool text catalog: for every agent tool that a domain registers, the description the
// model sees in the tool list and the descriptions of the tool's input properties, keyed by
// (tool name, bare name of the tool's input record). The typed registration of the tool host
// looks a text up every time it registers a tool; a missing or mismatched entry is a fault of
// the program's own tables and stops that registration (see toolhost/registration.h).
//
// Nine parts, one per domain, searched in this order: host, Services, Agents, memory for user
// Agents, memory for the assistant, Tasks, Skills, event log, Profiles. No key is in two parts.
// The catalog is built on first use (before the tool host starts) and is read-only afterwards,
// so any number of registrations may read it at once.

#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/no_destructor.h"
#include "domain/toolhost/registration.h"

namespace domain::prompts::mcp {

using toolhost::MCPToolText;

// Which caller kinds register an entry's (tool, input record) pair.
enum class Callers { kUserAgents, kAssistant, kBoth };

struct CatalogEntry {
  std::string tool;
  std::string input;  // "" only for the unnamed empty record of list_profiles
  Callers callers;
  MCPToolText text;
};

struct CatalogPart {
  std::string_view name;
  std::vector<CatalogEntry> entries;
};

class ToolTextCatalog final : public toolhost::ToolTexts {
 public:
  // Exact lookup: both halves of the key must match, case included; there is no fallback.
  const MCPToolText* MCPTool(std::string_view tool, std::string_view input) const override;
  const std::vector<CatalogPart>& Parts() const { return parts_; }

 private:
  friend class base::NoDestructor<ToolTextCatalog>;  // Catalog() holds the one instance
  ToolTextCatalog();
  std::vector<CatalogPart> parts_;
};

// The catalog of the program.
const ToolTextCatalog& Catalog();

// --- the shared pieces the derived entries start from (exposed for the catalog's tests) ---

// The Signal search and Signal get base texts; not entries themselves.
MCPToolText SignalSearchBase();
MCPToolText SignalGetBase();
// A base text for user Agents: the base description, a blank and the user-Agent sentence;
// the base properties plus `agent_id`.
MCPToolText AgentSignalRead(const MCPToolText& base);
// A base text for the assistant: the base description, a blank and the assistant sentence;
// the base properties plus `profile_id` and `agent_id`.
MCPToolText TargetedSignalRead(const MCPToolText& base);
// `properties` with the 13 schedule property texts added.
std::map<std::string, std::string> WithTaskSchedule(std::map<std::string, std::string> properties);
// The 13 schedule property paths.
std::span<const std::string_view> TaskSchedulePaths();

namespace internal {
// The literal parts kept in their own files.
CatalogPart ServicesPart();
CatalogPart TasksPart();
CatalogPart SkillsPart();
// Texts shared between parts.
extern const std::string_view kTimeRangeFrom;
extern const std::string_view kTimeRangeBefore;
}  // namespace internal

}  // namespace domain::prompts::mcp
