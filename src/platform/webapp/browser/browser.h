#pragma once
// The browser side of the window host: the compatibility token, the request boundary in front of
// remote requests, the bootstrap script that connects a page to its event socket, the runtime
// boundary for remote runtime calls, and the browser transport that ties them together.

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/sync.h"
#include "platform/http/handler.h"
#include "platform/http/server.h"
#include "platform/webapp/events/events.h"
#include "platform/webapp/runtime/runtime.h"

namespace platform::webapp::browser {

inline constexpr std::string_view kBrowserEventsPath = "/tarnwick/events";
inline constexpr std::string_view kCompatibilityHeader = "x-tarnwick-browser-compatibility";
inline constexpr std::string_view kReloadRequiredHeader = "x-tarnwick-reload-required";
inline constexpr std::string_view kReloadRequiredText = "Tarnwick was updated; reload required";

// "2:" + the application version.
std::string BrowserCompatibility(std::string_view version);

// True when the request's token header equals `token`; otherwise answers 409.
bool RequireBrowserCompatibility(http::ResponseWriter& w, http::Request& req, std::string_view token);
// Accepts the websocket and closes it at once with 4001 and the reload text.
void CloseIncompatibleBrowser(http::ResponseWriter& w, http::Request& req);

// Options of the HTTP servers that remote browsers reach: the read-header and idle time-outs, and
// handlers on the I/O threads, so the request boundary and the login decide on the header before
// any body is read. What reads a body or may block goes through ResponseWriter::Offload; the
// login middleware must do the same for what it reads or looks up slowly.
// Connections are capped per server (a share of the descriptor limit) and per peer address
// (kRemoteConnectionsPerAddress: a browser's pooled connections and event sockets fit well).
inline constexpr int kRemoteConnectionsPerAddress = 64;
// Of those, connections not signed in from an address without a signed-in one: enough for a
// browser's login and its page's first requests. A quarter of a server's connections is kept for
// the addresses of signed-in browsers.
inline constexpr int kRemoteUnsignedConnectionsPerAddress = 16;
http::ServerOptions RemoteServerOptions();

// The bootstrap script with its token placeholder filled in.
std::string BootstrapScript(std::string_view token);
void ServeBrowserEventBootstrap(http::ResponseWriter& w, http::Request& req, std::string_view token);

struct BoundaryInputs {
  bool loopback = false;
  std::string development_origin;
  std::string primary_url;
  std::string fallback_url;
  // Further URLs the endpoint is opened at (a stand-in node's addresses on this machine): their
  // hosts are accepted as the endpoint's own.
  std::vector<std::string> local_urls;
};
http::Handler BrowserRequestBoundary(http::Handler next, BoundaryInputs inputs, std::string token = "");

// Remote-handler layers: login (or 503 without one), the bootstrap interceptor, then `browser`.
http::Handler RemoteHandler(std::optional<http::Middleware> login, std::string token, http::Handler browser);

// The gate for a remote browser's runtime calls.
class BrowserRuntimeBoundary {
 public:
  explicit BrowserRuntimeBoundary(std::string token, base::Clock& clock = base::RealClock(),
                                  runtime::ChunkLimits limits = {});
  // Checks and reads the call, then hands it on to `runtime` with a plain body. The method and
  // the token are checked on the header; the rest runs through Offload, so `runtime` must outlive
  // the call (the transport keeps it).
  void Serve(http::ResponseWriter& w, http::Request& req, const http::Handler& runtime);
  runtime::ChunkAssembler& chunks() { return chunks_; }

 private:
  void Call(http::ResponseWriter& w, http::Request& req, const http::Handler& runtime);

  std::string token_;
  runtime::ChunkAssembler chunks_;
};

// What the transport stops first when it stops: the tailnet UI server.
class Closable {
 public:
  virtual ~Closable() = default;
  virtual void Close() = 0;
};

// The transport the window host installs: the framework's own HTTP transport for call handling,
// with the routes and checks remote browsers need in front.
class BrowserTransport : public runtime::Transport {
 public:
  BrowserTransport(std::string version, std::function<void(runtime::Event&)> native,
                   base::Clock& clock = base::RealClock(), events::EventLimits limits = {});
  ~BrowserTransport() override;

  base::Error Start(const base::Context& ctx, runtime::Runtime& runtime) override;
  // Stops the tailnet UI server, the browser events and the framework transport; idempotent.
  base::Error Stop() override;
  http::Middleware Middleware() override;
  void ServeAssets(http::Handler assets) override;
  void DispatchFrontendEvent(runtime::Event& event) override;

  // The innermost remote step before the asset server.
  http::Handler BrowserHandler();
  void SetTailnet(std::unique_ptr<Closable> server);
  events::BrowserEvents& events() { return events_; }
  BrowserRuntimeBoundary& boundary() { return boundary_; }
  const std::string& token() const { return token_; }

 private:
  std::string token_;
  runtime::HTTPTransport runtime_;
  events::BrowserEvents events_;
  BrowserRuntimeBoundary boundary_;
  base::Mutex mu_;
  // Every asset handler ServeAssets set, kept for requests that still hold one; the latest is
  // `assets_`, which every request reads without a lock or a count.
  std::vector<std::unique_ptr<const http::Handler>> served_ GUARDED_BY(mu_);
  std::atomic<const http::Handler*> assets_{nullptr};
  std::unique_ptr<Closable> tailnet_ GUARDED_BY(mu_);
};

}  // namespace platform::webapp::browser
