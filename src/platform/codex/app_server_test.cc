// The app-server channel end to end: a real child on real pipes (the fake app-server), the
// handshake, calls and replies, server requests, the reader's failures, writes to a child that
// stops reading, and closing.

#include "platform/codex/app_server.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <future>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/process/process.h"
#include "base/testing/fake_clock.h"
#include "base/testing/matchers.h"
#include "platform/codex/testing/fake_app_server.h"
#include "platform/codex/testing/test_util.h"

namespace platform::codex {
namespace {

using namespace std::chrono_literals;
using base::json::Value;
using base::testing::ErrorText;
using base::testing::IsOk;
using testing::Eventually;
using testing::FakeAppServer;
using testing::FakeSession;
using ::testing::HasSubstr;
using testing::Member;
using ::testing::StartsWith;

// Builds an object from name and value pairs. It starts from an empty object, so an empty list
// gives an object without members.
Value Params(std::initializer_list<std::pair<std::string_view, Value>> members) {
  Value v = Value::EmptyObject();
  for (const auto& [k, m] : members) v.Set(k, m);
  return v;
}

// Joins a real AppServer to a scripted child process and a hand-moved clock. The test body plays
// the server's side through a FakeSession, so a call that blocks until the child answers has to
// run on another thread.
class ChannelTest : public ::testing::Test {
 protected:
  // Leaves `kill` empty, so signals go out through the default SignalGroup. The clock is passed as
  // a plain pointer to the fixture's own, and time-outs taken from it run out only when a test
  // advances it.
  ServerConfig Config() {
    ServerConfig cfg;
    cfg.binary = fake.binary();
    cfg.env = [](bool) {
      return base::Result<std::vector<std::string>>(std::vector<std::string>{"PATH=/usr/bin:/bin"});
    };
    cfg.clock = &clock;
    return cfg;
  }

  // Starts the child and completes the handshake.
  std::shared_ptr<FakeSession> Start() {
    // EnsureStarted returns only after the handshake is answered. Calling it on this thread would
    // block before Handshake() could send that answer.
    auto started = std::async(std::launch::async, [&] { return server->EnsureStarted(ctx); });
    std::shared_ptr<FakeSession> s = fake.WaitSession();
    // Fatal gtest assertions need a void function, so failure is reported as null and each caller
    // asserts on the session.
    if (!s) return nullptr;
    s->Handshake();
    EXPECT_THAT(started.get(), IsOk());
    return s;
  }

  // A call running on another thread.
  std::future<base::Result<std::string>> CallAsync(std::string method) {
    // `method` is captured by value because the thread can run on after this function has
    // returned. The future yields the result as JSON text, or the error of the call.
    return std::async(std::launch::async, [this, method]() -> base::Result<std::string> {
      Value result;
      base::Error e = server->Call(ctx, method, Params({{"threadId", "th"}}), &result);
      if (e) return e;
      return testing::Text(result);
    });
  }

  // The order of these members matters. Config() runs while `server` is being initialised and
  // reads `fake` and `clock`, so both must come first. Destruction runs in reverse, so the server
  // is gone before the clock it points to.
  base::FakeClock clock;
  FakeAppServer fake;
  std::unique_ptr<AppServer> server = std::make_unique<AppServer>(Config());
  base::Context ctx = base::Context::Background();
};

TEST(AppServerVersionTest, FromUserAgent) {
  // A version counts only after "name/" and with three numeric parts. "1.2" is too short and
  // "01.2.3" has a leading zero, so both give an empty string, while pre-release and build
  // suffixes are kept whole.
  struct Case {
    std::string agent, want;
  } cases[] = {
      {"tarnwick/0.177.3 (Debian 12.0.0; x86_64) xterm (tarnwick; 1)", "0.177.3"},
      {"codex_cli_rs/1.2.3-beta.1+build.7 (Mac OS)", "1.2.3-beta.1+build.7"},
      {"tarnwick/1.2", ""},
      {"tarnwick/01.2.3", ""},
      {"tarnwick/", ""},
      {"0.177.3", ""},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(AppServerVersion(c.agent), c.want) << c.agent;
}

TEST_F(ChannelTest, APipeThatCannotBeMadeIsNamed) {
  // The index picks which of the child's standard streams fails to get its pipe. Failures for 0
  // and 1 name the stream, while 2 is reported as a failure to start the app-server.
  for (auto [stream, want] : {std::pair{0, "invokers/codex: app-server stdin: pipe: too many open files"},
                              std::pair{1, "invokers/codex: app-server stdout: pipe: too many open files"},
                              std::pair{2, "invokers/codex: start app-server: pipe: too many open files"}}) {
    base::process::internal::SetPipeFailureForTesting(stream, EMFILE);
    base::Error err = server->EnsureStarted(ctx);
    // The injected failure is set outside the server object and outlasts the call, so it is
    // cleared in each round before the next one sets its own.
    base::process::internal::SetPipeFailureForTesting(-1, 0);
    EXPECT_THAT(err, base::testing::ErrorText(want));
  }
  // All three failures come before a child is spawned, so none has to be cleaned up.
  EXPECT_EQ(fake.Started(), 0);
}

TEST_F(ChannelTest, HandshakeThenCallsNumberedAcrossRestarts) {
  auto started = std::async(std::launch::async, [&] { return server->EnsureStarted(ctx); });
  std::shared_ptr<FakeSession> s = fake.WaitSession();
  ASSERT_TRUE(s);
  Value init = s->Expect("initialize");
  EXPECT_EQ(Member(init, "id"), "1");
  EXPECT_EQ(Member(init, "params"), R"({"clientInfo":{"name":"tarnwick","version":"1"}})");
  EXPECT_EQ(Member(init, "jsonrpc"), "");  // no protocol-version member
  s->Reply(init, R"j({"userAgent":"tarnwick/0.177.3 (Linux)"})j");
  Value initialized = s->Expect("initialized");
  // The whole text is compared, which also shows that this message is a notification: it carries
  // no id, so no reply is expected and no number is used up.
  EXPECT_EQ(testing::Text(initialized), R"({"method":"initialized"})");
  ASSERT_THAT(started.get(), IsOk());
  EXPECT_EQ(server->Version(), "0.177.3");

  auto call = CallAsync("thread/read");
  Value m = s->Expect("thread/read");
  EXPECT_EQ(Member(m, "id"), "2");
  // An "error" member that is null is a success.
  s->Send(R"({"id":2,"error":null,"result":{"thread":{"model":"m"}}})");
  ASSERT_TRUE(call.get().ok());

  // The child ends; the next start is a new child and the ids go on.
  std::shared_ptr<Signal> ended = server->Ended();
  ASSERT_TRUE(ended);
  s->Exit(0);
  ASSERT_TRUE(ended->notification()->WaitFor(10s));
  auto restarted = std::async(std::launch::async, [&] { return server->EnsureStarted(ctx); });
  std::shared_ptr<FakeSession> s2 = fake.WaitSession();
  ASSERT_TRUE(s2);
  Value init2 = s2->Expect("initialize");
  // The counter belongs to the AppServer and not to the child: 1 was the first initialize, 2 the
  // thread/read, so the second handshake gets 3.
  EXPECT_EQ(Member(init2, "id"), "3");
  s2->Reply(init2, R"({"userAgent":"odd agent"})");
  s2->Expect("initialized");
  ASSERT_THAT(restarted.get(), IsOk());
  // An agent without a readable version does not fail the handshake. It replaces the earlier
  // "0.177.3" with an empty string.
  EXPECT_EQ(server->Version(), "");
  EXPECT_THAT(server->Close(), IsOk());
}

TEST_F(ChannelTest, ReplyErrors) {
  std::shared_ptr<FakeSession> s = Start();
  ASSERT_TRUE(s);
  struct Case {
    // The tail is spliced in after the id of the call, as in {"id":2,"error":"broken"}. Only the
    // start of the error is compared, since a decode failure goes on with the decoder's own text.
    std::string reply_tail, want;
  } cases[] = {
      {R"("error":{"code":-32600,"message":"bad thread"})", "app-server error -32600: bad thread"},
      {R"("error":"broken")", "decode thread/read response: "},
  };
  for (const Case& c : cases) {
    auto call = CallAsync("thread/read");
    Value m = s->Expect("thread/read");
    s->Send(R"({"id":)" + Member(m, "id") + "," + c.reply_tail + "}");
    base::Result<std::string> got = call.get();
    ASSERT_FALSE(got.ok()) << c.reply_tail;
    EXPECT_THAT(got.error().Message(), StartsWith(c.want)) << c.reply_tail;
  }
  // A reply nobody waits for is dropped; the channel goes on.
  s->Send(R"({"id":999,"result":{}})");
  // Also shows that the two failed replies above hurt only their own calls: the same child still
  // answers.
  auto call = CallAsync("thread/read");
  s->Reply(s->Expect("thread/read"), "{}");
  EXPECT_TRUE(call.get().ok());
}

TEST_F(ChannelTest, UnsupportedServerRequestIsRejectedWithItsOwnId) {
  std::shared_ptr<FakeSession> s = Start();
  ASSERT_TRUE(s);
  // The ids are raw JSON, one a number and one a quoted string. The answer must echo the same
  // form, because a server matching replies by id would not take "17" for 17.
  for (std::string id : {"17", R"("req-7")"}) {
    s->Send(R"({"id":)" + id + R"(,"method":"item/unknownThing/request","params":{}})");
    std::optional<Value> answer = s->Next();
    ASSERT_TRUE(answer);
    EXPECT_EQ(
        testing::Text(*answer),
        R"({"id":)" + id + R"(,"error":{"code":-32601,"message":"Tarnwick does not handle app-server requests"}})");
  }
}

TEST_F(ChannelTest, ValuesAreReadAcrossLineBreaks) {
  std::shared_ptr<FakeSession> s = Start();
  ASSERT_TRUE(s);
  // Both calls are pending at once. Each request is awaited before the next call starts, so `ma`
  // surely belongs to `a` and `mb` to `b`.
  auto a = CallAsync("thread/read");
  Value ma = s->Expect("thread/read");
  auto b = CallAsync("thread/list");
  Value mb = s->Expect("thread/list");
  // Two values on one line, then one value over several lines and reads.
  s->SendRaw(R"({"id":)" + Member(ma, "id") + R"(,"result":{"n":1}} {"id":)" + Member(mb, "id") + R"(,"result":{"n":)");
  // Completes the second value, cut after "n":. Its string holds an escaped quote and a closing
  // brace, so a reader that split on line breaks or counted braces without regard to strings would
  // end the value too early.
  s->SendRaw("\n2,\n\"s\":\"a\\\"}\"}}\n");
  EXPECT_EQ(a.get().value_or("?"), R"({"n":1})");
  EXPECT_EQ(b.get().value_or("?"), R"({"n":2,"s":"a\"}"})");
}

TEST_F(ChannelTest, BadMessagesEndTheChildAndFailWhatWaits) {
  struct Case {
    std::string name, bytes, want;
  } cases[] = {
      {"malformed", "{\"id\":1,]\n", "invokers/codex: decode app-server message: invalid character ']'"},
      {"not an object", "[1,2]\n", "invokers/codex: decode app-server message: "},
      {"text id",
       R"({"id":"abc","result":{}})"
       "\n",
       "invokers/codex: decode app-server response id: "},
      {"fractional id",
       R"({"id":1.5,"result":{}})"
       "\n",
       "invokers/codex: decode app-server response id: "},
      {"no id, no method",
       R"({"params":{}})"
       "\n",
       "invokers/codex: app-server message has neither id nor method"},
      {"cut short", "{\"id\":", "invokers/codex: decode app-server message: unexpected EOF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The same AppServer serves every round, so each start after the first also shows that it
    // recovers from the failure before.
    std::shared_ptr<FakeSession> s = Start();
    ASSERT_TRUE(s);
    auto call = CallAsync("thread/read");
    s->Expect("thread/read");
    s->SendRaw(c.bytes);
    // An unfinished value is no error while more bytes may follow. Only the end of the stream
    // turns it into "unexpected EOF".
    if (c.name == "cut short") s->CloseStdout();
    base::Result<std::string> got = call.get();
    ASSERT_FALSE(got.ok());
    EXPECT_THAT(got.error().Message(), StartsWith(c.want));
    // The fake was not told to exit, so it is the app-server that ends the child after an
    // unreadable message.
    EXPECT_TRUE(s->WaitGone());
    // The next call starts a fresh child.
  }
}

TEST_F(ChannelTest, ChildExitFailsPendingCallsWithItsStatusAndStandardError) {
  struct Case {
    // Status 0 reads "app-server exited" and any other "exit status N". Standard error is trimmed
    // before it is added, so "  bad config \n" with code 3 gives "exit status 3 (stderr: bad
    // config)", and empty output adds no brackets.
    int code;
    std::string err, want;
  } cases[] = {
      {0, "boom\n", "app-server exited (stderr: boom)"},
      {3, "  bad config \n", "exit status 3 (stderr: bad config)"},
      {0, "", "app-server exited"},
  };
  for (const Case& c : cases) {
    std::shared_ptr<FakeSession> s = Start();
    ASSERT_TRUE(s);
    auto call = CallAsync("thread/read");
    s->Expect("thread/read");
    if (!c.err.empty()) s->Stderr(c.err);
    s->Exit(c.code);
    EXPECT_THAT(call.get(), ErrorText(c.want));
  }
}

TEST_F(ChannelTest, StandardErrorIsKeptAsABoundedTail) {
  std::shared_ptr<FakeSession> s = Start();
  ASSERT_TRUE(s);
  auto call = CallAsync("thread/read");
  s->Expect("thread/read");
  // This is 4 + 65536 + 4 bytes, eight over the limit, so keeping the last 64 KiB drops "HEAD" and
  // four of the x's.
  s->Stderr("HEAD" + std::string(kStderrTailLimit, 'x') + "TAIL");
  s->Exit(1);
  base::Result<std::string> got = call.get();
  ASSERT_FALSE(got.ok());
  std::string msg = got.error().Message();
  EXPECT_THAT(msg, StartsWith("exit status 1 (stderr: [truncated] xxx"));
  EXPECT_THAT(msg, ::testing::EndsWith("xTAIL)"));
  EXPECT_EQ(msg.find("HEAD"), std::string::npos);
  // The 64 spare bytes cover the text around the tail: the status, "(stderr: [truncated] " and the
  // closing bracket come to 36.
  EXPECT_LT(msg.size(), kStderrTailLimit + 64);
}

// The reader waits a while for the drain after the child's exit, then interrupts it (a
// process left behind may hold the pipe). A drain that ran late under load used to drop what
// the child had written before it died, and the failure lost its "(stderr: ...)".
TEST(StandardErrorDrainTest, KeepsWhatThePipeHolds) {
  struct Case {
    std::string name;
    bool writer_left_behind;  // the write end stays open, as in a grandchild
    bool interrupted;         // the reader's interrupt came before the drain ran
  } cases[] = {
      {"the child is gone", false, false},
      {"a leftover holds the pipe; the drain ran late", true, true},
      {"the child is gone; the drain ran late", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    base::process::UniqueFd write_end(fds[1]);
    base::process::PipeReader err{base::process::UniqueFd(fds[0])};
    // These 30023 bytes fit in a Linux pipe's default 64 KiB buffer, so the write below completes
    // although nothing reads yet.
    const std::string said = "thread 'main' panicked\n" + std::string(30000, 'x');
    ASSERT_EQ(::write(write_end.get(), said.data(), said.size()), static_cast<ssize_t>(said.size()));
    // Closing the write end lets the drain reach end of file. When it stays open, only the
    // interrupt can end the reading.
    if (!c.writer_left_behind) write_end.reset();
    if (c.interrupted) err.Interrupt();
    std::string got;
    DrainStandardError(err, [&](std::string_view b) { got += b; });
    // Compared inside EXPECT_TRUE so that a failure prints two sizes and not 30 KB of text.
    EXPECT_TRUE(got == said) << got.size() << " of " << said.size() << " bytes";
  }
}

TEST_F(ChannelTest, AChildThatStopsReadingIsKilledAfterFiveSeconds) {
  std::shared_ptr<FakeSession> s = Start();
  ASSERT_TRUE(s);
  // With input paused, the 8 MiB prompt below overfills the pipe and the write stalls partway.
  s->PauseInput();
  auto call = std::async(std::launch::async, [&] {
    return server->Call(ctx, "thread/start", Params({{"prompt", std::string(8 << 20, 'p')}}));
  });
  // The write is under way once its stall timer is armed.
  ASSERT_TRUE(Eventually([&] { return clock.PendingTimers() > 0; }));
  // Advancing before the timer was armed would not count towards its five seconds, and the call
  // would stay blocked.
  clock.Advance(5s);
  base::Error err = call.get();
  EXPECT_THAT(err, base::testing::ErrorHasSubstr("invokers/codex: app-server write timed out"));
  EXPECT_TRUE(s->WaitGone());
  // The process can be gone before the server has dropped its record of it, so this polls. The
  // write below must find no current child.
  ASSERT_TRUE(Eventually([&] { return server->Ended() == nullptr; }));
  // A write to a child that has been replaced fails without touching the new one.
  EXPECT_THAT(server->Write(R"({"method":"x"})"), ErrorText("invokers/codex: app-server is not running"));
}

TEST_F(ChannelTest, InterruptNeedsBothIds) {
  EXPECT_THAT(server->Interrupt("th", ""),
              ErrorText("invokers/codex: cannot interrupt a turn without thread and turn ids"));
  EXPECT_EQ(fake.Started(), 0);
}

TEST_F(ChannelTest, Closing) {
  // Never started: nothing to do.
  EXPECT_THAT(server->Close(), IsOk());

  // A child that exits on SIGTERM is closed without error, even when the signal reported one.
  auto config = Config();
  // The signal is really delivered but an error is returned, so Close() has to judge by the
  // child's exit and not by this result.
  config.kill = [](base::process::Child& child, int sig) {
    (void)child.SignalGroup(sig);
    return base::Error::New("kill reported a failure");
  };
  server = std::make_unique<AppServer>(config);
  std::shared_ptr<FakeSession> s = Start();
  ASSERT_TRUE(s);
  // Keeps the child alive after its input closes; otherwise it could leave before a signal was
  // needed.
  s->HoldOnStdinEnd();
  EXPECT_THAT(server->Close(), IsOk());
  EXPECT_TRUE(s->WaitStdinClosed());
  EXPECT_TRUE(s->WaitGone());

  // A child that outlives both signals: each wait runs out on the clock.
  config.kill = [](base::process::Child&, int) { return base::Error::New("kill refused"); };
  server = std::make_unique<AppServer>(config);
  s = Start();
  ASSERT_TRUE(s);
  s->HoldOnStdinEnd();
  auto closed = std::async(std::launch::async, [&] { return server->Close(); });
  // One wait follows SIGTERM and the other SIGKILL, five seconds each. Both refusals and the final
  // failure to exit are then joined in the error, one per line.
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(Eventually([&] { return clock.PendingTimers() > 0; }));
    clock.Advance(5s);
  }
  EXPECT_THAT(closed.get(), ErrorText("kill refused\nkill refused\ninvokers/codex: app-server did not exit"));
  server.reset();  // the destructor still kills it
  // The configured kill function still refuses, so the destructor must reach the child without
  // depending on it.
  EXPECT_TRUE(s->WaitGone());
}

}  // namespace
}  // namespace platform::codex
