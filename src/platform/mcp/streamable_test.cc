/*
 * Sends HTTP requests over a loopback socket to the streamable MCP handler and compares status,
 * content type and body with what is expected. The fixture stacks a tool server, the handler that
 * chooses it by path, an HTTP server on a port the system picks, and a client, so a request passes
 * the same header checks and JSON-RPC steps as in use. One test is a table of requests and
 * answers. Another adds tools to the running server and compares result bytes with a model that
 * encodes, parses and encodes again. The loopback name test calls its function directly and needs
 * no fixture.
 */
#include "platform/mcp/streamable.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/testing/matchers.h"
#include "platform/http/server.h"
#include "platform/http/testing/client.h"

namespace platform::mcp {
namespace {

using base::testing::IsOk;

// The parts of an HTTP response that the tests compare. A value-initialised one has status 0,
// which no case expects.
struct Answer {
  int status;
  std::string type;
  std::string body;
};

class StreamableTest : public ::testing::Test {
 protected:
  // Builds the chain from the inside out, since each layer takes the one before it. A failed
  // ASSERT leaves SetUp at once, and gtest then skips the test body, so no test runs against a
  // half-built chain.
  void SetUp() override {
    server_ = std::make_shared<Server>(Implementation{"tarnwick", "0.1.0"});
    ASSERT_THAT(server_->AddTool(Tool{.name = "hello"},
                                 [](const base::Context&, const CallToolRequest&) -> base::Result<CallToolResult> {
                                   return TextResult("hi");
                                 }),
                IsOk());
    // The lambda reads server_ through this on each request, so a tool that a test adds later is
    // there for the next call. A path other than /mcp/known yields a null pointer, which the
    // handler turns into its 400 answer.
    handler_ = StreamableHTTPHandler([this](http::Request& r) -> std::shared_ptr<const Server> {
      return r.path == "/mcp/known" ? server_ : nullptr;
    });
    http::ServerOptions opts;
    // 4 << 20 is 4194304 bytes, or 4 MiB.
    opts.max_body_bytes = 4 << 20;
    http_ = std::make_unique<http::Server>(handler_, opts);
    // Port 0 asks the system for a free port, so parallel runs do not collide. The number chosen
    // must be read into port_ before the listener is moved into Serve below.
    auto l = http::ListenTCP("127.0.0.1:0");
    ASSERT_THAT(l, IsOk());
    port_ = l->port();
    ASSERT_THAT(http_->Serve(std::move(l).release_value()), IsOk());
    client_ = std::make_unique<http::testing::Client>("127.0.0.1", port_);
  }

  // Sends one request whose default headers pass the handler's checks. An entry in headers
  // replaces the default of that name, "Host" sets the request's host instead of a field, and a
  // leading "+" adds a further field beside those already set.
  Answer Do(std::string method, std::string path, std::string body,
            std::vector<std::pair<std::string, std::string>> headers = {}) {
    httpmsg::Request req;
    req.method = std::move(method);
    req.path = std::move(path);
    req.body = std::move(body);
    // The defaults go in before the loop so that a case can override them. Set the other way
    // round, they would undo the Accept and Content-Type values under test.
    req.headers.Set("Content-Type", "application/json");
    req.headers.Set("Accept", "application/json, text/event-stream");
    for (auto& [k, v] : headers) {
      if (k == "Host") {
        req.host = v;
      } else if (k.starts_with("+")) {
        req.headers.Add(k.substr(1), v);  // one more field of that name
      } else {
        req.headers.Set(k, v);
      }
    }
    auto resp = client_->Do(req);
    EXPECT_THAT(resp, IsOk());
    // The EXPECT above has already recorded the failure. The empty Answer lets the caller go on to
    // its own comparisons without reading a response that is not there.
    if (!resp.ok()) return {};
    return {resp->status, resp->headers.GetOr("Content-Type"), resp->body};
  }

  // Members are destroyed in reverse order: the client goes first, then the HTTP server, and only
  // then the handler and the tool server that requests reach. Keep this order when adding a
  // member.
  std::shared_ptr<Server> server_;
  http::Handler handler_;
  std::unique_ptr<http::Server> http_;
  int port_ = 0;
  std::unique_ptr<http::testing::Client> client_;
};

TEST_F(StreamableTest, Answers) {
  // A valid message, shared by the cases that a header or the path must get refused. With nothing
  // wrong in the body, the refusal can come only from what the case changes.
  const std::string init =
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-11-25"}})";
  struct Case {
    std::string name;
    std::string method;
    std::string path;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
    std::string answer;  // body, or its start for plain-text pages
  };
  // In this table a failure found once the id is known, such as an unknown method or bad params,
  // is HTTP 200 with a JSON-RPC error carrying that id. A body that is no single JSON-RPC message
  // gets 400 and a null id, and a refused header gets plain text.
  const Case cases[] = {
      {"request",
       "POST",
       "/mcp/known",
       R"({"jsonrpc":"2.0","id":"a","method":"tools/call","params":{"name":"hello"}})",
       {},
       200,
       R"({"jsonrpc":"2.0","id":"a","result":{"content":[{"type":"text","text":"hi"}]}})"},
      {"localhost host and origin",
       "POST",
       "/mcp/known",
       R"({"jsonrpc":"2.0","id":2,"method":"ping"})",
       {{"Host", "localhost:9"}, {"Origin", "http://127.0.0.1:5173"}},
       200,
       R"({"jsonrpc":"2.0","id":2,"result":{}})"},
      {"unknown method",
       "POST",
       "/mcp/known",
       R"({"jsonrpc":"2.0","id":3,"method":"prompts/list"})",
       {},
       200,
       R"({"jsonrpc":"2.0","id":3,"error":{"code":-32601,"message":"method not found: \"prompts/list\""}})"},
      // The id comes back as it was sent, whatever its spelling.
      {"id 1.0", "POST", "/mcp/known", R"({"jsonrpc":"2.0","id":1.0,"method":"ping"})", {}, 200,
       R"({"jsonrpc":"2.0","id":1.0,"result":{}})"},
      {"id 1e3", "POST", "/mcp/known", R"({"jsonrpc":"2.0","id":1e3,"method":"ping"})", {}, 200,
       R"({"jsonrpc":"2.0","id":1e3,"result":{}})"},
      {"id past 64 bits", "POST", "/mcp/known", R"({"jsonrpc":"2.0","id":123456789012345678901234,"method":"ping"})",
       {}, 200, R"({"jsonrpc":"2.0","id":123456789012345678901234,"result":{}})"},
      {"id with escapes", "POST", "/mcp/known", R"({"jsonrpc":"2.0","id":"a\u00e9\/b","method":"ping"})", {}, 200,
       R"({"jsonrpc":"2.0","id":"a\u00e9\/b","result":{}})"},
      {"id in an error", "POST", "/mcp/known", R"({"jsonrpc":"2.0","id":-0.50,"method":"prompts/list"})", {}, 200,
       R"({"jsonrpc":"2.0","id":-0.50,"error":{"code":-32601,"message":"method not found: \"prompts/list\""}})"},
      {"notification", "POST", "/mcp/known", R"({"jsonrpc":"2.0","method":"notifications/initialized"})", {}, 202, ""},
      {"client response", "POST", "/mcp/known", R"({"jsonrpc":"2.0","id":9,"result":{}})", {}, 202, ""},
      {"foreign host",
       "POST",
       "/mcp/known",
       init,
       {{"Host", "evil.example:80"}},
       403,
       "Forbidden: invalid Host header"},
      {"foreign origin",
       "POST",
       "/mcp/known",
       init,
       {{"Origin", "http://evil.example"}},
       403,
       "Forbidden: invalid Origin header"},
      {"null origin", "POST", "/mcp/known", init, {{"Origin", "null"}}, 403, "Forbidden: invalid Origin header"},
      {"GET", "GET", "/mcp/known", "", {}, 405, "Method Not Allowed"},
      {"DELETE", "DELETE", "/mcp/known", "", {}, 405, "Method Not Allowed"},
      {"revision header",
       "POST",
       "/mcp/known",
       init,
       {{"MCP-Protocol-Version", "1999-01-01"}},
       400,
       "Bad Request: unsupported protocol version \"1999-01-01\""},
      {"accept", "POST", "/mcp/known", init, {{"Accept", "text/html"}}, 406, "Not Acceptable"},
      // Every Accept field counts, the first of the others; names in any case.
      {"second accept field",
       "POST",
       "/mcp/known",
       R"({"jsonrpc":"2.0","id":5,"method":"ping"})",
       {{"Accept", "text/html"}, {"+accept", "image/png, Application/JSON;q=0.5"}},
       200,
       R"({"jsonrpc":"2.0","id":5,"result":{}})"},
      {"no accept field takes JSON",
       "POST",
       "/mcp/known",
       init,
       {{"Accept", "text/html"}, {"+ACCEPT", "image/png"}},
       406,
       "Not Acceptable"},
      {"origin in lower case",
       "POST",
       "/mcp/known",
       init,
       {{"origin", "http://evil.example"}},
       403,
       "Forbidden: invalid Origin header"},
      {"first revision field",
       "POST",
       "/mcp/known",
       R"({"jsonrpc":"2.0","id":6,"method":"ping"})",
       {{"MCP-Protocol-Version", " 2025-06-18 "}, {"+mcp-protocol-version", "1999-01-01"}},
       200,
       R"({"jsonrpc":"2.0","id":6,"result":{}})"},
      {"first content type field",
       "POST",
       "/mcp/known",
       init,
       {{"content-type", "Text/Plain"}, {"+Content-Type", "application/json"}},
       415,
       "Unsupported Media Type"},
      {"content type", "POST", "/mcp/known", init, {{"Content-Type", "text/plain"}}, 415, "Unsupported Media Type"},
      {"no server", "POST", "/mcp/other", init, {}, 400, "no server available"},
      {"not JSON",
       "POST",
       "/mcp/known",
       "{",
       {},
       400,
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error: unexpected end of JSON input"}})"},
      {"batch",
       "POST",
       "/mcp/known",
       "[" + init + "]",
       {},
       400,
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid Request: batch requests are not supported"}})"},
      {"not JSON-RPC",
       "POST",
       "/mcp/known",
       R"({"id":1,"method":"ping"})",
       {},
       400,
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid Request: not a JSON-RPC 2.0 message"}})"},
      {"bad params",
       "POST",
       "/mcp/known",
       R"({"jsonrpc":"2.0","id":4,"method":"ping","params":3})",
       {},
       200,
       R"({"jsonrpc":"2.0","id":4,"error":{"code":-32602,"message":"Invalid params: params must be an object"}})"},
  };
  // The cases share one server and one client, so the name is added to each check to tell which
  // row failed.
  for (const Case& c : cases) {
    Answer a = Do(c.method, c.path, c.body, c.headers);
    EXPECT_EQ(a.status, c.status) << c.name;
    // A prefix match lets a row give just the start of a longer text: "Method Not Allowed" stands
    // for the whole 405 message.
    EXPECT_THAT(a.body, ::testing::StartsWith(c.answer)) << c.name;
    // The type is checked for 200 alone, because a 400 may be a JSON-RPC error or, when no server
    // is chosen, plain text.
    if (a.status == 200) {
      EXPECT_EQ(a.type, "application/json") << c.name;
    }
  }
}

// A tool's result reaches the client as the server's earlier answer did, the result encoded,
// parsed again and written from its tree, for results and arguments of every shape: escapes,
// UTF-8 and bytes that are not, big and odd number literals, nesting, repeated keys.
TEST_F(StreamableTest, ResultsKeepTheirBytesWhateverTheirShape) {
  using base::json::Array;
  using base::json::Object;
  using base::json::Value;
  // The "shape" tool below holds this vector by reference and picks from it by index, so it must
  // be full before the requests start and live until the last one is answered.
  std::vector<CallToolResult> results;
  auto text = [](std::string t, Value structured = Value()) {
    CallToolResult r = TextResult(std::move(t));
    r.structured_content = std::move(structured);
    return r;
  };
  results.push_back(text("plain"));
  results.push_back(text("esc \" \\ / \b\f\n\r\t \x01 <&> \xe2\x80\xa8\xe2\x80\xa9 caf\xc3\xa9 \xf0\x9f\x98\x80"));
  // The bytes ff and fe never occur in UTF-8, and ed a0 80 would encode a surrogate, which UTF-8
  // forbids. The stray bytes are put in a key as well as in values.
  results.push_back(text("bad \xff\xfe bytes \xed\xa0\x80", Value(Object{{"k\xc0", Value("v\xff")}})));
  // Value::Number takes the literal's text, so the spelling itself is under test: thirty digits do
  // not fit 64 bits, and "-0" and "E+300" have other spellings of equal value.
  results.push_back(text("", Value(Object{{"big", Value::Number("123456789012345678901234567890")},
                                          {"exp", Value::Number("-1.5E+300")},
                                          {"neg0", Value::Number("-0")},
                                          {"d", Value(0.1)}})));
  // JSON wants a digit after the point, so "1." is not a JSON number. If it is written out as it
  // stands, the encoded result does not parse and the lambda `expected` takes its error branch.
  results.push_back(text("odd number", Value(Object{{"n", Value::Number("1.")}})));
  results.push_back(text("nested", Value(Object{{"a", Value(Array{Value(Array{Value(Object{{"b", Value(nullptr)}})}),
                                                                  Value(true), Value::EmptyArray()})},
                                                {"a", Value("again")}})));
  CallToolResult error = TextResult("failed: \xff", true);
  results.push_back(error);
  ASSERT_THAT(
      server_->AddTool(Tool{.name = "shape"},
                       [&results](const base::Context&, const CallToolRequest& req) -> base::Result<CallToolResult> {
                         // The index comes from the call's own arguments. The loop below always
                         // sends an "i" within range, which the unchecked Find and value() rely
                         // on.
                         return results[static_cast<size_t>(req.arguments.Find("i")->as_int().value())];
                       }),
      IsOk());
  ASSERT_THAT(server_->AddTool(Tool{.name = "echo"},
                               [](const base::Context&, const CallToolRequest& req) -> base::Result<CallToolResult> {
                                 // The arguments go back twice, as text inside a string and as a
                                 // tree, so both ways of reading them are compared in one answer.
                                 CallToolResult r = TextResult(req.RawArguments());
                                 r.structured_content = req.arguments;
                                 return r;
                               }),
              IsOk());
  // What the server answered when it parsed every result back into a tree.
  auto expected = [](const CallToolResult& result) {
    std::string encoded = MUST(base::json::Marshal(result));
    base::Result<Value> tree = base::json::Parse(encoded);
    // A result that does not parse again must come back as an internal error with the parser's
    // message. The id 7 is fixed here and in the requests below.
    if (!tree.ok()) {
      return R"({"jsonrpc":"2.0","id":7,"error":{"code":-32603,"message":)" +
             base::json::QuoteString(tree.error().Message()) + "}}";
    }
    return R"({"jsonrpc":"2.0","id":7,"result":)" + MUST(base::json::Marshal(*tree)) + "}";
  };
  for (size_t i = 0; i < results.size(); ++i) {
    Answer a = Do("POST", "/mcp/known",
                  R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"shape","arguments":{"i":)" +
                      std::to_string(i) + "}}}");
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, expected(results[i])) << i;
  }
  // The arguments mix blanks, escapes, a lone surrogate, a repeated key and 1e400, which is beyond
  // a double. The middle piece is an ordinary literal, because a raw one would keep \xc3 as four
  // characters.
  for (std::string args : {
           R"({})",
           R"({ "s" : "a\u0062\"\\\/\b\f\n\r\t\u0001\u003c\u2028\ud83d\ude00\ud800" , "t":"caf)"
           "\xc3\xa9 \xff"
           R"("})",
           R"({"n":[0,-0,1e400,123456789012345678901234567890,-1.25E-7],"o":{"o":{"o":[[[{}]]]}},"k":1,"k":2})",
       }) {
    // "_meta" follows the arguments, so an argument text that ran past its closing brace would
    // show up in the echo.
    std::string body = R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"echo","arguments":)" + args +
                       R"(,"_meta":{"m":1}}})";
    Value sent = MUST(base::json::Parse(args));
    // The text expected is the parsed arguments written anew, not the client's spelling: the
    // blanks in { "s" : are not part of the tree.
    CallToolResult want = TextResult(MUST(base::json::Marshal(sent)));
    want.structured_content = sent;
    Answer a = Do("POST", "/mcp/known", body);
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, expected(want)) << args;
  }
}

TEST(LoopbackHostTest, Names) {
  for (std::string_view h : {"localhost", "LOCALHOST:80", "127.0.0.1", "127.1.2.3:65535", "[::1]", "[::1]:8080"}) {
    EXPECT_TRUE(IsLoopbackHost(h)) << h;
  }
  for (std::string_view h : {"", "localhost.evil.com", "128.0.0.1", "127.0.0", "127.0.0.1.evil", "127.0.0.01", "[::2]",
                             "[::1]x", "localhost:", "localhost:8a", "0.0.0.0", "evil.com:127"}) {
    EXPECT_FALSE(IsLoopbackHost(h)) << h;
  }
}

}  // namespace
}  // namespace platform::mcp
