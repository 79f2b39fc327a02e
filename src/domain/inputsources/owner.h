#pragma once
// The input-sources owner: the host files and folders a user attaches to a chat message, as the
// Agent is given them. One owner serves each Profile and one the whole application (the
// assistant's chat); resolving touches only the file system and holds no state, so the owner
// is safe to share between threads.

#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/result.h"

namespace domain::inputsources {

inline constexpr base::Sentinel kErrPathRequired{"input source path is required"};
// Wrapped with the quoted path: "input source path must be absolute: \"a.txt\"".
inline constexpr base::Sentinel kErrNotAbsolute{"input source path must be absolute"};
// Missing paths, dangling links, FIFOs, sockets and devices.
inline constexpr base::Sentinel kErrNotFileOrFolder{"input source must be a file or folder"};

struct Source {
  std::string kind;          // "file" or "folder"
  std::string path;          // absolute, cleaned, links resolved
  std::string display_path;  // the path with the user's home written "~"
  friend bool operator==(const Source&, const Source&) = default;
};

class Owner {
 public:
  // The application-wide owner, or a Profile's.
  static std::unique_ptr<Owner> Open();

  // One Source per path, in order; the first path that fails stops with its error.
  base::Result<std::vector<Source>> Resolve(const std::vector<std::string>& paths) const;

 private:
  Owner() = default;
};

}  // namespace domain::inputsources
