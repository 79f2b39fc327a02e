/*
 * Builds the built-in assistant's record from constants plus the knobs on disk, and puts a layer
 * over the base registry that answers or refuses this one id while other ids pass through.
 * EnsureAssistantFolder lays out the folder first and then ends in the same AssistantAgent call
 * that Get and List use. No record is kept between calls.
 */
#include "domain/agents/assistant.h"

#include "base/format.h"
#include "domain/agents/agent_json.h"
#include "domain/agents/files.h"
#include "platform/filestore/filestore.h"

namespace domain::agents {

base::Result<Agent> AssistantAgent() {
  std::string dir = TRY(platform::paths::AgentDir(kAssistantID));
  // The result is kept instead of unwrapped with TRY, so a failed read leaves the default knobs in
  // place and the record is still returned. A failing AgentDir does end the call.
  base::Result<AgentKnobs> knobs = ReadKnobs(kAssistantID);
  Agent agent;
  agent.id = std::string(kAssistantID);
  agent.name = std::string(kAssistantName);
  agent.type = std::string(kTypeAssistant);
  agent.role = std::string(kAssistantRole);
  agent.display.color = std::string(kAssistantColor);
  if (knobs.ok()) agent.knobs = std::move(knobs).release_value();
  agent.root_dir = std::move(dir);
  return agent;
}

base::Result<Agent> EnsureAssistantFolder() {
  platform::paths::ProfileRoot root = TRY(HomeRoot());
  std::string dir = TRY(root.AgentDir(kAssistantID));
  TRY_WRAP(platform::filestore::MkdirAll(dir, 0755), "agents: mkdir assistant root");
  for (std::string_view sub : {"memory", "signals"}) {
    std::string path = platform::paths::Join({dir, sub});
    if (base::Error err = platform::filestore::MkdirAll(path, 0755)) {
      return base::Wrapf(err, "agents: mkdir {}: {}", path, err);
    }
  }
  // A file that is already there is left alone whatever it holds, so repeated calls keep its text.
  // A failing stat returns its error before that file is created.
  for (std::string_view name : {"MEMORY.md", "USER.md"}) {
    std::string path = platform::paths::Join({dir, name});
    std::optional<struct stat> st = TRY(internal::StatIfExists(path));
    if (!st) TRY(internal::CreateNewFile(path, "", 0644));
  }
  std::string path = TRY(root.AgentFile(kAssistantID, kAgentFileName));
  std::optional<struct stat> st = TRY(internal::StatIfExists(path));
  // What a knob write of empty knobs leaves, created whole or not at all.
  if (!st) TRY(internal::CreateNewFile(path, "{\n  \"knobs\": {}\n}\n", 0644));
  return AssistantAgent();
}

// Unlike List, this neither drops nor appends the assistant.
base::Result<std::vector<Checked>> InjectingRegistry::Scan() const { return base_.Scan(); }

base::Result<std::vector<Agent>> InjectingRegistry::List() const {
  std::vector<Agent> agents = TRY(base_.List());
  // The base listing may hold a folder under the assistant's id. Dropping it before the append
  // keeps the id from appearing twice.
  std::erase_if(agents, [](const Agent& a) { return a.id == kAssistantID; });
  agents.push_back(TRY(AssistantAgent()));
  return agents;
}

base::Result<Agent> InjectingRegistry::Get(std::string_view id) const {
  if (id == kAssistantID) return AssistantAgent();
  return base_.Get(id);
}

base::Result<Agent> InjectingRegistry::EnsureBootstrapped(std::string_view id) const {
  if (id == kAssistantID) return EnsureAssistantFolder();
  return base_.EnsureBootstrapped(id);
}

base::Error InjectingRegistry::Create(std::string_view id, const Agent& agent) const {
  if (id == kAssistantID) return ReservedIDError(id);
  return base_.Create(id, agent);
}

base::Error InjectingRegistry::Update(std::string_view id, const Agent& agent, const UpdateOptions& options) const {
  if (id == kAssistantID) return ReservedIDError(id);
  return base_.Update(id, agent, options);
}

base::Error InjectingRegistry::SetGroup(std::string_view id, std::string_view group_id) const {
  if (id == kAssistantID) return ReservedIDError(id);
  return base_.SetGroup(id, group_id);
}

std::shared_ptr<Registry> NewRegistry() { return std::make_shared<InjectingRegistry>(); }

}  // namespace domain::agents
