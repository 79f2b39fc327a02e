// Start-up and idle cost measured from outside, the real program beside the bare GTK 4 +
// WebKitGTK window, in alternating rounds on one private X display:
//   first content  program start to the first frame whose window shows drawn content (the
//                  window's pixels, read from the X server every 10 ms, below the menu bar:
//                  at least kInkPixels pixels away from the window's background colour, so a
//                  loading line does not count)
//   idle           over `idle` seconds after a settle of 10 s: CPU (utime + stime) and context
//                  switches (voluntary + involuntary, every thread) summed over every process
//                  of the program (it and all its descendants)
//   memory         VmRSS and Pss summed over the same processes at the end of the idle span
//
//   bench_window_idle BARE APP [rounds=5] [idle_s=60] [launch|dashboard]
// BARE is bench_bare_window, APP the program to compare (build/src/app/tarnwick). Each start
// gets a fresh HOME and XDG folders. "launch" (the default) leaves the home empty, so the app
// shows its launch screen as a new user would; "dashboard" gives it the home of a user who
// finished the launch: the CLI choice confirmed (claude of tools/npm, found on the login
// shell's PATH) and that CLI signed in with an API key, so it opens on the Dashboard. The
// source tree is TW_SOURCE_DIR, else the current folder.
// The programs take turns, the order turning by one each round.
// Prints every round, the medians and the ratios (also without the Services web gateway's
// thread), and the threads that woke most or took most CPU in each program.
// BENCH_IDLE_ALSO=PROGRAM adds a second build of the app to every round, after the first (before
// and after a change, in the same rounds), with its own medians and ratios to the bare window.

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
// A static page's heading and one line of text are about 1,700 such pixels; the app's
// "Loading…" before its first screen is about 370.
constexpr int kInkPixels = 1000;
// The app's menu bar (the bare window has none).
constexpr int kTitleBar = 30;

[[noreturn]] void Die(const std::string& why) {
  std::fprintf(stderr, "bench_window_idle: %s\n", why.c_str());
  std::exit(1);
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The process and every descendant alive now.
std::vector<int> Tree(int root) {
  std::map<int, std::vector<int>> children;
  DIR* d = ::opendir("/proc");
  if (d == nullptr) return {root};
  while (dirent* e = ::readdir(d)) {
    int pid = std::atoi(e->d_name);
    if (pid <= 0) continue;
    std::string stat = ReadFile("/proc/" + std::string(e->d_name) + "/stat");
    size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    int ppid = 0;
    if (std::sscanf(stat.c_str() + close + 2, "%*c %d", &ppid) == 1) children[ppid].push_back(pid);
  }
  ::closedir(d);
  std::vector<int> out{root};
  for (size_t i = 0; i < out.size(); ++i)
    for (int c : children[out[i]]) out.push_back(c);
  return out;
}

struct ThreadSample {
  std::string name;  // process comm / thread comm
  long switches = 0;
  double cpu_s = 0;  // utime + stime
};

// The Services web gateway's thread: its poll is counted apart.
constexpr const char* kGatewayThread = "/service gateway";

// utime + stime of a /proc stat line, in seconds.
double StatCpu(const std::string& stat) {
  size_t close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  unsigned long utime = 0, stime = 0;
  // Fields after the comm: state(3) ... utime(14) stime(15).
  std::sscanf(stat.c_str() + close + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &utime, &stime);
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

struct Sample {
  double cpu_s = 0;                     // every process's utime + stime
  std::map<int, ThreadSample> threads;  // by thread id
  long rss_kib = 0, pss_kib = 0;
  int processes = 0;
};

long Field(const std::string& text, const char* key) {
  size_t at = text.find(key);
  if (at == std::string::npos) return 0;
  return std::atol(text.c_str() + at + std::strlen(key));
}

std::string Comm(const std::string& dir) {
  std::string c = ReadFile(dir + "/comm");
  while (!c.empty() && c.back() == '\n') c.pop_back();
  return c;
}

Sample Take(int root) {
  Sample s;
  for (int pid : Tree(root)) {
    std::string dir = "/proc/" + std::to_string(pid);
    std::string stat = ReadFile(dir + "/stat");
    size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    ++s.processes;
    s.cpu_s += StatCpu(stat);
    s.rss_kib += Field(ReadFile(dir + "/status"), "VmRSS:");
    s.pss_kib += Field(ReadFile(dir + "/smaps_rollup"), "\nPss:");
    std::string pname = Comm(dir);
    DIR* d = ::opendir((dir + "/task").c_str());
    if (d == nullptr) continue;
    while (dirent* e = ::readdir(d)) {
      int tid = std::atoi(e->d_name);
      if (tid <= 0) continue;
      std::string tdir = dir + "/task/" + e->d_name;
      std::string st = ReadFile(tdir + "/status");
      s.threads[tid] = {pname + "/" + Comm(tdir),
                        Field(st, "\nvoluntary_ctxt_switches:") + Field(st, "nonvoluntary_ctxt_switches:"),
                        StatCpu(ReadFile(tdir + "/stat"))};
    }
    ::closedir(d);
  }
  return s;
}

// The largest mapped top-level window, or 0.
Window Largest(Display* dpy) {
  Window root_ret, parent;
  Window* kids = nullptr;
  unsigned n = 0;
  if (!XQueryTree(dpy, DefaultRootWindow(dpy), &root_ret, &parent, &kids, &n)) return 0;
  Window best = 0;
  long best_area = 0;
  for (unsigned i = 0; i < n; ++i) {
    XWindowAttributes a;
    if (!XGetWindowAttributes(dpy, kids[i], &a) || a.map_state != IsViewable) continue;
    long area = static_cast<long>(a.width) * a.height;
    if (area > best_area) {
      best_area = area;
      best = kids[i];
    }
  }
  if (kids != nullptr) XFree(kids);
  return best_area > 200 * 200 ? best : 0;
}

// Whether the window shows content below its title bar: enough pixels away from its most
// common colour.
bool HasContent(Display* dpy, Window w) {
  XWindowAttributes a;
  if (!XGetWindowAttributes(dpy, w, &a) || a.height <= kTitleBar + 20) return false;
  XImage* img = XGetImage(dpy, w, 8, kTitleBar, static_cast<unsigned>(a.width - 16),
                          static_cast<unsigned>(a.height - kTitleBar - 8), AllPlanes, ZPixmap);
  if (img == nullptr) return false;
  std::map<unsigned long, long> counts;
  for (int y = 0; y < img->height; y += 2)
    for (int x = 0; x < img->width; x += 2) ++counts[XGetPixel(img, x, y) & 0xffffff];
  XDestroyImage(img);
  long total = 0, top = 0;
  for (auto& [px, c] : counts) {
    total += c;
    top = std::max(top, c);
  }
  // Sampled every other pixel both ways: a quarter of the window.
  return (total - top) * 4 >= kInkPixels;
}

// The whole window as a PPM file: BENCH_IDLE_SHOT=DIR keeps the frame first content was seen in,
// to check by eye what the detection took for content.
void SaveShot(Display* dpy, Window w, const std::string& path) {
  XWindowAttributes a;
  if (!XGetWindowAttributes(dpy, w, &a)) return;
  XImage* img =
      XGetImage(dpy, w, 0, 0, static_cast<unsigned>(a.width), static_cast<unsigned>(a.height), AllPlanes, ZPixmap);
  if (img == nullptr) return;
  std::ofstream out(path, std::ios::binary);
  out << "P6\n" << img->width << " " << img->height << "\n255\n";
  for (int y = 0; y < img->height; ++y)
    for (int x = 0; x < img->width; ++x) {
      unsigned long px = XGetPixel(img, x, y);
      char rgb[3] = {static_cast<char>((px >> 16) & 0xff), static_cast<char>((px >> 8) & 0xff),
                     static_cast<char>(px & 0xff)};
      out.write(rgb, 3);
    }
  XDestroyImage(img);
}

// One thread name's share of the idle span.
struct ThreadShare {
  std::string name;
  long wakeups = 0;
  double cpu_ms = 0;
};

struct Round {
  double first_ms = -1, cpu_pct = 0, wakeups_per_s = 0;
  // The same without the gateway's thread.
  double cpu_pct_nogw = 0, wakeups_per_s_nogw = 0;
  long rss_kib = 0, pss_kib = 0;
  int processes = 0;
  std::vector<ThreadShare> top;  // by thread name, most wake-ups first
};

void WriteText(const std::string& path, const std::string& text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream out(path, std::ios::binary);
  out << text;
  if (!out) Die("write " + path);
}

// A home past its launch: the CLI choice confirmed for claude of tools/npm, the login shell
// finding it on its PATH, and a sign-in (an API key in the login environment, as `claude auth
// status` reports it). The app's home is the default one, HOME/.tarnwick.
void SeedDashboardHome(const std::string& home, const std::string& source) {
  const std::string bin = source + "/tools/npm/node_modules/.bin";
  if (!std::filesystem::exists(bin + "/claude")) Die("no " + bin + "/claude (npm ci in tools/npm)");
  const std::string profile = "export PATH='" + bin + "':\"$PATH\"\nexport ANTHROPIC_API_KEY=sk-ant-bench-key\n";
  WriteText(home + "/.profile", profile);
  WriteText(home + "/.bash_profile", profile);
  WriteText(home + "/.tarnwick/state/provider-launch.json",
            R"({"format_version":2,"completed":true,"choices":{"claude":{"enabled":true,"selected_path":")" + bin +
                R"(/claude"}}})");
  std::filesystem::permissions(home + "/.tarnwick/state/provider-launch.json",
                               std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

Round RunOne(Display* dpy, const std::string& program, int idle_s, const std::string& scratch, bool dashboard,
             const std::string& source) {
  std::filesystem::remove_all(scratch);
  for (const char* sub : {"home", "data", "cache", "config", "state", "runtime"})
    std::filesystem::create_directories(scratch + "/" + sub);
  std::filesystem::permissions(scratch + "/runtime", std::filesystem::perms::owner_all);
  const bool bare = program.find("bench_bare_window") != std::string::npos;
  if (dashboard && !bare) SeedDashboardHome(scratch + "/home", source);
  auto start = Clock::now();
  pid_t pid = ::fork();
  if (pid < 0) Die("fork");
  if (pid == 0) {
    ::setpgid(0, 0);
    ::setenv("HOME", (scratch + "/home").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (scratch + "/data").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (scratch + "/cache").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (scratch + "/config").c_str(), 1);
    ::setenv("XDG_STATE_HOME", (scratch + "/state").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", (scratch + "/runtime").c_str(), 1);
    if (::geteuid() == 0) ::setenv("WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS", "1", 1);
    // The login shell that reads the seeded profile.
    if (dashboard && !bare) ::setenv("SHELL", "/bin/bash", 1);
    int devnull = ::open("/dev/null", O_WRONLY);
    if (devnull >= 0 && std::getenv("BENCH_IDLE_VERBOSE") == nullptr) {
      ::dup2(devnull, 1);
      ::dup2(devnull, 2);
    }
    const char* stay = "--stay";
    if (bare)
      ::execl(program.c_str(), program.c_str(), stay, static_cast<char*>(nullptr));
    else
      ::execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  Round r;
  while (Clock::now() - start < std::chrono::seconds(60)) {
    Window w = Largest(dpy);
    if (w != 0 && HasContent(dpy, w)) {
      r.first_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
      // With the programs' own output kept, the wall-clock times of start and first content
      // line up with the program's log.
      if (std::getenv("BENCH_IDLE_VERBOSE") != nullptr) {
        auto wall = [](std::chrono::system_clock::time_point t) {
          std::time_t secs = std::chrono::system_clock::to_time_t(t);
          char text[16];
          std::strftime(text, sizeof text, "%H:%M:%S", std::gmtime(&secs));
          long ms = static_cast<long>(
              std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count() % 1000);
          return std::string(text) + "." + std::to_string(1000 + ms).substr(1);
        };
        auto now = std::chrono::system_clock::now();
        auto began = now - std::chrono::duration_cast<std::chrono::system_clock::duration>(Clock::now() - start);
        std::fprintf(stderr, "bench_window_idle: %s started %s UTC, first content %s UTC\n", program.c_str(),
                     wall(began).c_str(), wall(now).c_str());
      }
      if (const char* dir = std::getenv("BENCH_IDLE_SHOT"))
        SaveShot(dpy, w, std::string(dir) + "/" + std::filesystem::path(program).filename().string() + ".ppm");
      break;
    }
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) Die(program + " ended before it showed content");
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (r.first_ms < 0) Die(program + " showed no content within 60 s");
  std::this_thread::sleep_for(std::chrono::seconds(10));
  Sample a = Take(pid);
  auto t0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(idle_s));
  Sample b = Take(pid);
  if (const char* dir = std::getenv("BENCH_IDLE_SHOT"))
    if (Window w = Largest(dpy))
      SaveShot(dpy, w, std::string(dir) + "/" + std::filesystem::path(program).filename().string() + "-idle.ppm");
  double span = std::chrono::duration<double>(Clock::now() - t0).count();
  long woke = 0, gw_woke = 0;
  double gw_cpu = 0;
  std::map<std::string, ThreadShare> by_name;
  for (auto& [tid, t] : b.threads) {
    auto was = a.threads.find(tid);
    bool old = was != a.threads.end();
    long d = t.switches - (old ? was->second.switches : 0);
    double c = t.cpu_s - (old ? was->second.cpu_s : 0);
    woke += d;
    ThreadShare& share = by_name[t.name];
    share.name = t.name;
    share.wakeups += d;
    share.cpu_ms += 1000 * c;
    if (t.name.ends_with(kGatewayThread)) {
      gw_woke += d;
      gw_cpu += c;
    }
  }
  r.cpu_pct = 100.0 * (b.cpu_s - a.cpu_s) / span;
  r.wakeups_per_s = static_cast<double>(woke) / span;
  r.cpu_pct_nogw = 100.0 * (b.cpu_s - a.cpu_s - gw_cpu) / span;
  r.wakeups_per_s_nogw = static_cast<double>(woke - gw_woke) / span;
  r.rss_kib = b.rss_kib;
  r.pss_kib = b.pss_kib;
  r.processes = b.processes;
  for (auto& [name, share] : by_name)
    if (share.wakeups > 0 || share.cpu_ms > 0) r.top.push_back(share);
  std::sort(r.top.begin(), r.top.end(), [](const ThreadShare& x, const ThreadShare& y) {
    return x.wakeups != y.wakeups ? x.wakeups > y.wakeups : x.cpu_ms > y.cpu_ms;
  });
  ::kill(pid, SIGTERM);
  for (int i = 0; i < 100; ++i) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ::kill(-pid, SIGKILL);
  ::waitpid(pid, nullptr, WNOHANG);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  return r;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) Die("usage: bench_window_idle BARE APP [rounds=5] [idle_s=60] [launch|dashboard]");
  const std::string bare = std::filesystem::absolute(argv[1]), app = std::filesystem::absolute(argv[2]);
  const int rounds = argc > 3 ? std::atoi(argv[3]) : 5;
  const int idle_s = argc > 4 ? std::atoi(argv[4]) : 60;
  const std::string mode = argc > 5 ? argv[5] : "launch";
  if (mode != "launch" && mode != "dashboard") Die("unknown mode " + mode + " (launch or dashboard)");
  const bool dashboard = mode == "dashboard";
  const char* source_env = std::getenv("TW_SOURCE_DIR");
  std::string source =
      std::filesystem::absolute(source_env != nullptr && *source_env != '\0' ? source_env : ".").lexically_normal();
  // The choices file takes only clean paths: "/src/." normalises to "/src/".
  while (source.size() > 1 && source.back() == '/') source.pop_back();
  Display* dpy = XOpenDisplay(nullptr);
  if (dpy == nullptr) Die("no X display (run under xvfb-run)");
  char tmpl[] = "/tmp/bench-window-idle-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) Die("mkdtemp");
  const std::string scratch = std::string(tmpl) + "/run";
  std::vector<std::pair<std::string, std::string>> programs{{"bare", bare}, {"app", app}};
  if (const char* also = std::getenv("BENCH_IDLE_ALSO"); also != nullptr && *also != '\0')
    programs.emplace_back("also", std::filesystem::absolute(also));
  std::map<std::string, std::vector<Round>> all;
  for (int i = 1; i <= rounds; ++i) {
    // The order turns each round, so none of the programs always starts right after another.
    for (size_t k = 0; k < programs.size(); ++k) {
      const auto& [name, program] = programs[(k + static_cast<size_t>(i) - 1) % programs.size()];
      Round r = RunOne(dpy, program, idle_s, scratch, dashboard, source);
      std::printf(
          "round %d %-4s first content %7.1f ms  idle CPU %.3f %%  wake-ups %.2f/s  RSS %ld MiB  Pss %ld MiB"
          "  (%d processes)\n",
          i, name.c_str(), r.first_ms, r.cpu_pct, r.wakeups_per_s, r.rss_kib / 1024, r.pss_kib / 1024, r.processes);
      if (name != "bare")
        std::printf("           without the gateway's thread: idle CPU %.3f %%  wake-ups %.2f/s\n", r.cpu_pct_nogw,
                    r.wakeups_per_s_nogw);
      // The threads that woke most, and any other that took a share of the CPU.
      std::printf("    wake-ups  CPU ms  thread\n");
      for (size_t t = 0; t < r.top.size(); ++t)
        if (t < 8 || r.top[t].cpu_ms >= 10)
          std::printf("    %8ld  %6.0f  %s\n", r.top[t].wakeups, r.top[t].cpu_ms, r.top[t].name.c_str());
      std::fflush(stdout);
      all[name].push_back(std::move(r));
    }
  }
  auto med = [&](const std::string& name, auto field) {
    std::vector<double> v;
    for (const Round& r : all[name]) v.push_back(field(r));
    return Median(v);
  };
  struct Row {
    const char* label;
    double (*get)(const Round&);
  };
  const Row table[] = {
      {"first content ms", [](const Round& r) { return r.first_ms; }},
      {"idle CPU %", [](const Round& r) { return r.cpu_pct; }},
      {"wake-ups per s", [](const Round& r) { return r.wakeups_per_s; }},
      {"RSS MiB (sum)", [](const Round& r) { return r.rss_kib / 1024.0; }},
      {"Pss MiB (sum)", [](const Round& r) { return r.pss_kib / 1024.0; }},
  };
  const Row without[] = {
      {"idle CPU %", [](const Round& r) { return r.cpu_pct_nogw; }},
      {"wake-ups per s", [](const Round& r) { return r.wakeups_per_s_nogw; }},
  };
  for (size_t p = 1; p < programs.size(); ++p) {
    const std::string& name = programs[p].first;
    std::printf("median of %d rounds, %d s idle, %s (%s) on its %s:\n", rounds, idle_s, name.c_str(),
                programs[p].second.c_str(), dashboard ? "Dashboard" : "launch screen");
    for (const Row& row : table) {
      double b = med("bare", row.get), a = med(name, row.get);
      std::printf("  %-18s bare %9.3f  %-4s %9.3f  ratio %.2fx\n", row.label, b, name.c_str(), a, b > 0 ? a / b : 0.0);
    }
    std::printf("without the gateway's thread:\n");
    for (const Row& row : without) {
      double b = med("bare", row.get), a = med(name, row.get);
      std::printf("  %-18s bare %9.3f  %-4s %9.3f  ratio %.2fx\n", row.label, b, name.c_str(), a, b > 0 ? a / b : 0.0);
    }
  }
  std::filesystem::remove_all(tmpl);
  XCloseDisplay(dpy);
  return 0;
}
