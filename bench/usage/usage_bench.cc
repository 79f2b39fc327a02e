// Usage ledger benchmarks, run by hand:
//   usage_bench gen DIR [AGENTS] [ROWS_PER_AGENT_DAY]   a year (2025) of day files under DIR/agents
//   usage_bench run DIR [ROUNDS]                         the views beside jq over the same files
// "run" asks the usage UI service (bound as the web UI calls it, JSON in and out) at
// 2025-12-31 18:00 UTC in the host's zone (set TZ): the month view, in alternating rounds
// with `jq -s` summing the month's day files; then, each in a child process of its own for
// its peak memory, the year view, the three period tiles, and `jq -n` reducing the year's files.
// Prints medians (wall, CPU) and peak resident sizes.

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/testing/fake_clock.h"
#include "domain/usage/public/ledger.h"
#include "domain/usage/owner.h"
#include "domain/usage/profile_series.h"
#include "domain/usage/ui/binding.h"
#include "platform/localtime/localtime.h"

extern char** environ;

namespace usage = domain::usage;

namespace {

constexpr int64_t kYearStart = 1735689600000;  // 2025-01-01T00:00:00Z
constexpr int64_t kDayMs = 86'400'000;
// Six hours before the UTC year ends, so the generated rows of the last day with later timestamps
// lie after this moment.
constexpr int64_t kNow = 1767204000000;  // 2025-12-31T18:00:00Z

// Ids count from one with at least two digits: index 0 gives "a01" and index 19 gives "a20".
std::string AgentID(int i) {
  char b[16];
  std::snprintf(b, sizeof b, "a%02d", i + 1);
  return b;
}

// Writes one file per agent and UTC day, replacing a file of the same name. Agent folders from an
// earlier, larger run stay, and Run picks them up too. With 20 agents and 274 rows a day this
// makes 20 * 365 * 274 = 2,000,200 rows.
int Generate(const std::string& dir, int agents, int per_day) {
  struct Shape {
    const char* invoker;
    const char* provider;
    const char* model;
    const char* role;
    bool reported;
  } shapes[] = {
      {"claude", "anthropic", "claude-opus-4-6", "agent", true},
      {"claude", "anthropic", "claude-sonnet-4-6", "agent", true},
      {"codex", "openai", "gpt-5.5", "agent", false},
      {"claude", "anthropic", "claude-haiku-4-5", "entity", false},
      {"pi", "openrouter", "kimi-k2", "agent", false},
  };
  int64_t rows = 0, bytes = 0;
  // The fixed seed makes every run with the same arguments draw the same values, so timings and
  // totals can be compared between runs. Adding, removing or reordering a draw changes all rows
  // after it.
  uint64_t seed = 42;
  auto next = [&] {
    // Unsigned overflow wraps, which the generator relies on. The shift keeps the upper 31 bits,
    // so the result is never negative and the remainders taken below are not either.
    seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<int64_t>(seed >> 33);
  };
  for (int a = 0; a < agents; ++a) {
    std::string folder = dir + "/agents/" + AgentID(a) + "/usage";
    std::filesystem::create_directories(folder);
    for (int d = 0; d < 365; ++d) {
      int64_t day = kYearStart + d * kDayMs;
      std::string text;
      for (int i = 0; i < per_day; ++i) {
        const Shape& s = shapes[next() % 5];
        usage::Row r;
        r.invoker_version = "2.1.347";
        // Forty consecutive rows share a session: 274 rows give i / 40 from 0 to 6, so seven
        // sessions a day.
        r.session_id = "3f2a7c1e-8d4b-4c55-9a1e-" + std::to_string(100000000000 + d * 1000 + i / 40);
        r.provider = s.provider;
        r.profile_id = "default";
        // Rows are spread evenly over the day with up to 999 ms of jitter. At 274 rows a slot is
        // 86,400,000 / 274 = 315,328 ms, so timestamps rise through the file and the last one
        // stays inside its day. The order holds while a slot is at least 1000 ms.
        r.ts = day + (kDayMs / per_day) * i + next() % 1000;
        // The step of 1000 per day keeps turn ids distinct within an agent for up to 1000 rows a
        // day. Different agents reuse the same ids.
        r.turn_id = "trn-" + std::to_string(1000000000000000 + d * 1000 + i);
        r.stream = "in-app-default";
        r.role = s.role;
        r.invoker = s.invoker;
        r.model = s.model;
        r.effort = "high";
        r.in = 2000 + next() % 30000;
        r.out = 100 + next() % 4000;
        r.cache_read = next() % 80000;
        r.cache_write = next() % 5000;
        r.first_prompt = r.in + r.cache_write;
        r.last_prompt = r.in;
        r.last_context = r.in + r.cache_read;
        r.ctx = 200000;
        r.latency_ms = 1000 + next() % 60000;
        // Reported shapes carry a provider cost below 1 USD and other invokers a computed one
        // below 0.1 USD. Rows of "pi" get neither and keep the row's default cost fields. They
        // also skip the draw, so the shape picked affects the numbers that follow.
        if (s.reported) {
          r.cost_usd = static_cast<double>(next() % 100000) / 1e5;
          r.reported_cost_usd = r.cost_usd;
          r.cost_source = "provider";
        } else if (std::string_view(s.invoker) != "pi") {
          r.cost_usd = static_cast<double>(next() % 100000) / 1e6;
          r.cost_source = "computed";
        }
        text += base::json::Marshal(r).value();
        text += '\n';
        ++rows;
      }
      // The name is the UTC date of the day's start, such as 2025-01-01.jsonl. Run selects
      // December's files by comparing these names as text.
      std::ofstream(folder + "/" + usage::UTCDate(day) + ".jsonl", std::ios::binary) << text;
      bytes += static_cast<int64_t>(text.size());
    }
  }
  std::printf("gen: %d agents, %lld rows, %.1f MB of day files\n", agents, static_cast<long long>(rows),
              static_cast<double>(bytes) / 1e6);
  return 0;
}

// The Profile's Agents: every folder under agents/.
class Agents : public usage::AgentRuntime {
 public:
  explicit Agents(std::vector<usage::Agent> agents) : agents_(std::move(agents)) {}
  base::Result<base::Registration> AcquireRead(std::string_view) override { return base::Registration(); }
  int64_t ContextWindow(std::string_view) override { return 0; }
  base::Result<std::vector<usage::Agent>> ListAgents() override { return agents_; }
  // The ledger views are measured without a memory store, so asking for one is answered with an
  // error.
  base::Result<domain::memory::Store*> MemoryStore(std::string_view) override {
    return base::Error::New("no memory store");
  }

 private:
  std::vector<usage::Agent> agents_;
};

// Serves as both the catalog and the resolver, which is why Run passes the same object twice to
// ProfileSeries. The resolver ignores the id it is given and hands out the one shared Owner.
class OneProfile : public usage::ProfileCatalog, public usage::ProfileOwnerResolver {
 public:
  explicit OneProfile(std::shared_ptr<const usage::Owner> owner) : owner_(std::move(owner)) {}
  base::Result<std::vector<usage::Profile>> List() override {
    return std::vector<usage::Profile>{{"default", "Default", false, false}};
  }
  base::Result<std::shared_ptr<const usage::Owner>> ResolveUsage(std::string_view) override { return owner_; }

 private:
  std::shared_ptr<const usage::Owner> owner_;
};

struct Sample {
  double wall = 0;
  double cpu = 0;
  // In KiB, the unit Linux uses for ru_maxrss; the printouts divide by 1024 for MB.
  long rss_kib = 0;
  std::string out;
};

double Now() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

// Covers all threads of this process but not its children, so jq's CPU time never enters the
// figures for the month view.
double ProcessCPU() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Runs argv with its standard output in a pipe: wall, CPU and peak memory from wait4.
Sample Spawn(const std::vector<std::string>& args) {
  int fds[2];
  if (pipe(fds) != 0) std::exit(1);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  std::vector<char*> argv;
  // The pointers refer to the strings in args, which must stay unchanged until the spawn call
  // returns.
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  Sample s;
  double start = Now();
  pid_t pid = 0;
  if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
    std::perror("spawn");
    std::exit(1);
  }
  // The parent has to drop its write end, or the read loop would never see end of file. Reading
  // everything before wait4 also matters: a child blocked on a full pipe could not exit.
  close(fds[1]);
  char buf[4096];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) s.out.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  int status = 0;
  rusage ru{};
  // Takes the usage of this one child; getrusage with RUSAGE_CHILDREN would mix in the children
  // reaped before it.
  wait4(pid, &status, 0, &ru);
  s.wall = Now() - start;
  s.cpu = static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
          static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
  s.rss_kib = ru.ru_maxrss;
  while (!s.out.empty() && (s.out.back() == '\n' || s.out.back() == ' ')) s.out.pop_back();
  return s;
}

// Runs `fn` once in a child process: its wall and CPU time, peak memory and printed answer.
template <class F>
Sample InChild(F fn) {
  int fds[2];
  if (pipe(fds) != 0) std::exit(1);
  double start = Now();
  pid_t pid = fork();
  // The child works on a copy of the parent's memory, so whatever fn changes is lost and only the
  // returned string comes back through the pipe.
  if (pid == 0) {
    close(fds[0]);
    std::string out = fn();
    (void)!write(fds[1], out.data(), out.size());
    // Leaves without flushing stdio buffers or running exit handlers. With a plain exit, text the
    // parent had printed but not yet flushed could appear twice when output goes to a file.
    _exit(0);
  }
  close(fds[1]);
  Sample s;
  char buf[4096];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) s.out.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  int status = 0;
  rusage ru{};
  wait4(pid, &status, 0, &ru);
  s.wall = Now() - start;
  s.cpu = static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
          static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
  s.rss_kib = ru.ru_maxrss;
  return s;
}

// Sorts its own copy, so the caller's samples keep their order. An even count yields the upper
// middle value: of four samples, the third smallest. No samples give 0.
double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

int Run(const std::string& dir, int rounds) {
  std::vector<usage::Agent> agents;
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir + "/agents")) names.push_back(e.path().filename());
  // Directory iteration has no defined order; sorting gives the service the same agent list each
  // time.
  std::sort(names.begin(), names.end());
  for (const std::string& n : names) agents.push_back({n, n, "user", ""});
  Agents runtime(agents);
  // Pins the present to the generated year, so the views cover the same rows whatever day the
  // benchmark runs.
  base::FakeClock clock(base::FromUnixMilli(kNow));
  usage::OwnerOptions o;
  // A raw pointer: runtime, like the clock below, is declared before the owner and so is destroyed
  // after it.
  o.agents = &runtime;
  o.usage_dir = [dir](std::string_view agent) -> base::Result<std::string> {
    return dir + "/agents/" + std::string(agent) + "/usage";
  };
  o.clock = &clock;
  auto owner = std::shared_ptr<const usage::Owner>(usage::NewOwner(std::move(o)));
  OneProfile profiles(owner);
  usage::ProfileSeries series(profiles, profiles);
  usage::ui::UsageService service(series);
  platform::webapp::runtime::Service bound = usage::ui::UsageBinding().For(service);
  // Finds a bound method by name and returns a copy of its callable; a missing name ends the
  // program.
  auto method = [&](const std::string& name) {
    for (auto& [n, fn] : bound.methods) {
      if (n == name) return fn;
    }
    std::exit(1);
  };
  auto series_call = method("UsageSeries");
  auto periods_call = method("UsagePeriods");
  // Parsing the arguments and marshalling the reply happen in here, so the timings include the
  // JSON work on both ends. A failed call ends the program, so no failed reply is timed as a
  // result.
  auto ask = [&](auto& fn, const std::string& args) -> std::string {
    auto value = fn(base::Context::Background(), base::json::Parse(args).value());
    if (!value.ok()) {
      std::fprintf(stderr, "%s\n", value.error().Message().c_str());
      std::exit(1);
    }
    return base::json::Marshal(*value).value();
  };
  // A total that is not an integer shows up as -1.
  auto total_of = [](const std::string& reply) {
    return base::json::Parse(reply).value().Find("total")->as_int().value_or(-1);
  };
  const std::string month_args = R"([{"profileId":"default","view":"month","groupBy":"model"}])";
  const std::string year_args = R"([{"profileId":"default","view":"year","groupBy":"agent"}])";

  // December in the host's zone, as the month view counts it.
  platform::localtime::Zone zone = platform::localtime::Zone::Local();
  auto local_start = [&](int64_t utc_midnight) {
    return base::UnixMilli(platform::localtime::StartOfDate(base::FromUnixMilli(utc_midnight), zone));
  };
  // The arguments are 334 and 365 days after kYearStart, the UTC midnights of 1 December 2025 and
  // 1 January 2026. The jq filters include the lower bound and exclude the upper one.
  int64_t december = local_start(1764547200000), january = local_start(1767225600000);
  // The files of December (local) and of the year, for jq; jq keeps the same rows.
  std::vector<std::string> month_files{"jq", "-s",
                                       "map(select(.ts >= " + std::to_string(december) + " and .ts < " +
                                           std::to_string(january) + ") | .in + .out) | add"};
  int64_t year_from = local_start(kYearStart), year_to = january;
  // With -n and inputs, jq folds rows one at a time, whereas -s above first gathers all of them
  // into one array. That keeps a year of rows out of jq's memory.
  std::vector<std::string> year_files{"jq", "-n",
                                      "reduce (inputs | select(.ts >= " + std::to_string(year_from) + " and .ts < " +
                                          std::to_string(year_to) + ")) as $r (0; . + $r.in + $r.out)"};
  for (const std::string& n : names) {
    for (const auto& e : std::filesystem::directory_iterator(dir + "/agents/" + n + "/usage")) {
      std::string name = e.path().filename();
      // December 2025 in the host's zone can start on 30 November UTC and end on 1 January.
      if (name >= "2025-11-30" && name < "2026-01-02") month_files.push_back(e.path());
      // Each file is an argument of its own: 20 agents with 365 days pass 7300 paths, which must
      // fit the system's limit on argument size or the spawn fails.
      year_files.push_back(e.path());
    }
  }
  // The first three entries are the program, its flag and the filter, and must stay in front. The
  // file counts printed later subtract the same three.
  std::sort(month_files.begin() + 3, month_files.end());

  std::vector<double> ours_wall, ours_cpu, jq_wall, jq_cpu;
  long jq_rss = 0;
  int64_t ours_total = 0;
  std::string jq_total;
  (void)ask(series_call, month_args);  // first use: the price table is decoded once per process
  for (int r = 0; r < rounds; ++r) {
    auto ours = [&] {
      double w = Now(), c = ProcessCPU();
      std::string reply = ask(series_call, month_args);
      // Both clocks are read before the reply is parsed for its total, which keeps that parse out
      // of the sample.
      ours_wall.push_back(Now() - w);
      ours_cpu.push_back(ProcessCPU() - c);
      ours_total = total_of(reply);
    };
    auto theirs = [&] {
      Sample s = Spawn(month_files);
      jq_wall.push_back(s.wall);
      jq_cpu.push_back(s.cpu);
      // Memory keeps the highest peak of all rounds, while the times are reported as medians.
      jq_rss = std::max(jq_rss, s.rss_kib);
      jq_total = s.out;
    };
    // Swapping the order spreads effects of going first, such as a warm file cache, over both
    // sides. With 7 rounds ours leads in four and jq in three.
    if (r % 2 == 0) {
      ours();
      theirs();
    } else {
      theirs();
      ours();
    }
  }
  // Rows of the month: the files hold a few days beyond it, which jq counts too.
  std::printf(
      "month view (%zu day files incl. edges), %d rounds: ours %.1f ms wall, %.1f ms CPU (total %lld); "
      "jq -s %.1f ms wall, %.1f ms CPU, %.1f MB peak (total %s)\n",
      month_files.size() - 3, rounds, Median(ours_wall) * 1e3, Median(ours_cpu) * 1e3,
      static_cast<long long>(ours_total), Median(jq_wall) * 1e3, Median(jq_cpu) * 1e3, jq_rss / 1024.0,
      jq_total.c_str());

  // The child inherits the state left by the warm-up and the month rounds, so the first-use
  // decoding is not part of its time.
  Sample year = InChild([&] { return std::to_string(total_of(ask(series_call, year_args))); });
  Sample periods = InChild([&] {
    std::string reply = ask(periods_call, R"([{"profileId":"default","allProfiles":false}])");
    // Index 2 is the year tile, after week and month.
    return std::to_string(base::json::Parse(reply).value().as_array()[2].Find("total")->as_int().value_or(-1));
  });
  Sample jq_year = Spawn(year_files);
  std::printf("year view, %zu agents: %.2f s wall, %.2f s CPU, %.1f MB peak (total %s)\n", names.size(), year.wall,
              year.cpu, year.rss_kib / 1024.0, year.out.c_str());
  std::printf(
      "period tiles (week, month, year against the year before): %.2f s wall, %.2f s CPU, %.1f MB peak "
      "(year total %s)\n",
      periods.wall, periods.cpu, periods.rss_kib / 1024.0, periods.out.c_str());
  std::printf("jq -n reduce over the year's %zu files: %.2f s wall, %.2f s CPU, %.1f MB peak (total %s)\n",
              year_files.size() - 3, jq_year.wall, jq_year.cpu, jq_year.rss_kib / 1024.0, jq_year.out.c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 3 && std::string(argv[1]) == "gen") {
    // Text that is not a number becomes 0 through atoi: zero agents write nothing, and zero rows
    // leave empty day files.
    return Generate(argv[2], argc > 3 ? std::atoi(argv[3]) : 20, argc > 4 ? std::atoi(argv[4]) : 274);
  }
  if (argc >= 3 && std::string(argv[1]) == "run") return Run(argv[2], argc > 3 ? std::atoi(argv[3]) : 7);
  std::fprintf(stderr, "usage: usage_bench gen DIR [AGENTS] [ROWS_PER_AGENT_DAY] | run DIR [ROUNDS]\n");
  return 2;
}
