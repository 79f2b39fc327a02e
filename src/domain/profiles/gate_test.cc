// The operation gate's admission rules, with real threads where a rule is about waiting.

#include "domain/profiles/public/gate.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <vector>

#include "base/testing/matchers.h"

namespace domain::profiles {
namespace {

using base::testing::ErrorIs;
using base::testing::IsOk;

// Each call builds a fresh OperationGate, so two scopes made here share no counters even when
// their ids are equal. Threads that need the same gate get a copy of one scope instead.
Scope NewScope(std::string id = "work") {
  Profile p;
  p.id = std::move(id);
  p.name = "Work";
  return Scope(p, "/nonexistent/" + p.id, std::make_shared<OperationGate>());
}

// Polls `done` until it holds (10 s at most): the tests wait for another thread to reach a
// state, never for a time to pass.
bool Eventually(const std::function<bool()>& done) {
  for (int i = 0; i < 10000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // One more look after the last sleep, so a state reached during that sleep still counts as
  // success.
  return done();
}

// A default-built Error means success, which makes this the callback to pass where only the
// admission is under test.
base::Error Ok(const MutationToken&) { return {}; }

// A mutation on its own thread; `ran` is set when its callback starts.
struct Mutation {
  // The thread takes its own copy of the scope but writes through `this`, so a Mutation has to
  // stay in place until it is joined. It is started in the constructor body, when `ran` and
  // `result` already exist. An empty agent picks the plain mutation, any other name the agent one.
  Mutation(const Scope& scope, std::string agent = "") {
    thread = std::thread([this, scope, agent] {
      MutationFn fn = [this](const MutationToken&) {
        // Set inside the callback, so it stays false both while the gate holds the request back
        // and when it refuses it.
        ran = true;
        return base::Error();
      };
      result = agent.empty() ? scope.WithProfileMutation(fn) : scope.WithAgentWorkMutation(agent, fn);
    });
  }
  // Destroying a joinable std::thread ends the process, so a test that stops early must still
  // join. This blocks until the gate admits or refuses the request, so whatever holds it back has
  // to be gone by then.
  ~Mutation() {
    if (thread.joinable()) thread.join();
  }
  // The join orders the thread's write to `result` before this read, which is why the field has no
  // lock. Call it once: a second join on the same thread throws.
  base::Error Join() {
    thread.join();
    return result;
  }
  std::atomic<bool> ran{false};
  base::Error result;
  std::thread thread;
};

// A snapshot request on its own thread.
struct SnapshotRequest {
  explicit SnapshotRequest(const Scope& scope) {
    auto [c, cancel_fn] = base::WithCancel(base::Context::Background());
    // Context and cancel function are copied into fields before the thread starts, since the
    // thread reads `ctx` through `this`.
    ctx = c;
    cancel = cancel_fn;
    thread = std::thread([this, scope] {
      base::Result<Snapshot> got = scope.AcquireSnapshot(ctx);
      if (got.ok()) {
        granted = true;
        base::MutexLock lock(mu);
        snapshot.emplace(std::move(*got));
      } else {
        // A plain field without a lock: read it only after Join().
        error = got.error();
      }
      finished = true;
    });
  }
  ~SnapshotRequest() {
    // Cancelling first wakes a request that is still queued; a bare join could wait forever. A
    // snapshot that was granted is given up afterwards, when its field is destroyed.
    cancel();
    if (thread.joinable()) thread.join();
  }
  void Join() { thread.join(); }
  base::Context ctx = base::Context::Background();
  base::CancelFunc cancel;
  std::atomic<bool> granted{false}, finished{false};
  base::Error error;
  // Guards `snapshot`, which the request thread fills and the test thread empties.
  base::Mutex mu;
  std::optional<Snapshot> snapshot;
  std::thread thread;
};

TEST(GateTest, QueuedSnapshotHoldsPlainMutationsBackUntilItIsCancelled) {
  Scope scope = NewScope();
  // The admitted turn is what keeps the snapshot queued; on an idle gate it would be granted at
  // once.
  std::optional<AgentWork> turn = scope.AcquireAgentWork("main");
  ASSERT_TRUE(turn);
  SnapshotRequest snapshot(scope);
  // The request must be counted before the mutation starts. In the other order the mutation would
  // be admitted straight away and the test would show nothing.
  ASSERT_TRUE(Eventually([&] { return GateProbe::SnapshotWaiters(scope) == 1; }));

  Mutation mutation(scope);
  ASSERT_TRUE(Eventually([&] { return GateProbe::WaitingMutations(scope) == 1; }));
  EXPECT_FALSE(mutation.ran);
  // The withdrawn request lets the mutation through; the counters are as before.
  snapshot.cancel();
  // This returns while the turn is still held: admitted Agent work alone does not hold back a
  // plain mutation, only the queued snapshot did.
  EXPECT_THAT(mutation.Join(), IsOk());
  EXPECT_TRUE(mutation.ran);
  snapshot.Join();
  EXPECT_THAT(snapshot.error, ErrorIs(&base::kErrCanceled));
  EXPECT_EQ(GateProbe::SnapshotWaiters(scope), 0);
  EXPECT_TRUE(scope.Busy());  // the turn
  turn.reset();
  EXPECT_FALSE(scope.Busy());
}

TEST(GateTest, SnapshotWaitsForAdmittedWorkWhichIsRefusedMeanwhile) {
  Scope scope = NewScope();
  std::optional<AgentWork> a = scope.AcquireAgentWork("main");
  std::optional<AgentWork> b = scope.AcquireAgentWork("writer");
  ASSERT_TRUE(a && b);
  SnapshotRequest snapshot(scope);
  ASSERT_TRUE(Eventually([&] { return GateProbe::SnapshotWaiters(scope) == 1; }));
  // Refused although "main" already has admitted work, so a working Agent cannot prolong the
  // snapshot's wait by starting another turn.
  EXPECT_FALSE(scope.AcquireAgentWork("main"));
  EXPECT_FALSE(scope.AcquireAgentWork("other"));
  a->Release();
  a->Release();  // a second release does nothing
  // Two holders less one release leaves one. Had the repeated Release counted, 2 - 2 = 0 would
  // have let the snapshot in while "writer" still works.
  EXPECT_FALSE(snapshot.granted);
  b.reset();
  ASSERT_TRUE(Eventually([&] { return snapshot.granted.load(); }));
  // Active: new work is still refused and further snapshots wait.
  EXPECT_FALSE(scope.AcquireAgentWork("main"));
  SnapshotRequest second(scope);
  // The count is 1 and not 2, because the granted snapshot has stopped being a waiter.
  ASSERT_TRUE(Eventually([&] { return GateProbe::SnapshotWaiters(scope) == 1; }));
  {
    base::MutexLock lock(snapshot.mu);
    snapshot.snapshot.reset();
  }
  ASSERT_TRUE(Eventually([&] { return second.granted.load(); }));
}

TEST(GateTest, AgentWorkMutationPassesAQueuedSnapshotOnlyWithAdmittedWork) {
  Scope scope = NewScope();
  std::optional<AgentWork> turn = scope.AcquireAgentWork("main");
  SnapshotRequest snapshot(scope);
  ASSERT_TRUE(Eventually([&] { return GateProbe::SnapshotWaiters(scope) == 1; }));

  // The Agent whose work the snapshot waits for finishes its changes.
  EXPECT_THAT(scope.WithAgentWorkMutation("main", Ok), IsOk());
  // Another Agent waits like a plain mutation.
  Mutation other(scope, "writer");
  ASSERT_TRUE(Eventually([&] { return GateProbe::WaitingMutations(scope) == 1; }));
  // The last admitted work ends with both the snapshot and the "writer" mutation waiting. The
  // snapshot goes first, as the next checks show.
  turn.reset();
  ASSERT_TRUE(Eventually([&] { return snapshot.granted.load(); }));
  // While the snapshot is active every mutation waits, the working Agent's too.
  EXPECT_FALSE(other.ran);
  {
    base::MutexLock lock(snapshot.mu);
    snapshot.snapshot.reset();
  }
  // Dropping the snapshot is what finally admits the waiting mutation.
  EXPECT_THAT(other.Join(), IsOk());
}

TEST(GateTest, RootReplacementTurnsNewMutationsIntoBusyRefusals) {
  Scope scope = NewScope();
  // Granted at once on the idle gate, and held so that the next mutation has to wait.
  base::Result<Snapshot> held = scope.AcquireSnapshot(base::Context::Background());
  ASSERT_THAT(held, IsOk());
  Mutation waiting(scope);
  // The mutation has to be waiting before the replacement begins; one that arrived later would be
  // refused instead of queued.
  ASSERT_TRUE(Eventually([&] { return GateProbe::WaitingMutations(scope) == 1; }));
  // Returns without waiting, although this same thread still holds the snapshot and a mutation is
  // queued.
  RootReplacement replacing = scope.BeginRootReplacement();
  // New requests are refused at once; the one already waiting keeps waiting.
  EXPECT_THAT(scope.WithProfileMutation(Ok), ErrorIs(&kErrProfileBusy));
  EXPECT_THAT(scope.WithAgentWorkMutation("main", Ok), ErrorIs(&kErrProfileBusy));
  EXPECT_FALSE(waiting.ran);
  // Agent work and Profile work ignore the replacement itself.
  replacing.Release();
  held->Release();
  EXPECT_THAT(waiting.Join(), IsOk());
  EXPECT_TRUE(scope.AcquireAgentWork("main"));
}

TEST(GateTest, TokensJoinTheirOwnMutationOnly) {
  Scope scope = NewScope("work");
  Scope other = NewScope("home");
  std::optional<AgentWork> turn = scope.AcquireAgentWork("main");
  // Carries a copy of the token out of the callback, to check below that it is worthless once the
  // mutation has ended.
  MutationToken kept;
  std::vector<std::string> order;
  base::Error err = scope.WithProfileMutation([&](const MutationToken& token) -> base::Error {
    kept = token;
    EXPECT_TRUE(token.live());
    // A queued snapshot does not hold back a call that joins the running mutation.
    SnapshotRequest snapshot(scope);
    EXPECT_TRUE(Eventually([&] { return GateProbe::SnapshotWaiters(scope) == 1; }));
    // If this call waited for the queued snapshot it would never return: the snapshot waits for
    // `turn`, which this very thread holds. The token is what lets it through.
    EXPECT_THAT(scope.WithProfileMutation(
                    token, [&](const MutationToken& inner) { return inner.After([&] { order.push_back("nested"); }); }),
                IsOk());
    // A live token is tied to its own gate, so another Profile's scope rejects it.
    EXPECT_THAT(other.WithProfileMutation(token, Ok), ErrorIs(&kErrInvalidMutationToken));
    snapshot.cancel();
    EXPECT_THAT(token.After([&] { order.push_back("outer"); }), IsOk());
    EXPECT_THAT(token.After(nullptr), IsOk());
    return base::Error::New("write failed");
  });
  EXPECT_THAT(err, base::testing::ErrorText("write failed"));
  // The callbacks ran in the order they were registered, and ran even though the mutation itself
  // returned an error.
  EXPECT_EQ(order, (std::vector<std::string>{"nested", "outer"}));
  // `kept` is a copy, yet it died with the mutation: copies share one state of being live.
  EXPECT_FALSE(kept.live());
  EXPECT_THAT(scope.WithProfileMutation(kept, Ok), ErrorIs(&kErrInvalidMutationToken));
  EXPECT_THAT(kept.After([] {}), ErrorIs(&kErrInvalidMutationToken));
  EXPECT_THAT(scope.WithProfileMutation(nullptr), ErrorIs(&kErrMutationCallbackRequired));
  // An empty token is no token.
  EXPECT_THAT(scope.WithProfileMutation(MutationToken(), Ok), IsOk());
}

TEST(GateTest, AfterCallbacksRunAfterTheCounterDroppedEvenWhenTheCallbackThrows) {
  Scope scope = NewScope();
  bool after_ran = false;
  // Starts as true, so a callback that never ran cannot satisfy the check below.
  bool busy_in_after = true;
  EXPECT_THROW((void)scope.WithProfileMutation([&](const MutationToken& token) -> base::Error {
    (void)token.After([&] {
      after_ran = true;
      busy_in_after = scope.Busy();
    });
    throw std::runtime_error("boom");
  }),
               std::runtime_error);
  EXPECT_TRUE(after_ran);
  EXPECT_FALSE(busy_in_after);
  // A counter left raised by the exception would make this refuse.
  EXPECT_TRUE(scope.TryAcquireRemoval());
}

TEST(GateTest, RemovalIsGrantedOnlyOnAnIdleProfile) {
  struct Case {
    const char* name;
    // Occupies the gate in one way and returns a closure that lets go again. The closure goes into
    // a std::function and must be copyable, so the cases keep their holders in shared pointers.
    std::function<std::function<void()>(const Scope&)> hold;  // returns the release
  };
  const std::vector<Case> cases = {
      {"admitted turn",
       [](const Scope& s) {
         auto w = std::make_shared<std::optional<AgentWork>>(s.AcquireAgentWork("main"));
         return [w] { w->reset(); };
       }},
      {"Profile work",
       [](const Scope& s) {
         auto w = std::make_shared<std::optional<ProfileWork>>(s.AcquireProfileWork());
         return [w] { w->reset(); };
       }},
      {"running mutation",
       [](const Scope& s) {
         auto release = std::make_shared<base::Notification>();
         auto entered = std::make_shared<base::Notification>();
         auto t = std::make_shared<std::thread>([s, release, entered] {
           (void)s.WithProfileMutation([&](const MutationToken&) {
             // Signalled from inside the callback, so `hold` returns only once the mutation is
             // really running.
             entered->Notify();
             release->Wait();
             return base::Error();
           });
         });
         entered->Wait();
         return [t, release] {
           release->Notify();
           t->join();
         };
       }},
      {"queued snapshot",
       [](const Scope& s) {
         // The turn is needed to keep the snapshot queued, so this case occupies the gate with
         // both.
         auto turn = std::make_shared<std::optional<AgentWork>>(s.AcquireAgentWork("main"));
         auto request = std::make_shared<SnapshotRequest>(s);
         EXPECT_TRUE(Eventually([&] { return GateProbe::SnapshotWaiters(s) == 1; }));
         return [turn, request] {
           // The request is withdrawn and joined before the turn ends. Ending the turn first could
           // grant the snapshot, which would then stay held in `request` and keep the gate busy.
           request->cancel();
           request->Join();
           turn->reset();
         };
       }},
  };
  for (const Case& c : cases) {
    Scope scope = NewScope();
    std::function<void()> release = c.hold(scope);
    EXPECT_TRUE(scope.Busy()) << c.name;
    EXPECT_FALSE(scope.TryAcquireRemoval()) << c.name;
    release();
    EXPECT_FALSE(scope.Busy()) << c.name;
    // The grant is a temporary and is dropped without Finish.
    EXPECT_TRUE(scope.TryAcquireRemoval()) << c.name;
  }
}

TEST(GateTest, FinishedRemovalRefusesLaterUsersUnlessNotCommitted) {
  Scope scope = NewScope();
  {
    std::optional<RemovalGrant> grant = scope.TryAcquireRemoval();
    ASSERT_TRUE(grant);
    EXPECT_FALSE(scope.TryAcquireRemoval());
    EXPECT_FALSE(scope.AcquireAgentWork("main"));
    // Not committed: everything is as before.
    grant->Finish(false);
  }
  EXPECT_TRUE(scope.AcquireAgentWork("main"));
  EXPECT_THAT(scope.WithProfileMutation(Ok), IsOk());

  std::optional<RemovalGrant> grant = scope.TryAcquireRemoval();
  ASSERT_TRUE(grant);
  // While the grant is undecided a mutation waits instead of being refused, since the removal may
  // still not be committed.
  Mutation waiting(scope);
  ASSERT_TRUE(Eventually([&] { return GateProbe::WaitingMutations(scope) == 1; }));
  grant->Finish(true);
  // Committing wakes the waiter with an error, and its callback does not run.
  EXPECT_THAT(waiting.Join(), ErrorIs(&kErrProfileRemoved));
  EXPECT_FALSE(waiting.ran);
  EXPECT_THAT(scope.WithProfileMutation(Ok), ErrorIs(&kErrProfileRemoved));
  EXPECT_FALSE(scope.AcquireAgentWork("main"));
  EXPECT_FALSE(scope.AcquireProfileWork());
  EXPECT_FALSE(scope.TryAcquireRemoval());
  // Snapshots do not look at the removed mark.
  EXPECT_THAT(scope.AcquireSnapshot(base::Context::Background()), IsOk());
}

TEST(GateTest, DistributionSlotIsOneAtATimeAndNeverTakenWithACancelledContext) {
  Scope scope = NewScope();
  auto [cancelled, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  // The slot is free at this point, so the refusal comes from the context alone.
  EXPECT_THAT(scope.AcquireDistribution(cancelled), ErrorIs(&base::kErrCanceled));
  EXPECT_FALSE(GateProbe::DistributionHeld(scope));

  base::Result<DistributionSlot> first = scope.AcquireDistribution(base::Context::Background());
  ASSERT_THAT(first, IsOk());
  // The slot counts for nothing else.
  EXPECT_FALSE(scope.Busy());
  EXPECT_TRUE(scope.TryAcquireRemoval());
  std::atomic<bool> second_got{false};
  std::thread second([&] {
    base::Result<DistributionSlot> s = scope.AcquireDistribution(base::Context::Background());
    second_got = s.ok();
  });
  auto [waiting_ctx, stop_waiting] = base::WithCancel(base::Context::Background());
  std::thread third(
      [&, ctx = waiting_ctx] { EXPECT_THAT(scope.AcquireDistribution(ctx), ErrorIs(&base::kErrCanceled)); });
  // The slot is still held, so the third request ends as cancelled whether this lands before it
  // starts to wait or during the wait. That is why no polling is needed here.
  stop_waiting();
  third.join();
  EXPECT_FALSE(second_got);
  first->Release();
  second.join();
  EXPECT_TRUE(second_got);
}

TEST(GateTest, ScopeWithoutGateAdmitsEverything) {
  Scope scope;
  EXPECT_FALSE(scope.has_gate());
  base::Result<Snapshot> snapshot = scope.AcquireSnapshot(base::Context::Background());
  // This snapshot and the replacement below stay held for the rest of the test. With a gate they
  // would refuse or block the calls that follow.
  ASSERT_THAT(snapshot, IsOk());
  RootReplacement replacing = scope.BeginRootReplacement();
  EXPECT_TRUE(scope.AcquireAgentWork("main"));
  EXPECT_TRUE(scope.AcquireProfileWork());
  EXPECT_TRUE(scope.TryAcquireRemoval());
  EXPECT_THAT(scope.AcquireDistribution(base::Context::Background()), IsOk());
  int ran = 0;
  EXPECT_THAT(scope.WithProfileMutation([&](const MutationToken& token) {
    ++ran;
    return scope.WithProfileMutation(token, [&](const MutationToken&) {
      ++ran;
      return base::Error();
    });
  }),
              IsOk());
  // Both levels ran: a token from a mutation without a gate is accepted by the nested call too.
  EXPECT_EQ(ran, 2);
  EXPECT_FALSE(scope.Busy());
}

TEST(GateTest, SnapshotTokenLetsTheHoldersOwnChangesJoin) {
  Scope scope = NewScope();
  base::Result<Snapshot> held = scope.AcquireSnapshot(base::Context::Background());
  ASSERT_THAT(held, IsOk());
  MutationToken token = held->MakeToken();
  bool after = false;
  // Without the token this would wait for the snapshot to go, which this thread releases only
  // further down.
  EXPECT_THAT(scope.WithProfileMutation(token, [&](const MutationToken& t) { return t.After([&] { after = true; }); }),
              IsOk());
  // End makes the token invalid and hands back the After callbacks collected through it. Running
  // them is left to the holder, here after the snapshot is released.
  std::vector<base::OnceClosure> queued = token.End();
  EXPECT_FALSE(token.live());
  held->Release();
  for (auto& fn : queued) std::move(fn)();
  EXPECT_TRUE(after);
  EXPECT_THAT(scope.WithProfileMutation(token, Ok), ErrorIs(&kErrInvalidMutationToken));
}

}  // namespace
}  // namespace domain::profiles
