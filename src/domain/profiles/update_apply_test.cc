// Applying update plans on a real temporary home against the scripted account server: a
// publisher at version 3, and Profiles pulled at version 1, one of them edited since.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <random>
#include <thread>

#include "base/testing/kill.h"
#include "base/testing/matchers.h"
#include "domain/profiles/distribution_test_support.h"
#include "domain/profiles/owner.h"
#include "domain/profiles/test_support.h"
#include "domain/profiles/update_journal.h"
#include "domain/profiles/update_plans.h"
#include "domain/profiles/update_test_support.h"
#include "platform/accountapi/testing/account_server.h"
#include "platform/formerrors/form_errors.h"

namespace domain::profiles {
namespace apply_test {
namespace {

namespace sfs = std::filesystem;
using base::testing::ErrorHasSubstr;
using base::testing::ErrorIs;
using base::testing::ErrorText;
using base::testing::IsOk;
using ::testing::ElementsAre;
namespace scripted = platform::accountapi::testing;
using Tree = std::map<std::string, std::string>;

std::vector<std::string> Fields(const base::Error& err) {
  std::vector<std::string> out;
  if (const auto* list = base::As<platform::formerrors::ListError>(err)) {
    for (const auto& e : list->list().errors) out.push_back(e.field);
  }
  return out;
}

const base::Context& Ctx() {
  static const base::Context ctx = base::Context::Background();
  return ctx;
}

// Takes the runtime down and up as the runtime set does, counting and failing on demand.
struct Lifecycle : ProfileUpdateLifecycle {
  std::atomic<int> suspends{0}, resumes{0}, recovers{0};
  std::atomic<bool> token_live{false};
  base::Error resume_error;          // every resume fails with it when set
  std::function<void()> on_suspend;  // runs while the runtime goes down
  base::Error RecoverProfile(const ID&) override {
    ++recovers;
    return {};
  }
  base::Result<ProfileResume> SuspendProfile(const ID&) override {
    ++suspends;
    if (on_suspend) on_suspend();
    return ProfileResume([this](const MutationToken& token) -> base::Error {
      ++resumes;
      token_live = token.live();
      return resume_error;
    });
  }
};

struct ApplyAgents : testing::Agents {
  std::function<base::Error(const Scope&)> prepare;  // the install's Agent step
  mutable std::vector<std::string> prepared;
  base::Error PrepareUpdatedAgents(const Scope& scope, const std::vector<std::string>& ids) const override {
    prepared = ids;
    return prepare ? prepare(scope) : base::Error();
  }
};

// Both sides in memory: the kill tests below start, kill and recover an update dozens of
// times, each step synced, and a SIGKILL leaves the page cache whole either way.
struct Side {
  testing::Home h{base::testing::InMemory{}};
  ApplyAgents agents;
  testing::Skills skills;
  Lifecycle lifecycle;
  std::unique_ptr<RemoteClient> remote;
  std::unique_ptr<VersionCache> cache;
  explicit Side(scripted::AccountServer& server) {
    if (h.Open()) std::abort();
    Configure(*h.owner, server);
  }
  void Configure(Owner& owner, scripted::AccountServer& server) {
    owner.ConfigureContent(&agents, &skills);
    owner.ConfigureDefinitionInstall(&agents, &skills);
    owner.ConfigureUpdateLifecycle(&lifecycle);
    if (!remote) remote = MUST(NewAccountRemote(server.ClientSettings()));
    owner.ConfigureDistribution(remote.get(), nullptr);
    cache = std::make_unique<VersionCache>(h.home);
    owner.ConfigureVersionCache(cache.get());
  }
  base::Result<accountapi::PublishReceipt> Publish(const std::string& changelog) {
    PushPreparation prep = TRY(h.owner->PreparePushReview(Ctx(), "default", {}));
    if (!prep.review) return base::Error::New("no review page");
    return h.owner->Push(Ctx(),
                         {"default", prep.review->current_version, "", prep.review->review_token, {}, changelog});
  }
};

// Version 1: a memory and a plan note. 2 changes both. 3 changes the memory again, adds a note
// and a guide in a new folder. "field" (edited memory) and "clean" are pulled at 1.
class UpdateApplyTest : public ::testing::Test {
 protected:
  UpdateApplyTest() : publisher_(server_), user_(server_) {
    server_.SetDescriber(testing::DescribePackage);
    publisher_.h.Write("notes/plan.md", "# Plan\n\nOne.\n");
    published_ = MUST(publisher_.Publish("First")).published_profile_id;
    publisher_.agents.memory = "# Memory\nTwo.\n";
    publisher_.h.Write("notes/plan.md", "# Plan\n\nOne.\nTwo.\n");
    EXPECT_THAT(publisher_.Publish("Second").error(), IsOk());
    publisher_.agents.memory = "# Memory\nThree.\n";
    publisher_.h.Write("notes/new.md", "New.\n");
    publisher_.h.Write("guides/deep/a.md", "Guide.\n");
    EXPECT_THAT(publisher_.Publish("Third").error(), IsOk());
    Pull("field");
    base::testing::WriteFileOrDie(Root("field", "agents/main/MEMORY.md"), "# Memory\nMine.\n");
  }
  Scope Pull(const std::string& id) {
    PullInput pull;
    pull.published_profile_id = published_;
    pull.version = 1;
    pull.id = id;
    pull.name = "Field " + id;
    pull.color = "#336699";
    pull.image_choice = "none";
    return MUST(owner().Pull(Ctx(), pull));
  }
  std::string Root(const std::string& id, const std::string& rel = "") const {
    return user_.h.Path("profiles/" + id) + (rel.empty() ? "" : "/" + rel);
  }
  Owner& owner() { return *user_.h.owner; }
  // What a refused or rolled-back update must leave exactly as it was.
  Tree Untouched(const std::string& id) const {
    Tree t = testing::TreeOf(Root(id));
    t["<plan>"] = sfs::exists(UpdatePlanPath(user_.h.home, id))
                      ? base::testing::ReadFileOrDie(UpdatePlanPath(user_.h.home, id))
                      : "";
    t["<journal>"] = sfs::exists(PendingUpdatePath(user_.h.home, id)) ? "present" : "";
    t["<backup>"] = sfs::exists(UpdateBackupPath(user_.h.home, id)) ? "present" : "";
    return t;
  }
  static std::vector<UpdateResolution> Memory(std::string choice) {
    return {UpdateResolution{"file", "agents/main/MEMORY.md", std::move(choice)}};
  }

  scripted::AccountServer server_;
  Side publisher_;
  Side user_;
  std::string published_;
};

TEST_F(UpdateApplyTest, AppliesAConflictFreeAndAChosenConflictPlan) {
  Pull("clean");
  UpdatePlan two = MUST(owner().PrepareUpdate(Ctx(), "clean", 2));
  ASSERT_FALSE(two.has_conflicts);
  std::vector<UpdateProgress> seen;
  Scope updated = MUST(owner().ApplyUpdate(Ctx(), {"clean", two.id, {}},
                                           {[&](const UpdateProgress& p) { seen.push_back(p); }, nullptr}));
  EXPECT_EQ(updated.profile.base_version, 2);
  EXPECT_EQ(MUST(ReadMetadata(Root("clean", "profile.json"), false)).base_version, 2);
  EXPECT_EQ(base::testing::ReadFileOrDie(Root("clean", "notes/plan.md")), "# Plan\n\nOne.\nTwo.\n");
  EXPECT_EQ(base::testing::ReadFileOrDie(Root("clean", "agents/main/MEMORY.md")), "# Memory\nTwo.\n");
  std::vector<std::string> phases;
  for (const UpdateProgress& p : seen) phases.push_back(p.phase + (p.can_cancel ? " cancelable" : ""));
  EXPECT_THAT(phases, ElementsAre("preparing cancelable", "waitingForProfile cancelable", "installing"));
  EXPECT_EQ(seen[2].message, "Installing the prepared update. This should only take a moment.");
  EXPECT_EQ(user_.lifecycle.suspends, 1);
  EXPECT_EQ(user_.lifecycle.resumes, 1);
  EXPECT_EQ(user_.lifecycle.recovers, 0);
  EXPECT_TRUE(user_.lifecycle.token_live) << "the rebuild runs inside the update";
  for (const std::string& path : {UpdatePlanPath(user_.h.home, "clean"), PendingUpdatePath(user_.h.home, "clean"),
                                  UpdateBackupPath(user_.h.home, "clean")}) {
    EXPECT_FALSE(sfs::exists(path)) << path;
  }
  // Only the installed version stays cached.
  std::string cached = user_.cache->PathOf("clean", published_, 2);
  std::vector<std::string> names;
  for (const auto& e : sfs::directory_iterator(sfs::path(cached).parent_path())) names.push_back(e.path().filename());
  EXPECT_THAT(names, ElementsAre(sfs::path(cached).filename().string()));

  // The edited Profile: its conflict needs a choice, and gets the one made.
  UpdatePlan three = MUST(owner().PrepareUpdate(Ctx(), "field", 3));
  ASSERT_EQ(three.conflict_count, 1);
  const Tree before = Untouched("field");
  base::Error refused = owner().ApplyUpdate(Ctx(), {"field", three.id, {}}).error();
  EXPECT_THAT(refused, ErrorIs(&kErrInvalidUpdateChoices));
  EXPECT_THAT(Fields(refused), ElementsAre("resolutions.file:agents/main/MEMORY.md"));
  EXPECT_EQ(Untouched("field"), before);
  EXPECT_EQ(user_.lifecycle.suspends, 1) << "a refused choice never takes the runtime down";

  updated = MUST(owner().ApplyUpdate(Ctx(), {"field", three.id, Memory("published")}));
  EXPECT_EQ(updated.profile.base_version, 3);
  EXPECT_EQ(base::testing::ReadFileOrDie(Root("field", "agents/main/MEMORY.md")), "# Memory\nThree.\n");
  EXPECT_EQ(base::testing::ReadFileOrDie(Root("field", "guides/deep/a.md")), "Guide.\n");
  EXPECT_EQ(base::testing::ReadFileOrDie(Root("field", "notes/new.md")), "New.\n");
  EXPECT_FALSE(sfs::exists(UpdatePlanPath(user_.h.home, "field")));
}

// Waits (briefly) for something another thread is about to do.
bool Eventually(const std::function<bool()>& cond) {
  for (int i = 0; i < 5000; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return cond();
}

TEST_F(UpdateApplyTest, RefusalsChangeNothing) {
  UpdatePlan plan = MUST(owner().PrepareUpdate(Ctx(), "field", 3));
  const std::string meta = Root("field", "profile.json");
  const std::string meta_text = base::testing::ReadFileOrDie(meta);
  struct Case {
    std::string name;
    std::function<void()> arrange;  // and undo() puts it back
    std::function<void()> undo;
    std::string plan_id;
    std::string error;  // the whole text, or a part of it when it starts with "~"
  };
  const std::vector<Case> cases = {
      {"another plan's ID", nullptr, nullptr, "profile_update_" + std::string(32, '0'),
       "profiles: Profile update approval does not match the current plan"},
      {"base moved since planning",
       [&] {
         Profile p = MUST(ReadMetadata(meta, false));
         p.base_version = 2;
         ASSERT_THAT(WriteMetadata(meta, p), IsOk());
       },
       [&] { base::testing::WriteFileOrDie(meta, meta_text); }, plan.id,
       "profiles: Profile base changed after update planning"},
      {"no runtime lifecycle", [&] { owner().ConfigureUpdateLifecycle(nullptr); },
       [&] { owner().ConfigureUpdateLifecycle(&user_.lifecycle); }, plan.id,
       "profiles: Profile update coordination is unavailable"},
      {"edited after planning", [&] { base::testing::WriteFileOrDie(Root("field", "notes/plan.md"), "Mine.\n"); },
       [&] { base::testing::WriteFileOrDie(Root("field", "notes/plan.md"), "# Plan\n\nOne.\n"); }, plan.id,
       "~profiles: Profile update plan is stale"},
  };
  const Tree before = Untouched("field");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.arrange) c.arrange();
    base::Error err = owner().ApplyUpdate(Ctx(), {"field", c.plan_id, Memory("published")}).error();
    if (c.error.starts_with("~")) {
      EXPECT_THAT(err, ErrorHasSubstr(c.error.substr(1)));
    } else {
      EXPECT_THAT(err, ErrorText(c.error));
    }
    if (c.undo) c.undo();
    EXPECT_EQ(Untouched("field"), before);
  }
  EXPECT_EQ(user_.lifecycle.suspends, 0);
}

// Something turns up in the way while the runtime goes down, after the last check of the
// cancelable phase: a folder or a FIFO where a file goes, or a file where a folder goes. The
// read under the snapshot sees it, nothing is installed, and the runtime comes back.
TEST_F(UpdateApplyTest, APathBlockedAtApplyTimeStopsTheInstallBeforeAnyChange) {
  UpdatePlan plan = MUST(owner().PrepareUpdate(Ctx(), "field", 3));
  struct Case {
    std::string name;
    std::string path;
    std::function<void(const std::string&)> make;
  };
  const std::vector<Case> cases = {
      {"folder", "notes/new.md", [](const std::string& p) { sfs::create_directories(p + "/inner"); }},
      {"FIFO", "notes/new.md", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0); }},
      {"path below a file", "guides", [](const std::string& p) { base::testing::WriteFileOrDie(p, "a file\n"); }},
  };
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Tree before = Untouched("field");
    user_.lifecycle.on_suspend = [&] { c.make(Root("field", c.path)); };
    base::Error err = owner().ApplyUpdate(Ctx(), {"field", plan.id, Memory("published")}).error();
    user_.lifecycle.on_suspend = nullptr;
    EXPECT_THAT(err, ErrorIs(&kErrUpdatePlanStale));
    ++round;
    EXPECT_EQ(user_.lifecycle.resumes, round);
    EXPECT_EQ(user_.lifecycle.recovers, round);
    sfs::remove_all(Root("field", c.path));
    EXPECT_EQ(Untouched("field"), before);
  }
}

TEST_F(UpdateApplyTest, OneUpdatePerProfileAndCancelUntilInstalling) {
  UpdatePlan plan = MUST(owner().PrepareUpdate(Ctx(), "field", 3));
  const Tree before = Untouched("field");
  std::atomic<bool> registered{false}, go{false};
  std::vector<std::string> phases;
  base::Error second_cancel;
  auto observer = [&](const UpdateProgress& p) {
    phases.push_back(p.phase);
    if (p.phase == kUpdatePhasePreparing) {
      registered = true;
      while (!go) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (p.phase == kUpdatePhaseCanceling) {
      // On the canceling thread, before it waits: the progress already reads "canceling".
      second_cancel = owner().CancelUpdate(Ctx(), {"field", plan.id});
      go = true;
    }
  };
  base::Error applied;
  std::thread apply([&] {
    applied = owner().ApplyUpdate(Ctx(), {"field", plan.id, Memory("published")}, {observer}).error();
  });
  ASSERT_TRUE(Eventually([&] { return registered.load(); }));

  EXPECT_THAT(owner().ApplyUpdate(Ctx(), {"field", plan.id, Memory("published")}).error(),
              ErrorText("profiles: Profile has active or queued work"));
  EXPECT_THAT(owner().CancelUpdate(Ctx(), {"field", "profile_update_" + std::string(32, '0')}),
              ErrorText("profiles: Profile update is not running"));
  EXPECT_THAT(owner().CancelUpdate(Ctx(), {"clean", plan.id}), ErrorText("profiles: Profile update is not running"));
  // Another Profile's update goes ahead meanwhile.
  Pull("clean");
  UpdatePlan other = MUST(owner().PrepareUpdate(Ctx(), "clean", 2));
  EXPECT_THAT(owner().ApplyUpdate(Ctx(), {"clean", other.id, {}}).error(), IsOk());

  EXPECT_THAT(owner().CancelUpdate(Ctx(), {"field", plan.id}), IsOk());
  apply.join();
  EXPECT_THAT(applied, ErrorIs(&base::kErrCanceled));
  EXPECT_THAT(second_cancel, ErrorText("profiles: Profile update installation cannot be canceled"));
  EXPECT_THAT(phases, ElementsAre("preparing", "canceling"));
  EXPECT_EQ(Untouched("field"), before);
  EXPECT_THAT(owner().CancelUpdate(Ctx(), {"field", plan.id}), ErrorText("profiles: Profile update is not running"));
}

TEST_F(UpdateApplyTest, CancelWhileWaitingForTheSnapshotReturnsOnceReleased) {
  UpdatePlan plan = MUST(owner().PrepareUpdate(Ctx(), "field", 3));
  const Tree before = Untouched("field");
  Scope field = MUST(owner().Resolve("field"));
  std::atomic<bool> in_mutation{false}, finish_mutation{false};
  std::thread work([&] {
    EXPECT_THAT(field.WithProfileMutation([&](const MutationToken&) -> base::Error {
      in_mutation = true;
      while (!finish_mutation) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      return {};
    }),
                IsOk());
  });
  ASSERT_TRUE(Eventually([&] { return in_mutation.load(); }));
  std::vector<std::string> phases;
  base::Error applied;
  std::thread apply([&] {
    applied = owner()
                  .ApplyUpdate(Ctx(), {"field", plan.id, Memory("published")},
                               {[&](const UpdateProgress& p) { phases.push_back(p.phase); }})
                  .error();
  });
  ASSERT_TRUE(Eventually([&] { return GateProbe::SnapshotWaiters(field) == 1; }));
  EXPECT_THAT(owner().CancelUpdate(Ctx(), {"field", plan.id}), IsOk());
  // Returned only once the update let go: the slot is free for the next one.
  EXPECT_FALSE(GateProbe::DistributionHeld(field));
  apply.join();
  finish_mutation = true;
  work.join();
  EXPECT_THAT(applied, ErrorIs(&base::kErrCanceled));
  EXPECT_THAT(phases, ElementsAre("preparing", "waitingForProfile", "canceling"));
  EXPECT_EQ(Untouched("field"), before);
  EXPECT_EQ(user_.lifecycle.suspends, 0);

  // A cancel arriving once installing was reported is refused, and the install completes.
  base::Error late;
  EXPECT_THAT(owner()
                  .ApplyUpdate(Ctx(), {"field", plan.id, Memory("local")}, {[&](const UpdateProgress& p) {
                                 if (p.phase == kUpdatePhaseInstalling)
                                   late = owner().CancelUpdate(Ctx(), {"field", plan.id});
                               }})
                  .error(),
              IsOk());
  EXPECT_THAT(late, ErrorText("profiles: Profile update installation cannot be canceled"));
  EXPECT_EQ(base::testing::ReadFileOrDie(Root("field", "agents/main/MEMORY.md")), "# Memory\nMine.\n");
  EXPECT_EQ(MUST(owner().Resolve("field")).profile.base_version, 3);
}

// A failure after the journal puts back exactly the old tree, keeps the plan for another try,
// and brings the runtime back.
TEST_F(UpdateApplyTest, InstallAndResumeFailuresRollBackToTheOldTree) {
  UpdatePlan plan = MUST(owner().PrepareUpdate(Ctx(), "field", 3));
  struct Case {
    std::string name;
    std::function<base::Error(const Scope&)> prepare;
    base::Error resume;
    std::string error;
    std::string left;  // a path the failure leaves, not the update's own
  };
  const std::vector<Case> cases = {
      {"Agents cannot be prepared",
       [](const Scope&) { return base::Error::New("agents: invalid updated Agent \"main\""); },
       {},
       "agents: invalid updated Agent \"main\"",
       ""},
      {"runtime does not come back", nullptr, base::Error::New("runtime: build failed"),
       "profiles: reopen updated Profile: runtime: build failed", ""},
      {"created folder became a file",
       [](const Scope& s) {
         sfs::remove_all(s.root + "/guides");
         base::testing::WriteFileOrDie(s.root + "/guides", "someone's file\n");
         return base::Error::New("agents: invalid updated Agent \"main\"");
       },
       {},
       "agents: invalid updated Agent \"main\"",
       "guides"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Tree before = Untouched("field");
    const int resumes = user_.lifecycle.resumes;
    user_.agents.prepare = c.prepare;
    user_.lifecycle.resume_error = c.resume;
    base::Error err = owner().ApplyUpdate(Ctx(), {"field", plan.id, Memory("published")}).error();
    user_.agents.prepare = nullptr;
    user_.lifecycle.resume_error = {};
    EXPECT_THAT(err, ErrorText(c.error));
    EXPECT_EQ(user_.lifecycle.resumes, resumes + 1);
    Tree after = Untouched("field");
    if (!c.left.empty()) {
      EXPECT_EQ(base::testing::ReadFileOrDie(Root("field", c.left)), "someone's file\n");
      after.erase(c.left);
      sfs::remove(Root("field", c.left));
    }
    EXPECT_EQ(after, before);
    EXPECT_EQ(MUST(owner().Resolve("field")).profile.base_version, 1);
  }
  EXPECT_THAT(owner().ApplyUpdate(Ctx(), {"field", plan.id, Memory("published")}).error(), IsOk());
}

// The report of "installing" and an accepted cancel take the same lock: in every round exactly
// one of them wins, and a won cancel leaves the Profile as it was.
TEST_F(UpdateApplyTest, CancelRacingInstallingHasExactlyOneWinner) {
  int cancels_won = 0;
  for (int round = 0; round < 6; ++round) {
    const std::string id = "race" + std::to_string(round);
    Pull(id);
    UpdatePlan plan = MUST(owner().PrepareUpdate(Ctx(), id, 2));
    const Tree before = Untouched(id);
    std::atomic<bool> waiting{false};
    base::Error applied;
    std::thread apply([&] {
      applied = owner()
                    .ApplyUpdate(Ctx(), {id, plan.id, {}}, {[&](const UpdateProgress& p) {
                                   if (p.phase == kUpdatePhaseWaitingForProfile) waiting = true;
                                 }})
                    .error();
    });
    while (!waiting) std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::microseconds(round * 400));
    base::Error canceled = owner().CancelUpdate(Ctx(), {id, plan.id});
    apply.join();
    EXPECT_NE(!canceled, !applied) << "round " << round << ": cancel " << canceled.Message() << " / apply "
                                   << applied.Message();
    if (!canceled) {
      ++cancels_won;
      EXPECT_THAT(applied, ErrorIs(&base::kErrCanceled));
      EXPECT_EQ(Untouched(id), before);
    } else {
      EXPECT_THAT(canceled, ::testing::AnyOf(ErrorText("profiles: Profile update installation cannot be canceled"),
                                             ErrorText("profiles: Profile update is not running")));
    }
  }
  RecordProperty("cancels_won", cancels_won);
}

// ---- The crash matrix ----
//
// A child process applies the update (or starts up on an interrupted one) and SIGKILLs itself
// at the k-th durable step; the parent then starts up on what it left. After every kill the
// Profile is the old tree or the new one exactly, no journal or backup is left, and a rolled
// back update keeps its plan as it was.

struct ChildRun {
  std::vector<std::string> steps;
  int status = 0;
};

// Runs `body` in a child that kills itself at step `kill_at` (0: never); `body` ends the child.
ChildRun RunChild(int kill_at, const std::function<void()>& body) {
  int fds[2];
  if (::pipe(fds) != 0) std::abort();
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    int count = 0;
    testing::SetUpdateStepHook([&](std::string_view step) {
      std::string line = std::string(step) + "\n";
      if (::write(fds[1], line.data(), line.size()) < 0) ::_exit(9);
      if (++count == kill_at) ::kill(::getpid(), SIGKILL);
    });
    body();
    ::_exit(8);
  }
  ::close(fds[1]);
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  ChildRun run;
  ::waitpid(pid, &run.status, 0);
  for (size_t at = 0, nl; (nl = out.find('\n', at)) != std::string::npos; at = nl + 1) {
    run.steps.push_back(out.substr(at, nl - at));
  }
  return run;
}

void CopyTree(const std::string& from, const std::string& to) {
  sfs::remove_all(to);
  sfs::copy(from, to, sfs::copy_options::recursive | sfs::copy_options::copy_symlinks);
}

TEST_F(UpdateApplyTest, KilledAtAnyStepTheNextStartLeavesTheOldOrTheNewTree) {
  UpdatePlan plan = MUST(owner().PrepareUpdate(Ctx(), "field", 3));
  const std::string home = user_.h.home;
  const std::string pristine = user_.h.dir.Join("pristine");
  const std::string interrupted = user_.h.dir.Join("interrupted");
  user_.h.owner.reset();
  CopyTree(home, pristine);
  const Tree old_tree = testing::TreeOf(Root("field"));
  const std::string plan_text = base::testing::ReadFileOrDie(UpdatePlanPath(home, "field"));

  auto apply = [&](bool fail_install) {
    return [&, fail_install] {
      base::Result<std::unique_ptr<Owner>> child = Owner::Open(home, nullptr);
      if (!child.ok()) ::_exit(3);
      user_.Configure(**child, server_);
      if (fail_install) user_.agents.prepare = [](const Scope&) { return base::Error::New("agents: failed"); };
      base::Result<Scope> r = (*child)->ApplyUpdate(Ctx(), {"field", plan.id, Memory("published")});
      ::_exit(r.ok() ? 0 : 4);
    };
  };
  auto start_up = [&] { ::_exit(Owner::Open(home, nullptr).ok() ? 0 : 5); };

  // A whole run names the steps, and gives the new tree.
  ChildRun whole = RunChild(0, apply(false));
  ASSERT_TRUE(WIFEXITED(whole.status) && WEXITSTATUS(whole.status) == 0) << whole.status;
  const Tree new_tree = testing::TreeOf(Root("field"));
  ASSERT_NE(new_tree, old_tree);
  ChildRun failing = (CopyTree(pristine, home), RunChild(0, apply(true)));
  ASSERT_TRUE(WIFEXITED(failing.status) && WEXITSTATUS(failing.status) == 4) << failing.status;
  ASSERT_EQ(testing::TreeOf(Root("field")), old_tree);

  int olds = 0, news = 0;
  auto check = [&](const std::string& what) {
    ASSERT_THAT(Owner::Open(home, nullptr).error(), IsOk()) << what;
    Tree now = testing::TreeOf(Root("field"));
    EXPECT_FALSE(sfs::exists(PendingUpdatePath(home, "field"))) << what;
    EXPECT_FALSE(sfs::exists(UpdateBackupPath(home, "field"))) << what;
    if (now == old_tree) {
      ++olds;
      ASSERT_TRUE(sfs::exists(UpdatePlanPath(home, "field"))) << what;
      EXPECT_EQ(base::testing::ReadFileOrDie(UpdatePlanPath(home, "field")), plan_text) << what;
    } else {
      ++news;
      EXPECT_EQ(now, new_tree) << what << " left neither the old nor the new tree";
      EXPECT_FALSE(sfs::exists(UpdatePlanPath(home, "field"))) << what;
    }
  };
  for (const auto& [steps, fail] : {std::pair{whole.steps, false}, std::pair{failing.steps, true}}) {
    for (size_t k = 1; k <= steps.size(); ++k) {
      const std::string what = (fail ? "rollback, killed after " : "install, killed after ") + steps[k - 1] +
                               " (step " + std::to_string(k) + ")";
      CopyTree(pristine, home);
      ChildRun run = RunChild(static_cast<int>(k), apply(fail));
      ASSERT_TRUE(WIFSIGNALED(run.status) && WTERMSIG(run.status) == SIGKILL) << what;
      if (!fail && steps[k - 1] == "agents") CopyTree(home, interrupted);  // journal present, not committed
      check(what);
    }
  }
  // A start that is itself killed while it restores: the next start restores again.
  ASSERT_TRUE(sfs::exists(PendingUpdatePath(interrupted, "field")));
  CopyTree(interrupted, home);
  ChildRun recovery = RunChild(0, start_up);
  ASSERT_TRUE(WIFEXITED(recovery.status) && WEXITSTATUS(recovery.status) == 0);
  ASSERT_GT(std::count(recovery.steps.begin(), recovery.steps.end(), "restore"), 3);
  for (size_t k = 1; k <= recovery.steps.size(); ++k) {
    const std::string what =
        "start-up restore, killed after " + recovery.steps[k - 1] + " (step " + std::to_string(k) + ")";
    CopyTree(interrupted, home);
    ChildRun run = RunChild(static_cast<int>(k), start_up);
    ASSERT_TRUE(WIFSIGNALED(run.status)) << what;
    check(what);
  }
  EXPECT_GT(olds, 0);
  EXPECT_GT(news, 0);
  RecordProperty("kills", olds + news);
}

// A tree without the temporaries of atomic writes that a kill cut short (a later start removes
// them once they are old enough).
Tree WithoutTemporaries(Tree tree) {
  std::erase_if(tree, [](const auto& entry) {
    const std::string& path = entry.first;
    const std::string name = path.substr(path.rfind('/') + 1);
    return name.starts_with(".") && name.find(".tmp-") != std::string::npos;
  });
  return tree;
}

// Kills at random moments around the commit, from just before the new profile.json is written to
// the end of the update: after the next start an installed update has neither journal nor plan
// (the plan tool would offer it again), and one rolled back keeps its plan.
// The update's end, from the commit to the backup's removal, is a few file removals: a few
// microseconds, against kills that come up to milliseconds after the report. So each of its steps
// lingers a millisecond, and the kills land inside it (between the removals of the plan and of the
// journal among them) instead of after the update has finished.
TEST_F(UpdateApplyTest, RandomKillsAroundTheCommitLeaveNoPlanBesideAFinishedUpdate) {
  UpdatePlan plan = MUST(owner().PrepareUpdate(Ctx(), "field", 3));
  const std::string home = user_.h.home;
  const std::string pristine = user_.h.dir.Join("pristine");
  user_.h.owner.reset();
  CopyTree(home, pristine);
  const Tree old_tree = testing::TreeOf(Root("field"));
  std::mt19937 rng(79);
  int kills = 0, finished = 0, half_finished = 0;
  // At least 10 kills however long they take; the deadline only caps the rounds beyond them.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(6);
  while (kills < 10 || (kills < 80 && std::chrono::steady_clock::now() < deadline)) {
    CopyTree(pristine, home);
    // Half the kills count from the last step before the commit, half from the commit itself.
    const std::string from = kills % 2 == 0 ? "agents" : "commit";
    base::Result<std::string> reported = base::testing::KillAtRandomMoment(
        rng, {.max_delay = std::chrono::microseconds(3000)}, [&](base::testing::Progress& progress) {
          bool committed = false;
          testing::SetUpdateStepHook([&](std::string_view step) {
            if (step == from) progress.Report();
            committed = committed || step == "commit";
            if (committed) std::this_thread::sleep_for(std::chrono::milliseconds(1));
          });
          base::Result<std::unique_ptr<Owner>> child = Owner::Open(home, nullptr);
          if (!child.ok()) ::_exit(3);
          user_.Configure(**child, server_);
          if (!(*child)->ApplyUpdate(Ctx(), {"field", plan.id, Memory("published")}).ok()) ::_exit(4);
          for (;;) ::pause();
        });
    ASSERT_THAT(reported.error(), IsOk()) << "kill " << kills;
    ++kills;
    // Killed between the two removals: one of the plan and the journal is left.
    if (sfs::exists(PendingUpdatePath(home, "field")) != sfs::exists(UpdatePlanPath(home, "field"))) ++half_finished;
    ASSERT_THAT(Owner::Open(home, nullptr).error(), IsOk()) << "after kill " << kills;
    EXPECT_FALSE(sfs::exists(PendingUpdatePath(home, "field"))) << "after kill " << kills;
    if (WithoutTemporaries(testing::TreeOf(Root("field"))) == old_tree) {
      EXPECT_TRUE(sfs::exists(UpdatePlanPath(home, "field"))) << "rolled back, after kill " << kills;
    } else {
      ++finished;
      EXPECT_FALSE(sfs::exists(UpdatePlanPath(home, "field"))) << "finished, after kill " << kills;
    }
  }
  RecordProperty("kills", kills);
  RecordProperty("finished", finished);
  RecordProperty("half_finished", half_finished);
  EXPECT_GT(finished, 0);
  EXPECT_GT(half_finished, 0) << "no kill fell between the removals of the plan and of the journal";
}

}  // namespace
}  // namespace apply_test
}  // namespace domain::profiles
