#include "platform/serviceproxy/serviceproxy.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <cerrno>

#include "base/context.h"
#include "platform/browserhttp/browserhttp.h"
#include "platform/serviceproxy/internal.h"

namespace platform::serviceproxy {

base::Result<std::shared_ptr<Conn>> Proxy::Impl::Dial(bool wait) {
  {
    base::MutexLock lk(mu);
    if (closed) return base::Error(kErrForwardingStopped);
  }
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::Errno("socket", errno);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (!wait) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  int r;
  do {
    r = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  } while (r < 0 && errno == EINTR && wait);
  bool connecting = r < 0 && !wait && (errno == EINPROGRESS || errno == EINTR);
  if (r < 0 && !connecting) {
    auto err = base::Errno("dial tcp " + target_host, errno);
    ::close(fd);
    return err;
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  auto c = std::make_shared<Conn>();
  c->fd = fd;
  c->connecting = connecting;
  base::MutexLock lk(mu);
  // A dial that finishes after Close closes its own connection, so none escapes Close.
  if (closed) {
    ::close(fd);
    return base::Error(kErrForwardingStopped);
  }
  connections.insert(c);
  return c;
}

base::Result<std::shared_ptr<Conn>> Proxy::Impl::Acquire(bool& reused) {
  for (;;) {
    std::vector<std::shared_ptr<Conn>> stale;
    std::shared_ptr<Conn> found;
    {
      base::MutexLock lk(mu);
      auto cutoff = SteadyClock::now() - opts.idle_timeout;
      // What has been idle too long goes now, not only when it is next looked at.
      for (auto it = idle.begin(); it != idle.end();) {
        if (it->second < cutoff) {
          connections.erase(it->first);
          stale.push_back(std::move(it->first));
          it = idle.erase(it);
        } else {
          ++it;
        }
      }
      if (!idle.empty()) {
        found = std::move(idle.back().first);
        idle.pop_back();
      }
    }
    for (auto& c : stale) ::close(c->fd);
    if (!found) break;
    // Readable while idle means the Service closed it (or sent what nobody asked for). Looked at
    // outside the lock, which the other I/O threads take for every request; taken from the idle
    // list, the connection is ours, and a Close meanwhile only shuts it down.
    pollfd p{found->fd, POLLIN, 0};
    if (::poll(&p, 1, 0) != 0) {
      Release(found, false);
      continue;
    }
    reused = true;
    return found;
  }
  reused = false;
  return Dial(false);
}

void Proxy::Impl::Release(const std::shared_ptr<Conn>& c, bool reusable) {
  {
    base::MutexLock lk(mu);
    if (reusable && !closed && c->pending.empty()) {
      idle.emplace_back(c, SteadyClock::now());
      return;
    }
    connections.erase(c);
  }
  ::close(c->fd);
}

void Proxy::Impl::Forget(const std::shared_ptr<Conn>& c) {
  base::MutexLock lk(mu);
  connections.erase(c);
}

std::function<void()> Proxy::Impl::TunnelEnd(std::shared_ptr<std::shared_ptr<http::Tunnel>> holder) {
  return [weak = weak_from_this(), holder = std::move(holder)] {
    if (auto self = weak.lock()) {
      base::MutexLock lk(self->mu);
      if (*holder) self->tunnels.erase(*holder);
    }
  };
}

void Proxy::Impl::KeepTunnel(const std::shared_ptr<std::shared_ptr<http::Tunnel>>& holder,
                             std::shared_ptr<http::Tunnel> tunnel) {
  bool abort_now = false;
  {
    base::MutexLock lk(mu);
    *holder = tunnel;
    if (closed) {
      abort_now = true;
    } else {
      tunnels.insert(tunnel);
    }
  }
  if (abort_now) tunnel->Abort();
}

bool Proxy::Impl::Refused(http::ResponseWriter& w, http::Request& req) {
  if (allow && allow()) {
    http::WriteText(w, 503, kNotRunning);
    return true;
  }
  std::string scheme = req.tls ? "https" : "http";
  bool safe = req.method == "GET" || req.method == "HEAD" || req.method == "OPTIONS";
  if (!browserhttp::AllowsPageOriginForScheme(req, scheme) ||
      (!safe && !browserhttp::HasExactOriginForScheme(req, scheme))) {
    http::WriteText(w, 403, kOriginMismatch);
    return true;
  }
  return false;
}

namespace {

// The request of a handler thread, as the exchange sees one of a server's I/O loop. The loop is
// the thread's own and runs until the exchange is through, so what here waits on the browser
// (a piece of its body, a write to it) only holds this request, as any handler may.
class ThreadExchange : public http::AsyncExchange {
 public:
  ThreadExchange(boost::asio::io_context& io, http::ResponseWriter& w, http::Request& req)
      : io_(io), w_(w), req_(req), body_(req) {}

  boost::asio::io_context& io() override { return io_; }
  http::ResponseWriter& writer() override { return w_; }
  http::Request& request() override { return req_; }
  std::optional<uint64_t> body_length() const override { return body_.length(); }
  void ReadBody(std::function<void(base::Result<std::string_view>)> done) override {
    boost::asio::post(io_, [done = std::move(done), piece = body_.Next()] { done(piece); });
  }
  // The writer's Flush has sent it already.
  void Drain(std::function<void(base::Error)> done) override {
    boost::asio::post(io_, [done = std::move(done)] { done({}); });
  }
  void Finish() override { End(); }
  base::Result<std::shared_ptr<http::Tunnel>> JoinTunnel(std::string head, int peer_fd, std::string peer_pending,
                                                         std::function<void()> on_end) override {
    End();
    return w_.JoinTunnel(std::move(head), peer_fd, std::move(peer_pending), std::move(on_end));
  }
  // The request's context ends when its connection does.
  void OnClose(std::function<void()> on_close) override {
    on_close_ = std::move(on_close);
    closing_ = req_.ctx.done().OnDone([this] {
      boost::asio::post(io_, [this] {
        if (!ended_ && on_close_) on_close_();
      });
    });
  }
  // Unregisters from the context (waiting for a call under way) and lets go of the exchange,
  // which holds this one.
  void End() {
    ended_ = true;
    closing_ = base::DoneCallback();
    on_close_ = nullptr;
  }

 private:
  boost::asio::io_context& io_;
  http::ResponseWriter& w_;
  http::Request& req_;
  http::BodyReader body_;
  std::function<void()> on_close_;
  base::DoneCallback closing_;
  bool ended_ = false;
};

}  // namespace

void Proxy::Impl::Serve(http::ResponseWriter& w, http::Request& req) {
  if (Refused(w, req)) return;
  boost::asio::io_context io;
  auto ex = std::make_shared<ThreadExchange>(io, w, req);
  StartExchange(shared_from_this(), ex);
  io.run();
  ex->End();
  // What the context posted before it was let go.
  io.restart();
  io.run();
}

Proxy::Proxy(int port, std::function<base::Error()> allow, Options options)
    : impl_(std::make_shared<Impl>(port, std::move(allow), options)) {}

Proxy::~Proxy() { Close(); }

void Proxy::ServeHTTP(http::ResponseWriter& w, http::Request& req) { impl_->Serve(w, req); }

http::Handler Proxy::handler() {
  return [weak = std::weak_ptr<Impl>(impl_)](http::ResponseWriter& w, http::Request& req) {
    // On a server's I/O loop, the request is served there without a thread.
    if (auto impl = weak.lock()) {
      if (impl->Refused(w, req)) return;
      if (w.ServeAsync([impl](std::shared_ptr<http::AsyncExchange> ex) { StartExchange(impl, std::move(ex)); })) {
        return;
      }
    }
    // Elsewhere, where it may block, with the body left on the connection to be passed on as it comes.
    w.OffloadStreaming([weak, &w, &req] {
      auto impl = weak.lock();
      if (!impl) {
        req.close_after = true;
        return http::WriteText(w, 502, kNotResponding);
      }
      impl->Serve(w, req);
    });
  };
}

void Proxy::Close() {
  std::vector<std::shared_ptr<Conn>> idle;
  std::vector<std::shared_ptr<http::Tunnel>> tunnels;
  {
    base::MutexLock lk(impl_->mu);
    impl_->closed = true;
    for (auto& [c, since] : impl_->idle) {
      impl_->connections.erase(c);
      idle.push_back(c);
    }
    impl_->idle.clear();
    // Shut down under the lock: a request closes its descriptor only after it left the set, so
    // none of these numbers can have been reused meanwhile. A busy connection's request then
    // closes it; the shutdown wakes that request now.
    for (auto& c : impl_->connections) ::shutdown(c->fd, SHUT_RDWR);
    tunnels.assign(impl_->tunnels.begin(), impl_->tunnels.end());
    impl_->tunnels.clear();
  }
  for (auto& c : idle) ::close(c->fd);
  for (auto& t : tunnels) t->Abort();
}

base::Error Proxy::DialForTesting() {
  auto c = impl_->Dial(true);
  if (!c.ok()) return c.error();
  impl_->Release(*c, false);
  return {};
}

int Proxy::open_connections() const {
  base::MutexLock lk(impl_->mu);
  return static_cast<int>(impl_->connections.size() + impl_->tunnels.size());
}

bool Protected(std::string_view cookie_name) { return StartsWithFold(cookie_name, "tarnwick_"); }

}  // namespace platform::serviceproxy
