#include "platform/invokers/capture.h"

#include <algorithm>

#include "base/json.h"

namespace platform::invokers {
namespace {

using base::json::Value;

bool IsJSONSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bool StringEquals(const Value* v, std::string_view s) { return v && v->is_string() && v->as_string() == s; }

bool StartsWith(const Value* v, std::string_view prefix) {
  return v && v->is_string() && v->as_string().starts_with(prefix);
}

// Replaces `obj[key]` by the marker and records the old size; true when it changed.
bool Replace(Value& obj, std::string_view key) {
  Value* member = obj.Find(key);
  if (!member || !member->is_string() || member->as_string().empty() || member->as_string() == kImageDataOmitted) {
    return false;
  }
  int64_t size = static_cast<int64_t>(member->as_string().size());
  *member = Value(std::string(kImageDataOmitted));
  obj.Set(std::string(key) + "EncodedBytes", Value(size));
  return true;
}

bool ApplyRules(Value& obj) {
  const Value* type = obj.Find("type");
  if (!type || !type->is_string()) return false;
  const std::string& t = type->as_string();
  bool changed = false;
  if (t == "imageGeneration" || t == "image_generation_call") {
    changed = Replace(obj, "result");
  } else if (t == "image") {
    changed = Replace(obj, "data");
    Value* source = obj.Find("source");
    if (source && source->is_object() && StringEquals(source->Find("type"), "base64")) {
      changed = Replace(*source, "data") || changed;
    }
  } else if (t == "input_image" || t == "image_url") {
    Value* url = obj.Find("image_url");
    if (StartsWith(url, "data:image/")) {
      changed = Replace(obj, "image_url");
    }
    url = obj.Find("image_url");
    if (url && url->is_object() && StartsWith(url->Find("url"), "data:image/")) {
      changed = Replace(*url, "url") || changed;
    }
  }
  return changed;
}

bool Walk(Value& v) {
  bool changed = false;
  if (v.is_object()) {
    changed = ApplyRules(v);
    for (auto& m : v.as_object()) changed = Walk(m.value) || changed;
  } else if (v.is_array()) {
    for (auto& e : v.as_array()) changed = Walk(e) || changed;
  }
  return changed;
}

// Objects as a decoded map would hold them: one member per key (the last one read), keys in
// ascending byte order.
void Normalize(Value& v) {
  if (v.is_array()) {
    for (auto& e : v.as_array()) Normalize(e);
    return;
  }
  if (!v.is_object()) return;
  auto& members = v.as_object();
  std::stable_sort(members.begin(), members.end(),
                   [](const base::json::Member& a, const base::json::Member& b) { return a.key < b.key; });
  base::json::Object unique;
  unique.reserve(members.size());
  for (auto& m : members) {
    if (!unique.empty() && unique.back().key == m.key) {
      unique.back() = std::move(m);
    } else {
      unique.push_back(std::move(m));
    }
  }
  members = std::move(unique);
  for (auto& m : members) Normalize(m.value);
}

}  // namespace

base::Result<std::string> SanitizeJSON(std::string_view doc) {
  base::json::Decoder dec(doc);
  base::Result<Value> parsed = dec.Next();
  if (!parsed.ok()) return parsed.error();
  for (size_t i = dec.offset(); i < doc.size(); ++i) {
    if (!IsJSONSpace(doc[i])) return base::Error::New("diagnostics: trailing JSON content");
  }
  Value v = std::move(parsed).release_value();
  if (!Walk(v)) return std::string(doc);
  Normalize(v);
  std::string out;
  base::json::Writer w(out);
  w.Value(v);
  if (base::Error e = w.err()) return e;
  return out;
}

base::Error Capture::AppendJSON(std::string_view line) {
  if (limit_ <= 0 || Len() >= limit_) return {};
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  std::string clean = TRY(SanitizeJSON(line));
  if (static_cast<int64_t>(clean.size()) + 1 <= limit_ - Len()) {
    data_ += clean;
    data_ += '\n';
  }
  return {};
}

std::string SanitizeOutput(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (true) {
    size_t nl = text.find('\n');
    std::string_view piece = nl == std::string_view::npos ? text : text.substr(0, nl);
    base::Result<std::string> clean = SanitizeJSON(piece);
    if (clean.ok()) {
      out += *clean;
    } else {
      out += piece;
    }
    if (nl == std::string_view::npos) break;
    out += '\n';
    text.remove_prefix(nl + 1);
  }
  return out;
}

}  // namespace platform::invokers
