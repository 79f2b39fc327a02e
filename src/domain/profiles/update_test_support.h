#pragma once
// Tests of update installs: a whole folder tree as one comparable value.

#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <string>

#include <fmt/format.h>

#include "base/testing/temp_dir.h"
#include "platform/digest/digest.h"

namespace domain::profiles::testing {

// Every entry under `dir` with its kind, mode and content digest or link target, links not
// followed. Two trees are the same Profile content exactly when these are equal.
inline std::map<std::string, std::string> TreeOf(const std::string& dir) {
  namespace sfs = std::filesystem;
  std::map<std::string, std::string> out;
  if (!sfs::exists(dir)) return out;
  for (const sfs::directory_entry& e : sfs::recursive_directory_iterator(dir)) {
    std::string rel = e.path().lexically_relative(dir).string();
    struct stat st{};
    if (::lstat(e.path().c_str(), &st) != 0) continue;
    std::string mode = fmt::format("{:o}", st.st_mode & 07777);
    if (S_ISLNK(st.st_mode)) {
      out[rel] = "link " + sfs::read_symlink(e.path()).string();
    } else if (S_ISDIR(st.st_mode)) {
      out[rel] = "dir " + mode;
    } else if (S_ISREG(st.st_mode)) {
      out[rel] = "file " + mode + " " + platform::digest::Sha256Hex(base::testing::ReadFileOrDie(e.path().string()));
    } else {
      out[rel] = "special " + mode;
    }
  }
  return out;
}

}  // namespace domain::profiles::testing
