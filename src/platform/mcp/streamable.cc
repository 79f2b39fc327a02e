#include "platform/mcp/streamable.h"

#include <string>
#include <string_view>

#include "base/format.h"
#include "base/strings.h"

namespace platform::mcp {
namespace {

using base::json::Value;

bool IsDecimalOctet(std::string_view s) {
  if (s.empty() || s.size() > 3) return false;
  int n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + (c - '0');
  }
  return n <= 255 && (s.size() == 1 || s[0] != '0');
}

bool IsLoopbackName(std::string_view name) {
  if (base::strings::EqualFoldASCII(name, "localhost") || name == "[::1]") return true;
  // 127.0.0.0/8
  int parts = 0;
  std::string_view rest = name;
  while (true) {
    size_t dot = rest.find('.');
    std::string_view octet = rest.substr(0, dot);
    if (!IsDecimalOctet(octet)) return false;
    if (parts == 0 && octet != "127") return false;
    ++parts;
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  return parts == 4;
}

// The media type of a Content-Type or Accept element, without parameters.
std::string_view MediaType(std::string_view v) {
  size_t semi = v.find(';');
  return base::strings::TrimBlanks(v.substr(0, semi));
}

// Whether one Accept value lets JSON through.
bool AcceptsJSON(std::string_view value) {
  std::string_view rest = value;
  while (!rest.empty()) {
    size_t comma = rest.find(',');
    std::string_view item = MediaType(rest.substr(0, comma));
    if (base::strings::EqualFoldASCII(item, "application/json") ||
        base::strings::EqualFoldASCII(item, "text/event-stream") ||
        base::strings::EqualFoldASCII(item, "application/*") || item == "*/*") {
      return true;
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return false;
}

// The header fields the checks read, found in one pass over the fields: the first value of
// each, and whether any Accept field (there may be several) lets JSON through.
struct CheckedFields {
  const std::string* origin = nullptr;
  const std::string* version = nullptr;
  const std::string* content_type = nullptr;
  bool any_accept = false;
  bool accepts_json = false;
};

CheckedFields FindCheckedFields(const http::Request& r) {
  CheckedFields f;
  auto is = [](const std::string& name, std::string_view want) {
    return name.size() == want.size() && base::strings::EqualFoldASCII(name, want);
  };
  for (const auto& [name, value] : r.headers.fields()) {
    if (is(name, "Accept")) {
      f.any_accept = true;
      if (!f.accepts_json) f.accepts_json = AcceptsJSON(value);
    } else if (f.origin == nullptr && is(name, "Origin")) {
      f.origin = &value;
    } else if (f.version == nullptr && is(name, "MCP-Protocol-Version")) {
      f.version = &value;
    } else if (f.content_type == nullptr && is(name, "Content-Type")) {
      f.content_type = &value;
    }
  }
  return f;
}

bool IsLoopbackOrigin(std::string_view origin) {
  size_t sep = origin.find("://");
  if (sep == std::string_view::npos) return false;
  std::string_view scheme = origin.substr(0, sep);
  if (!base::strings::EqualFoldASCII(scheme, "http") && !base::strings::EqualFoldASCII(scheme, "https")) return false;
  std::string_view authority = origin.substr(sep + 3);
  if (authority.find('/') != std::string_view::npos || authority.find('@') != std::string_view::npos) return false;
  return IsLoopbackHost(authority);
}

void WriteJSON(http::ResponseWriter& w, int status, const std::string& body) {
  w.headers().Set("Content-Type", "application/json");
  w.headers().Set("Content-Length", std::to_string(body.size()));
  w.WriteHeader(status);
  (void)w.Write(body);
}

// The id's JSON text byte for byte (Raw would write its string anew, escapes resolved): it is a
// string or a number the parse took, so it is valid where a value goes.
void AppendID(base::json::Writer& wr, std::string& out, std::string_view id) {
  wr.Null();
  out.resize(out.size() - 4);
  out += id;
}

// `id`: the request's id as JSON text, as the client wrote it.
std::string ErrorBody(std::string_view id, int code, std::string_view message) {
  std::string out;
  base::json::Writer wr(out);
  wr.BeginObject();
  wr.Key("jsonrpc");
  wr.String("2.0");
  wr.Key("id");
  AppendID(wr, out, id);
  wr.Key("error");
  wr.BeginObject();
  wr.Key("code");
  wr.Int(code);
  wr.Key("message");
  wr.String(message);
  wr.EndObject();
  wr.EndObject();
  return out;
}

// The answer of a result, or an error when the result is JSON text that does not parse.
base::Result<std::string> ResultBody(std::string_view id, const Server::Answer& result) {
  std::string out;
  out.reserve((result.json ? result.json->size() : 0) + 64);
  base::json::Writer wr(out);
  wr.BeginObject();
  wr.Key("jsonrpc");
  wr.String("2.0");
  wr.Key("id");
  AppendID(wr, out, id);
  wr.Key("result");
  if (result.json && result.json_reparses) {
    // The text is what writing its parsed tree would write: it goes as it stands.
    out += *result.json;
    out += '}';
    return out;
  }
  if (result.json) {
    // Written as its parsed tree would be, without making the tree.
    wr.Raw(*result.json);
    if (wr.err()) return base::json::Parse(*result.json).error();
  } else {
    wr.Value(result.value);
  }
  wr.EndObject();
  return out;
}

void Refuse(http::ResponseWriter& w, int status, std::string_view text, const char* allow = nullptr) {
  if (allow != nullptr) w.headers().Set("Allow", allow);
  http::WriteText(w, status, text);
}

// Every answer declares its length, so that it can be sent whole before the handler returns.
void Accepted(http::ResponseWriter& w) {
  w.headers().Set("Content-Length", "0");
  w.WriteHeader(202);
}

}  // namespace

bool IsLoopbackHost(std::string_view host) {
  if (host.empty()) return false;
  std::string_view name = host;
  if (host.front() == '[') {
    size_t close = host.find(']');
    if (close == std::string_view::npos) return false;
    name = host.substr(0, close + 1);
    std::string_view rest = host.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':' || rest.size() == 1) return false;
      for (char c : rest.substr(1)) {
        if (c < '0' || c > '9') return false;
      }
    }
  } else if (size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    name = host.substr(0, colon);
    std::string_view port = host.substr(colon + 1);
    if (port.empty()) return false;
    for (char c : port) {
      if (c < '0' || c > '9') return false;
    }
  }
  return IsLoopbackName(name);
}

bool CheckHeader(http::ResponseWriter& w, const http::Request& r) {
  if (!IsLoopbackHost(r.host)) {
    Refuse(w, 403, "Forbidden: invalid Host header");
    return false;
  }
  const CheckedFields f = FindCheckedFields(r);
  if (f.origin != nullptr && !IsLoopbackOrigin(*f.origin)) {
    Refuse(w, 403, "Forbidden: invalid Origin header");
    return false;
  }
  if (r.method != "POST") {
    Refuse(w, 405, "Method Not Allowed: this server is stateless and answers POST only", "POST");
    return false;
  }
  if (f.version != nullptr && !SupportedProtocolVersion(base::strings::TrimBlanks(*f.version))) {
    Refuse(w, 400, "Bad Request: unsupported protocol version " + base::Quote(*f.version));
    return false;
  }
  if (f.any_accept && !f.accepts_json) {
    Refuse(w, 406, "Not Acceptable: the client must accept application/json");
    return false;
  }
  if (f.content_type != nullptr && !base::strings::EqualFoldASCII(MediaType(*f.content_type), "application/json")) {
    Refuse(w, 415, "Unsupported Media Type: Content-Type must be application/json");
    return false;
  }
  return true;
}

http::Handler StreamableHTTPHandler(ServerChooser chooser) {
  return StreamableHTTPHandler(std::move(chooser), HeaderChecks::kRun);
}

namespace {
// A parsed id's JSON text: its bytes in the body while the body's SourceScope lives.
std::string IDText(const Value& id) {
  base::json::RawMessage raw;
  if (base::json::internal::DecodeRaw(id, raw) || raw.text.empty()) return "null";
  return raw.text;
}
}  // namespace

http::Handler StreamableHTTPHandler(ServerChooser chooser, HeaderChecks checks) {
  return [chooser = std::move(chooser), checks](http::ResponseWriter& w, http::Request& r) {
    if (checks == HeaderChecks::kRun && !CheckHeader(w, r)) return;
    std::shared_ptr<const Server> server = chooser ? chooser(r) : nullptr;
    if (!server) {
      Refuse(w, 400, kNoServerAvailable);
      return;
    }
    // The id goes back as the client wrote it (its escapes and its number's spelling): the parse
    // keeps each value's place in the body.
    base::json::internal::SourceScope source(r.body);
    base::Result<Value> parsed = source.Parse();
    if (!parsed.ok()) {
      WriteJSON(w, 400, ErrorBody("null", kParseError, "Parse error: " + parsed.error().Message()));
      return;
    }
    Value& msg = *parsed;
    if (msg.is_array()) {
      WriteJSON(w, 400, ErrorBody("null", kInvalidRequest, "Invalid Request: batch requests are not supported"));
      return;
    }
    const Value* version = msg.Find("jsonrpc");
    if (!msg.is_object() || version == nullptr || !version->is_string() || version->as_string() != "2.0") {
      WriteJSON(w, 400, ErrorBody("null", kInvalidRequest, "Invalid Request: not a JSON-RPC 2.0 message"));
      return;
    }
    const Value* method = msg.Find("method");
    const Value* id = msg.Find("id");
    if (method == nullptr) {
      // A client's answer to a server request: this server sends none, so there is nothing to do.
      if (id != nullptr && (msg.Find("result") != nullptr || msg.Find("error") != nullptr)) {
        Accepted(w);
        return;
      }
      WriteJSON(w, 400, ErrorBody("null", kInvalidRequest, "Invalid Request: no method"));
      return;
    }
    if (!method->is_string() || (id != nullptr && !id->is_string() && !id->is_number() && !id->is_null())) {
      WriteJSON(w, 400,
                ErrorBody(id != nullptr && (id->is_string() || id->is_number()) ? IDText(*id) : "null",
                          kInvalidRequest, "Invalid Request: bad method or id"));
      return;
    }
    if (id == nullptr) {
      Accepted(w);  // a notification: nothing to answer in a stateless server
      return;
    }
    const std::string id_text = IDText(*id);
    Request req{method->as_string(), Value()};
    if (Value* params = msg.Find("params")) {
      if (!params->is_object() && !params->is_null()) {
        WriteJSON(w, 200, ErrorBody(id_text, kInvalidParams, "Invalid params: params must be an object"));
        return;
      }
      // The message is this handler's own: its params go to the request whole.
      req.params = std::move(*params);
    }
    base::Result<std::string> body = [&]() -> base::Result<std::string> {
      base::Result<Server::Answer> answer = server->Respond(r.ctx, std::move(req));
      if (!answer.ok()) return answer.error();
      return ResultBody(id_text, *answer);
    }();
    if (body.ok()) {
      WriteJSON(w, 200, *body);
      return;
    }
    const auto* rpc = base::As<RpcError>(body.error());
    WriteJSON(w, 200, ErrorBody(id_text, rpc != nullptr ? rpc->code() : kInternalError, body.error().Message()));
  };
}

}  // namespace platform::mcp
