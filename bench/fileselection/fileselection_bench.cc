// One view of a folder of 10,000 entries in the host file browser, beside `ls -la` of the same
// folder: median wall time of 7 rounds each.
//
//   taskset -c 2-7 build/bench/fileselection/fileselection_bench [DIR]

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "cpu_time.h"
#include "domain/fileselection/selector.h"

int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  std::string dir = argc > 1 ? argv[1] : (fs::temp_directory_path() / "tw-fileselection-bench").string();
  fs::create_directories(dir);
  for (int i = 0; i < 10000; ++i) {
    std::string path = dir + "/entry-" + std::to_string(i) + (i % 10 == 0 ? "" : ".txt");
    if (i % 10 == 0) {
      fs::create_directories(path);
    } else if (!fs::exists(path)) {
      int fd = ::open(path.c_str(), O_WRONLY | O_CREAT, 0644);
      if (fd >= 0) ::close(fd);
    }
  }
  domain::fileselection::Selector selector(domain::fileselection::NewHostFilesystemScope(dir), {});
  auto started = selector.StartPurpose("task-input", dir);
  if (!started.ok()) {
    std::fprintf(stderr, "start: %s\n", started.error().Message().c_str());
    return 1;
  }
  std::vector<double> views, cpu, ls;
  size_t entries = 0;
  for (int round = 0; round < 7; ++round) {
    double c0 = bench::ThreadCPU();
    auto t0 = std::chrono::steady_clock::now();
    auto view = selector.Browse(started->session_id, dir);
    views.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    cpu.push_back(bench::ThreadCPU() - c0);
    if (!view.ok()) return 1;
    entries = view->entries.size();
    auto l0 = std::chrono::steady_clock::now();
    if (std::system(("ls -la " + dir + " > /dev/null").c_str()) != 0) return 1;
    ls.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - l0).count());
  }
  std::printf("entries %zu: view %.1f ms (cpu %.1f ms), ls -la %.1f ms (median of 7)\n", entries,
              bench::Median(views) * 1e3, bench::Median(cpu) * 1e3, bench::Median(ls) * 1e3);
  return 0;
}
