/*
 * Builds an Agent's preamble from its memory files, earlier Signals and recent conversation, or
 * only the token figures of that text. Gather reads the files and the newest conversation once;
 * Assemble then fits them to a plan and reads the Signals from before the chosen conversation.
 * EstimateBreakdowns runs Assemble for each level over one Gather, sharing counts through a memo.
 * The order in Assemble matters: file sections are counted first, and the conversation's oldest
 * time decides where the Signals start.
 */
#include "domain/agents/public/preload/preamble.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>
#include <unordered_map>
#include <vector>

#include "base/format.h"
#include "base/strings.h"
#include "domain/prompts/runtime.h"
#include "platform/localtime/localtime.h"
#include "platform/tokencount/tokencount.h"

namespace domain::agents::preload {
namespace {

using platform::tokencount::Count;

// Must be at least the conversation budget of the largest level, or EstimateBreakdowns would
// measure that level on too short a conversation.
constexpr int64_t kLargestConversationBudget = 128000;

bool Blank(std::string_view s) { return base::strings::TrimSpace(s).empty(); }

std::string_view TrimTrailingNewlines(std::string_view s) {
  while (!s.empty() && s.back() == '\n') s.remove_suffix(1);
  return s;
}

struct Section {
  std::string text;
  int64_t tokens = 0;
  bool present = false;
};

// The memo is keyed by the text itself, so a part seen at one level is not counted again at the
// next.
int64_t CountWith(std::unordered_map<std::string, int64_t>* memo, std::string_view text) {
  if (memo == nullptr) return Count(text);
  auto [it, added] = memo->try_emplace(std::string(text), 0);
  if (added) it->second = Count(text);
  return it->second;
}

// A blank file still gets a section, in the wording for an empty file; present stays false only
// where no section was made.
Section MakeSection(std::string_view name, std::string_view body,
                    std::unordered_map<std::string, int64_t>* memo = nullptr) {
  Section s;
  s.text = Blank(body) ? prompts::EmptyPreambleFile(name) : prompts::PreambleFile(name, body);
  s.tokens = CountWith(memo, s.text);
  s.present = true;
  return s;
}

struct RenderedBlock {
  std::string text;
  int64_t tokens;
  int64_t ts;
  // Blocks that are not messages cost tokens but do not count in message_count or set the oldest
  // time.
  bool message;
};

struct Conversation {
  std::vector<RenderedBlock> blocks;  // newest first
  bool complete = false;
};

struct Sources {
  // Borrowed, not owned: Signals are read through it after Gather has returned, so the store must
  // outlive this object.
  MemorySource* store;
  // Token counts of the MEMORY.md parts and sections, which several levels measure again
  // when one gather serves all six; null for a single assembly.
  std::unordered_map<std::string, int64_t>* memo = nullptr;
  bool with_text = true;  // false: the figures alone (the estimate)
  Section shared_user;    // absent for the assistant
  Section user;
  std::string memory_md;  // empty when the file is blank
  // Count of memory_md, made on first need: only a capped MEMORY.md needs it.
  mutable std::optional<int64_t> memory_tokens;
  Conversation conversation;
};

// Stops at the first block over the limit instead of looking for smaller ones, so the blocks are
// an unbroken run from the newest. With a limit of 8000 and blocks of 5000, 2000 and 1500, the
// first two are kept and complete becomes false. An error from reading the conversation ends the
// call.
base::Result<Sources> Gather(MemorySource& store, std::string_view stream, int64_t limit) {
  Sources src;
  src.store = &store;
  // Files that cannot be read count as empty: a preamble never fails on them.
  if (store.AgentID() != "assistant")
    src.shared_user = MakeSection("Shared USER.md", store.LoadGlobalUserMD().value_or(""));
  src.user = MakeSection("Per-agent USER.md", store.LoadUserMD().value_or(""));
  std::string memory = store.LoadMemoryMD().value_or("");
  if (!Blank(memory)) {
    src.memory_md = std::move(memory);
  }
  if (limit > 0) {
    src.conversation.complete = true;
    int64_t sum = 0;
    TRY(store.ConversationNewestFirst(stream, [&](std::string_view raw, int64_t ts, bool message) {
      std::string text = store.TranscriptForPrompt(raw);
      int64_t tokens = Count(text);
      if (sum + tokens > limit) {
        src.conversation.complete = false;
        return false;
      }
      sum += tokens;
      src.conversation.blocks.push_back({std::move(text), tokens, ts, message});
      return true;
    }));
  }
  return src;
}

// The newest `taken` blocks of the conversation.
struct Selected {
  size_t taken = 0;
  int64_t tokens = 0;
  int64_t oldest_timestamp = 0;
  int64_t message_count = 0;
  bool complete = false;
};

// Takes the longest run from the newest block that fits the budget, so one gather with a large
// limit serves smaller budgets too.
Selected SelectConversation(const Conversation& conv, int64_t budget) {
  Selected sel;
  size_t taken = 0;
  int64_t sum = 0;
  while (taken < conv.blocks.size() && sum + conv.blocks[taken].tokens <= budget) {
    sum += conv.blocks[taken].tokens;
    ++taken;
  }
  sel.complete = conv.complete && taken == conv.blocks.size();
  sel.tokens = sum;
  sel.taken = taken;
  // Walks from oldest to newest, so the first dated message met gives the oldest time; 0 stays
  // when none has a date.
  for (size_t i = taken; i-- > 0;) {
    const RenderedBlock& b = conv.blocks[i];
    if (b.message) {
      ++sel.message_count;
      if (sel.oldest_timestamp == 0 && b.ts != 0) sel.oldest_timestamp = b.ts;
    }
  }
  return sel;
}

struct Earlier {
  std::string block;
  SignalsEstimate figures;
};

// A Signal's time stamp comes from its day file and can be any 64-bit number; the clock's
// nanoseconds reach about the years 1678 to 2262, so dates past that range are its edge.
int64_t ClampToClock(int64_t ts) {
  // In nanoseconds this is 8.0e18, below the signed 64-bit limit of about 9.22e18.
  constexpr int64_t kEdge = 8000000000000;  // about 2223
  return std::clamp(ts, -kEdge, kEdge);
}

int64_t SignalsWrapperTokens() {
  static const int64_t tokens = Count(prompts::EarlierSignals({}));
  return tokens;
}

int64_t TranscriptWrapperTokens() {
  static const int64_t tokens = Count(prompts::RecentTranscript(""));
  return tokens;
}

// Lines are counted one by one and stop at the first that would pass the budget. When none fits,
// the block stays empty and costs 0 tokens, not even the wrapper's. Without with_text the figures
// come out the same.
base::Result<Earlier> EarlierSignals(const Sources& src, int64_t before, int64_t budget) {
  Earlier out;
  if (budget <= 0) return out;
  std::string lines;
  int64_t sum = 0, count = 0;
  const platform::localtime::Zone zone = platform::localtime::Zone::Local();
  TRY(src.store->SignalsBefore(before, [&](int64_t ts, std::string_view body) {
    std::string line = prompts::EarlierSignalLine(ClampToClock(ts), body, zone);
    int64_t tokens = Count(line);
    if (sum + tokens > budget) return false;
    sum += tokens;
    ++count;
    if (src.with_text) lines += line;
    return true;
  }));
  out.figures.before_timestamp = before;
  if (count == 0) return out;
  if (src.with_text) out.block = prompts::EarlierSignals({std::move(lines)});
  out.figures.tokens = SignalsWrapperTokens() + sum;
  out.figures.count = count;
  return out;
}

// MEMORY.md cut into parts: a heading line starts a part, a blank line ends one.
std::vector<std::string_view> MemoryParts(std::string_view text) {
  std::vector<std::string_view> parts;
  size_t start = 0, pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    size_t end = nl == std::string_view::npos ? text.size() : nl + 1;
    std::string_view trimmed = base::strings::TrimSpace(text.substr(pos, end - pos));
    // The test pos > start avoids an empty part when a blank line has just closed the last one.
    // The parts cover the text without gaps: "# A\nx\n\n# B\ny" gives "# A\nx\n\n" and "# B\ny".
    if (!trimmed.empty() && trimmed[0] == '#' && pos > start) {
      parts.push_back(text.substr(start, pos - start));
      start = pos;
    }
    pos = end;
    if (trimmed.empty()) {
      parts.push_back(text.substr(start, pos - start));
      start = pos;
    }
  }
  if (start < text.size()) parts.push_back(text.substr(start));
  return parts;
}

// Keeps whole parts from the start and stops at the first that does not fit, so the kept text has
// no holes. With a cap of 4000 and parts of 3000, 2000 and 500, only the first is kept, and the
// notice is given 3000 and the whole file's count. If no part fits, the notice stands alone.
std::string CapMemoryMD(std::string_view text, int64_t total, int64_t cap, bool* trimmed,
                        std::unordered_map<std::string, int64_t>* memo) {
  *trimmed = false;
  if (cap >= total) return std::string(text);
  std::string kept;
  int64_t sum = 0;
  for (std::string_view part : MemoryParts(text)) {
    int64_t tokens = CountWith(memo, part);
    if (sum + tokens > cap) break;
    sum += tokens;
    kept += part;
  }
  // The parts end in newlines of their own, so they are trimmed to leave exactly one blank line
  // before the notice.
  std::string out(TrimTrailingNewlines(kept));
  if (!out.empty()) out += "\n\n";
  out += prompts::MemoryMDContinues(sum, total);
  *trimmed = true;
  return out;
}

base::Result<Preamble> Assemble(const Sources& src, const PreloadPlan& plan) {
  Preamble p;
  EstimateBreakdown& b = p.breakdown;
  int64_t other = 0;
  for (const Section* s : {&src.shared_user, &src.user}) {
    if (!s->present) continue;
    p.text += s->text;
    other += s->tokens;
  }
  // Omit adds no section at all, while a blank file adds the empty-file text.
  if (plan.memory_md != MemoryMDMode::kOmit) {
    std::string body = src.memory_md;
    if (plan.memory_md == MemoryMDMode::kCapped && !body.empty()) {
      // Counted at the first capped level and kept for the next one; the member is mutable because
      // src is const here.
      if (!src.memory_tokens) src.memory_tokens = Count(src.memory_md);
      body = CapMemoryMD(body, *src.memory_tokens, plan.memory_md_cap, &b.memory_trimmed, src.memo);
    }
    Section memory = MakeSection("MEMORY.md", body, src.memo);
    p.text += memory.text;
    other += memory.tokens;
  }
  b.other_tokens = other;

  // The transcript has first claim on what MaxTokens leaves after the file sections.
  const int64_t wrapper = TranscriptWrapperTokens();
  Selected sel = SelectConversation(src.conversation, plan.conversation_budget);
  Earlier earlier;
  if (plan.max_tokens <= 0) {
    earlier = TRY(EarlierSignals(src, sel.oldest_timestamp, plan.signals_budget));
  } else {
    const int64_t room = std::max<int64_t>(0, plan.max_tokens - other);
    earlier = TRY(EarlierSignals(src, sel.oldest_timestamp, std::min(room, plan.signals_budget)));
    // When not everything fits, the conversation is chosen again within what the first Signals
    // count and the wrapper leave. Dropping old blocks can move the cut later, so the Signals are
    // read again from the new oldest time, or those written during the dropped stretch would be
    // missing.
    if (sel.tokens > 0 && room < wrapper + earlier.figures.tokens + sel.tokens) {
      sel = SelectConversation(src.conversation, std::max<int64_t>(0, room - earlier.figures.tokens - wrapper));
      const int64_t used = sel.tokens > 0 ? wrapper + sel.tokens : 0;
      earlier = TRY(EarlierSignals(src, sel.oldest_timestamp, std::min(room - used, plan.signals_budget)));
    }
  }
  p.text += earlier.block;
  if (sel.taken > 0) {
    if (src.with_text) {
      // The blocks oldest to newest.
      std::string transcript;
      size_t size = 0;
      for (size_t i = 0; i < sel.taken; ++i) size += src.conversation.blocks[i].text.size();
      transcript.reserve(size);
      for (size_t i = sel.taken; i-- > 0;) transcript += src.conversation.blocks[i].text;
      p.text += prompts::RecentTranscript(transcript);
    }
    b.transcript.tokens = wrapper + sel.tokens;
  }
  b.signals = earlier.figures;
  b.signals.budget = plan.signals_budget;
  b.transcript.budget = plan.conversation_budget;
  b.transcript.oldest_timestamp = sel.oldest_timestamp;
  b.transcript.message_count = sel.message_count;
  b.transcript.complete = sel.complete;
  b.total_tokens = b.signals.tokens + b.transcript.tokens + b.other_tokens;
  return p;
}

}  // namespace

base::Result<Preamble> BuildDetailed(MemorySource& source, std::string_view stream, const PreloadPlan& plan) {
  Sources src = TRY(Gather(source, stream, plan.conversation_budget));
  return Assemble(src, plan);
}

base::Result<std::string> Build(MemorySource& source, std::string_view stream, const PreloadPlan& plan) {
  base::Result<Preamble> p = BuildDetailed(source, stream, plan);
  if (!p.ok()) return p.error();
  return std::move(p->text);
}

base::Result<std::map<PreloadLevel, EstimateBreakdown>> EstimateBreakdowns(MemorySource& source,
                                                                           std::string_view stream) {
  Sources src = TRY(Gather(source, stream, kLargestConversationBudget));
  std::unordered_map<std::string, int64_t> memo;
  // Set after Gather, so it serves the MEMORY.md counts made in Assemble; it must stay alive
  // through the loop.
  src.memo = &memo;
  src.with_text = false;
  std::map<PreloadLevel, EstimateBreakdown> out;
  for (std::string_view level : kLevels) {
    Preamble p = TRY(Assemble(src, Plan(level)));
    out.emplace(std::string(level), p.breakdown);
  }
  return out;
}

base::Result<int64_t> ContextWindow(MemorySource& source, ReportedWindows& usage, std::string_view invoker,
                                    std::string_view provider, std::string_view model, int64_t fallback,
                                    int64_t now_ms) {
  // A reported window of 0 or less counts as not known, and the caller's fallback is used.
  int64_t window = TRY(usage.ReportedContextWindow(source.AbsPath("usage"), invoker, provider, model, now_ms));
  return window > 0 ? window : fallback;
}

}  // namespace domain::agents::preload
