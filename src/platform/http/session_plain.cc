// Plain TCP connections, instantiated apart from the TLS ones to keep each file's build short.
#include "platform/http/session.h"

namespace platform::http::internal {

template class Session<Socket>;

void StartPlainSession(ImplPtr server, Socket socket, std::string remote, std::shared_ptr<ConnectionSlot> slot) {
  auto s = std::make_shared<Session<Socket>>(std::move(server), std::move(socket), std::move(remote));
  s->slot = std::move(slot);
  s->Start();
}

}  // namespace platform::http::internal
