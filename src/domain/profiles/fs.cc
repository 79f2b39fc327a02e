#include "domain/profiles/fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>
#include <vector>

#include "base/format.h"

namespace domain::profiles::fs {
namespace {

std::string Child(std::string_view parent, std::string_view name) {
  std::string out(parent);
  if (!out.empty() && out.back() != '/') out += '/';
  out += name;
  return out;
}

EntryType TypeOf(mode_t mode) {
  if (S_ISDIR(mode)) return EntryType::kDirectory;
  if (S_ISREG(mode)) return EntryType::kRegular;
  if (S_ISLNK(mode)) return EntryType::kSymlink;
  return EntryType::kOther;
}

// The names of an open folder (the descriptor is duplicated; `fd` stays open).
base::Result<std::vector<std::string>> NamesOf(int fd, const std::string& path) {
  int dup = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (dup < 0) return base::Errno("open", path, errno);
  DIR* d = ::fdopendir(dup);
  if (d == nullptr) {
    int saved = errno;
    ::close(dup);
    return base::Errno("open", path, saved);
  }
  ::rewinddir(d);
  std::vector<std::string> names;
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
    errno = 0;
  }
  int saved = errno;
  ::closedir(d);
  if (saved != 0) return base::Errno("readdirent", path, saved);
  std::sort(names.begin(), names.end());
  return names;
}

// Opens `name` in `parent` as a folder, never through a link.
int OpenDirAt(int parent, std::string_view name) {
  return ::openat(parent, std::string(name).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

base::Error RemoveAllAt(int parent, const std::string& parent_path, std::string_view name) {
  std::string path = Child(parent_path, name);
  std::string cname(name);
  struct stat st {};
  if (::fstatat(parent, cname.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return {};
    return base::Errno("lstat", path, errno);
  }
  if (!S_ISDIR(st.st_mode)) {
    if (::unlinkat(parent, cname.c_str(), 0) != 0 && errno != ENOENT) return base::Errno("unlinkat", path, errno);
    return {};
  }
  int fd = OpenDirAt(parent, name);
  if (fd < 0) {
    if (errno == ENOENT) return {};
    // Swapped for a link or a file since the check: remove that entry itself.
    if (errno == ELOOP || errno == ENOTDIR) return RemoveAllAt(parent, parent_path, name);
    return base::Errno("open", path, errno);
  }
  base::Error first;
  base::Result<std::vector<std::string>> names = NamesOf(fd, path);
  if (!names.ok()) {
    first = names.error();
  } else {
    for (const std::string& n : *names) {
      base::Error err = RemoveAllAt(fd, path, n);
      if (err && !first) first = err;
    }
  }
  ::close(fd);
  if (first) return first;
  if (::unlinkat(parent, cname.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT)
    return base::Errno("unlinkat", path, errno);
  return {};
}

base::Error WalkAt(int parent, const std::string& parent_path, std::string_view name,
                   const std::function<bool(std::string_view)>& accept, TreeStats& stats) {
  std::string path = Child(parent_path, name);
  int fd = OpenDirAt(parent, name);
  if (fd < 0) {
    if (errno == ENOENT || errno == ENOTDIR || errno == ELOOP) return {};
    return base::Errno("open", path, errno);
  }
  base::Result<std::vector<std::string>> names = NamesOf(fd, path);
  base::Error err = names.ok() ? base::Error() : names.error();
  if (names.ok()) {
    for (const std::string& n : *names) {
      struct stat st {};
      if (::fstatat(fd, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) continue;
        err = base::Errno("lstat", Child(path, n), errno);
        break;
      }
      if (S_ISDIR(st.st_mode)) {
        err = WalkAt(fd, path, n, accept, stats);
        if (err) break;
      } else if (S_ISREG(st.st_mode) && (!accept || accept(n))) {
        ++stats.files;
        stats.bytes += st.st_size;
      }
    }
  }
  ::close(fd);
  return err;
}

}  // namespace

base::Result<std::string> ReadRegularFile(const std::string& path, size_t limit) {
  return ReadRegularFileAt(AT_FDCWD, path, path, limit);
}

base::Result<std::string> ReadRegularFileAt(int dirfd, const std::string& name, const std::string& path, size_t limit) {
  // Non-blocking, so that a FIFO in place of the file cannot hold the caller.
  int fd = ::openat(dirfd, name.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return base::Errno("open", path, errno);
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    int saved = errno;
    ::close(fd);
    return base::Errno("stat", path, saved);
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return base::Wrapf(kErrNotRegular, "{} is not a regular file", path);
  }
  if (static_cast<uint64_t>(st.st_size) > limit) {
    ::close(fd);
    return base::Wrapf(kErrTooLarge, "{} is larger than {} bytes", path, limit);
  }
  std::string out(static_cast<size_t>(st.st_size), '\0');
  size_t got = 0;
  while (true) {
    if (got == out.size()) out.resize(got + 512 < limit + 1 ? got + 512 : limit + 1);
    ssize_t n = ::read(fd, out.data() + got, out.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      int saved = errno;
      ::close(fd);
      return base::Errno("read", path, saved);
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
    if (got > limit) {
      ::close(fd);
      return base::Wrapf(kErrTooLarge, "{} is larger than {} bytes", path, limit);
    }
  }
  ::close(fd);
  out.resize(got);
  return out;
}

base::Result<EntryType> Inspect(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return EntryType::kMissing;
    return base::Errno("lstat", path, errno);
  }
  return TypeOf(st.st_mode);
}

base::Result<std::vector<std::string>> ListNames(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return base::Errno("open", dir, errno);
  base::Result<std::vector<std::string>> names = NamesOf(fd, dir);
  ::close(fd);
  return names;
}

base::Result<Dir> Dir::Open(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return base::Errno("open", path, errno);
  Dir d;
  d.fd_ = fd;
  d.path_ = path;
  return d;
}

base::Result<Dir> Dir::OpenFollowing(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return base::Errno("open", path, errno);
  Dir d;
  d.fd_ = fd;
  d.path_ = path;
  return d;
}

Dir& Dir::operator=(Dir&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
  }
  return *this;
}

Dir::~Dir() {
  if (fd_ >= 0) ::close(fd_);
}

base::Result<std::vector<DirEntry>> ListEntries(const Dir& dir) {
  int dup = ::fcntl(dir.fd(), F_DUPFD_CLOEXEC, 0);
  if (dup < 0) return base::Errno("open", dir.path(), errno);
  DIR* d = ::fdopendir(dup);
  if (d == nullptr) {
    int saved = errno;
    ::close(dup);
    return base::Errno("open", dir.path(), saved);
  }
  ::rewinddir(d);
  std::vector<DirEntry> out;
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n == "." || n == "..") {
      errno = 0;
      continue;
    }
    DirEntry entry{std::string(n), EntryType::kOther};
    switch (e->d_type) {
      case DT_DIR:
        entry.type = EntryType::kDirectory;
        break;
      case DT_REG:
        entry.type = EntryType::kRegular;
        break;
      case DT_LNK:
        entry.type = EntryType::kSymlink;
        break;
      case DT_UNKNOWN: {
        // Some file systems do not fill the type in.
        struct stat st {};
        if (::fstatat(dir.fd(), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
          entry.type = TypeOf(st.st_mode);
        } else if (errno == ENOENT) {
          errno = 0;
          continue;
        } else {
          int saved = errno;
          ::closedir(d);
          return base::Errno("lstat", Child(dir.path(), n), saved);
        }
        break;
      }
      default:
        break;
    }
    out.push_back(std::move(entry));
    errno = 0;
  }
  int saved = errno;
  ::closedir(d);
  if (saved != 0) return base::Errno("readdirent", dir.path(), saved);
  std::sort(out.begin(), out.end(), [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return out;
}

base::Error RemoveAll(const Dir& dir, std::string_view name) { return RemoveAllAt(dir.fd(), dir.path(), name); }

base::Result<int64_t> CountDirectories(const Dir& dir, std::string_view name) {
  std::string path = Child(dir.path(), name);
  int fd = OpenDirAt(dir.fd(), name);
  if (fd < 0) {
    if (errno == ENOENT || errno == ENOTDIR || errno == ELOOP) return int64_t{0};
    return base::Errno("open", path, errno);
  }
  base::Result<std::vector<std::string>> names = NamesOf(fd, path);
  int64_t count = 0;
  base::Error err = names.ok() ? base::Error() : names.error();
  if (names.ok()) {
    for (const std::string& n : *names) {
      if (n.starts_with(".")) continue;
      struct stat st {};
      if (::fstatat(fd, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) continue;
        err = base::Errno("lstat", Child(path, n), errno);
        break;
      }
      if (S_ISDIR(st.st_mode)) ++count;
    }
  }
  ::close(fd);
  if (err) return err;
  return count;
}

base::Result<TreeStats> TreeFileStats(const Dir& dir, std::string_view name,
                                      const std::function<bool(std::string_view)>& accept) {
  TreeStats stats;
  TRY(WalkAt(dir.fd(), dir.path(), name, accept, stats));
  return stats;
}

}  // namespace domain::profiles::fs
