// Notification fixtures fed straight to a turn run: what is streamed, what the response
// holds, token usage, sub-agent threads and when a parent turn counts as finished.

#include "platform/codex/turn_run.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/testing/fake_clock.h"
#include "base/testing/matchers.h"
#include "platform/codex/testing/test_util.h"
#include "platform/invokers/errors.h"

namespace platform::codex {
namespace {

using namespace std::chrono_literals;
using base::json::Value;
using base::testing::ErrorIs;
using base::testing::ErrorText;
using base::testing::IsOk;
using testing::Describe;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

// One notification as a fixture writes it. The filled-in turnId applies to methods outside
// "turn/"; a "turn/..." note names its turn by the id inside its "turn" object, so Feed adds just
// the threadId there.
struct Note {
  std::string method;
  std::string params;  // threadId "th" and turnId "t1" are filled in when absent
};

// Owns one run together with all it reports to. The callbacks capture this, so a Harness must stay
// where it was built; a copied or moved one would still record into the old object.
class Harness {
 public:
  // With set_turn the run starts with turn "t1" accepted. Without it the run has no turn id yet
  // and holds back notifications until the test calls SetTurnID itself.
  explicit Harness(bool set_turn = true) {
    TurnRun::Options o;
    o.thread_id = "th";
    o.handler = [this](const invokers::StreamChunk& c) { chunks.push_back(c); };
    o.raw_stdout_limit = 1 << 20;
    o.clock = &clock;
    o.interrupt_child = [this](const std::string& t, const std::string& u) { interrupted.push_back(t + "/" + u); };
    // Records the admission of a sub-agent turn as "thread/turn" and returns a nil error, which
    // admits it.
    o.bind_subagent_turn = [this](std::string_view t, std::string_view u) {
      bound.push_back(std::string(t) + "/" + std::string(u));
      return base::Error();
    };
    run = TurnRun::New(std::move(o));
    if (set_turn) {
      EXPECT_THAT(run->SetTurnID("t1"), IsOk());
      // The thread is named once the turn is accepted; the cases below are about what follows.
      EXPECT_THAT(Described(), ElementsAre("session:th"));
      // Drops the session chunk, so the exact chunk lists in the tests start with the first
      // notification they feed.
      chunks.clear();
    }
  }

  // Builds the params and the raw message from the same value, then calls Handle as the reader
  // would. A decode error is handed to Handle instead of failing the test here, so a test can
  // check how the run treats a half-decoded notification.
  base::Error Feed(const Note& n) {
    base::Result<Value> parsed = base::json::Parse(n.params);
    EXPECT_TRUE(parsed.ok()) << n.params;
    // A fixture that is not valid JSON has already failed the expectation above; the empty object
    // avoids reading the value of a failed result.
    Value p = parsed.ok() ? *parsed : Value::EmptyObject();
    if (p.Find("threadId") == nullptr) p.Set("threadId", "th");
    // Absent is what counts, not blank: an explicit "turnId":"" is kept as it is, which lets a
    // case feed a notification that names no turn.
    if (p.Find("turnId") == nullptr && !n.method.starts_with("turn/")) p.Set("turnId", "t1");
    Value msg = Value::EmptyObject();
    msg.Set("method", n.method);
    msg.Set("params", p);
    NotificationParams np;
    base::Error de = base::json::Decode(p, np);
    return run->Handle(n.method, testing::Text(msg), de, std::move(np));
  }
  // For notifications the run must accept. A test that expects an error from Handle calls Feed
  // directly.
  void FeedAll(const std::vector<Note>& notes) {
    for (const Note& n : notes) EXPECT_THAT(Feed(n), IsOk()) << n.method << " " << n.params;
  }
  std::vector<std::string> Described() const {
    std::vector<std::string> out;
    for (const auto& c : chunks) out.push_back(Describe(c));
    return out;
  }
  // Looks at the slot without taking the error out, so a later Take in the same test still
  // receives it.
  bool Done() const { return run->done().IsReady(); }

  base::FakeClock clock;
  std::vector<invokers::StreamChunk> chunks;
  std::vector<std::string> interrupted, bound;
  // Declared last and so destroyed first, while the clock and the vectors that its callbacks write
  // to still exist.
  std::shared_ptr<TurnRun> run;
};

// Successful end of the harness's own turn. The id must match the "t1" given to SetTurnID.
const Note kCompleted{"turn/completed", R"({"turn":{"id":"t1","status":"completed"}})"};

// Each case runs on a fresh harness. The chunks are compared first, then the turn is completed and
// the response is checked, so the chunk lists cover what is sent before "turn/completed".
TEST(TurnRunTest, NotificationsBecomeChunksAndTheResponse) {
  struct Case {
    std::string name;
    std::vector<Note> notes;
    // Expected chunks in the notation of Describe. A "^" after "text:" marks the start of a new
    // message: a completed "Hello!" after the streamed "Hel" sends just "lo!", while "xyz" after
    // "abc" cannot extend it and starts again as "text:^xyz".
    std::vector<std::string> chunks;
    // The final answer, not all the streamed text: in the commentary case "Looking" is streamed
    // before the command, but the text is "Done" alone.
    std::string text;
    // Holds completed reasoning items, one entry per item with its summary parts joined by a
    // newline, so r2 gives "Second\n part". r3 is streamed without a completion and has no entry.
    // The blank line between items belongs to the chunks and does not appear here.
    std::vector<std::string> reasoning;
  } cases[] = {
      {"a streamed final answer completed with the same text sends nothing more",
       {{"item/started", R"({"item":{"id":"m1","type":"agentMessage","phase":"final_answer"}})"},
        {"item/agentMessage/delta", R"({"itemId":"m1","delta":"Hel"})"},
        {"item/agentMessage/delta", R"({"itemId":"m1","delta":"lo"})"},
        {"item/completed", R"({"item":{"id":"m1","type":"agentMessage","phase":"final_answer","text":"Hello"}})"}},
       {"text:^Hel", "text:lo"},
       "Hello",
       {}},
      {"a completion that extends the stream sends the rest",
       {{"item/agentMessage/delta", R"({"itemId":"m1","delta":"Hel"})"},
        {"item/completed", R"({"item":{"id":"m1","type":"agentMessage","text":"Hello!"}})"}},
       {"text:^Hel", "text:lo!"},
       "Hello!",
       {}},
      {"a completion that differs is sent whole as a new message",
       {{"item/agentMessage/delta", R"({"itemId":"m1","delta":"abc"})"},
        {"item/completed", R"({"item":{"id":"m1","type":"agentMessage","text":"xyz"}})"}},
       {"text:^abc", "text:^xyz"},
       "xyz",
       {}},
      {"commentary streams but only the answer after the last tool is the text",
       {{"item/started", R"({"item":{"id":"m1","type":"agentMessage","phase":"commentary"}})"},
        {"item/agentMessage/delta", R"({"itemId":"m1","delta":"Looking"})"},
        {"item/completed", R"({"item":{"id":"m1","type":"agentMessage","phase":"commentary","text":"Looking"}})"},
        {"item/started", R"({"item":{"id":"c1","type":"commandExecution","command":"ls"}})"},
        {"item/completed",
         R"({"item":{"id":"c1","type":"commandExecution","command":"ls","aggregatedOutput":"a\n","exitCode":0}})"},
        {"item/started", R"({"item":{"id":"m2","type":"agentMessage","phase":"final_answer"}})"},
        {"item/agentMessage/delta", R"({"itemId":"m2","delta":"Done"})"},
        {"item/completed", R"({"item":{"id":"m2","type":"agentMessage","phase":"final_answer","text":"Done"}})"}},
       {"text:^Looking", R"(tool_use:command_execution {"command":"ls"})", "tool_result:command_execution a\n",
        "text:^Done"},
       "Done",
       {}},
      {"reasoning streamed and reasoning only completed",
       {{"item/reasoning/summaryTextDelta", R"({"itemId":"r1","delta":"Think "})"},
        {"item/completed", R"({"item":{"id":"r1","type":"reasoning","summary":["Think"]}})"},
        {"item/completed", R"({"item":{"id":"r2","type":"reasoning","summary":["Second"," part"]}})"},
        {"item/reasoning/summaryTextDelta", R"({"itemId":"r3","delta":"Third"})"}},
       {"reasoning:Think ", "reasoning:\n\nSecond\n part", "reasoning:\n\nThird"},
       "",
       {"Think", "Second\n part"}},
      {"a web search is reported at its completion",
       {{"item/started", R"({"item":{"id":"w1","type":"webSearch"},"startedAtMs":100})"},
        {"item/completed", R"({"item":{"id":"w1","type":"webSearch","query":"q","action":null},"completedAtMs":200})"}},
       {R"(tool_use:web_search {"query":"q"})", "tool_result:web_search "},
       "",
       {}},
      {"token reports: repeats and counter resets add nothing",
       {{"thread/tokenUsage/updated",
         R"({"tokenUsage":{"last":{"inputTokens":10,"cachedInputTokens":4,"outputTokens":3,"totalTokens":13},
             "total":{"inputTokens":500,"cachedInputTokens":100,"outputTokens":50,"totalTokens":550},
             "modelContextWindow":1000}})"},
        {"thread/tokenUsage/updated",
         R"({"tokenUsage":{"last":{"inputTokens":10,"cachedInputTokens":4,"outputTokens":3,"totalTokens":13},
             "total":{"inputTokens":500,"cachedInputTokens":100,"outputTokens":50,"totalTokens":550}}})"},
        {"thread/tokenUsage/updated",
         R"({"tokenUsage":{"last":{"inputTokens":20,"outputTokens":5},
             "total":{"inputTokens":520,"cachedInputTokens":104,"outputTokens":55,"cacheWriteInputTokens":2}}})"},
        {"thread/tokenUsage/updated",
         R"({"tokenUsage":{"last":{"inputTokens":7,"outputTokens":1,"totalTokens":8},
             "total":{"inputTokens":7,"outputTokens":1,"totalTokens":8}}})"},
        {"thread/tokenUsage/updated",
         R"({"tokenUsage":{"last":{"inputTokens":3,"outputTokens":1,"totalTokens":4},
             "total":{"inputTokens":10,"outputTokens":2,"totalTokens":12}}})"}},
       {"usage:in=6 out=3 cr=4 cw=0 win=1000 first=10 last=10 ctx=13",
        "usage:in=22 out=8 cr=8 cw=2 win=1000 first=10 last=20 ctx=25",
        "usage:in=25 out=9 cr=8 cw=2 win=1000 first=10 last=3 ctx=4"},
       "",
       {}},
      {"review verdicts",
       {{"item/autoApprovalReview/completed",
         R"({"targetItemId":"c1","review":{"status":"approved","rationale":" safe "}})"},
        {"item/autoApprovalReview/completed", R"({"targetItemId":"c2","review":{"status":"denied","rationale":"no"}})"},
        {"item/autoApprovalReview/completed", R"({"targetItemId":"c3","review":{"status":"timedOut"}})"},
        {"item/autoApprovalReview/completed", R"({"targetItemId":"c4","review":{"status":"pending"}})"},
        {"item/autoApprovalReview/completed", R"({"review":{"status":"approved"}})"}},
       {"permission_review:c1 approved safe", "permission_review:c2 refused no",
        "permission_review:c3 refused The review timed out."},
       "",
       {}},
      {"other turns of the thread and unknown methods are ignored",
       {{"item/agentMessage/delta", R"({"itemId":"m1","delta":"old","turnId":"t0"})"},
        {"item/agentMessage/delta", R"({"itemId":"m1","delta":"none","turnId":""})"},
        {"thread/status/changed", R"({"status":"idle"})"},
        {"item/agentMessage/delta", R"({"itemId":"m1","delta":"new"})"}},
       {"text:^new"},
       "new",
       {}},
  };
  // The usage case in numbers: the first report counts its "last" (10 input with 4 cached gives
  // in=6), not the thread's earlier 500. The repeated total adds nothing. Total 520 with 104
  // cached adds 20 - 4 = 16, so in=22. The drop to 7 is a counter reset and just moves the
  // baseline; the next total of 10 adds 3, so in=25. The window of 1000 stays when later reports
  // omit it.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.FeedAll(c.notes);
    EXPECT_THAT(h.Described(), ElementsAreArray(c.chunks));
    h.FeedAll({kCompleted});
    ASSERT_TRUE(h.Done());
    // Take after Done checks the outcome: a completed turn delivers a nil error, not merely a
    // filled slot.
    EXPECT_THAT(h.run->done().Take(), IsOk());
    invokers::Response r = h.run->Response();
    EXPECT_EQ(r.text, c.text);
    EXPECT_THAT(r.reasoning, ElementsAreArray(c.reasoning));
    EXPECT_EQ(r.session_id, "th");
  }
}

// The first two chunks belong to the web search and the last two to the sleep, which makes the
// indexes below depend on the order of the fixtures.
TEST(TurnRunTest, ChunkTimesComeFromTheNotifications) {
  Harness h;
  h.FeedAll({{"item/started", R"({"item":{"id":"w1","type":"webSearch"},"startedAtMs":100})"},
             {"item/completed", R"({"item":{"id":"w1","type":"webSearch","query":"q"},"completedAtMs":200})"},
             {"item/started", R"({"item":{"id":"s1","type":"sleep","durationMs":5}})"},
             {"item/completed", R"({"item":{"id":"s1","type":"sleep","durationMs":5},"completedAtMs":300})"}});
  ASSERT_EQ(h.chunks.size(), 4u);
  // The search's tool_use is held until the item completes, because the query is not known at its
  // start, yet it carries the start time of 100 and not the 200 of its completion.
  EXPECT_EQ(h.chunks[0].ts, 100);
  EXPECT_EQ(h.chunks[1].ts, 200);
  EXPECT_EQ(h.chunks[2].ts, h.clock.NowUnixMilli());  // no start time given: now
  EXPECT_EQ(h.chunks[3].ts, 300);
  invokers::Response r = h.run->Response();
  ASSERT_EQ(r.tool_calls.size(), 2u);
  EXPECT_EQ(r.tool_calls[0].use_ts, 100);
  EXPECT_EQ(r.tool_calls[0].result_ts, 200);
  // The clock is not advanced in this test, so the time the run took at the start of the sleep
  // still equals the current one.
  EXPECT_EQ(r.tool_calls[1].use_ts, h.clock.NowUnixMilli());
}

// Converts items directly, without a run. Names become snake case where known, as "spawnAgent" to
// "spawn_agent"; an unknown collaboration tool such as "fooBar" keeps its name and raw arguments,
// and a dynamic tool without a name falls back to its item type.
TEST(TurnRunTest, ToolCallsOfEveryItemType) {
  struct Case {
    // The input is compared as exact JSON text, so key order and spacing matter. For a file change
    // the input lists paths and kinds while the diffs, joined by a newline, become the output. For
    // an MCP result the text parts are joined and the image part is left out.
    std::string item, name, input, output;
    // Set by more than one sign: exit code 2, a "declined" or "failed" status, or an error object
    // is each enough in the rows below. A declined command has no exit code at all.
    bool is_error = false;
  } cases[] = {
      {R"({"type":"sleep","durationMs":250})", "sleep", R"({"duration_ms":250})", ""},
      {R"({"type":"webSearch","query":"q","action":{"type":"search","query":"q"}})", "web_search",
       R"({"type":"search","query":"q"})", ""},
      {R"({"type":"fileChange","status":"declined","changes":[{"path":"a.txt","kind":{"type":"add"},"diff":"+a"},
          {"path":"b.txt","kind":{"type":"update"},"diff":"-b"}]})",
       "file_change", R"({"changes":[{"path":"a.txt","kind":"add"},{"path":"b.txt","kind":"update"}]})", "+a\n-b",
       true},
      {R"({"type":"mcpToolCall","server":"tarnwick","tool":"get_topic","arguments":{"name":"x"},
          "result":{"content":[{"type":"text","text":"one"},{"type":"image","data":"AA"},{"type":"text","text":"two"}]}})",
       "mcp__tarnwick__get_topic", R"({"name":"x"})", "one\ntwo"},
      {R"({"type":"mcpToolCall","tool":"t","error":{"message":"denied"}})", "t", "", "denied", true},
      {R"({"type":"imageGeneration","status":"completed","revisedPrompt":"a cat","savedPath":"/tmp/c.png"})",
       "image_generation", R"({"revised_prompt":"a cat"})", R"({"saved_path":"/tmp/c.png","status":"completed"})"},
      {R"({"type":"imageGeneration","status":"failed","failure":{"kind":"quota"},"error":{"message":"no"}})",
       "image_generation", R"({"revised_prompt":""})", R"({"error":"no","failure":{"kind":"quota"},"status":"failed"})",
       true},
      {R"({"type":"commandExecution","command":"make","aggregatedOutput":"err","exitCode":2})", "command_execution",
       R"({"command":"make"})", "err", true},
      {R"({"type":"commandExecution","command":"rm -rf out","status":"declined"})", "command_execution",
       R"({"command":"rm -rf out"})", "", true},
      {R"({"type":"commandExecution","command":"ls","aggregatedOutput":"a","exitCode":0,"status":"completed"})",
       "command_execution", R"({"command":"ls"})", "a"},
      {R"({"type":"subAgentActivity","kind":"interacted","agentPath":"/a/b"})", "message_agent", R"({"agent":"/a/b"})",
       ""},
      {R"({"type":"contextCompaction","arguments":{"x":1}})", "context_compaction", R"({"x":1})", ""},
      {R"({"type":"collabAgentToolCall","tool":"spawnAgent","receiverThreadIds":["c1"],"prompt":"go","status":"failed"})",
       "spawn_agent", R"({"agents":["c1"],"prompt":"go"})", "", true},
      {R"({"type":"collabAgentToolCall","tool":"fooBar","arguments":{"k":"v"}})", "fooBar", R"({"k":"v"})", ""},
      {R"({"type":"dynamicToolCall","arguments":{"k":1}})", "dynamicToolCall", R"({"k":1})", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.item);
    AppServerItem item;
    ASSERT_THAT(base::json::Unmarshal(c.item, item), IsOk());
    // The rows carry no id, so one is set here to show that the call takes over the id of its
    // item.
    item.id = "i1";
    EXPECT_TRUE(IsToolItem(item));
    base::Result<invokers::ToolCall> call = ToolCallFromItem(item);
    ASSERT_THAT(call, IsOk());
    EXPECT_EQ(call->id, "i1");
    EXPECT_EQ(call->name, c.name);
    EXPECT_EQ(call->input.text, c.input);
    EXPECT_EQ(call->output, c.output);
    EXPECT_EQ(call->is_error, c.is_error);
  }
  AppServerItem unlisted;
  unlisted.type = "subAgentActivity";
  // For this item type the kind decides: "interacted" above is reported as message_agent, while a
  // kind without a tool name is not a tool item.
  unlisted.kind = "waved";
  EXPECT_FALSE(IsToolItem(unlisted));

  AppServerItem bad;
  bad.type = "mcpToolCall";
  // The result is kept as raw JSON until the item type says how to read it, so a wrong shape shows
  // up in the conversion, as an error and not as a call with empty output.
  bad.result = base::json::RawMessage{R"({"content":"not a list"})"};
  EXPECT_THAT(ToolCallFromItem(bad), base::testing::ErrorHasSubstr("decode MCP tool result: "));
}

TEST(TurnRunTest, GeneratedImagesAreKeptWithoutBeingStreamed) {
  Harness h;
  // The completion arrives with no start before it, and the image is still recorded.
  h.FeedAll(
      {{"item/completed",
        R"({"item":{"id":"g1","type":"imageGeneration","status":"completed","savedPath":"/o/a.png","result":"QUJD"}})"}});
  invokers::Response r = h.run->Response();
  ASSERT_EQ(r.generated_images.size(), 1u);
  EXPECT_EQ(r.generated_images[0].saved_path, "/o/a.png");
  EXPECT_EQ(r.generated_images[0].base64, "QUJD");
  // The result of an image must be a string. The number 7 is refused while the item is being
  // handled, and the error comes back from Handle.
  EXPECT_THAT(
      h.Feed({"item/completed", R"({"item":{"id":"g2","type":"imageGeneration","status":"completed","result":7}})"}),
      base::testing::ErrorHasSubstr("decode generated image: "));
}

// Endings other than "completed". Codex's own message is used when it has one; a message of just
// spaces counts as none and gives "turn failed", as does an empty status.
TEST(TurnRunTest, TurnEndings) {
  struct Case {
    std::string turn, want;
  } cases[] = {
      {R"({"id":"t1","status":"interrupted"})", "turn interrupted"},
      {R"({"id":"t1","status":""})", "turn failed"},
      {R"({"id":"t1","status":"failed","error":{"message":"model said no"}})", "model said no"},
      {R"({"id":"t1","status":"failed","error":{"message":"  "}})", "turn failed"},
  };
  for (const Case& c : cases) {
    Harness h;
    h.FeedAll({{"turn/completed", R"({"turn":)" + c.turn + "}"}});
    ASSERT_TRUE(h.Done()) << c.turn;
    // The slot holds the error as the turn gave it, without the "invokers/codex: " prefix, which
    // NormalizeTurnError adds separately.
    EXPECT_THAT(h.run->done().Take(), ErrorText(c.want));
    EXPECT_TRUE(h.run->terminal().IsClosed());
  }
}

TEST(TurnRunTest, NormalizedErrors) {
  // Nil stays nil, so the result of a successful turn can be passed through as well.
  EXPECT_THAT(NormalizeTurnError(base::Error()), IsOk());
  base::Error overflow = NormalizeTurnError(base::Error::New("Codex ran out of room in the model's context window"));
  // The class is derived from the wording alone. Callers can test for it with the sentinel, and
  // the original text stays in the message after the class name.
  EXPECT_THAT(overflow, ErrorIs(&invokers::kErrContextWindowExceeded));
  EXPECT_THAT(overflow, ErrorText("context window exceeded: Codex ran out of room in the model's context window"));
  EXPECT_THAT(NormalizeTurnError(base::Error::New("turn failed")), ErrorText("invokers/codex: turn failed"));
}

TEST(TurnRunTest, NotificationsBeforeTheTurnIdAreReplayedInOrder) {
  Harness h(/*set_turn=*/false);
  // Before the turn id is known the run cannot tell whose notifications these are, so it accepts
  // all three, including the one of turn "other". That one is dropped during the replay, leaving
  // "a" and "b" in order.
  h.FeedAll({{"item/agentMessage/delta", R"({"itemId":"m1","delta":"a"})"},
             {"item/agentMessage/delta", R"({"itemId":"m1","delta":"x","turnId":"other"})"},
             {"item/agentMessage/delta", R"({"itemId":"m1","delta":"b"})"}});
  EXPECT_THAT(h.chunks, IsEmpty());
  EXPECT_THAT(h.run->SetTurnID("t1"), IsOk());
  // The thread comes first, as soon as Codex holds the turn, so that a caller can keep it.
  EXPECT_THAT(h.Described(), ElementsAre("session:th", "text:^a", "text:b"));

  Harness empty(false);
  // Without an id no notification could be matched to the turn, so an empty one is an error.
  EXPECT_THAT(empty.run->SetTurnID(""), ErrorText("invokers/codex: turn/start returned an empty turn id"));
}

TEST(TurnRunTest, UndecodableNotifications) {
  Harness h;
  // Handle returns the error but does not end the run by itself; that is left to its caller.
  // Nothing calls Reject here, so the slot is still empty when the completion below arrives.
  EXPECT_THAT(h.Feed({"thread/tokenUsage/updated", R"({"tokenUsage":{"last":"x"}})"}),
              base::testing::ErrorHasSubstr("last"));
  // A final completion that does not fully decode still ends the turn, with that error.
  base::Error e = h.Feed({"turn/completed", R"({"turn":{"id":"t1","status":"failed","error":"text"}})"});
  EXPECT_TRUE(e.is_error());
  EXPECT_TRUE(h.run->terminal().IsClosed());
  ASSERT_TRUE(h.Done());
  // The same failure reaches both sides: whoever called Handle and whoever waits on the slot.
  EXPECT_EQ(h.run->done().Take().Message(), e.Message());
}

TEST(TurnRunTest, FailAndRejectEndTheRun) {
  Harness failed;
  // Unlike Reject, this also closes terminal, since a dead app-server can send no
  // "turn/completed". The second argument ends up in the response as raw_stderr.
  failed.run->Fail(base::Error::New("app-server exited"), "boom");
  EXPECT_TRUE(failed.run->terminal().IsClosed());
  EXPECT_THAT(failed.run->done().Take(), ErrorText("app-server exited"));
  EXPECT_EQ(failed.run->Response().raw_stderr, "boom");

  // A rejected run is over for its caller, but Codex may still run the turn.
  Harness rejected;
  rejected.run->Reject(base::Error::New("decode"));
  EXPECT_FALSE(rejected.run->terminal().IsClosed());
  // After a rejection the delta is accepted without a chunk, but the completion must still be
  // handled, because it is what closes terminal.
  rejected.FeedAll({{"item/agentMessage/delta", R"({"itemId":"m1","delta":"late"})"}, kCompleted});
  EXPECT_THAT(rejected.chunks, IsEmpty());
  EXPECT_TRUE(rejected.run->terminal().IsClosed());
  // The later successful completion does not replace the error of the rejection.
  EXPECT_THAT(rejected.run->done().Take(), ErrorText("decode"));
}

// Both messages fit in the harness's limit of 1 << 20, and the one that ends the run is captured
// too.
TEST(TurnRunTest, RawOutputIsCapturedWithinItsLimit) {
  Harness h;
  h.FeedAll({{"item/agentMessage/delta", R"({"itemId":"m1","delta":"a"})"}, kCompleted});
  std::string raw = h.run->Response().raw_stdout;
  EXPECT_NE(raw.find("item/agentMessage/delta"), std::string::npos);
  EXPECT_NE(raw.find("turn/completed"), std::string::npos);
}

// --- sub-agents ---

const Note kSpawn{
    "item/started",
    R"({"item":{"id":"spawn1","type":"collabAgentToolCall","tool":"spawnAgent","receiverThreadIds":["c1"]}})"};
// Puts the sub-agent's threadId right after the opening brace, so {"turn":...} becomes
// {"threadId":"c1","turn":...}. The params need at least one member, or the trailing comma makes
// them invalid JSON. Outside "turn/" methods the turnId must be given, otherwise Feed fills in the
// parent's "t1".
Note Child(std::string method, std::string params) {
  return Note{std::move(method), params.insert(1, R"("threadId":"c1",)")};
}

TEST(SubagentTest, ChildWorkIsStreamedUnderItsLinkingItem) {
  Harness h;
  // The spawn item must come first: it links thread "c1" to the parent, and its id becomes the
  // parent id of the child's tool calls.
  h.FeedAll(
      {kSpawn, Child("turn/started", R"({"turn":{"id":"ct1"}})"),
       Child("item/started", R"({"turnId":"ct1","item":{"id":"k1","type":"commandExecution","command":"pwd"}})"),
       Child("item/agentMessage/delta", R"({"turnId":"ct1","itemId":"x","delta":"child talk"})"),
       Child("item/completed", R"({"turnId":"ct1","item":{"id":"x","type":"agentMessage","text":"child talk"}})"),
       Child(
           "thread/tokenUsage/updated",
           R"({"turnId":"ct1","tokenUsage":{"last":{"inputTokens":9,"outputTokens":2},"total":{"inputTokens":9,"outputTokens":2}}})"),
       Child("turn/completed", R"({"turn":{"id":"ct1","status":"completed"}})"), kCompleted});
  // The child's command is streamed under "spawn1", but its message and its usage give no chunk.
  // The spawn item is not completed here, so it has no tool_result.
  EXPECT_THAT(h.Described(), ElementsAre(R"(tool_use:spawn_agent {"agents":["c1"]})",
                                         R"(tool_use:command_execution {"command":"pwd"} <spawn1)"));
  EXPECT_THAT(h.bound, ElementsAre("c1/ct1"));
  EXPECT_THAT(h.run->TakeLinked(), ElementsAre("c1"));
  ASSERT_TRUE(h.Done());
  invokers::Response r = h.run->Response();
  EXPECT_EQ(r.text, "");
  // The child's tokens stay out of the parent's response and are read by thread through
  // SubagentUsageByThread.
  EXPECT_THAT(r.reported_usage, IsEmpty());
  auto usage = h.run->SubagentUsageByThread();
  // Checked before indexing, because operator[] would insert an empty entry for a missing thread.
  ASSERT_EQ(usage.count("c1"), 1u);
  EXPECT_EQ(usage["c1"].input_tokens, 9);
  EXPECT_EQ(usage["c1"].output_tokens, 2);
}

TEST(SubagentTest, WhenTheParentTurnIsOver) {
  // A spawned child that has not started yet keeps the parent open until its turn ends.
  {
    Harness h;
    // The start of the spawn item is enough to make the parent wait; neither its completion nor a
    // turn of the child has been seen yet.
    h.FeedAll({kSpawn, kCompleted});
    EXPECT_FALSE(h.Done());
    h.FeedAll({Child("turn/started", R"({"turn":{"id":"ct1"}})")});
    EXPECT_FALSE(h.Done());
    h.FeedAll({Child("turn/completed", R"({"turn":{"id":"ct1","status":"completed"}})")});
    ASSERT_TRUE(h.Done());
    // The parent's own outcome was kept while the child ran and is delivered unchanged.
    EXPECT_THAT(h.run->done().Take(), IsOk());
  }
  // A failed spawn does not make it wait.
  {
    Harness h;
    // The item still names "c1" as receiver, so it is the "failed" status that keeps the parent
    // from waiting for a turn that will not come.
    h.FeedAll(
        {{"item/completed",
          R"({"item":{"id":"s","type":"collabAgentToolCall","tool":"spawnAgent","status":"failed","receiverThreadIds":["c1"]}})"},
         kCompleted});
    EXPECT_TRUE(h.Done());
  }
  // Input sent to an idle child: the parent waits 2 s for it to start.
  {
    Harness h;
    h.FeedAll({{"item/completed",
                R"({"item":{"id":"in1","type":"collabAgentToolCall","tool":"sendInput","receiverThreadIds":["c1"]}})"},
               kCompleted});
    EXPECT_FALSE(h.Done());
    // Tests the edge of kFollowUpWindow: at 1999 ms the parent is still open, at exactly 2000 ms
    // it is done. The clock alone ends the wait, with no further notification.
    h.clock.Advance(1999ms);
    EXPECT_FALSE(h.Done());
    h.clock.Advance(1ms);
    EXPECT_TRUE(h.Done());
  }
  // ... and when it starts within the window, until its turn completes.
  {
    Harness h;
    h.FeedAll({{"item/completed",
                R"({"item":{"id":"in1","type":"collabAgentToolCall","tool":"sendInput","receiverThreadIds":["c1"]}})"},
               kCompleted,
               Child("turn/started", R"({"turn":{"id":"ct2"}})")});
    // Well past the 2 s window. Once the child has started, its running turn holds the parent open
    // and the window no longer matters.
    h.clock.Advance(5s);
    EXPECT_FALSE(h.Done());
    h.FeedAll({Child("turn/completed", R"({"turn":{"id":"ct2","status":"completed"}})")});
    EXPECT_TRUE(h.Done());
  }
}

TEST(SubagentTest, AChildStartingWhileTheParentStopsIsInterruptedNotAdmitted) {
  Harness h;
  h.FeedAll({kSpawn, Child("turn/started", R"({"turn":{"id":"ct1"}})")});
  // Reports both turns as running and changes the run's state: from here on a child turn that
  // starts is not admitted.
  auto [own_running, children] = h.run->StopChildren();
  EXPECT_TRUE(own_running);
  ASSERT_EQ(children.size(), 1u);
  EXPECT_EQ(children[0].thread_id + "/" + children[0].turn_id, "c1/ct1");
  h.FeedAll({Child("turn/completed", R"({"turn":{"id":"ct1","status":"interrupted"}})"),
             Child("turn/started", R"({"turn":{"id":"ct2"}})")});
  // "ct1" is missing from the list because StopChildren hands the turns already running to its
  // caller to interrupt. The run itself asks to interrupt just the one that starts later.
  EXPECT_THAT(h.interrupted, ElementsAre("c1/ct2"));
  EXPECT_THAT(h.bound, ElementsAre("c1/ct1"));
  // The own turn already completed: only children would be reported.
  h.FeedAll({kCompleted});
  EXPECT_FALSE(h.run->StopChildren().first);
}

TEST(UsageAccumulatorTest, ClampsCachedTokens) {
  UsageAccumulator acc;
  // Read here as 10 input, 50 cached and 1 output tokens, the rest zero. More cached than input
  // tokens would make the uncached input 10 - 50 = -40 if it were simply subtracted.
  TokenBreakdown last{10, 50, 1, 0, 0, 0};
  // As the first report of the accumulator it has no earlier total to compare with, so its usage
  // counts in full and the flag is true.
  auto [usage, changed] = acc.Add(last, last, std::nullopt);
  EXPECT_TRUE(changed);
  EXPECT_EQ(usage.input_tokens, 10);  // cached above input counts as none
  EXPECT_EQ(usage.cache_read_tokens, 0);
  EXPECT_EQ(usage.last_round_context_tokens, 11);  // no total: input + output
}

}  // namespace
}  // namespace platform::codex
