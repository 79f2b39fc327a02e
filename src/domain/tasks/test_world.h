#pragma once
// A Profile's Tasks for the Owner and Scheduler tests: a real Task store on a temporary
// Profile root, the real Agent runtime over an in-memory registry whose Agents can be broken
// or removed, a scripted CLI, an input-source resolver over the real file system, a fake clock,
// and an Owner whose change notices are collected.

#include <sys/stat.h>

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <climits>
#include <cstdlib>

#include "base/testing/fake_clock.h"
#include "base/testing/temp_dir.h"
#include "base/testing/wait.h"
#include "domain/agents/public/registry.h"
#include "domain/agents/public/testing/runtime_harness.h"
#include "domain/tasks/owner.h"
#include "domain/tasks/store.h"
#include "platform/formerrors/form_errors.h"

namespace domain::tasks::testing {

// The field errors a rejected form's error carries; none for any other error.
inline std::vector<platform::formerrors::Error> FormErrors(const base::Error& err) {
  const auto* list = base::As<platform::formerrors::ListError>(err);
  return list == nullptr ? std::vector<platform::formerrors::Error>{} : list->list().errors;
}

namespace inv = platform::invokers;

// Agents in memory over real Agent folders; Scan lists the broken ones with a report.
class TestRegistry final : public agents::Registry {
 public:
  explicit TestRegistry(std::string root) : root_(std::move(root)) {}
  void Put(const std::string& id, const std::string& name = "") {
    agents::Agent a;
    a.id = id;
    a.name = name.empty() ? id : name;
    a.type = std::string(agents::kTypeUser);
    a.root_dir = root_ + "/agents/" + id;
    std::filesystem::create_directories(a.root_dir);
    std::ofstream(a.root_dir + "/SOUL.md") << "I am " << id << ".\n";
    std::ofstream(a.root_dir + "/AGENTS.md") << "Work carefully.\n";
    std::lock_guard lock(mu_);
    agents_[id] = a;
    broken_.erase(id);
  }
  void Remove(const std::string& id) {
    std::lock_guard lock(mu_);
    agents_.erase(id);
    broken_.erase(id);
  }
  void Break(const std::string& id) {
    std::lock_guard lock(mu_);
    broken_.insert(id);
  }
  base::Result<agents::Agent> Get(std::string_view id) const override {
    std::lock_guard lock(mu_);
    auto it = agents_.find(std::string(id));
    if (it == agents_.end() || broken_.contains(it->first)) {
      return base::Error::New("agents: not found: " + std::string(id));
    }
    return it->second;
  }
  base::Result<std::vector<agents::Agent>> List() const override {
    std::lock_guard lock(mu_);
    std::vector<agents::Agent> out;
    for (const auto& [id, a] : agents_) {
      if (!broken_.contains(id)) out.push_back(a);
    }
    return out;
  }
  base::Result<std::vector<agents::Checked>> Scan() const override {
    std::lock_guard lock(mu_);
    std::vector<agents::Checked> out;
    for (const auto& [id, a] : agents_) {
      integrity::Report r{std::string(integrity::kStatusHealthy), {}};
      if (broken_.contains(id)) r = {std::string(integrity::kStatusBroken), {"agent.json is not valid JSON"}};
      out.push_back({a, r});
    }
    return out;
  }
  base::Error Create(std::string_view, const agents::Agent&) const override { return base::Error::New("unused"); }
  base::Result<agents::Agent> EnsureBootstrapped(std::string_view) const override { return base::Error::New("unused"); }
  base::Error SetGroup(std::string_view, std::string_view) const override { return base::Error::New("unused"); }
  base::Error Update(std::string_view, const agents::Agent&, const agents::UpdateOptions&) const override {
    return base::Error::New("unused");
  }

 private:
  const std::string root_;
  mutable std::mutex mu_;
  std::map<std::string, agents::Agent> agents_;
  std::set<std::string> broken_;
};

// One CLI call as a test scripts it.
using CliStep = std::function<inv::Outcome(const base::Context&, const inv::Request&)>;

inline inv::Outcome CliReply(std::string text) {
  inv::Outcome out;
  out.response.text = std::move(text);
  out.response.session_id = "sess";
  return out;
}

// A CLI that plays its scripted steps in order; without a step it answers at once, or holds
// the call until the run is cancelled when `hold` is set.
class ScriptedCli final : public inv::Invoker {
 public:
  inv::Outcome Invoke(const base::Context& ctx, const inv::Request&) override {
    CliStep step;
    bool hold_now = false;
    {
      std::lock_guard lock(mu_);
      ++calls_;
      cv_.notify_all();
      if (!steps_.empty()) {
        step = std::move(steps_.front());
        steps_.pop_front();
      }
      hold_now = hold;
    }
    if (step) return step(ctx, {});
    if (!hold_now) return CliReply("done");
    ctx.done().Wait();
    inv::Outcome out = CliReply("partial");
    out.error = base::Wrap(ctx.Err(), "claude");
    return out;
  }
  std::string Name() const override { return "claude"; }
  bool SupportsAgentRole() const override { return true; }
  void Then(CliStep step) {
    std::lock_guard lock(mu_);
    steps_.push_back(std::move(step));
  }
  int calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  bool WaitCalls(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(30), [&] { return calls_ >= n; });
  }
  std::atomic<bool> hold{false};

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<CliStep> steps_;
  int calls_ = 0;
};

// The input-source resolver over the real file system: absolute, cleaned, links resolved, a
// file or a folder.
class DiskInputSources final : public InputSourceResolver {
 public:
  base::Result<std::vector<ResolvedInputSource>> Resolve(const std::vector<std::string>& paths) override {
    std::vector<ResolvedInputSource> out;
    for (const std::string& p : paths) {
      if (p.empty()) return base::Error::New("input source path is required");
      if (p[0] != '/') return base::Error::New("input source path must be absolute");
      char resolved[PATH_MAX];
      if (::realpath(p.c_str(), resolved) == nullptr) return base::Error::New("input source must be a file or folder");
      struct stat st {};
      if (::stat(resolved, &st) != 0) return base::Error::New("input source must be a file or folder");
      if (S_ISREG(st.st_mode)) {
        out.push_back({"file", resolved});
      } else if (S_ISDIR(st.st_mode)) {
        out.push_back({"folder", resolved});
      } else {
        return base::Error::New("input source must be a file or folder");
      }
    }
    return out;
  }
};

// 2025-01-01T00:00:00Z, the fake clock's start.
inline constexpr int64_t kT0 = 1'735'689'600'000;
inline constexpr int64_t kMinute = 60'000;
inline constexpr int64_t kHour = 3'600'000;

struct TaskWorld {
  // A Profile root: a temporary folder of its own, or one given (a restart on the same files).
  std::optional<base::testing::TempDir> own;
  std::string root;
  std::string profile_id;
  base::testing::ScopedEnv tz{"TZ", "UTC"};
  std::unique_ptr<base::testing::ScopedEnv> home;
  base::FakeClock clock;
  // The run-index maintenance sleeps on a clock of its own, so the Scheduler's sleep is the
  // one timer of `clock` (the Runner's wake timer aside).
  base::FakeClock index_clock;
  std::shared_ptr<TestRegistry> registry;
  std::shared_ptr<ScriptedCli> cli = std::make_shared<ScriptedCli>();
  std::unique_ptr<agents::testing::RuntimeHarness> runtime;
  std::unique_ptr<AgentRuntimeProvider> provider;
  DiskInputSources input_sources;
  std::unique_ptr<Store> store;
  std::unique_ptr<Owner> owner;
  std::mutex changes_mu;
  std::vector<Change> changes;
  base::Registration subscription;
  std::mutex passes_mu;
  std::condition_variable passes_cv;
  std::vector<std::pair<SchedulerCheckResult, std::string>> passes;

  explicit TaskWorld(std::string given_root = "", StoreHooks hooks = {}, std::string profile = "p1")
      : root(std::move(given_root)), profile_id(std::move(profile)) {
    if (root.empty()) root = own.emplace().path();
    std::filesystem::create_directories(root + "/home");
    home = std::make_unique<base::testing::ScopedEnv>("HOME", (root + "/home").c_str());
    registry = std::make_shared<TestRegistry>(root);
    registry->Put("main", "Main");
    runtime = MUST(agents::testing::NewRuntimeHarness({root, registry, &clock}));
    runtime->roles()["agent"] = agents::testing::Runnable(cli, "claude-opus-4-6");
    runtime->roles()["assistant"] = agents::testing::Runnable(cli, "claude-opus-4-6");
    provider = std::make_unique<AgentRuntimeProvider>(&runtime->runtime());
    if (!hooks.now) hooks.now = [this] { return Now(); };
    if (!hooks.clock) hooks.clock = &index_clock;
    store_hooks = hooks;
    store = MUST(NewProfileStore(profile_id, root, std::move(hooks)));
  }
  ~TaskWorld() { Close(); }

  // Ends the Owner (as an exit does), keeping the files.
  void Close() {
    subscription.Reset();
    if (owner) owner->Stop();
    owner.reset();
  }
  // A new Store on the same folders (after Close).
  void ReopenStore() { store = MUST(NewProfileStore(profile_id, root, store_hooks)); }
  StoreHooks store_hooks;

  int64_t Now() const { return clock.NowUnixMilli(); }
  void SetNow(int64_t ms) { clock.SetNow(base::FromUnixMilli(ms)); }

  OwnerOptions Options(OwnerOptions o = {}) {
    o.clock = &clock;
    if (!o.now) o.now = [this] { return Now(); };
    // One timer per tick, so that Advance meets it; a test of the probe sets its own.
    if (o.wake_probe <= base::Duration::zero()) o.wake_probe = std::chrono::hours(24);
    auto user_pass = std::move(o.on_scheduler_pass);
    o.on_scheduler_pass = [this, user_pass](const SchedulerCheckResult& r, const base::Error& err) {
      if (user_pass) user_pass(r, err);
      std::lock_guard lock(passes_mu);
      passes.emplace_back(r, err ? err.Message() : "");
      passes_cv.notify_all();
    };
    return o;
  }

  Owner& Make(OwnerOptions o = {}, bool with_runtimes = true) {
    owner = std::make_unique<Owner>(store.get(), registry, &input_sources, with_runtimes ? provider.get() : nullptr,
                                    Options(std::move(o)));
    subscription = owner->Subscribe([this](const Change& c) {
      std::lock_guard lock(changes_mu);
      changes.push_back(c);
    });
    return *owner;
  }

  std::vector<Change> Changes() {
    std::lock_guard lock(changes_mu);
    return changes;
  }
  size_t PassCount() {
    std::lock_guard lock(passes_mu);
    return passes.size();
  }
  // Waits until `n` passes have ended.
  bool WaitPasses(size_t n) {
    std::unique_lock lock(passes_mu);
    return passes_cv.wait_for(lock, std::chrono::seconds(30), [&] { return passes.size() >= n; });
  }
  // Waits until the loop sleeps on the clock. A wall clock moved before that is seen by the
  // loop as a jump before it sleeps, which passes at once, outside the test's count.
  bool WaitAsleep() {
    return base::testing::Eventually([&] { return clock.PendingTimers() > 0; });
  }
  // Waits until the loop sleeps on the clock, then moves it on by `d` and waits for the pass
  // the tick starts.
  bool TickAndWait(base::Duration d) {
    size_t before = PassCount();
    if (!WaitAsleep()) return false;
    clock.Advance(d);
    return WaitPasses(before + 1);
  }

  Draft NewDraft(std::string name, std::string agent = "main") {
    Draft d;
    d.name = std::move(name);
    d.agent_id = std::move(agent);
    d.prompt = "Summarise the inbox";
    return d;
  }
  static Schedule Hourly(bool catch_up = true) {
    Schedule s;
    s.kind = "interval";
    s.interval = {1, "hours"};
    s.catch_up = catch_up;
    return s;
  }
  static Schedule EveryMinutes(int64_t n, bool catch_up = true) {
    Schedule s;
    s.kind = "interval";
    s.interval = {n, "minutes"};
    s.catch_up = catch_up;
    return s;
  }
  // A Task saved straight through the Store (no Owner checks), with a schedule.
  Task Scheduled(std::string name, const Schedule& s, std::string agent = "main") {
    Draft d = NewDraft(std::move(name), std::move(agent));
    d.schedule_enabled = true;
    d.schedule = s;
    return MUST(store->Create(d));
  }
  std::vector<RunRecord> Runs(const std::string& task_id) { return MUST(store->ListRunRecords(task_id)); }
  Task Read(const std::string& task_id) { return MUST(store->GetDefinition(task_id)).task; }
  RunRecord WaitStatus(const RunRecord& r, std::string_view status) {
    RunRecord got;
    base::testing::Eventually([&] {
      auto rec = store->GetRunRecord(r.task_id, r.id);
      if (!rec.ok()) return false;
      got = rec.value();
      return got.status == status && (status == kRunRunning || status == kRunQueued || status == kRunSkipped ||
                                      !got.chat_notification.state.empty());
    });
    return got;
  }
};

}  // namespace domain::tasks::testing
