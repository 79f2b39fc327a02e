#pragma once
// One connection of the server, for a stream type (plain TCP or TLS). Private to this folder;
// session_plain.cc and session_tls.cc each instantiate it once.
//
// A connection lives on one I/O loop. It reads a request header, runs the handler (on the loop
// or on the pool), reads the body when the handler asks for it, sends the answer and goes on with
// the next request. Its time-outs are one deadline that a ticking timer checks, so they hold
// whatever happens to the operations in between, and a deadline change is a stored time.

#include <fmt/format.h>
#include <unistd.h>

#include <array>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <optional>
#include <tuple>

#include "base/format.h"
#include "base/log.h"
#include "platform/http/internal.h"
#include "platform/http/tls.h"
#include "platform/http/tunnel.h"
#include "platform/http/writer.h"

namespace platform::http::internal {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using TlsStream = TlsSocket;
using SteadyClock = std::chrono::steady_clock;

std::shared_ptr<Upgraded> UpgradeTls(ImplPtr server, TlsStream&& stream);

template <class Stream>
Socket& LowestSocket(Stream& s) {
  return beast::get_lowest_layer(s);
}

// Whether the comma-separated `list` holds `token` (ASCII case ignored).
bool HasToken(std::string_view list, std::string_view token);

template <class Stream>
class Session final : public SessionOps,
                      public BodySource,
                      public AsyncExchange,
                      public Abortable,
                      public std::enable_shared_from_this<Session<Stream>> {
 public:
  static constexpr bool kTLS = std::is_same_v<Stream, TlsStream>;

  Session(ImplPtr server, Stream&& stream, std::string remote)
      : server_(std::move(server)),
        stream_(std::move(stream)),
        tick_(LowestSocket(stream_).get_executor()),
        remote_(std::move(remote)),
        writer_(*this) {
    auto [c, cancel] = base::WithCancel(server_->root);
    conn_ctx_ = c;
    cancel_ = cancel;
    req_ctx_ = MarkServerRequest(conn_ctx_);
  }

  ~Session() override {
    ReleaseBody();
    if (header_held_ != 0) server_->budget.Give(header_held_);
  }

  void Start() {
    slot_ref_ = slot;
    server_->Track(this->shared_from_this());
    SetDeadline(server_->opts.read_header_timeout);
    ArmTick();
    Guarded([&] { Begin(); });
  }

 private:
  void Begin() {
    if constexpr (kTLS) {
      stream_.async_handshake([self = this->shared_from_this()](beast::error_code ec) {
        self->Guarded([&] {
          if (ec) return self->Close();
          self->BeginRequest(true);
        });
      });
    } else {
      BeginRequest(true);
    }
  }

 public:
  void Abort() override {
    cancel_(base::Error(kErrServerClosed));
    net::post(LowestSocket(stream_).get_executor(), [self = this->shared_from_this()] { self->Close(); });
  }
  void AbortConnection() override {
    cancel_(base::Error(kErrServerClosed));
    net::post(LowestSocket(stream_).get_executor(), [self = this->shared_from_this()] {
      self->reset_ = true;
      self->Close();
    });
  }

  base::Error Send(std::span<const std::string_view> parts) override {
    if (async_) {
      // On the loop, serving without a thread: the bytes wait for Drain or Finish.
      for (auto p : parts) outbox_.append(p);
      return {};
    }
    size_t total = 0;
    for (auto p : parts) total += p.size();
    size_t done = 0;
    if constexpr (!kTLS) {
      // While a handler runs nothing else writes to the socket, so the handler's thread writes
      // what the kernel takes at once; only the rest waits for the I/O thread.
      base::MutexLock lk(sock_mu_);
      if (!LowestSocket(stream_).is_open()) return base::Error::New("http: connection closed");
      beast::error_code ec;
      done = WriteWhatFits(parts, total, ec);
      if (ec) return FromCode("http: write", ec);
      if (done == total) return {};
    }
    // The rest is copied: the write may outlive this call when the server stops meanwhile.
    auto rest = std::make_shared<std::string>();
    rest->reserve(total - done);
    size_t skip = done;
    for (auto p : parts) {
      if (skip >= p.size()) {
        skip -= p.size();
        continue;
      }
      rest->append(p.substr(skip));
      skip = 0;
    }
    auto self = this->shared_from_this();
    auto op = server_->Await(LowestSocket(stream_).get_executor(), [self, rest](std::shared_ptr<Op> op) {
      self->SetDeadline(self->server_->opts.write_timeout);
      net::async_write(self->stream_, net::buffer(*rest), [self, op, rest](beast::error_code ec, size_t n) {
        self->ClearDeadline();
        op->Complete(ec, n);
      });
    });
    if (op->ec) return FromCode("http: write", op->ec);
    return {};
  }

  bool IsUpgradeRequest() const override {
    return req_.method == "GET" && parser_version_ >= 11 && HasToken(req_.headers.GetOr("Connection"), "upgrade") &&
           HasToken(req_.headers.GetOr("Upgrade"), "websocket");
  }

  // On the handler's thread, after Upgrade or Join: the loop set it before their wait ended.
  bool HandedOver() const override { return upgraded_; }

  base::Result<std::shared_ptr<WebSocket>> Upgrade(const httpmsg::Headers& extra) override {
    auto self = this->shared_from_this();
    auto holder = std::make_shared<std::shared_ptr<Upgraded>>();
    auto op = server_->Await(LowestSocket(stream_).get_executor(), [self, holder](std::shared_ptr<Op> op) {
      if (self->closed_) return op->Complete(net::error::operation_aborted);
      self->upgraded_ = true;
      self->tick_.cancel();
      if constexpr (kTLS) {
        *holder = UpgradeTls(self->server_, std::move(self->stream_));
      } else {
        *holder = UpgradePlain(self->server_, std::move(self->stream_));
      }
      (*holder)->slot = std::move(self->slot);
      op->Complete({});
    });
    auto conn = *holder;
    if (op->ec || !conn) return FromCode("http: websocket upgrade", op->ec ? op->ec : net::error::operation_aborted);
    server_->Untrack(self);
    server_->Track(conn);
    return conn->Accept(req_.method, target_, req_.headers, extra);
  }

  void Defer(std::function<void()> rest, Expect expect, bool stream_body) override {
    if (tasks_.empty()) brief_ = stream_body_ = true;
    brief_ = brief_ && expect == Expect::kBrief;
    // One task that wants the body whole has it read whole for all.
    stream_body_ = stream_body_ && stream_body;
    tasks_.push_back(std::move(rest));
  }

  // From the handler thread: the next piece of a body left on the connection. The loop reads it
  // while this thread waits, so the connection's state has one user at a time.
  base::Result<std::string_view> Next() override {
    if (stream_err_) return stream_err_;
    if (!req_.body_pending) return std::string_view();
    // The last piece's buffer is reused: a piece is at most what a few reads bring.
    auto piece = std::make_shared<std::string>(std::move(piece_));
    piece->clear();
    auto self = this->shared_from_this();
    auto op = server_->Await(LowestSocket(stream_).get_executor(), [self, piece](std::shared_ptr<Op> op) {
      self->StreamStep([op](beast::error_code ec) { op->Complete(ec); }, piece);
    });
    if (op->ec) {
      stream_err_ = FromCode("http: request body", op->ec);
      return stream_err_;
    }
    piece_.swap(*piece);
    return std::string_view(piece_);
  }
  std::optional<uint64_t> length() const override { return stream_length_; }

  // AsyncExchange: all on the loop.
  boost::asio::io_context& io() override { return LowestSocket(stream_).get_executor().context(); }
  ResponseWriter& writer() override { return writer_; }
  Request& request() override { return req_; }
  std::optional<uint64_t> body_length() const override {
    if (req_.body_pending) return stream_length_;
    return req_.body.size();
  }

  bool StartAsync(std::function<void(std::shared_ptr<AsyncExchange>)> start) override {
    if (!tasks_.empty() || async_start_ || upgraded_) return false;
    async_start_ = std::move(start);
    return true;
  }

  void ReadBody(std::function<void(base::Result<std::string_view>)> done) override {
    if (stream_err_) return done(stream_err_);
    if (closed_) return done(base::Error::New("http: connection closed"));
    if (!req_.body_pending) return done(std::string_view());
    auto piece = std::make_shared<std::string>(std::move(piece_));
    piece->clear();
    auto self = this->shared_from_this();
    StreamStep(
        [self, piece, done = std::move(done)](beast::error_code ec) {
          if (ec) {
            self->stream_err_ = FromCode("http: request body", ec);
            return done(self->stream_err_);
          }
          self->piece_.swap(*piece);
          done(std::string_view(self->piece_));
        },
        piece);
  }

  void Drain(std::function<void(base::Error)> done) override {
    if (closed_) return done(base::Error::New("http: connection closed"));
    if (outbox_.empty()) return done({});
    sending_.swap(outbox_);
    outbox_.clear();
    SetDeadline(server_->opts.write_timeout);
    net::async_write(stream_, net::buffer(sending_),
                     [self = this->shared_from_this(), done = std::move(done)](beast::error_code ec, size_t) {
                       self->ClearDeadline();
                       if (ec || self->closed_)
                         return done(FromCode("http: write", ec ? ec : net::error::operation_aborted));
                       done({});
                     });
  }

  void Finish() override {
    if (closed_ || !async_) return;
    on_async_close_ = nullptr;
    // A body nobody read is still on the wire: the connection cannot carry another request.
    if (req_.close_after || req_.body_pending) writer_.EndConnection();
    bool again = writer_.Finish() && !req_.close_after;
    async_ = false;
    ReleaseBody();
    if (outbox_.empty()) return Continue(Answer{again, !writer_.parts().empty()});
    // The end of an answer that went out as it came.
    sending_.swap(outbox_);
    outbox_.clear();
    phase_ = Phase::kWrite;
    SetDeadline(server_->opts.write_timeout);
    net::async_write(stream_, net::buffer(sending_),
                     [self = this->shared_from_this(), again](beast::error_code ec, size_t) {
                       self->Guarded([&] {
                         if (ec) return self->Close();
                         self->ClearDeadline();
                         self->AfterAnswer(again);
                       });
                     });
  }

  base::Result<std::shared_ptr<Tunnel>> JoinTunnel(std::string head, int peer_fd, std::string peer_pending,
                                                   std::function<void()> on_end) override {
    async_ = false;
    on_async_close_ = nullptr;
    std::shared_ptr<TunnelConn<Stream>> conn;
    auto ec = JoinHere(std::move(head), peer_fd, std::move(peer_pending), std::move(on_end), conn);
    if (peer_fd >= 0) ::close(peer_fd);
    if (ec || !conn) {
      Close();
      return FromCode("http: tunnel", ec ? ec : net::error::operation_aborted);
    }
    server_->Untrack(this->shared_from_this());
    return std::shared_ptr<Tunnel>(conn);
  }

  void OnClose(std::function<void()> on_close) override { on_async_close_ = std::move(on_close); }

  base::Result<std::shared_ptr<Tunnel>> Join(std::string head, int peer_fd, std::string peer_pending,
                                             std::function<void()> on_end) override {
    auto self = this->shared_from_this();
    auto holder = std::make_shared<std::shared_ptr<TunnelConn<Stream>>>();
    auto args = std::make_shared<std::tuple<std::string, int, std::string, std::function<void()>>>(
        std::move(head), peer_fd, std::move(peer_pending), std::move(on_end));
    auto op = server_->Await(LowestSocket(stream_).get_executor(), [self, holder, args](std::shared_ptr<Op> op) {
      auto& [head, fd, pending, end] = *args;
      op->Complete(self->JoinHere(std::move(head), fd, std::move(pending), std::move(end), *holder));
    });
    if (int fd = std::get<1>(*args); fd >= 0) ::close(fd);
    auto conn = *holder;
    if (op->ec || !conn) return FromCode("http: tunnel", op->ec ? op->ec : net::error::operation_aborted);
    server_->Untrack(self);
    return std::shared_ptr<Tunnel>(conn);
  }

 private:
  enum class Phase { kHeader, kBody, kHandler, kWrite, kLinger, kClosed };

  // On the loop: joins the connection with `fd` (taken, and set to -1, on success).
  beast::error_code JoinHere(std::string head, int& fd, std::string pending, std::function<void()> end,
                             std::shared_ptr<TunnelConn<Stream>>& out) {
    if (closed_) return net::error::operation_aborted;
    Socket peer(LowestSocket(stream_).get_executor());
    beast::error_code ec;
    peer.assign(tcp::v4(), fd, ec);
    if (ec) return ec;
    fd = -1;
    upgraded_ = true;
    tick_.cancel();
    // Bytes the client sent after its request header belong to the upgraded protocol.
    std::string early(Buffered());
    buf_.consume(buf_.size());
    out = std::make_shared<TunnelConn<Stream>>(server_, std::move(stream_), std::move(peer), std::move(head),
                                               std::move(early), std::move(pending), std::move(end));
    out->slot = std::move(slot);
    server_->Track(out);
    out->Start();
    return {};
  }

  // On the loop, once the handler returned having asked for ServeAsync.
  void StartAsyncExchange() {
    auto start = std::move(async_start_);
    async_start_ = nullptr;
    writer_.LeaveIOThread();
    async_ = true;
    if (req_.body_pending) parser_->eager(true);
    auto self = this->shared_from_this();
    Invoke([&] { start(std::shared_ptr<AsyncExchange>(self, static_cast<AsyncExchange*>(this))); });
  }

  // Whatever a step on the loop throws (an allocation failing) ends this connection, so none is
  // left open without an operation or a deadline.
  template <class Fn>
  void Guarded(Fn&& fn) noexcept {
    try {
      fn();
    } catch (const std::exception& e) {
      base::log::Printf("http: connection from {} failed: {}", remote_, e.what());
      Close();
    } catch (...) {
      base::log::Printf("http: connection from {} failed", remote_);
      Close();
    }
  }

  void SetDeadline(base::Duration d) {
    deadline_ = SteadyClock::now() + std::chrono::duration_cast<SteadyClock::duration>(d);
  }
  void ClearDeadline() { deadline_ = SteadyClock::time_point::max(); }
  // A body's piece has the body time-out, and the whole body no later than the handler asked.
  void SetBodyDeadline() {
    SetDeadline(server_->opts.body_timeout);
    if (req_.body_deadline) deadline_ = std::min(deadline_, *req_.body_deadline);
  }

  void ArmTick() {
    tick_.expires_after(server_->tick);
    tick_.async_wait([self = this->shared_from_this()](beast::error_code ec) { self->OnTick(ec); });
  }
  void OnTick(beast::error_code ec) {
    if (ec || closed_ || upgraded_) return;
    if (SteadyClock::now() >= deadline_) return Close();
    ArmTick();
  }

  // From the loop, or from the handler thread once its answer is out.
  void ReleaseBody() {
    if (uint64_t n = held_.exchange(0)) server_->budget.Give(n);
  }

  // A header that outgrows the ordinary read buffer counts its whole buffer in the server's
  // budget while it is incomplete, so a flood of large unfinished headers is refused past the
  // budget; ordinary headers cost none of it. On the loop.
  bool HoldHeaderBuffer() {
    uint64_t want = buf_.capacity() > kFreeHeaderBytes ? buf_.capacity() : 0;
    if (want > header_held_ && !server_->budget.Take(want - header_held_)) return false;
    if (want < header_held_) server_->budget.Give(header_held_ - want);
    header_held_ = want;
    return true;
  }
  // The header is done with: its buffer shrinks back (keeping what follows it) and its bytes
  // leave the budget.
  void ReleaseHeaderBuffer() {
    if (buf_.capacity() > kFreeHeaderBytes) buf_.shrink_to_fit();
    if (header_held_ != 0) server_->budget.Give(header_held_);
    header_held_ = 0;
  }

  void BeginRequest(bool first) {
    ReleaseBody();
    req_.headers.Clear();
    req_.host.clear();
    req_.body.clear();
    if (req_.body.capacity() > (256u << 10)) std::string().swap(req_.body);
    req_.close_after = false;
    req_.body_pending = false;
    req_.body_stream = nullptr;
    req_.body_deadline.reset();
    req_.vouched = false;
    stream_body_ = false;
    async_ = false;
    async_start_ = nullptr;
    on_async_close_ = nullptr;
    outbox_.clear();
    stream_err_ = {};
    if (piece_.capacity() > (256u << 10)) std::string().swap(piece_);
    req_.remote_addr = remote_;
    req_.tls = kTLS;
    req_.ctx = req_ctx_;
    tasks_.clear();
    brief_ = false;
    run_handler_ = false;
    sent_continue_ = false;
    parser_.emplace(req_, target_, server_->budget, held_, server_->opts.max_header_bytes,
                    server_->opts.max_body_bytes);
    phase_ = Phase::kHeader;
    // The header's time starts with its first byte; until then a kept-alive connection idles.
    started_ = first || buf_.size() > 0;
    if (started_) req_.started = SteadyClock::now();
    SetDeadline(started_ ? server_->opts.read_header_timeout : server_->opts.idle_timeout);
    if (buf_.size() > 0) return ParseHeader();
    if (!first) return ReadSoon();
    ReadSome();
  }

  // A kept-alive connection's next request comes a round trip after its answer. Its read is
  // tried once the loop has served what else was ready, by when the request has mostly come: so
  // it seldom costs a read that finds nothing, and the wait for readiness after it.
  void ReadSoon() {
    net::post(LowestSocket(stream_).get_executor(), [self = this->shared_from_this()] {
      self->Guarded([&] {
        if (!self->closed_) self->ReadSome();
      });
    });
  }

  void ReadSome() {
    stream_.async_read_some(buf_.prepare(kReadBytes),
                            [self = this->shared_from_this()](beast::error_code ec, size_t n) {
                              self->Guarded([&] { self->OnRead(ec, n); });
                            });
  }

  void OnRead(beast::error_code ec, size_t n) {
    if (closed_) return;
    OnReadBytes(ec, n);
  }

  void OnReadBytes(beast::error_code ec, size_t n) {
    if (ec) {
      bool quiet = ec == net::error::eof || ec == net::error::operation_aborted || ec == net::error::connection_reset ||
                   ec == net::ssl::error::stream_truncated || ec == net::error::bad_descriptor;
      if (phase_ == Phase::kHeader && buf_.size() > 0 && !quiet) return Refuse(400, "bad request");
      return Close();
    }
    buf_.commit(n);
    switch (phase_) {
      case Phase::kHeader:
        if (!started_) {
          started_ = true;
          req_.started = SteadyClock::now();
          SetDeadline(server_->opts.read_header_timeout);
        }
        return ParseHeader();
      case Phase::kBody:
        return ParseBody();
      case Phase::kLinger:
        buf_.consume(buf_.size());
        return ReadSome();
      default:
        return;
    }
  }

  std::string_view Buffered() const {
    auto d = buf_.data();
    return {static_cast<const char*>(d.data()), d.size()};
  }

  void ParseHeader() {
    beast::error_code ec;
    size_t used = parser_->Feed(Buffered(), ec);
    buf_.consume(used);
    if (ec && ec != bhttp::error::need_more) return RefuseParse(ec);
    if (ec || !parser_->is_header_done()) {
      if (!HoldHeaderBuffer()) return Refuse(503, "too much request data in flight; try again later");
      return ReadSome();
    }
    ReleaseHeaderBuffer();
    OnHeader();
  }

  void RefuseParse(beast::error_code ec) {
    const Refusal& r = parser_->refusal();
    if (r.status) return Refuse(r.status, r.text);
    if (ec == bhttp::error::header_limit) return Refuse(431, "request header too large");
    if (ec == bhttp::error::body_limit) return Refuse(413, "request body too large");
    Refuse(400, "bad request");
  }

  void OnHeader() {
    phase_ = Phase::kHandler;
    ClearDeadline();
    parser_version_ = parser_->version();
    req_.body_pending = !parser_->is_done();
    stream_length_.reset();
    if (!parser_->chunked() && parser_->content_length()) stream_length_ = *parser_->content_length();
    bool inline_run = server_->opts.dispatch == Dispatch::kInline;
    writer_.Reset(req_.method == "HEAD", parser_version_ >= 11, parser_->keep_alive(), inline_run);
    if (!inline_run) {
      run_handler_ = true;
      return StartOffloaded();
    }
    Invoke([this] { RunHandler(); });
    if (async_start_) return StartAsyncExchange();
    if (!tasks_.empty()) return StartOffloaded();
    FinishOnLoop();
  }

  void RunHandler() {
    server_->handler(writer_, req_);
    // The slot may have gone with the connection to a websocket or a tunnel: it is the same one.
    if (req_.vouched) {
      if (auto s = slot_ref_.lock()) s->Vouch();
    }
  }
  template <class Fn>
  void Invoke(const Fn& fn) {
    try {
      fn();
    } catch (const std::exception& e) {
      base::log::Printf("http: handler for {} {} failed: {}", req_.method, req_.path, e.what());
      Failed();
    } catch (...) {
      base::log::Printf("http: handler for {} {} failed", req_.method, req_.path);
      Failed();
    }
  }
  void Failed() {
    if (!writer_.header_written()) WriteText(writer_, 500, "internal server error");
    req_.close_after = true;
  }

  void StartOffloaded() {
    if (!req_.body_pending) return RunLeft();
    if (stream_body_ && !run_handler_) {
      // The handler reads the body itself, on the pool, through Next.
      parser_->eager(true);
      req_.body_stream = this;
      return SubmitToPool();
    }
    phase_ = Phase::kBody;
    SetBodyDeadline();
    parser_->eager(true);
    if (parser_->expects_continue() && !sent_continue_) {
      sent_continue_ = true;
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      net::async_write(stream_, net::buffer(kContinue.data(), kContinue.size()),
                       [self = this->shared_from_this()](beast::error_code ec, size_t) {
                         self->Guarded([&] {
                           if (ec) return self->Close();
                           self->ParseBody();
                         });
                       });
      return;
    }
    ParseBody();
  }

  void ParseBody() {
    if (closed_) return;
    while (!parser_->is_done()) {
      if (buf_.size() == 0) return ReadSome();
      beast::error_code ec;
      size_t used = parser_->Feed(Buffered(), ec);
      buf_.consume(used);
      if (ec == bhttp::error::need_more) return ReadSome();
      if (ec) return RefuseParse(ec);
      if (used == 0) return ReadSome();
    }
    req_.body_pending = false;
    phase_ = Phase::kHandler;
    ClearDeadline();
    RunLeft();
  }

  // On the loop, for Next: parses what is buffered into `piece` and reads more until the piece
  // holds bytes or the body is complete. The previous piece has been passed on, so its bytes
  // leave the budget; this one counts until the next call or the end of the request.
  using StepDone = std::function<void(beast::error_code)>;
  void StreamStep(StepDone op, std::shared_ptr<std::string> piece) noexcept {
    try {
      if (closed_) return StreamEnd(op, net::error::operation_aborted);
      ReleaseBody();
      if (parser_->expects_continue() && !sent_continue_) {
        sent_continue_ = true;
        static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
        SetDeadline(server_->opts.write_timeout);
        net::async_write(stream_, net::buffer(kContinue.data(), kContinue.size()),
                         [self = this->shared_from_this(), op, piece](beast::error_code ec, size_t) {
                           if (ec || self->closed_) return self->StreamEnd(op, ec ? ec : net::error::operation_aborted);
                           self->StreamStep(op, piece);
                         });
        return;
      }
      // Each piece has the body time-out to arrive, so a long upload is not cut for its length.
      SetBodyDeadline();
      parser_->StreamTo(piece.get());
      beast::error_code ec;
      while (!parser_->is_done() && piece->empty()) {
        if (buf_.size() == 0) break;
        size_t used = parser_->Feed(Buffered(), ec);
        buf_.consume(used);
        if (ec == bhttp::error::need_more) {
          ec = {};
          break;
        }
        if (ec || used == 0) break;
      }
      parser_->StreamTo(nullptr);
      if (ec) return StreamEnd(op, ec);
      if (parser_->is_done()) req_.body_pending = false;
      if (!piece->empty() || parser_->is_done()) return StreamEnd(op, {});
      stream_.async_read_some(
          buf_.prepare(kReadBytes), [self = this->shared_from_this(), op, piece](beast::error_code ec, size_t n) {
            if (self->closed_) {
              bool late = SteadyClock::now() >= self->deadline_;
              return self->StreamEnd(op, late ? net::error::timed_out : net::error::operation_aborted);
            }
            if (ec) return self->StreamEnd(op, ec);
            self->buf_.commit(n);
            self->StreamStep(op, piece);
          });
    } catch (const std::exception& e) {
      base::log::Printf("http: reading a request body from {} failed: {}", remote_, e.what());
      Close();
      StreamEnd(op, net::error::no_memory);
    }
  }
  void StreamEnd(const StepDone& op, beast::error_code ec) {
    ClearDeadline();
    op(ec);
  }

  // The tasks left for after the body: briefly here when all of them are brief, else on the pool.
  // Not inside AfterAnswer (a pipelined request parsed at once): it goes on with this
  // connection's state after we return, which a loop handed to another thread meanwhile could be
  // touching too.
  void RunLeft() {
    if (brief_ && !run_handler_ && nesting_ == 0) return RunBrief();
    SubmitToPool();
  }

  void SubmitToPool() {
    server_->pool.Submit([self = this->shared_from_this()] { self->RunOnPool(); });
  }

  // What the handler left for after the body: run with sending allowed, up to the finished
  // answer. False when the connection went to a websocket or a tunnel.
  struct Answer {
    bool again = false;
    bool collected = false;
  };
  bool RunTasks(Answer& a, bool brief = false) {
    writer_.LeaveIOThread(brief ? ServerWriter::kBriefCollectBytes : ServerWriter::kCollectBytes);
    if (run_handler_) Invoke([this] { RunHandler(); });
    auto tasks = std::move(tasks_);
    tasks_.clear();
    for (auto& t : tasks) Invoke(t);
    if (writer_.upgraded()) return false;
    // A streamed body the handler left unread is still on the wire: the connection ends.
    if (req_.close_after || req_.body_pending) writer_.EndConnection();
    a.again = writer_.Finish() && !req_.close_after;
    ReleaseBody();
    // An answer the handler never flushed is sent by the loop, with the next read after it.
    a.collected = !writer_.parts().empty();
    return true;
  }

  // On the loop, from the handler's thread or after it.
  void Continue(Answer a) {
    if (a.collected) return SendCollected(a.again);
    AfterAnswer(a.again);
  }
  void PostContinue(Answer a) {
    net::post(LowestSocket(stream_).get_executor(),
              [self = this->shared_from_this(), a] { self->Guarded([&] { self->Continue(a); }); });
  }

  // On a handler-pool thread.
  void RunOnPool() {
    Answer a;
    if (RunTasks(a)) PostContinue(a);
  }

  // On the loop: a brief handler runs here, watched; should the loop have gone to another
  // thread meanwhile, what follows is posted to it.
  void RunBrief() {
    Answer a;
    bool done = false;
    bool ran = false;
    bool handed = server_->RunBrief(
        server_->LoopOf(LowestSocket(stream_).get_executor()), [&] { done = RunTasks(a, true); }, ran);
    if (!ran) return SubmitToPool();
    if (!done) return;
    if (handed) return PostContinue(a);
    Continue(a);
  }

  // On the loop: the handler ran here; send its answer in one gathered write.
  void FinishOnLoop() {
    // A body nobody read is still on the wire: the connection cannot carry another request.
    if (req_.close_after || req_.body_pending) writer_.EndConnection();
    bool again = writer_.Finish() && !req_.close_after;
    SendCollected(again);
  }

  // On the loop: sends the answer Finish left in the writer's parts, in one gathered write.
  void SendCollected(bool again) {
    if (closed_) return;
    auto parts = writer_.parts();
    if (parts.empty()) return AfterAnswer(false);
    size_t total = 0;
    for (auto p : parts) total += p.size();
    size_t done = 0;
    if constexpr (!kTLS) {
      beast::error_code ec;
      {
        base::MutexLock lk(sock_mu_);
        done = WriteWhatFits(parts, total, ec);
      }
      if (ec) return Close();
      if (done == total) return AfterAnswer(again);
    } else {
      // OpenSSL writes one buffer at a time, one record per 16 KiB: the header and the start of
      // the body share the first record, so a small answer is one record and one write.
      tls_out_.clear();
      size_t i = 0, skip = 0;
      for (; i < parts.size() && tls_out_.size() < kRecordBytes; ++i) {
        size_t take = std::min(parts[i].size(), kRecordBytes - tls_out_.size());
        tls_out_.append(parts[i].substr(0, take));
        if (take < parts[i].size()) {
          skip = take;
          break;
        }
      }
      tls_parts_[0] = tls_out_;
      tls_parts_[1] = i < parts.size() ? parts[i].substr(skip) : std::string_view();
      tls_parts_[2] = i + 1 < parts.size() ? parts[i + 1] : std::string_view();
      tls_parts_[3] = i + 2 < parts.size() ? parts[i + 2] : std::string_view();
      parts = std::span<const std::string_view>(tls_parts_.data(), tls_parts_.size());
      for (auto p : parts) {
        size_t off = 0;
        while (off < p.size()) {
          auto a = stream_.TryWrite(p.data() + off, p.size() - off);
          if (a.ec) return Close();
          if (a.want != TlsSocket::Attempt::kNone) break;
          off += a.n;
          done += a.n;
        }
        if (off < p.size()) break;
      }
      if (done == total) return AfterAnswer(again);
    }
    // The parts stay valid until the next request: they are the writer's own or outlive it.
    out_count_ = Remaining(parts, done, out_);
    phase_ = Phase::kWrite;
    SetDeadline(server_->opts.write_timeout);
    net::async_write(stream_, std::span(out_.data(), out_count_),
                     [self = this->shared_from_this(), again](beast::error_code ec, size_t) {
                       self->Guarded([&] {
                         if (ec) return self->Close();
                         self->ClearDeadline();
                         self->AfterAnswer(again);
                       });
                     });
  }

  static size_t Remaining(std::span<const std::string_view> parts, size_t done, std::array<net::const_buffer, 4>& out) {
    size_t n = 0;
    for (auto p : parts) {
      if (done >= p.size()) {
        done -= p.size();
        continue;
      }
      out[n++] = net::const_buffer(p.data() + done, p.size() - done);
      done = 0;
    }
    return n;
  }

  void AfterAnswer(bool again) {
    if (closed_) return;
    ReleaseBody();
    // A body nobody read is still on the wire: the connection cannot carry another request.
    if (req_.body_pending) again = false;
    if (!again || conn_ctx_.Err()) return Linger();
    if (nesting_ >= 8) {
      // Pipelined requests answered at once: go on from the loop rather than deeper in the stack.
      net::post(LowestSocket(stream_).get_executor(),
                [self = this->shared_from_this()] { self->Guarded([&] { self->BeginRequest(false); }); });
      return;
    }
    ++nesting_;
    BeginRequest(false);
    --nesting_;
  }

  // The answer is out: stop sending and read (and drop) what the client still sends for a moment,
  // so closing does not reset the connection under an answer the client has not read yet.
  void Linger() {
    ReleaseBodyMemory();
    phase_ = Phase::kLinger;
    beast::error_code ignored;
    LowestSocket(stream_).shutdown(tcp::socket::shutdown_send, ignored);
    SetDeadline(std::min<base::Duration>(std::chrono::seconds(2), server_->opts.read_header_timeout));
    buf_.consume(buf_.size());
    ReadSome();
  }

  void ReleaseBodyMemory() {
    ReleaseBody();
    std::string().swap(req_.body);
  }

  void Refuse(int status, std::string_view text) {
    // What was received of the header or the body goes at once: it will not be handled.
    ReleaseBodyMemory();
    buf_.consume(buf_.size());
    ReleaseHeaderBuffer();
    refusal_.clear();
    fmt::format_to(std::back_inserter(refusal_),
                   "HTTP/1.1 {} {}\r\nContent-Type: text/plain; charset=utf-8\r\nX-Content-Type-Options: nosniff\r\n"
                   "Content-Length: {}\r\n{}Connection: close\r\n\r\n{}\n",
                   status, httpmsg::StatusText(status), text.size() + 1, status == 503 ? "Retry-After: 1\r\n" : "",
                   text);
    phase_ = Phase::kWrite;
    SetDeadline(server_->opts.write_timeout);
    net::async_write(stream_, net::buffer(refusal_), [self = this->shared_from_this()](beast::error_code ec, size_t) {
      self->Guarded([&] {
        if (ec) return self->Close();
        self->Linger();
      });
    });
  }

  // Writes what the kernel takes at once, without waiting, and gives the bytes written; `ec` is
  // set when the socket failed (a full send buffer is no failure).
  size_t WriteWhatFits(std::span<const std::string_view> parts, size_t total, beast::error_code& ec)
      REQUIRES(sock_mu_) {
    auto& sock = LowestSocket(stream_);
    if (!nonblocking_) {
      beast::error_code set;
      sock.non_blocking(true, set);
      nonblocking_ = !set;
    }
    size_t done = 0;
    while (nonblocking_ && done < total) {
      std::array<net::const_buffer, 4> bufs;
      size_t n = Remaining(parts, done, bufs);
      size_t wrote = sock.write_some(std::span(bufs.data(), n), ec);
      if (ec == net::error::would_block || ec == net::error::try_again) {
        ec = {};
        break;
      }
      if (ec) break;
      done += wrote;
    }
    return done;
  }

  void Close() {
    if (closed_) return;
    closed_ = true;
    phase_ = Phase::kClosed;
    cancel_();
    tick_.cancel();
    if (!upgraded_) {
      base::MutexLock lk(sock_mu_);
      beast::error_code ignored;
      if (reset_) {
        // Aborted: what waits in the send buffer for a client that does not read is dropped,
        // and the client learns of the end at once rather than after reading it all.
        LowestSocket(stream_).set_option(tcp::socket::linger(true, 0), ignored);
      } else {
        LowestSocket(stream_).shutdown(tcp::socket::shutdown_both, ignored);
      }
      LowestSocket(stream_).close(ignored);
    }
    ReleaseBody();
    if (auto f = std::move(on_async_close_)) {
      on_async_close_ = nullptr;
      f();
    }
    // The buffer itself goes with the connection: a read may still be completing into it.
    if (header_held_ != 0) server_->budget.Give(header_held_);
    header_held_ = 0;
    slot.reset();
    server_->Untrack(this->shared_from_this());
  }

  static constexpr size_t kReadBytes = 16 * 1024;
  // What a connection's read buffer may hold without counting in the budget.
  static constexpr size_t kFreeHeaderBytes = 2 * kReadBytes;
  static constexpr size_t kRecordBytes = 16 * 1024;

  ImplPtr server_;
  Stream stream_;
  Timer tick_;
  std::string remote_;
  base::Context conn_ctx_ = base::Context::Background();
  base::Context req_ctx_ = base::Context::Background();
  base::CancelFunc cancel_;

  // Touched on the loop, or by the one handler thread that holds the request.
  Phase phase_ = Phase::kHeader;
  SteadyClock::time_point deadline_ = SteadyClock::time_point::max();
  std::weak_ptr<ConnectionSlot> slot_ref_;
  bool reset_ = false;  // closed by AbortConnection
  bool started_ = false, closed_ = false, upgraded_ = false, run_handler_ = false, sent_continue_ = false;
  bool brief_ = false;        // every task left for after the body is brief
  bool stream_body_ = false;  // every task left for after the header reads the body itself
  // The declared length of the body; the piece the handler holds; why the body broke off.
  std::optional<uint64_t> stream_length_;
  std::string piece_;
  base::Error stream_err_;
  int nesting_ = 0;
  int parser_version_ = 11;
  beast::flat_buffer buf_;
  std::optional<RequestParser> parser_;
  Request req_;
  std::string target_;
  std::atomic<uint64_t> held_{0};
  uint64_t header_held_ = 0;  // on the loop
  ServerWriter writer_;
  std::vector<std::function<void()>> tasks_;
  std::array<net::const_buffer, 4> out_;
  size_t out_count_ = 0;
  std::string tls_out_;
  std::array<std::string_view, 4> tls_parts_;
  std::string refusal_;
  // Serving through ServeAsync: what the writer put out and not yet sent, what is being sent,
  // the start waiting for the handler to return, and who hears of an early close.
  bool async_ = false;
  std::string outbox_, sending_;
  std::function<void(std::shared_ptr<AsyncExchange>)> async_start_;
  std::function<void()> on_async_close_;

  // Guards the socket against a close from the loop while a handler thread writes to it; every
  // direct write (a handler thread's or the loop's) holds it.
  base::Mutex sock_mu_;
  bool nonblocking_ GUARDED_BY(sock_mu_) = false;
};

}  // namespace platform::http::internal
