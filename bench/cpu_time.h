#pragma once
// Helpers the benchmarks share: CPU time of the calling thread and the median of rounds.

#include <time.h>

#include <algorithm>
#include <vector>

namespace bench {

// User + system seconds of the calling thread.
inline double ThreadCPU() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

inline double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace bench
