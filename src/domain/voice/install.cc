/*
 * Downloads a model archive, verifies it, unpacks it and moves the result into the models folder.
 * InstallModel does the work in a staging folder below the models folder and renames the unpacked
 * model into place as its last step, so a failure before then publishes nothing. Size and digest
 * are taken while the bytes are written, and both must match before the archive is opened. While
 * unpacking, each entry name is cleaned and checked, then opened folder by folder without
 * following links.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "base/format.h"
#include "domain/voice/internal.h"
#include "domain/voice/owner.h"
#include "platform/digest/digest.h"
#include "platform/webapp/updater/archive.h"

namespace domain::voice {

namespace fs = std::filesystem;

namespace {

// Owns one file descriptor and closes it when destroyed; -1 means none. It can be moved but not
// copied, so no two objects close the same number.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  // The swap leaves the old descriptor in the source, whose destructor closes it. In OpenParent,
  // cur = Fd(next) thus closes the previous folder at once.
  Fd& operator=(Fd&& o) noexcept {
    std::swap(fd_, o.fd_);
    return *this;
  }
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // The close's own error, once.
  base::Error Close() {
    int fd = fd_;
    // Forgotten before the close, so that the destructor does not close the number again after it
    // may have been reused.
    fd_ = -1;
    if (fd >= 0 && ::close(fd) != 0) return base::Errno("close", errno);
    return {};
  }

 private:
  int fd_;
};

// Continues after short writes and interrupted calls. On failure, accepted still tells how many
// bytes reached the file, which the caller needs for its digest and count.
base::Error WriteAll(int fd, std::string_view data, int64_t* accepted) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Errno("write", errno);
    }
    *accepted += n;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// A path that does not exist counts as removed, so this also serves before a first installation.
base::Error RemoveAll(const std::string& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
  if (ec) return base::Errorf("remove {}: {}", path, ec.message());
  return {};
}

// An existing folder is no error. The chmod sets the last folder's mode whatever the umask is, and
// its result is ignored.
base::Error MkdirAll(const std::string& path) {
  std::error_code ec;
  fs::create_directories(path, ec);
  if (ec) return base::Errorf("mkdir {}: {}", path, ec.message());
  ::chmod(path.c_str(), 0755);
  return {};
}

// Go's path.Clean for slash-separated names.
std::string CleanPath(std::string_view name) {
  bool rooted = !name.empty() && name.front() == '/';
  // Kept parts act as a stack: ".." removes the one before it. "a/./b//../c" becomes "a/c", "../x"
  // keeps its "..", "/../x" becomes "/x" and an empty name becomes ".".
  std::vector<std::string_view> out;
  size_t start = 0;
  while (start <= name.size()) {
    size_t slash = name.find('/', start);
    if (slash == std::string_view::npos) slash = name.size();
    std::string_view part = name.substr(start, slash - start);
    start = slash + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!out.empty() && out.back() != "..") {
        out.pop_back();
      } else if (!rooted) {
        out.push_back(part);
      }
      continue;
    }
    out.push_back(part);
  }
  std::string joined = rooted ? "/" : "";
  for (size_t i = 0; i < out.size(); ++i) {
    if (i > 0) joined += '/';
    joined += out[i];
  }
  if (joined.empty()) return ".";
  return joined;
}

// The folder below `root` that holds the last part of `rel`, made as needed; nothing on the
// way is followed when it is a link.
base::Result<Fd> OpenParent(int root, const std::vector<std::string>& parts) {
  // Works on a duplicate because cur closes what it holds, while root stays with the caller.
  Fd cur(::dup(root));
  if (cur.get() < 0) return base::Errno("dup", errno);
  // Stops before the last part, which the caller creates itself.
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    const char* p = parts[i].c_str();
    // EEXIST says only that the name is taken. The openat that follows fails if it is a link or
    // not a folder.
    if (::mkdirat(cur.get(), p, 0755) != 0 && errno != EEXIST) return base::Errno("mkdir", parts[i], errno);
    int next = ::openat(cur.get(), p, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) return base::Errno("open", parts[i], errno);
    cur = Fd(next);
  }
  return cur;
}

// Expects a cleaned path, so no part is empty: "a/b" gives "a" and "b".
std::vector<std::string> Parts(const std::string& clean) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= clean.size()) {
    size_t slash = clean.find('/', start);
    if (slash == std::string::npos) slash = clean.size();
    parts.push_back(clean.substr(start, slash - start));
    start = slash + 1;
  }
  return parts;
}

}  // namespace

namespace internal {

// Returns the cleaned name if it is the model's folder or lies below it. With the folder "model",
// "./model/f" becomes "model/f", while "model/../../x" cleans to "../x" and is refused.
base::Result<std::string> SafeArchivePath(std::string_view name, std::string_view model_dir_name) {
  if (name.find('\\') != std::string_view::npos) {
    return base::Errorf("Voice model archive contains unsafe path {}", base::Quote(name));
  }
  std::string clean = CleanPath(name);
  if (clean == "." || clean == ".." || clean.starts_with("/") || clean.starts_with("../")) {
    return base::Errorf("Voice model archive contains unsafe path {}", base::Quote(name));
  }
  // The slash is compared too, since a bare prefix test would let "model-old/f" pass for the
  // folder "model".
  if (clean == model_dir_name || (clean.size() > model_dir_name.size() && clean.starts_with(model_dir_name) &&
                                  clean[model_dir_name.size()] == '/')) {
    return clean;
  }
  return base::Errorf("Voice model archive contains unexpected path {}", base::Quote(name));
}

// Stops at the first entry it refuses and leaves what was already written in dest; InstallModel
// removes that with its staging folder.
base::Error ExtractModelArchive(const base::Context& ctx, const std::string& archive, const std::string& dest,
                                const ModelDefinition& model) {
  namespace updater = platform::webapp::updater;
  auto reader = updater::TarReader::Open(archive, updater::ArchiveKind::kTarBzip2);
  if (!reader.ok()) return base::Wrap(reader.error(), "open Voice model archive");
  Fd root(::open(dest.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (root.get() < 0) return base::Wrap(base::Errno("open", dest, errno), "open Voice model archive");
  // The installed size is an estimate, so twice that is allowed: 1323302912 bytes for an estimate
  // of 661651456.
  const int64_t limit = 2 * model.estimated_installed_bytes;
  int64_t sum = 0;
  std::vector<char> buf(1 << 16);
  for (;;) {
    if (base::Error err = ctx.Err()) return err;
    auto next = (*reader)->Next();
    if (!next.ok()) return base::Wrap(next.error(), "read Voice model archive");
    if (!*next) return {};
    const updater::TarEntry& e = **next;
    std::string clean = TRY(SafeArchivePath(e.name, model.directory));
    std::vector<std::string> parts = Parts(clean);
    if (e.type == '0' || e.type == '\0') {
      // Comparing with the remaining room avoids the overflow that adding a huge entry size to sum
      // could cause. Since sum never exceeds limit, the difference is never negative.
      if (e.size < 0 || e.size > limit - sum)
        return base::Error::New("Voice model archive exceeds its safe extracted size");
      sum += e.size;
      auto parent = OpenParent(root.get(), parts);
      if (!parent.ok()) return base::Wrap(parent.error(), "create Voice model parent directory");
      // O_EXCL makes a second entry of the same name fail instead of overwriting the first. The
      // mode is fixed here and not taken from the archive.
      Fd out(::openat(parent->get(), parts.back().c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
      if (out.get() < 0) return base::Wrap(base::Errno("open", dest + "/" + clean, errno), "create Voice model file");
      ::fchmod(out.get(), 0644);
      for (;;) {
        if (base::Error err = ctx.Err()) return base::Wrap(err, "extract Voice model file");
        auto n = (*reader)->Read(buf.data(), buf.size());
        if (!n.ok()) return base::Wrap(n.error(), "extract Voice model file");
        if (*n == 0) break;
        int64_t accepted = 0;
        if (base::Error err = WriteAll(out.get(), std::string_view(buf.data(), *n), &accepted)) {
          return base::Wrap(err, "extract Voice model file");
        }
      }
      // Closed explicitly because a write error may surface only at the close, and the destructor
      // would drop it.
      if (base::Error err = out.Close()) return base::Wrap(err, "close Voice model file");
    } else if (e.type == '5') {
      parts.push_back("");  // the folder itself is the last part made
      auto made = OpenParent(root.get(), parts);
      if (!made.ok()) return base::Wrap(made.error(), "create Voice model directory");
    } else {
      // Links and devices end up here, so unpacking creates nothing but files and folders.
      return base::Errorf("Voice model archive contains unsupported entry {}", base::Quote(e.name));
    }
  }
}

// Reports the first file that is absent, empty or not a regular file. The contents are not
// examined.
base::Error ValidateModelFiles(const std::string& dir, const std::string& model_id) {
  for (std::string_view file : kRequiredModelFiles) {
    std::string path = dir + "/" + std::string(file);
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
      base::Error cause = base::Errno("stat", path, errno);
      return base::Wrapf(cause, "Voice model {} is missing {}: {}", model_id, file, cause);
    }
    if (!S_ISREG(st.st_mode) || st.st_size == 0) {
      return base::Errorf("Voice model {} has an invalid {}", model_id, file);
    }
  }
  return {};
}

}  // namespace internal

base::Error Owner::InstallModel(const base::Context& ctx, const std::string& models_dir, const ModelDefinition& model) {
  if (fetcher_ == nullptr) return base::Error::New("Voice model downloader is unavailable");
  if (base::Error err = MkdirAll(models_dir)) return base::Wrap(err, "create Voice models directory");
  const std::string downloads = models_dir + "/.downloads";
  // Clears what an interrupted run left behind. It would also delete the staging of an
  // installation still running in the same models folder, so only one may run there at a time.
  if (base::Error err = RemoveAll(downloads)) return base::Wrap(err, "clean incomplete Voice downloads");
  if (::mkdir(downloads.c_str(), 0755) != 0) {
    return base::Wrap(base::Errno("mkdir", downloads, errno), "create Voice download directory");
  }
  std::string staging = downloads + "/" + model.id + "-XXXXXX";
  // Replaces the X characters in place, so staging holds the real path only after this call; the
  // clean-up object below must copy it afterwards.
  if (::mkdtemp(staging.data()) == nullptr) {
    return base::Wrap(base::Errno("mkdtemp", staging, errno), "create Voice download staging");
  }
  // Removes the staging folder on every return from here on. The archive's Fd is declared later
  // and therefore closed first.
  struct RemoveStaging {
    std::string path;
    ~RemoveStaging() { (void)RemoveAll(path); }
  } remove_staging{staging};

  const std::string archive = staging + "/model.tar.bz2";
  Fd file(::open(archive.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (file.get() < 0) return base::Wrap(base::Errno("open", archive, errno), "create Voice model archive");
  platform::digest::Sha256Stream hash;
  int64_t written = 0;
  int64_t percent = 0;
  auto writer = [&](std::string_view piece) -> base::Error {
    int64_t accepted = 0;
    base::Error err = WriteAll(file.get(), piece, &accepted);
    // Hashes only the bytes the file took, so digest and count describe the file even when a write
    // fails partway.
    hash.Update(piece.substr(0, static_cast<size_t>(accepted)));
    written += accepted;
    // Whole percent, to report only when it changes. With 482468385 bytes in total, 4824683
    // written is still 0 and 4824684 is 1.
    int64_t now = model.archive_bytes > 0 ? written * 100 / model.archive_bytes : 0;
    if (now != percent) {
      percent = now;
      ReportInstall(model.id, "downloading", written);
    }
    return err;
  };
  ReportInstall(model.id, "downloading", 0);
  base::Error fetch_err = fetcher_->Fetch(ctx, model.archive_url, writer);
  // Closed before either error is looked at; a failed fetch is reported ahead of a failed close.
  base::Error close_err = file.Close();
  if (fetch_err) return base::Wrap(fetch_err, "download Voice model");
  if (close_err) return base::Wrap(close_err, "close Voice model archive");
  // Catches a short or overlong download with a message that names both sizes, before the digest
  // is compared.
  if (written != model.archive_bytes) {
    return base::Errorf("verify Voice model archive size: got {} bytes, want {}", written, model.archive_bytes);
  }
  ReportInstall(model.id, "verifying", written);
  std::string digest = hash.Hex();
  if (digest != model.archive_sha256) return base::Errorf("verify Voice model archive checksum: got {}", digest);
  const std::string extracted = staging + "/extracted";
  if (::mkdir(extracted.c_str(), 0755) != 0) {
    return base::Wrap(base::Errno("mkdir", extracted, errno), "create Voice model extraction directory");
  }
  ReportInstall(model.id, "installing", written);
  TRY(internal::ExtractModelArchive(ctx, archive, extracted, model));
  // The archive goes before the model is published: a crash between the publish and the
  // staging clean-up then leaves only empty folders behind, not the whole archive, which no
  // later installation of this model would come to remove.
  (void)::unlink(archive.c_str());
  const std::string unpacked = extracted + "/" + model.directory;
  // Checked before the old folder is touched, so an incomplete archive does not cost the user an
  // existing one.
  if (base::Error err = internal::ValidateModelFiles(unpacked, model.id)) {
    return base::Wrap(err, "validate downloaded Voice model");
  }
  const std::string target = models_dir + "/" + model.directory;
  // A rename cannot replace a folder that has files in it, so the old one has to go first.
  if (base::Error err = RemoveAll(target)) return base::Wrap(err, "replace incomplete Voice model");
  // The model appears in one step, so a reader finds either no folder or the complete one. Staging
  // below models_dir keeps both paths on one file system, which rename requires.
  if (::rename(unpacked.c_str(), target.c_str()) != 0) {
    return base::Wrap(base::Errno("rename", unpacked, errno), "publish Voice model");
  }
  return {};
}

}  // namespace domain::voice
