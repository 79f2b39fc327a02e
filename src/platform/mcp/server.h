#pragma once
// An MCP server: a named set of tools answering JSON-RPC 2.0 requests ("initialize", "ping",
// "tools/list", "tools/call"). Transport-free; the streamable-HTTP handler (streamable.h) feeds
// it one request at a time, from any number of threads at once.
//
//   auto server = std::make_shared<platform::mcp::Server>(platform::mcp::Implementation{"tarnwick", "0.1.0"});
//   TRY(platform::mcp::AddTypedTool<EchoInput>(*server, {.name = "echo", .description = "..."},
//       [](const base::Context&, const platform::mcp::CallToolRequest&, const EchoInput& in)
//           -> base::Result<platform::mcp::CallToolResult> { return TextResult(in.text); }));
//
// Every "tools/call" has its arguments checked against the tool's input schema before the
// handler runs; a failed check, and every error a handler returns, is answered as a tool result
// marked as an error ("isError") holding the error's text. An unknown tool is a JSON-RPC error.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/result.h"
#include "base/sync.h"
#include "platform/mcp/schema.h"

namespace platform::mcp {

// The protocol revisions this server speaks; the newest is offered when a client asks for
// another one.
inline constexpr std::string_view kLatestProtocolVersion = "2025-11-25";
bool SupportedProtocolVersion(std::string_view version);

// JSON-RPC error codes.
inline constexpr int kParseError = -32700;
inline constexpr int kInvalidRequest = -32600;
inline constexpr int kMethodNotFound = -32601;
inline constexpr int kInvalidParams = -32602;
inline constexpr int kInternalError = -32603;

// An error that is answered as a JSON-RPC error with this code (others answer kInternalError).
class RpcError final : public base::ErrorNode {
 public:
  RpcError(int code, std::string message) : code_(code), message_(std::move(message)) {}
  void Format(std::string& out) const override { out += message_; }
  int code() const { return code_; }

 private:
  int code_;
  std::string message_;
};
base::Error NewRpcError(int code, std::string message);

struct Implementation {
  std::string name;
  std::string version;
};

// The hints a client may show or act on; unset hints are left out of the listing.
struct ToolAnnotations {
  std::string title;
  std::optional<bool> read_only_hint;
  std::optional<bool> destructive_hint;
  std::optional<bool> idempotent_hint;
  std::optional<bool> open_world_hint;
};
TW_JSON_FIELDS(ToolAnnotations, base::json::OmitEmpty("title", &ToolAnnotations::title),
               base::json::OmitEmpty("readOnlyHint", &ToolAnnotations::read_only_hint),
               base::json::OmitEmpty("destructiveHint", &ToolAnnotations::destructive_hint),
               base::json::OmitEmpty("idempotentHint", &ToolAnnotations::idempotent_hint),
               base::json::OmitEmpty("openWorldHint", &ToolAnnotations::open_world_hint))

struct Tool {
  std::string name;
  std::string title;
  std::string description;
  // An object schema. Left null, AddTypedTool infers it from the input record.
  base::json::Value input_schema;
  base::json::Value output_schema;  // null: none
  std::optional<ToolAnnotations> annotations;
};
TW_JSON_FIELDS(Tool, base::json::Field("name", &Tool::name), base::json::OmitEmpty("title", &Tool::title),
               base::json::OmitEmpty("description", &Tool::description),
               base::json::Field("inputSchema", &Tool::input_schema),
               base::json::OmitEmpty("outputSchema", &Tool::output_schema),
               base::json::OmitEmpty("annotations", &Tool::annotations))

// One content item of a tool result, in the protocol's JSON form.
using Content = base::json::Value;
Content TextContent(std::string text);
Content ImageContent(std::string base64_data, std::string mime_type);
Content AudioContent(std::string base64_data, std::string mime_type);
Content EmbeddedTextResource(std::string uri, std::string mime_type, std::string text);

struct CallToolResult {
  std::vector<Content> content;
  base::json::Value structured_content;  // null: none
  bool is_error = false;
};
TW_JSON_FIELDS(CallToolResult, base::json::Field("content", &CallToolResult::content),
               base::json::OmitEmpty("structuredContent", &CallToolResult::structured_content),
               base::json::OmitEmpty("isError", &CallToolResult::is_error))

// A result with one text item; `is_error` marks a tool error.
CallToolResult TextResult(std::string text, bool is_error = false);

// One incoming JSON-RPC request (notifications never reach a server).
struct Request {
  std::string method;
  base::json::Value params;  // null when absent
};

struct CallToolRequest {
  std::string name;
  base::json::Value arguments;  // as the client sent them; null when absent
  base::json::Value meta;       // params "_meta"; null when absent
  // The arguments as compact JSON text; empty when the request carries none.
  std::string RawArguments() const;
};

using ToolHandler = std::function<base::Result<CallToolResult>(const base::Context&, const CallToolRequest&)>;
template <class In>
using TypedToolHandler =
    std::function<base::Result<CallToolResult>(const base::Context&, const CallToolRequest&, const In&)>;

// Sees every request before the server's own handling; a value is the answer (a result, or an
// error answered as a JSON-RPC error), nullopt lets the request through.
using RequestHook = std::function<std::optional<base::Result<base::json::Value>>(const base::Context&, const Request&)>;

class Server {
 public:
  explicit Server(Implementation impl);
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  const Implementation& implementation() const { return impl_; }

  // Adds a tool, or replaces the one with the same name. Errors: "tool has no name", "tool %q:
  // input schema is not an object", "tool %q: unresolved schema reference %q", ...
  base::Error AddTool(Tool tool, ToolHandler handler);
  // Installs the hook; call before the server is shared.
  void SetRequestHook(RequestHook hook) { hook_ = std::move(hook); }

  // The tools in the order they were first added.
  std::vector<Tool> Tools() const;

  // The JSON-RPC result of one request, or an error (RpcError for a protocol error).
  base::Result<base::json::Value> Handle(const base::Context& ctx, const Request& req) const;

  // What Respond answers: a result the server writes as JSON text itself (a tool call's, the
  // tool list) stays that text, and is the result that parsing it gives; others are a value.
  struct Answer {
    base::json::Value value;
    std::optional<std::string> json;
    // Whether `json` is compact text that writing its parsed tree gives back byte for byte
    // (base::json::Writer::Reparses), so that it may be sent as it stands.
    bool json_reparses = false;
  };
  // Handle for a request that is the caller's to give away: the call's arguments are taken from
  // its params rather than copied, and a result that is JSON text is not parsed back into a tree.
  base::Result<Answer> Respond(const base::Context& ctx, Request&& req) const;

 private:
  struct Entry {
    Tool tool;
    ToolHandler handler;
  };
  // `params` is req.params when the request may be taken apart, else null.
  base::Result<Answer> Dispatch(const base::Context& ctx, const Request& req, base::json::Value* params) const;
  base::Result<base::json::Value> Initialize(const Request& req) const;
  base::Result<std::string> ListTools() const;
  base::Result<Answer> CallTool(const base::Context& ctx, const Request& req, base::json::Value* params) const;

  const Implementation impl_;
  RequestHook hook_;
  mutable base::RWMutex mu_;
  std::vector<std::shared_ptr<const Entry>> tools_ GUARDED_BY(mu_);
  std::unordered_map<std::string, size_t> index_ GUARDED_BY(mu_);
};

// Adds a tool whose handler gets the arguments decoded into `In`. A null input schema is
// inferred from `In` (schema.h); inference errors are returned with the tool's name.
template <class In>
base::Error AddTypedTool(Server& server, Tool tool, TypedToolHandler<In> handler) {
  if (tool.input_schema.is_null()) {
    base::Result<base::json::Value> schema = InferSchema<In>();
    if (!schema.ok()) return base::Wrap(schema.error(), "tool \"" + tool.name + "\": infer input schema");
    tool.input_schema = std::move(schema).release_value();
  }
  return server.AddTool(std::move(tool),
                        [handler = std::move(handler)](const base::Context& ctx,
                                                       const CallToolRequest& req) -> base::Result<CallToolResult> {
                          In in{};
                          if (!req.arguments.is_null()) {
                            if (base::Error e = base::json::Decode(req.arguments, in))
                              return base::Wrap(e, "invalid arguments");
                          }
                          return handler(ctx, req, in);
                        });
}

}  // namespace platform::mcp
