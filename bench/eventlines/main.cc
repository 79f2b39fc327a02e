// Compact and full reading of an event day file whose lines carry large diagnostic fields,
// beside a plain sequential read of the same file (`cat FILE > /dev/null`), in alternating
// rounds of one run with the file in the page cache.
//
//   eventlines_bench FILE [SIZE_MIB [ROUNDS]]   (FILE is generated when missing; 1024 MiB, 9 rounds)

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "platform/bufio/reader.h"
#include "platform/eventfiles/event_files.h"

extern char** environ;

namespace ef = platform::eventfiles;

namespace {

// Provider output as it looks in practice: JSON stream lines with escaped quotes and
// newlines, some long runs of plain text.
std::string DiagnosticText(size_t size, std::mt19937& rng) {
  static const char* kPieces[] = {
      R"({\"type\":\"assistant\",\"message\":{\"content\":[{\"type\":\"text\",\"text\":\"Looking at the file now.\"}]}}\n)",
      "The function reads the configuration, validates every entry and writes the result back. ",
      R"(diff --git a/src/main.cc b/src/main.cc\n@@ -10,7 +10,7 @@\n-  return 0;\n+  return Run(argc, argv);\n)",
      "\\tindented line with a tab and a backslash \\\\ in it\\n",
  };
  std::string out;
  out.reserve(size + 256);
  while (out.size() < size) out += kPieces[rng() % 4];
  out.resize(size);
  while (!out.empty() && out.back() == '\\') out.pop_back();
  return out;
}

void Generate(const std::string& path, size_t total) {
  std::mt19937 rng(7);
  FILE* f = std::fopen(path.c_str(), "w");
  if (f == nullptr) {
    std::perror("open");
    std::exit(1);
  }
  size_t written = 0;
  for (int i = 0; written < total; ++i) {
    size_t big = (i % 10 == 0) ? (24u << 20) : (1u << 20) + (rng() % (3u << 20));
    std::string line =
        "{\"ts\":1741057200000,\"id\":\"ev-abcdefghij\",\"kind\":\"invoker.response\",\"turn_id\":\"trn-" +
        std::to_string(i) + "\",\"data\":{\"model\":\"claude\",\"raw_stdout\":\"" + DiagnosticText(big, rng) +
        "\",\"prompt\":\"" + DiagnosticText(64 * 1024, rng) +
        "\",\"text\":\"done\",\"usage\":{\"input\":10,\"output\":20}}}\n";
    std::fwrite(line.data(), 1, line.size(), f);
    written += line.size();
  }
  std::fclose(f);
}

struct Figures {
  double wall = 0;  // seconds
  double cpu = 0;   // user + system seconds
};

double Now() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

double ThreadCPU() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// `cat FILE > /dev/null` as a child of its own: its wall time and the CPU time it used.
Figures Cat(const std::string& path) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  char* argv[] = {const_cast<char*>("cat"), const_cast<char*>(path.c_str()), nullptr};
  double start = Now();
  pid_t pid = 0;
  if (posix_spawnp(&pid, "cat", &actions, nullptr, argv, environ) != 0) {
    std::perror("spawn cat");
    std::exit(1);
  }
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  Figures f;
  f.wall = Now() - start;
  f.cpu = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
          static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  posix_spawn_file_actions_destroy(&actions);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "cat failed\n");
    std::exit(1);
  }
  return f;
}

// Every line of the file through one event-line reader with a 1 MiB buffer, as the event log
// and the activity migration read day files.
Figures Read(const std::string& path, ef::EventReadMode mode, size_t& lines, size_t& out) {
  double start = Now(), cpu = ThreadCPU();
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  platform::bufio::FdSource source(fd, path);
  platform::bufio::Reader reader(source, 1 << 20);
  ef::EventLineReader events(reader, mode);
  lines = out = 0;
  for (;;) {
    base::Result<std::string> line = events.Next();
    if (!line.ok()) {
      if (base::Is(line.error(), base::kErrEOF)) break;
      std::fprintf(stderr, "line %zu: %s\n", lines, line.error().Message().c_str());
      continue;
    }
    ++lines;
    out += line->size();
  }
  ::close(fd);
  return Figures{Now() - start, ThreadCPU() - cpu};
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s FILE [SIZE_MIB [ROUNDS]]\n", argv[0]);
    return 2;
  }
  std::string path = argv[1];
  size_t mib = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 1024;
  int rounds = argc > 3 ? std::atoi(argv[3]) : 9;
  if (!std::filesystem::exists(path)) {
    std::fprintf(stderr, "generating %zu MiB into %s\n", mib, path.c_str());
    Generate(path, mib << 20);
  }
  double size_mb = static_cast<double>(std::filesystem::file_size(path)) / 1e6;
  Cat(path);  // warm the page cache

  // Alternating rounds: cat, compact, full, cat, ... so that a busy moment of the machine
  // falls on all three alike; the figures are medians of the rounds, the ratio that of
  // each round's own pair.
  std::vector<double> cat_wall, cat_cpu, ratio[2], wall[2], cpu[2];
  size_t lines[2] = {0, 0}, out[2] = {0, 0};
  const ef::EventReadMode modes[2] = {ef::EventReadMode::kCompact, ef::EventReadMode::kFull};
  for (int r = 0; r < rounds; ++r) {
    Figures c = Cat(path);
    cat_wall.push_back(c.wall);
    cat_cpu.push_back(c.cpu);
    for (int m = 0; m < 2; ++m) {
      Figures f = Read(path, modes[m], lines[m], out[m]);
      wall[m].push_back(f.wall);
      cpu[m].push_back(f.cpu);
      ratio[m].push_back(f.wall / c.wall);
    }
  }
  std::printf("file: %.1f MB, %d rounds (medians)\n", size_mb, rounds);
  std::printf("cat:     %.3f s wall, %.3f s CPU, %.0f MB/s\n", Median(cat_wall), Median(cat_cpu),
              size_mb / Median(cat_wall));
  for (int m = 0; m < 2; ++m) {
    std::printf(
        "%s %zu lines, %.1f KB out: %.3f s wall, %.3f s CPU, %.0f MB/s; ratio to cat %.2f (rounds %.2f..%.2f), "
        "CPU ratio %.2f\n",
        m == 0 ? "compact:" : "full:   ", lines[m], out[m] / 1e3, Median(wall[m]), Median(cpu[m]),
        size_mb / Median(wall[m]), Median(ratio[m]), *std::min_element(ratio[m].begin(), ratio[m].end()),
        *std::max_element(ratio[m].begin(), ratio[m].end()), Median(cpu[m]) / Median(cat_cpu));
  }
  return 0;
}
