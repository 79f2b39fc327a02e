#pragma once
// The memory tools of a Turn: a user Agent records Signals (add_signal, supersede_signal),
// searches them (search_signals) and fetches one (get_signal), its own or another Agent's of
// the same Profile; the assistant searches and fetches any user Agent's Signals and writes
// none. Every call opens the Agent's memory through the resolver, which admits the call as
// shared work on that Agent, and releases it when the call is done.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/callback.h"
#include "base/clock.h"
#include "base/json.h"
#include "base/result.h"
#include "domain/toolhost/timerange.h"
#include "domain/toolhost/turn.h"

namespace domain::memory {
class Store;
}

namespace domain::memory::mcp {

struct SearchSignalsInput {
  std::optional<toolhost::TimeRange> time_range;
  std::string text;
  std::string regex;
  std::string entity;
  std::vector<std::string> ids;
  bool include_superseded = false;
  int64_t limit = 0;  // below 1: 50
  std::string cursor;
};
#define TW_MEMORY_SEARCH_FIELDS(T)                                                                                \
  base::json::OmitEmpty("time_range", &T::time_range), base::json::OmitEmpty("text", &T::text),                   \
      base::json::OmitEmpty("regex", &T::regex), base::json::OmitEmpty("entity", &T::entity),                     \
      base::json::OmitEmpty("ids", &T::ids), base::json::OmitEmpty("include_superseded", &T::include_superseded), \
      base::json::OmitEmpty("limit", &T::limit), base::json::OmitEmpty("cursor", &T::cursor)

struct AgentSearchSignalsInput : SearchSignalsInput {
  std::string agent_id;  // blank: the calling Agent
};
TW_JSON_FIELDS(AgentSearchSignalsInput, base::json::OmitEmpty("agent_id", &AgentSearchSignalsInput::agent_id),
               TW_MEMORY_SEARCH_FIELDS(AgentSearchSignalsInput))

struct AssistantSearchSignalsInput : SearchSignalsInput {
  std::string profile_id;  // empty: the Turn's tool Profile
  std::string agent_id;
};
TW_JSON_FIELDS(AssistantSearchSignalsInput,
               base::json::OmitEmpty("profile_id", &AssistantSearchSignalsInput::profile_id),
               base::json::Field("agent_id", &AssistantSearchSignalsInput::agent_id),
               TW_MEMORY_SEARCH_FIELDS(AssistantSearchSignalsInput))
#undef TW_MEMORY_SEARCH_FIELDS

struct AgentGetSignalInput {
  std::string agent_id;
  std::string signal_id;
};
TW_JSON_FIELDS(AgentGetSignalInput, base::json::OmitEmpty("agent_id", &AgentGetSignalInput::agent_id),
               base::json::Field("signal_id", &AgentGetSignalInput::signal_id))

struct AssistantGetSignalInput {
  std::string profile_id;
  std::string agent_id;
  std::string signal_id;
};
TW_JSON_FIELDS(AssistantGetSignalInput, base::json::OmitEmpty("profile_id", &AssistantGetSignalInput::profile_id),
               base::json::Field("agent_id", &AssistantGetSignalInput::agent_id),
               base::json::Field("signal_id", &AssistantGetSignalInput::signal_id))

struct AddSignalInput {
  std::string body;
  std::vector<std::string> raw_quotes;
};
TW_JSON_FIELDS(AddSignalInput, base::json::Field("body", &AddSignalInput::body),
               base::json::OmitEmpty("raw_quotes", &AddSignalInput::raw_quotes))

struct SupersedeSignalInput {
  std::string body;
  std::string supersedes_id;
  std::vector<std::string> raw_quotes;
};
TW_JSON_FIELDS(SupersedeSignalInput, base::json::Field("body", &SupersedeSignalInput::body),
               base::json::Field("supersedes_id", &SupersedeSignalInput::supersedes_id),
               base::json::OmitEmpty("raw_quotes", &SupersedeSignalInput::raw_quotes))

// An Agent's open memory with the admission that lets the call use it (released by the
// registration). Implemented by the composition root's Profile runtime set.
struct OpenedMemory {
  std::shared_ptr<Store> store;
  base::Registration release;
};
class StoreResolver {
 public:
  virtual ~StoreResolver() = default;
  virtual base::Result<OpenedMemory> OpenMemory(const std::string& profile_id, const std::string& agent_id) = 0;
};

class Backend {
 public:
  explicit Backend(StoreResolver* resolver) : resolver_(resolver) {}
  // Errors: "mcp: agent id is required", "mcp: Profile Memory store resolver is required",
  // "mcp: open memory for %q: %w".
  base::Result<OpenedMemory> OpenAgentMemory(const std::string& profile_id, const std::string& agent_id) const;
  StoreResolver* resolver() const { return resolver_; }

 private:
  StoreResolver* const resolver_;
};

class Adapter final : public toolhost::ToolProvider {
 public:
  // `backend` may be null (no tools). `clock` stamps new Signals and resolves "today".
  explicit Adapter(std::shared_ptr<Backend> backend, base::Clock& clock = base::RealClock())
      : backend_(std::move(backend)), clock_(clock) {}
  base::Error RegisterTools(toolhost::ToolServer& server, eventlog::Log* log,
                            const toolhost::TurnContext& turn) override;

 private:
  std::shared_ptr<Backend> backend_;
  base::Clock& clock_;
};

std::shared_ptr<Adapter> NewProfileAdapter(StoreResolver* resolver, base::Clock& clock = base::RealClock());

}  // namespace domain::memory::mcp
