#pragma once
// The agent tool host: the application's one loopback MCP endpoint. Each chat Turn is
// registered before its provider CLI starts and gets a server of its own holding exactly the
// tools its caller may use (the host's own tools, then every provider's, in the order they were
// added), reached through two URLs:
//   - the turn URL, BASE/mcp/<32 hex>, which reaches that Turn's server and nothing else;
//   - the session URL, BASE/mcp/session-<32 hex>, stable for one caller (Profile, Agent, stream,
//     kind) while the process runs and routed to the caller's current Turn; a CLI whose MCP
//     configuration outlives a Turn (Codex) is given this one, and its adapter binds its own
//     thread and turn ids to the Turn so that only its calls reach the Turn's tools.
// Possession of a URL is the only authorisation: the tokens are random, the endpoint listens on
// 127.0.0.1 only and refuses foreign Host and Origin headers. Host, Origin and the token are
// checked on the request header, before any body byte is read; the endpoint's connections have
// a budget of their own, apart from every other server of the process.
//
// Threads: Start/Stop and AddToolProvider from the composition root; RegisterTurn and Release
// from Turn workers; the bind operations from CLI adapters' readers; requests on the HTTP
// server's threads. One readers-writer lock guards the tables; it is never held while tools are
// registered, while a request waits for a binding, or during shutdown.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "domain/toolhost/registration.h"
#include "domain/toolhost/turn.h"
#include "platform/http/handler.h"
#include "platform/mcp/server.h"

namespace domain::eventlog {
class Log;
}

namespace domain::toolhost {

inline constexpr base::Sentinel kErrAlreadyStarted{"mcp: host already started"};
inline constexpr base::Sentinel kErrNotStarted{"mcp: host is not started"};
inline constexpr base::Sentinel kErrStopped{"mcp: host is stopped"};
inline constexpr base::Sentinel kErrActiveTurn{"mcp: caller already has an active Turn"};
inline constexpr base::Sentinel kErrNoTurnBinding{"mcp: ticket has no Turn binding"};
inline constexpr base::Sentinel kErrBindReleased{"mcp: cannot bind a released Turn or empty provider identity"};
inline constexpr base::Sentinel kErrBoundElsewhere{"mcp: Turn already bound to another provider identity"};
inline constexpr base::Sentinel kErrBindSubagentReleased{"mcp: cannot bind a released Turn or empty subagent identity"};
inline constexpr base::Sentinel kErrNoProviderTurn{"mcp: tool call has no provider Turn identity"};

// The text of the tool error that the rejected server answers every tool call with.
inline constexpr std::string_view kRejectedToolCallText = "No active Tarnwick Turn matches this tool call.";

namespace internal {
struct HostCore;
struct TurnEntry;
}  // namespace internal

// What registering a Turn gives back. Copies act on the same Turn. A default-made Ticket has
// no Turn: Release does nothing and both binds fail with "mcp: ticket has no Turn binding".
class Ticket {
 public:
  Ticket() = default;

  std::string url;          // the turn URL
  std::string token;        // the turn token
  std::string session_url;  // the caller's session URL

  // Ends the Turn's tool access: its URL answers 400 from now on and calls waiting on the
  // session URL get the rejected tool result. Idempotent; a newer Turn of the caller stays.
  void Release() const;
  // Admits the CLI's own thread and turn ids to the Turn's tools on the session URL. Accepted
  // once; repeating the same pair is accepted. Errors: "mcp: cannot bind a released Turn or
  // empty provider identity", "mcp: Turn already bound to another provider identity".
  base::Error BindTurn(std::string_view thread_id, std::string_view turn_id) const;
  // Admits a sub-agent's thread and turn ids. Error: "mcp: cannot bind a released Turn or
  // empty subagent identity".
  base::Error BindSubagentTurn(std::string_view thread_id, std::string_view turn_id) const;

 private:
  friend class Host;
  std::shared_ptr<internal::HostCore> core_;
  std::shared_ptr<internal::TurnEntry> entry_;
};

struct HostOptions {
  eventlog::Log* log = nullptr;  // shared, not owned; may be null
  std::vector<std::shared_ptr<ToolProvider>> providers;
  // The host's own tools (the knowledge-base topic tool), registered first for the kinds
  // "agent" and "assistant"; may be null.
  std::shared_ptr<ToolProvider> host_tools;
  const ToolTexts* texts = nullptr;  // the tool text catalog; must outlive the host
  // Answers session-URL requests that match no live Turn; RejectedToolServer() when null.
  std::shared_ptr<const platform::mcp::Server> rejected;
  // How long a session-URL tool call with an unknown thread id waits for a sub-agent binding.
  base::Duration subagent_bind_wait = std::chrono::milliseconds(500);
  base::Clock* clock = nullptr;  // times that wait; the real clock when null
  int max_handlers = 256;        // requests served at once (each may wait for a binding)
  // How long a request's body may take to arrive once its header was accepted. Clients are
  // local and send at once; nothing is held for long by one that does not.
  base::Duration body_timeout = std::chrono::seconds(10);
};

class Host {
 public:
  explicit Host(HostOptions options);
  // Stops the host if it is still running (5 s for requests in progress).
  ~Host();
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  // Listens on 127.0.0.1 (a port of the system's choice) and starts serving. Errors: "mcp: host
  // already started", "mcp: listen loopback: %w".
  base::Error Start();
  // Releases every Turn, detaches every session and shuts the HTTP server down, waiting for
  // requests in progress until they finish or `ctx` ends (then they are cancelled). Returns
  // ctx's error when it ended first; nothing when the host never started.
  base::Error Stop(const base::Context& ctx);
  // "http://127.0.0.1:PORT"; empty before Start.
  std::string BaseURL() const;
  // Appends a provider; it takes part in Turns registered from now on. Null is ignored.
  void AddToolProvider(std::shared_ptr<ToolProvider> provider);
  // Builds the Turn's server and registers it. Errors: "mcp: host is not started", "mcp: host
  // is stopped", "mcp: register turn tools: %w", "mcp: generate turn token: %w", "mcp: caller
  // already has an active Turn". A ToolRegistrationError from a provider passes through; the
  // host's tables are unchanged by any failure.
  base::Result<Ticket> RegisterTurn(TurnContext turn);

  // The server that answers `req`, or null (the transport then answers 400 "no server
  // available"). May wait for a binding (session URLs). Exposed for tests.
  std::shared_ptr<const platform::mcp::Server> GetServer(platform::http::Request& req) const;

 private:
  std::shared_ptr<internal::HostCore> core_;
};

// The server for session-URL requests that match no live Turn: no tools; every "tools/call"
// is answered at once with a tool error "No active Tarnwick Turn matches this tool call.";
// every other method is answered normally.
std::shared_ptr<const platform::mcp::Server> RejectedToolServer();

// "/mcp/TOKEN[/...]" -> "TOKEN"; "" for "/mcp/" alone and for other paths.
std::string ExtractToken(std::string_view path);

}  // namespace domain::toolhost
