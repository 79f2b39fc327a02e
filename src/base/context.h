#pragma once
// Context: cancellation with a cause, deadlines, values by key, and a parent/child tree.
// A cheap handle, passed first as `const base::Context& ctx`. Cancelling a parent cancels its
// children with the parent's cause; the background context is never cancelled.
//
//   auto [ctx, cancel] = base::WithCancel(parent);
//   cancel(base::Error::New("stopping"));  // first cause wins
//   ctx.Done().Wait();                     // or .WaitFor(d), or OnDone(callback)

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string_view>
#include <utility>

#include "base/clock.h"
#include "base/error.h"

namespace base {

inline constexpr Sentinel kErrCanceled{"context canceled"};
inline constexpr Sentinel kErrDeadlineExceeded{"context deadline exceeded"};

// Identity is the key's address: declare keys as `inline constexpr ContextKey<T> kKey{"name"};`
template <class T>
struct ContextKey {
  std::string_view name;
};

namespace internal {
struct ContextNode;
}

class Context;

// A registration made by Done().OnDone; destroying it unregisters the callback (waiting for a
// callback that is running on another thread).
class DoneCallback {
 public:
  DoneCallback() = default;
  DoneCallback(DoneCallback&&) = default;
  DoneCallback& operator=(DoneCallback&&) = default;
  ~DoneCallback();

 private:
  friend class Done;
  std::shared_ptr<void> reg_;
};

// The waitable "done" signal of a context.
class Done {
 public:
  bool IsDone() const;
  void Wait() const;
  // True when done within `timeout`.
  bool WaitFor(Duration timeout) const;
  // Calls `fn` once when the context ends (at once, on this thread, when it already has).
  [[nodiscard]] DoneCallback OnDone(std::function<void()> fn) const;

 private:
  friend class Context;
  explicit Done(std::shared_ptr<internal::ContextNode> node) : node_(std::move(node)) {}
  std::shared_ptr<internal::ContextNode> node_;
};

struct Expiring;

class Context {
 public:
  static Context Background();

  // Nil while live; then kErrCanceled or kErrDeadlineExceeded.
  Error Err() const;
  // The cause given to the cancel (Err() when none was given); nil while live.
  Error Cause() const;
  std::optional<SteadyTime> Deadline() const;
  std::stop_token StopToken() const;
  Done done() const { return Done(node_); }

  template <class T>
  const T* Value(const ContextKey<T>& key) const {
    return static_cast<const T*>(FindValue(&key));
  }

 private:
  friend class CancelFunc;
  friend std::pair<Context, class CancelFunc> WithCancel(const Context&);
  friend std::pair<Context, class CancelFunc> WithDeadline(const Context&, SteadyTime, Clock&);
  friend Expiring WithSharedDeadline(const Context&, SteadyTime);
  template <class T>
  friend Context WithValue(const Context&, const ContextKey<T>&, T);
  friend Context WithoutCancel(const Context&);

  explicit Context(std::shared_ptr<internal::ContextNode> node) : node_(std::move(node)) {}
  const void* FindValue(const void* key) const;
  static Context MakeValue(const Context& parent, const void* key, std::shared_ptr<const void> value);

  std::shared_ptr<internal::ContextNode> node_;
};

// Cancels its context. Copyable; idempotent; the first cause wins. A nil cause means
// kErrCanceled.
class CancelFunc {
 public:
  CancelFunc() = default;
  void operator()(Error cause = Error()) const;

 private:
  friend std::pair<Context, CancelFunc> WithCancel(const Context&);
  friend std::pair<Context, CancelFunc> WithDeadline(const Context&, SteadyTime, Clock&);
  friend Expiring WithSharedDeadline(const Context&, SteadyTime);
  explicit CancelFunc(std::shared_ptr<internal::ContextNode> node, bool expire = false)
      : node_(std::move(node)), expire_(expire) {}
  std::shared_ptr<internal::ContextNode> node_;
  // Ends the context as its deadline does (kErrDeadlineExceeded), not as a cancel.
  bool expire_ = false;
};

std::pair<Context, CancelFunc> WithCancel(const Context& parent);
// Ends with kErrDeadlineExceeded at `at` (on `clock`), unless cancelled before.
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, SteadyTime at, Clock& clock);
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration timeout, Clock& clock);
// A context with the deadline `at` (its Deadline) but no timer of its own: `expire` ends it with
// kErrDeadlineExceeded, as WithDeadline's timer would. For many contexts that end at one time,
// which one timer of the caller's ends together instead of a timer each.
struct Expiring {
  Context ctx;
  CancelFunc cancel;
  CancelFunc expire;
};
Expiring WithSharedDeadline(const Context& parent, SteadyTime at);
template <class T>
Context WithValue(const Context& parent, const ContextKey<T>& key, T value) {
  return Context::MakeValue(parent, &key, std::make_shared<const T>(std::move(value)));
}
// Keeps the parent's values but never ends.
Context WithoutCancel(const Context& parent);

// Waits `d` on `clock`; returns the context's error when it ends first.
Error SleepFor(const Context& ctx, Duration d, Clock& clock);

}  // namespace base
