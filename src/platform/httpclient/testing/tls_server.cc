#include "platform/httpclient/testing/tls_server.h"

#include <cstdlib>

#include "base/log.h"
#include "platform/http/server.h"
#include "platform/tlscert/selfsigned.h"

namespace platform::httpclient::testing {

TLSServer::TLSServer(http::Handler handler) {
  auto cert = tlscert::SelfSigned("localhost", {"127.0.0.1"});
  if (!cert.ok()) {
    base::log::Printf("tls server: certificate: {}", cert.error().Message());
    std::abort();
  }
  cert_pem_ = cert->certificate_pem;
  server_ = std::make_unique<http::Server>(std::move(handler));
  auto listener = http::ListenTCP("127.0.0.1:0");
  if (!listener.ok()) std::abort();
  port_ = listener->port();
  if (server_->Serve(std::move(*listener), http::TLSConfig{cert->certificate_pem, cert->private_key_pem})) std::abort();
}

TLSServer::~TLSServer() { server_->Close(); }

std::string TLSServer::Origin() const { return "https://127.0.0.1:" + std::to_string(port_); }

Client TLSServer::Trusting(Client base) const {
  base.extra_ca_pem = cert_pem_;
  return base;
}

}  // namespace platform::httpclient::testing
