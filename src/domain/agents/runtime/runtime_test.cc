// The Agent runtime over real memory Stores in a temporary Profile root: Bundle reuse and
// staleness, readiness, deletion, and admission with real threads.

#include "domain/agents/runtime/runtime.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "base/testing/matchers.h"
#include "base/testing/temp_dir.h"
#include "base/testing/wait.h"
#include "domain/agents/public/preload/levels.h"
#include "domain/agents/runtime/testing/fakes.h"
#include "domain/agents/runtime/working_dir.h"
#include "domain/memory/public/store.h"

namespace domain::agents::runtime {
namespace {

namespace fs = std::filesystem;
using base::testing::ErrorIs;
using base::testing::ErrorText;
using base::testing::IsOk;
using testing::FakeInvoker;
using testing::FakeRegistry;
using testing::FakeSessions;
using testing::FakeTargets;
using testing::Runnable;
using testing::Unavailable;

// Gives the runtime a settings value that a test can edit between calls, because the runtime keeps
// a pointer to this object. `fail` wins over `value`, so a read can be made to fail without losing
// what was set.
class FixedDefaults final : public DefaultsSource {
 public:
  base::Result<settings::AgentDefaults> ReadAgentDefaults() const override {
    if (fail) return base::Error::New("settings unreadable");
    return value;
  }
  settings::AgentDefaults value;
  bool fail = false;
};

Agent UserAgent(std::string id) {
  Agent a;
  a.id = std::move(id);
  // Copied from a.id because `id` has already been moved from on the line above.
  a.name = a.id;
  a.type = std::string(kTypeUser);
  return a;
}

// Waits until `pred` holds; what it waits for is another thread's progress, never a timer.
template <class P>
void WaitUntil(P pred) {
  ASSERT_TRUE(base::testing::Eventually(pred)) << "the other thread never got there";
}

// Tests hold the Runtime as a local, so it is gone before these members, and that matters because
// Config takes plain pointers to three of them. The members are public so that the lambdas in a
// case table can reach them through a RuntimeTest&.
class RuntimeTest : public ::testing::Test {
 protected:
  // Both roles answer with the same invoker, so whichever one a Bundle calls, the folder it ran in
  // can be read from claude_->last_dir. The model names differ, opus and haiku, which tells the
  // roles apart.
  void SetUp() override {
    registry_ = std::make_shared<FakeRegistry>(dir_.path());
    registry_->Put(UserAgent("main"));
    registry_->Put(UserAgent("helper"));
    claude_ = std::make_shared<FakeInvoker>("claude");
    targets_.roles["agent"] = Runnable(claude_, "opus");
    targets_.roles["entity"] = Runnable(claude_, "haiku");
  }

  // An empty scope gets the temporary root; a test that needs its own gate passes a filled one.
  // Later edits to targets_, defaults_ and sessions_ reach the runtime, since it was given their
  // addresses and not copies.
  std::unique_ptr<Runtime> Make(profiles::Scope scope = {}) {
    if (scope.root.empty()) scope.root = dir_.path();
    Config c;
    c.defaults = &defaults_;
    c.targets = &targets_;
    c.sessions = &sessions_;
    c.registry = registry_;
    return MUST(Runtime::NewProfile(std::move(scope), std::move(c)));
  }

 public:
  // Declared first, so it is destroyed last, after the registry that works inside this folder.
  base::testing::TempDir dir_;
  std::shared_ptr<FakeRegistry> registry_;
  std::shared_ptr<FakeInvoker> claude_;
  FakeTargets targets_;
  FixedDefaults defaults_;
  FakeSessions sessions_;
};

// --- Bundles ---

TEST_F(RuntimeTest, BundleIsReusedUntilSomethingItWasBuiltFromChanges) {
  // The cases run in order on one Runtime, so each starts from the state the previous one left.
  // `rebuilt` tells whether the GetBundle after `change` has to return a different object.
  struct Case {
    std::string name;
    std::function<void(RuntimeTest&, Runtime&)> change;
    bool rebuilt;
  };
  const std::vector<Case> cases = {
      {"nothing", [](RuntimeTest&, Runtime&) {}, false},
      {"knob models in another order",
       [](RuntimeTest& t, Runtime&) {
         Agent a = MUST(t.registry_->Get("main"));
         // The same two pairs as the seed record, swapped. The Bundle has to count as unchanged,
         // so staleness must not depend on the order in which the models were written.
         a.knobs.models = {{"entity", "claude/anthropic/haiku"}, {"agent", "claude/anthropic/opus"}};
         t.registry_->Put(a);
       },
       false},
      {"knob changed",
       [](RuntimeTest& t, Runtime&) {
         Agent a = MUST(t.registry_->Get("main"));
         // Flipping the flag makes sure the value differs from the one the cached Bundle was built
         // with, whatever that was.
         a.knobs.fast_mode = !a.knobs.fast_mode;
         t.registry_->Put(a);
       },
       true},
      {"default changed", [](RuntimeTest& t, Runtime&) { t.defaults_.value.pipeline.agent.reasoning_effort += "x"; },
       true},
      {"providers published", [](RuntimeTest& t, Runtime&) { t.targets_.Publish(); }, true},
      {"invalidated", [](RuntimeTest&, Runtime& rt) { rt.InvalidateBundle("main"); }, true},
  };
  std::unique_ptr<Runtime> rt = Make();
  // The knob case compares against a Bundle built with the same map in the first order.
  Agent a = MUST(registry_->Get("main"));
  a.knobs.models = {{"agent", "claude/anthropic/opus"}, {"entity", "claude/anthropic/haiku"}};
  registry_->Put(a);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::shared_ptr<const Bundle> before = MUST(rt->GetBundle("main"));
    c.change(*this, *rt);
    std::shared_ptr<const Bundle> after = MUST(rt->GetBundle("main"));
    // Comparing addresses is enough: `before` is still held here, so a rebuilt Bundle cannot be
    // placed at the same address and pass for the old one.
    EXPECT_EQ(after != before, c.rebuilt);
    EXPECT_EQ(after->store, before->store) << "a rebuild keeps the open Store";
  }
}

TEST_F(RuntimeTest, BundleBindsTargetsToTheAgentFolder) {
  std::unique_ptr<Runtime> rt = Make();
  std::shared_ptr<const Bundle> b = MUST(rt->GetBundle("main"));
  ASSERT_NE(b->agent_target.invoker, nullptr);
  EXPECT_EQ(b->agent_target.selection.model, "opus");
  ASSERT_NE(b->entities, nullptr);
  platform::invokers::Request req;
  // Names a folder other than the Agent's, so last_dir can only match below if the bound invoker
  // replaces the folder of the request.
  req.working_dir = "/somewhere/else";
  (void)b->agent_target.invoker->Invoke(base::Context::Background(), req);
  EXPECT_EQ(claude_->last_dir, dir_.path() + "/agents/main");
  // Nothing but GetBundle has asked for memory so far, so building the Bundle is what opened the
  // Store and created this index.
  EXPECT_TRUE(fs::exists(dir_.path() + "/agents/main/.index.sqlite"));
  EXPECT_EQ(MUST(rt->ConversationModel("main")), "claude/anthropic/opus");
}

TEST_F(RuntimeTest, MissingEntityCli) {
  std::unique_ptr<Runtime> rt = Make();
  // The model is known: a Bundle without extractor; readiness reports the cause.
  targets_.roles["entity"] = Unavailable("codex", "missing", "gpt-mini");
  std::shared_ptr<const Bundle> b = MUST(rt->GetBundle("main"));
  EXPECT_EQ(b->entities, nullptr);
  // Nothing known: the build names the missing tool and the previous Bundle stays.
  targets_.roles["entity"] = Unavailable("codex", "missing");
  // Editing `roles` tells the runtime nothing. Publish runs its callback, which makes the cached
  // Bundle stale, so the next GetBundle has to resolve the targets again and meets the error.
  targets_.Publish();
  EXPECT_THAT(rt->GetBundle("main"),
              ErrorText("runtime: agent \"main\" entity model \"some-model\" needs the \"codex\" AI tool, which is not "
                        "installed — install it in Settings or pick a different model"));
  targets_.roles["entity"] = Runnable(claude_, "haiku");
  // The same Store pointer as before the failed build shows that the failure did not replace the
  // open Store.
  EXPECT_EQ(MUST(rt->GetBundle("main"))->store, b->store);
}

TEST_F(RuntimeTest, BundleErrors) {
  std::unique_ptr<Runtime> rt = Make();
  EXPECT_THAT(rt->GetBundle(""), ErrorText("runtime: empty agentID"));
  targets_.errors["agent"] = "no such model";
  EXPECT_THAT(rt->GetBundle("main"),
              ErrorText("runtime: agent \"main\" agent target: agent model \"\": no such model"));
  // No Publish or InvalidateBundle follows, so the next GetBundle succeeds only if the failed
  // build was not remembered.
  targets_.errors.clear();
  // A damaged settings file blocks no Agent: it runs on the built-in defaults.
  defaults_.value.preload_level = "full";
  // Builds a Bundle from readable settings first. When reading then fails, the expected result is
  // a plain AgentDefaults{} and not the \"full\" read here, so the last good settings are not
  // carried over.
  ASSERT_EQ(MUST(rt->GetBundle("main"))->defaults.preload_level, "full");
  defaults_.fail = true;
  base::Result<std::shared_ptr<const Bundle>> damaged = rt->GetBundle("main");
  ASSERT_THAT(damaged.error(), IsOk());
  EXPECT_TRUE((*damaged)->defaults.Equal(settings::AgentDefaults{}));
  EXPECT_THAT(rt->Configuration("main").error(), IsOk());
  defaults_.fail = false;
  defaults_.value = {};
  // With an empty Config both calls return an error about the registry instead of crashing, each
  // in its own wording.
  std::unique_ptr<Runtime> bare = Runtime::New({});
  EXPECT_THAT(bare->GetBundle("main"), ErrorText("runtime: nil Registry"));
  EXPECT_THAT(bare->Readiness("main"), ErrorText("agents: registry not configured"));
}

// A run borrows its Agent under shared admission until it lets the lease go; a refusal or a
// failure leaves nothing admitted behind, and a role that cannot run says why.
TEST_F(RuntimeTest, BorrowForRunHoldsSharedAdmissionUntilTheLeaseEnds) {
  auto rt = Make();
  {
    BorrowedAgent b = MUST(rt->BorrowForRun("main"));
    EXPECT_EQ(b.agent.id, "main");
    EXPECT_NE(b.store, nullptr);
    EXPECT_NE(b.target.invoker, nullptr);
    EXPECT_EQ(b.target.selection.model, "opus");
    // FakeTargets answers 200000 for a model key that is not empty and 0 for an empty one, so this
    // also shows that a real key was looked up.
    EXPECT_EQ(b.listed_context_window, 200000);
    EXPECT_FALSE(b.unavailable.has_value());
    EXPECT_EQ(rt->Status("main").in_flight, 1);
    // `b` is still alive here, yet the count drops to 0: the lease alone carries the admission,
    // not the BorrowedAgent around it.
    b.lease.Reset();
    EXPECT_EQ(rt->Status("main").in_flight, 0);
  }
  EXPECT_THAT(rt->BorrowForRun("missing"), ErrorText("agents: not found: missing"));
  // The lookup failed after or before admission, either way the count must be back at 0; a
  // leftover 1 would make a later exclusive request for this id wait forever.
  EXPECT_EQ(rt->Status("missing").in_flight, 0);
  {
    base::Registration exclusive = rt->AcquireExclusive("main");
    EXPECT_THAT(rt->BorrowForRun("main"), ErrorText("runtime: agent busy"));
  }
  // The exclusive admission ended with the block above, so a count other than 0 could only come
  // from the refused borrow.
  EXPECT_EQ(rt->Status("main").in_flight, 0);

  targets_.roles["agent"] = Unavailable("claude", "unauthenticated", "opus");
  // Without this the Bundle built by the first borrow, with its runnable target, would be reused
  // and the new answer for the role never seen.
  rt->InvalidateBundle("main");
  BorrowedAgent b = MUST(rt->BorrowForRun("main"));
  // A tool that cannot run is no error of BorrowForRun. The caller gets a null invoker with the
  // reason in `unavailable`, and has to check that before calling the target.
  EXPECT_EQ(b.target.invoker, nullptr);
  ASSERT_TRUE(b.unavailable.has_value());
  EXPECT_EQ(b.unavailable->status, "unauthenticated");
}

TEST_F(RuntimeTest, CloseEndsTheSubscriptionAndClosesStores) {
  std::unique_ptr<Runtime> rt = Make();
  // The test keeps its own reference, so the Store object outlives Close. Calls on it then return
  // kErrStoreClosed rather than reach a destroyed object.
  std::shared_ptr<memory::Store> store = MUST(rt->SharedMemoryStore("main"));
  EXPECT_TRUE(targets_.subscribed());
  EXPECT_THAT(rt->Close(), IsOk());
  EXPECT_FALSE(targets_.subscribed());
  EXPECT_THAT(store->CountSignals(), ErrorIs(&memory::kErrStoreClosed));
  // A later use opens the Store again.
  EXPECT_THAT(MUST(rt->SharedMemoryStore("main"))->CountSignals(), IsOk());
}

TEST_F(RuntimeTest, ListAgentsSortsById) {
  std::unique_ptr<Runtime> rt = Make();
  std::vector<Agent> agents = MUST(rt->ListAgents());
  ASSERT_EQ(agents.size(), 2u);
  // SetUp registers main before helper, so helper coming first rules out insertion order.
  EXPECT_EQ(agents[0].id, "helper");
  EXPECT_EQ(agents[1].id, "main");
  // The 2 comes from FakeSessions, which answers it for \"main\" and 0 for other ids, so the id
  // has to arrive unchanged.
  EXPECT_EQ(rt->ProviderSessionCount("main"), 2);
}

TEST_F(RuntimeTest, PreloadCostsPerLevel) {
  std::unique_ptr<Runtime> rt = Make();
  // An ofstream reports nothing when its folder is missing, so these writes count on agents/main
  // having been made when SetUp registered the Agent.
  std::ofstream(dir_.path() + "/agents/main/SOUL.md") << "You are calm.\n";
  std::ofstream(dir_.path() + "/agents/main/AGENTS.md") << "Work carefully.\n";
  std::ofstream(dir_.path() + "/agents/main/MEMORY.md") << std::string(40000, 'm') << "\n";
  PreloadCosts costs = MUST(rt->EstimatePreloadCosts("main"));
  ASSERT_EQ(costs.by_level.size(), 6u);
  const PreloadEstimate& none = costs.by_level.at("none");
  const PreloadEstimate& minimal = costs.by_level.at("minimal");
  const PreloadEstimate& balanced = costs.by_level.at("balanced");
  EXPECT_FALSE(none.other.memory_loaded);
  EXPECT_TRUE(minimal.other.memory_loaded);
  EXPECT_TRUE(minimal.other.memory_trimmed) << "MEMORY.md is over the minimal cap";
  // Cap and budget are compared with preload::Plan instead of fixed numbers, so this test follows
  // when the limits of a level change.
  EXPECT_EQ(minimal.other.memory_cap, preload::Plan("minimal").memory_md_cap);
  EXPECT_EQ(balanced.transcript.budget, preload::Plan("balanced").conversation_budget);
  // The identity files count at every level, MEMORY.md only where it is loaded.
  EXPECT_GT(none.total_tokens, 0);
  EXPECT_GT(balanced.total_tokens, none.total_tokens);
  EXPECT_EQ(none.total_tokens, none.other.tokens + none.signals.tokens + none.transcript.tokens);
  EXPECT_THAT(rt->EstimatePreloadCosts("nobody"), base::testing::ErrorHasSubstr("agents: not found"));
}

// --- working folder ---

TEST(WorkingDirInvokerTest, NonStreamingInnerGivesOneTextChunk) {
  struct Case {
    std::string reply;
    bool fail;
    int chunks;
  };
  // FakeInvoker does not stream, so each case takes the fallback. \"whole reply\" gives one chunk,
  // an empty reply has no text to hand over, and \"partial\" comes back together with an error,
  // which must hold the text back.
  for (const Case& c : std::vector<Case>{{"whole reply", false, 1}, {"", false, 0}, {"partial", true, 0}}) {
    auto inner = std::make_shared<FakeInvoker>("pi", c.reply);
    inner->fail = c.fail;
    WorkingDirInvoker w(inner, "/agents/x");
    std::vector<std::string> got;
    platform::invokers::Request req;
    (void)w.InvokeStream(base::Context::Background(), req,
                         [&](const platform::invokers::StreamChunk& ch) { got.push_back(ch.kind + ":" + ch.text); });
    EXPECT_EQ(static_cast<int>(got.size()), c.chunks) << c.reply;
    if (c.chunks == 1) {
      EXPECT_EQ(got[0], "text:" + c.reply);
    }
    // Checked for the failing case too: the fake records the folder before it returns its error.
    EXPECT_EQ(inner->last_dir, "/agents/x");
  }
}

// --- readiness ---

TEST(DeriveTest, Table) {
  auto runnable = std::make_shared<FakeInvoker>("claude");
  Agent user = UserAgent("main");
  Agent assistant;
  assistant.id = "assistant";
  assistant.type = std::string(kTypeAssistant);
  // `known` is what the resolver answers to AvailabilityKnown. In `want` the replying tool comes
  // first and the blocking role and tool follow: in the first case claude would reply, but the
  // entity role's codex blocks it.
  struct Case {
    std::string name;
    const Agent* agent;
    std::map<std::string, TargetResolution> roles;
    std::map<std::string, std::string> errors;
    bool known;
    ReadinessResult want;
  };
  // A \"missing\" tool blocks only once availability is known, while \"unknown\" and a
  // configuration error block before that as well. The statuses not_checked and outdated are both
  // reported as \"unknown\", but the message keeps the original word, as in \"pi is outdated\".
  const std::vector<Case> cases = {
      {"entity missing, known",
       &user,
       {{"agent", Runnable(runnable, "opus")}, {"entity", Unavailable("codex", "missing")}},
       {},
       true,
       {"claude", false, "entity", "codex", "anthropic", "missing", "codex is missing"}},
      {"entity missing, not yet known",
       &user,
       {{"agent", Runnable(runnable, "opus")}, {"entity", Unavailable("codex", "missing")}},
       {},
       false,
       {"claude", true, "", "", "", "", ""}},
      {"unknown blocks before known",
       &user,
       {{"agent", Unavailable("codex", "unknown", "gpt")}, {"entity", Runnable(runnable, "haiku")}},
       {},
       false,
       {"codex", false, "agent", "codex", "anthropic", "unknown", "codex is unknown"}},
      {"not_checked maps to unknown",
       &user,
       {{"agent", Unavailable("pi", "not_checked", "m")}, {"entity", Runnable(runnable, "haiku")}},
       {},
       true,
       {"pi", false, "agent", "pi", "anthropic", "unknown", "pi is not_checked"}},
      {"outdated maps to unknown",
       &user,
       {{"agent", Unavailable("pi", "outdated", "m")}},
       {},
       true,
       {"pi", false, "agent", "pi", "anthropic", "unknown", "pi is outdated"}},
      {"unauthenticated",
       &user,
       {{"agent", Unavailable("claude", "unauthenticated", "opus")}},
       {},
       true,
       {"claude", false, "agent", "claude", "anthropic", "unauthenticated", "claude is unauthenticated"}},
      {"assistant ignores entity",
       &assistant,
       {{"assistant", Runnable(runnable, "opus")}, {"entity", Unavailable("codex", "missing")}},
       {},
       true,
       {"claude", true, "", "", "", "", ""}},
      {"configuration error blocks even when not known",
       &user,
       {{"agent", Runnable(runnable, "opus")}},
       {{"entity", "retired model"}},
       false,
       {"claude", false, "entity", "", "", "", "entity model \"\": retired model"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeTargets t;
    t.roles = c.roles;
    t.errors = c.errors;
    t.known = c.known;
    // Compares the whole struct, so a ready result must also leave the role, tool, status and
    // message empty.
    EXPECT_EQ(Derive(c.agent, &t), c.want);
  }
  // A null resolver is accepted input: the Agent counts as ready and no replying tool is named.
  ReadinessResult no_resolver = Derive(&user, nullptr);
  EXPECT_TRUE(no_resolver.ready);
  EXPECT_EQ(no_resolver.reply_invoker, "");
}

// --- deletion ---

TEST_F(RuntimeTest, DeleteAgentIds) {
  std::unique_ptr<Runtime> rt = Make();
  EXPECT_THAT(rt->DeleteAgent("main"), ErrorIs(&kErrAgentProtected));
  // No Agent \"assistant\" was registered in SetUp, so the refusal goes by the id and needs no
  // record.
  EXPECT_THAT(rt->DeleteAgent("assistant"), ErrorIs(&kErrAgentProtected));
  // Ids are case-sensitive here: \"Main\" is turned down as malformed and is not taken for the
  // protected \"main\".
  EXPECT_THAT(rt->DeleteAgent("Main"), ErrorText("agents: invalid id: \"Main\""));
  EXPECT_THAT(rt->DeleteAgent("Main"), ErrorIs(&kErrInvalidAgentID));
  EXPECT_THAT(rt->DeleteAgent("-x"), ErrorIs(&kErrInvalidAgentID));
  EXPECT_THAT(rt->DeleteAgent(".."), ErrorIs(&kErrInvalidAgentID));
  EXPECT_THAT(rt->DeleteAgent(std::string(33, 'a')), ErrorIs(&kErrInvalidAgentID));
  // A dash at the end is allowed, though \"-x\" above was refused for the one at the start.
  registry_->Put(UserAgent("x-"));
  EXPECT_THAT(rt->DeleteAgent("x-"), IsOk());
  EXPECT_FALSE(fs::exists(dir_.path() + "/agents/x-"));
  // An Agent whose folder is already gone.
  EXPECT_THAT(rt->DeleteAgent("x-"), IsOk());
  // Provider sessions are removed on both successful deletions, even the one that found no folder.
  // The refused ids do not appear, so a refusal comes before that step.
  EXPECT_EQ(sessions_.removed, (std::vector<std::string>{"x-", "x-"}));
}

TEST_F(RuntimeTest, DeleteAgentRemovesLinksButNotTheirTargets) {
  std::unique_ptr<Runtime> rt = Make();
  std::string skill = dir_.path() + "/skills/weather";
  fs::create_directories(skill);
  std::ofstream(skill + "/SKILL.md") << "# weather\n";
  fs::create_directories(dir_.path() + "/agents/helper/skills");
  // The link leads out of the Agent's folder into one that other Agents may share. A removal that
  // followed it would take SKILL.md along, which the last check would show.
  fs::create_directory_symlink(skill, dir_.path() + "/agents/helper/skills/weather");
  (void)MUST(rt->SharedMemoryStore("helper"));
  EXPECT_THAT(rt->DeleteAgent("helper"), IsOk());
  EXPECT_FALSE(fs::exists(dir_.path() + "/agents/helper"));
  EXPECT_TRUE(fs::exists(skill + "/SKILL.md"));
}

TEST_F(RuntimeTest, BundleBuiltDuringDeletionIsDropped) {
  std::unique_ptr<Runtime> rt = Make();
  std::shared_ptr<memory::Store> old = MUST(rt->SharedMemoryStore("helper"));
  // Between closing the Store and removing the folder, an unadmitted reader (a size notice)
  // builds a Bundle on the doomed folder.
  std::shared_ptr<memory::Store> raced;
  // The hook captures locals by reference, so it is cleared right after the deletion and cannot
  // run later with them.
  rt->SetDeleteHookForTesting([&](std::string_view id) { raced = MUST(rt->SharedMemoryStore(id)); });
  EXPECT_THAT(rt->DeleteAgent("helper"), IsOk());
  rt->SetDeleteHookForTesting(nullptr);
  ASSERT_NE(raced, nullptr);
  // Had the hook run before the first Store was let go, it would have been given `old` again; a
  // different pointer shows that the race really took place.
  EXPECT_NE(raced, old);
  EXPECT_THAT(raced->CountSignals(), ErrorIs(&memory::kErrStoreClosed));
  // A new Agent of the same id gets a fresh Store over a fresh index.
  std::shared_ptr<memory::Store> fresh = MUST(rt->SharedMemoryStore("helper"));
  EXPECT_NE(fresh, raced);
  memory::Signal s;
  s.body = "likes tea";
  s.ts = 1735689600000;
  EXPECT_THAT(fresh->AppendSignal(s), IsOk());
  EXPECT_EQ(MUST(fresh->CountSignals()), 1);
  EXPECT_TRUE(fs::exists(dir_.path() + "/agents/helper/.index.sqlite"));
}

// --- admission ---

TEST_F(RuntimeTest, PendingDeletionRefusesAtOnceAndWaitsForRunningWork) {
  std::unique_ptr<Runtime> rt = Make();
  base::Registration turn = MUST(rt->AcquireRead("main"));
  std::atomic<bool> granted{false};
  // Declared outside the thread so that the exclusive admission outlives it. The main thread
  // touches it only after join, so the two never use it at once.
  base::Registration release_exclusive;
  std::thread deleter([&] {
    release_exclusive = rt->AcquireExclusive("main");
    granted = true;
  });
  // `busy` goes up as soon as the exclusive request is waiting, before it is granted. The checks
  // below need that state, with the Turn still running.
  WaitUntil([&] { return rt->Status("main").busy; });
  EXPECT_EQ(rt->Status("main"), (AgentStatus{true, 1}));
  EXPECT_THAT(rt->AcquireRead("main"), ErrorIs(&kErrAgentBusy));
  EXPECT_EQ(rt->Status("main").in_flight, 1) << "a refusal leaves nothing behind";
  // Another Agent of the Profile is admitted normally.
  EXPECT_THAT(rt->AcquireRead("helper"), IsOk());
  EXPECT_FALSE(granted.load());
  // This has to come before join: the deleter waits for this Turn, so joining first would hang the
  // test.
  turn.Reset();
  deleter.join();
  EXPECT_TRUE(granted.load());
  // Still busy, now because the exclusive admission is held and no longer because it is pending.
  EXPECT_EQ(rt->Status("main"), (AgentStatus{true, 0}));
  release_exclusive.Reset();
  release_exclusive.Reset();  // a second reset does nothing
  EXPECT_EQ(rt->Status("main"), (AgentStatus{false, 0}));
  EXPECT_THAT(rt->AcquireRead("main"), IsOk());
}

TEST_F(RuntimeTest, ProfileSnapshotRefusesSharedAdmission) {
  profiles::Profile p;
  p.id = "work";
  // Make copies the scope, but the gate is shared, so the runtime's admissions and the snapshot
  // taken from this scope meet at the same gate.
  profiles::Scope scope(p, dir_.path(), std::make_shared<profiles::OperationGate>());
  std::unique_ptr<Runtime> rt = Make(scope);
  base::Registration turn = MUST(rt->AcquireRead("main"));
  std::thread snapshot([&] {
    // The snapshot lives only until the lambda returns, so after the join the Profile admits work
    // again.
    base::Result<profiles::Snapshot> s = scope.AcquireSnapshot(base::Context::Background());
    EXPECT_THAT(s, IsOk());
  });
  // Until the snapshot is queued, \"helper\" would still be admitted and the next check would
  // fail.
  WaitUntil([&] { return profiles::GateProbe::SnapshotWaiters(scope) == 1; });
  EXPECT_THAT(rt->AcquireRead("helper"), ErrorIs(&kErrAgentBusy));
  EXPECT_EQ(rt->Status("helper").in_flight, 0);
  EXPECT_EQ(rt->Status("main").in_flight, 1);
  turn.Reset();  // the snapshot was waiting for this Turn
  snapshot.join();
  EXPECT_THAT(rt->AcquireRead("helper"), IsOk());
}

TEST_F(RuntimeTest, SendLocksSerialiseOneStreamOnly) {
  std::unique_ptr<Runtime> rt = Make();
  // Send locks are kept per Agent and stream. Were they per Agent alone, the \"telegram\" request
  // below would block this thread for good, since it holds `first` itself.
  base::Registration first = rt->AcquireSend("main", "in-app-default");
  // Another stream of the same Agent sends at once.
  base::Registration other = rt->AcquireSend("main", "telegram");
  std::atomic<bool> second_in{false};
  std::thread t([&] {
    base::Registration second = rt->AcquireSend("main", "in-app-default");
    second_in = true;
  });
  // Give the second sender every chance to get in wrongly.
  for (int i = 0; i < 1000; ++i) std::this_thread::yield();
  EXPECT_FALSE(second_in.load());
  // Released on another thread than the one that took it.
  std::thread([&] { first.Reset(); }).join();
  t.join();
  EXPECT_TRUE(second_in.load());
}

TEST_F(RuntimeTest, RecreatedAgentStartsIdle) {
  std::unique_ptr<Runtime> rt = Make();
  EXPECT_EQ(rt->Status("never-used"), (AgentStatus{false, 0}));
  registry_->Put(UserAgent("temp"));
  // Held across the deletion on purpose, to see whether a lock of the old Agent reaches the new
  // one with the same id.
  base::Registration send = rt->AcquireSend("temp", "in-app-default");
  {
    base::Registration excl = rt->AcquireExclusive("temp");
    // Deletion succeeds while the caller holds exclusive admission, so DeleteAgent does not wait
    // for that admission itself.
    EXPECT_THAT(rt->DeleteAgent("temp"), IsOk());
    // Released only after the Agent is gone. The late release must not disturb the state that a
    // new Agent of this id starts with.
    excl.Reset();
  }
  registry_->Put(UserAgent("temp"));
  EXPECT_EQ(rt->Status("temp"), (AgentStatus{false, 0}));
  // Fresh send locks: the old holder does not block the new Agent.
  base::Registration again = rt->AcquireSend("temp", "in-app-default");
  EXPECT_THAT(rt->AcquireRead("temp"), IsOk());
}

TEST_F(RuntimeTest, ManyThreadsNeverOverlapADeletion) {
  std::unique_ptr<Runtime> rt = Make();
  std::atomic<bool> deleting{false};
  std::atomic<int> overlaps{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> workers;
  for (int i = 0; i < 4; ++i) {
    workers.emplace_back([&] {
      while (!stop) {
        // Kept in a variable so that the admission lasts to the end of the loop body; the look at
        // `deleting` below must happen while it is held.
        base::Result<base::Registration> work = rt->AcquireRead("main");
        // A refusal is expected while an exclusive request is pending or granted, so the worker
        // just tries again.
        if (!work.ok()) continue;
        if (deleting) overlaps++;
      }
    });
  }
  for (int round = 0; round < 50; ++round) {
    base::Registration excl = rt->AcquireExclusive("main");
    deleting = true;
    std::this_thread::yield();
    // Cleared before the exclusive admission ends. In the other order a worker admitted right
    // after Reset could still see true and count an overlap that never happened.
    deleting = false;
    excl.Reset();
  }
  stop = true;
  for (std::thread& t : workers) t.join();
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_EQ(rt->Status("main"), (AgentStatus{false, 0}));
}

}  // namespace
}  // namespace domain::agents::runtime
