/*
 * Answers JSON-RPC requests from a table of registered tools. Handle and Respond both go through
 * Dispatch, which asks the hook first and then picks by method name; they differ in whether the
 * request's params may be moved from. Tools are held as shared pointers to constant entries under
 * mu_, and a call copies the pointer and drops the lock before the handler runs, so replacing a
 * tool does not disturb calls in progress. Malformed calls and exceptions become RPC errors, while
 * failed validation and errors returned by a handler become tool results.
 */
#include "platform/mcp/server.h"

#include <array>
#include <exception>

#include "base/format.h"
#include "base/log.h"
#include "platform/mcp/validate.h"

namespace platform::mcp {

using base::json::Value;

namespace {

constexpr std::array<std::string_view, 4> kProtocolVersions = {"2024-11-05", "2025-03-26", "2025-06-18",
                                                               kLatestProtocolVersion};

// Members are set in list order, which is the order they are written in. Elements of an
// initializer_list are const, so each value is copied into the object, even one that was moved
// into the list.
Value Object(std::initializer_list<std::pair<std::string_view, Value>> members) {
  Value v = Value::EmptyObject();
  for (const auto& [k, m] : members) v.Set(k, m);
  return v;
}

}  // namespace

bool SupportedProtocolVersion(std::string_view version) {
  for (std::string_view v : kProtocolVersions) {
    if (v == version) return true;
  }
  return false;
}

base::Error NewRpcError(int code, std::string message) { return base::Error::Make<RpcError>(code, std::move(message)); }

Content TextContent(std::string text) {
  // Every tool result has one: built in place rather than member by member.
  base::json::Object members;
  members.reserve(2);
  members.push_back({"type", Value("text")});
  members.push_back({"text", Value(std::move(text))});
  return Value(std::move(members));
}

Content ImageContent(std::string base64_data, std::string mime_type) {
  return Object(
      {{"type", Value("image")}, {"data", Value(std::move(base64_data))}, {"mimeType", Value(std::move(mime_type))}});
}

Content AudioContent(std::string base64_data, std::string mime_type) {
  return Object(
      {{"type", Value("audio")}, {"data", Value(std::move(base64_data))}, {"mimeType", Value(std::move(mime_type))}});
}

Content EmbeddedTextResource(std::string uri, std::string mime_type, std::string text) {
  Value resource = Object(
      {{"uri", Value(std::move(uri))}, {"mimeType", Value(std::move(mime_type))}, {"text", Value(std::move(text))}});
  return Object({{"type", Value("resource")}, {"resource", std::move(resource)}});
}

CallToolResult TextResult(std::string text, bool is_error) {
  CallToolResult r;
  r.content.push_back(TextContent(std::move(text)));
  r.is_error = is_error;
  return r;
}

// The text is written again from the parsed value, so the client's spacing is lost. A failure to
// marshal also gives an empty string, the same as absent arguments, whereas an explicit empty
// object gives "{}".
std::string CallToolRequest::RawArguments() const {
  if (arguments.is_null()) return "";
  auto text = base::json::Marshal(arguments);
  return text.ok() ? std::move(text).release_value() : "";
}

Server::Server(Implementation impl) : impl_(std::move(impl)) {}

// Checks run before the lock is taken and before any change, so a refused tool leaves the table as
// it was.
base::Error Server::AddTool(Tool tool, ToolHandler handler) {
  if (tool.name.empty()) return base::Error::New("tool has no name");
  if (!handler) return base::Errorf("tool {}: no handler", base::Quote(tool.name));
  if (tool.input_schema.is_null())
    tool.input_schema = Object({{"type", Value("object")}, {"properties", Value::EmptyObject()}});
  if (base::Error e = CheckInputSchema(tool.input_schema)) return base::Wrap(e, "tool " + base::Quote(tool.name));
  // From here on the name must be read from the entry, since `tool` has been moved from.
  auto entry = std::make_shared<const Entry>(Entry{std::move(tool), std::move(handler)});
  base::WriterLock lock(mu_);
  auto it = index_.find(entry->tool.name);
  if (it != index_.end()) {
    // Replacing keeps the slot, so index_ stays valid and the listing order holds: with tools a
    // and b, adding a again rewrites slot 0. A call that already holds the old entry keeps it
    // alive until it ends.
    tools_[it->second] = std::move(entry);
  } else {
    // The size before push_back is the new tool's slot, so the index entry has to be made first;
    // the name is also read before the entry is moved away.
    index_.emplace(entry->tool.name, tools_.size());
    tools_.push_back(std::move(entry));
  }
  return {};
}

std::vector<Tool> Server::Tools() const {
  base::ReaderLock lock(mu_);
  std::vector<Tool> out;
  out.reserve(tools_.size());
  for (const auto& e : tools_) out.push_back(e->tool);
  return out;
}

// Passes null params because the request is const and must stay whole, so arguments are copied.
// Answers that come as JSON text are parsed to give the caller a tree.
base::Result<Value> Server::Handle(const base::Context& ctx, const Request& req) const {
  Answer answer = TRY(Dispatch(ctx, req, nullptr));
  if (answer.json) return base::json::Parse(*answer.json);
  return std::move(answer.value);
}

base::Result<Server::Answer> Server::Respond(const base::Context& ctx, Request&& req) const {
  // The same object is passed twice, once const for reading and once as a pointer that allows
  // moving out of its params.
  return Dispatch(ctx, req, &req.params);
}

base::Result<Server::Answer> Server::Dispatch(const base::Context& ctx, const Request& req, Value* params) const {
  // The hook is read without mu_, which is why it has to be installed before the server is shared.
  if (hook_) {
    if (auto answer = hook_(ctx, req)) {
      if (!answer->ok()) return answer->error();
      return Answer{std::move(*answer).release_value(), std::nullopt, false};
    }
  }
  if (req.method == "tools/call") return CallTool(ctx, req, params);
  if (req.method == "tools/list") return Answer{Value(), TRY(ListTools()), false};
  if (req.method == "ping") return Answer{Value::EmptyObject(), std::nullopt, false};
  if (req.method == "initialize") return Answer{TRY(Initialize(req)), std::nullopt, false};
  return NewRpcError(kMethodNotFound, "method not found: " + base::Quote(req.method));
}

base::Result<Value> Server::Initialize(const Request& req) const {
  std::string version(kLatestProtocolVersion);
  // A missing, non-string or unknown version is no error: the newest one is offered instead.
  // "2025-06-18" is echoed back, while "2031-01-01" gets kLatestProtocolVersion.
  if (const Value* v = req.params.Find("protocolVersion");
      v != nullptr && v->is_string() && SupportedProtocolVersion(v->as_string())) {
    version = v->as_string();
  }
  // Stateless: the tool list never changes during a session, so no change notices are offered.
  Value tools = Object({{"listChanged", Value(false)}});
  return Object({{"capabilities", Object({{"tools", std::move(tools)}})},
                 {"protocolVersion", Value(version)},
                 {"serverInfo", Object({{"name", Value(impl_.name)}, {"version", Value(impl_.version)}})}});
}

base::Result<std::string> Server::ListTools() const {
  std::vector<std::shared_ptr<const Entry>> tools;
  {
    base::ReaderLock lock(mu_);
    // Copies only the pointers, so marshalling the tools does not hold up a writer waiting in
    // AddTool.
    tools = tools_;
  }
  std::string text = "{\"tools\":[";
  for (size_t i = 0; i < tools.size(); ++i) {
    if (i > 0) text += ',';
    text += TRY(base::json::Marshal(tools[i]->tool));
  }
  text += "]}";
  return text;
}

base::Result<Server::Answer> Server::CallTool(const base::Context& ctx, const Request& req, Value* params) const {
  if (!req.params.is_object()) return NewRpcError(kInvalidParams, "tools/call: params must be an object");
  const Value* name = req.params.Find("name");
  if (name == nullptr || !name->is_string()) return NewRpcError(kInvalidParams, "tools/call: missing tool name");
  CallToolRequest call;
  call.name = name->as_string();
  // Non-null params point at req.params itself, so after this block its arguments and "_meta" may
  // be moved from; the code below reads them from `call` only.
  if (params != nullptr) {
    if (Value* args = params->Find("arguments")) call.arguments = std::move(*args);
    if (Value* meta = params->Find("_meta")) call.meta = std::move(*meta);
  } else {
    if (const Value* args = req.params.Find("arguments")) call.arguments = *args;
    if (const Value* meta = req.params.Find("_meta")) call.meta = *meta;
  }
  std::shared_ptr<const Entry> entry;
  {
    base::ReaderLock lock(mu_);
    auto it = index_.find(call.name);
    if (it != index_.end()) entry = tools_[it->second];
  }
  if (!entry) return NewRpcError(kInvalidParams, "unknown tool " + base::Quote(call.name));
  if (!call.arguments.is_null() && !call.arguments.is_object()) {
    return NewRpcError(kInvalidParams, "tools/call: arguments must be an object");
  }
  CallToolResult result;
  // Absent arguments are checked as an empty object, so a missing required property is still
  // reported. The handler sees them as null all the same.
  if (base::Error e =
          Validate(entry->tool.input_schema, call.arguments.is_null() ? Value::EmptyObject() : call.arguments)) {
    result = TextResult("invalid arguments: " + e.Message(), true);
  } else {
    // Only a placeholder: either the handler's result replaces it or a catch block returns.
    base::Result<CallToolResult> r = NewRpcError(kInternalError, "tool failed");
    try {
      r = entry->handler(ctx, call);
    } catch (const std::exception& ex) {
      // The exception's text goes to the log only and the client gets a general message. An error
      // the handler returns is different: its message is sent to the client below.
      base::log::Printf("mcp: tool {} failed: {}", base::Quote(call.name), ex.what());
      return NewRpcError(kInternalError, "internal error in tool " + base::Quote(call.name));
    } catch (...) {
      base::log::Printf("mcp: tool {} failed", base::Quote(call.name));
      return NewRpcError(kInternalError, "internal error in tool " + base::Quote(call.name));
    }
    result = r.ok() ? std::move(r).release_value() : TextResult(r.error().Message(), true);
  }
  Answer answer;
  answer.json.emplace();
  // Room for a text result written once plain and once quoted, so that it is not grown.
  size_t room = 96;
  // Only top-level "text" strings add to the estimate: a single "abab" gives 96 + 2 * 4 = 104
  // bytes. Other content, such as image data, may still make the string grow.
  for (const Content& c : result.content) {
    if (const Value* text = c.Find("text"); text != nullptr && text->is_string()) room += 2 * text->as_string().size();
  }
  answer.json->reserve(room);
  base::json::Writer w(*answer.json);
  base::json::Encode(w, result);
  // A result that cannot be encoded fails the whole request, so partly written text is not sent.
  if (base::Error e = w.err()) return e;
  answer.json_reparses = w.Reparses();
  return answer;
}

}  // namespace platform::mcp
