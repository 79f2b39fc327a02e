#include "platform/http/server.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "base/format.h"
#include "base/log.h"

namespace platform::http {
namespace {

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = net::ip::tcp;
using TcpStream = beast::tcp_stream;
using TlsStream = beast::ssl_stream<beast::tcp_stream>;

base::Error FromCode(const beast::error_code& ec) { return base::Error::New(ec.message()); }

// Runs handlers on at most `max` threads, made as needed; further tasks wait in order.
class HandlerPool {
 public:
  explicit HandlerPool(int max) : max_(max < 1 ? 1 : max) {}
  ~HandlerPool() { Shutdown(); }

  void Submit(std::function<void()> task) {
    std::lock_guard lk(mu_);
    queue_.push_back(std::move(task));
    if (idle_ == 0 && static_cast<int>(threads_.size()) < max_) {
      threads_.emplace_back([this] { Work(); });
    } else {
      cv_.notify_one();
    }
  }

  // Runs what is queued, then joins every thread.
  void Shutdown() {
    std::vector<std::thread> threads;
    {
      std::lock_guard lk(mu_);
      stop_ = true;
      threads.swap(threads_);
    }
    cv_.notify_all();
    for (auto& t : threads) t.join();
  }

 private:
  void Work() {
    std::unique_lock lk(mu_);
    for (;;) {
      ++idle_;
      cv_.wait(lk, [&] { return stop_ || !queue_.empty(); });
      --idle_;
      if (queue_.empty()) return;
      auto task = std::move(queue_.front());
      queue_.pop_front();
      lk.unlock();
      try {
        task();
      } catch (const std::exception& e) {
        base::log::Printf("http: handler task failed: {}", e.what());
      } catch (...) {
        base::log::Printf("http: handler task failed");
      }
      lk.lock();
    }
  }

  const int max_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  std::vector<std::thread> threads_;
  int idle_ = 0;
  bool stop_ = false;
};

// One blocking wait for an operation that runs on an I/O thread. A closed server wakes every
// waiter, so no thread is left waiting on an I/O loop that has stopped.
struct Op {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  bool abandoned = false;
  beast::error_code ec;
  size_t bytes = 0;

  void Complete(beast::error_code e, size_t n = 0) {
    std::lock_guard lk(mu);
    ec = e;
    bytes = n;
    done = true;
    cv.notify_all();
  }
};

class Abortable {
 public:
  virtual ~Abortable() = default;
  virtual void Abort() = 0;
};

}  // namespace

struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
  Impl(Handler h, ServerOptions o)
      : handler(std::move(h)), opts(o), work(net::make_work_guard(io)), pool(o.max_handlers) {
    auto [c, cancel_fn] = base::WithCancel(base::Context::Background());
    root = c;
    cancel = cancel_fn;
    int n = opts.io_threads < 1 ? 1 : opts.io_threads;
    for (int i = 0; i < n; ++i) {
      io_threads.emplace_back([this] {
        for (;;) {
          try {
            io.run();
            return;
          } catch (const std::exception& e) {
            base::log::Printf("http: I/O task failed: {}", e.what());
          }
        }
      });
    }
  }

  // Runs `start(op)` on `exec` and waits until it completes the op or the server stops.
  template <class Exec, class Fn>
  std::shared_ptr<Op> Await(const Exec& exec, Fn start) {
    auto op = std::make_shared<Op>();
    {
      std::lock_guard lk(ops_mu);
      if (dead) {
        op->ec = net::error::operation_aborted;
        return op;
      }
      ops.insert(op);
    }
    net::post(exec, [op, start = std::move(start)]() mutable { start(op); });
    {
      std::unique_lock lk(op->mu);
      op->cv.wait(lk, [&] { return op->done || op->abandoned; });
      if (!op->done) op->ec = net::error::operation_aborted;
    }
    std::lock_guard lk(ops_mu);
    ops.erase(op);
    return op;
  }

  void Track(const std::shared_ptr<Abortable>& a) {
    std::lock_guard lk(ops_mu);
    if (dead || closing) {
      a->Abort();
      return;
    }
    live.insert(a);
  }
  void Untrack(const std::shared_ptr<Abortable>& a) {
    std::lock_guard lk(ops_mu);
    live.erase(a);
  }

  void Close();

  Handler handler;
  ServerOptions opts;
  net::io_context io;
  net::executor_work_guard<net::io_context::executor_type> work;
  std::vector<std::thread> io_threads;
  HandlerPool pool;
  base::Context root = base::Context::Background();
  base::CancelFunc cancel;

  std::mutex ops_mu;
  bool closing = false;
  bool dead = false;
  std::set<std::shared_ptr<Op>> ops;
  std::set<std::shared_ptr<Abortable>> live;
  std::vector<std::shared_ptr<tcp::acceptor>> acceptors;
  std::mutex close_mu;
  bool closed = false;
};

namespace {

using ImplPtr = std::shared_ptr<Server::Impl>;

template <class Stream>
tcp::socket& LowestSocket(Stream& s) {
  return beast::get_lowest_layer(s).socket();
}

bool OriginHostMatches(std::string_view origin, std::string_view host) {
  size_t scheme = origin.find("://");
  if (scheme == std::string_view::npos) return false;
  std::string_view rest = origin.substr(scheme + 3);
  size_t end = rest.find_first_of("/?#");
  if (end != std::string_view::npos) rest = rest.substr(0, end);
  if (size_t at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
  return httpmsg::HeaderNameEqual(rest, host);
}

template <class Stream>
class WsConn : public WebSocket, public Abortable, public std::enable_shared_from_this<WsConn<Stream>> {
 public:
  WsConn(ImplPtr server, Stream&& stream)
      : server_(std::move(server)), ws_(std::move(stream)), timer_(ws_.get_executor()) {}

  base::Error Accept(const bhttp::request<bhttp::string_body>& req, const httpmsg::Headers& extra) {
    beast::get_lowest_layer(ws_).expires_never();
    ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
    ws_.set_option(websocket::stream_base::decorator([extra](websocket::response_type& res) {
      for (const auto& [name, value] : extra.fields()) res.set(name, value);
    }));
    auto self = this->shared_from_this();
    auto op = server_->Await(ws_.get_executor(), [self, &req](std::shared_ptr<Op> op) {
      self->ws_.async_accept(req, [op](beast::error_code ec) { op->Complete(ec); });
    });
    if (op->ec) return FromCode(op->ec);
    return {};
  }

  base::Error WriteText(std::string_view message, base::Duration timeout) override {
    std::lock_guard lk(write_mu_);
    auto self = this->shared_from_this();
    auto timed_out = std::make_shared<std::atomic<bool>>(false);
    auto data = std::make_shared<std::string>(message);
    auto op = server_->Await(ws_.get_executor(), [self, data, timeout, timed_out](std::shared_ptr<Op> op) {
      self->timer_.expires_after(timeout);
      self->timer_.async_wait([self, timed_out](beast::error_code ec) {
        if (ec) return;
        timed_out->store(true);
        beast::error_code ignored;
        LowestSocket(self->ws_).close(ignored);
      });
      self->ws_.text(true);
      self->ws_.async_write(net::buffer(*data), [self, op, data](beast::error_code ec, size_t n) {
        self->timer_.cancel();
        op->Complete(ec, n);
      });
    });
    if (timed_out->load()) return base::Error(kErrWriteTimeout);
    if (op->ec) return base::Error::WithCause(fmt::format("websocket: write: {}", op->ec.message()), base::Error(kErrWebSocketClosed));
    return {};
  }

  base::Result<std::string> Read() override {
    auto self = this->shared_from_this();
    for (;;) {
      auto op = server_->Await(ws_.get_executor(), [self](std::shared_ptr<Op> op) {
        self->ws_.async_read(self->rbuf_, [op](beast::error_code ec, size_t n) { op->Complete(ec, n); });
      });
      if (op->ec) {
        return base::Error::WithCause(fmt::format("websocket: read: {}", op->ec.message()), base::Error(kErrWebSocketClosed));
      }
      std::string out = beast::buffers_to_string(rbuf_.data());
      rbuf_.consume(rbuf_.size());
      return out;
    }
  }

  base::Error Close(uint16_t code, std::string_view reason) override {
    std::lock_guard lk(write_mu_);
    auto self = this->shared_from_this();
    std::string why(reason);
    auto op = server_->Await(ws_.get_executor(), [self, code, why](std::shared_ptr<Op> op) {
      self->timer_.expires_after(std::chrono::seconds(5));
      self->timer_.async_wait([self](beast::error_code ec) {
        if (ec) return;
        beast::error_code ignored;
        LowestSocket(self->ws_).close(ignored);
      });
      websocket::close_reason cr(static_cast<websocket::close_code>(code), why);
      self->ws_.async_close(cr, [self, op](beast::error_code ec) {
        self->timer_.cancel();
        // Wait briefly for the peer to close its side, so the close frame is not lost to a reset.
        beast::error_code ignored;
        LowestSocket(self->ws_).shutdown(tcp::socket::shutdown_send, ignored);
        op->Complete(ec);
      });
    });
    Release();
    if (op->ec) return FromCode(op->ec);
    return {};
  }

  void Abort() override {
    auto self = this->shared_from_this();
    net::post(ws_.get_executor(), [self] {
      beast::error_code ignored;
      LowestSocket(self->ws_).close(ignored);
    });
  }

  void Release() {
    auto self = this->shared_from_this();
    net::post(ws_.get_executor(), [self] {
      beast::error_code ignored;
      self->timer_.cancel();
      LowestSocket(self->ws_).close(ignored);
    });
    server_->Untrack(self);
  }

  ~WsConn() override = default;

 private:
  ImplPtr server_;
  websocket::stream<Stream> ws_;
  net::steady_timer timer_;
  beast::flat_buffer rbuf_;
  std::mutex write_mu_;
};

// A websocket handle given to handlers: untracks its connection when the handler drops it.
template <class Stream>
class WsHandle : public WebSocket {
 public:
  explicit WsHandle(std::shared_ptr<WsConn<Stream>> c) : c_(std::move(c)) {}
  ~WsHandle() override { c_->Release(); }
  base::Error WriteText(std::string_view m, base::Duration t) override { return c_->WriteText(m, t); }
  base::Result<std::string> Read() override { return c_->Read(); }
  base::Error Close(uint16_t code, std::string_view reason) override { return c_->Close(code, reason); }
  void Abort() override { c_->Abort(); }

 private:
  std::shared_ptr<WsConn<Stream>> c_;
};

class SessionOps {
 public:
  virtual ~SessionOps() = default;
  // Sends `head` then `body` (which must stay valid during the call).
  virtual base::Error Send(std::string head, std::string_view body = {}) = 0;
  virtual base::Result<std::shared_ptr<WebSocket>> Upgrade(const httpmsg::Headers& extra) = 0;
  virtual const bhttp::request<bhttp::string_body>& RawRequest() const = 0;
};

bool BodyAllowed(int status) { return !(status == 204 || status == 304 || (status >= 100 && status < 200)); }

class ServerWriter : public ResponseWriter {
 public:
  ServerWriter(SessionOps& s, bool head, bool http11, bool keep_alive)
      : s_(s), head_(head), http11_(http11), keep_alive_(keep_alive) {}

  httpmsg::Headers& headers() override { return headers_; }
  void WriteHeader(int status) override {
    if (written_) return;
    if (status < 100 || status > 999) status = 500;
    written_ = true;
    status_ = status;
  }
  bool header_written() const override { return written_; }
  int status() const override { return status_; }

  base::Error Write(std::string_view data) override {
    if (!written_) WriteHeader(200);
    if (err_) return err_;
    if (upgraded_) return base::Error::New("http: write on an upgraded connection");
    if (head_ || !BodyAllowed(status_)) return {};
    if (data.size() >= 32 * 1024 && buf_.empty()) {
      // A large piece goes out as it is, with the header, without another copy.
      std::string head = sent_header_ ? std::string() : Header();
      if (chunked_) {
        head += fmt::format("{:x}\r\n", data.size());
        err_ = s_.Send(std::move(head), data);
        if (!err_) err_ = s_.Send("\r\n");
        return err_;
      }
      if (declared_ && body_sent_ + data.size() > *declared_) {
        err_ = base::Error::New("http: wrote more than the declared Content-Length");
        return err_;
      }
      body_sent_ += data.size();
      err_ = s_.Send(std::move(head), data);
      return err_;
    }
    buf_.append(data);
    if (buf_.size() >= 64 * 1024) return SendPending();
    return {};
  }

  base::Error Flush() override {
    if (!written_) WriteHeader(200);
    if (err_ || upgraded_) return err_;
    return SendPending();
  }

  base::Result<std::shared_ptr<WebSocket>> AcceptWebSocket(Request& req) override {
    if (written_) return base::Error::New("http: websocket upgrade after the answer began");
    if (!websocket::is_upgrade(s_.RawRequest())) {
      req.close_after = true;
      WriteText(*this, 400, "websocket upgrade required");
      return base::Error::New("http: not a websocket upgrade request");
    }
    if (auto origin = req.headers.Get("Origin"); origin && !origin->empty() && !OriginHostMatches(*origin, req.host)) {
      req.close_after = true;
      WriteText(*this, 403, fmt::format("request Origin {} is not authorized for Host {}", *origin, req.host));
      return base::Error::New("http: websocket origin refused");
    }
    auto ws = s_.Upgrade(headers_);
    if (!ws.ok()) {
      err_ = ws.error();
      return ws.error();
    }
    written_ = true;
    upgraded_ = true;
    status_ = 101;
    return ws;
  }

  // Completes the answer; reports whether the connection may carry another request.
  bool Finish() {
    if (upgraded_) return false;
    if (!written_) WriteHeader(200);
    if (err_) return false;
    if (!sent_header_) {
      if (BodyAllowed(status_) && !headers_.Has("Content-Length") && !head_) {
        headers_.Set("Content-Length", std::to_string(buf_.size()));
      }
      if (SendPending()) return false;
    } else if (chunked_) {
      std::string tail;
      if (!buf_.empty()) tail = Frame(buf_);
      buf_.clear();
      tail += "0\r\n\r\n";
      if (s_.Send(std::move(tail))) return false;
    } else if (!buf_.empty()) {
      if (SendPending()) return false;
    }
    if (close_delimited_) return false;
    if (declared_ && *declared_ != body_sent_ && !head_ && BodyAllowed(status_)) return false;
    return keep_alive_;
  }

  bool upgraded() const { return upgraded_; }

 private:
  static std::string Frame(const std::string& data) { return fmt::format("{:x}\r\n", data.size()) + data + "\r\n"; }

  std::string Header() {
    std::string out;
    {
      sent_header_ = true;
      if (BodyAllowed(status_) && !head_) {
        if (auto cl = headers_.Get("Content-Length")) {
          declared_ = std::strtoull(cl->c_str(), nullptr, 10);
        } else if (http11_) {
          chunked_ = true;
          headers_.Set("Transfer-Encoding", "chunked");
        } else {
          close_delimited_ = true;
        }
      }
      if (!keep_alive_ || close_delimited_) headers_.Set("Connection", "close");
      std::string_view reason = httpmsg::StatusText(status_);
      out = fmt::format("HTTP/1.1 {} {}\r\n", status_, reason.empty() ? "Status" : reason);
      for (const auto& [name, value] : headers_.fields()) {
        // Header injection through a value is refused outright.
        if (name.find_first_of("\r\n:") != std::string::npos || value.find_first_of("\r\n") != std::string::npos) continue;
        out += name;
        out += ": ";
        out += value;
        out += "\r\n";
      }
      out += "\r\n";
    }
    return out;
  }

  base::Error SendPending() {
    std::string out;
    if (!sent_header_) out = Header();
    if (!buf_.empty()) {
      if (declared_ && body_sent_ + buf_.size() > *declared_) {
        err_ = base::Error::New("http: wrote more than the declared Content-Length");
        buf_.clear();
        return err_;
      }
      body_sent_ += buf_.size();
      out += chunked_ ? Frame(buf_) : buf_;
      buf_.clear();
    }
    if (out.empty()) return {};
    err_ = s_.Send(std::move(out));
    return err_;
  }

  SessionOps& s_;
  bool head_, http11_, keep_alive_;
  httpmsg::Headers headers_;
  int status_ = 200;
  bool written_ = false, sent_header_ = false, chunked_ = false, close_delimited_ = false, upgraded_ = false;
  std::optional<uint64_t> declared_;
  uint64_t body_sent_ = 0;
  std::string buf_;
  base::Error err_;
};

template <class Stream>
class Session : public SessionOps, public Abortable, public std::enable_shared_from_this<Session<Stream>> {
 public:
  Session(ImplPtr server, Stream&& stream, bool tls, std::string remote)
      : server_(std::move(server)), stream_(std::move(stream)), tls_(tls), remote_(std::move(remote)) {
    auto [c, cancel] = base::WithCancel(server_->root);
    conn_ctx_ = c;
    cancel_ = cancel;
  }

  void Start() {
    server_->Track(this->shared_from_this());
    if constexpr (std::is_same_v<Stream, TlsStream>) {
      beast::get_lowest_layer(stream_).expires_after(server_->opts.read_header_timeout);
      stream_.async_handshake(ssl::stream_base::server, [self = this->shared_from_this()](beast::error_code ec) {
        if (ec) return self->Shutdown();
        self->ReadNext();
      });
    } else {
      ReadNext();
    }
  }

  void Abort() override {
    net::post(stream_.get_executor(), [self = this->shared_from_this()] {
      self->cancel_();
      if (self->upgraded_) return;
      std::lock_guard lk(self->sock_mu_);
      beast::error_code ignored;
      LowestSocket(self->stream_).close(ignored);
    });
  }

  base::Error Send(std::string head, std::string_view body) override {
    size_t done = 0;
    if constexpr (std::is_same_v<Stream, TcpStream>) {
      // While a handler runs nothing else uses the socket, so the handler's thread writes what
      // the kernel takes at once; only the rest waits for the I/O thread.
      std::lock_guard lk(sock_mu_);
      auto& sock = LowestSocket(stream_);
      if (!sock.is_open()) return base::Error::New("http: connection closed");
      beast::error_code ec;
      if (!nonblocking_) {
        sock.non_blocking(true, ec);
        nonblocking_ = !ec;
      }
      size_t total = head.size() + body.size();
      while (nonblocking_ && done < total) {
        std::array<net::const_buffer, 2> bufs;
        if (done < head.size()) {
          bufs = {net::buffer(head.data() + done, head.size() - done), net::buffer(body.data(), body.size())};
        } else {
          size_t off = done - head.size();
          bufs = {net::buffer(body.data() + off, body.size() - off), net::const_buffer()};
        }
        size_t n = sock.write_some(bufs, ec);
        if (ec == net::error::would_block || ec == net::error::try_again) break;
        if (ec) return FromCode(ec);
        done += n;
      }
      if (done == total) return {};
    }
    std::string rest;
    if (done < head.size()) {
      rest = head.substr(done);
      rest.append(body);
    } else {
      rest.assign(body.substr(done - head.size()));
    }
    auto self = this->shared_from_this();
    auto buf = std::make_shared<std::string>(std::move(rest));
    auto op = server_->Await(stream_.get_executor(), [self, buf](std::shared_ptr<Op> op) {
      beast::get_lowest_layer(self->stream_).expires_after(self->server_->opts.write_timeout);
      net::async_write(self->stream_, net::buffer(*buf), [op, buf](beast::error_code ec, size_t n) { op->Complete(ec, n); });
    });
    if (op->ec) return FromCode(op->ec);
    return {};
  }

  const bhttp::request<bhttp::string_body>& RawRequest() const override { return raw_; }

  base::Result<std::shared_ptr<WebSocket>> Upgrade(const httpmsg::Headers& extra) override {
    auto self = this->shared_from_this();
    auto holder = std::make_shared<std::shared_ptr<WsConn<Stream>>>();
    auto op = server_->Await(stream_.get_executor(), [self, holder](std::shared_ptr<Op> op) {
      self->upgraded_ = true;
      *holder = std::make_shared<WsConn<Stream>>(self->server_, std::move(self->stream_));
      op->Complete({});
    });
    auto conn = *holder;
    if (op->ec || !conn) return FromCode(op->ec ? op->ec : net::error::operation_aborted);
    server_->Untrack(self);
    server_->Track(conn);
    if (auto err = conn->Accept(raw_, extra)) {
      conn->Release();
      return err;
    }
    return std::shared_ptr<WebSocket>(std::make_shared<WsHandle<Stream>>(conn));
  }

 private:
  void ReadNext() {
    parser_.emplace();
    parser_->header_limit(server_->opts.max_header_bytes);
    parser_->body_limit(server_->opts.max_body_bytes);
    beast::get_lowest_layer(stream_).expires_after(first_ ? server_->opts.read_header_timeout : server_->opts.idle_timeout);
    first_ = false;
    bhttp::async_read_header(stream_, buf_, *parser_, [self = this->shared_from_this()](beast::error_code ec, size_t) {
      self->OnHeader(ec);
    });
  }

  void OnHeader(beast::error_code ec) {
    if (ec == bhttp::error::header_limit) return Refuse(431, "request header too large");
    if (ec == bhttp::error::body_limit) return Refuse(413, "request body too large");
    if (ec) {
      if (ec != bhttp::error::end_of_stream && ec != net::error::operation_aborted && ec != beast::error::timeout &&
          ec != net::error::eof && ec != net::error::connection_reset && ec != ssl::error::stream_truncated && buf_.size() > 0) {
        return Refuse(400, "bad request");
      }
      return Shutdown();
    }
    auto& req = parser_->get();
    if (auto it = req.find(bhttp::field::expect); it != req.end() && beast::iequals(it->value(), "100-continue")) {
      auto cont = std::make_shared<std::string>("HTTP/1.1 100 Continue\r\n\r\n");
      net::async_write(stream_, net::buffer(*cont), [self = this->shared_from_this(), cont](beast::error_code ec, size_t) {
        if (ec) return self->Shutdown();
        self->ReadBody();
      });
      return;
    }
    ReadBody();
  }

  void ReadBody() {
    beast::get_lowest_layer(stream_).expires_after(server_->opts.body_timeout);
    bhttp::async_read(stream_, buf_, *parser_, [self = this->shared_from_this()](beast::error_code ec, size_t) {
      self->OnBody(ec);
    });
  }

  void Refuse(int status, std::string_view text) {
    std::string body = std::string(text) + "\n";
    auto out = std::make_shared<std::string>(fmt::format(
        "HTTP/1.1 {} {}\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
        status, httpmsg::StatusText(status), body.size(), body));
    beast::get_lowest_layer(stream_).expires_after(std::chrono::seconds(10));
    net::async_write(stream_, net::buffer(*out), [self = this->shared_from_this(), out](beast::error_code, size_t) {
      self->Shutdown();
    });
  }

  void OnBody(beast::error_code ec) {
    if (ec == bhttp::error::body_limit) return Refuse(413, "request body too large");
    if (ec) {
      if (ec == bhttp::error::end_of_stream || ec == net::error::operation_aborted || ec == beast::error::timeout) return Shutdown();
      return Refuse(400, "bad request");
    }
    beast::get_lowest_layer(stream_).expires_never();
    raw_ = parser_->release();
    auto req = std::make_shared<Request>();
    req->method = std::string(raw_.method_string());
    std::string_view target(raw_.target().data(), raw_.target().size());
    size_t q = target.find('?');
    auto path = PercentDecode(target.substr(0, q), false);
    if (!path || target.empty()) return Refuse(400, "bad request");
    req->path = std::move(*path);
    if (q != std::string_view::npos) req->raw_query = std::string(target.substr(q + 1));
    for (const auto& f : raw_) req->headers.Add(std::string(f.name_string()), std::string(f.value()));
    req->host = req->headers.GetOr("Host");
    req->body = std::move(raw_.body());
    raw_.body().clear();
    req->remote_addr = remote_;
    req->tls = tls_;
    req->ctx = MarkServerRequest(conn_ctx_);
    bool keep = raw_.keep_alive();
    bool http11 = raw_.version() >= 11;
    server_->pool.Submit([self = this->shared_from_this(), req, keep, http11] { self->Run(*req, keep, http11); });
  }

  void Run(Request& req, bool keep, bool http11) {
    ServerWriter w(*this, req.method == "HEAD", http11, keep);
    try {
      server_->handler(w, req);
    } catch (const std::exception& e) {
      base::log::Printf("http: handler for {} {} failed: {}", req.method, req.path, e.what());
      if (!w.header_written()) WriteText(w, 500, "internal server error");
      req.close_after = true;
    } catch (...) {
      base::log::Printf("http: handler for {} {} failed", req.method, req.path);
      if (!w.header_written()) WriteText(w, 500, "internal server error");
      req.close_after = true;
    }
    if (w.upgraded()) return;
    bool again = w.Finish() && !req.close_after;
    net::post(stream_.get_executor(), [self = this->shared_from_this(), again] {
      if (again && !self->conn_ctx_.Err()) {
        self->ReadNext();
      } else {
        self->Shutdown();
      }
    });
  }

  void Shutdown() {
    cancel_();
    if (!upgraded_) {
      beast::error_code ignored;
      LowestSocket(stream_).shutdown(tcp::socket::shutdown_both, ignored);
      LowestSocket(stream_).close(ignored);
    }
    server_->Untrack(this->shared_from_this());
  }

  ImplPtr server_;
  Stream stream_;
  bool tls_;
  std::string remote_;
  beast::flat_buffer buf_;
  std::optional<bhttp::request_parser<bhttp::string_body>> parser_;
  bhttp::request<bhttp::string_body> raw_;
  base::Context conn_ctx_ = base::Context::Background();
  base::CancelFunc cancel_;
  bool first_ = true;
  bool upgraded_ = false;
  std::mutex sock_mu_;
  bool nonblocking_ = false;
};

}  // namespace

void Server::Impl::Close() {
  {
    std::lock_guard lk(close_mu);
    if (closed) return;
    closed = true;
  }
  std::vector<std::shared_ptr<tcp::acceptor>> accs;
  std::set<std::shared_ptr<Abortable>> conns;
  {
    std::lock_guard lk(ops_mu);
    closing = true;
    accs.swap(acceptors);
    conns.swap(live);
  }
  for (auto& a : accs) {
    std::promise<void> p;
    net::post(a->get_executor(), [a, &p] {
      beast::error_code ignored;
      a->close(ignored);
      p.set_value();
    });
    p.get_future().wait();
  }
  cancel(base::Error(kErrServerClosed));
  for (auto& c : conns) c->Abort();
  pool.Shutdown();
  {
    std::lock_guard lk(ops_mu);
    dead = true;
    for (auto& op : ops) {
      std::lock_guard olk(op->mu);
      op->abandoned = true;
      op->cv.notify_all();
    }
    for (auto& c : live) c->Abort();
    live.clear();
  }
  work.reset();
  io.stop();
  for (auto& t : io_threads) t.join();
  io_threads.clear();
  // Aborts are posted to the connections' executors; a stop can overtake them, which would
  // leave sockets open (and their peers waiting) for the life of the process. Run what is left
  // here: the posted closes, then the handlers of the operations they cancel.
  io.restart();
  for (int i = 0; i < 1000; ++i) {
    try {
      if (io.poll() == 0) break;
    } catch (const std::exception& e) {
      base::log::Printf("http: closing server: {}", e.what());
    }
  }
}

Listener::Listener(Listener&& o) noexcept : fd_(o.fd_), host_(std::move(o.host_)), port_(o.port_) { o.fd_ = -1; }
Listener& Listener::operator=(Listener&& o) noexcept {
  if (this != &o) {
    Close();
    fd_ = o.fd_;
    host_ = std::move(o.host_);
    port_ = o.port_;
    o.fd_ = -1;
  }
  return *this;
}
Listener::~Listener() { Close(); }
std::string Listener::address() const {
  if (host_.find(':') != std::string::npos) return fmt::format("[{}]:{}", host_, port_);
  return fmt::format("{}:{}", host_, port_);
}
int Listener::Release() {
  int fd = fd_;
  fd_ = -1;
  return fd;
}
void Listener::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

base::Result<Listener> ListenTCP(const std::string& host_port) {
  size_t colon = host_port.rfind(':');
  if (colon == std::string::npos) return base::Errorf("http: listen {}: missing port", host_port);
  std::string host = host_port.substr(0, colon);
  std::string port_text = host_port.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host.empty()) host = "0.0.0.0";
  char* end = nullptr;
  long port = std::strtol(port_text.c_str(), &end, 10);
  if (port_text.empty() || *end != '\0' || port < 0 || port > 65535) return base::Errorf("http: listen {}: invalid port", host_port);
  beast::error_code ec;
  auto addr = net::ip::make_address(host, ec);
  if (ec) return base::Errorf("http: listen {}: {}", host_port, ec.message());
  int family = addr.is_v6() ? AF_INET6 : AF_INET;
  int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::Errorf("http: listen {}: {}", host_port, std::strerror(errno));
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  tcp::endpoint ep(addr, static_cast<unsigned short>(port));
  if (::bind(fd, ep.data(), ep.size()) != 0 || ::listen(fd, 1024) != 0) {
    int e = errno;
    ::close(fd);
    return base::Errorf("listen tcp {}: {}", host_port, std::strerror(e));
  }
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  int bound = family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port)
                                 : ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  return Listener(fd, addr.to_string(), bound);
}

Server::Server(Handler handler, ServerOptions options) : impl_(std::make_shared<Impl>(std::move(handler), options)) {}
Server::~Server() { Close(); }
void Server::Close() { impl_->Close(); }

namespace {

template <class Accept>
void AcceptLoop(ImplPtr impl, std::shared_ptr<tcp::acceptor> acc, std::shared_ptr<ssl::context> tls,
                std::shared_ptr<std::function<void(base::Error)>> on_end) {
  acc->async_accept(net::make_strand(impl->io), [impl, acc, tls, on_end](beast::error_code ec, tcp::socket sock) {
    if (ec) {
      bool closed;
      {
        std::lock_guard lk(impl->ops_mu);
        closed = impl->closing;
      }
      if (!closed && (ec == net::error::no_descriptors || ec == net::error::connection_aborted)) {
        // Out of descriptors or a peer gave up mid-accept: keep serving after a short pause.
        auto timer = std::make_shared<net::steady_timer>(acc->get_executor(), std::chrono::milliseconds(50));
        timer->async_wait([impl, acc, tls, on_end, timer](beast::error_code) { AcceptLoop<Accept>(impl, acc, tls, on_end); });
        return;
      }
      if (*on_end) (*on_end)(closed || ec == net::error::operation_aborted ? base::Error(kErrServerClosed) : FromCode(ec));
      return;
    }
    beast::error_code ignored;
    sock.set_option(tcp::no_delay(true), ignored);
    auto remote_ep = sock.remote_endpoint(ignored);
    std::string remote = fmt::format("{}:{}", remote_ep.address().to_string(), remote_ep.port());
    if (tls) {
      auto s = std::make_shared<Session<TlsStream>>(impl, TlsStream(TcpStream(std::move(sock)), *tls), true, remote);
      s->Start();
    } else {
      auto s = std::make_shared<Session<TcpStream>>(impl, TcpStream(std::move(sock)), false, remote);
      s->Start();
    }
    AcceptLoop<Accept>(impl, acc, tls, on_end);
  });
}

}  // namespace

base::Error Server::Serve(Listener listener, std::optional<TLSConfig> tls, std::function<void(base::Error)> on_end) {
  if (!listener.valid()) return base::Error::New("http: serve: invalid listener");
  std::shared_ptr<ssl::context> tls_ctx;
  if (tls) {
    try {
      tls_ctx = std::make_shared<ssl::context>(ssl::context::tls_server);
      tls_ctx->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                           ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1 | ssl::context::single_dh_use);
      tls_ctx->use_certificate_chain(net::buffer(tls->certificate_pem));
      tls_ctx->use_private_key(net::buffer(tls->private_key_pem), ssl::context::pem);
    } catch (const std::exception& e) {
      return base::Errorf("http: TLS configuration: {}", e.what());
    }
  }
  auto acc = std::make_shared<tcp::acceptor>(net::make_strand(impl_->io));
  beast::error_code ec;
  bool v6 = listener.host().find(':') != std::string::npos;
  int fd = listener.Release();
  acc->assign(v6 ? tcp::v6() : tcp::v4(), fd, ec);
  if (ec) {
    ::close(fd);
    return FromCode(ec);
  }
  {
    std::lock_guard lk(impl_->ops_mu);
    if (impl_->closing) return base::Error(kErrServerClosed);
    impl_->acceptors.push_back(acc);
  }
  auto end = std::make_shared<std::function<void(base::Error)>>(std::move(on_end));
  net::post(acc->get_executor(), [impl = impl_, acc, tls_ctx, end] { AcceptLoop<int>(impl, acc, tls_ctx, end); });
  return {};
}

}  // namespace platform::http
