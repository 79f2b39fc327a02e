#include "platform/codex/turn_run.h"

#include <algorithm>

#include "base/format.h"
#include "base/log.h"
#include "base/no_destructor.h"
#include "base/strings.h"
#include "platform/invokers/errors.h"
#include "platform/invokers/text.h"

namespace platform::codex {
namespace {

using base::json::RawMessage;
using base::json::Writer;

bool Present(const RawMessage& raw) { return !raw.text.empty() && raw.text != "null"; }

std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

RawMessage Raw(std::string text) { return RawMessage{std::move(text)}; }

RawMessage ObjectOfString(std::string_view key, std::string_view value) {
  std::string out;
  Writer w(out);
  w.BeginObject();
  w.Key(key);
  w.String(value);
  w.EndObject();
  return Raw(std::move(out));
}

struct McpContent {
  std::string type;
  std::string text;
};
TW_JSON_FIELDS(McpContent, base::json::Field("type", &McpContent::type), base::json::Field("text", &McpContent::text))
struct McpResult {
  std::vector<McpContent> content;
};
TW_JSON_FIELDS(McpResult, base::json::Field("content", &McpResult::content))

struct StartedChange {
  std::string path;
};
TW_JSON_FIELDS(StartedChange, base::json::Field("path", &StartedChange::path))
struct StartedChanges {
  std::vector<StartedChange> changes;
};
TW_JSON_FIELDS(StartedChanges, base::json::Field("changes", &StartedChanges::changes))

// The threads an item names as sub-agents.
std::vector<std::string> NamedThreads(const AppServerItem& item) {
  if (item.type == "subAgentActivity" && (item.kind == "started" || item.kind == "interacted")) {
    if (!item.agent_thread_id.empty()) return {item.agent_thread_id};
    return {};
  }
  if (item.type == "collabAgentToolCall" &&
      (item.tool == "sendInput" || item.tool == "spawnAgent" || item.tool == "resumeAgent")) {
    return item.receiver_thread_ids;
  }
  return {};
}

invokers::StreamChunk Chunk(std::string_view kind, int64_t ts) {
  invokers::StreamChunk c;
  c.kind = std::string(kind);
  c.ts = ts;
  return c;
}

}  // namespace

const std::map<std::string, std::string, std::less<>>& CollabToolNames() {
  static const base::NoDestructor<std::map<std::string, std::string, std::less<>>> names({
      {"spawnAgent", "spawn_agent"},
      {"sendInput", "send_input"},
      {"resumeAgent", "resume_agent"},
      {"wait", "wait_agent"},
      {"closeAgent", "close_agent"},
      {"sendMessage", "send_message"},
      {"followupTask", "followup_task"},
      {"interruptAgent", "interrupt_agent"},
      {"listAgents", "list_agents"},
  });
  return *names;
}

const std::map<std::string, std::string, std::less<>>& ActivityToolNames() {
  static const base::NoDestructor<std::map<std::string, std::string, std::less<>>> names(
      {{"started", "spawn_agent"}, {"interacted", "message_agent"}, {"interrupted", "interrupt_agent"}});
  return *names;
}

bool IsToolItem(const AppServerItem& item) {
  static constexpr std::string_view kTypes[] = {
      "sleep",           "webSearch",        "fileChange",        "mcpToolCall",        "dynamicToolCall",
      "imageGeneration", "commandExecution", "contextCompaction", "collabAgentToolCall"};
  for (std::string_view t : kTypes) {
    if (item.type == t) return true;
  }
  return item.type == "subAgentActivity" && ActivityToolNames().count(item.kind) != 0;
}

base::Result<invokers::ToolCall> ToolCallFromItem(const AppServerItem& item) {
  invokers::ToolCall call;
  call.id = item.id;
  call.input = item.arguments;
  const std::string& type = item.type;
  if (type == "sleep") {
    call.name = "sleep";
    call.input = Raw(fmt::format("{{\"duration_ms\":{}}}", item.duration_ms));
  } else if (type == "webSearch") {
    call.name = "web_search";
    call.input = Present(item.action) ? item.action : ObjectOfString("query", item.query);
  } else if (type == "fileChange") {
    call.name = "file_change";
    std::string in;
    Writer w(in);
    w.BeginObject();
    w.Key("changes");
    w.BeginArray();
    std::vector<std::string> diffs;
    for (const FileChange& c : item.changes) {
      w.BeginObject();
      w.Key("path");
      w.String(c.path);
      w.Key("kind");
      w.String(c.kind.type);
      w.EndObject();
      diffs.push_back(c.diff);
    }
    w.EndArray();
    w.EndObject();
    call.input = Raw(std::move(in));
    call.output = Join(diffs, "\n");
    call.is_error = item.status == "failed" || item.status == "declined";
  } else if (type == "mcpToolCall") {
    call.name = !item.server.empty() && !item.tool.empty() ? "mcp__" + item.server + "__" + item.tool : item.tool;
    if (!item.result.text.empty()) {
      McpResult result;
      base::Error e = base::json::Unmarshal(item.result.text, result);
      if (e) return base::Wrapf(e, "decode MCP tool result: {}", e);
      std::vector<std::string> texts;
      for (const McpContent& c : result.content) {
        if (c.type == "text") texts.push_back(c.text);
      }
      call.output = Join(texts, "\n");
    }
    if (item.error) {
      call.is_error = true;
      if (call.output.empty()) call.output = item.error->message;
    }
  } else if (type == "imageGeneration") {
    call.name = "image_generation";
    call.input = ObjectOfString("revised_prompt", item.revised_prompt);
    // Keys in lexical order, as every object built from a table.
    std::string out;
    Writer w(out);
    w.BeginObject();
    if (item.error) {
      w.Key("error");
      w.String(item.error->message);
    }
    if (Present(item.failure)) {
      w.Key("failure");
      w.Raw(item.failure.text);
    }
    if (!item.saved_path.empty()) {
      w.Key("saved_path");
      w.String(item.saved_path);
    }
    w.Key("status");
    w.String(item.status);
    w.EndObject();
    if (base::Error e = w.err()) return e;
    call.output = std::move(out);
    call.is_error = Present(item.failure) || item.error.has_value() || item.status == "failed";
  } else if (type == "commandExecution") {
    call.name = "command_execution";
    if (!item.command.empty()) call.input = ObjectOfString("command", item.command);
    if (item.aggregated_output) call.output = *item.aggregated_output;
    // A command the user declined on the permission card, or one that failed to start, has no
    // exit code; it did not succeed either.
    call.is_error =
        (item.exit_code.has_value() && *item.exit_code != 0) || item.status == "failed" || item.status == "declined";
  } else if (type == "subAgentActivity" && ActivityToolNames().count(item.kind) != 0) {
    call.name = ActivityToolNames().find(item.kind)->second;
    call.input = ObjectOfString("agent", item.agent_path);
  } else if (type == "contextCompaction") {
    call.name = "context_compaction";
  } else if (type == "collabAgentToolCall") {
    auto it = CollabToolNames().find(item.tool);
    call.name = it != CollabToolNames().end() ? it->second : item.tool;
    bool agents = !item.receiver_thread_ids.empty();
    bool prompt = item.prompt.has_value() && !item.prompt->empty();
    if (agents || prompt) {
      std::string in;
      Writer w(in);
      w.BeginObject();
      if (agents) {
        w.Key("agents");
        w.BeginArray();
        for (const std::string& id : item.receiver_thread_ids) w.String(id);
        w.EndArray();
      }
      if (prompt) {
        w.Key("prompt");
        w.String(*item.prompt);
      }
      w.EndObject();
      call.input = Raw(std::move(in));
    }
    call.is_error = item.status == "failed";
  } else {
    call.name = type;
  }
  return call;
}

base::Error NormalizeTurnError(const base::Error& err) {
  if (!err) return {};
  if (!base::Is(err, invokers::kErrSessionBusy) && invokers::IsContextOverflowMessage(err.Message())) {
    return base::Wrapf(invokers::kErrContextWindowExceeded, "{}: {}", invokers::kErrContextWindowExceeded.text(), err);
  }
  return base::Wrapf(err, "invokers/codex: {}", err);
}

// --- usage ---

std::pair<invokers::Usage, bool> UsageAccumulator::Add(const TokenBreakdown& last, const TokenBreakdown& report_total,
                                                       std::optional<int64_t> window) {
  if (window) context_window = *window;
  auto take_last = [&] {
    last_prompt = last.input_tokens;
    last_context = last.total_tokens > 0 ? last.total_tokens : last.input_tokens + last.output_tokens;
  };
  if (!seen) {
    seen = true;
    previous_total = report_total;
    // The turn counts from its latest round, not from the thread's lifetime total.
    total = last;
    first_prompt = last.input_tokens;
    take_last();
    return {Value(), true};
  }
  if (report_total == previous_total) return {Value(), false};
  TokenBreakdown delta;
  delta.input_tokens = report_total.input_tokens - previous_total.input_tokens;
  delta.cached_input_tokens = report_total.cached_input_tokens - previous_total.cached_input_tokens;
  delta.output_tokens = report_total.output_tokens - previous_total.output_tokens;
  delta.reasoning_output_tokens = report_total.reasoning_output_tokens - previous_total.reasoning_output_tokens;
  delta.cache_write_input_tokens = report_total.cache_write_input_tokens - previous_total.cache_write_input_tokens;
  previous_total = report_total;
  take_last();
  // A counter that went down was reset: its report adds nothing.
  if (delta.input_tokens < 0 || delta.cached_input_tokens < 0 || delta.output_tokens < 0 ||
      delta.reasoning_output_tokens < 0 || delta.cache_write_input_tokens < 0) {
    return {Value(), false};
  }
  total.input_tokens += delta.input_tokens;
  total.cached_input_tokens += delta.cached_input_tokens;
  total.output_tokens += delta.output_tokens;
  total.reasoning_output_tokens += delta.reasoning_output_tokens;
  total.cache_write_input_tokens += delta.cache_write_input_tokens;
  return {Value(), true};
}

invokers::Usage UsageAccumulator::Value() const {
  invokers::Usage u;
  int64_t cached = total.cached_input_tokens;
  if (cached < 0 || cached > total.input_tokens) {
    cached = 0;
    u.input_tokens = total.input_tokens;
  } else {
    u.input_tokens = total.input_tokens - cached;
  }
  u.output_tokens = total.output_tokens;
  u.cache_read_tokens = cached;
  u.cache_creation_tokens = total.cache_write_input_tokens;
  u.context_window = context_window;
  u.first_round_prompt_tokens = first_prompt;
  u.last_round_prompt_tokens = last_prompt;
  u.last_round_context_tokens = last_context;
  return u;
}

// --- the run ---

std::shared_ptr<TurnRun> TurnRun::New(Options opts) { return std::shared_ptr<TurnRun>(new TurnRun(std::move(opts))); }

TurnRun::TurnRun(Options opts)
    : thread_id_(std::move(opts.thread_id)),
      clock_(opts.clock != nullptr ? opts.clock : &base::RealClock()),
      interrupt_child_(std::move(opts.interrupt_child)),
      bind_subagent_turn_(std::move(opts.bind_subagent_turn)),
      approvals_(std::move(opts.approvals)),
      handler_(std::move(opts.handler)),
      raw_(opts.raw_stdout_limit) {}

void TurnRun::Send(invokers::StreamChunk chunk) {
  if (handler_) handler_(chunk);
}

base::Error TurnRun::Handle(std::string_view method, std::string_view line, base::Error decode_err,
                            NotificationParams params) {
  base::MutexLock l(mu_);
  if (terminal_.IsClosed()) return {};
  if (detached_) {
    if (method != "turn/completed") return {};
  } else if (!finished_) {
    if (base::Error e = raw_.AppendJSON(line)) return e;
  }
  TurnNotification n{std::string(method), std::move(params), std::move(decode_err)};
  if (!turn_id_.empty()) return HandleCurrent(n);
  pending_.push_back(std::move(n));
  return {};
}

base::Error TurnRun::SetTurnID(const std::string& turn_id) {
  if (turn_id.empty()) return base::Error::New("invokers/codex: turn/start returned an empty turn id");
  base::MutexLock l(mu_);
  turn_id_ = turn_id;
  // Codex holds the prompt in its thread from here on: a caller that keeps the thread now can
  // resume it after a crash, before the turn ends.
  invokers::StreamChunk session = Chunk(invokers::kChunkSession, NowMs());
  session.text = thread_id_;
  Send(std::move(session));
  std::vector<TurnNotification> pending;
  pending.swap(pending_);
  base::Error first;
  for (const TurnNotification& n : pending) {
    base::Error e = HandleCurrent(n);
    if (e && !first) first = std::move(e);
  }
  if (first) Finish(first);
  return first;
}

base::Error TurnRun::HandleCurrent(const TurnNotification& n) {
  if (terminal_.IsClosed()) return {};
  const NotificationParams& p = n.params;
  if (!p.thread_id.empty() && p.thread_id != thread_id_) return ApplySubagentNotification(n);
  const bool turn_event = n.method == "turn/started" || n.method == "turn/completed";
  const std::string& id = turn_event ? p.turn.id : p.turn_id;
  if (id.empty() || id != turn_id_) return {};  // another turn of the thread
  if (n.err) {
    const std::string& s = p.turn.status;
    if (n.method == "turn/completed" && (s == "completed" || s == "interrupted" || s == "failed")) {
      terminal_.Close();
      Finish(n.err);
    }
    return n.err;
  }
  return ApplyNotification(n.method, p);
}

base::Error TurnRun::ApplyNotification(const std::string& method, const NotificationParams& p) {
  if (finished_ && method != "turn/completed") return {};
  if (method == "item/started") return StartItem("", p);
  if (method == "item/completed") return CompleteItem("", p);
  if (method == "turn/completed") {
    parent_done_ = true;
    const std::string& status = p.turn.status;
    if (status == "completed") {
      parent_err_ = {};
    } else if (p.turn.error && !base::strings::TrimSpace(p.turn.error->message).empty()) {
      parent_err_ = base::Error::New(p.turn.error->message);
    } else if (!status.empty()) {
      parent_err_ = base::Error::New("turn " + status);
    } else {
      parent_err_ = base::Error::New("turn failed");
    }
    Settle();
    return {};
  }
  if (method == "item/agentMessage/delta") {
    if (p.delta.empty()) return {};
    std::string& streamed = message_text_[p.item_id];
    const bool start = streamed.empty();
    if (start) resp_.text.clear();  // a new message begins
    streamed += p.delta;
    auto phase = message_phase_.find(p.item_id);
    if (phase == message_phase_.end() || phase->second.empty() || phase->second == "final_answer") {
      resp_.text += p.delta;
    }
    invokers::StreamChunk c = Chunk(invokers::kChunkText, NowMs());
    c.text = p.delta;
    c.message_start = start;
    Send(std::move(c));
    return {};
  }
  if (method == "item/reasoning/summaryTextDelta") {
    auto [it, created] = reasoning_.try_emplace(p.item_id);
    invokers::StreamChunk c = Chunk(invokers::kChunkReasoning, NowMs());
    c.text = created && !resp_.reasoning.empty() ? "\n\n" + p.delta : p.delta;
    it->second += p.delta;
    Send(std::move(c));
    return {};
  }
  if (method == "thread/tokenUsage/updated") {
    if (p.token_usage.is_null()) return {};
    std::string raw;
    Writer w(raw);
    w.Value(p.token_usage);
    resp_.reported_usage.push_back(RawMessage{std::move(raw)});
    ThreadTokenUsage report;
    if (base::Error e = base::json::Decode(p.token_usage, report)) return e;
    auto [usage, changed] = usage_.Add(report.last, report.total, report.model_context_window);
    if (changed) {
      invokers::StreamChunk c = Chunk(invokers::kChunkUsage, NowMs());
      c.usage = usage;
      Send(std::move(c));
    }
    return {};
  }
  if (method == "item/autoApprovalReview/completed") ApplyReview(p);
  return {};
}

base::Error TurnRun::StartItem(const std::string& parent_id, const NotificationParams& p) {
  const AppServerItem& item = p.item;
  if (item.type == "agentMessage" && parent_id.empty()) {
    message_phase_[item.id] = item.phase;
    resp_.text.clear();
  }
  LinkSubagents(item);
  if (!IsToolItem(item)) return {};
  if (item.type == "webSearch") {
    // Its query is known only at completion; the start time is kept for then.
    search_starts_[item.id] = p.started_at_ms;
    return {};
  }
  invokers::ToolCall call = TRY(ToolCallFromItem(item));
  call.parent_id = parent_id;
  if (parent_id.empty()) resp_.text.clear();
  call.use_ts = p.started_at_ms != 0 ? p.started_at_ms : NowMs();
  tool_starts_[item.id] = call;
  invokers::StreamChunk c = Chunk(invokers::kChunkToolUse, call.use_ts);
  c.tool_call = std::move(call);
  Send(std::move(c));
  return {};
}

base::Error TurnRun::CompleteItem(const std::string& parent_id, const NotificationParams& p) {
  const AppServerItem& item = p.item;
  if (item.type == "agentMessage") {
    if (!parent_id.empty()) return {};
    resp_.text.clear();
    if (item.phase.empty() || item.phase == "final_answer") resp_.text = item.text;
    std::string& streamed = message_text_[item.id];
    const std::string& final_text = item.text;
    if (!final_text.empty() && final_text != streamed) {
      invokers::StreamChunk c = Chunk(invokers::kChunkText, p.completed_at_ms);
      if (final_text.starts_with(streamed)) {
        c.text = final_text.substr(streamed.size());
        c.message_start = streamed.empty();
      } else {
        c.text = final_text;
        c.message_start = true;
      }
      Send(std::move(c));
    }
    streamed = final_text;
    return {};
  }
  if (item.type == "reasoning") {
    if (!parent_id.empty()) return {};
    std::string summary(base::strings::TrimSpace(Join(item.summary, "\n")));
    std::string kept;
    auto it = reasoning_.find(item.id);
    if (it != reasoning_.end()) {
      kept = std::string(base::strings::TrimSpace(it->second));  // streamed already
    } else if (!summary.empty()) {
      invokers::StreamChunk c = Chunk(invokers::kChunkReasoning, p.completed_at_ms);
      c.text = resp_.reasoning.empty() ? summary : "\n\n" + summary;
      Send(std::move(c));
      kept = summary;
    }
    if (!kept.empty()) resp_.reasoning.push_back(std::move(kept));
    return {};
  }
  LinkSubagents(item);
  if (IsToolItem(item)) return CompleteTool(parent_id, p);
  return {};
}

base::Error TurnRun::CompleteTool(const std::string& parent_id, const NotificationParams& p) {
  const AppServerItem& item = p.item;
  invokers::ToolCall call = TRY(ToolCallFromItem(item));
  call.parent_id = parent_id;
  if (parent_id.empty()) resp_.text.clear();
  if (item.type == "imageGeneration" && item.status == "completed" && !call.is_error) {
    std::string data;
    if (!item.result.text.empty()) {
      base::Error e = base::json::Unmarshal(item.result.text, data);
      if (e) return base::Wrapf(e, "decode generated image: {}", e);
    }
    if (!data.empty() || !item.saved_path.empty()) {
      resp_.generated_images.push_back(invokers::GeneratedImage{item.saved_path, std::move(data)});
    }
  }
  auto start = tool_starts_.find(item.id);
  if (start != tool_starts_.end()) {
    call.use_ts = start->second.use_ts;
  } else {
    // No "tool_use" went out at the start (a web search): send it now.
    auto search = search_starts_.find(item.id);
    if (search != search_starts_.end() && search->second != 0) {
      call.use_ts = search->second;
    } else if (p.completed_at_ms != 0) {
      call.use_ts = p.completed_at_ms;
    } else {
      call.use_ts = NowMs();
    }
    if (search != search_starts_.end()) search_starts_.erase(search);
    invokers::StreamChunk c = Chunk(invokers::kChunkToolUse, call.use_ts);
    c.tool_call = call;
    Send(std::move(c));
  }
  call.result_ts = p.completed_at_ms != 0 ? p.completed_at_ms : NowMs();
  tool_starts_.erase(item.id);
  resp_.tool_calls.push_back(call);
  invokers::StreamChunk c = Chunk(invokers::kChunkToolResult, call.result_ts);
  c.tool_call = std::move(call);
  Send(std::move(c));
  return {};
}

void TurnRun::ApplyReview(const NotificationParams& p) {
  if (!p.review || p.target_item_id.empty()) return;
  invokers::PermissionReview r;
  r.tool_call_id = p.target_item_id;
  r.reviewer = "codex";
  r.rationale = std::string(base::strings::TrimSpace(p.review->rationale));
  const std::string& status = p.review->status;
  if (status == "approved") {
    r.approved = true;
  } else if (status == "timedOut") {
    if (r.rationale.empty()) r.rationale = "The review timed out.";
  } else if (status != "denied") {
    return;
  }
  invokers::StreamChunk c = Chunk(invokers::kChunkPermissionReview, NowMs());
  c.review = std::move(r);
  Send(std::move(c));
}

// --- sub-agents ---

void TurnRun::LinkSubagents(const AppServerItem& item) {
  for (const std::string& thread : NamedThreads(item)) {
    if (subagents_.count(thread) == 0) linked_.push_back(thread);
    subagents_[thread] = item.id;  // a later linking item becomes the parent
  }
  AwaitSubagentWork(item);
}

void TurnRun::AwaitSubagentWork(const AppServerItem& item) {
  if (item.status == "failed") return;
  const bool spawns = (item.type == "subAgentActivity" && item.kind == "started") ||
                      (item.type == "collabAgentToolCall" && item.tool == "spawnAgent");
  for (const std::string& thread : NamedThreads(item)) {
    ChildTurn& child = children_[thread];
    if (spawns) {
      child.awaited = true;
    } else {
      child.follow_up_until = clock_->SteadyNow() + kFollowUpWindow;
    }
  }
}

void TurnRun::ChildTurnStarted(const std::string& thread_id, const std::string& turn_id) {
  ChildTurn& child = children_[thread_id];
  child.turn_id = turn_id;
  child.seen = true;
  child.follow_up_until.reset();
  if (stopping_) {
    if (interrupt_child_) interrupt_child_(thread_id, turn_id);
    return;
  }
  if (bind_subagent_turn_) {
    if (base::Error e = bind_subagent_turn_(thread_id, turn_id)) {
      base::log::Printf("codex: admit subagent turn to Tarnwick tools: {}", e);
    }
  }
}

void TurnRun::ChildTurnCompleted(const std::string& thread_id, const std::string& turn_id) {
  ChildTurn& child = children_[thread_id];
  if (child.turn_id == turn_id) child.turn_id.clear();
  child.seen = true;
  Settle();
}

bool TurnRun::ChildrenRunning(base::SteadyTime now) const {
  for (const auto& [thread, child] : children_) {
    if (!child.turn_id.empty() || (child.awaited && !child.seen)) return true;
    if (child.follow_up_until && now < *child.follow_up_until) return true;
  }
  return false;
}

void TurnRun::Settle() {
  if (terminal_.IsClosed() || !parent_done_) return;
  const base::SteadyTime now = clock_->SteadyNow();
  if (!ChildrenRunning(now)) {
    terminal_.Close();
    Finish(parent_err_);
    return;
  }
  std::optional<base::SteadyTime> latest;
  for (const auto& [thread, child] : children_) {
    if (!child.turn_id.empty() || !child.follow_up_until || *child.follow_up_until <= now) continue;
    if (!latest || *child.follow_up_until > *latest) latest = child.follow_up_until;
  }
  if (!latest) return;  // the next child completion settles again
  std::weak_ptr<TurnRun> weak = weak_from_this();
  clock_->AfterFunc(*latest - now, [weak] {
    if (std::shared_ptr<TurnRun> run = weak.lock()) {
      base::MutexLock l(run->mu_);
      run->Settle();
    }
  });
}

base::Error TurnRun::ApplySubagentNotification(const TurnNotification& n) {
  const NotificationParams& p = n.params;
  auto link = subagents_.find(p.thread_id);
  if (link == subagents_.end()) return {};
  const std::string parent_id = link->second;
  // Child turn starts and ends count even after the run finished, so the parent can settle.
  if (n.method == "turn/started") {
    ChildTurnStarted(p.thread_id, p.turn.id);
    return {};
  }
  if (n.method == "turn/completed") {
    ChildTurnCompleted(p.thread_id, p.turn.id);
    return {};
  }
  if (finished_) return {};
  if (n.err) return n.err;
  if (n.method == "item/started") return StartItem(parent_id, p);
  if (n.method == "item/completed") return CompleteItem(parent_id, p);
  if (n.method == "thread/tokenUsage/updated") {
    if (p.token_usage.is_null()) return {};
    ThreadTokenUsage report;
    if (base::json::Decode(p.token_usage, report)) return {};  // a child's usage is best effort
    subagent_usage_[p.thread_id].Add(report.last, report.total, report.model_context_window);
    return {};
  }
  if (n.method == "item/autoApprovalReview/completed") ApplyReview(p);
  return {};
}

// --- ending ---

void TurnRun::Finish(base::Error err) {
  if (finished_) return;
  finished_ = true;
  resp_.session_id = thread_id_;
  resp_.usage = usage_.Value();
  resp_.raw_stdout = raw_.String();
  done_.Send(std::move(err));
}

void TurnRun::Fail(base::Error err, const std::string& stderr_text) {
  base::MutexLock l(mu_);
  if (!stderr_text.empty()) resp_.raw_stderr = stderr_text;
  terminal_.Close();
  Finish(std::move(err));
}

void TurnRun::Reject(base::Error err) {
  base::MutexLock l(mu_);
  Finish(std::move(err));
}

invokers::Response TurnRun::Response() {
  base::MutexLock l(mu_);
  invokers::Response r = resp_;
  if (r.session_id.empty()) r.session_id = thread_id_;
  r.usage = usage_.Value();
  if (r.raw_stdout.empty()) r.raw_stdout = raw_.String();
  return r;
}

std::string TurnRun::TurnID() {
  base::MutexLock l(mu_);
  return turn_id_;
}

void TurnRun::Detach() {
  base::MutexLock l(mu_);
  handler_ = nullptr;
  detached_ = true;
}

std::pair<bool, std::vector<RunningChild>> TurnRun::StopChildren() {
  base::MutexLock l(mu_);
  stopping_ = true;
  std::vector<RunningChild> running;
  for (const auto& [thread, child] : children_) {
    if (!child.turn_id.empty()) running.push_back(RunningChild{thread, child.turn_id});
  }
  return {!parent_done_, std::move(running)};
}

std::vector<std::string> TurnRun::TakeLinked() {
  base::MutexLock l(mu_);
  std::vector<std::string> out;
  out.swap(linked_);
  return out;
}

std::map<std::string, invokers::Usage> TurnRun::SubagentUsageByThread() {
  base::MutexLock l(mu_);
  std::map<std::string, invokers::Usage> out;
  for (const auto& [thread, acc] : subagent_usage_) out[thread] = acc.Value();
  return out;
}

std::optional<std::pair<std::string, std::string>> TurnRun::FileChangeOf(const std::string& item_id) {
  base::MutexLock l(mu_);
  auto it = tool_starts_.find(item_id);
  if (it == tool_starts_.end() || it->second.name != "file_change") return std::nullopt;
  StartedChanges changes;
  if (base::json::Unmarshal(it->second.input.text, changes) || changes.changes.empty()) return std::nullopt;
  std::vector<std::string> paths;
  for (const StartedChange& c : changes.changes) paths.push_back(c.path);
  return std::make_pair(Join(paths, ", "), it->second.output);
}

}  // namespace platform::codex
