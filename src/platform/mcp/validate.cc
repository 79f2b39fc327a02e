/*
 * Checks a JSON value against a JSON schema and reports the first mismatch, with the path to the
 * offending part. The check recurses: a schema's reference, type and allowed values come first,
 * then the limits for the value's kind, then the combinators, and nested schemas start the same
 * round again one level deeper. The recursion shares the schema root, against which references
 * resolve, and a path that must be restored after each step down. A separate walk inspects a
 * tool's input schema without a value, so that a dangling reference is found early. An empty error
 * means success throughout.
 */
#include "platform/mcp/validate.h"

#include <cmath>
#include <string>
#include <vector>

#include "base/format.h"

namespace platform::mcp {
namespace {

using base::json::Value;

// Bounds the walk through "$ref" chains and nested combinators, so a schema that refers to
// itself without consuming the value ends with an error instead of the stack.
constexpr int kMaxDepth = 256;

// Renders a value for an error message in at most 60 bytes: a text of 61 is cut to 57 and gets
// three dots. A value that cannot be encoded shows as "?".
std::string Short(const Value& v) {
  auto text = base::json::Marshal(v);
  std::string s = text.ok() ? std::move(text).release_value() : "?";
  if (s.size() > 60) {
    s.resize(57);
    s += "...";
  }
  return s;
}

// The names are the ones a schema's "type" uses, and HasType compares against them directly, so
// they are more than message text. "integer" is missing because it is no kind of its own.
const char* JsonType(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kNull:
      return "null";
    case Value::Kind::kBool:
      return "boolean";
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

// Goes by value, not spelling: 1.0 and 1e3 are integers, 1.5 is not. The isfinite test is needed
// because the floor of infinity equals infinity.
bool IsIntegral(const Value& v) {
  if (!v.is_number()) return false;
  if (v.as_int()) return true;
  std::optional<double> d = v.as_double();
  return d && std::isfinite(*d) && std::floor(*d) == *d;
}

// A type name that is none of the known ones matches no value.
bool HasType(const Value& v, std::string_view type) {
  if (type == "integer") return IsIntegral(v);
  if (type == "number") return v.is_number();
  return type == JsonType(v);
}

// Counts the bytes that do not have the form 10xxxxxx, which in UTF-8 are those that start a
// character. For "é", c3 a9, the first byte counts and the second does not, giving 1.
size_t CodePoints(const std::string& s) {
  size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

// Reads a numeric limit. A missing keyword and one that is not a number both give nullopt, so
// callers treat either as no limit.
std::optional<double> Number(const Value* v) {
  if (v == nullptr || !v->is_number()) return std::nullopt;
  return v->as_double();
}

// "#", "#/$defs/x", "#/a/b/0": a JSON pointer inside the schema itself.
const Value* Resolve(const Value& root, std::string_view ref) {
  // Only references within this schema resolve; one that names another document gives null. The
  // result points into root and lives as long as it does.
  if (ref.empty() || ref[0] != '#') return nullptr;
  ref.remove_prefix(1);
  // For "#" nothing is left to walk, and the root itself is the target.
  const Value* cur = &root;
  while (!ref.empty()) {
    if (ref[0] != '/') return nullptr;
    ref.remove_prefix(1);
    size_t end = ref.find('/');
    std::string_view raw = ref.substr(0, end);
    // The rest keeps its leading slash for the next round: "/a/b/0" gives the token "a" and leaves
    // "/b/0".
    ref = end == std::string_view::npos ? std::string_view() : ref.substr(end);
    std::string token;
    for (size_t i = 0; i < raw.size(); ++i) {
      // Both escapes are decoded in a single pass, so "~01" becomes "~1". Replacing ~0 first and
      // ~1 afterwards would wrongly turn it into "/".
      if (raw[i] == '~' && i + 1 < raw.size() && (raw[i + 1] == '0' || raw[i + 1] == '1')) {
        token += raw[i + 1] == '0' ? '~' : '/';
        ++i;
      } else {
        token += raw[i];
      }
    }
    if (cur->is_object()) {
      cur = cur->Find(token);
    } else if (cur->is_array()) {
      size_t idx = 0;
      for (char c : token) {
        if (c < '0' || c > '9') return nullptr;
        idx = idx * 10 + static_cast<size_t>(c - '0');
      }
      // An empty token passes the digit loop with idx still 0, so it must be refused here or it
      // would select the first element.
      if (token.empty() || idx >= cur->as_array().size()) return nullptr;
      cur = &cur->as_array()[idx];
    } else {
      return nullptr;
    }
    if (cur == nullptr) return nullptr;
  }
  return cur;
}

// Holds the state of one validation. A nested check that fails must leave path_ as it found it,
// because anyOf, oneOf and "not" carry on after a failure.
class Checker {
 public:
  explicit Checker(const Value& root) : root_(root) {}

  // The value v stays the same across "$ref" and the combinators and shrinks only on the way into
  // items and properties. Each nested call passes depth + 1, so {"$ref":"#"} fails once depth
  // reaches 257.
  base::Error Check(const Value& schema, const Value& v, int depth) {
    if (depth > kMaxDepth) return Fail("the schema nests too deeply");
    // The schema true accepts whatever comes and false refuses it. Something that is neither a
    // boolean nor an object sets no rule.
    if (schema.is_bool()) return schema.as_bool() ? base::Error() : Fail("no value is allowed here");
    if (!schema.is_object()) return {};
    // The keywords beside "$ref" are still checked afterwards, so the value has to satisfy both
    // the target and them.
    if (const Value* ref = schema.Find("$ref"); ref != nullptr && ref->is_string()) {
      const Value* target = Resolve(root_, ref->as_string());
      if (target == nullptr) return Fail("unresolved schema reference " + base::Quote(ref->as_string()));
      if (base::Error e = Check(*target, v, depth + 1)) return e;
    }
    if (const Value* type = schema.Find("type")) TRY(CheckType(*type, v));
    if (const Value* e = schema.Find("enum"); e != nullptr && e->is_array()) {
      bool found = false;
      for (const Value& allowed : e->as_array()) found = found || JsonEqual(allowed, v);
      if (!found) {
        std::string list;
        for (const Value& allowed : e->as_array()) {
          if (!list.empty()) list += ", ";
          list += Short(allowed);
        }
        return Fail(Short(v) + " is not one of " + list);
      }
    }
    // Find gives null for a missing key, not for a JSON null, so "const": null is a real rule that
    // accepts only null.
    if (const Value* c = schema.Find("const"); c != nullptr && !JsonEqual(*c, v)) {
      return Fail(Short(v) + " is not the allowed value " + Short(*c));
    }
    // Limits bind only values of their own kind: {"minLength":3} accepts the number 5. A schema
    // that wants a string must also say so in "type".
    if (v.is_string()) TRY(CheckString(schema, v));
    if (v.is_number()) TRY(CheckNumber(schema, v));
    if (v.is_array()) TRY(CheckArray(schema, v, depth));
    if (v.is_object()) TRY(CheckObject(schema, v, depth));
    TRY(CheckCombinators(schema, v, depth));
    return {};
  }

 private:
  // Joins the path in front of the problem. The steps "a", "[0]" and "b" give "a[0].b: ...", since
  // an index gets no dot before it. At the top level the problem stands alone.
  base::Error Fail(std::string problem) const {
    std::string where;
    for (const std::string& p : path_) {
      if (!p.empty() && p[0] != '[' && !where.empty()) where += '.';
      where += p;
    }
    return base::Error::New(where.empty() ? problem : where + ": " + problem);
  }

  // With a list of types one match is enough. A "type" that is neither a string nor an array sets
  // no rule.
  base::Error CheckType(const Value& type, const Value& v) const {
    if (type.is_string()) {
      if (HasType(v, type.as_string())) return {};
    } else if (type.is_array()) {
      for (const Value& t : type.as_array()) {
        if (t.is_string() && HasType(v, t.as_string())) return {};
      }
    } else {
      return {};
    }
    // The value has none of the types: the message names them.
    std::vector<std::string_view> allowed;
    if (type.is_string()) {
      allowed.push_back(type.as_string());
    } else {
      for (const Value& t : type.as_array()) {
        if (t.is_string()) allowed.push_back(t.as_string());
      }
    }
    std::string want;
    for (size_t i = 0; i < allowed.size(); ++i) {
      // The last name is joined with "or" and those before it with commas: "string, number or
      // null".
      if (i > 0) want += i + 1 == allowed.size() ? " or " : ", ";
      want += allowed[i];
    }
    return Fail(std::string("got ") + JsonType(v) + ", want " + want);
  }

  // Lengths are in code points, not bytes, and are compared as doubles because a schema may write
  // its limit as 3.0.
  base::Error CheckString(const Value& schema, const Value& v) const {
    size_t n = CodePoints(v.as_string());
    if (auto min = Number(schema.Find("minLength")); min && static_cast<double>(n) < *min) {
      return Fail(fmt::format("text is shorter than {} characters", *min));
    }
    if (auto max = Number(schema.Find("maxLength")); max && static_cast<double>(n) > *max) {
      return Fail(fmt::format("text is longer than {} characters", *max));
    }
    return {};
  }

  base::Error CheckNumber(const Value& schema, const Value& v) const {
    std::optional<double> d = v.as_double();
    if (!d) return {};
    // The comparison uses the double, but the message quotes the number as its literal text.
    std::string text = v.number_text();
    if (auto min = Number(schema.Find("minimum")); min && *d < *min) {
      return Fail(fmt::format("{} is less than the minimum {}", text, *min));
    }
    if (auto max = Number(schema.Find("maximum")); max && *d > *max) {
      return Fail(fmt::format("{} is greater than the maximum {}", text, *max));
    }
    // Here a value equal to the limit fails: 5 passes "minimum" 5 but not "exclusiveMinimum" 5.
    if (auto min = Number(schema.Find("exclusiveMinimum")); min && *d <= *min) {
      return Fail(fmt::format("{} is not greater than {}", text, *min));
    }
    if (auto max = Number(schema.Find("exclusiveMaximum")); max && *d >= *max) {
      return Fail(fmt::format("{} is not less than {}", text, *max));
    }
    return {};
  }

  base::Error CheckArray(const Value& schema, const Value& v, int depth) {
    const auto& items = v.as_array();
    if (auto min = Number(schema.Find("minItems")); min && static_cast<double>(items.size()) < *min) {
      return Fail(fmt::format("fewer than {} items", *min));
    }
    if (auto max = Number(schema.Find("maxItems")); max && static_cast<double>(items.size()) > *max) {
      return Fail(fmt::format("more than {} items", *max));
    }
    const Value* prefix = schema.Find("prefixItems");
    const Value* each = schema.Find("items");
    // Older drafts write the tuple form as an "items" array.
    if (each != nullptr && each->is_array()) {
      prefix = each;
      // In the tuple form "additionalItems" takes over the part of "items". When it is absent, the
      // items past the tuple are not checked.
      each = schema.Find("additionalItems");
    }
    // Marks where the prefix schemas end. With two of them and three items it stops at 2, and the
    // loop over the rest checks only item 2.
    size_t first = 0;
    if (prefix != nullptr && prefix->is_array()) {
      for (; first < items.size() && first < prefix->as_array().size(); ++first) {
        path_.push_back("[" + std::to_string(first) + "]");
        base::Error e = Check(prefix->as_array()[first], items[first], depth + 1);
        // The pop comes before the return so that a failed branch leaves no step behind. The
        // message already contains the path, since Fail built it inside Check.
        path_.pop_back();
        if (e) return e;
      }
    }
    if (each != nullptr) {
      for (size_t i = first; i < items.size(); ++i) {
        path_.push_back("[" + std::to_string(i) + "]");
        base::Error e = Check(*each, items[i], depth + 1);
        path_.pop_back();
        if (e) return e;
      }
    }
    return {};
  }

  base::Error CheckObject(const Value& schema, const Value& v, int depth) {
    const Value* props = schema.Find("properties");
    if (props != nullptr && !props->is_object()) props = nullptr;
    // Required names are looked up in the value itself, so they need not appear under
    // "properties".
    if (const Value* req = schema.Find("required"); req != nullptr && req->is_array()) {
      for (const Value& name : req->as_array()) {
        if (name.is_string() && v.Find(name.as_string()) == nullptr) {
          return Fail("missing required property " + base::Quote(name.as_string()));
        }
      }
    }
    size_t count = 0;
    const Value* extra = schema.Find("additionalProperties");
    for (const auto& m : v.as_object()) {
      // Counted before the checks, so that members without a schema of their own also count
      // towards minProperties and maxProperties.
      ++count;
      const Value* prop = props != nullptr ? props->Find(m.key) : nullptr;
      // Check would refuse a false schema too, but this way the message names the unexpected
      // property.
      if (prop == nullptr && extra != nullptr && extra->is_bool() && !extra->as_bool()) {
        return Fail("unexpected property " + base::Quote(m.key));
      }
      // "additionalProperties" applies only to members not listed under "properties". With
      // neither, the member is free.
      const Value* sub = prop != nullptr ? prop : extra;
      if (sub == nullptr) continue;
      path_.push_back(m.key);
      base::Error e = Check(*sub, m.value, depth + 1);
      path_.pop_back();
      if (e) return e;
    }
    if (auto min = Number(schema.Find("minProperties")); min && static_cast<double>(count) < *min) {
      return Fail(fmt::format("fewer than {} properties", *min));
    }
    if (auto max = Number(schema.Find("maxProperties")); max && static_cast<double>(count) > *max) {
      return Fail(fmt::format("more than {} properties", *max));
    }
    return {};
  }

  base::Error CheckCombinators(const Value& schema, const Value& v, int depth) {
    if (const Value* all = schema.Find("allOf"); all != nullptr && all->is_array()) {
      for (const Value& s : all->as_array()) TRY(Check(s, v, depth + 1));
    }
    if (const Value* any = schema.Find("anyOf"); any != nullptr && any->is_array()) {
      bool ok = false;
      // Once a form has matched, the || skips the remaining ones. An empty "anyOf" matches nothing
      // and fails.
      for (const Value& s : any->as_array()) ok = ok || !Check(s, v, depth + 1);
      if (!ok) return Fail(Short(v) + " matches none of the allowed forms");
    }
    if (const Value* one = schema.Find("oneOf"); one != nullptr && one->is_array()) {
      int matches = 0;
      // Unlike "anyOf", this has to try all the forms, since a second match is itself an error.
      for (const Value& s : one->as_array()) matches += !Check(s, v, depth + 1);
      if (matches == 0) return Fail(Short(v) + " matches none of the allowed forms");
      if (matches > 1) return Fail(Short(v) + " matches more than one of the exclusive forms");
    }
    // The sense is reversed: an error from the nested check means that the value passes.
    if (const Value* no = schema.Find("not"); no != nullptr && !Check(*no, v, depth + 1)) {
      return Fail(Short(v) + " matches a form that is not allowed");
    }
    return {};
  }

  // A reference, not a copy, so the schema must outlive the checker.
  const Value& root_;
  std::vector<std::string> path_;
};

// Visits the schema as a plain tree and resolves references without following them, so a schema
// that refers to itself passes and the walk still ends.
base::Error CheckRefs(const Value& root, const Value& s, int depth) {
  if (depth > kMaxDepth) return base::Error::New("schema nests too deeply");
  if (s.is_array()) {
    for (const Value& e : s.as_array()) TRY(CheckRefs(root, e, depth + 1));
    return {};
  }
  if (!s.is_object()) return {};
  for (const auto& m : s.as_object()) {
    if (m.key == "$ref") {
      if (!m.value.is_string()) return base::Error::New("schema reference is not a text");
      if (Resolve(root, m.value.as_string()) == nullptr) {
        return base::Errorf("unresolved schema reference {}", base::Quote(m.value.as_string()));
      }
      continue;
    }
    // Constant values are data, not schemas.
    if (m.key == "enum" || m.key == "const" || m.key == "default" || m.key == "examples") continue;
    TRY(CheckRefs(root, m.value, depth + 1));
  }
  return {};
}

}  // namespace

// The schema is both the root for references and the first schema to apply. A new Checker for each
// call starts with an empty path.
base::Error Validate(const Value& schema, const Value& value) {
  Checker c(schema);
  return c.Check(schema, value, 0);
}

// A missing "type" is accepted, but one that is present must be the string "object"; even the list
// ["object"] is refused.
base::Error CheckInputSchema(const Value& schema) {
  if (!schema.is_object()) return base::Error::New("input schema is not an object");
  if (const Value* type = schema.Find("type");
      type != nullptr && !(type->is_string() && type->as_string() == "object")) {
    return base::Errorf("input schema type is {}, want \"object\"", Short(*type));
  }
  return CheckRefs(schema, schema, 0);
}

bool JsonEqual(const Value& a, const Value& b) {
  if (a.is_number() && b.is_number()) {
    // Identical literals are equal without any conversion, which also settles numbers a double
    // cannot hold. Otherwise the values decide, so 1.0 equals 1.
    if (a.number_text() == b.number_text()) return true;
    auto x = a.as_double();
    auto y = b.as_double();
    return x && y && *x == *y;
  }
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case Value::Kind::kNull:
      return true;
    case Value::Kind::kBool:
      return a.as_bool() == b.as_bool();
    case Value::Kind::kString:
      return a.as_string() == b.as_string();
    case Value::Kind::kArray: {
      const auto& x = a.as_array();
      const auto& y = b.as_array();
      if (x.size() != y.size()) return false;
      for (size_t i = 0; i < x.size(); ++i) {
        if (!JsonEqual(x[i], y[i])) return false;
      }
      return true;
    }
    case Value::Kind::kObject: {
      // The loop only looks for the members of a in b, so without the size test {"a":1} would
      // equal {"a":1,"b":2}. The order of members does not matter, unlike that of array elements.
      if (a.as_object().size() != b.as_object().size()) return false;
      for (const auto& m : a.as_object()) {
        const Value* other = b.Find(m.key);
        if (other == nullptr || !JsonEqual(m.value, *other)) return false;
      }
      return true;
    }
    // Two numbers have already returned above; the case is here so that the switch names all
    // kinds.
    case Value::Kind::kNumber:
      break;
  }
  return false;
}

}  // namespace platform::mcp
