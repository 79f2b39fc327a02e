#include "base/wall_clock.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>

namespace base {

WallWake WaitForWallClock(const Context& ctx, SystemTime deadline) {
  if (ctx.Err()) return WallWake::kEnded;
  auto fallback = [&] {
    // Without the kernel's timer: wait a little on steady time and let the caller look again.
    Duration left = deadline - std::chrono::system_clock::now();
    Duration wait = std::clamp<Duration>(left, Duration::zero(), std::chrono::seconds(2));
    if (SleepFor(ctx, wait, RealClock())) return WallWake::kEnded;
    return WallWake::kReached;
  };
  const int timer = ::timerfd_create(CLOCK_REALTIME, TFD_CLOEXEC | TFD_NONBLOCK);
  if (timer < 0) return fallback();
  const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    ::close(timer);
    return fallback();
  }
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline.time_since_epoch()).count();
  if (ns < 1) ns = 1;  // zero would disarm the timer
  itimerspec at{};
  at.it_value.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
  at.it_value.tv_nsec = static_cast<long>(ns % 1'000'000'000);
  WallWake result = WallWake::kReached;
  if (::timerfd_settime(timer, TFD_TIMER_ABSTIME | TFD_TIMER_CANCEL_ON_SET, &at, nullptr) != 0) {
    // ECANCELED: the clock was set between our reading it and the call.
    result = errno == ECANCELED ? WallWake::kSet : fallback();
  } else {
    DoneCallback on_end = ctx.done().OnDone([wake] {
      uint64_t one = 1;
      (void)!::write(wake, &one, sizeof one);
    });
    for (;;) {
      pollfd fds[2] = {{timer, POLLIN, 0}, {wake, POLLIN, 0}};
      int n = ::poll(fds, 2, -1);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        result = fallback();
        break;
      }
      if (fds[1].revents != 0) {
        result = WallWake::kEnded;
        break;
      }
      uint64_t expirations = 0;
      if (::read(timer, &expirations, sizeof expirations) < 0) {
        if (errno == EAGAIN || errno == EINTR) continue;
        result = errno == ECANCELED ? WallWake::kSet : fallback();
      }
      break;
    }
  }
  ::close(wake);
  ::close(timer);
  if (ctx.Err()) return WallWake::kEnded;
  return result;
}

}  // namespace base
