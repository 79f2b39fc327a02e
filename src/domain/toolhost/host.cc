#include "domain/toolhost/host.h"

#include <atomic>
#include <cerrno>
#include <map>
#include <set>
#include <tuple>
#include <unordered_map>

#include "base/format.h"
#include "base/log.h"
#include "base/random.h"
#include "base/sync.h"
#include "domain/eventlog/public/log.h"
#include "platform/http/server.h"
#include "platform/mcp/streamable.h"

namespace domain::toolhost {

namespace mcp = platform::mcp;
namespace http = platform::http;
using base::json::Value;

namespace internal {

// Woken by whatever a wait is waiting for. Sources are registered before the condition is
// checked, so a wake-up after the check is never lost.
class Waiter {
 public:
  void Wake() {
    base::MutexLock lk(mu_);
    woken_ = true;
    cv_.SignalAll();
  }
  void Wait() {
    base::MutexLock lk(mu_);
    while (!woken_) cv_.Wait(mu_);
    woken_ = false;
  }

 private:
  base::Mutex mu_;
  base::CondVar cv_;
  bool woken_ GUARDED_BY(mu_) = false;
};

// A one-shot wake-up: once fired it stays fired and wakes every waiter, present and future.
// Re-armed signals are made by replacing the object.
class Signal {
 public:
  void Fire() {
    std::vector<std::shared_ptr<Waiter>> waiters;
    {
      base::MutexLock lk(mu_);
      fired_ = true;
      waiters.swap(waiters_);
    }
    for (auto& w : waiters) w->Wake();
  }
  bool Fired() const {
    base::MutexLock lk(mu_);
    return fired_;
  }
  void Add(const std::shared_ptr<Waiter>& w) {
    {
      base::MutexLock lk(mu_);
      if (!fired_) {
        waiters_.push_back(w);
        return;
      }
    }
    w->Wake();
  }
  void Remove(const Waiter* w) {
    base::MutexLock lk(mu_);
    std::erase_if(waiters_, [w](const auto& x) { return x.get() == w; });
  }

 private:
  mutable base::Mutex mu_;
  bool fired_ GUARDED_BY(mu_) = false;
  std::vector<std::shared_ptr<Waiter>> waiters_ GUARDED_BY(mu_);
};

struct Session;

// One registered Turn. The binding fields are guarded by the host's lock.
struct TurnEntry {
  std::shared_ptr<const mcp::Server> server;
  std::string token;
  Session* session = nullptr;  // the caller's session; sessions live as long as the host
  std::string thread_id;
  std::string turn_id;
  std::set<std::pair<std::string, std::string>> subagent_turns;
  std::shared_ptr<Signal> bound;           // never replaced
  std::shared_ptr<Signal> subagent_bound;  // replaced at every firing
  bool released = false;
};

struct Session {
  std::string token;  // "session-" + 32 hex
  std::shared_ptr<TurnEntry> turn;
};

struct CallerKey {
  std::string profile, agent, stream, kind;
  friend auto operator<=>(const CallerKey&, const CallerKey&) = default;
};

// Requests being answered, so that Stop can wait for them. The count and the flag are atomic
// so that a call, on whichever I/O thread, takes no lock; the lock is only for Stop's wait: the
// last call to finish after Stop began draining wakes it under the lock, and Stop tests the
// count under the lock before each wait, so the wake-up cannot fall between the two.
struct InFlight {
  base::Mutex mu;
  base::CondVar cv;
  std::atomic<int> count{0};
  std::atomic<bool> draining{false};
};

base::Result<std::string> NewToken() {
  unsigned char buf[16];
  TRY_WRAP(base::RandomBytes(buf), "mcp: generate turn token");
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(32, '0');
  for (size_t i = 0; i < sizeof buf; ++i) {
    out[2 * i] = kHex[buf[i] >> 4];
    out[2 * i + 1] = kHex[buf[i] & 0xF];
  }
  return out;
}

struct ProviderTurn {
  std::string thread_id;
  std::string turn_id;
};

// The identity a session-URL tool call carries in params._meta["x-codex-turn-metadata"], as an
// object or as a JSON text holding one.
base::Result<ProviderTurn> DecodeProviderTurn(const Value* raw) {
  if (raw == nullptr) return base::Error(kErrNoProviderTurn);
  Value v = *raw;
  if (raw->is_string()) {
    base::Result<Value> inner = base::json::Parse(raw->as_string());
    if (!inner.ok()) return base::Error(kErrNoProviderTurn);
    v = std::move(inner).release_value();
  }
  const Value* thread = v.Find("thread_id");
  const Value* turn = v.Find("turn_id");
  if (thread == nullptr || turn == nullptr || !thread->is_string() || !turn->is_string() ||
      thread->as_string().empty() || turn->as_string().empty()) {
    return base::Error(kErrNoProviderTurn);
  }
  return ProviderTurn{thread->as_string(), turn->as_string()};
}

struct HostCore {
  explicit HostCore(HostOptions o)
      : log(o.log),
        host_tools(std::move(o.host_tools)),
        texts(o.texts),
        rejected(o.rejected ? std::move(o.rejected) : RejectedToolServer()),
        clock(o.clock != nullptr ? *o.clock : base::RealClock()),
        max_handlers(o.max_handlers),
        body_timeout(o.body_timeout),
        providers(std::move(o.providers)),
        subagent_bind_wait(o.subagent_bind_wait) {}

  eventlog::Log* const log;
  const std::shared_ptr<ToolProvider> host_tools;
  const ToolTexts* const texts;
  const std::shared_ptr<const mcp::Server> rejected;
  base::Clock& clock;
  const int max_handlers;
  const base::Duration body_timeout;

  mutable base::RWMutex mu;
  std::vector<std::shared_ptr<ToolProvider>> providers GUARDED_BY(mu);
  std::unordered_map<std::string, std::shared_ptr<TurnEntry>> turns GUARDED_BY(mu);
  std::map<CallerKey, std::unique_ptr<Session>> sessions GUARDED_BY(mu);
  std::unordered_map<std::string, Session*> session_tokens GUARDED_BY(mu);
  bool started GUARDED_BY(mu) = false;
  bool stopped GUARDED_BY(mu) = false;
  base::Duration subagent_bind_wait GUARDED_BY(mu);
  std::string base_url GUARDED_BY(mu);
  std::unique_ptr<http::Server> http_server GUARDED_BY(mu);

  InFlight in_flight;

  // Step one of a release: mark it and wake everything waiting on it.
  void MarkReleased(TurnEntry& e) REQUIRES(mu) {
    if (e.released) return;
    e.released = true;
    if (e.thread_id.empty()) e.bound->Fire();
    e.subagent_bound->Fire();
    e.subagent_bound = std::make_shared<Signal>();
  }

  void Release(const std::shared_ptr<TurnEntry>& e) EXCLUDES(mu) {
    base::WriterLock lock(mu);
    MarkReleased(*e);
    if (auto it = turns.find(e->token); it != turns.end() && it->second == e) turns.erase(it);
    if (e->session != nullptr && e->session->turn == e) e->session->turn = nullptr;
  }

  base::Error BindTurn(TurnEntry& e, std::string_view thread, std::string_view turn) EXCLUDES(mu) {
    base::WriterLock lock(mu);
    if (e.released || thread.empty() || turn.empty()) return kErrBindReleased;
    if (!e.thread_id.empty()) {
      if (e.thread_id == thread && e.turn_id == turn) return {};
      return kErrBoundElsewhere;
    }
    e.thread_id = std::string(thread);
    e.turn_id = std::string(turn);
    e.bound->Fire();
    return {};
  }

  base::Error BindSubagentTurn(TurnEntry& e, std::string_view thread, std::string_view turn) EXCLUDES(mu) {
    base::WriterLock lock(mu);
    if (e.released || thread.empty() || turn.empty()) return kErrBindSubagentReleased;
    e.subagent_turns.emplace(std::string(thread), std::string(turn));
    e.subagent_bound->Fire();
    e.subagent_bound = std::make_shared<Signal>();
    return {};
  }

  base::Result<Session*> SessionFor(const TurnContext& t) REQUIRES(mu) {
    CallerKey key{t.profile_id, t.agent_id, t.stream, t.kind};
    if (auto it = sessions.find(key); it != sessions.end()) {
      if (it->second->turn) return base::Error(kErrActiveTurn);
      return it->second.get();
    }
    std::string token = TRY(NewToken());
    auto s = std::make_unique<Session>();
    s->token = "session-" + token;
    Session* raw = s.get();
    session_tokens[s->token] = raw;
    sessions.emplace(std::move(key), std::move(s));
    return raw;
  }

  base::Result<std::shared_ptr<mcp::Server>> BuildTurnServer(const std::vector<std::shared_ptr<ToolProvider>>& list,
                                                             const TurnContext& turn) const {
    auto server = std::make_shared<mcp::Server>(mcp::Implementation{"tarnwick", "0.1.0"});
    ToolServer tools(*server, texts);
    if (host_tools && (turn.kind == kKindAgent || turn.kind == kKindAssistant)) {
      if (base::Error e = host_tools->RegisterTools(tools, log, turn))
        return base::Wrapf(e, "mcp: register turn tools: {}", e);
    }
    for (const auto& p : list) {
      if (!p) continue;
      if (base::Error e = p->RegisterTools(tools, log, turn)) return base::Wrapf(e, "mcp: register turn tools: {}", e);
    }
    return server;
  }

  std::shared_ptr<const mcp::Server> GetServer(http::Request& req) const EXCLUDES(mu) {
    std::string token = ExtractToken(req.path);
    if (token.empty()) return nullptr;
    std::shared_ptr<TurnEntry> entry;
    bool session = false;
    {
      base::ReaderLock lock(mu);
      if (auto it = turns.find(token); it != turns.end()) {
        entry = it->second;
      } else if (auto s = session_tokens.find(token); s != session_tokens.end()) {
        session = true;
        entry = s->second->turn;
      }
    }
    if (!entry) return session ? rejected : nullptr;
    if (!session) return entry->server;
    return SessionServer(req, entry);
  }

  // Whether a session-URL request belongs to the caller's current Turn.
  std::shared_ptr<const mcp::Server> SessionServer(http::Request& req, const std::shared_ptr<TurnEntry>& e) const
      EXCLUDES(mu) {
    base::Result<Value> body = base::json::Parse(req.body);
    if (!body.ok() || !body->is_object()) return nullptr;
    const Value* method = body->Find("method");
    if (method == nullptr || !method->is_string() || method->as_string() != "tools/call") return e->server;
    const Value* params = body->Find("params");
    const Value* meta = params != nullptr ? params->Find("_meta") : nullptr;
    base::Result<ProviderTurn> call =
        DecodeProviderTurn(meta != nullptr ? meta->Find("x-codex-turn-metadata") : nullptr);
    if (!call.ok()) return rejected;

    auto waiter = std::make_shared<Waiter>();
    base::DoneCallback on_cancel = req.ctx.done().OnDone([waiter] { waiter->Wake(); });
    // The CLI may call before its adapter has bound the ids: wait for the binding (or the release).
    e->bound->Add(waiter);
    while (!e->bound->Fired()) {
      if (req.ctx.Err()) {
        e->bound->Remove(waiter.get());
        return nullptr;
      }
      waiter->Wait();
    }

    base::Duration wait;
    {
      base::ReaderLock lock(mu);
      wait = subagent_bind_wait;
    }
    auto timed_out = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<base::Timer> timer = clock.AfterFunc(wait, [waiter, timed_out] {
      timed_out->store(true);
      waiter->Wake();
    });
    struct StopTimer {
      std::shared_ptr<base::Timer>& t;
      ~StopTimer() {
        if (t) t->Stop();
      }
    } stop_timer{timer};

    for (;;) {
      bool released = false;
      bool main_match = false;
      bool sub_match = false;
      bool same_thread = false;
      std::shared_ptr<Signal> next;
      {
        base::ReaderLock lock(mu);
        released = e->released;
        same_thread = call->thread_id == e->thread_id;
        main_match = same_thread && call->turn_id == e->turn_id;
        if (!main_match) sub_match = e->subagent_turns.count({call->thread_id, call->turn_id}) > 0;
        next = e->subagent_bound;
      }
      if (released) return rejected;
      if (main_match || sub_match) return e->server;
      // Another turn of the bound CLI thread: an old call, never this Turn's.
      if (same_thread) return rejected;
      // Most likely a sub-agent whose binding has not arrived yet.
      next->Add(waiter);
      for (;;) {
        if (req.ctx.Err()) {
          next->Remove(waiter.get());
          return nullptr;
        }
        if (next->Fired()) break;
        if (timed_out->load()) {
          next->Remove(waiter.get());
          return rejected;
        }
        waiter->Wait();
      }
    }
  }

  // Whether `token` names a registered Turn or a caller's session (which answers even between
  // Turns). Cheap: it runs on the server's I/O thread.
  bool KnownToken(const std::string& token) const EXCLUDES(mu) {
    base::ReaderLock lock(mu);
    return turns.count(token) > 0 || session_tokens.count(token) > 0;
  }

  // Serves one HTTP request: the single route is every path under "/mcp/". Runs on the server's
  // I/O thread with the header alone, so a request that no Turn takes, or that comes from a
  // foreign Host or Origin, is answered before its body is read and its connection ends. The
  // call itself runs once the body is in, as a brief handler: most tools answer at once, and one
  // that takes long (or waits for a binding) leaves the server's other connections to another
  // thread.
  void Serve(const http::Handler& mcp_handler, http::ResponseWriter& w, http::Request& r) {
    if (!r.path.starts_with("/mcp/")) {
      http::WriteText(w, 404, "404 page not found");
      return;
    }
    if (!mcp::CheckHeader(w, r)) return;
    if (!KnownToken(ExtractToken(r.path))) {
      http::WriteText(w, 400, mcp::kNoServerAvailable);
      return;
    }
    w.Offload(
        [this, &mcp_handler, &w, &r] {
          in_flight.count.fetch_add(1);
          if (in_flight.draining.load()) r.close_after = true;
          struct Done {
            InFlight& f;
            ~Done() {
              if (f.count.fetch_sub(1) == 1 && f.draining.load()) {
                base::MutexLock lk(f.mu);
                f.cv.SignalAll();
              }
            }
          } done{in_flight};
          mcp_handler(w, r);
          // The answer leaves before the request counts as done, so that Stop never closes a
          // connection under an answer still buffered.
          (void)w.Flush();
        },
        http::Expect::kBrief);
  }
};

}  // namespace internal

using internal::HostCore;

std::string ExtractToken(std::string_view path) {
  constexpr std::string_view kPrefix = "/mcp/";
  if (!path.starts_with(kPrefix)) return "";
  path.remove_prefix(kPrefix.size());
  return std::string(path.substr(0, path.find('/')));
}

void Ticket::Release() const {
  if (core_ && entry_) core_->Release(entry_);
}

base::Error Ticket::BindTurn(std::string_view thread_id, std::string_view turn_id) const {
  if (!core_ || !entry_) return kErrNoTurnBinding;
  return core_->BindTurn(*entry_, thread_id, turn_id);
}

base::Error Ticket::BindSubagentTurn(std::string_view thread_id, std::string_view turn_id) const {
  if (!core_ || !entry_) return kErrNoTurnBinding;
  return core_->BindSubagentTurn(*entry_, thread_id, turn_id);
}

Host::Host(HostOptions options) : core_(std::make_shared<HostCore>(std::move(options))) {}

Host::~Host() {
  bool running = false;
  {
    base::ReaderLock lock(core_->mu);
    running = core_->started && !core_->stopped;
  }
  if (!running) return;
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(5), base::RealClock());
  if (base::Error e = Stop(ctx)) base::log::Printf("mcp: stop host: {}", e);
  cancel();
}

base::Error Host::Start() {
  HostCore* core = core_.get();
  {
    base::ReaderLock lock(core->mu);
    if (core->started) return kErrAlreadyStarted;
  }
  auto listener = http::ListenTCP("127.0.0.1:0");
  if (!listener.ok()) return base::Wrapf(listener.error(), "mcp: listen loopback: {}", listener.error());
  std::string base_url = "http://" + listener->address();
  http::ServerOptions opts;
  // Arguments and results are JSON texts of tools; nothing legitimate comes near this.
  opts.max_body_bytes = 4u << 20;
  opts.max_handlers = core->max_handlers;
  opts.body_timeout = core->body_timeout;
  // The checks on the header run before any body is read (what reads it goes to the pool).
  opts.dispatch = http::Dispatch::kInline;
  // A share of the descriptors of its own: a flood of the remote ports cannot take the
  // connections of running Turns' tools.
  opts.max_connections = http::ConnectionsWithinDescriptorLimit(http::kDefaultConnectionShare);
  // Serve has run the header checks before it hands a request on.
  http::Handler mcp_handler = mcp::StreamableHTTPHandler([core](http::Request& r) { return core->GetServer(r); },
                                                         mcp::HeaderChecks::kDoneByCaller);
  // The handler lives in the server the core owns: it holds the core by address, and the
  // server is closed before the core goes.
  auto server = std::make_unique<http::Server>(
      [core, mcp_handler](http::ResponseWriter& w, http::Request& r) { core->Serve(mcp_handler, w, r); }, opts);
  base::Error served = server->Serve(std::move(listener).release_value(), std::nullopt, [](base::Error err) {
    if (err && !base::Is(err, http::kErrServerClosed)) base::log::Printf("tarnwick: serve MCP host: {}", err);
  });
  if (served) {
    server->Close();
    return base::Wrapf(served, "mcp: listen loopback: {}", served);
  }
  {
    base::WriterLock lock(core->mu);
    if (!core->started) {
      core->started = true;
      core->base_url = std::move(base_url);
      core->http_server = std::move(server);
      return {};
    }
  }
  server->Close();  // another Start won
  return kErrAlreadyStarted;
}

base::Error Host::Stop(const base::Context& ctx) {
  HostCore* core = core_.get();
  std::unique_ptr<http::Server> server;
  {
    base::WriterLock lock(core->mu);
    core->stopped = true;
    for (auto& [token, e] : core->turns) core->MarkReleased(*e);
    core->turns.clear();
    for (auto& [key, s] : core->sessions) s->turn = nullptr;
    server = std::move(core->http_server);
  }
  if (!server) return {};
  bool timed_out = false;
  {
    base::DoneCallback wake = ctx.done().OnDone([core] {
      base::MutexLock lk(core->in_flight.mu);
      core->in_flight.cv.SignalAll();
    });
    base::MutexLock lk(core->in_flight.mu);
    core->in_flight.draining.store(true);
    while (core->in_flight.count.load() != 0 && !ctx.Err()) core->in_flight.cv.Wait(core->in_flight.mu);
    timed_out = core->in_flight.count.load() != 0;
  }
  // Cancels what still runs (their contexts end) and waits for it.
  server->Close();
  return timed_out ? ctx.Err() : base::Error();
}

std::string Host::BaseURL() const {
  base::ReaderLock lock(core_->mu);
  return core_->base_url;
}

void Host::AddToolProvider(std::shared_ptr<ToolProvider> provider) {
  if (!provider) return;
  base::WriterLock lock(core_->mu);
  core_->providers.push_back(std::move(provider));
}

base::Result<Ticket> Host::RegisterTurn(TurnContext turn) {
  HostCore* core = core_.get();
  if (turn.kind.empty()) turn.kind = std::string(kKindAgent);
  std::vector<std::shared_ptr<ToolProvider>> providers;
  std::string base_url;
  {
    base::ReaderLock lock(core->mu);
    if (!core->started || core->stopped) return base::Error(kErrNotStarted);
    providers = core->providers;
    base_url = core->base_url;
  }
  std::shared_ptr<mcp::Server> server = TRY(core->BuildTurnServer(providers, turn));
  std::string token = TRY(internal::NewToken());
  auto entry = std::make_shared<internal::TurnEntry>();
  entry->server = std::move(server);
  entry->token = token;
  entry->bound = std::make_shared<internal::Signal>();
  entry->subagent_bound = std::make_shared<internal::Signal>();
  std::string session_token;
  {
    base::WriterLock lock(core->mu);
    if (core->stopped) return base::Error(kErrStopped);
    internal::Session* session = TRY(core->SessionFor(turn));
    entry->session = session;
    core->turns[token] = entry;
    session->turn = entry;
    session_token = session->token;
  }
  Ticket t;
  t.url = base_url + "/mcp/" + token;
  t.token = token;
  t.session_url = base_url + "/mcp/" + session_token;
  t.core_ = core_;
  t.entry_ = std::move(entry);
  return t;
}

std::shared_ptr<const mcp::Server> Host::GetServer(http::Request& req) const { return core_->GetServer(req); }

std::shared_ptr<const mcp::Server> RejectedToolServer() {
  auto server = std::make_shared<mcp::Server>(mcp::Implementation{"tarnwick", "0.1.0"});
  server->SetRequestHook([](const base::Context&, const mcp::Request& req) -> std::optional<base::Result<Value>> {
    if (req.method != "tools/call") return std::nullopt;
    // Not recorded in the event log: no Turn is known to record it under.
    return base::json::ToValue(mcp::TextResult(std::string(kRejectedToolCallText), true));
  });
  return server;
}

}  // namespace domain::toolhost
