// Storage and dashboard benchmarks, run by hand:
//   dashboard_bench gen DIR [AGENTS] [MB]   a home under DIR: AGENTS Agents (50) with index files,
//                                           transcripts and a day of usage rows, an event log and
//                                           a speech model; MB (2048) of event and transcript files
//   dashboard_bench run DIR [ROUNDS] [cold] the storage service's GetStorage beside `du -sb` of
//                                           the same folders, in alternating rounds of one run;
//                                           with "cold" the kernel's caches are dropped before
//                                           every run (root only). Then GetDashboard for the
//                                           home's Agents, warm.
// Both services are asked as the web UI asks them: the bound method, JSON in and out. The files
// are sparse (their size is set, their blocks are not written): both the walk and du read only
// the file system's metadata, which is the same for a written file, and the disk stays free.

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "app/dashboard/dashboard.h"
#include "app/usage/usage.h"
#include "base/json.h"
#include "base/testing/fake_clock.h"
#include "domain/dashboard/ui/binding.h"
#include "domain/storage/ui/binding.h"
#include "domain/usage/public/ledger.h"

namespace dash = domain::dashboard;
namespace runtime = platform::webapp::runtime;

namespace {

// Fixed "now" for both halves of the benchmark: Generate dates files and usage rows back from it,
// and Run sets its fake clock to it. A home generated long ago therefore still has usage for
// "today". After changing it, generate the home again.
constexpr int64_t kNow = 1773230400000;  // 2026-03-11T12:00:00Z
constexpr int64_t kDayMs = 86'400'000;

// Takes a zero-based index: 0 gives "a01", 49 gives "a50". The padding is two digits, so index 99
// gives "a100", which sorts as text before "a11".
std::string AgentID(int i) {
  char b[16];
  std::snprintf(b, sizeof b, "a%02d", i + 1);
  return b;
}

// Formats in UTC, so the file names don't depend on the machine's time zone.
std::string Day(int64_t ms) {
  time_t t = ms / 1000;
  struct tm tm;
  gmtime_r(&t, &tm);
  char b[16];
  std::strftime(b, sizeof b, "%Y-%m-%d", &tm);
  return b;
}

// Creates missing parent folders and empties a file that is already there, then extends it to size
// as one hole. Any failure ends the program, so callers need no check.
void Sparse(const std::string& path, int64_t size) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0 || ::ftruncate(fd, size) != 0) {
    std::perror(path.c_str());
    std::exit(1);
  }
  ::close(fd);
}

int Generate(const std::string& dir, int agents, int64_t mb) {
  // Half the bytes in transcripts (a year of day files per Agent and a few session notes), half
  // in the event log (a year of day files, the MCP log in a subfolder).
  const int64_t bytes = mb * 1'000'000;
  const int days = 365;
  // With the defaults, half of 2,048,000,000 bytes over 50 * 405 files gives 50,567 bytes per
  // transcript. The 40 stands for the session notes written below and must change with that loop.
  const int64_t per_transcript = bytes / 2 / (agents * (days + 40));
  // Two files a day, one in each folder: 1,024,000,000 / 730 gives 1,402,739 bytes.
  const int64_t per_event_day = bytes / 2 / (days * 2);
  int64_t files = 0, total = 0;
  // A constant seed makes the same arguments give the same file sizes each time.
  uint64_t seed = 7;
  auto jitter = [&](int64_t n) {  // 50% to 150% of n
    seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
    // The high bits are used because the low bits of such a generator repeat after short periods.
    // For n = 1000 the result runs from 500 to 1500; the + 1 includes the upper end and keeps the
    // divisor above zero when n is 0.
    return n / 2 + static_cast<int64_t>((seed >> 33) % static_cast<uint64_t>(n + 1));
  };
  for (int a = 0; a < agents; ++a) {
    std::string folder = dir + "/agents/" + AgentID(a);
    // The index files are not added to total, and neither is the speech model, so du reports more
    // than the byte count printed at the end.
    Sparse(folder + "/.index.sqlite", 1 << 20);
    Sparse(folder + "/.index.sqlite-wal", 64 << 10);
    Sparse(folder + "/.index.sqlite-shm", 32 << 10);
    for (int d = 0; d < days; ++d) {
      int64_t n = jitter(per_transcript);
      Sparse(folder + "/memory/" + Day(kNow - d * kDayMs) + ".md", n);
      total += n;
      ++files;
    }
    for (int s = 0; s < 40; ++s) {
      int64_t n = jitter(per_transcript);
      Sparse(folder + "/memory/sessions/s" + std::to_string(s) + ".jsonl", n);
      total += n;
      ++files;
    }
    // Today's usage, for the dashboard's tokens.
    for (int i = 0; i < 20; ++i) {
      domain::usage::Row r;
      // Half a day before noon is midnight UTC, so the twenty rows fall at 00:00 to 00:19 of
      // kNow's own day, all before kNow. Per Agent, in and out add up to 20 * 1100 + 190 = 22,190
      // tokens.
      r.ts = kNow - kDayMs / 2 + i * 60'000;
      r.role = "agent";
      r.in = 1000 + i;
      r.out = 100;
      if (domain::usage::AppendRow(folder + "/usage", "", r)) std::exit(1);
    }
  }
  for (int d = 0; d < days; ++d) {
    for (const char* sub : {"", "mcp/"}) {
      int64_t n = jitter(per_event_day);
      Sparse(dir + "/logs/events/" + sub + Day(kNow - d * kDayMs) + ".jsonl", n);
      total += n;
      ++files;
    }
  }
  Sparse(dir + "/state/models/voice/whisper-base/model.bin", 147'951'465);
  std::printf("%d Agents, %lld event and transcript files, %lld bytes\n", agents, static_cast<long long>(files),
              static_cast<long long>(total));
  return 0;
}

double Seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Adds user and system time since the process began, so callers subtract two readings. RUSAGE_SELF
// covers all threads of the process; RUSAGE_CHILDREN covers only children that have ended and been
// waited for.
double CPUSeconds(int who) {
  struct rusage ru;
  ::getrusage(who, &ru);
  return ru.ru_utime.tv_sec + ru.ru_stime.tv_sec + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// Sorts its own copy, so the caller's rounds keep their order. An even count gives the upper
// middle value: 1, 2, 3, 4 gives 3. No rounds give 0.
double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// The sync comes first because the kernel drops only clean pages. Writing 3 drops the page cache
// and also the cached directory entries and inodes, which are what a metadata walk would otherwise
// find in memory. The buffered text goes out when f closes on return, still before the caller
// starts its clock.
void DropCaches() {
  ::sync();
  std::ofstream f("/proc/sys/vm/drop_caches");
  f << "3\n";
  if (!f) {
    std::fprintf(stderr, "cannot drop the caches (root only)\n");
    std::exit(1);
  }
}

runtime::Method Find(const runtime::Service& svc, const std::string& name) {
  for (const auto& [n, fn] : svc.methods) {
    if (n == name) return fn;
  }
  std::fprintf(stderr, "no method %s\n", name.c_str());
  std::exit(1);
}

// Parses the arguments, calls the method and marshals the result, so a time taken around Ask
// includes the JSON work in both directions. args is a JSON array holding the method's arguments,
// "[]" for none. An error from the method ends the program, so a failed call never counts as a
// round.
std::string Ask(const runtime::Method& fn, const std::string& args) {
  auto value = fn(base::Context::Background(), base::json::Parse(args).value());
  if (!value.ok()) {
    std::fprintf(stderr, "%s\n", value.error().Message().c_str());
    std::exit(1);
  }
  return base::json::Marshal(*value).value();
}

// The Agents as the Agents owner lists them, with fixed statistics.
class Agents final : public dash::AgentSource {
 public:
  explicit Agents(std::vector<std::string> ids) : ids_(std::move(ids)) {}
  dash::Activity AgentActivity(std::string_view) const override { return {}; }
  base::Result<dash::AgentStatistics> AgentStats(const dash::AgentStatsRequest& r) const override {
    // The last turn depends only on the length of the id: "a01" gives three seconds before kNow,
    // "a100" four.
    return dash::AgentStatistics{.turns = 10,
                                 .signals = 1,
                                 .days = 3,
                                 .bytes = 1000,
                                 .last_turn_ts = kNow - static_cast<int64_t>(r.agent_id.size()) * 1000};
  }
  base::Result<std::vector<dash::AgentSummary>> ListAgents() const override {
    std::vector<dash::AgentSummary> out;
    for (const std::string& id : ids_) out.push_back({id, "Agent " + id, "user", {"", "", "#4e79a7"}, "healthy"});
    return out;
  }

 private:
  std::vector<std::string> ids_;
};

class Sources final : public dash::ui::ProfileSources {
 public:
  // Keeps a reference to usage, so the composition that owns it must outlive this object. The
  // Agent list is built once and shared by each resolve.
  Sources(std::vector<std::string> ids, app::usage::HomeProfile& usage)
      : agents_(std::make_shared<Agents>(std::move(ids))), usage_(usage) {}
  base::Result<std::shared_ptr<const dash::AgentSource>> ResolveAgents(std::string_view) override { return agents_; }
  // Wraps the profile's ledger owner in a new LedgerTotals on each call; the wrapper shares
  // ownership of the owner. A failed lookup is passed on to the caller.
  base::Result<std::shared_ptr<const dash::UsageSource>> ResolveUsage(std::string_view id) override {
    std::shared_ptr<const domain::usage::Owner> owner = TRY(usage_.ResolveUsage(id));
    return std::shared_ptr<const dash::UsageSource>(std::make_shared<app::dashboard::LedgerTotals>(std::move(owner)));
  }

 private:
  std::shared_ptr<const dash::AgentSource> agents_;
  app::usage::HomeProfile& usage_;
};

class Providers final : public dash::ProviderSource {
 public:
  // Returns the fixed list whatever the arguments, so no CLI is started and no process launch
  // enters the dashboard's time.
  base::Partial<std::vector<dash::CLIVersion>> CheckVersions(const base::Context&, bool) override {
    return {LastVersions(), {}};
  }
  std::vector<dash::CLIVersion> LastVersions() const override {
    std::vector<dash::CLIVersion> out(3);
    const char* names[] = {"claude", "codex", "pi"};
    for (int i = 0; i < 3; ++i) {
      out[i].cli = names[i];
      out[i].enabled = true;
      out[i].status = "installed";
      out[i].installed = "1.0.0";
      out[i].path = "/usr/local/bin/" + out[i].cli;
      out[i].auth_status = "authenticated";
      out[i].ready = true;
    }
    return out;
  }
};

int Run(const std::string& dir, int rounds, bool cold) {
  ::setenv("TARNWICK_HOME", dir.c_str(), 1);
  ::unsetenv("TARNWICK_EVENTS_DIR");
  domain::storage::ui::StorageService storage;
  runtime::Service storage_bound = domain::storage::ui::StorageBinding().For(storage);
  // GetStorage is called with no arguments, so the folder to measure reaches it through the
  // environment set above, not through the call.
  runtime::Method get_storage = Find(storage_bound, "GetStorage");
  // The quotes keep a path with spaces as one argument in the shell.
  const std::string folders = "'" + dir + "/agents' '" + dir + "/logs/events' '" + dir + "/state/models/voice'";
  // With -b du counts apparent sizes. Counting allocated blocks instead would show next to nothing
  // for sparse files.
  const std::string du = "du -sb " + folders + " > /dev/null";

  std::vector<double> ours_wall, ours_cpu, du_wall, du_cpu;
  std::string figures;
  for (int r = 0; r < rounds; ++r) {
    // Dropped before each of the two readings, and outside the timed span; otherwise the second
    // would run on metadata the first had just loaded.
    if (cold) DropCaches();
    double cpu0 = CPUSeconds(RUSAGE_SELF);
    auto t0 = std::chrono::steady_clock::now();
    figures = Ask(get_storage, "[]");
    ours_wall.push_back(Seconds(std::chrono::steady_clock::now() - t0));
    ours_cpu.push_back(CPUSeconds(RUSAGE_SELF) - cpu0);

    if (cold) DropCaches();
    // The children's total keeps growing over the rounds, hence the difference. It includes the
    // shell that std::system starts, as does the wall time.
    double child0 = CPUSeconds(RUSAGE_CHILDREN);
    t0 = std::chrono::steady_clock::now();
    if (std::system(du.c_str()) != 0) return 1;
    du_wall.push_back(Seconds(std::chrono::steady_clock::now() - t0));
    du_cpu.push_back(CPUSeconds(RUSAGE_CHILDREN) - child0);
  }
  std::printf("storage figures: %s\n", figures.c_str());
  std::printf("du -sb:\n");
  // du writes to the same stdout from its own process; without the flush, a buffered heading could
  // appear after its output.
  std::fflush(stdout);
  (void)std::system(("du -sb " + folders).c_str());
  std::printf("%s caches, median of %d\n", cold ? "cold" : "warm", rounds);
  std::printf("GetStorage  wall %8.1f ms  CPU %8.1f ms\n", Median(ours_wall) * 1e3, Median(ours_cpu) * 1e3);
  std::printf("du -sb      wall %8.1f ms  CPU %8.1f ms\n", Median(du_wall) * 1e3, Median(du_cpu) * 1e3);
  // A ratio of the two medians, not a median of per-round ratios. 30 ms against 40 ms prints
  // 0.75x, so below 1 means GetStorage was faster.
  std::printf("ratio (wall) %.2fx\n", Median(ours_wall) / Median(du_wall));

  // The dashboard of the home's Agents, warm.
  std::vector<std::string> ids;
  for (const auto& e : std::filesystem::directory_iterator(dir + "/agents")) ids.push_back(e.path().filename());
  // Directory iteration has no set order; sorting gives the service the same list in each run.
  std::sort(ids.begin(), ids.end());
  base::FakeClock clock(base::FromUnixMilli(kNow));
  std::unique_ptr<app::usage::UsageComposition> usage = app::usage::ComposeUsage(nullptr, dir, &clock);
  // The service is built from references and pointers to sources, providers and clock. They are
  // declared before it so that they are destroyed after it; keep that order.
  Sources sources(ids, *usage->profiles);
  Providers providers;
  std::unique_ptr<dash::ui::DashboardService> service =
      dash::ui::NewProfileDashboardService(dash::ui::NewProfileOwnerResolver(sources, &providers, &clock));
  runtime::Service dash_bound = dash::ui::DashboardBinding().For(*service);
  runtime::Method get_dashboard = Find(dash_bound, "GetDashboard");
  const std::string args = R"([{"profileId":"default"}])";
  std::string view = Ask(get_dashboard, args);  // the first call warms the caches
  std::vector<double> wall, cpu;
  for (int r = 0; r < rounds; ++r) {
    double cpu0 = CPUSeconds(RUSAGE_SELF);
    auto t0 = std::chrono::steady_clock::now();
    view = Ask(get_dashboard, args);
    wall.push_back(Seconds(std::chrono::steady_clock::now() - t0));
    cpu.push_back(CPUSeconds(RUSAGE_SELF) - cpu0);
  }
  // Reads the last round's view. A tokensToday that is not an integer prints as -1.
  auto parsed = base::json::Parse(view).value();
  std::printf("GetDashboard (%zu Agents, %lld tokens today) wall %.1f ms  CPU %.1f ms  (%zu bytes of JSON)\n",
              ids.size(), static_cast<long long>(parsed.Find("tokensToday")->as_int().value_or(-1)), Median(wall) * 1e3,
              Median(cpu) * 1e3, view.size());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 3 && std::string(argv[1]) == "gen") {
    return Generate(argv[2], argc > 3 ? std::atoi(argv[3]) : 50, argc > 4 ? std::atoll(argv[4]) : 2048);
  }
  if (argc >= 3 && std::string(argv[1]) == "run") {
    // "cold" counts only as the fourth argument, so ROUNDS must be given along with it.
    return Run(argv[2], argc > 3 ? std::atoi(argv[3]) : 9, argc > 4 && std::string(argv[4]) == "cold");
  }
  std::fprintf(stderr, "usage: dashboard_bench gen DIR [AGENTS] [MB] | run DIR [ROUNDS] [cold]\n");
  return 2;
}
