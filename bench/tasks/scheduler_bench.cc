// One Scheduler pass and one flush of pending chat notices (what follows every chat Turn) on a
// Profile with 1,000 hourly Tasks of 100 run records each, beside `cat` of the 1,000 task.json
// files and of all records, with CPU time and bytes read (rchar) of each, warm cache:
//   - the pass as the app runs it: the Tasks listed through the run index, the Agent checked,
//     every schedule examined and its state saved (a minute after the previous pass: nothing
//     falls due);
//   - the same listing as the plain Task listing does it (every run folder scanned);
//   - the flush as the app runs it (the index's pending-notice keys; one notice pending);
//   - the flush's listing as a full listing of every run record.
//
//   build/bench/tasks/scheduler_bench [tasks=1000] [runs=100] [rounds=5]

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/json.h"
#include "cpu_time.h"
#include "domain/agents/public/registry.h"
#include "domain/tasks/owner.h"
#include "domain/tasks/runner.h"
#include "domain/tasks/scheduler.h"
#include "domain/tasks/store.h"
#include "platform/filestore/filestore.h"
#include "process_counters.h"

namespace {

using bench::ChildrenCPUMs;
using bench::ReadBytes;
using domain::tasks::RunRecord;
constexpr int64_t kT0 = 1'735'689'600'000;
constexpr int64_t kHour = 3'600'000;

std::string TaskID(int t) { return "task_" + std::to_string(100'000 + t); }

RunRecord Record(int task, int run) {
  RunRecord r;
  r.invocation_target = {"claude", "anthropic", "claude-sonnet-4-5"};
  r.profile_id = "bench";
  r.id = "run_" + std::to_string(1'000'000 + run) + "a" + std::to_string(task);
  r.task_id = TaskID(task);
  r.task_name = "Hourly digest " + std::to_string(task);
  r.agent_id = "main";
  r.status = "succeeded";
  r.origin = {"scheduled", kT0 + run * kHour, "schedule"};
  r.output_destination = {"folder", "/home/u/.tarnwick/output/main/tasks/x/y"};
  r.output_links = {{"Output folder", "/home/u/.tarnwick/output/main/tasks/x/y", "folder", true}};
  r.context_preload = "balanced";
  r.rendered_prompt = std::string(1500, 'p');
  r.final_response = "Summary of the hour: " + std::string(1200, 'r');
  r.provider_session_id = "3f0c2a8e-1d4b-4c6a-9e2f-7b8a9c0d1e2f";
  r.chat_notification = {"marker", "posted", "in-app-default", kT0};
  r.scheduled_starts = {1, kT0 + run * kHour, kT0 + run * kHour};
  r.trigger.schedule.kind = "interval";
  r.trigger.schedule.interval_every = 1;
  r.trigger.schedule.interval_unit = "hours";
  r.created_at = kT0 + run * kHour + task;
  r.completed_at = r.created_at + 45'010;
  r.updated_at = r.completed_at;
  return r;
}

// The Scheduler's hand-offs are never reached (nothing falls due); counted all the same.
class CountingRunner final : public domain::tasks::ScheduledRunner {
 public:
  base::Result<RunRecord> RunScheduledWindow(const base::Context&, std::string_view,
                                             const domain::tasks::ScheduledDispatch&) override {
    ++handed;
    return base::Error::New("bench: no runs");
  }
  base::Result<RunRecord> SkipScheduledWindow(const base::Context&, std::string_view, const std::string&,
                                              const domain::tasks::ScheduledDispatch&) override {
    ++handed;
    return base::Error::New("bench: no runs");
  }
  int handed = 0;
};

// The flush asks for an Agent's runtime only to post a notice; none is to be had here, so the
// one pending notice stays pending and every flush does the same work.
class NoRuntimes final : public domain::tasks::RuntimeProvider {
 public:
  base::Result<domain::tasks::AgentRuntime> RuntimeForTaskRun(const base::Context&, std::string_view) override {
    return base::Error::New("bench: no runtime");
  }
};

struct Figure {
  double cpu_ms;
  int64_t bytes;
};

template <class F>
Figure Measure(int rounds, F&& f) {
  std::vector<double> cpu;
  std::vector<double> bytes;
  for (int i = 0; i < rounds; ++i) {
    double c0 = bench::ThreadCPU();
    int64_t b0 = ReadBytes();
    f();
    cpu.push_back((bench::ThreadCPU() - c0) * 1e3);
    bytes.push_back(static_cast<double>(ReadBytes() - b0));
  }
  return {bench::Median(cpu), static_cast<int64_t>(bench::Median(bytes))};
}

Figure Shell(int rounds, const std::string& command, int64_t bytes) {
  std::vector<double> cpu;
  for (int i = 0; i < rounds; ++i) {
    double c0 = ChildrenCPUMs();
    if (std::system(command.c_str()) != 0) std::fprintf(stderr, "failed: %s\n", command.c_str());
    cpu.push_back(ChildrenCPUMs() - c0);
  }
  return {bench::Median(cpu), bytes};
}

void Print(const char* what, const Figure& f) {
  std::printf("%-46s %10.1f %14lld\n", what, f.cpu_ms, static_cast<long long>(f.bytes));
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  int tasks = argc > 1 ? std::atoi(argv[1]) : 1000;
  int runs = argc > 2 ? std::atoi(argv[2]) : 100;
  int rounds = argc > 3 ? std::atoi(argv[3]) : 5;
  setenv("TZ", "UTC", 1);
  std::string root = std::filesystem::temp_directory_path() / ("scheduler-bench-" + std::to_string(::getpid()));
  std::string tasks_dir = root + "/tasks";
  int64_t record_bytes = 0, task_bytes = 0;
  // Five minutes past the hour of the last run: the passes below see no start fall due.
  int64_t now = kT0 + runs * kHour + 5 * 60'000;
  for (int t = 0; t < tasks; ++t) {
    domain::tasks::Task task;
    task.id = TaskID(t);
    task.name = "Hourly digest " + std::to_string(t);
    task.agent_id = "main";
    task.prompt = "Summarise the hour";
    task.context_preload = "balanced";
    task.output_destination.kind = "default";
    task.schedule_enabled = true;
    domain::tasks::Schedule s;
    s.kind = "interval";
    s.interval = {1, "hours"};
    s.catch_up = true;
    s.anchor_at = kT0;
    s.last_checked_at = now - 4 * 60'000;
    s.next_run_at = kT0 + (runs + 1) * kHour;
    task.schedule = s;
    task.created_at = task.updated_at = kT0;
    std::string dir = tasks_dir + "/" + task.id;
    std::filesystem::create_directories(dir + "/runs");
    std::string text = base::json::MarshalIndent(task, "  ").value() + "\n";
    task_bytes += static_cast<int64_t>(text.size());
    std::ofstream(dir + "/task.json") << text;
    for (int r = 0; r < runs; ++r) {
      RunRecord rec = Record(t, r);
      // One notice waits for the main chat to be idle.
      if (t == tasks / 2 && r == runs - 1) rec.chat_notification = {"marker", "pending", "in-app-default", 0};
      std::string rtext = base::json::MarshalIndent(rec, "  ").value() + "\n";
      record_bytes += static_cast<int64_t>(rtext.size());
      std::ofstream(dir + "/runs/" + rec.id + ".json") << rtext;
    }
  }
  std::printf("profile: %d hourly Tasks x %d records, %.1f MB of records, %.2f MB of task.json, in %s\n", tasks, runs,
              record_bytes / 1e6, task_bytes / 1e6, root.c_str());

  domain::tasks::StoreHooks hooks;
  int64_t clock = now;
  hooks.now = [&] { return clock; };
  auto store = domain::tasks::NewProfileStore("bench", root, hooks).value();
  (void)store->ListIndexedTasks();  // the index, as Start builds it

  // The Agent check reads the Profile's Agent folders, as the Owner's does.
  std::filesystem::create_directories(root + "/agents/main");
  std::ofstream(root + "/agents/main/agent.json") << R"({"name": "main"})"
                                                  << "\n";
  std::ofstream(root + "/agents/main/SOUL.md") << "I am main.\n";
  std::shared_ptr<domain::agents::Registry> registry = domain::agents::NewProfileRegistry(root, false).value();
  domain::tasks::Owner agents_policy(store.get(), registry, nullptr, nullptr, {});

  CountingRunner handoffs;
  domain::tasks::SchedulerOptions so;
  so.agent_usable = [&](std::string_view id) { return agents_policy.AgentUsable(id); };
  so.store = store.get();
  so.runner = &handoffs;
  so.now = [&] { return clock; };
  so.zone = platform::localtime::Zone::UTC();
  domain::tasks::Scheduler scheduler(std::move(so));
  NoRuntimes no_runtimes;
  domain::tasks::Runner runner({.store = store.get(), .provider = &no_runtimes, .now = [&] { return clock; }});

  std::printf("\n%-46s %10s %14s\n", "warm cache, median of rounds", "cpu_ms", "bytes_read");
  clock = now - 4 * 60'000;
  Figure pass = Measure(rounds, [&] {
    clock += 30'000;  // half a minute later: nothing falls due, every state is saved
    auto [result, err] = scheduler.Check(base::Context::Background());
    if (err || result.checked != tasks)
      std::fprintf(stderr, "pass: %d checked, %s\n", result.checked, err.Message().c_str());
  });
  Print("Scheduler pass (index listing, 1,000 saves)", pass);
  Figure plain = Measure(rounds, [&] { (void)store->List(); });
  Print("  its listing as the plain Task listing", plain);
  Figure indexed = Measure(rounds, [&] { (void)store->ListIndexedTasks(); });
  Print("  its listing through the index alone", indexed);
  Figure flush = Measure(rounds, [&] {
    base::Partial<std::vector<RunRecord>> posted =
        runner.FlushPendingChatReplies(base::Context::Background(), "main", "in-app-default");
    if (posted.error) std::fprintf(stderr, "flush: %s\n", posted.error.Message().c_str());
  });
  Print("flush after a Turn (index keys, 1 pending)", flush);
  Figure full = Measure(rounds, [&] { (void)store->ListRunRecords(""); });
  Print("  the flush's listing as every record read", full);
  Print("cat of the task.json files",
        Shell(rounds, "find " + tasks_dir + " -name task.json -print0 | xargs -0 cat > /dev/null", task_bytes));
  Print("cat of all run records",
        Shell(rounds, "find " + tasks_dir + "/*/runs -name '*.json' -print0 | xargs -0 cat > /dev/null", record_bytes));
  if (handoffs.handed != 0) std::fprintf(stderr, "unexpected hand-offs: %d\n", handoffs.handed);
  std::filesystem::remove_all(root);
  return 0;
}
