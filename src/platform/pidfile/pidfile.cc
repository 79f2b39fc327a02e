/*
 * Takes and gives up the exclusive lock that marks a home as in use, and keeps a small file with
 * the owner's pid beside it. Acquire opens the lock file, tries flock without waiting, and only as
 * the owner calls Write for the marker; the open descriptor then passes to a Lease. Release goes
 * the other way: marker first, then lock, then descriptor. The kernel lock alone decides
 * ownership, so a leftover marker blocks nobody.
 */
#include "platform/pidfile/pidfile.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "base/format.h"
#include "base/log.h"
#include "platform/filestore/filestore.h"
#include "platform/paths/paths.h"

namespace platform::pidfile {
namespace {

base::Result<std::string> LockPath() {
  std::string state = TRY(paths::StateDir());
  return paths::Join({state, "tarnwick.lock"});
}

// "/a/b.pid" gives "/a", "/b.pid" gives "/" and a bare "b.pid" gives ".", so the result is never
// empty.
std::string FolderOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

base::Error CloseFd(int fd, const std::string& path) {
  if (::close(fd) != 0) return base::Errno("close", path, errno);
  return {};
}

}  // namespace

base::Result<std::string> Path() {
  std::string state = TRY(paths::StateDir());
  return paths::Join({state, "tarnwick.pid"});
}

base::Error Write() {
  std::string path = TRY(Path());
  TRY_WRAP(filestore::MkdirAll(FolderOf(path), 0755), "pidfile: mkdir state");
  // Without O_TRUNC a shorter pid would leave old bytes behind: 123 written over 45678 would read
  // as 123, a newline, then 8.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return base::Wrap(base::Errno("open", path, errno), "pidfile: write");
  std::string text = std::to_string(::getpid()) + "\n";
  base::Error err;
  ssize_t n = ::write(fd, text.data(), text.size());
  if (n < 0) {
    err = base::Errno("write", path, errno);
  } else if (static_cast<size_t>(n) != text.size()) {
    err = base::kErrShortWrite;
  }
  base::Error close_err = CloseFd(fd, path);
  // The first failure wins: a close error is reported only when the write itself succeeded.
  if (!err) err = close_err;
  return base::Wrap(err, "pidfile: write");
}

namespace {
base::Error RemoveAt(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return base::Wrap(base::Errno("remove", path, errno), "pidfile: remove");
  }
  return {};
}
}  // namespace

base::Error Remove() {
  std::string path = TRY(Path());
  return RemoveAt(path);
}

base::Result<std::unique_ptr<Lease>> Acquire() {
  std::string lock_path = TRY(LockPath());
  TRY_WRAP(filestore::MkdirAll(FolderOf(lock_path), 0755), "pidfile: mkdir state");
  // Close-on-exec: children started later must never hold the home.
  int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return base::Wrap(base::Errno("open", lock_path, errno), "pidfile: open process lease");
  int rc;
  do {
    rc = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    // Saved before further calls can overwrite errno.
    int code = errno;
    base::Error lock_err = code == EWOULDBLOCK
                               ? base::Error(kErrAlreadyOwned)
                               : base::Wrap(base::Errno("flock", lock_path, code), "pidfile: acquire process lease");
    base::Error close_err = CloseFd(fd, lock_path);
    if (!close_err) return lock_err;
    return base::Join(std::move(lock_err), std::move(close_err));
  }
  // Reached only with the lock held, so a refused process never overwrites the owner's marker.
  std::string marker_path;
  if (base::Error err = Write()) {
    base::log::Printf("tarnwick: diagnostic PID marker unavailable: {}", err);
  } else {
    // Remembered so that release removes this home's marker even if the environment changed.
    marker_path = Path().value_or(std::string());
  }
  return std::make_unique<Lease>(fd, std::move(lock_path), std::move(marker_path));
}

Lease::Lease(int fd, std::string lock_path, std::string marker_path)
    : fd_(fd), lock_path_(std::move(lock_path)), marker_path_(std::move(marker_path)) {}

Lease::~Lease() { (void)Release(); }

base::Error Lease::Release() {
  std::call_once(once_, [this] {
    if (fd_ < 0) return;
    // The marker goes while the lock is still held; after the unlock a new owner may have written
    // its own pid there.
    if (!marker_path_.empty()) {
      if (base::Error err = RemoveAt(marker_path_))
        base::log::Printf("tarnwick: remove diagnostic PID marker: {}", err);
    }
    base::Error unlock_err;
    // An flock belongs to the open file, which a forked child shares, so closing this descriptor
    // alone might not free it.
    if (::flock(fd_, LOCK_UN) != 0) unlock_err = base::Errno("flock", lock_path_, errno);
    base::Error close_err = CloseFd(fd_, lock_path_);
    fd_ = -1;
    err_ = base::Join(std::move(unlock_err), std::move(close_err));
  });
  return err_;
}

}  // namespace platform::pidfile
