#pragma once
// The window framework's runtime core, shared by the native window and remote browsers: bound UI
// services, the runtime-call protocol over HTTP (src/platform/webapp/README.md has the wire format), the
// chunked-body assembly, the event bus and the transport hook. Nothing here touches the GUI.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/callback.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/result.h"
#include "base/sync.h"
#include "platform/http/handler.h"
#include "platform/webapp/runtime/event.h"
#include "platform/webapp/runtime/service.h"

namespace platform::webapp::runtime {

inline constexpr std::string_view kRuntimeCallPath = "/tarnwick/runtime";
inline constexpr std::string_view kRuntimeScriptPath = "/tarnwick/runtime.js";
inline constexpr std::string_view kCustomScriptPath = "/tarnwick/custom.js";
inline constexpr std::string_view kEventSocketPath = "/tarnwick/runtime/events";

inline constexpr std::string_view kWindowIDHeader = "x-tarnwick-window-id";
inline constexpr std::string_view kWindowNameHeader = "x-tarnwick-window-name";
inline constexpr std::string_view kClientIDHeader = "x-tarnwick-client-id";
inline constexpr std::string_view kChunkIDHeader = "x-tarnwick-chunk-id";
inline constexpr std::string_view kChunkIndexHeader = "x-tarnwick-chunk-index";
inline constexpr std::string_view kChunkTotalHeader = "x-tarnwick-chunk-total";

// Runtime object numbers of the call envelope.
enum RuntimeObject : int {
  kObjectCall = 0,
  kObjectApplication = 1,
  kObjectClipboard = 2,
  kObjectEvents = 3,
  kObjectContextMenu = 4,
  kObjectDialogs = 5,
  kObjectWindows = 6,
  kObjectScreens = 7,
  kObjectSystem = 8,
  kObjectBrowser = 9,
  kObjectCancelCall = 10,
};

// The window a native call came from; the window layer puts it into the call's context.
struct WindowRef {
  uint64_t id = 0;
  std::string name;
};
base::Context WithWindow(const base::Context& ctx, WindowRef window);
const WindowRef* CallingWindow(const base::Context& ctx);

// Turns a failed call's error into its JSON body; nullopt keeps the default {"message": text}.
using ErrorMarshaller = std::function<std::optional<std::string>(const base::Error&)>;
// Tells the caller's mistakes from the call's failures (nullopt: a failure, answered 500).
// Arguments that do not decode are a mistake (400) without it.
using MistakeClassifier = std::function<std::optional<CallerMistake>(const base::Error&)>;
// Handles a runtime object other than calls and cancellation.
using ObjectHandler =
    std::function<void(http::ResponseWriter&, http::Request&, int method, const base::json::Value& args)>;
// The key that keeps one caller's chunks and cancellations apart from another's.
using CallerKey = std::function<std::string(const http::Request&)>;

// Whether `body` is a page's service call (object kObjectCall, method 0) in the envelope the page
// runtime writes, read as the runtime's own quick reader reads it. False says nothing: such a
// body may still be a call, in a spelling only the full JSON parser reads.
bool IsPlainServiceCall(std::string_view body);

// Limits of the chunked-body assembly and of plain call bodies.
struct ChunkLimits {
  int64_t max_body = 64ll << 20;
  int64_t max_chunk = 1ll << 20;
  int64_t max_total_chunks = 1024;
  int64_t max_assembled = 64ll << 20;
  int64_t max_pending_bytes = 128ll << 20;
  size_t max_pending = 32;
  // One caller's share of those (a Browser session's, the native window's): one caller filling
  // the assembly leaves room for every other.
  size_t max_pending_per_caller = 8;
  int64_t max_pending_bytes_per_caller = 64ll << 20;
  base::Duration life = std::chrono::seconds(30);
};

// Reads runtime-call bodies, plain or sent in chunks. One per gate; thread-safe.
class ChunkAssembler {
 public:
  explicit ChunkAssembler(ChunkLimits limits = {}, base::Clock& clock = base::RealClock());
  // The whole body once it is complete. Otherwise nullopt, and the request has been answered
  // (an error, or 200 with an empty body for a chunk before the last). A completed chunked body
  // leaves the request without its chunk headers.
  std::optional<std::string> ReadBody(http::ResponseWriter& w, http::Request& req, const std::string& caller);
  // The same, without a copy: an unchunked body is read where it is, in `req.body`; an assembled
  // one is moved into `assembled`. Valid while both live unchanged.
  std::optional<std::string_view> ReadBodyInPlace(http::ResponseWriter& w, http::Request& req,
                                                  const std::string& caller, std::string& assembled);
  int64_t pending_bytes() const;
  size_t pending() const;

 private:
  struct Key {
    std::string caller, chunk_id;
    auto operator<=>(const Key&) const = default;
  };
  struct Pending {
    int64_t total = 0;
    int64_t next = 0;
    std::string body;
    base::SteadyTime expires_at;
  };
  void DropLocked(std::map<Key, Pending>::iterator it) REQUIRES(mu_);
  int64_t CallerBytesLocked(const std::string& caller) const REQUIRES(mu_);
  // A chunk of a chunked body (its three headers in `id`, `index_text` and `total_text`).
  std::optional<std::string> ReadChunk(http::ResponseWriter& w, http::Request& req, const std::string& caller,
                                       const std::string& id, const std::string* index_text,
                                       const std::string* total_text);

  const ChunkLimits limits_;
  base::Clock& clock_;
  mutable base::Mutex mu_;
  std::map<Key, Pending> chunks_ GUARDED_BY(mu_);
  // The bytes held by every pending body together.
  int64_t pending_bytes_ GUARDED_BY(mu_) = 0;
};

class Runtime {
 public:
  Runtime();
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Before Start. Services are kept in registration order.
  void Register(Service service);
  void SetErrorMarshaller(ErrorMarshaller marshal);
  void SetMistakeClassifier(MistakeClassifier classify);
  void RegisterObject(int object, ObjectHandler handler);
  void SetCallerKey(CallerKey key);

  // Runs the start-up hooks in registration order; when one fails, the services already started
  // get their shut-down hooks (in reverse) and the error comes back naming the service.
  base::Error Start(const base::Context& ctx);
  // Before Start: bound-method calls that arrive from now on wait until Start has returned, so
  // the window may load its page while the hooks run and no call reaches a service whose hook
  // has not run. A waiting call ends with its context, or fails when Stop comes first.
  void HoldCallsUntilStarted();
  // Cancels running calls and runs the shut-down hooks in reverse order, once.
  void Stop();

  // The runtime-call handler (POST to the runtime-call path).
  http::Handler Handler();
  // Runs one bound method directly ("Service.Method").
  base::Result<base::json::Value> Call(const base::Context& ctx, std::string_view name, const base::json::Value& args);
  std::vector<std::string> ServiceNames() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// The JSON form pages receive: {"name":...,"data":...,"sender":... (left out when empty)}.
base::Result<std::string> EncodeEvent(const Event& event);

// Queues emitted events and delivers each once, in order, on its own thread: hooks (which may
// cancel), then in-process listeners, then the frontend hook (the transport).
class EventBus {
 public:
  EventBus();
  ~EventBus();  // Stop()

  // Never blocks or fails; dropped after Stop.
  void Emit(std::string name, std::string data_json = "null");
  void EmitEvent(Event event);
  template <class T>
  void EmitValue(std::string name, const T& payload) {
    EmitEvent(MakeEvent(EventType<T>{name}, payload));
  }
  template <class T>
  void Emit(const EventType<T>& type, const T& payload) {
    EmitEvent(MakeEvent(type, payload));
  }
  void Emit(const EventType<void>& type) { EmitEvent(MakeEvent(type)); }

  // Tells the bus an event's payload type; from then on an event of that name with another
  // payload (raw JSON text included) is dropped and logged as an application error. A name
  // is declared once: a second declaration is refused ("webapp: event %q declared twice"),
  // so two services cannot both claim one event.
  base::Error Declare(EventDeclaration declaration);

  void AddHook(std::function<void(Event&)> hook);
  // `name` "*" receives every event, until the registration goes. Dropping the registration
  // waits for a call of the listener that is running on the delivery thread to end (unless the
  // listener drops it itself), and the listener is not called again, not even for an event
  // already being delivered: what it uses may be freed right after.
  [[nodiscard]] base::Registration Subscribe(std::string name, std::function<void(const Event&)> listener);
  void SetFrontend(std::function<void(Event&)> frontend);

  // Waits until every event emitted so far has been delivered.
  void Drain();
  // Delivers what is queued, then stops the delivery thread.
  void Stop();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// The transport hook through which the framework carries runtime calls and events. The window
// host installs its browser transport here; `HTTPTransport` is the plain one.
class Transport {
 public:
  virtual ~Transport() = default;
  virtual base::Error Start(const base::Context& ctx, Runtime& runtime) = 0;
  virtual base::Error Stop() = 0;
  // Placed in front of the asset handler for every request.
  virtual http::Middleware Middleware() = 0;
  virtual void ServeAssets(http::Handler assets) = 0;
  // Every event bound for pages comes through here, once.
  virtual void DispatchFrontendEvent(Event& event) = 0;
};

// Serves the runtime-call path with the runtime's handler and the page runtime script.
class HTTPTransport : public Transport {
 public:
  base::Error Start(const base::Context& ctx, Runtime& runtime) override;
  base::Error Stop() override;
  http::Middleware Middleware() override;
  void ServeAssets(http::Handler assets) override;
  void DispatchFrontendEvent(Event& event) override {}
  // The runtime-call handler (after Start; null before), for transports that wrap this one. It
  // stays valid as long as the transport: every call takes it, without a lock or a count.
  const http::Handler* RuntimeHandler() const;

 private:
  mutable base::Mutex mu_;
  // Every handler a Start set, kept for calls that still hold one; the latest is `runtime_`.
  std::vector<std::unique_ptr<const http::Handler>> started_ GUARDED_BY(mu_);
  std::atomic<const http::Handler*> runtime_{nullptr};
  http::Handler assets_ GUARDED_BY(mu_);
};

// The page-side runtime: defines window._tarnwick (call, cancel, on, dispatchEvent, clientId).
std::string_view PageRuntimeScript();
void ServePageRuntimeScript(http::ResponseWriter& w, http::Request& req);

// The default JSON error body {"message": text}.
std::string DefaultErrorBody(std::string_view message);

}  // namespace platform::webapp::runtime
