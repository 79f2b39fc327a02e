#pragma once
// TypeScript declarations of the JSON forms of C++ types, made from the record declarations
// themselves (TW_JSON_FIELDS), so the web UI is compiled against exactly what the services
// send and accept. The build writes them for every bound service (see app/ui_services.h):
// renaming a field, a method or an event in C++ then fails the web UI's type check.
//
// Records land in TypeScript namespaces after their C++ namespace without "domain",
// "platform", "webapp" and "ui": domain::settings::ui::SettingsView is settings.SettingsView.
// A type with a JSON form of its own (JsonEncode/JsonDecode) states its TypeScript type with
//   std::string_view JsonTypeScript(const T*);   // found by argument-dependent lookup

#include <map>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <vector>

#include "base/json.h"

namespace platform::webapp::runtime {

// The C++ name of a type, demangled ("domain::settings::ui::SettingsView").
std::string TypeName(const std::type_info& type);

namespace internal {
template <class T>
concept HasTypeScript = requires(const T* p) {
  { JsonTypeScript(p) } -> std::convertible_to<std::string_view>;
};
}  // namespace internal

class TypeScriptTypes {
 public:
  // The TypeScript type of T's JSON form; every record it uses is added to the declarations.
  template <class T>
  std::string TypeOf();

  // Every record added so far, grouped by namespace, in a stable order.
  std::string Declarations() const;
  // The first record that could not be named (a template, or two records with one name).
  base::Error err() const { return err_; }

 private:
  struct Field {
    std::string name;
    bool optional = false;
    std::string type;
  };
  struct Record {
    std::string ns;  // "settings", "providers.catalog"
    std::string name;
    std::vector<Field> fields;
  };

  template <class T>
  std::string RecordOf();
  // Reserves the record's name (before its fields, so a record may refer to itself).
  std::string Reserve(const std::type_info& type, Record*& record);

  std::map<std::string, Record> records_;  // by C++ name
  base::Error err_;
};

template <class T>
std::string TypeScriptTypes::TypeOf() {
  using namespace base::json::internal;
  if constexpr (std::is_void_v<T>) {
    return "null";
  } else if constexpr (internal::HasTypeScript<T>) {
    return std::string(JsonTypeScript(static_cast<const T*>(nullptr)));
  } else if constexpr (HasCustomEncode<T> || HasCustomDecode<T>) {
    static_assert(sizeof(T) == 0, "a type with a JSON form of its own needs JsonTypeScript(const T*)");
  } else if constexpr (std::is_same_v<T, bool>) {
    return "boolean";
  } else if constexpr (std::is_arithmetic_v<T>) {
    return "number";
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    return "string";
  } else if constexpr (IsOptional<T>::value) {
    return TypeOf<typename T::value_type>() + " | null";
  } else if constexpr (IsVector<T>::value) {
    std::string e = TypeOf<typename T::value_type>();
    return e.find(' ') == std::string::npos ? e + "[]" : "(" + e + ")[]";
  } else if constexpr (IsStringMap<T>::value || IsHashMap<T>::value) {
    return "Record<string, " + TypeOf<typename T::mapped_type>() + ">";
  } else if constexpr (std::is_same_v<T, base::json::Value> || std::is_same_v<T, base::json::RawMessage>) {
    return "unknown";
  } else if constexpr (HasFields<T>) {
    return RecordOf<T>();
  } else {
    static_assert(sizeof(T) == 0, "type has no JSON form");
  }
}

template <class T>
std::string TypeScriptTypes::RecordOf() {
  Record* record = nullptr;
  std::string ref = Reserve(typeid(T), record);
  if (record == nullptr) return ref;  // known already (or being described)
  std::vector<Field> fields;
  JsonFields(static_cast<const T*>(nullptr)).ForEach([&](const auto& f) {
    using M = std::remove_cvref_t<decltype(static_cast<const T*>(nullptr)->*(f.member))>;
    fields.push_back({std::string(f.name), f.omit_empty, TypeOf<M>()});
  });
  record->fields = std::move(fields);
  return ref;
}

// What the web UI sees of one bound service.
struct MethodDescription {
  std::string name;
  std::string args;    // a TypeScript tuple: "[]" or "[request: settings.UpdateSettingsRequest]"
  std::string result;  // "null" for none
};
struct EventDescription {
  std::string name;
  std::string payload;
};
struct ServiceDescription {
  std::string name;
  std::vector<MethodDescription> methods;
  std::vector<EventDescription> events;
};

// The whole generated module: the records, `interface Services` (service name -> method ->
// {args, result}) and `interface Events` (event name -> payload).
std::string TypeScriptModule(const std::vector<ServiceDescription>& services, const TypeScriptTypes& types);

}  // namespace platform::webapp::runtime
