/*
 * Works on files beneath one directory, held as an open descriptor, by walking each name from it
 * one component at a time and refusing links on the way. Most Root methods check the name, let
 * OpenParentImpl walk to the parent folder, and then act on the last component relative to that
 * descriptor. Opens and reads follow one pattern: look up, act, look again, and fail if the entry
 * is no longer the same. Descriptors belong to small owning types in which -1 means closed, and
 * close errors are joined to the main error.
 */
#include "platform/rootedfs/rootedfs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/format.h"
#include "base/utf8.h"
#include "platform/rootedfs/seam.h"

namespace platform::rootedfs {

namespace seam {
namespace {
Hook& CurrentHook() {
  static Hook hook;
  return hook;
}
}  // namespace
void SetHook(Hook hook) { CurrentHook() = std::move(hook); }
void Fire(Point point, std::string_view name) {
  // Without a hook this does nothing; with one, the caller's next step waits until the hook
  // returns, which lets the hook change the tree at that exact point.
  if (CurrentHook()) CurrentHook()(point, name);
}
}  // namespace seam

namespace {

FileMode ModeOf(const struct stat& st) {
  FileMode m;
  // 07777 keeps the set-id and sticky bits along with the nine permission bits, so a chmod between
  // two looks also counts as a change of identity.
  m.perm = st.st_mode & 07777;
  switch (st.st_mode & S_IFMT) {
    case S_IFREG:
      m.type = FileType::kRegular;
      break;
    case S_IFDIR:
      m.type = FileType::kDirectory;
      break;
    case S_IFLNK:
      m.type = FileType::kSymlink;
      break;
    case S_IFBLK:
      m.type = FileType::kDevice;
      break;
    case S_IFCHR:
      m.type = FileType::kCharDevice;
      break;
    case S_IFIFO:
      m.type = FileType::kNamedPipe;
      break;
    case S_IFSOCK:
      m.type = FileType::kSocket;
      break;
    default:
      m.type = FileType::kIrregular;
      break;
  }
  return m;
}

// The time is folded into one number of nanoseconds: 2 s and 5 ns become 2000000005.
FileInfo InfoOf(const struct stat& st) {
  return FileInfo{
      .mode = ModeOf(st),
      .device = static_cast<uint64_t>(st.st_dev),
      .inode = static_cast<uint64_t>(st.st_ino),
      .size = static_cast<int64_t>(st.st_size),
      .mtime_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec,
  };
}

// Same device, inode and whole mode.
bool SameIdentity(const FileInfo& a, const FileInfo& b) {
  return a.device == b.device && a.inode == b.inode && a.mode == b.mode;
}

// Same identity, size and modification time.
bool SameEntry(const FileInfo& a, const FileInfo& b) {
  // Size and time reveal a rewrite that keeps the inode.
  return SameIdentity(a, b) && a.size == b.size && a.mtime_ns == b.mtime_ns;
}

// A link is reported as itself, not as its target. `component` is resolved against `dir`, while
// `name` is used only in the error text.
base::Result<FileInfo> Lookup(int dir, const std::string& component, std::string_view name) {
  struct stat st;
  if (::fstatat(dir, component.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return base::Errno("lstat", std::string(name), errno);
  }
  return InfoOf(st);
}

base::Result<FileInfo> StatFd(int fd, std::string_view name) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return base::Errno("stat", std::string(name), errno);
  return InfoOf(st);
}

// Closes a descriptor; -1 is nothing to close.
base::Error CloseFd(int fd) {
  if (fd < 0) return {};
  // On Linux the descriptor is gone even when close reports EINTR, so that counts as closed; a
  // second try could hit a descriptor opened meanwhile elsewhere.
  if (::close(fd) != 0 && errno != EINTR) return base::Errno("close", errno);
  return {};
}

// Lets callers pass empty errors next to real ones; several callers return the result directly, so
// a list of empty errors has to join to success.
base::Error JoinAll(std::initializer_list<base::Error> errors) { return base::Join(std::vector<base::Error>(errors)); }

// A directory handle that closes itself unless released.
class Handle {
 public:
  explicit Handle(int fd = -1) : fd_(fd) {}
  Handle(Handle&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  Handle& operator=(Handle&& o) noexcept {
    // The swap hands the old descriptor to `o`, whose destructor closes it.
    std::swap(fd_, o.fd_);
    return *this;
  }
  ~Handle() { (void)CloseFd(fd_); }
  int get() const { return fd_; }
  base::Error Close() {
    // Cleared before the close, so the destructor or a second Close finds -1 and does nothing.
    int fd = fd_;
    fd_ = -1;
    return CloseFd(fd);
  }

 private:
  int fd_;
};

// "a/b/c" gives a, b and c. An empty name would give one empty part, but ValidName has refused
// that before.
std::vector<std::string> Split(std::string_view name) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    size_t slash = name.find('/', start);
    parts.emplace_back(name.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return parts;
}

// O_PATH needs no read permission on the folder and still serves as a base for openat and its kin.
// With O_NOFOLLOW it opens a link itself instead of failing, which is why each opened component is
// checked again.
constexpr int kDirFlags = O_PATH | O_NOFOLLOW | O_CLOEXEC;

enum class Create { kNo, kYes };

// Walks from the Root to the directory `name`, one component at a time.
base::Result<Handle> OpenDirectoryPath(int root, std::string_view name, Create create, uint32_t perm) {
  // A closed Root has -1 and is refused here, as is a malformed name.
  if (root < 0 || !ValidName(name)) {
    return base::Errorf("rootedfs: invalid directory path {}", base::Quote(name));
  }
  // A descriptor of its own for the starting folder, so that closing it during the walk leaves the
  // Root's open.
  int anchor = ::openat(root, ".", kDirFlags | O_DIRECTORY);
  if (anchor < 0) {
    base::Error cause = base::Errno("open", ".", errno);
    return base::Wrapf(cause, "rootedfs: anchor directory: {}", cause);
  }
  Handle current(anchor);
  if (name == ".") return current;

  std::string walked;
  // For "a/b" the turns look up a, then b, each from the descriptor of the folder before it, so
  // renaming a parent afterwards cannot redirect the walk. `walked` grows to "a" and "a/b" and
  // serves only messages and the hook.
  for (const std::string& part : Split(name)) {
    if (!walked.empty()) walked += '/';
    walked += part;
    base::Result<FileInfo> entry = Lookup(current.get(), part, walked);
    if (!entry.ok() && create == Create::kYes && base::Is(entry.error(), base::kErrNotExist)) {
      // EEXIST means someone else created the entry since the lookup; the second lookup decides
      // whether it is a folder.
      if (::mkdirat(current.get(), part.c_str(), perm) != 0 && errno != EEXIST) {
        base::Error cause = base::Errno("mkdir", walked, errno);
        return JoinAll(
            {base::Wrapf(cause, "rootedfs: create directory {}: {}", base::Quote(name), cause), current.Close()});
      }
      entry = Lookup(current.get(), part, walked);
    }
    // Links end here as well, since the lookup does not follow them.
    if (!entry.ok() || !entry->mode.IsDir()) {
      return JoinAll(
          {base::Errorf("rootedfs: inspect directory {}", base::Quote(name)), entry.error(), current.Close()});
    }
    seam::Fire(seam::Point::kBeforeOpen, walked);
    int fd = ::openat(current.get(), part.c_str(), kDirFlags);
    if (fd < 0) {
      base::Error cause = base::Errno("open", walked, errno);
      return JoinAll(
          {base::Wrapf(cause, "rootedfs: open directory {}: {}", base::Quote(name), cause), current.Close()});
    }
    Handle next(fd);
    // The O_PATH handle of a link that took the folder's place is no directory, so looking up
    // "." through it fails; another folder in its place has another identity.
    base::Result<FileInfo> opened = Lookup(next.get(), ".", walked);
    // Closed before the verdict so that its error can take part; `next` alone carries the walk on.
    base::Error close_current = current.Close();
    if (!opened.ok() || !SameIdentity(*opened, *entry) || close_current) {
      return JoinAll({base::Errorf("rootedfs: directory {} changed while opening", base::Quote(name)), opened.error(),
                      close_current, next.Close()});
    }
    current = std::move(next);
  }
  return current;
}

struct Parent {
  Handle dir;
  std::string last;
};

// "a/b/c" gives the handle of a/b and the last part c; a plain "c" gives a handle of the Root's
// own folder. "." is refused because it has no parent beneath the Root. With Create::kYes missing
// parents are created with 0755.
base::Result<Parent> OpenParentImpl(int root, std::string_view name, Create create) {
  if (!ValidName(name) || name == ".") {
    return base::Errorf("rootedfs: invalid relative path {}", base::Quote(name));
  }
  size_t slash = name.rfind('/');
  std::string_view parent = slash == std::string_view::npos ? std::string_view(".") : name.substr(0, slash);
  std::string last(slash == std::string_view::npos ? name : name.substr(slash + 1));
  Handle dir = TRY(OpenDirectoryPath(root, parent, create, 0755));
  return Parent{std::move(dir), std::move(last)};
}

}  // namespace

// Accepts "." alone or a relative path of non-empty parts: "a/b" passes, while "/a", "a/", "a//b",
// "a/../b" and "a/./b" fail. The walk relies on this, since a ".." part would lead out of the
// Root.
bool ValidName(std::string_view name) {
  if (name == ".") return true;
  if (name.empty() || !base::utf8::Valid(name)) return false;
  // A NUL would cut the name short in the system calls, which take C strings.
  if (name.find('\\') != std::string_view::npos || name.find('\0') != std::string_view::npos) return false;
  if (name.front() == '/' || name.back() == '/') return false;
  size_t start = 0;
  for (;;) {
    size_t slash = name.find('/', start);
    std::string_view part =
        name.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (part.empty() || part == "." || part == "..") return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

// ---- OpenedFile ----

OpenedFile& OpenedFile::operator=(OpenedFile&& other) noexcept {
  // Without this check a move onto itself would close the descriptor.
  if (this != &other) {
    (void)CloseFd(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

OpenedFile::~OpenedFile() { (void)CloseFd(fd_); }

base::Result<FileInfo> OpenedFile::Stat() const {
  if (fd_ < 0) return base::kErrClosed;
  return StatFd(fd_, "");
}

// Returns 0 at the end of the file, and may return fewer bytes than asked for before that.
base::Result<size_t> OpenedFile::Read(char* buf, size_t n) {
  if (fd_ < 0) return base::kErrClosed;
  for (;;) {
    ssize_t got = ::read(fd_, buf, n);
    if (got >= 0) return static_cast<size_t>(got);
    if (errno != EINTR) return base::Errno("read", errno);
  }
}

// Reads from the current position to the end; an error drops what was read so far.
base::Result<std::string> OpenedFile::ReadAll() {
  std::string out;
  char buf[64 * 1024];
  for (;;) {
    size_t got = TRY(Read(buf, sizeof buf));
    if (got == 0) return out;
    out.append(buf, got);
  }
}

base::Error OpenedFile::Close() {
  int fd = fd_;
  fd_ = -1;
  return CloseFd(fd);
}

// ---- NewFile ----

NewFile& NewFile::operator=(NewFile&& other) noexcept {
  if (this != &other) {
    (void)CloseFd(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

NewFile::~NewFile() { (void)CloseFd(fd_); }

base::Error NewFile::Write(std::string_view data) {
  if (fd_ < 0) return base::kErrClosed;
  while (!data.empty()) {
    // A write may take only part of the data, so the rest is offered again: after 4 of 10 bytes, 6
    // remain.
    ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Errno("write", errno);
    if (n == 0) return base::kErrShortWrite;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

base::Error NewFile::Sync() {
  if (fd_ < 0) return base::kErrClosed;
  if (::fsync(fd_) != 0) return base::Errno("fsync", errno);
  return {};
}

base::Error NewFile::Close() {
  int fd = fd_;
  fd_ = -1;
  return CloseFd(fd);
}

// ---- Root ----

base::Result<Root> Root::Open(const std::string& directory) {
  struct stat st;
  // lstat shows the named entry itself; the open and the identity check below then make sure that
  // this same folder is the one held.
  if (::lstat(directory.c_str(), &st) != 0) {
    base::Error cause = base::Errno("lstat", directory, errno);
    return base::Wrapf(cause, "rootedfs: open root: {}", cause);
  }
  if (!S_ISDIR(st.st_mode)) return base::Errorf("rootedfs: root {} is not a directory", base::Quote(directory));
  int fd = ::open(directory.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    base::Error cause = base::Errno("open", directory, errno);
    return base::Wrapf(cause, "rootedfs: open root: {}", cause);
  }
  base::Result<FileInfo> now = Lookup(fd, ".", directory);
  if (!now.ok() || !SameIdentity(*now, InfoOf(st))) {
    return JoinAll({base::Errorf("rootedfs: root changed while opening"), now.error(), CloseFd(fd)});
  }
  return Root(fd);
}

Root& Root::operator=(Root&& other) noexcept {
  if (this != &other) {
    (void)CloseFd(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

Root::~Root() { (void)CloseFd(fd_); }

base::Error Root::Close() {
  int fd = fd_;
  fd_ = -1;
  return CloseFd(fd);
}

Filesystem Root::FS() const { return Filesystem(*this); }

// Opens a regular file or folder for reading. The last component is looked up, opened and
// compared, so a swap in between ends in an error and not in a different file.
base::Result<OpenedFile> Root::OpenFile(std::string_view name) const {
  Handle parent;
  std::string last;
  // "." has no parent to split off, so the folder is opened through itself.
  if (name == ".") {
    parent = TRY(OpenDirectoryPath(fd_, ".", Create::kNo, 0));
    last = std::string(1, '.');  // not `= "."`: g++ 12 warns falsely (-Wrestrict) on that form
  } else {
    Parent p = TRY(OpenParentImpl(fd_, name, Create::kNo));
    parent = std::move(p.dir);
    last = std::move(p.last);
  }
  base::Result<FileInfo> entry = Lookup(parent.get(), last, name);
  if (!entry.ok()) return JoinAll({entry.error(), parent.Close()});
  if (!entry->mode.IsRegular() && !entry->mode.IsDir()) {
    return JoinAll(
        {base::Errorf("rootedfs: {} is not a regular file or directory", base::Quote(name)), parent.Close()});
  }
  seam::Fire(seam::Point::kBeforeOpen, name);
  // O_NONBLOCK keeps a named pipe swapped in after the lookup from blocking the open; the
  // status check below then refuses it.
  int fd = ::openat(parent.get(), last.c_str(), O_RDONLY | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  // Kept because closing the parent may overwrite errno.
  int open_errno = errno;
  base::Error close_parent = parent.Close();
  if (fd < 0) return JoinAll({base::Errno("open", std::string(name), open_errno), close_parent});
  OpenedFile file(fd);
  base::Result<FileInfo> opened = StatFd(fd, name);
  // A folder's size and time can change whenever an entry comes or goes, so folders must match in
  // identity only.
  bool same = opened.ok() && SameIdentity(*opened, *entry) && (!entry->mode.IsRegular() || SameEntry(*opened, *entry));
  if (!same || close_parent) {
    return JoinAll({base::Errorf("rootedfs: {} changed while opening", base::Quote(name)), opened.error(), close_parent,
                    file.Close()});
  }
  // O_NONBLOCK was wanted only for the open; the caller gets an ordinary blocking descriptor.
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) (void)::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return file;
}

base::Result<std::vector<DirEntry>> Root::ReadDir(std::string_view name) const {
  Handle walked = TRY(OpenDirectoryPath(fd_, name, Create::kNo, 0));
  // An O_PATH descriptor cannot be listed, so the folder is opened again for reading through the
  // descriptor already checked, not by its path.
  int fd = ::openat(walked.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    base::Error cause = base::Errno("open", std::string(name), errno);
    return JoinAll({base::Wrapf(cause, "rootedfs: open directory {}: {}", base::Quote(name), cause), walked.Close()});
  }
  // On success the stream owns `fd` and closedir closes it; on failure it still has to be closed
  // here.
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    base::Error cause = base::Errno("fdopendir", std::string(name), errno);
    return JoinAll(
        {base::Wrapf(cause, "rootedfs: read directory {}: {}", base::Quote(name), cause), CloseFd(fd), walked.Close()});
  }
  std::vector<DirEntry> entries;
  base::Error err;
  for (;;) {
    // readdir returns null both at the end and on error; only errno tells them apart, so an old
    // value must not linger.
    errno = 0;
    dirent* e = ::readdir(d);
    if (e == nullptr) {
      if (errno != 0) {
        base::Error cause = base::Errno("readdirent", std::string(name), errno);
        err = base::Wrapf(cause, "rootedfs: read directory {}: {}", base::Quote(name), cause);
      }
      break;
    }
    std::string_view n = e->d_name;
    if (n == "." || n == "..") continue;
    DirEntry entry{std::string(n), FileType::kIrregular};
    switch (e->d_type) {
      case DT_REG:
        entry.type = FileType::kRegular;
        break;
      case DT_DIR:
        entry.type = FileType::kDirectory;
        break;
      case DT_LNK:
        entry.type = FileType::kSymlink;
        break;
      case DT_BLK:
        entry.type = FileType::kDevice;
        break;
      case DT_CHR:
        entry.type = FileType::kCharDevice;
        break;
      case DT_FIFO:
        entry.type = FileType::kNamedPipe;
        break;
      case DT_SOCK:
        entry.type = FileType::kSocket;
        break;
      // Some file systems do not report a type here, so the entry is looked up; if that fails it
      // stays kIrregular.
      default: {
        struct stat st;
        if (::fstatat(dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) entry.type = ModeOf(st).type;
      }
    }
    entries.push_back(std::move(entry));
  }
  base::Error close_dir;
  if (::closedir(d) != 0) close_dir = base::Errno("close", errno);
  // Any error discards the entries, so a caller never takes a partial list for a whole one.
  err = JoinAll({err, close_dir, walked.Close()});
  if (err) return err;
  // readdir gives no fixed order; sorting by name makes the result repeatable.
  std::sort(entries.begin(), entries.end(), [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return entries;
}

// The last component is not followed: for a link the mode of the link itself comes back.
base::Result<Entry> Root::Inspect(std::string_view name) const {
  if (name == ".") {
    if (fd_ < 0) return base::Errorf("rootedfs: invalid directory path {}", base::Quote(name));
    base::Result<FileInfo> info = Lookup(fd_, ".", ".");
    if (!info.ok()) return base::Wrapf(info.error(), "rootedfs: inspect root: {}", info.error());
    return Entry(info->mode);
  }
  Parent p = TRY(OpenParentImpl(fd_, name, Create::kNo));
  base::Result<FileInfo> info = Lookup(p.dir.get(), p.last, name);
  base::Error close = p.dir.Close();
  if (!info.ok()) {
    return JoinAll({base::Wrapf(info.error(), "rootedfs: inspect {}: {}", base::Quote(name), info.error()), close});
  }
  if (close) return close;
  return Entry(info->mode);
}

base::Result<File> Root::ReadFile(std::string_view name) const {
  base::Result<OpenedFile> opened = OpenFile(name);
  if (!opened.ok()) {
    return base::Wrapf(opened.error(), "rootedfs: open regular file {}: {}", base::Quote(name), opened.error());
  }
  OpenedFile file = std::move(opened).release_value();
  auto fail = [&](base::Error err) -> base::Result<File> { return JoinAll({err, file.Close()}); };
  base::Result<FileInfo> before = file.Stat();
  // OpenFile lets folders through, so they are turned away here.
  if (!before.ok() || !before->mode.IsRegular()) {
    return fail(JoinAll({base::Errorf("rootedfs: {} is not a regular file", base::Quote(name)), before.error()}));
  }
  base::Result<std::string> content = file.ReadAll();
  if (!content.ok()) {
    return fail(base::Wrapf(content.error(), "rootedfs: read regular file {}: {}", base::Quote(name), content.error()));
  }
  seam::Fire(seam::Point::kAfterRead, name);
  base::Result<FileInfo> after = file.Stat();
  // If 10 bytes were expected and 12 arrived, or the modification time moved, the content may mix
  // two versions and is refused.
  if (!after.ok() || !SameEntry(*before, *after) || static_cast<int64_t>(content->size()) != before->size) {
    return fail(JoinAll({base::Errorf("rootedfs: file {} changed while reading", base::Quote(name)), after.error()}));
  }
  FileMode mode = after->mode;
  TRY(file.Close());
  return File{std::move(content).release_value(), mode};
}

base::Result<std::string> Root::Readlink(std::string_view name) const {
  Parent p = TRY(OpenParentImpl(fd_, name, Create::kNo));
  auto fail = [&](base::Error err) -> base::Result<std::string> { return JoinAll({err, p.dir.Close()}); };
  base::Result<FileInfo> entry = Lookup(p.dir.get(), p.last, name);
  if (!entry.ok()) {
    return fail(base::Wrapf(entry.error(), "rootedfs: inspect symbolic link {}: {}", base::Quote(name), entry.error()));
  }
  if (entry->mode.type != FileType::kSymlink) {
    return fail(base::Errorf("rootedfs: {} is not a symbolic link", base::Quote(name)));
  }
  std::string target(256, '\0');
  for (;;) {
    ssize_t n = ::readlinkat(p.dir.get(), p.last.c_str(), target.data(), target.size());
    if (n < 0) {
      base::Error cause = base::Errno("readlink", std::string(name), errno);
      return fail(base::Wrapf(cause, "rootedfs: read symbolic link {}: {}", base::Quote(name), cause));
    }
    // readlinkat cuts a long target without saying so, so a full buffer may mean a cut one. A
    // target of 255 bytes fits the first try; one of 256 is read again with 512.
    if (static_cast<size_t>(n) < target.size()) {
      target.resize(n);
      break;
    }
    target.resize(target.size() * 2);
  }
  // The link has no open descriptor of its own, so a second lookup is what reveals a swap during
  // the read.
  base::Result<FileInfo> again = Lookup(p.dir.get(), p.last, name);
  if (!again.ok() || !SameEntry(*entry, *again)) {
    return fail(
        JoinAll({base::Errorf("rootedfs: symbolic link {} changed while reading", base::Quote(name)), again.error()}));
  }
  TRY(p.dir.Close());
  return target;
}

base::Error Root::Remove(std::string_view name) const {
  Parent p = TRY(OpenParentImpl(fd_, name, Create::kNo));
  int rc = ::unlinkat(p.dir.get(), p.last.c_str(), 0);
  int err = errno;
  if (rc != 0 && (err == EISDIR || err == EPERM)) {
    // A folder: unlink refuses it, rmdir takes it when it is empty.
    if (::unlinkat(p.dir.get(), p.last.c_str(), AT_REMOVEDIR) == 0) {
      rc = 0;
    } else if (errno != ENOTDIR) {
      // For a folder the rmdir error tells more, such as that it is not empty; on ENOTDIR the
      // entry is no folder and the first error stays.
      err = errno;
    }
  }
  base::Error result;
  if (rc != 0) {
    base::Error cause = base::Errno("remove", std::string(name), err);
    result = base::Wrapf(cause, "rootedfs: remove {}: {}", base::Quote(name), cause);
  }
  return JoinAll({result, p.dir.Close()});
}

// O_EXCL makes an existing entry an error, a link included, so nothing is overwritten. The umask
// still narrows `perm` here, unlike in CreateFile. Missing parents are created.
base::Error Root::WriteFile(std::string_view name, std::string_view content, uint32_t perm) const {
  Parent p = TRY(OpenParentImpl(fd_, name, Create::kYes));
  int fd = ::openat(p.dir.get(), p.last.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, perm & 07777);
  if (fd < 0) {
    base::Error cause = base::Errno("open", std::string(name), errno);
    return JoinAll(
        {base::Wrapf(cause, "rootedfs: create regular file {}: {}", base::Quote(name), cause), p.dir.Close()});
  }
  base::Error result;
  while (!content.empty()) {
    ssize_t n = ::write(fd, content.data(), content.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      base::Error cause = n < 0 ? base::Errno("write", std::string(name), errno) : base::Error(base::kErrShortWrite);
      result = base::Wrapf(cause, "rootedfs: write regular file {}: {}", base::Quote(name), cause);
      break;
    }
    content.remove_prefix(n);
  }
  return JoinAll({result, CloseFd(fd), p.dir.Close()});
}

// Hands back an open, empty file for the caller to fill; the parent is closed first, since the new
// descriptor no longer needs it.
base::Result<NewFile> Root::CreateFile(std::string_view name, uint32_t perm) const {
  Parent p = TRY(OpenParentImpl(fd_, name, Create::kYes));
  int fd = ::openat(p.dir.get(), p.last.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, perm & 07777);
  int open_errno = errno;
  base::Error close_parent = p.dir.Close();
  if (fd < 0) {
    base::Error cause = base::Errno("open", std::string(name), open_errno);
    return JoinAll(
        {base::Wrapf(cause, "rootedfs: create regular file {}: {}", base::Quote(name), cause), close_parent});
  }
  NewFile file(fd);
  // The umask must not narrow the mode asked for: a restored file gets back exactly its own.
  if (::fchmod(fd, perm & 07777) != 0) {
    base::Error cause = base::Errno("chmod", std::string(name), errno);
    return JoinAll({base::Wrapf(cause, "rootedfs: create regular file {}: {}", base::Quote(name), cause), close_parent,
                    file.Close()});
  }
  if (close_parent) return JoinAll({close_parent, file.Close()});
  return file;
}

// Works on folders too, which is how a name added to or removed from one is made durable.
base::Error Root::Sync(std::string_view name) const {
  OpenedFile file = TRY(OpenFile(name));
  base::Error result;
  if (::fsync(file.fd()) != 0) {
    base::Error cause = base::Errno("fsync", std::string(name), errno);
    result = base::Wrapf(cause, "rootedfs: sync {}: {}", base::Quote(name), cause);
  }
  return JoinAll({result, file.Close()});
}

// `target` is stored as given: ValidName applies to `name` only, and the target need not exist.
base::Error Root::Symlink(std::string_view target, std::string_view name) const {
  Parent p = TRY(OpenParentImpl(fd_, name, Create::kYes));
  base::Error result;
  if (::symlinkat(std::string(target).c_str(), p.dir.get(), p.last.c_str()) != 0) {
    base::Error cause = base::Errno("symlink", std::string(name), errno);
    result = base::Wrapf(cause, "rootedfs: create symbolic link {}: {}", base::Quote(name), cause);
  }
  return JoinAll({result, p.dir.Close()});
}

// `perm`, less the umask, applies to each folder created on the way; existing ones keep their
// mode, and a name that is already a folder succeeds.
base::Error Root::MkdirAll(std::string_view name, uint32_t perm) const {
  Handle dir = TRY(OpenDirectoryPath(fd_, name, Create::kYes, perm & 07777));
  return dir.Close();
}

}  // namespace platform::rootedfs
