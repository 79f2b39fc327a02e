#include "base/testing/build_paths.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace base::testing {
namespace {

std::string FromEnv(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return "";
  std::error_code ec;
  std::filesystem::path p = std::filesystem::absolute(v, ec);
  return ec ? std::string(v) : p.lexically_normal().string();
}

std::string BuildFolderAboveProgram() {
  std::error_code ec;
  std::filesystem::path dir = std::filesystem::read_symlink("/proc/self/exe", ec).parent_path();
  if (ec) return "";
  for (; !dir.empty(); dir = dir.parent_path()) {
    if (std::filesystem::exists(dir / "CMakeCache.txt", ec)) return dir.string();
    if (dir == dir.root_path()) break;
  }
  return "";
}

}  // namespace

std::string BinaryDir() {
  std::string env = FromEnv("TW_TEST_BINARY_DIR");
  return env.empty() ? BuildFolderAboveProgram() : env;
}

std::string SourceDir() {
  std::string env = FromEnv("TW_TEST_SOURCE_DIR");
  if (!env.empty()) return env;
  std::string build = BinaryDir();
  if (build.empty()) return "";
  std::ifstream cache(build + "/CMakeCache.txt");
  constexpr std::string_view kKey = "CMAKE_HOME_DIRECTORY:INTERNAL=";
  for (std::string line; std::getline(cache, line);) {
    if (line.compare(0, kKey.size(), kKey) == 0) return line.substr(kKey.size());
  }
  return "";
}

std::string BuildPath(std::string_view relative) { return BinaryDir() + "/" + std::string(relative); }

}  // namespace base::testing
