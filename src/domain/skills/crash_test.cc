// A process killed at any moment while it rewrites the assignment file and a thousand links
// leaves the file whole, and the next Start repairs every link.

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <random>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/testing/kill.h"
#include "base/testing/matchers.h"
#include "domain/skills/manager.h"
#include "domain/skills/test_support.h"

namespace domain::skills {
namespace {

constexpr int kSkills = 500;  // two Agents: a thousand links per flip

// Flips every Skill between "every Agent" and "nobody", saving the file and reconciling the
// links each time; reports each finished flip.
[[noreturn]] void RunFlips(const testing::ProfileFixture& p, base::testing::Progress& progress) {
  base::Result<std::unique_ptr<Manager>> m = Manager::NewProfileManager(p.registry(), p.scope());
  if (!m.ok()) ::_exit(3);
  for (bool global = false;; global = !global) {
    base::Error err = (*m)->WithChange("", [&]() NO_THREAD_SAFETY_ANALYSIS -> base::Error {
      AssignmentState state = TRY((*m)->LoadAssignmentsLocked());
      for (auto& [id, a] : state.skills) a = Assignment{global, {}, {}};
      TRY((*m)->SaveAssignmentsLocked(state.format_version, state.skills));
      return (*m)->ReconcileLocked(base::Context::Background()).error();
    });
    if (err) ::_exit(4);
    progress.Report();
  }
}

TEST(SkillsCrashTest, KilledReconcileAndSaveLeaveAWholeFileAndTheNextStartRepairs) {
  testing::ProfileFixture p;
  p.Agent("ann");
  p.Agent("bob");
  for (int i = 0; i < kSkills; ++i) p.Skill("s" + std::to_string(i));
  {
    std::unique_ptr<Manager> m = Manager::NewProfileManager(p.registry(), p.scope()).value();
    ASSERT_THAT(m->Reconcile(base::Context::Background()), base::testing::IsOk());
  }
  std::mt19937 rng(51);
  for (int kill = 0; kill < 12; ++kill) {
    ASSERT_THAT(base::testing::KillAtRandomMoment(
                    rng, {.max_delay = std::chrono::microseconds(200000), .progress_limit = std::chrono::seconds(60)},
                    [&](base::testing::Progress& progress) { RunFlips(p, progress); }),
                base::testing::IsOk());

    base::Result<AssignmentState> state = LoadAssignments(p.path());
    ASSERT_THAT(state, base::testing::IsOk()) << "after kill " << kill;
    ASSERT_EQ(state->skills.size(), static_cast<size_t>(kSkills));
    std::unique_ptr<Manager> m = Manager::NewProfileManager(p.registry(), p.scope()).value();
    m->SetWatcherFactory([]() -> base::Result<std::unique_ptr<FileWatcher>> { return base::Errorf("not here"); });
    ASSERT_THAT(m->Start(base::Context::Background()), base::testing::IsOk());
    m->Stop();
    for (const auto& [id, a] : state->skills) {
      for (const char* agent : {"ann", "bob"}) {
        ASSERT_EQ(testing::IsLink(p.Link(agent, id)), a.global) << id << " of " << agent << " after kill " << kill;
      }
    }
  }
}

}  // namespace
}  // namespace domain::skills
