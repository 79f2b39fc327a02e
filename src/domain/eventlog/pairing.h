#pragma once
// Internal to the turn tree builder: the pairings that turn events that belong together
// (request and response, tool use, permission and result, MCP request and response, capture
// and entity pipelines) into nodes. Every node lives in a NodePool owned by one build.

#include <deque>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "domain/eventlog/public/event.h"
#include "domain/eventlog/public/turn_tree.h"

namespace domain::eventlog::internal {

// A node while the tree is assembled: its own fields (children left empty) plus links to the
// nodes placed under it. Turned into TurnTreeNode values once assembly is done.
struct WorkNode {
  TurnTreeNode node;
  std::vector<WorkNode*> kids;
  WorkNode* parent = nullptr;
};

class NodePool {
 public:
  WorkNode* New() { return &nodes_.emplace_back(); }

 private:
  std::deque<WorkNode> nodes_;  // stable addresses
};

using EventsByID = std::unordered_map<std::string, const Event*>;
EventsByID IndexEvents(const std::vector<Event>& events);

struct InvokerPair {
  std::string req_id;
  std::string parent_id;
  WorkNode* node = nullptr;
};

struct ToolPairNode {
  std::string parent_id;
  std::string call_id;
  std::string parent_tool_id;
  std::string name;
  std::string args;
  WorkNode* node = nullptr;
};

struct MCPPair {
  std::string req_id;
  int64_t req_ts = 0;
  std::string res_id;
  int64_t res_ts = 0;
  std::string tool;
  std::string args;
  std::string err;
};

struct PipelinePair {  // capturePair and entitiesPair
  std::string req_id;
  std::string res_id;
  WorkNode* node = nullptr;
};

struct MergeResult {
  std::vector<WorkNode*> unclaimed;  // MCP calls no agent tool call claimed
  std::set<std::string> mcp_ids;     // every MCP event id placed in a node
};

std::vector<InvokerPair> PairInvokers(const std::vector<Event>& events, NodePool& pool);
std::vector<ToolPairNode> PairToolCalls(const std::vector<Event>& events, NodePool& pool);
std::vector<MCPPair> PairMCPEvents(const std::vector<Event>& events);
MergeResult MergeMCPIntoToolCalls(std::vector<ToolPairNode>& tools, const std::vector<MCPPair>& mcp,
                                  const EventsByID& by_id, NodePool& pool);
std::vector<PipelinePair> PairCaptureEvents(const std::vector<Event>& events, NodePool& pool);
std::vector<PipelinePair> PairEntitiesEvents(const std::vector<Event>& events, NodePool& pool);
void ApplySignalSummary(TurnTreeNode& node, std::string_view kind, const base::json::RawMessage& data);
// mcp__server__tool gives tool; other names come back unchanged.
std::string CanonicalToolName(std::string_view name);

}  // namespace domain::eventlog::internal
