/*
 * Runs chat messages as Turns, with at most one owning Turn and one queued message per agent and
 * stream. A send goes to a worker, is admitted under mu_, and then either claims the stream or
 * waits in its queue; the caller is answered as soon as the Turn starts or the send ends. When a
 * Turn lets go of the stream, the queued message is admitted and claimed by its nonce. Stream
 * changes are published as snapshots with a rising revision, sent after the lock is dropped. Stop
 * ends the loops first, then cancels Turns and drains them.
 */
#include "domain/conversation/owner.h"

#include <execinfo.h>

#include <algorithm>
#include <cerrno>
#include <exception>

#include "base/format.h"
#include "base/log.h"
#include "base/random.h"
#include "base/strings.h"
#include "domain/agents/public/change.h"
#include "domain/conversation/internal.h"
#include "domain/conversation/preamble.h"
#include "domain/providers/public/catalog/catalog.h"

namespace domain::conversation {

namespace {

// Eight random bytes become sixteen hex digits after the prefix, high half first: byte 0x3f adds 3
// and then f. A failed random source is returned as an error, so no id is made from unfilled
// bytes.
base::Result<std::string> RandomHex(std::string_view prefix) {
  unsigned char bytes[8];
  TRY_WRAP(base::RandomBytes(bytes), "chat: random source");
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(prefix);
  for (unsigned char b : bytes) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

std::string StackTrace() {
  void* frames[48];
  int n = ::backtrace(frames, 48);
  // backtrace_symbols returns one allocated block, so a single free releases the array and its
  // strings. It can return null when memory is short; each frame then prints as a question mark.
  char** names = ::backtrace_symbols(frames, n);
  std::string out;
  for (int i = 0; i < n; ++i) {
    out += names ? names[i] : "?";
    out += "\n";
  }
  ::free(names);
  return out;
}

std::string Or(std::string_view v, std::string_view fallback) { return std::string(v.empty() ? fallback : v); }

}  // namespace

base::Result<std::string> NewTurnID() { return RandomHex("trn-"); }
base::Result<std::string> NewChatStreamInstanceID() { return RandomHex("chat-"); }

Projection EmptyProjection() { return {R"({"items":null,"links":null,"omittedCount":0,"referenceLimit":0})"}; }

// The table is indexed by the variant's position, so its order must match the order of the
// alternatives in Event. The assertion checks only the number of names; two swapped names would
// still compile.
std::string_view EventName(const Event& ev) {
  static constexpr std::string_view kNames[] = {
      kEventStreamStateChanged, kEventTurnStarted,  kEventReplyChunk,       kEventTurnCompleted,
      kEventTurnCanceled,       kEventTurnFailed,   kEventTurnActivity,     kEventServiceActivity,
      kEventAuthError,          kEventSessionReset, kEventQuestionAnswered,
  };
  static_assert(std::size(kNames) == std::variant_size_v<Event>);
  return kNames[ev.index()];
}

Event WithProfileID(Event ev, const std::string& profile_id) {
  std::visit([&](auto& rec) { rec.profile_id = profile_id; }, ev);
  // A stream state embedded in an event speaks for the same Owner.
  if (auto* started = std::get_if<TurnStartedEvent>(&ev)) {
    if (started->stream_state) started->stream_state->profile_id = profile_id;
  }
  return ev;
}

// Decides whether a received state replaces the kept one. Revisions are compared only within one
// instance, so a state from another instance wins at once. With the same instance, kept revision 7
// beats received revision 6 even if 6 was observed later; at equal revisions the later time wins,
// and a full tie keeps what is there.
bool FresherStreamState(const ChatStreamState& kept, const ChatStreamState& received) {
  if (received.instance_id != kept.instance_id) return true;
  if (received.revision != kept.revision) return received.revision > kept.revision;
  return received.observed_at > kept.observed_at;
}

// Body hello with one source shown as a.txt gives hello, an empty line, the heading and then a
// line with - @a.txt. With an empty body the text starts at the heading.
std::string RenderChatInputSources(std::string_view body, const std::vector<ChatInputSource>& sources) {
  std::string out;
  if (!body.empty()) {
    out.append(body);
    out += "\n\n";
  }
  out += "Input sources:";
  for (const ChatInputSource& s : sources) {
    out += "\n- @";
    out += s.display_path;
  }
  return out;
}

// --- construction and lifecycle ---

base::Result<std::unique_ptr<Owner>> Owner::New(OwnerOptions options) {
  std::string instance = TRY(NewChatStreamInstanceID());
  return std::unique_ptr<Owner>(new Owner(std::move(options), std::move(instance)));
}

Owner::Owner(OwnerOptions options, std::string instance_id)
    : options_(std::move(options)),
      instance_id_(std::move(instance_id)),
      clock_(options_.clock ? *options_.clock : base::RealClock()) {}

// The drains in Stop are bounded, so workers may still be running with a pointer to this object;
// joining them here keeps the members alive until the last one has ended.
Owner::~Owner() {
  Stop();
  workers_.JoinAll();
}

int64_t Owner::NowMS() const { return clock_.NowUnixMilli(); }

// A second call, or a call after Stop, returns at one of the two checks. Journal recovery runs
// between them without lifecycle_mu_, so Stop may have come in meanwhile and the state has to be
// read again before any thread is started.
void Owner::Start() {
  {
    base::MutexLock lock(lifecycle_mu_);
    if (started_ || stopped_) return;
  }
  // What a crash left unanswered is in the chats before any new message is taken.
  RecoverJournals();
  base::MutexLock lock(lifecycle_mu_);
  if (started_ || stopped_) return;
  started_ = true;
  // A new model, effort or CLI for an Agent may end a saved session: the loop checks at once
  // instead of at the next send, opening or deadline. The callback holds only the wake-up.
  if (options_.agent_changes) {
    stop_agent_changes_ = options_.agent_changes->Subscribe([wake = reset_wake_](const agents::Change& change) {
      if (change.kind == agents::kChangeKnobs) wake->Poke();
    });
  }
  reset_loop_ = base::Thread("chat-reset", [this] { AutoResetLoop(); });
  kept_loop_ = base::Thread("chat-kept", [this] { KeptTurnsLoop(); });
}

// The order matters. The loops are joined before the Turns are canceled, admissions are closed
// under mu_ before the drains begin, and unsaved Turns are written last, when the drained Turns
// have had their chance to finish. A second call returns at once and does not wait for the first.
void Owner::Stop() {
  base::Thread reset_loop, kept_loop;
  base::Registration agent_changes;
  {
    base::MutexLock lock(lifecycle_mu_);
    if (stopped_) return;
    stopped_ = true;
    reset_loop = std::move(reset_loop_);
    kept_loop = std::move(kept_loop_);
    agent_changes = std::move(stop_agent_changes_);
  }
  agent_changes.Reset();
  {
    base::MutexLock lock(reset_wake_->mu);
    reset_wake_->quit = true;
    reset_wake_->cv.SignalAll();
  }
  reset_loop.Join();
  {
    base::MutexLock lock(kept_wake_->mu);
    kept_wake_->quit = true;
    kept_wake_->cv.SignalAll();
  }
  kept_loop.Join();
  std::vector<std::shared_ptr<TurnState>> running;
  {
    base::MutexLock lock(mu_);
    // Set under mu_, the lock AdmitTurn holds when it checks the flag and counts a Turn in, so
    // after this block no admission can add to send_wg_ while the drain waits on it.
    shutting_down_ = true;
    for (auto& [id, cancel] : pipeline_cancels_) cancel();
    for (auto& [id, t] : turns_) running.push_back(t);
  }
  for (auto& t : running) {
    // Only the side that moves the state out of streaming may cancel. A Turn that has already left
    // that state fails the exchange and is left alone.
    int expected = internal::kStreaming;
    if (t->state.compare_exchange_strong(expected, internal::kCanceled)) t->cancel();
  }
  WaitDrain(send_wg_, "sendWG");
  WaitDrain(kickoff_wg_, "kickoffWG");
  WaitEntityPipelines();
  WriteUnsavedTurnsAtStop();
}

// Each call has its own time-out, so the two drains in Stop together can take up to twice
// drain_timeout.
void Owner::WaitDrain(const std::shared_ptr<base::WaitGroup>& wg, std::string_view name) {
  // A bounded wait: after a time-out the waiter stays blocked until the counter reaches zero;
  // the destructor joins it then.
  auto done = std::make_shared<base::Notification>();
  workers_.Start("chat-drain", [wg, done] {
    wg->Wait();
    done->Notify();
  });
  if (!done->WaitFor(options_.drain_timeout)) base::log::Printf("chat: ServiceShutdown {} drain timed out", name);
}

// The registration holds only a weak reference to alive_, so one that outlives the Owner does
// nothing instead of locking a destroyed mutex. An empty function gets an empty registration and
// no id.
base::Registration Owner::Subscribe(Subscriber fn) {
  if (!fn) return base::Registration();
  uint64_t id;
  {
    base::MutexLock lock(event_mu_);
    id = ++next_subscriber_;
    subscribers_[id] = std::make_shared<const Subscriber>(std::move(fn));
  }
  std::weak_ptr<bool> alive = alive_;
  return base::Registration([this, id, alive] {
    if (alive.expired()) return;
    base::MutexLock lock(event_mu_);
    subscribers_.erase(id);
  });
}

// Subscribers are copied under event_mu_ and called after it is released, so a callback may
// subscribe or end a registration without deadlock. The shared pointers keep a function alive
// through the call, which means one removed meanwhile can still receive this event.
void Owner::Emit(Event ev) {
  ev = WithProfileID(std::move(ev), options_.profile_id);
  std::vector<std::shared_ptr<const Subscriber>> subs;
  {
    base::MutexLock lock(event_mu_);
    for (auto& [id, fn] : subscribers_) subs.push_back(fn);
  }
  for (auto& fn : subs) (*fn)(ev);
}

base::Error Owner::ReportPanic(std::string_view turn_id, std::string_view what) {
  base::log::Printf("chat: panic in turn {}: {}\n{}", base::Quote(turn_id), what, StackTrace());
  return base::Errorf("{}", kInternalErrorText);
}

// --- the per-Agent pipeline cache ---

base::Result<Owner::RuntimeBundle> Owner::Bundle(const std::string& agent) {
  // The components are fetched on each call and compared with the cached entry, so a change of
  // model, effort or another listed field makes a new Pipeline, while holders of the old one keep
  // it through their shared pointer.
  Components c = TRY(options_.runtime->ConversationComponents(agent));
  const agents::InvocationTarget& t = c.target;
  PipelineCacheEntry fresh{.configuration = c.configuration,
                           .store = c.store,
                           .invoker = t.invoker ? t.invoker->Name() : "",
                           .provider = t.selection.provider,
                           .installation = t.installation,
                           .model = t.selection.model,
                           .effort = t.effort,
                           .service_tier = t.service_tier,
                           .permission_mode = t.permission_mode};
  auto same = [&](const PipelineCacheEntry& e) {
    return e.configuration == fresh.configuration && e.store == fresh.store && e.invoker == fresh.invoker &&
           e.provider == fresh.provider && e.installation == fresh.installation && e.model == fresh.model &&
           e.effort == fresh.effort && e.service_tier == fresh.service_tier &&
           e.permission_mode == fresh.permission_mode;
  };
  {
    base::MutexLock lock(pipeline_mu_);
    auto it = pipelines_.find(agent);
    if (it != pipelines_.end() && same(it->second)) return RuntimeBundle{std::move(c), it->second.pipeline};
  }
  auto pipeline = std::make_shared<Pipeline>();
  pipeline->profile_id = options_.profile_id;
  pipeline->log = options_.log;
  if (options_.sessions && t.invoker) {
    providers::catalog::Selection listed = providers::catalog::Recorded(fresh.invoker, fresh.provider, fresh.model);
    pipeline->live = LiveDeps{.configuration = c.configuration,
                              .provider = t.selection.provider,
                              .installation = t.installation,
                              .sessions = options_.sessions,
                              .registry = options_.registry,
                              .invoker = t.invoker,
                              .model = t.selection.model,
                              .listed_context_window = options_.runtime->ContextWindow(listed.Key()),
                              .effort = t.effort,
                              .service_tier = t.service_tier,
                              .permission_mode = t.permission_mode};
  }
  fresh.pipeline = pipeline;
  {
    base::MutexLock lock(pipeline_mu_);
    pipelines_[agent] = std::move(fresh);
  }
  return RuntimeBundle{std::move(c), std::move(pipeline)};
}

// --- stream records ---

Owner::StreamRecord& Owner::RecordLocked(const std::string& agent, const std::string& stream) {
  // The caller must hold mu_. Indexing creates a record for a pair seen for the first time, so
  // even a plain snapshot never meets a missing stream.
  return streams_[Key{agent, stream}];
}

// Copies the record into a state that can be used after mu_ is released. The owner Turn and the
// active Turn are separate: after a cancel the active id is empty while the owner id stays until
// the Turn has wound down, so in_flight is still true.
ChatStreamState Owner::SnapshotLocked(const std::string& agent, const std::string& stream) {
  StreamRecord& r = RecordLocked(agent, stream);
  ChatStreamState s;
  s.profile_id = options_.profile_id;
  s.agent_id = agent;
  s.stream = stream;
  s.instance_id = instance_id_;
  s.revision = r.revision;
  s.in_flight = !r.owner_turn_id.empty();
  s.in_flight_turn_id = r.owner_turn_id;
  s.active_turn_id = r.active_turn_id;
  if (r.queued) s.queued_message = r.queued->view;
  for (auto& [id, at] : r.running_turns) s.running_turns.push_back({id, at});
  // Running Turns are keyed by id, which says nothing about start times, and the id breaks ties to
  // keep the order stable. Starts of b at 5, a at 5 and c at 3 give c, a, b.
  std::sort(s.running_turns.begin(), s.running_turns.end(), [](const auto& a, const auto& b) {
    return a.started_at != b.started_at ? a.started_at < b.started_at : a.turn_id < b.turn_id;
  });
  s.observed_at = NowMS();
  for (const auto& p : r.permissions) s.permission_requests.push_back(PendingView(*p));
  for (const auto& q : r.questions) s.question_requests.push_back(PendingView(*q));
  s.retry = r.retry;
  return s;
}

// Raising the revision and taking the snapshot under one lock gives each change made through here
// its own number. Callers emit after unlocking, so two events can arrive out of order, and the
// revision tells which is newer.
ChatStreamState Owner::ChangedLocked(const std::string& agent, const std::string& stream) {
  ++RecordLocked(agent, stream).revision;
  return SnapshotLocked(agent, stream);
}

ChatStreamState Owner::Snapshot(const std::string& agent, const std::string& stream) {
  base::MutexLock lock(mu_);
  return SnapshotLocked(agent, stream);
}

ChatStreamState Owner::GetChatStreamState(std::string_view agent_id, std::string_view stream) {
  return Snapshot(Or(agent_id, kDefaultAgent), Or(stream, kDefaultStream));
}

// A queued message counts as busy even when no Turn owns the stream, which happens in the gap
// between the end of one Turn and the admission of the queued one.
bool Owner::StreamIdle(std::string_view agent_id, std::string_view stream) {
  base::MutexLock lock(mu_);
  StreamRecord& r = RecordLocked(Or(agent_id, kDefaultAgent), Or(stream, kDefaultStream));
  return r.owner_turn_id.empty() && !r.queued;
}

// Both ids must still name this Turn, so a second call does nothing and a late one cannot clear
// the active id of the Turn that followed. The owner id is left, so new messages still queue.
void Owner::ClearActiveTurn(const std::string& agent, const std::string& stream, const std::string& turn_id) {
  ChatStreamState snap;
  {
    base::MutexLock lock(mu_);
    StreamRecord& r = RecordLocked(agent, stream);
    if (r.owner_turn_id != turn_id || r.active_turn_id != turn_id) return;
    r.active_turn_id.clear();
    snap = ChangedLocked(agent, stream);
  }
  Emit(std::move(snap));
}

void Owner::FinishTurnTiming(const std::string& agent, const std::string& stream, const std::string& turn_id) {
  ChatStreamState snap;
  {
    base::MutexLock lock(mu_);
    StreamRecord& r = RecordLocked(agent, stream);
    if (r.running_turns.erase(turn_id) == 0) return;
    snap = ChangedLocked(agent, stream);
  }
  Emit(std::move(snap));
}

// Canceling an unknown or already finished Turn returns no error. The active id is cleared and
// published before cancel runs, so subscribers are told first and the Turn winds down afterwards.
base::Error Owner::CancelTurn(std::string_view turn_id) {
  if (turn_id.empty()) return kErrEmptyTurnID;
  std::shared_ptr<TurnState> t;
  {
    base::MutexLock lock(mu_);
    auto it = turns_.find(std::string(turn_id));
    if (it == turns_.end()) return {};
    t = it->second;
  }
  int expected = internal::kStreaming;
  if (!t->state.compare_exchange_strong(expected, internal::kCanceled)) return {};
  ClearActiveTurn(t->agent_id, t->stream, std::string(turn_id));
  t->cancel();
  return {};
}

// --- submission, admission and the queue ---

base::Result<SendMessageResult> Owner::SendMessage(std::string_view profile_id, std::string_view agent_id,
                                                   std::string_view stream, std::string body,
                                                   std::string client_nonce) {
  Submission sub;
  sub.target_profile_id = std::string(profile_id);
  sub.agent_id = std::string(agent_id);
  sub.stream = std::string(stream);
  sub.body = std::move(body);
  sub.client_nonce = std::move(client_nonce);
  return SubmitMessage(std::move(sub));
}

base::Result<SendMessageResult> Owner::SendMessageWithInputSources(std::string_view profile_id,
                                                                   std::string_view agent_id, std::string_view stream,
                                                                   std::string body, std::string client_nonce,
                                                                   const std::vector<ChatInputSource>& sources) {
  std::vector<ChatInputSource> resolved = TRY(ResolveInputSources(sources));
  if (resolved.empty()) return base::Errorf("chat: at least one input source is required");
  Submission sub;
  sub.target_profile_id = std::string(profile_id);
  sub.agent_id = std::string(agent_id);
  sub.stream = std::string(stream);
  sub.body = std::move(body);
  sub.client_nonce = std::move(client_nonce);
  sub.input_sources = std::move(resolved);
  return SubmitMessage(std::move(sub));
}

base::Result<std::vector<ChatInputSource>> Owner::ResolveInputSources(const std::vector<ChatInputSource>& sources) {
  if (sources.empty()) return std::vector<ChatInputSource>{};
  if (!options_.input_sources) return base::Errorf("chat: input sources not configured");
  std::vector<std::string> paths;
  for (const auto& s : sources) paths.push_back(s.path);
  base::Result<std::vector<InputSource>> resolved = options_.input_sources->Resolve(paths);
  if (!resolved.ok()) return base::Wrap(resolved.error(), "chat");
  std::vector<ChatInputSource> out;
  for (const InputSource& s : *resolved) {
    bool seen = std::any_of(out.begin(), out.end(), [&](const ChatInputSource& k) { return k.path == s.path; });
    if (!seen) out.push_back({s.kind, s.path, s.display_path});
  }
  return out;
}

// Runs the send on a worker and blocks until the Turn starts, the send ends without one, or an
// exception is caught. The Turn goes on after the caller has its answer, so a long reply does not
// hold the caller.
base::Result<SendMessageResult> Owner::SubmitMessage(Submission sub) {
  struct Ack {
    base::Mutex mu;
    base::CondVar cv;
    bool set GUARDED_BY(mu) = false;
    SendMessageResult result GUARDED_BY(mu);
    base::Error err GUARDED_BY(mu);
    // The first value wins; later ones are dropped.
    void Send(SendMessageResult r, base::Error e) {
      base::MutexLock lock(mu);
      if (set) return;
      set = true;
      result = std::move(r);
      err = std::move(e);
      cv.SignalAll();
    }
  };
  auto ack = std::make_shared<Ack>();
  std::string nonce = sub.client_nonce;
  workers_.Start("chat-send", [this, ack, sub = std::move(sub)]() mutable {
    std::string profile = options_.profile_id;
    std::string nonce = sub.client_nonce;
    auto acknowledged = std::make_shared<std::atomic<bool>>(false);
    sub.on_started = [ack, acknowledged, profile, nonce](const TurnStartedEvent& ev) {
      acknowledged->store(true);
      SendMessageResult r;
      r.profile_id = profile;
      r.client_nonce = nonce;
      r.state = "accepted";
      r.turn_id = ev.turn_id;
      r.started = ev;
      r.started->profile_id = profile;
      if (r.started->stream_state) r.started->stream_state->profile_id = profile;
      ack->Send(std::move(r), {});
    };
    try {
      std::string agent = Or(sub.agent_id, kDefaultAgent);
      std::string stream = Or(sub.stream, kDefaultStream);
      auto [result, err] = SendOne(std::move(sub));
      if (acknowledged->load()) return;
      SendMessageResult r;
      r.profile_id = profile;
      r.client_nonce = nonce;
      r.state = result.state;
      r.turn_id = result.state == "failed" ? result.turn_id : "";
      if (!err) r.stream_state = Snapshot(agent, stream);
      ack->Send(std::move(r), std::move(err));
    } catch (const std::exception& e) {
      // Both handlers must acknowledge: the caller waits without a time limit, and an exception
      // before the start would leave it there. After a start the extra value is ignored.
      ack->Send({}, ReportPanic("", e.what()));
    } catch (...) {
      ack->Send({}, ReportPanic("", "unknown exception"));
    }
  });
  base::MutexLock lock(ack->mu);
  while (!ack->set) ack->cv.Wait(ack->mu);
  if (ack->err) return ack->err;
  return ack->result;
}

// Validates the message, admits it and then runs the Turn on this thread or leaves the message
// queued. Sources without a body are enough, while the nonce is required because a queued message
// is recognised by it.
base::Partial<TurnResult> Owner::SendOne(Submission sub) {
  if (!options_.runtime) return {{}, kErrRuntimeNotConfigured};
  if (sub.body.empty() && sub.input_sources.empty()) return {{}, kErrEmptyBody};
  if (sub.client_nonce.empty()) return {{}, kErrEmptyClientNonce};
  sub.agent_id = Or(sub.agent_id, kDefaultAgent);
  sub.stream = Or(sub.stream, kDefaultStream);
  if (base::Error err = internal::CheckAgentAndStream(sub.agent_id, sub.stream)) return {{}, err};
  QueuedState q;
  q.view.profile_id = options_.profile_id;
  q.view.agent_id = sub.agent_id;
  q.view.stream = sub.stream;
  q.view.body = sub.body;
  q.view.client_nonce = sub.client_nonce;
  // The view goes into published snapshots, so its path is left blank and only the display path is
  // shown; the real paths are kept beside it in q.input_sources for the run.
  for (const auto& s : sub.input_sources) q.view.input_sources.push_back({s.kind, "", s.display_path});
  q.target_profile_id = sub.target_profile_id;
  q.input_sources = sub.input_sources;
  auto [adm, err] = AdmitTurn(Mode::kNewMessage, sub.agent_id, sub.stream, q);
  if (err) {
    TurnResult r;
    if (!adm.turn_id.empty()) r = {.turn_id = adm.turn_id, .agent_id = sub.agent_id, .state = "failed"};
    return {r, err};
  }
  if (adm.queued) {
    // Durable before the send is acknowledged, so a crash cannot lose it; a message only
    // memory would hold leaves the queue again and is refused.
    if (JournalPut(sub.agent_id, nullptr,
                   PendingMessage{.stream = sub.stream,
                                  .body = sub.body,
                                  .client_nonce = sub.client_nonce,
                                  .ts = NowMS(),
                                  .queued = true})) {
      ChatStreamState snap;
      bool changed = false, idle = false;
      {
        base::MutexLock lock(mu_);
        StreamRecord& r = RecordLocked(sub.agent_id, sub.stream);
        // The lock was released after admission, so the slot may have been emptied or refilled;
        // only an entry with this nonce is removed.
        if (r.queued && r.queued->view.client_nonce == sub.client_nonce) {
          r.queued.reset();
          idle = r.owner_turn_id.empty();
          snap = ChangedLocked(sub.agent_id, sub.stream);
          changed = true;
        }
      }
      if (changed) Emit(std::move(snap));
      if (idle && options_.on_stream_idle) options_.on_stream_idle(sub.agent_id, sub.stream);
      return {{.agent_id = sub.agent_id, .state = "failed"}, base::Error::New(std::string(kMessageNotKeptText))};
    }
    return {{.agent_id = sub.agent_id, .state = "queued"}, {}};
  }
  std::string agent = sub.agent_id, stream = sub.stream;
  return RunMessage(agent, stream, "", std::move(sub), adm);
}

// Decides under mu_ who owns the stream. With Turn A running, a new message B is queued and a
// further C is refused with kErrQueuedMessageExists; a kickoff gets an empty admission and no
// error; a claim goes through only if the stream is free and the queue still holds its nonce. A
// claimed stream must be let go through FinishInFlight and send_wg_->Done.
base::Partial<Owner::Admission> Owner::AdmitTurn(Mode mode, const std::string& agent, const std::string& stream,
                                                 const QueuedState& queued) {
  auto scoped = [&](const base::Sentinel& s) { return base::Wrapf(s, "{} on {}/{}", s.text(), agent, stream); };
  // Every admission (a new message, a queued message's continuation, a kickoff) first lets the
  // stream start over when it is due; the check skips a stream that a Turn owns.
  if (ShuttingDown()) return {{}, kErrShuttingDown};
  MaybeAutoReset(agent, stream);
  ChatStreamState snap;
  Admission adm;
  {
    base::MutexLock lock(mu_);
    if (shutting_down_) return {{}, kErrShuttingDown};
    StreamRecord& r = RecordLocked(agent, stream);
    if (mode == Mode::kKickoffIfIdle) {
      // A kickoff claims only an idle stream; otherwise it does nothing.
      if (!r.owner_turn_id.empty() || r.queued) return {{}, {}};
    } else if (mode == Mode::kNewMessage) {
      // Also refuses while no Turn owns the stream, so a new message cannot overtake a queued one
      // that is waiting for its continuation.
      if (r.queued) return {{}, scoped(kErrQueuedMessageExists)};
      if (!r.owner_turn_id.empty()) {
        r.queued = queued;
        snap = ChangedLocked(agent, stream);
        adm.queued = true;
      }
    } else {
      if (!r.owner_turn_id.empty()) return {{}, scoped(kErrQueuedMessageChanged)};
      if (!r.queued) return {{}, scoped(kErrNoQueuedMessage)};
      if (r.queued->view.client_nonce != queued.view.client_nonce) return {{}, scoped(kErrQueuedMessageChanged)};
    }
    if (!adm.queued) {
      base::Result<std::string> id = NewTurnID();
      if (!id.ok()) return {{}, id.error()};
      adm.turn_id = *id;
      r.owner_turn_id = adm.turn_id;
      // Counted in the same critical section as the shutdown check, so a Turn is either refused or
      // already in the group when Stop begins to drain.
      send_wg_->Add();
      snap = ChangedLocked(agent, stream);
    }
  }
  Emit(std::move(snap));
  if (adm.queued) return {adm, {}};
  // Asked after the claim, so the error event can name the Turn. Only a definite not-ready answer
  // stops it; when the check itself fails, the Turn goes ahead.
  base::Result<std::optional<NotReady>> ready = options_.runtime->Readiness(agent);
  if (ready.ok() && ready->has_value()) {
    const NotReady& nr = **ready;
    Emit(AuthErrorEvent{.agent_id = agent,
                        .stream = stream,
                        .turn_id = adm.turn_id,
                        .invoker = nr.invoker,
                        .provider = nr.provider,
                        .status = nr.status,
                        .error = nr.reason});
    // Passing false keeps a queued message from being started against an agent that has just
    // reported not ready; it stays in the queue.
    FinishInFlight(agent, stream, adm.turn_id, false);
    send_wg_->Done();
    return {{.turn_id = adm.turn_id}, base::Wrapf(kErrAgentNotReady, "{}: {}", kErrAgentNotReady.text(), nr.reason)};
  }
  adm.claimed = true;
  return {adm, {}};
}

// Prepares and runs an admitted Turn. An empty claim_nonce means a new message; otherwise the
// message is still in the queue and is taken out only after the agent and the sources have loaded,
// so a failure before that point leaves it there.
base::Partial<TurnResult> Owner::RunMessage(const std::string& agent, const std::string& stream,
                                            const std::string& claim_nonce, Submission sub, const Admission& adm) {
  // Whether the exit step may start the queued message. A continuation begins with false: its own
  // message is still queued, and starting it again after a failed load could repeat the same
  // failure without end.
  bool run_queued = claim_nonce.empty();
  base::OnceClosure release_read;
  base::OnceClosure release_send;
  bool handed_over = false;
  // The exit steps, in this order, on every way out (an exception included).
  internal::ScopeExit exit([&] {
    if (release_send) std::move(release_send)();
    FinishInFlight(agent, stream, adm.turn_id, run_queued);
    send_wg_->Done();
    if (!handed_over && release_read) std::move(release_read)();
  });
  base::Result<base::OnceClosure> read = options_.runtime->AcquireRead(agent);
  if (!read.ok()) return {{}, read.error()};
  release_read = std::move(read).release_value();
  release_send = options_.runtime->AcquireSend(agent, stream);
  base::Result<RuntimeBundle> bundle = Bundle(agent);
  if (!bundle.ok())
    return {{}, base::Wrapf(bundle.error(), "chat: load agent {}: {}", base::Quote(agent), bundle.error())};
  base::Result<std::vector<ChatInputSource>> sources = ResolveInputSources(sub.input_sources);
  if (!sources.ok()) return {{}, sources.error()};
  if (!claim_nonce.empty()) {
    base::Error err = ClaimQueuedMessage(agent, stream, claim_nonce);
    if (!err) {
      run_queued = true;
    } else {
      // Another message has taken the slot, so it may run next; with an empty queue there is
      // nothing to start.
      run_queued = base::Is(err, kErrQueuedMessageChanged);
      return {{}, err};
    }
  }
  std::string body = sources->empty() ? sub.body : RenderChatInputSources(sub.body, *sources);
  std::string target = sub.target_profile_id.empty() ? options_.profile_id : sub.target_profile_id;
  TurnProfile target_profile;
  std::string target_empty_user;
  if (agent == "assistant" && !target.empty() && options_.profile_context) {
    base::Result<TurnProfile> resolved = options_.profile_context->Resolve(target);
    if (!resolved.ok()) {
      return {
          {},
          base::Wrapf(resolved.error(), "chat: resolve Turn Profile {}: {}", base::Quote(target), resolved.error())};
    }
    target_profile = std::move(resolved).release_value();
    base::Result<std::string> empty = EmptySharedUserPath(target_profile.root);
    if (!empty.ok()) {
      return {{},
              base::Wrapf(empty.error(), "chat: read Turn Profile {} USER.md: {}", base::Quote(target), empty.error())};
    }
    target_empty_user = std::move(empty).release_value();
  }
  int64_t now = NowMS();
  auto input = std::make_unique<TurnInput>();
  input->target_profile_id = target;
  input->target_profile_name = target_profile.name;
  input->target_profile_empty_user = target_empty_user;
  input->agent_id = agent;
  input->stream = stream;
  input->channel = "in-app";
  input->turn_id = adm.turn_id;
  input->user_message = body;
  input->user_ts = now;
  input->answers = std::make_shared<TurnAnswers>();
  CommittedUserMessage user{.body = body, .client_nonce = sub.client_nonce, .ts = now};
  user.referenced_files =
      options_.referenced_files ? options_.referenced_files->Project(body, "user", *sources) : EmptyProjection();
  // Durable before the Turn starts, and so before the send is acknowledged; the Turn's
  // transcript entries clear it. A new message only memory would hold is refused (its text
  // stays in the composer); a queued one already has its record, which still guards it.
  base::Error journaled = JournalPut(
      agent, bundle->components.store,
      PendingMessage{
          .turn_id = adm.turn_id, .stream = stream, .body = body, .client_nonce = sub.client_nonce, .ts = now});
  if (journaled && claim_nonce.empty())
    return {{.turn_id = adm.turn_id, .agent_id = agent, .state = "failed"}, base::Error::New(std::string(kMessageNotKeptText))};
  // Set before the call that takes over release_read; from here the exit step must not release it,
  // even if the Turn throws.
  handed_over = true;
  return RunAdmittedTurn(std::move(sub.on_started), agent, stream, adm.turn_id, *bundle, *input, std::move(user),
                         std::move(release_read));
}

// Lets go of the stream and picks what follows: the queued message, the idle hook or neither.
// Neither applies when a message stays queued because run_queued is false or the Owner is shutting
// down. A late call does nothing once another Turn owns the stream.
void Owner::FinishInFlight(const std::string& agent, const std::string& stream, const std::string& turn_id,
                           bool run_queued) {
  ChatStreamState snap;
  std::optional<QueuedState> next;
  bool idle = false;
  {
    base::MutexLock lock(mu_);
    StreamRecord& r = RecordLocked(agent, stream);
    if (r.owner_turn_id != turn_id) return;
    r.owner_turn_id.clear();
    r.active_turn_id.clear();
    r.retry.clear();
    if (run_queued && r.queued && !shutting_down_) {
      // Copied and not moved: the entry holds the slot until ClaimQueuedMessage, which keeps
      // kickoffs and newer messages out in between.
      next = r.queued;
    } else if (!r.queued) {
      idle = true;
    }
    snap = ChangedLocked(agent, stream);
  }
  Emit(std::move(snap));
  if (next) {
    // Runs on its own worker, as this call is itself an exit step of the ending Turn and must
    // return before that Turn is counted out of send_wg_.
    workers_.Start("chat-queued", [this, agent, stream, copy = std::move(*next)]() mutable {
      RunContinuation(agent, stream, std::move(copy));
    });
  } else if (idle && options_.on_stream_idle) {
    options_.on_stream_idle(agent, stream);
  }
}

// Nobody waits for a continuation, so errors are logged and exceptions end here instead of leaving
// the worker thread. turn_id stays empty until admission, and a report before then names no Turn.
void Owner::RunContinuation(std::string agent, std::string stream, QueuedState copy) {
  std::string turn_id;
  try {
    auto [adm, err] = AdmitTurn(Mode::kClaimQueued, agent, stream, copy);
    if (err) {
      base::log::Printf("chat: admit queued message on {}/{}: {}", agent, stream, err);
      return;
    }
    turn_id = adm.turn_id;
    Submission sub{.target_profile_id = copy.target_profile_id,
                   .agent_id = agent,
                   .stream = stream,
                   .body = copy.view.body,
                   .client_nonce = copy.view.client_nonce,
                   .input_sources = copy.input_sources};
    auto [result, run_err] = RunMessage(agent, stream, copy.view.client_nonce, std::move(sub), adm);
    if (run_err) base::log::Printf("chat: run queued message on {}/{}: {}", agent, stream, run_err);
  } catch (const std::exception& e) {
    (void)ReportPanic(turn_id, e.what());
  } catch (...) {
    (void)ReportPanic(turn_id, "unknown exception");
  }
}

// The nonce is checked again because mu_ was free while the agent loaded, and the message may have
// been taken back or replaced since admission.
base::Error Owner::ClaimQueuedMessage(const std::string& agent, const std::string& stream, const std::string& nonce) {
  base::MutexLock lock(mu_);
  StreamRecord& r = RecordLocked(agent, stream);
  if (!r.queued) return base::Wrapf(kErrNoQueuedMessage, "{} on {}/{}", kErrNoQueuedMessage.text(), agent, stream);
  if (r.queued->view.client_nonce != nonce)
    return base::Wrapf(kErrQueuedMessageChanged, "{} on {}/{}", kErrQueuedMessageChanged.text(), agent, stream);
  r.queued.reset();
  return {};
}

// Takes a queued message out before it runs and returns its content. The nonce has to match, so a
// caller with an old view cannot remove a message queued later.
base::Result<DequeuedQueuedMessage> Owner::DequeueQueuedMessage(std::string_view agent_id, std::string_view stream_in,
                                                                std::string_view client_nonce) {
  if (client_nonce.empty()) return base::Error(kErrEmptyClientNonce);
  std::string agent = Or(agent_id, kDefaultAgent), stream = Or(stream_in, kDefaultStream);
  DequeuedQueuedMessage out;
  std::vector<ChatInputSource> sources;
  ChatStreamState snap;
  bool idle = false;
  {
    base::MutexLock lock(mu_);
    StreamRecord& r = RecordLocked(agent, stream);
    if (!r.queued) return base::Wrapf(kErrNoQueuedMessage, "{} on {}/{}", kErrNoQueuedMessage.text(), agent, stream);
    if (r.queued->view.client_nonce != client_nonce)
      return base::Wrapf(kErrQueuedMessageChanged, "{} on {}/{}", kErrQueuedMessageChanged.text(), agent, stream);
    out = {.profile_id = options_.profile_id,
           .agent_id = agent,
           .stream = stream,
           .body = r.queued->view.body,
           .client_nonce = r.queued->view.client_nonce};
    sources = r.queued->input_sources;
    r.queued.reset();
    idle = r.owner_turn_id.empty();
    snap = ChangedLocked(agent, stream);
  }
  // The journal record goes too; otherwise recovery after a restart could still find a message
  // that was withdrawn.
  JournalDropQueued(agent, stream, out.client_nonce);
  Emit(std::move(snap));
  // FinishInFlight announces idle only for an empty queue, so a stream freed while this message
  // waited is announced here.
  if (idle && options_.on_stream_idle) options_.on_stream_idle(agent, stream);
  for (const auto& s : sources) {
    InputSourceValue v{.kind = s.kind, .path = s.path, .display_path = s.display_path};
    if (s.kind == "file" && options_.referenced_files)
      v.image_preview = options_.referenced_files->InputSourcePreview(s.path);
    out.input_sources.push_back(std::move(v));
  }
  return out;
}

}  // namespace domain::conversation
