#pragma once
// The HTTP/1.1 server: keep-alive, request-size limits, read-header and idle time-outs, streamed
// answers, websocket upgrades and TLS. Handlers run on a bounded pool of threads, or on the I/O
// threads with the pool for what may block (Dispatch); an exception escaping a handler is logged
// and answered with 500. Beast and Asio stay in this folder's .cc files.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/clock.h"
#include "base/error.h"
#include "base/result.h"
#include "platform/http/handler.h"

namespace platform::http {

// A bound, listening TCP socket. Owns its descriptor until a server takes it.
class Listener {
 public:
  Listener() = default;
  Listener(int fd, std::string host, int port) : fd_(fd), host_(std::move(host)), port_(port) {}
  Listener(Listener&& o) noexcept;
  Listener& operator=(Listener&& o) noexcept;
  ~Listener();

  int port() const { return port_; }
  const std::string& host() const { return host_; }
  // "host:port".
  std::string address() const;
  bool valid() const { return fd_ >= 0; }
  int Release();
  void Close();

 private:
  int fd_ = -1;
  std::string host_;
  int port_ = 0;
};

// Listens on "host:port" (port 0 picks a free one). IPv4 and bracketed IPv6 hosts.
base::Result<Listener> ListenTCP(const std::string& host_port);

struct TLSConfig {
  std::string certificate_pem;  // the leaf first, then any intermediates
  std::string private_key_pem;
};

// Where a server runs its handler.
enum class Dispatch {
  // The body is read whole first (within the limits); then the handler runs on the handler pool,
  // where it may block.
  kPool,
  // The handler runs on an I/O thread as soon as the request header is in, before any body byte
  // is read, so checks on the header (host, origin, login) refuse a request without taking its
  // body. It must not block there: what reads the body or may block goes through
  // ResponseWriter::Offload (or http::Blocking), which reads the body and moves to the pool.
  // An answer left without reading the body closes the connection.
  kInline,
};

struct ServerOptions {
  // From a request's first byte to the end of its header (on a new connection: from the accept).
  base::Duration read_header_timeout = std::chrono::seconds(10);
  // A kept-alive connection waiting for the first byte of its next request.
  base::Duration idle_timeout = std::chrono::seconds(120);
  // Time to receive a body once its header arrived (a body read piece by piece: each piece), and
  // to send one piece of an answer.
  base::Duration body_timeout = std::chrono::minutes(5);
  base::Duration write_timeout = std::chrono::minutes(1);
  uint32_t max_header_bytes = 1 << 20;
  uint64_t max_body_bytes = 80ull << 20;
  // One message a peer sends on an accepted websocket. The pages served here send nothing large
  // on theirs; a bigger message closes the socket with 1009 as soon as its frame header
  // announces it, before its payload is buffered, so an open socket cannot hold a large read
  // buffer.
  uint64_t max_websocket_message_bytes = 64u << 10;
  // Bytes that request bodies, and headers too large for a connection's ordinary read buffer, may
  // hold at once over all connections; a request that would pass it is answered 503 and its
  // connection closed, so memory stays bounded under a flood of bodies or of unfinished headers.
  uint64_t max_body_bytes_in_flight = 256ull << 20;
  // Connections open at once, websockets included. At the limit the server stops accepting (new
  // connections wait in the listen queue) until one ends, so a flood cannot take the process's
  // descriptors from its files, its child processes or its other servers.
  // 0: ConnectionsWithinDescriptorLimit(kDefaultConnectionShare).
  int max_connections = 0;
  // Connections open at once from one remote address (any port). One more is answered 503 and
  // closed as soon as it is accepted, so a single peer cannot fill max_connections. 0: no limit
  // of its own.
  int max_connections_per_address = 0;
  // Connections that no handler has vouched for yet (Request::vouched), from an address that has
  // none vouched for open: at most this many per address (0: no limit of their own), and over
  // all addresses at most max_connections less `reserved_for_vouched`. One more is refused as
  // it is accepted. So peers that never sign in cannot fill the server: the reserve stays for
  // the addresses of signed-in callers, whose new connections it admits.
  int unvouched_connections_per_address = 0;
  int reserved_for_vouched = 0;
  // Descriptors one connection takes from the budget that every server facing remote peers
  // shares (2 for a proxy, whose connection dials one of its own); 0 leaves the server out of
  // it. The budget is the open-file limit less a quarter of it (at least 256), kept for the
  // window, the app's own files and child processes, and its local servers: so however many
  // remote ports are flooded at once, the rest of the process keeps descriptors to work with.
  // A connection past it is refused as it is accepted.
  int descriptor_cost = 0;
  // Handlers running at once; further requests wait for a free thread.
  int max_handlers = 256;
  int io_threads = 2;
  Dispatch dispatch = Dispatch::kPool;
};

// The share of the descriptors left for connections that a server takes by default.
inline constexpr double kDefaultConnectionShare = 0.25;

// Connections for one server that stay within the process's open-file limit: `share` of the soft
// RLIMIT_NOFILE once a reserve (an eighth, at least 128) is kept for everything else the
// process opens; at least 16, at most 4096. Read at each call: the limit may change at start.
int ConnectionsWithinDescriptorLimit(double share);
// The shared budget of ServerOptions::descriptor_cost, and how much of it is taken now.
int64_t RemoteDescriptorBudget();
int64_t RemoteDescriptorsInUse();

class Server {
 public:
  explicit Server(Handler handler, ServerOptions options = {});
  ~Server();  // Close()
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Starts accepting on `listener` (with TLS when given). `on_end` runs once when this listener's
  // accept loop ends: kErrServerClosed after Close, otherwise the accept error.
  base::Error Serve(Listener listener, std::optional<TLSConfig> tls = std::nullopt,
                    std::function<void(base::Error)> on_end = nullptr);
  // Stops accepting, closes every connection (ending their contexts) and waits for running
  // handlers to return. Idempotent.
  void Close();
  // Bytes that request bodies being received or handled, and large unfinished headers, hold now.
  uint64_t body_bytes_in_flight() const;
  // Connections open now (accepted and not yet closed), websockets included.
  int open_connections() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace platform::http
