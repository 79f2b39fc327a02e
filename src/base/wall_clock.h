#pragma once
// Waiting on the system's wall clock itself, for work that falls due at a time of day: no
// wake-up until the time comes, and the kernel tells when the clock was set.
//
//   switch (base::WaitForWallClock(ctx, next_minute)) { ... }

#include "base/clock.h"
#include "base/context.h"

namespace base {

// How WaitForWallClock ended.
enum class WallWake {
  kReached,  // the deadline came (or may have: look at the clock)
  kSet,      // the wall clock was set or jumped: set by hand, stepped, or a resume from suspend
  kEnded,    // the context ended
};

// Waits until the wall clock reaches `deadline`, the clock is set, or `ctx` ends. A resume from
// suspend moves the wall clock apart from the steady one, which the kernel reports as a setting.
WallWake WaitForWallClock(const Context& ctx, SystemTime deadline);

}  // namespace base
