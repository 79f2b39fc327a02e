// Shared by the Profile benchmarks: one measured step in a child process of its own (so its
// peak memory is its own), and the generated note files the Profiles are made of.
#pragma once

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <chrono>
#include <functional>
#include <random>
#include <string>
#include <vector>

namespace bench::profiles {

struct Sample {
  double wall_ms = 0, cpu_ms = 0;
  long peak_kib = 0;
  int status = 0;
};

// Runs `fn` in a forked child (its result is the exit status), or executes `argv` there when
// given, with its output discarded; wall time, CPU and peak resident size from wait4.
inline Sample Measure(const std::function<int()>& fn, const std::vector<std::string>& argv = {}) {
  auto start = std::chrono::steady_clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    if (!argv.empty()) {
      int null = open("/dev/null", O_WRONLY);
      dup2(null, 1);
      std::vector<char*> args;
      for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      execvp(args[0], args.data());
      _exit(127);
    }
    _exit(fn());
  }
  int status = 0;
  rusage ru{};
  wait4(pid, &status, 0, &ru);
  Sample s;
  s.wall_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  s.cpu_ms = (ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1e3 + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e3;
  s.peak_kib = ru.ru_maxrss;
  s.status = status;
  return s;
}

// A Markdown note of exactly `bytes` bytes of words drawn from a small vocabulary, `topic` among them.
inline std::string Note(std::mt19937& rng, size_t bytes, const char* topic) {
  const char* words[] = {"agent", "memory", "profile", "skill", "notes", "task", "review", topic, "a", "the"};
  std::string text = "# Notes\n\n";
  while (text.size() < bytes) {
    int n = 4 + static_cast<int>(rng() % 10);
    for (int i = 0; i < n; ++i) text += std::string(words[rng() % 10]) + (i + 1 < n ? " " : "\n");
  }
  text.resize(bytes - 1);
  return text + "\n";
}

}  // namespace bench::profiles
