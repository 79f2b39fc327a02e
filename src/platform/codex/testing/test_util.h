#pragma once
// Small helpers shared by the Codex tests.

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "platform/invokers/contract.h"

namespace platform::codex::testing {

// Polls `cond` until it holds (true) or 10 s pass (false). For states another thread reaches,
// never for timers: tests move the fake clock themselves.
inline bool Eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// The text of a JSON value, compact.
inline std::string Text(const base::json::Value& v) {
  std::string out;
  base::json::Writer w(out);
  w.Value(v);
  return out;
}

// The member `key` of a message as compact text ("" when absent).
inline std::string Member(const base::json::Value& v, std::string_view key) {
  const base::json::Value* m = v.Find(key);
  return m == nullptr ? "" : Text(*m);
}

// A chunk in one short line, for comparing streams.
inline std::string Describe(const invokers::StreamChunk& c) {
  std::string s = c.kind + ":";
  if (c.kind == invokers::kChunkText) {
    s += (c.message_start ? "^" : "") + c.text;
  } else if (c.kind == invokers::kChunkReasoning || c.kind == invokers::kChunkSession) {
    s += c.text;
  } else if (c.kind == invokers::kChunkToolUse) {
    s += c.tool_call.name + " " + c.tool_call.input.text;
    if (!c.tool_call.parent_id.empty()) s += " <" + c.tool_call.parent_id;
  } else if (c.kind == invokers::kChunkToolResult) {
    s += c.tool_call.name + (c.tool_call.is_error ? " !" : " ") + c.tool_call.output;
  } else if (c.kind == invokers::kChunkUsage) {
    const invokers::Usage& u = c.usage;
    s += "in=" + std::to_string(u.input_tokens) + " out=" + std::to_string(u.output_tokens) +
         " cr=" + std::to_string(u.cache_read_tokens) + " cw=" + std::to_string(u.cache_creation_tokens) +
         " win=" + std::to_string(u.context_window) + " first=" + std::to_string(u.first_round_prompt_tokens) +
         " last=" + std::to_string(u.last_round_prompt_tokens) + " ctx=" + std::to_string(u.last_round_context_tokens);
  } else if (c.kind == invokers::kChunkPermissionReview && c.review) {
    s += c.review->tool_call_id + (c.review->approved ? " approved " : " refused ") + c.review->rationale;
  }
  return s;
}

}  // namespace platform::codex::testing
