/*
 * Checks the rows from events through BuildFlow to their JSON, and the text and counting helpers
 * on their own. The tree cases compare whole JSON texts, while the narrower tables read single row
 * members. Most tables name the running case through SCOPED_TRACE, so a failure inside a shared
 * loop can be traced to its entry. Event ids in the inputs are short, because the expected rows
 * list them in order.
 */
#include "domain/eventlog/public/flow.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/testing/matchers.h"
#include "domain/eventlog/test_events.h"

namespace domain::eventlog {
namespace {

using testing::Ev;

// Comparing the written text also pins the member order, which empty members are left out, and the
// number and order of rows.
std::string FlowJSON(const std::vector<Event>& events) { return MUST(base::json::Marshal(MUST(BuildFlow(events)))); }

// The entities row shows the id order of ChildEventIDs: "E" and "Er" belong to the node itself,
// "R2" and "R2r" to its helper call. The tool row collects five ids, yet its preview comes from
// the tool-use event alone.
TEST(FlowTest, ExampleTurnGivesItsFourRows) {
  EXPECT_EQ(FlowJSON(testing::ExampleTurn()),
            R"([{"kind":"thinking","depth":0,"label":"thinking","text":"think","eventIds":["rs"]},)"
            R"({"kind":"tool","depth":0,"label":"list_agents","summary":"{\"all\":true}","ms":40,)"
            R"("permission":"allowed","permissionNote":"ok","eventIds":["tu","pm","M","mr","tr"]},)"
            R"({"kind":"message","depth":0,"label":"message","text":"Done.","eventIds":["msg"]},)"
            R"({"kind":"pipeline","depth":0,"label":"entities","summary":"12 Signals indexed · haiku · 1.2k tok",)"
            R"("ms":9,"eventIds":["E","Er","R2","R2r"]}])");
}

TEST(FlowTest, StepJSONReadsBackWithServiceCard) {
  // Designated initializers must follow the declaration order of the members, so `service` stands
  // before `kind`.
  FlowStep step{.service = ServiceActivity{"s1", "p", "a", "web", {"started"}},
                .kind = "service",
                .label = "web",
                .is_error = true,
                .stage = "fts"};
  std::string json = MUST(base::json::Marshal(step));
  // Depth is written even when 0, while the empty summary, text and ids and the zero ms are left
  // out.
  EXPECT_EQ(json, R"({"service":{"id":"s1","profile_id":"p","agent_id":"a","name":"web","actions":["started"]},)"
                  R"("kind":"service","depth":0,"label":"web","isError":true,"stage":"fts"})");
  // Whole-struct equality also shows that members left out of the JSON come back with their
  // default values.
  EXPECT_EQ(MUST(base::json::UnmarshalAs<FlowStep>(json)), step);
}

TEST(FlowTest, RowsFollowTheTree) {
  struct Case {
    std::string name;
    std::vector<Event> events;
    std::string want;
  };
  // One payload for both the request and the response, as these cases need nothing but the role.
  const std::string R = R"({"role":"agent"})";
  // Numbers to follow when changing a case: tool "b" starts at 3 and its result arrives at 6, so
  // "ms" is 3. The capture row takes 70 from the helper's latency_ms, and 800 + 450 = 1250 tokens
  // read "1.2k". Its own ids "c" and "cr" come before "h" and "hr", although "hr" is earlier than
  // "cr". In the first case the message is listed before the tools but has time 9, so its row
  // comes last.
  const Case cases[] = {
      {"two tools and a message in time order; the main call itself gives no row",
       {Ev("invoker.request", "R", 1, "", R), Ev("agent.message", "m", 9, "R", R"({"text":"ok"})"),
        Ev("agent.tool_use", "a", 2, "R", R"({"id":"A","name":"Read"})"),
        Ev("agent.tool_use", "b", 3, "R", R"({"id":"B","name":"mcp__srv__do"})"),
        Ev("invoker.response", "Rr", 10, "", R)},
       R"([{"kind":"tool","depth":0,"label":"Read","eventIds":["a"]},)"
       R"({"kind":"tool","depth":0,"label":"do","eventIds":["b"]},)"
       R"({"kind":"message","depth":0,"label":"message","text":"ok","eventIds":["m"]}])"},
      {"blank message gives no row, a one-space reasoning does",
       {Ev("invoker.request", "R", 1, "", R), Ev("agent.message", "m", 2, "R", R"({"text":" \n\t "})"),
        Ev("agent.reasoning", "r", 3, "R", R"({"text":" "})")},
       R"([{"kind":"thinking","depth":0,"label":"thinking","text":" ","eventIds":["r"]}])"},
      {"sub-agent tool at depth 1, its search stage at depth 2",
       {Ev("invoker.request", "R", 1, "", R), Ev("agent.tool_use", "a", 2, "R", R"({"id":"A","name":"Task"})"),
        Ev("agent.tool_use", "b", 3, "R", R"({"id":"B","name":"a__b__c","parent_tool_id":"A"})"),
        Ev("search.fts", "f", 4, "b", R"({"match":"x","hits":[{"chunk_id":1,"file_rel":"a","score":1,"preview":""}]})"),
        Ev("search.rerank", "k", 5, "b", R"({"candidate_ids":[1,2,3],"picked_ids":[1]})"),
        Ev("agent.tool_result", "br", 6, "R", R"({"id":"B","name":"a__b__c"})")},
       R"([{"kind":"tool","depth":0,"label":"Task","eventIds":["a"]},)"
       R"({"kind":"tool","depth":1,"label":"c","ms":3,"eventIds":["b","br"]},)"
       R"({"kind":"stage","depth":2,"label":"fts","summary":"1 candidate from FTS5","stage":"fts","eventIds":["f"]},)"
       R"({"kind":"stage","depth":2,"label":"rerank","summary":"3 → 1","stage":"rerank","eventIds":["k"]}])"},
      {"tool with empty name, orphan at the root, in flight without ms",
       {Ev("agent.tool_use", "a", 2, "?", R"({"id":"A","name":"","input":"x"})")},
       R"([{"kind":"tool","depth":0,"label":"tool","summary":"\"x\"","eventIds":["a"]}])"},
      {"the oldest open extraction takes the result; the other is still running",
       {Ev("entities.requested", "e", 1, "", R"({"item_count":2})"),
        Ev("entities.requested", "e2", 5, "", R"({"item_count":2})"),
        Ev("entities.result", "er2", 6, "", R"({"resolved_count":0,"error":"x"})")},
       R"([{"kind":"pipeline","depth":0,"label":"entities","summary":"Entity indexing did not complete. Signals )"
       R"(are saved; text lookup remains available.","isError":true,"eventIds":["e","er2"]},)"
       R"({"kind":"pipeline","depth":0,"label":"entities","summary":"running","eventIds":["e2"]}])"},
      {"capture with its helper call",
       {Ev("capture.requested", "c", 1), Ev("invoker.request", "h", 2, "c", R"({"role":"capture","model":"mini"})"),
        Ev("invoker.response", "hr", 3, "c", R"({"input_tokens":800,"output_tokens":450,"latency_ms":70})"),
        Ev("capture.result", "cr", 4, "", R"({"raw_response":"","parsed_count":5,"dropped_count":1})")},
       R"([{"kind":"pipeline","depth":0,"label":"capture","summary":"5 signals · mini · 1.2k tok","ms":70,)"
       R"("eventIds":["c","cr","h","hr"]}])"},
      {"legacy tree gives no rows",
       {Ev("agent.tool_use", "a", 2, "", R"({"id":"A","name":"x"})"), Ev("turn.completed", "c", 3)},
       "[]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FlowJSON(c.events), c.want);
  }
}

// The count goes into a fixed text and not through Plural, so 1 also reads "Signals". With an
// error set, the count of 0 is not shown at all.
TEST(FlowTest, EntityPipelineTexts) {
  struct Case {
    std::string result;
    std::string summary;
    bool is_error;
  };
  const Case cases[] = {
      {R"({"resolved_count":7})", "7 Signals indexed", false},
      {R"({"resolved_count":1})", "1 Signals indexed", false},
      {R"({"resolved_count":0,"error":"timeout"})",
       "Entity indexing did not complete. Signals are saved; text lookup remains available.", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.result);
    // The result event names no parent; it is matched to the open request, so the two make one
    // row.
    std::vector<FlowStep> rows =
        MUST(BuildFlow({Ev("entities.requested", "e", 1), Ev("entities.result", "r", 2, "", c.result)}));
    // An assertion that ends the test, as the lines after it index the first row.
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].summary, c.summary);
    EXPECT_EQ(rows[0].is_error, c.is_error);
  }
}

// Covers the summary of each search stage and the cut of token counts, with the helper call's
// model and tokens taken from its response.
TEST(FlowTest, StageSummariesAndTokenCounts) {
  struct Case {
    std::string name;
    std::string stage_kind, stage_data;
    std::string helper_response;  // empty: no helper call
    std::string want_summary;
  };
  // Traced through the code: 123000 + 456 = 123456 gives 123 and 456 / 100 = 4, so "123.4k"; 999
  // is below the first step and stays as it is. {"hits":7} has the wrong type, so the empty
  // payload stands in and the row says 0 candidates. "nope" is not JSON, so no groups are counted,
  // and with no model given only the tokens remain.
  const Case cases[] = {
      {"fts without hits", "search.fts", R"({"match":"","hits":[]})", "", "0 candidates from FTS5"},
      {"fts that does not decode", "search.fts", R"({"hits":7})", "", "0 candidates from FTS5"},
      {"rerank without helper", "search.rerank",
       R"({"candidate_ids":[1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,)"
       R"(18,19,20],"picked_ids":[1,2,3,4,5]})",
       "", "20 → 5"},
      {"expand groups with helper", "search.expand",
       R"({"query":"q","expanded_raw":"{\"groups\":[[\"a\"],[\"b\",\"c\"]]}","match":""})",
       R"({"model":"m","input_tokens":999})", "2 phrase groups · m · 999 tok"},
      {"expand without groups shows only the helper", "search.expand",
       R"({"query":"q","expanded_raw":"nope","match":""})", R"({"input_tokens":1000})", "1.0k tok"},
      {"helper with 123456 tokens", "search.expand", R"({"expanded_raw":"{\"groups\":[[\"a\"]]}"})",
       R"({"model":"m","input_tokens":123000,"output_tokens":456})", "1 phrase group · m · 123.4k tok"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The stage must hang under a tool call: a search stage gets its row only as the child of one.
    std::vector<Event> events = {
        Ev("agent.tool_use", "u", 1, "", R"({"id":"T","name":"search"})"),
        Ev(c.stage_kind, "s", 2, "u", c.stage_data),
    };
    // The helper's parent is the stage event "s", which makes it a child that LLMSuffix can find.
    if (!c.helper_response.empty()) {
      events.push_back(Ev("invoker.request", "h", 3, "s", R"({"role":"expand"})"));
      events.push_back(Ev("invoker.response", "hr", 4, "s", c.helper_response));
    }
    std::vector<FlowStep> rows = MUST(BuildFlow(events));
    // One row for the tool and one for the stage; the helper call adds its ids and text to the
    // stage but no row.
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[1].summary, c.want_summary);
  }
}

TEST(FlowTest, PreviewsToolInputInOneLine) {
  std::string accents;
  // Each "é" takes two bytes, so this is 200 characters in 400 bytes, and a limit counted in bytes
  // would cut it elsewhere.
  for (int i = 0; i < 200; ++i) accents += "é";
  struct Case {
    std::string name, input, want;
  };
  // The quotes count toward the limit. 138 letters and two quotes make 140, which is kept whole.
  // 139 letters make 141, so the first 139 characters stay, which are the opening quote and 138
  // letters, followed by the ellipsis and no closing quote. The accented text is cut at the same
  // character, 138 * 2 bytes after the quote.
  const Case cases[] = {
      {"compacted and unescaped", "{ \"cmd\" : \"a \\u003c b \\u0026\\u0026 c\" }", R"({"cmd":"a < b && c"})"},
      {"not JSON: trimmed, not unescaped", "  not json \\u003c  ", "not json \\u003c"},
      {"empty", "", ""},
      {"exactly 140 characters", "\"" + std::string(138, 'x') + "\"", "\"" + std::string(138, 'x') + "\""},
      {"141 characters", "\"" + std::string(139, 'a') + "\"", "\"" + std::string(138, 'a') + "…"},
      {"characters, not bytes", "\"" + accents + "\"", "\"" + accents.substr(0, 138 * 2) + "…"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(PreviewToolInput(c.input), c.want);
  }
}

// The preview shows the input as stored: white space goes, escapes other than the HTML ones
// stay as written.
TEST(FlowTest, ToolRowPreviewsTheStoredInput) {
  // Parsed from a log line, so that the input reaches the preview with its spaces and escapes as
  // they were stored.
  Event use = MUST(ParseEventLine(R"({"ts":1,"id":"u","kind":"agent.tool_use","data":{"id":"T","name":"Read",)"
                                  R"("input":{ "path" : "caf\u00e9 \u003c\/x" }}})"));
  std::vector<FlowStep> rows = MUST(BuildFlow({use}));
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].summary, R"({"path":"caf\u00e9 <\/x"})");
}

TEST(FlowTest, UnescapesOnlyHTMLEscapes) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"plain", "plain"},
      {"\\u003cb\\u003E \\U0026", "<b> &"},
      {"\\\\u003c", "\\\\u003c"},  // an escaped backslash never starts an escape
      {"\\u0041 \\u00", "\\u0041 \\u00"},
      {"end\\", "end\\"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(UnescapeHTML(c.in), c.want);
  }
}

// The flows hold nothing but kinds, the one member that ActivityCount reads.
TEST(FlowTest, ActivityCountLeavesOutTheFirstMessage) {
  auto flow = [](std::initializer_list<const char*> kinds) {
    std::vector<FlowStep> out;
    for (const char* k : kinds) out.push_back({.kind = k});
    return out;
  };
  // Three tools and the second message: 3 + (2 - 1) = 4. With a single message, as in the next
  // line, the tools alone count.
  EXPECT_EQ(ActivityCount(flow({"message", "message", "tool", "tool", "tool"})), 4);
  EXPECT_EQ(ActivityCount(flow({"tool", "message", "tool", "tool"})), 3);
  // Four rows but a count of 3, since "service" is not among the counted kinds.
  EXPECT_EQ(ActivityCount(flow({"stage", "pipeline", "thinking", "service"})), 3);
  EXPECT_EQ(ActivityCount({}), 0);
}

TEST(FlowTest, RestoreToolPreviewsTouchesOnlyToolSummaries) {
  // Each row differs in one respect: a tool summary, which must change, a summary on another kind,
  // and a tool's text. The first mixes upper and lower case hex digits.
  std::vector<FlowStep> flow = {{.kind = "tool", .summary = "a \\u003Cb\\u003e \\u0026"},
                                {.kind = "message", .summary = "\\u003c", .text = "\\u003c"},
                                {.kind = "tool", .text = "\\u003c"}};
  RestoreToolPreviews(flow);
  EXPECT_EQ(flow[0].summary, "a <b> &");
  EXPECT_EQ(flow[1].summary, "\\u003c");
  EXPECT_EQ(flow[2].text, "\\u003c");
}

TEST(FlowTest, ShortToolNames) {
  EXPECT_EQ(ShortToolName(""), "tool");
  EXPECT_EQ(ShortToolName("mcp__server__create_task"), "create_task");
  // Two separators tell the last from the first: a cut at the first would give "b__c".
  EXPECT_EQ(ShortToolName("a__b__c"), "c");
  EXPECT_EQ(ShortToolName("Read"), "Read");
}

}  // namespace
}  // namespace domain::eventlog
