#include "platform/startup/startup.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "base/format.h"
#include "base/log.h"
#include "base/no_destructor.h"
#include "base/process/instance_mark.h"
#include "base/process/process.h"
#include "base/sync.h"
#include "platform/logtime/logtime.h"
#include "platform/paths/paths.h"
#include "platform/pidfile/pidfile.h"
#include "platform/startupdialog/startup_dialog.h"
#include "platform/syspath/syspath.h"
#include "platform/version/version.h"

namespace platform::startup {

namespace {

base::Error MakeDirs(const std::string& dir, mode_t mode) {
  if (dir.empty()) return {};
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) return S_ISDIR(st.st_mode) ? base::Error() : base::Errno("mkdir", dir, ENOTDIR);
  size_t slash = dir.find_last_of('/');
  if (slash != std::string::npos && slash > 0) TRY(MakeDirs(dir.substr(0, slash), mode));
  if (::mkdir(dir.c_str(), mode) != 0 && errno != EEXIST) return base::Errno("mkdir", dir, errno);
  return {};
}

void WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    data.remove_prefix(static_cast<size_t>(n));
  }
}

// Each record to standard error first, then to the log file. The file stays open for the
// life of the process.
class TeeSink final : public base::log::Sink {
 public:
  explicit TeeSink(int file_fd) : file_fd_(file_fd) {}
  void Write(std::string_view record) override {
    WriteAll(STDERR_FILENO, record);
    WriteAll(file_fd_, record);
  }

 private:
  int file_fd_;
};

}  // namespace

Process::Process(std::unique_ptr<pidfile::Lease> lease) : lease_(std::move(lease)) {}
Process::~Process() = default;
Process::Process(Process&&) noexcept = default;
Process& Process::operator=(Process&&) noexcept = default;

void Process::Cleanup() {
  if (!lease_) return;
  if (base::Error err = lease_->Release()) base::log::Printf("tarnwick: release process lease: {}", err);
  lease_.reset();
}

void Report(std::string_view step, const base::Error& err) {
  if (!err) return;
  base::log::Printf("tarnwick: {}: {}", step, err);
}

void EnsureDirectories() {
  base::Result<std::string> home = paths::TarnwickHome();
  if (!home.ok()) {
    base::log::Printf("tarnwick: resolve home: {}", home.error());
    return;
  }
  if (base::Error err = MakeDirs(*home, 0755)) base::log::Printf("tarnwick: mkdir home: {}", err);
}

namespace {

base::Mutex kept_mu;
std::vector<std::string>& Kept() {
  static base::NoDestructor<std::vector<std::string>> kept;
  return *kept;
}

// Logs what was kept for the log, once.
void LogKept() {
  std::vector<std::string> kept;
  {
    base::MutexLock l(kept_mu);
    kept.swap(Kept());
  }
  for (const std::string& record : kept) base::log::Line(record);
}

bool OpenLogFile() {
  base::Result<std::string> path = paths::AppLogPath();
  if (!path.ok()) return false;
  std::string dir = path->substr(0, path->find_last_of('/'));
  if (MakeDirs(dir, 0755)) return false;
  int fd = ::open(path->c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  base::log::SetSink(std::make_shared<logtime::Writer>(std::make_shared<TeeSink>(fd)));
  base::log::Printf("tarnwick: process logging started version={}", version::Version());
  return true;
}

}  // namespace

void HoldChildren() {
  // The home goes with the instance's cgroup and marks, so that a later start's clean-up can
  // say whose processes it ended.
  const base::Result<std::string> home = paths::TarnwickHome();
  const std::string home_text = home.ok() ? *home : "";
  // Every child's tree in a cgroup of its own where the machine has one for us; decided before
  // the guard is forked, which kills the instance's cgroup when we die.
  const std::string containment = base::process::ContainChildren(home_text);
  // The guard that ends every child's group when we end, however we end; forked now, while
  // the program is small.
  base::process::StartExitGuard();
  // What a CLI's tool leaves behind outside its group (a job started with setsid) becomes ours,
  // is reaped when it ends, and ends when we do.
  base::process::AdoptOrphans();
  // Every child carries this instance's mark, and whatever a killed instance's CLIs left
  // running (in its cgroups, or marked) ends now, before this instance starts anything.
  base::process::MarkChildren(home_text);
  std::vector<base::process::Leftover> ended = base::process::EndLeftoversOfEndedInstances();
  // The log file opens later; these records wait for it.
  LogOnceOpen(base::process::DescribeStartup(containment, ended));
}

void LogOnceOpen(std::vector<std::string> records) {
  base::MutexLock l(kept_mu);
  for (std::string& r : records) Kept().push_back(std::move(r));
}

bool SetupLogging() {
  bool opened = OpenLogFile();
  // Without the file they still reach standard error.
  LogKept();
  return opened;
}

void ShareOpenFileLimit() {
  struct rlimit limit;
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
    base::log::Printf("tarnwick: read open-file limit: {}", base::Errno("getrlimit", errno));
    return;
  }
  // Children inherit the limit of the process that starts them, so raising our own soft limit
  // is what hands the raised one to them too.
  limit.rlim_cur = limit.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
    base::log::Printf("tarnwick: share open-file limit with child processes: {}", base::Errno("setrlimit", errno));
  }
}

std::string EventLogDir() {
  base::Result<std::string> dir = paths::EventsDir();
  if (dir.ok()) return *dir;
  const char* home = std::getenv("HOME");
  std::string user_home = home && *home ? home : "";
  if (user_home.empty()) {
    if (struct passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) user_home = pw->pw_dir;
  }
  if (user_home.empty()) return ".tarnwick/logs/events";
  return user_home + "/.tarnwick/logs/events";
}

base::Result<Process> Prepare() {
  EnsureDirectories();
  SetupLogging();
  ShareOpenFileLimit();
  // In the background: whoever needs the user's environment first finds it ready (or running)
  // instead of waiting for the login shell.
  syspath::CaptureUserEnv();
  base::Result<std::unique_ptr<pidfile::Lease>> lease = pidfile::Acquire();
  if (!lease.ok()) return base::Wrap(lease.error(), "claim Tarnwick home");
  return Process(std::move(lease).release_value());
}

void ReportPreparationFailure(const base::Error& err) {
  std::string title, message;
  if (base::Is(err, pidfile::kErrAlreadyOwned)) {
    title = kAlreadyUsingTitle;
    message = kAlreadyUsingMessage;
  } else {
    title = kCouldNotStartTitle;
    message = err.Message();
  }
  base::Error shown = startupdialog::ShowStartupError(title, message);
  if (base::Is(shown, startupdialog::kErrNoDisplay)) {
    // Nobody can see a dialog: the texts still reach whoever started us.
    WriteAll(STDERR_FILENO, title + "\n" + message + "\n");
  }
  Report("show startup error", shown);
}

}  // namespace platform::startup
