// A Turn's activity and Service cards over real activity day files, transcript and event log:
// snapshots, "chat:turn-activity" and "chat:service-activity", the day-index cache, and the
// saved activity and card-only bubbles of history reads.

#include "domain/conversation/activity.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include "base/format.h"
#include "base/json.h"
#include "base/testing/fake_clock.h"
#include "base/testing/matchers.h"
#include "domain/agents/public/testing/test_support.h"
#include "domain/conversation/internal.h"
#include "domain/conversation/owner.h"
#include "domain/eventlog/public/log.h"
#include "domain/memory/public/store.h"
#include "platform/filestore/filestore.h"

namespace domain::conversation {

// Reaches the Owner's private activity steps that the Turn and the entity pipeline call.
struct ActivityTestPeer {
  // Running is true for a mid-Turn snapshot and false for the final one, which also releases what
  // was held for the Turn. An empty optional means there was neither live activity nor a card.
  static std::optional<Owner::ActivitySnapshot> Snapshot(Owner& o, const std::string& agent, const std::string& stream,
                                                         const std::string& turn, bool running) {
    return o.SnapshotTurnActivity(agent, stream, turn, running);
  }
  // Only the Turn ID is filled in; the other fields of the output keep their defaults, so what the
  // event shows comes from the recorded activity alone.
  static void EmitPipeline(Owner& o, const std::string& agent, const std::string& stream, bool running,
                           const std::string& turn) {
    Owner::TurnOutput out;
    out.turn_id = turn;
    o.EmitPipelineActivity(agent, stream, running, out);
  }
  // A reference into the Owner, not a copy: a test shares the index that the Owner's own history
  // reads use. It dangles once Reopen or TearDown destroys that Owner.
  static ActivityHistory& History(Owner& o) { return o.activity_->history; }
};

namespace {

using base::testing::IsOk;
using eventlog::FlowStep;
using eventlog::ServiceActivity;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Say, Record and LiveTurn share this stream. It has to be the same throughout, because a record
// saved on another stream is not put on the reply.
constexpr const char* kStream = "in-app-default";

// Unix ms of a wall-clock time in Berlin in January 2025 (UTC+1).
int64_t Berlin(int day, int hour, int minute) {
  using namespace std::chrono;
  // Subtracting one hour is right for winter time only. Berlin(10, 11, 0) is 10:00 UTC on 10
  // January, and hour 0 gives minus one hour, which falls correctly on the previous day.
  auto utc = sys_days{year{2025} / January / day} + hours{hour - 1} + minutes{minute};
  return duration_cast<milliseconds>(utc.time_since_epoch()).count();
}

// The name fills both the Service record and the label, so it is copied rather than moved: a move
// into the first would leave the label empty or unspecified.
FlowStep Card(std::string id, std::string profile, std::vector<std::string> actions, std::string name = "web") {
  return FlowStep{.service = ServiceActivity{std::move(id), std::move(profile), "main", name, std::move(actions)},
                  .kind = "service",
                  .label = name};
}

// Leaves the service field unset, which is what makes a merge treat the step as an ordinary one,
// whatever its kind.
FlowStep Step(std::string kind, std::string text = "", std::string summary = "") {
  return FlowStep{.kind = std::move(kind), .label = "x", .summary = std::move(summary), .text = std::move(text)};
}

// Unwraps a result without ending the test: an error is reported as a non-fatal failure and an
// empty T comes back, so the caller's next checks still run.
template <class T>
T Must(base::Result<T> r) {
  if (!r.ok()) {
    ADD_FAILURE() << fmt::format("{}", r.error());
    return T{};
  }
  return std::move(r).release_value();
}

// One record as a day file holds it. The newline is part of the line, and a last line without it
// is what the tests below call torn.
std::string Line(const ActivityRecord& r) { return base::json::Marshal(r).value() + "\n"; }

// Writes past the Owner, so its in-memory cards do not change. The stream is a temporary that is
// flushed and closed within the statement, so the bytes can be read, or outlive a kill, as soon as
// this returns.
void AppendRaw(const std::string& path, std::string_view text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::app | std::ios::binary) << text;
}

// A missing file counts as 0 lines, and a last line without a newline still counts as one.
size_t CountLines(const std::string& path) {
  std::ifstream in(path);
  size_t n = 0;
  for (std::string line; std::getline(in, line);) ++n;
  return n;
}

// Read and send locks are granted at once and released by closures that do nothing, so no test
// waits on the runtime. Every agent is ready and gets the same store.
class FakeRuntime final : public AgentRuntime {
 public:
  base::Result<base::OnceClosure> AcquireRead(std::string_view) override {
    return base::OnceClosure([] {});
  }
  base::OnceClosure AcquireSend(std::string_view, std::string_view) override {
    return base::OnceClosure([] {});
  }
  int64_t ContextWindow(std::string_view) override { return 0; }
  base::Result<Components> ConversationComponents(std::string_view) override {
    Components c;
    c.store = store;
    return c;
  }
  base::Result<std::optional<NotReady>> Readiness(std::string_view) override { return std::optional<NotReady>(); }
  // Borrowed from the fixture, which sets it before the first Owner is made and keeps the store
  // until that Owner is gone.
  memory::Store* store = nullptr;
};

class ActivityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("TZ", "Europe/Berlin", 1);
    ::tzset();
    dir_.Put("main", "agent.json", R"({"name":"Main"})");
    // Noon, one hour after the usual record time of 11:00, so DayFile(NowMs()) and
    // DayFile(Berlin(10, 11, 0)) fall on the same day and name one file.
    clock_.SetNow(base::SystemTime(std::chrono::milliseconds(Berlin(10, 12, 0))));
    log_ = std::move(eventlog::Log::Open(dir_.path() + "/events")).release_value();
    store_ = std::move(memory::Store::OpenAt(dir_.root(), "main")).release_value();
    runtime_.store = store_.get();
    Reopen();
  }
  // The subscription and the Owner go first, by hand. The callback uses the mutex and the event
  // lists, which are declared after them and would otherwise be destroyed before them.
  void TearDown() override {
    sub_.Reset();
    owner_.reset();
  }
  // Acts as a restart: the Owner and the cards it held in memory are dropped, while the log, the
  // store and the files stay. The collected event lists are not cleared.
  void Reopen() {
    sub_.Reset();
    owner_.reset();
    OwnerOptions o;
    o.profile_id = "p1";
    o.runtime = &runtime_;
    o.log = log_.get();
    o.clock = &clock_;
    o.profile_root = dir_.path();
    owner_ = std::move(Owner::New(std::move(o))).release_value();
    // The mutex is held only while an event is copied into a list. No Owner call is made under it,
    // so a card recorded from another subscriber can be delivered here as well.
    sub_ = owner_->Subscribe([this](const Event& ev) {
      std::lock_guard lock(mu_);
      if (const auto* t = std::get_if<TurnActivityEvent>(&ev)) turn_events_.push_back(*t);
      if (const auto* s = std::get_if<ServiceActivityEvent>(&ev)) service_events_.push_back(*s);
    });
  }
  int64_t NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(clock_.Now().time_since_epoch()).count();
  }
  std::string Folder() { return dir_.path() + "/agents/main/activity"; }
  std::string DayFile(int64_t ts) { return platform::activityfiles::ActivityDayPath(Folder(), ts); }
  // Only agent lines get reply metadata, which history later fills with the elapsed time. The
  // assertion returns from this helper alone, so a failed append does not stop the calling test.
  void Say(int64_t ts, std::string speaker, std::string body, std::string turn = "") {
    ASSERT_THAT(store_->AppendTranscriptTurn(
                    {.ts = ts,
                     .speaker = speaker,
                     .stream = kStream,
                     .body = body,
                     .agent = speaker == "agent" ? std::optional(memory::AgentTurnMeta{}) : std::nullopt,
                     .turn_id = turn}),
                IsOk());
  }
  // On an error this reports a failure and returns an empty transcript, so callers must assert the
  // bubble count before they index into it.
  RecentTranscript Open() {
    auto r = owner_->OpenChat({.profile_id = "p1", .agent_id = "main"});
    EXPECT_THAT(r.error(), IsOk());
    return r.ok() ? *r : RecentTranscript{};
  }
  // The card must come from Card(), since its service field is dereferenced unchecked. A time of 0
  // stands for the default, 11:00 on 10 January.
  base::Error Record(const std::string& turn, FlowStep card, int64_t ts = 0) {
    return owner_->RecordServiceActivity("main", kStream, turn, ts ? ts : Berlin(10, 11, 0), *card.service);
  }
  // A Turn's live activity in the event log: started, one tool call, the reply.
  void LiveTurn(const std::string& turn) {
    eventlog::Context ctx{.profile_id = "p1", .agent_id = "main", .stream = kStream, .turn_id = turn};
    int64_t t = Berlin(10, 11, 0);
    ASSERT_THAT(log_->AppendAt(t, "turn.started", base::json::RawMessage{R"({"source":"chat"})"}, ctx).err, IsOk());
    eventlog::Appended req = log_->AppendAt(t + 10, "invoker.request",
                                            base::json::RawMessage{R"({"role":"agent","invoker":"claude"})"}, ctx);
    // The steps take the request event as their parent, so they hang below it in the activity tree
    // instead of standing beside it.
    eventlog::Context child = ctx;
    child.parent_id = req.event.id;
    ASSERT_THAT(log_->AppendAt(t + 20, "agent.reasoning", base::json::RawMessage{R"({"text":"plan"})"}, child).err,
                IsOk());
    ASSERT_THAT(log_->AppendAt(t + 30, "agent.tool_use",
                               base::json::RawMessage{R"({"id":"T","name":"Read","input":{"path":"<a>"}})"}, child)
                    .err,
                IsOk());
    ASSERT_THAT(log_->AppendAt(t + 40, "agent.message", base::json::RawMessage{R"({"text":"Done."})"}, child).err,
                IsOk());
  }
  // Returns a copy made under the lock, so a test can walk the list while further events arrive.
  std::vector<TurnActivityEvent> TurnEvents() {
    std::lock_guard lock(mu_);
    return turn_events_;
  }
  std::vector<ServiceActivityEvent> ServiceEvents() {
    std::lock_guard lock(mu_);
    return service_events_;
  }

  agents::testing::ProfileDir dir_;
  base::FakeClock clock_;
  std::unique_ptr<eventlog::Log> log_;
  std::unique_ptr<memory::Store> store_;
  FakeRuntime runtime_;
  std::unique_ptr<Owner> owner_;
  base::Registration sub_;
  std::mutex mu_;
  std::vector<TurnActivityEvent> turn_events_;
  std::vector<ServiceActivityEvent> service_events_;
};

// --- cards ---

TEST(MergeServiceActivityTest, KeepsOneCardPerServiceIdentity) {
  // Each row merges steps into flow. In the second row, stop, start and logs meet a card that
  // holds start: start is skipped and the others are appended in their order, giving start, stop,
  // logs.
  struct Row {
    const char* name;
    std::vector<FlowStep> flow, steps, want;
  } rows[] = {
      {"same action again changes nothing",
       {Card("s1", "p1", {"start"})},
       {Card("s1", "p1", {"start"})},
       {Card("s1", "p1", {"start"})}},
      {"second action joins the card in order, first name kept",
       {Card("s1", "p1", {"start"}, "web")},
       {Card("s1", "p1", {"stop", "start", "logs"}, "renamed")},
       {Card("s1", "p1", {"start", "stop", "logs"}, "web")}},
      {"two Services, or one ID from two Profiles, are two cards",
       {Card("s1", "p1", {"start"})},
       {Card("s2", "p1", {"start"}), Card("s1", "p2", {"stop"})},
       {Card("s1", "p1", {"start"}), Card("s2", "p1", {"start"}), Card("s1", "p2", {"stop"})}},
      {"other steps stay in place; steps without a record are ignored",
       {Step("message", "hi"), Card("s1", "p1", {"a"}), Step("tool")},
       {FlowStep{.kind = "service", .label = "bare"}, Step("tool"), Card("s1", "p1", {"b"})},
       {Step("message", "hi"), Card("s1", "p1", {"a", "b"}), Step("tool")}},
  };
  for (const Row& r : rows) EXPECT_EQ(MergeServiceActivity(r.flow, r.steps), r.want) << r.name;
}

// The empty thinking step must not add a separator of its own: one, empty and three give a single
// blank line between the words, not two.
TEST(JoinedThinkingTest, JoinsNonEmptyThinkingWithABlankLine) {
  EXPECT_EQ(
      JoinedThinking({Step("thinking", "one"), Step("message", "m"), Step("thinking", ""), Step("thinking", "three")}),
      "one\n\nthree");
  EXPECT_EQ(JoinedThinking({Step("message", "m")}), "");
}

TEST_F(ActivityTest, RecordingACardSavesAndPublishesOnlyChanges) {
  ASSERT_THAT(Record("trn-1", Card("s1", "p1", {"start"})), IsOk());
  ASSERT_THAT(Record("trn-1", Card("s1", "p1", {"start"})), IsOk());
  EXPECT_EQ(CountLines(DayFile(Berlin(10, 11, 0))), 1u);
  ASSERT_EQ(ServiceEvents().size(), 1u);
  ASSERT_THAT(Record("trn-1", Card("s1", "p1", {"stop"})), IsOk());
  // A change is appended as a new line and the earlier one stays, so the file grows from one line
  // to two. Readers take the last line of a Turn.
  EXPECT_EQ(CountLines(DayFile(Berlin(10, 11, 0))), 2u);
  std::vector<ServiceActivityEvent> evs = ServiceEvents();
  ASSERT_EQ(evs.size(), 2u);
  EXPECT_EQ(evs[1].profile_id, "p1");
  EXPECT_EQ(evs[1].turn_id, "trn-1");
  // The event carries the whole merged card, start and stop, not just the action that was added.
  EXPECT_THAT(evs[1].flow, ElementsAre(Card("s1", "p1", {"start", "stop"})));
}

TEST_F(ActivityTest, AFailedSaveKeepsNoCardSoTheActionCanBeRecordedAgain) {
  // Only the parent is created, because the activity folder's own path has to become a plain file
  // in the next step.
  std::filesystem::create_directories(std::filesystem::path(Folder()).parent_path());
  AppendRaw(Folder(), "not a folder");  // the activity folder is a file: appends fail
  base::Error err = Record("trn-1", Card("s1", "p1", {"start"}));
  EXPECT_THAT(fmt::format("{}", err), HasSubstr("save Service card: "));
  EXPECT_TRUE(ServiceEvents().empty());
  // With the obstacle gone, the same action must save and publish. Had the failed attempt left its
  // card in memory, this one would count as a repeat and publish nothing.
  std::filesystem::remove(Folder());
  ASSERT_THAT(Record("trn-1", Card("s1", "p1", {"start"})), IsOk());
  EXPECT_EQ(ServiceEvents().size(), 1u);
}

TEST_F(ActivityTest, SubscribersMayRecordCardsAndTakeSnapshotsWhileCardsArePublished) {
  // Publication happens after the activity lock is let go: a subscriber calling back in
  // neither deadlocks nor reorders the events.
  auto inner = owner_->Subscribe([this](const Event& ev) {
    const auto* s = std::get_if<ServiceActivityEvent>(&ev);
    // Answers only the event with one card. The nested record publishes two cards, so that event
    // is passed over here and does not call in again.
    if (!s || s->flow.size() != 1) return;
    EXPECT_THAT(Record("trn-1", Card("s2", "p1", {"start"})), IsOk());
    ActivityTestPeer::Snapshot(*owner_, "main", kStream, "trn-1", true);
  });
  ASSERT_THAT(Record("trn-1", Card("s1", "p1", {"start"})), IsOk());
  std::vector<ServiceActivityEvent> evs = ServiceEvents();
  ASSERT_EQ(evs.size(), 2u);
  // The outer event has to arrive before the nested one, so the card counts read 1 and then 2.
  EXPECT_EQ(evs[0].flow.size(), 1u);
  EXPECT_EQ(evs[1].flow.size(), 2u);
}

// --- snapshots ---

TEST_F(ActivityTest, AFinalSnapshotWithOnlyCardsSavesThemAndForgetsThem) {
  ASSERT_THAT(Record("trn-1", Card("s1", "p1", {"start"})), IsOk());
  ASSERT_THAT(Record("trn-1", Card("s2", "p1", {"stop"})), IsOk());
  auto snap = ActivityTestPeer::Snapshot(*owner_, "main", kStream, "trn-1", false);
  ASSERT_TRUE(snap.has_value());
  // Nothing was written to the event log for this Turn, so the tree is empty, yet the two cards
  // are enough to yield a snapshot.
  EXPECT_TRUE(snap->tree.roots.empty());
  EXPECT_EQ(snap->flow.size(), 2u);
  // The range from 0 to INT64_MAX lets every time stamp through. Several lines exist for this Turn
  // by now, and the map keeps one record for it.
  ActivityRecords got =
      Must(ActivityTestPeer::History(*owner_).ReadDay(DayFile(NowMs()), 0, INT64_MAX, std::nullopt, nullptr, false));
  ASSERT_TRUE(got.contains("trn-1"));
  EXPECT_EQ(got["trn-1"].activity_count, 0);
  EXPECT_EQ(got["trn-1"].flow.size(), 2u);
  // Forgotten: the same action starts a new card list.
  ASSERT_THAT(Record("trn-1", Card("s1", "p1", {"start"})), IsOk());
  // The last event before this one had two cards. A count of 1 therefore proves both that a new
  // event went out and that the old list was gone.
  EXPECT_EQ(ServiceEvents().back().flow.size(), 1u);
  // Nothing live and no cards: nothing to show, nothing saved, the event still goes out.
  size_t lines = CountLines(DayFile(NowMs()));
  ActivityTestPeer::EmitPipeline(*owner_, "main", kStream, false, "trn-2");
  EXPECT_EQ(CountLines(DayFile(NowMs())), lines);
  ASSERT_FALSE(TurnEvents().empty());
  EXPECT_FALSE(TurnEvents().back().debug.has_value());
  EXPECT_EQ(TurnEvents().back().turn_id, "trn-2");
}

TEST_F(ActivityTest, PipelineActivityPublishesRunningThenFinalAndSavesEach) {
  LiveTurn("trn-1");
  ASSERT_THAT(Record("trn-1", Card("s1", "p1", {"start"})), IsOk());
  ActivityTestPeer::EmitPipeline(*owner_, "main", kStream, true, "trn-1");
  ActivityTestPeer::EmitPipeline(*owner_, "main", kStream, false, "trn-1");
  std::vector<TurnActivityEvent> evs = TurnEvents();
  ASSERT_EQ(evs.size(), 2u);
  EXPECT_TRUE(evs[0].running);
  EXPECT_FALSE(evs[1].running);
  for (const TurnActivityEvent& ev : evs) {
    ASSERT_TRUE(ev.debug.has_value());
    EXPECT_FALSE(ev.debug->roots.empty());
    std::vector<std::string> kinds;
    for (const FlowStep& s : ev.flow) kinds.push_back(s.kind);
    // Steps from the log come first and the card is joined at the end. The start and request
    // events add no step of their own to the flow.
    EXPECT_THAT(kinds, ElementsAre("thinking", "tool", "message", "service"));
  }
  // The final snapshot released the live activity: a later one has nothing left.
  EXPECT_FALSE(ActivityTestPeer::Snapshot(*owner_, "main", kStream, "trn-1", false).has_value());
  // Two lines saved; the history shows the last, with its count and thinking.
  Say(Berlin(10, 11, 0), "user", "hi");
  Say(Berlin(10, 11, 1), "agent", "Done.", "trn-1");
  RecentTranscript page = Open();
  ASSERT_EQ(page.bubbles.size(), 2u);
  const TranscriptBubble& reply = page.bubbles[1];
  EXPECT_EQ(reply.activity_count, 2);  // thinking and tool; the reply and the card are not counted
  EXPECT_EQ(reply.thinking, "plan");
  EXPECT_EQ(reply.flow.size(), 4u);
}

// --- history ---

TEST_F(ActivityTest, HistoryPutsTheLastSavedFlowOfEachTurnOnItsReply) {
  int64_t t = Berlin(10, 11, 0);
  Say(t, "user", "one");
  Say(t + 1000, "agent", "reply one", "trn-1");
  Say(t + 2000, "user", "two");
  Say(t + 3000, "agent", "reply two", "trn-2");
  // Builds a finished day-file line, so a test can save counts, streams and times that the Owner
  // would not produce itself.
  auto rec = [&](std::string turn, std::string stream, std::vector<FlowStep> flow, int64_t count,
                 std::optional<int64_t> elapsed = std::nullopt) {
    ActivityRecord r;
    r.ts = t + 1500;
    r.turn_id = std::move(turn);
    r.stream = std::move(stream);
    r.flow = std::move(flow);
    r.activity_count = count;
    r.elapsed_ms = elapsed;
    return Line(r);
  };
  AppendRaw(DayFile(t), rec("trn-1", kStream, {Step("tool", "", "old")}, 1));
  AppendRaw(DayFile(t), rec("trn-1", kStream, {Step("tool", "", "older")}, 1));
  // The third line for the Turn replaces the two above it. Its summary holds the literal
  // characters of two JSON escapes, not angle brackets, and history must turn them into <b>.
  AppendRaw(DayFile(t), rec("trn-1", kStream,
                            {Step("thinking", "a"), Step("thinking", ""), Step("thinking", "c"),
                             Step("tool", "", "\\u003cb\\u003e")},
                            3, 4200));
  AppendRaw(DayFile(t), rec("trn-2", "other-stream", {Step("tool")}, 9));
  RecentTranscript page = Open();
  ASSERT_EQ(page.bubbles.size(), 4u);
  const TranscriptBubble& one = page.bubbles[1];
  // The count is taken from the saved record: the flow has four steps, one of them an empty
  // thinking step, but the record says 3.
  EXPECT_EQ(one.activity_count, 3);
  EXPECT_EQ(one.thinking, "a\n\nc");
  ASSERT_EQ(one.flow.size(), 4u);
  EXPECT_EQ(one.flow[3].summary, "<b>");
  ASSERT_TRUE(one.meta.has_value());
  // The elapsed time of the record lands in the reply's own metadata, which the transcript line
  // had left without it.
  EXPECT_EQ(one.meta->elapsed_ms, 4200);
  const TranscriptBubble& two = page.bubbles[3];
  EXPECT_FALSE(two.activity_count.has_value());  // saved on another stream
  EXPECT_TRUE(two.flow.empty());
}

TEST_F(ActivityTest, CardsOfTurnsWithoutASavedReplyBecomeBubblesOfTheirOwn) {
  int64_t t = Berlin(10, 11, 0);
  Say(t, "user", "start the site");
  // Saved at the very time of the user message, which makes the order of the two a tie that the
  // page has to settle.
  ASSERT_THAT(Record("trn-open", Card("s1", "p1", {"start"}), t), IsOk());
  Say(t + 5000, "user", "and reply");
  Say(t + 6000, "agent", "ok", "trn-done");
  // The card's time, t + 5000, is earlier than the reply's, t + 6000. They are still joined,
  // because the match goes by Turn ID and not by time.
  ASSERT_THAT(Record("trn-done", Card("s2", "p1", {"start"}), t + 5000), IsOk());
  RecentTranscript page = Open();
  ASSERT_EQ(page.bubbles.size(), 4u);
  // Same time stamp as its user message, and after it.
  EXPECT_EQ(page.bubbles[0].body, "start the site");
  const TranscriptBubble& card = page.bubbles[1];
  EXPECT_EQ(card.role, "agent");
  EXPECT_EQ(card.body, "");
  EXPECT_EQ(card.ts, t);
  EXPECT_EQ(card.turn_id, "trn-open");
  EXPECT_EQ(card.stream, kStream);
  EXPECT_THAT(card.flow, ElementsAre(Card("s1", "p1", {"start"})));
  // The Turn with a saved reply shows its card on the reply, not in a bubble of its own.
  EXPECT_EQ(page.bubbles[3].turn_id, "trn-done");
  EXPECT_THAT(page.bubbles[3].flow, ElementsAre(Card("s2", "p1", {"start"})));
}

TEST_F(ActivityTest, CardPagesKeepToTheirWindow) {
  int64_t t = Berlin(10, 11, 0);
  // Two days before the messages, so this card sits in a different day file from the others.
  ASSERT_THAT(Record("trn-old", Card("s1", "p1", {"a"}), Berlin(8, 9, 0)), IsOk());
  for (int i = 0; i < 3; ++i) {
    Say(t + i * 10'000, "user", "m");
    Say(t + i * 10'000 + 1000, "agent", "r", "trn-" + std::to_string(i));
  }
  // Later than the last reply, which is at t + 21,000.
  ASSERT_THAT(Record("trn-late", Card("s1", "p1", {"b"}), t + 25'000), IsOk());
  // A page with older bubbles leaves older cards for the older page.
  auto older = owner_->GetTranscriptPage({.agent_id = "main", .limit = 2});
  ASSERT_THAT(older.error(), IsOk());
  // A limit of 2 takes the messages at t + 20,000 and t + 21,000. Four older ones remain for the
  // next page, and the card from two days before belongs there.
  for (const TranscriptBubble& b : older->bubbles) EXPECT_NE(b.turn_id, "trn-old");
  // BeforeTS leaves out cards at or after it.
  auto before = owner_->GetTranscriptPage({.agent_id = "main", .limit = 50, .before_ts = t + 20'000});
  ASSERT_THAT(before.error(), IsOk());
  std::vector<std::string> turns;
  for (const TranscriptBubble& b : before->bubbles)
    if (!b.flow.empty()) turns.push_back(b.turn_id);
  // Four messages lie before t + 20,000, fewer than the limit of 50, so no older page follows and
  // the old card must appear here. The card at t + 25,000 is past the bound.
  EXPECT_THAT(turns, ElementsAre("trn-old"));
}

TEST_F(ActivityTest, AnAgentWithoutActivityGetsNoCardsAndNoError) {
  Say(Berlin(10, 11, 0), "user", "hi");
  EXPECT_EQ(Open().bubbles.size(), 1u);
  // Reading history must not create the activity folder as a side effect.
  EXPECT_FALSE(std::filesystem::exists(Folder()));
}

// --- the day-index cache ---

TEST_F(ActivityTest, TheDayIndexFollowsAppendsAndDeletes) {
  ActivityHistory& h = ActivityTestPeer::History(*owner_);
  int64_t t = Berlin(10, 11, 0);
  std::string path = DayFile(t);
  ActivityRecord r{.ts = t, .turn_id = "trn-1", .stream = kStream, .activity_count = 1};
  AppendRaw(path, Line(r));
  ActivityRecords got = Must(h.Records(Folder(), t - 1, t + 1, {"trn-1"}));
  EXPECT_EQ(got["trn-1"].activity_count, 1);
  EXPECT_TRUE(h.IsCached(path));
  // The file is already cached, so the index must notice that it grew. The new line has the same
  // Turn and time, and being later in the file it wins: 7 replaces 1.
  r.activity_count = 7;
  AppendRaw(path, Line(r));
  got = Must(h.Records(Folder(), t - 1, t + 1, {"trn-1"}));
  EXPECT_EQ(got["trn-1"].activity_count, 7);
  // A missing day file is an empty result, not an error, and the read that finds it gone also
  // drops its entry and gives back its bytes.
  std::filesystem::remove(path);
  got = Must(h.Records(Folder(), t - 1, t + 1, {"trn-1"}));
  EXPECT_TRUE(got.empty());
  EXPECT_FALSE(h.IsCached(path));
  EXPECT_EQ(h.CachedBytes(), 0);
}

TEST_F(ActivityTest, TheDayIndexEvictsTheLeastRecentlyUsedDay) {
  // A history of its own instead of the Owner's, so the count of cached days starts at zero.
  ActivityHistory h;
  std::vector<std::string> paths;
  // Makes 257 files, numbered 0 to 256: one more than the 256 days the cache is expected to hold.
  for (int i = 0; i <= 256; ++i) {
    std::string path = dir_.path() + "/days/" + std::to_string(i) + ".jsonl";
    ActivityRecord r{.ts = 1000 + i, .turn_id = "trn-" + std::to_string(i)};
    AppendRaw(path, Line(r));
    paths.push_back(path);
  }
  for (int i = 0; i < 256; ++i)
    ASSERT_THAT(h.ReadDay(paths[i], 0, INT64_MAX, std::nullopt, nullptr, false).error(), IsOk());
  // Day 0 is used again, so day 1 is now the least recently used.
  ASSERT_THAT(h.ReadDay(paths[0], 0, INT64_MAX, std::nullopt, nullptr, false).error(), IsOk());
  EXPECT_EQ(h.CachedDays(), 256u);
  // The 257th day needs room, so exactly one entry must go and the count stays at 256.
  ASSERT_THAT(h.ReadDay(paths[256], 0, INT64_MAX, std::nullopt, nullptr, false).error(), IsOk());
  EXPECT_EQ(h.CachedDays(), 256u);
  EXPECT_TRUE(h.IsCached(paths[0]));
  EXPECT_FALSE(h.IsCached(paths[1]));
  EXPECT_TRUE(h.IsCached(paths[256]));
}

TEST_F(ActivityTest, TheDayIndexSkipsBadLines) {
  ActivityRecord good{.ts = 5000, .turn_id = "trn-good", .stream = kStream, .activity_count = 2};
  // This value alone is longer than the limit, so the line that contains it is too long whatever
  // else it holds.
  std::string huge(platform::activityfiles::kActivityLineLimit + 10, 'x');
  struct Row {
    const char* name;
    std::string before;  // written before the good line
    std::string after;   // written after it
  } rows[] = {
      {"undecodable line", "{not json\n", ""},
      {"empty and foreign lines", "\n[1,2]\n\"text\"\n", ""},
      {"task-run record without a Turn ID",
       R"({"ts":5000,"task_id":"t","task_run_id":"r","activity_count":9})"
       "\n",
       ""},
      {"over-long line", "{\"ts\":5000,\"turn_id\":\"trn-good\",\"stream\":\"" + huge + "\"}\n", ""},
      {"torn last line of a later record", "", R"({"ts":5001,"turn_id":"trn-good","activity_count":99,"fl)"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    ActivityHistory h;
    // The row's index names the file, and each row has its own history, so no row sees another's
    // lines or cached index.
    std::string path = dir_.path() + "/bad/" + std::to_string(&r - rows) + ".jsonl";
    AppendRaw(path, r.before + Line(good) + r.after);
    ActivityRecords got = Must(h.ReadDay(path, 0, INT64_MAX, std::nullopt, nullptr, false));
    ASSERT_EQ(got.size(), 1u);
    // The torn line carries the same Turn ID with a count of 99, and the task-run record has 9, so
    // a 2 shows that neither was taken.
    EXPECT_EQ(got["trn-good"].activity_count, 2);
  }
}

TEST_F(ActivityTest, ALineChangedSinceIndexingIsDropped) {
  ActivityHistory h;
  std::string path = dir_.path() + "/changed.jsonl";
  ActivityRecord r{.ts = 5000, .turn_id = "trn-1", .stream = kStream};
  AppendRaw(path, Line(r));
  int fd = ::open(path.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  // The index has to be built before the file is rewritten, so that the later read starts from
  // offsets that belong to the old line.
  ASSERT_THAT(h.Index(path, fd).error(), IsOk());
  ::close(fd);
  // Same size and time, another Turn: the cached index no longer matches the line.
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  std::string line = Line(r);
  // Five characters replace five, which keeps the file size the same.
  line.replace(line.find("trn-1"), 5, "trn-2");
  {
    // The inner scope closes the stream before the times are put back; a flush after that would
    // set a new modification time and give the change away.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << line;
  }
  struct timespec times[2] = {st.st_atim, st.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  ActivityRecords got = Must(h.ReadDay(path, 0, INT64_MAX, std::nullopt, nullptr, false));
  // The index promises trn-1 at this place but the line now says trn-2. Neither is returned: the
  // entry is stale and the new Turn was never indexed.
  EXPECT_TRUE(got.empty());
}

// A writer killed in the middle of a Turn that recorded Service cards leaves a torn last
// line; after reopening, the history still shows the card, and the next record survives.
TEST_F(ActivityTest, AWriterKilledMidLineLeavesTheCardReadable) {
  int64_t t = Berlin(10, 11, 0);
  Say(t, "user", "start it");
  // Lets the child report that the torn line is written, so the kill cannot come too early.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child leaves only through _exit or the kill. It never returns into the test framework or
  // destroys the fixture it shares files with.
  if (child == 0) {
    ::close(ready[0]);
    OwnerOptions o;
    o.profile_id = "p1";
    o.runtime = &runtime_;
    o.profile_root = dir_.path();
    auto owner = Owner::New(std::move(o));
    if (!owner.ok()) ::_exit(2);
    if ((*owner)->RecordServiceActivity("main", kStream, "trn-1", t, *Card("s1", "p1", {"start"}).service)) ::_exit(3);
    // The next card's line, cut off where the kill lands.
    ActivityRecord next{.ts = t, .turn_id = "trn-1", .stream = kStream, .flow = {Card("s1", "p1", {"start", "x"})}};
    // Half a line and no newline: the fragment would add the action x if it were ever accepted.
    std::string line = Line(next);
    AppendRaw(DayFile(t), line.substr(0, line.size() / 2));
    (void)!::write(ready[1], "k", 1);
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char c = 0;
  // Blocks until the child has written the fragment. If the child exits early, no write end is
  // left open, so read returns 0 and the test fails instead of hanging.
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ::close(ready[0]);
  ASSERT_EQ(::kill(child, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // Confirms that the kill ended the child, not one of its own exits with status 2 or 3.
  ASSERT_TRUE(WIFSIGNALED(status));

  Reopen();
  RecentTranscript page = Open();
  ASSERT_EQ(page.bubbles.size(), 2u);
  EXPECT_EQ(page.bubbles[1].turn_id, "trn-1");
  // Only start is shown: the complete line counts and the torn one, with start and x, is ignored.
  EXPECT_THAT(page.bubbles[1].flow, ElementsAre(Card("s1", "p1", {"start"})));

  // The reopened Owner keeps no cards of before; the new line must not be glued to the
  // fragment, or the history would still show the old card.
  ASSERT_THAT(Record("trn-1", Card("s2", "p1", {"stop"}), t), IsOk());
  page = Open();
  ASSERT_EQ(page.bubbles.size(), 2u);
  // The new Owner began an empty list, so its line holds s2 alone and, as the last complete line
  // of the Turn, replaces s1.
  EXPECT_THAT(page.bubbles[1].flow, ElementsAre(Card("s2", "p1", {"stop"})));
}

}  // namespace
}  // namespace domain::conversation
