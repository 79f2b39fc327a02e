#pragma once
// The JSON codec. One set of rules for every file, event and message the program writes:
//   - strict reads: exactly one value; trailing data is an error; unknown keys are ignored;
//     a key matches a field's name exactly or, failing that, regardless of ASCII case;
//   - records are written in their declared field order, map keys sorted;
//   - "<", ">" and "&" in strings are written as \u003c, \u003e, \u0026; invalid UTF-8 as \ufffd;
//   - fields marked OmitEmpty are left out when empty.
//
// A record declares its fields once, next to the record:
//
//   struct Item { std::string kind; std::string id; std::optional<int64_t> at; };
//   TW_JSON_FIELDS(Item, base::json::Field("kind", &Item::kind), base::json::Field("id", &Item::id),
//                  base::json::OmitEmpty("at", &Item::at))
//
//   std::string text = MUST(base::json::Marshal(item));        // {"kind":...,"id":...}
//   Item back;  TRY(base::json::Unmarshal(text, back));
//
// Types with their own form define, in their namespace,
//   void JsonEncode(base::json::Writer&, const T&);  base::Error JsonDecode(const base::json::Value&, T&);
// and optionally `bool JsonIsEmpty(const T&)` for OmitEmpty.

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "base/strings.h"

namespace base::json {

class Value;
struct Member;
using Array = std::vector<Value>;
using Object = std::vector<Member>;
namespace internal {
struct SourceAccess;
}

// A parsed JSON value. Objects keep their members in input order (duplicates included);
// numbers keep their literal text.
class Value {
 public:
  enum class Kind : uint8_t { kNull, kBool, kNumber, kString, kArray, kObject };

  Value() = default;
  // Defined below Member: clang needs Member complete to compile these bodies.
  Value(std::nullptr_t);      // NOLINT
  Value(bool b);              // NOLINT
  Value(int v);               // NOLINT
  Value(int64_t v);           // NOLINT
  Value(uint64_t v);          // NOLINT
  Value(double v);            // NOLINT
  Value(std::string s);       // NOLINT
  Value(std::string_view s);  // NOLINT
  Value(const char* s);       // NOLINT
  Value(Array a);             // NOLINT
  Value(Object o);            // NOLINT
  static Value Number(std::string literal);
  static Value EmptyObject();
  static Value EmptyArray();

  Kind kind() const { return kind_; }
  bool is_null() const { return kind_ == Kind::kNull; }
  bool is_bool() const { return kind_ == Kind::kBool; }
  bool is_number() const { return kind_ == Kind::kNumber; }
  bool is_string() const { return kind_ == Kind::kString; }
  bool is_array() const { return kind_ == Kind::kArray; }
  bool is_object() const { return kind_ == Kind::kObject; }

  bool as_bool() const { return bool_; }
  // The string, or the number's literal text.
  const std::string& as_string() const { return text_; }
  const std::string& number_text() const { return text_; }
  std::optional<int64_t> as_int() const;
  std::optional<double> as_double() const;
  const Array& as_array() const { return array_; }
  Array& as_array() { return array_; }
  const Object& as_object() const { return object_; }
  Object& as_object() { return object_; }

  // The last member named exactly `key`, or nullptr (also for non-objects).
  const Value* Find(std::string_view key) const;
  Value* Find(std::string_view key);
  // Replaces the last member named `key` or appends one; makes a null value an object.
  void Set(std::string_view key, Value v);
  // Appends to an array; makes a null value an array.
  void Append(Value v);

  friend bool operator==(const Value& a, const Value& b);

 private:
  friend struct internal::SourceAccess;
  Kind kind_ = Kind::kNull;
  bool bool_ = false;
  // Where the value stood in the text that an Unmarshal parsed (0: no such text), so that a
  // RawMessage decoded from it keeps the bytes as they were written.
  uint32_t source_begin_ = 0, source_end_ = 0;
  uint64_t source_ = 0;
  std::string text_;
  Array array_;
  Object object_;
};

struct Member {
  std::string key;
  Value value;
  friend bool operator==(const Member&, const Member&) = default;
};

inline Value::Value(std::nullptr_t) {}
inline Value::Value(bool b) : kind_(Kind::kBool), bool_(b) {}
inline Value::Value(int v) : Value(static_cast<int64_t>(v)) {}
inline Value::Value(int64_t v) : kind_(Kind::kNumber), text_(std::to_string(v)) {}
inline Value::Value(uint64_t v) : kind_(Kind::kNumber), text_(std::to_string(v)) {}
inline Value::Value(std::string s) : kind_(Kind::kString), text_(std::move(s)) {}
inline Value::Value(std::string_view s) : kind_(Kind::kString), text_(s) {}
inline Value::Value(const char* s) : kind_(Kind::kString), text_(s) {}

// JSON text kept as it is: decoded by Unmarshal it holds the value's bytes exactly as they
// stand in the text (white space and escapes included); decoded from a Value parsed apart it
// is that value written compactly. Written compacted; empty means absent and writes null.
struct RawMessage {
  std::string text;
  friend bool operator==(const RawMessage&, const RawMessage&) = default;
};

// A syntax error with the byte offset where it was found.
class SyntaxError final : public ErrorNode {
 public:
  SyntaxError(std::string msg, size_t offset) : msg_(std::move(msg)), offset_(offset) {}
  void Format(std::string& out) const override { out += msg_; }
  size_t offset() const { return offset_; }

 private:
  std::string msg_;
  size_t offset_;
};

// Parses exactly one value. Errors: "unexpected end of JSON input", "invalid character 'x'
// looking for beginning of value", "invalid character 'x' after top-level value", ...
Result<Value> Parse(std::string_view text);

namespace internal {
// While alive, values that Parse() reads from `text` on this thread remember their place in it,
// and RawMessage decodes of them copy their bytes from it. Nests.
class SourceScope {
 public:
  explicit SourceScope(std::string_view text);
  ~SourceScope();
  SourceScope(const SourceScope&) = delete;
  SourceScope& operator=(const SourceScope&) = delete;
  Result<Value> Parse() const;

 private:
  friend struct SourceAccess;
  std::string_view text_;
  uint64_t id_;
  const SourceScope* outer_;
};
}  // namespace internal

// Reads consecutive values from one text, like a stream decoder: Next gives kErrEOF once only
// white space is left, and kErrUnexpectedEOF for a value cut short.
class Decoder {
 public:
  explicit Decoder(std::string_view text) : text_(text) {}
  Result<Value> Next();
  size_t offset() const { return pos_; }

 private:
  std::string_view text_;
  size_t pos_ = 0;
};

// Where the one JSON value at the start of `text` (after any white space) ends, as Parse
// would read it, found without building it; nullopt when no value stands there whole.
std::optional<size_t> ValueLength(std::string_view text);

// Whether writing `v` keeps Writer::Reparses() true, found without writing it: every string
// and key is UTF-8 and every number literal is JSON.
bool WritesAsParsed(const Value& v);

struct EncodeOptions {
  std::string_view indent;  // empty: compact
  bool escape_html = true;
};

// Writes JSON text into a string. Records, arrays and objects are written through
// Begin/Key/End; Double reports NaN and infinities through err().
class Writer {
 public:
  explicit Writer(std::string& out, EncodeOptions opts = {}) : out_(out), opts_(opts) {}
  void Null();
  void Bool(bool b);
  void Int(int64_t v);
  void Uint(uint64_t v);
  void Double(double v);
  void NumberLiteral(std::string_view literal);
  void String(std::string_view s);
  void BeginObject();
  void Key(std::string_view key);
  void EndObject();
  void BeginArray();
  void EndArray();
  // Writes already-encoded JSON (compacted, and indented to match).
  void Raw(std::string_view json);
  void Value(const json::Value& v);
  Error err() const { return err_; }
  // Whether the compact text written so far is what Raw writes for it (what writing the tree
  // that parsing it gives writes): false once a number literal that is not JSON, or a string
  // that is not UTF-8 (its bad bytes written as \ufffd, which a parse makes U+FFFD), went in.
  bool Reparses() const { return reparses_; }

 private:
  void BeforeValue();
  void Newline();
  struct Level {
    bool object;
    bool empty = true;
  };
  std::string& out_;
  EncodeOptions opts_;
  std::vector<Level> levels_;
  bool after_key_ = false;
  bool reparses_ = true;
  Error err_;
};

// The quoted, escaped form of a string as Writer writes it.
std::string QuoteString(std::string_view s, bool escape_html = true);

// --- records ---

template <class T, class M>
struct FieldDef {
  std::string_view name;
  M T::*member;
  bool omit_empty;
};
template <class T, class M>
constexpr FieldDef<T, M> Field(std::string_view name, M T::*member) {
  return {name, member, false};
}
template <class T, class M>
constexpr FieldDef<T, M> OmitEmpty(std::string_view name, M T::*member) {
  return {name, member, true};
}

// The fields of one record, in order. Flat storage and one fold rather than std::tuple or a
// recursive chain: every record type instantiates one, and std::tuple's constrained constructors
// made that the largest compile cost of the records' users.
namespace internal {
template <size_t I, class F>
struct FieldSlot {
  F field;
};
template <class Indices, class... F>
struct FieldListOf;
template <size_t... I, class... F>
struct FieldListOf<std::index_sequence<I...>, F...> : FieldSlot<I, F>... {
  constexpr explicit FieldListOf(F... f) : FieldSlot<I, F>{f}... {}
  template <class Fn>
  constexpr void ForEach(Fn&& fn) const {
    (fn(static_cast<const FieldSlot<I, F>&>(*this).field), ...);
  }
};
}  // namespace internal
template <class... F>
using FieldList = internal::FieldListOf<std::index_sequence_for<F...>, F...>;
template <class... F>
constexpr FieldList<F...> Fields(F... f) {
  return FieldList<F...>(f...);
}

#define TW_JSON_FIELDS(Type, ...) \
  [[maybe_unused]] inline auto JsonFields(const Type*) { return ::base::json::Fields(__VA_ARGS__); }

namespace internal {
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};
template <class T>
struct IsStringMap : std::false_type {};
template <class V, class C, class A>
struct IsStringMap<std::map<std::string, V, C, A>> : std::true_type {};
template <class T>
struct IsHashMap : std::false_type {};
template <class V, class H, class E, class A>
struct IsHashMap<std::unordered_map<std::string, V, H, E, A>> : std::true_type {};

template <class T>
concept HasFields = requires(const T* p) {
  JsonFields(p);
};
template <class T>
concept HasCustomEncode = requires(Writer& w, const T& v) {
  JsonEncode(w, v);
};
template <class T>
concept HasCustomDecode = requires(const Value& j, T& v) {
  { JsonDecode(j, v) } -> std::same_as<Error>;
};
template <class T>
concept HasCustomEmpty = requires(const T& v) {
  { JsonIsEmpty(v) } -> std::same_as<bool>;
};

const char* KindName(Value::Kind k);
Error TypeError(const Value& v, std::string_view type);
Error WithField(Error err, std::string_view field);
Error ParseIntLiteral(const Value& v, int64_t& out, std::string_view type);
Error ParseUintLiteral(const Value& v, uint64_t& out, std::string_view type);
Error DecodeRaw(const Value& v, RawMessage& out);
}  // namespace internal

template <class T>
void Encode(Writer& w, const T& v);
template <class T>
Error Decode(const Value& j, T& out);

template <class T>
bool IsEmpty(const T& v) {
  using namespace internal;
  if constexpr (HasCustomEmpty<T>) {
    return JsonIsEmpty(v);
  } else if constexpr (std::is_same_v<T, bool>) {
    return !v;
  } else if constexpr (std::is_arithmetic_v<T>) {
    return v == 0;
  } else if constexpr (std::is_same_v<T, std::string>) {
    return v.empty();
  } else if constexpr (IsOptional<T>::value) {
    return !v.has_value();
  } else if constexpr (IsVector<T>::value || IsStringMap<T>::value || IsHashMap<T>::value) {
    return v.empty();
  } else if constexpr (std::is_same_v<T, RawMessage>) {
    return v.text.empty();
  } else if constexpr (std::is_same_v<T, Value>) {
    return v.is_null();
  } else {
    return false;
  }
}

template <class T>
void Encode(Writer& w, const T& v) {
  using namespace internal;
  if constexpr (HasCustomEncode<T>) {
    JsonEncode(w, v);
  } else if constexpr (std::is_same_v<T, bool>) {
    w.Bool(v);
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    w.Int(static_cast<int64_t>(v));
  } else if constexpr (std::is_integral_v<T>) {
    w.Uint(static_cast<uint64_t>(v));
  } else if constexpr (std::is_floating_point_v<T>) {
    w.Double(static_cast<double>(v));
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    w.String(std::string_view(v));
  } else if constexpr (IsOptional<T>::value) {
    if (v) {
      Encode(w, *v);
    } else {
      w.Null();
    }
  } else if constexpr (IsVector<T>::value) {
    w.BeginArray();
    for (const auto& e : v) Encode(w, e);
    w.EndArray();
  } else if constexpr (IsStringMap<T>::value) {
    w.BeginObject();
    for (const auto& [k, e] : v) {
      w.Key(k);
      Encode(w, e);
    }
    w.EndObject();
  } else if constexpr (IsHashMap<T>::value) {
    std::vector<const typename T::value_type*> sorted;
    for (const auto& kv : v) sorted.push_back(&kv);
    std::sort(sorted.begin(), sorted.end(), [](auto* a, auto* b) { return a->first < b->first; });
    w.BeginObject();
    for (const auto* kv : sorted) {
      w.Key(kv->first);
      Encode(w, kv->second);
    }
    w.EndObject();
  } else if constexpr (std::is_same_v<T, Value>) {
    w.Value(v);
  } else if constexpr (std::is_same_v<T, RawMessage>) {
    if (v.text.empty()) {
      w.Null();
    } else {
      w.Raw(v.text);
    }
  } else if constexpr (HasFields<T>) {
    w.BeginObject();
    JsonFields(static_cast<const T*>(nullptr)).ForEach([&](const auto& f) {
      const auto& m = v.*(f.member);
      if (f.omit_empty && IsEmpty(m)) return;
      w.Key(f.name);
      Encode(w, m);
    });
    w.EndObject();
  } else {
    static_assert(sizeof(T) == 0, "type has no JSON form");
  }
}

template <class T>
Error Decode(const Value& j, T& out) {
  using namespace internal;
  if constexpr (HasCustomDecode<T>) {
    return JsonDecode(j, out);
  } else if constexpr (IsOptional<T>::value) {
    if (j.is_null()) {
      out.reset();
      return {};
    }
    if (!out) out.emplace();
    return Decode(j, *out);
  } else if constexpr (std::is_same_v<T, Value>) {
    out = j;
    return {};
  } else if constexpr (std::is_same_v<T, RawMessage>) {
    return DecodeRaw(j, out);
  } else {
    if (j.is_null()) {
      // null leaves a plain value as it is and empties containers.
      if constexpr (IsVector<T>::value || IsStringMap<T>::value || IsHashMap<T>::value) out.clear();
      return {};
    }
    if constexpr (std::is_same_v<T, bool>) {
      if (!j.is_bool()) return TypeError(j, "bool");
      out = j.as_bool();
      return {};
    } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
      int64_t n = 0;
      if (Error e = ParseIntLiteral(j, n, "int")) return e;
      if (n < static_cast<int64_t>(std::numeric_limits<T>::min()) ||
          n > static_cast<int64_t>(std::numeric_limits<T>::max()))
        return TypeError(j, "int");
      out = static_cast<T>(n);
      return {};
    } else if constexpr (std::is_integral_v<T>) {
      uint64_t n = 0;
      if (Error e = ParseUintLiteral(j, n, "uint")) return e;
      if (n > static_cast<uint64_t>(std::numeric_limits<T>::max())) return TypeError(j, "uint");
      out = static_cast<T>(n);
      return {};
    } else if constexpr (std::is_floating_point_v<T>) {
      std::optional<double> d = j.is_number() ? j.as_double() : std::nullopt;
      if (!d) return TypeError(j, "float64");
      out = static_cast<T>(*d);
      return {};
    } else if constexpr (std::is_same_v<T, std::string>) {
      if (!j.is_string()) return TypeError(j, "string");
      out = j.as_string();
      return {};
    } else if constexpr (IsVector<T>::value) {
      if (!j.is_array()) return TypeError(j, "array");
      out.clear();
      out.resize(j.as_array().size());
      Error first;
      for (size_t i = 0; i < out.size(); ++i) {
        Error e = Decode(j.as_array()[i], out[i]);
        if (e && !first) first = std::move(e);
      }
      return first;
    } else if constexpr (IsStringMap<T>::value || IsHashMap<T>::value) {
      if (!j.is_object()) return TypeError(j, "object");
      Error first;
      for (const Member& m : j.as_object()) {
        Error e = Decode(m.value, out[m.key]);
        if (e && !first) first = std::move(e);
      }
      return first;
    } else if constexpr (HasFields<T>) {
      if (!j.is_object()) return TypeError(j, "object");
      auto fields = JsonFields(static_cast<const T*>(nullptr));
      Error first;
      for (const Member& m : j.as_object()) {
        bool matched = false;
        // An exact match wins over a case-insensitive one.
        for (int pass = 0; pass < 2 && !matched; ++pass) {
          fields.ForEach([&](const auto& f) {
            if (matched) return;
            bool eq = pass == 0 ? m.key == f.name : strings::EqualFoldASCII(m.key, f.name);
            if (!eq) return;
            matched = true;
            Error e = Decode(m.value, out.*(f.member));
            if (e && !first) first = WithField(std::move(e), f.name);
          });
        }
      }
      return first;
    } else {
      static_assert(sizeof(T) == 0, "type has no JSON form");
    }
  }
}

// Encodes `v`; fails only for NaN and infinite numbers ("json: unsupported value: NaN").
template <class T>
Result<std::string> Marshal(const T& v, EncodeOptions opts = {}) {
  std::string out;
  Writer w(out, opts);
  Encode(w, v);
  if (Error e = w.err()) return e;
  return out;
}
template <class T>
Result<std::string> MarshalIndent(const T& v, std::string_view indent = "  ") {
  return Marshal(v, EncodeOptions{indent, true});
}
// Decodes exactly one value from `text` into `out`.
template <class T>
Error Unmarshal(std::string_view text, T& out) {
  internal::SourceScope source(text);
  Result<Value> v = source.Parse();
  if (!v.ok()) return v.error();
  return Decode(*v, out);
}
template <class T>
Result<T> UnmarshalAs(std::string_view text) {
  T out{};
  TRY(Unmarshal(text, out));
  return out;
}
// The value tree of `v`; fails where Marshal fails (NaN and infinite numbers).
template <class T>
Result<Value> ToValue(const T& v) {
  std::string text;
  Writer w(text);
  Encode(w, v);
  if (Error e = w.err()) return e;
  return Parse(text);
}

}  // namespace base::json
