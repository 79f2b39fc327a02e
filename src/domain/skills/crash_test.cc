// A process killed at any moment while it rewrites the assignment file and a thousand links
// leaves the file whole, and the next Start repairs every link.

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <random>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/testing/matchers.h"
#include "domain/skills/manager.h"
#include "domain/skills/test_support.h"

namespace domain::skills {
namespace {

constexpr int kSkills = 500;  // two Agents: a thousand links per flip

// Flips every Skill between "every Agent" and "nobody", saving the file and reconciling the
// links each time; reports each finished flip on `ready_fd`.
[[noreturn]] void RunFlips(const testing::ProfileFixture& p, int ready_fd) {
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
    char b = 1;
    (void)!::write(ready_fd, &b, 1);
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
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(ready[0]);
      RunFlips(p, ready[1]);
    }
    ::close(ready[1]);
    pollfd pfd{ready[0], POLLIN, 0};
    ASSERT_EQ(::poll(&pfd, 1, 60000), 1) << "the child made no progress";
    ::usleep(rng() % 200000);
    ASSERT_EQ(::kill(child, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ::close(ready[0]);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the child failed with status " << status;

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
