/*
 * Exercises what a remote browser gets back when its requests pass through the request boundary,
 * the login, the bootstrap step and the transport's own handler in turn. Most tests build a Stack,
 * which serves those layers on a loopback port, and read the status, body and headers of the
 * reply. The layer that refuses is told by its status and text, so a case is meaningful when the
 * layers in front of the tested one let it through. The chunk tests share pending assemblies and a
 * fake clock inside one Stack, so the order of their sends is part of the test. The small-limit
 * test and the native-call test call the handlers directly with a Recorder instead of a socket.
 */
#include "platform/webapp/browser/browser.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/testing/matchers.h"
#include "platform/webapp/browser/testing/stack.h"

namespace platform::webapp::browser {
namespace {

using base::testing::IsOk;
using ::testing::HasSubstr;
using ::testing::Not;

// A copy of the reply's fields that outlives the client. Status 0 stands for a request that got no
// reply at all.
struct Answer {
  int status;
  std::string body;
  httpmsg::Headers headers;
};

// Opens a new connection for each request, so no case depends on what an earlier one left open. A
// failed exchange is recorded and gives status 0, which lets the remaining cases of a table still
// run.
Answer Do(browser::testing::Stack& s, const httpmsg::Request& r) {
  http::testing::Client c("127.0.0.1", s.port);
  auto res = c.Do(r);
  EXPECT_THAT(res, IsOk());
  if (!res.ok()) return {0, "", {}};
  return {res->status, res->body, res->headers};
}

TEST(RequestBoundary, HostOriginAndSessionRules) {
  browser::testing::Stack s;
  auto page = [&](std::string method, std::string path) { return s.Page(std::move(method), std::move(path)); };
  struct Case {
    std::string name;
    httpmsg::Request req;
    int status;
    std::string body;  // checked when not empty
  };
  std::vector<Case> cases;
  cases.push_back({"page by IPv4", page("GET", "/"), 200, "<!doctype html><title>t</title>"});
  {
    auto r = page("GET", "/");
    r.host = "node.tn.ts.net";
    cases.push_back({"page by DNS name", r, 200, ""});
  }
  {
    auto r = page("GET", "/");
    // Port 80 is the default for http, yet the endpoint URLs carry no port and this spelling is
    // refused: the host has to be written as the endpoint has it.
    r.host = "100.64.0.1:80";
    cases.push_back({"explicit port 80", r, 403, "request host does not match the Tarnwick endpoint\n"});
  }
  {
    auto r = page("GET", "/");
    r.host = "evil.example";
    cases.push_back({"other host", r, 403, "request host does not match the Tarnwick endpoint\n"});
  }
  {
    auto r = page("GET", "/");
    // Page adds no Origin to a GET, so this is the single one in the request.
    r.headers.Add("Origin", "http://100.64.0.1");
    cases.push_back({"page with exact origin", r, 200, ""});
  }
  {
    auto r = page("GET", "/");
    // The host part is right; the scheme alone makes this a different origin.
    r.headers.Add("Origin", "https://100.64.0.1");
    cases.push_back({"page with other scheme", r, 403, "request origin does not match host\n"});
  }
  {
    auto r = page("POST", "/");
    r.headers.Del("Origin");
    cases.push_back({"post without origin", r, 403, "request origin does not match host\n"});
  }
  {
    auto r = page("POST", "/");
    // Page has already added the same value to the POST. Both are correct, so the refusal is for
    // there being two.
    r.headers.Add("Origin", "http://100.64.0.1");
    cases.push_back({"post with two origins", r, 403, "request origin does not match host\n"});
  }
  {
    auto r = page("GET", "/tarnwick/events");
    // The first case shows that a plain GET passes without an Origin. Asking for an upgrade takes
    // that allowance away, even though the method is still GET.
    r.headers.Add("Upgrade", "websocket");
    cases.push_back({"upgrade needs origin", r, 403, "request origin does not match host\n"});
  }
  // An empty session makes Page leave the cookie out. The stack's login lets GET and HEAD of this
  // one path through without it.
  cases.push_back({"icon without session", s.Page("GET", "/appicon.png", ""), 200, "PNG"});
  // The POST carries a matching Origin, so it passes the boundary and the 401 comes from the
  // login. The newline at the end is added when the text is written.
  cases.push_back({"post icon without session", s.Page("POST", "/appicon.png", ""), 401, "authentication required\n"});
  cases.push_back({"page without session", s.Page("GET", "/", ""), 401, "authentication required\n"});
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Answer a = Do(s, tc.req);
    EXPECT_EQ(a.status, tc.status);
    if (!tc.body.empty()) {
      EXPECT_EQ(a.body, tc.body);
    }
  }
}

// The stack's /echo-headers route sits at the asset handler and answers with the names of the
// headers that got that far, one on each line, which makes the stripping visible from outside.
TEST(RequestBoundary, StripsForwardingAndReservedHeaders) {
  browser::testing::Stack s;
  auto r = s.Page("GET", "/echo-headers");
  for (const char* h : {"Forwarded", "X-Forwarded-For", "X-Forwarded-Host", "X-Forwarded-Proto", "X-Real-IP",
                        "X-Tarnwick-Browser-Session", "X-Tarnwick-Local-Entry", "X-Tarnwick-Remote-Entry"}) {
    r.headers.Add(h, "x");
  }
  // A control: without a header that must survive, a boundary that dropped everything would pass
  // the checks below.
  r.headers.Add("X-Kept", "1");
  Answer a = Do(s, r);
  ASSERT_EQ(a.status, 200);
  EXPECT_THAT(a.body, HasSubstr("X-Kept"));
  // The prefixes cover the whole families added above. "Forwarded" is matched with its line end
  // because it is a full name, not a prefix.
  for (const char* h : {"Forwarded\n", "X-Forwarded", "X-Real-IP", "X-Tarnwick"})
    EXPECT_THAT(a.body, Not(HasSubstr(h))) << h;

  // A reserved session header gains nothing.
  auto forged = s.Page("GET", "/", "");
  // The id s1 would be accepted in the cookie, so the 401 shows that the header is not taken in
  // its place.
  forged.headers.Add("X-Tarnwick-Browser-Session", "s1");
  EXPECT_EQ(Do(s, forged).status, 401);
}

// The boundary and the login decide on the header: a refused request announcing a large body is
// answered before any of it is sent, and none of it is held.
TEST(RequestBoundary, RefusesOnTheHeaderBeforeAnyBodyIsRead) {
  browser::testing::Stack s;
  const std::string big = "Content-Length: 82837504\r\n";  // 79 MiB, never sent
  // Just the request line. Each case adds its header lines, then the announced length, and a last
  // CRLF ends the header with no body after it.
  const std::string call = std::string("POST ") + std::string(runtime::kRuntimeCallPath) + " HTTP/1.1\r\n";
  struct Case {
    // Complete header lines, each with its own CRLF. The cases get one layer further in turn: the
    // first two stop at the boundary, the third at the login, and the last at the token check of
    // the runtime call.
    std::string name, fields;
    std::string want;
  } cases[] = {
      {"foreign host", "Host: evil.example\r\nOrigin: http://evil.example\r\nCookie: tarnwick_session=s1\r\n",
       "HTTP/1.1 403 Forbidden\r\n"},
      {"foreign origin", "Host: 100.64.0.1\r\nOrigin: http://evil.example\r\nCookie: tarnwick_session=s1\r\n",
       "HTTP/1.1 403 Forbidden\r\n"},
      {"no session", "Host: 100.64.0.1\r\nOrigin: http://100.64.0.1\r\n", "HTTP/1.1 401 Unauthorized\r\n"},
      {"stale page",
       "Host: 100.64.0.1\r\nOrigin: http://100.64.0.1\r\nCookie: tarnwick_session=s1\r\n"
       "x-tarnwick-browser-compatibility: 2:0.0.1\r\n",
       "HTTP/1.1 409 Conflict\r\n"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    http::testing::Client c("127.0.0.1", s.port);
    auto raw = c.Raw(call + tc.fields + big + "\r\n");
    ASSERT_THAT(raw, IsOk());
    EXPECT_THAT(*raw, ::testing::StartsWith(tc.want));
    // The announced body was not read, so the connection cannot be reused: bytes that came later
    // could not be told apart from a new request.
    EXPECT_THAT(*raw, HasSubstr("Connection: close\r\n"));
    EXPECT_EQ(s.server->body_bytes_in_flight(), 0u);
  }
}

// The request has a valid cookie and asks for the icon, which the stack's login would serve even
// without a session. It still gets 503 because no login was installed to decide anything.
TEST(RequestBoundary, WithoutLoginEveryRemoteRequestIs503) {
  browser::testing::Stack s(/*with_login=*/false);
  Answer a = Do(s, s.Page("GET", "/appicon.png"));
  EXPECT_EQ(a.status, 503);
  EXPECT_EQ(a.body, "Remote access authentication is unavailable\n");
}

TEST(Bootstrap, ServesScriptOnlyWithQueryOrCurrentToken) {
  browser::testing::Stack s;
  // A missing token is passed as nullopt and sends no header, which the bootstrap treats
  // differently from a wrong token.
  auto req = [&](std::string method, std::string query, std::optional<std::string> token) {
    auto r = s.Page(std::move(method), std::string(runtime::kCustomScriptPath));
    r.raw_query = std::move(query);
    if (token) r.headers.Add(std::string(kCompatibilityHeader), *token);
    return r;
  };
  Answer fresh = Do(s, req("GET", "bootstrap=1", std::nullopt));
  EXPECT_EQ(fresh.status, 200);
  EXPECT_EQ(fresh.headers.GetOr("Content-Type"), "application/javascript");
  // The script contains the token, so a cached copy would go on handing out the old one after an
  // update.
  EXPECT_EQ(fresh.headers.GetOr("Cache-Control"), "no-store");
  EXPECT_THAT(fresh.body, HasSubstr("var token = \"2:0.5.1\";"));
  EXPECT_THAT(fresh.body, Not(HasSubstr("__TARNWICK_BROWSER_COMPATIBILITY__")));
  EXPECT_EQ(Do(s, req("GET", "", std::string("2:0.5.1"))).status, 200);

  // With neither the query nor a token the answer is 401, while a wrong token gets 409. Both carry
  // the reload header.
  Answer neither = Do(s, req("GET", "", std::nullopt));
  EXPECT_EQ(neither.status, 401);
  EXPECT_EQ(neither.body, "Tarnwick was updated; reload required\n");
  EXPECT_EQ(neither.headers.GetOr("x-tarnwick-reload-required"), "true");
  // The query excuses a missing token, not a wrong one: a token that is sent has to match.
  Answer stale = Do(s, req("GET", "bootstrap=1", std::string("2:0.4.0")));
  EXPECT_EQ(stale.status, 409);
  EXPECT_EQ(stale.headers.GetOr("x-tarnwick-reload-required"), "true");
  // HEAD agrees with GET.
  for (auto [query, token, status] : {std::tuple<std::string, std::optional<std::string>, int>{"", std::nullopt, 401},
                                      {"bootstrap=1", std::nullopt, 200},
                                      {"bootstrap=1", std::string("2:0.4.0"), 409}}) {
    SCOPED_TRACE(query);
    Answer head = Do(s, req("HEAD", query, token));
    EXPECT_EQ(head.status, status);
    EXPECT_EQ(head.status, Do(s, req("GET", query, token)).status);
    EXPECT_EQ(head.body, "");
  }
}

// The token holds a quote, a backslash and a real line break. In the raw string expected below,
// the break is the two characters backslash and n; unescaped, the quote or the break would end the
// literal early.
TEST(BootstrapScript, QuotesTokenAsStringLiteral) {
  std::string js = BootstrapScript("2:a\"b\\c\n");
  EXPECT_THAT(js, HasSubstr(R"(var token = "2:a\"b\\c\n";)"));
}

TEST(RuntimeBoundary, RemoteCallAnswers) {
  browser::testing::Stack s;
  auto call = [&](std::string body) { return s.Call(std::move(body)); };
  struct Case {
    std::string name;
    httpmsg::Request req;
    int status;
    std::string body;
  };
  std::vector<Case> cases;
  // Who.Am returns the caller's id, which the login took from the cookie, so this also proves that
  // the session reaches the bound method. The quotes belong to the JSON reply.
  cases.push_back({"bound call", call(R"({"object":0,"method":0,"args":{"name":"Who.Am"}})"), 200, R"("browser:s1")"});
  cases.push_back({"cancel call", call(R"({"object":10,"method":0,"args":{"callId":"x"}})"), 200, "null"});
  cases.push_back({"call as the page writes it",
                   call(R"({"object":0,"method":0,"args":{"callId":"c1","name":"Who.Am","args":[]}})"), 200,
                   R"("browser:s1")"});
  cases.push_back({"call spelled with white space and an escape",
                   call(" {\"object\" : 0, \"method\":0 ,\"args\":{\"n\\u0061me\":\"Who.Am\"}}\n"), 200,
                   R"("browser:s1")"});
  // Shaped as a page's call but for another object: never taken for a call.
  cases.push_back({"window object with call arguments",
                   call(R"({"object":6,"method":0,"args":{"callId":"c2","name":"Who.Am","args":[]}})"), 403,
                   "Tarnwick window runtime object is unavailable in a Browser session\n"});
  cases.push_back({"window object", call(R"({"object":6,"method":0})"), 403,
                   "Tarnwick window runtime object is unavailable in a Browser session\n"});
  cases.push_back({"other method of calls", call(R"({"object":0,"method":1})"), 403,
                   "Tarnwick window runtime object is unavailable in a Browser session\n"});
  // A missing method makes the request malformed, hence 400, where a well-formed call to a refused
  // object or method gets 403.
  cases.push_back({"no method", call(R"({"object":0})"), 400, "invalid runtime request\n"});
  cases.push_back({"not json", call("nope"), 400, "invalid runtime request\n"});
  {
    auto r = call("{}");
    r.headers.Del(std::string(kCompatibilityHeader));
    // The body {} would be answered with 400 if it were looked at, so the 409 shows that the token
    // is checked first.
    cases.push_back({"no token", r, 409, "Tarnwick was updated; reload required\n"});
  }
  {
    auto r = s.Page("GET", std::string(runtime::kRuntimeCallPath));
    // The token is current, which leaves the method as the one thing wrong.
    r.headers.Add(std::string(kCompatibilityHeader), "2:0.5.1");
    cases.push_back({"GET", r, 405, "method not allowed\n"});
  }
  {
    auto r = call("{}");
    // One chunk header is enough to make the call a chunked one, and then the id and total are
    // required too.
    r.headers.Add(std::string(runtime::kChunkIndexHeader), "0");
    cases.push_back({"index without id", r, 400, "incomplete runtime chunk headers\n"});
  }
  // Zero chunks, one more than 1024, and a value that is not a number.
  for (std::string_view bad : {"0", "1025", "x"}) {
    auto r = call("{}");
    r.headers.Add(std::string(runtime::kChunkIDHeader), "c");
    r.headers.Add(std::string(runtime::kChunkIndexHeader), "0");
    r.headers.Add(std::string(runtime::kChunkTotalHeader), std::string(bad));
    cases.push_back({"total " + std::string(bad), r, 400, "invalid runtime chunk headers\n"});
  }
  {
    auto r = call("{}");
    r.headers.Add(std::string(runtime::kChunkIDHeader), "c");
    // Indexes count from 0, so the last chunk of two has index 1.
    r.headers.Add(std::string(runtime::kChunkIndexHeader), "2");
    r.headers.Add(std::string(runtime::kChunkTotalHeader), "2");
    cases.push_back({"index equal to total", r, 400, "invalid runtime chunk headers\n"});
  }
  cases.push_back(
      {"body over 64 MiB", call(std::string((64 << 20) + 1, ' ')), 413, "runtime request body is too large\n"});
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Answer a = Do(s, tc.req);
    EXPECT_EQ(a.status, tc.status);
    EXPECT_EQ(a.body, tc.body);
    if (tc.status == 405) {
      EXPECT_EQ(a.headers.GetOr("Allow"), "POST");
    }
    if (tc.status == 409) {
      EXPECT_EQ(a.headers.GetOr("x-tarnwick-reload-required"), "true");
    }
  }
}

// Sends chunks of runtime calls one after another through one client. It keeps a reference to the
// Stack, which therefore has to outlive it.
class Chunks {
 public:
  explicit Chunks(browser::testing::Stack& s) : s_(s), c_("127.0.0.1", s.port) {}
  Answer Send(std::string id, int index, int total, std::string body, std::string session = "s1") {
    auto r = s_.Call(std::move(body), std::move(session));
    r.headers.Add(std::string(runtime::kChunkIDHeader), id);
    r.headers.Add(std::string(runtime::kChunkIndexHeader), std::to_string(index));
    r.headers.Add(std::string(runtime::kChunkTotalHeader), std::to_string(total));
    auto res = c_.Do(r);
    EXPECT_THAT(res, IsOk());
    if (!res.ok()) return {0, "", {}};
    return {res->status, res->body, res->headers};
  }

 private:
  browser::testing::Stack& s_;
  http::testing::Client c_;
};

// The tests cut this at 5 and 10: {"obj, then ect": and then the rest from the 0 on. No piece is
// valid JSON alone, so an answer from Who.Am proves that the pieces were joined in order.
const std::string kCall = R"({"object":0,"method":0,"args":{"name":"Who.Am"}})";

TEST(RuntimeBoundary, ChunkSequences) {
  browser::testing::Stack s;
  Chunks c(s);
  // One chunk completes at once.
  EXPECT_EQ(c.Send("a", 0, 1, kCall).body, R"("browser:s1")");
  // In order.
  EXPECT_EQ(c.Send("b", 0, 3, kCall.substr(0, 5)).status, 200);
  EXPECT_EQ(c.Send("b", 1, 3, kCall.substr(5, 5)).status, 200);
  // Chunks before the last are merely acknowledged with 200; the one that completes the call
  // carries the call's own answer.
  EXPECT_EQ(c.Send("b", 2, 3, kCall.substr(10)).body, R"("browser:s1")");
  // Out of order: the assembly is forgotten, so the late chunk 1 is out of sequence too.
  EXPECT_EQ(c.Send("c", 0, 3, kCall.substr(0, 5)).status, 200);
  Answer skip = c.Send("c", 2, 3, kCall.substr(10));
  EXPECT_EQ(skip.status, 400);
  EXPECT_EQ(skip.body, "runtime chunks arrived out of sequence\n");
  EXPECT_EQ(c.Send("c", 1, 3, kCall.substr(5, 5)).status, 400);
  // Another total under the same id.
  EXPECT_EQ(c.Send("d", 0, 2, kCall.substr(0, 5)).status, 200);
  // The two pieces would join to a whole call, so the refusal comes from the total changing from 2
  // to 3.
  EXPECT_EQ(c.Send("d", 1, 3, kCall.substr(5)).status, 400);
  // A new chunk 0 restarts the assembly and its bytes leave the count.
  EXPECT_EQ(c.Send("e", 0, 2, "garbage").status, 200);
  EXPECT_EQ(c.Send("e", 0, 2, kCall.substr(0, 5)).status, 200);
  // Five bytes are the new chunk 0 alone: the 7 of "garbage" are gone, and so are those of the
  // refused "c" and "d" assemblies.
  EXPECT_EQ(s.transport.boundary().chunks().pending_bytes(), 5);
  EXPECT_EQ(c.Send("e", 1, 2, kCall.substr(5)).body, R"("browser:s1")");
  EXPECT_EQ(s.transport.boundary().chunks().pending_bytes(), 0);
  // Two sessions with the same chunk id do not mix.
  EXPECT_EQ(c.Send("f", 0, 2, kCall.substr(0, 5), "s1").status, 200);
  EXPECT_EQ(c.Send("f", 0, 2, kCall.substr(0, 5), "s2").status, 200);
  // The session that started second finishes first, and each gets its own id back, so assemblies
  // are told apart by session as well as by chunk id.
  EXPECT_EQ(c.Send("f", 1, 2, kCall.substr(5), "s2").body, R"("browser:s2")");
  EXPECT_EQ(c.Send("f", 1, 2, kCall.substr(5), "s1").body, R"("browser:s1")");
}

TEST(RuntimeBoundary, ChunkLimitsAndExpiry) {
  browser::testing::Stack s;
  Chunks c(s);
  // Exactly 1 MiB is a chunk; one byte more is not.
  EXPECT_EQ(c.Send("big", 0, 2, std::string(1 << 20, ' ')).status, 200);
  Answer over = c.Send("big2", 0, 2, std::string((1 << 20) + 1, ' '));
  EXPECT_EQ(over.status, 413);
  EXPECT_EQ(over.body, "runtime request chunk is too large\n");
  // An assembly older than 30 s is gone, even for its last chunk.
  EXPECT_EQ(c.Send("old", 0, 2, kCall.substr(0, 5)).status, 200);
  // Exactly 30 seconds are enough to expire. The stack's fake clock moves at once, without
  // waiting.
  s.clock.Advance(std::chrono::seconds(30));
  EXPECT_EQ(c.Send("old", 1, 2, kCall.substr(5)).status, 400);
  EXPECT_EQ(s.transport.boundary().chunks().pending(), 0u);  // "big" was swept as well
  // One session has 8 of the 32 pending assemblies: its 9th is refused while other sessions'
  // calls go on, until all 32 are taken.
  for (int i = 0; i < 8; ++i) ASSERT_EQ(c.Send("p" + std::to_string(i), 0, 2, kCall.substr(0, 5)).status, 200);
  // p0 to p7 are pending, so p8 would be the ninth for s1.
  Answer many = c.Send("p8", 0, 2, kCall.substr(0, 5));
  EXPECT_EQ(many.status, 429);
  EXPECT_EQ(many.body, "too many incomplete runtime requests\n");
  // A session at its limit can still finish what it has begun; the limit concerns opening another
  // assembly. Finishing p7 frees its place, which the next send takes again.
  EXPECT_EQ(c.Send("p7", 1, 2, kCall.substr(5)).body, R"("browser:s1")");
  EXPECT_EQ(c.Send("p7", 0, 2, kCall.substr(0, 5)).status, 200);
  // Three more sessions with 8 each add 24 to the 8 of s1, which fills all 32.
  for (const char* other : {"s2", "s3", "s4"}) {
    for (int i = 0; i < 8; ++i)
      ASSERT_EQ(c.Send("p" + std::to_string(i), 0, 2, kCall.substr(0, 5), other).status, 200) << other;
  }
  // s5 has nothing pending itself, so this refusal comes from the overall limit.
  EXPECT_EQ(c.Send("q", 0, 2, kCall.substr(0, 5), "s5").status, 429);
  EXPECT_EQ(c.Send("p3", 1, 2, kCall.substr(5), "s4").body, R"("browser:s4")");
}

// Limits of a few bytes let the sums be followed by hand. The total of 9 keeps each assembly
// incomplete, so the byte limits are met while chunks are still arriving.
TEST(RuntimeBoundary, AssembledAndPendingByteLimits) {
  base::FakeClock clock;
  runtime::ChunkLimits limits;
  limits.max_chunk = 10;
  limits.max_assembled = 25;
  limits.max_pending_bytes = 30;
  BrowserRuntimeBoundary b("2:1", clock, limits);
  // Status 299 marks a call that reached the runtime and cannot be mistaken for the 200 that
  // acknowledges a chunk.
  const http::Handler runtime = [](http::ResponseWriter& w, http::Request&) { w.WriteHeader(299); };
  auto send = [&](std::string id, int index, int total, std::string body) {
    http::Request r;
    r.method = "POST";
    r.body = std::move(body);
    r.headers.Add(std::string(kCompatibilityHeader), "2:1");
    r.headers.Add(std::string(runtime::kChunkIDHeader), id);
    r.headers.Add(std::string(runtime::kChunkIndexHeader), std::to_string(index));
    r.headers.Add(std::string(runtime::kChunkTotalHeader), std::to_string(total));
    http::Recorder w;
    b.Serve(w, r, runtime);
    return w.response();
  };
  ASSERT_EQ(send("a", 0, 9, std::string(10, 'a')).status, 200);
  ASSERT_EQ(send("a", 1, 9, std::string(10, 'a')).status, 200);
  // The third chunk would make 30 bytes, over the 25 for one call but not over the 30 for all
  // pending ones, so 413 is the answer. The whole assembly is dropped, which brings the count back
  // to 0.
  auto big = send("a", 2, 9, std::string(10, 'a'));
  EXPECT_EQ(big.status, 413);
  EXPECT_EQ(big.body, "assembled runtime request is too large\n");
  EXPECT_EQ(b.chunks().pending_bytes(), 0);
  ASSERT_EQ(send("b", 0, 9, std::string(10, 'b')).status, 200);
  ASSERT_EQ(send("c", 0, 9, std::string(10, 'c')).status, 200);
  ASSERT_EQ(send("d", 0, 9, std::string(10, 'd')).status, 200);
  // b, c and d hold 30 bytes, which is just allowed; 10 more would make 40. The refused call loses
  // its assembly too, so the 10 bytes of b leave and 20 remain.
  auto mem = send("b", 1, 9, std::string(10, 'b'));
  EXPECT_EQ(mem.status, 429);
  EXPECT_EQ(mem.body, "incomplete runtime requests use too much memory\n");
  EXPECT_EQ(b.chunks().pending_bytes(), 20);
}

TEST(RuntimeBoundary, NativeCallsSkipChecksAndUnknownOriginFailsClosed) {
  browser::testing::Stack s;
  // The inner handler answers 404, so a call that the middleware passed on instead of handling
  // would show up as such.
  http::Handler h = s.transport.Middleware()([](http::ResponseWriter& w, http::Request&) { w.WriteHeader(404); });
  auto run = [&](base::Context ctx) {
    http::Request r;
    r.method = "POST";
    r.path = std::string(runtime::kRuntimeCallPath);
    r.ctx = ctx;
    r.body = R"({"object":0,"method":0,"args":{"name":"Who.Am"}})";
    http::Recorder w;
    h(w, r);
    return w.response();
  };
  // The window in the context marks the call as native. It has no compatibility token and is
  // answered all the same.
  auto native = run(runtime::WithWindow(base::Context::Background(), {1, "main"}));
  EXPECT_EQ(native.status, 200);
  EXPECT_EQ(native.body, R"("native")");
  // Neither a window nor a browser session is in the context. The call is then held to the
  // browser's rules and fails for its missing token.
  auto unknown = run(base::Context::Background());
  EXPECT_EQ(unknown.status, 409);
}

TEST(EventSocket, CompatibilityAndFrameworkPath) {
  browser::testing::Stack s;
  auto dial = [&](std::string path, std::string query) {
    auto r = s.Page("GET", std::move(path));
    r.raw_query = std::move(query);
    // Page leaves the Origin out of a GET, but the boundary demands it for an upgrade.
    r.headers.Add("Origin", "http://100.64.0.1");
    return http::testing::WsClient::Dial("127.0.0.1", s.port, r);
  };
  for (auto [path, query] :
       std::vector<std::pair<std::string, std::string>>{{"/tarnwick/events", "compatibility=2%3A0.4.0"},
                                                        {"/tarnwick/events", ""},
                                                        {"/tarnwick/runtime/events", ""}}) {
    SCOPED_TRACE(path + "?" + query);
    auto ws = dial(path, query);
    // The handshake succeeds even for a stale page. Script in a page cannot read the HTTP status
    // of a failed websocket handshake, but it does see the close code and reason.
    ASSERT_THAT(ws, IsOk());
    EXPECT_FALSE((*ws)->Read().ok());
    EXPECT_EQ((*ws)->close_info().code, 4001);
    EXPECT_EQ((*ws)->close_info().reason, "Tarnwick was updated; reload required");
  }
  auto ws = dial("/tarnwick/events", "compatibility=2%3A0.5.1&clientId=p1");
  ASSERT_THAT(ws, IsOk());
  EXPECT_EQ((*ws)->upgrade_headers().GetOr("Content-Type"), "application/octet-stream");
  // A message from the page is accepted and does not end the socket, as the event read further
  // down shows.
  ASSERT_THAT((*ws)->Write("pages may talk; nobody listens"), IsOk());
  // Dial can return before the server has counted the socket, and an event sent then could miss
  // it. The wait ends after about a second at the latest, 200 rounds of 5 ms.
  for (int i = 0; i < 200 && s.transport.events().sockets() == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // The event's data is left unset, which is why it arrives as null.
  runtime::Event e;
  e.name = "settings:changed";
  s.transport.DispatchFrontendEvent(e);
  auto m = (*ws)->Read();
  ASSERT_THAT(m, IsOk());
  EXPECT_EQ(*m, R"({"name":"settings:changed","data":null})");
}

}  // namespace
}  // namespace platform::webapp::browser
