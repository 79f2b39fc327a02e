#include "base/process/process.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "base/format.h"
#include "base/log.h"
#include "base/no_destructor.h"
#include "base/process/cgroup.h"
#include "base/process/instance_mark.h"
#include "base/sync.h"

extern char** environ;

namespace base::process {

// ---------------------------------------------------------------------------------------------
// Exit status texts

std::string SignalText(int signal) {
  // The descriptions Go prints for Linux signals; provider error texts quote them.
  static constexpr std::string_view kTexts[] = {
      "",                          // 0
      "hangup",                    // SIGHUP
      "interrupt",                 // SIGINT
      "quit",                      // SIGQUIT
      "illegal instruction",       // SIGILL
      "trace/breakpoint trap",     // SIGTRAP
      "aborted",                   // SIGABRT
      "bus error",                 // SIGBUS
      "floating point exception",  // SIGFPE
      "killed",                    // SIGKILL
      "user defined signal 1",     // SIGUSR1
      "segmentation fault",        // SIGSEGV
      "user defined signal 2",     // SIGUSR2
      "broken pipe",               // SIGPIPE
      "alarm clock",               // SIGALRM
      "terminated",                // SIGTERM
      "stack fault",               // SIGSTKFLT
      "child exited",              // SIGCHLD
      "continued",                 // SIGCONT
      "stopped (signal)",          // SIGSTOP
      "stopped",                   // SIGTSTP
      "stopped (tty input)",       // SIGTTIN
      "stopped (tty output)",      // SIGTTOU
      "urgent I/O condition",      // SIGURG
      "CPU time limit exceeded",   // SIGXCPU
      "file size limit exceeded",  // SIGXFSZ
      "virtual timer expired",     // SIGVTALRM
      "profiling timer expired",   // SIGPROF
      "window changed",            // SIGWINCH
      "I/O possible",              // SIGIO
      "power failure",             // SIGPWR
      "bad system call",           // SIGSYS
  };
  if (signal > 0 && signal < static_cast<int>(std::size(kTexts))) return std::string(kTexts[signal]);
  return "signal " + std::to_string(signal);
}

std::string ExitStatus::String() const {
  if (signal_ != 0) {
    std::string s = "signal: " + SignalText(signal_);
    if (core_dumped_) s += " (core dumped)";
    return s;
  }
  return "exit status " + std::to_string(code_);
}

Error ExitStatus::Err() const {
  if (success()) return {};
  return Error::Make<ExitError>(*this);
}

void ExitError::Format(std::string& out) const { out += status_.String(); }

void StdioPipeError::Format(std::string& out) const { out += cause_.Message(); }

// ---------------------------------------------------------------------------------------------
// Environment and lookup

std::vector<std::string> CurrentEnviron() {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) env.emplace_back(*e);
  return env;
}

std::vector<std::string> DedupEnv(std::vector<std::string> env) {
  std::unordered_map<std::string_view, size_t> last;
  for (size_t i = 0; i < env.size(); ++i) {
    size_t eq = env[i].find('=');
    if (eq == std::string::npos) continue;
    last[std::string_view(env[i]).substr(0, eq)] = i;
  }
  std::vector<std::string> out;
  out.reserve(env.size());
  for (size_t i = 0; i < env.size(); ++i) {
    size_t eq = env[i].find('=');
    if (eq != std::string::npos && last[std::string_view(env[i]).substr(0, eq)] != i) continue;
    out.push_back(env[i]);
  }
  return out;
}

namespace {

// 0 when `path` is a regular file (through links) with an execute bit, else an errno.
int CheckExecutable(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return errno;
  if (S_ISDIR(st.st_mode)) return EISDIR;
  if ((st.st_mode & 0111) == 0) return EACCES;
  return 0;
}

Error LookError(std::string_view name, Error cause) {
  return Wrapf(std::move(cause), "exec: {}: {}", Quote(name), cause.Message());
}

}  // namespace

Result<std::string> LookPath(std::string_view name, std::string_view path_list) {
  if (name.find('/') != std::string_view::npos) {
    int e = CheckExecutable(std::string(name));
    if (e == EISDIR || e == EACCES) return LookError(name, kErrPermission);
    if (e != 0) return LookError(name, Errno("stat", std::string(name), e));
    return std::string(name);
  }
  if (!name.empty()) {
    size_t start = 0;
    while (start <= path_list.size()) {
      size_t end = path_list.find(':', start);
      if (end == std::string_view::npos) end = path_list.size();
      std::string_view dir = path_list.substr(start, end - start);
      start = end + 1;
      // An empty entry would mean the working folder; a program found there by accident is
      // a classic hijack, so empty entries are skipped.
      if (dir.empty()) continue;
      std::string candidate = std::string(dir) + "/" + std::string(name);
      if (CheckExecutable(candidate) == 0) return candidate;
    }
  }
  return LookError(name, kErrNotFound);
}

Result<std::string> LookPath(std::string_view name) {
  const char* path = getenv("PATH");
  return LookPath(name, path != nullptr ? path : "");
}

// ---------------------------------------------------------------------------------------------
// The reaper

namespace internal {

// The reaper's lock: it guards every child record, shared by the child's handle, its context
// callback, the exit guard and the reaper thread. A plain global: its constructor is constant
// and its destructor trivial, so children may outlive static destruction at exit.
inline Mutex reaper_mu;

struct Capture {
  UniqueFd fd GUARDED_BY(reaper_mu);
  bool open GUARDED_BY(reaper_mu) = false;
  size_t limit GUARDED_BY(reaper_mu) = 0;
  Captured out GUARDED_BY(reaper_mu);
};

// State of one child. `pid` and `grace` are set before the reaper sees the record and never
// change afterwards; everything else is the reaper lock's.
struct Proc {
  pid_t pid = -1;
  Duration grace{0};
  UniqueFd pidfd GUARDED_BY(reaper_mu);  // invalid when the kernel has no pidfd (or tests disabled it)

  bool reaped GUARDED_BY(reaper_mu) = false;
  ExitStatus status GUARDED_BY(reaper_mu) = ExitStatus::Unknown();
  Capture captures[2];  // stdout, stderr
  bool stop_requested GUARDED_BY(reaper_mu) = false;
  std::optional<SteadyTime> kill_at GUARDED_BY(reaper_mu);
  bool killed GUARDED_BY(reaper_mu) = false;
  bool orphaned GUARDED_BY(reaper_mu) = false;  // no handle any more; forget it once complete
  bool guarded GUARDED_BY(reaper_mu) = false;   // registered with the exit guard
  // The child's own cgroup, empty without one. Once the child is complete, what is left in it
  // (whatever detached from the child's group, session or environment) is killed and the
  // folder removed; `cgroup_tries` counts the removals that found it still populated.
  std::string cgroup;
  bool cgroup_done GUARDED_BY(reaper_mu) = false;
  int cgroup_tries GUARDED_BY(reaper_mu) = 0;

  bool Complete() const REQUIRES(reaper_mu) { return reaped && !captures[0].open && !captures[1].open; }
};

}  // namespace internal

namespace {

using internal::Capture;
using internal::Proc;
using internal::reaper_mu;

std::atomic<bool> g_pidfd_disabled{false};

// Adopted orphans (AdoptOrphans): SIGCHLD sets the flag and wakes the reaper through its
// eventfd, which then reaps the zombies among our children that are no child of ours to wait
// for. `g_starting` counts the starts between fork and the reaper's record of the child, whose
// status is not ours to take yet either.
std::atomic<bool> g_adopting{false};
std::atomic<bool> g_sigchld{false};
std::atomic<int> g_wake_fd{-1};
std::atomic<int> g_starting{0};
std::atomic<pid_t> g_guard_pid{-1};
void ReapAdoptedZombies(const std::vector<pid_t>& known);
// Puts our SIGCHLD handler back when someone replaced it (a toolkit installs its own child
// watch handler without calling the one before), calling theirs in turn. True when it had to.
bool KeepSigchldHandler();
constexpr auto kSigchldCheck = std::chrono::milliseconds(500);

int PidfdOpen(pid_t pid) {
#ifdef SYS_pidfd_open
  if (g_pidfd_disabled.load()) return -1;
  return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));  // close-on-exec by default
#else
  return -1;
#endif
}

ExitStatus StatusFromWait(int st) {
  if (WIFEXITED(st)) return ExitStatus::Exited(WEXITSTATUS(st));
  if (WIFSIGNALED(st)) return ExitStatus::Signaled(WTERMSIG(st), WCOREDUMP(st));
  return ExitStatus::Unknown();
}

class Reaper {
 public:
  static Reaper& Get() {
    // Never destroyed: children may outlive static destruction at exit.
    static base::NoDestructor<Reaper> reaper;
    return *reaper;
  }

  CondVar& cv() { return cv_; }

  void Add(std::shared_ptr<Proc> proc) {
    {
      MutexLock l(reaper_mu);
      procs_.push_back(std::move(proc));
    }
    Wake();
  }

  void Wake() {
    uint64_t one = 1;
    (void)!::write(wake_.get(), &one, sizeof one);
  }

  // Calls `fn` for every child still known.
  template <class Fn>
  void ForEach(Fn fn) REQUIRES(reaper_mu) {
    for (const auto& p : procs_) fn(*p);
  }

  // Begins a group stop.
  void StopLocked(Proc& p, Duration grace) REQUIRES(reaper_mu) {
    if (p.Complete() && !p.stop_requested) return;
    SteadyTime at = std::chrono::steady_clock::now() + grace;
    if (p.stop_requested) {
      if (p.kill_at && at < *p.kill_at) p.kill_at = at;
      return;
    }
    p.stop_requested = true;
    ::kill(-p.pid, SIGTERM);
    ::kill(-p.pid, SIGCONT);  // a stopped group could not act on the SIGTERM
    p.kill_at = at;
  }

 private:
  friend class base::NoDestructor<Reaper>;
  // The reaper serves the whole process and is never destroyed, so its thread is never
  // joined; it ends with the process.
  Reaper() : wake_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)), thread_([this] { Run(); }) { g_wake_fd.store(wake_.get()); }

  void Run() {
    for (;;) {
      try {
        Loop();
      } catch (const std::exception& e) {
        log::Printf("process: reaper: {}", e.what());
      } catch (...) {
        log::Printf("process: reaper: unknown exception");
      }
    }
  }

  void Loop() {
    std::vector<pollfd> fds;
    struct Slot {
      Proc* proc;
      int what;  // -1 pidfd, 0/1 capture
    };
    std::vector<Slot> slots;
    for (;;) {
      fds.clear();
      slots.clear();
      fds.push_back({wake_.get(), POLLIN, 0});
      int timeout_ms = -1;
      {
        MutexLock l(reaper_mu);
        auto now = std::chrono::steady_clock::now();
        for (auto& sp : procs_) {
          Proc& p = *sp;
          if (!p.reaped) {
            if (p.pidfd) {
              fds.push_back({p.pidfd.get(), POLLIN, 0});
              slots.push_back({&p, -1});
            } else {
              timeout_ms = timeout_ms < 0 ? 10 : std::min(timeout_ms, 10);
            }
          }
          for (int i = 0; i < 2; ++i) {
            if (p.captures[i].open) {
              fds.push_back({p.captures[i].fd.get(), POLLIN, 0});
              slots.push_back({&p, i});
            }
          }
          if (!p.cgroup_done && p.Complete() && p.cgroup_tries > 0) {
            timeout_ms = timeout_ms < 0 ? 10 : std::min(timeout_ms, 10);
          }
          if (p.kill_at) {
            auto ms = std::chrono::ceil<std::chrono::milliseconds>(*p.kill_at - now).count();
            int t = static_cast<int>(std::clamp<int64_t>(ms, 0, 60'000));
            timeout_ms = timeout_ms < 0 ? t : std::min(timeout_ms, t);
          }
        }
      }
      if (g_sigchld.load()) timeout_ms = timeout_ms < 0 ? 10 : std::min(timeout_ms, 10);
      if (g_adopting.load()) {
        const int check = static_cast<int>(kSigchldCheck.count());
        timeout_ms = timeout_ms < 0 ? check : std::min(timeout_ms, check);
      }
      int n = ::poll(fds.data(), fds.size(), timeout_ms);
      if (n < 0 && errno != EINTR) {
        log::Printf("process: reaper: poll: {}", ErrnoText(errno));
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      MutexLock l(reaper_mu);
      if (fds[0].revents & POLLIN) {
        uint64_t v;
        (void)!::read(wake_.get(), &v, sizeof v);
      }
      if (g_adopting.load() && std::chrono::steady_clock::now() - sigchld_checked_ >= kSigchldCheck) {
        sigchld_checked_ = std::chrono::steady_clock::now();
        // Whatever ended while the handler was not ours is looked for too.
        if (KeepSigchldHandler()) g_sigchld.store(true);
      }
      // A start between fork and its record here holds a child whose status is its own: the
      // adopted ones wait for the next round then.
      if (g_adopting.load() && g_starting.load() == 0 && g_sigchld.exchange(false)) {
        std::vector<pid_t> known;
        for (const auto& sp : procs_) known.push_back(sp->pid);
        ReapAdoptedZombies(known);
      }
      for (size_t i = 1; i < fds.size() && n > 0; ++i) {
        if (fds[i].revents == 0) continue;
        const Slot& s = slots[i - 1];
        if (s.what >= 0) Drain(s.proc->captures[s.what]);
      }
      auto now = std::chrono::steady_clock::now();
      for (auto it = procs_.begin(); it != procs_.end();) {
        Proc& p = **it;
        if (!p.reaped) TryReap(p);
        if (p.kill_at && now >= *p.kill_at) {
          // The grace is over: kill the whole group, whether the leader is still running or
          // a member still holds the captured output. Members that already left count once.
          ::kill(-p.pid, SIGKILL);
          p.kill_at.reset();
          p.killed = true;
        }
        if (p.killed && p.reaped) {
          // What the killed group wrote is read; a writer outside the group keeps the pipe
          // open forever, so the rest is abandoned.
          for (Capture& c : p.captures) {
            if (!c.open) continue;
            Drain(c);
            if (c.open) {
              c.fd.reset();
              c.open = false;
            }
          }
        }
        if (!p.cgroup_done && p.Complete()) EndCgroup(p);
        if (p.orphaned && p.Complete() && !p.kill_at && p.cgroup_done) {
          it = procs_.erase(it);
        } else {
          ++it;
        }
      }
      // Waiters check their own child's state; waking them all is cheaper than tracking
      // which one changed.
      cv_.SignalAll();
    }
  }

  // The child has ended and its output is read: nothing it started may run on.
  static void EndCgroup(Proc& p) REQUIRES(reaper_mu) {
    if (p.cgroup.empty() || cgroup::KillAndRemove(p.cgroup)) {
      p.cgroup_done = true;
      return;
    }
    // The kill is delivered but its processes have not exited yet; the loop retries every
    // 10 ms. A folder still busy after 5 s is left to the instance's own removal.
    if (++p.cgroup_tries >= 500) {
      log::Printf("process: cgroup {} still holds processes after its kill", p.cgroup);
      p.cgroup_done = true;
    }
  }

  static void TryReap(Proc& p) REQUIRES(reaper_mu) {
    int st = 0;
    pid_t r = ::waitpid(p.pid, &st, WNOHANG);
    if (r == p.pid) {
      p.reaped = true;
      p.status = StatusFromWait(st);
      p.pidfd.reset();
    } else if (r < 0 && errno == ECHILD) {
      // Someone else collected it (SIGCHLD ignored, or a stray waitpid(-1)).
      p.reaped = true;
      p.status = ExitStatus::Unknown();
      p.pidfd.reset();
    }
  }

  // Reads what the pipe has without blocking; end of file closes it.
  static void Drain(Capture& c) REQUIRES(reaper_mu) {
    char buf[64 * 1024];
    for (int rounds = 0; rounds < 16 && c.open; ++rounds) {
      ssize_t n = ::read(c.fd.get(), buf, sizeof buf);
      if (n > 0) {
        size_t got = static_cast<size_t>(n);
        size_t room = c.limit > c.out.data.size() ? c.limit - c.out.data.size() : 0;
        size_t keep = std::min(room, got);
        c.out.data.append(buf, keep);
        c.out.dropped += got - keep;
        continue;
      }
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
      c.fd.reset();  // end of file or a read error: nothing more will come
      c.open = false;
    }
  }

  CondVar cv_;
  std::vector<std::shared_ptr<Proc>> procs_ GUARDED_BY(reaper_mu);
  SteadyTime sigchld_checked_{};  // the reaper thread's own
  UniqueFd wake_;
  std::thread thread_;  // last: it starts once everything above exists
};

// ---------------------------------------------------------------------------------------------
// The exit guard

void CloseFrom(int lo, int hi, int max_fd);

int MaxFd() {
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY) {
    return static_cast<int>(std::min<rlim_t>(rl.rlim_cur, 1 << 20));
  }
  return 65536;
}

// One registration: the group id of a child that has just made its group. Eight bytes, so
// every write is atomic and records never interleave.
struct GuardRecord {
  int32_t op;
  int32_t pgid;
};
constexpr int32_t kGuardAdd = 1;

// The guard's table, in static storage: the guard may be forked from any thread of a
// multi-threaded program, so from fork on it makes only async-signal-safe calls (no
// allocation).
constexpr size_t kGuardSlots = 4096;
pid_t g_guard_groups[kGuardSlots];
size_t g_guard_count = 0;

bool GroupExists(pid_t pgid) { return ::kill(-pgid, 0) == 0 || errno == EPERM; }

// Forgets groups that have no member left. A group id can be reused only once its last member
// is gone, so pruning every second keeps the table from naming someone else's group later.
void GuardPrune() {
  size_t kept = 0;
  for (size_t i = 0; i < g_guard_count; ++i) {
    if (GroupExists(g_guard_groups[i])) g_guard_groups[kept++] = g_guard_groups[i];
  }
  g_guard_count = kept;
}

void GuardAdd(pid_t pgid) {
  if (pgid <= 1) return;
  for (size_t i = 0; i < g_guard_count; ++i) {
    if (g_guard_groups[i] == pgid) return;
  }
  if (g_guard_count == kGuardSlots) GuardPrune();
  if (g_guard_count < kGuardSlots) g_guard_groups[g_guard_count++] = pgid;
}

int64_t MonotonicMillis() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1'000'000;
}

// The instance's cgroup as the guard holds it: its cgroup.kill and its folder, both opened
// before the fork, and the folder's path (static: the guard may not allocate).
struct GuardCgroup {
  int kill_fd = -1;
  int dir_fd = -1;
  char path[4096] = {};
};
GuardCgroup g_guard_cgroup;

// Removes the children's folders and then the instance's own; false while one still holds a
// process (the kill is delivered, the exit not yet).
bool GuardRemoveCgroups() {
  char buf[4096];
  for (;;) {
    long n = ::syscall(SYS_getdents64, g_guard_cgroup.dir_fd, buf, sizeof buf);
    if (n <= 0) break;
    for (long off = 0; off < n;) {
      auto* d = reinterpret_cast<struct dirent64*>(buf + off);
      off += d->d_reclen;
      if (d->d_type != DT_DIR || d->d_name[0] == '.') continue;
      (void)::unlinkat(g_guard_cgroup.dir_fd, d->d_name, AT_REMOVEDIR);
    }
  }
  ::lseek(g_guard_cgroup.dir_fd, 0, SEEK_SET);
  return ::rmdir(g_guard_cgroup.path) == 0 || errno == ENOENT;
}

// The program is gone: SIGTERM to every group, SIGKILL after a second to what is left, all
// within the two seconds a CLI may outlive us. With the instance's cgroup, what left its group
// or session, or dropped its mark, goes with the SIGKILL, and the emptied folders are removed.
[[noreturn]] void GuardEndGroups() {
  GuardPrune();
  for (size_t i = 0; i < g_guard_count; ++i) {
    ::kill(-g_guard_groups[i], SIGTERM);
    ::kill(-g_guard_groups[i], SIGCONT);  // a stopped group could not act on the SIGTERM
  }
  int64_t deadline = MonotonicMillis() + 1000;
  while (g_guard_count > 0 && MonotonicMillis() < deadline) {
    ::poll(nullptr, 0, 20);
    GuardPrune();
  }
  for (size_t i = 0; i < g_guard_count; ++i) ::kill(-g_guard_groups[i], SIGKILL);
  if (g_guard_cgroup.kill_fd >= 0) {
    (void)!::write(g_guard_cgroup.kill_fd, "1", 1);
    int64_t until = MonotonicMillis() + 2000;
    while (g_guard_cgroup.dir_fd >= 0 && !GuardRemoveCgroups() && MonotonicMillis() < until) ::poll(nullptr, 0, 10);
  }
  _exit(0);
}

// Runs in the forked guard. Signals stay blocked (the mask of the fork), so only SIGKILL ends
// it early; a group of its own keeps a signal to our process group (a terminal's ^C, a shell's
// kill of the job) from taking the guard along.
[[noreturn]] void GuardMain(int read_fd, int max_fd) {
  ::setpgid(0, 0);
  (void)!::chdir("/");
  // Nothing of ours may stay open here: a copy of a child's pipe would keep it from seeing end
  // of file, and a copy of the write end would keep the guard from ever seeing ours close.
  // Only the pipe and the instance cgroup's files stay.
  int keep[3] = {read_fd, g_guard_cgroup.kill_fd, g_guard_cgroup.dir_fd};
  std::sort(std::begin(keep), std::end(keep));
  int from = 0;
  for (int fd : keep) {
    if (fd < 0) continue;
    CloseFrom(from, fd - 1, max_fd);
    from = fd + 1;
  }
  CloseFrom(from, -1, max_fd);
  char buf[4096];
  size_t have = 0;
  int64_t pruned_at = MonotonicMillis();
  for (;;) {
    pollfd p{read_fd, POLLIN, 0};
    int n = ::poll(&p, 1, g_guard_count > 0 ? 1000 : -1);
    if (n > 0) {
      ssize_t got = ::read(read_fd, buf + have, sizeof buf - have);
      if (got == 0) break;  // every write end is closed: the program is gone
      if (got < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        break;
      }
      have += static_cast<size_t>(got);
      size_t off = 0;
      while (have - off >= sizeof(GuardRecord)) {
        GuardRecord r;
        memcpy(&r, buf + off, sizeof r);
        off += sizeof r;
        if (r.op == kGuardAdd) GuardAdd(r.pgid);
      }
      memmove(buf, buf + off, have - off);
      have -= off;
    }
    if (MonotonicMillis() - pruned_at >= 1000) {
      GuardPrune();
      pruned_at = MonotonicMillis();
    }
  }
  GuardEndGroups();
}

class ExitGuard {
 public:
  static ExitGuard& Get() {
    // Never destroyed: the write end must stay open until the process itself ends.
    static base::NoDestructor<ExitGuard> guard;
    return *guard;
  }

  // The descriptor children register through; -1 when no guard could be started. Starts the
  // guard, or replaces one that has died.
  int Fd() EXCLUDES(mu_) {
    MutexLock l(mu_);
    if (pid_ > 0) {
      int st;
      pid_t r = ::waitpid(pid_, &st, WNOHANG);
      if (r == 0) return write_.get();
      log::Printf("process: exit guard {} ended; starting another", pid_);
      pid_ = -1;
      write_.reset();
      StartLocked();
      if (pid_ > 0) Reregister();
      return write_.get();
    }
    if (!tried_) StartLocked();
    return write_.get();
  }

  pid_t pid() EXCLUDES(mu_) {
    MutexLock l(mu_);
    return pid_;
  }

 private:
  void StartLocked() REQUIRES(mu_) {
    tried_ = true;
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) {
      log::Printf("process: exit guard: pipe: {}", ErrnoText(errno));
      return;
    }
    UniqueFd r(p[0]), w(p[1]);
    // Above the standard numbers, so a child's stdio plan never lands on it.
    int high = ::fcntl(w.get(), F_DUPFD_CLOEXEC, 3);
    if (high < 0) {
      log::Printf("process: exit guard: fcntl: {}", ErrnoText(errno));
      return;
    }
    w.reset(high);
    int max_fd = MaxFd();
    if (g_guard_cgroup.kill_fd < 0 && cgroup::InstanceKillFd() >= 0) {
      const std::string dir = cgroup::InstanceDir();
      if (dir.size() < sizeof g_guard_cgroup.path) {
        memcpy(g_guard_cgroup.path, dir.c_str(), dir.size() + 1);
        g_guard_cgroup.dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      }
      g_guard_cgroup.kill_fd = cgroup::InstanceKillFd();
    }
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    pid_t pid = ::fork();
    if (pid == 0) GuardMain(r.get(), max_fd);
    int fork_errno = errno;
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (pid < 0) {
      log::Printf("process: exit guard: fork: {}", ErrnoText(fork_errno));
      return;
    }
    pid_ = pid;
    g_guard_pid.store(pid);
    write_ = std::move(w);
  }

  // The groups that registered with a guard that has died, for the new one.
  void Reregister() REQUIRES(mu_);

  Mutex mu_;
  pid_t pid_ GUARDED_BY(mu_) = -1;
  bool tried_ GUARDED_BY(mu_) = false;
  UniqueFd write_ GUARDED_BY(mu_);
};

void ExitGuard::Reregister() {
  std::vector<pid_t> groups;
  {
    Reaper& reaper = Reaper::Get();
    MutexLock l(reaper_mu);
    reaper.ForEach([&](const Proc& p) REQUIRES(reaper_mu) {
      if (p.guarded && !p.Complete()) groups.push_back(p.pid);
    });
  }
  for (pid_t g : groups) {
    GuardRecord r{kGuardAdd, static_cast<int32_t>(g)};
    (void)!::write(write_.get(), &r, sizeof r);
  }
}

// ---------------------------------------------------------------------------------------------
// Start

// What the child reports through the close-on-exec pipe when a step fails.
enum Step : int { kStepSetsid = 1, kStepSetpgid, kStepDup, kStepChdir, kStepExec };
struct ChildReport {
  int step;
  int err;
};

[[noreturn]] void ChildFail(int report_fd, int step) {
  ChildReport r{step, errno};
  (void)!::write(report_fd, &r, sizeof r);
  _exit(127);
}

void CloseFrom(int lo, int hi, int max_fd) {
  // Everything in [lo, hi] closed; hi < 0 means "to the end".
  if (hi >= 0 && lo > hi) return;
#ifdef SYS_close_range
  if (::syscall(SYS_close_range, static_cast<unsigned>(lo), hi < 0 ? ~0U : static_cast<unsigned>(hi), 0) == 0) {
    return;
  }
#endif
  int top = hi < 0 ? max_fd - 1 : hi;
  for (int fd = lo; fd <= top; ++fd) ::close(fd);
}

struct ChildPlan {
  const char* path;
  char* const* argv;
  char* const* envp;
  const char* dir;  // nullptr: stay
  bool new_session;
  struct Map {
    int src;
    int target;
  };
  const Map* maps;
  size_t map_count;
  const int* close_fds;  // targets below the first free fd that nothing maps
  size_t close_count;
  int first_free;  // every fd from here is closed except the report pipe
  int report_fd;
  int max_fd;
  int guard_fd;  // the exit guard's write end, or -1 for a child that may outlive us
  int cgroup_fd;  // cgroup.procs of the child's own cgroup, or -1
};

// Runs in the forked child: only async-signal-safe calls from here to exec.
[[noreturn]] void ChildMain(const ChildPlan& plan) {
  struct sigaction dfl;
  memset(&dfl, 0, sizeof dfl);
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    ::sigaction(sig, &dfl, nullptr);  // fails harmlessly for signals reserved by libc
  }
  // Into its own cgroup before anything else, so that nothing it starts is ever outside. "0"
  // names the writer. A failed move leaves the child where we are; the marks still hold it.
  if (plan.cgroup_fd >= 0) (void)!::write(plan.cgroup_fd, "0", 1);
  if (plan.new_session) {
    if (::setsid() < 0) ChildFail(plan.report_fd, kStepSetsid);
  } else {
    if (::setpgid(0, 0) < 0) ChildFail(plan.report_fd, kStepSetpgid);
  }
  if (plan.guard_fd >= 0) {
    // The child registers its own group before it can start anything: if we die from here on,
    // the guard cannot have seen our end yet (this copy of the write end stays open until
    // exec), so it reads the registration before the end of file. A failed write means the
    // guard was killed; the child runs on and our next Start replaces the guard.
    GuardRecord r{kGuardAdd, static_cast<int32_t>(::getpid())};
    (void)!::write(plan.guard_fd, &r, sizeof r);
  }
  for (size_t i = 0; i < plan.map_count; ++i) {
    // Sources all sit above every target, so no dup2 clobbers a later source; dup2 clears
    // close-on-exec on the target.
    if (::dup2(plan.maps[i].src, plan.maps[i].target) < 0) ChildFail(plan.report_fd, kStepDup);
  }
  for (size_t i = 0; i < plan.close_count; ++i) ::close(plan.close_fds[i]);
  CloseFrom(plan.first_free, plan.report_fd - 1, plan.max_fd);
  CloseFrom(plan.report_fd + 1, -1, plan.max_fd);
  if (plan.dir != nullptr && ::chdir(plan.dir) < 0) ChildFail(plan.report_fd, kStepChdir);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::execve(plan.path, plan.argv, plan.envp);
  ChildFail(plan.report_fd, kStepExec);
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define TW_PROCESS_FORK_ONLY 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define TW_PROCESS_FORK_ONLY 1
#endif
#endif

#ifndef TW_PROCESS_FORK_ONLY
int CloneEntry(void* plan) { ChildMain(*static_cast<const ChildPlan*>(plan)); }
#endif

// Starts the child on `plan`; the child's pid, or -1 with errno set. The child shares our
// memory until it execs, as posix_spawn's does, and the calling thread waits until then: a
// fork would copy the page tables of the whole program (a window's toolkit and web engine
// map hundreds of megabytes) and the child would tear that copy down again in exec, tens of
// milliseconds of CPU before the program even starts. ChildMain touches only its own stack
// and makes only system calls, signals stay blocked until its handlers are reset (its table
// of handlers is its own copy), so nothing of ours runs in the child. The sanitizers' runtimes
// do not expect instrumented code in a child that shares memory: they get a fork.
pid_t SpawnChild(const ChildPlan& plan) {
#ifdef TW_PROCESS_FORK_ONLY
  pid_t pid = ::fork();
  if (pid == 0) ChildMain(plan);
  return pid;
#else
  constexpr size_t kStack = 256 * 1024;
  void* stack = ::mmap(nullptr, kStack, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (stack == MAP_FAILED) return -1;
  pid_t pid = ::clone(CloneEntry, static_cast<char*>(stack) + kStack, CLONE_VM | CLONE_VFORK | SIGCHLD,
                      const_cast<ChildPlan*>(&plan));
  int clone_errno = errno;
  ::munmap(stack, kStack);
  errno = clone_errno;
  return pid;
#endif
}

bool HasNul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

Error ReportError(const ChildReport& r, const std::string& path, const std::string& dir) {
  std::string op = "fork/exec " + path;
  switch (r.step) {
    case kStepChdir:
      return Wrap(Errno("chdir", dir, r.err), op);
    case kStepSetsid:
      return Wrap(Errno("setsid", r.err), op);
    case kStepSetpgid:
      return Wrap(Errno("setpgid", r.err), op);
    case kStepDup:
      return Wrap(Errno("dup2", r.err), op);
    default:
      return Errno("fork/exec", path, r.err);
  }
}

// Descriptors made for one start; the child-side ones are closed once the child has them.
struct StartFds {
  std::vector<UniqueFd> child_side;  // parallel to maps
  UniqueFd our_stdin;
  UniqueFd our_stdout;
  UniqueFd our_stderr;
};

Result<UniqueFd> OpenNull(int flags) {
  int fd = ::open("/dev/null", flags | O_CLOEXEC);
  if (fd < 0) return Errno("open", "/dev/null", errno);
  return UniqueFd(fd);
}

Result<std::pair<UniqueFd, UniqueFd>> MakePipe() {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return Errno("pipe", errno);
  return std::make_pair(UniqueFd(p[0]), UniqueFd(p[1]));
}

std::atomic<int> g_pipe_failure_stream{-1};
std::atomic<int> g_pipe_failure_errno{0};

// The pipe of standard stream `stream`; a failure names the stream.
Result<std::pair<UniqueFd, UniqueFd>> MakeStdioPipe(int stream) {
  if (g_pipe_failure_stream.load() == stream) {
    return Error::Make<StdioPipeError>(stream, Errno("pipe", g_pipe_failure_errno.load()));
  }
  auto made = MakePipe();
  if (!made.ok()) return Error::Make<StdioPipeError>(stream, made.error());
  return made;
}

Result<UniqueFd> BytesFd(const std::string& bytes) {
  if (bytes.empty()) return OpenNull(O_RDONLY);
  // A sealed-size memory file needs no writer thread and never blocks, whatever the size.
  int fd = ::memfd_create("stdin", MFD_CLOEXEC);
  if (fd < 0) return Errno("memfd_create", errno);
  UniqueFd owned(fd);
  size_t off = 0;
  while (off < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + off, bytes.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Errno("write", "stdin", errno);
    }
    off += static_cast<size_t>(n);
  }
  if (::lseek(fd, 0, SEEK_SET) < 0) return Errno("lseek", "stdin", errno);
  return owned;
}

Error CheckStdio(const Stdio& s, int fd) {
  if (fd == 0 && s.kind == Stdio::Kind::kCapture) return Errorf("process: stdin cannot be captured");
  if (fd != 0 && s.kind == Stdio::Kind::kBytes) return Errorf("process: only stdin takes fixed bytes");
  return {};
}

}  // namespace

void StartExitGuard() { (void)ExitGuard::Get().Fd(); }

namespace internal {
void SetPidfdDisabledForTesting(bool disabled) { g_pidfd_disabled.store(disabled); }
void SetPipeFailureForTesting(int stream, int err) {
  g_pipe_failure_errno.store(err);
  g_pipe_failure_stream.store(stream);
}
pid_t ExitGuardPidForTesting() { return ExitGuard::Get().pid(); }
void DisableCgroupsForTesting() { cgroup::DisableForTesting(); }
}  // namespace internal

Result<std::unique_ptr<Child>> Start(Command cmd) { return Start(Context::Background(), std::move(cmd)); }

namespace {

// The groups of the programs meant to outlive us; what they start is not ours to end.
struct Outliving {
  Mutex mu;
  std::vector<pid_t> groups GUARDED_BY(mu);
};
Outliving& OutlivingGroups() {
  static NoDestructor<Outliving> outliving;
  return *outliving;
}
void NoteOutlivingGroup(pid_t pgid) {
  Outliving& o = OutlivingGroups();
  MutexLock l(o.mu);
  o.groups.push_back(pgid);
}

struct ProcStat {
  pid_t pid = 0;
  char state = 0;
  pid_t ppid = 0;
  pid_t pgrp = 0;
  pid_t session = 0;
};

// Every process's parent, group and session from /proc.
std::vector<ProcStat> ListProcesses() {
  std::vector<ProcStat> out;
  DIR* d = ::opendir("/proc");
  if (d == nullptr) return out;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    std::string path = std::string("/proc/") + e->d_name + "/stat";
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) continue;
    char buf[512];
    ssize_t n = ::read(fd.get(), buf, sizeof buf - 1);
    if (n <= 0) continue;
    buf[n] = 0;
    // The command name may hold anything, so the fields are read after its last ')'.
    char* close = std::strrchr(buf, ')');
    if (close == nullptr) continue;
    ProcStat s;
    s.pid = static_cast<pid_t>(std::atoi(e->d_name));
    int ppid = 0, pgrp = 0, session = 0;
    if (std::sscanf(close + 1, " %c %d %d %d", &s.state, &ppid, &pgrp, &session) != 4) continue;
    s.ppid = ppid;
    s.pgrp = pgrp;
    s.session = session;
    out.push_back(s);
  }
  ::closedir(d);
  return out;
}

}  // namespace

namespace {

Mutex mark_mu;
std::string& ChildMark() {
  static NoDestructor<std::string> mark;
  return *mark;
}
std::string& ChildHomeMark() {
  static NoDestructor<std::string> mark;
  return *mark;
}

// The start time (clock ticks since boot) of `pid`, 0 when it cannot be read.
uint64_t StartTicks(pid_t pid) {
  std::string path = "/proc/" + std::to_string(pid) + "/stat";
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return 0;
  char buf[1024];
  ssize_t n = ::read(fd.get(), buf, sizeof buf - 1);
  if (n <= 0) return 0;
  buf[n] = 0;
  const char* p = std::strrchr(buf, ')');
  if (p == nullptr) return 0;
  // After the name: state (field 3) ... starttime (field 22).
  for (int field = 3; field <= 22; ++field) {
    p = std::strchr(p + 1, ' ');
    if (p == nullptr) return 0;
  }
  return std::strtoull(p + 1, nullptr, 10);
}

// This process's pid namespace ("4026531836" of "pid:[4026531836]"), empty when unknown.
std::string PidNamespace() {
  char buf[64];
  ssize_t n = ::readlink("/proc/self/ns/pid", buf, sizeof buf - 1);
  if (n <= 0) return "";
  std::string_view link(buf, static_cast<size_t>(n));
  size_t open = link.find('['), close = link.find(']');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) return "";
  return std::string(link.substr(open + 1, close - open - 1));
}

}  // namespace

MarkVerdict JudgeMark(std::string_view mark, std::string_view own_id, std::string_view own_ns,
                      const std::function<uint64_t(pid_t)>& start_ticks) {
  if (mark.empty()) return MarkVerdict::kNoMark;
  if (mark == own_id) return MarkVerdict::kOwn;
  std::vector<std::string> parts;
  for (size_t at = 0;;) {
    size_t dash = mark.find('-', at);
    parts.emplace_back(mark.substr(at, dash == std::string_view::npos ? std::string_view::npos : dash - at));
    if (dash == std::string_view::npos) break;
    at = dash + 1;
  }
  // Only a mark we could have written names an instance; anything else is not ours to end.
  auto number = [](const std::string& t) {
    return !t.empty() && t.size() <= 20 && std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  if (parts.size() != 3 || !number(parts[0]) || !number(parts[1]) || !number(parts[2])) return MarkVerdict::kForged;
  // Another pid namespace (a container, a sandbox, a test) numbers its processes apart: its
  // pid says nothing here, so its instance counts as alive.
  if (parts[2] != own_ns) return MarkVerdict::kOtherNamespace;
  const long long pid = std::strtoll(parts[0].c_str(), nullptr, 10);
  if (pid <= 0 || pid > (1LL << 22)) return MarkVerdict::kForged;
  // A pid comes back for another process; only the start time tells the instance's own.
  const uint64_t now = start_ticks(static_cast<pid_t>(pid));
  if (now != 0 && now == std::strtoull(parts[1].c_str(), nullptr, 10)) return MarkVerdict::kLiving;
  return MarkVerdict::kEnded;
}

namespace {

// The value of `name` in `pid`'s environment as it was started; empty without one.
std::string EnvOf(pid_t pid, std::string_view name) {
  std::string path = "/proc/" + std::to_string(pid) + "/environ";
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return "";
  std::string env;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    env.append(buf, static_cast<size_t>(n));
  }
  const std::string key = std::string(name) + "=";
  for (size_t at = 0; at < env.size();) {
    size_t end = env.find('\0', at);
    if (end == std::string::npos) end = env.size();
    std::string_view entry(env.data() + at, end - at);
    if (entry.starts_with(key)) return std::string(entry.substr(key.size()));
    at = end + 1;
  }
  return "";
}

}  // namespace

std::string InstanceID() {
  return std::to_string(::getpid()) + "-" + std::to_string(StartTicks(::getpid())) + "-" + PidNamespace();
}

void MarkChildren(std::string_view home) {
  std::string mark = std::string(kInstanceMarkName) + "=" + InstanceID();
  MutexLock l(mark_mu);
  ChildMark() = std::move(mark);
  ChildHomeMark() = home.empty() ? "" : std::string(kInstanceHomeName) + "=" + std::string(home);
}

namespace {

// The command line of `pid`, its arguments joined by blanks; empty when gone.
std::string CommandLineOf(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/cmdline");
  std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  while (!text.empty() && text.back() == '\0') text.pop_back();
  std::replace(text.begin(), text.end(), '\0', ' ');
  return text;
}

// The instance cgroups of ended instances in our own cgroup, found by their names: everything in
// them is killed and the folders removed.
void EndCgroupsOfEndedInstances(const std::string& own, const std::string& ns, std::vector<Leftover>& out) {
  const std::string base = cgroup::BaseDir();
  if (base.empty()) return;
  DIR* d = ::opendir(base.c_str());
  if (d == nullptr) return;
  std::vector<std::pair<std::string, std::string>> ended;  // folder, instance
  while (dirent* e = ::readdir(d)) {
    std::string_view name(e->d_name);
    if (e->d_type != DT_DIR || !name.starts_with("tarnwick-")) continue;
    std::string id(name.substr(std::string_view("tarnwick-").size()));
    if (JudgeMark(id, own, ns, StartTicks) == MarkVerdict::kEnded) ended.emplace_back(base + "/" + e->d_name, id);
  }
  ::closedir(d);
  for (const auto& [dir, id] : ended) {
    const std::string home = cgroup::HomeOf(dir);
    for (pid_t pid : cgroup::Members(dir)) out.push_back({pid, id, home, CommandLineOf(pid)});
    if (cgroup::KillAndRemove(dir)) continue;
    // The kill is delivered at once; the folder goes when its last process has exited.
    for (int i = 0; i < 200 && !cgroup::Remove(dir); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace

std::vector<Leftover> EndLeftoversOfEndedInstances() {
  const pid_t self = ::getpid();
  const uid_t uid = ::getuid();
  const std::string own = InstanceID();
  const std::string ns = PidNamespace();
  std::vector<Leftover> ended;
  EndCgroupsOfEndedInstances(own, ns, ended);
  // A leftover may start another while we look: a few passes catch those too.
  for (int pass = 0; pass < 5; ++pass) {
    bool found = false;
    for (const ProcStat& p : ListProcesses()) {
      if (p.pid == self || p.state == 'Z') continue;
      // Killed with its cgroup already, and not gone yet.
      if (std::any_of(ended.begin(), ended.end(), [&](const Leftover& l) { return l.pid == p.pid; })) continue;
      struct stat st {};
      std::string dir = "/proc/" + std::to_string(p.pid);
      if (::stat(dir.c_str(), &st) != 0 || st.st_uid != uid) continue;
      std::string mark = EnvOf(p.pid, kInstanceMarkName);
      if (JudgeMark(mark, own, ns, StartTicks) != MarkVerdict::kEnded) continue;
      std::string command = CommandLineOf(p.pid), home = EnvOf(p.pid, kInstanceHomeName);
      if (::kill(p.pid, SIGKILL) != 0) continue;
      ended.push_back({p.pid, mark, std::move(home), std::move(command)});
      found = true;
    }
    if (!found) break;
  }
  return ended;
}

std::string ContainChildren(std::string_view home) {
  std::string why_not = cgroup::Setup(home);
  if (why_not.empty()) return "cgroups under " + cgroup::InstanceDir();
  return "instance marks only (no cgroup: " + why_not + ")";
}

std::vector<std::string> DescribeStartup(const std::string& containment, const std::vector<Leftover>& ended) {
  std::vector<std::string> lines = {"tarnwick: children are held by " + containment};
  if (ended.empty()) return lines;
  lines.push_back(fmt::format("tarnwick: ended {} processes an earlier run left behind", ended.size()));
  for (const Leftover& l : ended) {
    lines.push_back(fmt::format("tarnwick: ended pid {} ({}) of instance {}, home {}", l.pid,
                           l.command.empty() ? "?" : l.command, l.instance, l.home.empty() ? "unknown" : l.home));
  }
  return lines;
}

void EndInstanceCgroup() {
  const std::string dir = cgroup::InstanceDir();
  if (dir.empty()) return;
  for (int i = 0; i < 200 && !cgroup::KillAndRemove(dir); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

namespace {

// The handler ours replaced, in one of two slots: a new one is written to the slot not in use
// and then published, so a handler running meanwhile reads a whole record.
struct sigaction g_previous_sigchld[2];
std::atomic<int> g_previous_slot{0};

void OnSigchld(int sig, siginfo_t* info, void* context) {
  const int saved = errno;
  g_sigchld.store(true);
  uint64_t one = 1;
  if (int fd = g_wake_fd.load(); fd >= 0) (void)!::write(fd, &one, sizeof one);
  errno = saved;
  // A handler that was there before (a toolkit's child watch) still runs.
  const struct sigaction& previous = g_previous_sigchld[g_previous_slot.load()];
  if (previous.sa_flags & SA_SIGINFO) {
    if (previous.sa_sigaction != nullptr && previous.sa_sigaction != OnSigchld) previous.sa_sigaction(sig, info, context);
  } else if (previous.sa_handler != SIG_DFL && previous.sa_handler != SIG_IGN) {
    previous.sa_handler(sig);
  }
}

// Installs OnSigchld unless it is the handler now; false when it already was (or cannot be).
bool InstallSigchldHandler() {
  struct sigaction current {};
  if (::sigaction(SIGCHLD, nullptr, &current) != 0) return false;
  if ((current.sa_flags & SA_SIGINFO) && current.sa_sigaction == OnSigchld) return false;
  const int slot = 1 - g_previous_slot.load();
  g_previous_sigchld[slot] = current;
  g_previous_slot.store(slot);
  struct sigaction sa {};
  sa.sa_sigaction = OnSigchld;
  sa.sa_flags = SA_SIGINFO | SA_RESTART | SA_NOCLDSTOP;
  sigemptyset(&sa.sa_mask);
  return ::sigaction(SIGCHLD, &sa, nullptr) == 0;
}

bool KeepSigchldHandler() { return InstallSigchldHandler(); }

// Our zombie children that nobody of ours waits for: not a child the reaper knows, not the exit
// guard, and either in the instance's cgroup (a descendant of a child of ours) or out of our
// process group or session (what the toolkit starts itself stays in both, and waits for it).
void ReapAdoptedZombies(const std::vector<pid_t>& known) {
  const pid_t self = ::getpid(), group = ::getpgrp(), session = ::getsid(0), guard = g_guard_pid.load();
  const std::string instance = cgroup::InstanceProcPath();
  const std::string inside = instance.empty() ? "" : "0::" + instance;
  for (const ProcStat& s : ListProcesses()) {
    if (s.ppid != self || s.state != 'Z' || s.pid == guard) continue;
    if (std::find(known.begin(), known.end(), s.pid) != known.end()) continue;
    bool adopted = s.pgrp != group || s.session != session;
    if (!adopted && !inside.empty()) {
      std::ifstream f("/proc/" + std::to_string(s.pid) + "/cgroup");
      std::string line;
      while (std::getline(f, line)) {
        if (line.starts_with("0::")) adopted = line.starts_with(inside + "/");
      }
    }
    if (adopted) (void)::waitpid(s.pid, nullptr, WNOHANG);
  }
}

}  // namespace

void AdoptOrphans() {
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) {
    log::Printf("process: become subreaper: {}", ErrnoText(errno));
    return;
  }
  if (g_adopting.load()) return;
  (void)Reaper::Get();  // its eventfd is what the handler wakes
  (void)InstallSigchldHandler();
  g_adopting.store(true);
  g_sigchld.store(true);
  Reaper::Get().Wake();
}

void EndAdoptedOrphans(Duration grace) {
  const pid_t self = ::getpid();
  const pid_t own_group = ::getpgrp();
  const pid_t own_session = ::getsid(0);
  const pid_t guard = ExitGuard::Get().pid();
  std::vector<pid_t> known;
  {
    MutexLock l(reaper_mu);
    Reaper::Get().ForEach([&](const Proc& p) { known.push_back(p.pid); });
  }
  std::vector<pid_t> spared;
  {
    Outliving& o = OutlivingGroups();
    MutexLock l(o.mu);
    spared = o.groups;
  }
  auto has = [](const std::vector<pid_t>& v, pid_t x) { return std::find(v.begin(), v.end(), x) != v.end(); };
  auto adopted = [&] {
    std::vector<pid_t> out;
    for (const ProcStat& s : ListProcesses()) {
      if (s.ppid != self || s.state == 'Z' || s.pid == guard || has(known, s.pid)) continue;
      if (has(spared, s.pgrp) || has(spared, s.session)) continue;
      // Children the toolkit started stay in our group and session; an orphan left them.
      if (s.pgrp == own_group && s.session == own_session) continue;
      out.push_back(s.pid);
    }
    return out;
  };
  std::vector<pid_t> orphans = adopted();
  if (orphans.empty()) return;
  // An orphan that left with setsid leads a group of its own, which it may have filled: the
  // whole group gets the signals then.
  auto signal = [](pid_t pid, int sig) {
    if (::getpgid(pid) == pid) ::kill(-pid, sig);
    ::kill(pid, sig);
  };
  for (pid_t pid : orphans) {
    signal(pid, SIGTERM);
    signal(pid, SIGCONT);
  }
  auto deadline = std::chrono::steady_clock::now() + grace;
  for (;;) {
    // Reaping them here is safe: none is a child anybody else waits for.
    for (pid_t pid : orphans) (void)::waitpid(pid, nullptr, WNOHANG);
    std::vector<pid_t> left = adopted();
    std::erase_if(left, [&](pid_t pid) { return !has(orphans, pid); });
    if (left.empty()) return;
    if (std::chrono::steady_clock::now() >= deadline) {
      for (pid_t pid : left) signal(pid, SIGKILL);
      for (pid_t pid : left) (void)::waitpid(pid, nullptr, 0);
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

Result<std::unique_ptr<Child>> Start(const Context& ctx, Command cmd) {
  if (Error err = ctx.Err()) return err;
  if (cmd.path.empty()) return Errorf("exec: no command");

  std::string path;
  if (cmd.path.find('/') != std::string::npos) {
    path = cmd.path;
  } else if (cmd.search_path) {
    path = TRY(LookPath(cmd.path, *cmd.search_path));
  } else {
    path = TRY(LookPath(cmd.path));
  }
  bool bad = HasNul(path) || HasNul(cmd.dir);
  for (const auto& a : cmd.args) bad = bad || HasNul(a);
  for (const auto& e : cmd.env) bad = bad || HasNul(e);
  if (bad) return Errno("fork/exec", path, EINVAL);
  TRY(CheckStdio(cmd.stdin_mode, 0));
  TRY(CheckStdio(cmd.stdout_mode, 1));
  TRY(CheckStdio(cmd.stderr_mode, 2));

  int max_target = 2;
  for (size_t i = 0; i < cmd.extra_fds.size(); ++i) {
    const ExtraFd& x = cmd.extra_fds[i];
    if (x.child_fd < 3) return Errorf("process: extra descriptor number {} is below 3", x.child_fd);
    for (size_t j = 0; j < i; ++j) {
      if (cmd.extra_fds[j].child_fd == x.child_fd) {
        return Errorf("process: extra descriptor number {} given twice", x.child_fd);
      }
    }
    max_target = std::max(max_target, x.child_fd);
  }
  const int first_free = max_target + 1;

  // Every descriptor the child gets is first copied above all target numbers.
  std::vector<ChildPlan::Map> maps;
  std::vector<UniqueFd> child_side;
  auto add_map = [&](int src, int target) -> Error {
    int fd = ::fcntl(src, F_DUPFD_CLOEXEC, first_free);
    if (fd < 0) return Errno("fcntl", errno);
    child_side.emplace_back(fd);
    maps.push_back({fd, target});
    return {};
  };

  auto proc = std::make_shared<Proc>();
  proc->grace = cmd.grace;
  UniqueFd our_stdin, our_stdout, our_stderr;

  switch (cmd.stdin_mode.kind) {
    case Stdio::Kind::kInherit:
      break;
    case Stdio::Kind::kNull: {
      UniqueFd fd = TRY(OpenNull(O_RDONLY));
      TRY(add_map(fd.get(), 0));
      break;
    }
    case Stdio::Kind::kBytes: {
      UniqueFd fd = TRY(BytesFd(cmd.stdin_mode.bytes));
      TRY(add_map(fd.get(), 0));
      break;
    }
    case Stdio::Kind::kFd:
      TRY(add_map(cmd.stdin_mode.fd, 0));
      break;
    default: {
      auto [r, w] = TRY(MakeStdioPipe(0));
      TRY(add_map(r.get(), 0));
      our_stdin = std::move(w);
      break;
    }
  }
  for (int fdn = 1; fdn <= 2; ++fdn) {
    const Stdio& s = fdn == 1 ? cmd.stdout_mode : cmd.stderr_mode;
    switch (s.kind) {
      case Stdio::Kind::kInherit:
        break;
      case Stdio::Kind::kNull: {
        UniqueFd fd = TRY(OpenNull(O_WRONLY));
        TRY(add_map(fd.get(), fdn));
        break;
      }
      case Stdio::Kind::kFd:
        TRY(add_map(s.fd, fdn));
        break;
      default: {
        auto [r, w] = TRY(MakeStdioPipe(fdn));
        TRY(add_map(w.get(), fdn));
        if (s.kind == Stdio::Kind::kCapture) {
          Capture& c = proc->captures[fdn - 1];
          int flags = fcntl(r.get(), F_GETFL);
          fcntl(r.get(), F_SETFL, flags | O_NONBLOCK);
          MutexLock l(reaper_mu);
          c.fd = std::move(r);
          c.open = true;
          c.limit = s.limit;
        } else {
          (fdn == 1 ? our_stdout : our_stderr) = std::move(r);
        }
        break;
      }
    }
  }
  for (const ExtraFd& x : cmd.extra_fds) {
    if (Error err = add_map(x.parent_fd, x.child_fd)) {
      return Wrapf(err, "process: extra descriptor {}: {}", x.child_fd, err.Message());
    }
  }
  std::vector<int> close_fds;
  for (int t = 3; t <= max_target; ++t) {
    bool mapped = std::any_of(maps.begin(), maps.end(), [t](const ChildPlan::Map& m) { return m.target == t; });
    if (!mapped) close_fds.push_back(t);
  }

  auto [report_r, report_w0] = TRY(MakePipe());
  int report_w_fd = ::fcntl(report_w0.get(), F_DUPFD_CLOEXEC, first_free);
  if (report_w_fd < 0) return Errno("fcntl", errno);
  UniqueFd report_w(report_w_fd);
  report_w0.reset();

  // The instance mark: ours, or the one we were started with; none for a child meant to
  // outlive us, so that no later instance takes it for a leftover.
  {
    const std::string key = std::string(kInstanceMarkName) + "=";
    const std::string home_key = std::string(kInstanceHomeName) + "=";
    std::erase_if(cmd.env, [&](const std::string& e) { return e.starts_with(key) || e.starts_with(home_key); });
    if (!cmd.outlives_program) {
      std::string mark, home;
      {
        MutexLock l(mark_mu);
        mark = ChildMark();
        home = ChildHomeMark();
      }
      if (mark.empty()) {
        if (const char* given = std::getenv(std::string(kInstanceMarkName).c_str()); given && *given)
          mark = key + given;
        if (const char* given = std::getenv(std::string(kInstanceHomeName).c_str()); given && *given)
          home = home_key + given;
      }
      if (!mark.empty()) {
        cmd.env.push_back(std::move(mark));
        if (!home.empty()) cmd.env.push_back(std::move(home));
      }
    }
  }
  // argv and envp are built before fork: the child may not allocate.
  std::vector<std::string> env = DedupEnv(std::move(cmd.env));
  std::vector<char*> argv;
  argv.push_back(cmd.path.data());
  for (auto& a : cmd.args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  int max_fd = MaxFd();
  const int guard_fd = cmd.outlives_program ? -1 : ExitGuard::Get().Fd();
  // A program meant to outlive us stays in our own cgroup, out of reach of the instance's kill.
  cgroup::ChildGroup group = cmd.outlives_program ? cgroup::ChildGroup{} : cgroup::MakeChildGroup();
  {
    MutexLock l(reaper_mu);
    proc->guarded = guard_fd >= 0;
  }

  ChildPlan plan{path.c_str(),
                 argv.data(),
                 envp.data(),
                 cmd.dir.empty() ? nullptr : cmd.dir.c_str(),
                 cmd.isolation == Isolation::kSession,
                 maps.data(),
                 maps.size(),
                 close_fds.data(),
                 close_fds.size(),
                 first_free,
                 report_w.get(),
                 max_fd,
                 guard_fd,
                 group.procs.get()};

  // Signals stay blocked across fork so that no handler of ours runs in the child before it
  // has reset them.
  sigset_t all, old;
  sigfillset(&all);
  g_starting.fetch_add(1);
  struct StartingDone {
    ~StartingDone() {
      g_starting.fetch_sub(1);
      g_sigchld.store(true);  // what the reaper skipped meanwhile
    }
  } starting_done;
  pthread_sigmask(SIG_SETMASK, &all, &old);
  pid_t pid = SpawnChild(plan);
  int fork_errno = errno;
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (pid < 0) {
    if (!group.dir.empty()) (void)cgroup::Remove(group.dir);
    return Errno("fork/exec", path, fork_errno);
  }

  if (cmd.isolation == Isolation::kProcessGroup) ::setpgid(pid, pid);  // closes the race with kill(-pid)
  child_side.clear();
  report_w.reset();

  ChildReport report{};
  size_t got = 0;
  while (got < sizeof report) {
    ssize_t n = ::read(report_r.get(), reinterpret_cast<char*>(&report) + got, sizeof report - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  group.procs.reset();
  if (got > 0) {
    int st;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    if (!group.dir.empty()) (void)cgroup::KillAndRemove(group.dir);
    if (got < sizeof report) return Errorf("fork/exec {}: lost start report", path);
    return ReportError(report, path, cmd.dir);
  }

  if (cmd.outlives_program) NoteOutlivingGroup(pid);
  proc->pid = pid;
  proc->cgroup = group.dir;
  {
    MutexLock l(reaper_mu);
    proc->pidfd.reset(PidfdOpen(pid));
  }
  Reaper::Get().Add(proc);

  std::unique_ptr<Child> child(new Child(proc));
  if (our_stdin) child->stdin_ = std::make_unique<PipeWriter>(std::move(our_stdin));
  if (our_stdout) child->stdout_ = std::make_unique<PipeReader>(std::move(our_stdout));
  if (our_stderr) child->stderr_ = std::make_unique<PipeReader>(std::move(our_stderr));
  std::weak_ptr<Proc> weak = proc;
  child->on_done_ = ctx.done().OnDone([weak] {
    if (auto p = weak.lock()) {
      Reaper& r = Reaper::Get();
      {
        MutexLock l(reaper_mu);
        r.StopLocked(*p, p->grace);
      }
      r.Wake();
    }
  });
  return child;
}

// ---------------------------------------------------------------------------------------------
// Child

Child::Child(std::shared_ptr<internal::Proc> proc) : proc_(std::move(proc)) {}

Child::~Child() {
  on_done_ = DoneCallback();  // no stop from the context after this point
  stdin_.reset();             // the child sees end of file on a pipe we fed
  Reaper& r = Reaper::Get();
  {
    MutexLock l(reaper_mu);
    if (!detached_ && !proc_->Complete()) r.StopLocked(*proc_, proc_->grace);
    proc_->orphaned = true;
  }
  r.Wake();
}

pid_t Child::pid() const { return proc_->pid; }

std::unique_ptr<PipeWriter> Child::TakeStdin() { return std::move(stdin_); }
std::unique_ptr<PipeReader> Child::TakeStdout() { return std::move(stdout_); }
std::unique_ptr<PipeReader> Child::TakeStderr() { return std::move(stderr_); }

ExitStatus Child::Wait() {
  Reaper& r = Reaper::Get();
  MutexLock l(reaper_mu);
  while (!proc_->Complete()) r.cv().Wait(reaper_mu);
  return proc_->status;
}

std::optional<ExitStatus> Child::WaitFor(Duration timeout) {
  Reaper& r = Reaper::Get();
  // A timeout too long to add to the clock waits as long as it takes.
  if (timeout > std::chrono::hours(24 * 365 * 100)) return Wait();
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  MutexLock l(reaper_mu);
  while (!proc_->Complete()) {
    if (!r.cv().WaitUntil(reaper_mu, deadline)) {
      if (!proc_->Complete()) return std::nullopt;
      break;
    }
  }
  return proc_->status;
}

std::optional<ExitStatus> Child::TryWait() { return WaitFor(Duration::zero()); }

void Child::Stop() { Stop(proc_->grace); }

void Child::Stop(Duration grace) {
  Reaper& r = Reaper::Get();
  {
    MutexLock l(reaper_mu);
    r.StopLocked(*proc_, grace);
  }
  r.Wake();
}

ExitStatus Child::StopAndWait() {
  Stop();
  return Wait();
}

Error Child::SignalGroup(int signal) {
  MutexLock l(reaper_mu);
  if (proc_->Complete()) return {};
  if (::kill(-proc_->pid, signal) != 0 && errno != ESRCH) return Errno("kill", errno);
  return {};
}

Error Child::SignalLeftoverGroup(int signal) {
  MutexLock l(reaper_mu);
  // The group id stays taken while any member lives, so it cannot name a stranger's group
  // then; once the group is empty the call finds nothing.
  if (::kill(-proc_->pid, signal) != 0 && errno != ESRCH) return Errno("kill", errno);
  return {};
}

Captured Child::CapturedStdout() const {
  MutexLock l(reaper_mu);
  return proc_->captures[0].out;
}

Captured Child::CapturedStderr() const {
  MutexLock l(reaper_mu);
  return proc_->captures[1].out;
}

void Child::Detach(std::unique_ptr<Child> child) {
  if (child) child->detached_ = true;
}

Error OpenWithDesktop(const std::string& target) {
  Command cmd;
  cmd.path = "xdg-open";
  cmd.args = {target};
  cmd.env = CurrentEnviron();
  cmd.stdout_mode = Stdio::Null();
  cmd.stderr_mode = Stdio::Capture(4096);
  cmd.outlives_program = true;
  Result<RunResult> run = Run(Context::Background(), std::move(cmd));
  // A bare Debian has no xdg-open: say what to install rather than only that a program is missing.
  if (!run.ok() && Is(run.error(), kErrNotFound)) {
    return Wrap(run.error(), "xdg-open is not installed (the xdg-utils package provides it)");
  }
  if (!run.ok()) return run.error();
  return run->status.Err();
}

Result<RunResult> Run(const Context& ctx, Command cmd) {
  std::unique_ptr<Child> child = TRY(Start(ctx, std::move(cmd)));
  RunResult out;
  out.status = child->Wait();
  out.stdout_capture = child->CapturedStdout();
  out.stderr_capture = child->CapturedStderr();
  return out;
}

}  // namespace base::process
