#pragma once
// The turn event tree: the flat event list of one Turn or task run turned into provider-call
// nodes with the tool calls, sub-agent calls, helper model calls, search stages, Signal
// records, messages and reasoning they started, plus token and time totals.
//
// A projection computed on demand and never stored. Its JSON form is a contract with the web
// UI and the built-in assistant. Pure functions: safe on any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "domain/eventlog/public/event.h"

namespace domain::eventlog {

struct TurnTreeNodeSummary {
  std::string role;
  std::string invoker;
  std::string provider;
  std::string model;
  std::string effort;
  std::string session_id;
  int64_t input_tokens = 0;
  int64_t output_tokens = 0;
  int64_t cache_read_tokens = 0;
  int64_t cache_creation_tokens = 0;
  int64_t context_window = 0;
  double cost_usd = 0;
  int64_t raw_stdout_len = 0;
  std::string error;
  std::string tool_name;
  std::string tool_error;
  bool tool_is_error = false;
  std::string permission;
  std::string permission_by;
  std::string permission_note;
  bool has_mcp = false;
  bool in_flight = false;
  std::optional<int64_t> parsed_count;
  std::optional<int64_t> dropped_count;
  std::optional<int64_t> item_count;
  std::optional<int64_t> resolved_count;
  std::string signal_id;  // "fact_id"
  std::string body;
  std::vector<std::string> supersedes;
  std::vector<std::string> sources;
  std::string matching_signal_id;  // "matching_fact_id"
  int64_t window_ms = 0;

  friend bool operator==(const TurnTreeNodeSummary&, const TurnTreeNodeSummary&) = default;
};

struct TurnTreeNode {
  std::string scope;
  int64_t ts = 0;
  int64_t llm_count = 0;
  int64_t latency_ms = 0;
  int64_t rolled_llm_count = 0;
  int64_t rolled_latency_ms = 0;
  std::vector<std::string> event_ids;
  std::optional<TurnTreeNodeSummary> summary;
  std::vector<TurnTreeNode> children;

  friend bool operator==(const TurnTreeNode&, const TurnTreeNode&) = default;
};

struct TurnTreeTotals {
  int64_t input_tokens = 0;
  int64_t output_tokens = 0;
  int64_t cache_read_tokens = 0;
  int64_t cache_creation_tokens = 0;
  int64_t llm_count = 0;
  int64_t latency_ms = 0;
  std::optional<int64_t> elapsed_ms;

  friend bool operator==(const TurnTreeTotals&, const TurnTreeTotals&) = default;
};

struct TurnTree {
  bool legacy = false;
  std::vector<TurnTreeNode> roots;  // always written, [] when empty
  TurnTreeTotals totals;

  friend bool operator==(const TurnTree&, const TurnTree&) = default;
};

// Builds the tree of the events of one Turn or task run, in the order given (callers pass
// them stably sorted by time stamp). Never fails; the error is there for callers to pass on.
base::Result<TurnTree> Build(const std::vector<Event>& events);

// Token and latency sums over every decodable "invoker.response", and the wall time from the
// first "turn.started" to the last "turn.completed".
TurnTreeTotals ComputeTotals(const std::vector<Event>& events);

// The kind with every "." written as "_" (fact.appended gives fact_appended).
std::string KindScope(std::string_view kind);
// True for the six scopes that stand for a model call.
bool NodeOwnsLLMCall(std::string_view scope);

using base::json::Field;
using base::json::OmitEmpty;

TW_JSON_FIELDS(
    TurnTreeNodeSummary, OmitEmpty("role", &TurnTreeNodeSummary::role),
    OmitEmpty("invoker", &TurnTreeNodeSummary::invoker), OmitEmpty("provider", &TurnTreeNodeSummary::provider),
    OmitEmpty("model", &TurnTreeNodeSummary::model), OmitEmpty("effort", &TurnTreeNodeSummary::effort),
    OmitEmpty("session_id", &TurnTreeNodeSummary::session_id),
    OmitEmpty("input_tokens", &TurnTreeNodeSummary::input_tokens),
    OmitEmpty("output_tokens", &TurnTreeNodeSummary::output_tokens),
    OmitEmpty("cache_read_tokens", &TurnTreeNodeSummary::cache_read_tokens),
    OmitEmpty("cache_creation_tokens", &TurnTreeNodeSummary::cache_creation_tokens),
    OmitEmpty("context_window", &TurnTreeNodeSummary::context_window),
    OmitEmpty("cost_usd", &TurnTreeNodeSummary::cost_usd),
    OmitEmpty("raw_stdout_len", &TurnTreeNodeSummary::raw_stdout_len), OmitEmpty("error", &TurnTreeNodeSummary::error),
    OmitEmpty("tool_name", &TurnTreeNodeSummary::tool_name), OmitEmpty("tool_error", &TurnTreeNodeSummary::tool_error),
    OmitEmpty("tool_is_error", &TurnTreeNodeSummary::tool_is_error),
    OmitEmpty("permission", &TurnTreeNodeSummary::permission),
    OmitEmpty("permission_by", &TurnTreeNodeSummary::permission_by),
    OmitEmpty("permission_note", &TurnTreeNodeSummary::permission_note),
    OmitEmpty("has_mcp", &TurnTreeNodeSummary::has_mcp), OmitEmpty("in_flight", &TurnTreeNodeSummary::in_flight),
    OmitEmpty("parsed_count", &TurnTreeNodeSummary::parsed_count),
    OmitEmpty("dropped_count", &TurnTreeNodeSummary::dropped_count),
    OmitEmpty("item_count", &TurnTreeNodeSummary::item_count),
    OmitEmpty("resolved_count", &TurnTreeNodeSummary::resolved_count),
    OmitEmpty("fact_id", &TurnTreeNodeSummary::signal_id), OmitEmpty("body", &TurnTreeNodeSummary::body),
    OmitEmpty("supersedes", &TurnTreeNodeSummary::supersedes), OmitEmpty("sources", &TurnTreeNodeSummary::sources),
    OmitEmpty("matching_fact_id", &TurnTreeNodeSummary::matching_signal_id),
    OmitEmpty("window_ms", &TurnTreeNodeSummary::window_ms))

TW_JSON_FIELDS(TurnTreeNode, Field("scope", &TurnTreeNode::scope), Field("ts", &TurnTreeNode::ts),
               Field("llm_count", &TurnTreeNode::llm_count), Field("latency_ms", &TurnTreeNode::latency_ms),
               Field("rolled_llm_count", &TurnTreeNode::rolled_llm_count),
               Field("rolled_latency_ms", &TurnTreeNode::rolled_latency_ms),
               Field("event_ids", &TurnTreeNode::event_ids), OmitEmpty("summary", &TurnTreeNode::summary),
               OmitEmpty("children", &TurnTreeNode::children))

TW_JSON_FIELDS(TurnTreeTotals, Field("input_tokens", &TurnTreeTotals::input_tokens),
               Field("output_tokens", &TurnTreeTotals::output_tokens),
               Field("cache_read_tokens", &TurnTreeTotals::cache_read_tokens),
               Field("cache_creation_tokens", &TurnTreeTotals::cache_creation_tokens),
               Field("llm_count", &TurnTreeTotals::llm_count), Field("latency_ms", &TurnTreeTotals::latency_ms),
               OmitEmpty("elapsed_ms", &TurnTreeTotals::elapsed_ms))

TW_JSON_FIELDS(TurnTree, Field("legacy", &TurnTree::legacy), Field("roots", &TurnTree::roots),
               Field("totals", &TurnTree::totals))

}  // namespace domain::eventlog
