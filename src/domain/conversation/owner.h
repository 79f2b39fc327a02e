#pragma once
// The conversation Owner: the chat Turn engine of one Profile (or of the assistant). Per Agent
// and stream at most one Turn owns the stream and at most one message waits behind it; a
// Turn runs on a send worker of its own, streams its reply as chat events, is stored in the
// Agent's transcript and the provider sessions file, and ends with exactly one terminal event.
//
// Locks: `mu_` guards the live chat state; `event_mu_` the subscribers; `lifecycle_mu_` Start
// and Stop. None is held while events are published or a hook runs, so subscribers may call
// back in. Lock order of a Turn: the Agent's work admission, then the per-stream send lock
// (both the runtime's), never an Owner lock around them.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/callback.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/result.h"
#include "base/sync.h"
#include "base/thread.h"
#include "domain/agents/public/agent.h"
#include "domain/agents/public/configuration.h"
#include "domain/agents/public/interfaces.h"
#include "domain/conversation/assistant_readiness.h"
#include "domain/conversation/events.h"
#include "domain/conversation/history.h"
#include "domain/conversation/kickoff.h"
#include "domain/conversation/public/task_runs.h"
#include "domain/conversation/questions.h"
#include "domain/eventlog/public/event.h"
#include "platform/invokers/contract.h"

namespace domain::agents {
class Registry;
struct Change;
namespace preload {
class MemorySource;
}
}  // namespace domain::agents
namespace domain::memory {
class Store;
struct TranscriptTurn;
namespace entities {
class Extractor;
struct SignalItem;
}  // namespace entities
}  // namespace domain::memory
namespace domain::eventlog {
class Log;
}
namespace domain::conversation::sessions {
class Manager;
}

namespace domain::conversation {

struct PendingMessage;

inline constexpr base::Sentinel kErrQueuedMessageExists{"chat: queued message already exists"};
inline constexpr base::Sentinel kErrNoQueuedMessage{"chat: no queued message"};
inline constexpr base::Sentinel kErrQueuedMessageChanged{"chat: queued message changed"};
inline constexpr base::Sentinel kErrAgentNotReady{"chat: agent not ready"};
inline constexpr base::Sentinel kErrShuttingDown{"chat: shutting down"};
inline constexpr base::Sentinel kErrRuntimeNotConfigured{"chat: runtime not configured"};
inline constexpr base::Sentinel kErrEmptyBody{"chat: empty body"};
inline constexpr base::Sentinel kErrEmptyClientNonce{"chat: empty client nonce"};
inline constexpr base::Sentinel kErrEmptyTurnID{"chat: empty turn id"};

inline constexpr std::string_view kInternalErrorText =
    "Tarnwick could not finish this request because of an internal error. Please try again.";
inline constexpr std::string_view kEmptyResponse = "_(agent sent an empty response)_";
inline constexpr std::string_view kStoppedBeforeReply = "_(stopped before a reply)_";
inline constexpr std::string_view kFailedBeforeReply = "_(failed before a reply)_";
// What the chat shows for a reply whose transcript entries could not be written.
inline constexpr std::string_view kReplyNotSavedText =
    "This reply could not be saved yet. Tarnwick keeps it and saves it when its data folder can be written again.";
// A new message whose journal record could not be written is refused: only memory would hold it.
inline constexpr std::string_view kMessageNotKeptText =
    "Tarnwick could not keep this message because its data folder cannot be written (the disk may be full or "
    "read-only). Free some space, then send it again.";
inline constexpr std::string_view kDefaultAgent = "main";
inline constexpr std::string_view kDefaultStream = "in-app-default";

// "trn-" and 16 lowercase hexadecimal digits from the system's random source.
base::Result<std::string> NewTurnID();
// "chat-" and 16 lowercase hexadecimal digits.
base::Result<std::string> NewChatStreamInstanceID();

// --- what the Owner asks of others ---

// What one Agent's Turn needs from the Agent runtime. The store and the preload source stay
// valid while the Agent's work admission is held.
struct Components {
  memory::Store* store = nullptr;
  agents::InvocationTarget target;
  std::shared_ptr<const agents::EffectiveConfiguration> configuration;  // may be null
  agents::preload::MemorySource* preload = nullptr;                     // null: fresh sessions get no preamble
  // The Agent's entity extractor; null when its "entity" role has no runnable CLI. A Turn that
  // wrote Signals hands them to it after its terminal event.
  const memory::entities::Extractor* entities = nullptr;
  // Holds what the pointers above point into for as long as the Turn keeps these Components.
  std::shared_ptr<const void> keep_alive;
};

// Why an Agent cannot reply now.
struct NotReady {
  std::string invoker;
  std::string provider;
  std::string status;
  std::string reason;
};

class AgentRuntime {
 public:
  virtual ~AgentRuntime() = default;
  // The Agent's shared work admission; "runtime: agent busy" while it is being deleted.
  virtual base::Result<base::OnceClosure> AcquireRead(std::string_view agent_id) = 0;
  // The per-stream send lock, held for a whole Turn.
  virtual base::OnceClosure AcquireSend(std::string_view agent_id, std::string_view stream) = 0;
  // The catalog's context window of a selection key ("invoker/provider/model"); 0 unknown.
  virtual int64_t ContextWindow(std::string_view selection_key) = 0;
  virtual base::Result<Components> ConversationComponents(std::string_view agent_id) = 0;
  // nullopt: the Agent can reply. An error counts as ready (the Turn reports what fails).
  virtual base::Result<std::optional<NotReady>> Readiness(std::string_view agent_id) = 0;
  // The selection key ("invoker/provider/model") the Agent's conversation runs on now; empty
  // when unknown. The automatic reset starts a stream over when it differs from the session's.
  virtual base::Result<std::string> ConversationModel(std::string_view) { return std::string(); }
};

struct InputSource {
  std::string kind;
  std::string path;
  std::string display_path;
};

class InputSourceResolver {
 public:
  virtual ~InputSourceResolver() = default;
  virtual base::Result<std::vector<InputSource>> Resolve(const std::vector<std::string>& paths) = 0;
};

struct ToolTurnRequest {
  std::function<void(const std::string&, const std::string&)> record_signal;
  std::function<base::Error(const eventlog::ServiceActivity&)> record_service;
  std::string profile_id;
  std::string target_profile_id;
  std::string agent_id;
  std::string turn_id;
  std::string stream;
  std::string role;
};

struct ToolMCPAccess {
  std::string url;
  std::optional<platform::invokers::MCPConnection> connection;
  std::function<void()> release;  // always callable
};

class ToolMCPRegistrar {
 public:
  virtual ~ToolMCPRegistrar() = default;
  virtual base::Result<ToolMCPAccess> RegisterTurn(ToolTurnRequest request) = 0;
};

// The referenced-files projection of a message; the referenced-files component implements it.
class ReferencedFiles {
 public:
  virtual ~ReferencedFiles() = default;
  virtual Projection Project(std::string_view text, std::string_view author,
                             const std::vector<ChatInputSource>& sources) = 0;
  // The image preview item of an input file, or an empty message.
  virtual base::json::RawMessage InputSourcePreview(std::string_view path) = 0;
  // Makes every image a CLI generated a file under `output_folder` that the reply links; the
  // reply comes back with the links it could make even when some images failed.
  virtual base::Partial<std::string> CompleteGeneratedImages(
      std::string reply, const std::string& output_folder,
      const std::vector<platform::invokers::GeneratedImage>& images) {
    (void)output_folder;
    (void)images;
    return {std::move(reply), base::Error()};
  }
};

// The Agents' change notices; the Agents owner implements it. A change of an Agent's knobs (a
// new model, effort or CLI) may make a stream's saved session one to start over from.
class AgentChanges {
 public:
  virtual ~AgentChanges() = default;
  // Calls `callback` with every change until the registration ends; a callback already
  // under way may still finish after that.
  virtual base::Registration Subscribe(std::function<void(const agents::Change&)> callback) = 0;
};

// The Profile a message to the assistant is about: its name and root folder.
struct TurnProfile {
  std::string name;
  std::string root;
};

// Resolves the assistant's Turn Profile; the Profiles owner implements it.
class ProfileContextReader {
 public:
  virtual ~ProfileContextReader() = default;
  virtual base::Result<TurnProfile> Resolve(std::string_view profile_id) = 0;
};

struct OwnerOptions {
  std::string profile_id;  // empty for the assistant's Owner
  AgentRuntime* runtime = nullptr;
  sessions::Manager* sessions = nullptr;
  std::shared_ptr<const agents::Registry> registry;
  eventlog::Log* log = nullptr;
  ToolMCPRegistrar* tool_mcp = nullptr;
  InputSourceResolver* input_sources = nullptr;
  ReferencedFiles* referenced_files = nullptr;
  ProviderReadiness* provider_readiness = nullptr;  // the assistant's Owner only; absent: always ready
  ProfileContextReader* profile_context = nullptr;  // the assistant's Owner only
  // Kickoff Turns: each absent one counts as nothing pending (and not fresh).
  ProfileOnboarding* profile_onboarding = nullptr;
  AgentOnboarding* agent_onboarding = nullptr;
  // Absent: only sends, openings and the sweep's timer check a stream for a reset.
  AgentChanges* agent_changes = nullptr;
  std::function<base::Result<bool>()> fresh_installation;
  // The Profile's Task runs, read back for the task-run entries of a transcript (per-Profile
  // Owners only); absent: those entries show as they were written.
  TaskRunReader* task_runs = nullptr;
  // Called with (Agent id, stream) whenever a stream becomes idle, after `mu_` is released.
  std::function<void(const std::string&, const std::string&)> on_stream_idle;
  base::Clock* clock = nullptr;  // the real clock when null
  // The Profile root whose Agent folders hold the usage ledgers; empty: the home.
  std::string profile_root;
  // How long Stop waits for each of its drains.
  base::Duration drain_timeout = std::chrono::seconds(10);
};

// --- UI records ---

struct SendMessageResult {
  std::string profile_id;
  std::string client_nonce;
  std::string state;  // "accepted", "queued", "failed" or empty
  std::string turn_id;
  std::optional<TurnStartedEvent> started;
  std::optional<ChatStreamState> stream_state;
};
TW_JSON_FIELDS(SendMessageResult, OmitEmpty("profileId", &SendMessageResult::profile_id),
               Field("clientNonce", &SendMessageResult::client_nonce), Field("state", &SendMessageResult::state),
               OmitEmpty("turnId", &SendMessageResult::turn_id), OmitEmpty("started", &SendMessageResult::started),
               OmitEmpty("streamState", &SendMessageResult::stream_state))

struct TurnResult {
  std::string profile_id;
  std::string turn_id;
  std::string agent_id;
  std::string state;
  std::string agent_reply;
  int64_t agent_ts = 0;
  std::string session_id;
  int64_t latency_ms = 0;
};

struct InputSourceValue {
  std::string kind;
  std::string path;
  std::string display_path;
  base::json::RawMessage image_preview;  // empty writes null
};
TW_JSON_FIELDS(InputSourceValue, Field("kind", &InputSourceValue::kind), Field("path", &InputSourceValue::path),
               Field("displayPath", &InputSourceValue::display_path),
               Field("imagePreview", &InputSourceValue::image_preview))

struct DequeuedQueuedMessage {
  std::string profile_id;
  std::string agent_id;
  std::string stream;
  std::string body;
  std::string client_nonce;
  std::vector<InputSourceValue> input_sources;
};
TW_JSON_FIELDS(DequeuedQueuedMessage, OmitEmpty("profileId", &DequeuedQueuedMessage::profile_id),
               Field("agentId", &DequeuedQueuedMessage::agent_id), Field("stream", &DequeuedQueuedMessage::stream),
               Field("body", &DequeuedQueuedMessage::body), Field("clientNonce", &DequeuedQueuedMessage::client_nonce),
               Field("inputSources", &DequeuedQueuedMessage::input_sources))

// The block the Agent sees for attached sources: the body, an empty line, "Input sources:"
// and one "- @PATH" line per display path.
std::string RenderChatInputSources(std::string_view body, const std::vector<ChatInputSource>& sources);

class Owner {
 public:
  // Errors: the random source's.
  static base::Result<std::unique_ptr<Owner>> New(OwnerOptions options);
  ~Owner();
  Owner(const Owner&) = delete;
  Owner& operator=(const Owner&) = delete;

  void Start();
  // Cancels streaming Turns and waits up to the drain time-out for the sends.
  void Stop();

  using Subscriber = std::function<void(const Event&)>;
  [[nodiscard]] base::Registration Subscribe(Subscriber fn);

  const std::string& ProfileID() const { return options_.profile_id; }
  const std::string& InstanceID() const { return instance_id_; }

  base::Result<SendMessageResult> SendMessage(std::string_view profile_id, std::string_view agent_id,
                                              std::string_view stream, std::string body, std::string client_nonce);
  base::Result<SendMessageResult> SendMessageWithInputSources(std::string_view profile_id, std::string_view agent_id,
                                                              std::string_view stream, std::string body,
                                                              std::string client_nonce,
                                                              const std::vector<ChatInputSource>& sources);
  base::Result<DequeuedQueuedMessage> DequeueQueuedMessage(std::string_view agent_id, std::string_view stream,
                                                           std::string_view client_nonce);
  ChatStreamState GetChatStreamState(std::string_view agent_id, std::string_view stream);
  base::Error CancelTurn(std::string_view turn_id);
  bool StreamIdle(std::string_view agent_id, std::string_view stream);

  // Decides and, when due, starts one kickoff Turn (kickoff.cc); called when a chat is opened
  // and its first page was read. Never fails toward its caller.
  void MaybeStartKickoff(std::string_view profile_id, std::string_view agent_id, std::string_view stream);

  // Whether the assistant can reply now (assistant_readiness.cc); the error is the Agent
  // runtime's.
  base::Result<conversation::AssistantReadiness> AssistantReadiness();

  // The brokers of a running Turn's permission requests and questions (questions.cc): each
  // request waits in the stream's state until the user answers or the context ends.
  base::Result<platform::invokers::PermissionDecision> AwaitPermission(
      const base::Context& ctx, const WaitingTurn& turn, const platform::invokers::PermissionRequest& request);
  base::Result<AnsweredQuestions> AwaitQuestions(const base::Context& ctx, const WaitingTurn& turn,
                                                 const platform::invokers::QuestionRequest& request);
  base::Error RespondToPermissionRequest(std::string_view profile_id, std::string_view agent_id,
                                         std::string_view stream, std::string_view id, std::string_view behavior,
                                         std::string_view message);
  base::Error RespondToAgentQuestion(std::string_view profile_id, std::string_view agent_id, std::string_view stream,
                                     std::string_view id, const std::vector<QuestionAnswerView>& answers,
                                     bool dismissed);
  // --- Session policy (policy.cc) ---
  // The user's "start fresh": removes the stream's saved sessions and writes a reset divider
  // when there was anything to start over from. Empty ids mean "main" / "in-app-default".
  base::Error ResetSession(std::string_view agent_id, std::string_view stream);
  // Token counts of the system prompt and preload preamble a fresh session of the stream
  // would get, at the Agent's effective preload level.
  base::Result<BootstrapTokens> EstimateBootstrapTokens(std::string_view agent_id, std::string_view stream);

  // --- History read-back (history.cc) ---
  base::Result<RecentTranscript> OpenChat(const OpenChatRequest& request);
  base::Result<RecentTranscript> GetRecentTranscript(const GetRecentTranscriptRequest& request);
  base::Result<RecentTranscript> GetTranscriptPage(const GetTranscriptPageRequest& request);
  base::Result<TranscriptTurnResult> GetTranscriptTurn(const GetTranscriptTurnRequest& request);
  base::Result<SessionBootstrap> GetSessionBootstrap(const GetSessionBootstrapRequest& request);

  // --- Turn activity and Service cards (activity.cc) ---
  // A Service tool's action on a Turn, kept as that Turn's Service card, saved to the Agent's
  // activity day file of `turn_ts` and published as "chat:service-activity". The same action
  // again changes nothing. Errors: the activity folder's, "save Service card: ...".
  base::Error RecordServiceActivity(const std::string& agent, const std::string& stream, const std::string& turn_id,
                                    int64_t turn_ts, const eventlog::ServiceActivity& activity);

 private:
  friend struct ActivityTestPeer;
  struct Key {
    std::string agent_id;
    std::string stream;
    friend bool operator<(const Key& a, const Key& b) {
      return a.agent_id != b.agent_id ? a.agent_id < b.agent_id : a.stream < b.stream;
    }
  };
  struct QueuedState {
    QueuedMessage view;
    std::string target_profile_id;
    std::vector<ChatInputSource> input_sources;
  };
  struct PendingPermission;
  struct PendingQuestion;
  struct StreamRecord {
    std::vector<std::shared_ptr<PendingPermission>> permissions;  // arrival order
    std::vector<std::shared_ptr<PendingQuestion>> questions;      // arrival order
    std::string owner_turn_id;
    std::string active_turn_id;
    std::optional<QueuedState> queued;
    uint64_t revision = 0;
    std::map<std::string, int64_t> running_turns;
    // What the CLI last said of its retries in the Turn in flight, until text came after it: a
    // page opened during the retries shows it too, not an empty reply.
    std::string retry;
  };
  struct TurnState {
    std::string agent_id;
    std::string stream;
    base::CancelFunc cancel;
    std::atomic<int> state{0};
  };
  struct Submission {
    std::string target_profile_id;
    std::string agent_id;
    std::string stream;
    std::string body;
    std::string client_nonce;
    std::vector<ChatInputSource> input_sources;
    std::function<void(const TurnStartedEvent&)> on_started;
  };
  enum class Mode { kNewMessage, kClaimQueued, kKickoffIfIdle };
  struct Admission {
    std::string turn_id;
    bool queued = false;
    bool claimed = false;
  };
  struct TurnInput;
  struct TurnOutput;
  // One Agent's provider-call setup for its current target (internal.h); shared by the
  // Agent's Turns until the target or the configuration changes.
  struct LiveDeps;
  struct Pipeline;
  // What a Turn of one Agent runs on: the runtime's Components (the Store and the extractor,
  // held alive by them) and the Agent's cached pipeline.
  struct RuntimeBundle {
    Components components;
    std::shared_ptr<const Pipeline> pipeline;
  };
  // A cached pipeline with the values it was made from; reused only while they all hold.
  struct PipelineCacheEntry {
    std::shared_ptr<const agents::EffectiveConfiguration> configuration;
    const memory::Store* store = nullptr;  // compared, never used
    std::string invoker;
    std::string provider;
    platform::invokers::Installation installation;
    std::string model;
    std::string effort;
    std::string service_tier;
    std::string permission_mode;
    std::shared_ptr<const Pipeline> pipeline;
  };
  // Wakes the automatic-reset loop. Shared with the Agent-change callback, which may still run
  // once after Stop unsubscribed it.
  struct ResetWake {
    base::Mutex mu;
    base::CondVar cv;
    bool poked GUARDED_BY(mu) = false;
    bool quit GUARDED_BY(mu) = false;
    // Never blocks; a poke while one is pending is dropped.
    void Poke() EXCLUDES(mu);
  };

  explicit Owner(OwnerOptions options, std::string instance_id);

  int64_t NowMS() const;
  void Emit(Event ev) EXCLUDES(mu_, event_mu_);
  StreamRecord& RecordLocked(const std::string& agent, const std::string& stream) REQUIRES(mu_);
  ChatStreamState SnapshotLocked(const std::string& agent, const std::string& stream) REQUIRES(mu_);
  ChatStreamState ChangedLocked(const std::string& agent, const std::string& stream) REQUIRES(mu_);
  ChatStreamState Snapshot(const std::string& agent, const std::string& stream) EXCLUDES(mu_);
  void ClearActiveTurn(const std::string& agent, const std::string& stream, const std::string& turn_id) EXCLUDES(mu_);
  // The Agent's Components with its pipeline, from the cache while nothing it was made from
  // changed. Errors: ConversationComponents', unchanged.
  base::Result<RuntimeBundle> Bundle(const std::string& agent) EXCLUDES(pipeline_mu_);
  // Waits up to the drain time-out for `wg`; a time-out logs "chat: ServiceShutdown NAME drain
  // timed out" and leaves a waiter that the destructor joins.
  void WaitDrain(const std::shared_ptr<base::WaitGroup>& wg, std::string_view name);
  void FinishTurnTiming(const std::string& agent, const std::string& stream, const std::string& turn_id) EXCLUDES(mu_);

  base::Result<SendMessageResult> SubmitMessage(Submission sub);
  base::Partial<TurnResult> SendOne(Submission sub);
  base::Partial<Admission> AdmitTurn(Mode mode, const std::string& agent, const std::string& stream,
                                     const QueuedState& queued);
  base::Partial<TurnResult> RunMessage(const std::string& agent, const std::string& stream,
                                       const std::string& claim_nonce, Submission sub, const Admission& admission);
  void FinishInFlight(const std::string& agent, const std::string& stream, const std::string& turn_id, bool run_queued)
      EXCLUDES(mu_);
  base::Error ClaimQueuedMessage(const std::string& agent, const std::string& stream, const std::string& nonce)
      EXCLUDES(mu_);
  void RunContinuation(std::string agent, std::string stream, QueuedState copy);
  base::Result<std::vector<ChatInputSource>> ResolveInputSources(const std::vector<ChatInputSource>& sources);
  // The reply with the Turn's generated images saved and linked (generated_images.cc); never
  // fails: what could not be attached adds a note to the reply.
  std::string CompleteGeneratedImages(const std::string& agent, std::string text,
                                      const std::vector<platform::invokers::GeneratedImage>& images);

  base::Partial<TurnResult> RunAdmittedTurn(std::function<void(const TurnStartedEvent&)> on_started,
                                            const std::string& agent, const std::string& stream,
                                            const std::string& turn_id, const RuntimeBundle& bundle, TurnInput& input,
                                            std::optional<CommittedUserMessage> user, base::OnceClosure release);
  // The provider call with its prompt; fills `out`.
  base::Error RunReply(const base::Context& ctx, const RuntimeBundle& b, TurnInput& input, TurnOutput& out);
  base::Error RunLive(const base::Context& ctx, const RuntimeBundle& b, TurnInput& input, TurnOutput& out);
  // The error of a Turn whose Agent has no CLI to run on: a sentence naming the CLI.
  base::Error NotSetUp(const std::string& agent);
  base::Error PersistTurn(const Components& c, const TurnInput& input, const TurnOutput& out);
  base::Error AppendTranscriptTurns(const Components& c, const TurnInput& input, const TurnOutput& out);
  // `partial`: the part of the reply that came before the failure, kept when not blank.
  void PersistFailedTurn(const Components& c, const std::string& kind, bool received, int64_t ts,
                         const TurnInput& input, const std::string& partial = "");
  base::Error ResetMissingSession(const Components& c, const std::string& agent, const std::string& stream,
                                  const std::string& session_id);
  template <class T>
  void LogEvent(std::string_view kind, T data, const TurnInput& input, const std::string& turn_id);
  void LogTurnCompleted(const TurnInput& input, const TurnOutput& out, const base::Error& err);

  base::Error ReportPanic(std::string_view turn_id, std::string_view what);

  // The pending-message journal (journal.cc). Its failures are logged and returned; only a new
  // message refuses to go on without its record.
  // The journal's path: next to the Agent's memory when `store` is given, else as found before.
  base::Result<std::string> JournalPath(const std::string& agent, const memory::Store* store) EXCLUDES(journal_mu_);
  base::Error JournalUpdate(const std::string& agent, const memory::Store* store,
                            const std::function<void(std::vector<PendingMessage>&)>& change) EXCLUDES(journal_mu_);
  base::Error JournalPut(const std::string& agent, const memory::Store* store, PendingMessage entry)
      EXCLUDES(journal_mu_);
  void JournalDropTurn(const std::string& agent, const memory::Store* store, const std::string& turn_id)
      EXCLUDES(journal_mu_);
  void JournalDropQueued(const std::string& agent, const std::string& stream, const std::string& nonce)
      EXCLUDES(journal_mu_);
  // Stores every message a crash left in a journal: with the entries it kept when they could
  // not be written, else as a Turn not answered.
  void RecoverJournals() EXCLUDES(journal_mu_, unsaved_mu_);
  // Turns whose transcript entries could not be written stay in memory and in the journal, in
  // time order, and are written before anything newer of their Agent: at the next write, at
  // start and at stop. The Turn's own entries follow them only when they all went in.
  base::Error StoreTurnEntries(memory::Store* store, const TurnInput& input, const std::string& turn_id,
                               std::vector<memory::TranscriptTurn> entries) EXCLUDES(unsaved_mu_, journal_mu_);
  // Writes the Agent's kept Turns, oldest first; each one written is added to `saved`.
  base::Error WriteUnsavedTurnsLocked(const std::string& agent, memory::Store* store,
                                      std::vector<PendingMessage>* saved = nullptr) REQUIRES(unsaved_mu_)
      EXCLUDES(journal_mu_);
  // Puts every kept Turn of the Agent into its journal (its earlier write may have failed).
  base::Error JournalKeepLocked(const std::string& agent, const memory::Store* store) REQUIRES(unsaved_mu_)
      EXCLUDES(journal_mu_);
  void PokeKeptTurns();
  // Tells the chat that kept Turns are saved now: their reply ends as completed.
  void AnnounceSavedTurns(const std::string& agent, const std::vector<PendingMessage>& saved) EXCLUDES(mu_);
  // Tries every Agent's kept Turns once; true when none is left.
  bool RetryKeptTurns() EXCLUDES(unsaved_mu_, journal_mu_);
  // Retries kept Turns after 1 s, doubling to 60 s, and at once when a write to the home
  // succeeded; started by Start, joined by Stop.
  void KeptTurnsLoop();
  // The kept Turns of one stream as history bubbles, for a page read before they are saved.
  std::vector<TranscriptBubble> KeptBubbles(const std::string& agent, const std::string& stream,
                                            const std::string& turn_id) EXCLUDES(unsaved_mu_);
  base::Error AppendTurnEntries(memory::Store* store, const TurnInput& input, const std::string& turn_id,
                                const std::vector<memory::TranscriptTurn>& entries);
  void WriteUnsavedTurnsAtStop() EXCLUDES(unsaved_mu_, journal_mu_);

  // The entity pipeline (entities.cc): after the terminal event of a Turn that wrote Signals,
  // a worker of its own extracts their entity names and then finishes the Turn ("turn.completed",
  // final activity, running time, the release of its admission).
  struct EntityRun;
  void StartEntityPipeline(base::OnceClosure release, const Components& c,
                           std::vector<memory::entities::SignalItem> items, const TurnInput& input,
                           const TurnOutput& out) EXCLUDES(mu_);
  void CompleteEntities(const std::shared_ptr<EntityRun>& run) EXCLUDES(mu_);
  base::Error RunEntities(const EntityRun& run);
  // Stop's part: waits up to the drain time-out for the running pipelines.
  void WaitEntityPipelines();

  // kickoff.cc
  void RunKickoff(const std::string& profile, const std::string& agent, const std::string& stream, KickoffKind kind,
                  PendingProfileOnboarding pending);

  // questions.cc
  static const PermissionRequestView& PendingView(const PendingPermission& p);
  static const QuestionRequestView& PendingView(const PendingQuestion& q);
  void WithdrawPermission(const std::string& agent, const std::string& stream, const std::string& id) EXCLUDES(mu_);
  void WithdrawQuestion(const std::string& agent, const std::string& stream, const std::string& id) EXCLUDES(mu_);
  // The Turn's permission and question handlers for its provider request.
  void InstallAnswerHandlers(platform::invokers::Request& req, const TurnInput& input, const std::string& invoker);

  // Session policy (policy.cc).
  void MaybeAutoReset(const std::string& agent, const std::string& stream) EXCLUDES(mu_);
  void AutoResetLoop();
  void SweepAutoReset();
  int64_t NextAutoResetDeadline();
  // Never blocks; a poke while one is pending is dropped.
  void PokeAutoReset() { reset_wake_->Poke(); }
  bool ShuttingDown() EXCLUDES(mu_);

  // History (history.cc).
  base::Result<RecentTranscript> ReadPage(const std::string& anchor, const std::string& agent,
                                          const std::string& stream, int64_t limit, int64_t before_ts);
  void AttachReferencedFiles(std::vector<TranscriptBubble>& bubbles);
  // Task-run and task-reply bubbles whose run record still exists get "taskRunActive" and the
  // record's Task name and status where they have none; never fails.
  void AttachTaskRunMarkerState(std::vector<TranscriptBubble>& bubbles);
  void AttachLedgerMeta(const std::string& agent, std::vector<TranscriptBubble>& bubbles);
  base::Result<std::string> UsageDir(const std::string& agent);
  // The saved activity and Service cards (activity.cc): the card-only bubbles
  // of Turns that saved cards but no reply, and each reply's saved activity.
  base::Error AttachServiceActivityWithoutReply(const std::string& agent, const std::string& stream,
                                                std::vector<TranscriptBubble>& bubbles, bool older_bound,
                                                int64_t max_cards, int64_t before_ts, const std::string& turn_filter);
  void AttachActivityProjections(const std::string& agent, const std::string& stream,
                                 std::vector<TranscriptBubble>& bubbles);

  // Turn activity (activity.cc). The snapshot of a Turn's live activity merged with its
  // Service cards, saved to the day file; a non-running one releases the live activity and
  // the cards. Nothing when there is nothing to show.
  struct ActivityState;
  struct ActivitySnapshot {
    eventlog::TurnTree tree;
    std::vector<eventlog::FlowStep> flow;
  };
  static std::shared_ptr<ActivityState> NewActivityState();
  // A failed Turn's sentence and error (both empty otherwise) are saved with its activity.
  struct TurnFailure {
    std::string sentence;
    std::string detail;
  };
  std::optional<ActivitySnapshot> SnapshotTurnActivity(const std::string& agent, const std::string& stream,
                                                       const std::string& turn_id, bool running,
                                                       const TurnFailure& failure = {});
  // Snapshot plus "chat:turn-activity" with the Turn's ledger figures, also when the snapshot
  // gave nothing. Called when a Turn ends without entity work and by the entity pipeline.
  void EmitPipelineActivity(const std::string& agent, const std::string& stream, bool running,
                            const TurnOutput& output);
  std::optional<TranscriptMeta> TurnLedgerMeta(const std::string& agent, const std::string& turn_id);
  std::optional<int64_t> TurnPipelineTotal(const std::string& agent, const std::string& turn_id);
  base::Result<std::string> ActivityFolder(const std::string& agent);
  // The Turn's Service-action callback for its tools.
  std::function<base::Error(const eventlog::ServiceActivity&)> ServiceRecorder(const TurnInput& input);

  const OwnerOptions options_;
  const std::string instance_id_;
  base::Clock& clock_;

  base::Mutex lifecycle_mu_;
  bool started_ GUARDED_BY(lifecycle_mu_) = false;
  bool stopped_ GUARDED_BY(lifecycle_mu_) = false;
  // The Agent-change subscription made by Start, ended by Stop.
  base::Registration stop_agent_changes_ GUARDED_BY(lifecycle_mu_);

  // Agent ID -> its cached pipeline.
  base::Mutex pipeline_mu_;
  std::map<std::string, PipelineCacheEntry> pipelines_ GUARDED_BY(pipeline_mu_);

  // Serialises the read-change-write of the journal files; the journal paths by Agent ID.
  base::Mutex unsaved_mu_ ACQUIRED_BEFORE(journal_mu_);
  std::map<std::string, std::vector<PendingMessage>> unsaved_ GUARDED_BY(unsaved_mu_);
  base::Mutex journal_mu_;
  std::map<std::string, std::string> journal_paths_ GUARDED_BY(journal_mu_);

  base::Mutex mu_;
  bool shutting_down_ GUARDED_BY(mu_) = false;
  std::unordered_map<std::string, std::shared_ptr<TurnState>> turns_ GUARDED_BY(mu_);
  std::map<Key, StreamRecord> streams_ GUARDED_BY(mu_);
  // Streams whose automatic-reset check runs now.
  std::set<Key> resetting_ GUARDED_BY(mu_);

  // The automatic-reset loop: started by Start, told to quit and joined by Stop.
  const std::shared_ptr<ResetWake> reset_wake_ = std::make_shared<ResetWake>();
  base::Thread reset_loop_ GUARDED_BY(lifecycle_mu_);
  // The kept-Turns retry loop, poked by every journal or transcript write of this Owner that
  // succeeds. `kept_pending_` spares the poke's lock while nothing is kept.
  const std::shared_ptr<ResetWake> kept_wake_ = std::make_shared<ResetWake>();
  const std::shared_ptr<std::atomic<bool>> kept_pending_ = std::make_shared<std::atomic<bool>>(false);
  base::Thread kept_loop_ GUARDED_BY(lifecycle_mu_);

  base::Mutex event_mu_;
  std::map<uint64_t, std::shared_ptr<const Subscriber>> subscribers_ GUARDED_BY(event_mu_);
  uint64_t next_subscriber_ GUARDED_BY(event_mu_) = 0;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);

  // Admitted Turns from admission until their run has ended; Stop waits for it.
  std::shared_ptr<base::WaitGroup> send_wg_ = std::make_shared<base::WaitGroup>();
  // Kickoff tasks from just before they start until they end; Stop waits for it.
  std::shared_ptr<base::WaitGroup> kickoff_wg_ = std::make_shared<base::WaitGroup>();
  // The activity lock, the Service-card map and the day-index cache (activity.cc).
  const std::shared_ptr<ActivityState> activity_ = NewActivityState();

  // Running entity pipelines: their cancel functions by Turn ID, and their count.
  std::map<std::string, base::CancelFunc> pipeline_cancels_ GUARDED_BY(mu_);
  std::shared_ptr<base::WaitGroup> pipeline_wg_ = std::make_shared<base::WaitGroup>();
  // Send workers, continuations and the drain waiters; joined by the destructor.
  base::ThreadGroup workers_;
};

}  // namespace domain::conversation
