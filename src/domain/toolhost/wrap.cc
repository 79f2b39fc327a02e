#include "domain/toolhost/wrap.h"

#include <algorithm>
#include <exception>

#include "base/format.h"
#include "base/log.h"
#include "domain/eventlog/public/log.h"

namespace domain::toolhost {

using base::json::Value;

namespace {

const char* KindName(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kNull:
      return "null";
    case Value::Kind::kBool:
      return "bool";
    case Value::Kind::kNumber:
      return "number";
    case Value::Kind::kString:
      return "string";
    case Value::Kind::kArray:
      return "array";
    case Value::Kind::kObject:
      return "object";
  }
  return "?";
}

// The two events' data written from the trees they hold. Their records keep the arguments and
// the result as raw JSON text, which is written as its parsed tree would be: for a tree whose
// written text parses back to what it writes (Writer::Reparses), that is the tree itself,
// without the text being made and read again.
struct RequestEventData {
  const std::string& tool;
  const Value& arguments;  // not null
};
void JsonEncode(base::json::Writer& w, const RequestEventData& d) {
  w.BeginObject();
  w.Key("tool");
  w.String(d.tool);
  w.Key("arguments");
  w.Value(d.arguments);
  w.EndObject();
}

struct ResponseEventData {
  const std::string& tool;
  const Value& result;
  int64_t latency_ms;
};
void JsonEncode(base::json::Writer& w, const ResponseEventData& d) {
  w.BeginObject();
  w.Key("tool");
  w.String(d.tool);
  w.Key("result");
  w.Value(d.result);
  if (d.latency_ms != 0) {
    w.Key("latency_ms");
    w.Int(d.latency_ms);
  }
  w.EndObject();
}

}  // namespace

base::Result<CanonicalResult> CanonicalToolResult(std::string_view text, const std::optional<Value>& structured) {
  base::json::Object members;
  if (structured) {
    if (!structured->is_object())
      return base::Errorf("structured result must be an object, got {}", KindName(*structured));
    // A later duplicate key wins, as when the map was built.
    for (const auto& m : structured->as_object()) {
      auto it =
          std::find_if(members.begin(), members.end(), [&](const base::json::Member& x) { return x.key == m.key; });
      if (it != members.end()) {
        it->value = m.value;
      } else {
        members.push_back(m);
      }
    }
  }
  if (!text.empty()) {
    for (const auto& m : members) {
      if (m.key == "_text") return base::Error::New("structured result uses reserved _text field");
    }
    members.push_back({"_text", Value(text)});
  }
  if (members.empty()) return base::Error::New("empty result");
  std::stable_sort(members.begin(), members.end(),
                   [](const base::json::Member& a, const base::json::Member& b) { return a.key < b.key; });
  CanonicalResult out;
  out.object = Value(std::move(members));
  base::json::Writer w(out.json);
  w.Value(out.object);
  if (base::Error e = w.err()) return e;
  out.reparses = w.Reparses();
  return out;
}

namespace internal {

CallRecorder::Call CallRecorder::Begin(const platform::mcp::CallToolRequest& req) const {
  Call call;
  if (log_ == nullptr) return call;
  call.start = clock_.SteadyNow();
  // A failed append leaves no request event; the call goes on without its id.
  // Checked without writing them: the arguments of a user's words are kilobytes.
  if (!req.arguments.is_null() && base::json::WritesAsParsed(req.arguments)) {
    call.request_id =
        log_->Append(eventlog::kKindMCPToolRequest, RequestEventData{tool_, req.arguments}, ctx_).event.id;
    return call;
  }
  eventlog::MCPToolRequestData data{tool_, base::json::RawMessage{req.RawArguments()}};
  call.request_id = log_->Append(eventlog::kKindMCPToolRequest, data, ctx_).event.id;
  return call;
}

base::Result<platform::mcp::CallToolResult> CallRecorder::Finish(const Call& call, base::Result<ToolOutput> out) const {
  base::Error err;
  CanonicalResult canonical;
  if (out.ok()) {
    base::Result<CanonicalResult> c = CanonicalToolResult(out->text, out->structured);
    if (c.ok()) {
      canonical = std::move(c).release_value();
    } else {
      err = base::Wrapf(c.error(), "mcp: {} result: {}", tool_, c.error());
    }
  } else {
    err = out.error();
  }
  if (log_ != nullptr) {
    const int64_t latency_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(clock_.SteadyNow() - call.start).count();
    eventlog::Context ctx = ctx_;
    ctx.parent_id = call.request_id;
    // A result the log might cut (near its limit on a tool's output) goes through the record
    // the cut applies to.
    if (!err && canonical.reparses && canonical.json.size() + 1024 <= eventlog::kToolOutputLimit) {
      (void)log_->Append(eventlog::kKindMCPToolResponse, ResponseEventData{tool_, canonical.object, latency_ms}, ctx);
    } else {
      AppendResponse(err, canonical, latency_ms, ctx);
    }
  }
  if (err) return err;
  platform::mcp::CallToolResult result;
  result.content.push_back(platform::mcp::TextContent(std::move(canonical.json)));
  result.structured_content = std::move(canonical.object);
  return result;
}

void CallRecorder::AppendResponse(const base::Error& err, const CanonicalResult& canonical, int64_t latency_ms,
                                  const eventlog::Context& ctx) const {
  eventlog::MCPToolResponseData data;
  data.tool = tool_;
  data.latency_ms = latency_ms;
  if (err) {
    data.error = err.Message();
  } else {
    data.result = base::json::RawMessage{canonical.json};
  }
  (void)log_->Append(eventlog::kKindMCPToolResponse, data, ctx);
}

base::Error CallRecorder::Thrown() const {
  std::string what = "unknown exception";
  try {
    throw;
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
  }
  base::log::Printf("mcp: tool {} failed with an exception: {}", base::Quote(tool_), what);
  return base::Errorf("mcp: {}: internal error: {}", tool_, what);
}

}  // namespace internal

}  // namespace domain::toolhost
