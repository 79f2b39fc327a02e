#pragma once
// The real Agent runtime of one Profile, for the tests of the domains that borrow Agents for
// their runs (Task runs): the runtime the application builds, over the test's registry and
// clock, with each role's target set by the test. Tests of other domains reach it through
// agents::Runtime, as their product code does.
//
//   auto registry = std::make_shared<agents::testing::FakeRegistry>(root);
//   std::unique_ptr<RuntimeHarness> rt = MUST(NewRuntimeHarness({root, registry, &clock}));
//   rt->roles()["agent"] = agents::testing::Runnable(cli, "claude-opus-4-6");
//   AgentRuntimeProvider provider(&rt->runtime());

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "base/clock.h"
#include "base/result.h"
#include "domain/agents/public/interfaces.h"
#include "domain/agents/public/registry.h"

namespace domain::agents::testing {

// Agents held in memory over the Agent folders of a temporary Profile root.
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

struct RuntimeHarnessOptions {
  std::string profile_root;  // absolute; the Agents' folders are below it
  std::shared_ptr<Registry> registry;
  base::Clock* clock = nullptr;  // of the memory Stores; the real one when null
};

class RuntimeHarness {
 public:
  virtual ~RuntimeHarness() = default;
  virtual Runtime& runtime() = 0;
  // Each role's target ("agent", "assistant", "entity"); an absent role resolves to nothing.
  // Change it only while no work on the runtime is under way.
  virtual std::map<std::string, TargetResolution>& roles() = 0;
};

base::Result<std::unique_ptr<RuntimeHarness>> NewRuntimeHarness(RuntimeHarnessOptions options);

}  // namespace domain::agents::testing
