#pragma once
// The cache of per-Profile runtimes. For each Profile ID it builds the runtime on first use
// and hands the same one to every later user, takes it down and builds it again around an
// update install, drops it when the Profile is removed, and closes all at shutdown. It knows
// nothing of what a runtime holds: the composition root gives it the function that builds one
// and the function that closes one.
//
//   runtimehost::Host<ProfileRuntime> host(build, close);
//   std::shared_ptr<ProfileRuntime> rt = TRY(host.Ensure("work"));
//
// Ensure holds the host's lock while it builds, so builds are serialised across Profiles and
// two users of one Profile get one runtime. Resuming and recovering build outside the lock, so
// a long rebuild after an update keeps no other Profile waiting. While a Profile's runtime is
// down for an update, Ensure fails at once with kErrProfileBusy instead of waiting.
//
// Runtimes are handed out as shared pointers: a user that still holds one after it was closed
// (removal, suspension, shutdown) keeps a closed object, never a dangling one. The host must
// outlive the resume functions it returns. The builder resolves the Profile through the
// Profiles registry, so the host's lock is taken before the registry's: never call the host
// while holding the registry lock.

#include <functional>
#include <map>
#include <memory>
#include <vector>

#include "base/callback.h"
#include "base/error.h"
#include "base/result.h"
#include "base/sync.h"
#include "domain/profiles/public/profile.h"

namespace domain::profiles::runtimehost {

template <class T>
class Host {
 public:
  using Builder = std::function<base::Result<std::shared_ptr<T>>(const ID& id)>;
  using Closer = std::function<base::Error(T& runtime)>;
  // Builds the runtime again after a suspension: with the given builder, or the host's own
  // when it is empty.
  using Resume = base::OnceCallback<base::Error(Builder builder)>;

  Host(Builder build, Closer close) : build_(std::move(build)), close_(std::move(close)) {}
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  base::Result<std::shared_ptr<T>> Ensure(const ID& id) EXCLUDES(mu_) {
    base::MutexLock lock(mu_);
    if (auto it = by_id_.find(id); it != by_id_.end()) return it->second;
    if (suspended_.contains(id) && !recoverable_.contains(id)) return kErrProfileBusy;
    std::shared_ptr<T> runtime = TRY(build_(id));
    suspended_.erase(id);
    recoverable_.erase(id);
    by_id_[id] = runtime;
    return runtime;
  }

  // Takes the runtime down (closing it, when there is one). A second suspension before the
  // resume fails with kErrProfileBusy. When closing fails the runtime is rebuilt at once and
  // the close error (joined with the rebuild's) is returned, without a resume.
  base::Result<Resume> SuspendWithBuilder(const ID& id) EXCLUDES(mu_) {
    std::shared_ptr<T> taken;
    {
      base::MutexLock lock(mu_);
      if (suspended_.contains(id)) return kErrProfileBusy;
      if (auto it = by_id_.find(id); it != by_id_.end()) {
        taken = std::move(it->second);
        by_id_.erase(it);
      }
      suspended_.insert({id, true});
      recoverable_.erase(id);
    }
    if (taken) {
      if (base::Error err = close_(*taken)) return base::Join(std::move(err), Recover(id));
    }
    return Resume([this, id](Builder builder) { return ResumeWith(id, std::move(builder)); });
  }

  // As SuspendWithBuilder, always resuming with the host's own builder.
  base::Result<base::OnceCallback<base::Error()>> Suspend(const ID& id) EXCLUDES(mu_) {
    Resume resume = TRY(SuspendWithBuilder(id));
    return base::OnceCallback<base::Error()>(
        [resume = std::move(resume)]() mutable { return std::move(resume)(Builder()); });
  }

  // Rebuilds a suspended runtime with the host's builder; a failure leaves it for the next
  // Ensure to retry. Nothing to do when the Profile is not suspended.
  base::Error Recover(const ID& id) EXCLUDES(mu_) {
    {
      base::MutexLock lock(mu_);
      if (!suspended_.contains(id)) return {};
    }
    base::Error err = ResumeWith(id, Builder());
    if (err) {
      base::MutexLock lock(mu_);
      if (suspended_.contains(id)) recoverable_.insert({id, true});
    }
    return err;
  }

  // Drops and closes the live runtime of a removed Profile; the suspension marks stay.
  base::Error Remove(const ID& id) EXCLUDES(mu_) {
    base::MutexLock lock(mu_);
    auto it = by_id_.find(id);
    if (it == by_id_.end()) return {};
    std::shared_ptr<T> runtime = std::move(it->second);
    by_id_.erase(it);
    return close_(*runtime);
  }

  // Closes every live runtime; the close errors joined.
  base::Error Close() EXCLUDES(mu_) {
    base::MutexLock lock(mu_);
    std::vector<base::Error> errors;
    for (auto it = by_id_.begin(); it != by_id_.end(); it = by_id_.erase(it)) {
      std::shared_ptr<T> runtime = std::move(it->second);
      errors.push_back(close_(*runtime));
    }
    return base::Join(std::move(errors));
  }

 private:
  base::Error ResumeWith(const ID& id, Builder builder) EXCLUDES(mu_) {
    if (!builder) builder = build_;
    std::shared_ptr<T> runtime = TRY(builder(id));
    base::MutexLock lock(mu_);
    if (!suspended_.contains(id)) {
      // Rebuilt meanwhile by Recover or a recoverable Ensure: this one is not needed.
      return close_(*runtime);
    }
    suspended_.erase(id);
    recoverable_.erase(id);
    by_id_[id] = std::move(runtime);
    return {};
  }

  const Builder build_;
  const Closer close_;
  base::Mutex mu_;
  std::map<ID, std::shared_ptr<T>, std::less<>> by_id_ GUARDED_BY(mu_);
  std::map<ID, bool, std::less<>> suspended_ GUARDED_BY(mu_);
  std::map<ID, bool, std::less<>> recoverable_ GUARDED_BY(mu_);
};

}  // namespace domain::profiles::runtimehost
