#pragma once
// A full disk for the length of a scope: no file of this process may grow past `room` bytes,
// so a write that would fails with EFBIG ("file too large") as it would fail with ENOSPC on a
// disk with no room left. The limit holds for the whole process, so a test keeps the scope
// short and writes nothing of its own inside it.

#include <sys/resource.h>

#include <csignal>

namespace base::testing {

class FilesCannotGrow {
 public:
  explicit FilesCannotGrow(rlim_t room = 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    ::getrlimit(RLIMIT_FSIZE, &before_);
    rlimit none = before_;
    none.rlim_cur = room;
    ::setrlimit(RLIMIT_FSIZE, &none);
  }
  ~FilesCannotGrow() { ::setrlimit(RLIMIT_FSIZE, &before_); }
  FilesCannotGrow(const FilesCannotGrow&) = delete;
  FilesCannotGrow& operator=(const FilesCannotGrow&) = delete;

 private:
  rlimit before_{};
};

}  // namespace base::testing
