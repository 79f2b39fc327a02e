#pragma once
// A loopback HTTPS server with a self-signed certificate for tests, and the client options
// that trust it.

#include <memory>
#include <string>

#include "platform/http/handler.h"
#include "platform/httpclient/client.h"

namespace platform::http {
class Server;
}

namespace platform::httpclient::testing {

class TLSServer {
 public:
  // Serves `handler` on 127.0.0.1 with a certificate for "localhost" and 127.0.0.1; aborts the
  // test on failure.
  explicit TLSServer(http::Handler handler);
  ~TLSServer();

  // "https://127.0.0.1:PORT"
  std::string Origin() const;
  int port() const { return port_; }
  // Trusts this server's certificate.
  Client Trusting(Client base = {}) const;
  const std::string& certificate_pem() const { return cert_pem_; }

 private:
  std::unique_ptr<http::Server> server_;
  int port_ = 0;
  std::string cert_pem_;
};

}  // namespace platform::httpclient::testing
