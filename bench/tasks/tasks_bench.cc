// The run index of a Profile with 1,000 Tasks of 100 run records each (100,000 record files of
// about 3.5 KB, on the temporary folder's file system):
//   1. one maintenance pass with pacing off, warm and cold cache (the Profile's files dropped
//      from the page cache with posix_fadvise, nothing else), beside `find | wc -l` and `cat`
//      of the same files, with CPU time and bytes read of each;
//   2. the maintenance loop with pacing on, on the real clock: the process's CPU share over a
//      minute, the time until an outside edit of one record shows in the index, and pages of 50
//      with a search filter read while the pass runs (p50, p99).
//
//   build/bench/tasks/tasks_bench [tasks=1000] [runs=100] [idle_seconds=60] [edit_wait_seconds=420]

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "domain/tasks/store.h"
#include "process_counters.h"

namespace {

using bench::ChildrenCPUMs;
using bench::ReadBytes;
using domain::tasks::RunRecord;
using namespace std::chrono_literals;

double Ms(std::chrono::steady_clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double ThreadCPUMs() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

double ProcessCPUMs() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

RunRecord Record(int task, int run) {
  RunRecord r;
  r.invocation_target = {"claude", "anthropic", "claude-sonnet-4-5"};
  r.profile_id = "bench";
  r.id = "run_" + std::to_string(1'000'000 + run) + "a" + std::to_string(task);
  r.task_id = "task_" + std::to_string(100'000 + task);
  r.task_name = "Weekly digest " + std::to_string(task);
  r.agent_id = "main";
  r.status = run % 17 == 0 ? "failed" : "succeeded";
  r.origin = {"scheduled", 1'735'689'600'000 + run * 3'600'000LL, "schedule"};
  r.output_destination = {"default", ""};
  r.output_links = {{"Output folder", "/home/u/.tarnwick/output/main/tasks/x/y", "folder", true}};
  r.context_preload = "balanced";
  r.rendered_prompt = std::string(1500, 'p');
  r.final_response = "Summary of the week: " + std::string(1200, 'r');
  if (r.status == "failed") r.error = "provider interrupted the run";
  r.provider_session_id = "3f0c2a8e-1d4b-4c6a-9e2f-7b8a9c0d1e2f";
  r.usage.input_tokens = 12'345;
  r.usage.output_tokens = 2'345;
  r.usage.cost_usd = 0.0421;
  r.usage.cost_source = "computed";
  r.usage.latency_ms = 45'000;
  r.chat_notification = {"marker", "posted", "in-app-default", 1'735'689'700'000};
  r.trigger.schedule.kind = "weekly";
  r.trigger.schedule.weekly_every = 1;
  r.trigger.schedule.weekly_weekdays = {1};
  r.created_at = 1'735'689'600'000 + run * 3'600'000LL + task;
  r.queued_at = r.created_at;
  r.started_at = r.created_at + 10;
  r.completed_at = r.created_at + 45'010;
  r.duration_ms = 45'000;
  r.updated_at = r.completed_at;
  return r;
}

void DropFromCache(const std::string& tasks) {
  for (const auto& e : std::filesystem::recursive_directory_iterator(tasks)) {
    if (!e.is_regular_file()) continue;
    int fd = ::open(e.path().c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    ::fdatasync(fd);
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    ::close(fd);
  }
}

struct Shell {
  double wall_ms;
  double cpu_ms;
};
Shell Run(const std::string& command) {
  double c0 = ChildrenCPUMs();
  auto t0 = std::chrono::steady_clock::now();
  if (std::system(command.c_str()) != 0) std::fprintf(stderr, "failed: %s\n", command.c_str());
  return {Ms(std::chrono::steady_clock::now() - t0), ChildrenCPUMs() - c0};
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // progress shows when the output goes to a file
  int tasks = argc > 1 ? std::atoi(argv[1]) : 1000;
  int runs = argc > 2 ? std::atoi(argv[2]) : 100;
  int idle_seconds = argc > 3 ? std::atoi(argv[3]) : 60;
  int edit_wait = argc > 4 ? std::atoi(argv[4]) : 420;
  std::string root = std::filesystem::temp_directory_path() / ("tasks-bench-" + std::to_string(::getpid()));
  std::string tasks_dir = root + "/tasks";
  int64_t bytes = 0;
  for (int t = 0; t < tasks; ++t) {
    std::string dir = tasks_dir + "/task_" + std::to_string(100'000 + t);
    std::filesystem::create_directories(dir + "/runs");
    std::ofstream(dir + "/task.json") << R"({"id": "task_)" << 100'000 + t << R"(", "name": "Weekly digest )" << t
                                      << R"(", "agentId": "main", "prompt": "Summarise the week", "createdAt": 1})"
                                      << "\n";
    for (int r = 0; r < runs; ++r) {
      RunRecord rec = Record(t, r);
      std::string text = base::json::MarshalIndent(rec, "  ").value() + "\n";
      bytes += static_cast<int64_t>(text.size());
      std::ofstream(dir + "/runs/" + rec.id + ".json") << text;
    }
  }
  std::printf("profile: %d Tasks x %d records, %.1f MB of records, in %s\n", tasks, runs, bytes / 1e6, root.c_str());

  auto store = domain::tasks::NewProfileStore("bench", root).value();
  auto t0 = std::chrono::steady_clock::now();
  (void)store->ListRunPage(0, 50, {});  // builds the index
  std::printf("index build: %.0f ms\n", Ms(std::chrono::steady_clock::now() - t0));

  domain::tasks::PacingStep no_pacing = [](const base::Context&) { return base::Error(); };
  std::string find = "find " + tasks_dir + " -name '*.json' | wc -l > /dev/null";
  std::string cat = "find " + tasks_dir + " -name '*.json' -print0 | xargs -0 cat > /dev/null";
  std::printf("\n%-28s %10s %10s %12s\n", "pass, pacing off", "wall_ms", "cpu_ms", "bytes_read");
  for (const char* cache : {"warm", "cold", "warm", "cold"}) {
    if (std::string(cache) == "cold") DropFromCache(tasks_dir);
    double c0 = ThreadCPUMs();
    int64_t b0 = ReadBytes();
    auto w0 = std::chrono::steady_clock::now();
    domain::tasks::ReconcileResult pass = store->ReconcileRunIndex(base::Context::Background(), no_pacing);
    double wall = Ms(std::chrono::steady_clock::now() - w0);
    if (pass.error) std::fprintf(stderr, "pass: %s\n", pass.error.Message().c_str());
    std::printf("%-28s %10.0f %10.0f %12lld\n", (std::string("reconcile, ") + cache).c_str(), wall, ThreadCPUMs() - c0,
                static_cast<long long>(ReadBytes() - b0));
    if (std::string(cache) == "cold") DropFromCache(tasks_dir);
    Shell f = Run(find);
    std::printf("%-28s %10.0f %10.0f %12s\n", (std::string("find | wc -l, ") + cache).c_str(), f.wall_ms, f.cpu_ms,
                "-");
    if (std::string(cache) == "cold") DropFromCache(tasks_dir);
    Shell c = Run(cat);
    std::printf("%-28s %10.0f %10.0f %12lld\n", (std::string("find | xargs cat, ") + cache).c_str(), c.wall_ms,
                c.cpu_ms, static_cast<long long>(bytes));
  }

  // The loop with pacing on, as the started app runs it.
  std::atomic<int> changes{0};
  auto loop = store->StartRunIndexMaintenance([&] { ++changes; }).value();
  double p0 = ProcessCPUMs();
  auto i0 = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(idle_seconds));
  double share = (ProcessCPUMs() - p0) / Ms(std::chrono::steady_clock::now() - i0);
  std::printf("\nidle loop, pacing on: %.2f%% of a core over %d s\n", share * 100, idle_seconds);

  // Pages of 50 with a search filter while the pass runs.
  domain::tasks::RunFilter filter;
  filter.search = "digest 4";
  std::vector<double> page_ms;
  for (int i = 0; i < 200; ++i) {
    auto q0 = std::chrono::steady_clock::now();
    auto page = store->ListRunPage(i % 5 * 50, 50, filter);
    page_ms.push_back(Ms(std::chrono::steady_clock::now() - q0));
    if (!page.ok() || page->records.empty()) std::fprintf(stderr, "page %d empty\n", i);
    std::this_thread::sleep_for(20ms);
  }
  std::sort(page_ms.begin(), page_ms.end());
  std::printf("ListRunPage(50, search) during a pass: p50 %.1f ms, p99 %.1f ms, max %.1f ms\n", page_ms[100],
              page_ms[197], page_ms.back());

  // An outside edit of one record (its usage only): when does the index show it?
  std::string victim =
      tasks_dir + "/task_" + std::to_string(100'000 + tasks / 2) + "/runs/" + Record(tasks / 2, runs / 2).id + ".json";
  RunRecord edited = Record(tasks / 2, runs / 2);
  edited.error = "edited outside";
  std::ofstream(victim) << base::json::MarshalIndent(edited, "  ").value() << "\n";
  auto e0 = std::chrono::steady_clock::now();
  bool shown = false;
  domain::tasks::RunFilter edit_filter;
  edit_filter.search = "edited outside";  // matches only once the index holds the new text
  while (std::chrono::steady_clock::now() - e0 < std::chrono::seconds(edit_wait)) {
    auto page = store->ListRunPage(0, 1, edit_filter);
    if (page.ok() && page->total > 0) {
      shown = true;
      break;
    }
    std::this_thread::sleep_for(1s);
  }
  if (shown) {
    std::printf("outside edit shown after %.1f s\n", Ms(std::chrono::steady_clock::now() - e0) / 1000);
  } else {
    std::printf("outside edit not shown within %d s\n", edit_wait);
  }
  loop->Stop();
  std::filesystem::remove_all(root);
  return 0;
}
