/*
 * Reads and sets file times through stat and utimensat, and creates files by building them under a
 * temporary name first. Creation runs in a fixed order: set the mode, write, sync, close, then
 * move. Once the temporary file exists, a failure before the move removes it and leaves the final
 * name alone. System errors carry the caller's path, not the temporary one.
 */
#include "domain/agents/files.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "base/format.h"

namespace domain::agents::internal {
namespace {

// No error stays no error, so CreateNewFile can wrap both its write and close results before
// joining them.
base::Error WrapText(base::Error err, std::string_view text) {
  if (!err || text.empty()) return err;
  return base::Wrap(std::move(err), text);
}

base::Error WriteAll(int fd, const std::string& path, std::string_view data) {
  while (!data.empty()) {
    // One write may take only part of the data: of 10 bytes it may accept 4, and the next pass
    // then sends the other 6.
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Errno("write", path, errno);
    }
    // Without this exit, a write that makes no progress would loop forever.
    if (n == 0) return base::kErrShortWrite;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

timespec ToTimespec(int64_t ms) {
  timespec ts{};
  ts.tv_sec = ms / 1000;
  ts.tv_nsec = (ms % 1000) * 1000000;
  // utimensat refuses negative nanoseconds. For -1 ms the division gives 0 s and -1000000 ns,
  // which become -1 s and 999000000 ns.
  if (ts.tv_nsec < 0) {
    ts.tv_sec -= 1;
    ts.tv_nsec += 1000000000;
  }
  return ts;
}

}  // namespace

base::Result<std::optional<struct stat>> StatIfExists(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::optional<struct stat>();
    return base::Errno("stat", path, errno);
  }
  return std::optional<struct stat>(st);
}

int64_t MtimeMillis(const struct stat& st) {
  return static_cast<int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
}

base::Error SetTimes(const std::string& path, int64_t atime_ms, int64_t mtime_ms) {
  timespec times[2];
  if (atime_ms == kKeepAccessTime) {
    times[0].tv_sec = 0;
    times[0].tv_nsec = UTIME_OMIT;
  } else if (atime_ms == kNowAccessTime) {
    times[0].tv_sec = 0;
    times[0].tv_nsec = UTIME_NOW;
  } else {
    times[0] = ToTimespec(atime_ms);
  }
  times[1] = ToTimespec(mtime_ms);
  if (::utimensat(AT_FDCWD, path.c_str(), times, 0) != 0) return base::Errno("chtimes", path, errno);
  return {};
}

base::Error RestoreModificationTime(const std::string& path, const struct stat& before, bool access_now) {
  timespec times[2];
  if (access_now) {
    times[0].tv_sec = 0;
    times[0].tv_nsec = UTIME_NOW;
  } else {
    times[0] = before.st_mtim;
  }
  times[1] = before.st_mtim;
  if (::utimensat(AT_FDCWD, path.c_str(), times, 0) != 0) return base::Errno("chtimes", path, errno);
  return {};
}

base::Error CreateNewFile(const std::string& path, std::string_view content, mode_t mode, const NewFileTexts& texts) {
  size_t slash = path.rfind('/');
  std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  // Sharing the folder keeps both names on one file system, which rename and link need: "a/b"
  // gives "a/.b.new-XXXXXX".
  std::string temp = (dir == "/" ? "/" : dir + "/") + "." + name + ".new-XXXXXX";
  std::vector<char> buf(temp.begin(), temp.end());
  buf.push_back('\0');
  int fd = ::mkostemp(buf.data(), O_CLOEXEC);
  if (fd < 0) return WrapText(base::Errno("open", path, errno), texts.create);
  temp.assign(buf.data());

  base::Error write_err;
  // mkostemp creates the file with mode 0600; fchmod sets the wanted bits without the umask
  // cutting them.
  if (::fchmod(fd, mode) != 0) write_err = base::Errno("chmod", path, errno);
  if (!write_err) write_err = WriteAll(fd, path, content);
  if (!write_err && ::fsync(fd) != 0) write_err = base::Errno("sync", path, errno);
  base::Error close_err;
  if (::close(fd) != 0) close_err = base::Errno("close", path, errno);
  if (write_err || close_err) {
    ::unlink(temp.c_str());
    return base::Join(WrapText(std::move(write_err), texts.write), WrapText(std::move(close_err), texts.close));
  }

  // Moving without replacing keeps a file that appeared meanwhile; a file system without that
  // kind of rename gets a hard link, which refuses an existing name the same way.
  int rc = ::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE);
  if (rc != 0 && (errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP)) {
    rc = ::link(temp.c_str(), path.c_str());
    // unlink may change errno, and the checks below need the one from link.
    int saved = errno;
    ::unlink(temp.c_str());
    errno = saved;
  }
  if (rc == 0) return {};
  int err = errno;
  ::unlink(temp.c_str());
  if (err == EEXIST) return {};
  return WrapText(base::Errno("open", path, err), texts.create);
}

}  // namespace domain::agents::internal
