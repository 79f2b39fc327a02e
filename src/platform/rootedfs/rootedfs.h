#pragma once
// A filesystem handle confined to one directory. Every operation names a file by a relative,
// slash-separated path, walks it one component at a time through fresh directory handles,
// never follows a symbolic link, and checks after each step that the entry it opened is the
// entry it looked up. A name that tries to leave the directory is refused before anything is
// touched; a file or folder swapped while it is opened or read makes the operation fail.
//
//   platform::rootedfs::Root root = TRY(platform::rootedfs::Root::Open(dir));
//   platform::rootedfs::File file = TRY(root.ReadFile("skills/a/SKILL.md"));
//   TRY(root.Close());
//
// A Root holds only its directory handle; each operation opens and closes its own handles,
// so one Root may serve several threads at once. Close it once no operation uses it.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"

namespace platform::rootedfs {

enum class FileType : uint8_t {
  kRegular,
  kDirectory,
  kSymlink,
  kDevice,
  kCharDevice,
  kNamedPipe,
  kSocket,
  kIrregular,
};

// The permission bits (set-user-id, set-group-id and sticky included) and the entry's type.
struct FileMode {
  FileType type = FileType::kRegular;
  uint32_t perm = 0;  // 07777 at most

  bool IsDir() const { return type == FileType::kDirectory; }
  bool IsRegular() const { return type == FileType::kRegular; }
  friend bool operator==(const FileMode&, const FileMode&) = default;
};

// The status of an open file.
struct FileInfo {
  FileMode mode;
  uint64_t device = 0;
  uint64_t inode = 0;
  int64_t size = 0;
  int64_t mtime_ns = 0;  // modification time, nanoseconds since the Unix epoch
};

// The result of ReadFile: the whole content and the mode of the file as read.
struct File {
  std::string content;
  FileMode mode;
};

// The result of Inspect.
class Entry {
 public:
  explicit Entry(FileMode mode) : mode_(mode) {}
  bool IsDir() const { return mode_.IsDir(); }
  FileMode Mode() const { return mode_; }

 private:
  FileMode mode_;
};

// One entry of a directory listing: its name and type.
struct DirEntry {
  std::string name;
  FileType type = FileType::kRegular;
  bool IsDir() const { return type == FileType::kDirectory; }
};

// A file or directory opened read-only inside a Root. Owns its descriptor.
class OpenedFile {
 public:
  OpenedFile() = default;
  explicit OpenedFile(int fd) : fd_(fd) {}
  OpenedFile(OpenedFile&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  OpenedFile& operator=(OpenedFile&& other) noexcept;
  OpenedFile(const OpenedFile&) = delete;
  OpenedFile& operator=(const OpenedFile&) = delete;
  ~OpenedFile();

  int fd() const { return fd_; }
  base::Result<FileInfo> Stat() const;
  // Reads up to `n` bytes; 0 at the end of the file.
  base::Result<size_t> Read(char* buf, size_t n);
  // Reads from the current offset to the end.
  base::Result<std::string> ReadAll();
  base::Error Close();

 private:
  int fd_ = -1;
};

// A regular file being created inside a Root, written piece by piece so that a large copy
// never has to be held whole in memory. Owns its descriptor.
class NewFile {
 public:
  NewFile() = default;
  explicit NewFile(int fd) : fd_(fd) {}
  NewFile(NewFile&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  NewFile& operator=(NewFile&& other) noexcept;
  NewFile(const NewFile&) = delete;
  NewFile& operator=(const NewFile&) = delete;
  ~NewFile();

  // Appends all of `data`.
  base::Error Write(std::string_view data);
  // Flushes the content written so far to stable storage.
  base::Error Sync();
  base::Error Close();

 private:
  int fd_ = -1;
};

class Filesystem;

class Root {
 public:
  // Opens a directory of the host as a Root.
  // Errors: "rootedfs: open root: %w", "rootedfs: root %q is not a directory",
  // "rootedfs: root changed while opening" (joined with its causes).
  static base::Result<Root> Open(const std::string& directory);

  Root() = default;  // unusable: every walk fails with "rootedfs: invalid directory path %q"
  Root(Root&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  Root& operator=(Root&& other) noexcept;
  Root(const Root&) = delete;
  Root& operator=(const Root&) = delete;
  ~Root();

  // Closes the directory handle; does nothing for a Root without one.
  base::Error Close();

  // Opens a regular file or a directory read-only.
  base::Result<OpenedFile> OpenFile(std::string_view name) const;
  // The entries of a directory ("." for the Root itself), sorted by name byte by byte.
  base::Result<std::vector<DirEntry>> ReadDir(std::string_view name) const;
  // The mode of `name`, not following a symbolic link.
  base::Result<Entry> Inspect(std::string_view name) const;
  // The whole content and mode of a regular file.
  base::Result<File> ReadFile(std::string_view name) const;
  // The target of a symbolic link, as stored.
  base::Result<std::string> Readlink(std::string_view name) const;
  // Removes a file, a symbolic link (never its target) or an empty directory.
  base::Error Remove(std::string_view name) const;
  // Creates a new regular file (never replacing anything) with `perm`, creating missing
  // parents with 0755. The content is not flushed to stable storage.
  base::Error WriteFile(std::string_view name, std::string_view content, uint32_t perm) const;
  // Creates a new regular file (never replacing anything) with exactly `perm`, whatever the
  // umask, for writing; missing parents are created with 0755.
  base::Result<NewFile> CreateFile(std::string_view name, uint32_t perm) const;
  // Flushes the regular file or directory `name` (not following a link) to stable storage;
  // syncing a folder makes the entries created or removed in it durable.
  base::Error Sync(std::string_view name) const;
  // Creates the symbolic link `name` to `target` (stored as given), creating missing parents.
  base::Error Symlink(std::string_view target, std::string_view name) const;
  // Makes sure the directory `name` and its parents exist, creating missing ones with `perm`.
  base::Error MkdirAll(std::string_view name, uint32_t perm) const;

  // A read-only view for generic tree walkers that stays inside this Root.
  Filesystem FS() const;

 private:
  explicit Root(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// A read-only file-system view over one Root, which must outlive it.
class Filesystem {
 public:
  explicit Filesystem(const Root& root) : root_(root) {}
  base::Result<OpenedFile> Open(std::string_view name) const { return root_.OpenFile(name); }
  base::Result<std::vector<DirEntry>> ReadDir(std::string_view name) const { return root_.ReadDir(name); }

 private:
  const Root& root_;
};

// Whether `name` may be given to a Root: "." alone, or valid UTF-8 made of non-empty
// components other than "." and "..", with no leading or trailing "/", no backslash and no
// NUL byte.
bool ValidName(std::string_view name);

}  // namespace platform::rootedfs
