#include "platform/http/tls.h"

#include <sys/socket.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace platform::http::internal {
namespace {

TlsInbox* InboxOf(BIO* b) { return static_cast<TlsInbox*>(BIO_get_data(b)); }

int Write(BIO* b, const char* data, int size) {
  BIO_clear_retry_flags(b);
  ssize_t n = ::send(InboxOf(b)->fd, data, static_cast<size_t>(size), MSG_NOSIGNAL);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) BIO_set_retry_write(b);
  return static_cast<int>(n);
}

int Read(BIO* b, char* data, int size) {
  BIO_clear_retry_flags(b);
  TlsInbox* in = InboxOf(b);
  if (in->begin < in->end) {
    size_t n = std::min(in->end - in->begin, static_cast<size_t>(size));
    std::memcpy(data, in->data + in->begin, n);
    in->begin += n;
    return static_cast<int>(n);
  }
  if (in->eof) {
    errno = 0;
    return 0;
  }
  if (in->drained) {
    // The socket was empty at the last look: the loop reads it once it is readable.
    BIO_set_retry_read(b);
    return -1;
  }
  ssize_t n = ::recv(in->fd, data, static_cast<size_t>(size), 0);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
    in->drained = errno != EINTR;
    BIO_set_retry_read(b);
  } else if (n > 0 && n < size) {
    in->drained = true;
  }
  return static_cast<int>(n);
}

long Control(BIO*, int cmd, long, void*) { return cmd == BIO_CTRL_FLUSH ? 1 : 0; }

int Create(BIO* b) {
  BIO_set_init(b, 1);
  return 1;
}

// The socket belongs to the connection, which closes it.
int Destroy(BIO*) { return 1; }

BIO_METHOD* Method() {
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR, "connection socket");
    if (m == nullptr) return m;
    BIO_meth_set_write(m, Write);
    BIO_meth_set_read(m, Read);
    BIO_meth_set_ctrl(m, Control);
    BIO_meth_set_create(m, Create);
    BIO_meth_set_destroy(m, Destroy);
    return m;
  }();
  return method;
}

}  // namespace

BIO* NewSocketBIO(TlsInbox* inbox) {
  BIO_METHOD* m = Method();
  if (m == nullptr) return nullptr;
  BIO* b = BIO_new(m);
  if (b != nullptr) BIO_set_data(b, inbox);
  return b;
}

}  // namespace platform::http::internal
