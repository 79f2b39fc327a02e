// The Owner's session policy and history reads over real transcript, sessions and usage files,
// with a fixed clock in a fixed time zone.

#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include "base/format.h"
#include "base/json.h"
#include "base/testing/fake_clock.h"
#include "base/testing/matchers.h"
#include "base/testing/temp_dir.h"
#include "domain/agents/public/change.h"
#include "domain/agents/public/testing/test_support.h"
#include "domain/conversation/owner.h"
#include "domain/conversation/sessions/sessions.h"
#include "domain/memory/public/store.h"
#include "domain/usage/public/ledger.h"

namespace domain::conversation {
namespace {

using base::testing::IsOk;
using ::testing::HasSubstr;

// Unix ms of a wall-clock time in Berlin in January (UTC+1).
int64_t Berlin(int day, int hour, int minute, int second = 0, int ms = 0) {
  using namespace std::chrono;
  // Subtracting the one hour offset may give -1, which chrono carries into the day before:
  // Berlin(11, 0, 45) is 23:45 UTC on January 10. The fixed offset holds because the month is
  // fixed to January, outside summer time.
  auto utc = sys_days{year{2025} / January / day} + hours{hour - 1} + minutes{minute} + seconds{second};
  return duration_cast<milliseconds>(utc.time_since_epoch()).count() + ms;
}

// Runtime with one agent, "main". The model fields are guarded by `mu` because the reset loop
// reads them from its own thread; the other fields are plain and are changed only in tests that
// never start the loop.
class FakeRuntime final : public AgentRuntime {
 public:
  base::Result<base::OnceClosure> AcquireRead(std::string_view) override {
    // Lets a test check that a refused read lock reaches the caller of a history read as an error.
    if (busy) return base::Errorf("runtime: agent busy");
    return base::OnceClosure([] {});
  }
  base::OnceClosure AcquireSend(std::string_view, std::string_view) override {
    return base::OnceClosure([] {});
  }
  // Knows one window and gives 0, meaning unknown, for other keys. The key is the full
  // "claude/anthropic/claude-a" while a session may save the bare "claude-a", so a hit also proves
  // that the Owner builds the full key.
  int64_t ContextWindow(std::string_view key) override { return key == window_key ? window : 0; }
  base::Result<Components> ConversationComponents(std::string_view agent_id) override {
    if (agent_id != "main") return base::Errorf("agents: not found");
    Components c;
    // A borrowed pointer: the fixture owns the store and drops the Owner before it.
    c.store = store;
    return c;
  }
  base::Result<std::optional<NotReady>> Readiness(std::string_view) override { return std::optional<NotReady>(); }
  base::Result<std::string> ConversationModel(std::string_view) override {
    std::lock_guard lock(mu);
    // Counted before the error check, so a failed ask wakes WaitModelAsked too.
    ++model_asked;
    cv.notify_all();
    if (!model_error.empty()) return base::Errorf("{}", model_error);
    return model;
  }
  // The reset loop asks from its own thread.
  void SetModel(std::string key, std::string error = "") {
    // Model and error change under one lock, so the loop can't see the new model with the old
    // error. The default empty error clears one set earlier.
    std::lock_guard lock(mu);
    model = std::move(key);
    model_error = std::move(error);
  }
  void WaitModelAsked(int n) {
    std::unique_lock lock(mu);
    // The predicate uses >=, so an ask that came before the wait counts and no wake-up is lost.
    // The ten seconds pass in full only when the test is failing.
    EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return model_asked >= n; }));
  }

  memory::Store* store = nullptr;
  std::mutex mu;
  std::condition_variable cv;
  int model_asked = 0;
  std::string model;
  std::string model_error;
  std::string window_key;
  int64_t window = 0;
  bool busy = false;
};

// The Agents owner's change notices, published by the test.
class FakeAgentChanges final : public AgentChanges {
 public:
  // Gives each callback its own id, and the returned registration erases that id when it is
  // dropped. The closure captures this object, which therefore has to outlive the registrations it
  // hands out.
  base::Registration Subscribe(std::function<void(const agents::Change&)> callback) override {
    std::lock_guard lock(mu_);
    uint64_t id = ++subscribes_;
    callbacks_[id] = std::move(callback);
    return base::Registration(base::OnceClosure([this, id] {
      std::lock_guard lock(mu_);
      callbacks_.erase(id);
    }));
  }
  void Publish(const agents::Change& change) {
    // The callbacks are copied out and run without the lock, since the mutex is not recursive and
    // a callback that subscribes or drops its registration would deadlock. In exchange, one
    // removed after the copy can still run once.
    std::vector<std::function<void(const agents::Change&)>> fns;
    {
      std::lock_guard lock(mu_);
      for (auto& [id, fn] : callbacks_) fns.push_back(fn);
    }
    for (auto& fn : fns) fn(change);
  }
  uint64_t Subscribes() {
    std::lock_guard lock(mu_);
    // Counts the subscriptions ever made and never goes down, while Subscribers counts those still
    // alive. Two calls of Start are told from one by this number.
    return subscribes_;
  }
  size_t Subscribers() {
    std::lock_guard lock(mu_);
    return callbacks_.size();
  }

 private:
  std::mutex mu_;
  std::map<uint64_t, std::function<void(const agents::Change&)>> callbacks_;
  uint64_t subscribes_ = 0;
};

class HistoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("TZ", "Europe/Berlin", 1);
    // The agent's files come first, because the store opened next is for this agent. Requests with
    // an empty agent id resolve to it as well.
    dir_.Put("main", "agent.json", R"({"name":"Main"})");
    store_ = std::move(memory::Store::OpenAt(dir_.root(), "main")).release_value();
    sessions_ = std::move(sessions::Manager::Open(dir_.path() + "/state/sessions.json")).release_value();
    runtime_.store = store_.get();
    OwnerOptions o = Options();
    // Set here and not in Options(), so a second Owner built from Options() does not subscribe to
    // the change notices.
    o.agent_changes = &changes_;
    owner_ = std::move(Owner::New(std::move(o))).release_value();
    // Runs on whichever thread publishes, the test's or the reset loop's, which is why the list is
    // locked. The notify comes for other events too; waiters check the list's size again.
    sub_ = owner_->Subscribe([this](const Event& ev) {
      std::lock_guard lock(mu_);
      if (const auto* r = std::get_if<SessionResetEvent>(&ev)) resets_.push_back(*r);
      cv_.notify_all();
    });
  }
  void TearDown() override {
    // The subscription goes first, so no event reaches the fixture while the Owner shuts down. The
    // Owner goes next, while the store, sessions, runtime and clock it points to still exist.
    sub_.Reset();
    owner_.reset();
  }
  // The options of an Owner over this fixture's Agent runtime, sessions and clock.
  OwnerOptions Options() {
    OwnerOptions o;
    o.profile_id = "p1";
    o.runtime = &runtime_;
    o.sessions = sessions_.get();
    o.clock = &clock_;
    o.profile_root = dir_.path();
    o.drain_timeout = std::chrono::seconds(5);
    return o;
  }
  std::vector<SessionResetEvent> Resets() {
    std::lock_guard lock(mu_);
    return resets_;
  }
  // Waits for the n-th "chat:session-reset" (the reset loop publishes from its own thread).
  std::vector<SessionResetEvent> WaitResets(size_t n) {
    std::unique_lock lock(mu_);
    EXPECT_TRUE(cv_.wait_for(lock, std::chrono::seconds(10), [&] { return resets_.size() >= n; }))
        << "waiting for " << n << " session resets";
    return resets_;
  }
  // Fills in the fields that a session needs and the test left empty, so a test names just what
  // its rule looks at. A session with an empty stream can't be saved this way.
  void Save(sessions::Session s) {
    if (s.agent_id.empty()) s.agent_id = "main";
    if (s.stream.empty()) s.stream = "in-app-default";
    if (s.invoker.empty()) s.invoker = "claude";
    if (s.session_id.empty()) s.session_id = "sess-1";
    ASSERT_THAT(sessions_->Set(s), IsOk());
  }
  // An empty `turn` saves an entry that belongs to no Turn, and without `meta` the transcript
  // carries no numbers for the reply.
  void Say(int64_t ts, std::string speaker, std::string body, std::string turn = "",
           std::optional<memory::AgentTurnMeta> meta = std::nullopt, std::string stream = "in-app-default") {
    ASSERT_THAT(store_->AppendTranscriptTurn(
                    {.ts = ts, .speaker = speaker, .stream = stream, .body = body, .agent = meta, .turn_id = turn}),
                IsOk());
  }
  RecentTranscript Open(std::string stream = "") {
    auto r = owner_->OpenChat({.profile_id = "p1", .agent_id = "main", .stream = stream});
    // An ASSERT can't be used in a function that returns a value, so a failure is recorded and an
    // empty transcript goes back. Callers check the size before they index.
    EXPECT_THAT(r.error(), IsOk());
    return r.ok() ? *r : RecentTranscript{};
  }
  RecentTranscript Page(int64_t limit, int64_t before, bool since = false) {
    // Leaves out the profile and the stream, so these calls also cover the defaults: entries saved
    // in "in-app-default" are found.
    auto r = owner_->GetTranscriptPage(
        {.agent_id = "main", .limit = limit, .before_ts = before, .since_last_divider = since});
    EXPECT_THAT(r.error(), IsOk());
    return r.ok() ? *r : RecentTranscript{};
  }

  agents::testing::ProfileDir dir_;
  base::FakeClock clock_;
  FakeAgentChanges changes_;
  std::unique_ptr<memory::Store> store_;
  std::unique_ptr<sessions::Manager> sessions_;
  FakeRuntime runtime_;
  std::unique_ptr<Owner> owner_;
  base::Registration sub_;
  // These three are declared after `owner_` and `sub_` and would be destroyed before them, while
  // the callback still uses them. TearDown prevents that by clearing both first.
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<SessionResetEvent> resets_;
};

TEST_F(HistoryTest, OpeningAChatAppliesTheResetRules) {
  // One saved session and one opening of its chat. A row without `want` expects the session to
  // survive. The idle limit is strict: 23:30 to 00:30 is exactly an hour and keeps it, one
  // millisecond more resets it.
  struct Row {
    const char* name;
    std::string stream = "in-app-default";
    std::string invoker = "claude";
    int64_t last = 0, now = 0;
    // `model` is what the session recorded and `live` is what the runtime answers now. The bare
    // "claude-a" and the full "claude/anthropic/claude-a" count as the same model.
    std::string model, live;
    // The footprint rule fires from half the window: 100,000 of 200,000 resets and 99,999 does
    // not. `window` is the one saved with the session; `runtime_window` is the fallback when that
    // is 0, and with neither the rule is skipped.
    int64_t prompt = 0, window = 0, runtime_window = 0;
    std::string live_error;
    bool want = false;
  } rows[] = {
      {.name = "idle 23:30 -> 00:45", .last = Berlin(10, 23, 30), .now = Berlin(11, 0, 45), .want = true},
      {.name = "idle 23:30 -> 00:20", .last = Berlin(10, 23, 30), .now = Berlin(11, 0, 20)},
      {.name = "exactly an hour", .last = Berlin(10, 23, 30), .now = Berlin(11, 0, 30)},
      {.name = "an hour and 1 ms", .last = Berlin(10, 23, 30), .now = Berlin(11, 0, 30, 0, 1), .want = true},
      {.name = "other stream is never idle", .stream = "custom", .last = Berlin(10, 9, 0), .now = Berlin(13, 9, 0)},
      {.name = "model switch on any stream",
       .stream = "custom",
       .last = Berlin(10, 9, 0),
       .now = Berlin(10, 9, 5),
       .model = "claude-a",
       .live = "claude/anthropic/claude-b",
       .want = true},
      {.name = "same model, bare id in the session",
       .last = Berlin(10, 9, 0),
       .now = Berlin(10, 9, 5),
       .model = "claude-a",
       .live = "claude/anthropic/claude-a"},
      {.name = "live model unknown is no switch",
       .last = Berlin(10, 9, 0),
       .now = Berlin(10, 9, 5),
       .model = "claude-a",
       .live_error = "runtime: nil Registry"},
      {.name = "footprint 100,000 of 200,000",
       .stream = "custom",
       .last = Berlin(10, 9, 0),
       .now = Berlin(10, 9, 5),
       .prompt = 100'000,
       .window = 200'000,
       .want = true},
      {.name = "footprint 99,999 of 200,000",
       .last = Berlin(10, 9, 0),
       .now = Berlin(10, 9, 5),
       .prompt = 99'999,
       .window = 200'000},
      {.name = "codex is exempt from the footprint",
       .invoker = "codex",
       .last = Berlin(10, 9, 0),
       .now = Berlin(10, 9, 5),
       .model = "gpt-5",
       .live = "codex/openai/gpt-5",
       .prompt = 190'000,
       .window = 200'000},
      {.name = "codex still resets on a model switch",
       .invoker = "codex",
       .last = Berlin(10, 9, 0),
       .now = Berlin(10, 9, 5),
       .model = "gpt-5",
       .live = "codex/openai/gpt-5-mini",
       .want = true},
      {.name = "window from the runtime when none was recorded",
       .last = Berlin(10, 9, 0),
       .now = Berlin(10, 9, 5),
       .model = "claude-a",
       .prompt = 100'000,
       .runtime_window = 200'000,
       .want = true},
      {.name = "no window known: never rotates", .last = Berlin(10, 9, 0), .now = Berlin(10, 9, 5), .prompt = 150'000},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // A row that expects no reset leaves its session behind, and the check for an empty list below
    // would then fail for the next row.
    for (const sessions::Session& s : sessions_->All())
      ASSERT_THAT(sessions_->ResetAll(s.agent_id, s.stream).error(), IsOk());
    // Taken after the cleanup, so the count below covers what this row's opening publishes and
    // nothing else.
    size_t before = Resets().size();
    Save({.stream = r.stream,
          .invoker = r.invoker,
          .model = r.model,
          .last_turn_at_ms = r.last,
          .last_prompt_tokens = r.prompt,
          .last_context_window = r.window});
    // Also wipes the error of the row before, which would otherwise keep hiding model switches.
    runtime_.SetModel(r.live, r.live_error);
    runtime_.window_key = "claude/anthropic/claude-a";
    runtime_.window = r.runtime_window;
    clock_.SetNow(base::FromUnixMilli(r.now));
    // Opening the chat applies the rules before it reads the page, so a new divider is already in
    // this reply.
    RecentTranscript page = Open(r.stream);
    bool reset = sessions_->All().empty();
    EXPECT_EQ(reset, r.want);
    // Needs no wait: OpenChat resets on the calling thread and has published the event by the time
    // it returns.
    EXPECT_EQ(Resets().size(), before + (r.want ? 1 : 0));
    if (r.want) {
      // Guards the call of back(), which is undefined on an empty vector.
      ASSERT_FALSE(page.bubbles.empty());
      EXPECT_EQ(page.bubbles.back().kind, "divider");
      EXPECT_EQ(page.bubbles.back().ts, r.now);
      EXPECT_EQ(Resets().back().stream, r.stream);
      EXPECT_EQ(Resets().back().profile_id, "p1");
    }
  }
}

TEST_F(HistoryTest, TheSweepResetsDueStreamsAndStopJoinsTheLoop) {
  clock_.SetNow(base::FromUnixMilli(Berlin(11, 0, 45)));
  // Due by idleness: 75 minutes since the last Turn. The next session is five minutes old but
  // fills half its window, and the third meets no rule and has to survive the sweep.
  Save({.stream = "in-app-default", .last_turn_at_ms = Berlin(10, 23, 30)});
  Save({.stream = "custom",
        .last_turn_at_ms = Berlin(11, 0, 40),
        .last_prompt_tokens = 100'000,
        .last_context_window = 200'000});
  Save({.stream = "sidecar:agents", .last_turn_at_ms = Berlin(11, 0, 40)});
  owner_->Start();
  // Polls for at most 2000 x 5 ms, ten seconds. Both resets come from the loop's thread, so they
  // can't be expected right after Start.
  for (int i = 0; i < 2000 && Resets().size() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // Stop joins the loop before the results are read, so no reset can slip in between the checks
  // below.
  owner_->Stop();
  std::vector<std::string> streams;
  for (const auto& r : Resets()) streams.push_back(r.stream);
  // Compared without order, because the test relies on which streams were reset and not on which
  // came first.
  EXPECT_THAT(streams, ::testing::UnorderedElementsAre("in-app-default", "custom"));
  ASSERT_EQ(sessions_->All().size(), 1u);
  EXPECT_EQ(sessions_->All()[0].stream, "sidecar:agents");
}

// A new model chosen for the Agent starts its streams over at once: the divider and the event
// come from the reset loop, woken by the knobs change, with no send, opening or deadline.
TEST_F(HistoryTest, AKnobsChangeResetsTheStreamWithoutASend) {
  int64_t now = Berlin(10, 9, 5);
  clock_.SetNow(base::FromUnixMilli(now));
  // "custom" is never idle, so the loop has no deadline: after its first sweep only a poke
  // wakes it.
  Say(Berlin(10, 9, 0), "user", "hello", "", std::nullopt, "custom");
  Save({.stream = "custom", .model = "claude-a", .last_turn_at_ms = Berlin(10, 9, 0)});
  // The same model as the saved one, so the first sweep finds nothing to do and the later reset
  // can only come from the change.
  runtime_.SetModel("claude/anthropic/claude-a");
  owner_->Start();
  // A second Start has to be harmless: the count below would be 2 if it subscribed again.
  owner_->Start();
  EXPECT_EQ(changes_.Subscribes(), 1u);
  // Without this wait the first sweep could already see the new model and do the reset itself, and
  // the wake-up would go untested. The fake copies its answer while it holds the lock, so the
  // SetModel below can't alter that first answer.
  runtime_.WaitModelAsked(1);  // the first sweep kept the session
  runtime_.SetModel("claude/anthropic/claude-b");
  // Published after the model is changed, because the woken loop asks for the model again and must
  // find the new one.
  changes_.Publish({.profile_id = "p1", .kind = std::string(agents::kChangeKnobs), .agent_id = "main"});
  std::vector<SessionResetEvent> resets = WaitResets(1);
  ASSERT_EQ(resets.size(), 1u);
  EXPECT_EQ(resets[0].agent_id, "main");
  EXPECT_EQ(resets[0].stream, "custom");
  EXPECT_EQ(resets[0].ts, now);
  EXPECT_TRUE(sessions_->All().empty());
  std::vector<std::string> kinds;
  // Opening runs the reset rules once more, but the session is gone, so no second divider appears.
  for (const auto& b : Open("custom").bubbles) kinds.push_back(b.kind);
  EXPECT_THAT(kinds, ::testing::ElementsAre("message", "divider"));
  // Stop ends the subscription; a later notice reaches nobody.
  owner_->Stop();
  // Checks the count of live subscriptions, since the count of those ever made stays at 1 after
  // Stop.
  EXPECT_EQ(changes_.Subscribers(), 0u);
  changes_.Publish({.profile_id = "p1", .kind = std::string(agents::kChangeKnobs), .agent_id = "main"});
}

TEST_F(HistoryTest, UserResetWritesADividerOnlyWhenThereIsSomethingToStartOverFrom) {
  clock_.SetNow(base::FromUnixMilli(Berlin(10, 12, 0)));
  // Nothing saved and nothing said: no divider, no event.
  ASSERT_THAT(owner_->ResetSession("", ""), IsOk());
  // The list can be read at once, because ResetSession publishes on the calling thread.
  EXPECT_TRUE(Resets().empty());
  EXPECT_TRUE(Page(0, 0).bubbles.empty());
  // Content after the last divider counts, also without a saved session.
  Say(Berlin(10, 11, 0), "user", "hello");
  ASSERT_THAT(owner_->ResetSession("", ""), IsOk());
  ASSERT_EQ(Resets().size(), 1u);
  // The call was made with an empty agent and stream; the event carries the names they resolved
  // to.
  EXPECT_EQ(Resets()[0].agent_id, "main");
  EXPECT_EQ(Resets()[0].stream, "in-app-default");
  // Right after the divider there is nothing to start over from.
  ASSERT_THAT(owner_->ResetSession("main", "in-app-default"), IsOk());
  EXPECT_EQ(Resets().size(), 1u);
  // A saved session is removed and marked, content or not.
  Save({});
  // Moves the clock on, so the second divider gets a time stamp of its own.
  clock_.SetNow(base::FromUnixMilli(Berlin(10, 12, 5)));
  ASSERT_THAT(owner_->ResetSession("main", ""), IsOk());
  EXPECT_TRUE(sessions_->All().empty());
  EXPECT_EQ(Resets().size(), 2u);
  std::vector<std::string> kinds;
  for (const auto& b : Page(0, 0).bubbles) kinds.push_back(b.kind);
  // Four resets leave two dividers: the first had nothing to mark and the third came right after a
  // divider. The two stand next to each other because the last one was due to the saved session
  // and not to new content.
  EXPECT_THAT(kinds, ::testing::ElementsAre("message", "divider", "divider"));
  // The transcript keeps the stream in a [stream:...] tag, where a closing bracket inside the name
  // would end the tag early.
  EXPECT_THAT(owner_->ResetSession("main", "bad]stream"), base::testing::ErrorHasSubstr("chat: invalid stream"));
}

TEST_F(HistoryTest, PagesGoBackByTimeStampAndSinceTheLastDivider) {
  int64_t t0 = Berlin(10, 8, 0);
  // Sixty entries m0 to m59, one second apart, so an entry's number gives its time stamp. The odd
  // ones are replies and carry a Turn id.
  for (int i = 0; i < 60; ++i)
    Say(t0 + i * 1000, i % 2 ? "agent" : "user", "m" + std::to_string(i), i % 2 ? "trn-" + std::to_string(i) : "");
  RecentTranscript first = Page(0, 0);
  ASSERT_EQ(first.bubbles.size(), 50u);
  // 60 entries less the default page of 50 leaves m0 to m9 for the next page.
  EXPECT_EQ(first.bubbles.front().body, "m10");
  EXPECT_TRUE(first.has_older);
  // The stamp of m10, the oldest bubble on this page. The next request excludes that stamp, so m10
  // is neither repeated nor is m9 lost.
  EXPECT_EQ(first.older_before_ts, t0 + 10'000);
  // A negative time stamp starts at the newest entry, like 0.
  EXPECT_EQ(Page(0, -5).bubbles.size(), 50u);
  RecentTranscript older = Page(0, first.older_before_ts);
  ASSERT_EQ(older.bubbles.size(), 10u);
  EXPECT_EQ(older.bubbles.back().body, "m9");
  EXPECT_FALSE(older.has_older);
  // Since the last divider: the divider first, no older page.
  ASSERT_THAT(store_->AppendTranscriptMarker("in-app-default", t0 + 70'000), IsOk());
  // One entry after the marker, so the page since the divider holds exactly the two of them
  // although 60 older entries exist.
  Say(t0 + 71'000, "user", "after");
  RecentTranscript since = Page(0, 0, true);
  ASSERT_EQ(since.bubbles.size(), 2u);
  EXPECT_EQ(since.bubbles[0].kind, "divider");
  EXPECT_FALSE(since.has_older);
  EXPECT_EQ(since.older_before_ts, 0);
  // The JSON the web UI reads.
  std::string json = base::json::Marshal(since).value();
  // The field table's order is the order of the keys, so "kind" directly follows the opening
  // brace.
  EXPECT_THAT(json, HasSubstr(R"("bubbles":[{"kind":"divider")"));
  // The value is 0 here, and its OmitEmpty entry keeps the key out.
  EXPECT_THAT(json, ::testing::Not(HasSubstr("olderBeforeTs")));
}

TEST_F(HistoryTest, DamagedTranscriptsStillRead) {
  // A day file by hand: a malformed header, divider look-alikes that are not dividers.
  int64_t t = Berlin(10, 9, 0);
  // Between one good entry and two failed replies stand an unknown speaker, a reset with time
  // stamp 0 and a reset by "systems" instead of "system". None of the three may turn into a
  // divider.
  std::string day =
      "## 2025-01-10 [kind:day]\n\n"
      "### 08:00 user [kind:turn] [ts:" +
      std::to_string(t) +
      "] [stream:in-app-default]\nfirst\n\n"
      "### 08:00 robot [kind:turn] [ts:" +
      std::to_string(t + 1) +
      "] [stream:in-app-default]\nodd\n\n"
      "### 08:00 system [kind:reset] [ts:0] [stream:in-app-default]\n\n"
      "### 08:00 systems [kind:reset] [ts:" +
      std::to_string(t + 2) +
      "] [stream:in-app-default]\n\n"
      "### 08:01 agent [kind:turn] [ts:" +
      std::to_string(t + 3) +
      "] [stream:in-app-default] [turn:trn-a] [failed:auth]\n_(failed before a reply)_\n\n"
      "### 08:02 agent [kind:turn] [ts:" +
      std::to_string(t + 4) + "] [stream:in-app-default] [turn:trn-b] [failed:error]\n_(failed before a reply)_\n";
  // Written straight to the agent's day file, because the store's append calls would not produce
  // such headers.
  base::testing::WriteFileOrDie(dir_.path() + "/agents/main/memory/2025-01-10.md", day);
  RecentTranscript page = Page(0, 0);
  std::vector<std::string> kinds;
  for (const auto& b : page.bubbles) kinds.push_back(b.kind);
  EXPECT_THAT(kinds, ::testing::Not(::testing::Contains("divider")));
  // A lower bound covers the good entry and the two failed replies, and leaves open how the
  // damaged entries are shown.
  ASSERT_GE(page.bubbles.size(), 3u);
  // Compares just the start, since text of a damaged entry may be kept as part of the body before
  // it.
  EXPECT_EQ(page.bubbles.front().body.substr(0, 5), "first");
  // A failed reply with nothing of it saved shows only the sentence of what failed.
  EXPECT_EQ(page.bubbles[page.bubbles.size() - 2].body, "");
  EXPECT_EQ(page.bubbles[page.bubbles.size() - 2].failure, "Couldn't reply because sign-in needs attention.");
  EXPECT_EQ(page.bubbles.back().body, "");
  EXPECT_EQ(page.bubbles.back().failure, "Couldn't reply because of an error.");
  // The raw code stays in the meta next to the sentence, so a client can tell the kinds of failure
  // apart without reading text.
  EXPECT_EQ(page.bubbles.back().meta->failed, "error");
  auto recent = owner_->GetRecentTranscript({.agent_id = "main"});
  ASSERT_THAT(recent.error(), IsOk());
  // The page and the recent tail have to agree on what they make of the damaged file.
  EXPECT_EQ(recent->bubbles.size(), page.bubbles.size());
}

// The Tasks' run records as the history reads them back.
class FakeTaskRuns final : public TaskRunReader {
 public:
  // Knows a single run. Any other id gives an error, which the Owner must take as a run that is
  // gone and not as a failed read.
  base::Result<TaskRunFacts> GetRun(std::string_view task_id, std::string_view run_id) override {
    if (task_id == "task_a" && run_id == "run_1") return TaskRunFacts{"Digest", "succeeded"};
    return base::Error::New("tasks: not found: " + std::string(run_id));
  }
};

TEST_F(HistoryTest, TaskRunEntriesShowWhetherTheirRunStillExists) {
  FakeTaskRuns runs;
  OwnerOptions o = Options();
  o.task_runs = &runs;
  // A second Owner over the same store, this time with a reader. It is declared after `runs`, so
  // it is destroyed before the reader it points to.
  std::unique_ptr<Owner> owner = std::move(Owner::New(std::move(o))).release_value();
  int64_t t = Berlin(10, 9, 0);
  ASSERT_THAT(store_->AppendTranscriptTaskRunMarker({t, "in-app-default", "task_a", "run_1", "", "succeeded"}), IsOk());
  ASSERT_THAT(store_->AppendTranscriptTaskRunMarker({t + 1, "in-app-default", "task_a", "run_2", "Old", "failed"}),
              IsOk());
  // Shared by both read calls below. The first marker was saved without a name and gets it from
  // the record; the second has no record and keeps the name it was saved with.
  auto check = [](const std::vector<TranscriptBubble>& bubbles) {
    ASSERT_EQ(bubbles.size(), 2u);
    EXPECT_TRUE(bubbles[0].task_run_active);
    EXPECT_EQ(bubbles[0].task_name, "Digest");  // filled in from the record
    EXPECT_EQ(bubbles[0].task_status, "succeeded");
    EXPECT_FALSE(bubbles[1].task_run_active);  // its record is gone
    EXPECT_EQ(bubbles[1].task_name, "Old");
  };
  check(MUST(owner->GetTranscriptPage({.agent_id = "main"})).bubbles);
  check(MUST(owner->GetRecentTranscript({.agent_id = "main"})).bubbles);
  std::string json = MUST(base::json::Marshal(MUST(owner->GetTranscriptPage({.agent_id = "main"})).bubbles[0]));
  // The key is dropped when the value is false, so finding it also shows that the flag was set
  // before the bubble was written out.
  EXPECT_NE(json.find("\"taskRunActive\":true"), std::string::npos) << json;
  // Without a reader (the assistant's Owner) the entries stay as written.
  EXPECT_FALSE(Page(0, 0).bubbles[0].task_run_active);
}

TEST_F(HistoryTest, OneTurnAndTheSessionStart) {
  Say(Berlin(10, 9, 0), "user", "question", "trn-1");
  Say(Berlin(10, 9, 1), "agent", "answer", "trn-1");
  Say(Berlin(10, 9, 2), "user", "next", "trn-2");
  Say(Berlin(10, 9, 3), "agent", "reply", "trn-2");
  auto turn = owner_->GetTranscriptTurn({.turn_id = "trn-1"});
  ASSERT_THAT(turn.error(), IsOk());
  EXPECT_TRUE(turn->found);
  EXPECT_FALSE(turn->pending);
  // Just the question and the answer of trn-1; the entries of trn-2 in the same stream stay out.
  ASSERT_EQ(turn->bubbles.size(), 2u);
  EXPECT_EQ(turn->bubbles[0].body, "question");
  EXPECT_EQ(turn->bubbles[1].body, "answer");
  auto none = owner_->GetTranscriptTurn({.turn_id = "trn-none"});
  ASSERT_THAT(none.error(), IsOk());
  // An unknown id still succeeds as a call, and the reason comes in the reply.
  EXPECT_FALSE(none->found);
  EXPECT_EQ(none->unavailable_reason, "This Turn ended without a saved reply. You can send another message.");
  EXPECT_THAT(owner_->GetTranscriptTurn({}).error(), base::testing::ErrorHasSubstr("chat: Turn ID is required"));

  auto boot = owner_->GetSessionBootstrap({});
  ASSERT_THAT(boot.error(), IsOk());
  // No session has been saved at this point, which reads as 0 and not as an error.
  EXPECT_EQ(boot->bootstrapped_at_ms, 0);
  Save({.bootstrapped_at_ms = 1234});
  EXPECT_EQ(owner_->GetSessionBootstrap({})->bootstrapped_at_ms, 1234);

  // Kept for the end, because from here on the reads of this fixture fail.
  runtime_.busy = true;
  EXPECT_THAT(owner_->GetTranscriptPage({}).error(), base::testing::ErrorHasSubstr("runtime: agent busy"));
  EXPECT_THAT(owner_->GetRecentTranscript({}).error(), base::testing::ErrorHasSubstr("runtime: agent busy"));
}

TEST_F(HistoryTest, ReplyMetaComesFromTheUsageLedger) {
  int64_t t = Berlin(10, 9, 0);
  // The saved numbers differ from those in the ledger, so each check below shows which source was
  // used.
  memory::AgentTurnMeta meta{.model = "claude-a", .input_tokens = 5, .cache_read_tokens = 7, .latency_ms = 900};
  Say(t, "user", "q1", "trn-1");
  Say(t + 1000, "agent", "a1", "trn-1", meta);
  Say(t + 2000, "user", "q2", "trn-2");
  Say(t + 3000, "agent", "a2", "trn-2");
  std::string dir = dir_.root().UsageDir("main").value();
  auto row = [](int64_t ts, std::string turn, std::string role, int64_t in, int64_t out, double cost,
                std::string source) {
    usage::Row r;
    r.ts = ts;
    r.turn_id = std::move(turn);
    r.role = std::move(role);
    r.in = in;
    r.out = out;
    r.cost_usd = cost;
    r.cost_source = std::move(source);
    r.model = "claude-b";
    r.latency_ms = 2500;
    return r;
  };
  // The first "agent" row of a Turn gives the reply's numbers. The second, with 999 in and out,
  // must not be added: the total below is 132.
  ASSERT_THAT(usage::AppendRow(dir, "", row(t + 900, "trn-1", "agent", 100, 20, 0.5, "provider")), IsOk());
  ASSERT_THAT(usage::AppendRow(dir, "", row(t + 950, "trn-1", "agent", 999, 999, 9, "provider")), IsOk());
  ASSERT_THAT(usage::AppendRow(dir, "", row(t + 960, "trn-1", "entity", 10, 2, 0.25, "computed")), IsOk());
  // trn-2 has a helper row and no "agent" row, so its reply gets totals but no token counts of its
  // own.
  ASSERT_THAT(usage::AppendRow(dir, "", row(t + 2900, "trn-2", "entity", 30, 3, 0, "")), IsOk());
  // A row of a Turn that is not on the page, to show that rows are matched by Turn id and not by
  // time.
  ASSERT_THAT(usage::AppendRow(dir, "", row(t + 2900, "trn-other", "agent", 1, 1, 1, "provider")), IsOk());
  // A ledger file with a line that is not JSON must not make the page fail or lose the good rows.
  base::testing::WriteFileOrDie(dir + "/junk.jsonl", "not json\n");
  RecentTranscript page = Page(0, 0);
  ASSERT_EQ(page.bubbles.size(), 4u);
  const TranscriptMeta& m1 = *page.bubbles[1].meta;
  EXPECT_EQ(m1.in, 100);
  EXPECT_EQ(m1.out, 20);
  EXPECT_FALSE(m1.cache_read.has_value());  // the ledger's 0 replaces the transcript's 7
  EXPECT_EQ(m1.model, "claude-b");
  // 2500 ms from the ledger; the transcript's own 900 ms would have given another text.
  EXPECT_EQ(m1.latency, "2.5s");
  EXPECT_EQ(m1.cost_source, "provider");
  EXPECT_EQ(m1.pipeline_total, 12);
  EXPECT_EQ(m1.turn_tokens, 132);
  EXPECT_DOUBLE_EQ(*m1.turn_cost_usd, 0.75);
  // One cost came from the provider and the other was computed, so the sum of 0.75 is marked as
  // approximate.
  EXPECT_EQ(m1.turn_cost_approx, true);
  const TranscriptMeta& m2 = *page.bubbles[3].meta;
  // Neither source has counts for this reply, and absent is not the same as 0.
  EXPECT_FALSE(m2.in.has_value());
  EXPECT_EQ(m2.pipeline_total, 33);
  EXPECT_EQ(m2.turn_tokens, 33);
  ASSERT_TRUE(m2.helpers.has_value());
  EXPECT_EQ(m2.helpers->size(), 1u);
  // The row's cost is 0 with an empty source, which counts as not known, so no total is shown.
  EXPECT_FALSE(m2.turn_cost_usd.has_value());
}

}  // namespace
}  // namespace domain::conversation
