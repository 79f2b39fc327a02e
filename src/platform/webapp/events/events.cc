#include "platform/webapp/events/events.h"

#include "base/format.h"
#include "base/log.h"

namespace platform::webapp::events {

void HostEventDispatcher::Emit(std::string name, std::string data_json) {
  runtime::Event e;
  e.name = std::move(name);
  e.data = data_json.empty() ? "null" : std::move(data_json);
  EmitEvent(std::move(e));
}

void HostEventDispatcher::EmitEvent(runtime::Event event) {
  EventApplication* app;
  {
    base::ReaderLock lk(mu_);
    app = app_;
  }
  if (app) app->EmitOnBus(std::move(event));
}

void HostEventDispatcher::Dispatch(runtime::Event& event) {
  EventApplication* app;
  {
    base::ReaderLock lk(mu_);
    app = app_;
  }
  if (app) app->DeliverToWindows(event);
}

base::Registration HostEventDispatcher::Attach(EventApplication* app) {
  base::WriterLock lk(mu_);
  app_ = app;
  return base::Registration([this, app] {
    base::WriterLock lk(mu_);
    if (app_ == app) app_ = nullptr;
  });
}

void EmitTo(HostEventDispatcher* d, std::string name, std::string data_json) {
  if (d) d->Emit(std::move(name), std::move(data_json));
}

EventDelivery::EventDelivery(const base::Context& ctx, Writer write, std::function<void()> fail, EventLimits limits,
                             base::Clock& clock)
    : write_(std::move(write)), fail_(std::move(fail)), limits_(limits), clock_(clock) {
  auto [c, cancel] = base::WithCancel(ctx);
  ctx_ = c;
  cancel_ = cancel;
  {
    base::MutexLock lock(mu_);
    disconnect_ = [this] {
      cancel_();
      // Closing never blocks (it only aborts the socket), so a caller holding the browser
      // events' lock does not wait on it.
      try {
        fail_();
      } catch (const std::exception& e) {
        base::log::Printf("windowhost: close event socket: {}", e.what());
      }
    };
  }
  wake_ = ctx_.done().OnDone([this] {
    base::MutexLock lock(mu_);
    cv_.SignalAll();
  });
  writer_ = base::Thread("event writer", [this] { Run(); });
}

EventDelivery::~EventDelivery() { Stop(); }

void EventDelivery::Stop() {
  cancel_();
  writer_.Join();
}

void EventDelivery::Run() {
  for (;;) {
    std::shared_ptr<const std::string> msg;
    {
      base::MutexLock lock(mu_);
      while (!ctx_.Err() && queue_.empty()) cv_.Wait(mu_);
      if (ctx_.Err()) break;
      msg = std::move(queue_.front());
      queue_.pop_front();
      writing_ = true;
    }
    // The deadline runs on the injected clock; when it fires, the socket is closed under the
    // writer, which ends the write. The timer keeps its own flag, so nothing here has to wait
    // for a timer that is firing while the write returns.
    auto late = std::make_shared<std::atomic<bool>>(false);
    auto timer = clock_.AfterFunc(limits_.write_timeout, [late, fail = fail_] {
      late->store(true);
      fail();
    });
    base::Error err;
    try {
      err = write_(*msg);
    } catch (const std::exception& e) {
      err = base::Error::New(e.what());
    }
    timer->Stop();
    {
      base::MutexLock lock(mu_);
      bytes_ -= static_cast<int64_t>(msg->size());
      writing_ = false;
    }
    if (err || late->load()) break;
  }
  if (!ctx_.Err()) Disconnect();
  base::MutexLock lock(mu_);
  queue_.clear();
}

void EventDelivery::Enqueue(std::shared_ptr<const std::string> message) {
  {
    base::MutexLock lock(mu_);
    if (ctx_.Err()) return;
    int64_t size = static_cast<int64_t>(message->size());
    if (bytes_ + size <= limits_.max_bytes && queue_.size() < limits_.max_queued) {
      queue_.push_back(std::move(message));
      bytes_ += size;
      cv_.SignalAll();
      return;
    }
  }
  Disconnect();
}

void EventDelivery::Disconnect() {
  base::OnceClosure disconnect;
  {
    base::MutexLock lock(mu_);
    disconnect = std::move(disconnect_);
  }
  if (disconnect) std::move(disconnect)();
}

void EventDelivery::Cancel() { cancel_(); }

int64_t EventDelivery::queued_bytes() const {
  base::MutexLock lock(mu_);
  return bytes_;
}
bool EventDelivery::writing() const {
  base::MutexLock lock(mu_);
  return writing_;
}

BrowserEvents::BrowserEvents(std::function<void(runtime::Event&)> native, EventLimits limits, base::Clock& clock)
    : native_(std::move(native)), limits_(limits), clock_(clock) {}

BrowserEvents::~BrowserEvents() { Close(); }

void BrowserEvents::Dispatch(runtime::Event& event) {
  if (native_) native_(event);
  if (event.cancelled) return;
  base::MutexLock lk(mu_);
  if (sockets_.empty()) return;
  auto encoded = runtime::EncodeEvent(event);
  if (!encoded.ok()) {
    for (auto& [ws, d] : sockets_) d->Disconnect();
    return;
  }
  auto msg = std::make_shared<const std::string>(std::move(*encoded));
  for (auto& [ws, d] : sockets_) d->Enqueue(msg);
}

// What an accepted socket holds until it ends. Its end runs once: from the socket's reader on an
// I/O thread, or when the reader goes without having run (the server stopped). It never waits
// there: the delivery is handed over for joining off the I/O thread.
struct BrowserEvents::Accepted {
  BrowserEvents* events;
  std::shared_ptr<http::WebSocket> ws;
  std::shared_ptr<EventDelivery> delivery;
  base::DoneCallback on_done;
  bool ended = false;

  void End() {
    if (ended) return;
    ended = true;
    delivery->Cancel();
    ws->Abort();
    {
      base::MutexLock lk(events->mu_);
      auto it = events->sockets_.find(ws.get());
      if (it != events->sockets_.end() && it->second == delivery) events->sockets_.erase(it);
      events->ended_.push_back(std::move(delivery));
    }
    on_done = base::DoneCallback();
    ws.reset();
    // Last: Close waits for this, and `events` may go right after.
    events->serving_.Done();
  }
};

void BrowserEvents::Serve(http::ResponseWriter& w, http::Request& req) {
  JoinEnded();
  w.headers().Set("Content-Type", "application/octet-stream");
  uint64_t epoch;
  {
    base::MutexLock lk(mu_);
    epoch = epoch_;
    serving_.Add();
  }
  auto accepted = w.AcceptWebSocket(req);
  if (!accepted.ok()) {
    serving_.Done();
    return;
  }
  std::shared_ptr<http::WebSocket> ws = *accepted;
  if (after_accept_for_test) after_accept_for_test();
  auto delivery = std::make_shared<EventDelivery>(
      req.ctx, [ws](const std::string& m) { return ws->WriteText(m, std::chrono::hours(24)); }, [ws] { ws->Abort(); },
      limits_, clock_);
  bool refused;
  {
    base::MutexLock lk(mu_);
    // A disconnect-all during the upgrade (or a stop) must not miss this socket.
    refused = stopped_ || epoch_ != epoch;
    if (!refused) sockets_[ws.get()] = delivery;
  }
  if (refused) {
    delivery->Stop();
    ws->Abort();
    serving_.Done();
    return;
  }
  auto socket = std::make_shared<Accepted>(Accepted{this, ws, delivery, {}, false});
  socket->on_done = delivery->ctx().done().OnDone([ws] { ws->Abort(); });
  // Messages from the page are ignored; the socket is read without holding a thread, so open
  // sockets never take the handler threads other requests need.
  struct EndOnce {
    explicit EndOnce(std::shared_ptr<Accepted> s) : socket(std::move(s)) {}
    EndOnce(const EndOnce&) = delete;
    ~EndOnce() { socket->End(); }
    std::shared_ptr<Accepted> socket;
  };
  auto end = std::make_shared<EndOnce>(socket);
  ws->ReadAsync([](std::string) {}, [end](base::Error) { end->socket->End(); });
}

void BrowserEvents::JoinEnded() {
  std::vector<std::shared_ptr<EventDelivery>> ended;
  {
    base::MutexLock lk(mu_);
    ended.swap(ended_);
  }
  for (auto& d : ended) d->Stop();
}

void BrowserEvents::Disconnect() {
  base::MutexLock lk(mu_);
  ++epoch_;
  for (auto& [ws, d] : sockets_) d->Disconnect();
  sockets_.clear();
}

void BrowserEvents::Close() {
  {
    base::MutexLock lk(mu_);
    stopped_ = true;
  }
  Disconnect();
  serving_.Wait();
  JoinEnded();
}

size_t BrowserEvents::sockets() const {
  base::MutexLock lk(mu_);
  return sockets_.size();
}

}  // namespace platform::webapp::events
