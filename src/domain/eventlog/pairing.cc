/*
 * Joins the events of a flat list into calls and gives these calls tree nodes, for provider calls,
 * tool calls, capture and entity extraction. The functions scan the list in the order given, and
 * that order decides which request a response without a usable id belongs to. Tool calls take two
 * steps: PairToolCalls and PairMCPEvents work independently, then MergeMCPIntoToolCalls joins
 * their results, using the index from IndexEvents for times. Nodes come from the caller's NodePool
 * and the results point to them, so the pool has to outlive the results. Half of a pair still
 * yields a record, and data that does not decode does not remove a request, response, tool use or
 * tool result.
 */
#include "domain/eventlog/pairing.h"

#include <algorithm>

#include "domain/eventlog/data_decode.h"

namespace domain::eventlog::internal {
namespace {

// Every data key the provider-call pairing reads, of requests and responses alike.
struct InvokerFields {
  std::string role, invoker, provider, model, effort, session_id;
  int64_t input_tokens = 0, output_tokens = 0, cache_read_tokens = 0, cache_creation_tokens = 0;
  int64_t context_window = 0;
  double cost_usd = 0;
  int64_t raw_stdout_len = 0;
  std::string error;
  int64_t latency_ms = 0;
};
TW_JSON_FIELDS(InvokerFields, Field("role", &InvokerFields::role), Field("invoker", &InvokerFields::invoker),
               Field("provider", &InvokerFields::provider), Field("model", &InvokerFields::model),
               Field("effort", &InvokerFields::effort), Field("session_id", &InvokerFields::session_id),
               Field("input_tokens", &InvokerFields::input_tokens),
               Field("output_tokens", &InvokerFields::output_tokens),
               Field("cache_read_tokens", &InvokerFields::cache_read_tokens),
               Field("cache_creation_tokens", &InvokerFields::cache_creation_tokens),
               Field("context_window", &InvokerFields::context_window), Field("cost_usd", &InvokerFields::cost_usd),
               Field("raw_stdout_len", &InvokerFields::raw_stdout_len), Field("error", &InvokerFields::error),
               Field("latency_ms", &InvokerFields::latency_ms))

// One decoding for both tool-use and tool-result data.
struct AgentToolFields {
  std::string id, name;
  // Kept as raw text, because this text together with the tool name is the key by which
  // MergeMCPIntoToolCalls finds the matching MCP call.
  base::json::RawMessage input;
  std::string parent_tool_id;
  bool is_error = false;
};
TW_JSON_FIELDS(AgentToolFields, Field("id", &AgentToolFields::id), Field("name", &AgentToolFields::name),
               Field("input", &AgentToolFields::input), Field("parent_tool_id", &AgentToolFields::parent_tool_id),
               Field("is_error", &AgentToolFields::is_error))

struct MCPFields {
  std::string tool;
  // The counterpart of AgentToolFields::input; the two are compared as text, character for
  // character.
  base::json::RawMessage arguments;
  std::string error;
};
TW_JSON_FIELDS(MCPFields, Field("tool", &MCPFields::tool), Field("arguments", &MCPFields::arguments),
               Field("error", &MCPFields::error))

struct EntitiesRequestedFields {
  int64_t item_count = 0;
};
TW_JSON_FIELDS(EntitiesRequestedFields, Field("item_count", &EntitiesRequestedFields::item_count))

struct EntitiesResultFields {
  std::string error;
  int64_t resolved_count = 0;
};
TW_JSON_FIELDS(EntitiesResultFields, Field("error", &EntitiesResultFields::error),
               Field("resolved_count", &EntitiesResultFields::resolved_count))

struct CaptureFields {
  int64_t parsed_count = 0;
  int64_t dropped_count = 0;
};
TW_JSON_FIELDS(CaptureFields, Field("parsed_count", &CaptureFields::parsed_count),
               Field("dropped_count", &CaptureFields::dropped_count))

TurnTreeNodeSummary& EnsureSummary(TurnTreeNode& node) {
  // The summary is created on first need, so a node with nothing to tell stays without one. An
  // existing summary is kept, which lets several steps add to the same node.
  if (!node.summary) node.summary.emplace();
  return *node.summary;
}

// Two roles share "main_agent". An empty or unknown role is no error and ends up as
// "invoker_call".
std::string ScopeForInvokerRole(std::string_view role) {
  if (role == "agent" || role == "assistant") return "main_agent";
  if (role == "entity") return "entities_llm";
  if (role == "expand") return "search_expander_llm";
  if (role == "rerank") return "search_reranker_llm";
  if (role == "capture") return "capture_llm";
  return "invoker_call";
}

// Builds the node of one provider call from its request, its response or both; the missing side is
// null. If an event's data does not decode, its id and time are still used and just the fields
// from the data are missing.
WorkNode* InvokerNode(const Event* req, const Event* res, NodePool& pool) {
  std::optional<InvokerFields> rq = req ? DecodeData<InvokerFields>(req->data) : std::nullopt;
  std::optional<InvokerFields> rs = res ? DecodeData<InvokerFields>(res->data) : std::nullopt;

  WorkNode* w = pool.New();
  TurnTreeNode& n = w->node;
  std::string role = rq ? rq->role : "";
  // The request's role decides the scope; the response's is a fallback for a request that is
  // missing, unreadable or without a role.
  if (role.empty() && rs) role = rs->role;
  n.scope = ScopeForInvokerRole(role);
  // The node starts when the request was made. A request recorded with time 0 gives way to the
  // response's time.
  n.ts = (req != nullptr && req->ts != 0) ? req->ts : (res != nullptr ? res->ts : 0);
  if (req) n.event_ids.push_back(req->id);
  if (res) {
    n.event_ids.push_back(res->id);
    // The latency is the one the response reports in its data, not the distance between the two
    // time stamps.
    n.latency_ms = rs ? rs->latency_ms : 0;
    // Counted on the response, so a request still open adds no finished call to the totals.
    n.llm_count = 1;
  }

  TurnTreeNodeSummary s;
  // Remembers whether a field had a value worth showing. If none had, the node gets no summary at
  // all instead of an empty one.
  bool set = false;
  // Runs for the request first and the response second, so the response wins where it has a value.
  // A response without a model, for instance, leaves the request's model in place.
  auto common = [&](const InvokerFields& f) {
    if (!f.role.empty()) s.role = f.role, set = true;
    // The provider only means something next to the CLI that served it.
    if (!f.invoker.empty()) s.invoker = f.invoker, s.provider = f.provider, set = true;
    if (!f.model.empty()) s.model = f.model, set = true;
  };
  if (rq) {
    common(*rq);
    if (!rq->effort.empty()) s.effort = rq->effort, set = true;
    if (!rq->session_id.empty()) s.session_id = rq->session_id, set = true;
  }
  if (rs) {
    common(*rs);
    if (!rs->session_id.empty()) s.session_id = rs->session_id, set = true;
    // A count of 0 is treated like a missing one and does not by itself bring about a summary.
    if (rs->input_tokens != 0) s.input_tokens = rs->input_tokens, set = true;
    if (rs->output_tokens != 0) s.output_tokens = rs->output_tokens, set = true;
    if (rs->cache_read_tokens != 0) s.cache_read_tokens = rs->cache_read_tokens, set = true;
    if (rs->cache_creation_tokens != 0) s.cache_creation_tokens = rs->cache_creation_tokens, set = true;
    if (rs->context_window != 0) s.context_window = rs->context_window, set = true;
    if (rs->cost_usd != 0) s.cost_usd = rs->cost_usd, set = true;
    if (rs->raw_stdout_len != 0) s.raw_stdout_len = rs->raw_stdout_len, set = true;
    if (!rs->error.empty()) s.error = rs->error, set = true;
  }
  if (set) n.summary = std::move(s);
  return w;
}

struct PermissionDecision {
  AgentPermissionData data;
  std::string event_id;
};

// Maps tool-use ids to permission decisions. If an id has several decisions, the last in the list
// replaces the earlier ones; decisions without an id are left out, as no tool call could be found
// for them.
std::unordered_map<std::string, PermissionDecision> PermissionDecisions(const std::vector<Event>& events) {
  std::unordered_map<std::string, PermissionDecision> out;
  for (const Event& ev : events) {
    if (ev.kind != kKindAgentPermission) continue;
    std::optional<AgentPermissionData> d = DecodeData<AgentPermissionData>(ev.data);
    if (!d || d->id.empty()) continue;
    // Copied first, because in the assignment below the right side is evaluated before out[id],
    // and by then the move has emptied d->id.
    std::string id = d->id;
    out[id] = PermissionDecision{std::move(*d), ev.id};
  }
  return out;
}

// One tool call while it is being collected from its events. A blank use_id or res_id means that
// this side has not been seen.
struct ToolPair {
  std::string parent_id, call_id, parent_tool_id, use_id;
  int64_t use_ts = 0;
  std::string res_id;
  int64_t res_ts = 0;
  std::string name, args;
  bool is_error = false;
};

void ApplyCaptureSummary(TurnTreeNode& node, const base::json::RawMessage& data) {
  std::optional<CaptureFields> d = DecodeData<CaptureFields>(data);
  if (!d) return;
  TurnTreeNodeSummary& s = EnsureSummary(node);
  s.parsed_count = d->parsed_count;
  s.dropped_count = d->dropped_count;
}

void ApplyEntitiesRequestedSummary(TurnTreeNode& node, const base::json::RawMessage& data) {
  std::optional<EntitiesRequestedFields> d = DecodeData<EntitiesRequestedFields>(data);
  if (!d) return;
  EnsureSummary(node).item_count = d->item_count;
}

void ApplyEntitiesResultSummary(TurnTreeNode& node, const base::json::RawMessage& data) {
  std::optional<EntitiesResultFields> d = DecodeData<EntitiesResultFields>(data);
  if (!d) return;
  // For an answered request this is the summary that already holds item_count, so request and
  // result end up side by side in it.
  TurnTreeNodeSummary& s = EnsureSummary(node);
  s.resolved_count = d->resolved_count;
  s.error = d->error;
}

// Capture and entity extraction share one shape: a request answered by the oldest open one.
std::vector<PipelinePair> PairPipeline(const std::vector<Event>& events, std::string_view req_kind,
                                       std::string_view res_kind, const std::string& scope, bool entities,
                                       NodePool& pool) {
  std::vector<PipelinePair> out;
  // Positions in `out` and not pointers, since `out` may move its elements as it grows. The front
  // is the oldest open request.
  std::deque<size_t> open;
  for (const Event& ev : events) {
    if (ev.kind == req_kind) {
      WorkNode* w = pool.New();
      w->node.scope = scope;
      w->node.ts = ev.ts;
      w->node.event_ids.push_back(ev.id);
      if (entities) ApplyEntitiesRequestedSummary(w->node, ev.data);
      out.push_back(PipelinePair{ev.id, "", w});
      open.push_back(out.size() - 1);
    } else if (ev.kind == res_kind) {
      WorkNode* w;
      // With requests A and B followed by results 1 and 2, A gets 1 and B gets 2. The node keeps
      // the request's time.
      if (!open.empty()) {
        PipelinePair& p = out[open.front()];
        open.pop_front();
        p.res_id = ev.id;
        w = p.node;
        w->node.event_ids.push_back(ev.id);
      } else {
        // A result with no open request gets a node of its own, dated by the result, and a pair
        // with a blank request id.
        w = pool.New();
        w->node.scope = scope;
        w->node.ts = ev.ts;
        w->node.event_ids.push_back(ev.id);
        out.push_back(PipelinePair{"", ev.id, w});
      }
      if (entities) {
        ApplyEntitiesResultSummary(w->node, ev.data);
      } else {
        ApplyCaptureSummary(w->node, ev.data);
      }
    }
  }
  return out;
}

}  // namespace

// The index points into `events`, so the vector must stay alive and unchanged while the index is
// used. If an id occurs twice, the later event is found.
EventsByID IndexEvents(const std::vector<Event>& events) {
  EventsByID out;
  out.reserve(events.size());
  for (const Event& ev : events) out[ev.id] = &ev;
  return out;
}

// Open requests form a stack, which suits calls nested in one another: requests A, B and responses
// 1, 2 give B with 1 and then A with 2. The output follows the order of the responses.
std::vector<InvokerPair> PairInvokers(const std::vector<Event>& events, NodePool& pool) {
  std::vector<InvokerPair> out;
  std::vector<const Event*> open;
  for (const Event& ev : events) {
    if (ev.kind == kKindInvokerRequest) {
      open.push_back(&ev);
    } else if (ev.kind == kKindInvokerResponse) {
      // Responses answer the most recent open request; ids are not compared.
      if (open.empty()) {
        out.push_back(InvokerPair{"", "", InvokerNode(nullptr, &ev, pool)});
      } else {
        const Event* req = open.back();
        open.pop_back();
        out.push_back(InvokerPair{req->id, req->parent_id, InvokerNode(req, &ev, pool)});
      }
    }
  }
  // Requests left without a response come after the answered ones, in the order they were made.
  for (const Event* req : open) out.push_back(InvokerPair{req->id, req->parent_id, InvokerNode(req, nullptr, pool)});
  return out;
}

std::vector<ToolPairNode> PairToolCalls(const std::vector<Event>& events, NodePool& pool) {
  // Gathered in a pass of its own, so that a decision is found wherever it stands in the list
  // relative to the tool's use and result.
  std::unordered_map<std::string, PermissionDecision> decisions = PermissionDecisions(events);
  std::vector<ToolPair> pairs;
  std::unordered_map<std::string, size_t> by_key;
  for (const Event& ev : events) {
    bool use = ev.kind == kKindAgentToolUse;
    if (!use && ev.kind != kKindAgentToolResult) continue;
    AgentToolFields f = DecodeData<AgentToolFields>(ev.data).value_or(AgentToolFields{});
    // A use and a result without tool-use id are never joined.
    std::string key = f.id.empty() ? "evt:" + ev.id : "id:" + f.id;
    // pairs.size() is the position the new pair is about to take. try_emplace ignores it if the
    // key exists, and the event then joins the earlier pair, whichever of use and result came
    // first.
    auto [it, fresh] = by_key.try_emplace(key, pairs.size());
    if (fresh) pairs.emplace_back();
    ToolPair& p = pairs[it->second];
    // The first parent and name that are not blank stay, whereas parent_tool_id below takes the
    // last one given.
    if (p.parent_id.empty()) p.parent_id = ev.parent_id;
    if (p.name.empty()) p.name = f.name;
    p.call_id = f.id;
    if (!f.parent_tool_id.empty()) p.parent_tool_id = f.parent_tool_id;
    if (use) {
      p.use_id = ev.id;
      p.use_ts = ev.ts;
      if (!f.input.text.empty()) p.args = f.input.text;
    } else {
      p.res_id = ev.id;
      p.res_ts = ev.ts;
      // An error mark is set and not cleared again by a further result for the same id.
      if (f.is_error) p.is_error = true;
    }
  }

  std::vector<ToolPairNode> out;
  out.reserve(pairs.size());
  for (ToolPair& p : pairs) {
    WorkNode* w = pool.New();
    TurnTreeNode& n = w->node;
    n.scope = "tool_call";
    // A use without a result is still running. A result without a use is not, even though it is
    // just as incomplete.
    bool in_flight = !p.use_id.empty() && p.res_id.empty();
    if (!p.name.empty() || p.is_error || in_flight) {
      TurnTreeNodeSummary& s = EnsureSummary(n);
      s.tool_name = p.name;
      s.tool_is_error = p.is_error;
      s.in_flight = in_flight;
    }
    const PermissionDecision* decision = nullptr;
    if (!p.call_id.empty()) {
      auto d = decisions.find(p.call_id);
      if (d != decisions.end()) decision = &d->second;
    }
    // The ids go in by role: use, permission, result. MergeMCPIntoToolCalls may sort them by time
    // later.
    if (!p.use_id.empty()) n.event_ids.push_back(p.use_id);
    if (decision != nullptr && !decision->event_id.empty()) n.event_ids.push_back(decision->event_id);
    if (!p.res_id.empty()) n.event_ids.push_back(p.res_id);
    n.ts = p.use_ts > 0 ? p.use_ts : (p.res_ts > 0 ? p.res_ts : 0);
    // Needs both times in the right order: a use at 1000 and a result at 1250 give 250. With a
    // missing time or a result that is not later, the latency keeps its default and cannot turn
    // negative.
    if (p.use_ts > 0 && p.use_ts < p.res_ts) n.latency_ms = p.res_ts - p.use_ts;
    if (decision != nullptr) {
      TurnTreeNodeSummary& s = EnsureSummary(n);
      s.permission = decision->data.decision;
      s.permission_by = decision->data.by;
      s.permission_note = decision->data.note;
    }
    out.push_back(ToolPairNode{std::move(p.parent_id), std::move(p.call_id), std::move(p.parent_tool_id),
                               std::move(p.name), std::move(p.args), w});
  }
  return out;
}

// Requests are collected in a first pass, so that a response listed before its request can still
// find it through parent_id. The second pass joins the responses and fixes the output order: a
// pair stands where the first of its events stood.
std::vector<MCPPair> PairMCPEvents(const std::vector<Event>& events) {
  std::deque<MCPPair> pairs;  // stable addresses
  std::unordered_map<std::string, MCPPair*> by_req;
  for (const Event& ev : events) {
    if (ev.kind != kKindMCPToolRequest) continue;
    MCPFields f = DecodeData<MCPFields>(ev.data).value_or(MCPFields{});
    MCPPair& p = pairs.emplace_back();
    p.req_id = ev.id;
    p.req_ts = ev.ts;
    p.tool = f.tool;
    p.args = f.arguments.text;
    by_req[ev.id] = &p;
  }

  std::vector<MCPPair*> emitted;
  std::set<const MCPPair*> was_emitted;
  // The queue name has to be remembered, because attach may fill in a blank p->tool from the
  // response. A request queued under "" would then be looked for in the wrong queue and stay open.
  std::unordered_map<const MCPPair*, std::string> queued_under;
  std::unordered_map<std::string, std::vector<MCPPair*>> pending;
  auto emit = [&](MCPPair* p) {
    emitted.push_back(p);
    was_emitted.insert(p);
  };
  auto remove_from_pending = [&](MCPPair* p) {
    auto q = queued_under.find(p);
    if (q == queued_under.end()) return;
    std::vector<MCPPair*>& list = pending[q->second];
    list.erase(std::remove(list.begin(), list.end(), p), list.end());
    queued_under.erase(q);
  };
  // Apart from `pairs`, but a deque for the same reason: `emitted` holds pointers to its elements
  // while more are added.
  std::deque<MCPPair> response_only;
  for (const Event& ev : events) {
    if (ev.kind == kKindMCPToolRequest) {
      MCPPair* p = by_req[ev.id];
      // Its response came earlier and has already placed the pair in the output. Queuing it now
      // would offer an answered call to a later response.
      if (was_emitted.count(p)) continue;
      emit(p);
      pending[p->tool].push_back(p);
      queued_under[p] = p->tool;
    } else if (ev.kind == kKindMCPToolResponse) {
      MCPFields f = DecodeData<MCPFields>(ev.data).value_or(MCPFields{});
      auto attach = [&](MCPPair* p) {
        p->res_id = ev.id;
        p->res_ts = ev.ts;
        p->err = f.error;
        if (p->tool.empty()) p->tool = f.tool;
      };
      auto parent = ev.parent_id.empty() ? by_req.end() : by_req.find(ev.parent_id);
      // The parent id has priority over the tool name. If that request already has a response, the
      // search goes on by tool name instead of overwriting the first answer.
      if (parent != by_req.end() && parent->second->res_id.empty()) {
        MCPPair* p = parent->second;
        attach(p);
        if (was_emitted.count(p)) {
          remove_from_pending(p);
        } else {
          emit(p);
        }
        continue;
      }
      // With two open calls r1 and r2 of one tool, a response without a parent goes to r1. Had it
      // named r2, r2 would have left the queue above and r1 would still be waiting.
      std::vector<MCPPair*>& queue = pending[f.tool];
      if (!queue.empty()) {
        // The oldest open call of that tool.
        MCPPair* p = queue.front();
        attach(p);
        remove_from_pending(p);
        continue;
      }
      MCPPair& p = response_only.emplace_back();
      p.res_id = ev.id;
      p.res_ts = ev.ts;
      p.tool = f.tool;
      p.err = f.error;
      emit(&p);
    }
  }
  std::vector<MCPPair> out;
  out.reserve(emitted.size());
  for (const MCPPair* p : emitted) out.push_back(*p);
  return out;
}

// Cuts the prefix and the part up to the next double underscore, so that the agent's name for a
// tool equals the one in the MCP events: "mcp__host__get_turn" becomes "get_turn". Just the first
// separator counts, so "mcp__a__b__c" gives "b__c". A name without a second separator is returned
// whole.
std::string CanonicalToolName(std::string_view name) {
  if (name.size() <= 4 || name.substr(0, 5) != "mcp__") return std::string(name);
  std::string_view rest = name.substr(5);
  size_t sep = rest.find("__");
  if (sep == std::string_view::npos) return std::string(name);
  return std::string(rest.substr(sep + 2));
}

// A tool call served over MCP is recorded twice, by the agent and by the MCP side, with no common
// id. The two are matched by canonical name and argument text. Nodes of matched tools are extended
// in place; MCP calls left over get new nodes in `unclaimed`.
MergeResult MergeMCPIntoToolCalls(std::vector<ToolPairNode>& tools, const std::vector<MCPPair>& mcp,
                                  const EventsByID& by_id, NodePool& pool) {
  using Key = std::pair<std::string, std::string>;
  std::map<Key, std::vector<size_t>> tool_groups, mcp_groups;
  for (size_t i = 0; i < tools.size(); ++i) {
    tool_groups[{CanonicalToolName(tools[i].name), tools[i].args}].push_back(i);
  }
  for (size_t i = 0; i < mcp.size(); ++i) mcp_groups[{mcp[i].tool, mcp[i].args}].push_back(i);

  MergeResult out;
  std::vector<bool> matched(mcp.size(), false);
  // An id missing from the index counts as time 0 and therefore sorts to the front.
  auto ts_of = [&](const std::string& id) -> int64_t {
    auto it = by_id.find(id);
    return it == by_id.end() ? 0 : it->second->ts;
  };
  for (const auto& [key, mcp_idx] : mcp_groups) {
    auto tg = tool_groups.find(key);
    if (tg == tool_groups.end()) continue;
    // Calls with the same name and arguments are matched by position, first with first. Of three
    // tool calls and two MCP calls, the third tool call stays as it is; with the numbers reversed,
    // the third MCP call is left for the loop below.
    size_t n = std::min(mcp_idx.size(), tg->second.size());
    for (size_t i = 0; i < n; ++i) {
      const MCPPair& m = mcp[mcp_idx[i]];
      matched[mcp_idx[i]] = true;
      TurnTreeNode& node = tools[tg->second[i]].node->node;
      for (const std::string* id : {&m.req_id, &m.res_id}) {
        if (id->empty()) continue;
        node.event_ids.push_back(*id);
        out.mcp_ids.insert(*id);
      }
      TurnTreeNodeSummary& s = EnsureSummary(node);
      if (s.tool_name.empty()) s.tool_name = m.tool;
      s.has_mcp = true;
      // An error on the MCP side marks the call as failed even if the agent's own result did not.
      if (!m.err.empty()) {
        s.tool_error = m.err;
        s.tool_is_error = true;
      }
      // The MCP ids were appended after the result, but usually happened before it. With a use at
      // 1000, a result at 1300 and MCP events at 1100 and 1200, the order becomes use, request,
      // response, result. Equal times keep their previous order.
      std::stable_sort(node.event_ids.begin(), node.event_ids.end(),
                       [&](const std::string& a, const std::string& b) { return ts_of(a) < ts_of(b); });
    }
  }
  for (size_t i = 0; i < mcp.size(); ++i) {
    if (matched[i]) continue;
    const MCPPair& m = mcp[i];
    WorkNode* w = pool.New();
    TurnTreeNode& n = w->node;
    n.scope = "tool_call";
    TurnTreeNodeSummary& s = EnsureSummary(n);
    if (!m.tool.empty()) s.tool_name = m.tool;
    if (!m.err.empty()) {
      s.tool_error = m.err;
      s.tool_is_error = true;
    }
    s.has_mcp = true;
    // A response without a request is finished, so it does not count as running.
    s.in_flight = !m.req_id.empty() && m.res_id.empty();
    for (const std::string* id : {&m.req_id, &m.res_id}) {
      if (id->empty()) continue;
      n.event_ids.push_back(*id);
      // The set thus holds the ids of matched and unmatched MCP calls alike.
      out.mcp_ids.insert(*id);
    }
    n.ts = m.req_ts > 0 ? m.req_ts : (m.res_ts > 0 ? m.res_ts : 0);
    if (m.req_ts > 0 && m.req_ts < m.res_ts) n.latency_ms = m.res_ts - m.req_ts;
    out.unclaimed.push_back(w);
  }
  return out;
}

std::vector<PipelinePair> PairCaptureEvents(const std::vector<Event>& events, NodePool& pool) {
  return PairPipeline(events, kKindCaptureRequested, kKindCaptureResult, "capture", false, pool);
}

std::vector<PipelinePair> PairEntitiesEvents(const std::vector<Event>& events, NodePool& pool) {
  return PairPipeline(events, kKindEntitiesRequested, kKindEntitiesResult, "entities", true, pool);
}

// Fills the summary for the two fact kinds and leaves the node untouched for other kinds or data
// that does not decode.
void ApplySignalSummary(TurnTreeNode& node, std::string_view kind, const base::json::RawMessage& data) {
  if (kind == kKindFactDeduped) {
    std::optional<SignalDedupedData> d = DecodeData<SignalDedupedData>(data);
    if (!d) return;
    TurnTreeNodeSummary& s = EnsureSummary(node);
    s.body = d->body;
    s.matching_signal_id = d->matching_signal_id;
    s.window_ms = d->window_ms;
  } else if (kind == kKindFactAppended) {
    std::optional<SignalAppendedData> d = DecodeData<SignalAppendedData>(data);
    if (!d) return;
    TurnTreeNodeSummary& s = EnsureSummary(node);
    s.signal_id = d->signal_id;
    s.body = d->body;
    s.supersedes = d->supersedes;
    s.sources = d->sources;
  }
}

}  // namespace domain::eventlog::internal
