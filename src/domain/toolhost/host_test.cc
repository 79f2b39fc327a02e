#include "domain/toolhost/host.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <future>
#include <regex>
#include <thread>

#include "base/testing/fake_clock.h"
#include "base/testing/matchers.h"
#include "domain/toolhost/registrar.h"
#include "platform/http/server.h"
#include "platform/http/testing/client.h"
#include "platform/webapp/browser/browser.h"

namespace domain::toolhost {
namespace {

using base::json::Field;
using base::json::Value;
using base::testing::ErrorIs;
using base::testing::ErrorText;
using base::testing::IsOk;
using ServerPtr = std::shared_ptr<const platform::mcp::Server>;

struct GetTaskInput {
  std::string task_id;
};
TW_JSON_FIELDS(GetTaskInput, base::json::OmitEmpty("task_id", &GetTaskInput::task_id))

TurnContext Caller(std::string agent = "main", std::string kind = "agent") {
  TurnContext t;
  t.profile_id = "default";
  t.agent_id = std::move(agent);
  t.stream = "in-app-default";
  t.turn_id = "trn-0000000000000001";
  t.kind = std::move(kind);
  return t;
}

// A provider of one tool, get_task, that answers with the Turn it was registered for.
std::shared_ptr<ToolProvider> TaskTools() {
  return std::make_shared<FunctionToolProvider>([](ToolServer& s, eventlog::Log* log, const TurnContext& turn) {
    ToolRegistrar r(s, log, turn);
    std::string id = turn.turn_id;
    r.Add("get_task", [id](const base::Context&, const std::string&, const GetTaskInput&) -> base::Result<ToolOutput> {
      return ToolOutput{"turn " + id, std::nullopt};
    });
    return base::Error();
  });
}

std::string CallBody(std::string_view meta) {
  std::string params = R"({"name":"get_task","arguments":{})";
  if (!meta.empty()) params += R"(,"_meta":{"x-codex-turn-metadata":)" + std::string(meta) + "}";
  return R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":)" + params + "}}";
}

std::string Meta(std::string_view thread, std::string_view turn) {
  return R"({"thread_id":")" + std::string(thread) + R"(","turn_id":")" + std::string(turn) + R"("})";
}

class HostTest : public ::testing::Test {
 protected:
  HostTest() {
    texts_.Add("get_task", "GetTaskInput", {"Reads a Task.", {}});
    rejected_ = RejectedToolServer();
    Make({TaskTools()});
  }

  void Make(std::vector<std::shared_ptr<ToolProvider>> providers) {
    HostOptions o;
    o.texts = &texts_;
    o.providers = std::move(providers);
    o.rejected = rejected_;
    o.clock = &clock_;
    o.body_timeout = body_timeout_;
    host_ = std::make_unique<Host>(std::move(o));
  }
  void Start() { ASSERT_THAT(host_->Start(), IsOk()); }

  platform::http::Request Req(const std::string& url_or_token, std::string body,
                              base::Context ctx = base::Context::Background()) {
    platform::http::Request r;
    r.method = "POST";
    r.path = url_or_token.starts_with("http") ? url_or_token.substr(host_->BaseURL().size()) : "/mcp/" + url_or_token;
    r.body = std::move(body);
    r.ctx = std::move(ctx);
    return r;
  }
  ServerPtr Choose(const std::string& url, std::string body) {
    platform::http::Request r = Req(url, std::move(body));
    return host_->GetServer(r);
  }
  ServerPtr TurnServer(const Ticket& t) { return Choose(t.url, R"({"jsonrpc":"2.0","id":1,"method":"ping"})"); }
  // A session-URL tool call running on its own thread.
  std::future<ServerPtr> CallAsync(const Ticket& t, std::string meta, base::Context ctx = base::Context::Background()) {
    return std::async(std::launch::async, [this, url = t.session_url, body = CallBody(meta), ctx] {
      platform::http::Request r = Req(url, body, ctx);
      return host_->GetServer(r);
    });
  }
  static ServerPtr Get(std::future<ServerPtr>& f) {
    if (f.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
      ADD_FAILURE() << "the call is still waiting";
      return nullptr;
    }
    return f.get();
  }
  static bool Waiting(std::future<ServerPtr>& f) {
    return f.wait_for(std::chrono::milliseconds(30)) == std::future_status::timeout;
  }
  // Waits until the sub-agent timer of a waiting call exists.
  void AwaitTimer() {
    for (int i = 0; i < 20000 && clock_.PendingTimers() == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(clock_.PendingTimers(), 1u);
  }

  MapToolTexts texts_;
  ServerPtr rejected_;
  base::FakeClock clock_;
  base::Duration body_timeout_ = std::chrono::seconds(10);
  std::unique_ptr<Host> host_;
};

TEST_F(HostTest, LifecycleErrors) {
  EXPECT_THAT(host_->RegisterTurn(Caller()), ErrorIs(&kErrNotStarted));
  EXPECT_THAT(host_->Stop(base::Context::Background()), IsOk());  // never started
  Make({TaskTools()});
  Start();
  EXPECT_THAT(host_->Start(), ErrorIs(&kErrAlreadyStarted));
  EXPECT_TRUE(std::regex_match(host_->BaseURL(), std::regex(R"(http://127\.0\.0\.1:[0-9]+)"))) << host_->BaseURL();
  Ticket t = MUST(host_->RegisterTurn(Caller()));
  EXPECT_THAT(host_->Stop(base::Context::Background()), IsOk());
  EXPECT_THAT(host_->RegisterTurn(Caller("other")), ErrorText("mcp: host is not started"));
  EXPECT_THAT(t.BindTurn("th", "tu"), ErrorIs(&kErrBindReleased));
  t.Release();  // after Stop: nothing more
}

TEST_F(HostTest, OneTurnPerCaller) {
  Start();
  Ticket first = MUST(host_->RegisterTurn(Caller()));
  EXPECT_TRUE(std::regex_match(first.token, std::regex("[0-9a-f]{32}")));
  EXPECT_EQ(first.url, host_->BaseURL() + "/mcp/" + first.token);
  EXPECT_TRUE(
      std::regex_match(first.session_url, std::regex(R"(http://127\.0\.0\.1:[0-9]+/mcp/session-[0-9a-f]{32})")));

  // Same caller: an empty kind is "agent"; target Profile and Turn id are not part of it.
  TurnContext same = Caller("main", "");
  same.target_profile_id = "work";
  same.turn_id = "trn-0000000000000002";
  EXPECT_THAT(host_->RegisterTurn(same), ErrorIs(&kErrActiveTurn));
  Ticket assistant = MUST(host_->RegisterTurn(Caller("main", "assistant")));
  EXPECT_NE(assistant.session_url, first.session_url);

  first.Release();
  Ticket second = MUST(host_->RegisterTurn(same));
  EXPECT_NE(second.url, first.url);
  EXPECT_EQ(second.session_url, first.session_url);
  // A repeated release of the old Ticket leaves the newer Turn in place.
  first.Release();
  EXPECT_NE(TurnServer(second), nullptr);
  EXPECT_EQ(Choose(second.session_url, R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})"), TurnServer(second));
  EXPECT_EQ(TurnServer(first), nullptr);

  Ticket zero;
  zero.Release();
  EXPECT_THAT(zero.BindTurn("a", "b"), ErrorIs(&kErrNoTurnBinding));
  EXPECT_THAT(zero.BindSubagentTurn("a", "b"), ErrorIs(&kErrNoTurnBinding));
}

TEST_F(HostTest, ProviderFaultsLeaveNoTrace) {
  bool fail = true;
  bool throw_fault = false;
  auto flaky =
      std::make_shared<FunctionToolProvider>([&](ToolServer& s, eventlog::Log*, const TurnContext&) -> base::Error {
        if (throw_fault) AddTool<GetTaskInput>(s, "get_task_unlisted", {});
        return fail ? base::Error::New("resolve Profile Tasks: profiles: Profile not found") : base::Error();
      });
  Make({TaskTools(), flaky});
  Start();
  EXPECT_THAT(host_->RegisterTurn(Caller()),
              ErrorText("mcp: register turn tools: resolve Profile Tasks: profiles: Profile not found"));
  throw_fault = true;
  EXPECT_THROW((void)host_->RegisterTurn(Caller()), ToolRegistrationError);
  fail = false;
  throw_fault = false;
  // Nothing of the failed attempts holds the caller.
  EXPECT_THAT(host_->RegisterTurn(Caller()), IsOk());
}

TEST_F(HostTest, LateProvidersJoinLaterTurns) {
  Make({});
  Start();
  Ticket before = MUST(host_->RegisterTurn(Caller("a")));
  host_->AddToolProvider(TaskTools());
  host_->AddToolProvider(nullptr);
  Ticket after = MUST(host_->RegisterTurn(Caller("b")));
  EXPECT_TRUE(TurnServer(before)->Tools().empty());
  EXPECT_EQ(TurnServer(after)->Tools().size(), 1u);
}

TEST_F(HostTest, SessionRouting) {
  Start();
  Ticket t = MUST(host_->RegisterTurn(Caller()));
  ServerPtr turn = TurnServer(t);
  const std::string list = R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})";
  // Before any binding every other method reaches the Turn.
  EXPECT_EQ(Choose(t.session_url, list), turn);
  EXPECT_EQ(Choose(t.session_url, "[" + list + "]"), nullptr);
  EXPECT_EQ(Choose(t.session_url, "not json"), nullptr);
  EXPECT_EQ(Choose(t.session_url, CallBody("")), rejected_);
  EXPECT_EQ(Choose(t.session_url, CallBody(R"({"thread_id":"th","turn_id":""})")), rejected_);
  EXPECT_EQ(Choose(t.session_url, CallBody(R"("not an object")")), rejected_);

  // Calls that arrive first wait for the binding; one binding wakes them all. The identity
  // may come as an object or as a JSON text holding one.
  auto a = CallAsync(t, Meta("th", "tu"));
  auto b = CallAsync(t, base::json::QuoteString(Meta("th", "tu")));
  EXPECT_TRUE(Waiting(a));
  ASSERT_THAT(t.BindTurn("th", "tu"), IsOk());
  EXPECT_EQ(Get(a), turn);
  EXPECT_EQ(Get(b), turn);

  EXPECT_THAT(t.BindTurn("th", "tu"), IsOk());
  EXPECT_THAT(t.BindTurn("th", "tu2"), ErrorText("mcp: Turn already bound to another provider identity"));
  EXPECT_EQ(Choose(t.session_url, CallBody(Meta("th", "tu"))), turn);
  // Another turn of the bound thread is refused at once, without the sub-agent wait.
  auto old = CallAsync(t, Meta("th", "older"));
  EXPECT_EQ(Get(old), rejected_);
  EXPECT_EQ(clock_.PendingTimers(), 0u);
}

TEST_F(HostTest, SubagentWait) {
  Start();
  Ticket t = MUST(host_->RegisterTurn(Caller()));
  ServerPtr turn = TurnServer(t);
  ASSERT_THAT(t.BindTurn("main-thread", "main-turn"), IsOk());

  // Bound while the call waits (200 ms in): served.
  auto early = CallAsync(t, Meta("sub-1", "turn-1"));
  AwaitTimer();
  clock_.Advance(std::chrono::milliseconds(200));
  ASSERT_THAT(t.BindSubagentTurn("sub-2", "turn-2"), IsOk());  // another sub-agent wakes it: it looks again
  EXPECT_TRUE(Waiting(early));
  ASSERT_THAT(t.BindSubagentTurn("sub-1", "turn-1"), IsOk());
  EXPECT_EQ(Get(early), turn);
  ASSERT_EQ(clock_.PendingTimers(), 0u);

  // Not bound within the wait: refused.
  auto late = CallAsync(t, Meta("sub-3", "turn-3"));
  AwaitTimer();
  clock_.Advance(std::chrono::milliseconds(500));
  EXPECT_EQ(Get(late), rejected_);
  ASSERT_THAT(t.BindSubagentTurn("sub-3", "turn-3"), IsOk());
  EXPECT_EQ(Choose(t.session_url, CallBody(Meta("sub-3", "turn-3"))), turn);
}

TEST_F(HostTest, ReleaseAndCancelEndWaits) {
  Start();
  Ticket t = MUST(host_->RegisterTurn(Caller()));
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto cancelled = CallAsync(t, Meta("th", "tu"), ctx);
  auto unbound = CallAsync(t, Meta("th", "tu"));
  EXPECT_TRUE(Waiting(cancelled));
  cancel();
  EXPECT_EQ(Get(cancelled), nullptr);  // the client went: no server

  t.Release();
  EXPECT_EQ(Get(unbound), rejected_);
  EXPECT_THAT(t.BindTurn("th", "tu"), ErrorText("mcp: cannot bind a released Turn or empty provider identity"));
  EXPECT_THAT(t.BindSubagentTurn("s", "t"), ErrorText("mcp: cannot bind a released Turn or empty subagent identity"));
  // Released while waiting for a sub-agent binding.
  Ticket t2 = MUST(host_->RegisterTurn(Caller()));
  ASSERT_THAT(t2.BindTurn("th", "tu"), IsOk());
  EXPECT_THAT(t2.BindTurn("", "tu"), ErrorIs(&kErrBindReleased));
  auto sub = CallAsync(t2, Meta("sub", "x"));
  AwaitTimer();
  t2.Release();
  EXPECT_EQ(Get(sub), rejected_);
  // The caller has no current Turn now: its session URL is answered by the rejected server.
  EXPECT_EQ(Choose(t2.session_url, R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})"), rejected_);
}

// Calls, bindings and releases of many Turns racing each other (run under ThreadSanitizer by
// scripts/tsan-toolhost.sh): every call ends, and ends at its own Turn or at the rejected server.
TEST_F(HostTest, BindingRaces) {
  HostOptions o;
  o.texts = &texts_;
  o.providers = {TaskTools()};
  o.rejected = rejected_;
  o.subagent_bind_wait = std::chrono::milliseconds(2);
  host_ = std::make_unique<Host>(std::move(o));
  Start();
  std::vector<std::thread> callers;
  for (int c = 0; c < 4; ++c) {
    callers.emplace_back([this, c] {
      for (int i = 0; i < 40; ++i) {
        Ticket t = MUST(host_->RegisterTurn(Caller("agent-" + std::to_string(c))));
        ServerPtr turn = TurnServer(t);
        std::vector<std::future<ServerPtr>> calls;
        calls.push_back(CallAsync(t, Meta("th", "tu")));
        calls.push_back(CallAsync(t, Meta("sub", "s1")));
        calls.push_back(CallAsync(t, Meta("th", "other")));
        std::thread binder([&] {
          (void)t.BindTurn("th", "tu");
          (void)t.BindSubagentTurn("sub", "s1");
        });
        if (i % 2 == 0) t.Release();
        binder.join();
        for (auto& f : calls) {
          ServerPtr got = Get(f);
          EXPECT_TRUE(got == turn || got == rejected_);
        }
        t.Release();
      }
    });
  }
  for (auto& th : callers) th.join();
}

class HostHTTPTest : public HostTest {
 protected:
  struct Answer {
    int status = 0;
    std::string body;
  };
  Answer Post(const std::string& path, const std::string& body) {
    int port = std::stoi(host_->BaseURL().substr(host_->BaseURL().rfind(':') + 1));
    platform::http::testing::Client c("127.0.0.1", port);
    platform::httpmsg::Request req;
    req.method = "POST";
    req.path = path;
    req.body = body;
    req.headers.Set("Content-Type", "application/json");
    auto r = c.Do(req);
    if (!r.ok()) return {0, r.error().Message()};
    return {r->status, r->body};
  }
  static std::string PathOf(const std::string& url) { return url.substr(url.find("/mcp/")); }
  int Port() const { return std::stoi(host_->BaseURL().substr(host_->BaseURL().rfind(':') + 1)); }
};

// A socket connected to 127.0.0.1:`port` from the loopback address `from`; -1 on failure.
int Dial(int port, const char* from) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in b{};
  b.sin_family = AF_INET;
  ::inet_pton(AF_INET, from, &b.sin_addr);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&b), sizeof b) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

int CountOpenFiles() {
  int n = 0;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (::readdir(d)) ++n;
    ::closedir(d);
  }
  return n;
}

// Host, Origin and the token are checked on the header: a request that announces a body it never
// sends is answered at once and its connection ends, unless a Turn takes it; then the short body
// time-out of this port ends the wait.
TEST_F(HostHTTPTest, HeaderChecksAnswerBeforeTheBody) {
  body_timeout_ = std::chrono::milliseconds(300);
  Make({TaskTools()});
  Start();
  Ticket t = MUST(host_->RegisterTurn(Caller()));
  Ticket gone = MUST(host_->RegisterTurn(Caller("other")));
  gone.Release();
  struct Case {
    std::string name, path, extra;
    std::string answer;  // status line start; empty: no answer, the body time-out closes
  } cases[] = {
      {"unknown token", "/mcp/0123456789abcdef0123456789abcdef", "", "HTTP/1.1 400 "},
      {"released token", PathOf(gone.url), "", "HTTP/1.1 400 "},
      {"foreign host", PathOf(t.url), "Host: evil.example\r\n", "HTTP/1.1 403 "},
      {"foreign origin", PathOf(t.url), "Origin: http://evil.example\r\n", "HTTP/1.1 403 "},
      {"known token", PathOf(t.url), "", ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::string host = tc.extra.starts_with("Host:") ? "" : "Host: 127.0.0.1\r\n";
    platform::http::testing::Client raw("127.0.0.1", Port());
    auto started = std::chrono::steady_clock::now();
    // Reads until the server closes the connection.
    auto got = raw.Raw("POST " + tc.path + " HTTP/1.1\r\n" + host + tc.extra +
                       "Content-Type: application/json\r\nContent-Length: 100000\r\n\r\n");
    auto took = std::chrono::steady_clock::now() - started;
    ASSERT_THAT(got, IsOk());
    if (tc.answer.empty()) {
      EXPECT_EQ(*got, "");
      EXPECT_GE(took, std::chrono::milliseconds(250));
      EXPECT_LT(took, std::chrono::seconds(2));
    } else {
      EXPECT_THAT(*got, ::testing::StartsWith(tc.answer));
      EXPECT_LT(took, std::chrono::seconds(1));
    }
  }
  // The same Turn still answers a whole request.
  EXPECT_EQ(Post(PathOf(t.url), CallBody("")).status, 200);
}

// A flood of unfinished headers from one peer at a remote server, past its cap and past what the
// descriptor limit would allow unbounded, leaves both that server (for other peers) and a
// running Turn's tools answering at once.
TEST_F(HostHTTPTest, RemoteFloodLeavesTurnToolsAnswering) {
  constexpr int kFlood = 300;
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  rlimit low = old;
  // Room for the flood's own sockets and a little more, not for as many again on the server.
  low.rlim_cur = static_cast<rlim_t>(CountOpenFiles() + kFlood + 150);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  struct Restore {
    rlimit l;
    ~Restore() { ::setrlimit(RLIMIT_NOFILE, &l); }
  } restore{old};

  Make({TaskTools()});
  Start();
  Ticket t = MUST(host_->RegisterTurn(Caller()));
  platform::http::Server remote(
      [](platform::http::ResponseWriter& w, platform::http::Request&) { (void)w.Write("ok"); },
      platform::webapp::browser::RemoteServerOptions());
  auto l = platform::http::ListenTCP("127.0.0.1:0");
  ASSERT_THAT(l, IsOk());
  int remote_port = l->port();
  ASSERT_THAT(remote.Serve(std::move(*l)), IsOk());

  std::vector<int> flood;
  struct CloseAll {
    std::vector<int>& fds;
    ~CloseAll() {
      for (int fd : fds) ::close(fd);
    }
  } close_all{flood};
  const std::string partial = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ";
  for (int i = 0; i < kFlood; ++i) {
    int fd = Dial(remote_port, "127.0.0.2");
    ASSERT_GE(fd, 0) << "flood socket " << i << ": " << std::strerror(errno);
    flood.push_back(fd);
    (void)::send(fd, partial.data(), partial.size(), MSG_NOSIGNAL);
  }
  // Every flood connection is accepted and either kept or refused by now.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // A peer that never signs in holds only its share of connections not signed in.
  while (remote.open_connections() < platform::webapp::browser::kRemoteUnsignedConnectionsPerAddress &&
         std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(remote.open_connections(), platform::webapp::browser::kRemoteUnsignedConnectionsPerAddress);

  auto started = std::chrono::steady_clock::now();
  Answer tool = Post(PathOf(t.url), CallBody(""));
  EXPECT_EQ(tool.status, 200) << tool.body;
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));

  started = std::chrono::steady_clock::now();
  platform::http::testing::Client peer("127.0.0.1", remote_port);
  platform::httpmsg::Request get;
  get.path = "/";
  auto page = peer.Do(get);
  ASSERT_THAT(page, IsOk());
  EXPECT_EQ(page->status, 200);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));
  remote.Close();
}

TEST_F(HostHTTPTest, URLs) {
  Start();
  Ticket t = MUST(host_->RegisterTurn(Caller()));
  const std::string call = CallBody("");
  const std::string served =
      R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"type":"text","text":"{\"_text\":\"turn trn-0000000000000001\"}"}],)"
      R"("structuredContent":{"_text":"turn trn-0000000000000001"}}})";
  const std::string rejected =
      R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"type":"text","text":"No active Tarnwick Turn matches this tool call."}],"isError":true}})";
  EXPECT_EQ(Post(PathOf(t.url), call).body, served);
  EXPECT_EQ(Post(PathOf(t.url) + "/more", call).body, served);
  EXPECT_EQ(Post(PathOf(t.session_url), call).body, rejected);  // no provider identity
  Answer none = Post("/mcp/", call);
  EXPECT_EQ(none.status, 400);
  EXPECT_EQ(none.body, "no server available\n");
  EXPECT_EQ(Post("/mcp/0123456789abcdef0123456789abcdef", call).status, 400);
  EXPECT_EQ(Post("/other", call).status, 404);
  // Bodies are limited to 4 MiB.
  std::string big =
      R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"get_task","arguments":{"task_id":")";
  big += std::string((4 << 20) - big.size() - 4, 'x') + R"("}}})";
  EXPECT_EQ(big.size(), size_t{4 << 20});
  EXPECT_EQ(Post(PathOf(t.url), big).status, 200);
  // One byte more is refused from the header on (the client need not send the body).
  int port = std::stoi(host_->BaseURL().substr(host_->BaseURL().rfind(':') + 1));
  platform::http::testing::Client raw("127.0.0.1", port);
  auto refused = raw.Raw("POST " + PathOf(t.url) +
                         " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                         "Content-Length: 4194305\r\n\r\n");
  ASSERT_THAT(refused, IsOk());
  EXPECT_THAT(*refused, ::testing::StartsWith("HTTP/1.1 413 "));
  t.Release();
  EXPECT_EQ(Post(PathOf(t.url), call).body, "no server available\n");
  // Without a current Turn the session URL still initialises, lists nothing and refuses calls.
  std::string init = Post(PathOf(t.session_url),
                          R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18"}})")
                         .body;
  EXPECT_THAT(init, ::testing::HasSubstr(R"("serverInfo":{"name":"tarnwick","version":"0.1.0"})"));
  EXPECT_EQ(Post(PathOf(t.session_url), R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})").body,
            R"({"jsonrpc":"2.0","id":2,"result":{"tools":[]}})");
  EXPECT_EQ(Post(PathOf(t.session_url), CallBody(Meta("a", "b"))).body, rejected);
}

TEST_F(HostHTTPTest, StopAnswersWaitingCalls) {
  Start();
  Ticket t = MUST(host_->RegisterTurn(Caller()));
  ASSERT_THAT(t.BindTurn("th", "tu"), IsOk());
  // A sub-agent's call, waiting for its binding (its timer exists once it waits).
  auto waiting =
      std::async(std::launch::async, [&] { return Post(PathOf(t.session_url), CallBody(Meta("sub", "s"))); });
  AwaitTimer();
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(5), base::RealClock());
  EXPECT_THAT(host_->Stop(ctx), IsOk());
  Answer a = waiting.get();
  EXPECT_EQ(a.status, 200);
  EXPECT_THAT(a.body, ::testing::HasSubstr("No active Tarnwick Turn matches this tool call."));
  cancel();
}

}  // namespace
}  // namespace domain::toolhost
