#include "domain/providers/clis/gate.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "base/testing/matchers.h"
#include "base/thread.h"

namespace domain::providers::clis {
namespace {

using base::testing::ErrorIs;
using base::testing::IsOk;

// What a new operation does while another holds the gate. A waiting operation is asked with a
// context that has already ended: it returns that context's error only when it would wait.
enum class Outcome { kRuns, kBusy, kWaits };

Outcome Try(Operations& ops, const std::string& kind, std::vector<base::Registration>& held, std::vector<Use>& uses) {
  auto [ended, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  auto judge = [&](auto result) {
    if (result.ok()) {
      if constexpr (std::is_same_v<std::decay_t<decltype(*result)>, Use>) {
        uses.push_back(std::move(result).release_value());
      } else {
        held.push_back(std::move(result).release_value());
      }
      return Outcome::kRuns;
    }
    if (base::Is(result.error(), kErrCLIBusy)) return Outcome::kBusy;
    EXPECT_THAT(result.error(), ErrorIs(&base::kErrCanceled)) << kind;
    return Outcome::kWaits;
  };
  if (kind == "change") return judge(ops.BeginChange());
  if (kind == "use") return judge(ops.BeginUse());
  if (kind == "observation") return judge(ops.BeginObservation());
  if (kind == "waiting") return judge(ops.Observe(ended));
  return judge(ops.ObserveAuthentication(ended));
}

TEST(GateTest, WhatMayStartWhileAnotherRuns) {
  const std::vector<std::string> kinds = {"change", "use", "observation", "waiting", "authentication"};
  struct Row {
    std::string running;
    std::vector<Outcome> outcomes;  // in the order of `kinds`
  };
  using O = Outcome;
  const Row rows[] = {
      {"change", {O::kBusy, O::kBusy, O::kBusy, O::kWaits, O::kBusy}},
      {"use", {O::kBusy, O::kRuns, O::kRuns, O::kRuns, O::kRuns}},
      {"observation", {O::kBusy, O::kRuns, O::kBusy, O::kWaits, O::kWaits}},
      {"authentication", {O::kBusy, O::kRuns, O::kBusy, O::kWaits, O::kWaits}},
  };
  for (const Row& row : rows) {
    for (size_t i = 0; i < kinds.size(); ++i) {
      Operations ops;
      std::vector<base::Registration> held;
      std::vector<Use> uses;
      ASSERT_EQ(Try(ops, row.running, held, uses), O::kRuns);
      EXPECT_EQ(Try(ops, kinds[i], held, uses), row.outcomes[i]) << row.running << " then " << kinds[i];
      EXPECT_EQ(ops.ChangeInProgress(), row.running == "change");
      held.clear();
      uses.clear();
      // Everything was given back: a change goes through.
      auto change = ops.BeginChange();
      EXPECT_THAT(change, IsOk()) << row.running << " then " << kinds[i];
    }
  }
}

TEST(GateTest, AWaitingObservationRunsOnceTheChangeEnds) {
  Operations ops;
  auto change = ops.BeginChange();
  ASSERT_THAT(change, IsOk());
  // The observer waits as long as the change runs; a change's release lets it in. However the
  // two threads are scheduled, the observer's slot comes after the release: it asks once it has
  // started, and the release is marked before it is made.
  std::atomic<bool> started{false};
  std::atomic<bool> released{false};
  std::atomic<bool> observed{false};
  base::Thread waiter("observer", [&] {
    started = true;
    started.notify_one();
    auto obs = ops.Observe(base::Context::Background());
    EXPECT_THAT(obs, IsOk());
    EXPECT_TRUE(released) << "the observation ran while the change held the slot";
    observed = true;
  });
  started.wait(false);
  released = true;
  change->Reset();
  waiter.Join();
  EXPECT_TRUE(observed);
}

TEST(GateTest, AWaitEndsWithItsContext) {
  Operations ops;
  auto obs = ops.BeginObservation();
  ASSERT_THAT(obs, IsOk());
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  base::Thread waiter("observer",
                      [&, c = ctx] { EXPECT_THAT(ops.ObserveAuthentication(c), ErrorIs(&base::kErrCanceled)); });
  cancel();
  waiter.Join();
  // The shared hold of the refused authentication observation was given back.
  obs->Reset();
  EXPECT_THAT(ops.BeginChange(), IsOk());
}

class FakeAdmission : public ChangeAdmission {
 public:
  base::Result<base::Registration> BeginCLIChange() override {
    if (refuse) return refuse;
    ++admitted;
    return base::Registration([this] { --admitted; });
  }
  base::Error refuse;
  int admitted = 0;
};

TEST(GateTest, ChangesAlsoPassTheAdmission) {
  Operations ops;
  FakeAdmission admission;
  ops.SetAdmission(&admission);
  {
    auto change = ops.BeginChange();
    ASSERT_THAT(change, IsOk());
    EXPECT_EQ(admission.admitted, 1);
  }
  EXPECT_EQ(admission.admitted, 0) << "the change's release gives the admission back";

  admission.refuse = base::Error::New("desktop lifecycle: not now");
  EXPECT_THAT(ops.BeginChange(), base::testing::ErrorText("desktop lifecycle: not now"));
  // A refused change holds nothing.
  EXPECT_THAT(ops.BeginObservation(), IsOk());
  auto use = ops.BeginUse();
  EXPECT_THAT(use, IsOk());

  ops.SetAdmission(nullptr);
  use->Release();
  EXPECT_THAT(ops.BeginChange(), IsOk()) << "without an admission the gate alone decides";
}

TEST(GateTest, ABusySessionKeepsItsUseUntilItEnds) {
  Operations ops;
  auto done = std::make_shared<base::Notification>();
  {
    auto use = ops.BeginUse();
    ASSERT_THAT(use, IsOk());
    ops.ReleaseWhenDone(std::move(use).release_value(), done);
  }
  EXPECT_THAT(ops.BeginChange(), ErrorIs(&kErrCLIBusy));
  done->Notify();
  EXPECT_THAT(ops.BeginChange(), IsOk());

  // A session that is already free gives the use back at once.
  auto fired = std::make_shared<base::Notification>();
  fired->Notify();
  ops.ReleaseWhenDone(std::move(ops.BeginUse()).release_value(), fired);
  EXPECT_THAT(ops.BeginChange(), IsOk());
}

TEST(GateTest, OfConcurrentChangesOneWins) {
  for (int round = 0; round < 50; ++round) {
    Operations ops;
    std::atomic<int> won{0}, busy{0};
    std::vector<base::Registration> kept(8);
    {
      std::vector<base::Thread> threads;
      for (int i = 0; i < 8; ++i) {
        threads.emplace_back("change", [&, i] {
          auto r = ops.BeginChange();
          if (r.ok()) {
            ++won;
            kept[i] = std::move(r).release_value();
          } else if (base::Is(r.error(), kErrCLIBusy)) {
            ++busy;
          }
        });
      }
    }
    EXPECT_EQ(won, 1);
    EXPECT_EQ(busy, 7);
  }
}

}  // namespace
}  // namespace domain::providers::clis
