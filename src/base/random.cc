#include "base/random.h"

#include <errno.h>
#include <pthread.h>
#include <string.h>
#include <sys/random.h>

#include "base/check.h"

namespace base {

Error RandomBytes(std::span<unsigned char> out) {
  size_t got = 0;
  while (got < out.size()) {
    ssize_t n = ::getrandom(out.data() + got, out.size() - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Errno("getrandom", errno);
    }
    got += static_cast<size_t>(n);
  }
  return {};
}

namespace {

struct DrawnBytes {
  unsigned char bytes[512];
  size_t left = 0;
};
thread_local DrawnBytes drawn;

// The child of a fork must not hand out the bytes its parent goes on handing out.
void ForgetDrawnBytes() {
  explicit_bzero(drawn.bytes, sizeof drawn.bytes);
  drawn.left = 0;
}

}  // namespace

Error BufferedRandomBytes(std::span<unsigned char> out) {
  static const bool registered = pthread_atfork(nullptr, nullptr, ForgetDrawnBytes) == 0;
  if (!registered || out.size() > sizeof drawn.bytes / 4) return RandomBytes(out);
  if (drawn.left < out.size()) {
    if (Error err = RandomBytes(drawn.bytes)) return err;
    drawn.left = sizeof drawn.bytes;
  }
  unsigned char* from = drawn.bytes + (sizeof drawn.bytes - drawn.left);
  memcpy(out.data(), from, out.size());
  explicit_bzero(from, out.size());
  drawn.left -= out.size();
  return {};
}

std::string RandomUUID() {
  unsigned char b[16];
  BASE_CHECK(!RandomBytes(b));
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (size_t i = 0; i < sizeof b; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[b[i] >> 4]);
    out.push_back(kHex[b[i] & 0x0f]);
  }
  return out;
}

}  // namespace base
