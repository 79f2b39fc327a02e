#pragma once
// The per-Profile operation gate and the two handles every domain uses with it.
//
// A Scope is one resolved Profile: its record, its root folder and its gate. Every domain
// that changes a Profile's files does so inside a mutation of the Profile's Scope; every Agent
// turn and task run is admitted as Agent work first:
//
//   TRY(scope.WithProfileMutation([&](const MutationToken& token) -> base::Error {
//     TRY(WriteTheFiles(scope.root));
//     return token.After([this] { NotifySubscribers(); });   // runs once the mutation ended
//   }));
//
//   std::optional<AgentWork> work = scope.AcquireAgentWork(agent_id);
//   if (!work) return kErrAgentBusy;        // refused while the Profile is taken exclusively
//   ... the turn; its own file changes go through WithAgentWorkMutation(agent_id, ...) ...
//   // `work` is released when it goes out of scope (or by work->Release()).
//
// Code inside a mutation passes its token on to nested changes (WithProfileMutation(token,
// ...)): a nested call with the live token of the same Profile joins the running mutation
// instead of waiting. Code inside admitted Agent work changes files only through
// WithAgentWorkMutation with its own Agent ID, since a plain mutation there could wait for a
// queued snapshot that itself waits for this very work.
//
// Package capture, update installs and removal take the Profile exclusively (a snapshot):
// they wait for running mutations and admitted work; meanwhile new Agent work is refused and
// new mutations wait. Profile-level operations (publish, update install, onboarding reads)
// hold Profile work, which only keeps removal away.
//
// A Scope without a gate (the assistant's, which belongs to no Profile) admits everything at
// once. Scopes are cheap values; all Scopes of one Profile share its gate, which the Profiles
// Owner makes once per Profile ID. The gate's lock is the innermost lock of the Profiles
// domain and is held only for bookkeeping, never while a callback runs.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/callback.h"
#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "base/sync.h"
#include "domain/profiles/public/profile.h"

namespace domain::profiles {

class OperationGate;

// Proof that its holder runs inside one mutation of one Profile. Copies share one state. A
// default-made token is "no token"; a token whose mutation has ended is dead, and
// WithProfileMutation and After refuse it with kErrInvalidMutationToken.
class MutationToken {
 public:
  MutationToken() = default;

  // Queues `fn` to run after the mutation has ended (after the gate counted it out), in the
  // order of registration, also when the mutation failed: the place for notifications and
  // cache rebuilds that must see the finished change. An empty `fn` is accepted and ignored.
  base::Error After(base::OnceClosure fn) const;
  bool live() const;
  bool empty() const { return state_ == nullptr; }

  // For the holder of an exclusive snapshot that made this token (Snapshot::MakeToken):
  // marks it dead and hands back the queued After callbacks, which the holder runs once it
  // has released what it holds.
  std::vector<base::OnceClosure> End() const;

 private:
  friend class Scope;
  friend class Snapshot;
  struct State;
  explicit MutationToken(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

// Something held on a gate until Release() or destruction (move-only; released once).
class GateHold {
 public:
  friend class Scope;
  GateHold(GateHold&& other) noexcept;
  GateHold& operator=(GateHold&& other) noexcept;
  GateHold(const GateHold&) = delete;
  GateHold& operator=(const GateHold&) = delete;
  ~GateHold() { Release(); }
  void Release();

 protected:
  enum class Kind { kAgentWork, kProfileWork, kSnapshot, kRemoval, kDistribution, kRootReplacement };
  GateHold(OperationGate* gate, Kind kind, std::string agent_id = {})
      : gate_(gate), kind_(kind), agent_id_(std::move(agent_id)) {}
  void ReleaseRemoval(bool removed);

  OperationGate* gate_ = nullptr;  // none: nothing to release
  Kind kind_;
  std::string agent_id_;
};

class AgentWork final : public GateHold {
  friend class Scope;
  using GateHold::GateHold;
};
class ProfileWork final : public GateHold {
  friend class Scope;
  using GateHold::GateHold;
};
class DistributionSlot final : public GateHold {
  friend class Scope;
  using GateHold::GateHold;
};
class RootReplacement final : public GateHold {
  friend class Scope;
  using GateHold::GateHold;
};
// The exclusive snapshot (package capture, update install).
class Snapshot final : public GateHold {
 public:
  // A live token of this gate that counts no mutation: calls that receive it join instead of
  // waiting for the snapshot their caller holds. End it (MutationToken::End) before releasing.
  MutationToken MakeToken() const;

 private:
  friend class Scope;
  using GateHold::GateHold;
};
// The removal snapshot. Releasing it without Finish counts as "not removed".
class RemovalGrant final : public GateHold {
 public:
  // Ends the snapshot; `removed` marks the Profile removed for good.
  void Finish(bool removed) { ReleaseRemoval(removed); }

 private:
  friend class Scope;
  using GateHold::GateHold;
};

using MutationFn = std::function<base::Error(const MutationToken&)>;

class Scope {
 public:
  Scope() = default;  // no Profile and no gate: admits everything
  Scope(Profile profile, std::string root, std::shared_ptr<OperationGate> gate)
      : profile(std::move(profile)), root(std::move(root)), gate_(std::move(gate)) {}

  Profile profile;
  std::string root;  // absolute: the home for the default Profile, else HOME/profiles/ID

  // Runs `fn` as one mutation of this Profile. It waits while a snapshot is queued or active
  // (not cancellable); refused at once with kErrProfileBusy while an update install replaces
  // the Profile's files and a snapshot is queued or active; kErrProfileRemoved once let
  // through on a removed Profile. Returns `fn`'s result.
  base::Error WithProfileMutation(const MutationFn& fn) const;
  // The same, or, with the live token of this Profile, `fn` runs at once inside that mutation
  // (its After callbacks belong to it). Any other token: kErrInvalidMutationToken.
  base::Error WithProfileMutation(const MutationToken& token, const MutationFn& fn) const;
  // A mutation for work that Agent `agent_id` already holds: it passes a queued snapshot when
  // that Agent has admitted work (the snapshot waits for the work, so the work must not wait
  // for it). An empty ID is a plain mutation.
  base::Error WithAgentWorkMutation(std::string_view agent_id, const MutationFn& fn) const;
  // Admits one turn or task run of `agent_id`; nothing (never waiting) while the Profile is
  // removed or a snapshot is queued or active. Callers choose their own refusal message.
  std::optional<AgentWork> AcquireAgentWork(std::string_view agent_id) const;

  // For the Profiles domain's own operations.
  // Profile-level work (publish, update install, onboarding reads); refused once removed.
  std::optional<ProfileWork> AcquireProfileWork() const;
  // Waits for running mutations and admitted work to end; ends with the context's error when
  // it is cancelled first (counters as before).
  base::Result<Snapshot> AcquireSnapshot(const base::Context& ctx) const;
  // Granted only on an idle Profile that is not removed; never waits.
  std::optional<RemovalGrant> TryAcquireRemoval() const;
  // The Profile's one distribution slot; waits (cancellably) while it is held.
  base::Result<DistributionSlot> AcquireDistribution(const base::Context& ctx) const;
  RootReplacement BeginRootReplacement() const;
  // A running mutation, Profile work, admitted Agent work, or a queued or active snapshot.
  bool Busy() const;

  bool has_gate() const { return gate_ != nullptr; }
  const std::shared_ptr<OperationGate>& gate() const { return gate_; }

 private:
  base::Error RunMutation(std::string_view agent_id, const MutationFn& fn) const;
  std::shared_ptr<OperationGate> gate_;
};

// The gate itself. Made by the Profiles Owner, one per Profile ID; its state is reached only
// through Scope and the holds above.
class OperationGate {
 public:
  OperationGate() = default;
  OperationGate(const OperationGate&) = delete;
  OperationGate& operator=(const OperationGate&) = delete;

 private:
  friend class Scope;
  friend class GateHold;
  friend struct GateProbe;

  base::Error BeginMutation(std::string_view agent_id) EXCLUDES(mu_);
  void EndMutation() EXCLUDES(mu_);
  int AcceptedFor(std::string_view agent_id) const REQUIRES(mu_);

  mutable base::Mutex mu_;
  base::CondVar changed_;
  bool distribution_ GUARDED_BY(mu_) = false;
  int mutations_ GUARDED_BY(mu_) = 0;
  int profile_work_ GUARDED_BY(mu_) = 0;
  // Agents with admitted work and their counts; an entry goes when its count is back at 0.
  // A short list: a Profile has few Agents working at once, and a list needs no allocation
  // per admission.
  std::vector<std::pair<std::string, int>> accepted_work_ GUARDED_BY(mu_);
  int snapshot_waiters_ GUARDED_BY(mu_) = 0;
  bool snapshot_active_ GUARDED_BY(mu_) = false;
  bool replacing_root_ GUARDED_BY(mu_) = false;
  bool removed_ GUARDED_BY(mu_) = false;
  // Mutations blocked in their wait; only read by tests (GateProbe), which must know that a
  // request really waits before they release what holds it back.
  int waiting_mutations_ GUARDED_BY(mu_) = 0;
};

// For tests: what a gate is doing right now.
struct GateProbe {
  static int WaitingMutations(const Scope& scope);
  static int SnapshotWaiters(const Scope& scope);
  static bool DistributionHeld(const Scope& scope);
};

}  // namespace domain::profiles
