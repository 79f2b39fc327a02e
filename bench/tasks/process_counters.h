#pragma once
// What the Task benchmarks measure besides time: the bytes this process read and the CPU time
// of the shell commands it ran, for the figures beside `cat` and `find`.

#include <sys/resource.h>

#include <cstdint>
#include <fstream>
#include <string>

namespace bench {

// Bytes this process has read through read(2) and friends so far (rchar).
inline int64_t ReadBytes() {
  std::ifstream io("/proc/self/io");
  std::string key;
  int64_t value = 0;
  while (io >> key >> value) {
    if (key == "rchar:") return value;
  }
  return 0;
}

// User + system milliseconds of the children waited for so far.
inline double ChildrenCPUMs() {
  rusage ru{};
  getrusage(RUSAGE_CHILDREN, &ru);
  return (ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1e3 + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e3;
}

}  // namespace bench
