#include "platform/atomicfile/atomic_file.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <random>
#include <set>
#include <string>
#include <utility>

#include "base/format.h"
#include "base/no_destructor.h"
#include "base/sync.h"

namespace platform::atomicfile {
namespace {

// The folder and file name of `path`, taken lexically ("x" lies in ".").
void SplitPath(std::string_view path, std::string& dir, std::string& name) {
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) {
    dir = ".";
    name = std::string(path);
    return;
  }
  dir = slash == 0 ? "/" : std::string(path.substr(0, slash));
  name = std::string(path.substr(slash + 1));
}

uint32_t RandomNumber() {
  thread_local std::mt19937 gen{std::random_device{}()};
  return static_cast<uint32_t>(gen());
}

// The temporary files this process is writing now, by device and inode, so that a sweep of
// their folder never takes one (whatever spelling of the folder it was given). A file is
// created and entered under the lock, and the sweep checks and removes under it, so no sweep
// sees a file of ours between its creation and its entry.
class InProgress {
 public:
  static InProgress& Get() {
    static base::NoDestructor<InProgress> set;  // writes may run during static destruction
    return *set;
  }
  // Held across a creation and its entry, and across a sweep's check and removal.
  base::Mutex mu;
  void AddLocked(dev_t dev, ino_t ino) REQUIRES(mu) { files_.insert({dev, ino}); }
  bool HasLocked(dev_t dev, ino_t ino) const REQUIRES(mu) { return files_.count({dev, ino}) > 0; }
  void Remove(dev_t dev, ino_t ino) EXCLUDES(mu) {
    base::MutexLock l(mu);
    files_.erase({dev, ino});
  }

 private:
  std::set<std::pair<dev_t, ino_t>> files_ GUARDED_BY(mu);
};

// Removes the temporary name and closes the descriptor on every way out.
class TempFile {
 public:
  TempFile() = default;
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!path_.empty()) ::unlink(path_.c_str());
    if (registered_) InProgress::Get().Remove(dev_, ino_);
  }

  base::Error Create(const std::string& dir, const std::string& name) {
    std::string prefix = (dir == "/" ? "/" : dir + "/") + "." + name + ".tmp-";
    for (int attempt = 0; attempt < 10000; ++attempt) {
      std::string candidate = prefix + std::to_string(RandomNumber());
      InProgress& in_progress = InProgress::Get();
      base::MutexLock lock(in_progress.mu);
      int fd = ::open(candidate.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      if (fd >= 0) {
        fd_ = fd;
        path_ = std::move(candidate);
        struct stat st;
        if (::fstat(fd, &st) == 0) {
          dev_ = st.st_dev;
          ino_ = st.st_ino;
          registered_ = true;
          in_progress.AddLocked(dev_, ino_);
        }
        return {};
      }
      if (errno != EEXIST) return base::Errno("open", prefix + "*", errno);
    }
    return base::Errno("open", prefix + "*", EEXIST);
  }

  int fd() const { return fd_; }
  const std::string& path() const { return path_; }

  base::Error Close() {
    int fd = fd_;
    fd_ = -1;
    // Linux closes the descriptor even when close reports an error, so never retry it.
    if (::close(fd) != 0) return base::Errno("close", path_, errno);
    return {};
  }
  // After the rename the temporary name no longer exists.
  void Forget() { path_.clear(); }

 private:
  int fd_ = -1;
  std::string path_;
  bool registered_ = false;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
};

base::Error WriteAll(int fd, const std::string& path, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Errno("write", path, errno);
    }
    if (n == 0) return base::kErrShortWrite;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

}  // namespace

base::Error Write(std::string_view path, std::string_view data, mode_t mode) {
  std::string dir, name;
  SplitPath(path, dir, name);
  TempFile tmp;
  if (base::Error err = tmp.Create(dir, name)) return base::Wrap(err, "atomicfile: create temporary file");
  if (::fchmod(tmp.fd(), mode) != 0) {
    return base::Wrap(base::Errno("chmod", tmp.path(), errno), "atomicfile: set temporary file mode");
  }
  if (base::Error err = WriteAll(tmp.fd(), tmp.path(), data)) {
    return base::Wrap(err, "atomicfile: write temporary file");
  }
  if (::fsync(tmp.fd()) != 0) {
    return base::Wrap(base::Errno("sync", tmp.path(), errno), "atomicfile: sync temporary file");
  }
  if (base::Error err = tmp.Close()) return base::Wrap(err, "atomicfile: close temporary file");
  std::string target(path);
  if (::rename(tmp.path().c_str(), target.c_str()) != 0) {
    return base::Wrap(base::Errno("rename", tmp.path() + " " + target, errno), "atomicfile: replace target");
  }
  tmp.Forget();
  return {};
}

bool IsTemporaryName(std::string_view name) {
  constexpr std::string_view kMark = ".tmp-";
  if (name.size() < 2 || name[0] != '.') return false;
  size_t mark = name.rfind(kMark);
  if (mark == std::string_view::npos || mark < 2) return false;  // the target's name is not empty
  std::string_view digits = name.substr(mark + kMark.size());
  if (digits.empty()) return false;
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

base::Result<int> SweepStale(std::string_view dir_in, base::Duration min_age) {
  std::string dir(dir_in);
  auto fail = [&](base::Error err) { return base::Wrapf(err, "atomicfile: sweep {}: {}", dir, err); };
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) {
    if (errno == ENOENT) return 0;
    return fail(base::Errno("open", dir, errno));
  }
  DIR* d = ::fdopendir(dfd);
  if (d == nullptr) {
    int e = errno;
    ::close(dfd);
    return fail(base::Errno("open", dir, e));
  }
  const auto cutoff = std::chrono::system_clock::now() - min_age;
  int removed = 0;
  for (;;) {
    errno = 0;
    dirent* e = ::readdir(d);
    if (e == nullptr) {
      if (errno != 0) {
        int err = errno;
        ::closedir(d);
        return fail(base::Errno("readdir", dir, err));
      }
      break;
    }
    if (!IsTemporaryName(e->d_name)) continue;
    struct stat st;
    if (::fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    auto mtime = std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
        std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    if (mtime > cutoff) continue;
    InProgress& in_progress = InProgress::Get();
    base::MutexLock lock(in_progress.mu);
    if (in_progress.HasLocked(st.st_dev, st.st_ino)) continue;
    if (::unlinkat(dfd, e->d_name, 0) == 0) ++removed;
  }
  ::closedir(d);
  return removed;
}

}  // namespace platform::atomicfile
