#pragma once
// The server's response writer (private to this folder). One lives in each connection and is
// reset for every request. On an I/O thread it only collects the answer, which the connection
// then sends with one gathered write. On a handler-pool thread it collects too, until the
// handler flushes or the body outgrows kCollectBytes; from then on it sends as the handler
// writes. A collected answer goes back to the connection's loop to be sent, so an ordinary call
// costs the pool thread no wait for the socket (over TLS: no round trip to the loop). A brief
// handler, which runs on the loop's own thread, collects up to kBriefCollectBytes: sending from
// it would hand the loop to a new thread first.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/http/handler.h"

namespace platform::http::internal {

// What the writer needs of its connection.
class SessionOps {
 public:
  virtual ~SessionOps() = default;
  // From a handler-pool thread: sends `parts` in order and returns once they are written.
  virtual base::Error Send(std::span<const std::string_view> parts) = 0;
  // True when the request asks for a websocket (GET, HTTP/1.1, Connection: upgrade, Upgrade: websocket).
  virtual bool IsUpgradeRequest() const = 0;
  // From a handler-pool thread: hands the connection to a websocket and completes the handshake.
  virtual base::Result<std::shared_ptr<WebSocket>> Upgrade(const httpmsg::Headers& extra) = 0;
  // True once the connection went to a websocket or a tunnel, also when the websocket's
  // handshake failed afterwards (the websocket answered and closes it): from then on this
  // connection neither sends nor reads again.
  virtual bool HandedOver() const = 0;
  // From the I/O thread, while the handler runs there: runs `rest` after the body, on the pool
  // (or briefly on the loop: see ResponseWriter::Offload). `stream_body`: `rest` reads the body
  // itself (ResponseWriter::OffloadStreaming); it runs on the pool as soon as possible.
  virtual void Defer(std::function<void()> rest, Expect expect, bool stream_body) = 0;
  // From a handler-pool thread: hands the connection to a tunnel with `peer_fd` (see
  // ResponseWriter::JoinTunnel).
  virtual base::Result<std::shared_ptr<Tunnel>> Join(std::string head, int peer_fd, std::string peer_pending,
                                                     std::function<void()> on_end) = 0;
  // From the I/O thread, while the handler runs there: serve the request through an
  // AsyncExchange once the handler returned. False when the handler also left tasks.
  virtual bool StartAsync(std::function<void(std::shared_ptr<AsyncExchange>)> start) = 0;
  // From any thread: closes the connection soon (ResponseWriter::Abort).
  virtual void AbortConnection() = 0;
};

class ServerWriter final : public ResponseWriter {
 public:
  explicit ServerWriter(SessionOps& s) : s_(s) {}

  // For a new request. `on_io_thread`: the handler runs on the I/O thread; nothing is sent before
  // Finish.
  void Reset(bool head, bool http11, bool keep_alive, bool on_io_thread);
  static constexpr size_t kCollectBytes = 64 * 1024;
  static constexpr size_t kBriefCollectBytes = 1024 * 1024;

  // The handler moved to the pool, or runs briefly on the loop (`collect`: kBriefCollectBytes):
  // from its first flush (or a body past `collect`) pieces go out as they are written.
  void LeaveIOThread(size_t collect = kCollectBytes) {
    on_io_thread_ = false;
    collect_ = collect;
  }
  // The connection ends after this answer; the header says so when it has not gone out yet.
  void EndConnection() { keep_alive_ = false; }

  httpmsg::Headers& headers() override { return headers_; }
  void WriteHeader(int status) override;
  bool header_written() const override { return written_; }
  int status() const override { return status_; }
  base::Error Write(std::string_view data) override;
  base::Error Flush() override;
  base::Result<std::shared_ptr<WebSocket>> AcceptWebSocket(Request& req) override;
  void Offload(std::function<void()> rest, Expect expect = Expect::kMayBlock) override;
  void OffloadStreaming(std::function<void()> rest) override;
  bool ServeAsync(std::function<void(std::shared_ptr<AsyncExchange>)> start) override;
  void WritePrebuilt(int status, std::string_view fields, std::string_view body) override;
  void Fail() override;
  void Abort() override { s_.AbortConnection(); }
  base::Result<std::shared_ptr<Tunnel>> JoinTunnel(std::string head, int peer_fd, std::string peer_pending,
                                                   std::function<void()> on_end) override;

  // Completes the answer; reports whether the connection may carry another request. An answer
  // nothing of which was sent yet is left in parts() for the connection to send; parts() is
  // empty when the answer went out as it was written, or failed.
  bool Finish();
  std::span<const std::string_view> parts() const { return {parts_.data(), nparts_}; }
  bool upgraded() const { return upgraded_; }

 private:
  void BuildHead(bool blank_line);
  base::Error SendPending();

  SessionOps& s_;
  bool is_head_ = false, http11_ = true, keep_alive_ = true, on_io_thread_ = false;
  size_t collect_ = kCollectBytes;
  httpmsg::Headers headers_;
  int status_ = 200;
  bool written_ = false, sent_header_ = false, chunked_ = false, close_delimited_ = false, upgraded_ = false;
  std::optional<uint64_t> declared_;
  uint64_t body_sent_ = 0;
  // The status line and headers, then the body written so far and not yet sent.
  std::string head_;
  std::string buf_;
  std::string frame_;
  // A prebuilt answer: header lines and body, both outliving the answer.
  bool prebuilt_ = false;
  std::string_view fields_, static_body_;
  std::array<std::string_view, 4> parts_;
  size_t nparts_ = 0;
  base::Error err_;
};

}  // namespace platform::http::internal
