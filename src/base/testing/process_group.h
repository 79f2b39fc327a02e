#ifndef TW_BASE_TESTING_PROCESS_GROUP_H_
#define TW_BASE_TESTING_PROCESS_GROUP_H_

// What the kill tests look at: which processes of a group still live, read from /proc.

#include <dirent.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdlib>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/testing/missing_tool.h"

namespace base::testing {

// The state letter and process group of `pid` from /proc, or nothing when it is gone.
struct ProcInfo {
  char state = 0;
  pid_t pgrp = 0;
};
inline ProcInfo Info(const std::string& pid) {
  std::ifstream f("/proc/" + pid + "/stat");
  std::string line;
  if (!std::getline(f, line)) return {};
  size_t close = line.rfind(')');
  if (close == std::string::npos) return {};
  std::istringstream rest(line.substr(close + 2));
  ProcInfo info;
  pid_t ppid = 0;
  rest >> info.state >> ppid >> info.pgrp;
  return info;
}

// The living (not zombie) members of process group `pgid`.
inline std::vector<pid_t> LiveMembers(pid_t pgid) {
  std::vector<pid_t> out;
  DIR* d = opendir("/proc");
  if (d == nullptr) return out;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    ProcInfo info = Info(e->d_name);
    if (info.state != 0 && info.state != 'Z' && info.pgrp == pgid) out.push_back(std::stoi(e->d_name));
  }
  closedir(d);
  return out;
}

// The number a file holds, 0 when it holds none.
inline pid_t ReadPid(const std::string& path) {
  std::ifstream f(path);
  pid_t pid = 0;
  f >> pid;
  return pid;
}

// Whether this test runs in a pid namespace of its own, as the leak check runs every test
// program (it names the namespace in TW_TEST_PID_NAMESPACE). A test that sweeps what ended
// instances left sees, and may end, only the processes of the namespace it runs in: outside
// one of its own it would judge the whole machine's.
inline bool InPidNamespaceOfItsOwn() {
  const char* given = std::getenv("TW_TEST_PID_NAMESPACE");
  char buf[64];
  ssize_t n = ::readlink("/proc/self/ns/pid", buf, sizeof buf - 1);
  return given != nullptr && n > 0 && std::string(buf, static_cast<size_t>(n)) == given;
}

}  // namespace base::testing

// Skips a test that sweeps unless it runs in a pid namespace of its own (through ctest); under
// CI=true that fails instead, since CI must run it.
#define TW_SWEEPS_ONLY_IN_OWN_PID_NAMESPACE()                                                   \
  do {                                                                                          \
    if (!::base::testing::InPidNamespaceOfItsOwn()) {                                           \
      GTEST_SKIP() << ::base::testing::MissingTool(                                             \
          "sweeps only in a pid namespace of its own: run it through ctest");                   \
    }                                                                                           \
  } while (0)

#endif  // TW_BASE_TESTING_PROCESS_GROUP_H_
