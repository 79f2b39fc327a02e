#include "domain/profiles/public/gate.h"

#include <exception>

#include "base/log.h"

namespace domain::profiles {

struct MutationToken::State {
  explicit State(const OperationGate* g) : gate(g) {}
  const OperationGate* const gate;
  mutable base::Mutex mu;
  bool live GUARDED_BY(mu) = true;
  std::vector<base::OnceClosure> after GUARDED_BY(mu);
};

base::Error MutationToken::After(base::OnceClosure fn) const {
  if (state_ == nullptr) return kErrInvalidMutationToken;
  base::MutexLock lock(state_->mu);
  if (!state_->live) return kErrInvalidMutationToken;
  if (fn) state_->after.push_back(std::move(fn));
  return {};
}

bool MutationToken::live() const {
  if (state_ == nullptr) return false;
  base::MutexLock lock(state_->mu);
  return state_->live;
}

std::vector<base::OnceClosure> MutationToken::End() const {
  if (state_ == nullptr) return {};
  base::MutexLock lock(state_->mu);
  state_->live = false;
  return std::move(state_->after);
}

namespace {

// After callbacks run on the mutation's own way out; one that throws must not keep the others
// from running or take the caller down with it.
void RunAfter(std::vector<base::OnceClosure> callbacks) {
  for (base::OnceClosure& fn : callbacks) {
    try {
      std::move(fn)();
    } catch (const std::exception& e) {
      base::log::Printf("profiles: after-mutation callback failed: {}", e.what());
    } catch (...) {
      base::log::Printf("profiles: after-mutation callback failed");
    }
  }
}

}  // namespace

// --- holds ---

GateHold::GateHold(GateHold&& other) noexcept
    : gate_(std::exchange(other.gate_, nullptr)), kind_(other.kind_), agent_id_(std::move(other.agent_id_)) {}

GateHold& GateHold::operator=(GateHold&& other) noexcept {
  if (this != &other) {
    Release();
    gate_ = std::exchange(other.gate_, nullptr);
    kind_ = other.kind_;
    agent_id_ = std::move(other.agent_id_);
  }
  return *this;
}

void GateHold::Release() {
  if (kind_ == Kind::kRemoval) return ReleaseRemoval(false);
  OperationGate* g = std::exchange(gate_, nullptr);
  if (g == nullptr) return;
  {
    base::MutexLock lock(g->mu_);
    switch (kind_) {
      case Kind::kAgentWork: {
        auto& work = g->accepted_work_;
        for (size_t i = 0; i < work.size(); ++i) {
          if (work[i].first != agent_id_) continue;
          if (--work[i].second == 0) {
            if (i + 1 != work.size()) work[i] = std::move(work.back());
            work.pop_back();
          }
          break;
        }
        break;
      }
      case Kind::kProfileWork:
        --g->profile_work_;
        break;
      case Kind::kSnapshot:
        g->snapshot_active_ = false;
        break;
      case Kind::kDistribution:
        g->distribution_ = false;
        break;
      case Kind::kRootReplacement:
        g->replacing_root_ = false;
        break;
      case Kind::kRemoval:
        break;
    }
  }
  g->changed_.SignalAll();
}

void GateHold::ReleaseRemoval(bool removed) {
  OperationGate* g = std::exchange(gate_, nullptr);
  if (g == nullptr) return;
  {
    base::MutexLock lock(g->mu_);
    g->removed_ = removed;
    g->snapshot_active_ = false;
  }
  g->changed_.SignalAll();
}

MutationToken Snapshot::MakeToken() const { return MutationToken(std::make_shared<MutationToken::State>(gate_)); }

// --- the gate ---

int OperationGate::AcceptedFor(std::string_view agent_id) const {
  for (const auto& [id, count] : accepted_work_) {
    if (id == agent_id) return count;
  }
  return 0;
}

base::Error OperationGate::BeginMutation(std::string_view agent_id) {
  base::MutexLock lock(mu_);
  // An Agent that holds admitted work may pass a queued snapshot: that snapshot waits for
  // the work, so the work must not wait for it.
  auto held_back = [&]() REQUIRES(mu_) {
    if (snapshot_active_) return true;
    if (snapshot_waiters_ == 0) return false;
    return agent_id.empty() || AcceptedFor(agent_id) == 0;
  };
  // Decided once, before waiting: a root replacement that begins while this mutation
  // already waits does not turn the wait into a refusal.
  if (replacing_root_ && held_back()) return kErrProfileBusy;
  if (held_back()) {
    ++waiting_mutations_;
    while (held_back()) changed_.Wait(mu_);
    --waiting_mutations_;
  }
  if (removed_) return kErrProfileRemoved;
  ++mutations_;
  return {};
}

void OperationGate::EndMutation() {
  {
    base::MutexLock lock(mu_);
    --mutations_;
  }
  changed_.SignalAll();
}

// --- Scope ---

base::Error Scope::RunMutation(std::string_view agent_id, const MutationFn& fn) const {
  OperationGate* g = gate_.get();
  if (g != nullptr) TRY(g->BeginMutation(agent_id));
  MutationToken token(std::make_shared<MutationToken::State>(g));
  // The mutation ends on every way out of the callback, an exception included; its After
  // callbacks run once the gate has counted it out.
  auto finish = [&] {
    std::vector<base::OnceClosure> after = token.End();
    if (g != nullptr) g->EndMutation();
    RunAfter(std::move(after));
  };
  base::Error result;
  try {
    result = fn(token);
  } catch (...) {
    finish();
    throw;
  }
  finish();
  return result;
}

base::Error Scope::WithProfileMutation(const MutationFn& fn) const {
  if (!fn) return kErrMutationCallbackRequired;
  return RunMutation({}, fn);
}

base::Error Scope::WithProfileMutation(const MutationToken& token, const MutationFn& fn) const {
  if (!fn) return kErrMutationCallbackRequired;
  if (token.empty()) return RunMutation({}, fn);
  if (token.state_->gate != gate_.get() || !token.live()) return kErrInvalidMutationToken;
  return fn(token);
}

base::Error Scope::WithAgentWorkMutation(std::string_view agent_id, const MutationFn& fn) const {
  if (!fn) return kErrMutationCallbackRequired;
  return RunMutation(agent_id, fn);
}

std::optional<AgentWork> Scope::AcquireAgentWork(std::string_view agent_id) const {
  OperationGate* g = gate_.get();
  if (g == nullptr) return AgentWork(nullptr, GateHold::Kind::kAgentWork);
  {
    base::MutexLock lock(g->mu_);
    if (g->removed_ || g->snapshot_waiters_ > 0 || g->snapshot_active_) return std::nullopt;
    bool counted = false;
    for (auto& [id, count] : g->accepted_work_) {
      if (id == agent_id) {
        ++count;
        counted = true;
        break;
      }
    }
    if (!counted) g->accepted_work_.emplace_back(std::string(agent_id), 1);
  }
  return AgentWork(g, GateHold::Kind::kAgentWork, std::string(agent_id));
}

std::optional<ProfileWork> Scope::AcquireProfileWork() const {
  OperationGate* g = gate_.get();
  if (g != nullptr) {
    base::MutexLock lock(g->mu_);
    if (g->removed_) return std::nullopt;
    ++g->profile_work_;
  }
  return ProfileWork(g, GateHold::Kind::kProfileWork);
}

base::Result<Snapshot> Scope::AcquireSnapshot(const base::Context& ctx) const {
  OperationGate* g = gate_.get();
  if (g == nullptr) return Snapshot(nullptr, GateHold::Kind::kSnapshot);
  // The watcher wakes the waiters when the context ends. It is registered before the gate
  // lock is taken (it runs at once, on this thread, for a context that already ended, and
  // takes that lock itself) and dropped after the lock is released; dropping it waits for a
  // callback already running, so none runs after this call has returned.
  base::DoneCallback watcher = ctx.done().OnDone([g] {
    { base::MutexLock lock(g->mu_); }
    g->changed_.SignalAll();
  });
  base::Error cancelled;
  {
    base::MutexLock lock(g->mu_);
    ++g->snapshot_waiters_;
    while (true) {
      cancelled = ctx.Err();
      if (cancelled) break;
      if (g->mutations_ == 0 && g->accepted_work_.empty() && !g->snapshot_active_) break;
      g->changed_.Wait(g->mu_);
    }
    --g->snapshot_waiters_;
    if (!cancelled) g->snapshot_active_ = true;
  }
  // A withdrawn request may be what held a mutation back.
  if (cancelled) g->changed_.SignalAll();
  { base::DoneCallback stop = std::move(watcher); }
  if (cancelled) return cancelled;
  return Snapshot(g, GateHold::Kind::kSnapshot);
}

std::optional<RemovalGrant> Scope::TryAcquireRemoval() const {
  OperationGate* g = gate_.get();
  if (g != nullptr) {
    base::MutexLock lock(g->mu_);
    if (g->removed_ || g->mutations_ > 0 || g->profile_work_ > 0 || !g->accepted_work_.empty() || g->snapshot_active_ ||
        g->snapshot_waiters_ > 0) {
      return std::nullopt;
    }
    g->snapshot_active_ = true;
  }
  return RemovalGrant(g, GateHold::Kind::kRemoval);
}

base::Result<DistributionSlot> Scope::AcquireDistribution(const base::Context& ctx) const {
  OperationGate* g = gate_.get();
  if (g == nullptr) return DistributionSlot(nullptr, GateHold::Kind::kDistribution);
  base::DoneCallback watcher = ctx.done().OnDone([g] {
    { base::MutexLock lock(g->mu_); }
    g->changed_.SignalAll();
  });
  base::Error cancelled;
  {
    base::MutexLock lock(g->mu_);
    while (g->distribution_) {
      cancelled = ctx.Err();
      if (cancelled) break;
      g->changed_.Wait(g->mu_);
    }
    // A cancelled context never acquires, even a free slot.
    if (!cancelled) cancelled = ctx.Err();
    if (!cancelled) g->distribution_ = true;
  }
  { base::DoneCallback stop = std::move(watcher); }
  if (cancelled) return cancelled;
  return DistributionSlot(g, GateHold::Kind::kDistribution);
}

RootReplacement Scope::BeginRootReplacement() const {
  OperationGate* g = gate_.get();
  if (g != nullptr) {
    base::MutexLock lock(g->mu_);
    g->replacing_root_ = true;
  }
  return RootReplacement(g, GateHold::Kind::kRootReplacement);
}

bool Scope::Busy() const {
  OperationGate* g = gate_.get();
  if (g == nullptr) return false;
  base::MutexLock lock(g->mu_);
  return g->mutations_ > 0 || g->profile_work_ > 0 || !g->accepted_work_.empty() || g->snapshot_active_ ||
         g->snapshot_waiters_ > 0;
}

int GateProbe::WaitingMutations(const Scope& scope) {
  base::MutexLock lock(scope.gate()->mu_);
  return scope.gate()->waiting_mutations_;
}

int GateProbe::SnapshotWaiters(const Scope& scope) {
  base::MutexLock lock(scope.gate()->mu_);
  return scope.gate()->snapshot_waiters_;
}

bool GateProbe::DistributionHeld(const Scope& scope) {
  base::MutexLock lock(scope.gate()->mu_);
  return scope.gate()->distribution_;
}

}  // namespace domain::profiles
