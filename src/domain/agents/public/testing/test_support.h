#pragma once
// Helpers of the Agents tests: a Profile root in a fresh folder, file times and modes, and
// golden files under testdata/ (TW_UPDATE_GOLDENS=1 writes them again).

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "base/testing/temp_dir.h"
#include "platform/paths/paths.h"

namespace domain::agents::testing {

inline void ExpectGolden(const std::string& name, const std::string& got) {
  const char* src = std::getenv("TW_TEST_SOURCE_DIR");
  ASSERT_NE(src, nullptr) << "run through ctest (TW_TEST_SOURCE_DIR)";
  std::string path = std::string(src) + "/src/domain/agents/testdata/" + name;
  if (std::getenv("TW_UPDATE_GOLDENS")) {
    std::ofstream(path, std::ios::binary) << got;
    return;
  }
  std::ifstream in(path, std::ios::binary);
  ASSERT_TRUE(in) << "missing golden " << path;
  std::string want((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(got, want) << "golden " << name;
}

// A Profile root in a fresh folder.
class ProfileDir {
 public:
  ProfileDir() : root_(platform::paths::NewProfileRoot(dir_.path()).value()) {}
  // In memory (see base::testing::InMemory), for the tests that kill.
  explicit ProfileDir(base::testing::InMemory m)
      : dir_(m), root_(platform::paths::NewProfileRoot(dir_.path()).value()) {}
  const platform::paths::ProfileRoot& root() const { return root_; }
  const std::string& path() const { return dir_.path(); }
  std::string AgentFile(std::string_view id, std::string_view name = "agent.json") const {
    return root_.AgentFile(id, name).value();
  }
  // Writes agents/ID/NAME.
  void Put(std::string_view id, std::string_view name, std::string_view content) const {
    base::testing::WriteFileOrDie(AgentFile(id, name), content);
  }
  std::string Read(std::string_view id, std::string_view name = "agent.json") const {
    return base::testing::ReadFileOrDie(AgentFile(id, name));
  }

 private:
  base::testing::TempDir dir_;
  platform::paths::ProfileRoot root_;
};

inline struct stat StatOrDie(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st;
}
inline mode_t ModeOf(const std::string& path) { return StatOrDie(path).st_mode & 07777; }
inline int64_t MtimeMsOf(const std::string& path) {
  struct stat st = StatOrDie(path);
  return static_cast<int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
}
// Sets both times to `ms`.
inline void SetMtimeMs(const std::string& path, int64_t ms) {
  timespec t[2];
  t[0].tv_sec = t[1].tv_sec = ms / 1000;
  t[0].tv_nsec = t[1].tv_nsec = (ms % 1000) * 1000000;
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), t, 0), 0) << path;
}

}  // namespace domain::agents::testing
