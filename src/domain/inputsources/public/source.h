#pragma once
// An input source: a host file or folder handed to an Agent, resolved at use.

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

inline constexpr const char* kKindFile = "file";
inline constexpr const char* kKindFolder = "folder";

struct Source {
  std::string kind;          // "file" or "folder"
  std::string path;          // absolute, cleaned, links resolved
  std::string display_path;  // the path with the user's home written "~"
  friend bool operator==(const Source&, const Source&) = default;
};

// One Source per path, in order; the first path that fails stops with its error. Reads only
// the file system, so any thread may call it.
base::Result<std::vector<Source>> ResolveSources(const std::vector<std::string>& paths);

}  // namespace domain::inputsources
