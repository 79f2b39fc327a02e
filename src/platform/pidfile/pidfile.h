#pragma once
// The home lease: at most one desktop instance works on one home at a time. The lease is an
// exclusive flock on state/tarnwick.lock (created when missing, never written or removed),
// held through an open descriptor for the life of the process; state/tarnwick.pid holds the
// owner's pid for diagnosis only and is never read.

#include <memory>
#include <mutex>
#include <string>

#include "base/error.h"
#include "base/result.h"

namespace platform::pidfile {

// Another process holds the lease of this home.
inline constexpr base::Sentinel kErrAlreadyOwned{"Tarnwick home is already owned by another process"};

// A held lease. Owned by start-up, released as the last step of shutdown; the destructor
// releases a lease that is still held. A default-constructed Lease is absent: Release does
// nothing and succeeds.
class Lease {
 public:
  Lease() = default;
  // Made by Acquire; an empty `marker_path` means no marker was written.
  Lease(int fd, std::string lock_path, std::string marker_path);
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;
  ~Lease();

  // Removes the marker this lease wrote (a failure is only logged), unlocks and closes the
  // lock file. Runs once; every call, concurrent ones included, returns that run's error: the
  // unlock and close errors joined.
  base::Error Release();
  bool marker_written() const { return !marker_path_.empty(); }

 private:
  int fd_ = -1;
  std::string lock_path_;
  std::string marker_path_;
  std::once_flag once_;
  base::Error err_;
};

// Takes the lease of the current home (paths::StateDir). Errors: the home's resolution
// error unchanged, "pidfile: mkdir state: ...", "pidfile: open process lease: ...",
// kErrAlreadyOwned, "pidfile: acquire process lease: ..." (a failed close joined to the last
// two). A pid marker that cannot be written is logged and the lease still holds.
base::Result<std::unique_ptr<Lease>> Acquire();

// The pid marker's path (state folder errors unchanged).
base::Result<std::string> Path();
// Writes "<pid>\n" to the marker (0644), creating its folder. Errors: "pidfile: mkdir state:
// ...", "pidfile: write: ...".
base::Error Write();
// Removes the marker; a marker that is already gone is no error. Error: "pidfile: remove: ...".
base::Error Remove();

}  // namespace platform::pidfile
