// What one idle wake-up of a thread costs on this machine, and how that depends on the size of
// the process it belongs to: a thread waits on a condition variable with a deadline (as the
// Services web gateway's poll does) N times, and its own run time (/proc/thread-self/schedstat)
// is divided by N. The process first makes RESIDENT_MIB of private memory resident, in 4 KiB
// pages or, with "huge", asking for transparent huge pages.
//
//   bench_wake_cost [wakes=20] [interval_ms=500] [resident_mib=0] [small|huge]

#include <sys/mman.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>

namespace {

// Nanoseconds this thread has run, and how many times it was switched in.
std::pair<long long, long long> RunTime() {
  std::ifstream in("/proc/thread-self/schedstat");
  long long run = 0, wait = 0, slices = 0;
  in >> run >> wait >> slices;
  return {run, slices};
}

}  // namespace

int main(int argc, char** argv) {
  const int wakes = argc > 1 ? std::atoi(argv[1]) : 20;
  const int interval_ms = argc > 2 ? std::atoi(argv[2]) : 500;
  const size_t resident = (argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 0) << 20;
  const bool huge = argc > 4 && std::strcmp(argv[4], "huge") == 0;
  if (resident > 0) {
    void* p = ::mmap(nullptr, resident, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return 1;
    if (huge) ::madvise(p, resident, MADV_HUGEPAGE);
    for (size_t i = 0; i < resident; i += 4096) static_cast<char*>(p)[i] = 1;
  }
  std::mutex mu;
  std::condition_variable cv;
  auto [run0, slices0] = RunTime();
  auto next = std::chrono::steady_clock::now();
  for (int i = 0; i < wakes; ++i) {
    next += std::chrono::milliseconds(interval_ms);
    std::unique_lock<std::mutex> lock(mu);
    while (cv.wait_until(lock, next) != std::cv_status::timeout) {
    }
  }
  auto [run1, slices1] = RunTime();
  std::printf("resident %zu MiB (%s pages): %.0f us of run time per wake-up, %.2f switches per wake-up\n",
              resident >> 20, huge ? "huge" : "4 KiB", static_cast<double>(run1 - run0) / 1e3 / wakes,
              static_cast<double>(slices1 - slices0) / wakes);
  return 0;
}
