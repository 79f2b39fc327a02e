#pragma once
// The client of the speech worker program (tarnwick-voice): starts the worker for a model
// folder on first use, keeps it while requests name the same folder, replaces it when the
// folder changes, sends one request at a time and stops it after any failure, a cancelled
// request and on Close.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "base/sync.h"

namespace platform::voiceworker {

// The worker keeps writing to its standard error for as long as it runs; only this much of
// its end is kept for the error of a failed request.
inline constexpr size_t kStderrTailBytes = 64 << 10;

class Client {
 public:
  Client();
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // The text the worker recognised in `pcm` (16-bit little-endian mono samples), possibly
  // empty. Requests wait for each other. The context's end stops the worker and returns the
  // context's error.
  base::Result<std::string> Transcribe(const base::Context& ctx, const std::string& model_dir, std::string_view pcm,
                                       int64_t sample_rate);
  // Stops the worker (after a request in progress); its exit status is not reported.
  base::Error Close();

  // The process id of the running worker, 0 when none runs (tests; read without the lock, so
  // a test can watch a request in progress).
  int WorkerPidForTesting() const { return pid_.load(); }

 private:
  struct Worker;
  base::Error EnsureWorkerLocked(const std::string& model_dir) REQUIRES(mu_);
  base::Error StopLocked() REQUIRES(mu_);

  base::Mutex mu_;
  std::unique_ptr<Worker> worker_ GUARDED_BY(mu_);
  std::atomic<int> pid_{0};
};

// Where the worker program lies: TARNWICK_VOICE_WORKER_PATH when set and not empty (alone),
// else "tarnwick-voice" beside this program, else in "libexec" beside it.
base::Result<std::string> ResolveWorkerPath();

namespace internal {
// ResolveWorkerPath with the variable's value and the program's own path given.
base::Result<std::string> ResolveWorkerPathFrom(std::string_view env_value, const std::string& program);
// The path when it is a regular file (links followed) with an execute bit.
base::Result<std::string> ExecutableFile(const std::string& path);
}  // namespace internal

}  // namespace platform::voiceworker
