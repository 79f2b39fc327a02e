#include "platform/filestore/filestore.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "base/format.h"
#include "base/no_destructor.h"
#include "base/sync.h"

namespace platform::filestore {
namespace {

// The one lock of all appends in the process, whatever the file.
base::Mutex& AppendMutex() {
  static base::NoDestructor<base::Mutex> mu;
  return *mu;
}

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // Closes now and reports the failure.
  base::Error Close(const std::string& path) {
    int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) return base::Errno("close", path, errno);
    return {};
  }

 private:
  int fd_;
};

std::string ParentOf(const std::string& path) {
  size_t end = path.size();
  while (end > 1 && path[end - 1] == '/') --end;
  size_t slash = path.rfind('/', end - 1);
  if (slash == std::string::npos) return ".";
  while (slash > 0 && path[slash - 1] == '/') --slash;
  return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

base::Result<std::string> ReadJSONLLine(bufio::Reader& reader, int64_t limit) {
  std::string line;
  bool oversized = false;
  bool read_any = false;
  for (;;) {
    std::string_view piece = TRY(reader.Peek());
    if (piece.empty()) {
      if (!read_any) return base::kErrEOF;
      break;
    }
    read_any = true;
    const void* nl = std::memchr(piece.data(), '\n', piece.size());
    size_t take = nl == nullptr ? piece.size() : static_cast<const char*>(nl) - piece.data() + 1;
    if (!oversized) {
      if (static_cast<int64_t>(line.size() + take) <= limit) {
        line.append(piece.substr(0, take));
      } else {
        // Keep reading to the end of the line so the next call starts at the next one.
        oversized = true;
        std::string().swap(line);
      }
    }
    reader.Consume(take);
    if (nl != nullptr) break;
  }
  if (oversized) return kErrRecordTooLarge;
  return line;
}

base::Error MkdirAll(const std::string& path, mode_t mode) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return base::Errno("mkdir", path, ENOTDIR);
  }
  std::string parent = ParentOf(path);
  if (parent != path && parent != "." && parent != "/") TRY(MkdirAll(parent, mode));
  if (::mkdir(path.c_str(), mode) != 0) {
    int err = errno;
    // Someone else may have made it meanwhile.
    if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return base::Errno("mkdir", path, err);
  }
  return {};
}

base::Result<std::string> ReadWholeFile(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return base::Errno("open", path, errno);
  std::string out;
  struct stat st {};
  if (::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    out.reserve(static_cast<size_t>(st.st_size));
  }
  char buf[16384];
  while (true) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Errno("read", path, errno);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

base::Result<std::vector<DirEntry>> ReadDir(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return base::Errno("open", dir, errno);
  std::vector<DirEntry> entries;
  base::Error err;
  for (;;) {
    errno = 0;
    dirent* e = ::readdir(d);
    if (e == nullptr) {
      if (errno != 0) err = base::Errno("readdirent", dir, errno);
      break;
    }
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    bool is_dir = e->d_type == DT_DIR;
    if (e->d_type == DT_UNKNOWN) {
      struct stat st;
      if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) is_dir = S_ISDIR(st.st_mode);
    }
    entries.push_back(DirEntry{std::string(name), is_dir});
  }
  ::closedir(d);
  if (err) return err;
  std::sort(entries.begin(), entries.end(), [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return entries;
}

namespace internal {

base::Error CheckNoTrailingData(base::json::Decoder& decoder) {
  base::Result<base::json::Value> next = decoder.Next();
  if (!next.ok() && base::Is(next.error(), base::kErrEOF)) return {};
  // The second error is only described, not kept as a cause: a record followed by a cut
  // value must not pass for a cut record.
  return base::Errorf("file contains data after JSON record: {}", next.error());
}

base::Error AppendLine(const std::string& path, std::string_view line, mode_t mode) {
  TRY(MkdirAll(ParentOf(path), 0755));
  base::MutexLock lock(AppendMutex());
  Fd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, mode));
  if (fd.get() < 0) return base::Errno("open", path, errno);
  base::Error write_err;
  std::string_view rest = line;
  while (!rest.empty()) {
    ssize_t n = ::write(fd.get(), rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      write_err = base::Errno("write", path, errno);
      break;
    }
    if (n == 0) {
      write_err = base::kErrShortWrite;
      break;
    }
    rest.remove_prefix(static_cast<size_t>(n));
  }
  base::Error close_err = fd.Close(path);
  return base::Join(std::move(write_err), std::move(close_err));
}

base::Error ScanLines(const std::string& path, int64_t limit,
                      const std::function<base::Error(std::string_view)>& line_fn) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    if (errno == ENOENT) return {};
    return base::Errno("open", path, errno);
  }
  bufio::FdSource source(fd.get(), path);
  bufio::Reader reader(source, 4096);
  while (true) {
    base::Result<std::string> line = ReadJSONLLine(reader, limit);
    if (!line.ok()) {
      if (base::Is(line.error(), base::kErrEOF)) return {};
      if (base::Is(line.error(), kErrRecordTooLarge)) continue;
      return line.error();
    }
    TRY(line_fn(*line));
  }
}

}  // namespace internal
}  // namespace platform::filestore
