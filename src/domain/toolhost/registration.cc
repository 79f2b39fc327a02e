#include "domain/toolhost/registration.h"

#include "base/format.h"
#include "base/strings.h"
#include "domain/toolhost/policy.h"

namespace domain::toolhost {

using base::json::Value;

namespace {

bool Blank(std::string_view s) { return base::strings::TrimSpace(s).empty(); }

[[noreturn]] void Fatal(std::string message) { throw ToolRegistrationError(message); }

std::vector<std::string_view> SplitPath(std::string_view path) {
  std::vector<std::string_view> names;
  for (;;) {
    size_t dot = path.find('.');
    names.push_back(path.substr(0, dot));
    if (dot == std::string_view::npos) return names;
    path.remove_prefix(dot + 1);
  }
}

Value* Definition(Value& root, std::string_view table, std::string_view name) {
  Value* defs = root.Find(table);
  return defs != nullptr ? defs->Find(name) : nullptr;
}

}  // namespace

const MCPToolText* MapToolTexts::MCPTool(std::string_view tool, std::string_view input) const {
  auto it = entries_.find({std::string(tool), std::string(input)});
  return it == entries_.end() ? nullptr : &it->second;
}

std::vector<std::string> EnumValues(std::span<const std::string_view> values) {
  return std::vector<std::string>(values.begin(), values.end());
}

platform::mcp::ToolAnnotations ToolAnnotationsFor(std::string_view tool) {
  std::optional<ToolPolicy> p = LookupToolPolicy(tool);
  if (!p) Fatal(fmt::format("mcp: no annotation policy for tool {}", base::Quote(tool)));
  platform::mcp::ToolAnnotations a;
  a.read_only_hint = p->read_only;
  a.destructive_hint = p->destructive;
  a.idempotent_hint = p->read_only || p->idempotent;
  a.open_world_hint = p->open_world;
  return a;
}

Value* DereferenceSchema(Value& root, Value* schema) {
  if (schema == nullptr) return nullptr;
  if (const Value* ref = schema->Find("$ref"); ref != nullptr && ref->is_string()) {
    std::string_view r = ref->as_string();
    if (r.starts_with("#/$defs/")) return Definition(root, "$defs", r.substr(8));
    if (r.starts_with("#/definitions/")) return Definition(root, "definitions", r.substr(14));
  }
  for (std::string_view key : {"anyOf", "oneOf"}) {
    Value* list = schema->Find(key);
    if (list == nullptr || !list->is_array()) continue;
    for (Value& alt : list->as_array()) {
      Value* d = DereferenceSchema(root, &alt);
      if (d == nullptr) continue;
      const Value* props = d->Find("properties");
      const Value* ref = d->Find("$ref");
      if ((props != nullptr && props->is_object()) ||
          (ref != nullptr && ref->is_string() && !ref->as_string().empty())) {
        return d;
      }
    }
  }
  return schema;
}

base::Result<Value*> SchemaProperty(Value& root, std::string_view path) {
  Value* cur = &root;
  for (std::string_view name : SplitPath(path)) {
    Value* holder = DereferenceSchema(root, cur);
    Value* props = holder != nullptr ? holder->Find("properties") : nullptr;
    if (props == nullptr || !props->is_object()) return base::Error::New("parent has no properties");
    Value* next = props->Find(name);
    if (next == nullptr) return base::Error::New("not present in generated schema");
    cur = next;
  }
  return DereferenceSchema(root, cur);
}

namespace internal {

platform::mcp::Tool DescribeTool(const ToolServer& server, std::string_view tool, const std::string& input_name,
                                 const std::function<base::Result<Value>()>& infer, const EnumSets& enums) {
  const MCPToolText* text = server.texts() != nullptr ? server.texts()->MCPTool(tool, input_name) : nullptr;
  if (text == nullptr) {
    Fatal(fmt::format("mcp: no prompt catalog entry for tool {} input {}", base::Quote(tool), base::Quote(input_name)));
  }
  if (Blank(text->description)) {
    Fatal(fmt::format("mcp: empty description for tool {} input {}", base::Quote(tool), base::Quote(input_name)));
  }
  base::Result<Value> inferred = infer();
  if (!inferred.ok()) Fatal(fmt::format("mcp: infer schema for tool {}: {}", base::Quote(tool), inferred.error()));
  Value schema = std::move(inferred).release_value();

  for (const auto& [path, words] : text->properties) {
    base::Result<Value*> prop = SchemaProperty(schema, path);
    if (!prop.ok()) {
      Fatal(
          fmt::format("mcp: tool {} property description {}: {}", base::Quote(tool), base::Quote(path), prop.error()));
    }
    if (Blank(words))
      Fatal(fmt::format("mcp: empty description for tool {} property {}", base::Quote(tool), base::Quote(path)));
    Value* existing = (*prop)->Find("description");
    if (existing != nullptr && existing->is_string() && !existing->as_string().empty()) {
      Fatal(fmt::format("mcp: tool {} property {} already has a description", base::Quote(tool), base::Quote(path)));
    }
    (*prop)->Set("description", Value(words));
  }

  for (const auto& [path, values] : enums) {
    base::Result<Value*> prop = SchemaProperty(schema, path);
    if (!prop.ok()) {
      Fatal(fmt::format("mcp: tool {} property enum {}: {}", base::Quote(tool), base::Quote(path), prop.error()));
    }
    if (values.empty())
      Fatal(fmt::format("mcp: empty enum for tool {} property {}", base::Quote(tool), base::Quote(path)));
    Value list = Value::EmptyArray();
    for (const std::string& v : values) list.Append(Value(v));
    (*prop)->Set("enum", std::move(list));
  }

  platform::mcp::Tool out;
  out.name = std::string(tool);
  out.description = text->description;
  out.input_schema = std::move(schema);
  out.annotations = ToolAnnotationsFor(tool);
  return out;
}

void AddFailed(std::string_view tool, const base::Error& err) {
  Fatal(fmt::format("mcp: add tool {}: {}", base::Quote(tool), err));
}

}  // namespace internal

}  // namespace domain::toolhost
