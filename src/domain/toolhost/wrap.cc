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
  out.json = TRY(base::json::Marshal(out.object));
  return out;
}

namespace internal {

CallRecorder::Call CallRecorder::Begin(const platform::mcp::CallToolRequest& req) const {
  Call call;
  if (log_ == nullptr) return call;
  call.start = clock_.SteadyNow();
  eventlog::MCPToolRequestData data{tool_, base::json::RawMessage{req.RawArguments()}};
  // A failed append leaves no request event; the call goes on without its id.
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
    eventlog::MCPToolResponseData data;
    data.tool = tool_;
    data.latency_ms = std::chrono::duration_cast<std::chrono::milliseconds>(clock_.SteadyNow() - call.start).count();
    if (err) {
      data.error = err.Message();
    } else {
      data.result = base::json::RawMessage{canonical.json};
    }
    eventlog::Context ctx = ctx_;
    ctx.parent_id = call.request_id;
    (void)log_->Append(eventlog::kKindMCPToolResponse, data, ctx);
  }
  if (err) return err;
  platform::mcp::CallToolResult result;
  result.content.push_back(platform::mcp::TextContent(std::move(canonical.json)));
  result.structured_content = std::move(canonical.object);
  return result;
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
