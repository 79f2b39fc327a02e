/*
 * Wraps the POSIX and standard library file calls so that each failure comes back as an error
 * naming the operation and the path. Reading, inspecting and removing act on a link itself instead
 * of its target. The path comparison works on text alone and touches no disk, so it can judge
 * targets that do not exist.
 */
#include "domain/skills/fsutil.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "base/format.h"
#include "platform/paths/paths.h"

namespace domain::skills {

base::Result<std::string> ReadRegularFile(const std::string& path) {
  // O_NOFOLLOW makes the open fail when the last component is a link. The type is then checked on
  // the descriptor, so the file tested is the file read, even if the path is replaced meanwhile.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return base::Errno("open", path, errno);
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    // Saved first, because close may overwrite errno.
    int e = errno;
    ::close(fd);
    return base::Errno("stat", path, e);
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return base::Errorf("{} is not a regular file", path);
  }
  std::string out;
  out.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return base::Errno("read", path, e);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

base::Error RemoveAll(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);  // removes links themselves, never their targets
  if (ec) return base::Errno("remove", path, ec.value());
  return {};
}

base::Result<std::optional<struct stat>> Lstat(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    // Only ENOENT counts as absent; a path that runs through a plain file gives ENOTDIR, which
    // stays an error.
    if (errno == ENOENT) return std::optional<struct stat>();
    return base::Errno("lstat", path, errno);
  }
  return std::optional<struct stat>(st);
}

base::Result<std::string> Readlink(const std::string& path) {
  std::string buf(256, '\0');
  while (true) {
    ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
    if (n < 0) return base::Errno("readlink", path, errno);
    // readlink cuts long text without saying so, so a full buffer is ambiguous. For 300 bytes the
    // first call returns 256, the buffer doubles to 512, and the second returns 300.
    if (static_cast<size_t>(n) < buf.size()) {
      buf.resize(static_cast<size_t>(n));
      return buf;
    }
    buf.resize(buf.size() * 2);
  }
}

base::Error Symlink(const std::string& target, const std::string& path) {
  if (::symlink(target.c_str(), path.c_str()) != 0) return base::Errno("symlink", target + " " + path, errno);
  return {};
}

std::optional<std::string> RelativeBelow(std::string_view base, std::string_view path) {
  if (!base.starts_with('/') || !path.starts_with('/')) return std::nullopt;
  std::string b = platform::paths::Clean(base);
  std::string p = platform::paths::Clean(path);
  if (p == b) return ".";
  // The slash keeps "/a/bc" from counting as below "/a/b"; for the root itself, adding one would
  // give "//".
  std::string prefix = b == "/" ? b : b + "/";
  if (!p.starts_with(prefix)) return std::nullopt;
  return p.substr(prefix.size());
}

bool IsInsideTree(std::string_view root, std::string_view text) { return RelativeBelow(root, text).has_value(); }

}  // namespace domain::skills
