/*
 * Lets tests steer what the runtime is told and read back what it did, without running a CLI. A
 * test sets public fields such as `roles`, `errors` or `fail` to choose the next answers, and
 * looks at `last_dir` and `removed` to see what arrived. Changing the target answers notifies
 * nobody: the runtime hears of it when Publish runs the callback given to SubscribeTargetChanges.
 */
#pragma once
// Stand-ins for the runtime's collaborators in tests: a registry held in memory over Agent
// folders of a temporary Profile root (shared with other domains' tests, as the runtime
// harness is), a target resolver answering per role, a plain invoker.

#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "base/testing/temp_dir.h"
#include "domain/agents/public/registry.h"
#include "domain/agents/public/testing/runtime_harness.h"
#include "domain/agents/runtime/runtime.h"
#include "platform/paths/paths.h"

namespace domain::agents::runtime::testing {

using agents::testing::FakeRegistry;

class FakeInvoker : public platform::invokers::Invoker {
 public:
  explicit FakeInvoker(std::string name, std::string reply = "hello")
      : name_(std::move(name)), reply_(std::move(reply)) {}
  platform::invokers::Outcome Invoke(const base::Context&, const platform::invokers::Request& req) override {
    last_dir = req.working_dir;
    platform::invokers::Outcome out;
    out.response.text = reply_;
    // The reply stays in place, so a failing call returns text and an error together.
    if (fail) out.error = base::Error::New("boom");
    return out;
  }
  std::string Name() const override { return name_; }
  bool SupportsAgentRole() const override { return true; }
  std::string last_dir;
  bool fail = false;

 private:
  std::string name_;
  std::string reply_;
};

// Answers every role from `roles` (role -> resolution; an absent role resolves to nothing).
class FakeTargets final : public TargetResolver {
 public:
  TargetResult ResolveTarget(std::string_view role, std::string_view, std::string_view) const override {
    std::lock_guard lock(mu_);
    TargetResult r;
    if (auto it = roles.find(std::string(role)); it != roles.end()) r.resolution = it->second;
    // Set independently of the resolution, so a role listed in both maps returns both.
    if (auto it = errors.find(std::string(role)); it != errors.end()) r.error = base::Error::New(it->second);
    return r;
  }
  bool AvailabilityKnown() const override { return known; }
  int64_t ContextWindow(std::string_view key) const override { return key.empty() ? 0 : 200000; }
  base::Registration SubscribeTargetChanges(std::function<void()> changed) override {
    std::lock_guard lock(mu_);
    changed_ = std::move(changed);
    // Captures `this`, so the registration has to end before this resolver is destroyed.
    return base::Registration([this] {
      std::lock_guard l(mu_);
      changed_ = nullptr;
    });
  }
  void Publish() {
    std::function<void()> fn;
    {
      std::lock_guard lock(mu_);
      // Copied under the lock but called after it is released: a callback that resolves a target
      // or ends the subscription takes mu_ again, and a std::mutex cannot be locked twice by one
      // thread.
      fn = changed_;
    }
    if (fn) fn();
  }
  bool subscribed() const {
    std::lock_guard lock(mu_);
    return static_cast<bool>(changed_);
  }

  std::map<std::string, TargetResolution> roles;
  std::map<std::string, std::string> errors;
  bool known = true;

 private:
  mutable std::mutex mu_;
  std::function<void()> changed_;
};

using agents::testing::Runnable;
using agents::testing::Unavailable;

class FakeSessions final : public ProviderSessions {
 public:
  int64_t CountAgent(std::string_view id) override { return id == "main" ? 2 : 0; }
  base::Error RemoveAgent(std::string_view id) override {
    removed.push_back(std::string(id));
    return {};
  }
  std::vector<std::string> removed;
};

}  // namespace domain::agents::runtime::testing
