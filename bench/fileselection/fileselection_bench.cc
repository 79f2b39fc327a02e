// One view of a folder of 10,000 entries in the host file browser, beside `ls -la` of the same
// folder, in alternating rounds of one run. The view is asked for as the page asks for it: the
// "Browse" method of the bound FileSelectionService, its JSON arguments decoded and its reply
// encoded as the text the page receives (the HTTP round trip, the same for every reply of this
// size, is left out). `ls -la` is a child process (fork and exec included; its CPU from wait4).
//
//   taskset -c 2-7 build/bench/fileselection/fileselection_bench [DIR [ROUNDS]]

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "base/json.h"
#include "cpu_time.h"
#include "domain/fileselection/selector.h"
#include "domain/fileselection/ui/binding.h"
#include "domain/fileselection/ui/service.h"

namespace {

// Runs `ls -la DIR` with its output to /dev/null; its CPU seconds, or a negative value.
double LsCPU(const std::string& dir) {
  pid_t pid = ::fork();
  if (pid == 0) {
    int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::execlp("ls", "ls", "-la", dir.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  rusage ru{};
  if (pid < 0 || ::wait4(pid, &status, 0, &ru) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return s(ru.ru_utime) + s(ru.ru_stime);
}

}  // namespace

int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  namespace ui = domain::fileselection::ui;
  std::string dir = argc > 1 ? argv[1] : (fs::temp_directory_path() / "tw-fileselection-bench").string();
  int rounds = argc > 2 ? std::atoi(argv[2]) : 7;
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
  ui::FileSelectionService service(&selector, nullptr, nullptr);
  platform::webapp::runtime::Service bound = ui::FileSelectionBinding().For(service);
  auto method = [&](const std::string& name) {
    for (auto& [n, m] : bound.methods)
      if (n == name) return m;
    std::fprintf(stderr, "no method %s\n", name.c_str());
    std::exit(1);
  };
  auto start = method("Start"), browse = method("Browse");
  auto call = [](auto& m, const std::string& args) -> std::string {
    auto parsed = base::json::Parse(args);
    auto got = m(base::Context::Background(), *parsed);
    if (!got.ok()) {
      std::fprintf(stderr, "call: %s\n", got.error().Message().c_str());
      std::exit(1);
    }
    return base::json::Marshal(*got).value_or("");
  };
  std::string started = call(start, R"([{"purpose":"task-input","initialPath":")" + dir + R"("}])");
  auto view = base::json::Parse(started);
  const base::json::Value* session = view.ok() && view->Find("view") ? view->Find("view")->Find("sessionId") : nullptr;
  if (session == nullptr) {
    std::fprintf(stderr, "start: %s\n", started.c_str());
    return 1;
  }
  std::string id = session->as_string();
  std::string args = R"([{"sessionId":")" + id + R"(","path":")" + dir + R"("}])";

  std::vector<double> views, cpu, ls, ls_cpu, ratios;
  size_t reply_bytes = 0;
  for (int round = 0; round < rounds; ++round) {
    double c0 = bench::ThreadCPU();
    auto t0 = std::chrono::steady_clock::now();
    std::string reply = call(browse, args);
    double v = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    cpu.push_back(bench::ThreadCPU() - c0);
    views.push_back(v);
    reply_bytes = reply.size();
    auto l0 = std::chrono::steady_clock::now();
    double lc = LsCPU(dir);
    if (lc < 0) return 1;
    double l = std::chrono::duration<double>(std::chrono::steady_clock::now() - l0).count();
    ls.push_back(l);
    ls_cpu.push_back(lc);
    ratios.push_back(v / l);
  }
  double load[3] = {0, 0, 0};
  (void)getloadavg(load, 3);
  std::printf(
      "10,000 entries (reply %zu bytes), medians of %d alternating rounds: view %.1f ms (cpu %.1f ms), ls -la %.1f ms "
      "(cpu %.1f ms); wall ratio %.2f (rounds' own: median %.2f), cpu ratio %.2f; load %.1f %.1f %.1f\n",
      reply_bytes, rounds, bench::Median(views) * 1e3, bench::Median(cpu) * 1e3, bench::Median(ls) * 1e3,
      bench::Median(ls_cpu) * 1e3, bench::Median(views) / bench::Median(ls), bench::Median(ratios),
      bench::Median(cpu) / bench::Median(ls_cpu), load[0], load[1], load[2]);
  return 0;
}
