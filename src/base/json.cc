/*
 * Reads JSON text into Value trees and writes values back as text. One Parser walks the text by
 * position in three ways: ParseInto builds a tree, Transcribe feeds a Writer directly and Skip
 * keeps nothing; the three must accept the same grammar. Writer places separators with a stack of
 * open levels, and Raw joins both halves by transcribing text straight into the output. While a
 * SourceScope is open on the thread, values it parsed can be traced to their bytes, which lets
 * DecodeRaw hand back the original spelling. Numbers are held as literal text and converted on
 * request.
 */
#include "base/json.h"

#include <atomic>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "base/format.h"
#include "base/json_scan.h"
#include "base/utf8.h"

namespace base::json {
namespace {

// Bounds the recursion of the parser's walks, and with it the stack used on deeply nested input.
// The outermost value has depth 0 and the test is `depth > kMaxDepth`, so 2001 nested levels pass
// and a value inside the innermost of those is refused.
constexpr int kMaxDepth = 2000;

// Gives the shortest text that reads back as the same double: plain digits from 1e-6 up to but not
// including 1e21, an exponent outside that range, and the plain form for zero. The argument must
// be finite, which both callers check first.
std::string FormatDouble(double v) {
  double a = std::fabs(v);
  char buf[64];
  std::to_chars_result r;
  bool sci = a != 0 && (a < 1e-6 || a >= 1e21);
  if (sci) {
    r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  } else {
    r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  }
  std::string s(buf, r.ptr);
  if (sci) {
    size_t n = s.size();
    // to_chars pads the exponent to two digits; the pad is dropped from negative ones, so 1e-07
    // becomes 1e-7. Positive exponents start at 21 here and have no pad.
    if (n >= 4 && s[n - 4] == 'e' && s[n - 3] == '-' && s[n - 2] == '0') s.erase(n - 2, 1);
  }
  return s;
}

// The quoted form of one input byte in syntax errors.
std::string QuoteChar(unsigned char c) {
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  std::string out = "'";
  AppendQuotedRune(out, c, '\'');
  out += "'";
  return out;
}

}  // namespace

namespace internal {
namespace {
// Innermost open scope of this thread, the head of a list linked through outer_. Scopes opened on
// one thread are not found from another.
thread_local const SourceScope* current_source = nullptr;
// Starts at 1 because 0 marks a value without a source.
std::atomic<uint64_t> next_source_id{1};
}  // namespace

struct SourceAccess {
  static void Mark(Value& v, uint64_t source, size_t begin, size_t end) {
    // Offsets are stored in 32 bits. A value ending beyond that is left unmarked rather than given
    // a truncated range, and DecodeRaw then writes it out anew.
    if (end > UINT32_MAX) return;
    v.source_ = source;
    v.source_begin_ = static_cast<uint32_t>(begin);
    v.source_end_ = static_cast<uint32_t>(end);
  }
  // The bytes `v` was parsed from, when the text of an open scope holds them.
  static std::optional<std::string_view> Bytes(const Value& v) {
    if (v.source_ == 0) return std::nullopt;
    // Ids are compared, not addresses: a closed scope is no longer in the list, so its values
    // yield nothing instead of a view into text that may be gone.
    for (const SourceScope* s = current_source; s != nullptr; s = s->outer_) {
      if (s->id_ == v.source_) return s->text_.substr(v.source_begin_, v.source_end_ - v.source_begin_);
    }
    return std::nullopt;
  }
  static uint64_t Id(const SourceScope& s) { return s.id_; }
  // For the parser, which fills values where they stand rather than moving them into place.
  static void SetKind(Value& v, Value::Kind k) { v.kind_ = k; }
  static void SetBool(Value& v, bool b) {
    v.kind_ = Value::Kind::kBool;
    v.bool_ = b;
  }
  static std::string& Text(Value& v) { return v.text_; }
};

}  // namespace internal

namespace {

// What a string is read into when it is only stepped over.
struct Discard {
  void append(const char*, size_t) {}
  void operator+=(char) {}
};
void PutRune(std::string& out, char32_t r) { utf8::AppendRune(out, r); }
void PutRune(Discard&, char32_t) {}

// A cursor over text it does not own. Reading methods begin at pos_ and on success leave it just
// after what they read; on failure it is where the error was found. `stream` turns running out of
// text into kErrUnexpectedEOF, and a non-zero `source` makes ParseInto mark values.
class Parser {
 public:
  Parser(std::string_view text, size_t pos, bool stream, uint64_t source = 0)
      : s_(text), pos_(pos), stream_(stream), source_(source) {}

  Result<Value> ParseValue(int depth) {
    Value v;
    TRY(ParseInto(v, depth));
    return v;
  }

  // Reads the value after any white space into `out` (a null value); on failure `out` holds a
  // part of it.
  Error ParseInto(Value& out, int depth) {
    SkipSpace();
    // Without a source no range is tracked. With one, `begin` is taken after the white space and
    // the mark is set once the value is complete, so the range holds exactly the value's own
    // bytes.
    if (!source_) return ParseBare(out, depth);
    size_t begin = pos_;
    TRY(ParseBare(out, depth));
    internal::SourceAccess::Mark(out, source_, begin, pos_);
    return {};
  }

  // A value that starts at pos_.
  Error ParseBare(Value& out, int depth) {
    using internal::SourceAccess;
    if (pos_ >= s_.size()) return Eof();
    if (depth > kMaxDepth) return Error::Make<SyntaxError>("exceeded max depth", pos_);
    char c = s_[pos_];
    switch (c) {
      case '{':
        return ParseObject(out, depth);
      case '[':
        return ParseArray(out, depth);
      case '"':
        SourceAccess::SetKind(out, Value::Kind::kString);
        return ParseString(SourceAccess::Text(out));
      case 't':
        TRY(Literal("true"));
        SourceAccess::SetBool(out, true);
        return {};
      case 'f':
        TRY(Literal("false"));
        SourceAccess::SetBool(out, false);
        return {};
      case 'n':
        return Literal("null");
      default:
        if (c == '-' || (c >= '0' && c <= '9')) {
          size_t start = pos_;
          TRY(ScanNumber());
          SourceAccess::SetKind(out, Value::Kind::kNumber);
          // The literal is kept as written, so 1.0 and 1e2 keep their spelling and large integers
          // lose no digits.
          SourceAccess::Text(out).assign(s_.substr(start, pos_ - start));
          return {};
        }
        return Invalid("looking for beginning of value");
    }
  }

  void SkipSpace() {
    while (pos_ < s_.size()) {
      char c = s_[pos_];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
      ++pos_;
    }
  }
  // Writes the value that starts at pos_ through `w` as it is read, with the calls that writing
  // its parsed tree would make (Writer::Value), so that no tree is built. On failure `w` has
  // taken a part of the value; the caller puts it back.
  Error Transcribe(Writer& w, int depth, std::string& scratch) {
    SkipSpace();
    if (pos_ >= s_.size()) return Eof();
    if (depth > kMaxDepth) return Error::Make<SyntaxError>("exceeded max depth", pos_);
    char c = s_[pos_];
    switch (c) {
      case '{': {
        ++pos_;
        w.BeginObject();
        SkipSpace();
        if (AtEnd()) return Eof();
        if (s_[pos_] == '}') {
          ++pos_;
          w.EndObject();
          return {};
        }
        for (;;) {
          SkipSpace();
          if (AtEnd()) return Eof();
          if (s_[pos_] != '"') return Invalid("looking for beginning of object key string");
          // One buffer serves all keys and strings of the walk. That works because w.Key has
          // copied the text to the output before the nested call reuses the buffer.
          scratch.clear();
          TRY(ParseString(scratch));
          SkipSpace();
          if (AtEnd()) return Eof();
          if (s_[pos_] != ':') return Invalid("after object key");
          ++pos_;
          w.Key(scratch);
          TRY(Transcribe(w, depth + 1, scratch));
          SkipSpace();
          if (AtEnd()) return Eof();
          if (s_[pos_] == ',') {
            ++pos_;
            continue;
          }
          if (s_[pos_] == '}') {
            ++pos_;
            w.EndObject();
            return {};
          }
          return Invalid("after object key:value pair");
        }
      }
      case '[': {
        ++pos_;
        w.BeginArray();
        SkipSpace();
        if (AtEnd()) return Eof();
        if (s_[pos_] == ']') {
          ++pos_;
          w.EndArray();
          return {};
        }
        for (;;) {
          TRY(Transcribe(w, depth + 1, scratch));
          SkipSpace();
          if (AtEnd()) return Eof();
          if (s_[pos_] == ',') {
            ++pos_;
            continue;
          }
          if (s_[pos_] == ']') {
            ++pos_;
            w.EndArray();
            return {};
          }
          return Invalid("after array element");
        }
      }
      case '"':
        scratch.clear();
        TRY(ParseString(scratch));
        w.String(scratch);
        return {};
      case 't':
        TRY(Literal("true"));
        w.Bool(true);
        return {};
      case 'f':
        TRY(Literal("false"));
        w.Bool(false);
        return {};
      case 'n':
        TRY(Literal("null"));
        w.Null();
        return {};
      default:
        if (c == '-' || (c >= '0' && c <= '9')) {
          size_t start = pos_;
          TRY(ScanNumber());
          w.NumberLiteral(s_.substr(start, pos_ - start));
          return {};
        }
        return Invalid("looking for beginning of value");
    }
  }

  // Steps over the value after any white space as ParseInto reads it, without keeping any of
  // it: the same values are taken and refused.
  Error Skip(int depth) {
    SkipSpace();
    if (pos_ >= s_.size()) return Eof();
    if (depth > kMaxDepth) return Error::Make<SyntaxError>("exceeded max depth", pos_);
    const char c = s_[pos_];
    if (c == '{' || c == '[') {
      const char close = c == '{' ? '}' : ']';
      ++pos_;
      SkipSpace();
      if (AtEnd()) return Eof();
      if (s_[pos_] == close) {
        ++pos_;
        return {};
      }
      for (;;) {
        if (c == '{') {
          SkipSpace();
          if (AtEnd()) return Eof();
          if (s_[pos_] != '"') return Invalid("looking for beginning of object key string");
          TRY(SkipString());
          SkipSpace();
          if (AtEnd()) return Eof();
          if (s_[pos_] != ':') return Invalid("after object key");
          ++pos_;
        }
        TRY(Skip(depth + 1));
        SkipSpace();
        if (AtEnd()) return Eof();
        if (s_[pos_] == ',') {
          ++pos_;
          continue;
        }
        if (s_[pos_] == close) {
          ++pos_;
          return {};
        }
        return Invalid(c == '{' ? "after object key:value pair" : "after array element");
      }
    }
    switch (c) {
      case '"':
        return SkipString();
      case 't':
        return Literal("true");
      case 'f':
        return Literal("false");
      case 'n':
        return Literal("null");
      default:
        if (c == '-' || (c >= '0' && c <= '9')) return ScanNumber();
        return Invalid("looking for beginning of value");
    }
  }

  size_t pos() const { return pos_; }
  bool AtEnd() const { return pos_ >= s_.size(); }
  // Reads s_[pos_], so callers must first have ruled out the end of the text, where Eof applies
  // instead.
  Error Invalid(std::string_view context) const {
    return Error::Make<SyntaxError>(
        "invalid character " + QuoteChar(static_cast<unsigned char>(s_[pos_])) + " " + std::string(context), pos_);
  }
  Error Eof() const {
    if (stream_) return kErrUnexpectedEOF;
    return Error::Make<SyntaxError>("unexpected end of JSON input", pos_);
  }

 private:
  // Members are appended in text order, and a repeated key is kept as a further member;
  // Value::Find settles which one counts.
  Error ParseObject(Value& out, int depth) {
    ++pos_;  // {
    internal::SourceAccess::SetKind(out, Value::Kind::kObject);
    Object& obj = out.as_object();
    SkipSpace();
    if (AtEnd()) return Eof();
    if (s_[pos_] == '}') {
      ++pos_;
      return {};
    }
    for (;;) {
      SkipSpace();
      if (AtEnd()) return Eof();
      // Reached after a comma too, so the trailing comma in {"a":1,} is refused: a closing brace
      // is not a key.
      if (s_[pos_] != '"') return Invalid("looking for beginning of object key string");
      // The member is read where it will stay: what the value reads goes into vectors of its own.
      Member& m = obj.emplace_back();
      TRY(ParseString(m.key));
      SkipSpace();
      if (AtEnd()) return Eof();
      if (s_[pos_] != ':') return Invalid("after object key");
      ++pos_;
      TRY(ParseInto(m.value, depth + 1));
      SkipSpace();
      if (AtEnd()) return Eof();
      if (s_[pos_] == ',') {
        ++pos_;
        continue;
      }
      if (s_[pos_] == '}') {
        ++pos_;
        return {};
      }
      return Invalid("after object key:value pair");
    }
  }

  Error ParseArray(Value& out, int depth) {
    ++pos_;  // [
    internal::SourceAccess::SetKind(out, Value::Kind::kArray);
    Array& arr = out.as_array();
    SkipSpace();
    if (AtEnd()) return Eof();
    if (s_[pos_] == ']') {
      ++pos_;
      return {};
    }
    for (;;) {
      TRY(ParseInto(arr.emplace_back(), depth + 1));
      SkipSpace();
      if (AtEnd()) return Eof();
      if (s_[pos_] == ',') {
        ++pos_;
        continue;
      }
      if (s_[pos_] == ']') {
        ++pos_;
        return {};
      }
      return Invalid("after array element");
    }
  }

  // Compares byte by byte so that an error points at the first wrong one: `trux` reports 'x' in
  // literal true (expecting 'e'). What follows the word is left to the caller, so `truex` passes
  // here and is refused there.
  Error Literal(std::string_view word) {
    for (size_t i = 0; i < word.size(); ++i) {
      if (AtEnd()) return Eof();
      if (s_[pos_] != word[i]) {
        if (i == 0) return Invalid("looking for beginning of value");
        return Invalid(fmt::format("in literal {} (expecting {})", word, QuoteChar(word[i])));
      }
      ++pos_;
    }
    return {};
  }

  // Steps over the number literal at pos_.
  Error ScanNumber() {
    auto digit = [&] { return !AtEnd() && s_[pos_] >= '0' && s_[pos_] <= '9'; };
    // pos_ is on a minus sign or a digit, as the callers have checked. A digit must follow the
    // minus sign, so a bare one is refused.
    if (s_[pos_] == '-') {
      ++pos_;
      if (AtEnd()) return Eof();
      if (!digit()) return Invalid("in numeric literal");
    }
    // A leading zero ends the integer part: of 012 only the 0 is taken, and the caller then
    // refuses the 1 as a stray character.
    if (s_[pos_] == '0') {
      ++pos_;
    } else {
      while (digit()) ++pos_;
    }
    if (!AtEnd() && s_[pos_] == '.') {
      ++pos_;
      if (AtEnd()) return Eof();
      if (!digit()) return Invalid("after decimal point in numeric literal");
      while (digit()) ++pos_;
    }
    if (!AtEnd() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
      ++pos_;
      if (AtEnd()) return Eof();
      if (s_[pos_] == '+' || s_[pos_] == '-') {
        ++pos_;
        if (AtEnd()) return Eof();
      }
      if (!digit()) return Invalid("in exponent of numeric literal");
      while (digit()) ++pos_;
    }
    return {};
  }

  static int Hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  Result<char32_t> ParseHex4() {
    char32_t r = 0;
    for (int i = 0; i < 4; ++i) {
      if (AtEnd()) return Eof();
      int h = Hex(s_[pos_]);
      if (h < 0) return Invalid("in \\u hexadecimal character escape");
      r = r * 16 + static_cast<char32_t>(h);
      ++pos_;
    }
    return r;
  }

  // Steps over the string at pos_ as ParseString reads it.
  Error SkipString() {
    Discard none;
    return ParseString(none);
  }

  // Reads the string at pos_ into `out`: a std::string, or Discard to only step over it.
  template <class Out>
  Error ParseString(Out& out) {
    // Text reaches `out` by three routes: plain runs in bulk, each malformed byte as one U+FFFD,
    // and decoded escapes. `out` is appended to and not cleared, so Transcribe empties its buffer
    // beforehand. Skip runs the same code with Discard and so refuses the same strings.
    ++pos_;  // opening quote
    for (;;) {
      // Copy the plain run, of any script, in one go.
      size_t run = internal::CurrentPlainScan()(s_.data() + pos_, s_.size() - pos_, 0, nullptr);
      out.append(s_.data() + pos_, run);
      pos_ += run;
      if (AtEnd()) return Eof();
      unsigned char c = static_cast<unsigned char>(s_[pos_]);
      if (c == '"') {
        ++pos_;
        return {};
      }
      // A raw control character, even a tab or line break, has to be written as an escape inside a
      // JSON string.
      if (c < 0x20) return Invalid("in string literal");
      if (c >= 0x80) {
        // The scan stops only at a byte that is not UTF-8.
        PutRune(out, utf8::kRuneError);
        ++pos_;
        continue;
      }
      // Backslash escape.
      ++pos_;
      if (AtEnd()) return Eof();
      char e = s_[pos_];
      switch (e) {
        case '"':
        case '\\':
        case '/':
          out += e;
          ++pos_;
          break;
        case 'b':
          out += '\b';
          ++pos_;
          break;
        case 'f':
          out += '\f';
          ++pos_;
          break;
        case 'n':
          out += '\n';
          ++pos_;
          break;
        case 'r':
          out += '\r';
          ++pos_;
          break;
        case 't':
          out += '\t';
          ++pos_;
          break;
        case 'u': {
          ++pos_;
          char32_t r = TRY(ParseHex4());
          if (r >= 0xD800 && r < 0xDC00) {
            // A high surrogate pairs with an immediately following low one.
            if (pos_ + 1 < s_.size() && s_[pos_] == '\\' && s_[pos_ + 1] == 'u') {
              size_t save = pos_;
              pos_ += 2;
              char32_t lo = TRY(ParseHex4());
              if (lo >= 0xDC00 && lo < 0xE000) {
                r = 0x10000 + ((r - 0xD800) << 10) + (lo - 0xDC00);
              } else {
                pos_ = save;
                r = utf8::kRuneError;
              }
            } else {
              r = utf8::kRuneError;
            }
          } else if (r >= 0xDC00 && r < 0xE000) {
            r = utf8::kRuneError;
          }
          PutRune(out, r);
          break;
        }
        default:
          return Invalid("in string escape code");
      }
    }
  }

  std::string_view s_;
  size_t pos_;
  bool stream_;
  uint64_t source_;
};

}  // namespace

namespace internal {

// Opens the scope by putting it at the head of the thread's list. The text is only viewed, so it
// must outlive the scope. Relaxed order is enough because the counter just has to hand out
// distinct ids.
SourceScope::SourceScope(std::string_view text)
    : text_(text), id_(next_source_id.fetch_add(1, std::memory_order_relaxed)), outer_(current_source) {
  current_source = this;
}

// Scopes have to close in reverse order of opening and on the thread that opened them, or the list
// head would point at the wrong scope.
SourceScope::~SourceScope() { current_source = outer_; }

Result<Value> SourceScope::Parse() const {
  Parser p(text_, 0, false, SourceAccess::Id(*this));
  Value v;
  TRY(p.ParseInto(v, 0));
  p.SkipSpace();
  if (!p.AtEnd()) return p.Invalid("after top-level value");
  return v;
}

}  // namespace internal

// NaN and the infinities have no JSON form and leave the value null.
Value::Value(double v) {
  if (std::isfinite(v)) {
    kind_ = Kind::kNumber;
    text_ = FormatDouble(v);
  }
}
Value::Value(Array a) : kind_(Kind::kArray), array_(std::move(a)) {}
Value::Value(Object o) : kind_(Kind::kObject), object_(std::move(o)) {}

// The literal is not checked here; WritesAsParsed and Writer::NumberLiteral find out whether it is
// a JSON number.
Value Value::Number(std::string literal) {
  Value v;
  v.kind_ = Kind::kNumber;
  v.text_ = std::move(literal);
  return v;
}
Value Value::EmptyObject() { return Value(Object{}); }
Value Value::EmptyArray() { return Value(Array{}); }

// The whole literal must be a plain integer in range: 1.0, 1e3 and 9223372036854775808 give no
// value, since from_chars either stops early or reports overflow.
std::optional<int64_t> Value::as_int() const {
  if (kind_ != Kind::kNumber) return std::nullopt;
  int64_t n = 0;
  auto r = std::from_chars(text_.data(), text_.data() + text_.size(), n);
  if (r.ec != std::errc() || r.ptr != text_.data() + text_.size()) return std::nullopt;
  return n;
}

std::optional<double> Value::as_double() const {
  if (kind_ != Kind::kNumber) return std::nullopt;
  double d = 0;
  // A literal too large for a double, such as 1e400, is reported by from_chars and gives no value
  // rather than infinity.
  auto r = std::from_chars(text_.data(), text_.data() + text_.size(), d);
  if (r.ec != std::errc() || r.ptr != text_.data() + text_.size()) return std::nullopt;
  return d;
}

// Searches from the back so that the last of several equal keys wins: {"a":1,"a":2} finds 2. The
// pointer leads into object_, so adding a member may invalidate it.
const Value* Value::Find(std::string_view key) const {
  if (kind_ != Kind::kObject) return nullptr;
  for (auto it = object_.rbegin(); it != object_.rend(); ++it) {
    if (it->key == key) return &it->value;
  }
  return nullptr;
}
Value* Value::Find(std::string_view key) { return const_cast<Value*>(static_cast<const Value*>(this)->Find(key)); }

// A null value turns into an object on first use; other kinds fail the check. With repeated keys
// only the one Find returns, the last, is replaced.
void Value::Set(std::string_view key, Value v) {
  if (kind_ == Kind::kNull) kind_ = Kind::kObject;
  BASE_CHECK(kind_ == Kind::kObject);
  if (Value* existing = Find(key)) {
    *existing = std::move(v);
    return;
  }
  object_.push_back(Member{std::string(key), std::move(v)});
}

void Value::Append(Value v) {
  if (kind_ == Kind::kNull) kind_ = Kind::kArray;
  BASE_CHECK(kind_ == Kind::kArray);
  array_.push_back(std::move(v));
}

bool operator==(const Value& a, const Value& b) {
  if (a.kind_ != b.kind_) return false;
  switch (a.kind_) {
    case Value::Kind::kNull:
      return true;
    case Value::Kind::kBool:
      return a.bool_ == b.bool_;
    // Numbers compare by spelling, so 1 and 1.0 differ, as do 1e2 and 100.
    case Value::Kind::kNumber:
    case Value::Kind::kString:
      return a.text_ == b.text_;
    case Value::Kind::kArray:
      return a.array_ == b.array_;
    case Value::Kind::kObject:
      return a.object_ == b.object_;
  }
  return false;
}

Result<Value> Parse(std::string_view text) {
  Parser p(text, 0, false);
  Value v;
  TRY(p.ParseInto(v, 0));
  p.SkipSpace();
  if (!p.AtEnd()) return p.Invalid("after top-level value");
  return v;
}

// Counts leading white space but not trailing, so a text of two spaces and `12 x` gives 4. A
// number at the very end of the text is taken as complete, though more digits could follow in a
// stream.
std::optional<size_t> ValueLength(std::string_view text) {
  Parser p(text, 0, true);
  if (p.Skip(0)) return std::nullopt;
  return p.pos();
}

Result<Value> Decoder::Next() {
  Parser p(text_, pos_, true);
  p.SkipSpace();
  if (p.AtEnd()) {
    pos_ = p.pos();
    return kErrEOF;
  }
  Result<Value> v = p.ParseValue(0);
  // On failure pos_ does not move, so another call meets the same value and the same error.
  if (v.ok()) pos_ = p.pos();
  return v;
}

// --- writing ---

namespace {
constexpr char kHexDigits[] = "0123456789abcdef";

// Writes the escape of the character at `s[i]`, one that the plain scan stopped at, and
// returns its width; `replaced` is set when it is a byte that is not UTF-8.
size_t AppendEscape(std::string& out, std::string_view s, size_t i, bool& replaced) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        out += "\\u00";
        out += kHexDigits[c >> 4];
        out += kHexDigits[c & 0xF];
    }
    return 1;
  }
  utf8::Decoded d = utf8::DecodeRune(s.substr(i));
  if (d.rune == utf8::kRuneError && d.width == 1) {
    out += "\\ufffd";
    replaced = true;
  } else {
    // With these flags the scan stops at valid multi-byte text only for the two line separators,
    // so what is not U+2028 is U+2029.
    out += d.rune == 0x2028 ? "\\u2028" : "\\u2029";
  }
  return d.width;
}

// Returns whether a byte that is not UTF-8 was written as \ufffd.
bool AppendQuoted(std::string& out, std::string_view s, bool escape_html) {
  // `s` must not point into `out`, which may reallocate before `s` is copied.
  const unsigned flags = internal::kScanLineSeparators | (escape_html ? internal::kScanEscapeHtml : 0u);
  const internal::PlainScanFn scan = internal::CurrentPlainScan();
  uint32_t more = 0;
  size_t i = scan(s.data(), s.size(), flags, &more);
  if (i == s.size()) {
    // Most strings (keys, ids, plain words in any script) need no look at all: one piece.
    const size_t at = out.size();
    out.resize(at + s.size() + 2);
    char* p = out.data() + at;
    p[0] = '"';
    if (!s.empty()) std::memcpy(p + 1, s.data(), s.size());
    p[s.size() + 1] = '"';
    return false;
  }
  bool replaced = false;
  out.reserve(out.size() + s.size() + 16);
  out += '"';
  size_t start = 0;
  while (i < s.size()) {
    // The stops the scan found in one block are escaped in turn: text dense with line breaks
    // and quotes (code, logs) is scanned once a block, not once an escape.
    const size_t base = i;
    for (;;) {
      out.append(s.data() + start, i - start);
      i += AppendEscape(out, s, i, replaced);
      start = i;
      if (more == 0) break;
      // Bit k of `more` means a stop at base + k. In a"b"c the scan stops at 1 with bit 2 set, so
      // the next stop is 1 + 2 = 3; the line below then clears that bit.
      i = base + static_cast<size_t>(__builtin_ctz(more));
      more &= more - 1;
    }
    i += scan(s.data() + i, s.size() - i, flags, &more);
  }
  out.append(s.data() + start, s.size() - start);
  out += '"';
  return replaced;
}

// Whether `s` is one JSON number literal.
bool IsNumberLiteral(std::string_view s) {
  size_t i = 0;
  auto digits = [&] {
    size_t from = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    return i > from;
  };
  if (i < s.size() && s[i] == '-') ++i;
  // A leading zero stands alone, so 01 leaves a digit over and fails the length test at the end.
  // Empty text fails in digits().
  if (i < s.size() && s[i] == '0') {
    ++i;
  } else if (!digits()) {
    return false;
  }
  if (i < s.size() && s[i] == '.') {
    ++i;
    if (!digits()) return false;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (!digits()) return false;
  }
  return i == s.size();
}
}  // namespace

namespace {
bool IsUtf8(std::string_view s) {
  const internal::PlainScanFn scan = internal::CurrentPlainScan();
  for (size_t i = 0;;) {
    i += scan(s.data() + i, s.size() - i, 0, nullptr);
    if (i == s.size()) return true;
    // The scan stops at quotes and controls too: only a byte from 0x80 up is no UTF-8.
    if (static_cast<unsigned char>(s[i]) >= 0x80) return false;
    ++i;
  }
}
}  // namespace

// Tells whether writing `v` and parsing the result gives the same content back. Two things prevent
// it: a number made from text that is no JSON literal, and a string or key with malformed bytes,
// which AppendQuoted replaces by U+FFFD.
bool WritesAsParsed(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kNull:
    case Value::Kind::kBool:
      return true;
    case Value::Kind::kNumber:
      return IsNumberLiteral(v.number_text());
    case Value::Kind::kString:
      return IsUtf8(v.as_string());
    case Value::Kind::kArray:
      for (const Value& e : v.as_array()) {
        if (!WritesAsParsed(e)) return false;
      }
      return true;
    case Value::Kind::kObject:
      for (const Member& m : v.as_object()) {
        if (!IsUtf8(m.key) || !WritesAsParsed(m.value)) return false;
      }
      return true;
  }
  return true;
}

std::string QuoteString(std::string_view s, bool escape_html) {
  std::string out;
  AppendQuoted(out, s, escape_html);
  return out;
}

// Indents by the levels still open, which is why EndObject pops its level first: the brace then
// lines up with the parent.
void Writer::Newline() {
  out_ += '\n';
  for (size_t i = 0; i < levels_.size(); ++i) out_.append(opts_.indent);
}

// Writes what has to stand before a value. After a key nothing is needed, as Key wrote the comma
// and line break; at the top level nothing is written either, so successive values run together.
// Value methods must reach this exactly once per value.
void Writer::BeforeValue() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (levels_.empty()) return;
  Level& l = levels_.back();
  if (!l.empty) out_ += ',';
  l.empty = false;
  if (!opts_.indent.empty()) Newline();
}

void Writer::Null() {
  BeforeValue();
  out_ += "null";
}
void Writer::Bool(bool b) {
  BeforeValue();
  out_ += b ? "true" : "false";
}
void Writer::Int(int64_t v) {
  BeforeValue();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
}
void Writer::Uint(uint64_t v) {
  BeforeValue();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
}
void Writer::Double(double v) {
  // JSON has no spelling for these, so null takes their place and the first error is kept.
  // Returning here keeps BeforeValue from running twice, since Null calls it.
  if (!std::isfinite(v)) {
    if (!err_) {
      err_ = Error::New(fmt::format("json: unsupported value: {}", std::isnan(v) ? "NaN" : (v > 0 ? "+Inf" : "-Inf")));
    }
    Null();
    return;
  }
  BeforeValue();
  out_ += FormatDouble(v);
}
void Writer::NumberLiteral(std::string_view literal) {
  BeforeValue();
  // The text goes out either way; reparses_ only records that the output may not parse back, and a
  // later good literal does not reset it.
  if (reparses_ && !IsNumberLiteral(literal)) reparses_ = false;
  out_.append(literal);
}
void Writer::String(std::string_view s) {
  BeforeValue();
  if (AppendQuoted(out_, s, opts_.escape_html)) reparses_ = false;
}
void Writer::BeginObject() {
  BeforeValue();
  out_ += '{';
  levels_.push_back({true});
}
// Needs an open object, as levels_.back() is undefined without a level. The separator is written
// here and after_key_ is set, so the value's BeforeValue adds nothing between colon and value.
void Writer::Key(std::string_view key) {
  Level& l = levels_.back();
  if (!l.empty) out_ += ',';
  l.empty = false;
  if (!opts_.indent.empty()) Newline();
  if (AppendQuoted(out_, key, opts_.escape_html)) reparses_ = false;
  out_ += opts_.indent.empty() ? ":" : ": ";
  after_key_ = true;
}
// `empty` is read before the level is popped, and the newline comes after, at the parent's indent.
// An object without members closes as {}.
void Writer::EndObject() {
  bool empty = levels_.back().empty;
  levels_.pop_back();
  if (!empty && !opts_.indent.empty()) Newline();
  out_ += '}';
}
void Writer::BeginArray() {
  BeforeValue();
  out_ += '[';
  levels_.push_back({false});
}
void Writer::EndArray() { EndObject(), out_.back() = ']'; }

// Members go out in stored order, repeated keys included. Parser::Transcribe must make the same
// calls, or raw text and parsed values would come out differently.
void Writer::Value(const json::Value& v) {
  switch (v.kind()) {
    case json::Value::Kind::kNull:
      Null();
      return;
    case json::Value::Kind::kBool:
      Bool(v.as_bool());
      return;
    case json::Value::Kind::kNumber:
      NumberLiteral(v.number_text());
      return;
    case json::Value::Kind::kString:
      String(v.as_string());
      return;
    case json::Value::Kind::kArray:
      BeginArray();
      for (const json::Value& e : v.as_array()) Value(e);
      EndArray();
      return;
    case json::Value::Kind::kObject:
      BeginObject();
      for (const Member& m : v.as_object()) {
        Key(m.key);
        Value(m.value);
      }
      EndObject();
      return;
  }
}

void Writer::Raw(std::string_view json) {
  // Most raw text is what an encoder wrote, valid and short: it is written as it is read. Text
  // that does not parse is taken back out and parsed again for its error.
  const size_t out_size = out_.size();
  const size_t depth = levels_.size();
  const bool top_empty = depth > 0 && levels_.back().empty;
  const bool after_key = after_key_;
  {
    thread_local std::string scratch;
    Parser p(json, 0, false);
    Error e = p.Transcribe(*this, 0, scratch);
    if (!e) {
      p.SkipSpace();
      if (p.AtEnd()) {
        // The buffer lives as long as the thread, so above 64 KiB it is released rather than
        // letting one huge string hold that memory.
        if (scratch.capacity() > (64u << 10)) std::string().swap(scratch);
        return;
      }
    }
  }
  // Cuts off what the failed attempt wrote and opened. Restoring after_key_ matters inside an
  // object: without it the null below would get a comma between its key and itself.
  out_.resize(out_size);
  levels_.resize(depth);
  if (depth > 0) levels_.back().empty = top_empty;
  after_key_ = after_key;
  Result<json::Value> v = Parse(json);
  if (!v.ok()) {
    if (!err_) err_ = Wrap(v.error(), "json: error calling MarshalJSON for type json.RawMessage");
    Null();
    return;
  }
  Value(*v);
}

namespace internal {

const char* KindName(Value::Kind k) {
  switch (k) {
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
  return "value";
}

namespace {
// Keeps the parts of the message apart so that WithField can rebuild it with a longer path. An
// empty field_ reads as "value": json: cannot unmarshal number 1.5 into value of type int.
class UnmarshalTypeError final : public ErrorNode {
 public:
  UnmarshalTypeError(std::string value, std::string type, std::string field)
      : value_(std::move(value)), type_(std::move(type)), field_(std::move(field)) {}
  void Format(std::string& out) const override {
    out += "json: cannot unmarshal " + value_ + " into ";
    out += field_.empty() ? "value" : "field " + field_;
    out += " of type " + type_;
  }
  std::string value_, type_, field_;
};
}  // namespace

Error TypeError(const Value& v, std::string_view type) {
  std::string what = KindName(v.kind());
  if (v.is_number()) what += " " + v.number_text();
  return Error::Make<UnmarshalTypeError>(std::move(what), std::string(type), std::string());
}

// Prepends `field` to the path, so calls go from the innermost member outward: "b" and then "a"
// gives a.b. The type error is built anew, which drops any context wrapped around the old one;
// other errors come back unchanged.
Error WithField(Error err, std::string_view field) {
  if (const auto* t = As<UnmarshalTypeError>(err)) {
    std::string path(field);
    if (!t->field_.empty()) path += "." + t->field_;
    return Error::Make<UnmarshalTypeError>(t->value_, t->type_, std::move(path));
  }
  return err;
}

// `out` is written only on success. A fraction, an exponent or an integer out of range gets the
// same kind of error as a value that is no number.
Error ParseIntLiteral(const Value& v, int64_t& out, std::string_view type) {
  if (!v.is_number()) return TypeError(v, type);
  std::optional<int64_t> n = v.as_int();
  if (!n) return TypeError(v, type);
  out = *n;
  return {};
}

Error ParseUintLiteral(const Value& v, uint64_t& out, std::string_view type) {
  if (!v.is_number()) return TypeError(v, type);
  const std::string& t = v.number_text();
  // from_chars takes no minus sign for an unsigned type, so -1 is refused, as are 1.0 and numbers
  // that need more than 64 bits.
  auto r = std::from_chars(t.data(), t.data() + t.size(), out);
  if (r.ec != std::errc() || r.ptr != t.data() + t.size()) return TypeError(v, type);
  return {};
}

// Copies the original bytes while the scope that parsed `v` is open, which keeps spacing and
// escapes as they were. Otherwise the text is written anew from the tree and may be spelled
// differently.
Error DecodeRaw(const Value& v, RawMessage& out) {
  if (std::optional<std::string_view> bytes = SourceAccess::Bytes(v)) {
    out.text.assign(*bytes);
    return {};
  }
  out.text.clear();
  Writer w(out.text);
  w.Value(v);
  return {};
}

}  // namespace internal
}  // namespace base::json
