/*
 * Turns a turn's events into the flat list of rows that shows what happened in it. BuildFlow has
 * Build make the tree, indexes the events by id and walks the roots in order; nodes carry event
 * ids and a summary, so payloads are looked up in the index. Tool calls recurse through
 * FlowFromNode, whose push order is the row order, while PipelineStep and StageStep each shape one
 * row. The index points into the caller's vector, so it holds only for the length of the call. The
 * string and row helpers at the end need no tree.
 */
#include "domain/eventlog/public/flow.h"

#include <fmt/core.h>

#include "base/strings.h"
#include "base/utf8.h"
#include "domain/eventlog/data_decode.h"
#include "domain/eventlog/public/turn_tree.h"

namespace domain::eventlog {
namespace {

using internal::DecodeData;
using EventsByID = std::unordered_map<std::string, const Event*>;

// Hands out a reference, so the fallback has to be a static. A node without events and an id the
// index lacks both give the empty message.
const base::json::RawMessage& FirstEventData(const TurnTreeNode& node, const EventsByID& by_id) {
  static const base::json::RawMessage kEmpty;
  if (node.event_ids.empty()) return kEmpty;
  auto it = by_id.find(node.event_ids.front());
  return it == by_id.end() ? kEmpty : it->second->data;
}

// Empty parts take no separator: {"", "haiku", "1.2k tok"} gives "haiku · 1.2k tok".
std::string JoinParts(std::initializer_list<std::string> parts) {
  std::string out;
  for (const std::string& p : parts) {
    if (p.empty()) continue;
    if (!out.empty()) out += " · ";
    out += p;
  }
  return out;
}

std::string Plural(int64_t n, std::string_view noun) {
  if (n == 1) return fmt::format("1 {}", noun);
  if (noun == "entity") return fmt::format("{} entities", n);
  return fmt::format("{} {}s", n, noun);
}

// Cuts instead of rounding: 123456 gives 123 and 456 / 100 = 4, so "123.4k". 999 stays "999" and
// 1000 becomes "1.0k".
std::string FmtTok(int64_t n) {
  if (n < 1000) return std::to_string(n);
  return fmt::format("{}.{}k", n / 1000, (n % 1000) / 100);
}

// Only the first child with a summary and an LLM call counts; later ones are not added up. An
// empty model or a token sum of 0 drops out in JoinParts.
std::string LLMSuffix(const TurnTreeNode& node) {
  for (const TurnTreeNode& c : node.children) {
    if (!c.summary || c.llm_count == 0) continue;
    std::string tok;
    int64_t sum = c.summary->input_tokens + c.summary->output_tokens;
    if (sum >= 1) tok = FmtTok(sum) + " tok";
    return JoinParts({c.summary->model, tok});
  }
  return "";
}

// Needs no summary, unlike LLMSuffix, so a child without one can still give the time.
int64_t FirstLLMChildLatency(const TurnTreeNode& node) {
  for (const TurnTreeNode& c : node.children) {
    if (c.llm_count > 0) return c.latency_ms;
  }
  return 0;
}

int64_t LLMLatency(const TurnTreeNode& node) {
  // Zero counts as "no time of its own", which hands over to the child.
  return node.latency_ms != 0 ? node.latency_ms : FirstLLMChildLatency(node);
}

// Own ids come first, then those of the direct children; deeper levels are left out.
std::vector<std::string> ChildEventIDs(const TurnTreeNode& node) {
  std::vector<std::string> out = node.event_ids;
  for (const TurnTreeNode& c : node.children) out.insert(out.end(), c.event_ids.begin(), c.event_ids.end());
  return out;
}

// JSON text without insignificant white space; the bytes of strings stay as written.
std::string CompactJSON(std::string_view raw) {
  // The parse only tests validity. The output is cut from the raw text, since writing the parsed
  // value again could change how escapes are spelled. Text that is not JSON leaves here, trimmed
  // but not unescaped.
  if (!base::json::Parse(raw).ok()) return std::string(base::strings::TrimSpace(raw));
  std::string out;
  out.reserve(raw.size());
  bool in_string = false, escaped = false;
  for (char c : raw) {
    if (in_string) {
      out += c;
      // The byte after a backslash is passed over, so \" does not end the string and its white
      // space is kept.
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
    if (c == '"') in_string = true;
    out += c;
  }
  return UnescapeHTML(out);
}

// At most 140 characters (code points): longer texts keep 139 and an ellipsis.
std::string Truncate(std::string text) {
  size_t runes = 0, keep = 0;
  std::string_view rest = text;
  while (!rest.empty()) {
    size_t width = base::utf8::DecodeRune(rest).width;
    rest.remove_prefix(width);
    if (++runes <= 139) keep += width;
    // Waits for the 141st character, so a text of exactly 140 comes back whole. By then `keep`
    // holds the byte length of the first 139, which never splits a character.
    if (runes > 140) return text.substr(0, keep) + "…";
  }
  return text;
}

// A tool node's ids can also name permission and result events, so the first tool-use event that
// decodes supplies the input.
std::string ToolInputPreview(const TurnTreeNode& node, const EventsByID& by_id) {
  for (const std::string& id : node.event_ids) {
    auto it = by_id.find(id);
    if (it == by_id.end() || it->second->kind != kKindAgentToolUse) continue;
    std::optional<AgentToolUseData> d = DecodeData<AgentToolUseData>(it->second->data);
    if (!d) continue;
    return PreviewToolInput(d->input.text);
  }
  return "";
}

struct ExpandGroups {
  std::vector<std::vector<std::string>> groups;
};
TW_JSON_FIELDS(ExpandGroups, Field("groups", &ExpandGroups::groups))

int64_t ExpandGroupCount(std::string_view text) {
  ExpandGroups g;
  // Text that does not fit the shape counts as no groups, and the caller then shows the LLM part
  // alone.
  if (base::json::Unmarshal(text, g)) return 0;
  return static_cast<int64_t>(g.groups.size());
}

// Gives nothing for a scope that is no search stage, which is how FlowFromNode drops such
// children. A payload that does not decode falls back to an empty one, so the row still appears,
// for example as "0 candidates from FTS5".
std::optional<FlowStep> StageStep(const TurnTreeNode& node, const EventsByID& by_id) {
  FlowStep step;
  const base::json::RawMessage& data = FirstEventData(node, by_id);
  if (node.scope == "search_fts") {
    SearchFTSData d = DecodeData<SearchFTSData>(data).value_or(SearchFTSData{});
    step.label = step.stage = "fts";
    step.summary = Plural(static_cast<int64_t>(d.hits.size()), "candidate") + " from FTS5";
  } else if (node.scope == "search_expand") {
    SearchExpandData d = DecodeData<SearchExpandData>(data).value_or(SearchExpandData{});
    int64_t n = ExpandGroupCount(d.expanded_raw);
    step.label = step.stage = "expand";
    step.summary = n <= 0 ? LLMSuffix(node) : JoinParts({Plural(n, "phrase group"), LLMSuffix(node)});
  } else if (node.scope == "search_rerank") {
    SearchRerankData d = DecodeData<SearchRerankData>(data).value_or(SearchRerankData{});
    step.label = step.stage = "rerank";
    step.summary = JoinParts({fmt::format("{} → {}", d.candidate_ids.size(), d.picked_ids.size()), LLMSuffix(node)});
  } else {
    return std::nullopt;
  }
  step.kind = "stage";
  step.ms = LLMLatency(node);
  step.event_ids = ChildEventIDs(node);
  return step;
}

// Every scope but "capture" is treated as entities; BuildFlow passes only these two.
FlowStep PipelineStep(const TurnTreeNode& node) {
  FlowStep step;
  std::string first;
  if (node.scope == "capture") {
    step.label = "capture";
    if (node.summary && node.summary->parsed_count) first = Plural(*node.summary->parsed_count, "signal");
  } else {
    step.label = "entities";
    // Tests whether a count is present, not its value: a result of 0 is a finished run.
    if (!node.summary || !node.summary->resolved_count) {
      first = "running";
    } else if (!node.summary->error.empty()) {
      first = "Entity indexing did not complete. Signals are saved; text lookup remains available.";
    } else {
      first = fmt::format("{} Signals indexed", *node.summary->resolved_count);
    }
  }
  step.kind = "pipeline";
  step.summary = JoinParts({first, LLMSuffix(node)});
  step.ms = FirstLLMChildLatency(node);
  step.is_error = node.summary && !node.summary->error.empty();
  step.event_ids = ChildEventIDs(node);
  return step;
}

// Appends the node's rows depth first. Only tool calls use `depth`, because messages and reasoning
// are reached solely from the top level. Other scopes add nothing.
void FlowFromNode(const TurnTreeNode& node, const EventsByID& by_id, int64_t depth, std::vector<FlowStep>& out) {
  if (node.scope == "message") {
    AgentMessageData d = DecodeData<AgentMessageData>(FirstEventData(node, by_id)).value_or(AgentMessageData{});
    // Trimmed for the test only; the row keeps the text as it was sent.
    if (base::strings::TrimSpace(d.text).empty()) return;
    out.push_back(FlowStep{.kind = "message", .label = "message", .text = d.text, .event_ids = node.event_ids});
  } else if (node.scope == "reasoning") {
    AgentReasoningData d = DecodeData<AgentReasoningData>(FirstEventData(node, by_id)).value_or(AgentReasoningData{});
    if (d.text.empty()) return;
    out.push_back(FlowStep{.kind = "thinking", .label = "thinking", .text = d.text, .event_ids = node.event_ids});
  } else if (node.scope == "tool_call") {
    FlowStep step{.kind = "tool",
                  .depth = depth,
                  .label = ShortToolName(node.summary ? node.summary->tool_name : ""),
                  .summary = ToolInputPreview(node, by_id),
                  .ms = node.latency_ms,
                  .is_error = node.summary && node.summary->tool_is_error,
                  .event_ids = node.event_ids};
    if (node.summary) {
      step.permission = node.summary->permission;
      step.permission_by = node.summary->permission_by;
      step.permission_note = node.summary->permission_note;
    }
    // The parent goes out before its children, so a reader can rebuild the nesting from order and
    // depth.
    out.push_back(std::move(step));
    for (const TurnTreeNode& c : node.children) {
      if (c.scope == "tool_call") {
        FlowFromNode(c, by_id, depth + 1, out);
      } else if (std::optional<FlowStep> s = StageStep(c, by_id)) {
        // StageStep does not know where its node hangs, so the depth is set here.
        s->depth = depth + 1;
        out.push_back(std::move(*s));
      }
    }
  }
}

}  // namespace

base::Result<std::vector<FlowStep>> BuildFlow(const std::vector<Event>& events) {
  TurnTree tree = TRY(Build(events));
  std::vector<FlowStep> out;
  // A legacy tree gives an empty list, not an error; errors come only from Build.
  if (tree.legacy) return out;
  EventsByID by_id;
  by_id.reserve(events.size());
  // If an id occurs twice, the last event wins.
  for (const Event& ev : events) by_id[ev.id] = &ev;
  for (const TurnTreeNode& root : tree.roots) {
    if (root.scope == "capture" || root.scope == "entities") {
      out.push_back(PipelineStep(root));
    } else if (root.scope == "tool_call") {
      FlowFromNode(root, by_id, 0, out);
    } else if (root.scope == "main_agent") {
      // The main agent's call has no row of its own, so its children start at depth 0, like tool
      // calls at the root.
      for (const TurnTreeNode& c : root.children) FlowFromNode(c, by_id, 0, out);
    }
  }
  return out;
}

std::string ShortToolName(std::string_view name) {
  if (name.empty()) return "tool";
  // Cuts at the last separator: "mcp__server__create_task" gives "create_task".
  size_t sep = name.rfind("__");
  if (sep == std::string_view::npos) return std::string(name);
  return std::string(name.substr(sep + 2));
}

// Compaction and unescaping come before the cut, so the limit counts shown characters: an
// unescaped "&" takes one place, not six.
std::string PreviewToolInput(std::string_view input) { return Truncate(CompactJSON(input)); }

std::string UnescapeHTML(std::string_view text) {
  if (text.find("\\u00") == std::string_view::npos) return std::string(text);
  auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
  // Only the text is lowered, so `want` must be given in lower case, and `six` must hold six
  // bytes.
  auto matches = [&](std::string_view six, std::string_view want) {
    for (size_t i = 0; i < 6; ++i) {
      if (lower(six[i]) != want[i]) return false;
    }
    return true;
  };
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c != '\\') {
      out += c;
      continue;
    }
    if (i + 5 < text.size()) {
      std::string_view six = text.substr(i, 6);
      if (matches(six, "\\u003c")) {
        out += '<';
        // Five here and one from the loop step over the whole escape.
        i += 5;
        continue;
      }
      if (matches(six, "\\u003e")) {
        out += '>';
        i += 5;
        continue;
      }
      if (matches(six, "\\u0026")) {
        out += '&';
        i += 5;
        continue;
      }
    }
    // Copy the escaped byte too, so an escaped backslash never starts an escape.
    out += c;
    // A lone backslash at the end has no partner and is copied by itself.
    if (i + 1 < text.size()) out += text[++i];
  }
  return out;
}

int64_t ActivityCount(const std::vector<FlowStep>& flow) {
  int64_t count = 0;
  int64_t messages = 0;
  for (const FlowStep& step : flow) {
    if (step.kind == "tool" || step.kind == "stage" || step.kind == "pipeline" || step.kind == "thinking") {
      ++count;
    } else if (step.kind == "message") {
      ++messages;
    }
  }
  // The first message is left out of the count, so a single one adds nothing. Kinds not named
  // above, such as "service", add nothing either.
  if (messages >= 2) count += messages - 1;
  return count;
}

// Works in place on tool summaries only. A second run changes nothing, since the characters put in
// cannot form a new escape.
void RestoreToolPreviews(std::vector<FlowStep>& flow) {
  for (FlowStep& step : flow) {
    if (step.kind == "tool" && step.summary.find("\\u00") != std::string::npos)
      step.summary = UnescapeHTML(step.summary);
  }
}

}  // namespace domain::eventlog
