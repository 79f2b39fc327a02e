/*
 * Drives a server holding one typed "echo" tool and compares its answers as compact JSON text.
 * Requests are built from a method and a JSON string and passed to Handle; tool calls go through a
 * fixture helper that turns both results and errors into one string. The echo handler can succeed,
 * return an error or throw depending on its input, which lets a table of cases cover the different
 * outcomes of a call.
 */
#include "platform/mcp/server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>

#include "base/testing/matchers.h"

namespace platform::mcp {
namespace {

using base::json::Field;
using base::json::OmitEmpty;
using base::json::Value;
using base::testing::ErrorText;
using base::testing::IsOk;

struct EchoInput {
  std::string text;
  std::optional<int64_t> times;
};
// "times" is left out of the required list, so a call may omit it and the handler then echoes
// once.
TW_JSON_FIELDS(EchoInput, Field("text", &EchoInput::text), OmitEmpty("times", &EchoInput::times))

std::string Json(const Value& v) { return MUST(base::json::Marshal(v)); }

// Leaving out params gives a null Value, which is how Request represents an absent member. Bad
// JSON in a test's own text fails in MUST rather than reaching the server.
Request Req(std::string method, std::string_view params = "") {
  return Request{std::move(method), params.empty() ? Value() : MUST(base::json::Parse(params))};
}

// GoogleTest builds a new fixture for each test, so a hook or replacement tool set in one does not
// carry over to another.
class ServerTest : public ::testing::Test {
 protected:
  ServerTest() : server_(Implementation{"tarnwick", "0.1.0"}) {
    Tool echo{.name = "echo", .description = "Echoes."};
    // Sets one hint to true and one to false; the false one must still be listed, while the unset
    // ones must not.
    echo.annotations = ToolAnnotations{.read_only_hint = true, .open_world_hint = false};
    EXPECT_THAT(AddTypedTool<EchoInput>(server_, echo,
                                        [this](const base::Context&, const CallToolRequest& req,
                                               const EchoInput& in) -> base::Result<CallToolResult> {
                                          // Kept so that a test can check the argument text the
                                          // handler saw, which the answer does not show.
                                          raw_args_ = req.RawArguments();
                                          // The two failures take different ways out: a returned
                                          // error becomes a tool result with its own text, a
                                          // thrown exception becomes an RPC error that hides
                                          // "boom".
                                          if (in.text == "fail") return base::Error::New("echo: refused");
                                          if (in.text == "throw") throw std::runtime_error("boom");
                                          std::string out;
                                          // "ab" with times 2 gives "abab"; zero or a negative
                                          // count gives an empty text.
                                          for (int64_t i = 0; i < in.times.value_or(1); ++i) out += in.text;
                                          return TextResult(out);
                                        }),
                IsOk());
  }

  // Errors are written as "rpc <code>: <message>", so one string comparison covers both kinds of
  // outcome. Code 0 marks an error that is not an RpcError.
  std::string Call(std::string_view params) {
    base::Result<Value> r = server_.Handle(base::Context::Background(), Req("tools/call", params));
    if (!r.ok()) {
      const auto* rpc = base::As<RpcError>(r.error());
      return "rpc " + std::to_string(rpc ? rpc->code() : 0) + ": " + r.error().Message();
    }
    return Json(*r);
  }

  Server server_;
  std::string raw_args_;
};

TEST_F(ServerTest, InitializeNegotiatesTheRevision) {
  EXPECT_EQ(Json(MUST(server_.Handle(base::Context::Background(),
                                     Req("initialize", R"({"protocolVersion":"2025-06-18","capabilities":{}})")))),
            R"({"capabilities":{"tools":{"listChanged":false}},"protocolVersion":"2025-06-18",)"
            R"("serverInfo":{"name":"tarnwick","version":"0.1.0"}})");
  Value other =
      MUST(server_.Handle(base::Context::Background(), Req("initialize", R"({"protocolVersion":"2031-01-01"})")));
  // An unsupported revision is answered with the newest one, not with an error.
  EXPECT_EQ(Json(*other.Find("protocolVersion")), R"("2025-11-25")");
  EXPECT_EQ(Json(MUST(server_.Handle(base::Context::Background(), Req("ping")))), "{}");
}

TEST_F(ServerTest, ListsToolsWithInferredSchema) {
  // No schema was given for the tool, so this one comes from EchoInput. Empty title and output
  // schema do not appear.
  EXPECT_EQ(Json(MUST(server_.Handle(base::Context::Background(), Req("tools/list")))),
            R"({"tools":[{"name":"echo","description":"Echoes.","inputSchema":{"type":"object","properties":)"
            R"({"text":{"type":"string"},"times":{"type":["null","integer"]}},"required":["text"],)"
            R"("additionalProperties":false},"annotations":{"readOnlyHint":true,"openWorldHint":false}}]})");
}

TEST_F(ServerTest, CallOutcomes) {
  struct Case {
    std::string_view params;
    std::string_view answer;
  };
  // The first four cases get past the protocol checks and end as tool results, with "isError"
  // present only when true. The other four are RPC errors: an exception, an unknown tool,
  // arguments that are an array, and no name.
  const Case cases[] = {
      {R"({"name":"echo","arguments":{"text":"ab","times":2}})", R"({"content":[{"type":"text","text":"abab"}]})"},
      {R"({"name":"echo","arguments":{"text":"fail"}})",
       R"({"content":[{"type":"text","text":"echo: refused"}],"isError":true})"},
      {R"({"name":"echo","arguments":{"text":1}})",
       R"({"content":[{"type":"text","text":"invalid arguments: text: got number, want string"}],"isError":true})"},
      {R"({"name":"echo"})",
       R"({"content":[{"type":"text","text":"invalid arguments: missing required property \"text\""}],"isError":true})"},
      {R"({"name":"echo","arguments":{"text":"throw"}})", R"(rpc -32603: internal error in tool "echo")"},
      {R"({"name":"nope","arguments":{}})", R"(rpc -32602: unknown tool "nope")"},
      {R"({"name":"echo","arguments":[1]})", "rpc -32602: tools/call: arguments must be an object"},
      {R"({"arguments":{}})", "rpc -32602: tools/call: missing tool name"},
  };
  for (const Case& c : cases) EXPECT_EQ(Call(c.params), c.answer) << c.params;
  Call(R"({"name":"echo","arguments":{"times":1, "text":"x"}})");
  // The space after the comma is gone but the client's key order is kept, because the text is
  // marshalled again from the parsed arguments.
  EXPECT_EQ(raw_args_, R"({"times":1,"text":"x"})");
}

TEST_F(ServerTest, UnknownMethodIsAProtocolError) {
  base::Result<Value> r = server_.Handle(base::Context::Background(), Req("resources/list"));
  // Stops the test here on success, since the next line reads the error.
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(base::As<RpcError>(r.error())->code(), kMethodNotFound);
}

TEST_F(ServerTest, HookAnswersBeforeTheServer) {
  server_.SetRequestHook([](const base::Context&, const Request& req) -> std::optional<base::Result<Value>> {
    if (req.method != "tools/call") return std::nullopt;
    return base::json::ToValue(TextResult("held", true));
  });
  // No tool is called "missing", so without the hook this would be an unknown-tool error; the held
  // answer shows that the hook runs before the lookup.
  EXPECT_EQ(Call(R"({"name":"missing"})"), R"({"content":[{"type":"text","text":"held"}],"isError":true})");
  // The hook returns nullopt for this method, so the server lists its own echo tool.
  EXPECT_EQ(MUST(server_.Handle(base::Context::Background(), Req("tools/list"))).Find("tools")->as_array().size(), 1u);
}

TEST_F(ServerTest, AddToolRefusesBadSchemas) {
  Tool bad{.name = "bad",
           .input_schema = MUST(base::json::Parse(R"({"type":"object","properties":{"a":{"$ref":"#/$defs/x"}}})"))};
  // A usable handler, so that the refusals below can come only from the schema or the name.
  auto noop = [](const base::Context&, const CallToolRequest&) -> base::Result<CallToolResult> {
    return TextResult("x");
  };
  EXPECT_THAT(server_.AddTool(bad, noop), ErrorText(R"(tool "bad": unresolved schema reference "#/$defs/x")"));
  // An empty Tool also has a null schema, but the name is checked first, and a null schema alone
  // would be filled in.
  EXPECT_THAT(server_.AddTool(Tool{}, noop), ErrorText("tool has no name"));
  // A second tool of the same name replaces the first in place.
  EXPECT_THAT(server_.AddTool(Tool{.name = "echo", .description = "Second."}, noop), IsOk());
  std::vector<Tool> tools = server_.Tools();
  ASSERT_EQ(tools.size(), 1u);
  EXPECT_EQ(tools[0].description, "Second.");
  // Plain AddTool infers nothing: the new entry gets the default object schema, and the one
  // inferred from EchoInput goes with the old entry.
  EXPECT_EQ(Json(tools[0].input_schema), R"({"type":"object","properties":{}})");
}

}  // namespace
}  // namespace platform::mcp
