// The Profiles registry and the operation gate on the paths users' requests take:
//   resolve  Owner::Resolve of one Profile on a home with 10, 100 and 500 Profiles (each call
//            lists profiles/ and reads and checks every profile.json again), beside reading the
//            same files with open/read/close and nothing else
//   gate     Scope::AcquireAgentWork + release and an empty WithProfileMutation, at 1 and 16
//            threads on one Profile, beside a bare std::mutex lock/unlock pair around a counter
// Each variant runs once per round, the variants alternating; the figures are the medians.
//
//   profiles_bench DIR [ROUNDS] [resolve|gate]    (DIR is a scratch folder; homes are made below it)

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "domain/profiles/owner.h"

namespace profiles = domain::profiles;
using Clock = std::chrono::steady_clock;

namespace {

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double CPUSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) + double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

[[noreturn]] void Die(const base::Error& err) {
  std::fprintf(stderr, "profiles_bench: %s\n", err.Message().c_str());
  std::exit(1);
}

std::unique_ptr<profiles::Owner> HomeWith(const std::string& dir, int n) {
  std::string home = dir + "/home-" + std::to_string(n);
  std::filesystem::remove_all(home);
  auto owner = profiles::Owner::Open(home, nullptr);
  if (!owner.ok()) Die(owner.error());
  for (int i = 1; i < n; ++i) {  // the default Profile is the first
    char id[16];
    std::snprintf(id, sizeof id, "p%03d", i);
    auto made = (*owner)->Create({id, std::string("Profile ") + id, "", "\u2728", "#336699"});
    if (!made.ok()) Die(made.error());
  }
  return std::move(*owner);
}

// Microseconds per Resolve of the last Profile.
double ResolveOnce(profiles::Owner& owner, const std::string& id, int calls) {
  auto start = Clock::now();
  for (int i = 0; i < calls; ++i) {
    auto got = owner.Resolve(id);
    if (!got.ok()) Die(got.error());
  }
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count() / calls;
}

// Microseconds per pass reading every profile.json, without listing, decoding or checking.
double ReadOnce(const std::vector<std::string>& files, int calls) {
  std::string buf(4096, '\0');
  auto start = Clock::now();
  for (int i = 0; i < calls; ++i) {
    for (const std::string& f : files) {
      int fd = ::open(f.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) std::exit(1);
      while (::read(fd, buf.data(), buf.size()) > 0) {
      }
      ::close(fd);
    }
  }
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count() / calls;
}

struct PerCall {
  double wall_ns;  // wall time per call, as each thread sees it
  double cpu_ns;   // CPU time of the process per call
};

PerCall Threads(int threads, int per_thread, const std::function<void()>& op) {
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&] {
      ready.fetch_add(1);
      while (!go.load(std::memory_order_acquire)) {
      }
      for (int i = 0; i < per_thread; ++i) op();
    });
  }
  while (ready.load() < threads) {
  }
  double cpu0 = CPUSeconds();
  auto start = Clock::now();
  go.store(true, std::memory_order_release);
  for (auto& t : pool) t.join();
  double wall = std::chrono::duration<double, std::nano>(Clock::now() - start).count();
  double cpu = (CPUSeconds() - cpu0) * 1e9;
  return {wall / per_thread, cpu / (double(threads) * per_thread)};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: profiles_bench DIR [ROUNDS]\n");
    return 2;
  }
  std::string dir = argv[1];
  int rounds = argc > 2 ? std::atoi(argv[2]) : 7;
  std::string what = argc > 3 ? argv[3] : "";
  std::filesystem::create_directories(dir);

  if (what.empty() || what == "resolve") {
    std::printf("resolve (us per call; every call re-reads every profile.json)\n");
    std::printf("%9s %12s %14s\n", "Profiles", "Resolve", "read files");
    for (int n : {10, 100, 500}) {
      std::unique_ptr<profiles::Owner> owner = HomeWith(dir, n);
      std::vector<std::string> files = {owner->home() + "/profile.json"};
      for (int i = 1; i < n; ++i) {
        char id[16];
        std::snprintf(id, sizeof id, "p%03d", i);
        files.push_back(owner->home() + "/profiles/" + id + "/profile.json");
      }
      std::string last = n > 1 ? files.back().substr(owner->home().size() + 10, 4) : "default";
      int calls = std::max(5, 20000 / n);
      (void)ResolveOnce(*owner, last, calls);  // warm the page cache
      std::vector<double> resolve, read;
      for (int r = 0; r < rounds; ++r) {
        resolve.push_back(ResolveOnce(*owner, last, calls));
        read.push_back(ReadOnce(files, calls));
      }
      std::printf("%9d %12.1f %14.1f\n", n, Median(resolve), Median(read));
    }
  }
  if (!what.empty() && what != "gate") return 0;

  std::printf("\ngate (ns per call: wall as each thread sees it / process CPU per call)\n");
  std::printf("%8s %26s %26s %26s\n", "threads", "AcquireAgentWork+release", "empty WithProfileMutation",
              "std::mutex pair");
  std::unique_ptr<profiles::Owner> owner = HomeWith(dir, 2);
  profiles::Scope scope = [&] {
    auto s = owner->Resolve("p001");
    if (!s.ok()) Die(s.error());
    return *s;
  }();
  std::mutex mu;
  int64_t counter = 0;
  auto work = [&] {
    std::optional<profiles::AgentWork> w = scope.AcquireAgentWork("main");
    if (!w) std::abort();
  };
  auto mutation = [&] {
    if (scope.WithProfileMutation([](const profiles::MutationToken&) { return base::Error(); })) std::abort();
  };
  // What the gate does at the least: one lock to count in, one to count out.
  auto pair = [&] {
    {
      std::lock_guard lock(mu);
      ++counter;
    }
    {
      std::lock_guard lock(mu);
      --counter;
    }
  };
  for (int threads : {1, 16}) {
    int per_thread = threads == 1 ? 2'000'000 : 200'000;
    std::vector<double> w_wall, w_cpu, m_wall, m_cpu, p_wall, p_cpu;
    for (int r = 0; r < rounds; ++r) {
      PerCall a = Threads(threads, per_thread, work);
      PerCall b = Threads(threads, per_thread, mutation);
      PerCall c = Threads(threads, per_thread, pair);
      w_wall.push_back(a.wall_ns), w_cpu.push_back(a.cpu_ns);
      m_wall.push_back(b.wall_ns), m_cpu.push_back(b.cpu_ns);
      p_wall.push_back(c.wall_ns), p_cpu.push_back(c.cpu_ns);
    }
    std::printf("%8d %14.0f / %-9.0f %14.0f / %-9.0f %14.0f / %-9.0f\n", threads, Median(w_wall), Median(w_cpu),
                Median(m_wall), Median(m_cpu), Median(p_wall), Median(p_cpu));
  }
  if (counter != 0) return 1;
  return 0;
}
