#include "platform/webapp/events/events.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "base/testing/fake_clock.h"
#include "base/testing/matchers.h"
#include "platform/webapp/browser/testing/stack.h"

namespace platform::webapp::events {
namespace {

using base::testing::IsOk;

// A writer that blocks until released, like a browser that stopped reading.
struct StuckWriter : std::enable_shared_from_this<StuckWriter> {
  std::mutex mu;
  std::condition_variable cv;
  bool released = false;
  int writes = 0;
  base::Notification failed;

  EventDelivery::Writer Writer() {
    return [self = shared_from_this()](const std::string&) {
      auto* t = self.get();
      std::unique_lock lk(t->mu);
      auto& mu = t->mu;
      (void)mu;
      auto& writes = t->writes;
      auto& cv = t->cv;
      auto& released = t->released;
      ++writes;
      cv.notify_all();
      cv.wait(lk, [&] { return released; });
      return base::Error::New("closed");
    };
  }
  std::function<void()> Fail() {
    return [self = shared_from_this()] {
      {
        std::lock_guard lk(self->mu);
        self->released = true;
        self->cv.notify_all();
        if (self->failed.HasBeenNotified()) return;
      }
      self->failed.Notify();
    };
  }
  void WaitWriting() {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return writes > 0; });
  }
};

std::shared_ptr<const std::string> Msg(size_t n) { return std::make_shared<const std::string>(n, 'x'); }

TEST(EventDelivery, DropsSocketThatFallsBehind) {
  struct Case {
    std::string name;
    size_t message_size;
    int fits;  // messages accepted behind the one being written
  } cases[] = {
      {"256 messages waiting", 10, 256}, {"4 MiB queued", 1 << 20, 3},  // the one being written counts too
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    base::FakeClock clock;
    auto wp = std::make_shared<StuckWriter>();
    StuckWriter& w = *wp;
    auto d = std::make_unique<EventDelivery>(base::Context::Background(), w.Writer(), w.Fail(), EventLimits{}, clock);
    d->Enqueue(Msg(tc.message_size));
    w.WaitWriting();
    for (int i = 0; i < tc.fits; ++i) d->Enqueue(Msg(tc.message_size));
    EXPECT_FALSE(d->ctx().Err());
    d->Enqueue(Msg(tc.message_size));
    EXPECT_TRUE(d->ctx().Err());
    EXPECT_TRUE(w.failed.WaitFor(std::chrono::seconds(5)));
    d->Stop();  // the writer has returned: the socket's close released it
    EXPECT_FALSE(d->writing());
  }
}

TEST(EventDelivery, WriteDeadlineOnInjectedClock) {
  base::FakeClock clock;
  auto wp = std::make_shared<StuckWriter>();
  StuckWriter& w = *wp;
  auto d = std::make_unique<EventDelivery>(base::Context::Background(), w.Writer(), w.Fail(), EventLimits{}, clock);
  d->Enqueue(Msg(10));
  w.WaitWriting();
  for (int i = 0; i < 100 && clock.PendingTimers() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  clock.Advance(std::chrono::milliseconds(9999));
  EXPECT_FALSE(w.failed.HasBeenNotified());
  clock.Advance(std::chrono::milliseconds(1));
  EXPECT_TRUE(w.failed.WaitFor(std::chrono::seconds(5)));
  // The failed write ends the writer, which disconnects on its way out.
  EXPECT_TRUE(d->ctx().done().WaitFor(std::chrono::seconds(5)));
  d->Stop();
  EXPECT_EQ(d->queued_bytes(), 0);
}

TEST(HostEventDispatcher, DropsBeforeAttachThenReachesBus) {
  struct App : EventApplication {
    std::vector<std::string> bus, windows;
    void EmitOnBus(runtime::Event e) override { bus.push_back(e.name + "=" + e.data); }
    void DeliverToWindows(runtime::Event& e) override { windows.push_back(e.name); }
  } app;
  HostEventDispatcher d;
  d.Emit("early:event");
  EmitTo(nullptr, "absent:dispatcher");
  base::Registration attached = d.Attach(&app);
  d.Emit("late:event");
  d.EmitValue("typed:event", std::vector<int>{7});
  runtime::Event e;
  e.name = "to:windows";
  d.Dispatch(e);
  EXPECT_EQ(app.bus, (std::vector<std::string>{"late:event=null", "typed:event=[7]"}));
  EXPECT_EQ(app.windows, (std::vector<std::string>{"to:windows"}));
  // Once the application has gone the dispatcher holds no pointer to it.
  attached.Reset();
  d.Emit("gone:event");
  d.Dispatch(e);
  EXPECT_EQ(app.bus.size(), 2u);
  EXPECT_EQ(app.windows.size(), 1u);
}

class SocketTest : public ::testing::Test {
 protected:
  base::Result<std::unique_ptr<http::testing::WsClient>> Dial() {
    auto r = s.Page("GET", "/tarnwick/events");
    r.raw_query = "compatibility=2%3A0.5.1";
    r.headers.Add("Origin", "http://100.64.0.1");
    return http::testing::WsClient::Dial("127.0.0.1", s.port, r);
  }
  void WaitSockets(size_t n) {
    for (int i = 0; i < 1000 && s.transport.events().sockets() != n; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ASSERT_EQ(s.transport.events().sockets(), n);
  }
  void Emit(std::string name, std::string data = "null") {
    runtime::Event e;
    e.name = std::move(name);
    e.data = std::move(data);
    s.transport.DispatchFrontendEvent(e);
  }
  browser::testing::Stack s;
};

// Open event sockets hold no handler thread: one browser with many sockets leaves the threads
// other browsers' requests need, and every socket still gets its events.
TEST(EventSockets, ManyOpenSocketsLeaveTheHandlerThreadsFree) {
  http::ServerOptions opts = browser::RemoteServerOptions();
  opts.max_handlers = 4;
  browser::testing::Stack s(true, {}, opts);
  std::vector<std::unique_ptr<http::testing::WsClient>> open;
  for (int i = 0; i < 24; ++i) {
    auto r = s.Page("GET", "/tarnwick/events", "hog");
    r.raw_query = "compatibility=2%3A0.5.1";
    r.headers.Add("Origin", "http://100.64.0.1");
    auto ws = http::testing::WsClient::Dial("127.0.0.1", s.port, r);
    ASSERT_THAT(ws, IsOk());
    open.push_back(std::move(*ws));
  }
  for (int i = 0; i < 1000 && s.transport.events().sockets() != open.size(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  ASSERT_EQ(s.transport.events().sockets(), open.size());
  http::testing::Client c("127.0.0.1", s.port);
  auto call = c.Do(s.Call(R"({"object":0,"method":0,"args":{"name":"Who.Am"}})", "other"));
  ASSERT_THAT(call, IsOk());
  EXPECT_EQ(call->status, 200);
  EXPECT_EQ(call->body, R"("browser:other")");
  runtime::Event e;
  e.name = "test:tick";
  s.transport.DispatchFrontendEvent(e);
  for (auto& ws : open) {
    auto m = ws->Read();
    ASSERT_THAT(m, IsOk());
    EXPECT_EQ(*m, R"({"name":"test:tick","data":null})");
  }
}

TEST_F(SocketTest, SlowReaderIsDroppedOthersKeepReceiving) {
  auto slow = Dial();
  ASSERT_THAT(slow, IsOk());
  (*slow)->ShrinkReceiveBuffer();
  auto good = Dial();
  ASSERT_THAT(good, IsOk());
  WaitSockets(2);
  // 1 MiB events: the slow page stops reading, so within a few events its queue passes 4 MiB.
  std::string payload = "\"" + std::string(1 << 20, 'a') + "\"";
  for (int i = 0; i < 12 && s.transport.events().sockets() == 2; ++i) {
    Emit("big:event", payload);
    auto m = (*good)->Read();
    ASSERT_THAT(m, IsOk());
  }
  WaitSockets(1);
  Emit("small:event");
  auto m = (*good)->Read();
  ASSERT_THAT(m, IsOk());
  EXPECT_EQ(*m, R"({"name":"small:event","data":null})");
}

// Resident memory of this process.
int64_t ResidentBytes() {
  std::ifstream statm("/proc/self/statm");
  int64_t size = 0, resident = 0;
  statm >> size >> resident;
  return resident * sysconf(_SC_PAGESIZE);
}

// The page sends nothing large on its socket: a page that sends a big message is closed at once,
// and the sockets' read buffers never hold what it sent.
TEST_F(SocketTest, LargeMessagesFromPagesCloseTheirSocketsAndHoldNoMemory) {
  constexpr int kSockets = 60;
  std::vector<std::unique_ptr<http::testing::WsClient>> open;
  for (int i = 0; i < kSockets; ++i) {
    auto ws = Dial();
    ASSERT_THAT(ws, IsOk());
    open.push_back(std::move(*ws));
  }
  WaitSockets(kSockets);
  int64_t before = ResidentBytes();
  const std::string big(1 << 20, 'x');
  for (auto& ws : open) (void)ws->Write(big);
  int64_t after = ResidentBytes();
  EXPECT_LT(after - before, int64_t{16} << 20) << "the sockets hold what their pages sent";
  ASSERT_NO_FATAL_FAILURE(WaitSockets(0));
  // The close frame (1009) may be lost to the reset of the unread rest: the end is what counts.
  for (auto& ws : open) EXPECT_FALSE(ws->Read().ok());
}

TEST_F(SocketTest, DisconnectAllDuringAcceptClosesTheNewSocket) {
  s.transport.events().after_accept_for_test = [&] { s.transport.events().Disconnect(); };
  auto ws = Dial();
  ASSERT_THAT(ws, IsOk());
  EXPECT_FALSE((*ws)->Read().ok());
  EXPECT_EQ(s.transport.events().sockets(), 0u);
}

TEST_F(SocketTest, BadPayloadDropsSocketsButNativeStillGetsIt) {
  std::vector<std::string> native;
  BrowserEvents events([&](runtime::Event& e) { native.push_back(e.name); });
  runtime::Event bad;
  bad.name = "bad:payload";
  bad.data_error = base::Error::New("json: unsupported value: NaN");
  events.Dispatch(bad);  // no sockets: nothing is encoded
  EXPECT_EQ(native, std::vector<std::string>{"bad:payload"});

  auto ws = Dial();
  ASSERT_THAT(ws, IsOk());
  WaitSockets(1);
  s.transport.DispatchFrontendEvent(bad);
  EXPECT_FALSE((*ws)->Read().ok());
  WaitSockets(0);
}

TEST_F(SocketTest, AfterCloseUpgradesAreClosedAtOnce) {
  auto open = Dial();
  ASSERT_THAT(open, IsOk());
  WaitSockets(1);
  s.transport.events().Close();
  EXPECT_FALSE((*open)->Read().ok());
  auto late = Dial();
  ASSERT_THAT(late, IsOk());
  EXPECT_FALSE((*late)->Read().ok());
  EXPECT_EQ(s.transport.events().sockets(), 0u);
}

}  // namespace
}  // namespace platform::webapp::events
