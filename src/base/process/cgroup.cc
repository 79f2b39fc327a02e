/*
 * Setup makes the instance folder once and keeps its path and kill descriptor in one shared State,
 * which the other calls consult through Enabled. MakeChildGroup then adds numbered folders below
 * it, and KillAndRemove ends and removes such a tree. Setup has to come before any call that asks
 * Enabled, because both use the same once flag and the first one fixes the answer for good.
 */
#include "base/process/cgroup.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>

#include "base/error.h"
#include "base/process/instance_mark.h"

namespace base::process::cgroup {
namespace {

// Read only in DoSetup, so setting it after the first Setup or Enabled call changes nothing.
std::atomic<bool> g_disabled{false};

// The plain fields are written only inside call_once and read after it, so they need no lock;
// `next` changes later and is atomic.
struct State {
  std::once_flag once;
  std::string why_not;  // empty when enabled
  std::string instance_dir;
  int kill_fd = -1;  // kept open for the exit guard for as long as we run
  std::atomic<uint64_t> next{0};
};

State& Get() {
  static State* s = new State;  // never destroyed: children may outlive static destruction
  return *s;
}

// Where the cgroup v2 hierarchy is mounted, empty when nowhere.
std::string MountPoint() {
  std::ifstream mounts("/proc/mounts");
  std::string line;
  while (std::getline(mounts, line)) {
    std::istringstream f(line);
    std::string dev, dir, type;
    if (f >> dev >> dir >> type && type == "cgroup2") return dir;
  }
  return "";
}

// Our cgroup in the v2 hierarchy ("/" or "/user.slice/..."), empty when none.
std::string OwnPath() {
  std::ifstream f("/proc/self/cgroup");
  std::string line;
  while (std::getline(f, line)) {
    // The v2 entry has hierarchy 0 and no controllers: "0::/user.slice/a" yields "/user.slice/a",
    // while v1 lines are passed over.
    if (line.starts_with("0::")) return line.substr(3);
  }
  return "";
}

bool WriteText(const std::string& path, std::string_view text) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return ok;
}

std::vector<std::string> SubDirs(const std::string& dir) {
  std::vector<std::string> out;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return out;
  while (dirent* e = ::readdir(d)) {
    if (e->d_type != DT_DIR || e->d_name[0] == '.') continue;
    out.push_back(dir + "/" + e->d_name);
  }
  ::closedir(d);
  return out;
}

constexpr const char* kHomeAttribute = "user.tarnwick.home";

void DoSetup(State& s, std::string_view home) {
  if (g_disabled.load()) {
    s.why_not = "turned off";
    return;
  }
  const std::string base = BaseDir();
  if (base.empty()) {
    s.why_not = "no cgroup v2 hierarchy is mounted";
    return;
  }
  // Moving a process between two of our folders needs write access to their common parent's
  // cgroup.procs too.
  if (::access((base + "/cgroup.procs").c_str(), W_OK) != 0) {
    s.why_not = base + " is not ours to write (" + ErrnoText(errno) + ")";
    return;
  }
  const std::string dir = base + "/tarnwick-" + InstanceID();
  // The id belongs to this process alone while it runs, so a folder that already exists is taken
  // over.
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
    s.why_not = "mkdir " + dir + ": " + ErrnoText(errno);
    return;
  }
  int kill_fd = ::open((dir + "/cgroup.kill").c_str(), O_WRONLY | O_CLOEXEC);
  if (kill_fd < 0) {
    s.why_not = dir + "/cgroup.kill: " + ErrnoText(errno) + " (the kernel predates cgroup.kill)";
    ::rmdir(dir.c_str());
    return;
  }
  // Where the filesystem keeps no user attributes, the clean-up's log names no home.
  if (!home.empty()) (void)::setxattr(dir.c_str(), kHomeAttribute, home.data(), home.size(), 0);
  // Set only after every required step has succeeded, so kill_fd >= 0 alone means enabled.
  s.instance_dir = dir;
  s.kill_fd = kill_fd;
}

}  // namespace

std::string BaseDir() {
  std::string mount = MountPoint(), own = OwnPath();
  if (mount.empty() || own.empty()) return "";
  // Appending "/" would put a double slash into every path built from the result.
  if (own == "/") return mount;
  return mount + own;
}

std::string Setup(std::string_view home) {
  State& s = Get();
  std::call_once(s.once, [&] { DoSetup(s, home); });
  return s.why_not;
}

std::string HomeOf(const std::string& dir) {
  char buf[4096];
  ssize_t n = ::getxattr(dir.c_str(), kHomeAttribute, buf, sizeof buf);
  // A missing attribute and a value longer than the buffer both make getxattr return -1, and so
  // give an empty home.
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
}

bool Enabled() {
  State& s = Get();
  // Uses up the flag when Setup has not run: a later Setup then makes no folder and returns "not
  // set up".
  std::call_once(s.once, [&] { s.why_not = "not set up"; });
  return s.kill_fd >= 0;
}

std::string InstanceDir() { return Enabled() ? Get().instance_dir : ""; }

std::string InstanceProcPath() {
  if (!Enabled()) return "";
  std::string own = OwnPath();
  return (own == "/" ? "" : own) + "/tarnwick-" + InstanceID();
}

int InstanceKillFd() { return Enabled() ? Get().kill_fd : -1; }

ChildGroup MakeChildGroup() {
  ChildGroup g;
  if (!Enabled()) return g;
  State& s = Get();
  // fetch_add returns the old value, so the first child gets "c1", the second "c2".
  std::string dir = s.instance_dir + "/c" + std::to_string(s.next.fetch_add(1) + 1);
  if (::mkdir(dir.c_str(), 0755) != 0) return g;
  int fd = ::open((dir + "/cgroup.procs").c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) {
    ::rmdir(dir.c_str());
    return g;
  }
  g.dir = std::move(dir);
  g.procs.reset(fd);
  return g;
}

bool Remove(const std::string& dir) {
  bool empty = true;
  // Sub-folders go first, since rmdir refuses a cgroup that has any. Remove(sub) stands left of &&
  // so that each one is tried even after another has failed.
  for (const std::string& sub : SubDirs(dir)) empty = Remove(sub) && empty;
  if (::rmdir(dir.c_str()) == 0 || errno == ENOENT) return empty;
  return false;
}

// The kill does not wait for the processes to exit, so a first call can return false and a later
// one succeed.
bool KillAndRemove(const std::string& dir) {
  (void)WriteText(dir + "/cgroup.kill", "1");
  return Remove(dir);
}

// cgroup.procs lists only a folder's direct members, hence the recursion. The result is a
// snapshot: processes may start or exit while it is read.
std::vector<pid_t> Members(const std::string& dir) {
  std::vector<pid_t> out;
  std::ifstream procs(dir + "/cgroup.procs");
  pid_t pid;
  while (procs >> pid) out.push_back(pid);
  for (const std::string& sub : SubDirs(dir)) {
    std::vector<pid_t> more = Members(sub);
    out.insert(out.end(), more.begin(), more.end());
  }
  return out;
}

void DisableForTesting() { g_disabled.store(true); }

}  // namespace base::process::cgroup
