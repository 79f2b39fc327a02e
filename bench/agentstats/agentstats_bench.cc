// AgentStats of an Agent with two years of transcript day files (730 files, about 200 MB):
// a fresh statistics object (cold: every file counted) and a second call on the same object
// (warm: only today's file counted again), in alternating rounds with `grep -c '^### '` over
// the same files. The files sit in the page cache for both (the first round warms it).
// grep writes its counts to a file: with its output on /dev/null GNU grep stops at the first
// match of each file and counts nothing, which would make it look several times faster.
//
//   build/bench/agentstats/agentstats_bench [rounds]

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>

#include "domain/agents/stats.h"
#include "platform/paths/paths.h"

namespace {

double Ms(std::chrono::steady_clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

}  // namespace

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::atoi(argv[1]) : 5;
  std::string root = std::filesystem::temp_directory_path() / ("agentstats-bench-" + std::to_string(::getpid()));
  std::string memory = root + "/agents/main/memory";
  std::filesystem::create_directories(memory);
  std::string day;
  while (day.size() < 280 * 1024) {
    day += "### 10:00 user [kind:turn] [ts:1735689600000] [stream:chat]\n";
    day += "A question about the weather and the plans for the weekend, asked at some length.\n\n";
    day += "### 10:01 agent [kind:turn] [ts:1735689660000] [stream:chat]\n";
    day += std::string(600, 'r') + "\n\n";
  }
  for (int i = 0; i < 730; ++i) {
    char name[32];
    std::time_t t = 1672531200 + static_cast<std::time_t>(i) * 86400;
    std::tm tm{};
    gmtime_r(&t, &tm);
    std::strftime(name, sizeof name, "%Y-%m-%d.md", &tm);
    std::ofstream(memory + "/" + name) << day;
  }
  auto profile = platform::paths::NewProfileRoot(root).value();
  std::string grep = "grep -c '^### ' " + memory + "/*.md > " + root + "/grep.out";
  std::printf("round  cold_ms  warm_ms  grep_ms\n");
  for (int r = 0; r < rounds; ++r) {
    domain::agents::FilesystemStats stats(profile);
    auto t0 = std::chrono::steady_clock::now();
    auto cold = stats.Stats("main");
    auto t1 = std::chrono::steady_clock::now();
    auto warm = stats.Stats("main");
    auto t2 = std::chrono::steady_clock::now();
    if (std::system(grep.c_str()) != 0) std::fprintf(stderr, "grep failed\n");
    auto t3 = std::chrono::steady_clock::now();
    if (!cold.ok() || !warm.ok() || cold->turns != warm->turns) {
      std::fprintf(stderr, "stats failed\n");
      return 1;
    }
    std::printf("%5d  %7.1f  %7.2f  %7.1f\n", r, Ms(t1 - t0), Ms(t2 - t1), Ms(t3 - t2));
  }
  std::filesystem::remove_all(root);
  return 0;
}
