#include "platform/eventfiles/event_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <utility>

#include <fmt/core.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base/json.h"
#include "base/no_destructor.h"
#include "base/utf8.h"
#include "platform/eventfiles/line_scan.h"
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

using internal::Cursor;
using internal::LineMarks;
using internal::ScanString;
using internal::ShortStringEnd;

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

// What a key (as written, escapes and all) means to the reader.
enum class KeyClass : uint8_t {
  kNone,        // no key yet, or an empty one
  kOther,       // an ordinary key
  kData,        // "data"
  kKind,        // "kind": its value decides which keys are diagnostic
  kText,        // "text": diagnostic in compact reading of some kinds
  kError,       // "error": likewise
  kRawStdout,   // "raw_stdout": always diagnostic, searched for its saved path
  kDiagnostic,  // the other always-diagnostic keys
};

// Whether the `N - 1` bytes at `k` spell `name`.
template <size_t N>
[[gnu::always_inline]] inline bool Spells(const char* k, const char (&name)[N]) {
  return std::memcmp(k, name, N - 1) == 0;
}

[[gnu::always_inline]] inline KeyClass ClassifyKey(std::string_view key) {
  const char* k = key.data();
  switch (key.size()) {
    case 0:
      return KeyClass::kNone;
    case 4:
      if (Spells(k, "data")) return KeyClass::kData;
      if (Spells(k, "text")) return KeyClass::kText;
      if (Spells(k, "kind")) return KeyClass::kKind;
      break;
    case 5:
      if (Spells(k, "error")) return KeyClass::kError;
      break;
    case 6:
      if (Spells(k, "output") || Spells(k, "prompt") || Spells(k, "result")) return KeyClass::kDiagnostic;
      break;
    case 10:
      if (Spells(k, "raw_stdout")) return KeyClass::kRawStdout;
      if (Spells(k, "raw_stderr")) return KeyClass::kDiagnostic;
      break;
    case 11:
      if (Spells(k, "agent_reply")) return KeyClass::kDiagnostic;
      break;
    case 12:
      if (Spells(k, "raw_response") || Spells(k, "user_message")) return KeyClass::kDiagnostic;
      break;
    case 13:
      if (Spells(k, "system_prompt")) return KeyClass::kDiagnostic;
      break;
    default:
      break;
  }
  return KeyClass::kOther;
}

// What the filter and the diagnostic rules need of a line's head (the top-level members
// before the value of "data"): the value of "kind" and of each filter key, decoded exactly as
// parsing `head` + "null}" into a JSON tree would decide, the last member of a name winning.
// Heads of the usual form (plain strings and numbers, no escapes, ASCII) are read in place;
// any other head is parsed.
class HeadFields {
 public:
  // False when the head is no JSON object up to the value of its last key.
  bool Decode(std::string_view head) {
    // Nothing of the head before may answer for this one.
    members_.clear();
    parsed_.reset();
    if (DecodePlain(head)) return true;
    members_.clear();
    std::string text(head);
    text += "null}";
    base::Result<base::json::Value> parsed = base::json::Parse(text);
    if (!parsed.ok() || !parsed->is_object()) return false;
    parsed_ = std::move(*parsed);
    return true;
  }

  // Whether `s` is a whole JSON number or literal, as a head of the usual form has them.
  static bool IsPlainScalar(std::string_view s) {
    if (s == "true" || s == "false" || s == "null") return true;
    size_t p = 0;
    return Number(s, p) && p == s.size();
  }

  // The string value of the last member named `key`; nullopt when there is none or it is no
  // string.
  std::optional<std::string_view> String(std::string_view key) const {
    if (parsed_) {
      const base::json::Value* v = parsed_->Find(key);
      if (v == nullptr || !v->is_string()) return std::nullopt;
      return std::string_view(v->as_string());
    }
    for (auto it = members_.rbegin(); it != members_.rend(); ++it) {
      if (it->key == key) return it->is_string ? std::optional<std::string_view>(it->value) : std::nullopt;
    }
    return std::nullopt;
  }

 private:
  struct Member {
    std::string_view key;
    std::string_view value;
    bool is_string;
  };

  static bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

  // A string without escapes, control bytes or bytes that are no UTF-8 at `p`: its content,
  // which the parser decodes to the same bytes.
  static bool PlainString(std::string_view s, size_t& p, std::string_view& out) {
    if (p >= s.size() || s[p] != '"') return false;
    size_t begin = ++p;
#if defined(__SSE2__)
    // 16 bytes at a time while they are ASCII: a byte below 0x20 or a backslash before the
    // closing quote needs the parser; one above 0x7f is looked at below.
    while (s.size() - p >= 16) {
      __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + p));
      unsigned quote = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(b, _mm_set1_epi8('"'))));
      unsigned bad = static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(
          _mm_cmpeq_epi8(_mm_min_epu8(b, _mm_set1_epi8(0x1f)), b), _mm_cmpeq_epi8(b, _mm_set1_epi8('\\')))));
      unsigned wide = static_cast<unsigned>(_mm_movemask_epi8(b));
      unsigned before = quote != 0 ? (quote & (0u - quote)) - 1 : 0xffffu;
      if ((bad & before) != 0) return false;
      if ((wide & before) != 0) break;
      if (quote != 0) {
        size_t at = p + static_cast<size_t>(__builtin_ctz(quote));
        out = s.substr(begin, at - begin);
        p = at + 1;
        return true;
      }
      p += 16;
    }
#endif
    while (p < s.size()) {
      unsigned char c = static_cast<unsigned char>(s[p]);
      if (c == '"') {
        out = s.substr(begin, p - begin);
        ++p;
        return true;
      }
      if (c == '\\' || c < 0x20) return false;
      if (c < 0x80) {
        ++p;
        continue;
      }
      // The parser keeps a whole UTF-8 sequence as it is (U+FFFD written out included) and
      // puts U+FFFD for a byte that starts none.
      const base::utf8::Decoded d = base::utf8::DecodeRune(s.substr(p));
      if (d.rune == base::utf8::kRuneError && d.width == 1) return false;
      p += d.width;
    }
    return false;
  }

  // A JSON number at `p`.
  static bool Number(std::string_view s, size_t& p) {
    auto digits = [&] {
      size_t from = p;
      while (p < s.size() && s[p] >= '0' && s[p] <= '9') ++p;
      return p > from;
    };
    if (p < s.size() && s[p] == '-') ++p;
    if (p < s.size() && s[p] == '0') {
      ++p;
    } else if (!digits()) {
      return false;
    }
    if (p < s.size() && s[p] == '.') {
      ++p;
      if (!digits()) return false;
    }
    if (p < s.size() && (s[p] == 'e' || s[p] == 'E')) {
      ++p;
      if (p < s.size() && (s[p] == '+' || s[p] == '-')) ++p;
      if (!digits()) return false;
    }
    return true;
  }

  // True when the head has the usual form and its members were taken; false when it needs
  // the parser (which may still accept it).
  [[gnu::always_inline]] static void SkipSpace(std::string_view s, size_t& p) {
    while (p < s.size() && IsSpace(s[p])) ++p;
  }

  bool DecodePlain(std::string_view s) {
    size_t p = 0;
    SkipSpace(s, p);
    if (p >= s.size() || s[p] != '{') return false;
    ++p;
    for (;;) {
      SkipSpace(s, p);
      Member m{};
      if (!PlainString(s, p, m.key)) return false;
      SkipSpace(s, p);
      if (p >= s.size() || s[p] != ':') return false;
      ++p;
      SkipSpace(s, p);
      if (p == s.size()) return true;  // the value of the last key is where "null" goes
      size_t at = p;
      if (PlainString(s, p, m.value)) {
        m.is_string = true;
      } else {
        p = at;
        if (s.compare(p, 4, "true") == 0 || s.compare(p, 4, "null") == 0) {
          p += 4;
        } else if (s.compare(p, 5, "false") == 0) {
          p += 5;
        } else if (!Number(s, p)) {
          return false;
        }
      }
      members_.push_back(m);
      SkipSpace(s, p);
      if (p >= s.size() || s[p] != ',') return false;
      ++p;
    }
  }

  std::vector<Member> members_;
  std::optional<base::json::Value> parsed_;
};

struct Frame {
  char kind;        // '{' or '['
  bool expect_key;  // an object waiting for its next key
  KeyClass key;     // the object's current key
};

// The open objects and arrays of a line, outermost first; the room stays from line to line.
class FrameStack {
 public:
  [[gnu::always_inline]] size_t size() const { return size_; }
  [[gnu::always_inline]] bool empty() const { return size_ == 0; }
  [[gnu::always_inline]] Frame& operator[](size_t i) { return data_[i]; }
  [[gnu::always_inline]] Frame& back() { return data_[size_ - 1]; }
  [[gnu::always_inline]] void pop_back() { --size_; }
  void clear() { size_ = 0; }
  void push_back(Frame f) {
    if (size_ == room_.size()) {
      room_.push_back(f);
      data_ = room_.data();
    } else {
      data_[size_] = f;
    }
    ++size_;
  }

 private:
  std::vector<Frame> room_;
  Frame* data_ = nullptr;
  size_t size_ = 0;
};

// Where a head taken whole ends, and where its scalar values lie (the first few of them).
struct HeadScalars {
  static constexpr size_t kKept = 4;
  size_t end = 0;
  std::pair<size_t, size_t> spans[kKept];
  size_t count = 0;
};

class LineReader {
 public:
  LineReader(bufio::Reader& reader, EventReadMode mode, const EventFilter& filter, bool bytewise = false)
      : r_(reader),
        bytewise_(bytewise),
        compact_(mode == EventReadMode::kCompact),
        filter_(filter),
        filtered_(std::any_of(filter.begin(), filter.end(), [](const auto& entry) { return !entry.second.empty(); })) {}

  base::Result<std::string> Read() {
    out_.clear();
    capped_ = false;
    stack_.clear();
    kind_text_ = kind_error_ = false;
    data_started_ = false;
    trigger_ = false;
    kind_ = Kind{};
    head_plain_ = false;
    r_.StartLine();
    bool any = false;
    if (!bytewise_) {
      std::string_view v = TRY(r_.Peek());
      marks_.Mark(v, r_.fills());
      if (std::optional<std::string> line = TakeWholeLine(v)) return std::move(*line);
      any = TakePlainHead(v);
    }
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
    if (out_.capacity() > kReserveLimit) return std::exchange(out_, std::string());
    // The line is built in room kept from line to line and comes back in a string of its own
    // size, which costs less than finding the line's end first to size the string.
    return std::string(out_);
  }

  size_t RawSize() const { return r_.RawSize(); }

 private:
  struct Step {
    base::Error error;
    bool line_done = false;
    bool rejected = false;
  };

  static constexpr size_t kKeyPrefix = 128;
  // The most room kept for the next line; a longer line's string is handed back as it is.
  static constexpr size_t kReserveLimit = 64 * 1024;

  // The value of the line's last top-level "kind" so far, as the scan saw it.
  struct Kind {
    enum State : uint8_t {
      kNone,     // no such member, or its value is no string
      kAt,       // a string whose content is out_[at, at + size)
      kUnknown,  // a string the scan did not keep in view
    } state = kNone;
    size_t at = 0;
    size_t size = 0;
    bool escaped = false;  // the string holds a backslash (known in a head taken whole)
  };

  void Emit(std::string_view s) { Emit(s.data(), s.size()); }
  void Emit(const char* p, size_t n) {
    size_t room = kEventLineCap - out_.size();
    if (n > room) {
      capped_ = true;
      return;
    }
    out_.append(p, n);
  }

  bool IsDiagnostic(KeyClass key) const {
    switch (key) {
      case KeyClass::kRawStdout:
      case KeyClass::kDiagnostic:
        return true;
      case KeyClass::kText:
        return compact_ && kind_text_;
      case KeyClass::kError:
        return compact_ && kind_error_;
      default:
        return false;
    }
  }

  // Whether the next byte that is no white space or colon needs a look: it starts the value of
  // the top-level "data" (the head is complete), or the value of a diagnostic member of it.
  // Kept up to date on every change of the state it depends on, so that the bytes between
  // need no look at the keys.
  void UpdateTrigger() {
    bool in_data =
        !stack_.empty() && stack_[0].kind == '{' && !stack_[0].expect_key && stack_[0].key == KeyClass::kData;
    trigger_ = in_data &&
               ((stack_.size() == 1 && !data_started_) ||
                (stack_.size() == 2 && stack_[1].kind == '{' && !stack_[1].expect_key && IsDiagnostic(stack_[1].key)));
  }

  // The key of the innermost object, which was waiting for one.
  void TakeKey(std::string_view content) {
    Frame& owner = stack_.back();
    // Only the keys of the line's object and of its "data" object mean anything.
    owner.key = stack_.size() <= 2 ? ClassifyKey(content) : KeyClass::kOther;
    owner.expect_key = false;
    if (&owner == &stack_[0]) {
      data_started_ = false;
      if (owner.key == KeyClass::kKind) kind_ = Kind{};
    }
    UpdateTrigger();
  }

  // Whether a string value now starting belongs to the line's "kind".
  [[gnu::always_inline]] bool IsKindValue() {
    return stack_.size() == 1 && stack_[0].kind == '{' && !stack_[0].expect_key && stack_[0].key == KeyClass::kKind;
  }

  // Scans the buffered bytes `v` as far as the next event that needs the reader itself.
  Step Scan(std::string_view v) {
    const char* const p = v.data();
    const char* const end = p + v.size();
    const size_t n = v.size();
    size_t run = 0;  // start of the bytes not yet copied
    for (size_t i = 0; i < n; ++i) {
      char c = p[i];
      if (c == '\n') {
        Emit(p + run, i - run);
        r_.ConsumeLineEnd(i);
        return {.line_done = true};
      }
      if (trigger_ && c != ' ' && c != '\t' && c != ':') {
        if (stack_.size() == 1) {
          data_started_ = true;
          Emit(p + run, i - run);
          run = i;
          if (CheckKindAndFilter(out_, head_plain_)) {
            r_.Consume(i);
            return {.rejected = true};
          }
          UpdateTrigger();
          if (c == '{' && !bytewise_) {
            // The bytes taken are copied with the run, as the loop would copy them.
            i = TakePlainMembers(p, n, i, run) - 1;
            continue;
          }
        } else {
          Emit(p + run, i - run);
          r_.Consume(i);
          base::Error err = ReadDiagnostic(stack_[1].key);
          stack_[1].key = KeyClass::kNone;
          UpdateTrigger();
          return {.error = err};
        }
      }
      switch (c) {
        case '"': {
          uint64_t escaped = 0;
          const char* hit = StringEnd(p + i + 1, end, escaped);
          if (hit != end && *hit == '"') {
            size_t close = static_cast<size_t>(hit - p);
            if (!stack_.empty() && stack_.back().kind == '{' && stack_.back().expect_key) {
              TakeKey(std::string_view(p + i + 1, close - i - 1));
            } else if (IsKindValue()) {
              kind_ = Kind{Kind::kAt, out_.size() + (i + 1 - run), close - i - 1};
            }
            i = close;
            break;
          }
          if (IsKindValue()) kind_ = Kind{Kind::kUnknown};
          if (hit == end) {
            // The string goes on past the buffered bytes: what is here is scanned already.
            std::string_view head(p + i + 1, n - i - 1);
            Emit(p + run, n - run);
            r_.Consume(n);
            return {.error = ReadString(head, escaped)};
          }
          // A line break inside the string.
          Emit(p + run, i + 1 - run);
          r_.Consume(i + 1);
          return {.error = ReadString({}, 0)};
        }
        case '{':
        case '[':
          stack_.push_back(Frame{c, c == '{', KeyClass::kNone});
          UpdateTrigger();
          break;
        case '}':
        case ']':
          if (!stack_.empty()) {
            stack_.pop_back();
            UpdateTrigger();
          }
          break;
        case ',':
          if (!stack_.empty() && stack_.back().kind == '{') {
            stack_.back().expect_key = true;
            stack_.back().key = KeyClass::kNone;
            UpdateTrigger();
          }
          break;
        default:
          break;
      }
    }
    Emit(p + run, n - run);
    r_.Consume(n);
    return {};
  }

  // The first quote, backslash or newline in [from, end); `end` when there is none.
  const char* PlainEnd(const char* from, const char* end) const {
    if (marks_.Covers(from, r_.fills())) {
      if (const char* hit = marks_.FirstPlain(from)) return hit;
      from = marks_.end();
    }
#if defined(__SSE2__)
    for (; end - from >= 16; from += 16) {
      __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from));
      unsigned hits = static_cast<unsigned>(_mm_movemask_epi8(
          _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(b, _mm_set1_epi8('"')), _mm_cmpeq_epi8(b, _mm_set1_epi8('\\'))),
                       _mm_cmpeq_epi8(b, _mm_set1_epi8('\n')))));
      if (hits != 0) return from + __builtin_ctz(hits);
    }
#endif
    for (; from < end; ++from) {
      if (*from == '"' || *from == '\\' || *from == '\n') return from;
    }
    return end;
  }

  // Where the string whose content starts at `from` closes, when no backslash or line break
  // comes before its closing quote within the `n` bytes at `p`; kNoEnd otherwise.
  size_t PlainStringEnd(const char* p, size_t n, size_t from) const {
    const char* hit = PlainEnd(p + from, p + n);
    return hit != p + n && *hit == '"' ? static_cast<size_t>(hit - p) : kNoEnd;
  }

  // The newline, or quote that no backslash escapes, that ends the string whose content starts
  // at `from` (just after its opening quote), `escaped` telling whether `from` is escaped (as
  // the block scanner takes it); `end` when the bytes end first, `escaped` then telling whether
  // the byte at `end` is.
  const char* StringEnd(const char* from, const char* end, uint64_t& escaped) const {
    static const internal::StringScanFn scan = internal::BestStringScan();
    if (escaped == 0 && marks_.Covers(from, r_.fills())) {
      // The marks count escapes from the line's first byte, and a backslash run that the
      // opening quote ends counts for nothing after it: the string's escapes are its own.
      if (const char* hit = marks_.FirstEnd(from)) return hit;
      from = marks_.end();
      escaped = marks_.carry();
      if (from == end) return end;
    } else if (escaped == 0) {
      if (const char* hit = ShortStringEnd(from, end)) return hit;
    }
    return scan(from, end, escaped);
  }

  // Takes the head of a line that starts in the buffered bytes `v` in the form the log writes
  // it: "{", then members whose keys hold no backslash or line break, whose string values hold
  // no line break and whose other values are plain scalars without a backslash, each followed
  // at once by ",", up to the key "data" and its ":". The state is left as the byte loop leaves
  // it after the same bytes; a head of any other form is not taken (false, nothing consumed)
  // and goes to the byte loop. The loop spends a handful of branches per byte on such heads,
  // which hold most of a short line's members; here a member costs a few.
  bool TakePlainHead(std::string_view v) {
    const char* const p = v.data();
    const size_t n = v.size();
    if (n == 0 || !marks_.Covers(p, r_.fills())) return false;
    LineMarks::Walk marks = marks_.PlainWalk();
    Kind kind;
    const size_t i = WalkPlainHead(p, n, marks_, marks, kind, head_scalars_);
    if (i == kNoEnd) return false;
    Emit(p, i);
    r_.Consume(i);
    stack_.push_back(Frame{'{', false, KeyClass::kData});
    kind_ = kind;
    head_plain_ = true;
    UpdateTrigger();
    return true;
  }

  // Where a head of the form TakePlainHead takes ends (just past the colon of "data") in the
  // `n` marked bytes at `p` (marked in `line`), `marks` walked past it and `kind` found in
  // it; kNoEnd for a head of any other form. Each key is the next two plain marks, so that no
  // key holds a backslash; a string value is too unless a backslash comes first, when it ends
  // at the next end mark. A newline before "data" stops the walk.
  [[gnu::always_inline]] static size_t WalkPlainHead(const char* p, size_t n, const LineMarks& line,
                                                     LineMarks::Walk& marks, Kind& kind, HeadScalars& scalars) {
    scalars.count = 0;
    scalars.end = 0;
    if (p[0] != '{') return kNoEnd;
    size_t i = 1;
    for (;;) {
      if (marks.Next() != i || p[i] != '"') return kNoEnd;
      const size_t key_end = marks.Next();
      if (key_end == LineMarks::kNone || p[key_end] != '"' || key_end + 1 >= n || p[key_end + 1] != ':') return kNoEnd;
      // Of the line's own keys only "data" and "kind" change anything but the current key,
      // which the next comma clears.
      const bool four = key_end - i - 1 == 4;
      const bool is_kind = four && Spells(p + i + 1, "kind");
      if (four && Spells(p + i + 1, "data")) return scalars.end = key_end + 2;
      i = key_end + 2;
      if (is_kind) kind = Kind{};
      if (i < n && p[i] == '"') {
        marks.Next();  // the opening quote at i
        size_t end = marks.Next();
        if (end == LineMarks::kNone) return kNoEnd;
        const bool escaped = p[end] == '\\';
        if (escaped) {
          // Text with escapes: the quote at i is unescaped, so the end marks hold its end.
          const char* hit = line.FirstEnd(p + i + 1);
          if (hit == nullptr || *hit != '"') return kNoEnd;
          end = static_cast<size_t>(hit - p);
          marks.SkipTo(end + 1);
        } else if (p[end] != '"') {
          return kNoEnd;
        }
        if (is_kind) kind = Kind{Kind::kAt, i + 1, end - i - 1, escaped};
        i = end + 1;
      } else {
        // A scalar: bytes that change nothing in the byte loop's state.
        const size_t from = i;
        i = ScalarEnd(p, n, i);
        if (scalars.count < HeadScalars::kKept) scalars.spans[scalars.count] = {from, i};
        ++scalars.count;
      }
      if (i >= n || p[i] != ',') return kNoEnd;
      ++i;
    }
  }

  // The first byte at or after `i` in the `n` bytes at `p` that ends a plain scalar (one of
  // , " { [ } ] and the newline); `n` when there is none.
  [[gnu::always_inline]] static size_t ScalarEnd(const char* p, size_t n, size_t i) {
#if defined(__SSE2__)
    if (n - i >= 16) {
      // Scalars are short: a time stamp or a count ends within 16 bytes.
      __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
      __m128i hit = _mm_or_si128(
          _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(b, _mm_set1_epi8(',')), _mm_cmpeq_epi8(b, _mm_set1_epi8('"'))),
                       _mm_cmpeq_epi8(b, _mm_set1_epi8('\n'))),
          // [ ] { } are 0x5b 0x5d 0x7b 0x7d: with 0x20 set, { or }.
          _mm_or_si128(_mm_cmpeq_epi8(_mm_or_si128(b, _mm_set1_epi8(0x20)), _mm_set1_epi8('{')),
                       _mm_cmpeq_epi8(_mm_or_si128(b, _mm_set1_epi8(0x20)), _mm_set1_epi8('}'))));
      unsigned m = static_cast<unsigned>(_mm_movemask_epi8(hit));
      if (m != 0) return i + static_cast<size_t>(__builtin_ctz(m));
      i += 16;
    }
#endif
    while (i < n && p[i] != ',' && p[i] != '"' && p[i] != '{' && p[i] != '[' && p[i] != '}' && p[i] != ']' &&
           p[i] != '\n') {
      ++i;
    }
    return i;
  }

  // Reads a whole line that lies in the buffered bytes `v` and in the marks, in the form the
  // log writes: a head that TakePlainHead takes, a "data" object of members that
  // TakePlainMembers takes or whose values are objects or arrays, the line's "}" and its end.
  // It comes back exactly as the byte loop would make it, built straight into a string of its
  // own size; any other line is left (nothing consumed) to the byte loop.
  std::optional<std::string> TakeWholeLine(std::string_view v) {
    const size_t nl = marks_.newline();
    if (nl == LineMarks::kNone) return std::nullopt;
    const char* const p = v.data();
    LineMarks::Walk marks = marks_.PlainWalk();
    Kind kind;
    const size_t at = WalkPlainHead(p, nl, marks_, marks, kind, head_scalars_);
    if (at == kNoEnd || p[at] != '{') return std::nullopt;
    kind_ = kind;
    if (CheckKindAndFilter(std::string_view(p, at), true)) {
      r_.ConsumeLineEnd(nl);
      return std::string();
    }
    // The diagnostic strings that compact reading replaces, in order, and what with.
    static constexpr std::string_view kWith[] = {"null", "\"tool failed\""};
    struct Cut {
      size_t from, to;
      size_t with;  // into kWith
    };
    static constexpr size_t kMaxCuts = 8;
    Cut cuts[kMaxCuts];  // left unset: only the first ncuts are read
    size_t ncuts = 0;
    size_t size = nl;
    size_t j = at + 1;
    size_t close = 0;  // the "}" of "data"
    if (p[j] == '}') {
      close = j;
    } else {
      for (;;) {
        if (marks.Next() != j || p[j] != '"') return std::nullopt;
        const size_t key_end = marks.Next();
        if (key_end == LineMarks::kNone || p[key_end] != '"' || p[key_end + 1] != ':') return std::nullopt;
        const KeyClass key = ClassifyKey(std::string_view(p + j + 1, key_end - j - 1));
        const bool diagnostic = IsDiagnostic(key);
        size_t e = key_end + 2;
        if (p[e] == '"') {
          const char* hit = marks_.FirstEnd(p + e + 1);
          if (hit == nullptr || *hit != '"') return std::nullopt;
          const size_t start = e;
          e = static_cast<size_t>(hit - p) + 1;
          // Full reading keeps a diagnostic string this short as it stands.
          if (diagnostic && compact_) {
            if (ncuts == kMaxCuts) return std::nullopt;
            const size_t with = key == KeyClass::kError && kind_error_ && e - start != 2 ? 1 : 0;
            cuts[ncuts++] = Cut{start, e, with};
            size = size - (e - start) + kWith[with].size();
          }
          marks.SkipTo(e);
        } else if (p[e] == '{' || p[e] == '[') {
          const size_t start = e;
          e = ContainerEnd(p, nl, e);
          if (e == kNoEnd) return std::nullopt;
          // As the value reader takes a diagnostic container: full reading keeps one this
          // short as it stands; compact reading puts null in its place, or the failed tool's
          // word for its error.
          if (diagnostic && compact_) {
            if (ncuts == kMaxCuts) return std::nullopt;
            const size_t with = key == KeyClass::kError && kind_error_ ? 1 : 0;
            cuts[ncuts++] = Cut{start, e, with};
            size = size - (e - start) + kWith[with].size();
          }
          marks.SkipTo(e);
        } else if (diagnostic) {
          return std::nullopt;
        } else {
          e = ScalarEnd(p, nl + 1, e);  // the newline stops it at the latest
        }
        if (p[e] == '}') {
          close = e;
          break;
        }
        if (p[e] != ',') return std::nullopt;
        j = e + 1;
      }
    }
    // The line's own "}" and its end (a "\r" before the newline is kept, as the loop keeps it).
    const size_t rest = close + 1;
    if (p[rest] != '}' || !(rest + 1 == nl || (rest + 2 == nl && p[rest + 1] == '\r'))) return std::nullopt;
    r_.ConsumeLineEnd(nl);
    if (ncuts == 0) return std::string(p, nl);
    std::string line;
    line.reserve(size);
    size_t from = 0;
    for (size_t c = 0; c < ncuts; ++c) {
      line.append(p + from, cuts[c].from - from);
      line.append(kWith[cuts[c].with]);
      from = cuts[c].to;
    }
    line.append(p + from, nl - from);
    return line;
  }

  static constexpr size_t kNoEnd = static_cast<size_t>(-1);

  // Just past the object or array whose opening bracket is at `at`, in a line whose newline is
  // at `nl` and lies in the marks; kNoEnd when the line ends first. Brackets of either kind
  // count alike and strings are skipped through the end marks, as the value reader and the
  // byte loop take such a value.
  size_t ContainerEnd(const char* p, size_t nl, size_t at) const {
    size_t depth = 0;
    for (size_t i = at; i < nl; ++i) {
      switch (p[i]) {
        case '"': {
          const char* hit = marks_.FirstEnd(p + i + 1);
          if (hit == nullptr || *hit != '"') return kNoEnd;
          i = static_cast<size_t>(hit - p);
          break;
        }
        case '{':
        case '[':
          ++depth;
          break;
        case '}':
        case ']':
          if (--depth == 0) return i + 1;
          break;
        default:
          break;
      }
    }
    return kNoEnd;
  }

  // Takes the "{" of the top-level "data" object at `at` in the `n` bytes at `p`, then its
  // members while they have the usual form: a key without backslash or line break directly
  // followed by ":", and a string or plain scalar value (a string only, for a diagnostic key
  // of this line) directly followed by "," or by the object's "}". Stops before the first
  // member of any other form (or after the "}"), the state left and the bytes copied (from
  // `run` on, which moves past a replaced value) as the byte loop leaves them after the same
  // bytes; returns where it stopped.
  size_t TakePlainMembers(const char* p, size_t n, size_t at, size_t& run) {
    stack_.push_back(Frame{'{', true, KeyClass::kNone});
    UpdateTrigger();
    size_t j = at + 1;
    for (;;) {
      if (j >= n || p[j] != '"') return j;
      size_t key_end = PlainStringEnd(p, n, j + 1);
      if (key_end == kNoEnd || key_end + 1 >= n || p[key_end + 1] != ':') return j;
      KeyClass key = ClassifyKey(std::string_view(p + j + 1, key_end - j - 1));
      const bool diagnostic = IsDiagnostic(key);
      size_t v = key_end + 2;
      if (v >= n) return j;
      if (p[v] == '"') {
        uint64_t escaped = 0;
        const char* hit = StringEnd(p + v + 1, p + n, escaped);
        if (hit == p + n || *hit != '"') return j;
        const size_t start = v;
        v = static_cast<size_t>(hit - p) + 1;
        if (diagnostic) {
          // A diagnostic string as the value reader takes it: full reading keeps one within
          // its limit as it stands, compact reading puts null (or the failed tool's word) in
          // its place.
          if (!compact_) {
            if (v - start > kKeptDiagnosticLimit) return j;
          } else {
            if (v >= n || (p[v] != ',' && p[v] != '}')) return j;
            std::string_view with = "null";
            if (key == KeyClass::kError && kind_error_ && v - start != 2) with = "\"tool failed\"";
            Emit(p + run, start - run);
            Emit(with);
            run = v;
          }
        }
      } else if (diagnostic) {
        return j;
      } else {
        while (v < n && p[v] != ',' && p[v] != '}' && p[v] != '"' && p[v] != '{' && p[v] != '[' && p[v] != ']' &&
               p[v] != '\n') {
          ++v;
        }
      }
      if (v >= n || (p[v] != ',' && p[v] != '}')) return j;
      Frame& data = stack_.back();
      if (p[v] == '}') {
        stack_.pop_back();
        UpdateTrigger();
        return v + 1;
      }
      // The key, its value and the comma: the key is current until the comma clears it again.
      data.expect_key = true;
      data.key = KeyClass::kNone;
      j = v + 1;
    }
  }

  // Copies the rest of a string whose opening quote and first bytes `head` (scanned, leaving
  // `escaped`) are already copied; an object waiting for a key takes it as its current key.
  base::Error ReadString(std::string_view head, uint64_t escaped) {
    Frame* owner = !stack_.empty() && stack_.back().kind == '{' && stack_.back().expect_key ? &stack_.back() : nullptr;
    std::string key;  // the first kKeyPrefix + 1 bytes of the string's content
    if (owner != nullptr) key.assign(head.substr(0, kKeyPrefix + 1));
    size_t total = head.size();
    base::Error err = ScanString(
        r_,
        [&](std::string_view s) {
          Emit(s);
          total += s.size();
          if (owner != nullptr && key.size() <= kKeyPrefix) key.append(s.substr(0, kKeyPrefix + 1 - key.size()));
        },
        escaped);
    if (err) return err;
    if (owner != nullptr) {
      // The scan's bytes end with the closing quote, which is no part of the key.
      owner->key = ClassifyKey(std::string_view(key).substr(0, std::min(total - 1, kKeyPrefix)));
      owner->expect_key = false;
      if (owner == &stack_[0]) {
        data_started_ = false;
        if (owner->key == KeyClass::kKind) kind_ = Kind{};
      }
      UpdateTrigger();
    }
    return {};
  }

  // Whether a head taken whole (`head_scalars_` found in it) is one the JSON parser accepts:
  // each scalar a whole JSON number or literal, no control byte, and each backslash the start
  // of an escape the parser takes. Its walk already holds its keys, strings and punctuation to
  // the form; bytes that are no UTF-8 the parser takes as U+FFFD.
  bool WalkedHeadParses(std::string_view head) const {
    // Bytes read past the head by the byte loop (spacing before the value) are not vouched for.
    if (head.size() != head_scalars_.end || head_scalars_.count > HeadScalars::kKept) return false;
    for (size_t k = 0; k < head_scalars_.count; ++k) {
      const auto [from, to] = head_scalars_.spans[k];
      if (!HeadFields::IsPlainScalar(head.substr(from, to - from))) return false;
    }
    const char* const p = head.data();
    const size_t n = head.size();
    bool backslash = false;
    size_t i = 0;
#if defined(__SSE2__)
    for (; n - i >= 16; i += 16) {
      // A byte is below 0x20 when its unsigned minimum with 0x1f is itself.
      __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
      if (_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_min_epu8(b, _mm_set1_epi8(0x1f)), b)) != 0) return false;
      backslash = backslash || _mm_movemask_epi8(_mm_cmpeq_epi8(b, _mm_set1_epi8('\\'))) != 0;
    }
#endif
    for (; i < n; ++i) {
      const unsigned char c = static_cast<unsigned char>(p[i]);
      if (c < 0x20) return false;
      backslash = backslash || c == '\\';
    }
    if (!backslash) return true;
    // The value of the four hex digits at `at`; -1 when there are no such digits.
    auto hex4 = [&](size_t at) {
      if (n - at < 4) return -1;
      int r = 0;
      for (size_t k = at; k < at + 4; ++k) {
        const char c = p[k];
        const int h = c >= '0' && c <= '9'   ? c - '0'
                      : c >= 'a' && c <= 'f' ? c - 'a' + 10
                      : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                             : -1;
        if (h < 0) return -1;
        r = r * 16 + h;
      }
      return r;
    };
    // Backslashes stand inside strings only, where each one not escaped starts an escape.
    for (const char* b = static_cast<const char*>(std::memchr(p, '\\', n)); b != nullptr;) {
      size_t at = static_cast<size_t>(b - p) + 1;
      if (at == n) return false;
      switch (p[at]) {
        case '"':
        case '\\':
        case '/':
        case 'b':
        case 'f':
        case 'n':
        case 'r':
        case 't':
          ++at;
          break;
        case 'u': {
          const int r = hex4(at + 1);
          if (r < 0) return false;
          at += 5;
          // A high surrogate before another "\\u" takes it as its pair, and needs its digits.
          if (r >= 0xd800 && r < 0xdc00 && n - at >= 2 && p[at] == '\\' && p[at + 1] == 'u' && hex4(at + 2) < 0) {
            return false;
          }
          break;
        }
        default:
          return false;
      }
      b = at < n ? static_cast<const char*>(std::memchr(p + at, '\\', n - at)) : nullptr;
    }
    return true;
  }

  // Decodes the line up to the value of "data" to learn its kind and apply the filter.
  // True when the filter rejects the line. `head` is the line up to the value of "data",
  // `walked` that it was taken whole (so that its keys hold no backslash).
  bool CheckKindAndFilter(std::string_view head, bool walked) {
    kind_text_ = kind_error_ = false;
    if (!filtered_) {
      // Without a filter only a kind whose "text" or "error" is diagnostic matters, and only
      // in compact reading. Where no key holds an escape, the names decode as written, and so
      // does a "kind" value without one (bytes that are no UTF-8 decode to no ASCII): the kind
      // the scan saw is the one the parser would take, and only one of those two kinds needs
      // the parser's word that the head is JSON at all.
      if (!compact_) return false;
      if (walked || std::memchr(head.data(), '\\', head.size()) == nullptr) {
        if (kind_.state == Kind::kNone) return false;
        if (kind_.state == Kind::kAt && kind_.at + kind_.size <= head.size()) {
          // A head read by the loop holds no backslash here; a head taken whole knows.
          if (!kind_.escaped) {
            const char* kind = head.data() + kind_.at;
            const bool tool = kind_.size == 17 && Spells(kind, "mcp.tool_response");
            if (!tool && !(kind_.size == 16 && Spells(kind, "invoker.response"))) return false;
            if (walked && WalkedHeadParses(head)) {
              kind_text_ = true;
              kind_error_ = tool;
              return false;
            }
          }
        }
      }
    }
    // A head past the output cap is incomplete; the line fails as too large.
    if (capped_ || !head_.Decode(head)) return false;
    if (std::optional<std::string_view> kind = head_.String("kind")) {
      kind_text_ = *kind == "invoker.response" || *kind == "mcp.tool_response";
      kind_error_ = *kind == "mcp.tool_response";
    }
    for (const auto& [key, want] : filter_) {
      if (want.empty()) continue;
      std::optional<std::string_view> got = head_.String(key);
      if (got && *got != want) return true;
    }
    return false;
  }

  base::Error ReadDiagnostic(KeyClass key) {
    ValueBytes value;
    if (compact_) {
      if (key == KeyClass::kError && kind_error_) {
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
    bool want_path = key == KeyClass::kRawStdout;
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
  LineMarks marks_;
  bool bytewise_;  // never take a head whole (tests hold that path to the byte loop)
  bool compact_;
  const EventFilter& filter_;
  std::string out_;
  bool capped_ = false;
  FrameStack stack_;
  bool filtered_;            // some filter entry wants a value
  bool kind_text_ = false;   // "text" of this kind is diagnostic in compact reading
  bool kind_error_ = false;  // "error" of this kind likewise
  HeadFields head_;
  bool data_started_ = false;  // the first byte of the top-level "data" value has been seen
  bool head_plain_ = false;    // the head was taken whole (so its keys hold no backslash)
  HeadScalars head_scalars_;   // the scalars of the head taken whole
  bool trigger_ = false;       // see UpdateTrigger
  Kind kind_;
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

EventLineReader::EventLineReader(bufio::Reader& reader, EventReadMode mode, const EventFilter& filter,
                                 internal::ByteWise)
    : impl_(std::make_unique<Impl>(reader, mode, filter, true)) {}

EventLineReader::EventLineReader(bufio::Reader& reader, EventReadMode mode)
    : EventLineReader(reader, mode, NoFilter()) {}

EventLineReader::~EventLineReader() = default;

base::Result<std::string> EventLineReader::Next() { return impl_->Read(); }

size_t EventLineReader::raw_size() const { return impl_->RawSize(); }

base::Result<std::string> ReadEventLineFiltered(bufio::Reader& reader, EventReadMode mode, const EventFilter& filter) {
  return EventLineReader(reader, mode, filter).Next();
}

}  // namespace platform::eventfiles
