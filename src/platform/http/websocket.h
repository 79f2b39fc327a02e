#pragma once
// The server side of a websocket, for a stream type (plain TCP or TLS). Private to this folder;
// ws_plain.cc and ws_tls.cc each instantiate it once, apart from the HTTP connections.

#include <fmt/format.h>

#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/websocket.hpp>

#include "base/format.h"
#include "base/log.h"
#include "platform/http/internal.h"
#include "platform/http/tls.h"

namespace platform::http::internal {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace websocket = boost::beast::websocket;
using TlsStream = TlsSocket;

template <class Stream>
class WsConn final : public WebSocket, public Upgraded, public std::enable_shared_from_this<WsConn<Stream>> {
 public:
  WsConn(ImplPtr server, Stream&& stream)
      : server_(std::move(server)), ws_(std::move(stream)), timer_(ws_.get_executor()) {}

  base::Result<std::shared_ptr<WebSocket>> Accept(std::string_view method, std::string_view target,
                                                  const httpmsg::Headers& request,
                                                  const httpmsg::Headers& extra) override;
  base::Error WriteText(std::string_view message, base::Duration timeout) override;
  base::Result<std::string> Read() override;
  void ReadAsync(std::function<void(std::string)> on_message, std::function<void(base::Error)> on_end) override;
  base::Error Close(uint16_t code, std::string_view reason) override;
  void Abort() override;
  // Closes the connection (soon) and forgets it; when the handler's handle goes.
  void Release();

 private:
  struct Callbacks {
    std::function<void(std::string)> on_message;
    std::function<void(base::Error)> on_end;
  };
  void ReadLoop(std::shared_ptr<Callbacks> cb);
  // `reset`: an abort; what waits for a peer that does not read is dropped.
  void CloseSocket(bool reset = false);
  // Runs `start` on the loop and waits for its operation: the one way a write or a close reaches
  // the stream, under write_mu_, so that at most one is in flight.
  template <class Fn>
  std::shared_ptr<Op> AwaitWrite(Fn start) REQUIRES(write_mu_) {
    return server_->Await(ws_.get_executor(), std::move(start));
  }

  ImplPtr server_;
  // Without permessage-deflate, which is never offered here: a much smaller instantiation.
  websocket::stream<Stream, false> ws_;
  Timer timer_;
  beast::flat_buffer rbuf_;
  // One write or close at a time: held by the caller while its operation runs on the loop.
  base::Mutex write_mu_;
};

// A websocket handle given to handlers: releases its connection when the handler drops it.
template <class Stream>
class WsHandle final : public WebSocket {
 public:
  explicit WsHandle(std::shared_ptr<WsConn<Stream>> c) : c_(std::move(c)) {}
  ~WsHandle() override { c_->Release(); }
  base::Error WriteText(std::string_view m, base::Duration t) override { return c_->WriteText(m, t); }
  base::Result<std::string> Read() override { return c_->Read(); }
  void ReadAsync(std::function<void(std::string)> on_message, std::function<void(base::Error)> on_end) override {
    c_->ReadAsync(std::move(on_message), std::move(on_end));
  }
  base::Error Close(uint16_t code, std::string_view reason) override { return c_->Close(code, reason); }
  void Abort() override { c_->Abort(); }

 private:
  std::shared_ptr<WsConn<Stream>> c_;
};

template <class Stream>
base::Result<std::shared_ptr<WebSocket>> WsConn<Stream>::Accept(std::string_view method, std::string_view target,
                                                                const httpmsg::Headers& request,
                                                                const httpmsg::Headers& extra) {
  auto req = std::make_shared<bhttp::request<bhttp::empty_body>>();
  try {
    req->method_string(beast::string_view(method.data(), method.size()));
    req->target(beast::string_view(target.data(), target.size()));
    req->version(11);
    for (const auto& [name, value] : request.fields()) req->insert(name, value);
  } catch (const std::exception& e) {
    Release();
    return base::Errorf("websocket: accept: {}", e.what());
  }
  ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
  ws_.read_message_max(server_->opts.max_websocket_message_bytes);
  ws_.set_option(websocket::stream_base::decorator([extra](websocket::response_type& res) {
    for (const auto& [name, value] : extra.fields()) res.set(name, value);
  }));
  auto self = this->shared_from_this();
  auto op = server_->Await(ws_.get_executor(), [self, req](std::shared_ptr<Op> op) {
    self->ws_.async_accept(*req, [op, req](beast::error_code ec) { op->Complete(ec); });
  });
  if (op->ec) {
    Release();
    return FromCode("websocket: accept", op->ec);
  }
  return std::shared_ptr<WebSocket>(std::make_shared<WsHandle<Stream>>(self));
}

template <class Stream>
base::Error WsConn<Stream>::WriteText(std::string_view message, base::Duration timeout) {
  base::MutexLock lk(write_mu_);
  auto self = this->shared_from_this();
  auto timed_out = std::make_shared<std::atomic<bool>>(false);
  auto data = std::make_shared<std::string>(message);
  auto op = AwaitWrite([self, data, timeout, timed_out](std::shared_ptr<Op> op) {
    self->timer_.expires_after(timeout);
    self->timer_.async_wait([self, timed_out](beast::error_code ec) {
      if (ec) return;
      timed_out->store(true);
      self->CloseSocket();
    });
    self->ws_.text(true);
    self->ws_.async_write(net::buffer(*data), [self, op, data](beast::error_code ec, size_t n) {
      self->timer_.cancel();
      op->Complete(ec, n);
    });
  });
  if (timed_out->load()) return base::Error(kErrWriteTimeout);
  if (op->ec)
    return base::Error::WithCause(fmt::format("websocket: write: {}", op->ec.message()),
                                  base::Error(kErrWebSocketClosed));
  return {};
}

template <class Stream>
base::Result<std::string> WsConn<Stream>::Read() {
  auto self = this->shared_from_this();
  auto op = server_->Await(ws_.get_executor(), [self](std::shared_ptr<Op> op) {
    self->ws_.async_read(self->rbuf_, [op](beast::error_code ec, size_t n) { op->Complete(ec, n); });
  });
  if (op->ec) {
    return base::Error::WithCause(fmt::format("websocket: read: {}", op->ec.message()),
                                  base::Error(kErrWebSocketClosed));
  }
  std::string out = beast::buffers_to_string(rbuf_.data());
  rbuf_.consume(rbuf_.size());
  return out;
}

template <class Stream>
void WsConn<Stream>::ReadAsync(std::function<void(std::string)> on_message, std::function<void(base::Error)> on_end) {
  auto cb = std::make_shared<Callbacks>(Callbacks{std::move(on_message), std::move(on_end)});
  auto self = this->shared_from_this();
  net::post(ws_.get_executor(), [self, cb] { self->ReadLoop(cb); });
}

// On the loop: one read at a time, each message handed over as it comes.
template <class Stream>
void WsConn<Stream>::ReadLoop(std::shared_ptr<Callbacks> cb) {
  auto self = this->shared_from_this();
  ws_.async_read(rbuf_, [self, cb](beast::error_code ec, size_t) {
    if (ec) {
      base::Error err =
          base::Error::WithCause(fmt::format("websocket: read: {}", ec.message()), base::Error(kErrWebSocketClosed));
      try {
        if (cb->on_end) cb->on_end(err);
      } catch (const std::exception& e) {
        base::log::Printf("http: websocket end callback failed: {}", e.what());
      }
      return;
    }
    std::string msg = beast::buffers_to_string(self->rbuf_.data());
    self->rbuf_.consume(self->rbuf_.size());
    try {
      if (cb->on_message) cb->on_message(std::move(msg));
    } catch (const std::exception& e) {
      base::log::Printf("http: websocket message callback failed: {}", e.what());
    }
    self->ReadLoop(cb);
  });
}

template <class Stream>
base::Error WsConn<Stream>::Close(uint16_t code, std::string_view reason) {
  base::MutexLock lk(write_mu_);
  auto self = this->shared_from_this();
  std::string why(reason);
  auto op = AwaitWrite([self, code, why](std::shared_ptr<Op> op) {
    self->timer_.expires_after(std::chrono::seconds(5));
    self->timer_.async_wait([self](beast::error_code ec) {
      if (ec) return;
      self->CloseSocket();
    });
    websocket::close_reason cr(static_cast<websocket::close_code>(code), why);
    self->ws_.async_close(cr, [self, op](beast::error_code ec) {
      self->timer_.cancel();
      // Stop sending but let the peer close its side, so the close frame is not lost to a reset.
      beast::error_code ignored;
      beast::get_lowest_layer(self->ws_).shutdown(tcp::socket::shutdown_send, ignored);
      op->Complete(ec);
    });
  });
  Release();
  if (op->ec) return FromCode("websocket: close", op->ec);
  return {};
}

template <class Stream>
void WsConn<Stream>::CloseSocket(bool reset) {
  beast::error_code ignored;
  if (reset) beast::get_lowest_layer(ws_).set_option(tcp::socket::linger(true, 0), ignored);
  beast::get_lowest_layer(ws_).close(ignored);
  slot.reset();
}

template <class Stream>
void WsConn<Stream>::Abort() {
  auto self = this->shared_from_this();
  server_->PostOrRun(ws_.get_executor(), [self] { self->CloseSocket(/*reset=*/true); });
}

template <class Stream>
void WsConn<Stream>::Release() {
  auto self = this->shared_from_this();
  server_->Untrack(self);
  server_->PostOrRun(ws_.get_executor(), [self] {
    self->timer_.cancel();
    self->CloseSocket();
  });
}

}  // namespace platform::http::internal

namespace platform::http::internal {

// The heavy members are instantiated in files of their own (ws_accept.cc, ws_read.cc,
// ws_write.cc), so that no file of this folder takes long to build.
extern template base::Result<std::shared_ptr<WebSocket>> WsConn<Socket>::Accept(std::string_view, std::string_view,
                                                                                const httpmsg::Headers&,
                                                                                const httpmsg::Headers&);
extern template base::Result<std::shared_ptr<WebSocket>> WsConn<TlsStream>::Accept(std::string_view, std::string_view,
                                                                                   const httpmsg::Headers&,
                                                                                   const httpmsg::Headers&);
extern template base::Result<std::string> WsConn<Socket>::Read();
extern template base::Result<std::string> WsConn<TlsStream>::Read();
extern template void WsConn<Socket>::ReadLoop(std::shared_ptr<Callbacks>);
extern template void WsConn<TlsStream>::ReadLoop(std::shared_ptr<Callbacks>);
extern template base::Error WsConn<Socket>::WriteText(std::string_view, base::Duration);
extern template base::Error WsConn<TlsStream>::WriteText(std::string_view, base::Duration);
extern template base::Error WsConn<Socket>::Close(uint16_t, std::string_view);
extern template base::Error WsConn<TlsStream>::Close(uint16_t, std::string_view);

}  // namespace platform::http::internal
