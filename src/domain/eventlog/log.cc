#include "domain/eventlog/public/log.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <ctime>
#include <exception>

#include "base/format.h"
#include "base/log.h"
#include "domain/eventlog/day_files.h"
#include "domain/eventlog/sanitize.h"
#include "platform/filestore/filestore.h"

namespace domain::eventlog {
namespace {

constexpr size_t kLiveBufferLimit = 32u << 20;  // bytes of compact lines per live buffer

base::Error WithText(std::string_view prefix, const base::Error& cause) {
  return base::Error::WithCause(std::string(prefix) + cause.Message(), cause);
}

// Keeps the bytes before `p`, moving `p` back so that no UTF-8 character is split.
std::string LimitText(const std::string& s, size_t p) {
  if (p >= s.size()) return s;
  while (p > 0 && (static_cast<unsigned char>(s[p]) & 0xC0) == 0x80) --p;
  return s.substr(0, p);
}

// Appends `n` bytes at the end of the file of `fd` (opened with O_APPEND). A write(2) on a
// descriptor its threads share first takes the file position's lock, which an append never
// needs: a per-write append skips it. Kernels or file systems without it get write(2).
ssize_t WriteAppending(int fd, const char* p, size_t n) {
#if defined(RWF_APPEND)
  static std::atomic<bool> per_write{true};
  if (per_write.load(std::memory_order_relaxed)) {
    iovec iov{const_cast<char*>(p), n};
    ssize_t w = ::pwritev2(fd, &iov, 1, 0, RWF_APPEND);
    if (w >= 0 || (errno != EOPNOTSUPP && errno != ENOSYS && errno != EINVAL)) return w;
    per_write.store(false, std::memory_order_relaxed);
  }
#endif
  return ::write(fd, p, n);
}

constexpr int64_t kMsPerDay = 86400000;

// Days since 1970-01-01 of a Unix millisecond time (UTC days have no leap seconds here).
int64_t UTCDay(int64_t ms) { return ms / kMsPerDay - (ms % kMsPerDay < 0 ? 1 : 0); }

// What the checks below look for in encoded data, found in one pass: a \u escape, one that
// could stand for a letter, and the words "type" and "image".
struct DataMarks {
  bool escape = false;
  bool letter_escape = false;
  bool type = false;
  bool image = false;
};

// Whether the \u escape whose four hex digits start `hex` could stand for a letter, a digit
// or "_" (of a word the image rules compare), or is no escape our reading can tell apart.
// The encoder's own escapes of text ("<", ">", "&", controls, the line separators, U+FFFD)
// and escapes of other characters cannot spell "type" or "image".
bool MayBeLetterEscape(std::string_view hex) {
  if (hex.size() < 4) return true;
  unsigned code = 0;
  for (char c : hex.substr(0, 4)) {
    unsigned d;
    if (c >= '0' && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      d = static_cast<unsigned>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      d = static_cast<unsigned>(c - 'A' + 10);
    } else {
      return true;
    }
    code = code * 16 + d;
  }
  return (code >= '0' && code <= '9') || (code >= 'A' && code <= 'Z') || (code >= 'a' && code <= 'z') ||
         code == '_';
}

DataMarks MarkData(std::string_view data) {
  DataMarks m;
  auto look = [&](size_t at) {
    std::string_view rest = data.substr(at);
    if (rest.starts_with("\\u")) {
      m.escape = true;
      if (!m.letter_escape && MayBeLetterEscape(rest.substr(2))) m.letter_escape = true;
    } else if (rest.starts_with("type")) {
      m.type = true;
    } else if (rest.starts_with("image")) {
      m.image = true;
    }
  };
  size_t i = 0;
#if defined(__SSE2__)
  // Each byte beside the one after it, 16 at a time: only where a pair reads "\u", "ty" or
  // "im" is there anything to look at. Searching for each word apart stops at every "t" and
  // "i" of a text, which in prose is every few bytes.
  for (; i + 17 <= data.size(); i += 16) {
    __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data.data() + i));
    __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data.data() + i + 1));
    __m128i escape = _mm_and_si128(_mm_cmpeq_epi8(a, _mm_set1_epi8('\\')), _mm_cmpeq_epi8(b, _mm_set1_epi8('u')));
    __m128i type = _mm_and_si128(_mm_cmpeq_epi8(a, _mm_set1_epi8('t')), _mm_cmpeq_epi8(b, _mm_set1_epi8('y')));
    __m128i image = _mm_and_si128(_mm_cmpeq_epi8(a, _mm_set1_epi8('i')), _mm_cmpeq_epi8(b, _mm_set1_epi8('m')));
    auto mask = static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(escape, _mm_or_si128(type, image))));
    for (; mask != 0; mask &= mask - 1) look(i + static_cast<unsigned>(__builtin_ctz(mask)));
  }
#endif
  for (; i < data.size(); ++i) {
    if (data[i] == '\\' || data[i] == 't' || data[i] == 'i') look(i);
  }
  return m;
}

// Whether Marshal would write `data` (compact JSON as Marshal wrote it) back byte for byte
// when it stands as a raw member: a raw member is parsed and written again, which keeps every
// string, number and member as it stands but for two cases. "\ufffd" (what Marshal writes
// for a byte that is no UTF-8) comes back as the character itself; and nesting past the
// parser's depth limit fails. Text without that escape and with fewer brackets than the limit
// (which bounds the nesting) needs no second pass. `escapes`: whether `data` may hold a \u
// escape at all.
bool RawStaysAsWritten(std::string_view data, bool escapes) {
  static constexpr std::string_view kReplacement = "\\ufffd";
  static constexpr size_t kBracketBound = 1900;  // well below the parser's depth limit
  if (escapes && data.find(kReplacement) != std::string_view::npos) return false;
  if (data.size() < 2 * kBracketBound) return true;
  size_t brackets = static_cast<size_t>(std::count(data.begin(), data.end(), '{')) +
                    static_cast<size_t>(std::count(data.begin(), data.end(), '['));
  return brackets < kBracketBound;
}

// Whether the image cleaning could change `data` (valid JSON): every rule it applies starts at
// a "type" member whose value names an image kind, so text that spells neither word, and has
// no \u escape that could hide a letter, comes back unchanged. Text with "<", "&" or control
// characters in it, which the encoder writes as escapes, is not parsed again for that.
bool MayHoldImages(const DataMarks& m) { return m.letter_escape || (m.type && m.image); }

void CallSubscriber(const Subscriber& fn, const Event& ev) {
  // A failing subscriber must not take the appending caller down with it.
  try {
    fn(ev);
  } catch (const std::exception& e) {
    base::log::Printf("eventlog: subscriber failed on {} {}: {}", ev.kind, ev.id, e.what());
  } catch (...) {
    base::log::Printf("eventlog: subscriber failed on {} {}", ev.kind, ev.id);
  }
}

}  // namespace

Option WithReadSubdirs(std::vector<std::string> names) {
  return [names = std::move(names)](Log& log) {
    for (const std::string& n : names) {
      if (!n.empty()) log.read_subdirs_.push_back(n);
    }
  };
}

Option WithDebugMode(std::function<bool()> probe) {
  return [probe = std::move(probe)](Log& log) { log.debug_probe_ = probe; };
}

Option WithClock(std::function<int64_t()> now_ms) {
  return [now_ms = std::move(now_ms)](Log& log) {
    if (now_ms) log.now_ms_ = now_ms;
  };
}

Log::Log(std::string dir) : dir_(std::move(dir)), now_ms_([] { return base::RealClock().NowUnixMilli(); }) {}

Log::~Log() {
  base::MutexLock lock(mu_);
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

base::Result<std::unique_ptr<Log>> Log::Open(std::string dir, std::vector<Option> options) {
  if (dir.empty()) return base::Error::New("eventlog: empty dir");
  if (base::Error err = platform::filestore::MkdirAll(dir, 0755))
    return WithText(fmt::format("eventlog: mkdir {}: ", dir), err);
  std::unique_ptr<Log> log(new Log(std::move(dir)));
  for (Option& opt : options) {
    if (opt) opt(*log);
  }
  return log;
}

base::Error Log::Close() {
  int fd;
  {
    base::MutexLock lock(mu_);
    fd = fd_;
    fd_ = -1;
    fd_date_.clear();
  }
  {
    base::MutexLock lock(live_mu_);
    live_.clear();
    any_live_.store(false, std::memory_order_release);
  }
  if (fd >= 0 && ::close(fd) != 0) return base::Errno("close", errno);
  return {};
}

bool Log::DebugEnabled() const { return debug_probe_ && debug_probe_(); }

std::function<void()> Log::Subscribe(Subscriber fn) {
  if (!fn) return [] {};
  auto sub = std::make_shared<Subscription>(Subscription{std::move(fn)});
  {
    base::MutexLock lock(mu_);
    subs_.push_back(sub);
    RefreshLiveSubscribers();
  }
  std::weak_ptr<Subscription> weak = sub;
  return [this, weak] {
    std::shared_ptr<Subscription> s = weak.lock();
    if (!s) return;
    base::MutexLock lock(mu_);
    for (auto& slot : subs_) {
      if (slot == s) {
        slot.reset();  // slots are never reused, so the list keeps registration order
        RefreshLiveSubscribers();
        return;
      }
    }
  };
}

void Log::RefreshLiveSubscribers() {
  auto live = std::make_shared<std::vector<std::shared_ptr<Subscription>>>();
  for (const auto& s : subs_) {
    if (s) live->push_back(s);
  }
  live_subs_ = std::move(live);
}

void LimitConversationText(std::string& text) {
  if (text.size() <= kConversationTextLimit) return;
  text = LimitText(text, kConversationTextLimit - kTruncationMarker.size()) + std::string(kTruncationMarker);
}

void Log::LimitToolOutput(AgentToolResultData& d) const {
  if (d.output.size() > kToolOutputLimit) {
    d.output = LimitText(d.output, kToolOutputLimit - kTruncationMarker.size()) + std::string(kTruncationMarker);
  }
}

void Log::LimitToolOutput(MCPToolResponseData& d) const {
  const int64_t marker = static_cast<int64_t>(kTruncationMarker.size());
  // 16 bytes stay in reserve for the replacement of a result that does not fit.
  int64_t budget = d.result.text.empty() ? 65536 : 65536 - static_cast<int64_t>(kOmittedResult.size());
  if (static_cast<int64_t>(d.error.size()) > budget) {
    d.error = LimitText(d.error, static_cast<size_t>(budget - marker)) + std::string(kTruncationMarker);
  }
  budget -= static_cast<int64_t>(d.error.size());
  if (static_cast<int64_t>(d.result.text.size()) > budget) {
    d.result.text = std::string(kOmittedResult);
  } else {
    budget -= static_cast<int64_t>(d.result.text.size());
  }
  if (static_cast<int64_t>(d.text.size()) > budget) {
    if (budget < marker) {
      d.text = LimitText(d.text, static_cast<size_t>(budget));
    } else {
      d.text = LimitText(d.text, static_cast<size_t>(budget - marker)) + std::string(kTruncationMarker);
    }
  }
}

namespace {
thread_local std::string thread_data_buffer;
// A buffer grown past this by one large event is let go rather than kept by its thread.
constexpr size_t kKeptDataBuffer = 64u << 10;
}  // namespace

Log::DataBuffer::DataBuffer() : text_(std::move(thread_data_buffer)) { text_.clear(); }

Log::DataBuffer::~DataBuffer() {
  if (text_.capacity() <= kKeptDataBuffer) thread_data_buffer = std::move(text_);
}

Appended Log::AppendEncoded(int64_t ts, std::string_view kind, std::string_view data, const Context& ctx) {
  // Every return gives this one object, which the caller receives as it is, without a move.
  Appended out;
  // `data` is what the JSON encoder wrote, so valid JSON.
  std::string cleaned;
  bool was_cleaned = false;
  DataMarks marks = MarkData(data);
  if (MayHoldImages(marks)) {
    base::Result<std::string> clean = SanitizeEventData(std::string(data));
    if (!clean.ok()) {
      out.err = WithText("eventlog: sanitize diagnostic images: ", clean.error());
      return out;
    }
    cleaned = std::move(clean).release_value();
    was_cleaned = true;
    marks.escape = true;  // not looked at again: the line's check searches the cleaned text
  }
  base::Result<std::string> id = NewEventID();
  if (!id.ok()) {
    out.err = WithText("eventlog: rand: ", id.error());
    return out;
  }
  if (ts == 0) ts = now_ms_();

  Event& ev = out.event;
  ev.ts = ts;
  ev.id = std::move(id).release_value();
  ev.kind = kind;
  ev.profile_id = ctx.profile_id;
  ev.agent_id = ctx.agent_id;
  ev.stream = ctx.stream;
  ev.turn_id = ctx.turn_id;
  ev.task_id = ctx.task_id;
  ev.task_run_id = ctx.task_run_id;
  ev.task_run_origin = ctx.task_run_origin;
  ev.chat_notification_kind = ctx.chat_notification_kind;
  ev.chat_notification_id = ctx.chat_notification_id;
  ev.chat_notification_target = ctx.chat_notification_target;
  ev.trace_id = ctx.trace_id;
  ev.parent_id = ctx.parent_id;
  ev.data.text = was_cleaned ? std::move(cleaned) : std::string(data);
  base::Result<std::string> line = EncodeLine(ev, marks.escape);
  if (!line.ok()) {
    out = Appended{{}, WithText("eventlog: marshal event: ", line.error())};
    return out;
  }

  Collectable collectable = PrepareActivity(*line, ev);
  std::shared_ptr<const std::vector<std::shared_ptr<Subscription>>> subs;
  {
    // Appends from several threads meet here for the length of one write.
    base::MutexLock lock(mu_, base::kSpinFirst);
    CollectActivity(std::move(collectable), *line, ev);
    base::Error err = MakeDayFileCurrent(ts);
    if (!err) {
      // The whole line and its line feed go out in one write on an O_APPEND descriptor, so
      // concurrent appends never interleave and a crash leaves at most one cut last line.
      std::string& buf = *line;
      if (needs_newline_) buf.insert(buf.begin(), '\n');
      buf += '\n';
      size_t done = 0;
      while (done < buf.size()) {
        ssize_t n = WriteAppending(fd_, buf.data() + done, buf.size() - done);
        if (n < 0) {
          if (errno == EINTR) continue;
          err = WithText("eventlog: write: ", base::Errno("write", DayFilePath(dir_, fd_date_), errno));
          break;
        }
        if (n == 0) {
          err = WithText("eventlog: write: ", base::kErrShortWrite);
          break;
        }
        done += static_cast<size_t>(n);
      }
      // The line feed that ended an earlier process's cut line is out: the next line follows
      // this one's own. (Kept, every later line of this Log stood after an empty one.)
      if (!err) needs_newline_ = false;
      if (err && done > 0) {
        // A line cut short (a full disk) is cut off again, so that the next append starts where
        // it started and no torn line stays between whole ones. Only this Log writes the file,
        // under this lock, so the line began `done` bytes before its end. When the cut fails,
        // the next append ends the torn line first and readers skip it as a damaged line.
        struct stat st {};
        if (::fstat(fd_, &st) != 0 || st.st_size < static_cast<off_t>(done) ||
            ::ftruncate(fd_, st.st_size - static_cast<off_t>(done)) != 0) {
          needs_newline_ = buf[done - 1] != '\n';
        }
      }
    }
    out.err = std::move(err);
    subs = live_subs_;
  }
  if (subs) {
    for (const auto& s : *subs) CallSubscriber(s->fn, ev);
  }
  return out;
}

base::Error Log::MakeDayFileCurrent(int64_t ts) {
  int64_t day = UTCDay(ts);
  if (fd_ >= 0 && fd_day_ == day) return {};
  std::string date = UTCDateText(ts);
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  fd_date_.clear();
  std::string path = DayFilePath(dir_, date);
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return WithText(fmt::format("eventlog: open {}: ", path), base::Errno("open", path, errno));
  // An earlier process may have died in the middle of a line.
  // The day file itself is open for writing only, so look at its last byte through a
  // descriptor of its own.
  needs_newline_ = false;
  if (int rd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC); rd >= 0) {
    struct stat st {};
    char last = '\n';
    if (::fstat(rd, &st) == 0 && st.st_size > 0 && ::pread(rd, &last, 1, st.st_size - 1) == 1) {
      needs_newline_ = last != '\n';
    }
    ::close(rd);
  }
  fd_ = fd;
  fd_date_ = std::move(date);
  fd_day_ = day;
  return {};
}

Log::ActivityKey Log::KeyForActivity(const Context& ctx) {
  return ActivityKey{ctx.profile_id, ctx.turn_id, ctx.task_id, ctx.task_run_id};
}

Log::ActivityKey Log::KeyForActivity(const Event& ev) {
  return ActivityKey{ev.profile_id, ev.turn_id, ev.task_id, ev.task_run_id};
}

// The event's line. Its data is what the encoder wrote (cleaned of images), which a raw member
// writes back as it stands in nearly every case (RawStaysAsWritten): then the line is written
// straight into one buffer of its size, the envelope member by member as the encoder writes an
// Event (the same members, order and omissions) and the data as it stands, saving a parse and
// a second encoding of the data. Member names are plain identifiers, which quoting leaves as
// they are.
base::Result<std::string> Log::EncodeLine(const Event& ev, bool escapes) {
  if (!RawStaysAsWritten(ev.data.text, escapes)) return EncodeEventLine(ev);
  const auto fields = JsonFields(static_cast<const Event*>(nullptr));
  size_t size = 2;  // the closing brace and the line feed
  fields.ForEach([&](const auto& f) {
    using M = std::remove_cvref_t<decltype(ev.*(f.member))>;
    size += f.name.size() + 4;  // separator, quotes, colon
    if constexpr (std::is_same_v<M, std::string>) {
      size += (ev.*(f.member)).size() + 2;
    } else if constexpr (std::is_same_v<M, base::json::RawMessage>) {
      size += std::max<size_t>((ev.*(f.member)).text.size(), 4);
    } else {
      size += 20;
    }
  });
  std::string line;
  line.reserve(size + 1);  // and a line feed in front, after a damaged last line
  base::json::Writer w(line);
  char separator = '{';
  fields.ForEach([&](const auto& f) {
    using M = std::remove_cvref_t<decltype(ev.*(f.member))>;
    static_assert(
        std::is_same_v<M, std::string> || std::is_same_v<M, int64_t> || std::is_same_v<M, base::json::RawMessage>,
        "an Event member of a new type needs its form here");
    const M& m = ev.*(f.member);
    if (f.omit_empty && base::json::IsEmpty(m)) return;
    line += separator;
    separator = ',';
    line += '"';
    line += f.name;
    line += "\":";
    if constexpr (std::is_same_v<M, std::string>) {
      w.String(m);
    } else if constexpr (std::is_same_v<M, int64_t>) {
      w.Int(m);
    } else {
      line += m.text.empty() ? std::string_view("null") : std::string_view(m.text);
    }
  });
  line += '}';
  return line;
}

void Log::Compact(std::string_view line, Collectable& c) {
  base::Result<std::string> compact = CompactEventLine(line);
  if (!compact.ok()) {
    c.compact.emplace(compact.error());
    return;
  }
  c.bytes = compact->size();
  c.compact.emplace(ParseEventLine(*compact));
}

// The compact form is made outside the log lock, and only for events that will likely be
// collected: most events of a Turn arrive while nobody holds its buffer open.
Log::Collectable Log::PrepareActivity(std::string_view line, const Event& ev) const {
  Collectable c;
  if (ev.turn_id.empty() && ev.task_run_id.empty()) return c;
  c.candidate = true;
  bool wanted = ev.kind == kKindTurnStarted || ev.kind == kKindTaskRunStarted;
  if (!wanted && any_live_.load(std::memory_order_acquire)) {
    base::MutexLock lock(live_mu_);
    wanted = live_.count(KeyForActivity(ev)) > 0;
  }
  if (wanted) Compact(line, c);
  return c;
}

void Log::CollectActivity(Collectable c, std::string_view line, const Event& ev) {
  if (!c.candidate) return;
  bool starts = ev.kind == kKindTurnStarted || ev.kind == kKindTaskRunStarted;
  // Buffers are opened only here, under the log lock, which this thread holds: none open now
  // means none can open before this event is past.
  if (!starts && !any_live_.load(std::memory_order_acquire)) return;
  base::MutexLock lock(live_mu_);
  if (live_.empty() && !starts) return;
  ActivityKey key = KeyForActivity(ev);
  auto it = live_.find(key);
  if (it == live_.end()) {
    // Only a starting event opens a buffer; a repeated one adds to the open buffer.
    if (ev.kind != kKindTurnStarted && ev.kind != kKindTaskRunStarted) return;
    it = live_.emplace(key, LiveBuffer{}).first;
    any_live_.store(true, std::memory_order_release);
  }
  LiveBuffer& buf = it->second;
  if (buf.err) return;
  // A buffer opened by another thread since the check above.
  if (!c.compact) Compact(line, c);
  base::Error err;
  if (!c.compact->ok()) {
    err = c.compact->error();
  } else if (buf.bytes + c.bytes > kLiveBufferLimit) {
    err = kErrEventReadLimit;
  } else {
    buf.bytes += c.bytes;
    buf.events.push_back(std::move(*c.compact).release_value());
    return;
  }
  buf.events.clear();
  buf.events.shrink_to_fit();
  buf.err = std::move(err);
}

base::Result<TurnProjection> LiveActivity(const Log* log, const Context& ctx) {
  if (log == nullptr) return kErrEventNotFound;
  std::vector<Event> events;
  {
    base::MutexLock lock(log->live_mu_);
    auto it = log->live_.find(Log::KeyForActivity(ctx));
    if (it == log->live_.end()) return kErrEventNotFound;
    if (it->second.err) return it->second.err;
    events = it->second.events;
  }
  std::stable_sort(events.begin(), events.end(), [](const Event& a, const Event& b) { return a.ts < b.ts; });
  TurnProjection out;
  out.tree = TRY(Build(events));
  out.flow = TRY(BuildFlow(events));
  return out;
}

void ReleaseActivity(Log* log, const Context& ctx) {
  if (log == nullptr) return;
  base::MutexLock lock(log->live_mu_);
  log->live_.erase(Log::KeyForActivity(ctx));
  log->any_live_.store(!log->live_.empty(), std::memory_order_release);
}

}  // namespace domain::eventlog
