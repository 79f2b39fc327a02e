#pragma once
// The input-sources owner as the conversation's resolver of attached files and folders, and as
// the Tasks' resolver of input paths.

#include <string>
#include <vector>

#include "base/result.h"
#include "domain/agents/public/registry.h"
#include "domain/conversation/owner.h"
#include "domain/inputsources/owner.h"
#include "domain/tasks/owner.h"

namespace app {

// An Agents registry as the input-sources Owner checks upload Agents.
class InputSourceAgents final : public domain::inputsources::AgentRegistry {
 public:
  explicit InputSourceAgents(std::shared_ptr<const domain::agents::Registry> registry)
      : registry_(std::move(registry)) {}
  base::Error Get(std::string_view agent_id) const override { return registry_->Get(agent_id).error(); }

 private:
  std::shared_ptr<const domain::agents::Registry> registry_;
};

class ConversationInputSources final : public domain::conversation::InputSourceResolver {
 public:
  // `owner` outlives the adapter.
  explicit ConversationInputSources(const domain::inputsources::Owner& owner) : owner_(owner) {}
  base::Result<std::vector<domain::conversation::InputSource>> Resolve(const std::vector<std::string>& paths) override;

 private:
  const domain::inputsources::Owner& owner_;
};

// The input-sources owner as the Tasks' resolver of input paths (the Tasks domain's one-operation
// interface over Resolve).
class TaskInputSources final : public domain::tasks::InputSourceResolver {
 public:
  // `owner` outlives the adapter.
  explicit TaskInputSources(const domain::inputsources::Owner& owner) : owner_(owner) {}
  base::Result<std::vector<domain::tasks::ResolvedInputSource>> Resolve(const std::vector<std::string>& paths) override;

 private:
  const domain::inputsources::Owner& owner_;
};

}  // namespace app
