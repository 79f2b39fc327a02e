#pragma once
// What a conversation Owner is made of in the composition root: the Agent runtime seen through
// the conversation's own runtime seam, the provider sessions file seen by the Agent runtime
// (deleting an Agent removes its saved sessions), the Agents owner's change notices, and the
// referenced-files manager as the projection of every chat message.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/callback.h"
#include "base/result.h"
#include "domain/agents/owner.h"
#include "domain/agents/runtime/runtime.h"
#include "domain/conversation/owner.h"
#include "domain/conversation/sessions/sessions.h"

namespace domain::referencedfiles {
class Manager;
}

namespace app {

// One Agent runtime as the Turn engine asks for it. The admissions the runtime hands out as
// registrations become the closures the Owner runs once; a closure that is dropped unrun
// releases too. Everything a Turn's Components point into (the Agent's Store, its preload
// source) is held by the Components themselves.
class ConversationRuntime final : public domain::conversation::AgentRuntime {
 public:
  // `runtime` outlives the adapter.
  explicit ConversationRuntime(domain::agents::runtime::Runtime& runtime) : runtime_(runtime) {}

  base::Result<base::OnceClosure> AcquireRead(std::string_view agent_id) override;
  base::OnceClosure AcquireSend(std::string_view agent_id, std::string_view stream) override;
  int64_t ContextWindow(std::string_view selection_key) override;
  base::Result<domain::conversation::Components> ConversationComponents(std::string_view agent_id) override;
  base::Result<std::optional<domain::conversation::NotReady>> Readiness(std::string_view agent_id) override;
  base::Result<std::string> ConversationModel(std::string_view agent_id) override {
    return runtime_.ConversationModel(agent_id);
  }

 private:
  domain::agents::runtime::Runtime& runtime_;
};

// The provider sessions file as the Agent runtime's saved sessions.
class RuntimeSessions final : public domain::agents::runtime::ProviderSessions {
 public:
  explicit RuntimeSessions(domain::conversation::sessions::Manager& sessions) : sessions_(sessions) {}
  int64_t CountAgent(std::string_view agent_id) override { return sessions_.CountAgent(agent_id); }
  base::Error RemoveAgent(std::string_view agent_id) override { return sessions_.RemoveAgent(agent_id); }

 private:
  domain::conversation::sessions::Manager& sessions_;
};

// The Agents owner's change notices as the conversation Owner's Agent changes: a knobs change
// wakes the Owner's automatic-reset check.
class ConversationAgentChanges final : public domain::conversation::AgentChanges {
 public:
  // `agents` outlives the adapter.
  explicit ConversationAgentChanges(domain::agents::Owner& agents) : agents_(agents) {}
  base::Registration Subscribe(std::function<void(const domain::agents::Change&)> callback) override;

 private:
  domain::agents::Owner& agents_;
};

// The referenced-files manager as the conversation's projection of a message.
class ConversationReferencedFiles final : public domain::conversation::ReferencedFiles {
 public:
  // `manager` outlives the adapter.
  explicit ConversationReferencedFiles(domain::referencedfiles::Manager& manager) : manager_(manager) {}
  domain::conversation::Projection Project(std::string_view text, std::string_view author,
                                           const std::vector<domain::conversation::ChatInputSource>& sources) override;
  base::json::RawMessage InputSourcePreview(std::string_view path) override;
  base::Partial<std::string> CompleteGeneratedImages(
      std::string reply, const std::string& output_folder,
      const std::vector<platform::invokers::GeneratedImage>& images) override;

 private:
  domain::referencedfiles::Manager& manager_;
};

}  // namespace app
