#include "platform/http/testing/client.h"

#include <fmt/format.h>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <variant>

#include "base/format.h"

namespace platform::http::testing {
namespace {

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = net::ip::tcp;

base::Error FromCode(const beast::error_code& ec) { return base::Error::New(ec.message()); }

std::shared_ptr<ssl::context> MakeTLS(const ClientTLS& t) {
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
  ctx->add_certificate_authority(net::buffer(t.ca_pem));
  ctx->set_verify_mode(ssl::verify_peer);
  return ctx;
}

bhttp::request<bhttp::string_body> ToBeast(const httpmsg::Request& req, const std::string& default_host) {
  bhttp::request<bhttp::string_body> out;
  out.method_string(req.method);
  std::string target = req.path.empty() ? "/" : req.path;
  if (!req.raw_query.empty()) target += "?" + req.raw_query;
  out.target(target);
  out.version(11);
  bool has_host = false;
  for (const auto& [n, v] : req.headers.fields()) {
    if (httpmsg::HeaderNameEqual(n, "Host")) has_host = true;
    out.insert(n, v);
  }
  if (!has_host) out.set(bhttp::field::host, req.host.empty() ? default_host : req.host);
  out.body() = req.body;
  if (!req.body.empty() || req.method == "POST" || req.method == "PUT") out.prepare_payload();
  return out;
}

}  // namespace

struct Client::Impl {
  std::string host;
  int port;
  std::optional<ClientTLS> tls;
  net::io_context io;
  std::shared_ptr<ssl::context> tls_ctx;
  std::unique_ptr<beast::tcp_stream> plain;
  std::unique_ptr<beast::ssl_stream<beast::tcp_stream>> secure;
  beast::flat_buffer buf;
  std::string subject;

  base::Error Connect() {
    plain.reset();
    secure.reset();
    buf.clear();
    tcp::resolver r(io);
    beast::error_code ec;
    auto eps = r.resolve(host, std::to_string(port), ec);
    if (ec) return FromCode(ec);
    if (tls) {
      if (!tls_ctx) tls_ctx = MakeTLS(*tls);
      secure = std::make_unique<beast::ssl_stream<beast::tcp_stream>>(io, *tls_ctx);
      SSL_set_tlsext_host_name(secure->native_handle(), tls->server_name.c_str());
      secure->set_verify_callback(ssl::host_name_verification(tls->server_name));
      beast::get_lowest_layer(*secure).connect(eps, ec);
      if (ec) return FromCode(ec);
      secure->handshake(ssl::stream_base::client, ec);
      if (ec) return FromCode(ec);
      X509* cert = SSL_get_peer_certificate(secure->native_handle());
      if (cert) {
        char name[256] = {};
        X509_NAME_oneline(X509_get_subject_name(cert), name, sizeof name);
        subject = name;
        X509_free(cert);
      }
    } else {
      plain = std::make_unique<beast::tcp_stream>(io);
      plain->connect(eps, ec);
      if (ec) return FromCode(ec);
    }
    return {};
  }

  template <class S>
  base::Result<httpmsg::Response> Exchange(S& s, bhttp::request<bhttp::string_body>& req, bool head) {
    beast::error_code ec;
    bhttp::write(s, req, ec);
    if (ec) return FromCode(ec);
    bhttp::response_parser<bhttp::string_body> p;
    p.body_limit(1ull << 30);
    p.skip(head);
    bhttp::read(s, buf, p, ec);
    if (ec) return FromCode(ec);
    auto res = p.release();
    httpmsg::Response out;
    out.status = static_cast<int>(res.result_int());
    for (const auto& f : res) out.headers.Add(std::string(f.name_string()), std::string(f.value()));
    out.body = std::move(res.body());
    if (!res.keep_alive()) {
      plain.reset();
      secure.reset();
    }
    return out;
  }
};

Client::Client(std::string host, int port, std::optional<ClientTLS> tls) : impl_(std::make_unique<Impl>()) {
  impl_->host = std::move(host);
  impl_->port = port;
  impl_->tls = std::move(tls);
}
Client::~Client() = default;

base::Result<httpmsg::Response> Client::Do(const httpmsg::Request& req) {
  auto breq = ToBeast(req, fmt::format("{}:{}", impl_->host, impl_->port));
  for (int attempt = 0; attempt < 2; ++attempt) {
    bool fresh = false;
    if (!impl_->plain && !impl_->secure) {
      if (auto err = impl_->Connect()) return err;
      fresh = true;
    }
    base::Result<httpmsg::Response> r = impl_->secure ? impl_->Exchange(*impl_->secure, breq, req.method == "HEAD")
                                                      : impl_->Exchange(*impl_->plain, breq, req.method == "HEAD");
    if (r.ok() || fresh) return r;
    impl_->plain.reset();
    impl_->secure.reset();
  }
  return base::Error::New("unreachable");
}

base::Result<std::string> Client::Raw(const std::string& bytes, bool read_answer) {
  if (auto err = impl_->Connect()) return err;
  beast::error_code ec;
  std::string out;
  auto run = [&](auto& s) {
    net::write(s, net::buffer(bytes), ec);
    if (ec || !read_answer) return;
    char tmp[4096];
    for (;;) {
      size_t n = s.read_some(net::buffer(tmp), ec);
      out.append(tmp, n);
      if (ec) break;
    }
  };
  if (impl_->secure)
    run(*impl_->secure);
  else
    run(*impl_->plain);
  impl_->plain.reset();
  impl_->secure.reset();
  return out;
}

std::string Client::last_peer_subject() const { return impl_->subject; }

struct WsClient::Impl {
  net::io_context io;
  std::shared_ptr<ssl::context> tls_ctx;
  std::variant<std::monostate, std::unique_ptr<websocket::stream<beast::tcp_stream>>,
               std::unique_ptr<websocket::stream<beast::ssl_stream<beast::tcp_stream>>>>
      ws;
  beast::flat_buffer buf;
  WsCloseInfo close;
  httpmsg::Headers headers;
};

WsClient::WsClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
WsClient::~WsClient() = default;

base::Result<std::unique_ptr<WsClient>> WsClient::Dial(const std::string& host, int port, const httpmsg::Request& req,
                                                       std::optional<ClientTLS> tls) {
  auto impl = std::make_unique<Impl>();
  tcp::resolver r(impl->io);
  beast::error_code ec;
  auto eps = r.resolve(host, std::to_string(port), ec);
  if (ec) return FromCode(ec);
  std::string target = req.path + (req.raw_query.empty() ? "" : "?" + req.raw_query);
  std::string host_header = req.host.empty() ? fmt::format("{}:{}", host, port) : req.host;
  websocket::response_type res;
  auto decorate = [&](auto& ws) {
    ws.set_option(websocket::stream_base::decorator([&req](websocket::request_type& q) {
      for (const auto& [n, v] : req.headers.fields()) q.set(n, v);
    }));
  };
  auto finish = [&](auto& ws) -> base::Error {
    ws.handshake(res, host_header, target, ec);
    for (const auto& f : res) impl->headers.Add(std::string(f.name_string()), std::string(f.value()));
    if (ec) {
      // Beast keeps a refused upgrade's answer to itself: ask again as plain HTTP to see it.
      httpmsg::Request again = req;
      again.host = host_header;
      again.headers.Set("Connection", "Upgrade");
      again.headers.Set("Upgrade", "websocket");
      again.headers.Set("Sec-WebSocket-Version", "13");
      again.headers.Set("Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ==");
      Client plain(host, port, tls);
      auto r = plain.Do(again);
      if (r.ok() && r->status != 101) return base::Errorf("status {}: {}", r->status, r->body);
      return FromCode(ec);
    }
    return {};
  };
  if (tls) {
    impl->tls_ctx = MakeTLS(*tls);
    auto ws = std::make_unique<websocket::stream<beast::ssl_stream<beast::tcp_stream>>>(impl->io, *impl->tls_ctx);
    SSL_set_tlsext_host_name(ws->next_layer().native_handle(), tls->server_name.c_str());
    ws->next_layer().set_verify_callback(ssl::host_name_verification(tls->server_name));
    beast::get_lowest_layer(*ws).connect(eps, ec);
    if (ec) return FromCode(ec);
    ws->next_layer().handshake(ssl::stream_base::client, ec);
    if (ec) return FromCode(ec);
    decorate(*ws);
    if (auto err = finish(*ws)) return err;
    impl->ws = std::move(ws);
  } else {
    auto ws = std::make_unique<websocket::stream<beast::tcp_stream>>(impl->io);
    beast::get_lowest_layer(*ws).connect(eps, ec);
    if (ec) return FromCode(ec);
    decorate(*ws);
    if (auto err = finish(*ws)) return err;
    impl->ws = std::move(ws);
  }
  return std::unique_ptr<WsClient>(new WsClient(std::move(impl)));
}

base::Result<std::string> WsClient::Read() {
  beast::error_code ec;
  std::visit(
      [&](auto& ws) {
        if constexpr (!std::is_same_v<std::decay_t<decltype(ws)>, std::monostate>) {
          ws->read(impl_->buf, ec);
          if (ec == websocket::error::closed) {
            impl_->close.code = ws->reason().code;
            impl_->close.reason = std::string(ws->reason().reason.c_str());
          }
        }
      },
      impl_->ws);
  if (ec) return FromCode(ec);
  std::string out = beast::buffers_to_string(impl_->buf.data());
  impl_->buf.consume(impl_->buf.size());
  return out;
}

base::Error WsClient::Write(const std::string& text) {
  beast::error_code ec;
  std::visit(
      [&](auto& ws) {
        if constexpr (!std::is_same_v<std::decay_t<decltype(ws)>, std::monostate>) {
          ws->text(true);
          ws->write(net::buffer(text), ec);
        }
      },
      impl_->ws);
  if (ec) return FromCode(ec);
  return {};
}

base::Error WsClient::Close() {
  beast::error_code ec;
  std::visit(
      [&](auto& ws) {
        if constexpr (!std::is_same_v<std::decay_t<decltype(ws)>, std::monostate>)
          ws->close(websocket::close_code::normal, ec);
      },
      impl_->ws);
  if (ec) return FromCode(ec);
  return {};
}

void WsClient::ShrinkReceiveBuffer() {
  std::visit(
      [&](auto& ws) {
        if constexpr (!std::is_same_v<std::decay_t<decltype(ws)>, std::monostate>) {
          beast::error_code ec;
          beast::get_lowest_layer(*ws).socket().set_option(net::socket_base::receive_buffer_size(1024), ec);
        }
      },
      impl_->ws);
}

WsCloseInfo WsClient::close_info() const { return impl_->close; }
const httpmsg::Headers& WsClient::upgrade_headers() const { return impl_->headers; }

}  // namespace platform::http::testing
