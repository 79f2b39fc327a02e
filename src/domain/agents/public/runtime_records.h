#pragma once
// Records of an Agent that the Agent runtime derives and the Agents domain hands on: whether the
// Agent can reply now, and what each preload level would cost it.

#include <cstdint>
#include <map>
#include <string>

#include "base/json.h"

namespace domain::agents {

struct ReadinessResult {
  std::string reply_invoker;  // the CLI of the reply stage's target; may be empty
  bool ready = false;
  std::string blocking_role;  // "assistant", "agent" or "entity"; empty when ready
  std::string blocking_invoker;
  std::string blocking_provider;
  // "missing", "checking", "unauthenticated" or "unknown"; empty when ready or when the stage
  // failed to resolve at all.
  std::string status;
  std::string reason;  // for the user
  friend bool operator==(const ReadinessResult&, const ReadinessResult&) = default;
};
TW_JSON_FIELDS(ReadinessResult, base::json::Field("replyInvoker", &ReadinessResult::reply_invoker),
               base::json::Field("ready", &ReadinessResult::ready),
               base::json::Field("blockingRole", &ReadinessResult::blocking_role),
               base::json::Field("blockingInvoker", &ReadinessResult::blocking_invoker),
               base::json::OmitEmpty("blockingProvider", &ReadinessResult::blocking_provider),
               base::json::Field("status", &ReadinessResult::status),
               base::json::Field("reason", &ReadinessResult::reason))

struct PreloadSignalsEstimate {
  int64_t tokens = 0;
  int64_t count = 0;
  int64_t budget = 0;
  friend bool operator==(const PreloadSignalsEstimate&, const PreloadSignalsEstimate&) = default;
};
TW_JSON_FIELDS(PreloadSignalsEstimate, base::json::Field("tokens", &PreloadSignalsEstimate::tokens),
               base::json::Field("count", &PreloadSignalsEstimate::count),
               base::json::Field("budget", &PreloadSignalsEstimate::budget))

struct PreloadTranscriptEstimate {
  int64_t tokens = 0;
  int64_t budget = 0;
  int64_t oldest_timestamp = 0;
  int64_t message_count = 0;
  bool complete = false;
  friend bool operator==(const PreloadTranscriptEstimate&, const PreloadTranscriptEstimate&) = default;
};
TW_JSON_FIELDS(PreloadTranscriptEstimate, base::json::Field("tokens", &PreloadTranscriptEstimate::tokens),
               base::json::Field("budget", &PreloadTranscriptEstimate::budget),
               base::json::Field("oldestTimestamp", &PreloadTranscriptEstimate::oldest_timestamp),
               base::json::Field("messageCount", &PreloadTranscriptEstimate::message_count),
               base::json::Field("complete", &PreloadTranscriptEstimate::complete))

struct PreloadOtherEstimate {
  int64_t tokens = 0;
  int64_t memory_cap = 0;
  bool memory_loaded = false;
  bool memory_trimmed = false;
  friend bool operator==(const PreloadOtherEstimate&, const PreloadOtherEstimate&) = default;
};
TW_JSON_FIELDS(PreloadOtherEstimate, base::json::Field("tokens", &PreloadOtherEstimate::tokens),
               base::json::Field("memoryCap", &PreloadOtherEstimate::memory_cap),
               base::json::Field("memoryLoaded", &PreloadOtherEstimate::memory_loaded),
               base::json::Field("memoryTrimmed", &PreloadOtherEstimate::memory_trimmed))

struct PreloadEstimate {
  int64_t total_tokens = 0;
  PreloadSignalsEstimate signals;
  PreloadTranscriptEstimate transcript;
  PreloadOtherEstimate other;
  friend bool operator==(const PreloadEstimate&, const PreloadEstimate&) = default;
};
TW_JSON_FIELDS(PreloadEstimate, base::json::Field("totalTokens", &PreloadEstimate::total_tokens),
               base::json::Field("signals", &PreloadEstimate::signals),
               base::json::Field("transcript", &PreloadEstimate::transcript),
               base::json::Field("other", &PreloadEstimate::other))

// One estimate per preload level, keyed by the level's name.
struct PreloadCosts {
  std::map<std::string, PreloadEstimate> by_level;
  friend bool operator==(const PreloadCosts&, const PreloadCosts&) = default;
};
TW_JSON_FIELDS(PreloadCosts, base::json::Field("byLevel", &PreloadCosts::by_level))

}  // namespace domain::agents
