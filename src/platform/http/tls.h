#pragma once
// The server's TLS stream (private to this folder): OpenSSL reading and writing the socket itself,
// non-blocking, with the I/O loop only waiting for readiness. Records go straight between the
// socket and OpenSSL, without a second buffer between them, and an answer can be written in place
// on the loop's thread when the socket takes it.

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <boost/asio/compose.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/beast/core/role.hpp>
#include <cerrno>
#include <climits>

#include "platform/http/internal.h"

namespace platform::http::internal {

// A BIO on the connection's socket that never raises SIGPIPE (send with MSG_NOSIGNAL): a peer
// that went away is an error on that connection, not the end of the process.
BIO* NewSocketBIO(int fd);

class TlsSocket {
 public:
  using executor_type = Executor;
  using next_layer_type = Socket;
  using lowest_layer_type = Socket;

  // The result of one non-blocking attempt: bytes moved, or what to wait for, or an error.
  struct Attempt {
    size_t n = 0;
    enum Want { kNone, kRead, kWrite } want = kNone;
    boost::system::error_code ec;
  };

  TlsSocket(Socket&& socket, SSL_CTX* ctx) : sock_(std::move(socket)), ssl_(SSL_new(ctx)) {
    boost::system::error_code ignored;
    sock_.non_blocking(true, ignored);
    BIO* bio = ssl_ != nullptr ? NewSocketBIO(static_cast<int>(sock_.native_handle())) : nullptr;
    if (bio == nullptr && ssl_ != nullptr) {
      SSL_free(ssl_);
      ssl_ = nullptr;
    }
    if (ssl_ != nullptr) {
      SSL_set_bio(ssl_, bio, bio);
      SSL_set_accept_state(ssl_);
      SSL_set_mode(ssl_, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
      // One read takes what the socket holds, not a record's header and then its body.
      SSL_set_read_ahead(ssl_, 1);
    }
  }
  TlsSocket(TlsSocket&& o) noexcept : sock_(std::move(o.sock_)), ssl_(o.ssl_) { o.ssl_ = nullptr; }
  TlsSocket& operator=(TlsSocket&&) = delete;
  ~TlsSocket() {
    if (ssl_ != nullptr) SSL_free(ssl_);
  }

  executor_type get_executor() { return sock_.get_executor(); }
  Socket& next_layer() { return sock_; }
  Socket& lowest_layer() { return sock_; }

  Attempt TryHandshake() {
    if (ssl_ == nullptr) return {0, Attempt::kNone, net::error::no_memory};
    ERR_clear_error();
    int ret = SSL_do_handshake(ssl_);
    return ret == 1 ? Attempt{} : Failed(ret);
  }
  Attempt TryRead(void* data, size_t size) {
    if (ssl_ == nullptr) return {0, Attempt::kNone, net::error::no_memory};
    size_t n = 0;
    ERR_clear_error();
    int ret = SSL_read_ex(ssl_, data, size, &n);
    return ret == 1 ? Attempt{n} : Failed(ret);
  }
  Attempt TryWrite(const void* data, size_t size) {
    if (ssl_ == nullptr) return {0, Attempt::kNone, net::error::no_memory};
    size_t n = 0;
    ERR_clear_error();
    int ret = SSL_write_ex(ssl_, data, size, &n);
    return ret == 1 ? Attempt{n} : Failed(ret);
  }
  // Whether a read would find bytes without the socket (records read ahead, or decrypted).
  bool HasPending() const { return ssl_ != nullptr && SSL_has_pending(ssl_) == 1; }
  // Sends close_notify if the socket takes it at once; never waits.
  void TryShutdown() {
    if (ssl_ == nullptr) return;
    ERR_clear_error();
    (void)SSL_shutdown(ssl_);
  }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    net::mutable_buffer b = FirstMutable(buffers);
    return net::async_compose<Token, void(boost::system::error_code, size_t)>(
        Op<ReadAttempt, false>{*this, ReadAttempt{this, b}}, token, sock_);
  }
  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    net::const_buffer b = FirstConst(buffers);
    return net::async_compose<Token, void(boost::system::error_code, size_t)>(
        Op<WriteAttempt, false>{*this, WriteAttempt{this, b}}, token, sock_);
  }
  template <class Token>
  auto async_handshake(Token&& token) {
    return net::async_compose<Token, void(boost::system::error_code)>(
        Op<HandshakeAttempt, true>{*this, HandshakeAttempt{this}}, token, sock_);
  }

 private:
  struct ReadAttempt {
    TlsSocket* s;
    net::mutable_buffer b;
    Attempt operator()() const { return b.size() == 0 ? Attempt{} : s->TryRead(b.data(), b.size()); }
  };
  struct WriteAttempt {
    TlsSocket* s;
    net::const_buffer b;
    Attempt operator()() const { return b.size() == 0 ? Attempt{} : s->TryWrite(b.data(), b.size()); }
  };
  struct HandshakeAttempt {
    TlsSocket* s;
    Attempt operator()() const { return s->TryHandshake(); }
  };

  // Tries, waits for the socket when OpenSSL asks, tries again. A result known at once is posted,
  // so no completion runs inside the call that started the operation.
  template <class Try, bool kHandshake>
  struct Op {
    TlsSocket& s;
    Try attempt;
    bool started = false;
    bool delivering = false;
    Attempt result;

    template <class Self>
    void operator()(Self& self, boost::system::error_code ec = {}) {
      if (!delivering) {
        bool first = !started;
        started = true;
        if (ec) {
          result = {0, Attempt::kNone, ec};
        } else {
          result = attempt();
          if (result.want == Attempt::kRead) return s.sock_.async_wait(Socket::wait_read, std::move(self));
          if (result.want == Attempt::kWrite) return s.sock_.async_wait(Socket::wait_write, std::move(self));
        }
        if (first) {
          delivering = true;
          return net::post(s.sock_.get_executor(), std::move(self));
        }
      }
      if constexpr (kHandshake) {
        self.complete(result.ec);
      } else {
        self.complete(result.ec, result.n);
      }
    }
  };

  template <class Buffers>
  static net::mutable_buffer FirstMutable(const Buffers& buffers) {
    for (auto it = net::buffer_sequence_begin(buffers); it != net::buffer_sequence_end(buffers); ++it) {
      net::mutable_buffer b(*it);
      if (b.size() > 0) return net::mutable_buffer(b.data(), std::min<size_t>(b.size(), INT_MAX));
    }
    return {};
  }
  template <class Buffers>
  static net::const_buffer FirstConst(const Buffers& buffers) {
    for (auto it = net::buffer_sequence_begin(buffers); it != net::buffer_sequence_end(buffers); ++it) {
      net::const_buffer b(*it);
      if (b.size() > 0) return net::const_buffer(b.data(), std::min<size_t>(b.size(), INT_MAX));
    }
    return {};
  }

  Attempt Failed(int ret) {
    int saved = errno;
    Attempt a;
    switch (SSL_get_error(ssl_, ret)) {
      case SSL_ERROR_WANT_READ:
        a.want = Attempt::kRead;
        return a;
      case SSL_ERROR_WANT_WRITE:
        a.want = Attempt::kWrite;
        return a;
      case SSL_ERROR_ZERO_RETURN:
        a.ec = net::error::eof;
        return a;
      case SSL_ERROR_SYSCALL:
        if (unsigned long e = ERR_get_error()) {
          a.ec = boost::system::error_code(static_cast<int>(e), net::error::get_ssl_category());
        } else if (saved != 0) {
          a.ec = boost::system::error_code(saved, boost::system::system_category());
        } else {
          // The peer closed the connection without close_notify.
          a.ec = net::ssl::error::stream_truncated;
        }
        return a;
      default:
        a.ec = boost::system::error_code(static_cast<int>(ERR_get_error()), net::error::get_ssl_category());
        if (!a.ec) a.ec = net::error::fault;
        return a;
    }
  }

  Socket sock_;
  SSL* ssl_;
};

// Closing a websocket over TLS: close_notify when the socket takes it, then the socket.
inline void teardown(boost::beast::role_type, TlsSocket& s, boost::system::error_code& ec) {
  s.TryShutdown();
  boost::system::error_code ignored;
  s.next_layer().shutdown(tcp::socket::shutdown_both, ignored);
  s.next_layer().close(ec);
}

template <class Handler>
void async_teardown(boost::beast::role_type role, TlsSocket& s, Handler&& handler) {
  boost::system::error_code ec;
  teardown(role, s, ec);
  net::post(s.get_executor(), [h = std::forward<Handler>(handler), ec]() mutable { h(ec); });
}

}  // namespace platform::http::internal
