#pragma once
// Test-only helpers: compact event fixtures and a readable outline of a turn tree.

#include <string>
#include <vector>

#include "domain/eventlog/public/event.h"
#include "domain/eventlog/public/turn_tree.h"

namespace domain::eventlog::testing {

// An event of `kind` with id `id` at `ts`, under `parent`, with `data` as JSON text.
inline Event Ev(std::string kind, std::string id, int64_t ts, std::string parent = "", std::string data = "null") {
  Event ev;
  ev.kind = std::move(kind);
  ev.id = std::move(id);
  ev.ts = ts;
  ev.parent_id = std::move(parent);
  ev.data.text = std::move(data);
  return ev;
}

// One line per node, two spaces per level: "scope id,id" and, when not zero, the own and
// rolled model-call counts and latencies as "llm=1/80 rolled=1/80".
inline void OutlineNode(const TurnTreeNode& n, int depth, std::string& out) {
  out.append(static_cast<size_t>(depth) * 2, ' ');
  out += n.scope;
  for (size_t i = 0; i < n.event_ids.size(); ++i) out += (i == 0 ? " " : ",") + n.event_ids[i];
  if (n.llm_count != 0 || n.latency_ms != 0) {
    out += " llm=" + std::to_string(n.llm_count) + "/" + std::to_string(n.latency_ms);
  }
  if (n.rolled_llm_count != 0 || n.rolled_latency_ms != 0) {
    out += " rolled=" + std::to_string(n.rolled_llm_count) + "/" + std::to_string(n.rolled_latency_ms);
  }
  out += "\n";
  for (const TurnTreeNode& c : n.children) OutlineNode(c, depth + 1, out);
}

inline std::string Outline(const TurnTree& tree) {
  std::string out;
  for (const TurnTreeNode& n : tree.roots) OutlineNode(n, 0, out);
  return out;
}

// The example Turn: one main call that reasons, calls list_agents through the tool host
// (with a permission decision) and replies, then the entity extraction after it.
inline std::vector<Event> ExampleTurn() {
  return {
      Ev("turn.started", "ts1", 1000, "", R"({"source":"chat","user_message":"hi","user_ts":1000})"),
      Ev("invoker.request", "R", 1010, "",
         R"({"provider":"anthropic","role":"agent","invoker":"claude","model":"opus","system_prompt":"",)"
         R"("prompt":"hi","effort":"high"})"),
      Ev("agent.reasoning", "rs", 1020, "R", R"({"text":"think"})"),
      Ev("agent.tool_use", "tu", 1030, "R", R"({"id":"T","name":"mcp__tarnwick__list_agents","input":{"all":true}})"),
      Ev("agent.permission", "pm", 1040, "R", R"({"id":"T","decision":"allowed","note":"ok"})"),
      Ev("mcp.tool_request", "M", 1050, "", R"({"tool":"list_agents","arguments":{"all":true}})"),
      Ev("mcp.tool_response", "mr", 1060, "M", R"({"tool":"list_agents","text":"[]","latency_ms":10})"),
      Ev("agent.tool_result", "tr", 1070, "R", R"({"id":"T","name":"mcp__tarnwick__list_agents","output":"[]"})"),
      Ev("agent.message", "msg", 1080, "R", R"({"text":"Done."})"),
      Ev("invoker.response", "Rr", 1090, "",
         R"({"provider":"anthropic","role":"agent","invoker":"claude","model":"opus","text":"Done.",)"
         R"("input_tokens":1000,"output_tokens":200,"latency_ms":80})"),
      Ev("transcript.appended", "ta", 1100, "", R"({"speaker":"agent","ts":1100,"day_path":"d","body_len":5})"),
      Ev("turn.completed", "tc", 1110, "", R"({"agent_reply":"Done.","agent_ts":1110,"facts_captured":0})"),
      Ev("entities.requested", "E", 1120, "", R"({"item_count":12})"),
      Ev("invoker.request", "R2", 1130, "E",
         R"({"provider":"anthropic","role":"entity","invoker":"claude","model":"haiku","system_prompt":"",)"
         R"("prompt":"x"})"),
      Ev("invoker.response", "R2r", 1140, "E",
         R"({"provider":"anthropic","role":"entity","invoker":"claude","model":"haiku","text":"",)"
         R"("input_tokens":900,"output_tokens":334,"latency_ms":9})"),
      Ev("entities.result", "Er", 1150, "", R"({"resolved_count":12})"),
  };
}

}  // namespace domain::eventlog::testing
