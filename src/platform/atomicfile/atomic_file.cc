#include "platform/atomicfile/atomic_file.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <random>
#include <string>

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

// Removes the temporary name and closes the descriptor on every way out.
class TempFile {
 public:
  TempFile() = default;
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!path_.empty()) ::unlink(path_.c_str());
  }

  base::Error Create(const std::string& dir, const std::string& name) {
    std::string prefix = (dir == "/" ? "/" : dir + "/") + "." + name + ".tmp-";
    for (int attempt = 0; attempt < 10000; ++attempt) {
      std::string candidate = prefix + std::to_string(RandomNumber());
      int fd = ::open(candidate.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      if (fd >= 0) {
        fd_ = fd;
        path_ = std::move(candidate);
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

}  // namespace platform::atomicfile
