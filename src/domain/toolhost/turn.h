#pragma once
// What a Turn's tools know of their caller, and the interface every domain's tool adapter
// implements.

#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "domain/eventlog/public/event.h"

namespace domain::eventlog {
class Log;
}

namespace domain::toolhost {

class ToolServer;

// "agent" for a user Agent's Turn, "assistant" for Halvor's. The host turns an empty kind
// into "agent" before any provider sees the context.
using CallerKind = std::string;
inline constexpr std::string_view kKindAgent = "agent";
inline constexpr std::string_view kKindAssistant = "assistant";

struct TurnContext {
  // Called by the memory tools for every Signal written during the Turn (Signal id, body).
  std::function<void(const std::string&, const std::string&)> record_signal;
  // Called by the Service tools to hand the Service actions taken during the Turn over.
  std::function<base::Error(const eventlog::ServiceActivity&)> record_service;
  std::string profile_id;         // the calling conversation's Profile; may be empty
  std::string target_profile_id;  // the Profile the tools act on, when it differs; may be empty
  std::string agent_id;
  std::string turn_id;
  std::string stream;
  CallerKind kind;

  // The Profile the tools act on when their input names none.
  const std::string& ToolProfileID() const { return target_profile_id.empty() ? profile_id : target_profile_id; }
};

// The event-log ids of a Turn's tool calls: the caller's own Profile (never the target
// Profile), Agent, stream and Turn; nothing else.
eventlog::Context EventContext(const TurnContext& turn);

// A domain's tool adapter. RegisterTools adds to one Turn's server the tools the context
// allows (mostly decided by `turn.kind`); an error fails the registration of the whole Turn.
// `log` may be null (the application runs without event log). Called on the registering
// thread, with no lock of the host held, for every registered Turn.
class ToolProvider {
 public:
  virtual ~ToolProvider() = default;
  virtual base::Error RegisterTools(ToolServer& server, eventlog::Log* log, const TurnContext& turn) = 0;
};

// A provider made from a function, for small adapters and tests.
class FunctionToolProvider final : public ToolProvider {
 public:
  using Fn = std::function<base::Error(ToolServer&, eventlog::Log*, const TurnContext&)>;
  explicit FunctionToolProvider(Fn fn) : fn_(std::move(fn)) {}
  base::Error RegisterTools(ToolServer& server, eventlog::Log* log, const TurnContext& turn) override {
    return fn_ ? fn_(server, log, turn) : base::Error();
  }

 private:
  Fn fn_;
};

}  // namespace domain::toolhost
