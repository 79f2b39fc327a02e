#pragma once
// Pieces shared by the Owner's files; not for other libraries.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/sync.h"
#include "domain/conversation/owner.h"
#include "domain/memory/public/entities/extractor.h"
#include "domain/memory/public/transcript.h"

namespace domain::conversation {

namespace internal {

// Turn states, read and replaced atomically.
inline constexpr int kStreaming = 1;
inline constexpr int kCompleting = 2;
inline constexpr int kCompleted = 3;
inline constexpr int kCanceled = 4;
inline constexpr int kFailed = 5;

class ScopeExit {
 public:
  explicit ScopeExit(std::function<void()> fn) : fn_(std::move(fn)) {}
  ~ScopeExit() {
    if (fn_) fn_();
  }
  ScopeExit(const ScopeExit&) = delete;
  ScopeExit& operator=(const ScopeExit&) = delete;

 private:
  std::function<void()> fn_;
};

// Agent ids follow the Agents' id rule; a stream is a single line of text without "]",
// because both end up inside transcript tags.
base::Error CheckAgentAndStream(std::string_view agent, std::string_view stream);

// Whether a transcript tail has a non-blank line after its last reset divider.
bool StreamHasContentInTail(std::string_view tail);

// "unauthenticated" for a sign-in failure, "missing" for a missing CLI executable, else empty.
std::string AuthErrorStatus(const base::Error& err);

// The Signals an Agent's tools wrote during one Turn, in the order written. The tool host's
// request threads record while the Turn runs, hence the lock.
class SignalWrites {
 public:
  void Record(const std::string& id, const std::string& body) EXCLUDES(mu_) {
    base::MutexLock lock(mu_);
    items_.push_back({id, body});
  }
  std::vector<memory::entities::SignalItem> Snapshot() const EXCLUDES(mu_) {
    base::MutexLock lock(mu_);
    return items_;
  }

 private:
  mutable base::Mutex mu_;
  std::vector<memory::entities::SignalItem> items_ GUARDED_BY(mu_);
};

}  // namespace internal

// A message the Owner accepted (with its Turn) or queued, as the pending-message journal
// keeps it until its Turn is in the transcript.
struct PendingMessage {
  std::string turn_id;  // empty while queued
  std::string stream;
  std::string body;
  std::string client_nonce;
  int64_t ts = 0;
  bool queued = false;
  // The Turn's transcript entries (user, answers, reply) while they could not be written.
  std::vector<memory::TranscriptTurn> entries;
};

// The journal's file in the Agent's folder: beside the transcript it guards, where Profile
// packages do not reach.
inline constexpr std::string_view kJournalFile = "memory/pending-messages.json";
// The failure kind of a Turn that the application's end cut short.
inline constexpr std::string_view kFailedClosed = "closed";
// The history's mark of a kept reply that is not in the transcript yet; never written.
inline constexpr std::string_view kFailedUnsaved = "unsaved";

struct Owner::TurnInput {
  std::string target_profile_id;
  std::string target_profile_name;
  std::string target_profile_empty_user;
  std::string agent_id;
  std::string stream;
  std::string channel;
  std::string turn_id;
  std::string user_message;
  int64_t user_ts = 0;
  std::function<void(const platform::invokers::StreamChunk&)> stream_handler;
  std::function<base::Error(const std::string&)> reset_missing_session;
  std::function<void(int64_t)> session_reset;
  std::function<void(const std::string&, const std::string&)> record_signal;
  bool skip_user_persist = false;
  // The Turn's answered questions; null for Turns that take no questions (kickoffs).
  std::shared_ptr<TurnAnswers> answers;
};

// What a provider call of one Agent's current target needs. Made by `Bundle` only when the
// Owner has a sessions file and the target has a CLI.
struct Owner::LiveDeps {
  std::shared_ptr<const agents::EffectiveConfiguration> configuration;  // may be null
  std::string provider;
  platform::invokers::Installation installation;
  sessions::Manager* sessions = nullptr;
  std::shared_ptr<const agents::Registry> registry;  // may be null
  std::shared_ptr<platform::invokers::Invoker> invoker;
  std::string model;
  // The catalog's window of the selection; 0 when the model is not listed.
  int64_t listed_context_window = 0;
  std::string effort;
  std::string service_tier;
  std::string permission_mode;
};

// One Agent's Turn setup. The Store and the entity extractor are not kept here: each Turn takes
// them from its own Components, which keep them alive across a rebuild of the runtime's Bundle.
struct Owner::Pipeline {
  std::string profile_id;
  eventlog::Log* log = nullptr;
  std::optional<LiveDeps> live;  // none: no sessions file, or a target without a CLI
};

struct PendingSession {
  std::string provider;
  std::string installation;
  std::string invoker;
  std::string session_id;
  std::string model;
  int64_t created_at = 0;
  int64_t bootstrapped_at_ms = 0;
  int64_t task_replies_seen_at_ms = 0;
};

struct Owner::TurnOutput {
  std::string turn_id;
  std::string agent_reply;
  int64_t agent_ts = 0;
  std::string session_id;
  int64_t latency_ms = 0;
  std::optional<memory::AgentTurnMeta> agent_meta;
  bool provider_received = false;
  std::vector<platform::invokers::GeneratedImage> generated_images;
  std::optional<PendingSession> bootstrap_session;
  uint64_t reset_revision = 0;
  int64_t task_replies_seen_at_ms = 0;
  // The error a failed Turn ended with, for the entity pipeline that finishes it.
  base::Error reply_error;
};

}  // namespace domain::conversation
