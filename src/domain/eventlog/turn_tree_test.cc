/*
 * Checks how Build turns a flat list of events into a tree of nodes, and how ComputeTotals sums
 * such a list. Ev takes the kind, id, time stamp, parent id and data, the last two optional. Tests
 * about placement and pairing compare the Outline text, which shows nesting and which events were
 * joined into one node; tests about summaries and the wire form compare marshalled JSON, where
 * field order and omitted fields count. Each test makes its own events, so none depends on another
 * having run.
 */
#include "domain/eventlog/public/turn_tree.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/testing/matchers.h"
#include "domain/eventlog/test_events.h"

namespace domain::eventlog {
namespace {

using testing::Ev;
using testing::Outline;

// Unwraps the result so that a tree can be passed straight to Outline or Marshal. It suits event
// lists that must build; a test for a failing Build would have to call Build itself.
TurnTree BuildOrDie(const std::vector<Event>& events) { return MUST(Build(events)); }

TEST(TurnTreeTest, EmptyListGivesEmptyFreshTree) {
  // With no events the roots are an empty array, not null, and elapsed_ms is left out instead of
  // being 0. The tree is fresh although nothing has a parent id, because there is no completed
  // turn either.
  EXPECT_EQ(MUST(base::json::Marshal(BuildOrDie({}))),
            R"({"legacy":false,"roots":[],"totals":{"input_tokens":0,"output_tokens":0,"cache_read_tokens":0,)"
            R"("cache_creation_tokens":0,"llm_count":0,"latency_ms":0}})");
}

// Pins the whole JSON form, down to field order. The totals can be checked by hand: input
// 1000+900=1900, output 200+334=534, model time 80+9=89 over 2 calls. The entities node made no
// call itself (llm_count 0) but rolls up its child's 1 call and 9 ms, while the tool call's own 40
// ms enters neither the rolled figures nor the totals.
TEST(TurnTreeTest, ExampleTurnHasItsContractForm) {
  TurnTree tree = BuildOrDie(testing::ExampleTurn());
  const std::string want =
      R"({"legacy":false,"roots":[)"
      R"({"scope":"main_agent","ts":1010,"llm_count":1,"latency_ms":80,"rolled_llm_count":1,)"
      R"("rolled_latency_ms":80,"event_ids":["R","Rr"],"summary":{"role":"agent","invoker":"claude",)"
      R"("provider":"anthropic","model":"opus","effort":"high","input_tokens":1000,"output_tokens":200},)"
      R"("children":[)"
      R"({"scope":"reasoning","ts":1020,"llm_count":0,"latency_ms":0,"rolled_llm_count":0,)"
      R"("rolled_latency_ms":0,"event_ids":["rs"]},)"
      R"({"scope":"tool_call","ts":1030,"llm_count":0,"latency_ms":40,"rolled_llm_count":0,)"
      R"("rolled_latency_ms":0,"event_ids":["tu","pm","M","mr","tr"],)"
      R"("summary":{"tool_name":"mcp__tarnwick__list_agents","permission":"allowed","permission_note":"ok",)"
      R"("has_mcp":true}},)"
      R"({"scope":"message","ts":1080,"llm_count":0,"latency_ms":0,"rolled_llm_count":0,)"
      R"("rolled_latency_ms":0,"event_ids":["msg"]}]},)"
      R"({"scope":"entities","ts":1120,"llm_count":0,"latency_ms":0,"rolled_llm_count":1,)"
      R"("rolled_latency_ms":9,"event_ids":["E","Er"],"summary":{"item_count":12,"resolved_count":12},)"
      R"("children":[{"scope":"entities_llm","ts":1130,"llm_count":1,"latency_ms":9,"rolled_llm_count":1,)"
      R"("rolled_latency_ms":9,"event_ids":["R2","R2r"],"summary":{"role":"entity","invoker":"claude",)"
      R"("provider":"anthropic","model":"haiku","input_tokens":900,"output_tokens":334}}]}],)"
      R"("totals":{"input_tokens":1900,"output_tokens":534,"cache_read_tokens":0,"cache_creation_tokens":0,)"
      R"("llm_count":2,"latency_ms":89,"elapsed_ms":110}})";
  // A text comparison, so a renamed, reordered or newly emitted field fails here even if reading
  // the JSON back would still work.
  EXPECT_EQ(MUST(base::json::Marshal(tree)), want);
  // The contract form reads back into the same tree.
  EXPECT_EQ(MUST(base::json::UnmarshalAs<TurnTree>(want)), tree);
}

TEST(TurnTreeTest, ChoosesLegacyBuilderOnlyWithoutParentIds) {
  // No event has a parent id and the turn is completed: together these two conditions select the
  // legacy builder.
  std::vector<Event> events = {
      Ev("turn.started", "a", 1),
      Ev("invoker.request", "b", 2, "", R"({"role":"agent"})"),
      Ev("invoker.response", "c", 3, "", R"({"role":"agent","latency_ms":5})"),
      Ev("transcript.appended", "d", 4),
      Ev("turn.completed", "e", 5),
  };
  TurnTree legacy = BuildOrDie(events);
  EXPECT_TRUE(legacy.legacy);
  // The legacy tree leaves request b and response c as separate roots, and the turn and transcript
  // events give no node.
  EXPECT_EQ(Outline(legacy), "invoker_request b\ninvoker_response c\n");
  EXPECT_EQ(legacy.totals.llm_count, 1);  // totals count legacy trees too
  // From turn.started at 1 to turn.completed at 5.
  EXPECT_EQ(legacy.totals.elapsed_ms, std::optional<int64_t>(4));

  // A single parent id anywhere in the list is enough to switch builders, even on an event that
  // comes after the completion.
  events.push_back(Ev("agent.message", "f", 6, "b", R"({"text":"x"})"));
  TurnTree fresh = BuildOrDie(events);
  EXPECT_FALSE(fresh.legacy);
  // The same b and c are now one node. An outline line holds the scope and the joined event ids,
  // then llm=count/latency for the node itself and rolled=count/latency including its descendants;
  // a pair that is 0/0 is not printed. Two spaces of indent mean one level down.
  EXPECT_EQ(Outline(fresh), "main_agent b,c llm=1/5 rolled=1/5\n  message f\n");

  // Still running: no parent ids and no completion is a fresh tree.
  EXPECT_FALSE(BuildOrDie({Ev("invoker.request", "b", 2)}).legacy);
}

TEST(TurnTreeTest, PlacesNodesByParentsAndOrdersThem) {
  struct Case {
    std::string name;
    std::vector<Event> events;
    std::string want;
  };
  // Latencies of tool calls come from time stamps: T1 runs from 2 to 9, hence 0/7, and T2 from 3
  // to 4, hence 0/1. In the search case M has no parent id and joins tool call u by tool name and
  // arguments; X names M as parent and so lands under u's node, and H's one call of 1 ms rolls up
  // through X and u to R. In the last case H names F as parent, yet the model call is expected as
  // a root beside the capture.
  const Case cases[] = {
      {"same time stamps keep input order; framing kinds give no node",
       {Ev("turn.started", "s", 5), Ev("task_run.completed", "x", 7), Ev("task_run.started", "y", 7),
        Ev("zeta.kind", "z", 6)},
       "zeta_kind z\ntask_run_completed x\ntask_run_started y\n"},
      {"response without request is a root of its own",
       {Ev("invoker.response", "r", 10, "", R"({"role":"agent","latency_ms":3})")},
       "main_agent r llm=1/3 rolled=1/3\n"},
      {"tool use under an unknown parent stays at the root",
       {Ev("agent.tool_use", "u", 10, "nowhere", R"({"id":"T","name":"Read"})")},
       "tool_call u\n"},
      {"sub-agent tool call hangs under the tool that started the sub-agent",
       {Ev("invoker.request", "R", 1, "", R"({"role":"agent"})"),
        Ev("agent.tool_use", "u1", 2, "R", R"({"id":"T1","name":"Task"})"),
        Ev("agent.tool_use", "u2", 3, "R", R"({"id":"T2","name":"Read","parent_tool_id":"T1"})"),
        Ev("agent.tool_result", "r2", 4, "R", R"({"id":"T2","name":"Read"})"),
        Ev("agent.tool_result", "r1", 9, "R", R"({"id":"T1","name":"Task"})")},
       "main_agent R\n  tool_call u1,r1 llm=0/7\n    tool_call u2,r2 llm=0/1\n"},
      {"search stage under a tool's MCP request, helper model call under the stage",
       {Ev("invoker.request", "R", 1, "", R"({"role":"agent"})"),
        Ev("agent.tool_use", "u", 2, "R", R"({"id":"T","name":"mcp__m__search","input":{"q":1}})"),
        Ev("mcp.tool_request", "M", 3, "", R"({"tool":"search","arguments":{"q":1}})"),
        Ev("search.expand", "X", 4, "M", R"({"query":"q","expanded_raw":"","match":""})"),
        Ev("invoker.request", "H", 5, "X", R"({"role":"expand"})"),
        Ev("invoker.response", "Hr", 6, "X", R"({"role":"expand","latency_ms":1})"),
        Ev("mcp.tool_response", "Mr", 7, "M", R"({"tool":"search"})"),
        Ev("agent.tool_result", "r", 8, "R", R"({"id":"T","name":"mcp__m__search"})")},
       "main_agent R rolled=1/1\n"
       "  tool_call u,M,Mr,r llm=0/6 rolled=1/1\n"
       "    search_expand X rolled=1/1\n"
       "      search_expander_llm H,Hr llm=1/1 rolled=1/1\n"},
      {"permission decision for no tool call is a root of its own",
       {Ev("agent.permission", "p", 3, "R", R"({"id":"nope","decision":"denied"})")},
       "agent_permission p\n"},
      {"Signal records hang under their owner, never above a provider call",
       {Ev("capture.requested", "C", 1),
        Ev("fact.appended", "F", 2, "C",
           R"({"fact_id":"f1","body":"b",)"
           R"("day_path":"d"})"),
        Ev("invoker.request", "H", 3, "F", R"({"role":"capture"})"), Ev("capture.result", "Cr", 4)},
       "capture C,Cr\n  fact_appended F\ncapture_llm H\n"},
  };
  for (const Case& c : cases) {
    // The expectation does not stop the loop, so the trace is what tells which case failed.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Outline(BuildOrDie(c.events)), c.want);
  }
}

// Separates model time from tool time. R's own 2000 ms plus the helper's 400 ms give
// rolled=2/2400; the tools' 300 ms (1100 to 1400) and 500 ms (1500 to 2000) are shown on their own
// nodes but never added. H hangs under u1 because its parent id is that event, and its role has no
// scope of its own here, so it shows as invoker_call.
TEST(TurnTreeTest, RollsUpOnlyModelCalls) {
  TurnTree tree = BuildOrDie({
      Ev("invoker.request", "R", 1000, "", R"({"role":"agent"})"),
      Ev("agent.tool_use", "u1", 1100, "R", R"({"id":"A","name":"x"})"),
      Ev("invoker.request", "H", 1150, "u1", R"({"role":"helper"})"),
      Ev("invoker.response", "Hr", 1200, "u1", R"({"latency_ms":400})"),
      Ev("agent.tool_result", "r1", 1400, "R", R"({"id":"A","name":"x"})"),
      Ev("agent.tool_use", "u2", 1500, "R", R"({"id":"B","name":"y"})"),
      Ev("agent.tool_result", "r2", 2000, "R", R"({"id":"B","name":"y"})"),
      Ev("invoker.response", "Rr", 3000, "", R"({"role":"agent","latency_ms":2000})"),
  });
  EXPECT_EQ(Outline(tree),
            "main_agent R,Rr llm=1/2000 rolled=2/2400\n"
            "  tool_call u1,r1 llm=0/300 rolled=1/400\n"
            "    invoker_call H,Hr llm=1/400 rolled=1/400\n"
            "  tool_call u2,r2 llm=0/500\n");
}

TEST(TurnTreeTest, ElapsedNeedsCompletionAfterStart) {
  // The completion at 5 lies before the start at 9, so there is no elapsed time at all, instead of
  // -4 or 0.
  EXPECT_EQ(ComputeTotals({Ev("turn.completed", "c", 5), Ev("turn.started", "s", 9)}).elapsed_ms, std::nullopt);
  // Counts from the first start to the last completion, 9-5=4. The other pairings would give 1, 2
  // or 3, so the numbers tell them apart.
  EXPECT_EQ(ComputeTotals({Ev("turn.started", "s", 5), Ev("turn.started", "s2", 6), Ev("turn.completed", "c", 7),
                           Ev("turn.completed", "c2", 9)})
                .elapsed_ms,
            std::optional<int64_t>(4));
  // A response whose data does not decode is not counted.
  EXPECT_EQ(ComputeTotals({Ev("invoker.response", "r", 1, "", R"({"input_tokens":"many"})")}).llm_count, 0);
}

// Requests and responses pair like a stack: a response answers the latest request still open.
TEST(TurnTreeTest, PairsProviderCallsByOrder) {
  struct Case {
    std::string name;
    std::vector<Event> events;
    std::string want;
  };
  // In the nested case ra (latency 1) goes to B and rb (latency 2) to A, although the parent ids
  // of the responses name the other request: order decides, not the parent. In the second case rb
  // carries no data and still counts as one call of 0 ms, while A, never answered, has no llm
  // part.
  const Case cases[] = {
      {"nested requests: the first response answers the last request",
       {Ev("invoker.request", "A", 1, "x"), Ev("invoker.request", "B", 2, "x"),
        Ev("invoker.response", "ra", 3, "A", R"({"latency_ms":1})"),
        Ev("invoker.response", "rb", 4, "B", R"({"latency_ms":2})")},
       "invoker_call A,rb llm=1/2 rolled=1/2\ninvoker_call B,ra llm=1/1 rolled=1/1\n"},
      {"unanswered request comes after the answered ones, without a model call",
       {Ev("invoker.request", "A", 1, "x"), Ev("invoker.request", "B", 2, "x"), Ev("invoker.response", "rb", 3)},
       "invoker_call A\ninvoker_call B,rb llm=1/0 rolled=1/0\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Outline(BuildOrDie(c.events)), c.want);
  }
}

TEST(TurnTreeTest, ProviderSummaryTakesRoleAndProviderWithItsInvoker) {
  // No event here names an invoker, and neither the request's provider nor the response's effort
  // reaches the expected summary. Role comes from the request, model and error from the response.
  TurnTree tree = BuildOrDie({Ev("invoker.request", "A", 1, "x", R"({"role":"agent","provider":"openai"})"),
                              Ev("invoker.response", "B", 2, "x", R"({"model":"m","effort":"low","error":"e"})")});
  // Must be an ASSERT: the lines below index roots[0], which would be undefined behaviour on an
  // empty vector.
  ASSERT_EQ(tree.roots.size(), 1u);
  EXPECT_EQ(tree.roots[0].scope, "main_agent");
  EXPECT_EQ(MUST(base::json::Marshal(tree.roots[0].summary)), R"({"role":"agent","model":"m","error":"e"})");
  // Nothing to say: no summary at all.
  EXPECT_FALSE(BuildOrDie({Ev("invoker.request", "A", 1, "x", "{}")}).roots[0].summary.has_value());
}

// For one tool id the last permission and the last result win: u1 takes p2 and r1b, so its time is
// 7-3=4. The losers p1 and r1 are not dropped but appear as roots, keeping every event visible.
TEST(TurnTreeTest, PairsToolCallsWithPermissionsAndErrors) {
  TurnTree tree = BuildOrDie({
      Ev("agent.tool_use", "u0", 1, "x", R"({"name":"Bash"})"),
      Ev("agent.tool_result", "r0", 2, "x", R"({"name":"Bash"})"),
      Ev("agent.tool_use", "u1", 3, "x", R"({"id":"X","name":"Edit"})"),
      Ev("agent.permission", "p1", 4, "x", R"({"id":"X","decision":"denied"})"),
      Ev("agent.permission", "p2", 5, "x", R"({"id":"X","decision":"allowed","by":"reviewer","note":"fine"})"),
      Ev("agent.tool_result", "r1", 6, "x", R"({"id":"X","name":"Edit","is_error":true})"),
      Ev("agent.tool_result", "r1b", 7, "x", R"({"id":"X","name":"Edit","is_error":false})"),
  });
  // Use and result without ids are never joined; the replaced permission and the replaced
  // result stay unclaimed.
  EXPECT_EQ(Outline(tree),
            "tool_call u0\ntool_call r0\ntool_call u1,p2,r1b llm=0/4\nagent_permission p1\nagent_tool_result r1\n");
  // The Bash use stays in flight although a Bash result follows, since without an id the tool name
  // alone does not join them.
  EXPECT_EQ(MUST(base::json::Marshal(tree.roots[0].summary)), R"({"tool_name":"Bash","in_flight":true})");
  // tool_is_error stays true although the joined result r1b says false: a later result does not
  // clear an error reported earlier. The permission fields come from p2 alone.
  EXPECT_EQ(MUST(base::json::Marshal(tree.roots[2].summary)),
            R"({"tool_name":"Edit","tool_is_error":true,"permission":"allowed","permission_by":"reviewer",)"
            R"("permission_note":"fine"})");
}

// A request joins a tool call when the last part of the tool's name and the arguments both match,
// so m1 (p is a) joins u and m2 (p is b) becomes a node of its own. Responses without a usable
// parent answer the oldest open request of the same tool: n1 takes m1, n3 takes m3 and n4 takes
// m4. The times follow from the stamps: 9-1=8, 7-4=3 and 8-5=3.
TEST(TurnTreeTest, MatchesToolHostCallsToToolCalls) {
  TurnTree tree = BuildOrDie({
      Ev("agent.tool_use", "u", 1, "x", R"({"id":"T","name":"mcp__files__read","input":{"p":"a"}})"),
      Ev("mcp.tool_request", "m1", 2, "", R"({"tool":"read","arguments":{"p":"a"}})"),
      Ev("mcp.tool_request", "m2", 3, "", R"({"tool":"read","arguments":{"p":"b"}})"),
      Ev("mcp.tool_request", "m3", 4, "", R"({"tool":"t"})"),
      Ev("mcp.tool_request", "m4", 5, "", R"({"tool":"t"})"),
      Ev("mcp.tool_response", "n1", 6, "", R"({"tool":"read","error":"denied"})"),
      Ev("mcp.tool_response", "n3", 7, "", R"({"tool":"t"})"),
      // Its parent already has a response: queued against the tool name like one without parent.
      Ev("mcp.tool_response", "n4", 8, "m1", R"({"tool":"t"})"),
      Ev("agent.tool_result", "r", 9, "x", R"({"id":"T","name":"mcp__files__read"})"),
  });
  EXPECT_EQ(Outline(tree),
            "tool_call u,m1,n1,r llm=0/8\n"
            "tool_call m2\n"
            "tool_call m3,n3 llm=0/3\n"
            "tool_call m4,n4 llm=0/3\n");
  // The error arrives on the tool-host response n1, not on the agent's result r, and still marks
  // the whole tool call as failed.
  EXPECT_EQ(MUST(base::json::Marshal(tree.roots[0].summary)),
            R"({"tool_name":"mcp__files__read","tool_error":"denied","tool_is_error":true,"has_mcp":true})");
  // A request with no agent tool call takes its name from its own data, hence the bare "read", and
  // is in flight because nothing answered it.
  EXPECT_EQ(MUST(base::json::Marshal(tree.roots[1].summary)),
            R"({"tool_name":"read","has_mcp":true,"in_flight":true})");
}

// Tool inputs and tool-host arguments match only when their stored texts are the same bytes:
// the same arguments spaced or escaped otherwise are another call.
TEST(TurnTreeTest, ToolHostArgumentsMatchByteForByte) {
  struct Case {
    // Raw JSON spliced unchanged into the event lines below, so each must be a valid JSON value.
    std::string input, arguments;
    std::string want;
  } cases[] = {
      {R"({"p": "a"})", R"({"p": "a"})", "tool_call u,m,r llm=0/8\n"},
      {R"({"p": "a"})", R"({"p":"a"})", "tool_call u,r llm=0/8\ntool_call m\n"},
      {R"({"q":"caf\u00e9"})", "{\"q\":\"caf\xc3\xa9\"}", "tool_call u,r llm=0/8\ntool_call m\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input + " / " + c.arguments);
    // Through a stored line, as a snapshot reads them.
    Event use = MUST(ParseEventLine(R"({"ts":1,"id":"u","kind":"agent.tool_use","parent_id":"x","data":{"id":"T",)"
                                    R"("name":"mcp__files__read","input":)" +
                                    c.input + "}}"));
    // Has no parent id, so the matching text is the only thing that can tie it to the tool call.
    Event mcp = MUST(ParseEventLine(R"({"ts":2,"id":"m","kind":"mcp.tool_request","data":{"tool":"read",)"
                                    R"("arguments":)" +
                                    c.arguments + "}}"));
    TurnTree tree =
        BuildOrDie({use, mcp, Ev("agent.tool_result", "r", 9, "x", R"({"id":"T","name":"mcp__files__read"})")});
    EXPECT_EQ(Outline(tree), c.want);
  }
}

// Pipelines pair as a queue, unlike provider calls: the first result answers the first request, d1
// to c1 and d2 to c2. A result seen before any request is not held back for a later one, so e0 and
// e1 stay two roots.
TEST(TurnTreeTest, PairsPipelinesFirstInFirstOut) {
  TurnTree tree = BuildOrDie({
      Ev("capture.requested", "c1", 1),
      Ev("capture.requested", "c2", 2),
      Ev("capture.result", "d1", 3, "", R"({"raw_response":"","parsed_count":4,"dropped_count":0})"),
      Ev("capture.result", "d2", 4, "", "{}"),
      Ev("entities.result", "e0", 5, "", R"({"resolved_count":0})"),
      Ev("entities.requested", "e1", 6, "", R"({"item_count":3})"),
  });
  EXPECT_EQ(Outline(tree), "capture c1,d1\ncapture c2,d2\nentities e0\nentities e1\n");
  // A count of 0 is kept when the event states it, and raw_response is not carried into the
  // summary.
  EXPECT_EQ(MUST(base::json::Marshal(tree.roots[0].summary)), R"({"parsed_count":4,"dropped_count":0})");
  EXPECT_EQ(MUST(base::json::Marshal(tree.roots[2].summary)), R"({"resolved_count":0})");
  EXPECT_EQ(MUST(base::json::Marshal(tree.roots[3].summary)), R"({"item_count":3})");
}

TEST(TurnTreeTest, SurvivesIdsThatPointInCircles) {
  // Two tool calls naming each other as parent, and a provider call whose parent is its own
  // tool call: every node still shows up once and the tree encodes.
  TurnTree tree = BuildOrDie({
      Ev("invoker.request", "R", 1, "u2", R"({"role":"agent"})"),
      Ev("agent.tool_use", "u1", 2, "R", R"({"id":"A","name":"a","parent_tool_id":"B"})"),
      Ev("agent.tool_use", "u2", 3, "R", R"({"id":"B","name":"b","parent_tool_id":"A"})"),
  });
  // R names u2 as parent but u2 sits below R, so R becomes the root. Of the two tool calls, u1
  // keeps its link to B, and u2 falls back to its event parent R, which breaks the loop.
  EXPECT_EQ(Outline(tree), "main_agent R\n  tool_call u2\n    tool_call u1\n");
  EXPECT_THAT(base::json::Marshal(tree), base::testing::IsOk());
}

}  // namespace
}  // namespace domain::eventlog
