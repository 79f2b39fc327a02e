#pragma once
// The preload preamble: the bounded picture of its memory that a fresh provider session of an
// Agent is given ahead of the new user message (the shared and the Agent's USER.md,
// MEMORY.md, the most recent Signals from before the recent transcript, and the recent
// transcript of the stream), and the per-level estimate of what it would load.
//
// Everything is read through MemorySource and measured with tokencount::Count. No state:
// every call gathers afresh. Callers hold the Agent's work admission while they build.

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "base/result.h"
#include "domain/agents/public/preload/levels.h"

namespace domain::agents::preload {

// What the preamble reads of an Agent's memory Store. The composition root implements it
// over the memory Store.
class MemorySource {
 public:
  virtual ~MemorySource() = default;
  virtual std::string AgentID() const = 0;
  // Missing files read as empty text.
  virtual base::Result<std::string> LoadGlobalUserMD() = 0;
  virtual base::Result<std::string> LoadUserMD() = 0;
  virtual base::Result<std::string> LoadMemoryMD() = 0;
  // The stream's transcript entries, newest first, until `visit` returns false.
  using BlockVisitor = std::function<bool(std::string_view raw, int64_t ts, bool message)>;
  virtual base::Error ConversationNewestFirst(std::string_view stream, const BlockVisitor& visit) = 0;
  virtual std::string TranscriptForPrompt(std::string_view raw) = 0;
  // Live Signals before `before_ms` (all when <= 0), newest first, until `visit` returns false.
  using SignalVisitor = std::function<bool(int64_t ts, std::string_view body)>;
  virtual base::Error SignalsBefore(int64_t before_ms, const SignalVisitor& visit) = 0;
  virtual std::string AbsPath(std::string_view index_path) const = 0;
};

// The usage ledger's "context window last reported for this model".
class ReportedWindows {
 public:
  virtual ~ReportedWindows() = default;
  virtual base::Result<int64_t> ReportedContextWindow(const std::string& usage_dir, std::string_view invoker,
                                                      std::string_view provider, std::string_view model,
                                                      int64_t now_ms) = 0;
};

struct SignalsEstimate {
  int64_t tokens = 0;  // the lines and their wrapper; 0 when none is loaded
  int64_t count = 0;
  int64_t budget = 0;
  int64_t before_timestamp = 0;  // 0: no bound
  friend bool operator==(const SignalsEstimate&, const SignalsEstimate&) = default;
};

struct TranscriptEstimate {
  int64_t tokens = 0;  // the blocks and their wrapper; 0 when none is loaded
  int64_t budget = 0;
  int64_t oldest_timestamp = 0;
  int64_t message_count = 0;
  bool complete = false;  // the whole history of the stream is loaded
  friend bool operator==(const TranscriptEstimate&, const TranscriptEstimate&) = default;
};

struct EstimateBreakdown {
  int64_t total_tokens = 0;
  SignalsEstimate signals;
  TranscriptEstimate transcript;
  int64_t other_tokens = 0;  // the file sections
  bool memory_trimmed = false;
  friend bool operator==(const EstimateBreakdown&, const EstimateBreakdown&) = default;
};

struct Preamble {
  std::string text;
  EstimateBreakdown breakdown;
};

// The preamble under `plan`. Errors: the transcript's and the Signals' read errors, unchanged.
base::Result<std::string> Build(MemorySource& source, std::string_view stream, const PreloadPlan& plan);
// Build with the figures of what it loaded.
base::Result<Preamble> BuildDetailed(MemorySource& source, std::string_view stream, const PreloadPlan& plan);
// What every level would load (the memory read once; no context-window ceiling).
base::Result<std::map<PreloadLevel, EstimateBreakdown>> EstimateBreakdowns(MemorySource& source,
                                                                           std::string_view stream);
// The window last reported for the model in the Agent's usage records over the last 30 days,
// else `fallback`. The reader's error is returned as it is.
base::Result<int64_t> ContextWindow(MemorySource& source, ReportedWindows& usage, std::string_view invoker,
                                    std::string_view provider, std::string_view model, int64_t fallback,
                                    int64_t now_ms);

}  // namespace domain::agents::preload
