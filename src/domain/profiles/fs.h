#pragma once
// The file-system steps of the Profiles domain that must not be fooled by what lies in a
// Profile folder: reads that refuse anything but a small regular file (a FIFO would block,
// a huge file would be read on every listing), and tree walks and removals that never
// follow a symbolic link, so nothing outside the folder is read or deleted.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

namespace domain::profiles::fs {

inline constexpr base::Sentinel kErrNotRegular{"not a regular file"};
inline constexpr base::Sentinel kErrTooLarge{"file is too large"};

enum class EntryType { kMissing, kDirectory, kRegular, kSymlink, kOther };

// The whole content of the regular file at `path` (a final link is followed), at most
// `limit` bytes. Errors: "open PATH: ..." (kErrNotExist when missing), "read PATH: ...",
// "PATH is not a regular file" (kErrNotRegular), "PATH is larger than N bytes" (kErrTooLarge).
base::Result<std::string> ReadRegularFile(const std::string& path, size_t limit);
// The same for `name` relative to the open folder `dirfd`; `path` names it in errors.
base::Result<std::string> ReadRegularFileAt(int dirfd, const std::string& name, const std::string& path, size_t limit);

// The type of `path` itself (a link is not followed); kMissing when nothing is there.
base::Result<EntryType> Inspect(const std::string& path);
// The names in a folder, without "." and "..", sorted by byte order.
base::Result<std::vector<std::string>> ListNames(const std::string& dir);

// A folder opened without following a link (O_PATH is not enough: the walks need to list it).
class Dir {
 public:
  Dir() = default;
  // Fails with "open PATH: ..." (ELOOP/ENOTDIR for a link or a file).
  static base::Result<Dir> Open(const std::string& path);
  // The same, following a final link: for folders a user may have placed elsewhere (profiles/
  // itself), whose entries are still never followed.
  static base::Result<Dir> OpenFollowing(const std::string& path);
  Dir(Dir&& other) noexcept : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}
  Dir& operator=(Dir&& other) noexcept;
  Dir(const Dir&) = delete;
  Dir& operator=(const Dir&) = delete;
  ~Dir();
  int fd() const { return fd_; }
  const std::string& path() const { return path_; }

 private:
  int fd_ = -1;
  std::string path_;
};

struct DirEntry {
  std::string name;
  EntryType type = EntryType::kOther;  // the entry's own type (a link is not followed)
};
// The entries of an open folder, without "." and "..", sorted by name in byte order.
base::Result<std::vector<DirEntry>> ListEntries(const Dir& dir);

// Removes `name` in `dir` with everything below it; a link is removed as a link, a missing
// entry is no error.
base::Error RemoveAll(const Dir& dir, std::string_view name);

// Entries of the folder `name` in `dir` whose own type is folder and whose name does not
// start with "."; a missing folder counts 0.
base::Result<int64_t> CountDirectories(const Dir& dir, std::string_view name);

struct TreeStats {
  int64_t files = 0;
  int64_t bytes = 0;
};
// Regular files below `name` in `dir` (links neither followed nor counted) for which
// `accept(base name)` holds (all when empty), and their total size. A missing tree counts 0;
// entries that vanish during the walk are skipped.
base::Result<TreeStats> TreeFileStats(const Dir& dir, std::string_view name,
                                      const std::function<bool(std::string_view)>& accept = nullptr);

}  // namespace domain::profiles::fs
