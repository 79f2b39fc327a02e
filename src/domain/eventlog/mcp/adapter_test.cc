// The event log's tools as a CLI reaches them: through the tool host over loopback, on day
// files recorded beforehand.

#include "domain/eventlog/mcp/adapter.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "base/testing/matchers.h"
#include "base/testing/temp_dir.h"
#include "domain/eventlog/public/log.h"
#include "domain/toolhost/host.h"
#include "platform/http/testing/client.h"

namespace domain::eventlog::mcp {
namespace {

using base::json::Value;
using base::testing::IsOk;
using ::testing::ElementsAre;

Value JSON(std::string_view text) { return MUST(base::json::Parse(text)); }

// The log's clock stands still at this moment, so "today" and the searched days fit the two day
// files whatever the real date is.
constexpr int64_t kNow = 1740916800000;  // 2025-03-02T12:00:00Z

// A user's Turn in the default Profile, an assistant Turn without Profile and a task run, all
// on the current UTC day; one older Turn three days before.
constexpr const char* kToday =
    R"({"ts":1740913200000,"id":"ev-u1","kind":"turn.started","profile_id":"default","agent_id":"main","stream":"in-app-default","turn_id":"trn-u","data":{"source":"chat"}}
{"ts":1740913200010,"id":"ev-u2","kind":"invoker.request","profile_id":"default","agent_id":"main","stream":"in-app-default","turn_id":"trn-u","data":{"provider":"anthropic","role":"agent","invoker":"claude","model":"opus","system_prompt":"","prompt":"hi"}}
{"ts":1740913200500,"id":"ev-u5","kind":"agent.message","profile_id":"default","agent_id":"main","stream":"in-app-default","turn_id":"trn-u","parent_id":"ev-u2","data":{"text":"Hello."}}
{"ts":1740913201000,"id":"ev-u3","kind":"invoker.response","profile_id":"default","agent_id":"main","stream":"in-app-default","turn_id":"trn-u","data":{"provider":"anthropic","role":"agent","invoker":"claude","model":"opus","text":"Hello.","input_tokens":100,"output_tokens":20,"latency_ms":990}}
{"ts":1740913201500,"id":"ev-u4","kind":"turn.completed","profile_id":"default","agent_id":"main","stream":"in-app-default","turn_id":"trn-u","data":{"agent_reply":"Hello."}}
{"ts":1740914000000,"id":"ev-a1","kind":"turn.started","agent_id":"assistant","stream":"in-app-default","turn_id":"trn-a","data":{"source":"chat"}}
{"ts":1740914000500,"id":"ev-a2","kind":"turn.completed","agent_id":"assistant","stream":"in-app-default","turn_id":"trn-a","data":null}
{"ts":1740915000000,"id":"ev-t1","kind":"task_run.started","profile_id":"default","agent_id":"main","task_id":"tsk-1","task_run_id":"run-1","data":{"task_id":"tsk-1"}}
{"ts":0,"id":"ev-t2","kind":"task_run.completed","profile_id":"default","agent_id":"main","task_id":"tsk-1","task_run_id":"run-1","trace_id":"tr-1","data":{"status":"completed"}}
)";
// The time stamp is 2025-02-27T11:00:00Z, which is why SetUp writes this event to the day file of
// that UTC date.
constexpr const char* kThreeDaysAgo =
    R"({"ts":1740654000000,"id":"ev-o1","kind":"turn.started","profile_id":"default","agent_id":"main","turn_id":"trn-old","data":null}
)";

// Members are destroyed in reverse order of declaration: the host goes first, then the texts and
// the log it points to, then the time zone, and last the directory with the day files. A new
// member that the host uses belongs above host_.
class EventLogToolsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Set before the log and the host exist, because the tests expect ts_local with Berlin's
    // offset, which is +01:00 on these dates.
    tz_ = std::make_unique<base::testing::ScopedEnv>("TZ", "Europe/Berlin");
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before Log::Open below gets the directory. The file name is a UTC date, and that date
    // decides whether a search reaches the events in it.
    std::ofstream(dir_.Join("2025-03-02.jsonl")) << kToday;
    std::ofstream(dir_.Join("2025-02-27.jsonl")) << kThreeDaysAgo;
    log_ = MUST(Log::Open(dir_.path(), {WithClock([] { return kNow; })}));
    // Texts are added under the tool's name and the name of its input struct in adapter.h, so a
    // renamed tool or struct has to be followed here.
    texts_.Add("get_turn", "GetTurnInput", {"Shows one Turn.", {}});
    texts_.Add("get_task_run_debug", "GetTaskRunDebugInput", {"Shows one task run.", {}});
  }

  // The tools read from `read`, while the host gets log_ for recording in either case. A test can
  // thus pass null to take away the tools' source and leave the rest of the host as it is.
  void StartHost(const Log* read) {
    toolhost::HostOptions o;
    o.log = log_.get();
    o.texts = &texts_;
    o.providers = {NewAdapter(read)};
    host_ = std::make_unique<toolhost::Host>(std::move(o));
    ASSERT_THAT(host_->Start(), IsOk());
  }

  // Registers a Turn of `kind` (working on the default Profile) and returns its token.
  std::string Register(std::string kind, std::string turn_id = "trn-caller") {
    // target_profile_id is what a blank profile_id in a tool's input falls back to. The kind
    // decides whether the adapter adds its tools, and the default turn_id matches no Turn in the
    // day files.
    toolhost::TurnContext t;
    t.target_profile_id = "default";
    t.agent_id = kind == "assistant" ? "assistant" : "main";
    t.stream = "in-app-default";
    t.turn_id = std::move(turn_id);
    t.kind = std::move(kind);
    return MUST(host_->RegisterTurn(t)).token;
  }

  // Sends one JSON-RPC request on behalf of the Turn that the token in the path stands for, and
  // returns the result. Method and params go into the body as they are, so params must already be
  // valid JSON.
  Value Post(const std::string& token, const std::string& method, const std::string& params) {
    std::string base = host_->BaseURL();
    // The last colon is the one before the port, since the scheme's colon comes earlier; a base
    // URL ending in ":8123" gives 8123.
    int port = std::stoi(base.substr(base.rfind(':') + 1));
    platform::http::testing::Client client("127.0.0.1", port);
    platform::httpmsg::Request req;
    req.method = "POST";
    req.path = "/mcp/" + token;
    req.headers.Set("Content-Type", "application/json");
    req.headers.Set("Accept", "application/json, text/event-stream");
    req.body = R"({"jsonrpc":"2.0","id":1,"method":")" + method + R"(","params":)" + params + "}";
    platform::httpmsg::Response resp = MUST(client.Do(req));
    EXPECT_EQ(resp.status, 200) << resp.body;
    Value v = MUST(base::json::Parse(resp.body));
    // A protocol error comes without "result". EXPECT is used because ASSERT needs a function that
    // returns void; the test is marked as failed and the caller gets an empty Value.
    const Value* result = v.Find("result");
    EXPECT_NE(result, nullptr) << resp.body;
    // Returned as a copy, because the pointer leads into v, which ends with this function.
    return result ? *result : Value();
  }

  // A tool call's structured result; its text item must say the same.
  Value Call(const std::string& token, const std::string& tool, const std::string& args) {
    Value r = Post(token, "tools/call", R"({"name":")" + tool + R"(","arguments":)" + args + "}");
    // A successful call leaves isError out altogether, so its mere presence counts as a failure
    // here.
    EXPECT_EQ(r.Find("isError"), nullptr) << MUST(base::json::Marshal(r));
    const Value* structured = r.Find("structuredContent");
    if (structured == nullptr) return Value();
    // The text item holds the result as serialized JSON. It is parsed before the comparison, so
    // that the two are compared as values and not by their spelling.
    EXPECT_EQ(MUST(base::json::Parse(r.Find("content")->as_array()[0].Find("text")->as_string())), *structured);
    return *structured;
  }

  // The error text of a call that must fail.
  std::string CallError(const std::string& token, const std::string& tool, const std::string& args) {
    // A tool that fails still answers with HTTP status 200 and a JSON-RPC result; the failure
    // shows in isError inside that result. That is why the checks in Post hold for these calls
    // too.
    Value r = Post(token, "tools/call", R"({"name":")" + tool + R"(","arguments":)" + args + "}");
    const Value* is_error = r.Find("isError");
    EXPECT_TRUE(is_error != nullptr && is_error->as_bool()) << MUST(base::json::Marshal(r));
    return r.Find("content")->as_array()[0].Find("text")->as_string();
  }

  static std::vector<std::string> EventIDs(const Value& result) {
    std::vector<std::string> out;
    // The ids keep the order of the result, so ElementsAre in the tests checks the sorting as well
    // as the selection.
    for (const Value& ev : result.Find("events")->as_array()) out.push_back(ev.Find("id")->as_string());
    return out;
  }

  base::testing::TempDir dir_;
  std::unique_ptr<base::testing::ScopedEnv> tz_;
  std::unique_ptr<Log> log_;
  toolhost::MapToolTexts texts_;
  std::unique_ptr<toolhost::Host> host_;
};

TEST_F(EventLogToolsTest, OnlyTheAssistantGetsThem) {
  StartHost(log_.get());
  auto names = [&](const std::string& token) {
    std::vector<std::string> out;
    Value list = Post(token, "tools/list", "{}");
    for (const Value& t : list.Find("tools")->as_array()) {
      out.push_back(t.Find("name")->as_string());
      EXPECT_TRUE(t.Find("annotations")->Find("readOnlyHint")->as_bool());
    }
    return out;
  };
  // ElementsAre also pins the order in which the tools are listed.
  EXPECT_THAT(names(Register("assistant")), ElementsAre("get_turn", "get_task_run_debug"));
  // Any other kind of Turn gets a proper answer with an empty tools array, not an error.
  EXPECT_THAT(names(Register("agent")), ElementsAre());
}

TEST_F(EventLogToolsTest, UserTurnKeyForKey) {
  StartHost(log_.get());
  // No profile_id is given, so the Turn is looked up in "default", the target Profile set by
  // Register.
  Value got = Call(Register("assistant"), "get_turn", R"({"turn_id":"trn-u"})");
  // Every event as stored, then its local time; the tree's nodes likewise, to any depth.
  const std::string ids = R"("profile_id":"default","agent_id":"main","stream":"in-app-default","turn_id":"trn-u")";
  // Worked numbers: 1740913200000 is 11:00:00 UTC, thus 12:00:00+01:00, and fractions lose their
  // trailing zeros (10 ms is .01). elapsed_ms is 1500, from ev-u1 to ev-u4, while latency_ms is
  // the 990 stored in ev-u3. ev-u3 joins ev-u2 without naming it, and ev-u5 becomes a child
  // through its parent_id.
  Value want =
      JSON(R"({"_text":"turn trn-u","agent_id":"main","events":[)"
           R"({"ts":1740913200000,"id":"ev-u1","kind":"turn.started",)" +
           ids +
           R"(,"data":{"source":"chat"},"ts_local":"2025-03-02T12:00:00+01:00"},)"
           R"({"ts":1740913200010,"id":"ev-u2","kind":"invoker.request",)" +
           ids +
           R"(,"data":{"provider":"anthropic","role":"agent","invoker":"claude","model":"opus","system_prompt":"",)"
           R"("prompt":"hi"},"ts_local":"2025-03-02T12:00:00.01+01:00"},)"
           R"({"ts":1740913200500,"id":"ev-u5","kind":"agent.message",)" +
           ids +
           R"(,"parent_id":"ev-u2","data":{"text":"Hello."},"ts_local":"2025-03-02T12:00:00.5+01:00"},)"
           R"({"ts":1740913201000,"id":"ev-u3","kind":"invoker.response",)" +
           ids +
           R"(,"data":{"provider":"anthropic","role":"agent","invoker":"claude","model":"opus","text":"Hello.",)"
           R"("input_tokens":100,"output_tokens":20,"latency_ms":990},"ts_local":"2025-03-02T12:00:01+01:00"},)"
           R"({"ts":1740913201500,"id":"ev-u4","kind":"turn.completed",)" +
           ids +
           R"(,"data":{"agent_reply":"Hello."},"ts_local":"2025-03-02T12:00:01.5+01:00"}],)"
           R"("profile_id":"default","stream":"in-app-default",)"
           R"("tree":{"legacy":false,"totals":{"input_tokens":100,"output_tokens":20,"cache_read_tokens":0,)"
           R"("cache_creation_tokens":0,"llm_count":1,"latency_ms":990,"elapsed_ms":1500},)"
           R"("roots":[{"scope":"main_agent","ts":1740913200010,"llm_count":1,"latency_ms":990,"rolled_llm_count":1,)"
           R"("rolled_latency_ms":990,"event_ids":["ev-u2","ev-u3"],"summary":{"role":"agent","invoker":"claude",)"
           R"("provider":"anthropic","model":"opus","input_tokens":100,"output_tokens":20},)"
           R"("ts_local":"2025-03-02T12:00:00.01+01:00","children":[{"scope":"message","ts":1740913200500,)"
           R"("llm_count":0,"latency_ms":0,"rolled_llm_count":0,"rolled_latency_ms":0,"event_ids":["ev-u5"],)"
           R"("ts_local":"2025-03-02T12:00:00.5+01:00"}]}]},"turn_id":"trn-u"})");
  // Both sides pass through Marshal, so the way the literal above is split and laid out does not
  // count.
  EXPECT_EQ(MUST(base::json::Marshal(got)), MUST(base::json::Marshal(want)));
}

TEST_F(EventLogToolsTest, AssistantTurnFoundByTheFallbackAndTaskRun) {
  StartHost(log_.get());
  std::string token = Register("assistant");

  // Not in the tool Profile: found among the events without Profile.
  Value turn = Call(token, "get_turn", R"({"turn_id":"trn-a","profile_id":"  "})");
  EXPECT_EQ(turn.Find("profile_id")->as_string(), "");
  EXPECT_EQ(turn.Find("agent_id")->as_string(), "assistant");
  EXPECT_THAT(EventIDs(turn), ElementsAre("ev-a1", "ev-a2"));
  // A named Profile gets no second look.
  Value named = Call(token, "get_turn", R"({"turn_id":"trn-a","profile_id":"default"})");
  // Finding nothing is not an error: the call succeeds with no events and an empty tree, whose
  // totals also lack elapsed_ms.
  EXPECT_THAT(EventIDs(named), ElementsAre());
  EXPECT_EQ(MUST(base::json::Marshal(*named.Find("tree"))),
            R"({"legacy":false,"totals":{"input_tokens":0,"output_tokens":0,"cache_read_tokens":0,)"
            R"("cache_creation_tokens":0,"llm_count":0,"latency_ms":0},"roots":[]})");

  // Ids with blanks around them: the run's are trimmed, so it is found.
  Value run = Call(token, "get_task_run_debug", R"({"task_id":" tsk-1 ","run_id":"run-1\n"})");
  EXPECT_EQ(run.Find("_text")->as_string(), "task run run-1");
  EXPECT_EQ(run.Find("task_id")->as_string(), "tsk-1");
  EXPECT_EQ(run.Find("run_id")->as_string(), "run-1");
  // The input named no Profile, so this is the one from the calling Turn.
  EXPECT_EQ(run.Find("profile_id")->as_string(), "default");
  EXPECT_EQ(run.Find("agent_id")->as_string(), "main");
  // Sorted by time: the completion recorded without a time comes first, shown without local
  // time, with its trace id as stored.
  EXPECT_THAT(EventIDs(run), ElementsAre("ev-t2", "ev-t1"));
  const Value& first = run.Find("events")->as_array()[0];
  EXPECT_EQ(first.Find("ts_local"), nullptr);
  EXPECT_EQ(first.Find("trace_id")->as_string(), "tr-1");
  // 1740915000000 is 11:30:00 UTC, an hour earlier than the local time shown.
  EXPECT_EQ(run.Find("events")->as_array()[1].Find("ts_local")->as_string(), "2025-03-02T12:30:00+01:00");
}

TEST_F(EventLogToolsTest, TimeHintsChooseTheDays) {
  StartHost(log_.get());
  std::string token = Register("assistant");
  // Without a hint the search centres on the current day and does not reach back three days.
  EXPECT_THAT(EventIDs(Call(token, "get_turn", R"({"turn_id":"trn-old"})")), ElementsAre());
  EXPECT_THAT(EventIDs(Call(token, "get_turn", R"({"turn_id":"trn-old","around_time":"2025-02-27"})")),
              ElementsAre("ev-o1"));
  // The start of yesterday (local) reaches back to the UTC day three days ago, but not to
  // today's day file.
  EXPECT_THAT(EventIDs(Call(token, "get_turn", R"({"turn_id":"trn-old","around_time":"yesterday"})")),
              ElementsAre("ev-o1"));
  // Local midnight of 2025-03-01 is 2025-02-28T23:00 UTC, so the hint falls on the UTC day 02-28.
  // The day file of 02-27 is one day before that, the one of 03-02 two days after.
  EXPECT_THAT(EventIDs(Call(token, "get_turn", R"({"turn_id":"trn-u","around_time":"yesterday"})")), ElementsAre());
  // ev-t2 is found although its own time stamp is 0, because the hint selects day files and does
  // not filter the events inside them by time.
  EXPECT_THAT(
      EventIDs(Call(token, "get_task_run_debug", R"({"task_id":"tsk-1","run_id":"run-1","around_ts":1740915000000})")),
      ElementsAre("ev-t2", "ev-t1"));
  // around_ts 0 means none, so a text beside it is taken.
  EXPECT_THAT(EventIDs(Call(token, "get_task_run_debug",
                            R"({"task_id":"tsk-1","run_id":"run-1","around_ts":0,"around_time":"today"})")),
              ElementsAre("ev-t2", "ev-t1"));
}

TEST_F(EventLogToolsTest, BadInput) {
  StartHost(log_.get());
  std::string token = Register("assistant");
  const std::string kInvalid =
      ": use YYYY-MM-DD, today/yesterday/tomorrow, or RFC3339 with an offset and at most millisecond precision";
  struct Case {
    std::string tool, args, error;
  };
  // The whole message is compared. Two rules show in the cases: with both ids blank the task_id is
  // reported first, and an around_time of blanks is not taken as absent but fails, quoted after
  // trimming as "".
  const Case cases[] = {
      {"get_turn", R"({"turn_id":""})", "turn_id is required"},
      {"get_turn", R"({"turn_id":" \t"})", "turn_id is required"},
      {"get_turn", R"({"turn_id":"trn-u","around_time":"next week"})", "invalid time \"next week\"" + kInvalid},
      {"get_turn", R"({"turn_id":"trn-u","around_time":"  "})", "invalid time \"\"" + kInvalid},
      {"get_task_run_debug", R"({"task_id":" ","run_id":""})", "task_id is required"},
      {"get_task_run_debug", R"({"task_id":"tsk-1","run_id":" "})", "run_id is required"},
      {"get_task_run_debug", R"({"task_id":"tsk-1","run_id":"run-1","around_ts":5,"around_time":"today"})",
       "use either around_time or around_ts"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    EXPECT_EQ(CallError(token, c.tool, c.args), c.error);
  }
  // Blanks around a Turn id pass the check, but the id is looked up as written.
  Value spaced = Call(token, "get_turn", R"({"turn_id":" trn-u "})");
  // Two spaces follow "turn", one from the text and one from the id, which is shown unchanged.
  EXPECT_EQ(spaced.Find("_text")->as_string(), "turn  trn-u ");
  EXPECT_THAT(EventIDs(spaced), ElementsAre());
}

TEST_F(EventLogToolsTest, WithoutEventLogTheIdsAreCheckedFirst) {
  // The host still has its log here; what is null is the one the tools read.
  StartHost(nullptr);
  std::string token = Register("assistant");
  // The blank id wins over the unconfigured log, so a caller learns of the wrong input first.
  EXPECT_EQ(CallError(token, "get_turn", R"({"turn_id":""})"), "turn_id is required");
  EXPECT_EQ(CallError(token, "get_turn", R"({"turn_id":"trn-u"})"), "mcp: event log not configured");
  EXPECT_EQ(CallError(token, "get_task_run_debug", R"({"task_id":"t","run_id":"r"})"), "mcp: event log not configured");
}

}  // namespace
}  // namespace domain::eventlog::mcp
