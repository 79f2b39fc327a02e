// The entity pipeline of a Turn that wrote Signals, over a real memory Store, event log and
// entity Extractor; the Agent's reply and the extractor's helper call run on scripted invokers.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include "base/format.h"
#include "base/testing/matchers.h"
#include "base/testing/temp_dir.h"
#include "domain/agents/public/registry.h"
#include "domain/agents/public/testing/test_support.h"
#include "domain/conversation/owner.h"
#include "domain/conversation/sessions/sessions.h"
#include "domain/eventlog/public/log.h"
#include "domain/memory/public/entities/extractor.h"
#include "domain/memory/public/store.h"
#include "platform/invokers/errors.h"

namespace domain::conversation {
namespace {

namespace invokers = platform::invokers;
using base::testing::IsOk;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Polls `done` for up to 20 s.
bool Eventually(const std::function<bool()>& done) {
  // 10000 rounds of at least 2 ms each make up the 20 s.
  for (int i = 0; i < 10000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // One last look, as the condition may have come true during the final sleep.
  return done();
}

// A gate a scripted call waits at until the test opens it or the call's context ends.
class Gate {
 public:
  // True when opened, false when the context ended first.
  bool Wait(const base::Context& ctx) {
    std::unique_lock lock(mu_);
    // Set once and not reset, so Waiting() tells that a call has reached the gate, not that one is
    // still there.
    waiting_ = true;
    cv_.notify_all();
    while (!open_) {
      // Checked only while the gate is shut: a call that finds it open passes even if its context
      // has ended.
      if (ctx.Err()) return false;
      // The end of a context does not notify `cv_`, so the wait is cut into slices of 2 ms to
      // notice it.
      cv_.wait_for(lock, std::chrono::milliseconds(2));
    }
    return true;
  }
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  bool Waiting() {
    std::lock_guard lock(mu_);
    return waiting_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool waiting_ = false;
  bool open_ = false;
};

// The tool host as the Turn sees it: each Turn's Signal recorder, found by its tool URL.
class FakeTools final : public ToolMCPRegistrar {
 public:
  base::Result<ToolMCPAccess> RegisterTurn(ToolTurnRequest request) override {
    std::lock_guard lock(mu_);
    std::string url = "http://tools/" + request.turn_id;
    // The recorder stays in the map after the Turn, because the release closure does nothing. The
    // Turn's ID in the URL keeps the entries apart.
    recorders_[url] = request.record_signal;
    return ToolMCPAccess{.url = url, .release = [] {}};
  }
  std::function<void(const std::string&, const std::string&)> RecorderFor(const std::string& url) {
    std::lock_guard lock(mu_);
    // Returns a copy, so the recorder runs outside the lock. An unknown URL gives an empty
    // function, which must not be called; a script without Signals does not call it.
    return recorders_[url];
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::function<void(const std::string&, const std::string&)>> recorders_;
};

// What the Agent's reply does for a message that contains `key`: write Signals through the
// Turn's tools, maybe wait at a gate, then answer or fail.
struct ReplyScript {
  std::vector<memory::entities::SignalItem> signals;
  Gate* gate = nullptr;
  base::Error error;
  std::function<void(const base::Context&)> on_call;
};

class ReplyInvoker final : public invokers::Invoker {
 public:
  explicit ReplyInvoker(FakeTools& tools) : tools_(tools) {}
  invokers::Outcome Invoke(const base::Context& ctx, const invokers::Request& req) override {
    // A message that matches no key keeps this empty script: it writes no Signals and is answered
    // with "Done.".
    ReplyScript s;
    {
      std::lock_guard lock(mu_);
      // With several matching keys the last one in map order wins, so a test's keys must not occur
      // in the prompts of its other messages. The script is copied out under the lock, which lets
      // one reply wait at its gate while others run.
      for (auto& [key, script] : scripts_)
        if (req.prompt.find(key) != std::string::npos) s = script;
    }
    if (s.on_call) s.on_call(ctx);
    auto record = tools_.RecorderFor(req.mcp_url);
    // Signals are written before the gate and before any scripted error, so a canceled or failed
    // reply has already left its Signals with the Turn.
    for (const auto& sig : s.signals) record(sig.id, sig.body);
    invokers::Outcome out;
    if (s.gate && !s.gate->Wait(ctx)) {
      out.error = ctx.Err();
      return out;
    }
    out.error = s.error;
    if (!s.error) out.response.text = "Done.";
    return out;
  }
  // The pipeline compares this name with the helper's to decide whether a sign-in failure was
  // already reported.
  std::string Name() const override { return "claude"; }
  bool SupportsAgentRole() const override { return true; }
  void On(std::string key, ReplyScript s) {
    std::lock_guard lock(mu_);
    scripts_[std::move(key)] = std::move(s);
  }

 private:
  FakeTools& tools_;
  std::mutex mu_;
  std::map<std::string, ReplyScript> scripts_;
};

// The entity role's helper CLI: one scripted answer for every call.
class HelperInvoker final : public invokers::Invoker {
 public:
  explicit HelperInvoker(std::string name = "claude") : name_(std::move(name)) {}
  invokers::Outcome Invoke(const base::Context& ctx, const invokers::Request& req) override {
    {
      std::lock_guard lock(mu_);
      // Recorded before the context is looked at, so a call that arrives already canceled still
      // counts as a call.
      prompts_.push_back(req.prompt);
      canceled_at_call_ = static_cast<bool>(ctx.Err());
    }
    invokers::Outcome out;
    if (ctx.Err()) {
      out.error = ctx.Err();
      return out;
    }
    if (gate && !gate->Wait(ctx)) {
      out.error = ctx.Err();
      return out;
    }
    out.error = error;
    out.response.text = reply;
    return out;
  }
  std::string Name() const override { return name_; }
  bool SupportsAgentRole() const override { return false; }
  std::vector<std::string> Prompts() {
    std::lock_guard lock(mu_);
    return prompts_;
  }
  bool CanceledAtCall() {
    std::lock_guard lock(mu_);
    return canceled_at_call_;
  }

  // An empty object: the helper answers, but names no Signal.
  std::string reply = "{}";
  base::Error error;
  Gate* gate = nullptr;

 private:
  std::string name_;
  std::mutex mu_;
  std::vector<std::string> prompts_;
  bool canceled_at_call_ = false;
};

class FixedPrompts final : public memory::entities::Prompts {
 public:
  base::Result<std::string> HelperSystem() override { return std::string("helper"); }
  base::Result<std::string> EntityUser(const std::vector<memory::entities::SignalItem>& signals) override {
    std::string out;
    // Each Signal's ID goes into the prompt beside its body, for example "[id:s1] Met Ada".
    for (const auto& s : signals) out += "[id:" + s.id + "] " + s.body + "\n";
    return out;
  }
};

// The Agent runtime: counts the work admissions it gave out and not yet got back.
class CountingRuntime final : public AgentRuntime {
 public:
  base::Result<base::OnceClosure> AcquireRead(std::string_view) override {
    admitted_.fetch_add(1);
    // The closure points back into this runtime, which therefore has to outlive the Owner and its
    // pipelines.
    return base::OnceClosure([this] { admitted_.fetch_sub(1); });
  }
  base::OnceClosure AcquireSend(std::string_view, std::string_view stream) override {
    std::string key(stream);
    std::unique_lock lock(mu_);
    // One send at a time per stream: a second send on the same stream blocks here until the first
    // one's closure has run. The agent is not part of the key, as the tests use one agent.
    cv_.wait(lock, [&] { return !sending_.count(key); });
    sending_.insert(key);
    return base::OnceClosure([this, key] {
      // The closure takes the lock itself, so it must not run while `mu_` is held.
      std::lock_guard lock(mu_);
      sending_.erase(key);
      cv_.notify_all();
    });
  }
  int64_t ContextWindow(std::string_view) override { return 0; }
  base::Result<Components> ConversationComponents(std::string_view) override {
    // Built from the fields at each call, so a changed extractor reaches the next Turn, while a
    // running pipeline keeps the components it was given.
    Components c;
    c.store = store;
    c.target.selection = {"claude", "anthropic", "claude-test"};
    c.target.invoker = invoker;
    c.entities = entities;
    return c;
  }
  base::Result<std::optional<NotReady>> Readiness(std::string_view) override { return std::optional<NotReady>(); }
  int Admitted() const { return admitted_.load(); }

  // These fields have no lock; tests change them only when no Turn is running.
  memory::Store* store = nullptr;
  std::shared_ptr<invokers::Invoker> invoker;
  const memory::entities::Extractor* entities = nullptr;

 private:
  std::atomic<int> admitted_{0};
  std::mutex mu_;
  std::condition_variable cv_;
  std::set<std::string> sending_;
};

class EntitiesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_.Put("main", "SOUL.md", "# Main\n\nHelpful.\n");
    dir_.Put("main", "AGENTS.md", "# Rules\n\nBe brief.\n");
    dir_.Put("main", "agent.json", R"({"name":"Main"})");
    store_ = MUST(memory::Store::OpenAt(dir_.root(), "main"));
    sessions_ = MUST(sessions::Manager::Open(dir_.path() + "/state/sessions.json"));
    log_ = MUST(eventlog::Log::Open(dir_.path() + "/logs/events"));
    // Collects the log's events in order under `mu_`; Records() and Kinds() read from this list.
    unsubscribe_log_ = log_->Subscribe([this](const eventlog::Event& e) {
      std::lock_guard lock(mu_);
      records_.push_back(e);
    });
    registry_ = MUST(agents::NewProfileRegistry(dir_.path(), true));
    // Needs the opened log, because the Extractor is given a pointer to it.
    UseHelper(std::make_shared<HelperInvoker>());
    runtime_.store = store_.get();
    runtime_.invoker = reply_;
    OwnerOptions o;
    o.profile_id = "p1";
    o.runtime = &runtime_;
    o.sessions = sessions_.get();
    o.registry = registry_;
    o.log = log_.get();
    o.tool_mcp = &tools_;
    o.drain_timeout = std::chrono::seconds(5);
    owner_ = MUST(Owner::New(std::move(o)));
    sub_ = owner_->Subscribe([this](const Event& ev) {
      // The hook runs before `mu_` is taken, so it may call Events(), which takes the same lock.
      // The event it is handed is not yet in the list at that time.
      if (on_event_) on_event_(ev);
      std::lock_guard lock(mu_);
      events_.push_back(ev);
    });
  }
  void TearDown() override {
    // The event subscription goes first, then the Owner. The log's subscription goes last, so that
    // records written while the Owner is being destroyed still find their subscriber.
    sub_.Reset();
    owner_.reset();
    unsubscribe_log_();
  }

  // The Extractor holds a plain pointer to the helper, and both old objects are replaced here, so
  // no pipeline may be running at the time of the call.
  void UseHelper(std::shared_ptr<HelperInvoker> helper) {
    helper_ = std::move(helper);
    extractor_ =
        std::make_unique<memory::entities::Extractor>(memory::entities::ExtractorConfig{.invoker = helper_.get(),
                                                                                        .provider = "anthropic",
                                                                                        .model = "helper-model",
                                                                                        .log = log_.get(),
                                                                                        .prompts = &prompts_});
    runtime_.entities = extractor_.get();
  }
  std::string AddSignal(const std::string& body) {
    memory::AppendSignalResult r = MUST(store_->AppendSignal({.body = body, .ts = 1767225600000}));
    return r.signal_id;
  }
  // Sends `body` on `stream` and returns the Turn's ID.
  std::string Send(const std::string& body, const std::string& stream = "") {
    // Shared by all tests of the process, so each send has a nonce of its own.
    static std::atomic<int> nonce{0};
    auto r = owner_->SendMessage("p1", "main", stream, body, "n" + std::to_string(++nonce));
    EXPECT_THAT(r.error(), IsOk());
    return r.ok() ? r->turn_id : "";
  }
  // Waits until every admission came back: the Turns and their pipelines have ended.
  void WaitSettled() {
    // A pipeline gives its admission back after it has written the completion record, so once the
    // count is 0 the Turn's records can be checked without polling.
    EXPECT_TRUE(Eventually([&] { return runtime_.Admitted() == 0; }));
  }

  // An empty `turn_id` selects the records of all Turns.
  std::vector<eventlog::Event> Records(std::string_view kind, const std::string& turn_id = "") {
    std::lock_guard lock(mu_);
    std::vector<eventlog::Event> out;
    for (const auto& e : records_)
      if (e.kind == kind && (turn_id.empty() || e.turn_id == turn_id)) out.push_back(e);
    return out;
  }
  // The kinds recorded for one Turn, in order.
  std::vector<std::string> Kinds(const std::string& turn_id) {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& e : records_)
      if (e.turn_id == turn_id) out.push_back(e.kind);
    return out;
  }
  // Returns copies of the events that hold a T, in the order they were emitted.
  template <class T>
  std::vector<T> Events() {
    std::lock_guard lock(mu_);
    std::vector<T> out;
    for (const auto& ev : events_)
      if (const T* e = std::get_if<T>(&ev)) out.push_back(*e);
    return out;
  }
  static base::json::Value Data(const eventlog::Event& e) { return MUST(base::json::Parse(e.data.text)); }
  // Covers the default stream only; Turns on named streams do not show up here.
  std::vector<std::string> RunningTurns() {
    std::vector<std::string> out;
    for (const auto& t : owner_->GetChatStreamState("main", "").running_turns) out.push_back(t.turn_id);
    return out;
  }

  agents::testing::ProfileDir dir_;
  std::unique_ptr<memory::Store> store_;
  std::unique_ptr<sessions::Manager> sessions_;
  std::unique_ptr<eventlog::Log> log_;
  std::function<void()> unsubscribe_log_;
  std::shared_ptr<agents::Registry> registry_;
  FakeTools tools_;
  // Takes a reference to `tools_`, which is why that member is declared before this one.
  std::shared_ptr<ReplyInvoker> reply_ = std::make_shared<ReplyInvoker>(tools_);
  FixedPrompts prompts_;
  std::shared_ptr<HelperInvoker> helper_;
  std::unique_ptr<memory::entities::Extractor> extractor_;
  CountingRuntime runtime_;
  std::function<void(const Event&)> on_event_;
  std::unique_ptr<Owner> owner_;
  base::Registration sub_;
  // Guards the two lists below, which the Owner's threads fill while the test reads them. It does
  // not guard `on_event_`.
  std::mutex mu_;
  std::vector<eventlog::Event> records_;
  std::vector<Event> events_;
};

TEST_F(EntitiesTest, NoSignalNoExtractorOrACanceledTurnStartNothing) {
  std::string id = AddSignal("Met Ada in Oslo");
  // No Signal written.
  reply_->On("quiet", {});
  // Each of the three Turns has a stream of its own, so none has to wait for another's send to
  // end.
  std::string quiet = Send("quiet", "a");
  // Canceled while its reply ran, after it wrote a Signal.
  Gate hold;
  reply_->On("stopped", {.signals = {{id, "Met Ada in Oslo"}}, .gate = &hold});
  std::string stopped = Send("stopped", "b");
  // The reply writes its Signal before it waits at the gate, so the cancel hits a Turn that
  // already has one.
  ASSERT_TRUE(Eventually([&] { return hold.Waiting(); }));
  ASSERT_THAT(owner_->CancelTurn(stopped), IsOk());
  WaitSettled();
  // A Signal written, but the Agent has no extractor.
  runtime_.entities = nullptr;
  reply_->On("no extractor", {.signals = {{id, "Met Ada in Oslo"}}});
  std::string bare = Send("no extractor", "c");
  WaitSettled();

  // No Turn is given, so this covers all three at once.
  EXPECT_THAT(Records(eventlog::kKindEntitiesRequested), IsEmpty());
  EXPECT_THAT(Records(eventlog::kKindEntitiesResult), IsEmpty());
  EXPECT_THAT(helper_->Prompts(), IsEmpty());
  // Without a pipeline the completion record is still written, and exactly once.
  EXPECT_EQ(Records(eventlog::kKindTurnCompleted, quiet).size(), 1u);
  EXPECT_EQ(Records(eventlog::kKindTurnCompleted, bare).size(), 1u);
  EXPECT_EQ(Events<TurnCanceledEvent>().size(), 1u);
}

TEST_F(EntitiesTest, StoresWhatWasAnsweredAndGoesOnPastSignalsThatFailToStore) {
  std::string ada = AddSignal("Met Ada in Oslo");
  std::string tea = AddSignal("Likes green tea");
  std::string later = AddSignal("Plans a trip");
  // Two of the answered Signals are not in the Store; `later` gets no answer at all.
  helper_->reply = fmt::format(R"(Here: {{"{}":["Ada","Oslo"],"ghost-1":["X"],"{}":[],"ghost-2":["Y"]}})", ada, tea);
  // The two unknown Signals stand between and after known ones, so a loop that stopped at the
  // first storage failure would not get as far as the tea Signal.
  reply_->On("remember", {.signals = {{ada, "Met Ada in Oslo"},
                                      {"ghost-1", "Gone"},
                                      {tea, "Likes green tea"},
                                      {"ghost-2", "Gone too"},
                                      {later, "Plans a trip"}}});
  std::string turn = Send("remember");
  WaitSettled();

  // One helper call for the whole batch.
  ASSERT_EQ(helper_->Prompts().size(), 1u);
  auto requested = Records(eventlog::kKindEntitiesRequested, turn);
  ASSERT_EQ(requested.size(), 1u);
  base::json::Value req = Data(requested[0]);
  // All five count, unknown ones included, because the request is recorded before the Store is
  // asked.
  EXPECT_EQ(req.Find("item_count")->as_int(), 5);
  // The Signal IDs appear under the key "fact_ids" in the record's JSON.
  EXPECT_EQ(req.Find("fact_ids")->as_array().size(), 5u);
  EXPECT_EQ(req.Find("fact_ids")->as_array()[1].as_string(), "ghost-1");
  // The helper's provider call files under the request in the Turn's tree.
  auto calls = Records(eventlog::kKindInvokerRequest, turn);
  ASSERT_EQ(calls.size(), 2u);  // the reply's and the helper's
  // The first provider call is the reply's. The second is the helper's, which got the request's ID
  // as its parent.
  EXPECT_EQ(calls[1].parent_id, requested[0].id);

  auto result = Records(eventlog::kKindEntitiesResult, turn);
  ASSERT_EQ(result.size(), 1u);
  base::json::Value res = Data(result[0]);
  // Counted are the stored Signals (the empty answer among them), not the names.
  EXPECT_EQ(res.Find("resolved_count")->as_int(), 2);
  // The failures are joined one per line, in the order of the batch.
  EXPECT_EQ(res.Find("error")->as_string(),
            "index Signal ghost-1: memory: signal \"ghost-1\" not found (entity update)\n"
            "index Signal ghost-2: memory: signal \"ghost-2\" not found (entity update)");
  EXPECT_EQ(res.Find("raw_response"), nullptr);
  // The name was stored as "Oslo", so the lookup also shows that case does not matter.
  memory::SearchPage found = MUST(store_->SearchSignals({.entity = "oslo"}));
  ASSERT_EQ(found.signals.size(), 1u);
  EXPECT_EQ(found.signals[0].id, ada);

  // The pipeline wrote the Turn's completion after its result; storage errors are no Turn
  // failure and no sign-in notice.
  std::vector<std::string> kinds = Kinds(turn);
  ASSERT_FALSE(kinds.empty());
  EXPECT_EQ(kinds.back(), "turn.completed");
  auto completed = Records(eventlog::kKindTurnCompleted, turn);
  ASSERT_EQ(completed.size(), 1u);
  // The completion carries the reply's error, and this reply succeeded; the extraction's failures
  // stay in the result record.
  EXPECT_EQ(Data(completed[0]).Find("error"), nullptr);
  EXPECT_THAT(Events<AuthErrorEvent>(), IsEmpty());
  EXPECT_EQ(Events<TurnCompletedEvent>().size(), 1u);
}

TEST_F(EntitiesTest, ASignInFailureOfTheExtractionIsReportedUnlessTheReplyReportedIt) {
  // Reply and helper fail with the same provider and status, so the name of the invoker alone
  // tells the last two rows apart.
  auto signin = [] {
    return base::Error::Make<invokers::AuthenticationError>("anthropic", base::Errorf("Invalid API key"));
  };
  struct Case {
    const char* name;
    bool reply_fails;
    std::string helper_invoker;
    std::vector<std::string> want_invokers;  // of the chat:auth-error events, in order
  } cases[] = {
      {"reply fine", false, "claude", {"claude"}},
      {"reply failed the same way", true, "claude", {"claude"}},
      {"reply failed on another CLI", true, "codex", {"claude", "codex"}},
  };
  // In the first row only the extraction fails, which gives one event. In the second both fail on
  // claude, so the pipeline keeps quiet and the reply's event is the only one. In the third the
  // helper is codex, so its event follows the reply's.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lock(mu_);
      // Events are counted per row, so the earlier rows' events must go. The log records stay and
      // are told apart by Turn ID.
      events_.clear();
    }
    UseHelper(std::make_shared<HelperInvoker>(c.helper_invoker));
    helper_->error = signin();
    std::string key = std::string("case ") + c.name;
    // "s1" is not in the Store, which does not matter here: the helper's failure ends the
    // extraction before anything is stored.
    reply_->On(key, {.signals = {{"s1", "Met Ada"}}, .error = c.reply_fails ? signin() : base::Error()});
    std::string turn = Send(key, c.name);
    WaitSettled();
    std::vector<std::string> invokers_seen;
    for (const AuthErrorEvent& e : Events<AuthErrorEvent>()) {
      invokers_seen.push_back(e.invoker);
      EXPECT_EQ(e.turn_id, turn);
      EXPECT_EQ(e.status, "unauthenticated");
      EXPECT_EQ(e.provider, "anthropic");
      EXPECT_EQ(e.profile_id, "p1");
    }
    EXPECT_EQ(invokers_seen, c.want_invokers);
    auto result = Records(eventlog::kKindEntitiesResult, turn);
    ASSERT_EQ(result.size(), 1u);
    EXPECT_THAT(Data(result[0]).Find("error")->as_string(), ::testing::StartsWith("entities: invoker: "));
    // A failed Turn's completion carries the reply's error, written again when the pipeline ends.
    auto completed = Records(eventlog::kKindTurnCompleted, turn);
    ASSERT_FALSE(completed.empty());
    // In the first row the extraction fails but the completion has no error, so a sign-in failure
    // of the helper does not turn a good reply into a failed Turn.
    EXPECT_EQ(Data(completed.back()).Find("error") != nullptr, c.reply_fails);
    EXPECT_EQ(Kinds(turn).back(), "turn.completed");
  }
}

TEST_F(EntitiesTest, APipelineStartedWhileStoppingStillRecordsTheTurn) {
  std::string id = AddSignal("Met Ada in Oslo");
  // A second stream's Turn streams while Stop begins; its cancel shows that Stop is under way.
  Gate never;
  // This gate is not opened; the Turn can end only when its context is canceled.
  reply_->On("other", {.gate = &never});
  Send("other", "other");
  ASSERT_TRUE(Eventually([&] { return never.Waiting(); }));
  reply_->On("remember", {.signals = {{id, "Met Ada in Oslo"}}});
  std::thread stopper;
  std::atomic<bool> stopping{false};
  // Runs inside the Owner's emit, so the Turn cannot go on to start its pipeline until the hook
  // returns.
  on_event_ = [&](const Event& ev) {
    const auto* done = std::get_if<TurnCompletedEvent>(&ev);
    // Lets through only the completion on the default stream, whose full name this is; an empty
    // stream name in Send stands for it.
    if (!done || done->stream != "in-app-default") return;
    // The Turn is past its cancel point: Stop begins before its pipeline starts.
    stopper = std::thread([&] { owner_->Stop(); });
    // Stop cancels the other stream's Turn, so its canceled event proves that stopping has begun
    // before this Turn continues.
    EXPECT_TRUE(Eventually([&] { return Events<TurnCanceledEvent>().size() == 1; }));
    stopping.store(true);
  };
  std::string turn = Send("remember");
  ASSERT_TRUE(Eventually([&] { return stopping.load(); }));
  // Stop waits for this Turn and its pipeline, which is why it runs on a thread of its own and not
  // in the hook.
  stopper.join();
  on_event_ = nullptr;  // every Turn and pipeline has ended

  // The pipeline was started with shutdown already under way, so its context was canceled before
  // its worker ran. The helper is still called, but with an ended context.
  EXPECT_TRUE(helper_->CanceledAtCall());
  // Request, result and completion are each recorded even though the extraction ended at once.
  EXPECT_EQ(Records(eventlog::kKindEntitiesRequested, turn).size(), 1u);
  auto result = Records(eventlog::kKindEntitiesResult, turn);
  ASSERT_EQ(result.size(), 1u);
  EXPECT_EQ(Data(result[0]).Find("error")->as_string(), "entities: invoker: context canceled");
  EXPECT_EQ(Data(result[0]).Find("resolved_count")->as_int(), 0);
  EXPECT_EQ(Records(eventlog::kKindTurnCompleted, turn).size(), 1u);
  EXPECT_EQ(Kinds(turn).back(), "turn.completed");
  EXPECT_EQ(runtime_.Admitted(), 0);
  EXPECT_THAT(RunningTurns(), IsEmpty());
}

TEST_F(EntitiesTest, TheTurnStaysRunningAndAdmittedUntilItsPipelineEnds) {
  std::string id = AddSignal("Met Ada in Oslo");
  Gate extraction;
  // Set before the first send, since the worker reads the field without a lock.
  helper_->gate = &extraction;
  helper_->reply = fmt::format(R"({{"{}":["Ada"]}})", id);
  reply_->On("remember", {.signals = {{id, "Met Ada in Oslo"}}});
  reply_->On("next", {});
  std::string first = Send("remember");
  ASSERT_TRUE(Eventually([&] { return extraction.Waiting(); }));
  // The completed event goes out before the pipeline finishes; the completion record in the log
  // has to wait for it.
  EXPECT_EQ(Events<TurnCompletedEvent>().size(), 1u);
  // The user has the reply and the stream takes the next message ...
  EXPECT_TRUE(Eventually([&] { return owner_->StreamIdle("main", ""); }));
  std::string second = Send("next");
  // The second Turn writes no Signals and so has no pipeline. Its completion record can appear
  // while the first Turn is still held at the gate.
  ASSERT_TRUE(Eventually([&] { return Records(eventlog::kKindTurnCompleted, second).size() == 1; }));
  EXPECT_TRUE(Eventually([&] { return RunningTurns() == std::vector<std::string>{first}; }));
  // ... while the first Turn keeps its admission and has no completion record yet.
  EXPECT_TRUE(Eventually([&] { return runtime_.Admitted() == 1; }));
  EXPECT_THAT(Records(eventlog::kKindTurnCompleted, first), IsEmpty());

  extraction.Open();
  WaitSettled();
  EXPECT_THAT(RunningTurns(), IsEmpty());
  EXPECT_EQ(Records(eventlog::kKindTurnCompleted, first).size(), 1u);
  // A superset, because the Turn also records other kinds, such as its provider calls.
  EXPECT_THAT(Kinds(first), ::testing::IsSupersetOf({"entities.requested", "entities.result", "turn.completed"}));
  EXPECT_EQ(Data(Records(eventlog::kKindEntitiesResult, first)[0]).Find("resolved_count")->as_int(), 1);
}

}  // namespace
}  // namespace domain::conversation
