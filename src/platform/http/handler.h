#pragma once
// The request-handler vocabulary shared by the HTTP server, the native window's scheme handler and
// every piece of middleware: a request with its context, an abstract response writer (plain,
// streamed or upgraded to a websocket), handlers and middleware chains.

#include <cstdint>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "platform/httpmsg/message.h"

namespace boost::asio {
class io_context;
}

namespace platform::http {

// The body was longer than the reader's limit; the connection is closed after the answer.
inline constexpr base::Sentinel kErrBodyTooLarge{"http: request body too large"};
inline constexpr base::Sentinel kErrServerClosed{"http: Server closed"};
inline constexpr base::Sentinel kErrWebSocketUnsupported{"http: websocket upgrade is not supported here"};
inline constexpr base::Sentinel kErrWebSocketClosed{"websocket: connection closed"};
inline constexpr base::Sentinel kErrWriteTimeout{"websocket: write deadline exceeded"};
// A handler running on a server's I/O thread asked for the body before handing itself to Offload.
inline constexpr base::Sentinel kErrBodyNotRead{
    "http: request body not read yet (the handler must run through Offload)"};
// A connection's read or write did not finish in time.
inline constexpr base::Sentinel kErrIOTimeout{"i/o timeout"};

// The body of a request still on its connection, read piece by piece by a handler that
// ResponseWriter::OffloadStreaming runs: nothing holds the whole body, and a client sending
// faster than the handler passes the pieces on waits for it.
class BodySource {
 public:
  virtual ~BodySource() = default;
  // The next piece, valid until the next call; empty once the body is complete. An error when it
  // cannot be completed (the client stopped sending, went away or broke the framing, or the server
  // closed); the connection then ends after the answer.
  virtual base::Result<std::string_view> Next() = 0;
  // The length the client declared; nullopt for a chunked body.
  virtual std::optional<uint64_t> length() const = 0;
};

struct Request : httpmsg::Request {
  // Ends when the connection closes or the server stops. Middleware derives it to add values.
  base::Context ctx = base::Context::Background();
  // A handler sets it to have the connection closed once the answer is sent.
  bool close_after = false;
  // True while the body is still on the connection: for a handler that a server runs on its I/O
  // thread, until it hands itself to ResponseWriter::Offload. `body` is empty meanwhile and
  // ReadBoundedBody fails with kErrBodyNotRead.
  bool body_pending = false;
  // Set while a handler that OffloadStreaming runs may read the body from the connection; null
  // when the body is in `body` (read whole, or none). BodyReader reads either.
  BodySource* body_stream = nullptr;
  // When the request's first byte arrived.
  std::chrono::steady_clock::time_point started{};
  // Set by a handler that runs with the body still pending: the whole body must be in by then,
  // however steadily it trickles, or the connection closes. Unset, each piece has the server's
  // body time-out.
  std::optional<std::chrono::steady_clock::time_point> body_deadline;
  // Set by a handler once the caller has proved who it is (a signed-in browser): the connection
  // then leaves the share of connections kept to callers not known yet (see ServerOptions).
  bool vouched = false;

  // The first value of query parameter `name`, decoded; nullopt when absent.
  std::optional<std::string> QueryValue(std::string_view name) const;
  // Path and query as the client sent them ("/a?b=c").
  std::string RequestURI() const;
};

// A websocket accepted by ResponseWriter::AcceptWebSocket. One reader and one writer may use it
// at the same time from different threads; Abort may be called from anywhere.
class WebSocket {
 public:
  virtual ~WebSocket() = default;
  // Writes one text message; fails with kErrWriteTimeout (and closes the socket) after `timeout`.
  virtual base::Error WriteText(std::string_view message, base::Duration timeout) = 0;
  // The next data message; an error once the socket is closed or broken.
  virtual base::Result<std::string> Read() = 0;
  // Reads without holding a thread: `on_message` for each data message, then `on_end` once with
  // the error that ended the socket (kErrWebSocketClosed). Both run on the server's I/O thread
  // and must not block. Use either this or Read, not both. The handler may return meanwhile:
  // the socket stays open until the last handle to it is dropped.
  virtual void ReadAsync(std::function<void(std::string)> on_message, std::function<void(base::Error)> on_end) {
    if (on_end) on_end(base::Error(kErrWebSocketUnsupported));
  }
  // Sends a close frame with `code` and `reason`, then closes the connection.
  virtual base::Error Close(uint16_t code, std::string_view reason) = 0;
  // Closes the connection at once, without a close handshake. Never blocks.
  virtual void Abort() = 0;
};

// A connection joined with another socket (ResponseWriter::JoinTunnel). Abort may be called from
// anywhere and never blocks.
class Tunnel {
 public:
  virtual ~Tunnel() = default;
  // Closes both sockets soon.
  virtual void Abort() = 0;
};

class ResponseWriter;
struct Request;

// A request served on the server's I/O loop without a handler thread (ResponseWriter::ServeAsync).
// Every call is made on that loop and every callback runs there; none may block. The exchange
// keeps its connection alive while it is held.
class AsyncExchange {
 public:
  virtual ~AsyncExchange() = default;
  // The loop, for the handler's own sockets and timers.
  virtual boost::asio::io_context& io() = 0;
  // The writer and the request of this exchange, valid until Finish or JoinTunnel.
  virtual ResponseWriter& writer() = 0;
  virtual Request& request() = 0;
  // The body's declared length: nullopt for a chunked one.
  virtual std::optional<uint64_t> body_length() const = 0;
  // The next piece of the request body, valid until the next call; empty once it is complete;
  // an error as BodySource::Next gives. One call at a time.
  virtual void ReadBody(std::function<void(base::Result<std::string_view>)> done) = 0;
  // Sends what the writer has put out so far (its Write and Flush only collect here); `done`
  // once the client took it, so a slow client holds back whoever feeds the writer.
  virtual void Drain(std::function<void(base::Error)> done) = 0;
  // The answer is complete, or broken (ResponseWriter::Fail): the connection goes on with the
  // next request or closes. No ReadBody may be pending. Nothing of the exchange may be touched
  // afterwards.
  virtual void Finish() = 0;
  // Before anything was written, instead of Finish: sends `head` and joins the connection with
  // `peer_fd` as ResponseWriter::JoinTunnel does. No ReadBody may be pending.
  virtual base::Result<std::shared_ptr<Tunnel>> JoinTunnel(std::string head, int peer_fd, std::string peer_pending,
                                                           std::function<void()> on_end) = 0;
  // `on_close` runs once, on the loop, should the connection close before Finish (the server
  // stopped, or a time-out of the connection passed).
  virtual void OnClose(std::function<void()> on_close) = 0;
};

// What a handler handed to ResponseWriter::Offload is expected to do.
enum class Expect {
  // It may block: read a body slowly, wait for other work, open a websocket or a tunnel.
  kMayBlock,
  // It returns soon: it computes, takes short locks and reads small files (a UI call, a tool
  // call). It may still block now and then.
  kBrief,
};

class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  // Headers to send; changes after the header has gone out have no effect.
  virtual httpmsg::Headers& headers() = 0;
  // Sends the status line and headers; only the first call counts.
  virtual void WriteHeader(int status) = 0;
  // Appends body bytes (a 200 header goes first when none was written).
  virtual base::Error Write(std::string_view data) = 0;
  // Sends what is buffered; without a Content-Length the body continues chunked.
  virtual base::Error Flush() = 0;
  virtual bool header_written() const = 0;
  virtual int status() const = 0;
  // Completes a websocket upgrade of `req`. Refuses an Origin whose host differs (ignoring case)
  // from the request's Host with 403, and answers a request that is no valid upgrade with 400;
  // in both cases the answer is written and an error returned.
  virtual base::Result<std::shared_ptr<WebSocket>> AcceptWebSocket(Request& req) {
    return base::Error(kErrWebSocketUnsupported);
  }
  // Runs `rest` where it may block, with the request body read. A server that runs handlers on
  // its I/O threads reads the body (within its limits) and runs `rest` on its handler pool; the
  // answer then completes after this call returns, so callers up the chain must not touch the
  // writer or the request afterwards. Everywhere else `rest` runs in place. With
  // Expect::kBrief such a server runs `rest` on the I/O thread once the body is in, sparing the
  // hop to the pool; should it take long or wait for the connection, the thread's other
  // connections go on on another thread, so it never holds them for more than a moment.
  virtual void Offload(std::function<void()> rest, Expect expect = Expect::kMayBlock) { rest(); }
  // As Offload with Expect::kMayBlock, except that a server running the handler on its I/O
  // thread leaves the body on the connection: `rest` reads it with BodyReader as it arrives, so a
  // body of any size passes through in bounded memory. Everywhere else the body is already whole
  // and BodyReader gives it in one piece.
  virtual void OffloadStreaming(std::function<void()> rest) { Offload(std::move(rest)); }
  // On a server that runs handlers on its I/O thread, from the handler itself (not through
  // Offload) before anything was written: once the handler returns, `start` runs on the loop
  // with the exchange, the body still on the connection, and the request is answered through
  // it without a thread. False everywhere else, doing nothing.
  virtual bool ServeAsync(std::function<void(std::shared_ptr<AsyncExchange>)> start) { return false; }
  // Answers at once with `status`, the headers set so far, then the header lines `fields` (each
  // "Name: value\r\n", Content-Length included) and `body`. Both views must outlive the answer
  // (embedded files do): the server sends them without a copy, in one gathered write. For HEAD
  // pass an empty body.
  virtual void WritePrebuilt(int status, std::string_view fields, std::string_view body);
  // Ends the answer as broken: the connection closes without completing the body, so a client
  // never takes a cut body for a whole one.
  virtual void Fail() {}
  // Closes the connection at once, from any thread, also while a write of this answer waits for
  // a client that does not read: for an answer that must not go on (its caller signed out).
  // What is under way fails; the connection serves no further request.
  virtual void Abort() {}
  // From a handler-pool thread, before anything was written: sends `head` (a complete answer
  // head, status line to blank line), then hands the connection to its I/O loop, which copies
  // bytes both ways between it and the socket `peer_fd` until either side ends; `peer_pending`
  // (bytes already read from the peer) goes to the client first. The writer takes `peer_fd` in
  // every case. `on_end` runs once on the loop when both are closed.
  virtual base::Result<std::shared_ptr<Tunnel>> JoinTunnel(std::string head, int peer_fd, std::string peer_pending,
                                                           std::function<void()> on_end);
};

using Handler = std::function<void(ResponseWriter&, Request&)>;
using Middleware = std::function<Handler(Handler)>;

// `inner` wrapped by `layers`, the first being the outermost.
Handler Chain(Handler inner, const std::vector<Middleware>& layers);

// `next` run through ResponseWriter::Offload: for handlers that read the body or may block.
Handler Blocking(Handler next);

// Plain-text error page: Content-Type "text/plain; charset=utf-8", the text and a line break.
void WriteText(ResponseWriter& w, int status, std::string_view text);
// A complete answer from a transport-neutral response.
void WriteResponse(ResponseWriter& w, const httpmsg::Response& resp);
// A handler made from a function on the transport-neutral messages.
Handler FromSimple(std::function<httpmsg::Response(const Request&)> fn);

// The body of `req` when it is at most `limit` bytes (a negative limit counts as 0); otherwise
// kErrBodyTooLarge, and the request is marked to close its connection afterwards.
base::Result<std::string> ReadBoundedBody(Request& req, int64_t limit);
// The same checks, the body left where it is: valid while `req.body` is unchanged.
base::Result<std::string_view> BoundedBody(Request& req, int64_t limit);

// Reads a request's body piece by piece: from the connection when the handler runs through
// OffloadStreaming on a server that left it there, else the body in `req.body` as one piece.
class BodyReader {
 public:
  explicit BodyReader(Request& req) : req_(req) {}
  // The next piece, valid until the next call; empty at the end (see BodySource::Next).
  base::Result<std::string_view> Next();
  // The body's length when known before reading it.
  std::optional<uint64_t> length() const;

 private:
  Request& req_;
  bool gave_ = false;
};

// True for contexts of requests received by an HTTP server of this process.
bool IsServerRequest(const base::Context& ctx);
base::Context MarkServerRequest(const base::Context& ctx);

// A response writer that keeps everything in memory (captures, tests, in-process schemes).
class Recorder : public ResponseWriter {
 public:
  httpmsg::Headers& headers() override { return resp_.headers; }
  void WriteHeader(int status) override;
  base::Error Write(std::string_view data) override;
  base::Error Flush() override { return {}; }
  bool header_written() const override { return wrote_; }
  int status() const override { return resp_.status; }

  const httpmsg::Response& response() const { return resp_; }
  httpmsg::Response& response() { return resp_; }

 private:
  httpmsg::Response resp_;
  bool wrote_ = false;
};

// Percent-decoding of a URL component; nullopt on a malformed escape. `plus_is_space` for queries.
std::optional<std::string> PercentDecode(std::string_view s, bool plus_is_space);
std::string QueryEscape(std::string_view s);

}  // namespace platform::http
