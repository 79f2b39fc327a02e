#include "base/testing/kill.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "base/error.h"
#include "base/format.h"

namespace base::testing {

void Progress::Report(std::string_view what) {
  if (what.empty()) what = std::string_view("\1", 1);
  while (!what.empty()) {
    ssize_t n = ::write(fd_, what.data(), what.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) ::_exit(120);  // the parent is gone
    what.remove_prefix(static_cast<size_t>(n));
  }
}

namespace {

// Reads what is in `fd` now, or waits up to `limit` for some; false when nothing came.
bool ReadSome(int fd, std::string& into, int limit_ms) {
  pollfd pfd{fd, POLLIN, 0};
  int ready = ::poll(&pfd, 1, limit_ms);
  if (ready <= 0) return false;
  char buf[4096];
  ssize_t n = ::read(fd, buf, sizeof buf);
  if (n <= 0) return false;
  into.append(buf, static_cast<size_t>(n));
  return true;
}

}  // namespace

base::Result<std::string> KillAtRandomMoment(std::mt19937& rng, const KillPlan& plan,
                                             const std::function<void(Progress&)>& work) {
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return base::Errno("pipe", errno);
  pid_t child = ::fork();
  if (child < 0) {
    int err = errno;
    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);
    return base::Errno("fork", err);
  }
  if (child == 0) {
    ::close(pipe_fds[0]);
    Progress progress(pipe_fds[1]);
    work(progress);
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  int fd = pipe_fds[0];
  std::string reported;
  auto deadline = std::chrono::steady_clock::now() + plan.progress_limit;
  bool progressed = true;
  while (reported.size() < plan.reported_before) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !ReadSome(fd, reported, static_cast<int>(left.count()))) {
      progressed = false;
      break;
    }
  }
  if (progressed && plan.max_delay.count() > 0) {
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % static_cast<uint64_t>(plan.max_delay.count())));
  }
  ::kill(child, SIGKILL);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  // What the child reported up to its end; the write end closed with it.
  while (ReadSome(fd, reported, 0)) {
  }
  ::close(fd);
  if (!progressed) return base::Errorf("the child made no progress in {} ms", plan.progress_limit.count());
  if (!WIFSIGNALED(status) || WTERMSIG(status) != SIGKILL) {
    if (WIFEXITED(status))
      return base::Errorf("the child ended with status {} before it was killed", WEXITSTATUS(status));
    return base::Errorf("the child ended by signal {} before it was killed", WTERMSIG(status));
  }
  return reported;
}

}  // namespace base::testing
