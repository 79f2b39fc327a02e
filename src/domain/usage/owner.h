#pragma once
// The read side of the usage ledger for one Profile (or, built for one request, for the
// assistant): chart series and period tiles in the host's local calendar, the token
// statistics of an Agent's chat, and an Agent's token total over a span.
//
// Everything is computed on demand from the day files; nothing is cached. An Owner holds only
// the fixed fields NewOwner gives it, so any number of threads may call it at once. The
// interfaces it reaches (the Agent runtime, the Agent catalog, the conversation policy) are
// borrowed and must outlive it.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/callback.h"
#include "base/clock.h"
#include "base/error.h"
#include "base/result.h"
#include "domain/usage/public/ledger.h"
#include "platform/localtime/localtime.h"

namespace domain::memory {
class Store;
}

namespace domain::usage {

inline constexpr base::Sentinel kErrRuntimeNotConfigured{"usage: runtime not configured"};
inline constexpr base::Sentinel kErrTranscriptReaderNotConfigured{"usage: transcript reader not configured"};

inline constexpr std::string_view kAssistantID = "assistant";
inline constexpr std::string_view kAssistantName = "Halvor";
inline constexpr std::string_view kAssistantColor = "#fcd34d";

// An Agent as the usage views show it.
struct Agent {
  std::string id;
  std::string name;
  std::string type;   // "assistant" for the built-in assistant
  std::string color;  // a CSS colour, or empty
};

// A Profile record as the usage views read it.
struct Profile {
  std::string id;
  std::string name;
  bool root_backed = false;  // the default Profile, rooted at the home
  bool broken = false;
};

// The Agent runtime of a Profile or of the assistant.
class AgentRuntime {
 public:
  virtual ~AgentRuntime() = default;
  // Admits the caller as Agent work with the Agent's shared lock; the registration releases
  // both. Fails with the runtime's busy error.
  virtual base::Result<base::Registration> AcquireRead(std::string_view agent_id) = 0;
  // The model's context window as the provider targets report it; 0 when unknown.
  virtual int64_t ContextWindow(std::string_view selection_key) = 0;
  // The Profile's Agents sorted by ID.
  virtual base::Result<std::vector<Agent>> ListAgents() = 0;
  // The Agent's memory Store (owned by the runtime).
  virtual base::Result<memory::Store*> MemoryStore(std::string_view agent_id) = 0;
};

// The Agents owner's directory listing, in directory order, the assistant included.
class AgentCatalog {
 public:
  virtual ~AgentCatalog() = default;
  virtual base::Result<std::vector<Agent>> ListAgents() = 0;
};

struct BootstrapEstimate {
  int64_t identity_tokens = 0;
  int64_t memory_tokens = 0;
};

// What the token statistics ask of the conversation owner.
class ConversationPolicy {
 public:
  virtual ~ConversationPolicy() = default;
  // Token counts of the system prompt and the preload preamble a fresh session would get.
  virtual base::Result<BootstrapEstimate> EstimateBootstrapTokens(memory::Store& store, std::string_view agent_id,
                                                                  std::string_view stream) = 0;
  virtual bool ShouldWarnForContextRefresh(std::string_view invoker, int64_t context_fill, int64_t context_window) = 0;
};

// (Agent ID, stream, count) -> the newest transcript day files' contents, newest first.
using TranscriptReader = std::function<base::Result<std::vector<std::string>>(std::string_view agent_id,
                                                                              std::string_view stream, int count)>;

// The transcript reader over a Profile root's memory folders.
TranscriptReader ProfileTranscriptReader(std::string profile_root);

// --- series and periods ---

struct SeriesRequest {
  std::string view;           // "week", "month" or "year"
  int64_t offset = 0;         // 0 the current period, -1 the one before, ...
  std::string group_by;       // "role", "agent", anything else "model"
  std::string agent_id;       // only this Agent's ledger when set
  bool all_profiles = false;  // read by ProfileSeries only
};

struct Segment {
  std::string key;
  std::string color;
  int64_t total = 0, in = 0, out = 0, cached = 0;
  double cost_usd = 0;
  bool cost_approx = false;
};

struct Bucket {
  std::string label;
  int64_t start_ms = 0;
  int64_t total = 0, in = 0, out = 0, cached = 0;
  double cost_usd = 0;
  bool cost_approx = false;
  std::vector<Segment> segments;  // largest first
};

struct AgentOption {
  std::string id;
  std::string label;
};

struct Series {
  std::string view;
  int64_t offset = 0;
  std::string group_by;
  std::string title;
  std::vector<AgentOption> agents;
  std::vector<Bucket> buckets;
  int64_t total = 0, in = 0, out = 0, cached = 0;
  double cost_usd = 0;
  bool cost_approx = false;
};

struct Period {
  std::string view;
  std::string label;
  int64_t total = 0;  // from the start of the period up to now
  double cost_usd = 0;
  bool cost_approx = false;
  std::string previous_label;
  int64_t previous_total = 0;  // the previous period over the same elapsed time
};

// One instant of the host's calendar.
struct LocalNow {
  base::SystemTime time;
  platform::localtime::Zone zone;
};

// --- token statistics ---

struct TokenStatsRequest {
  std::string agent_id;  // empty: the Owner's default Agent
  std::string stream;    // empty: the Owner's default stream
  bool today_only = false;
};

struct TokenWindow {
  int64_t total = 0;
  int64_t in = 0, out = 0, cache_read = 0, cache_write = 0;
  double cost_usd = 0;
  double cache_cost_usd = 0;
  bool cost_approx = false;
};

struct BootstrapDetail {
  int64_t identity_tokens = 0;
  int64_t memory_tokens = 0;
  int64_t cli_tokens = 0;  // reported bootstrap minus the estimates, never below 0
  bool cli_known = false;
};

struct TokenStats {
  int64_t bootstrap = 0;
  TokenWindow session;
  TokenWindow today;
  int64_t context_fill = 0;
  int64_t model_max = 0;
  std::string model;
  bool context_refresh_warning = false;
  std::string effort;
  bool bootstrap_approx = false;
  std::optional<BootstrapDetail> bootstrap_detail;
};

struct FullPriceTotalRequest {
  std::string agent_id;
  std::string stream;  // empty: every stream
  int64_t from_ms = 0;
  int64_t to_ms = 0;  // exclusive
};

struct OwnerOptions {
  AgentRuntime* agents = nullptr;  // required by every operation
  AgentCatalog* catalog = nullptr;
  ConversationPolicy* conversation = nullptr;
  DirFor usage_dir;
  TranscriptReader read_recent_transcripts;
  const base::Clock* clock = nullptr;  // null: the real clock
  std::string default_agent;           // empty: "main"
  std::string default_stream;          // empty: "in-app-default"
  Profile profile;                     // root-backed: the assistant's ledger counts too
};

class Owner {
 public:
  explicit Owner(OwnerOptions options);

  // The chart of one period. Errors: kErrRuntimeNotConfigured, "usage: unknown view %q", the
  // Agent listing's error.
  base::Result<Series> UsageSeries(const SeriesRequest& request) const;
  // This week, this month and this year against the same point of the previous ones.
  base::Result<std::vector<Period>> UsagePeriods() const;
  // How far the stream's provider session has grown, and the Agent's use today. Errors:
  // kErrRuntimeNotConfigured, kErrTranscriptReaderNotConfigured, the admission's and the
  // transcript reader's errors.
  base::Result<TokenStats> AgentTokenStats(const TokenStatsRequest& request) const;
  // Input plus output tokens of the Agent's rows in the span. Errors: kErrNoDirResolver, the
  // resolver's and the reader's.
  base::Result<int64_t> FullPriceTotal(const FullPriceTotalRequest& request) const;

  // For ProfileSeries, which runs every Profile at one instant.
  base::Error RequireRuntime() const;
  LocalNow Now() const;
  // `profile_label` (across Profiles) prefixes the Agent keys of the "agent" grouping.
  base::Result<Series> SeriesAt(const SeriesRequest& request, const LocalNow& now,
                                std::string_view profile_label) const;
  base::Result<std::vector<Period>> PeriodsAt(const LocalNow& now) const;

 private:
  base::Result<std::vector<std::string>> LedgerDirs() const;
  TokenWindow TodayTokens(std::string_view agent_id, const LocalNow& now) const;

  AgentRuntime* const agents_;
  AgentCatalog* const catalog_;
  ConversationPolicy* const conversation_;
  const DirFor usage_dir_;
  const TranscriptReader read_recent_transcripts_;
  const base::Clock* const clock_;
  const std::string default_agent_;
  const std::string default_stream_;
  const bool include_assistant_;
};

std::unique_ptr<Owner> NewOwner(OwnerOptions options);

}  // namespace domain::usage
