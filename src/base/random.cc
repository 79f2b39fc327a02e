#include "base/random.h"

#include <errno.h>
#include <sys/random.h>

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

}  // namespace base
