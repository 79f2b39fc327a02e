#include "base/testing/temp_dir.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cstdint>

#include <fstream>
#include <sstream>

namespace base::testing {

namespace {

std::string MakeTempDir(const std::string& parent) {
  std::string tmpl = parent + "/tw-test-XXXXXX";
  char* made = mkdtemp(tmpl.data());
  return made == nullptr ? std::string() : std::string(made);
}

std::string DiskParent() {
  const char* base = getenv("TMPDIR");
  return base && *base ? base : "/tmp";
}

// /dev/shm when it has room for what the tests write beside each other in a parallel run (a
// container's is often 64 MiB), else nothing.
std::string MemoryParent() {
  constexpr uint64_t kRoom = 1ull << 30;
  struct statvfs st {};
  if (::statvfs("/dev/shm", &st) != 0) return "";
  return static_cast<uint64_t>(st.f_bavail) * st.f_frsize >= kRoom ? "/dev/shm" : "";
}

}  // namespace

TempDir::TempDir() {
  path_ = MakeTempDir(DiskParent());
  if (path_.empty()) {
    ADD_FAILURE() << "mkdtemp failed";
    abort();
  }
}

TempDir::TempDir(InMemory) {
  std::string parent = MemoryParent();
  if (!parent.empty()) path_ = MakeTempDir(parent);
  if (path_.empty()) path_ = MakeTempDir(DiskParent());
  if (path_.empty()) {
    ADD_FAILURE() << "mkdtemp failed";
    abort();
  }
}

TempDir::~TempDir() {
  std::error_code ec;
  // Tests may leave read-only folders behind; make them writable before removal.
  for (auto it = std::filesystem::recursive_directory_iterator(
           path_, std::filesystem::directory_options::skip_permission_denied, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_directory(ec) && !it->is_symlink(ec)) {
      std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all, std::filesystem::perm_options::add,
                                   ec);
    }
  }
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
  std::filesystem::remove_all(path_, ec);
}

void WriteFileOrDie(const std::string& path, std::string_view content) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(content.data(), static_cast<std::streamsize>(content.size()));
  if (!f) {
    ADD_FAILURE() << "cannot write " << path;
    abort();
  }
}

std::string ReadFileOrDie(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) {
    ADD_FAILURE() << "cannot read " << path;
    return {};
  }
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

ScopedEnv::ScopedEnv(std::string name, const char* value) : name_(std::move(name)) {
  const char* old = getenv(name_.c_str());
  had_ = old != nullptr;
  if (had_) old_ = old;
  if (value) {
    setenv(name_.c_str(), value, 1);
  } else {
    unsetenv(name_.c_str());
  }
}

ScopedEnv::~ScopedEnv() {
  if (had_) {
    setenv(name_.c_str(), old_.c_str(), 1);
  } else {
    unsetenv(name_.c_str());
  }
}

}  // namespace base::testing
