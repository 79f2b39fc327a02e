#pragma once
// Writers killed mid-write, for tests of what such a write leaves behind: each round forks a
// child that rewrites `path` whole through atomicfile::Write as fast as it can and SIGKILLs it
// after a short, varying time. Runs until `want` temporary files are left over or `max_rounds`
// rounds are done; returns the names left over in the folder. The caller's process should have
// no other threads writing at the time (the child only writes and never returns).

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/atomicfile/atomic_file.h"

namespace platform::atomicfile::testing {

inline std::vector<std::string> TemporaryNames(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    std::string n = e.path().filename().string();
    if (IsTemporaryName(n)) out.push_back(n);
  }
  return out;
}

inline std::vector<std::string> KillWritersMidWrite(const std::string& path, const std::string& content,
                                                    size_t want = 3, int max_rounds = 200) {
  const std::string dir = std::filesystem::path(path).parent_path().string();
  for (int round = 0; round < max_rounds && TemporaryNames(dir).size() < want; ++round) {
    pid_t pid = ::fork();
    if (pid == 0) {
      for (;;) (void)Write(path, content, 0644);
    }
    if (pid < 0) break;
    std::this_thread::sleep_for(std::chrono::microseconds(2000 + (round * 1237) % 9000));
    ::kill(pid, SIGKILL);
    int st = 0;
    ::waitpid(pid, &st, 0);
  }
  return TemporaryNames(dir);
}

}  // namespace platform::atomicfile::testing
