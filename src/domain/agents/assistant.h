#pragma once
// Halvor, the built-in assistant: a record made by the program from fixed values and the
// knobs of its own agent.json in the application home (agents/assistant), and the home
// registry that lists it after the home's Agents.

#include <string_view>

#include "base/result.h"
#include "domain/agents/registry.h"

namespace domain::agents {

inline constexpr std::string_view kAssistantName = "Halvor";
inline constexpr std::string_view kAssistantRole = "Built-in assistant";
inline constexpr std::string_view kAssistantColor = "#fcd34d";

// The assistant's record; its knobs are read again on every call (an unreadable file gives
// empty knobs).
base::Result<Agent> AssistantAgent();

// Makes sure agents/assistant of the home holds memory/, signals/, MEMORY.md, USER.md and a
// knobs-only agent.json, adding only what is missing, and returns the record.
base::Result<Agent> EnsureAssistantFolder();

// The home registry: a registry of the home whose List ends with the assistant, whose Get and
// EnsureBootstrapped answer "assistant" themselves, and whose changes refuse that id.
class InjectingRegistry final : public Registry {
 public:
  InjectingRegistry() = default;

  base::Error Create(std::string_view id, const Agent& agent) const override;
  base::Result<Agent> EnsureBootstrapped(std::string_view id) const override;
  base::Result<Agent> Get(std::string_view id) const override;
  base::Result<std::vector<Agent>> List() const override;
  base::Result<std::vector<Checked>> Scan() const override;
  base::Error SetGroup(std::string_view id, std::string_view group_id) const override;
  base::Error Update(std::string_view id, const Agent& agent, const UpdateOptions& options) const override;

 private:
  FilesystemRegistry base_;  // without a root: the home
};

}  // namespace domain::agents
