/*
 * Turns a Turn's flat event list into a tree with token, latency and time totals. Build picks a
 * flat layout for old-style Turns; otherwise it pairs related events into work nodes and hangs
 * them under each other by parent id, with whatever finds no parent at the top. Work nodes point
 * at each other inside a pool that lives only during Build, so the finished tree is moved out of
 * them at the end. The order of the linking passes decides what can hang under what.
 */
#include "domain/eventlog/public/turn_tree.h"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "domain/eventlog/data_decode.h"
#include "domain/eventlog/pairing.h"

namespace domain::eventlog {
namespace {

using internal::WorkNode;
using Arrival = std::unordered_map<std::string, size_t>;

Arrival ArrivalIndex(const std::vector<Event>& events) {
  Arrival out;
  out.reserve(events.size());
  for (size_t i = 0; i < events.size(); ++i) out[events[i].id] = i;  // later position wins
  return out;
}

// Legacy needs both signs: no event has a parent id, and a completion is there. A Turn without
// parent ids that is still running goes the other way.
bool IsLegacyTurn(const std::vector<Event>& events) {
  bool completed = false;
  for (const Event& ev : events) {
    if (!ev.parent_id.empty()) return false;
    if (ev.kind == kKindTurnCompleted) completed = true;
  }
  return completed;
}

// The tie-break for equal time stamps. A node without a known first id gets the map's size, which
// lies past each position as long as ids are unique.
size_t PrimaryArrivalIndex(const TurnTreeNode& n, const Arrival& arrival) {
  if (n.event_ids.empty()) return arrival.size();
  auto it = arrival.find(n.event_ids.front());
  return it == arrival.end() ? arrival.size() : it->second;
}

void SortByTS(std::vector<WorkNode*>& nodes, const Arrival& arrival) {
  std::stable_sort(nodes.begin(), nodes.end(), [&](const WorkNode* a, const WorkNode* b) {
    if (a->node.ts != b->node.ts) return a->node.ts < b->node.ts;
    return PrimaryArrivalIndex(a->node, arrival) < PrimaryArrivalIndex(b->node, arrival);
  });
}

// True when `node` is `ancestor` or lies below it. Placing `ancestor` under such a node would
// make a cycle, which bad ids in a log (a tool naming its own sub-call as parent) can ask for.
bool IsWithin(const WorkNode* node, const WorkNode* ancestor) {
  for (const WorkNode* n = node; n != nullptr; n = n->parent) {
    if (n == ancestor) return true;
  }
  return false;
}

// Sets both directions: IsWithin climbs the parent links, Rollup and Materialize follow the kids.
// An earlier parent is not told, so a node may be adopted only once.
void Adopt(WorkNode* parent, WorkNode* child) {
  child->parent = parent;
  parent->kids.push_back(child);
}

// Works from the leaves up. A node's own figures count only when its scope owns a model call, so a
// tool call of 40 ms above a nested call of 9 ms rolls up to 9.
void Rollup(WorkNode* w) {
  int64_t count = 0, latency = 0;
  if (NodeOwnsLLMCall(w->node.scope)) {
    count = w->node.llm_count;
    latency = w->node.latency_ms;
  }
  for (WorkNode* k : w->kids) {
    Rollup(k);
    count += k->node.rolled_llm_count;
    latency += k->node.rolled_latency_ms;
  }
  w->node.rolled_llm_count = count;
  w->node.rolled_latency_ms = latency;
}

// Moves the payload out of the work node, so each one can be converted only once, after sorting
// and rollup.
TurnTreeNode Materialize(WorkNode* w) {
  TurnTreeNode n = std::move(w->node);
  n.children.reserve(w->kids.size());
  for (WorkNode* k : w->kids) n.children.push_back(Materialize(k));
  return n;
}

WorkNode* EventNode(internal::NodePool& pool, const Event& ev, std::string scope) {
  WorkNode* w = pool.New();
  w->node.scope = std::move(scope);
  w->node.ts = ev.ts;
  w->node.event_ids.push_back(ev.id);
  return w;
}

// Each event outside the framing kinds becomes a root of its own, with no pairing and no rollup.
std::vector<WorkNode*> BuildLegacy(const std::vector<Event>& events, const Arrival& arrival, internal::NodePool& pool) {
  std::vector<WorkNode*> roots;
  for (const Event& ev : events) {
    if (IsTurnFramingKind(ev.kind)) continue;
    roots.push_back(EventNode(pool, ev, KindScope(ev.kind)));
  }
  SortByTS(roots, arrival);
  return roots;
}

std::vector<WorkNode*> BuildFresh(const std::vector<Event>& events, const Arrival& arrival, internal::NodePool& pool) {
  internal::EventsByID by_id = internal::IndexEvents(events);
  std::vector<internal::InvokerPair> invokers = internal::PairInvokers(events, pool);
  std::vector<internal::ToolPairNode> tools = internal::PairToolCalls(events, pool);
  std::vector<internal::MCPPair> mcp = internal::PairMCPEvents(events);
  std::vector<internal::PipelinePair> captures = internal::PairCaptureEvents(events, pool);
  std::vector<internal::PipelinePair> entities = internal::PairEntitiesEvents(events, pool);
  // Runs before the ids below are collected, because the merge adds MCP event ids to the tool
  // nodes.
  internal::MergeResult merged = internal::MergeMCPIntoToolCalls(tools, mcp, by_id, pool);

  std::unordered_map<std::string, WorkNode*> invoker_by_req, tool_by_call;
  for (const auto& p : invokers) {
    if (!p.req_id.empty()) invoker_by_req[p.req_id] = p.node;
  }
  for (const auto& p : tools) {
    if (!p.call_id.empty()) tool_by_call[p.call_id] = p.node;
  }

  // Ids that already have a place in the tree; the last sweep gives a root to what is missing
  // here.
  std::unordered_set<std::string> claimed;
  std::vector<WorkNode*> orphan_tools;
  for (const auto& p : tools) {
    for (const std::string& id : p.node->node.event_ids) claimed.insert(id);
    WorkNode* parent = nullptr;
    // The calling tool comes before the model call as parent. A tool that names itself, or one
    // already below it, falls through to the model call, and without one it becomes a root.
    if (auto it = tool_by_call.find(p.parent_tool_id); !p.parent_tool_id.empty() && it != tool_by_call.end() &&
                                                       it->second != p.node && !IsWithin(it->second, p.node)) {
      parent = it->second;  // a sub-agent's call under the tool that started the sub-agent
    } else if (auto inv = invoker_by_req.find(p.parent_id); !p.parent_id.empty() && inv != invoker_by_req.end()) {
      parent = inv->second;
    }
    if (parent != nullptr) {
      Adopt(parent, p.node);
    } else {
      orphan_tools.push_back(p.node);
    }
  }

  // Maps each event id of a pair to its node, so a child may name any event of the pair, the
  // response as well as the request.
  std::unordered_map<std::string, WorkNode*> owner;
  for (const auto& p : invokers) {
    for (const std::string& id : p.node->node.event_ids) owner[id] = p.node;
  }
  for (const auto& p : tools) {
    for (const std::string& id : p.node->node.event_ids) owner[id] = p.node;
  }
  for (const auto* list : {&captures, &entities}) {
    for (const auto& p : *list) {
      for (const std::string& id : p.node->node.event_ids) owner[id] = p.node;
    }
  }

  // Hangs single events below the node that owns their parent id. Each new node joins `owner` at
  // once, so later events and later passes can hang below it; an event whose parent is not known
  // yet stays unclaimed.
  auto attach_events = [&](auto scope_of) {
    for (const Event& ev : events) {
      std::string scope = scope_of(ev.kind);
      if (scope.empty() || ev.parent_id.empty()) continue;
      auto it = owner.find(ev.parent_id);
      if (it == owner.end()) continue;
      WorkNode* w = EventNode(pool, ev, std::move(scope));
      if (ev.kind == kKindFactAppended || ev.kind == kKindFactDeduped) {
        internal::ApplySignalSummary(w->node, ev.kind, ev.data);
      }
      Adopt(it->second, w);
      claimed.insert(ev.id);
      owner[ev.id] = w;
    }
  };
  // Search stages go first, so that the messages and helper model calls handled next can find them
  // as parents.
  attach_events([](std::string_view kind) -> std::string {
    if (kind == kKindSearchFTS) return "search_fts";
    if (kind == kKindSearchExpand) return "search_expand";
    if (kind == kKindSearchRerank) return "search_rerank";
    return "";
  });
  attach_events([](std::string_view kind) -> std::string {
    if (kind == kKindAgentMessage) return "message";
    if (kind == kKindAgentReasoning) return "reasoning";
    return "";
  });

  // Helper model calls made while a tool, a search stage or an extraction ran.
  std::unordered_set<const WorkNode*> nested;
  for (const auto& p : invokers) {
    if (p.parent_id.empty()) continue;
    auto it = owner.find(p.parent_id);
    // A call that names itself or something below it as parent stays a root, since adopting it
    // would cut a closed loop off from the tree.
    if (it == owner.end() || it->second == p.node || IsWithin(it->second, p.node)) continue;
    Adopt(it->second, p.node);
    nested.insert(p.node);
  }

  // After the nested calls, so a provider call never hangs under a Signal record.
  attach_events([](std::string_view kind) -> std::string {
    if (kind == kKindFactAppended || kind == kKindFactDeduped) return KindScope(kind);
    return "";
  });

  // Children arrived pass by pass, so they are put in time order only once all passes are done.
  for (const auto& p : invokers) SortByTS(p.node->kids, arrival);
  for (const auto& p : tools) SortByTS(p.node->kids, arrival);
  for (const auto& p : captures) SortByTS(p.node->kids, arrival);
  for (const auto& p : entities) SortByTS(p.node->kids, arrival);

  for (const auto& p : invokers) {
    for (const std::string& id : p.node->node.event_ids) claimed.insert(id);
  }
  claimed.insert(merged.mcp_ids.begin(), merged.mcp_ids.end());
  for (const auto* list : {&captures, &entities}) {
    for (const auto& p : *list) {
      for (const std::string& id : p.node->node.event_ids) claimed.insert(id);
    }
  }

  std::vector<WorkNode*> roots;
  for (const auto& p : invokers) {
    if (!nested.count(p.node)) roots.push_back(p.node);
  }
  roots.insert(roots.end(), orphan_tools.begin(), orphan_tools.end());
  roots.insert(roots.end(), merged.unclaimed.begin(), merged.unclaimed.end());
  for (const auto& p : captures) roots.push_back(p.node);
  for (const auto& p : entities) roots.push_back(p.node);
  // An event that no pass placed still shows up as a root, even one whose parent id leads nowhere.
  // Framing kinds get no node.
  for (const Event& ev : events) {
    if (claimed.count(ev.id) || IsTurnFramingKind(ev.kind)) continue;
    roots.push_back(EventNode(pool, ev, KindScope(ev.kind)));
  }
  SortByTS(roots, arrival);
  // Needs the finished links; each root's call covers all nodes below it.
  for (WorkNode* r : roots) Rollup(r);
  return roots;
}

}  // namespace

// "mcp.tool_request" becomes "mcp_tool_request".
std::string KindScope(std::string_view kind) {
  std::string out(kind);
  std::replace(out.begin(), out.end(), '.', '_');
  return out;
}

// A scope not listed here keeps its own latency but adds nothing to the nodes above it.
bool NodeOwnsLLMCall(std::string_view scope) {
  return scope == "main_agent" || scope == "capture_llm" || scope == "entities_llm" || scope == "invoker_call" ||
         scope == "search_expander_llm" || scope == "search_reranker_llm";
}

// Sums over the responses, not over tree nodes, so the totals do not depend on how events were
// linked. A response that does not decode is left out of the call count too.
TurnTreeTotals ComputeTotals(const std::vector<Event>& events) {
  TurnTreeTotals t;
  const Event* started = nullptr;
  const Event* completed = nullptr;
  for (const Event& ev : events) {
    if (ev.kind == kKindInvokerResponse) {
      std::optional<InvokerResponseData> d = internal::DecodeData<InvokerResponseData>(ev.data);
      if (!d) continue;
      t.input_tokens += d->input_tokens;
      t.output_tokens += d->output_tokens;
      t.cache_read_tokens += d->cache_read_tokens;
      t.cache_creation_tokens += d->cache_creation_tokens;
      t.latency_ms += d->latency_ms;
      t.llm_count++;
    } else if (ev.kind == kKindTurnStarted) {
      // The first start and the last completion count when either is repeated.
      if (started == nullptr) started = &ev;
    } else if (ev.kind == kKindTurnCompleted) {
      completed = &ev;
    }
  }
  // Elapsed time stays unset when one end is missing or the completion is stamped before the
  // start, so it is never negative.
  if (started != nullptr && completed != nullptr && completed->ts >= started->ts) {
    t.elapsed_ms = completed->ts - started->ts;
  }
  return t;
}

base::Result<TurnTree> Build(const std::vector<Event>& events) {
  TurnTree tree;
  if (events.empty()) return tree;
  Arrival arrival = ArrivalIndex(events);
  tree.totals = ComputeTotals(events);
  // Owns the work nodes and must stay alive until the Materialize loop has emptied them.
  internal::NodePool pool;
  tree.legacy = IsLegacyTurn(events);
  std::vector<WorkNode*> roots = tree.legacy ? BuildLegacy(events, arrival, pool) : BuildFresh(events, arrival, pool);
  tree.roots.reserve(roots.size());
  for (WorkNode* r : roots) tree.roots.push_back(Materialize(r));
  return tree;
}

}  // namespace domain::eventlog
