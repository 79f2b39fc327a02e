#include "platform/atomicdir/atomic_dir.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <stdio.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <string>

namespace platform::atomicdir {

base::Error Exchange(std::string_view a, std::string_view b) {
  std::string from(a), to(b);
  // Called through syscall() so that it works with C libraries that lack the wrapper.
  long rc = ::syscall(SYS_renameat2, AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_EXCHANGE);
  if (rc != 0) {
    return base::Wrap(base::Errno("renameat2", from + " " + to, errno), "atomicdir: exchange directories");
  }
  return {};
}

}  // namespace platform::atomicdir
