#pragma once
// Stand-ins for the runtime's collaborators in tests: a registry held in memory over Agent
// folders of a temporary Profile root, a target resolver answering per role, a plain invoker.

#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "base/testing/temp_dir.h"
#include "domain/agents/public/registry.h"
#include "domain/agents/runtime/runtime.h"
#include "platform/paths/paths.h"

namespace domain::agents::runtime::testing {

class FakeRegistry final : public Registry {
 public:
  explicit FakeRegistry(std::string root) : root_(std::move(root)) {}
  // Adds (or replaces) an Agent whose folder is ROOT/agents/ID (made when missing).
  void Put(Agent a) {
    a.root_dir = root_ + "/agents/" + a.id;
    std::filesystem::create_directories(a.root_dir);
    std::lock_guard lock(mu_);
    agents_[a.id] = a;
  }
  void Remove(const std::string& id) {
    std::lock_guard lock(mu_);
    agents_.erase(id);
  }
  base::Result<Agent> Get(std::string_view id) const override {
    std::lock_guard lock(mu_);
    auto it = agents_.find(std::string(id));
    if (it == agents_.end()) return base::Error::New("agents: not found: " + std::string(id));
    return it->second;
  }
  base::Result<std::vector<Agent>> List() const override {
    std::lock_guard lock(mu_);
    std::vector<Agent> out;
    for (auto it = agents_.rbegin(); it != agents_.rend(); ++it) out.push_back(it->second);
    return out;
  }
  base::Error Create(std::string_view, const Agent&) const override { return base::Error::New("unused"); }
  base::Result<Agent> EnsureBootstrapped(std::string_view) const override { return base::Error::New("unused"); }
  base::Result<std::vector<Checked>> Scan() const override { return base::Error::New("unused"); }
  base::Error SetGroup(std::string_view, std::string_view) const override { return base::Error::New("unused"); }
  base::Error Update(std::string_view, const Agent&, const UpdateOptions&) const override {
    return base::Error::New("unused");
  }

 private:
  const std::string root_;
  mutable std::mutex mu_;
  std::map<std::string, Agent> agents_;
};

class FakeInvoker : public platform::invokers::Invoker {
 public:
  explicit FakeInvoker(std::string name, std::string reply = "hello")
      : name_(std::move(name)), reply_(std::move(reply)) {}
  platform::invokers::Outcome Invoke(const base::Context&, const platform::invokers::Request& req) override {
    last_dir = req.working_dir;
    platform::invokers::Outcome out;
    out.response.text = reply_;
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
    if (auto it = errors.find(std::string(role)); it != errors.end()) r.error = base::Error::New(it->second);
    return r;
  }
  bool AvailabilityKnown() const override { return known; }
  int64_t ContextWindow(std::string_view key) const override { return key.empty() ? 0 : 200000; }
  base::Registration SubscribeTargetChanges(std::function<void()> changed) override {
    std::lock_guard lock(mu_);
    changed_ = std::move(changed);
    return base::Registration([this] {
      std::lock_guard l(mu_);
      changed_ = nullptr;
    });
  }
  void Publish() {
    std::function<void()> fn;
    {
      std::lock_guard lock(mu_);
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

// A runnable target on `invoker` for model `model` of the "anthropic" provider.
inline TargetResolution Runnable(std::shared_ptr<platform::invokers::Invoker> invoker, std::string model) {
  TargetResolution r;
  r.target.selection = {invoker->Name(), "anthropic", std::move(model)};
  r.target.invoker = std::move(invoker);
  return r;
}

// A target whose CLI cannot run.
inline TargetResolution Unavailable(std::string invoker, std::string status, std::string model = "") {
  TargetResolution r;
  r.target.selection = {invoker, model.empty() ? "" : "anthropic", model};
  r.unavailable =
      TargetUnavailable{model.empty() ? "some-model" : model, "anthropic", invoker, status, invoker + " is " + status};
  return r;
}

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
