#pragma once
// Input schemas of tools, inferred from the records' TW_JSON_FIELDS declarations, and the bare
// name of a record type.
//
//   struct ListRunsInput { std::string task_id; std::optional<int64_t> limit; std::vector<std::string> ids; };
//   TW_JSON_FIELDS(ListRunsInput, Field("task_id", &ListRunsInput::task_id),
//                  OmitEmpty("limit", &ListRunsInput::limit), OmitEmpty("ids", &ListRunsInput::ids))
//
//   base::json::Value schema = TRY(platform::mcp::InferSchema<ListRunsInput>());
//   // {"type":"object","properties":{"task_id":{"type":"string"},
//   //   "limit":{"type":["null","integer"]},"ids":{"type":["null","array"],"items":{"type":"string"}}},
//   //  "required":["task_id"],"additionalProperties":false}
//
// The form:
//   - a record is an object schema with one property per JSON key, "required" listing the keys of
//     the fields that are not OmitEmpty (left out when none), and "additionalProperties" false;
//     nested records are inlined, never referenced;
//   - std::optional<T> is T's schema with "null" added to its type (a nullable value);
//   - std::vector<T> is {"type":["null","array"],"items":T}, whether optional or not;
//   - std::map<std::string, V> is {"type":"object","additionalProperties":V};
//   - bool, integers, floating point and std::string are "boolean", "integer", "number" and
//     "string"; base::json::Value and RawMessage accept anything ({});
//   - a record that contains itself, at any depth, cannot be inferred.
// No "description", "enum" or "title" is added anywhere.
//
// A type with a form of its own declares, in its namespace, `base::json::Value JsonSchema(const T*)`.
// A record reuses another's fields by deriving from it and listing the base's members too.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/result.h"

namespace platform::mcp {

namespace internal {

template <class T>
concept HasSchemaHook = requires(const T* p) {
  { JsonSchema(p) } -> std::convertible_to<base::json::Value>;
};
template <class T>
concept HasSchemaName = requires {
  { T::kSchemaName } -> std::convertible_to<std::string_view>;
};

// The type as the compiler spells it inside a function signature.
template <class T>
constexpr std::string_view SignatureOf() {
  return __PRETTY_FUNCTION__;
}
std::string BareTypeName(std::string_view signature);

struct Inference {
  std::vector<const void*> records;  // the record types being inferred, outermost first
  std::vector<std::string> names;
};

template <class T>
const void* TypeKey() {
  static const char key = 0;
  return &key;
}

base::json::Value TypeSchema(std::string_view type);
void AddNull(base::json::Value& schema);
base::Error Recursive(const Inference& inf, std::string_view name);

template <class T>
base::Error InferInto(Inference& inf, base::json::Value& out);

}  // namespace internal

// The bare declared name of T, without namespace or enclosing class ("ServiceInput"); the
// empty text for an unnamed record. A type may set it with `static constexpr std::string_view
// kSchemaName = "...";`.
template <class T>
std::string SchemaName() {
  if constexpr (internal::HasSchemaName<T>) {
    return std::string(T::kSchemaName);
  } else {
    return internal::BareTypeName(internal::SignatureOf<T>());
  }
}

// The JSON Schema of T. Error: "type X contains itself" for a record that contains itself.
template <class T>
base::Result<base::json::Value> InferSchema() {
  internal::Inference inf;
  base::json::Value out;
  if (base::Error e = internal::InferInto<T>(inf, out)) return e;
  return out;
}

namespace internal {

template <class T>
base::Error InferInto(Inference& inf, base::json::Value& out) {
  using namespace base::json::internal;
  using base::json::Value;
  if constexpr (HasSchemaHook<T>) {
    out = JsonSchema(static_cast<const T*>(nullptr));
    return {};
  } else if constexpr (std::is_same_v<T, bool>) {
    out = TypeSchema("boolean");
  } else if constexpr (std::is_integral_v<T>) {
    out = TypeSchema("integer");
  } else if constexpr (std::is_floating_point_v<T>) {
    out = TypeSchema("number");
  } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view>) {
    out = TypeSchema("string");
  } else if constexpr (std::is_same_v<T, Value> || std::is_same_v<T, base::json::RawMessage>) {
    out = Value::EmptyObject();
  } else if constexpr (IsOptional<T>::value) {
    if (base::Error e = InferInto<typename T::value_type>(inf, out)) return e;
    AddNull(out);
  } else if constexpr (IsVector<T>::value) {
    Value items;
    if (base::Error e = InferInto<typename T::value_type>(inf, items)) return e;
    out = Value::EmptyObject();
    out.Set("type", Value(base::json::Array{Value("null"), Value("array")}));
    out.Set("items", std::move(items));
  } else if constexpr (IsStringMap<T>::value || IsHashMap<T>::value) {
    Value values;
    if (base::Error e = InferInto<typename T::mapped_type>(inf, values)) return e;
    out = TypeSchema("object");
    out.Set("additionalProperties", std::move(values));
  } else if constexpr (HasFields<T>) {
    const void* key = TypeKey<T>();
    for (const void* k : inf.records) {
      if (k == key) return Recursive(inf, SchemaName<T>());
    }
    inf.records.push_back(key);
    inf.names.push_back(SchemaName<T>());
    Value properties = Value::EmptyObject();
    Value required = Value::EmptyArray();
    base::Error err;
    JsonFields(static_cast<const T*>(nullptr)).ForEach([&](const auto& f) {
      if (err) return;
      using Member = std::remove_cvref_t<decltype(std::declval<const T&>().*(f.member))>;
      Value prop;
      err = InferInto<Member>(inf, prop);
      properties.Set(f.name, std::move(prop));
      if (!f.omit_empty) required.Append(Value(f.name));
    });
    inf.records.pop_back();
    inf.names.pop_back();
    if (err) return err;
    out = TypeSchema("object");
    out.Set("properties", std::move(properties));
    if (!required.as_array().empty()) out.Set("required", std::move(required));
    out.Set("additionalProperties", Value(false));
  } else {
    static_assert(sizeof(T) == 0, "type has no JSON Schema form; declare JsonSchema(const T*)");
  }
  return {};
}

}  // namespace internal

}  // namespace platform::mcp
