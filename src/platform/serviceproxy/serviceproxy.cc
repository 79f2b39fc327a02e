#include "platform/serviceproxy/serviceproxy.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <cerrno>
#include <optional>
#include <set>
#include <vector>

#include "base/format.h"
#include "base/strings.h"
#include "base/sync.h"
#include "platform/browserhttp/browserhttp.h"
#include "platform/serviceproxy/cookies.h"

namespace platform::serviceproxy {
namespace {

namespace bhttp = boost::beast::http;
using SteadyClock = std::chrono::steady_clock;

// Headers that belong to one hop and are never copied to the next.
constexpr std::string_view kHopByHop[] = {
    "Connection", "Proxy-Connection",  "Keep-Alive", "Proxy-Authenticate", "Proxy-Authorization", "TE",
    "Trailer",    "Transfer-Encoding", "Upgrade",    "Content-Length"};

bool StartsWithFold(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && base::strings::EqualFoldASCII(s.substr(0, prefix.size()), prefix);
}

// Comma-separated tokens of a header value, trimmed.
std::vector<std::string> Tokens(std::string_view list) {
  std::vector<std::string> out;
  while (!list.empty()) {
    size_t comma = list.find(',');
    std::string t(base::strings::TrimBlanks(list.substr(0, comma)));
    if (!t.empty()) out.push_back(std::move(t));
    if (comma == std::string_view::npos) break;
    list = list.substr(comma + 1);
  }
  return out;
}

bool HasToken(const httpmsg::Headers& h, std::string_view name, std::string_view token) {
  for (const auto& v : h.Values(name)) {
    for (const auto& t : Tokens(v)) {
      if (base::strings::EqualFoldASCII(t, token)) return true;
    }
  }
  return false;
}

// Drops hop-by-hop headers and those the Connection header names; Content-Length goes too,
// since each hop's framing is made anew.
void RemoveHopByHop(httpmsg::Headers& h) {
  for (const auto& v : h.Values("Connection")) {
    for (const auto& t : Tokens(v)) h.Del(t);
  }
  for (auto name : kHopByHop) h.Del(name);
}

// The header name is one the application sets or forwards for itself.
bool PrivateRequestHeader(std::string_view name) {
  return StartsWithFold(name, "x-tarnwick-") || StartsWithFold(name, "x-forwarded-") ||
         base::strings::EqualFoldASCII(name, "Forwarded") || base::strings::EqualFoldASCII(name, "X-Real-IP");
}

void AppendHeader(std::string& out, std::string_view name, std::string_view value) {
  // A name or value that could split the header block is left out.
  if (name.empty() || name.find_first_of("\r\n: ") != std::string_view::npos ||
      value.find_first_of("\r\n") != std::string_view::npos) {
    return;
  }
  out.append(name);
  out.append(": ");
  out.append(value);
  out.append("\r\n");
}

base::Error Errno(std::string_view op) { return base::Errno(std::string(op), errno); }

// Waits until `fd` is ready for `events`, in slices so that `stop` is looked at now and then.
// Fails with kErrIOTimeout at `deadline`.
base::Error WaitReady(int fd, short events, SteadyClock::time_point deadline, const std::function<bool()>& stop) {
  for (;;) {
    if (stop && stop()) return base::Error::New("serviceproxy: request ended");
    auto now = SteadyClock::now();
    if (now >= deadline) return base::Error(http::kErrIOTimeout);
    int64_t left = deadline == SteadyClock::time_point::max()
                       ? 250
                       : std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
    pollfd p{fd, events, 0};
    int r = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left + 1, 250)));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return Errno("poll");
    if (r > 0) return {};
  }
}

}  // namespace

// One upstream connection. Its descriptor is closed by whoever holds it last (the request that
// uses it, or the idle list); Close of the proxy only shuts it down, which wakes its user.
struct Conn {
  int fd = -1;
  std::string pending;  // bytes read past the previous answer (none when reused cleanly)
};

struct Proxy::Impl : std::enable_shared_from_this<Proxy::Impl> {
  Impl(int port, std::function<base::Error()> allow, Options o)
      : port(port), target_host(fmt::format("127.0.0.1:{}", port)), allow(std::move(allow)), opts(o) {}

  base::Result<std::shared_ptr<Conn>> Dial();
  // An idle connection still open, or a new one; `reused` tells which.
  base::Result<std::shared_ptr<Conn>> Acquire(bool& reused);
  void Release(const std::shared_ptr<Conn>& c, bool reusable);
  void Forget(const std::shared_ptr<Conn>& c);
  void Serve(http::ResponseWriter& w, http::Request& req);

  const int port;
  const std::string target_host;
  const std::function<base::Error()> allow;
  const Options opts;

  mutable base::Mutex mu;
  bool closed GUARDED_BY(mu) = false;
  std::set<std::shared_ptr<Conn>> connections GUARDED_BY(mu);
  std::vector<std::pair<std::shared_ptr<Conn>, SteadyClock::time_point>> idle GUARDED_BY(mu);
  std::set<std::shared_ptr<http::Tunnel>> tunnels GUARDED_BY(mu);
};

base::Result<std::shared_ptr<Conn>> Proxy::Impl::Dial() {
  {
    base::MutexLock lk(mu);
    if (closed) return base::Error::New("serviceproxy: proxy closed");
  }
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Errno("socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int r;
  do {
    r = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  } while (r < 0 && errno == EINTR);
  if (r < 0) {
    auto err = base::Errno("dial tcp " + target_host, errno);
    ::close(fd);
    return err;
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  auto c = std::make_shared<Conn>();
  c->fd = fd;
  base::MutexLock lk(mu);
  // A dial that finishes after Close closes its own connection, so none escapes Close.
  if (closed) {
    ::close(fd);
    return base::Error::New("serviceproxy: proxy closed");
  }
  connections.insert(c);
  return c;
}

base::Result<std::shared_ptr<Conn>> Proxy::Impl::Acquire(bool& reused) {
  std::vector<std::shared_ptr<Conn>> stale;
  std::shared_ptr<Conn> found;
  {
    base::MutexLock lk(mu);
    auto cutoff = SteadyClock::now() - opts.idle_timeout;
    while (!idle.empty()) {
      auto [c, since] = std::move(idle.back());
      idle.pop_back();
      // Readable while idle means the Service closed it (or sent what nobody asked for).
      pollfd p{c->fd, POLLIN, 0};
      if (since < cutoff || ::poll(&p, 1, 0) != 0) {
        connections.erase(c);
        stale.push_back(std::move(c));
        continue;
      }
      found = std::move(c);
      break;
    }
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
  }
  for (auto& c : stale) ::close(c->fd);
  if (found) {
    reused = true;
    return found;
  }
  reused = false;
  return Dial();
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

namespace {

// The outbound request head: target, Host, filtered headers, cookies, Origin and forwarding.
// `length`: the body's length, nullopt when it goes chunked.
std::string RequestHead(const http::Request& req, const std::string& target_host, std::string_view scheme, bool upgrade,
                        std::optional<uint64_t> length) {
  httpmsg::Headers h = req.headers;
  std::string upgrade_to = upgrade ? h.GetOr("Upgrade") : "";
  RemoveHopByHop(h);
  std::string head = fmt::format("{} {} HTTP/1.1\r\nHost: {}\r\n", req.method, req.RequestURI(), target_host);
  bool has_origin = false;
  std::vector<std::string> cookie_lines;
  for (const auto& [name, value] : h.fields()) {
    if (PrivateRequestHeader(name) || base::strings::EqualFoldASCII(name, "Host")) continue;
    if (base::strings::EqualFoldASCII(name, "Cookie")) {
      cookie_lines.push_back(value);
      continue;
    }
    // The client's 100-continue was answered by our server; the Service gets the body at once,
    // so an interim answer of its own never stands in for its real one.
    if (base::strings::EqualFoldASCII(name, "Expect")) continue;
    if (base::strings::EqualFoldASCII(name, "Origin")) {
      if (!value.empty()) has_origin = true;
      continue;
    }
    AppendHeader(head, name, value);
  }
  std::string cookies = FilterRequestCookies(cookie_lines);
  if (!cookies.empty()) AppendHeader(head, "Cookie", cookies);
  if (has_origin) AppendHeader(head, "Origin", "http://" + target_host);
  AppendHeader(head, "X-Forwarded-Host", req.host);
  AppendHeader(head, "X-Forwarded-Proto", scheme);
  if (upgrade) {
    head += "Connection: Upgrade\r\n";
    AppendHeader(head, "Upgrade", upgrade_to);
  }
  if (!length) {
    head += "Transfer-Encoding: chunked\r\n";
  } else if (*length > 0 || (req.method != "GET" && req.method != "HEAD" && req.method != "OPTIONS" && !upgrade)) {
    head += fmt::format("Content-Length: {}\r\n", *length);
  }
  head += "\r\n";
  return head;
}

// The Service's Location made public when it names the Service's own address.
std::optional<std::string> PublicLocation(std::string_view location, std::string_view target_host,
                                          std::string_view public_origin) {
  std::string_view rest = location;
  size_t scheme_end = rest.find("://");
  size_t slash = rest.find('/');
  if (scheme_end != std::string_view::npos && scheme_end < slash) {
    rest = rest.substr(scheme_end + 3);
  } else if (rest.starts_with("//")) {
    rest = rest.substr(2);
  } else {
    return std::nullopt;
  }
  size_t end = rest.find_first_of("/?#");
  std::string_view host = rest.substr(0, end);
  if (size_t at = host.rfind('@'); at != std::string_view::npos) host = host.substr(at + 1);
  if (host != target_host) return std::nullopt;
  std::string_view uri = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  if (size_t hash = uri.find('#'); hash != std::string_view::npos) uri = uri.substr(0, hash);
  std::string out(public_origin);
  if (uri.empty() || uri.front() != '/') out += '/';
  out.append(uri);
  return out;
}

// Sends all of `data` on a non-blocking socket. With `answered`, a Service that has stopped
// reading and started answering (or closed) ends the send early: `*answered` is set and what is
// left unsent stays so.
base::Error SendAll(int fd, std::string_view data, SteadyClock::duration timeout, const std::function<bool()>& stop,
                    bool* answered = nullptr) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n > 0) {
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      short events = answered ? POLLOUT | POLLIN : POLLOUT;
      if (auto err = WaitReady(fd, events, SteadyClock::now() + timeout, stop)) return err;
      if (answered) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 0) > 0) {
          *answered = true;
          return {};
        }
      }
      continue;
    }
    return Errno("write");
  }
  return {};
}

// The request body, piece by piece as the browser sends it, each piece sent to the Service before
// the next is read, so a fast browser and a slow Service hold no more than one piece between
// them. Chunked when `chunked`. `*read_any` is set once a piece was taken from the browser (the
// request can no longer be sent again); `*answered` when the Service answered before it had the
// whole body; `*client_broke` when the browser's body broke off (the Service then sees a cut one).
base::Error SendBody(int fd, http::BodyReader& body, bool chunked, SteadyClock::duration timeout,
                     const std::function<bool()>& stop, bool* read_any, bool* answered, bool* client_broke) {
  std::string frame;
  for (;;) {
    auto piece = body.Next();
    if (!piece.ok()) {
      *client_broke = true;
      return piece.error();
    }
    if (!piece->empty()) *read_any = true;
    std::string_view data = *piece;
    if (chunked) {
      frame.clear();
      if (data.empty()) {
        frame = "0\r\n\r\n";
      } else {
        fmt::format_to(std::back_inserter(frame), "{:x}\r\n", data.size());
        frame.append(data);
        frame.append("\r\n");
      }
      data = frame;
    }
    if (!data.empty()) {
      if (auto err = SendAll(fd, data, timeout, stop, answered)) return err;
      if (*answered) return {};
    }
    if (piece->empty()) return {};
  }
}

// Reads what is there (waiting until `deadline`); 0 at the end of the stream.
base::Result<size_t> ReadSome(int fd, char* buf, size_t size, SteadyClock::time_point deadline,
                              const std::function<bool()>& stop) {
  for (;;) {
    ssize_t n = ::recv(fd, buf, size, 0);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return Errno("read");
    if (auto err = WaitReady(fd, POLLIN, deadline, stop)) return err;
  }
}

constexpr size_t kReadBytes = 32 * 1024;

// Bytes read from the Service and not yet parsed. The parser takes only whole elements, so what
// it leaves stays and the next read is added behind it.
class Input {
 public:
  std::string_view view() const { return std::string_view(buf_).substr(off_); }
  bool empty() const { return off_ == buf_.size(); }
  void Consume(size_t n) { off_ += n; }
  // Reads more; false at the end of the stream or on an error.
  bool Fill(int fd, SteadyClock::time_point deadline, const std::function<bool()>& stop) {
    if (off_ > 0) {
      buf_.erase(0, off_);
      off_ = 0;
    }
    size_t have = buf_.size();
    buf_.resize(have + kReadBytes);
    auto n = ReadSome(fd, buf_.data() + have, kReadBytes, deadline, stop);
    buf_.resize(have + (n.ok() ? *n : 0));
    return n.ok() && *n > 0;
  }

 private:
  std::string buf_;
  size_t off_ = 0;
};

}  // namespace

void Proxy::Impl::Serve(http::ResponseWriter& w, http::Request& req) {
  if (allow && allow()) return http::WriteText(w, 503, kNotRunning);
  std::string scheme = req.tls ? "https" : "http";
  if (!browserhttp::AllowsPageOriginForScheme(req, scheme)) return http::WriteText(w, 403, kOriginMismatch);
  bool safe = req.method == "GET" || req.method == "HEAD" || req.method == "OPTIONS";
  if (!safe && !browserhttp::HasExactOriginForScheme(req, scheme)) return http::WriteText(w, 403, kOriginMismatch);
  std::string public_origin = scheme + "://" + req.host;
  bool upgrade = HasToken(req.headers, "Connection", "upgrade") && req.headers.Has("Upgrade");
  http::BodyReader body(req);
  std::string head = RequestHead(req, target_host, scheme, upgrade, body.length());
  std::function<bool()> stop = [&req] { return static_cast<bool>(req.ctx.Err()); };

  auto bad_gateway = [&w, &req] {
    req.close_after = true;
    http::WriteText(w, 502, kNotResponding);
  };

  std::shared_ptr<Conn> conn;
  std::optional<bhttp::response_parser<bhttp::buffer_body>> parser;
  std::array<char, kReadBytes> out;
  Input in;
  bool header_done = false;
  // The body was taken from the browser (it cannot be sent again), or the Service answered
  // before it had all of it (the connection cannot carry another request).
  bool body_read = false, body_cut = false;
  for (int attempt = 0; attempt < 2 && !header_done; ++attempt) {
    bool reused = false;
    auto c = Acquire(reused);
    if (!c.ok()) return bad_gateway();
    conn = *c;
    bool any_byte = false;
    auto fail = [&](bool retry_ok) {
      Release(conn, false);
      conn.reset();
      return retry_ok && reused && !any_byte && !body_read && attempt == 0;
    };
    base::Error sent = SendAll(conn->fd, head, opts.response_header_timeout, stop);
    bool client_broke = false;
    if (!sent) {
      sent = SendBody(conn->fd, body, !body.length().has_value(), opts.response_header_timeout, stop, &body_read,
                      &body_cut, &client_broke);
    }
    if (sent) {
      // A body the browser broke off is never completed: closing the connection shows the
      // Service a cut body.
      if (fail(!client_broke)) continue;
      return bad_gateway();
    }
    auto deadline = SteadyClock::now() + opts.response_header_timeout;
    parser.emplace();
    parser->header_limit(1 << 20);
    parser->body_limit(boost::none);
    parser->eager(true);
    if (req.method == "HEAD") parser->skip(true);
    bool broken = false, need_more = false;
    while (!header_done && !broken) {
      if (in.empty() || need_more) {
        if (!in.Fill(conn->fd, deadline, stop)) {
          broken = true;
          break;
        }
        any_byte = true;
      }
      boost::beast::error_code ec;
      auto v = in.view();
      in.Consume(parser->put(boost::asio::buffer(v.data(), v.size()), ec));
      need_more = ec == bhttp::error::need_more;
      if (need_more) continue;
      // The body has no buffer yet: that waits until the header has been passed on.
      if (ec && ec != bhttp::error::need_buffer) {
        broken = true;
        break;
      }
      if (!parser->is_header_done()) continue;
      int status = parser->get().result_int();
      if (status >= 100 && status < 200 && status != 101) {
        // An interim answer: the real one follows on the same connection.
        parser.emplace();
        parser->header_limit(1 << 20);
        parser->body_limit(boost::none);
        parser->eager(true);
        if (req.method == "HEAD") parser->skip(true);
        continue;
      }
      header_done = true;
    }
    if (broken) {
      if (fail(!any_byte)) continue;
      return bad_gateway();
    }
  }
  if (!header_done || !conn) return bad_gateway();

  auto& resp = parser->get();
  int status = resp.result_int();
  httpmsg::Headers rh;
  bool has_length = false, chunked = false;
  for (const auto& f : resp) {
    std::string name(f.name_string());
    if (base::strings::EqualFoldASCII(name, "Content-Length")) has_length = true;
    if (base::strings::EqualFoldASCII(name, "Transfer-Encoding")) chunked = true;
    rh.Add(std::move(name), std::string(f.value()));
  }
  // Two framings at once is how a request smuggles a second one; the answer is not passed on.
  if (has_length && chunked) {
    Release(conn, false);
    return bad_gateway();
  }
  std::optional<uint64_t> length;
  if (has_length && parser->content_length()) length = *parser->content_length();
  bool upgraded = status == 101;
  if (upgraded && (!upgrade || !HasToken(rh, "Connection", "upgrade") ||
                   !base::strings::EqualFoldASCII(rh.GetOr("Upgrade"), req.headers.GetOr("Upgrade")))) {
    Release(conn, false);
    return bad_gateway();
  }
  std::string upgrade_to = rh.GetOr("Upgrade");
  RemoveHopByHop(rh);

  // Cookies of the application stay the application's.
  std::vector<std::string> set_cookies = rh.Values("Set-Cookie");
  rh.Del("Set-Cookie");
  for (auto& line : FilterSetCookies(set_cookies)) rh.Add("Set-Cookie", std::move(line));
  if (auto loc = rh.Get("Location")) {
    if (auto pub = PublicLocation(*loc, target_host, public_origin)) rh.Set("Location", *pub);
  }

  if (upgraded) {
    std::string h = "HTTP/1.1 101 Switching Protocols\r\n";
    for (const auto& [name, value] : rh.fields()) AppendHeader(h, name, value);
    h += "Origin-Agent-Cluster: ?1\r\nConnection: Upgrade\r\n";
    AppendHeader(h, "Upgrade", upgrade_to);
    h += "\r\n";
    Forget(conn);
    int fd = conn->fd;
    conn->fd = -1;
    auto weak = weak_from_this();
    auto holder = std::make_shared<std::shared_ptr<http::Tunnel>>();
    auto tunnel = w.JoinTunnel(std::move(h), fd, std::string(in.view()), [weak, holder] {
      if (auto self = weak.lock()) {
        base::MutexLock lk(self->mu);
        if (*holder) self->tunnels.erase(*holder);
      }
    });
    if (!tunnel.ok()) return;
    bool abort_now = false;
    {
      base::MutexLock lk(mu);
      *holder = *tunnel;
      if (closed) {
        abort_now = true;
      } else {
        tunnels.insert(*tunnel);
      }
    }
    if (abort_now) (*tunnel)->Abort();
    return;
  }

  for (const auto& [name, value] : rh.fields()) w.headers().Add(name, value);
  w.headers().Set("Origin-Agent-Cluster", "?1");
  bool bodyless = req.method == "HEAD" || status == 204 || status == 304;
  if (length && !bodyless) w.headers().Set("Content-Length", std::to_string(*length));
  if (bodyless && has_length) w.headers().Set("Content-Length", rh.GetOr("Content-Length", "0"));
  w.WriteHeader(status);

  // The body, piece by piece as it comes: each piece is written and flushed before the next read,
  // so a slow browser slows the Service down instead of filling memory.
  bool broken = false, need_more = false;
  while (!parser->is_done()) {
    if (in.empty() || need_more) {
      if (!in.Fill(conn->fd, SteadyClock::time_point::max(), stop)) {
        // A body that runs to the end of the connection ends here; any other is cut.
        boost::beast::error_code ec;
        parser->put_eof(ec);
        if (ec || !parser->is_done()) broken = true;
        break;
      }
    }
    resp.body().data = out.data();
    resp.body().size = out.size();
    boost::beast::error_code ec;
    auto v = in.view();
    in.Consume(parser->put(boost::asio::buffer(v.data(), v.size()), ec));
    need_more = ec == bhttp::error::need_more;
    size_t got = out.size() - resp.body().size;
    if (ec && ec != bhttp::error::need_more && ec != bhttp::error::need_buffer) {
      broken = true;
      break;
    }
    if (got > 0) {
      if (w.Write(std::string_view(out.data(), got))) {
        broken = true;
        break;
      }
      // Whole answers that arrived at once go out in one piece at the end.
      if (!parser->is_done() && w.Flush()) {
        broken = true;
        break;
      }
    }
  }
  if (broken) {
    w.Fail();
    req.close_after = true;
    Release(conn, false);
    return;
  }
  conn->pending.assign(in.view());
  Release(conn, parser->keep_alive() && !body_cut);
}

Proxy::Proxy(int port, std::function<base::Error()> allow, Options options)
    : impl_(std::make_shared<Impl>(port, std::move(allow), options)) {}

Proxy::~Proxy() { Close(); }

void Proxy::ServeHTTP(http::ResponseWriter& w, http::Request& req) { impl_->Serve(w, req); }

http::Handler Proxy::handler() {
  return [weak = std::weak_ptr<Impl>(impl_)](http::ResponseWriter& w, http::Request& req) {
    // Where it may block, with the body left on the connection to be passed on as it comes.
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

int Proxy::open_connections() const {
  base::MutexLock lk(impl_->mu);
  return static_cast<int>(impl_->connections.size() + impl_->tunnels.size());
}

bool Protected(std::string_view cookie_name) { return StartsWithFold(cookie_name, "tarnwick_"); }

}  // namespace platform::serviceproxy
