// Chat history read-back: transcript entries turned into the chat's bubbles, decorated with
// what the transcript does not hold (referenced files, the usage ledger's tokens and cost).
// Reading writes nothing; only opening a chat may reset the stream first.

#include "domain/conversation/history.h"

#include <algorithm>
#include <map>
#include <set>
#include <unordered_map>

#include "base/format.h"
#include "base/log.h"
#include "domain/conversation/internal.h"
#include "domain/conversation/owner.h"
#include "domain/conversation/sessions/sessions.h"
#include "domain/memory/public/store.h"
#include "domain/memory/public/transcript.h"
#include "domain/memory/public/transcript_read.h"
#include "domain/usage/public/ledger.h"
#include "platform/paths/paths.h"

namespace domain::conversation {

namespace {

constexpr int64_t kLedgerBefore = 3'600'000;
constexpr int64_t kLedgerAfter = 172'800'000;

std::string Or(std::string_view v, std::string_view fallback) { return std::string(v.empty() ? fallback : v); }

template <class T>
std::optional<T> NonEmpty(T v) {
  if (v == T{}) return std::nullopt;
  return v;
}

struct TurnMeta {
  const usage::Row* main = nullptr;
  std::vector<SubagentUsageMeta> subagents;
  usage::Totals pipeline;
  std::vector<HelperCallMeta> helpers;
  bool has_helpers = false;
};

}  // namespace

TranscriptBubble BubbleFromMemory(const memory::Bubble& b) {
  TranscriptBubble out;
  out.kind = b.kind;
  out.role = b.role;
  out.body = b.body;
  out.ts = b.ts;
  out.stream = b.stream;
  out.turn_id = b.turn_id;
  if (b.kind == memory::kBubbleTaskRun || b.kind == memory::kBubbleTaskReply) {
    out.task_id = b.task_id;
    out.task_run_id = b.task_run_id;
    out.task_name = b.task_name;
    out.task_status = b.task_status;
  }
  if (b.meta) {
    const memory::BubbleMeta& m = *b.meta;
    TranscriptMeta t;
    t.in = m.in;
    t.out = m.out;
    t.cache_read = m.cache_read;
    t.cache_creation = m.cache_creation;
    t.ctx = m.ctx;
    t.model = NonEmpty(m.model);
    t.effort = NonEmpty(m.effort);
    t.latency = NonEmpty(m.latency);
    if (!m.degraded.empty()) t.degraded = m.degraded;
    if (m.canceled) t.canceled = true;
    if (m.final_reply_only) t.final_reply_only = true;
    t.failed = NonEmpty(m.failed);
    out.meta = std::move(t);
    // A failed reply keeps the part of it that came; the sentence says what failed.
    if (m.failed == kFailedClosed) {
      out.body = std::string(kNotAnsweredBody);
    } else if (!m.failed.empty()) {
      out.failure = std::string(m.failed == "auth" ? kFailedAuthBody : kFailedErrorBody);
      if (out.body == kFailedBeforeReply) out.body.clear();
    }
  }
  return out;
}

size_t TrimPageCut(const std::vector<TranscriptBubble>& bubbles, size_t limit) {
  if (bubbles.size() <= limit) return 0;
  size_t cut = bubbles.size() - limit;
  while (cut > 0 && bubbles[cut - 1].ts == bubbles[cut].ts) --cut;
  return cut;
}

// --- the reads ---

base::Result<RecentTranscript> Owner::OpenChat(const OpenChatRequest& r) {
  if (!options_.runtime) return kErrRuntimeNotConfigured;
  std::string agent = Or(r.agent_id, kDefaultAgent), stream = Or(r.stream, kDefaultStream);
  TRY(internal::CheckAgentAndStream(agent, stream));
  MaybeAutoReset(agent, stream);
  ChatStreamState snap = Snapshot(agent, stream);
  RecentTranscript page = TRY(GetTranscriptPage(GetTranscriptPageRequest{
      .agent_id = agent, .stream = stream, .limit = r.limit, .since_last_divider = r.since_last_divider}));
  page.stream_state = std::move(snap);
  MaybeStartKickoff(r.profile_id.empty() ? options_.profile_id : r.profile_id, agent, stream);
  return page;
}

base::Result<RecentTranscript> Owner::GetRecentTranscript(const GetRecentTranscriptRequest& r) {
  if (!options_.runtime) return kErrRuntimeNotConfigured;
  std::string agent = Or(r.agent_id, kDefaultAgent), stream = Or(r.stream, kDefaultStream);
  TRY(internal::CheckAgentAndStream(agent, stream));
  base::OnceClosure release = TRY(options_.runtime->AcquireRead(agent));
  internal::ScopeExit done([&] { std::move(release)(); });
  base::Result<Components> c = options_.runtime->ConversationComponents(agent);
  if (!c.ok()) return base::Wrapf(c.error(), "chat: load agent {}: {}", base::Quote(agent), c.error());
  if (!c->store) return base::Errorf("chat: load agent {}: no memory store", base::Quote(agent));
  memory::TranscriptTail tail = TRY(c->store->ReadTranscriptTail(stream, r.limit < 1 ? 16'384 : r.limit));
  RecentTranscript out{.profile_id = options_.profile_id, .agent_id = agent, .stream = stream};
  for (const memory::Bubble& b : memory::ParseTranscriptChecked(tail.text).bubbles)
    out.bubbles.push_back(BubbleFromMemory(b));
  if (base::Error err = AttachServiceActivityWithoutReply(agent, stream, out.bubbles, false, 50, 0, ""))
    base::log::Printf("chat: read Service Activity for {}: {}", agent, err);
  AttachReferencedFiles(out.bubbles);
  AttachTaskRunMarkerState(out.bubbles);
  AttachLedgerMeta(agent, out.bubbles);
  AttachActivityProjections(agent, stream, out.bubbles);
  return out;
}

base::Result<RecentTranscript> Owner::GetTranscriptPage(const GetTranscriptPageRequest& r) {
  RecentTranscript page =
      TRY(ReadPage("", Or(r.agent_id, kDefaultAgent), Or(r.stream, kDefaultStream), r.limit, r.before_ts));
  if (!r.since_last_divider) return page;
  auto last = std::find_if(page.bubbles.rbegin(), page.bubbles.rend(),
                           [](const TranscriptBubble& b) { return b.kind == memory::kBubbleDivider; });
  if (last == page.bubbles.rend()) return page;
  auto first = last.base() - 1;
  if (first != page.bubbles.begin()) {
    page.bubbles.erase(page.bubbles.begin(), first);
    page.has_older = false;
    page.older_before_ts = 0;
  }
  return page;
}

base::Result<RecentTranscript> Owner::ReadPage(const std::string& anchor, const std::string& agent,
                                               const std::string& stream, int64_t limit, int64_t before_ts) {
  if (!options_.runtime) return kErrRuntimeNotConfigured;
  if (limit < 1) limit = 50;
  TRY(internal::CheckAgentAndStream(agent, stream));
  base::OnceClosure release = TRY(options_.runtime->AcquireRead(agent));
  internal::ScopeExit done([&] { std::move(release)(); });
  base::Result<Components> c = options_.runtime->ConversationComponents(agent);
  if (!c.ok()) return base::Wrapf(c.error(), "chat: load agent {}: {}", base::Quote(agent), c.error());
  if (!c->store) return base::Errorf("chat: load agent {}: no memory store", base::Quote(agent));
  memory::TranscriptPage mem = TRY(c->store->ReadTranscriptPage(
      memory::TranscriptPageRequest{.stream = stream, .limit = limit, .before_ts = before_ts, .turn_id = anchor}));
  RecentTranscript out{.profile_id = options_.profile_id,
                       .agent_id = agent,
                       .stream = stream,
                       .older_before_ts = mem.older_before_ts,
                       .has_older = mem.has_older};
  for (const memory::Bubble& b : mem.bubbles) out.bubbles.push_back(BubbleFromMemory(b));
  if (before_ts == 0) {
    // Kept Turns the transcript does not hold yet (or holds only in part) read as the live chat
    // showed them, until they are saved.
    bool added = false;
    for (TranscriptBubble& k : KeptBubbles(agent, stream, anchor)) {
      bool shown = std::any_of(out.bubbles.begin(), out.bubbles.end(), [&](const TranscriptBubble& b) {
        return b.turn_id == k.turn_id && b.role == k.role && b.ts == k.ts;
      });
      if (shown) continue;
      out.bubbles.push_back(std::move(k));
      added = true;
    }
    if (added)
      std::stable_sort(out.bubbles.begin(), out.bubbles.end(),
                       [](const TranscriptBubble& a, const TranscriptBubble& b) { return a.ts < b.ts; });
  }
  if (base::Error err =
          AttachServiceActivityWithoutReply(agent, stream, out.bubbles, mem.has_older, limit + 1, before_ts, anchor))
    base::log::Printf("chat: read Service Activity for {}: {}", agent, err);
  if (anchor.empty()) {
    size_t cut = TrimPageCut(out.bubbles, static_cast<size_t>(limit));
    if (cut > 0) {
      out.bubbles.erase(out.bubbles.begin(), out.bubbles.begin() + static_cast<ptrdiff_t>(cut));
      out.has_older = true;
      out.older_before_ts = out.bubbles.front().ts;
    }
  }
  AttachReferencedFiles(out.bubbles);
  AttachTaskRunMarkerState(out.bubbles);
  AttachLedgerMeta(agent, out.bubbles);
  AttachActivityProjections(agent, stream, out.bubbles);
  return out;
}

base::Result<TranscriptTurnResult> Owner::GetTranscriptTurn(const GetTranscriptTurnRequest& r) {
  if (r.turn_id.empty()) return base::Errorf("chat: Turn ID is required");
  std::string agent = Or(r.agent_id, kDefaultAgent), stream = Or(r.stream, kDefaultStream);
  TRY(internal::CheckAgentAndStream(agent, stream));
  TranscriptTurnResult out{
      .profile_id = options_.profile_id, .agent_id = agent, .stream = stream, .turn_id = r.turn_id};
  {
    base::MutexLock lock(mu_);
    out.pending = RecordLocked(agent, stream).owner_turn_id == r.turn_id;
    out.stream_state = SnapshotLocked(agent, stream);
  }
  if (out.pending) return out;
  RecentTranscript page = TRY(ReadPage(r.turn_id, agent, stream, 0, 0));
  out.bubbles = std::move(page.bubbles);
  out.found = !out.bubbles.empty();
  if (!out.found) out.unavailable_reason = std::string(kTurnWithoutReply);
  return out;
}

base::Result<SessionBootstrap> Owner::GetSessionBootstrap(const GetSessionBootstrapRequest& r) {
  if (!options_.runtime) return kErrRuntimeNotConfigured;
  if (!options_.sessions) return base::Errorf("chat: sessions not configured");
  std::string agent = Or(r.agent_id, kDefaultAgent), stream = Or(r.stream, kDefaultStream);
  SessionBootstrap out{.profile_id = options_.profile_id};
  for (const sessions::Session& s : options_.sessions->All()) {
    if (s.agent_id == agent && s.stream == stream) {
      out.bootstrapped_at_ms = s.bootstrapped_at_ms;
      break;
    }
  }
  return out;
}

// --- decorations ---

void Owner::AttachReferencedFiles(std::vector<TranscriptBubble>& bubbles) {
  if (!options_.referenced_files) return;
  for (TranscriptBubble& b : bubbles) {
    std::string_view author;
    if (b.kind == memory::kBubbleMessage && b.role == "user") author = "user";
    if (b.kind == memory::kBubbleMessage && b.role == "agent") author = "agent";
    if (b.kind == memory::kBubbleTaskReply) author = "task";
    if (!author.empty()) b.referenced_files = options_.referenced_files->Project(b.body, author, {});
  }
}

void Owner::AttachTaskRunMarkerState(std::vector<TranscriptBubble>& bubbles) {
  if (!options_.task_runs) return;
  for (TranscriptBubble& b : bubbles) {
    if (b.kind != memory::kBubbleTaskRun && b.kind != memory::kBubbleTaskReply) continue;
    if (b.task_id.empty() || b.task_run_id.empty()) continue;
    base::Result<TaskRunFacts> run = options_.task_runs->GetRun(b.task_id, b.task_run_id);
    if (!run.ok()) continue;
    b.task_run_active = true;
    if (b.task_name.empty()) b.task_name = run->task_name;
    if (b.task_status.empty()) b.task_status = run->status;
  }
}

base::Result<std::string> Owner::UsageDir(const std::string& agent) {
  if (!options_.profile_root.empty()) {
    platform::paths::ProfileRoot root = TRY(platform::paths::NewProfileRoot(options_.profile_root));
    return root.UsageDir(agent);
  }
  return platform::paths::UsageDir(agent);
}

void Owner::AttachLedgerMeta(const std::string& agent, std::vector<TranscriptBubble>& bubbles) {
  base::Result<std::string> dir = UsageDir(agent);
  if (!dir.ok()) return;
  std::set<std::string> turns;
  int64_t lo = 0, hi = 0;
  for (const TranscriptBubble& b : bubbles) {
    if (b.kind != memory::kBubbleMessage || b.role != "agent" || b.turn_id.empty()) continue;
    if (turns.empty() || b.ts < lo) lo = b.ts;
    if (turns.empty() || b.ts > hi) hi = b.ts;
    turns.insert(b.turn_id);
  }
  if (turns.empty()) return;
  base::Result<std::vector<usage::Row>> rows = usage::ReadRange(*dir, lo - kLedgerBefore, hi + kLedgerAfter);
  if (!rows.ok() || rows->empty()) return;
  std::unordered_map<std::string, TurnMeta> metas;
  for (const usage::Row& row : *rows) {
    if (row.turn_id.empty() || !turns.count(row.turn_id)) continue;
    TurnMeta& m = metas[row.turn_id];
    std::optional<double> cost = row.cost_usd > 0 ? std::optional<double>(row.cost_usd) : std::nullopt;
    if (usage::IsMainCall(row)) {
      if (!m.main) m.main = &row;
    } else if (row.subagent) {
      m.subagents.push_back(SubagentUsageMeta{.model = row.model,
                                              .in = row.in,
                                              .out = row.out,
                                              .cache_read = row.cache_read,
                                              .cache_creation = row.cache_write,
                                              .cost_usd = cost,
                                              .cost_source = row.cost_source});
    } else {
      m.pipeline.Add(row);
      m.has_helpers = true;
      m.helpers.push_back(HelperCallMeta{.role = row.role,
                                         .model = row.model,
                                         .effort = row.effort,
                                         .in = row.in,
                                         .out = row.out,
                                         .latency_ms = row.latency_ms,
                                         .cost_usd = cost,
                                         .cost_source = row.cost_source,
                                         .err = row.err});
    }
  }
  for (TranscriptBubble& b : bubbles) {
    auto it = metas.find(b.turn_id);
    if (b.turn_id.empty() || it == metas.end()) continue;
    const TurnMeta& m = it->second;
    if (!b.meta) b.meta.emplace();
    TranscriptMeta& t = *b.meta;
    double cost = 0;
    bool approx = false;
    int64_t tokens = 0;
    auto set_or_clear = [](std::optional<int64_t>& field, int64_t v) {
      field = v != 0 ? std::optional(v) : std::nullopt;
    };
    if (m.main) {
      const usage::Row& row = *m.main;
      t.in = row.in;
      t.out = row.out;
      set_or_clear(t.cache_read, row.cache_read);
      set_or_clear(t.cache_creation, row.cache_write);
      set_or_clear(t.ctx, row.ctx);
      if (!row.model.empty()) t.model = row.model;
      if (!row.effort.empty()) t.effort = row.effort;
      if (row.latency_ms > 0) t.latency = memory::FormatLatency(row.latency_ms);
      if (row.cost_usd > 0) {
        t.cost_usd = row.cost_usd;
        t.cost_source = row.cost_source;
        cost += row.cost_usd;
        approx = approx || row.cost_source == "computed";
      }
      tokens = row.in + row.out;
    }
    if (!m.subagents.empty()) {
      t.subagents = m.subagents;
      for (const SubagentUsageMeta& s : m.subagents) {
        if (s.cost_usd) {
          cost += *s.cost_usd;
          approx = approx || s.cost_source == "computed";
        }
        tokens += s.in + s.out;
      }
    } else {
      t.subagents.reset();
    }
    if (m.has_helpers) {
      t.pipeline_total = m.pipeline.Total();
      t.helpers = m.helpers;
      for (const HelperCallMeta& h : m.helpers) {
        if (h.cost_usd) {
          cost += *h.cost_usd;
          approx = approx || h.cost_source == "computed";
        }
      }
      tokens += m.pipeline.Total();
    }
    if (m.main || !m.subagents.empty() || m.has_helpers) {
      t.turn_tokens = tokens;
      if (cost > 0) {
        t.turn_cost_usd = cost;
        t.turn_cost_approx = approx;
      }
    }
  }
}

}  // namespace domain::conversation
