#include "platform/eventfiles/event_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>

#include <fmt/core.h>

#include "base/json.h"
#include "base/no_destructor.h"
#include "platform/eventfiles/string_scan.h"
#include "platform/filestore/filestore.h"
#include "platform/paths/paths.h"

namespace platform::eventfiles {
namespace {

bool IsDigits(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

int ToInt(std::string_view s) {
  int v = 0;
  for (char c : s) v = v * 10 + (c - '0');
  return v;
}

bool IsCalendarDate(std::string_view d) {
  if (d.size() != 10 || d[4] != '-' || d[7] != '-') return false;
  std::string_view ys = d.substr(0, 4), ms = d.substr(5, 2), ds = d.substr(8, 2);
  if (!IsDigits(ys) || !IsDigits(ms) || !IsDigits(ds)) return false;
  int y = ToInt(ys), m = ToInt(ms), day = ToInt(ds);
  if (m < 1 || m > 12 || day < 1) return false;
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  int max_day = kDays[m - 1];
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  if (m == 2 && leap) max_day = 29;
  return day <= max_day;
}

std::string JoinPath(const std::string& dir, std::string_view name) { return paths::Join({dir, name}); }

// Lists one folder's day files into `out`; a missing folder adds nothing.
base::Error ListOne(const std::string& dir, std::vector<std::string>& out) {
  base::Result<std::vector<filestore::DirEntry>> entries = filestore::ReadDir(dir);
  if (!entries.ok()) return base::Is(entries.error(), base::kErrNotExist) ? base::Error() : entries.error();
  for (const filestore::DirEntry& e : *entries) {
    if (!e.is_dir && IsEventDayFile(e.name)) out.push_back(JoinPath(dir, e.name));
  }
  return {};
}

std::string_view BaseName(std::string_view path) {
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// ---- the line reader ----

// The unread bytes of the buffered reader, and where the current line lies in the input: the
// bytes consumed since it began and whether a "\r" stood before its newline.
class Cursor {
 public:
  explicit Cursor(bufio::Reader& reader) : reader_(reader) {}
  // The unread bytes, reading more when none are left; empty at the end of the input.
  base::Result<std::string_view> Peek() {
    if (view_.empty()) view_ = TRY(reader_.Peek());
    return view_;
  }
  void Consume(size_t n) {
    if (n == 0) return;
    last_ = view_[n - 1];
    view_.remove_prefix(n);
    reader_.Consume(n);
    consumed_ += n;
  }
  // Consumes the `n` bytes before a newline and the newline itself.
  void ConsumeLineEnd(size_t n) {
    Consume(n);
    line_end_ = consumed_;
    cr_ = line_end_ > line_start_ && last_ == '\r';
    Consume(1);
  }
  void StartLine() {
    line_start_ = consumed_;
    line_end_ = kOpen;
  }
  // The line's length in the input without its newline and a "\r" before it; a line cut by
  // the end of the input ends where the input does.
  size_t RawSize() const {
    bool open = line_end_ == kOpen;
    size_t end = open ? consumed_ : line_end_;
    bool cr = open ? end > line_start_ && last_ == '\r' : cr_;
    return end - line_start_ - (cr ? 1 : 0);
  }

 private:
  static constexpr size_t kOpen = static_cast<size_t>(-1);
  bufio::Reader& reader_;
  std::string_view view_;
  char last_ = 0;
  bool cr_ = false;
  size_t consumed_ = 0;
  size_t line_start_ = 0;
  size_t line_end_ = kOpen;
};

// Reads the rest of a string whose opening quote is already consumed, through its closing
// quote. `sink` receives the bytes in pieces, the closing quote included. A newline or the
// end of input inside the string makes it malformed (the newline is consumed).
template <class Sink>
base::Error ScanString(Cursor& r, Sink&& sink) {
  static const internal::StringScanFn scan = internal::BestStringScan();
  uint64_t escaped = 0;  // 1 when the next byte is escaped
  for (;;) {
    std::string_view v = TRY(r.Peek());
    if (v.empty()) return kErrMalformedEventRecord;
    const char* begin = v.data();
    const char* end = begin + v.size();
    const char* hit = scan(begin, end, escaped);
    if (hit == end) {
      sink(v);
      r.Consume(v.size());
      continue;
    }
    if (*hit == '\n') {
      r.ConsumeLineEnd(hit - begin);
      return kErrMalformedEventRecord;
    }
    sink(std::string_view(begin, hit + 1 - begin));
    r.Consume(hit + 1 - begin);
    return {};
  }
}

// The bytes of one diagnostic value as far as they are kept.
struct ValueBytes {
  std::string kept;
  bool cut = false;
  std::string tail;  // the value's last bytes, for the saved-path search
};

class ValueReader {
 public:
  ValueReader(size_t limit, bool keep_tail, ValueBytes& out) : limit_(limit), keep_tail_(keep_tail), out_(out) {}

  void Keep(std::string_view s) {
    size_t room = out_.kept.size() < limit_ ? limit_ - out_.kept.size() : 0;
    if (room > 0) out_.kept.append(s.substr(0, std::min(room, s.size())));
    if (s.size() > room) out_.cut = true;
    if (keep_tail_) {
      // A piece as long as the window replaces the tail; shorter ones are added and the tail
      // trimmed once it holds two windows, so bytes are moved about once each.
      if (s.size() >= kSavedPathWindow) {
        out_.tail.assign(s.substr(s.size() - kSavedPathWindow));
      } else {
        out_.tail.append(s);
        if (out_.tail.size() > 2 * kSavedPathWindow) out_.tail.erase(0, out_.tail.size() - kSavedPathWindow);
      }
    }
  }

  // Reads one value, starting at its first byte.
  base::Error Read(Cursor& r) {
    std::string_view v = TRY(r.Peek());
    if (v.empty()) return kErrMalformedEventRecord;
    auto sink = [this](std::string_view s) { Keep(s); };
    if (v[0] == '"') {
      Keep(v.substr(0, 1));
      r.Consume(1);
      return ScanString(r, sink);
    }
    if (v[0] == '{' || v[0] == '[') return ReadContainer(r);
    return ReadScalar(r);
  }

 private:
  base::Error ReadContainer(Cursor& r) {
    size_t depth = 0;
    auto sink = [this](std::string_view s) { Keep(s); };
    for (;;) {
      std::string_view v = TRY(r.Peek());
      if (v.empty()) return kErrMalformedEventRecord;
      size_t i = 0;
      bool restart = false;
      for (; i < v.size(); ++i) {
        char c = v[i];
        if (c == '"') {
          Keep(v.substr(0, i + 1));
          r.Consume(i + 1);
          TRY(ScanString(r, sink));
          restart = true;
          break;
        }
        if (c == '\n') {
          r.ConsumeLineEnd(i);
          return kErrMalformedEventRecord;
        }
        if (c == '{' || c == '[') {
          ++depth;
        } else if ((c == '}' || c == ']') && depth > 0 && --depth == 0) {
          Keep(v.substr(0, i + 1));
          r.Consume(i + 1);
          return {};
        }
      }
      if (!restart) {
        Keep(v);
        r.Consume(v.size());
      }
    }
  }

  base::Error ReadScalar(Cursor& r) {
    for (;;) {
      std::string_view v = TRY(r.Peek());
      if (v.empty()) return kErrMalformedEventRecord;
      size_t i = 0;
      while (i < v.size() && v[i] != ',' && v[i] != '}' && v[i] != '\n') ++i;
      Keep(v.substr(0, i));
      r.Consume(i);
      if (i < v.size()) return {};  // the terminator stays for the line reader
    }
  }

  size_t limit_;
  bool keep_tail_;
  ValueBytes& out_;
};

std::optional<std::string_view> FindSavedPath(std::string_view tail) {
  static constexpr std::string_view kWord = "savedPath";
  static constexpr size_t kLookahead = 33;
  static constexpr size_t kMaxPath = 4096;
  if (tail.size() > kSavedPathWindow) tail = tail.substr(tail.size() - kSavedPathWindow);
  size_t at = tail.rfind(kWord);
  if (at == std::string_view::npos) return std::nullopt;
  size_t from = at + kWord.size();
  size_t slash = tail.substr(from, kLookahead).find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::string_view rest = tail.substr(from + slash);
  size_t n = 0;
  while (n < rest.size() && n < kMaxPath) {
    char c = rest[n];
    if (c == '\n' || c == ' ' || c == '"' || c == '\\' || c == '}') break;
    ++n;
  }
  return rest.substr(0, n);
}

const EventFilter& NoFilter() {
  static const base::NoDestructor<EventFilter> none;
  return *none;
}

bool IsAlwaysDiagnostic(std::string_view key) {
  static constexpr std::string_view kKeys[] = {
      "output",      "prompt",       "result",       "raw_stderr",    "raw_stdout",
      "agent_reply", "raw_response", "user_message", "system_prompt",
  };
  return std::find(std::begin(kKeys), std::end(kKeys), key) != std::end(kKeys);
}

struct Frame {
  char kind;        // '{' or '['
  bool expect_key;  // an object waiting for its next key
  std::string key;  // the object's current key (its first 128 bytes), empty when none
};

class LineReader {
 public:
  LineReader(bufio::Reader& reader, EventReadMode mode, const EventFilter& filter)
      : r_(reader), compact_(mode == EventReadMode::kCompact), filter_(filter) {}

  base::Result<std::string> Read() {
    out_.clear();
    capped_ = false;
    stack_.clear();
    kind_.clear();
    data_started_ = false;
    r_.StartLine();
    bool any = false;
    for (;;) {
      std::string_view v = TRY(r_.Peek());
      if (v.empty()) {
        if (!any) return base::kErrEOF;
        break;  // a last line without newline
      }
      any = true;
      Step step = Scan(v);
      if (step.error) return step.error;
      if (step.rejected) {
        TRY(SkipLine());
        return std::string();
      }
      if (step.line_done) break;
    }
    if (capped_) return kErrEventRecordTooLarge;
    return std::move(out_);
  }

  size_t RawSize() const { return r_.RawSize(); }

 private:
  struct Step {
    base::Error error;
    bool line_done = false;
    bool rejected = false;
  };

  static constexpr size_t kKeyPrefix = 128;

  void Emit(std::string_view s) {
    size_t room = kEventLineCap - out_.size();
    if (s.size() > room) {
      capped_ = true;
      return;
    }
    out_.append(s);
  }

  bool IsDiagnostic(std::string_view key) const {
    if (IsAlwaysDiagnostic(key)) return true;
    if (!compact_) return false;
    if (key == "text") return kind_ == "invoker.response" || kind_ == "mcp.tool_response";
    if (key == "error") return kind_ == "mcp.tool_response";
    return false;
  }

  // Scans the buffered bytes `v` as far as the next event that needs the reader itself.
  Step Scan(std::string_view v) {
    size_t run = 0;  // start of the bytes not yet copied
    for (size_t i = 0; i < v.size(); ++i) {
      char c = v[i];
      if (c == '\n') {
        Emit(v.substr(run, i - run));
        r_.ConsumeLineEnd(i);
        return {.line_done = true};
      }
      if (c != ' ' && c != '\t' && c != ':' && !stack_.empty() && stack_[0].kind == '{' && !stack_[0].expect_key &&
          stack_[0].key == "data") {
        if (stack_.size() == 1 && !data_started_) {
          data_started_ = true;
          Emit(v.substr(run, i - run));
          run = i;
          if (CheckKindAndFilter()) {
            r_.Consume(i);
            return {.rejected = true};
          }
        } else if (stack_.size() == 2 && stack_[1].kind == '{' && !stack_[1].expect_key && !stack_[1].key.empty() &&
                   IsDiagnostic(stack_[1].key)) {
          Emit(v.substr(run, i - run));
          r_.Consume(i);
          base::Error err = ReadDiagnostic(stack_[1].key);
          stack_[1].key.clear();
          return {.error = err};
        }
      }
      switch (c) {
        case '"': {
          Emit(v.substr(run, i + 1 - run));
          r_.Consume(i + 1);
          return {.error = ReadString()};
        }
        case '{':
        case '[':
          stack_.push_back(Frame{c, c == '{', {}});
          break;
        case '}':
        case ']':
          if (!stack_.empty()) stack_.pop_back();
          break;
        case ',':
          if (!stack_.empty() && stack_.back().kind == '{') {
            stack_.back().expect_key = true;
            stack_.back().key.clear();
          }
          break;
        default:
          break;
      }
    }
    Emit(v.substr(run));
    r_.Consume(v.size());
    return {};
  }

  // Copies a string whose opening quote is already copied; an object waiting for a key takes
  // it as its current key.
  base::Error ReadString() {
    Frame* owner = !stack_.empty() && stack_.back().kind == '{' && stack_.back().expect_key ? &stack_.back() : nullptr;
    std::string key;  // the first kKeyPrefix + 1 bytes the scan hands over
    size_t total = 0;
    base::Error err = ScanString(r_, [&](std::string_view s) {
      Emit(s);
      total += s.size();
      if (owner != nullptr && key.size() <= kKeyPrefix) key.append(s.substr(0, kKeyPrefix + 1 - key.size()));
    });
    if (err) return err;
    if (owner != nullptr) {
      // The scan's bytes end with the closing quote, which is no part of the key.
      owner->key.assign(key, 0, std::min(total - 1, kKeyPrefix));
      owner->expect_key = false;
      if (owner == &stack_[0]) data_started_ = false;
    }
    return {};
  }

  // Decodes the line up to the value of "data" to learn its kind and apply the filter.
  // True when the filter rejects the line.
  bool CheckKindAndFilter() {
    kind_.clear();
    std::string head = out_;
    head += "null}";
    base::Result<base::json::Value> parsed = base::json::Parse(head);
    if (!parsed.ok() || !parsed->is_object()) return false;
    if (const base::json::Value* k = parsed->Find("kind"); k != nullptr && k->is_string()) {
      kind_ = k->as_string();
    }
    for (const auto& [key, want] : filter_) {
      if (want.empty()) continue;
      const base::json::Value* got = parsed->Find(key);
      if (got != nullptr && got->is_string() && got->as_string() != want) return true;
    }
    return false;
  }

  base::Error ReadDiagnostic(const std::string& key) {
    ValueBytes value;
    if (compact_) {
      if (key == "error" && kind_ == "mcp.tool_response") {
        ValueReader reader(4, false, value);
        TRY(reader.Read(r_));
        bool empty = !value.cut && (value.kept == "\"\"" || value.kept == "null");
        Emit(empty ? "null" : "\"tool failed\"");
        return {};
      }
      ValueReader reader(0, false, value);
      TRY(reader.Read(r_));
      Emit("null");
      return {};
    }
    bool want_path = key == "raw_stdout";
    ValueReader reader(kKeptDiagnosticLimit, want_path, value);
    TRY(reader.Read(r_));
    if (!value.cut) {
      Emit(value.kept);
      return {};
    }
    std::string text(kOmittedDiagnostic);
    if (want_path) {
      if (std::optional<std::string_view> path = FindSavedPath(value.tail)) {
        text = fmt::format("{} savedPath={}", kOmittedDiagnostic, *path);
      }
    }
    Emit(base::json::QuoteString(text));
    return {};
  }

  base::Error SkipLine() {
    for (;;) {
      std::string_view v = TRY(r_.Peek());
      if (v.empty()) return {};
      const void* nl = std::memchr(v.data(), '\n', v.size());
      if (nl != nullptr) {
        r_.ConsumeLineEnd(static_cast<const char*>(nl) - v.data());
        return {};
      }
      r_.Consume(v.size());
    }
  }

  Cursor r_;
  bool compact_;
  const EventFilter& filter_;
  std::string out_;
  bool capped_ = false;
  std::vector<Frame> stack_;
  std::string kind_;
  bool data_started_ = false;  // the first byte of the top-level "data" value has been seen
};

}  // namespace

class EventLineReader::Impl : public LineReader {
 public:
  using LineReader::LineReader;
};

bool IsEventDayFile(std::string_view name) {
  static constexpr std::string_view kExt = ".jsonl";
  if (name.size() < 16 || !name.ends_with(kExt)) return false;
  if (!IsCalendarDate(name.substr(0, 10))) return false;
  return name.size() == 10 + kExt.size() || name[10] == '-';
}

base::Result<std::vector<std::string>> ListEventFiles(const std::string& folder,
                                                      const std::vector<std::string>& subfolders) {
  std::vector<std::string> files;
  TRY(ListOne(folder, files));
  for (const std::string& sub : subfolders) TRY(ListOne(JoinPath(folder, sub), files));
  std::sort(files.begin(), files.end(), [](const std::string& a, const std::string& b) {
    std::string_view da = BaseName(a).substr(0, 10), db = BaseName(b).substr(0, 10);
    if (da != db) return da < db;
    return a < b;
  });
  return files;
}

EventLineReader::EventLineReader(bufio::Reader& reader, EventReadMode mode, const EventFilter& filter)
    : impl_(std::make_unique<Impl>(reader, mode, filter)) {}

EventLineReader::EventLineReader(bufio::Reader& reader, EventReadMode mode)
    : EventLineReader(reader, mode, NoFilter()) {}

EventLineReader::~EventLineReader() = default;

base::Result<std::string> EventLineReader::Next() { return impl_->Read(); }

size_t EventLineReader::raw_size() const { return impl_->RawSize(); }

base::Result<std::string> ReadEventLineFiltered(bufio::Reader& reader, EventReadMode mode, const EventFilter& filter) {
  return EventLineReader(reader, mode, filter).Next();
}

}  // namespace platform::eventfiles
