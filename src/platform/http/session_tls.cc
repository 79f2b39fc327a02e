// TLS connections, instantiated apart from the plain ones to keep each file's build short.
#include "platform/http/session.h"

namespace platform::http::internal {

template class Session<TlsStream>;

void StartTlsSession(ImplPtr server, Socket socket, net::ssl::context& tls, std::string remote,
                     std::shared_ptr<ConnectionSlot> slot) {
  auto s = std::make_shared<Session<TlsStream>>(std::move(server), TlsStream(std::move(socket), tls.native_handle()),
                                                std::move(remote));
  s->slot = std::move(slot);
  s->Start();
}

}  // namespace platform::http::internal
