#pragma once
// The server's TLS stream (private to this folder): OpenSSL writing the socket itself and reading
// it through a small inbox, non-blocking. Once a read has found the socket empty, the next bytes
// are read by the loop into the inbox when the socket becomes readable: one system call, and no
// re-arming of the socket's readiness, per request on a kept-alive connection. While the socket
// still has bytes, OpenSSL reads it directly, so a large upload is not copied twice. An answer can
// be written in place on the loop's thread when the socket takes it.

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <boost/asio/compose.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/beast/core/role.hpp>
#include <cerrno>
#include <climits>
#include <memory>
#include <type_traits>

#include "platform/http/internal.h"

namespace platform::http::internal {

// What the connection's BIO reads from: the bytes the loop read into `data`, then the socket
// itself, until a read finds the socket empty (`drained`); from then on the BIO asks for a wait,
// and the loop's read into `data` is what clears it.
struct TlsInbox {
  static constexpr size_t kBytes = 4096;
  int fd = -1;
  size_t begin = 0, end = 0;
  bool drained = false;
  // The loop's read found the end of the stream.
  bool eof = false;
  // A loop read into `data` is under way.
  bool reading = false;
  char data[kBytes];
};

// A BIO on the connection's socket, reading through `inbox`, that never raises SIGPIPE (send with
// MSG_NOSIGNAL): a peer that went away is an error on that connection, not the end of the process.
BIO* NewSocketBIO(TlsInbox* inbox);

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

  TlsSocket(Socket&& socket, SSL_CTX* ctx)
      : sock_(std::move(socket)), ssl_(SSL_new(ctx)), inbox_(std::make_unique<TlsInbox>()) {
    boost::system::error_code ignored;
    sock_.non_blocking(true, ignored);
    inbox_->fd = static_cast<int>(sock_.native_handle());
    BIO* bio = ssl_ != nullptr ? NewSocketBIO(inbox_.get()) : nullptr;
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
  TlsSocket(TlsSocket&& o) noexcept
      : sock_(std::move(o.sock_)), ssl_(o.ssl_), inbox_(std::move(o.inbox_)), read_once_(o.read_once_) {
    o.ssl_ = nullptr;
  }
  TlsSocket& operator=(TlsSocket&&) = delete;
  ~TlsSocket() {
    if (ssl_ != nullptr) SSL_free(ssl_);
  }

  executor_type get_executor() { return sock_.get_executor(); }
  Socket& next_layer() { return sock_; }
  Socket& lowest_layer() { return sock_; }

  Attempt TryHandshake() {
    if (ssl_ == nullptr) return {0, Attempt::kNone, net::error::no_memory};
    ClearErrors();
    int ret = SSL_do_handshake(ssl_);
    return ret == 1 ? Attempt{} : Failed(ret);
  }
  Attempt TryRead(void* data, size_t size) {
    if (ssl_ == nullptr) return {0, Attempt::kNone, net::error::no_memory};
    size_t n = 0;
    ClearErrors();
    int ret = SSL_read_ex(ssl_, data, size, &n);
    if (ret == 1) {
      read_once_ = true;
      return Attempt{n};
    }
    return Failed(ret);
  }
  // Whether a read can only wait for the socket: OpenSSL holds nothing (decrypted or not), the
  // inbox is empty and the socket was found empty. Only once a read has brought data, so the
  // handshake has run its course inside OpenSSL.
  bool MustWaitToRead() const {
    // A stream moved to a websocket keeps nothing to read through.
    if (!inbox_) return false;
    const TlsInbox& in = *inbox_;
    return read_once_ && in.begin == in.end && in.drained && !in.eof && !in.reading && ssl_ != nullptr &&
           SSL_has_pending(ssl_) == 0;
  }
  Attempt TryWrite(const void* data, size_t size) {
    if (ssl_ == nullptr) return {0, Attempt::kNone, net::error::no_memory};
    size_t n = 0;
    ClearErrors();
    int ret = SSL_write_ex(ssl_, data, size, &n);
    return ret == 1 ? Attempt{n} : Failed(ret);
  }
  // Sends close_notify if the socket takes it at once; never waits.
  void TryShutdown() {
    if (ssl_ == nullptr) return;
    ClearErrors();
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
          // The usual read of a kept-alive connection: no attempt that would find nothing.
          if constexpr (std::is_same_v<Try, ReadAttempt>) {
            if (first && s.MustWaitToRead()) return s.WaitRead(std::move(self));
          }
          result = attempt();
          if (result.want == Attempt::kRead) return s.WaitRead(std::move(self));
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

  // OpenSSL wants bytes the inbox does not hold: the loop reads them into the inbox when the
  // socket has them. The reactor skips the read that would find nothing when its last read
  // emptied the socket, and waits without re-arming it. Should another operation be reading
  // already (a write during a handshake, say), this one only waits for readiness and tries again.
  template <class Self>
  void WaitRead(Self self) {
    TlsInbox* in = inbox_.get();
    if (in->reading) return sock_.async_wait(Socket::wait_read, std::move(self));
    in->reading = true;
    sock_.async_read_some(net::buffer(in->data, TlsInbox::kBytes),
                          [in, self = std::move(self)](boost::system::error_code ec, size_t n) mutable {
                            in->reading = false;
                            if (ec == net::error::eof) {
                              // OpenSSL tells a close_notify before the end from a cut stream.
                              in->eof = true;
                              ec = {};
                            }
                            if (!ec) {
                              in->begin = 0;
                              in->end = n;
                              in->drained = n < TlsInbox::kBytes;
                            }
                            self(ec);
                          });
  }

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

  // SSL_get_error needs the thread's error queue empty before each call. It mostly is already:
  // looking costs less than clearing all its slots, twice or more per request.
  static void ClearErrors() {
    if (ERR_peek_error() != 0) ERR_clear_error();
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
  // On the heap: the BIO keeps its address while the stream moves.
  std::unique_ptr<TlsInbox> inbox_;
  bool read_once_ = false;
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
