// The file preview's unified diff of two 512 KiB texts, beside GNU diff -u of the same two files
// in the same run. Each run is a child process of its own (fork for ours, exec for GNU diff), so
// wall time, CPU time and peak memory (wait4) are its own; rounds alternate the two, one run
// each, and medians are printed. Ours reads both files and writes the diff to /dev/null as
// diff does.
//
//   diff_bench WORKDIR [ROUNDS] [CHANGED_PERCENT]

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "domain/profiles/review.h"

namespace {

struct Sample {
  double wall_ms = 0, cpu_ms = 0;
  long rss_kib = 0;
  int status = 0;
};

Sample Measure(const std::function<void()>& child) {
  auto start = std::chrono::steady_clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    child();
    _exit(0);
  }
  int status = 0;
  rusage ru{};
  wait4(pid, &status, 0, &ru);
  Sample s;
  s.wall_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  s.cpu_ms = (ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1e3 + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e3;
  s.rss_kib = ru.ru_maxrss;
  s.status = status;
  return s;
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s WORKDIR [ROUNDS] [CHANGED_PERCENT]\n", argv[0]);
    return 2;
  }
  const std::string dir = argv[1];
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 11;
  const int percent = argc > 3 ? std::atoi(argv[3]) : 10;
  const std::string a_path = dir + "/old.txt", b_path = dir + "/new.txt";
  {
    // Two 512 KiB texts of Markdown-like lines; `percent` of the lines differ.
    std::mt19937 rng(59);
    std::string a, b;
    const char* words[] = {"agent", "memory", "profile", "skill", "notes", "task", "review", "publish", "the", "a"};
    while (a.size() < 524288 - 100) {
      std::string line;
      int n = 3 + static_cast<int>(rng() % 9);
      for (int i = 0; i < n; ++i) line += std::string(words[rng() % 10]) + (i + 1 < n ? " " : "\n");
      a += line;
      if (static_cast<int>(rng() % 100) < percent) {
        if (rng() % 3 != 0) b += "changed " + line;  // else the line is gone
      } else {
        b += line;
      }
    }
    b.resize(std::min<size_t>(b.size(), 524288));
    std::ofstream(a_path, std::ios::binary) << a;
    std::ofstream(b_path, std::ios::binary) << b;
  }
  std::vector<double> ours_wall, ours_cpu, gnu_wall, gnu_cpu;
  long ours_rss = 0, gnu_rss = 0;
  for (int r = 0; r < rounds; ++r) {
    Sample ours = Measure([&] {
      domain::profiles::ProfileFileVersion from{"old.txt", true, ReadAll(a_path)};
      domain::profiles::ProfileFileVersion to{"new.txt", true, ReadAll(b_path)};
      auto diff = domain::profiles::UpdateUnifiedDiff(from, to);
      if (!diff.ok()) _exit(1);
      int fd = open("/dev/null", O_WRONLY);
      (void)!write(fd, diff->data(), diff->size());
      _exit(0);
    });
    Sample gnu = Measure([&] {
      int fd = open("/dev/null", O_WRONLY);
      dup2(fd, 1);
      execlp("diff", "diff", "-u", a_path.c_str(), b_path.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    });
    ours_wall.push_back(ours.wall_ms);
    ours_cpu.push_back(ours.cpu_ms);
    gnu_wall.push_back(gnu.wall_ms);
    gnu_cpu.push_back(gnu.cpu_ms);
    ours_rss = std::max(ours_rss, ours.rss_kib);
    gnu_rss = std::max(gnu_rss, gnu.rss_kib);
  }
  std::printf("two 512 KiB texts, %d%% of lines changed, %d rounds (medians)\n", percent, rounds);
  std::printf("UpdateUnifiedDiff  wall %8.2f ms  cpu %8.2f ms  peak %6ld KiB\n", Median(ours_wall), Median(ours_cpu),
              ours_rss);
  std::printf("GNU diff -u        wall %8.2f ms  cpu %8.2f ms  peak %6ld KiB\n", Median(gnu_wall), Median(gnu_cpu),
              gnu_rss);
  return 0;
}
