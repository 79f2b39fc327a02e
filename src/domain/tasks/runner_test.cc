// The Runner on real stores: a real Task store, the real Agent runtime with real memory
// Stores and a real event log, and a scripted CLI that blocks, answers, fails or asks for
// permissions as each test tells it.

#include "domain/tasks/runner.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>
#include <sstream>

#include "base/process/process.h"
#include "base/testing/fake_clock.h"
#include "base/testing/kill.h"
#include "base/testing/matchers.h"
#include "base/testing/missing_tool.h"
#include "base/testing/process_group.h"
#include "base/testing/temp_dir.h"
#include "base/testing/wait.h"
#include "domain/agents/public/testing/runtime_harness.h"
#include "domain/eventlog/public/log.h"
#include "domain/memory/public/store.h"
#include "platform/claude/invoker.h"
#include "platform/claude/testing/messages_server.h"
#include "platform/claude/testing/real_claude.h"
#include "platform/codex/invoker.h"
#include "platform/codex/testing/fake_app_server.h"
#include "platform/codex/testing/test_util.h"
#include "platform/invokers/errors.h"
#include "platform/pi/invoker.h"
#include "platform/pi/pi_test_support.h"

namespace domain::tasks {
namespace {

namespace fs = std::filesystem;
namespace inv = platform::invokers;
namespace codex = platform::codex;
namespace pi = platform::pi;
using base::testing::ErrorHasSubstr;
using base::testing::ErrorIs;
using base::testing::ErrorText;
using base::testing::IsOk;
using base::testing::LiveMembers;
using base::testing::ReadPid;
using base::testing::ScopedEnv;
using ::testing::HasSubstr;

// One CLI call as a test scripts it.
using Step = std::function<inv::Outcome(const base::Context&, const inv::Request&)>;

// Fills in just the text and the session, so the outcome counts as a success. Interrupt,
// UntilCancelled and the failing steps below start from it and then set out.error, which is why a
// failed call can still carry partial text and a session.
inv::Outcome Reply(std::string text, std::string session = "") {
  inv::Outcome out;
  out.response.text = std::move(text);
  out.response.session_id = std::move(session);
  return out;
}

// The lambda copies both strings, because the step runs later on another thread, when the
// arguments of this call are gone.
Step Answer(std::string text, std::string session = "") {
  return [=](const base::Context&, const inv::Request&) { return Reply(text, session); };
}

// Interrupted by the provider, with a session to continue.
Step Interrupt(std::string session, base::Duration retry_after) {
  // The delay travels inside the error and shapes its text: with 3 s the record later reads "rate
  // limited (retry after 3s)", while Duration(-1) leaves plain "rate limited". The tests that
  // compare error texts depend on that difference.
  return [=](const base::Context&, const inv::Request&) {
    inv::Outcome out = Reply("", session);
    out.error = base::Error::Make<inv::RetryableInterruptionError>("rate limited", retry_after);
    return out;
  };
}

// Holds the call until the run is cancelled, as a CLI does when it is stopped.
inv::Outcome UntilCancelled(const base::Context& ctx) {
  // The wait must come before ctx.Err() is read, since the context has no error to wrap until it
  // is done. The partial text and the session go back with the error, and the Stop test looks for
  // both in the saved record.
  ctx.done().Wait();
  inv::Outcome out = Reply("partial", "sess-partial");
  out.error = base::Wrap(ctx.Err(), "claude");
  return out;
}

// The lines of an activity day file once its first record is whole: the file is created by
// the append before the record's line reaches it, so its existence alone says nothing.
std::vector<std::string> ActivityLines(const std::string& path) {
  // The predicate reads the file anew on each try and accepts it once it ends in a newline. A
  // time-out is a non-fatal failure, because gtest's ASSERT macros cannot be used in a function
  // that returns a value; the lines read so far are still returned, so callers check the size
  // before they index.
  std::string all;
  EXPECT_TRUE(base::testing::Eventually([&] {
    std::error_code ec;
    if (!fs::exists(path, ec)) return false;
    all = base::testing::ReadFileOrDie(path);
    return !all.empty() && all.back() == '\n';
  })) << path;
  std::vector<std::string> lines;
  std::istringstream in(all);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The chunk handler of the call the current thread is in; what a step streams goes there.
thread_local const inv::StreamHandler* t_on_chunk = nullptr;

// A Step receives a context and a request but no chunk handler, so it reaches the handler through
// the thread-local pointer that InvokeStream sets. It must therefore be called on the thread that
// runs the step: on a thread the step starts itself the pointer is null and the chunk is dropped
// without a sign. The same happens under plain Invoke or with an empty handler.
void Stream(inv::StreamChunk chunk) {
  if (t_on_chunk != nullptr && *t_on_chunk) (*t_on_chunk)(chunk);
}

// Stands in for the CLI. Calls take the scripted steps in the order in which they arrive,
// whichever Task they belong to, so a test with several runs must control which call comes first.
// A call that finds no step left blocks until its run is cancelled, and many tests use that on
// purpose to hold a run in progress.
class ScriptedInvoker final : public inv::Streamer {
 public:
  inv::Outcome InvokeStream(const base::Context& ctx, const inv::Request& req,
                            const inv::StreamHandler& on_chunk) override {
    // The handler belongs to the caller and is valid for this call alone. The pointer is cleared
    // again before returning, so a later call on the same worker thread cannot stream into a
    // handler that no longer exists.
    t_on_chunk = &on_chunk;
    inv::Outcome out = Invoke(ctx, req);
    t_on_chunk = nullptr;
    return out;
  }
  inv::Outcome Invoke(const base::Context& ctx, const inv::Request& req) override {
    // The step is taken out under the lock but run after it is released. Steps may wait at a gate
    // or for cancellation, and the test thread has to be able to call Then, WaitCalls and Requests
    // in the meantime.
    Step step;
    {
      std::lock_guard lock(mu_);
      requests_.push_back(req);
      // The request is stored and the count raised before the step runs, so WaitCalls(n) means
      // that n calls have begun and have taken their steps, not that they have returned.
      ++calls_;
      cv_.notify_all();
      if (!steps_.empty()) {
        step = std::move(steps_.front());
        steps_.pop_front();
      }
    }
    // std::function is empty when no step was queued; calling it would throw
    // std::bad_function_call, so the default behaviour is chosen here.
    if (!step) return UntilCancelled(ctx);
    return step(ctx, req);
  }
  std::string Name() const override { return "claude"; }
  bool SupportsAgentRole() const override { return true; }

  void Then(Step step) {
    std::lock_guard lock(mu_);
    steps_.push_back(std::move(step));
  }
  // The count runs from the creation of the invoker, so WaitCalls(4) means the fourth call
  // overall, not four more. On a time-out ASSERT leaves this helper but not the calling test,
  // which goes on with the failure recorded.
  void WaitCalls(int n) {
    std::unique_lock lock(mu_);
    ASSERT_TRUE(cv_.wait_for(lock, std::chrono::seconds(30), [&] { return calls_ >= n; })) << "calls: " << calls_;
  }
  // Returns a copy, so a test can look through the requests without the lock while workers append
  // new ones.
  std::vector<inv::Request> Requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  // Guards steps_, requests_ and calls_: the test thread scripts and inspects while the Runner's
  // workers call in.
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Step> steps_;
  std::vector<inv::Request> requests_;
  int calls_ = 0;
};

// A gate a scripted step waits at until the test opens it.
struct Gate {
  base::Notification open;
  // The step keeps a pointer to this gate and its own copy of the outcome. The gate must outlive
  // each step made from it, so a test has to let the step finish before the gate leaves its scope.
  // Several steps may share one gate, and a single Notify then releases them all.
  Step Then(inv::Outcome outcome) {
    return [this, outcome](const base::Context&, const inv::Request&) {
      open.Wait();
      return outcome;
    };
  }
};

agents::Agent MakeAgent(std::string id, std::string_view type = agents::kTypeUser) {
  agents::Agent a;
  a.id = std::move(id);
  a.name = a.id;
  a.type = std::string(type);
  return a;
}

// A Profile root: a temporary folder of its own, or one given (shared with a child process).
struct Root {
  // Set only when no root was given, and then it holds the temporary folder for as long as this
  // object lives. A given root belongs to the caller: the crash tests open the same folder in one
  // World after another to play a restart.
  std::optional<base::testing::TempDir> own;
  std::string root;
  explicit Root(std::string given) : root(std::move(given)) {
    if (root.empty()) root = own.emplace().path();
  }
  std::string path() const { return root; }
  std::string Join(std::string_view rest) const { return root + "/" + std::string(rest); }
};

// The whole surroundings of a Runner under one root folder. Member order matters: home_dir and
// home are built from dir, and the runner is declared after the clock, provider, log and store it
// points to, so they outlive it. Two Worlds on the same root, one after the other, act as an
// application that was stopped and started again.
struct World {
  Root dir;
  // Tests look for day files under fixed names such as 2025-01-01.jsonl. A fixed zone keeps a date
  // taken in local time from shifting with the machine's own setting.
  ScopedEnv tz{"TZ", "UTC"};
  std::string home_dir = dir.Join("home");
  // Sends "~" into the test's folder: BadInput creates home/out here and then names it as ~/out in
  // a Task.
  ScopedEnv home{"HOME", home_dir.c_str()};
  base::FakeClock clock;
  std::shared_ptr<agents::testing::FakeRegistry> registry;
  std::shared_ptr<ScriptedInvoker> cli = std::make_shared<ScriptedInvoker>();
  std::unique_ptr<agents::testing::RuntimeHarness> runtime;
  std::unique_ptr<AgentRuntimeProvider> provider;
  std::unique_ptr<eventlog::Log> log;
  std::unique_ptr<Store> store;
  std::unique_ptr<Runner> runner;
  std::mutex events_mu;
  std::vector<eventlog::Event> events;
  std::function<void()> unsubscribe;
  // Read by the default stream_idle that Make installs. While it is true a finished run's chat
  // notice stays pending. It is atomic because tests flip it while workers may be asking.
  std::atomic<bool> stream_busy{false};

  // Builds the parts in the order in which they need each other: the registry with the agent main
  // before the runtime that is given it, the runtime before the provider that points at it, then
  // the log and the store. No Runner is made here, so a test can still write records, change roles
  // or install faults before it calls Make.
  explicit World(std::string root = "") : dir(std::move(root)) {
    fs::create_directories(dir.Join("home"));
    registry = std::make_shared<agents::testing::FakeRegistry>(dir.path());
    AddAgent(MakeAgent("main"));
    runtime = MUST(agents::testing::NewRuntimeHarness({dir.path(), registry, &clock}));
    // Both roles lead to the same scripted CLI, so one queue of steps serves user Agents and
    // assistants alike. Tests that need another CLI replace the "agent" entry before their Runner
    // starts anything.
    runtime->roles()["agent"] = agents::testing::Runnable(cli, "claude-opus-4-6");
    runtime->roles()["assistant"] = agents::testing::Runnable(cli, "claude-opus-4-6");
    provider = std::make_unique<AgentRuntimeProvider>(&runtime->runtime());
    log = MUST(eventlog::Log::Open(dir.Join("events"), {eventlog::WithClock([this] { return Now(); })}));
    // Events can arrive from the Runner's workers, so they are copied into the list under
    // events_mu, and Events reads them under the same mutex.
    unsubscribe = log->Subscribe([this](const eventlog::Event& ev) {
      std::lock_guard lock(events_mu);
      events.push_back(ev);
    });
    StoreHooks hooks;
    hooks.now = [this] { return Now(); };
    hooks.clock = &clock;
    // Asked before a run record is saved. The fault function is called with fault_mu held, so it
    // must not call FailSaves or take the mutex itself, which would deadlock. In return, a test
    // may change what the function reads, such as the refused id, by holding fault_mu.
    hooks.before_run_save = [this](const RunRecord& r) {
      std::lock_guard lock(fault_mu);
      return save_fault ? save_fault(r) : base::Error();
    };
    store = MUST(NewProfileStore("p1", dir.path(), std::move(hooks)));
  }
  ~World() {
    // The Runner is ended by hand before any member is destroyed. fault_mu, save_fault and the
    // event list are declared below it and would otherwise go first, while a worker could still be
    // saving or logging. The pointer is null in Worlds that just create Tasks. Unsubscribing comes
    // last, so events logged during the stop are still collected.
    if (runner) runner->Stop();
    runner.reset();
    unsubscribe();
  }

  int64_t Now() const { return clock.NowUnixMilli(); }

  // Makes run saves fail while it returns an error.
  void FailSaves(std::function<base::Error(const RunRecord&)> fault) {
    // An empty function lets saves through again, since the hook then returns no error. Taking the
    // lock also waits for a fault check that is under way, so the old function is not in use any
    // more when this returns.
    std::lock_guard lock(fault_mu);
    save_fault = std::move(fault);
  }
  std::mutex fault_mu;
  std::function<base::Error(const RunRecord&)> save_fault;  // guarded by fault_mu

  // The registration comes first because std::ofstream creates no folders: agents/<id> has to
  // exist by the time the two files are written.
  void AddAgent(agents::Agent a) {
    registry->Put(a);
    std::string root = dir.Join("agents/" + a.id);
    std::ofstream(root + "/SOUL.md") << "I am " << a.id << ".\n";
    std::ofstream(root + "/AGENTS.md") << "Work carefully.\n";
  }

  // Store, provider, clock and log are always those of this World, whatever the options say.
  // stream_idle is replaced only when the test gave none. The Runner is already started when the
  // reference comes back.
  Runner& Make(RunnerOptions o = {}) {
    o.store = store.get();
    o.provider = provider.get();
    o.clock = &clock;
    o.log = log.get();
    if (!o.stream_idle) o.stream_idle = [this](std::string_view, std::string_view) { return !stream_busy.load(); };
    // Assigning here destroys a Runner from an earlier Make, and references to it go stale. The
    // new one is constructed before the old one is destroyed, so tests that play a restart reset
    // the pointer first and never have both on the store at once.
    runner = std::make_unique<Runner>(std::move(o));
    runner->Start();
    return *runner;
  }

  // The draft names no output destination, so its runs write under
  // output/<agent>/tasks/<task>/<run>. With post_reply set, a run's chat notice has the kind
  // "task-reply"; the recovery tests show "marker" for records of Tasks without it.
  Task NewTask(std::string name, std::string agent = "main", bool post_reply = false) {
    Draft d;
    d.name = std::move(name);
    d.agent_id = std::move(agent);
    d.prompt = "Summarise the inbox";
    d.post_final_reply_to_chat = post_reply;
    return MUST(store->Create(d));
  }

  RunRecord Read(const RunRecord& r) { return MUST(store->GetRunRecord(r.task_id, r.id)); }

  // Waits until the run's record reads with `status`, and for a finished run also with its
  // chat notice (saved right after the status).
  RunRecord WaitStatus(const RunRecord& r, std::string_view status) {
    RunRecord got;
    // A skipped run is left out on purpose: it gets no notice, and waiting for one would run into
    // the time limit. Any non-empty state is enough, "pending" as well as "posted", so a test that
    // cares which of them it is must check it.
    const bool noticed = status == kRunSucceeded || status == kRunFailed || status == kRunCanceled;
    bool ok = base::testing::Eventually([&] {
      auto rec = store->GetRunRecord(r.task_id, r.id);
      if (!rec.ok()) return false;
      got = rec.value();
      // This polls, so a status that lasts a moment can be missed. Wait for "running" or "queued"
      // only where a gate, a blocked call or the standing clock holds the run there.
      return got.status == status && (!noticed || !got.chat_notification.state.empty());
    });
    EXPECT_TRUE(ok) << r.id << " is " << got.status << ", want " << status << " (" << got.error << ")";
    return got;
  }

  // Copies the matching events out in the order they arrived, so the result does not change while
  // the test looks at it. An event and the run record are not written in one step, which is why
  // some tests poll this as well.
  std::vector<eventlog::Event> Events(std::string_view kind) {
    std::lock_guard lock(events_mu);
    std::vector<eventlog::Event> out;
    for (const auto& ev : events) {
      if (ev.kind == kind) out.push_back(ev);
    }
    return out;
  }

  // Joins every Markdown file in the Agent's memory folder, in whatever order the directory lists
  // them. That suits searching and counting, but not checks of order across days. A folder with a
  // .md name is passed over, and a missing memory folder throws.
  std::string Transcript(std::string_view agent = "main") {
    std::string out;
    for (const auto& e : fs::directory_iterator(dir.Join("agents/" + std::string(agent) + "/memory"))) {
      if (e.path().extension() != ".md" || !e.is_regular_file()) continue;
      std::ifstream in(e.path());
      out += std::string(std::istreambuf_iterator<char>(in), {});
    }
    return out;
  }
};

TEST(RunnerTest, RunsTwoAtATimeAndQueuesTheThird) {
  World w;
  Runner& runner = w.Make({.max_concurrent = 2});
  Gate gate;
  w.cli->Then(gate.Then(Reply("first done")));
  w.cli->Then(Answer("second done"));
  w.cli->Then(Answer("third done"));
  Task a = w.NewTask("A"), b = w.NewTask("B"), c = w.NewTask("C");

  RunRecord ra = MUST(runner.RunOnDemand(base::Context::Background(), a.id));
  // B may start only after A has taken the gated step. The steps go out by order of calls, and
  // otherwise B could take the gate while A finished at once.
  w.cli->WaitCalls(1);
  EXPECT_EQ(ra.status, kRunRunning);
  EXPECT_EQ(ra.invocation_target, (InvocationTarget{"claude", "anthropic", "claude-opus-4-6"}));
  EXPECT_THAT(ra.rendered_prompt, HasSubstr("=== Tarnwick Task runtime instructions ==="));
  ASSERT_EQ(ra.output_links.size(), 1u);
  EXPECT_EQ(ra.output_destination.path, w.dir.Join("output/main/tasks/" + a.id + "/" + ra.id));
  EXPECT_TRUE(fs::is_directory(ra.output_destination.path));

  // A second start of the same Task names the run it already has.
  base::Result<RunRecord> again = runner.RunOnDemand(base::Context::Background(), a.id);
  ASSERT_THAT(again.error(), ErrorIs(&kErrTaskHasActiveRun));
  // The typed error carries the active run's record, so a caller can lead the user to that run
  // without reading its id out of the message.
  const auto* active = base::As<ActiveRunError>(again.error());
  ASSERT_NE(active, nullptr);
  EXPECT_EQ(active->active_run().id, ra.id);
  EXPECT_THAT(again.error(), ErrorText("tasks: task has queued or running run: " + ra.id + " is running"));

  RunRecord rb = MUST(runner.RunOnDemand(base::Context::Background(), b.id));
  w.WaitStatus(rb, kRunSucceeded);
  // B ended, so its slot went to C while A still holds the other.
  RunRecord rc = MUST(runner.RunOnDemand(base::Context::Background(), c.id));
  w.WaitStatus(rc, kRunSucceeded);
  Gate gate2;
  // A, B and C used up the first three steps. D makes the fourth call and gets "x"; E makes the
  // fifth, after A has freed its slot, and gets "y". The wait for four calls below fixes that
  // order, and the check on E's final response relies on it.
  w.cli->Then(gate2.Then(Reply("x")));
  w.cli->Then(gate2.Then(Reply("y")));
  Task d = w.NewTask("D"), e = w.NewTask("E");
  RunRecord rd = MUST(runner.RunOnDemand(base::Context::Background(), d.id));
  RunRecord re = MUST(runner.RunOnDemand(base::Context::Background(), e.id));
  EXPECT_EQ(rd.status, kRunRunning);
  EXPECT_EQ(re.status, kRunQueued);  // A and D fill both slots
  w.cli->WaitCalls(4);               // D holds the first of the second gate's steps
  gate.open.Notify();
  w.WaitStatus(ra, kRunSucceeded);
  // D is still behind the second gate, so the slot E moves into can only be the one A gave up.
  w.WaitStatus(re, kRunRunning);
  gate2.open.Notify();
  RunRecord done = w.WaitStatus(re, kRunSucceeded);
  w.WaitStatus(rd, kRunSucceeded);
  EXPECT_EQ(done.final_response, "y");
  EXPECT_EQ(w.Read(ra).final_response, "first done");
  EXPECT_EQ(w.Read(ra).chat_notification.state, "posted");
  // One started event for each of the five runs A to E; the refused second start of A adds none.
  EXPECT_EQ(w.Events(eventlog::kKindTaskRunStarted).size(), 5u);
  EXPECT_THAT(w.Transcript(), HasSubstr("[kind:task-run]"));
}

TEST(RunnerTest, RequestOfAFreshRun) {
  struct Case {
    std::string name;
    std::string type;
    std::string role;
  };
  // Both kinds of Agent go through the same steps in a World of their own; what differs is the
  // role the CLI is asked for. An assistant's runs must not go out under "agent", because the two
  // roles can be set to different targets.
  for (const Case& c : {Case{"main", std::string(agents::kTypeUser), "agent"},
                        Case{"halvor", std::string(agents::kTypeAssistant), "assistant"}}) {
    SCOPED_TRACE(c.name);
    World w;
    if (c.name != "main") w.AddAgent(MakeAgent(c.name, c.type));
    Runner& runner = w.Make();
    w.cli->Then(Answer("ok", "sess-1"));
    Task t = w.NewTask("T", c.name);
    RunRecord r = MUST(runner.RunOnDemand(base::Context::Background(), t.id));
    RunRecord done = w.WaitStatus(r, kRunSucceeded);
    std::vector<inv::Request> reqs = w.cli->Requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].role, c.role);
    // A fresh run has no session to continue, so the full system prompt is sent. The continuation
    // tests below check the opposite: a session id and an empty system prompt.
    EXPECT_EQ(reqs[0].session_id, "");
    EXPECT_EQ(reqs[0].model, "claude-opus-4-6");
    EXPECT_EQ(reqs[0].mcp_url, "");
    EXPECT_FALSE(reqs[0].questions);
    // The record keeps everything the CLI was given, system prompt first, then a blank line, then
    // the prompt. Later continuations must leave this text as it is.
    EXPECT_EQ(done.rendered_prompt, reqs[0].system_prompt + "\n\n" + reqs[0].prompt);
    EXPECT_EQ(done.provider_session_id, "sess-1");
    EXPECT_EQ(done.continuation.provider_session_id, "sess-1");
  }
}

TEST(RunnerTest, PermissionRequestsAreRefusedFromTheCLIsOwnThread) {
  World w;
  Runner& runner = w.Make();
  std::vector<base::Result<inv::PermissionDecision>> decisions;
  // The permission callback is used from a thread the step starts, not from the worker that made
  // the call, so it must not depend on state bound to that worker. Joining before the return keeps
  // ctx and req valid throughout and lets the test read decisions later without a lock.
  w.cli->Then([&](const base::Context& ctx, const inv::Request& req) {
    std::thread t([&] {
      decisions.push_back(req.permissions(ctx, inv::PermissionRequest{.id = "p1", .tool_call_id = "tc-1"}));
      decisions.push_back(req.permissions(ctx, inv::PermissionRequest{.id = "p2"}));
    });
    t.join();
    return Reply("done");
  });
  Task t = w.NewTask("T");
  RunRecord r = MUST(runner.RunOnDemand(base::Context::Background(), t.id));
  w.WaitStatus(r, kRunSucceeded);
  ASSERT_EQ(decisions.size(), 2u);
  for (const auto& d : decisions) {
    ASSERT_TRUE(d.ok());
    // Nobody is there to answer during a Task run, so the callback returns a refusal with a fixed
    // message at once instead of waiting. A decision that blocked would leave t.join() above
    // stuck.
    EXPECT_EQ(d->behavior, inv::kDeny);
    EXPECT_EQ(d->message, kDeclineMessage);
  }
  std::vector<eventlog::Event> perms = w.Events(eventlog::kKindAgentPermission);
  ASSERT_EQ(perms.size(), 1u);  // the request without a tool call id leaves none
  EXPECT_EQ(perms[0].task_run_id, r.id);
  EXPECT_THAT(std::string(perms[0].data.text), HasSubstr("\"decision\":\"denied\""));
  EXPECT_THAT(std::string(perms[0].data.text), HasSubstr("\"by\":\"task_run\""));
}

TEST(RunnerTest, CancelQueuedRunningAndFinishedRuns) {
  World w;
  // One slot and no scripted step: A takes the slot and blocks in the default step until
  // cancelled, which leaves B and C queued for as long as the test needs.
  Runner& runner = w.Make({.max_concurrent = 1});
  Task a = w.NewTask("A"), b = w.NewTask("B"), c = w.NewTask("C");
  RunRecord ra = MUST(runner.RunOnDemand(base::Context::Background(), a.id));  // blocks until cancelled
  RunRecord rb = MUST(runner.RunOnDemand(base::Context::Background(), b.id));
  RunRecord rc = MUST(runner.RunOnDemand(base::Context::Background(), c.id));
  w.cli->WaitCalls(1);
  ASSERT_EQ(rb.status, kRunQueued);

  // B is cancelled before a worker ever had it. The result is final when the call returns, and it
  // frees no slot, so C has to stay queued.
  RunRecord cb = MUST(runner.CancelRun(b.id, rb.id));
  EXPECT_EQ(cb.status, kRunCanceled);
  EXPECT_EQ(cb.error, "canceled");
  EXPECT_EQ(w.Read(rc).status, kRunQueued);  // A still holds the one slot

  // Scripted before A is cancelled, because C starts as soon as A's slot is free. Pushed later,
  // C's call could find an empty queue and block.
  w.cli->Then(Answer("c done"));
  RunRecord ca = MUST(runner.CancelRun(a.id, ra.id));
  EXPECT_EQ(ca.status, kRunCanceled);
  w.WaitStatus(rc, kRunSucceeded);  // A's slot went to C once its worker left
  RunRecord kept = w.Read(ra);
  EXPECT_EQ(kept.status, kRunCanceled);
  // A's call does return "partial" once its context is cancelled. The empty response shows that
  // the worker respects a record that CancelRun has already closed.
  EXPECT_EQ(kept.final_response, "");  // the worker wrote nothing over the canceled record
  EXPECT_EQ(kept.chat_notification.state, "posted");

  base::Result<RunRecord> finished = runner.CancelRun(c.id, rc.id);
  EXPECT_THAT(finished.error(), ErrorText("tasks: task run " + rc.id + " is succeeded, not cancellable"));

  int completed_a = 0, completed_b = 0;
  // Both CancelRun and A's leaving worker could report the end. Exactly one completed event per
  // run means that whoever closes the record is the one to report it.
  for (const auto& ev : w.Events(eventlog::kKindTaskRunCompleted)) {
    completed_a += ev.task_run_id == ra.id;
    completed_b += ev.task_run_id == rb.id;
  }
  EXPECT_EQ(completed_a, 1);
  EXPECT_EQ(completed_b, 1);
}

TEST(RunnerTest, StopCancelsQueuedRunsAndKeepsTheRunningOneForRecovery) {
  World w;
  Runner& runner = w.Make({.max_concurrent = 1});
  Task a = w.NewTask("A"), b = w.NewTask("B");
  RunRecord ra = MUST(runner.RunOnDemand(base::Context::Background(), a.id));
  RunRecord rb = MUST(runner.RunOnDemand(base::Context::Background(), b.id));
  w.cli->WaitCalls(1);
  // Stop treats the two kinds of run differently. B never began and is cancelled. A's record stays
  // "running", with the partial text and the session the CLI returned, which is what
  // ReconcileStartup needs to resume it.
  runner.Stop();
  RunRecord kept = w.Read(ra);
  EXPECT_EQ(kept.status, kRunRunning);
  EXPECT_EQ(kept.final_response, "partial");
  EXPECT_EQ(kept.provider_session_id, "sess-partial");
  RunRecord canceled = w.Read(rb);
  EXPECT_EQ(canceled.status, kRunCanceled);
  EXPECT_EQ(canceled.error, "canceled");
  // A has not ended in the eyes of the log: a completed event now would be followed by another
  // after the run is resumed.
  for (const auto& ev : w.Events(eventlog::kKindTaskRunCompleted)) EXPECT_NE(ev.task_run_id, ra.id);

  EXPECT_THAT(runner.RunOnDemand(base::Context::Background(), b.id).error(), ErrorText("tasks: runner is stopping"));
  // A stopped Runner refuses new runs until Start is called again. The single slot is free by then
  // even though A's record still reads "running", since slots follow the workers and not the
  // records.
  runner.Start();
  w.cli->Then(Answer("again"));
  RunRecord rb2 = MUST(runner.RunOnDemand(base::Context::Background(), b.id));
  w.WaitStatus(rb2, kRunSucceeded);
}

TEST(RunnerTest, StopReturnsWithinTheGraceWhileTheCLIIgnoresSIGINTAndSIGTERM) {
  World w;
  const std::string cli = w.dir.Join("claude");
  // The script ignores both signals before it writes its pid file, so once the file exists a
  // polite stop can no longer end it. It then names a session and loops in short sleeps, which
  // leaves SIGKILL as the way to end it.
  std::ofstream(cli) << "#!/bin/sh\ntrap '' INT TERM\necho $$ > '" << w.dir.Join("cli.pid") << "'\n"
                     << R"(printf '%s\n' '{"type":"system","subtype":"init","session_id":"s-1","model":"m"}')"
                     << "\nwhile :; do sleep 0.05; done\n";
  fs::permissions(cli, fs::perms::owner_all);
  platform::claude::Options options;
  options.bin = cli;
  // The CLI gets a small fixed environment instead of the user's own, so nothing set on the
  // machine can change how the script behaves.
  options.user_env = [] { return std::vector<std::string>{"PATH=/usr/bin:/bin", "LANG=C"}; };
  const std::string tarnwick_home = w.dir.Join("tarnwick");
  ScopedEnv app_home("TARNWICK_HOME", tarnwick_home.c_str());
  w.runtime->roles()["agent"] =
      agents::testing::Runnable(std::make_shared<platform::claude::Invoker>(options), "claude-opus-4-6");
  Runner& runner = w.Make();
  Task a = w.NewTask("A");
  RunRecord ra = MUST(runner.RunOnDemand(base::Context::Background(), a.id));
  ASSERT_TRUE(base::testing::Eventually([&] { return fs::exists(w.dir.Join("cli.pid")); }));
  const auto start = std::chrono::steady_clock::now();
  runner.Stop();
  // The grace plus a second for the kill and the joins, and one more for a loaded machine's
  // scheduling (the test runs beside the whole suite on two cores in CI).
  EXPECT_LT(std::chrono::steady_clock::now() - start, base::process::Command().grace + std::chrono::seconds(2));
  // Even a CLI that had to be killed leaves its run as "running", so the next start decides what
  // becomes of it.
  EXPECT_EQ(w.Read(ra).status, kRunRunning);
}

TEST(RunnerTest, RunsAdmittedBeforeTheReadinessSignalWaitForIt) {
  World w;
  auto [ready_ctx, ready] = base::WithCancel(base::Context::Background());
  // The done signal of a cancellable context serves as the readiness signal, and calling ready()
  // fires it. Both slots are free, so the runs below are queued because of the signal and not for
  // lack of room.
  Runner& runner = w.Make({.max_concurrent = 2, .readiness_check = ready_ctx.done()});
  w.cli->Then(Answer("a"));
  w.cli->Then(Answer("b"));
  Task a = w.NewTask("A"), b = w.NewTask("B");
  RunRecord ra = MUST(runner.RunOnDemand(base::Context::Background(), a.id));
  RunRecord rb = MUST(runner.RunOnDemand(base::Context::Background(), b.id));
  EXPECT_EQ(ra.status, kRunQueued);
  EXPECT_EQ(ra.rendered_prompt, "");  // not prepared yet
  EXPECT_EQ(ra.invocation_target, InvocationTarget{});
  // Cancelled while waiting: never runs.
  Task c = w.NewTask("C");
  RunRecord rc = MUST(runner.RunOnDemand(base::Context::Background(), c.id));
  // Cancelling before the signal must take C out of the waiting runs. The two requests counted
  // below show that it never reached the CLI.
  MUST(runner.CancelRun(c.id, rc.id));
  ready();
  w.WaitStatus(ra, kRunSucceeded);
  w.WaitStatus(rb, kRunSucceeded);
  std::vector<inv::Request> reqs = w.cli->Requests();
  ASSERT_EQ(reqs.size(), 2u);
  std::vector<eventlog::Event> started = w.Events(eventlog::kKindTaskRunStarted);
  ASSERT_EQ(started.size(), 2u);
  EXPECT_EQ(started[0].task_run_id, ra.id);  // dispatched in admission order, in one pass
  EXPECT_EQ(started[1].task_run_id, rb.id);
  EXPECT_THAT(w.Read(ra).rendered_prompt, HasSubstr("=== Tarnwick Task runtime instructions ==="));
  EXPECT_EQ(w.Read(rc).status, kRunCanceled);
}

TEST(RunnerTest, UnusableRuntimeAfterTheReadinessSignal) {
  // A scheduled run is skipped, an on-demand one fails, both with the target's reason.
  World w;
  w.runtime->roles()["agent"] = agents::testing::Unavailable("claude", "unauthenticated", "claude-opus-4-6");
  auto [ready_ctx, ready] = base::WithCancel(base::Context::Background());
  Runner& runner = w.Make({.readiness_check = ready_ctx.done()});
  Task a = w.NewTask("A"), b = w.NewTask("B");
  RunRecord ra = MUST(runner.RunOnDemand(base::Context::Background(), a.id));
  // Admitted exactly like A apart from the origin. That alone decides below whether an unusable
  // CLI makes the run fail or makes it skipped.
  RunRecord rb = MUST(runner.StartRun(base::Context::Background(), b.id,
                                      RunOrigin{std::string(kOriginScheduled), w.Now(), "schedule"}, {}, {}));
  ready();
  RunRecord failed = w.WaitStatus(ra, kRunFailed);
  EXPECT_EQ(failed.error, "claude is unauthenticated");
  ASSERT_TRUE(failed.sign_in_failure.has_value());
  EXPECT_EQ(failed.sign_in_failure->invoker, "claude");
  RunRecord skipped = w.WaitStatus(rb, kRunSkipped);
  EXPECT_EQ(skipped.skip_reason, "scheduled start skipped: claude is unauthenticated");
  // An empty notice: a skipped schedule says nothing in the chat, while a run that a person
  // started and that failed does.
  EXPECT_EQ(skipped.chat_notification, ChatNotification{});

  // Once the check has finished, the same refusal comes back to the caller at admission.
  Task c = w.NewTask("C");
  EXPECT_THAT(runner.RunOnDemand(base::Context::Background(), c.id).error(), ErrorText("claude is unauthenticated"));
  // The refusal comes before a record is written, so a start that never had a chance leaves
  // nothing in the Task's history. Before the signal that was not possible, as the runs were
  // admitted without knowing the state of the CLI.
  EXPECT_THAT(MUST(w.store->ListRunRecords(c.id)), ::testing::IsEmpty());
}

TEST(RunnerTest, ContinuationWaitsOutItsBackOffOnTheWakeTimer) {
  World w;
  Runner& runner = w.Make({.max_concurrent = 1});
  // The provider's own delay is used here: 3 s become next_attempt_at = now + 3000 ms. Since the
  // fake clock stands still, the run stays queued until the test moves it.
  w.cli->Then(Interrupt("sess-a", std::chrono::seconds(3)));
  Task a = w.NewTask("A"), b = w.NewTask("B");
  RunRecord ra = MUST(runner.RunOnDemand(base::Context::Background(), a.id));
  RunRecord queued = w.WaitStatus(ra, kRunQueued);
  EXPECT_EQ(queued.continuation.kind, "provider-retry");
  EXPECT_EQ(queued.continuation.attempts, 1);
  EXPECT_EQ(queued.continuation.next_attempt_at, w.Now() + 3000);
  EXPECT_EQ(queued.continuation.last_error, "rate limited (retry after 3s)");

  // A waits its 3 s; B, behind it, starts at once.
  Gate gate;
  w.cli->Then(gate.Then(Reply("b")));
  RunRecord rb = MUST(runner.RunOnDemand(base::Context::Background(), b.id));
  // There is a single slot, so B can run only if A gave its slot back while it waits. A queue that
  // stopped at its first entry would hold B up for the whole delay.
  EXPECT_EQ(rb.status, kRunRunning);
  gate.open.Notify();
  w.WaitStatus(rb, kRunSucceeded);
  EXPECT_EQ(w.Read(ra).status, kRunQueued);

  w.cli->Then(Answer("a done"));
  // B's worker arms the wake timer as it leaves.
  ASSERT_TRUE(base::testing::Eventually([&] { return w.clock.PendingTimers() > 0; }));
  // Moved only after a timer is armed, so that it is the timer and not B's leaving worker that
  // starts A again.
  w.clock.Advance(std::chrono::seconds(3));
  RunRecord done = w.WaitStatus(ra, kRunSucceeded);
  std::vector<inv::Request> reqs = w.cli->Requests();
  ASSERT_EQ(reqs.size(), 3u);
  // Request 0 is A's first call, 1 is B's and 2 is A's continuation. The continuation names the
  // session and sends no system prompt, because the session already holds it; the new prompt
  // mentions the interruption.
  EXPECT_EQ(reqs[2].session_id, "sess-a");
  EXPECT_EQ(reqs[2].system_prompt, "");
  EXPECT_THAT(reqs[2].prompt, HasSubstr("rate limited"));
  EXPECT_EQ(done.rendered_prompt, reqs[0].system_prompt + "\n\n" + reqs[0].prompt);
}

TEST(RunnerTest, TheFourthInterruptionFailsTheRun) {
  World w;
  // Zero back-off together with a retry delay of -1 lets each continuation start at once, so the
  // clock need not be moved.
  Runner& runner = w.Make({.continuation_backoff = [](int) { return base::Duration::zero(); }});
  for (int i = 0; i < 4; ++i) w.cli->Then(Interrupt("sess", base::Duration(-1)));
  Task a = w.NewTask("A");
  RunRecord ra = MUST(runner.RunOnDemand(base::Context::Background(), a.id));
  RunRecord failed = w.WaitStatus(ra, kRunFailed);
  // Three continuations are allowed. Call 1 is interrupted and attempts becomes 1, then 2, then 3;
  // when call 4 is interrupted too, the run fails with attempts still at 3. That makes four calls
  // and four started events.
  EXPECT_EQ(failed.error, "resume failed after 3 continuation attempts: rate limited");
  EXPECT_EQ(failed.continuation.attempts, 3);
  EXPECT_EQ(w.cli->Requests().size(), 4u);
  EXPECT_EQ(w.Events(eventlog::kKindTaskRunStarted).size(), 4u);
}

TEST(RunnerTest, InterruptionWithoutASessionFailsAtOnce) {
  World w;
  Runner& runner = w.Make();
  // A session id of blanks counts as no session. Without one there is nothing to continue, so the
  // run fails at once although the provider named a delay.
  w.cli->Then(Interrupt("   ", std::chrono::seconds(1)));
  Task a = w.NewTask("A");
  RunRecord ra = MUST(runner.RunOnDemand(base::Context::Background(), a.id));
  RunRecord failed = w.WaitStatus(ra, kRunFailed);
  EXPECT_EQ(failed.error,
            "task run interrupted but cannot resume: missing provider session metadata: rate limited (retry after 1s)");
  // The blanks are not kept: recovery decides by this field whether a run can resume, and a blank
  // id would look like a session.
  EXPECT_EQ(failed.provider_session_id, "");
}

TEST(RunnerTest, DurationAndFailureText) {
  World w;
  Runner& runner = w.Make();
  // The clock stands still: the latency counts.
  w.cli->Then([](const base::Context&, const inv::Request&) {
    // No time passes on the fake clock, so the elapsed time is 0 and the CLI's own latency of 1234
    // ms is recorded.
    inv::Outcome out = Reply("ok");
    out.response.latency = std::chrono::milliseconds(1234);
    return out;
  });
  // Five seconds pass during the call: the clock counts.
  w.cli->Then([&](const base::Context&, const inv::Request&) {
    // Now the clock shows 5 s for the call, and 5000 ms is recorded although the CLI reports 1234.
    w.clock.Advance(std::chrono::seconds(5));
    inv::Outcome out = Reply("partial");
    out.response.latency = std::chrono::milliseconds(1234);
    out.error = base::Error::New("claude: exit status 1");
    return out;
  });
  Task a = w.NewTask("A"), b = w.NewTask("B");
  RunRecord ra = w.WaitStatus(MUST(runner.RunOnDemand(base::Context::Background(), a.id)), kRunSucceeded);
  EXPECT_EQ(ra.duration_ms, 1234);
  RunRecord rb = w.WaitStatus(MUST(runner.RunOnDemand(base::Context::Background(), b.id)), kRunFailed);
  EXPECT_EQ(rb.duration_ms, 5000);
  EXPECT_EQ(rb.error, "claude: exit status 1");
  // Text that came back with an error is kept, so the user can see how far the run got. An
  // ordinary exit status is not taken for a sign-in problem.
  EXPECT_EQ(rb.final_response, "partial");
  EXPECT_FALSE(rb.sign_in_failure.has_value());
}

TEST(UsageFromResponseTest, CostSource) {
  struct Case {
    std::string name;
    std::string key;
    bool reported;
    double cost;
    std::string want_source;
  };
  // Four ways to a cost. A reported zero is believed because of the flag, and a cost above zero is
  // believed even without it. With neither, 1000 input and 100 output tokens are priced by the
  // model in the key. A model without a price leaves the source empty, which keeps "unknown" apart
  // from "free".
  for (const Case& c : {
           Case{"reported zero", "claude/anthropic/claude-opus-4-6", true, 0, "provider"},
           Case{"reported", "claude/anthropic/claude-opus-4-6", false, 0.25, "provider"},
           Case{"priced", "claude/anthropic/claude-opus-4-6", false, 0, "computed"},
           Case{"unknown model", "claude/anthropic/no-such-model", false, 0, ""},
       }) {
    SCOPED_TRACE(c.name);
    inv::Response resp;
    resp.usage.input_tokens = 1000;
    resp.usage.output_tokens = 100;
    resp.cost_reported = c.reported;
    resp.cost_usd = c.cost;
    UsageRollup u = UsageFromResponse(c.key, resp);
    EXPECT_EQ(u.cost_source, c.want_source);
    if (c.want_source == "computed") {
      // Checks just that a price was found, so the test does not have to change when the prices
      // do.
      EXPECT_GT(u.cost_usd, 0);
    } else {
      EXPECT_EQ(u.cost_usd, c.cost);
    }
  }
}

TEST(RunnerTest, NoticeWaitsForABusyStreamAndAFlushPostsIt) {
  World w;
  w.stream_busy = true;
  Runner& runner = w.Make();
  w.cli->Then(Answer("the reply"));
  Task a = w.NewTask("A", "main", /*post_reply=*/true);
  RunRecord ra = w.WaitStatus(MUST(runner.RunOnDemand(base::Context::Background(), a.id)), kRunSucceeded);
  // The fields are kind, state, stream and the time of posting, which stays 0 until the notice is
  // really in the transcript. The run itself is finished; only its notice waits.
  EXPECT_EQ(ra.chat_notification, (ChatNotification{"task-reply", "pending", "in-app-default", 0}));

  // Another stream or Agent leaves it alone; the idle stream posts it once.
  EXPECT_THAT(runner.FlushPendingChatReplies(base::Context::Background(), "main", "other").value, ::testing::IsEmpty());
  w.stream_busy = false;
  EXPECT_THAT(runner.FlushPendingChatReplies(base::Context::Background(), "helper", "").value, ::testing::IsEmpty());
  // Moves the clock away from the end of the run, so the check below can tell that the notice
  // carries the time of the flush.
  w.clock.Advance(std::chrono::seconds(7));
  base::Partial<std::vector<RunRecord>> posted = runner.FlushPendingChatReplies(base::Context::Background(), "", "");
  ASSERT_THAT(posted.error, IsOk());
  ASSERT_EQ(posted.value.size(), 1u);
  EXPECT_EQ(w.Read(ra).chat_notification, (ChatNotification{"task-reply", "posted", "in-app-default", w.Now()}));
  EXPECT_THAT(w.Transcript(), HasSubstr("the reply"));
  // The notice is marked as posted, so a second flush finds nothing to do and the reply cannot
  // appear twice.
  EXPECT_THAT(runner.FlushPendingChatReplies(base::Context::Background(), "", "").value, ::testing::IsEmpty());
}

TEST(RunnerTest, AFailedTranscriptWriteLeavesTheNoticePending) {
  World w;
  Runner& runner = w.Make();
  w.cli->Then(Answer("done"));
  // Today's transcript day file cannot be written: a folder stands in its way.
  std::string day = w.dir.Join("agents/main/memory/2025-01-01.md");
  // The run still succeeds: trouble with the chat transcript delays the notice but does not change
  // how the run ended. Once the folder is removed, an ordinary flush catches up.
  fs::create_directories(day);
  Task a = w.NewTask("A");
  RunRecord ra = w.WaitStatus(MUST(runner.RunOnDemand(base::Context::Background(), a.id)), kRunSucceeded);
  EXPECT_EQ(ra.chat_notification.state, "pending");
  fs::remove(day);
  base::Partial<std::vector<RunRecord>> posted = runner.FlushPendingChatReplies(base::Context::Background(), "", "");
  ASSERT_THAT(posted.error, IsOk());
  EXPECT_EQ(w.Read(ra).chat_notification.state, "posted");
  EXPECT_THAT(w.Transcript(), HasSubstr("[task_run:" + ra.id + "]"));
}

TEST(RunnerTest, OneActivityRecordPerFinishedRun) {
  World w;
  Runner& runner = w.Make();
  w.cli->Then(Answer("done"));
  Task a = w.NewTask("A");
  RunRecord ra = w.WaitStatus(MUST(runner.RunOnDemand(base::Context::Background(), a.id)), kRunSucceeded);
  std::vector<std::string> lines = ActivityLines(w.dir.Join("agents/main/activity/2025-01-01.jsonl"));
  ASSERT_EQ(lines.size(), 1u);
  // The activity line names its run, so the entry can be traced back to the record.
  EXPECT_THAT(lines[0], HasSubstr("\"task_run_id\":\"" + ra.id + "\""));
}

TEST(RunnerTest, BadInput) {
  World w;
  Runner& runner = w.Make();

  // An output folder that is a file.
  std::ofstream(w.dir.Join("home/out")) << "x";
  Draft d;
  d.name = "To a file";
  d.agent_id = "main";
  d.prompt = "p";
  // "~" leads to this World's home folder, where a plain file already has the name, so creating
  // the output folder fails. The empty list below shows that this happens before any record is
  // saved.
  d.output_destination = {std::string(kOutputFolder), "~/out"};
  Task to_file = MUST(w.store->Create(d));
  EXPECT_THAT(runner.RunOnDemand(base::Context::Background(), to_file.id).error(),
              ErrorHasSubstr("tasks: mkdir output destination: "));
  EXPECT_THAT(MUST(w.store->ListRunRecords(to_file.id)), ::testing::IsEmpty());

  // An input source turned into a FIFO.
  std::string src = w.dir.Join("home/in");
  std::ofstream(src) << "x";
  d.name = "From a FIFO";
  d.output_destination = {};
  d.input_sources = {{std::string(kInputFile), src}};
  Task from_fifo = MUST(w.store->Create(d));
  // The Task is created while the source is still a regular file, and only then is the source
  // swapped. So it is the start of the run that checks the source again; opening a FIFO that
  // nobody writes to could block it for good.
  fs::remove(src);
  ASSERT_EQ(::mkfifo(src.c_str(), 0600), 0);
  EXPECT_THAT(runner.RunOnDemand(base::Context::Background(), from_fifo.id).error(),
              ErrorHasSubstr("tasks: task is degraded because an input source cannot be used: "));

  // An Agent held exclusively: admission is refused, nothing is left behind.
  Task t = w.NewTask("T");
  {
    // Held until the end of the block. The attempt is refused rather than queued, and since no
    // record is left the Task can start normally further down.
    base::Registration exclusive = w.runtime->runtime().AcquireExclusive("main");
    EXPECT_THAT(runner.RunOnDemand(base::Context::Background(), t.id).error(), ErrorText("runtime: agent busy"));
  }
  EXPECT_THAT(MUST(w.store->ListRunRecords(t.id)), ::testing::IsEmpty());

  // A record changed behind the Runner while it ran: left as it stands, the slot freed.
  Gate gate;
  w.cli->Then(gate.Then(Reply(std::string(1 << 20, 'r'))));
  RunRecord r = MUST(runner.RunOnDemand(base::Context::Background(), t.id));
  // The record may be edited only once the call is in progress. Edited earlier, the Runner's own
  // save at the start of the run could still overwrite it.
  w.cli->WaitCalls(1);
  RunRecord edited = w.Read(r);
  edited.status = kRunSucceeded;
  edited.final_response = "edited";
  ASSERT_THAT(w.store->SaveRunRecord(edited), IsOk());
  gate.open.Notify();
  w.cli->Then(Answer(std::string(1 << 20, 'r')));
  // The worker needs a moment to notice the changed record and leave. Until then a start can be
  // refused, so the test tries until one is accepted; a slot or a Task that stayed taken would
  // show up as a time-out.
  ASSERT_TRUE(base::testing::Eventually([&] {
    auto again = runner.RunOnDemand(base::Context::Background(), t.id);
    return again.ok();
  }));
  EXPECT_EQ(w.Read(r).final_response, "edited");
  std::vector<RunRecord> runs = MUST(w.store->ListRunRecords(t.id));
  ASSERT_EQ(runs.size(), 2u);
  // Picks the run that is not the edited one, whatever order the list has. Its reply of 1 << 20 =
  // 1048576 characters has to come back whole.
  RunRecord big = w.WaitStatus(runs[0].id == r.id ? runs[1] : runs[0], kRunSucceeded);
  EXPECT_EQ(big.final_response.size(), size_t{1} << 20);
}

TEST(RunnerTest, ReconcileStartupResumesFailsAndAdmitsAgain) {
  World w;
  Task fresh = w.NewTask("Fresh"), resumable = w.NewTask("Resumable"), queued = w.NewTask("Queued");
  // Writes records as an earlier process would have left them, without a Runner that owns them.
  // The Runner made below learns of them through ReconcileStartup alone.
  auto record = [&](const Task& t, std::string id, std::string_view status) {
    RunRecord r;
    r.id = std::move(id);
    r.task_id = t.id;
    r.task_name = t.name;
    r.agent_id = "main";
    r.status = std::string(status);
    r.origin = {std::string(kOriginOnDemand), w.Now(), "manual"};
    r.output_destination = {std::string(kOutputFolder), w.dir.Join("out/" + r.id)};
    r.invocation_target = {"claude", "anthropic", "claude-opus-4-6"};
    r.started_at = r.queued_at = r.created_at = w.Now();
    r.rendered_prompt = "first prompt";
    return r;
  };
  RunRecord r1 = record(fresh, "run_fresh", kRunRunning);
  RunRecord r2 = record(resumable, "run_resume", kRunRunning);
  r2.provider_session_id = "sess-2";
  // One continuation has been used already. The restart counts as another, so attempts must read 2
  // afterwards and the limit on continuations holds across restarts.
  r2.continuation = {"sess-2", "provider-retry", 1, 0, w.Now(), "rate limited"};
  RunRecord r3 = record(queued, "run_queued", kRunQueued);
  for (const RunRecord& r : {r1, r2, r3}) ASSERT_THAT(w.store->SaveRunRecord(r), IsOk());

  w.cli->Then(Answer("resumed"));
  w.cli->Then(Answer("admitted"));
  Runner& runner = w.Make({.max_concurrent = 2});
  std::vector<RunRecord> changed = MUST(runner.ReconcileStartup(base::Context::Background()));
  EXPECT_FALSE(changed.empty());

  RunRecord f = w.Read(r1);
  EXPECT_EQ(f.status, kRunFailed);
  // A running record without a session cannot be taken up again. Starting it afresh could repeat
  // work that was already done, so it is closed as failed, with a notice in the chat.
  EXPECT_EQ(f.error, "task run interrupted by app restart and cannot resume: missing provider session metadata");
  EXPECT_EQ(f.chat_notification.kind, "marker");
  EXPECT_EQ(f.chat_notification.state, "posted");
  EXPECT_THAT(w.Transcript(), HasSubstr("[task_run:run_fresh] [status:failed]"));

  RunRecord s = w.WaitStatus(r2, kRunSucceeded);
  EXPECT_EQ(s.continuation.kind, "restart-resume");
  EXPECT_EQ(s.continuation.attempts, 2);
  // The record keeps the prompt of its first start. A resumed run sends another, shorter prompt,
  // and that one must not replace it.
  EXPECT_EQ(s.rendered_prompt, "first prompt");
  RunRecord q = w.WaitStatus(r3, kRunSucceeded);
  EXPECT_EQ(q.output_destination.path, w.dir.Join("out/run_queued"));

  std::vector<inv::Request> reqs = w.cli->Requests();
  ASSERT_EQ(reqs.size(), 2u);
  // Two workers call the CLI at the same time, so the order of the requests is open; the session
  // id tells which is which. For the same reason either run may get either reply, and the test
  // does not compare their texts.
  const inv::Request& resume = reqs[0].session_id.empty() ? reqs[1] : reqs[0];
  const inv::Request& admitted = reqs[0].session_id.empty() ? reqs[0] : reqs[1];
  EXPECT_EQ(resume.session_id, "sess-2");
  EXPECT_EQ(resume.system_prompt, "");
  EXPECT_EQ(admitted.session_id, "");
  EXPECT_THAT(admitted.system_prompt, HasSubstr("=== Tarnwick Task runtime instructions ==="));
  for (const Task& t : {fresh, resumable, queued}) EXPECT_EQ(MUST(w.store->ActiveRunFor(t.id)), std::nullopt);
}

TEST(RunnerTest, RecoveredRunsWaitForTheReadinessSignal) {
  World w;
  Task a = w.NewTask("A"), b = w.NewTask("B");
  RunRecord running;
  running.id = "run_running";
  running.task_id = a.id;
  running.agent_id = "main";
  running.status = std::string(kRunRunning);
  running.provider_session_id = "sess-a";
  running.invocation_target = {"claude", "anthropic", "claude-opus-4-6"};
  // Copies everything from the running record and then clears the session: a queued run that never
  // started has none.
  RunRecord queued = running;
  queued.id = "run_queued";
  queued.task_id = b.id;
  queued.status = std::string(kRunQueued);
  queued.provider_session_id.clear();
  for (const RunRecord& r : {running, queued}) ASSERT_THAT(w.store->SaveRunRecord(r), IsOk());
  auto [ready_ctx, ready] = base::WithCancel(base::Context::Background());
  w.cli->Then(Answer("a"));
  w.cli->Then(Answer("b"));
  Runner& runner = w.Make({.max_concurrent = 2, .readiness_check = ready_ctx.done()});
  MUST(runner.ReconcileStartup(base::Context::Background()));
  // Recovery has looked at both records but started neither. The CLI's state is not known before
  // the signal, and judging the runs now could fail them for nothing.
  EXPECT_EQ(w.Read(running).status, kRunRunning);
  EXPECT_EQ(w.Read(queued).status, kRunQueued);
  EXPECT_TRUE(w.cli->Requests().empty());
  ready();
  EXPECT_EQ(w.WaitStatus(running, kRunSucceeded).continuation.kind, "restart-resume");
  w.WaitStatus(queued, kRunSucceeded);
}

TEST(RunnerTest, ReconcileStartupRefusesAChangedTarget) {
  World w;
  Task t = w.NewTask("T");
  RunRecord r;
  r.id = "run_1";
  r.task_id = t.id;
  r.agent_id = "main";
  r.status = std::string(kRunRunning);
  r.provider_session_id = "sess";
  // The record names another model than the role is set to now. It does have a session, so the
  // changed target is the reason for the refusal: a session is not carried over to a different
  // model.
  r.invocation_target = {"claude", "anthropic", "claude-sonnet-4-5"};
  ASSERT_THAT(w.store->SaveRunRecord(r), IsOk());
  Runner& runner = w.Make();
  MUST(runner.ReconcileStartup(base::Context::Background()));
  RunRecord f = w.Read(r);
  EXPECT_EQ(f.status, kRunFailed);
  EXPECT_EQ(f.error,
            "restart resume failed: configured CLI, Provider, model, or installation differs from the interrupted task "
            "run");
  EXPECT_EQ(f.chat_notification.kind, "marker");
}

TEST(RunnerTest, ASkippedScheduledWindowIsRecordedWithoutAnOutputFolder) {
  World w;
  Runner& runner = w.Make();
  Task t = w.NewTask("T");
  // Two starts were missed, from 60 s ago until now. They become a single record that carries the
  // whole range, with the later end as its origin time.
  ScheduledStartRange starts{2, w.Now() - 60000, w.Now()};
  RunRecord r = MUST(runner.SaveSkippedScheduledRun("", std::nullopt, t, starts, {}));
  RunRecord saved = w.Read(r);
  EXPECT_EQ(saved.status, kRunSkipped);
  EXPECT_EQ(saved.skip_reason, "scheduled start skipped");
  EXPECT_EQ(saved.origin, (RunOrigin{std::string(kOriginScheduled), w.Now(), "schedule"}));
  EXPECT_EQ(saved.scheduled_starts, starts);
  EXPECT_EQ(saved.queued_at, 0);
  EXPECT_EQ(saved.chat_notification, ChatNotification{});
  // The run never worked, so no folder is made for it. It does not count as active either and
  // cannot stand in the way of the next start.
  EXPECT_FALSE(fs::exists(w.dir.Join("output/main/tasks/" + t.id)));
  EXPECT_EQ(MUST(w.store->ActiveRunFor(t.id)), std::nullopt);
}

TEST(RunnerTest, GeneratedImagesThatCannotBeSaved) {
  World w;
  std::vector<std::string> folders;
  Runner& runner = w.Make({.complete_images = [&](std::string text, const std::string& folder,
                                                  const std::vector<inv::GeneratedImage>& images) {
    folders.push_back(folder);
    // Returns a text and an error together. The text that could be completed is kept, the error
    // becomes a sentence for the user after a blank line, and the run still succeeds.
    return base::Partial<std::string>{text + " [1 linked]", base::Error::New("generated image 2: not an image")};
  }});
  w.cli->Then([](const base::Context&, const inv::Request&) {
    inv::Outcome out = Reply("Here they are.");
    out.response.generated_images = {{"/nowhere/a.png", ""}, {"", "bm90IGFuIGltYWdl"}};
    return out;
  });
  Task t = w.NewTask("T");
  RunRecord r = w.WaitStatus(MUST(runner.RunOnDemand(base::Context::Background(), t.id)), kRunSucceeded);
  EXPECT_EQ(r.final_response, "Here they are. [1 linked]\n\nSome generated images could not be attached.");
  // The images are completed once for the run, and in its own output folder.
  EXPECT_EQ(folders, std::vector<std::string>{r.output_destination.path});
}

TEST(RunnerTest, ConstructionDefaults) {
  World w;
  Runner& runner = w.Make({.stream = "  ", .max_concurrent = -1});
  EXPECT_EQ(runner.stream(), "in-app-default");
  // The three points fit a delay of one second per attempt, held between 1 s and 5 s: 0 gives 1, 3
  // gives 3 and 9 gives 5.
  EXPECT_EQ(DefaultContinuationBackoff(0), std::chrono::seconds(1));
  EXPECT_EQ(DefaultContinuationBackoff(3), std::chrono::seconds(3));
  EXPECT_EQ(DefaultContinuationBackoff(9), std::chrono::seconds(5));
  Task a = w.NewTask("A"), b = w.NewTask("B");
  MUST(runner.RunOnDemand(base::Context::Background(), a.id));
  // A limit of -1 must not mean "none at a time", which would leave every run queued for good, nor
  // "no limit". It counts as one.
  EXPECT_EQ(MUST(runner.RunOnDemand(base::Context::Background(), b.id)).status, kRunQueued);  // one at a time
}

// Holds every file write of this process to a few bytes while it lives, as a full disk does.
struct FullDisk {
  // Kept to put the limit back at the end. It applies to the whole process, so while this object
  // lives the event log and the transcripts cannot grow past it either.
  rlimit old{};
  FullDisk() {
    ::signal(SIGXFSZ, SIG_IGN);
    ::getrlimit(RLIMIT_FSIZE, &old);
    rlimit small = old;
    // Just the soft limit is lowered, because an ordinary process could not raise the hard one
    // again. With SIGXFSZ ignored, a write past byte 256 fails with EFBIG, where the signal would
    // otherwise end the test program.
    small.rlim_cur = 256;
    ::setrlimit(RLIMIT_FSIZE, &small);
  }
  ~FullDisk() { ::setrlimit(RLIMIT_FSIZE, &old); }
};

TEST(RunnerTest, ARunWhoseStartCannotBeSavedIsAdmittedAgainAtTheNextStart) {
  World w;
  Task a = w.NewTask("A"), b = w.NewTask("B");
  {
    Runner& runner = w.Make();
    Gate gate;
    w.cli->Then(gate.Then(Reply("a")));
    MUST(runner.RunOnDemand(base::Context::Background(), a.id));
    RunRecord rb = MUST(runner.RunOnDemand(base::Context::Background(), b.id));
    // A must be in its call before the limit falls, so that its start is on disk and just its end
    // meets the full disk.
    w.cli->WaitCalls(1);
    {
      FullDisk full;
      gate.open.Notify();
      // A ends unsaved; B's start and then its failure cannot be saved either, and it is let go.
      ASSERT_TRUE(base::testing::Eventually([&] { return w.runtime->runtime().AgentActivity("main").in_flight == 0; }));
    }
    // Neither B's start nor its failure reached the disk, so the file still says "queued". That is
    // the truth about B, whose CLI call never happened, and the next start may simply admit it.
    EXPECT_EQ(w.Read(rb).status, kRunQueued);
    runner.Stop();
  }
  w.runner.reset();
  w.cli->Then(Answer("b"));
  Runner& runner = w.Make();
  MUST(runner.ReconcileStartup(base::Context::Background()));
  RunRecord rb = MUST(w.store->ListRunRecords(b.id)).at(0);
  EXPECT_EQ(w.WaitStatus(rb, kRunSucceeded).final_response, "b");
  // A had finished: its outcome was kept and saved at Stop, once the disk took it.
  RunRecord ra = MUST(w.store->ListRunRecords(a.id)).at(0);
  EXPECT_EQ(ra.status, kRunSucceeded);
  EXPECT_EQ(ra.final_response, "a");
}

// A run whose CLI finished but whose final record cannot be saved keeps its outcome: the Task
// can start again at once, the record is saved with back-off once the disk takes it, and a
// restart before that closes it as it ended instead of as cut off.
TEST(RunnerTest, AFinishedRunWhoseRecordCannotBeSavedIsSavedLaterAndHoldsNothing) {
  World w;
  Task a = w.NewTask("A"), b = w.NewTask("B");
  std::string refused;  // the run whose finished record the disk refuses
  w.FailSaves([&](const RunRecord& r) {
    // Refuses the record of one run, and only once it is no longer "running". Its start is saved,
    // its end is not, and other runs are untouched. While the id is empty no run matches.
    return r.id == refused && r.status != kRunRunning ? base::Errorf("write: no space left on device") : base::Error();
  });
  {
    Runner& runner = w.Make();
    Gate first, gate;
    w.cli->Then(first.Then(Reply("a done")));
    w.cli->Then(gate.Then(Reply("a again")));
    RunRecord ra = MUST(runner.RunOnDemand(base::Context::Background(), a.id));
    {
      // The fault function reads this string on a worker's thread with fault_mu held, so the test
      // has to change it under the same mutex.
      std::lock_guard lock(w.fault_mu);
      refused = ra.id;
    }
    first.open.Notify();
    // The completed event is reported even though the record could not be written; the timer
    // waited for next is the one that will try the save again.
    ASSERT_TRUE(base::testing::Eventually([&] { return !w.Events(eventlog::kKindTaskRunCompleted).empty(); }));
    ASSERT_TRUE(base::testing::Eventually([&] { return w.clock.PendingTimers() > 0; }));
    EXPECT_EQ(w.Read(ra).status, kRunRunning);

    // The Task is not held by the unsaved run.
    RunRecord again = MUST(runner.RunOnDemand(base::Context::Background(), a.id));
    // On disk the first run still reads "running", which would normally refuse a new start. The
    // Runner knows that it has ended and lets the Task go on.
    EXPECT_NE(again.id, ra.id);
    gate.open.Notify();
    w.WaitStatus(again, kRunSucceeded);

    // Still refused after 1 s: tried again after 2 s more, when the disk takes it.
    w.clock.Advance(std::chrono::seconds(1));
    // The first retry after 1 s is refused and arms a new timer, now for 2 s. The test waits for
    // that timer before it moves the clock, so the second retry is the one that saves the record.
    ASSERT_TRUE(base::testing::Eventually([&] { return w.clock.PendingTimers() > 0; }));
    EXPECT_EQ(w.Read(ra).status, kRunRunning);
    {
      std::lock_guard lock(w.fault_mu);
      refused.clear();
    }
    w.clock.Advance(std::chrono::seconds(2));
    RunRecord saved = w.WaitStatus(ra, kRunSucceeded);
    EXPECT_EQ(saved.final_response, "a done");
    // One event for the first run and one for the second: saving the record late does not report
    // the end again.
    EXPECT_EQ(w.Events(eventlog::kKindTaskRunCompleted).size(), 2u) << "one completion event per run";
    runner.Stop();
  }
  w.runner.reset();

  // The process ends before the disk takes the record: the next start reads how it ended.
  {
    Runner& runner = w.Make();
    Gate gate;
    w.cli->Then(gate.Then(Reply("b done", "sess-b")));
    RunRecord rb = MUST(runner.RunOnDemand(base::Context::Background(), b.id));
    {
      std::lock_guard lock(w.fault_mu);
      refused = rb.id;
    }
    gate.open.Notify();
    ASSERT_TRUE(base::testing::Eventually([&] { return w.Events(eventlog::kKindTaskRunCompleted).size() == 3; }));
    // Stop cannot save the record either, as the refusal still stands, so the file goes on saying
    // "running". The outcome has to survive in some other way than the record.
    runner.Stop();
    EXPECT_EQ(w.Read(rb).status, kRunRunning);
  }
  w.runner.reset();
  {
    std::lock_guard lock(w.fault_mu);
    refused.clear();
  }
  // Taken before recovery, to show afterwards that the CLI was not called again. The run has a
  // session and could be resumed, which would do the finished work a second time.
  const size_t calls = w.cli->Requests().size();
  Runner& runner = w.Make();
  MUST(runner.ReconcileStartup(base::Context::Background()));
  RunRecord rb = MUST(w.store->ListRunRecords(b.id)).at(0);
  RunRecord closed = w.WaitStatus(rb, kRunSucceeded);
  EXPECT_EQ(closed.final_response, "b done");
  EXPECT_EQ(closed.error, "");
  EXPECT_EQ(w.cli->Requests().size(), calls) << "a finished run is not resumed";
  EXPECT_EQ(MUST(w.store->ActiveRunFor(b.id)), std::nullopt);
}

// The start of a run cannot be saved, but its failure can: the run ends "failed" with the save's
// error at once, instead of staying the Task's active run, and the Task starts again.
TEST(RunnerTest, ARunWhoseStartCannotBeSavedFailsWithTheSavesError) {
  World w;
  Task a = w.NewTask("A");
  Runner& runner = w.Make();
  std::atomic<int> refused{0};
  w.FailSaves([&](const RunRecord& r) {
    // exchange returns 0 the first time alone, so exactly one save of a running record is refused
    // and everything after it passes. That is what lets the failure itself be written.
    if (r.status != kRunRunning || refused.exchange(1) != 0) return base::Error();
    return base::Error::New("disk full");
  });
  RunRecord ra = MUST(runner.RunOnDemand(base::Context::Background(), a.id));
  RunRecord failed = w.WaitStatus(ra, kRunFailed);
  EXPECT_EQ(failed.error, "tasks: write run record: disk full");
  EXPECT_EQ(refused.load(), 1);
  // The start is saved before the CLI is called, and when that fails the call is not made. A CLI
  // at work without a record of it could not be recovered after a crash.
  EXPECT_EQ(w.cli->Requests().size(), 0u);
  w.FailSaves(nullptr);
  w.cli->Then(Answer("again"));
  RunRecord again = MUST(runner.RunOnDemand(base::Context::Background(), a.id));
  EXPECT_EQ(w.WaitStatus(again, kRunSucceeded).final_response, "again");
}

// ---- races: each loop lets two threads meet at one run; the outcome is one of the orderly
// ones, and under ThreadSanitizer nothing is shared unguarded ----

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  // Moves on by one character after a match, so overlapping matches count too. The tests use it to
  // show that a notice stands in the transcript exactly once.
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST(RunnerRaceTest, CancelAgainstCompletion) {
  World w;
  Runner& runner = w.Make();
  Task t = w.NewTask("T");
  for (int i = 0; i < 30; ++i) {
    // If the cancel comes before the CLI is called, this step stays in the queue and a later round
    // uses it. That does no harm, since all the steps are the same.
    w.cli->Then(Answer("done"));
    RunRecord r = MUST(runner.RunOnDemand(base::Context::Background(), t.id));
    base::Result<RunRecord> canceled = runner.CancelRun(t.id, r.id);
    RunRecord end;
    ASSERT_TRUE(base::testing::Eventually([&] {
      // Waits for the record, the notice and the release of the Task together, because they follow
      // one after the other. Without the last of them the next round's start could be refused.
      end = w.Read(r);
      return !IsActiveRunStatus(end.status) && !end.chat_notification.state.empty() &&
             !MUST(w.store->ActiveRunFor(t.id)).has_value();
    }));
    // Two outcomes are in order: the cancel won and the record says so, or the run had finished
    // and the cancel names its status. A cancel that reports success over a run recorded as
    // succeeded would be a mix of both.
    if (canceled.ok()) {
      EXPECT_EQ(end.status, kRunCanceled);
    } else {
      EXPECT_THAT(canceled.error(), ErrorText("tasks: task run " + r.id + " is succeeded, not cancellable"));
      EXPECT_EQ(end.status, kRunSucceeded);
    }
    ASSERT_TRUE(base::testing::Eventually([&] {
      int completed = 0;
      for (const auto& ev : w.Events(eventlog::kKindTaskRunCompleted)) completed += ev.task_run_id == r.id;
      return completed == 1;
    })) << "one task_run.completed per run";
    EXPECT_EQ(Count(w.Transcript(), "[task_run:" + r.id + "]"), 1u);
  }
}

TEST(RunnerRaceTest, StopAgainstTheWakeTimer) {
  for (int i = 0; i < 20; ++i) {
    World w;
    Runner& runner = w.Make();
    w.cli->Then(Interrupt("sess", std::chrono::seconds(1)));
    w.cli->Then(Answer("done"));
    Task t = w.NewTask("T");
    RunRecord r = MUST(runner.RunOnDemand(base::Context::Background(), t.id));
    w.WaitStatus(r, kRunQueued);
    ASSERT_TRUE(base::testing::Eventually([&] { return w.clock.PendingTimers() > 0; }));
    // Fires the wake timer at the same time as Stop runs, so the continuation may begin before,
    // during or after it.
    std::thread wake([&] { w.clock.Advance(std::chrono::seconds(1)); });
    runner.Stop();
    wake.join();
    runner.Stop();  // nothing left to wait for
    const std::string status = w.Read(r).status;
    // Cancelled when Stop found the run still queued, running when the continuation had begun and
    // was cut off, and succeeded when it was through before Stop. Any other status means that the
    // two got in each other's way.
    EXPECT_TRUE(status == kRunCanceled || status == kRunRunning || status == kRunSucceeded) << status;
  }
}

TEST(RunnerRaceTest, FlushAgainstARunsEnd) {
  World w;
  Runner& runner = w.Make();
  for (int i = 0; i < 20; ++i) {
    // Set anew in each round so that the run may end while the stream is busy. The flusher then
    // frees the stream, and both the ending run and the five flushes may try to post the same
    // notice.
    w.stream_busy = true;
    w.cli->Then(Answer("done"));
    Task t = w.NewTask("T" + std::to_string(i));
    RunRecord r = MUST(runner.RunOnDemand(base::Context::Background(), t.id));
    std::thread flusher([&] {
      w.stream_busy = false;
      for (int k = 0; k < 5; ++k) (void)runner.FlushPendingChatReplies(base::Context::Background(), "", "");
    });
    flusher.join();
    // The flusher can be done before the run has ended, so the test keeps flushing until the
    // notice is posted. However many attempts that takes, the transcript must hold it once.
    ASSERT_TRUE(base::testing::Eventually([&] {
      (void)runner.FlushPendingChatReplies(base::Context::Background(), "", "");
      return w.Read(r).chat_notification.state == "posted";
    }));
    EXPECT_EQ(Count(w.Transcript(), "[task_run:" + r.id + "]"), 1u);
  }
}

// The pinned Claude Code on the scripted Messages API server, offline: the tool use it is asked
// for is refused, and the run's record, events and activity say what happened.
TEST(RunnerRealClaudeTest, RefusesAToolUseAndRecordsTheRun) {
  namespace ct = platform::claude::testing;
  if (std::optional<std::string> why = ct::SkipReason()) GTEST_SKIP() << *why;
  auto server = MUST(ct::MessagesServer::Start());
  World w;
  const std::string tarnwick_home = w.dir.Join("tarnwick");
  ScopedEnv app_home("TARNWICK_HOME", tarnwick_home.c_str());
  fs::create_directories(w.dir.Join("user"));
  platform::claude::Options options;
  options.bin = *ct::PinnedClaude();
  // Captures the address and the folder by value, since the CLI asks for its environment later,
  // from inside a run. HOME points into the test's folder there, away from the user's own
  // settings.
  options.user_env = [url = server->BaseURL(), home = w.dir.Join("user")] { return ct::OfflineEnv(url, home); };
  auto claude = std::make_shared<platform::claude::Invoker>(options);
  w.runtime->roles()["agent"] = agents::testing::Runnable(claude, "claude-opus-4-6");
  const std::string made = w.dir.Join("made");
  // Two answers for two requests: the first asks for a command that would create the file "made",
  // the second ends the turn after the refusal has been sent back.
  server->Push(ct::Reply().ToolUse("toolu_1", "Bash", R"({"command":"touch )" + made + R"(","description":"x"})"));
  server->Push(ct::Reply().Text("Could not run it.").Usage({100, 20, 0, 0}));

  Runner& runner = w.Make();
  Draft d;
  d.name = "Touch";
  d.agent_id = "main";
  d.prompt = "Make the file";
  d.permission_modes = std::map<std::string, std::string>{{"claude", "acceptEdits"}};  // asks before commands
  Task t = MUST(w.store->Create(d));
  RunRecord r = MUST(runner.RunOnDemand(base::Context::Background(), t.id));
  RunRecord done;
  // Polls by itself instead of using WaitStatus, because a real CLI has to start up and may need
  // much longer; the limit here is two minutes. The status is checked afterwards, so a failed run
  // shows its error at once.
  ASSERT_TRUE(base::testing::Eventually(
      [&] {
        done = w.Read(r);
        return done.status != kRunRunning && !done.chat_notification.state.empty();
      },
      std::chrono::minutes(2)));
  ASSERT_EQ(done.status, kRunSucceeded) << done.error;
  EXPECT_EQ(done.final_response, "Could not run it.");
  EXPECT_FALSE(done.provider_session_id.empty());
  EXPECT_GE(done.usage.input_tokens, 100);
  EXPECT_EQ(done.usage.cost_source, "provider");
  // The refusal is more than a message: the command would have left this file behind.
  EXPECT_FALSE(fs::exists(made));

  ASSERT_EQ(server->Requests().size(), 2u);
  // The second request is what the CLI sent after the refusal. It must hold the declined tool call
  // as an error with the Runner's message, so that the model learns why nothing happened.
  std::vector<ct::ToolResult> results = server->Requests()[1].ToolResults();
  ASSERT_EQ(results.size(), 1u);
  EXPECT_TRUE(results[0].is_error);
  EXPECT_THAT(results[0].content, HasSubstr(std::string(kDeclineMessage)));
  std::vector<eventlog::Event> perms = w.Events(eventlog::kKindAgentPermission);
  ASSERT_FALSE(perms.empty());
  bool refused = false;
  for (const auto& ev : perms) {
    refused |= ev.data.text.find("\"decision\":\"denied\"") != std::string::npos &&
               ev.data.text.find("\"by\":\"task_run\"") != std::string::npos;
  }
  EXPECT_TRUE(refused);

  std::string logged;
  // Reads the log's files themselves and not the events the subscriber collected, to show that
  // start and end reached the disk.
  for (const auto& e : fs::recursive_directory_iterator(w.dir.Join("events"))) {
    if (!e.is_regular_file()) continue;
    std::ifstream in(e.path());
    logged += std::string(std::istreambuf_iterator<char>(in), {});
  }
  EXPECT_THAT(logged, HasSubstr("\"task_run.started\""));
  EXPECT_THAT(logged, HasSubstr("\"task_run.completed\""));
  EXPECT_EQ(ActivityLines(w.dir.Join("agents/main/activity/2025-01-01.jsonl")).size(), 1u);
}

TEST(RunnerCrashTest, KilledWhileRunsWorkAndWait) {
  base::testing::TempDir root;
  std::mt19937 rng(47);
  std::string fresh_id, retry_id, queued_id, waiting_id;
  {
    // Creates the Tasks and closes this World before the child starts, so two processes never work
    // on the same root at once.
    World setup(root.path());
    fresh_id = setup.NewTask("Fresh").id;
    retry_id = setup.NewTask("Retry").id;
    queued_id = setup.NewTask("Queued").id;
    waiting_id = setup.NewTask("Waiting").id;
  }
  // Killed as soon as its runs are going.
  ASSERT_THAT(base::testing::KillAtRandomMoment(
                  rng, {.max_delay = std::chrono::microseconds(0), .progress_limit = std::chrono::seconds(30)},
                  [&](base::testing::Progress& progress) {
                    auto* w = new World(root.path());  // never destroyed: the process is killed
                    // The retried run is interrupted once, so its continuation works in a provider session;
                    // every other call works until it is stopped.
                    Step step = [retry_id](const base::Context& ctx, const inv::Request& req) {
                      // Steps go out by order of calls, so this one tells the runs apart by the
                      // Task id in the prompt. The retried Task is interrupted on its first call,
                      // while it has no session; the continuation carries "sess-r", fails this
                      // test and blocks like the rest.
                      if (req.prompt.find(retry_id) != std::string::npos && req.session_id.empty()) {
                        return Interrupt("sess-r", {})(ctx, req);
                      }
                      return UntilCancelled(ctx);
                    };
                    for (int i = 0; i < 3; ++i) w->cli->Then(step);
                    Runner& runner =
                        w->Make({.max_concurrent = 2, .continuation_backoff = [](int) { return base::Duration(); }});
                    MUST(runner.RunOnDemand(base::Context::Background(), retry_id));
                    // The waits put the runs in place one after another. After two calls the
                    // continuation holds one slot, after three the fresh run holds the other, and
                    // the next run has to stay queued.
                    w->cli->WaitCalls(2);  // interrupted, then continued
                    MUST(runner.RunOnDemand(base::Context::Background(), fresh_id));
                    w->cli->WaitCalls(3);
                    MUST(runner.RunOnDemand(base::Context::Background(), queued_id));
                    // A second Runner of the Profile, whose readiness signal never comes.
                    auto* never =
                        new std::pair<base::Context, base::CancelFunc>(base::WithCancel(base::Context::Background()));
                    RunnerOptions o;
                    o.store = w->store.get();
                    o.provider = w->provider.get();
                    o.clock = &w->clock;
                    o.readiness_check = never->first.done();
                    auto* waiting_runner = new Runner(std::move(o));
                    waiting_runner->Start();
                    MUST(waiting_runner->RunOnDemand(base::Context::Background(), waiting_id));
                    // Reported once all four states are on disk: continued in a session, running
                    // without a session, queued for a slot, and waiting for the signal. The kill
                    // must not come sooner, or the checks below would have nothing to check.
                    progress.Report();
                    for (;;) ::pause();
                  }),
              IsOk());

  World w(root.path());
  // Three answers for the three runs that can go on. The fresh run is closed without a call and
  // uses none.
  for (int i = 0; i < 3; ++i) w.cli->Then(Answer("done"));
  Runner& runner = w.Make({.max_concurrent = 2});
  MUST(runner.ReconcileStartup(base::Context::Background()));
  auto run_of = [&](const std::string& task_id) { return MUST(w.store->ListRunRecords(task_id)).at(0); };
  RunRecord fresh = run_of(fresh_id);
  EXPECT_EQ(fresh.status, kRunFailed);
  // Its call never returned and named no session, so the record holds nothing to resume with.
  EXPECT_EQ(fresh.error, "task run interrupted by app restart and cannot resume: missing provider session metadata");
  EXPECT_THAT(w.Transcript(), HasSubstr("[task_run:" + fresh.id + "] [status:failed]"));
  for (const std::string& id : {retry_id, queued_id, waiting_id}) w.WaitStatus(run_of(id), kRunSucceeded);
  RunRecord retried = run_of(retry_id);
  EXPECT_EQ(retried.continuation.kind, "restart-resume");
  // One attempt from the interruption before the kill, one from the restart.
  EXPECT_EQ(retried.continuation.attempts, 2);
  bool resumed = false;
  for (const inv::Request& req : w.cli->Requests()) {
    // The recovered runs call in any order, so the resumed one is found by its session instead of
    // its place in the list.
    if (req.session_id != "sess-r") continue;
    resumed = true;
    EXPECT_EQ(req.system_prompt, "");
  }
  EXPECT_TRUE(resumed);
}

// The CLI names its session in its first line and the application is killed while the run
// works: at the next start the run resumes in that session instead of failing for want of it.
TEST(RunnerCrashTest, ARunKilledAfterItsCLINamedItsSessionResumesInIt) {
  base::testing::TempDir root;
  std::mt19937 rng(93);
  std::string task_id;
  {
    World setup(root.path());
    task_id = setup.NewTask("Long").id;
  }
  ASSERT_THAT(base::testing::KillAtRandomMoment(
                  rng, {.max_delay = std::chrono::microseconds(0), .progress_limit = std::chrono::seconds(30)},
                  [&](base::testing::Progress& progress) {
                    auto* w = new World(root.path());  // never destroyed: the process is killed
                    w->cli->Then([&progress](const base::Context& ctx, const inv::Request&) {
                      // Stream returns after the Runner's handler has dealt with the chunk, and
                      // only then is progress reported and the process killed. The test passes
                      // only if the session is on disk by that time, and not first at the end of
                      // the call.
                      Stream({.kind = std::string(inv::kChunkSession), .text = "sess-long"});
                      progress.Report();
                      return UntilCancelled(ctx);
                    });
                    Runner& runner = w->Make({});
                    MUST(runner.RunOnDemand(base::Context::Background(), task_id));
                    for (;;) ::pause();
                  }),
              IsOk());

  World w(root.path());
  w.cli->Then(Answer("finished"));
  Runner& runner = w.Make({});
  MUST(runner.ReconcileStartup(base::Context::Background()));
  RunRecord run = MUST(w.store->ListRunRecords(task_id)).at(0);
  w.WaitStatus(run, kRunSucceeded);
  run = MUST(w.store->ListRunRecords(task_id)).at(0);
  EXPECT_EQ(run.continuation.kind, "restart-resume");
  EXPECT_EQ(run.final_response, "finished");
  ASSERT_EQ(w.cli->Requests().size(), 1u);
  // One call in all, made in the session the killed process had been told about: the run went on
  // and was not started afresh.
  EXPECT_EQ(w.cli->Requests()[0].session_id, "sess-long");
  EXPECT_EQ(w.cli->Requests()[0].system_prompt, "");
}

// Hands a call's chunks on and writes `marker` once the CLI streams its first text: a real CLI
// has named its session by then, so a kill after it falls where users' interrupted runs fell.
class MarkingCli final : public inv::Streamer {
 public:
  MarkingCli(std::shared_ptr<inv::Invoker> cli, std::string marker)
      : cli_(std::move(cli)), marker_(std::move(marker)) {}
  inv::Outcome InvokeStream(const base::Context& ctx, const inv::Request& req,
                            const inv::StreamHandler& on_chunk) override {
    std::atomic<bool> marked{false};
    // The wrapped CLI must be able to stream, as both real adapters here are; the result of Offers
    // is used without a null check. The lambda refers to locals of this call, which stay alive
    // because the inner call ends before they do.
    return inv::Offers<inv::Streamer>(cli_.get())->InvokeStream(ctx, req, [&](const inv::StreamChunk& c) {
      // The chunk is passed on before the marker is written. When the marker appears, the Runner
      // has seen everything up to the first text, including the session named before it. The other
      // order would let the kill fall too early.
      if (on_chunk) on_chunk(c);
      if (c.kind == inv::kChunkText && !marked.exchange(true)) std::ofstream(marker_) << "streaming\n";
    });
  }
  inv::Outcome Invoke(const base::Context& ctx, const inv::Request& req) override {
    // An empty handler turns a plain call into a streaming one, so the marker is written on this
    // path as well.
    return InvokeStream(ctx, req, nullptr);
  }
  std::string Name() const override { return cli_->Name(); }
  bool SupportsAgentRole() const override { return true; }

 private:
  std::shared_ptr<inv::Invoker> cli_;
  std::string marker_;
};

// The real adapter of `cli` ("codex" or "pi") on the fake executable `bin`.
agents::TargetResolution FakeCliTarget(std::string_view cli, const std::string& bin) {
  // The child that gets killed and the World that recovers both build their target here, so the
  // selection saved in the run equals the one found after the restart. Were they different,
  // recovery would refuse to resume the run. Any name but "codex" gives the Pi adapter.
  agents::TargetResolution r;
  if (cli == "codex") {
    codex::Options o;
    o.bin = bin;
    // A pool of its own with a bare PATH as environment, so nothing from the user's Codex setup
    // reaches the fake server.
    o.pool = codex::NewServerPool({.env = [](bool) {
      return base::Result<std::vector<std::string>>(std::vector<std::string>{"PATH=/usr/bin:/bin"});
    }});
    r.target.invoker = std::make_shared<codex::Invoker>(std::move(o));
    r.target.selection = {"codex", "openai", "gpt-test"};
  } else {
    r.target.invoker = pi::New(nullptr)->WithExecutable(bin);
    r.target.selection = {"pi", "openrouter", "fake/model"};
  }
  return r;
}

// The program the crash tests below kill: this test executable again, running only this test
// with the Profile root, the Task and the CLI in its environment. Run without them, it does
// nothing. (A forked child could not start the CLI: the process library's threads of a test
// that started children before are not in a fork.)
TEST(RunnerCrashChild, RunsATaskUntilKilled) {
  const char* root = std::getenv("TW_RUNNER_CRASH_ROOT");
  if (root == nullptr) GTEST_SKIP() << "only as a crash test's child";
  auto* w = new World(root);  // never destroyed: the process is killed
  agents::TargetResolution t = FakeCliTarget(std::getenv("TW_RUNNER_CRASH_CLI"), std::getenv("TW_RUNNER_CRASH_BIN"));
  // Wrapped so that the parent learns when the CLI streams: it polls for this same file under the
  // root.
  t.target.invoker = std::make_shared<MarkingCli>(t.target.invoker, std::string(root) + "/streaming");
  w->runtime->roles()["agent"] = t;
  Runner& runner = w->Make({});
  MUST(runner.RunOnDemand(base::Context::Background(), std::getenv("TW_RUNNER_CRASH_TASK")));
  for (;;) ::pause();
}

// Runs the Task in that child on `cli` and kills it with SIGKILL once the CLI streams.
void KillWhileTheCLIStreams(const std::string& root, const std::string& task_id, const std::string& cli,
                            const std::string& bin) {
  fs::create_directories(root + "/tmp");
  base::process::Command cmd;
  cmd.path = fs::read_symlink("/proc/self/exe");
  cmd.args = {"--gtest_filter=RunnerCrashChild.RunsATaskUntilKilled"};
  // The environment is written out in full, so the child sees nothing else of the parent's. TMPDIR
  // lies under the root, which keeps what a killed child leaves behind inside the test's folder.
  cmd.env = {"PATH=/usr/bin:/bin",         "TW_RUNNER_CRASH_ROOT=" + root, "TW_RUNNER_CRASH_TASK=" + task_id,
             "TW_RUNNER_CRASH_CLI=" + cli, "TW_RUNNER_CRASH_BIN=" + bin,   "TMPDIR=" + root + "/tmp"};
  // Passed on when it is set, so that the child and the recovering parent use the same application
  // folder.
  if (const char* home = std::getenv("TARNWICK_HOME")) cmd.env.push_back(std::string("TARNWICK_HOME=") + home);
  cmd.stdout_mode = base::process::Stdio::Null();
  cmd.stderr_mode = base::process::Stdio::Capture(1 << 16);
  auto child = base::process::Start(std::move(cmd));
  ASSERT_TRUE(child.ok()) << child.error().Message();
  // The result is kept and checked at the end. Whether the CLI streamed or not, the child must
  // first be killed and waited for, since it never exits by itself; after that its captured stderr
  // can explain a failure.
  const bool streaming = base::testing::Eventually([&] { return fs::exists(root + "/streaming"); });
  ASSERT_EQ(::kill((*child)->pid(), SIGKILL), 0);
  (void)(*child)->Wait();
  ASSERT_TRUE(streaming) << (*child)->CapturedStderr().data;
}

// Starts the Runner again on `cli` and recovers; returns the Task's interrupted run.
RunRecord RestartOn(World& w, std::string_view cli, const std::string& bin, const std::string& task_id) {
  // The role is set before the Runner exists, because recovery compares the interrupted run's
  // target with the one configured now.
  w.runtime->roles()["agent"] = FakeCliTarget(cli, bin);
  Runner& runner = w.Make({});
  MUST(runner.ReconcileStartup(base::Context::Background()));
  // The Task has one run, so the first entry is the interrupted one, as it stands right after
  // recovery. It may still be working, and callers wait for its end themselves.
  return MUST(w.store->ListRunRecords(task_id)).at(0);
}

// Codex names its thread when it takes the turn; the application is killed while the turn
// streams, and the run resumes in that thread at the next start.
TEST(RunnerCrashTest, ACodexRunKilledWhileItStreamsResumesInItsThread) {
  base::testing::TempDir root;
  codex::testing::FakeAppServer fake;
  std::string task_id;
  {
    World setup(root.path());
    task_id = setup.NewTask("Long").id;
  }
  const std::string own = R"("threadId":"th-long","turnId":"tu-1")";
  // Plays the server's side on another thread, because the call below blocks this one until the
  // child is dead. The order is fixed: handshake, thread, turn, then a first piece of text, which
  // makes the child's CLI wrapper write its marker.
  auto first = std::async(std::launch::async, [&] {
    std::shared_ptr<codex::testing::FakeSession> s = fake.WaitSession();
    ASSERT_TRUE(s);
    s->Handshake();
    s->Reply(s->Expect("thread/start"), R"({"thread":{"id":"th-long"}})");
    s->Reply(s->Expect("turn/start"), R"({"turn":{"id":"tu-1"}})");
    s->Notify("item/agentMessage/delta", "{" + own + R"(,"itemId":"m","delta":"working")" + "}");
  });
  KillWhileTheCLIStreams(root.path(), task_id, "codex", fake.binary());
  // Ends the first conversation before the second one begins on the same fake server.
  first.get();

  World w(root.path());
  RunRecord run = RestartOn(w, "codex", fake.binary(), task_id);
  // Checked before waiting for a session: a run that recovery refused would never open one, and
  // this way the record's error is shown.
  ASSERT_NE(run.status, kRunFailed) << run.error;
  std::shared_ptr<codex::testing::FakeSession> s = fake.WaitSession();
  ASSERT_TRUE(s);
  s->Handshake();
  // "thread/resume" must come where the first run sent "thread/start", with the thread id named
  // before the kill. Member returns raw JSON, so the expected value has its quotes.
  base::json::Value resume = s->Expect("thread/resume");
  EXPECT_EQ(codex::testing::Member(*resume.Find("params"), "threadId"), R"("th-long")");
  s->Reply(resume, R"({"thread":{"id":"th-long"}})");
  s->Reply(s->Expect("turn/start"), R"({"turn":{"id":"tu-2"}})");
  // The resumed run begins a new turn in the old thread, so the thread id stays and the turn id
  // changes from tu-1 to tu-2.
  const std::string again = R"("threadId":"th-long","turnId":"tu-2")";
  s->Notify("item/agentMessage/delta", "{" + again + R"(,"itemId":"m2","delta":"finished")" + "}");
  s->Notify("turn/completed", R"({"threadId":"th-long","turn":{"id":"tu-2","status":"completed"}})");
  run = w.WaitStatus(run, kRunSucceeded);
  EXPECT_EQ(run.continuation.kind, "restart-resume");
  EXPECT_EQ(run.final_response, "finished");
}

// Pi holds the prompt in the session the turn was given; the application is killed while the
// turn streams, and the run resumes that session at the next start.
TEST(RunnerCrashTest, APiRunKilledWhileItStreamsResumesItsSession) {
  if (pi::testing::NodeBinary().empty()) GTEST_SKIP() << base::testing::MissingTool("node is not installed");
  base::testing::TempDir root, fakes;
  pi::testing::ScopedHome home;
  std::string task_id;
  {
    World setup(root.path());
    task_id = setup.NewTask("Long").id;
  }
  // Pi takes the prompt, streams, then waits for more input, as a turn does while the model works.
  pi::testing::FakePi fake(fakes, pi::testing::TurnScenario(R"([
    {"id":"turn","type":"response","command":"prompt","success":true},
    {"type":"agent_start"},
    {"type":"message_start","message":{"role":"user","content":[{"type":"text","text":"go"}]}},
    {"type":"message_end","message":{"role":"user","content":[{"type":"text","text":"go"}]}},
    {"type":"message_start","message":{"role":"assistant","content":[]}},
    {"type":"message_update","assistantMessageEvent":{"type":"text_delta","delta":"working"}}])"));
  KillWhileTheCLIStreams(root.path(), task_id, "pi", fake.path());

  // Swapped while no process is running: the first scenario stays open after its text, the second
  // carries the turn to its end.
  fake.SetScenario(pi::testing::TurnScenario(pi::testing::kReplySteps));
  World w(root.path());
  RunRecord run = RestartOn(w, "pi", fake.path(), task_id);
  ASSERT_NE(run.status, kRunFailed) << run.error;
  run = w.WaitStatus(run, kRunSucceeded);
  EXPECT_EQ(run.continuation.kind, "restart-resume");
  EXPECT_EQ(run.final_response, "ok");
  std::vector<base::json::Value> calls = fake.Invocations();
  // One launch by the killed child and one after the restart, both recorded by the fake.
  ASSERT_EQ(calls.size(), 2u);
  auto flag = [](const base::json::Value& call, std::string_view name) {
    const auto& argv = call.Find("argv")->as_array();
    // Looks at the arguments in pairs and stops one short of the end, so a flag that comes last
    // without a value cannot read past the list. A missing flag gives an empty string.
    for (size_t i = 0; i + 1 < argv.size(); ++i) {
      if (argv[i].as_string() == name) return argv[i + 1].as_string();
    }
    return std::string();
  };
  const std::string session = flag(calls[0], "--session-id");
  ASSERT_FALSE(session.empty());
  // The first launch chooses the session's id itself with --session-id; the second opens that same
  // session with --session. Since the id was known before the CLI said anything, the kill could
  // not lose it.
  EXPECT_EQ(flag(calls[1], "--session"), session);
}

// Killed at random moments while runs start, finish, fail and continue: every record still
// reads, and after recovery no run stays active and every Task starts again.
TEST(RunnerCrashTest, KilledAtRandomMoments) {
  // A SIGKILL leaves the page cache whole, so what the kills prove does not depend on the
  // syncs reaching a disk; in memory they cost no wait on the device.
  base::testing::TempDir root{base::testing::InMemory{}};
  std::vector<std::string> tasks;
  {
    World setup(root.path());
    for (int i = 0; i < 3; ++i) tasks.push_back(setup.NewTask("T" + std::to_string(i)).id);
  }
  std::mt19937 rng(48);
  // A fixed number of kills, each at a moment drawn from the seeded generator, so a busy machine
  // makes the test slower but never checks less.
  constexpr int kKills = 30;
  for (int round = 0; round < kKills; ++round) {
    // Drawn in the parent before the child starts, so every round gets its own sequence of
    // outcomes and the sequences are the same on each run of the test.
    const unsigned seed = rng();
    ASSERT_THAT(base::testing::KillAtRandomMoment(
                    rng, {.max_delay = std::chrono::microseconds(20000), .progress_limit = std::chrono::seconds(30)},
                    [&](base::testing::Progress& progress) {
                      auto* w = new World(root.path());
                      std::mt19937 child_rng(seed);
                      Runner& runner =
                          w->Make({.max_concurrent = 2, .continuation_backoff = [](int) { return base::Duration(); }});
                      (void)runner.ReconcileStartup(base::Context::Background());
                      for (int n = 0;; ++n) {
                        // Mixes the three ways a call can end: an answer, an interruption that
                        // leads to a continuation without delay, and a failure. The kill can
                        // therefore fall on saves of every kind.
                        switch (child_rng() % 3) {
                          case 0:
                            w->cli->Then(Answer("done " + std::to_string(n), "sess"));
                            break;
                          case 1:
                            w->cli->Then(Interrupt("sess", {}));
                            break;
                          default:
                            w->cli->Then([](const base::Context&, const inv::Request&) {
                              inv::Outcome out = Reply("");
                              out.error = base::Error::New("claude: exit status 1");
                              return out;
                            });
                        }
                        (void)runner.RunOnDemand(base::Context::Background(), tasks[n % tasks.size()]);
                        // The kill can come from the fourth start on, after a delay of up to 20
                        // ms. Starts may be refused while a Task still has a run, which is fine
                        // here; their step then waits for a later call.
                        if (n == 3) progress.Report();
                        ::usleep(200);
                      }
                    }),
                IsOk());

    World w(root.path());
    for (const std::string& id : tasks) {
      for (const auto& e : fs::directory_iterator(w.dir.Join("tasks/" + id + "/runs"))) {
        // Other files in the folder are passed over, such as one a kill left half written. Under
        // its final name a record must be whole each time.
        if (e.path().extension() != ".json") continue;
        ASSERT_TRUE(ReadRunFile(e.path()).ok()) << e.path();
      }
    }
    // More answers than there are runs to recover. A call that found the queue empty would block
    // and look like a run that recovery had left active.
    for (int i = 0; i < 20; ++i) w.cli->Then(Answer("recovered", "sess"));
    Runner& runner = w.Make({.max_concurrent = 2});
    ASSERT_TRUE(runner.ReconcileStartup(base::Context::Background()).ok());
    for (const std::string& id : tasks) {
      // An active record that nobody owns any more would refuse every later start of its Task.
      // Starting each Task again below checks the same thing from the user's side.
      ASSERT_TRUE(base::testing::Eventually([&] { return !MUST(w.store->ActiveRunFor(id)).has_value(); }))
          << "task " << id << " kept an active run after recovery";
    }
    for (const std::string& id : tasks) ASSERT_TRUE(runner.RunOnDemand(base::Context::Background(), id).ok());
  }
}

// A CLI that announces a Bash tool call and runs it: a `sleep 300` in the CLI's group.
constexpr std::string_view kToolCallingCLI = R"sh(
echo $$ > "$d/cli.pid"
printf '%s\n' '{"type":"system","subtype":"init","session_id":"s-1","model":"claude-opus-4-6"}'
printf '%s\n' '{"type":"assistant","message":{"role":"assistant","content":[{"type":"tool_use","id":"t1","name":"Bash","input":{"command":"sleep 300"}}]},"session_id":"s-1"}'
sleep 300 &
echo $! > "$d/tool.pid.new"
mv "$d/tool.pid.new" "$d/tool.pid"
wait
)sh";

// The program the orphan test kills: this test executable again, running only this test with
// the Profile root in its environment. Run without it, it does nothing.
TEST(RunnerOrphanTest, ChildRunsATaskWhoseCLIIsInAToolCall) {
  const char* root = std::getenv("TW_RUNNER_ORPHAN_ROOT");
  if (root == nullptr) GTEST_SKIP() << "only as the orphan test's child";
  auto* w = new World(root);  // never destroyed: the process is killed
  platform::claude::Options options;
  // The path is agreed with the test below, which writes the script there before it starts this
  // child.
  options.bin = std::string(root) + "/claude";
  options.user_env = [] { return std::vector<std::string>{"PATH=/usr/bin:/bin", "LANG=C"}; };
  auto cli = std::make_shared<platform::claude::Invoker>(options);
  w->runtime->roles()["agent"] = agents::testing::Runnable(cli, "claude-opus-4-6");
  Runner& runner = w->Make();
  // The parent made exactly one Task under this root, so the first in the list is the one to run
  // and its id need not be passed on.
  MUST(runner.RunOnDemand(base::Context::Background(), MUST(w->store->List()).at(0).task.id));
  for (;;) ::pause();
}

TEST(RunnerOrphanTest, AKilledProgramLeavesNoCLIOfItsRuns) {
  base::testing::TempDir root;
  {
    World setup(root.path());
    setup.NewTask("Tool call");
  }
  fs::create_directories(root.Join("rec"));
  const std::string cli = root.Join("claude");
  // The first lines set $d, the folder into which the shared script writes its two pid files.
  std::ofstream(cli) << "#!/bin/sh\nd='" << root.Join("rec") << "'\n" << kToolCallingCLI;
  fs::permissions(cli, fs::perms::owner_all);

  base::process::Command cmd;
  cmd.path = fs::read_symlink("/proc/self/exe");
  cmd.args = {"--gtest_filter=RunnerOrphanTest.ChildRunsATaskWhoseCLIIsInAToolCall"};
  cmd.env = {"PATH=/usr/bin:/bin", "TW_RUNNER_ORPHAN_ROOT=" + root.path(), "TMPDIR=" + root.path()};
  cmd.stdout_mode = base::process::Stdio::Null();
  cmd.stderr_mode = base::process::Stdio::Capture(1 << 16);
  auto child = base::process::Start(std::move(cmd));
  ASSERT_TRUE(child.ok()) << child.error().Message();

  const std::string tool_pid_file = root.Join("rec/tool.pid");
  // The script writes the tool's pid under another name and then renames it, so when this file
  // exists its content is complete. cli.pid was written before it and is ready as well.
  ASSERT_TRUE(base::testing::Eventually([&] { return fs::exists(tool_pid_file); })) << (*child)->CapturedStderr().data;
  const pid_t group = ReadPid(root.Join("rec/cli.pid"));
  const pid_t tool = ReadPid(tool_pid_file);
  // The number is used for a kill of a whole group further down. A value of 0 would mean the
  // test's own group, and 1 would turn into kill(-1), which signals every process the user may
  // signal.
  ASSERT_GT(group, 1);
  std::vector<pid_t> before = LiveMembers(group);
  // Makes the later check mean something: if the sleeping tool were outside the group, an empty
  // group would not show that it had ended.
  ASSERT_NE(std::find(before.begin(), before.end(), tool), before.end()) << "the tool call runs in the CLI's group";

  // SIGKILL gives the program no chance to clean up, so whatever ends the CLI and its tool has to
  // work without any more code running in the program.
  ASSERT_EQ(::kill((*child)->pid(), SIGKILL), 0);
  const auto killed_at = std::chrono::steady_clock::now();
  (void)(*child)->Wait();
  std::vector<pid_t> left = LiveMembers(group);
  // Up to 2 s from the kill are allowed for the group to go, since its end does not come in the
  // same instant as the program's.
  while (!left.empty() && std::chrono::steady_clock::now() - killed_at < std::chrono::seconds(2)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    left = LiveMembers(group);
  }
  EXPECT_TRUE(left.empty()) << ::testing::PrintToString(left) << " still in group " << group;
  // If the check failed, the leftovers are ended here, so that a sleep of 300 s does not outlive
  // the test.
  if (!left.empty()) ::kill(-group, SIGKILL);
}

}  // namespace
}  // namespace domain::tasks
