#include "domain/usage/row_reader.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <charconv>
#include <cstring>

#include "base/json.h"
#include "base/strings.h"
#include "platform/bufio/reader.h"
#include "platform/filestore/filestore.h"

namespace domain::usage::internal {
namespace {

// The bytes a plain string holds: printable ASCII but the quote and the backslash.
constexpr std::array<bool, 256> kPlain = [] {
  std::array<bool, 256> t{};
  for (int c = 0x20; c <= 0x7e; ++c) t[c] = c != '"' && c != '\\';
  return t;
}();

// A cursor over one line. Every Parse* returns false for anything outside the plain forms,
// and the caller then leaves the line to the codec.
class Scanner {
 public:
  explicit Scanner(std::string_view s) : p_(s.data()), end_(s.data() + s.size()) {}

  void SkipSpace() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
  }
  bool Eat(char c) {
    SkipSpace();
    if (p_ == end_ || *p_ != c) return false;
    ++p_;
    return true;
  }
  bool AtEnd() {
    SkipSpace();
    return p_ == end_;
  }
  // A string of printable ASCII without escapes.
  bool String(std::string_view& out) {
    if (!Eat('"')) return false;
    const char* start = p_;
    while (p_ < end_ && kPlain[static_cast<unsigned char>(*p_)]) ++p_;
    if (p_ == end_ || *p_ != '"') return false;
    out = std::string_view(start, static_cast<size_t>(p_ - start));
    ++p_;
    return true;
  }
  // The text of a JSON number.
  bool Number(std::string_view& out, bool& integral) {
    SkipSpace();
    const char* start = p_;
    integral = true;
    if (p_ < end_ && *p_ == '-') ++p_;
    if (p_ == end_) return false;
    if (*p_ == '0') {
      ++p_;
    } else if (*p_ >= '1' && *p_ <= '9') {
      while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    } else {
      return false;
    }
    if (p_ < end_ && *p_ == '.') {
      integral = false;
      ++p_;
      if (!Digits()) return false;
    }
    if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
      integral = false;
      ++p_;
      if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (!Digits()) return false;
    }
    out = std::string_view(start, static_cast<size_t>(p_ - start));
    return true;
  }
  bool Int(int64_t& out) {
    std::string_view text;
    bool integral = false;
    if (!Number(text, integral) || !integral) return false;
    auto r = std::from_chars(text.data(), text.data() + text.size(), out);
    return r.ec == std::errc() && r.ptr == text.data() + text.size();
  }
  bool Double(double& out) {
    std::string_view text;
    bool integral = false;
    if (!Number(text, integral)) return false;
    auto r = std::from_chars(text.data(), text.data() + text.size(), out);
    return r.ec == std::errc() && r.ptr == text.data() + text.size();
  }
  bool Bool(bool& out) {
    SkipSpace();
    if (Literal("true")) {
      out = true;
      return true;
    }
    if (Literal("false")) {
      out = false;
      return true;
    }
    return false;
  }
  // Any value made of plain strings, numbers, literals, arrays and objects, without white
  // space, so that its text is also its compact form.
  bool CompactValue(std::string_view& out, int depth = 0) {
    if (depth > 64 || p_ == end_) return false;
    const char* start = p_;
    std::string_view ignored;
    bool integral = false;
    switch (*p_) {
      case '"':
        if (!String(ignored)) return false;
        // The codec writes these three escaped; such text is not its own compact form.
        if (ignored.find_first_of("<>&") != std::string_view::npos) return false;
        break;
      case '{':
        ++p_;
        if (p_ < end_ && *p_ == '}') {
          ++p_;
          break;
        }
        for (;;) {
          if (p_ == end_ || *p_ != '"' || !String(ignored)) return false;
          if (ignored.find_first_of("<>&") != std::string_view::npos) return false;
          if (p_ == end_ || *p_ != ':') return false;
          ++p_;
          if (!CompactValue(ignored, depth + 1)) return false;
          if (p_ < end_ && *p_ == ',') {
            ++p_;
            continue;
          }
          if (p_ < end_ && *p_ == '}') {
            ++p_;
            break;
          }
          return false;
        }
        break;
      case '[':
        ++p_;
        if (p_ < end_ && *p_ == ']') {
          ++p_;
          break;
        }
        for (;;) {
          if (!CompactValue(ignored, depth + 1)) return false;
          if (p_ < end_ && *p_ == ',') {
            ++p_;
            continue;
          }
          if (p_ < end_ && *p_ == ']') {
            ++p_;
            break;
          }
          return false;
        }
        break;
      case 't':
        if (!Literal("true")) return false;
        break;
      case 'f':
        if (!Literal("false")) return false;
        break;
      case 'n':
        if (!Literal("null")) return false;
        break;
      default:
        if (!Number(ignored, integral)) return false;
    }
    out = std::string_view(start, static_cast<size_t>(p_ - start));
    return true;
  }
  bool CompactArray(std::vector<base::json::RawMessage>& out) {
    if (!Eat('[')) return false;
    out.clear();
    if (p_ < end_ && *p_ == ']') {
      ++p_;
      return true;
    }
    for (;;) {
      std::string_view v;
      // null elements and white space are the codec's to judge.
      if (p_ < end_ && *p_ == 'n') return false;
      if (!CompactValue(v)) return false;
      out.push_back(base::json::RawMessage{std::string(v)});
      if (p_ < end_ && *p_ == ',') {
        ++p_;
        continue;
      }
      if (p_ < end_ && *p_ == ']') {
        ++p_;
        return true;
      }
      return false;
    }
  }

 private:
  bool Digits() {
    const char* start = p_;
    while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    return p_ > start;
  }
  bool Literal(std::string_view word) {
    if (static_cast<size_t>(end_ - p_) < word.size() || std::memcmp(p_, word.data(), word.size()) != 0) return false;
    p_ += word.size();
    return true;
  }

  const char* p_;
  const char* end_;
};

enum class Kind { kString, kInt, kDouble, kOptionalDouble, kBool, kRawList };

// One key of a stored line and the member it fills.
struct Member {
  std::string_view key;
  Kind kind;
  std::string Row::*text = nullptr;
  int64_t Row::*integer = nullptr;
  double Row::*number = nullptr;
  std::optional<double> Row::*optional_number = nullptr;
  bool Row::*flag = nullptr;
  std::vector<base::json::RawMessage> Row::*raw_list = nullptr;
};
constexpr Member S(std::string_view k, std::string Row::*m) { return {k, Kind::kString, m}; }
constexpr Member I(std::string_view k, int64_t Row::*m) { return {k, Kind::kInt, nullptr, m}; }
constexpr Member B(std::string_view k, bool Row::*m) { return {k, Kind::kBool, nullptr, nullptr, nullptr, nullptr, m}; }

// Every key of Row's JSON form, in its order.
const Member kMembers[] = {
    S("invoker_version", &Row::invoker_version),
    S("session_id", &Row::session_id),
    S("provider", &Row::provider),
    S("profile_id", &Row::profile_id),
    I("ts", &Row::ts),
    S("turn", &Row::turn_id),
    S("stream", &Row::stream),
    S("task_id", &Row::task_id),
    S("task_run_id", &Row::task_run_id),
    S("origin", &Row::origin),
    S("chat_notification_kind", &Row::chat_notification_kind),
    S("chat_notification_id", &Row::chat_notification_id),
    S("chat_notification_target", &Row::chat_notification_target),
    S("role", &Row::role),
    S("invoker", &Row::invoker),
    S("model", &Row::model),
    S("effort", &Row::effort),
    S("service_tier", &Row::service_tier),
    B("err", &Row::err),
    B("subagent", &Row::subagent),
    I("in", &Row::in),
    I("out", &Row::out),
    I("cache_read", &Row::cache_read),
    I("cache_write", &Row::cache_write),
    I("first_prompt", &Row::first_prompt),
    I("last_prompt", &Row::last_prompt),
    I("last_context", &Row::last_context),
    I("ctx", &Row::ctx),
    I("latency_ms", &Row::latency_ms),
    {"reported_cost_usd", Kind::kOptionalDouble, nullptr, nullptr, nullptr, &Row::reported_cost_usd},
    {"reported_usage", Kind::kRawList, nullptr, nullptr, nullptr, nullptr, nullptr, &Row::reported_usage},
    {"cost_usd", Kind::kDouble, nullptr, nullptr, &Row::cost_usd},
    S("cost_source", &Row::cost_source),
};

void Reset(Row& row) {
  for (const Member& m : kMembers) {
    switch (m.kind) {
      case Kind::kString:
        (row.*m.text).clear();
        break;
      case Kind::kInt:
        row.*m.integer = 0;
        break;
      case Kind::kDouble:
        row.*m.number = 0;
        break;
      case Kind::kOptionalDouble:
        (row.*m.optional_number).reset();
        break;
      case Kind::kBool:
        row.*m.flag = false;
        break;
      case Kind::kRawList:
        (row.*m.raw_list).clear();
        break;
    }
  }
}

// The member of `key`. Lines keep the stored key order, so the one after the previous match
// (`next`) is tried first.
const Member* Find(std::string_view key, size_t& next) {
  constexpr size_t n = std::size(kMembers);
  if (next < n && kMembers[next].key == key) return &kMembers[next++];
  for (size_t i = 0; i < n; ++i) {
    if (kMembers[i].key == key) {
      next = i + 1;
      return &kMembers[i];
    }
  }
  return nullptr;
}

}  // namespace

bool DecodeRowFast(std::string_view line, Row& row) {
  Reset(row);
  Scanner s(line);
  if (!s.Eat('{')) return false;
  if (!s.Eat('}')) {
    size_t next = 0;
    for (;;) {
      std::string_view key;
      if (!s.String(key) || !s.Eat(':')) return false;
      const Member* m = Find(key, next);
      // Unknown keys, and keys that match only regardless of case, are the codec's to judge.
      if (m == nullptr) return false;
      bool ok = false;
      switch (m->kind) {
        case Kind::kString: {
          std::string_view v;
          ok = s.String(v);
          if (ok) (row.*m->text).assign(v);
          break;
        }
        case Kind::kInt:
          ok = s.Int(row.*m->integer);
          break;
        case Kind::kDouble:
          ok = s.Double(row.*m->number);
          break;
        case Kind::kOptionalDouble: {
          double d = 0;
          ok = s.Double(d);
          if (ok) row.*m->optional_number = d;
          break;
        }
        case Kind::kBool:
          ok = s.Bool(row.*m->flag);
          break;
        case Kind::kRawList:
          ok = s.CompactArray(row.*m->raw_list);
          break;
      }
      if (!ok) return false;
      if (s.Eat(',')) continue;
      if (s.Eat('}')) break;
      return false;
    }
  }
  return s.AtEnd();
}

bool DecodeRowLine(std::string_view line, Row& row) {
  if (DecodeRowFast(line, row)) return true;
  base::Result<base::json::Value> value = base::json::Parse(line);
  if (!value.ok()) return false;
  row = Row{};
  return !base::json::Decode(*value, row);
}

base::Error ScanRows(const std::string& path, const std::function<base::Error(Row&)>& fn) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return {};
    return base::Errno("open", path, errno);
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  platform::bufio::FdSource source(fd, path);
  platform::bufio::Reader reader(source, 1 << 16);
  Row row;
  for (;;) {
    base::Result<std::string> line = platform::filestore::ReadJSONLLine(reader, kMaxRowLine);
    if (!line.ok()) {
      if (base::Is(line.error(), base::kErrEOF)) return {};
      if (base::Is(line.error(), platform::filestore::kErrRecordTooLarge)) continue;
      return line.error();
    }
    if (!DecodeRowLine(*line, row)) continue;
    TRY(fn(row));
  }
}

}  // namespace domain::usage::internal
