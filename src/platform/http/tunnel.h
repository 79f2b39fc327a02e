#pragma once
// A connection joined with another socket after an upgrade answer: the connection's own I/O loop
// copies bytes both ways, each direction reading again only once its last write is done, so a
// slow side holds back the other and no handler thread waits on either. Private to this folder.

#include <array>
#include <boost/asio/write.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <functional>
#include <memory>
#include <string>

#include "platform/http/internal.h"

namespace platform::http::internal {

template <class Stream>
class TunnelConn final : public Tunnel, public Abortable, public std::enable_shared_from_this<TunnelConn<Stream>> {
 public:
  TunnelConn(ImplPtr server, Stream&& client, Socket&& peer, std::string head, std::string to_peer,
             std::string to_client, std::function<void()> on_end)
      : server_(std::move(server)),
        client_(std::move(client)),
        peer_(std::move(peer)),
        first_to_client_(std::move(head) + to_client),
        first_to_peer_(std::move(to_peer)),
        on_end_(std::move(on_end)) {}

  // On the loop.
  void Start() {
    auto self = this->shared_from_this();
    net::async_write(client_, net::buffer(first_to_client_), [self](boost::system::error_code ec, size_t) {
      if (ec) return self->End();
      self->PumpToPeer();
    });
    if (first_to_peer_.empty()) return PumpToClient();
    net::async_write(peer_, net::buffer(first_to_peer_), [self](boost::system::error_code ec, size_t) {
      if (ec) return self->End();
      self->PumpToClient();
    });
  }

  void Abort() override {
    net::post(peer_.get_executor(), [self = this->shared_from_this()] { self->End(/*reset=*/true); });
  }

 private:
  // Client bytes to the peer, once the upgrade answer is out.
  void PumpToPeer() {
    if (ended_) return;
    auto self = this->shared_from_this();
    client_.async_read_some(net::buffer(up_), [self](boost::system::error_code ec, size_t n) {
      if (ec || self->ended_) return self->End();
      net::async_write(self->peer_, net::buffer(self->up_.data(), n), [self](boost::system::error_code ec, size_t) {
        if (ec) return self->End();
        self->PumpToPeer();
      });
    });
  }

  void PumpToClient() {
    if (ended_) return;
    auto self = this->shared_from_this();
    peer_.async_read_some(net::buffer(down_), [self](boost::system::error_code ec, size_t n) {
      if (ec || self->ended_) return self->End();
      net::async_write(self->client_, net::buffer(self->down_.data(), n), [self](boost::system::error_code ec, size_t) {
        if (ec) return self->End();
        self->PumpToClient();
      });
    });
  }

  // Either side ended: both close, since an upgraded protocol has no use for half a connection.
  // Aborted (`reset`): what waits for a client that does not read is dropped, so the client
  // learns of the end at once.
  void End(bool reset = false) {
    if (ended_) return;
    ended_ = true;
    boost::system::error_code ignored;
    auto& low = boost::beast::get_lowest_layer(client_);
    if (reset) {
      low.set_option(tcp::socket::linger(true, 0), ignored);
    } else {
      low.shutdown(tcp::socket::shutdown_both, ignored);
    }
    low.close(ignored);
    peer_.shutdown(tcp::socket::shutdown_both, ignored);
    peer_.close(ignored);
    slot.reset();
    server_->Untrack(this->shared_from_this());
    if (auto done = std::move(on_end_)) done();
  }

  ImplPtr server_;
  Stream client_;
  Socket peer_;
  std::string first_to_client_;
  std::string first_to_peer_;
  std::function<void()> on_end_;
  std::array<char, 16 * 1024> up_{};
  std::array<char, 16 * 1024> down_{};
  bool ended_ = false;  // on the loop
};

}  // namespace platform::http::internal
