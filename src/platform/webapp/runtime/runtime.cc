#include "platform/webapp/runtime/runtime.h"

#include <fmt/format.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "base/format.h"
#include "base/log.h"
#include "base/thread.h"

namespace platform::webapp::runtime {
namespace {

inline constexpr base::ContextKey<WindowRef> kWindowKey{"webruntime.window"};

void WriteJSON(http::ResponseWriter& w, int status, std::string body) {
  w.headers().Set("Content-Type", "application/json");
  w.headers().Set("Cache-Control", "no-store");
  w.headers().Set("Content-Length", std::to_string(body.size()));
  w.WriteHeader(status);
  (void)w.Write(body);
}

std::optional<int64_t> ParseDecimal(const std::string* text) {
  if (!text || text->empty() || text->size() > 18) return std::nullopt;
  int64_t v = 0;
  for (char c : *text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return v;
}

}  // namespace

base::Context WithWindow(const base::Context& ctx, WindowRef window) {
  return base::WithValue(ctx, kWindowKey, std::move(window));
}
const WindowRef* CallingWindow(const base::Context& ctx) { return ctx.Value(kWindowKey); }

std::string DefaultErrorBody(std::string_view message) {
  std::string out;
  base::json::Writer jw(out);
  jw.BeginObject();
  jw.Key("message");
  jw.String(message);
  jw.EndObject();
  return out;
}

// ---- chunk assembly ----

ChunkAssembler::ChunkAssembler(ChunkLimits limits, base::Clock& clock) : limits_(limits), clock_(clock) {}

int64_t ChunkAssembler::pending_bytes() const {
  base::MutexLock lk(mu_);
  return pending_bytes_;
}
size_t ChunkAssembler::pending() const {
  base::MutexLock lk(mu_);
  return chunks_.size();
}

int64_t ChunkAssembler::CallerBytesLocked(const std::string& caller) const {
  int64_t n = 0;
  for (auto c = chunks_.lower_bound(Key{caller, ""}); c != chunks_.end() && c->first.caller == caller; ++c)
    n += static_cast<int64_t>(c->second.body.size());
  return n;
}

void ChunkAssembler::DropLocked(std::map<Key, Pending>::iterator it) {
  pending_bytes_ -= static_cast<int64_t>(it->second.body.size());
  chunks_.erase(it);
}

namespace {
void WriteReadError(http::ResponseWriter& w, const base::Error& err, std::string_view what) {
  if (base::Is(err, http::kErrBodyTooLarge)) {
    http::WriteText(w, 413, fmt::format("runtime {} is too large", what));
    return;
  }
  base::log::Printf("windowhost: read runtime {}: {}", what, err);
  http::WriteText(w, 400, fmt::format("invalid runtime {}", what));
}
}  // namespace

namespace {
// The first value of each chunk header, found in one pass over the request's fields.
struct ChunkFields {
  const std::string* id = nullptr;
  const std::string* index = nullptr;
  const std::string* total = nullptr;
};
ChunkFields FindChunkFields(const http::Request& req) {
  ChunkFields f;
  for (const auto& [name, value] : req.headers.fields()) {
    if (!f.id && httpmsg::HeaderNameEqual(name, kChunkIDHeader)) f.id = &value;
    if (!f.index && httpmsg::HeaderNameEqual(name, kChunkIndexHeader)) f.index = &value;
    if (!f.total && httpmsg::HeaderNameEqual(name, kChunkTotalHeader)) f.total = &value;
  }
  return f;
}
}  // namespace

std::optional<std::string_view> ChunkAssembler::ReadBodyInPlace(http::ResponseWriter& w, http::Request& req,
                                                                const std::string& caller, std::string& assembled) {
  ChunkFields f = FindChunkFields(req);
  if (!f.id) {
    if (f.index || f.total) {
      http::WriteText(w, 400, "incomplete runtime chunk headers");
      return std::nullopt;
    }
    auto body = http::BoundedBody(req, limits_.max_body);
    if (!body.ok()) {
      WriteReadError(w, body.error(), "request body");
      return std::nullopt;
    }
    return *body;
  }
  auto done = ReadChunk(w, req, caller, *f.id, f.index, f.total);
  if (!done) return std::nullopt;
  assembled = std::move(*done);
  return std::string_view(assembled);
}

std::optional<std::string> ChunkAssembler::ReadBody(http::ResponseWriter& w, http::Request& req,
                                                    const std::string& caller) {
  std::string assembled;
  std::optional<std::string_view> body = ReadBodyInPlace(w, req, caller, assembled);
  if (!body) return std::nullopt;
  if (body->data() == assembled.data()) return assembled;
  return std::string(*body);
}

std::optional<std::string> ChunkAssembler::ReadChunk(http::ResponseWriter& w, http::Request& req,
                                                     const std::string& caller, const std::string& id_text,
                                                     const std::string* index_text, const std::string* total_text) {
  // The id is copied: the headers it lives in are edited once the body is whole.
  std::string id = id_text;
  auto index = ParseDecimal(index_text);
  auto total = ParseDecimal(total_text);
  if (!index || !total || *total < 1 || *total > limits_.max_total_chunks || *index >= *total) {
    http::WriteText(w, 400, "invalid runtime chunk headers");
    return std::nullopt;
  }
  auto chunk = http::ReadBoundedBody(req, limits_.max_chunk);
  if (!chunk.ok()) {
    WriteReadError(w, chunk.error(), "request chunk");
    return std::nullopt;
  }
  base::SteadyTime now = clock_.SteadyNow();
  int status = 0;
  std::string_view text;
  std::optional<std::string> done;
  {
    base::MutexLock lk(mu_);
    for (auto it = chunks_.begin(); it != chunks_.end();) {
      auto next = std::next(it);
      if (it->second.expires_at <= now) DropLocked(it);
      it = next;
    }
    Key key{caller, id};
    auto it = chunks_.find(key);
    if (*index == 0) {
      if (it != chunks_.end()) DropLocked(it);
      size_t mine = 0;
      for (auto c = chunks_.lower_bound(Key{caller, ""}); c != chunks_.end() && c->first.caller == caller; ++c) ++mine;
      if (chunks_.size() >= limits_.max_pending || mine >= limits_.max_pending_per_caller) {
        status = 429;
        text = "too many incomplete runtime requests";
      } else {
        it = chunks_.emplace(key, Pending{*total, 0, std::string(), now + limits_.life}).first;
      }
    } else {
      // `it` stays as found.
    }
    if (status == 0) {
      it = chunks_.find(key);
      if (it != chunks_.end() && it->second.total == *total && it->second.next == *index) {
        Pending& p = it->second;
        int64_t size = static_cast<int64_t>(chunk->size());
        if (static_cast<int64_t>(p.body.size()) + size > limits_.max_assembled) {
          DropLocked(it);
          status = 413;
          text = "assembled runtime request is too large";
        } else if (pending_bytes_ + size > limits_.max_pending_bytes ||
                   CallerBytesLocked(caller) + size > limits_.max_pending_bytes_per_caller) {
          DropLocked(it);
          status = 429;
          text = "incomplete runtime requests use too much memory";
        } else {
          p.body.append(*chunk);
          pending_bytes_ += size;
          ++p.next;
          if (p.next == p.total) {
            done = std::move(p.body);
            p.body.clear();
            pending_bytes_ -= static_cast<int64_t>(done->size());
            chunks_.erase(it);
          } else {
            status = 200;
          }
        }
      } else {
        if (it != chunks_.end()) DropLocked(it);
        status = 400;
        text = "runtime chunks arrived out of sequence";
      }
    }
  }
  if (done) {
    req.headers.Del(kChunkIDHeader);
    req.headers.Del(kChunkIndexHeader);
    req.headers.Del(kChunkTotalHeader);
    return done;
  }
  if (status == 200) {
    w.headers().Set("Content-Length", "0");
    w.WriteHeader(200);
  } else {
    http::WriteText(w, status, text);
  }
  return std::nullopt;
}

namespace {

// A service call's envelope as the page runtime writes it, read without building the whole
// document: {"object":0,"method":0,"args":{"callId":"..","name":"..","args":[..]}}. Only that
// shape is read here (each key once, plain ASCII strings without escapes, small integers, JSON
// white space anywhere); anything else is left to the full parser, which then decides as it
// always did. Only the call's own arguments are parsed as JSON.
struct CallEnvelope {
  std::string_view name, call_id;
  base::json::Value args = base::json::Value::EmptyArray();
};

class EnvelopeReader {
 public:
  // `keep_args` false: the arguments are checked to be JSON, as parsing them would, but not
  // kept (the browser boundary's look at a call that the runtime then reads again).
  explicit EnvelopeReader(std::string_view text, bool keep_args = true) : t_(text), keep_args_(keep_args) {}

  std::optional<CallEnvelope> Read() {
    CallEnvelope out;
    std::optional<int64_t> object, method;
    bool have_args = false;
    if (!Take('{')) return std::nullopt;
    do {
      std::string_view key;
      if (!String(key) || !Take(':')) return std::nullopt;
      if (key == "object" && !object) {
        if (!(object = Small())) return std::nullopt;
      } else if (key == "method" && !method) {
        if (!(method = Small())) return std::nullopt;
      } else if (key == "args" && !have_args) {
        have_args = true;
        if (!CallArgs(out)) return std::nullopt;
      } else {
        return std::nullopt;
      }
    } while (Take(','));
    if (!Take('}')) return std::nullopt;
    Space();
    if (pos_ != t_.size() || object != kObjectCall || method != 0 || !have_args) return std::nullopt;
    return out;
  }

 private:
  bool CallArgs(CallEnvelope& out) {
    bool name = false, call_id = false, args = false;
    if (!Take('{')) return false;
    do {
      std::string_view key;
      if (!String(key) || !Take(':')) return false;
      if (key == "name" && !name) {
        name = String(out.name);
        if (!name) return false;
      } else if (key == "callId" && !call_id) {
        call_id = String(out.call_id);
        if (!call_id) return false;
      } else if (key == "args" && !args) {
        args = true;
        if (!Array(out.args)) return false;
      } else {
        return false;
      }
    } while (Take(','));
    return Take('}') && name;
  }

  // A JSON array, parsed where it stands: the parse itself finds where it ends, so the
  // arguments' text (a user's words, often kilobytes) is read once.
  bool Array(base::json::Value& out) {
    Space();
    if (pos_ >= t_.size() || t_[pos_] != '[') return false;
    if (!keep_args_) {
      std::optional<size_t> n = base::json::ValueLength(t_.substr(pos_));
      if (!n) return false;
      pos_ += *n;
      return true;
    }
    base::json::Decoder d(t_.substr(pos_));
    auto v = d.Next();
    if (!v.ok() || !v->is_array()) return false;
    pos_ += d.offset();
    out = std::move(*v);
    return true;
  }

  // A string of printable ASCII without escapes.
  bool String(std::string_view& out) {
    if (!Take('"')) return false;
    size_t begin = pos_;
    for (; pos_ < t_.size(); ++pos_) {
      unsigned char c = static_cast<unsigned char>(t_[pos_]);
      if (c == '"') break;
      if (c < 0x20 || c >= 0x7f || c == '\\') return false;
    }
    if (pos_ >= t_.size()) return false;
    out = t_.substr(begin, pos_ - begin);
    ++pos_;
    return true;
  }

  // A non-negative integer of a few digits, without a leading zero.
  std::optional<int64_t> Small() {
    Space();
    size_t begin = pos_;
    int64_t v = 0;
    while (pos_ < t_.size() && pos_ - begin < 9 && t_[pos_] >= '0' && t_[pos_] <= '9') v = v * 10 + (t_[pos_++] - '0');
    size_t n = pos_ - begin;
    if (n == 0 || (n > 1 && t_[begin] == '0')) return std::nullopt;
    // What follows a number is white space or a delimiter, never more of the number.
    if (pos_ < t_.size() && t_[pos_] != ',' && t_[pos_] != '}' && t_[pos_] != ' ' && t_[pos_] != '\t' &&
        t_[pos_] != '\n' && t_[pos_] != '\r') {
      return std::nullopt;
    }
    return v;
  }

  bool Take(char c) {
    Space();
    if (pos_ >= t_.size() || t_[pos_] != c) return false;
    ++pos_;
    return true;
  }
  void Space() {
    while (pos_ < t_.size() && (t_[pos_] == ' ' || t_[pos_] == '\t' || t_[pos_] == '\n' || t_[pos_] == '\r')) ++pos_;
  }

  std::string_view t_;
  bool keep_args_;
  size_t pos_ = 0;
};

}  // namespace

bool IsPlainServiceCall(std::string_view body) { return EnvelopeReader(body, false).Read().has_value(); }

// ---- runtime ----

struct Runtime::State {
  // What the wiring sets (methods, runtime objects, the error body and the caller's key), read by
  // every call.
  struct Wiring {
    // Shared, so a snapshot takes a method without copying it.
    std::map<std::string, std::shared_ptr<const Method>, std::less<>> methods;
    // The methods that answer in text as well, which serve the page's calls.
    std::map<std::string, std::shared_ptr<const EncodedMethod>, std::less<>> encoded;
    std::map<int, ObjectHandler> objects;
    ErrorMarshaller marshal;
    MistakeClassifier classify;
    CallerKey caller_key = [](const http::Request& r) { return r.headers.GetOr(kClientIDHeader); };
  };
  // Calls with a call id, by caller and id, so a cancellation finds them. Spread over a few maps
  // by the key, each on a cache line of its own: the I/O threads register every call, and one
  // lock for all would move between them on every call.
  struct alignas(64) RunningShard {
    base::Mutex mu;
    std::map<std::string, base::CancelFunc> calls GUARDED_BY(mu);
  };
  static constexpr size_t kRunningShards = 16;

  base::Mutex mu;
  // Registered before Start and never removed, so a pointer taken under `mu` stays valid.
  std::vector<Service> services GUARDED_BY(mu);
  Wiring wiring GUARDED_BY(mu);
  // A copy of `wiring` that calls read without the lock; null after a change until the next call
  // makes a new one. Copies are kept until the runtime goes, as a call may still be reading an
  // older one: the wiring changes a handful of times before the first call, so there are few.
  std::atomic<const Wiring*> current{nullptr};
  std::vector<std::unique_ptr<const Wiring>> snapshots GUARDED_BY(mu);
  std::array<RunningShard, kRunningShards> running;
  // How many services have run their start-up hook: Stop shuts down only those.
  size_t started GUARDED_BY(mu) = 0;
  bool stopped GUARDED_BY(mu) = false;
  // Calls wait while this is set (HoldCallsUntilStarted until Start returns or Stop).
  bool holding GUARDED_BY(mu) = false;
  // `holding` as seen without the lock: once false it stays false, so every call after the
  // start reads it and goes on, without taking the lock that all the I/O threads share.
  std::atomic<bool> may_hold{false};
  base::CondVar released;
  ChunkAssembler chunks;  // thread-safe on its own

  void Release() EXCLUDES(mu) {
    base::MutexLock lk(mu);
    holding = false;
    may_hold.store(false, std::memory_order_release);
    released.SignalAll();
  }
  // Returns once calls are no longer held; the call's own end, or a Stop that came before the
  // start finished, is its error.
  base::Error AwaitStart(const base::Context& ctx) EXCLUDES(mu) {
    if (!may_hold.load(std::memory_order_acquire)) return {};
    {
      base::MutexLock lk(mu);
      if (!holding) return {};
    }
    // Registered outside the lock: a context that has already ended runs it at once.
    base::DoneCallback on_end = ctx.done().OnDone([this] {
      base::MutexLock lk(mu);
      released.SignalAll();
    });
    base::MutexLock lk(mu);
    while (holding && !ctx.Err()) released.Wait(mu);
    if (holding) return ctx.Cause();
    if (stopped) return base::Error::New("runtime stopped");
    return {};
  }

  // The wiring as it stands, without a lock once a call has seen it.
  const Wiring& Wired() EXCLUDES(mu) {
    if (const Wiring* w = current.load(std::memory_order_acquire)) return *w;
    base::MutexLock lk(mu);
    if (const Wiring* w = current.load(std::memory_order_acquire)) return *w;
    snapshots.push_back(std::make_unique<const Wiring>(wiring));
    current.store(snapshots.back().get(), std::memory_order_release);
    return *snapshots.back();
  }
  // After a change of `wiring` under `mu`: the next call takes a new copy.
  void Rewired() REQUIRES(mu) { current.store(nullptr, std::memory_order_release); }

  RunningShard& ShardOf(std::string_view key) { return running[std::hash<std::string_view>{}(key) % kRunningShards]; }

  std::string ErrorBody(const Wiring& wired, const base::Error& err) {
    if (wired.marshal) {
      if (auto body = wired.marshal(err)) return *body;
    }
    return DefaultErrorBody(err.Message());
  }
  // A failed call's answer: the caller's mistake with its status and short text (a form's
  // errors keep their body), anything else 500 with the error's body.
  void WriteCallError(http::ResponseWriter& w, const Wiring& wired, const base::Error& err) {
    std::optional<CallerMistake> mistake;
    if (base::Is(err, kErrInvalidArguments)) {
      mistake = CallerMistake{400, std::string(kErrInvalidArguments.text())};
    } else if (wired.classify) {
      mistake = wired.classify(err);
    }
    if (!mistake) return WriteJSON(w, 500, ErrorBody(wired, err));
    std::optional<std::string> body = wired.marshal ? wired.marshal(err) : std::nullopt;
    WriteJSON(w, mistake->status, body ? std::move(*body) : DefaultErrorBody(mistake->message));
  }

  void Serve(http::ResponseWriter& w, http::Request& req);
};

Runtime::Runtime() : state_(std::make_shared<State>()) {}
Runtime::~Runtime() { Stop(); }

void Runtime::Register(Service service) {
  base::MutexLock lk(state_->mu);
  State::Wiring& w = state_->wiring;
  // The latest registration of a name answers it, in either form.
  for (const auto& [name, m] : service.methods) {
    w.methods[service.name + "." + name] = std::make_shared<const Method>(m);
    w.encoded.erase(service.name + "." + name);
  }
  for (const auto& [name, m] : service.encoded_methods) {
    w.encoded[service.name + "." + name] = std::make_shared<const EncodedMethod>(m);
  }
  state_->services.push_back(std::move(service));
  state_->Rewired();
}
void Runtime::SetErrorMarshaller(ErrorMarshaller marshal) {
  base::MutexLock lk(state_->mu);
  state_->wiring.marshal = std::move(marshal);
  state_->Rewired();
}
void Runtime::SetMistakeClassifier(MistakeClassifier classify) {
  base::MutexLock lk(state_->mu);
  state_->wiring.classify = std::move(classify);
  state_->Rewired();
}
void Runtime::RegisterObject(int object, ObjectHandler handler) {
  base::MutexLock lk(state_->mu);
  state_->wiring.objects[object] = std::move(handler);
  state_->Rewired();
}
void Runtime::SetCallerKey(CallerKey key) {
  base::MutexLock lk(state_->mu);
  state_->wiring.caller_key = std::move(key);
  state_->Rewired();
}

std::vector<std::string> Runtime::ServiceNames() const {
  base::MutexLock lk(state_->mu);
  std::vector<std::string> out;
  for (const auto& s : state_->services) out.push_back(s.name);
  return out;
}

void Runtime::HoldCallsUntilStarted() {
  base::MutexLock lk(state_->mu);
  if (state_->stopped) return;
  state_->holding = true;
  state_->may_hold.store(true, std::memory_order_release);
}

base::Error Runtime::Start(const base::Context& ctx) {
  std::vector<Service*> services;
  {
    base::MutexLock lk(state_->mu);
    for (auto& s : state_->services) services.push_back(&s);
  }
  // Every way out lets the held calls go: to the started services, or to the failed start.
  struct ReleaseCalls {
    State* s;
    ~ReleaseCalls() { s->Release(); }
  } release_calls{state_.get()};
  auto set_started = [this](size_t n) {
    base::MutexLock lk(state_->mu);
    state_->started = n;
  };
  for (size_t i = 0; i < services.size(); ++i) {
    if (!services[i]->on_startup) {
      set_started(i + 1);
      continue;
    }
    base::Error err = services[i]->on_startup(ctx);
    if (err) {
      for (size_t j = i; j-- > 0;) {
        if (services[j]->on_shutdown) services[j]->on_shutdown();
      }
      set_started(0);
      return base::Wrap(err, fmt::format("start service {}", services[i]->name));
    }
    set_started(i + 1);
  }
  return {};
}

void Runtime::Stop() {
  std::vector<Service*> services;
  std::vector<base::CancelFunc> cancels;
  size_t started;
  {
    base::MutexLock lk(state_->mu);
    if (state_->stopped) return;
    state_->stopped = true;
    state_->holding = false;
    state_->may_hold.store(false, std::memory_order_release);
    state_->released.SignalAll();
    for (auto& s : state_->services) services.push_back(&s);
    started = state_->started;
  }
  for (auto& shard : state_->running) {
    base::MutexLock lk(shard.mu);
    for (auto& [k, c] : shard.calls) cancels.push_back(c);
  }
  for (auto& c : cancels) c(base::Error::New("runtime stopped"));
  for (size_t j = std::min(started, services.size()); j-- > 0;) {
    if (services[j]->on_shutdown) {
      try {
        services[j]->on_shutdown();
      } catch (const std::exception& e) {
        base::log::Printf("webruntime: shut down {}: {}", services[j]->name, e.what());
      }
    }
  }
}

base::Result<base::json::Value> Runtime::Call(const base::Context& ctx, std::string_view name,
                                              const base::json::Value& args) {
  const State::Wiring& wired = state_->Wired();
  auto it = wired.methods.find(name);
  if (it == wired.methods.end()) return base::Errorf("unknown method {}", base::Quote(name));
  const Method& m = *it->second;
  TRY(state_->AwaitStart(ctx));
  try {
    return m(ctx, args);
  } catch (const std::exception& e) {
    base::log::Printf("webruntime: call {} failed: {}", name, e.what());
    return base::Errorf("call {} failed: {}", name, e.what());
  }
}

void Runtime::State::Serve(http::ResponseWriter& w, http::Request& req) {
  if (req.method != "POST") {
    w.headers().Set("Allow", "POST");
    http::WriteText(w, 405, "method not allowed");
    return;
  }
  const Wiring& wired = Wired();
  std::string caller = wired.caller_key ? wired.caller_key(req) : std::string();
  std::string assembled;
  auto body = chunks.ReadBodyInPlace(w, req, caller, assembled);
  if (!body) return;
  // A page's service call is read straight from its envelope; every other envelope (and any
  // that reads differently) goes through the full parser.
  int64_t obj = kObjectCall;
  int64_t meth = 0;
  base::json::Value args;
  CallEnvelope call;
  if (auto fast = EnvelopeReader(*body).Read()) {
    call = std::move(*fast);
  } else {
    auto env = base::json::Parse(*body);
    const base::json::Value* object = env.ok() ? env->Find("object") : nullptr;
    const base::json::Value* method = env.ok() ? env->Find("method") : nullptr;
    if (!object || !method || !object->as_int() || !method->as_int()) {
      WriteJSON(w, 400, DefaultErrorBody("invalid runtime request"));
      return;
    }
    obj = *object->as_int();
    meth = *method->as_int();
    // Moved, not copied: an upload chunk's arguments carry a few hundred KiB of base64 text, and
    // each copy of it was a quarter of such a call's CPU.
    if (auto* a = env->Find("args")) args = std::move(*a);
    if (obj == kObjectCall && meth == 0) {
      const base::json::Value* name = args.Find("name");
      if (!name || !name->is_string()) {
        WriteJSON(w, 400, DefaultErrorBody("invalid runtime call: missing method name"));
        return;
      }
      call.name = name->as_string();
      if (auto* a = args.Find("args"); a && !a->is_null()) {
        if (!a->is_array()) {
          WriteJSON(w, 400, DefaultErrorBody("invalid runtime call: args must be an array"));
          return;
        }
        call.args = std::move(*a);
      }
      if (const auto* c = args.Find("callId"); c && c->is_string()) call.call_id = c->as_string();
    }
  }
  if (obj == kObjectCall && meth == 0) {
    std::string_view name = call.name;
    const base::json::Value& call_args = call.args;
    const Method* m = nullptr;
    const EncodedMethod* em = nullptr;
    if (auto it = wired.encoded.find(name); it != wired.encoded.end()) {
      em = it->second.get();
    } else if (auto mit = wired.methods.find(name); mit != wired.methods.end()) {
      m = mit->second.get();
    }
    if (!m && !em) {
      WriteJSON(w, 404, DefaultErrorBody(fmt::format("unknown method {}", base::Quote(name))));
      return;
    }
    auto [ctx, cancel] = base::WithCancel(req.ctx);
    std::string running_key;
    RunningShard* shard = nullptr;
    if (!call.call_id.empty()) {
      running_key.reserve(caller.size() + 1 + call.call_id.size());
      running_key.append(caller).push_back('\0');
      running_key.append(call.call_id);
      shard = &ShardOf(running_key);
      base::MutexLock lk(shard->mu);
      shard->calls[running_key] = cancel;
    }
    // The answer's text: the method's own, or the encoding of its value.
    base::Result<std::string> out = base::Error::New("call failed");
    try {
      if (base::Error held = AwaitStart(ctx)) {
        out = held;
      } else if (em) {
        out = (*em)(ctx, call_args);
      } else if (base::Result<base::json::Value> result = (*m)(ctx, call_args); !result.ok()) {
        out = result.error();
      } else {
        std::string text;
        base::json::Writer jw(text);
        jw.Value(*result);
        if (jw.err()) {
          out = base::Wrap(jw.err(), "encode result");
        } else {
          out = std::move(text);
        }
      }
    } catch (const std::exception& e) {
      base::log::Printf("webruntime: call {} failed: {}", name, e.what());
      out = base::Errorf("call {} failed: {}", name, e.what());
    }
    cancel();
    if (shard) {
      base::MutexLock lk(shard->mu);
      shard->calls.erase(running_key);
    }
    if (!out.ok()) {
      WriteCallError(w, wired, out.error());
      return;
    }
    WriteJSON(w, 200, std::move(*out));
    return;
  }
  if (obj == kObjectCancelCall && meth == 0) {
    std::string call_id;
    if (const auto* c = args.Find("callId"); c && c->is_string()) call_id = c->as_string();
    base::CancelFunc c;
    {
      std::string key = caller + '\0' + call_id;
      RunningShard& shard = ShardOf(key);
      base::MutexLock lk(shard.mu);
      auto it = shard.calls.find(key);
      if (it != shard.calls.end()) c = it->second;
    }
    if (!call_id.empty()) c(base::Error::New("call canceled"));
    WriteJSON(w, 200, "null");
    return;
  }
  auto it = wired.objects.find(static_cast<int>(obj));
  if (it == wired.objects.end() || !it->second) {
    WriteJSON(w, 404, DefaultErrorBody(fmt::format("unknown runtime object {} method {}", obj, meth)));
    return;
  }
  it->second(w, req, static_cast<int>(meth), args);
}

http::Handler Runtime::Handler() {
  std::weak_ptr<State> weak = state_;
  return [weak](http::ResponseWriter& w, http::Request& req) {
    auto s = weak.lock();
    if (!s) {
      http::WriteText(w, 503, "runtime stopped");
      return;
    }
    s->Serve(w, req);
  };
}

// ---- events ----

base::Result<std::string> EncodeEvent(const Event& event) {
  if (event.data_error) return event.data_error;
  std::string out;
  base::json::Writer jw(out);
  jw.BeginObject();
  jw.Key("name");
  jw.String(event.name);
  jw.Key("data");
  jw.Raw(event.data.empty() ? std::string_view("null") : std::string_view(event.data));
  if (!event.sender.empty()) {
    jw.Key("sender");
    jw.String(event.sender);
  }
  jw.EndObject();
  if (jw.err()) return jw.err();
  return out;
}

struct EventBus::State {
  struct Listener {
    std::string name;
    std::function<void(const Event&)> fn;
  };

  base::Mutex mu;
  base::CondVar cv;
  std::deque<Event> queue GUARDED_BY(mu);
  bool stopping GUARDED_BY(mu) = false;
  bool busy GUARDED_BY(mu) = false;
  std::vector<std::function<void(Event&)>> hooks GUARDED_BY(mu);
  std::map<int, std::shared_ptr<Listener>> listeners GUARDED_BY(mu);
  int next_id GUARDED_BY(mu) = 1;
  // The listener being called on the delivery thread (0 between calls): dropping its
  // registration from another thread waits for the call to end, so the owner may free what the
  // listener uses as soon as the registration is gone.
  int delivering GUARDED_BY(mu) = 0;
  std::thread::id delivery_thread GUARDED_BY(mu);
  std::function<void(Event&)> frontend GUARDED_BY(mu);
  std::map<std::string, EventDeclaration, std::less<>> declared GUARDED_BY(mu);
  base::Thread thread;  // joined by EventBus::Stop

  // The listener `id` marked as being called; null when its registration went since the event
  // was taken from the queue.
  std::shared_ptr<Listener> Enter(int id) EXCLUDES(mu) {
    base::MutexLock lk(mu);
    auto it = listeners.find(id);
    if (it == listeners.end()) return nullptr;
    delivering = id;
    return it->second;
  }
  void Leave() EXCLUDES(mu) {
    base::MutexLock lk(mu);
    delivering = 0;
    cv.SignalAll();
  }

  void Unsubscribe(int id) EXCLUDES(mu) {
    std::shared_ptr<Listener> gone;  // released after the lock
    base::MutexLock lk(mu);
    if (auto it = listeners.find(id); it != listeners.end()) {
      gone = std::move(it->second);
      listeners.erase(it);
    }
    // A listener that drops its own registration must not wait for itself.
    if (std::this_thread::get_id() == delivery_thread) return;
    while (delivering == id) cv.Wait(mu);
  }

  void Run() {
    mu.lock();
    delivery_thread = std::this_thread::get_id();
    for (;;) {
      while (!stopping && queue.empty()) cv.Wait(mu);
      if (queue.empty()) break;
      Event e = std::move(queue.front());
      queue.pop_front();
      busy = true;
      auto hs = hooks;
      std::vector<int> ids;
      for (const auto& [id, l] : listeners) {
        if (l->name == "*" || l->name == e.name) ids.push_back(id);
      }
      auto fe = frontend;
      mu.unlock();
      try {
        for (auto& h : hs) h(e);
        if (!e.cancelled) {
          for (int id : ids) {
            std::shared_ptr<Listener> l = Enter(id);
            if (!l) continue;
            try {
              l->fn(e);
            } catch (...) {
              l.reset();
              Leave();
              throw;
            }
            l.reset();
            Leave();
          }
          if (fe) fe(e);
        }
      } catch (const std::exception& ex) {
        base::log::Printf("webruntime: deliver event {}: {}", e.name, ex.what());
      }
      mu.lock();
      busy = false;
      cv.SignalAll();
    }
    mu.unlock();
  }
};

EventBus::EventBus() : state_(std::make_shared<State>()) {
  // The bus joins its thread when it stops, so the thread may hold the state by pointer.
  state_->thread = base::Thread("event bus", [s = state_.get()] { s->Run(); });
}
EventBus::~EventBus() { Stop(); }

void EventBus::Emit(std::string name, std::string data_json) {
  Event e;
  e.name = std::move(name);
  e.data = data_json.empty() ? "null" : std::move(data_json);
  EmitEvent(std::move(e));
}

base::Error EventBus::Declare(EventDeclaration declaration) {
  base::MutexLock lk(state_->mu);
  std::string name = declaration.name;
  if (state_->declared.contains(name)) return base::Errorf("webapp: event {} declared twice", base::Quote(name));
  state_->declared[name] = std::move(declaration);
  return {};
}

void EventBus::EmitEvent(Event event) {
  base::MutexLock lk(state_->mu);
  if (state_->stopping) return;
  if (auto it = state_->declared.find(event.name);
      it != state_->declared.end() && it->second.payload_type != event.payload_type) {
    // The emitting domain and its declaration disagree: a programming error, not input.
    base::log::Printf("webapp: event {} dropped: its payload is not the declared {}", event.name,
                      it->second.payload_type_name);
    return;
  }
  state_->queue.push_back(std::move(event));
  state_->cv.SignalAll();
}

void EventBus::AddHook(std::function<void(Event&)> hook) {
  base::MutexLock lk(state_->mu);
  state_->hooks.push_back(std::move(hook));
}
base::Registration EventBus::Subscribe(std::string name, std::function<void(const Event&)> listener) {
  base::MutexLock lk(state_->mu);
  int id = state_->next_id++;
  state_->listeners[id] = std::make_shared<State::Listener>(State::Listener{std::move(name), std::move(listener)});
  return base::Registration([weak = std::weak_ptr<State>(state_), id] {
    if (auto s = weak.lock()) s->Unsubscribe(id);
  });
}
void EventBus::SetFrontend(std::function<void(Event&)> frontend) {
  base::MutexLock lk(state_->mu);
  state_->frontend = std::move(frontend);
}
void EventBus::Drain() {
  base::MutexLock lk(state_->mu);
  while (!state_->queue.empty() || state_->busy) state_->cv.Wait(state_->mu);
}
void EventBus::Stop() {
  {
    base::MutexLock lk(state_->mu);
    state_->stopping = true;
    state_->cv.SignalAll();
  }
  // Delivers what is queued, then ends. (Stopping the bus from one of its own listeners is not
  // supported: the thread cannot join itself.)
  state_->thread.Join();
}

// ---- the plain HTTP transport ----

base::Error HTTPTransport::Start(const base::Context& ctx, Runtime& runtime) {
  auto handler = std::make_unique<const http::Handler>(runtime.Handler());
  base::MutexLock lk(mu_);
  started_.push_back(std::move(handler));
  runtime_.store(started_.back().get(), std::memory_order_release);
  return {};
}
base::Error HTTPTransport::Stop() { return {}; }
void HTTPTransport::ServeAssets(http::Handler assets) {
  base::MutexLock lk(mu_);
  assets_ = std::move(assets);
}
const http::Handler* HTTPTransport::RuntimeHandler() const { return runtime_.load(std::memory_order_acquire); }
http::Middleware HTTPTransport::Middleware() {
  return [this](http::Handler next) -> http::Handler {
    return [this, next](http::ResponseWriter& w, http::Request& req) {
      if (req.path == kRuntimeCallPath) {
        auto h = RuntimeHandler();
        if (!h) {
          http::WriteText(w, 503, "runtime is not started");
          return;
        }
        (*h)(w, req);
        return;
      }
      if (req.path == kRuntimeScriptPath) {
        ServePageRuntimeScript(w, req);
        return;
      }
      next(w, req);
    };
  };
}

void ServePageRuntimeScript(http::ResponseWriter& w, http::Request& req) {
  std::string_view js = PageRuntimeScript();
  w.headers().Set("Content-Type", "application/javascript");
  w.headers().Set("Cache-Control", "no-cache");
  w.headers().Set("Content-Length", std::to_string(js.size()));
  w.WriteHeader(200);
  if (req.method != "HEAD") (void)w.Write(js);
}

}  // namespace platform::webapp::runtime
