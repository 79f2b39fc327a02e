/*
 * Checks the runtime and the event bus from outside, through their public calls and answers. Most
 * runtime tests post call envelopes to the handler in memory and compare status and body; one goes
 * through a real server and client, where the transport's middleware has to route the path. The
 * service methods are small lambdas that echo, block or record, so the answer shows what reached
 * them. Tests with threads use notifications and joins to order the steps, and the event bus tests
 * drain the queue before reading what the delivery thread recorded.
 */
#include "platform/webapp/runtime/runtime.h"

#include <atomic>
#include <chrono>
#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/log.h"
#include "base/sync.h"
#include "base/testing/fake_clock.h"
#include "base/testing/matchers.h"
#include "platform/http/server.h"
#include "platform/http/testing/client.h"

namespace platform::webapp::runtime {
namespace {

using base::testing::IsOk;

// Carries no headers, so a test that needs a caller identity or chunk fields adds them to the
// result before serving it.
http::Request Post(std::string body) {
  http::Request r;
  r.method = "POST";
  r.path = std::string(kRuntimeCallPath);
  r.body = std::move(body);
  return r;
}

// Runs the handler on the calling thread, so a call that waits blocks its caller too; tests of
// waiting calls therefore use threads of their own. The request is taken by value: what the
// handler changes in it stays in this copy.
httpmsg::Response Serve(const http::Handler& h, http::Request req) {
  http::Recorder w;
  h(w, req);
  return w.response();
}

// With a log, the start and stop hooks append to it through the raw pointer and without a lock, so
// the vector must outlive the service. With null, the hooks stay unset.
Service Greeter(std::vector<std::string>* log = nullptr) {
  Service s;
  s.name = "Greeter";
  s.methods.push_back(
      {"Hello", [](const base::Context&, const base::json::Value& args) -> base::Result<base::json::Value> {
         // The emptiness test comes first because the second operand indexes element 0. The error
         // text is also the one the marshaller of the first test matches on.
         if (args.as_array().empty() || !args.as_array()[0].is_string()) return base::Error::New("name required");
         return base::json::Value("hello " + args.as_array()[0].as_string());
       }});
  if (log) {
    s.on_startup = [log](const base::Context&) {
      log->push_back("start Greeter");
      return base::Error();
    };
    s.on_shutdown = [log] { log->push_back("stop Greeter"); };
  }
  return s;
}

TEST(Runtime, CallsAndErrorsOverRealServer) {
  Runtime rt;
  rt.Register(Greeter());
  // Replaces the body for one error text and returns nullopt for the rest, which then keep the
  // default {"message": ...} form. No mistake classifier is set, so the marshalled error still
  // answers 500.
  rt.SetErrorMarshaller([](const base::Error& e) -> std::optional<std::string> {
    if (e.Message() == "name required") return std::string(R"({"errors":[{"field":"name","message":"required"}]})");
    return std::nullopt;
  });
  HTTPTransport transport;
  ASSERT_THAT(transport.Start(base::Context::Background(), rt), IsOk());
  // The inner handler stands for the assets: a request the middleware does not take ends there
  // with a plain 404 text, which none of the JSON answers expected below could be mistaken for.
  auto handler = transport.Middleware()(
      [](http::ResponseWriter& w, http::Request&) { http::WriteText(w, 404, "404 page not found"); });
  http::Server server(handler);
  // Port 0 lets the system pick a free port; the client needs the real number, so it is read from
  // the listener before the listener is moved into the server.
  auto l = http::ListenTCP("127.0.0.1:0");
  ASSERT_THAT(l, IsOk());
  int port = l->port();
  ASSERT_THAT(server.Serve(std::move(*l)), IsOk());
  http::testing::Client c("127.0.0.1", port);

  struct Case {
    std::string name, body;
    int status;
    std::string want;
  } cases[] = {
      {"call", R"({"object":0,"method":0,"args":{"callId":"1","name":"Greeter.Hello","args":["ann"]}})", 200,
       R"("hello ann")"},
      {"marshalled error", R"({"object":0,"method":0,"args":{"name":"Greeter.Hello","args":[]}})", 500,
       R"({"errors":[{"field":"name","message":"required"}]})"},
      {"unknown method", R"({"object":0,"method":0,"args":{"name":"Greeter.Nope"}})", 404,
       R"({"message":"unknown method \"Greeter.Nope\""})"},
      {"no method number", R"({"object":0})", 400, R"({"message":"invalid runtime request"})"},
      {"not json", "{", 400, R"({"message":"invalid runtime request"})"},
      {"other object", R"({"object":6,"method":0})", 404, R"({"message":"unknown runtime object 6 method 0"})"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    httpmsg::Request req;
    req.method = "POST";
    req.path = std::string(kRuntimeCallPath);
    req.body = tc.body;
    auto res = c.Do(req);
    ASSERT_THAT(res, IsOk());
    EXPECT_EQ(res->status, tc.status);
    EXPECT_EQ(res->body, tc.want);
  }
  // Calls read the wiring without a lock; what is wired after calls have run is still seen.
  Service later;
  later.name = "Later";
  later.methods.push_back(
      {"Now", [](const base::Context&, const base::json::Value&) -> base::Result<base::json::Value> {
         return base::json::Value("now");
       }});
  rt.Register(std::move(later));
  // Object 6 answered 404 in the table above, before it had a handler. With this one, method 2
  // yields "window 2", and WriteText ends the text with the newline the expected body includes.
  rt.RegisterObject(6, [](http::ResponseWriter& w, http::Request&, int method, const base::json::Value&) {
    http::WriteText(w, 200, fmt::format("window {}", method));
  });
  for (auto [body, want] : {std::pair{R"({"object":0,"method":0,"args":{"name":"Later.Now"}})", R"("now")"},
                            std::pair{R"({"object":6,"method":2})", "window 2\n"}}) {
    httpmsg::Request req;
    req.method = "POST";
    req.path = std::string(kRuntimeCallPath);
    req.body = body;
    auto res = c.Do(req);
    ASSERT_THAT(res, IsOk());
    EXPECT_EQ(res->status, 200) << body;
    EXPECT_EQ(res->body, want);
  }
  httpmsg::Request script;
  script.path = std::string(kRuntimeScriptPath);
  auto js = c.Do(script);
  ASSERT_THAT(js, IsOk());
  EXPECT_EQ(js->headers.GetOr("Content-Type"), "application/javascript");
  EXPECT_NE(js->body.find("window._tarnwick = rt"), std::string::npos);
}

// Envelopes of every shape answer as one document read whole would: a service call's own
// shape is read without the full parser, so odd spellings of it must not read differently.
TEST(Runtime, EnvelopesOfEveryShapeReadAsOneDocument) {
  Runtime rt;
  Service echo;
  echo.name = "Echo";
  // Returns its arguments unchanged, so the response body shows how the envelope's args were read:
  // [1] comes back as "[1]", while missing or null args come back as "[]".
  echo.methods.push_back(
      {"Back",
       [](const base::Context&, const base::json::Value& args) -> base::Result<base::json::Value> { return args; }});
  rt.Register(std::move(echo));
  ASSERT_THAT(rt.Start(base::Context::Background()), IsOk());
  // The answer when the envelope itself cannot be read. An envelope that reads well but holds an
  // unusable name or args gets a 400 with a more specific "invalid runtime call" text instead.
  const std::string bad_request = R"({"message":"invalid runtime request"})";
  struct Case {
    std::string name, body;
    int status;
    std::string want;
  } cases[] = {
      {"brackets and quotes inside strings",
       R"({"object":0,"method":0,"args":{"callId":"c1","name":"Echo.Back","args":[{"a":"]\"}"},[1,[]],"x\\"]}})", 200,
       R"([{"a":"]\"}"},[1,[]],"x\\"])"},
      {"white space everywhere",
       " {\n\t\"object\" : 0 ,\r\"method\":0, \"args\" : { \"args\" : [ 1 ] , \"name\" : \"Echo.Back\" } } ", 200,
       "[1]"},
      {"keys in another order", R"({"args":{"args":[2],"name":"Echo.Back"},"method":0,"object":0})", 200, "[2]"},
      {"a repeated name: the last one",
       R"({"object":0,"method":0,"args":{"name":"No.Such","name":"Echo.Back","args":[3]}})", 200, "[3]"},
      {"a repeated object: the last one", R"({"object":6,"object":0,"method":0,"args":{"name":"Echo.Back"}})", 200,
       "[]"},
      {"an escaped name", R"({"object":0,"method":0,"args":{"name":"Echo.\u0042ack","args":[4]}})", 200, "[4]"},
      {"non-ASCII call id", R"({"object":0,"method":0,"args":{"callId":"é1","name":"Echo.Back","args":[5]}})", 200,
       "[5]"},
      {"null args", R"({"object":0,"method":0,"args":{"name":"Echo.Back","args":null}})", 200, "[]"},
      {"an extra key", R"({"object":0,"method":0,"extra":{"x":[1]},"args":{"name":"Echo.Back","args":[6]}})", 200,
       "[6]"},
      {"args not an array", R"({"object":0,"method":0,"args":{"name":"Echo.Back","args":{"a":1}}})", 400,
       R"({"message":"invalid runtime call: args must be an array"})"},
      {"a name that is no string", R"({"object":0,"method":0,"args":{"name":7,"args":[]}})", 400,
       R"({"message":"invalid runtime call: missing method name"})"},
      {"no name", R"({"object":0,"method":0,"args":{"args":[]}})", 400,
       R"({"message":"invalid runtime call: missing method name"})"},
      {"a leading zero", R"({"object":00,"method":0,"args":{"name":"Echo.Back"}})", 400, bad_request},
      {"a fraction", R"({"object":0.0,"method":0,"args":{"name":"Echo.Back"}})", 400, bad_request},
      {"an exponent", R"({"object":0,"method":0e0,"args":{"name":"Echo.Back"}})", 400, bad_request},
      {"text after the envelope", R"({"object":0,"method":0,"args":{"name":"Echo.Back"}} x)", 400, bad_request},
      {"args cut short", R"({"object":0,"method":0,"args":{"name":"Echo.Back","args":[1,)", 400, bad_request},
      {"an invalid argument", R"({"object":0,"method":0,"args":{"name":"Echo.Back","args":[tru]}})", 400, bad_request},
      {"a trailing comma", R"({"object":0,"method":0,"args":{"name":"Echo.Back",}})", 400, bad_request},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto res = Serve(rt.Handler(), Post(tc.body));
    EXPECT_EQ(res.status, tc.status);
    EXPECT_EQ(res.body, tc.want);
  }
  rt.Stop();
}

TEST(Runtime, ChunkedCallAssemblesInOrder) {
  Runtime rt;
  rt.Register(Greeter());
  auto h = rt.Handler();
  std::string body = R"({"object":0,"method":0,"args":{"name":"Greeter.Hello","args":["bob"]}})";
  // The cuts fall at bytes 10 and 40, so no part is valid JSON alone: the first is {"object": and
  // the second ends inside the method name, after the G of Greeter. The call can succeed only if
  // the parts are joined in order.
  std::vector<std::string> parts = {body.substr(0, 10), body.substr(10, 30), body.substr(40)};
  httpmsg::Response last;
  for (size_t i = 0; i < parts.size(); ++i) {
    http::Request r = Post(parts[i]);
    r.headers.Add(std::string(kChunkIDHeader), "c1");
    // Indexes count from 0 while the total is a count, so the last of three chunks carries index
    // 2. The id and total are the same on each chunk.
    r.headers.Add(std::string(kChunkIndexHeader), std::to_string(i));
    r.headers.Add(std::string(kChunkTotalHeader), "3");
    last = Serve(h, r);
    // A chunk before the last is acknowledged with an empty 200; the method's result comes as the
    // answer to the final chunk.
    if (i + 1 < parts.size()) {
      EXPECT_EQ(last.status, 200);
      EXPECT_EQ(last.body, "");
    }
  }
  EXPECT_EQ(last.status, 200);
  EXPECT_EQ(last.body, R"("hello bob")");
}

TEST(Runtime, CancelReachesRunningCallOfSameCaller) {
  Runtime rt;
  base::Notification started;
  Service s;
  s.name = "Slow";
  s.methods.push_back(
      {"Wait", [&](const base::Context& ctx, const base::json::Value&) -> base::Result<base::json::Value> {
         // Tells the test that the call is running, so the cancels below cannot arrive before
         // there is a call to cancel.
         started.Notify();
         ctx.done().Wait();
         // Returns the reason the context ended, which is where the "call canceled" text in the
         // response comes from.
         return ctx.Cause();
       }});
  rt.Register(std::move(s));
  auto h = rt.Handler();
  httpmsg::Response slow;
  std::thread t([&] {
    http::Request r = Post(R"({"object":0,"method":0,"args":{"callId":"k","name":"Slow.Wait"}})");
    r.headers.Add(std::string(kClientIDHeader), "page-1");
    slow = Serve(h, r);
  });
  started.Wait();
  // Another page's cancel with the same call id leaves the call running.
  http::Request other = Post(R"({"object":10,"method":0,"args":{"callId":"k"}})");
  other.headers.Add(std::string(kClientIDHeader), "page-2");
  // The cancel is answered 200 although it stops nothing, so the status does not tell whether a
  // call was found. Callers are told apart by the client id header here.
  EXPECT_EQ(Serve(h, other).status, 200);
  http::Request cancel = Post(R"({"object":10,"method":0,"args":{"callId":"k"}})");
  cancel.headers.Add(std::string(kClientIDHeader), "page-1");
  EXPECT_EQ(Serve(h, cancel).status, 200);
  // Ends once the matching cancel has released the method. The join also makes it valid to read
  // `slow`, which the other thread writes.
  t.join();
  EXPECT_EQ(slow.status, 500);
  EXPECT_EQ(slow.body, R"({"message":"call canceled"})");
}

TEST(Runtime, HooksRunInOrderAndFailedStartUnwinds) {
  std::vector<std::string> log;
  Runtime rt;
  rt.Register(Greeter(&log));
  Service bad;
  bad.name = "Bad";
  bad.on_startup = [&](const base::Context&) {
    log.push_back("start Bad");
    return base::Error::New("no disk");
  };
  bad.on_shutdown = [&] { log.push_back("stop Bad"); };
  rt.Register(std::move(bad));
  EXPECT_THAT(rt.Start(base::Context::Background()), base::testing::ErrorText("start service Bad: no disk"));
  // The service whose start hook failed does not get its stop hook; Greeter, which had started,
  // does.
  EXPECT_EQ(log, (std::vector<std::string>{"start Greeter", "start Bad", "stop Greeter"}));
  // The failed start has already unwound Greeter, so this Stop must not run its hook a second
  // time: the log keeps its three entries.
  rt.Stop();
  EXPECT_EQ(log.size(), 3u);
}

// The window loads its page while the services start: a call that comes first waits for the
// start, and never reaches a service whose hook has not run; a cancelled one stops waiting.
TEST(Runtime, HeldCallsWaitForTheStartAndEndWithTheirCallOrTheStop) {
  Runtime rt;
  base::Notification release;
  std::atomic<bool> hook_ran{false};
  Service s;
  s.name = "Late";
  s.on_startup = [&](const base::Context&) {
    // The wait has a limit so that the start still ends if the release never comes.
    release.WaitFor(std::chrono::seconds(10));
    // Set at the very end of the hook, so a call let through too early would answer false instead
    // of true.
    hook_ran = true;
    return base::Error();
  };
  s.methods.push_back({"Ready", [&](const base::Context&, const base::json::Value&) -> base::Result<base::json::Value> {
                         return base::json::Value(hook_ran.load());
                       }});
  rt.Register(std::move(s));
  rt.HoldCallsUntilStarted();
  auto h = rt.Handler();
  // The client id is the same for each call and for the cancel below, so the call id alone decides
  // which waiting call is cancelled.
  auto call = [&](const std::string& id) {
    http::Request r = Post(R"({"object":0,"method":0,"args":{"callId":")" + id + R"(","name":"Late.Ready"}})");
    r.headers.Add(std::string(kClientIDHeader), "page-1");
    return Serve(h, r);
  };
  httpmsg::Response held, cancelled;
  std::atomic<int> answered{0};
  std::thread first([&] {
    held = call("a");
    ++answered;
  });
  std::thread second([&] {
    cancelled = call("b");
    ++answered;
  });
  std::thread starter([&] { EXPECT_THAT(rt.Start(base::Context::Background()), IsOk()); });
  // Gives both calls time to arrive and wait; the cancel below needs call "b" to be there.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(answered.load(), 0);
  http::Request cancel = Post(R"({"object":10,"method":0,"args":{"callId":"b"}})");
  cancel.headers.Add(std::string(kClientIDHeader), "page-1");
  EXPECT_EQ(Serve(h, cancel).status, 200);
  second.join();
  EXPECT_EQ(cancelled.status, 500);
  EXPECT_EQ(cancelled.body, R"({"message":"call canceled"})");
  // The one answer is the cancelled call's; "a" is still held, because the hook has not been
  // released.
  EXPECT_EQ(answered.load(), 1);
  // Runtime::Call waits the same way.
  base::Result<base::json::Value> direct_answer = base::Error::New("not called");
  // `direct_answer` starts as an error, so the check below fails if the call never stores a
  // result.
  std::thread direct(
      [&] { direct_answer = rt.Call(base::Context::Background(), "Late.Ready", base::json::Value::EmptyArray()); });
  // Must come before the joins: the held calls end when the start hook does, and until this
  // notification the hook sits in its wait.
  release.Notify();
  first.join();
  direct.join();
  starter.join();
  EXPECT_EQ(held.status, 200);
  EXPECT_EQ(held.body, "true");
  ASSERT_THAT(direct_answer, IsOk());
  EXPECT_TRUE(direct_answer->as_bool());
  EXPECT_EQ(call("c").body, "true");  // after the start: at once

  // A runtime stopped before its start (a GUI loop that never ran) fails what it held.
  Runtime never;
  never.Register(Greeter());
  never.HoldCallsUntilStarted();
  auto nh = never.Handler();
  httpmsg::Response refused;
  // Let through, this call would answer "hello x"; the 500 expected below shows that it never
  // reached the method.
  std::thread waiting(
      [&] { refused = Serve(nh, Post(R"({"object":0,"method":0,"args":{"name":"Greeter.Hello","args":["x"]}})")); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  never.Stop();
  waiting.join();
  EXPECT_EQ(refused.status, 500);
  EXPECT_EQ(refused.body, R"({"message":"runtime stopped"})");
}

TEST(EventBus, DropsAnEventWhosePayloadIsNotTheDeclaredType) {
  struct Capture : base::log::Sink {
    std::vector<std::string> lines;
    void Write(std::string_view record) override { lines.emplace_back(record); }
  };
  auto capture = std::make_shared<Capture>();
  // The log sink is process-wide, so the previous one is kept and put back before the assertions.
  auto previous = base::log::SetSink(capture);
  EventBus bus;
  std::vector<std::string> seen;
  bus.SetFrontend([&](Event& e) { seen.push_back(MUST(EncodeEvent(e))); });
  constexpr EventType<std::vector<int>> kChanged{"shelf:changed"};
  // The returned error converts to true when it holds a failure, so false means the declaration
  // was accepted.
  ASSERT_FALSE(bus.Declare({"shelf:changed", PayloadTag<std::vector<int>>(), "std::vector<int>"}));
  // The name is taken: a second declaration, even of another type, changes nothing.
  EXPECT_EQ(bus.Declare({"shelf:changed", PayloadTag<std::string>(), "std::string"}).Message(),
            "webapp: event \"shelf:changed\" declared twice");
  bus.Emit(kChanged, {1, 2});
  bus.EmitValue("shelf:changed", std::string("one, two"));  // another type
  bus.Emit("shelf:changed", "[3]");                         // raw text has no type
  bus.Emit("other:thing", "3");                             // not declared: as it comes
  // Waits until nothing is left to deliver, so that `seen` is complete and no line about these
  // events can miss the capturing sink.
  bus.Drain();
  base::log::SetSink(previous);
  EXPECT_THAT(seen,
              ::testing::ElementsAre(R"({"name":"shelf:changed","data":[1,2]})", R"({"name":"other:thing","data":3})"));
  EXPECT_THAT(capture->lines,
              ::testing::ElementsAre(
                  "webapp: event shelf:changed dropped: its payload is not the declared std::vector<int>\n",
                  "webapp: event shelf:changed dropped: its payload is not the declared std::vector<int>\n"));
}

TEST(EventBus, DeliversOnceInOrderThroughHooksListenersAndFrontend) {
  EventBus bus;
  std::vector<std::string> seen;
  std::mutex mu;
  // Cancelling in a hook keeps the event from the listeners and the frontend alike, so drop:me
  // leaves no trace in `seen`.
  bus.AddHook([&](Event& e) {
    if (e.name == "drop:me") e.cancelled = true;
  });
  base::Registration listener = bus.Subscribe("*", [&](const Event& e) {
    std::lock_guard lk(mu);
    seen.push_back("listener " + e.name);
  });
  bus.SetFrontend([&](Event& e) {
    std::lock_guard lk(mu);
    seen.push_back("frontend " + MUST(EncodeEvent(e)));
  });
  // Emitted without data, the event carries the default JSON null, which the frontend form shows
  // as "data":null.
  bus.Emit("a:one");
  bus.Emit("drop:me", "1");
  bus.EmitValue("b:two", std::vector<int>{1, 2});
  bus.Drain();
  EXPECT_EQ(seen, (std::vector<std::string>{"listener a:one", R"(frontend {"name":"a:one","data":null})",
                                            "listener b:two", R"(frontend {"name":"b:two","data":[1,2]})"}));
  // A listener whose registration went hears nothing more.
  listener.Reset();
  bus.Emit("c:three");
  bus.Drain();
  // Four entries from the first two delivered events, two for each, plus the frontend's entry for
  // c:three; the dropped listener would have made it six.
  EXPECT_EQ(seen.size(), 5u);
  EXPECT_EQ(seen.back(), R"(frontend {"name":"c:three","data":null})");
  bus.Stop();
  bus.Emit("after:stop");
  // Stop has ended the delivery thread and the bus drops later events, so the count can be read
  // without a Drain.
  EXPECT_EQ(seen.size(), 5u);
}

// An owner frees what its listener uses once the registration is gone, so the bus must not call
// the listener after that, not even for the event it is delivering at that moment.
TEST(EventBus, ADroppedListenerIsNeverCalledAfterwards) {
  EventBus bus;
  std::vector<std::string> seen;  // touched by the delivery thread only, until Drain
  base::Registration second;
  base::Registration self;
  // Listeners run in the order they subscribed. Event 1 reaches this one, which drops `second`
  // before its turn, then `self`, which drops itself; event 2 finds this one alone, and its
  // repeated Reset does nothing.
  base::Registration first = bus.Subscribe("x", [&](const Event& e) {
    seen.push_back("first " + e.data);
    second.Reset();  // a later listener of the same event
  });
  second = bus.Subscribe("x", [&](const Event& e) { seen.push_back("second " + e.data); });
  self = bus.Subscribe("x", [&](const Event& e) {
    seen.push_back("self " + e.data);
    self.Reset();  // from inside its own call: it must not wait for itself
  });
  bus.Emit("x", "1");
  bus.Emit("x", "2");
  bus.Drain();
  EXPECT_THAT(seen, ::testing::ElementsAre("first 1", "self 1", "first 2"));

  // Dropped from another thread while it runs: the drop returns only once the call has ended.
  base::Notification entered, release, dropped;
  // Holds the delivery thread inside the listener until `release`, which keeps the call running
  // while another thread drops the registration.
  base::Registration slow = bus.Subscribe("slow", [&](const Event&) {
    entered.Notify();
    release.Wait();
  });
  bus.Emit("slow");
  // Without this wait the drop could come before the listener was entered, and would then have no
  // running call to wait for.
  entered.Wait();
  std::thread dropper([&] {
    slow.Reset();
    dropped.Notify();
  });
  // False means the 50 ms ran out with Reset still waiting, as it must while the listener is
  // running.
  EXPECT_FALSE(dropped.WaitFor(std::chrono::milliseconds(50)));
  release.Notify();
  dropper.join();
  EXPECT_TRUE(dropped.HasBeenNotified());
}

}  // namespace
}  // namespace platform::webapp::runtime
