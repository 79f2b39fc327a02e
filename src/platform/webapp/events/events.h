#pragma once
// UI events on their way to pages: the application-wide HostEventDispatcher that domains emit
// through, and the browser event sockets ("/tarnwick/events") with one writer, a bounded queue
// and a write deadline each. A slow browser is dropped rather than allowed to hold memory.

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/callback.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/json.h"
#include "base/sync.h"
#include "base/thread.h"
#include "platform/http/handler.h"
#include "platform/webapp/runtime/runtime.h"

namespace platform::webapp::events {

// What the dispatcher needs of the window framework application.
class EventApplication {
 public:
  virtual ~EventApplication() = default;
  // Emits on the framework's event bus (returns at once).
  virtual void EmitOnBus(runtime::Event event) = 0;
  // Delivers the event into each window's page, in the framework's order, unless cancelled.
  virtual void DeliverToWindows(runtime::Event& event) = 0;
};

class HostEventDispatcher {
 public:
  // Publishes one UI event; dropped before Attach. Never fails, from any thread.
  void Emit(std::string name, std::string data_json = "null");
  template <class T>
  void EmitValue(std::string name, const T& payload) {
    EmitEvent(runtime::MakeEvent(runtime::EventType<T>{name}, payload));
  }
  void EmitEvent(runtime::Event event);
  // The typed emitter the UI services are given; it must not outlive the dispatcher.
  runtime::Emitter Emitter() {
    return runtime::Emitter([this](runtime::Event e) { EmitEvent(std::move(e)); });
  }
  // Delivers one event to every native window.
  void Dispatch(runtime::Event& event);
  // From here on Emit reaches `app`, until the registration goes (before `app` does).
  [[nodiscard]] base::Registration Attach(EventApplication* app);

 private:
  base::RWMutex mu_;
  EventApplication* app_ GUARDED_BY(mu_) = nullptr;
};

// Emit on a dispatcher that may be absent.
void EmitTo(HostEventDispatcher* d, std::string name, std::string data_json = "null");

struct EventLimits {
  size_t max_queued = 256;
  int64_t max_bytes = 4ll << 20;
  base::Duration write_timeout = std::chrono::seconds(10);
};

// One socket's writer: its own thread writes queued messages in order, each within the
// deadline. The delivery owns that thread: Stop (or the destructor) ends and joins it.
class EventDelivery {
 public:
  using Writer = std::function<base::Error(const std::string& message)>;
  // Starts the writer. `fail` closes the socket at once and must never block.
  EventDelivery(const base::Context& ctx, Writer write, std::function<void()> fail, EventLimits limits,
                base::Clock& clock);
  ~EventDelivery();  // Stop()
  EventDelivery(const EventDelivery&) = delete;
  EventDelivery& operator=(const EventDelivery&) = delete;

  // Never waits: drops the socket instead when it is behind.
  void Enqueue(std::shared_ptr<const std::string> message) EXCLUDES(mu_);
  // Once only: ends the context and closes the socket.
  void Disconnect() EXCLUDES(mu_);
  void Cancel();
  // Ends the writer (without closing the socket) and waits until it has returned.
  void Stop();
  const base::Context& ctx() const { return ctx_; }
  int64_t queued_bytes() const EXCLUDES(mu_);
  bool writing() const EXCLUDES(mu_);

 private:
  void Run() EXCLUDES(mu_);

  base::Context ctx_ = base::Context::Background();
  base::CancelFunc cancel_;
  const Writer write_;
  const std::function<void()> fail_;
  const EventLimits limits_;
  base::Clock& clock_;
  mutable base::Mutex mu_;
  base::CondVar cv_;
  std::deque<std::shared_ptr<const std::string>> queue_ GUARDED_BY(mu_);
  int64_t bytes_ GUARDED_BY(mu_) = 0;
  bool writing_ GUARDED_BY(mu_) = false;
  base::OnceClosure disconnect_ GUARDED_BY(mu_);
  base::Thread writer_;
  base::DoneCallback wake_;  // last: unregistered before anything it touches goes
};

class BrowserEvents {
 public:
  BrowserEvents(std::function<void(runtime::Event&)> native, EventLimits limits = {},
                base::Clock& clock = base::RealClock());
  ~BrowserEvents();

  // For every event bound for pages: native windows first, then every socket.
  void Dispatch(runtime::Event& event);
  // One upgrade request of "/tarnwick/events" (on a thread that may block): accepts the socket
  // and returns; the socket is then read on the server's I/O thread until it ends.
  void Serve(http::ResponseWriter& w, http::Request& req);
  // Drops every socket (the pages reconnect).
  void Disconnect();
  // Drops every socket, refuses new ones and waits until every socket has ended.
  void Close();
  size_t sockets() const;

  // Test seam: runs after an accept, before the socket is registered.
  std::function<void()> after_accept_for_test;

 private:
  std::function<void(runtime::Event&)> native_;
  EventLimits limits_;
  base::Clock& clock_;
  mutable base::Mutex mu_;
  uint64_t epoch_ GUARDED_BY(mu_) = 0;
  bool stopped_ GUARDED_BY(mu_) = false;
  std::map<http::WebSocket*, std::shared_ptr<EventDelivery>> sockets_ GUARDED_BY(mu_);
  // Deliveries of ended sockets, joined later off the I/O thread (by Serve and Close).
  std::vector<std::shared_ptr<EventDelivery>> ended_ GUARDED_BY(mu_);
  // Sockets being accepted or open; Close waits for them, so none outlives this object.
  base::WaitGroup serving_;

  struct Accepted;
  void JoinEnded() EXCLUDES(mu_);
};

}  // namespace platform::webapp::events
