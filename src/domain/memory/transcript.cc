/*
 * Writes conversation turns as tagged text and reads that text back into bubbles and token
 * figures. A turn becomes one header line with [name:value] tags plus a body whose heading-like
 * lines carry an extra backslash; the parser goes line by line, lets the line predicates decide
 * what each line is, and takes that backslash off again. Writer and parser must therefore change
 * together. The stats read only header lines and expect the day texts newest first.
 */
#include "domain/memory/public/transcript.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "domain/memory/tags.h"
#include "domain/memory/text.h"
#include "domain/memory/public/transcript_lines.h"

namespace domain::memory {
namespace {

bool StartsWith(std::string_view s, std::string_view p) { return s.size() >= p.size() && s.substr(0, p.size()) == p; }

// A line that, after any leading backslashes, begins like a heading.
bool HeadingShaped(std::string_view line, size_t* backslashes) {
  // Backslashes are counted, not just detected, so that text which already had some survives: the
  // writer adds one in front and the parser removes one.
  size_t n = 0;
  while (n < line.size() && line[n] == '\\') ++n;
  *backslashes = n;
  std::string_view rest = line.substr(n);
  return StartsWith(rest, "## ") || StartsWith(rest, "### ");
}

std::vector<std::string_view> SplitAll(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t pos = 0;
  while (true) {
    size_t nl = text.find('\n', pos);
    lines.push_back(text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos));
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  return lines;
}

bool IsHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// Valid only for characters IsHex accepts; `| 0x20` lowers a letter, so 'F' gives 15.
int HexValue(char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; }

// A run of decimal digits without sign.
std::optional<int64_t> Digits(std::string_view v) {
  if (v.empty()) return std::nullopt;
  for (char c : v) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  return ParseInt64(v);
}

// The stats' number rule: a decimal integer (sign allowed) that is not negative, else 0.
int64_t ParseIntTag(std::string_view line, std::string_view name) {
  int64_t v = ParseInt64(ParseTagValue(line, name)).value_or(0);
  return v < 0 ? 0 : v;
}

int64_t ParseCacheReadTag(std::string_view line) {
  if (!ParseTagValue(line, "cache_read").empty()) return ParseIntTag(line, "cache_read");
  return ParseIntTag(line, "cached");
}

}  // namespace

// Puts one backslash before each heading-like line, so no line predicate can take body text for a
// header: "## a" becomes "\## a", and "\## a" becomes "\\## a".
std::string EscapeTranscriptBody(std::string_view body) {
  std::string out;
  out.reserve(body.size());
  size_t pos = 0;
  while (true) {
    size_t nl = body.find('\n', pos);
    std::string_view line = body.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    size_t backslashes;
    if (HeadingShaped(line, &backslashes)) out += '\\';
    out += line;
    if (nl == std::string_view::npos) break;
    out += '\n';
    pos = nl + 1;
  }
  return out;
}

// The header must satisfy IsTurnHeader to be read back, so `ts` must not be 0 and `answer` fits
// only the user speaker. A user turn at 1735689600000 starts "### 00:00 user [kind:turn]
// [ts:1735689600000]".
FormattedTurn FormatTranscriptTurn(const TranscriptTurn& t) {
  std::string h = "### " + UTCClock(t.ts) + " " + t.speaker + " [kind:" + (t.answer ? "answer" : "turn") +
                  "] [ts:" + std::to_string(t.ts) + "]";
  if (!t.channel.empty()) h += " [channel:" + t.channel + "]";
  if (!t.stream.empty()) h += " [stream:" + t.stream + "]";
  const AgentTurnMeta* meta = t.speaker == kSpeakerAgent && t.agent ? &*t.agent : nullptr;
  if (meta && !meta->degraded.empty()) {
    h += " [degraded:";
    for (size_t i = 0; i < meta->degraded.size(); ++i) h += (i ? "," : "") + meta->degraded[i];
    h += "]";
  }
  if (!t.turn_id.empty()) h += " [turn:" + t.turn_id + "]";
  if (meta) {
    if (meta->canceled) h += " [canceled:1]";
    if (meta->final_reply_only) h += " [final_reply_only:1]";
    if (!meta->failed.empty()) h += " [failed:" + meta->failed + "]";
    if (meta->undelivered) h += " [undelivered:1]";
  }
  std::string_view body = t.body;
  while (!body.empty() && (body.back() == '\n' || body.back() == '\r')) body.remove_suffix(1);
  return {std::move(h), EscapeTranscriptBody(body)};
}

// Percent-encodes each byte outside the kept set, among them space, comma and the brackets that
// delimit tags: "a b]" becomes "a%20b%5D". Since "%" is encoded too, UnescapeTranscriptTagValue
// restores the exact bytes.
std::string EscapeTranscriptTagValue(std::string_view value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char ch : value) {
    unsigned char c = static_cast<unsigned char>(ch);
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                std::string_view("-_.~$&+:=@").find(static_cast<char>(c)) != std::string_view::npos;
    if (keep) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string UnescapeTranscriptTagValue(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (size_t i = 0; i < value.size(); ++i) {
    if (value[i] != '%') {
      out += value[i];
      continue;
    }
    // One bad escape returns the whole input undecoded, so "%41%zz" stays as it is rather than
    // becoming "A%zz", and plain text such as "50%" passes through.
    if (i + 2 >= value.size() || !IsHex(value[i + 1]) || !IsHex(value[i + 2])) return std::string(value);
    out += static_cast<char>(HexValue(value[i + 1]) * 16 + HexValue(value[i + 2]));
    i += 2;
  }
  return out;
}

std::string FormatLatency(int64_t ms) {
  char buf[64];
  if (ms <= 0) return "0s";
  if (ms < 1000) {
    std::snprintf(buf, sizeof buf, "%lldms", static_cast<long long>(ms));
  } else if (ms < 60000) {
    std::snprintf(buf, sizeof buf, "%.1fs", static_cast<double>(ms) / 1000.0);
  } else {
    // Half a second is added before both divisions, so rounding carries into the minutes: 119600
    // becomes 120100, 2 minutes and 0 seconds, "2m" and not "1m 60s"; 90400 gives "1m 30s".
    int64_t m = (ms + 500) / 60000;
    int64_t s = (ms + 500) / 1000 - 60 * m;
    if (s == 0) {
      std::snprintf(buf, sizeof buf, "%lldm", static_cast<long long>(m));
    } else {
      std::snprintf(buf, sizeof buf, "%lldm %llds", static_cast<long long>(m), static_cast<long long>(s));
    }
  }
  return buf;
}

std::vector<std::string> SplitDegradedCSV(std::string_view value) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos <= value.size()) {
    size_t comma = value.find(',', pos);
    std::string_view piece =
        TrimSpace(value.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos));
    if (!piece.empty()) out.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    pos = comma + 1;
  }
  return out;
}

std::optional<BubbleMeta> ExtractBubbleMeta(std::string_view header) {
  BubbleMeta m;
  m.in = Digits(ParseTagValue(header, "in"));
  m.out = Digits(ParseTagValue(header, "out"));
  m.cache_read = Digits(ParseTagValue(header, "cache_read"));
  if (!m.cache_read) m.cache_read = Digits(ParseTagValue(header, "cached"));
  m.cache_creation = Digits(ParseTagValue(header, "cache_creation"));
  m.ctx = Digits(ParseTagValue(header, "ctx"));
  m.model = std::string(ParseBalancedTag(header, "model"));
  m.effort = std::string(ParseTagValue(header, "effort"));
  m.latency = std::string(ParseTagValue(header, "latency"));
  m.degraded = SplitDegradedCSV(ParseTagValue(header, "degraded"));
  m.canceled = !ParseTagValue(header, "canceled").empty();
  m.final_reply_only = ParseTagValue(header, "final_reply_only") == "1";
  m.failed = std::string(ParseTagValue(header, "failed"));
  m.undelivered = ParseTagValue(header, "undelivered") == "1";
  // A count of zero is still a value, so "[in:0]" alone yields a meta.
  bool any = m.in || m.out || m.cache_read || m.cache_creation || m.ctx || !m.model.empty() || !m.effort.empty() ||
             !m.latency.empty() || !m.failed.empty() || !m.degraded.empty() || m.canceled || m.final_reply_only ||
             m.undelivered;
  if (!any) return std::nullopt;
  return m;
}

// One entry is open at a time: `open` says what kind, `proto` holds its header values and `body`
// its lines so far. An entry header, a system marker or a tagged day heading closes it, and text
// with no open entry is dropped.
ParsedTranscript ParseTranscriptChecked(std::string_view text) {
  ParsedTranscript out;
  const std::vector<std::string_view> lines = SplitAll(text);
  enum class Open { kNone, kMessage, kTaskReply };
  Open open = Open::kNone;
  Bubble proto;
  std::vector<std::string_view> body;
  // An entry whose body is blank after trimming yields no bubble.
  auto close = [&] {
    if (open != Open::kNone) {
      std::string joined;
      for (size_t i = 0; i < body.size(); ++i) {
        if (i > 0) joined += '\n';
        joined += body[i];
      }
      std::string_view trimmed = TrimSpace(joined);
      if (!trimmed.empty()) {
        proto.body = std::string(trimmed);
        out.bubbles.push_back(std::move(proto));
      }
    }
    open = Open::kNone;
    // `proto` may have been moved from, and its old tags must not leak into the next entry.
    proto = Bubble();
    body.clear();
  };
  auto task_tags = [](Bubble& b, std::string_view line) {
    b.ts = ParseTSTag(line);
    b.stream = std::string(ParseTagValue(line, "stream"));
    b.task_id = UnescapeTranscriptTagValue(ParseTagValue(line, "task"));
    b.task_run_id = UnescapeTranscriptTagValue(ParseTagValue(line, "task_run"));
    b.task_name = UnescapeTranscriptTagValue(ParseTagValue(line, "task_name"));
    b.task_status = UnescapeTranscriptTagValue(ParseTagValue(line, "status"));
  };
  for (size_t i = 0; i < lines.size(); ++i) {
    std::string_view line = lines[i];
    // Order matters: replies, task runs and resets are system markers too, so the general
    // IsSystemMarkerLine test must come after them or it would swallow all three.
    if (IsTaskRunReply(line)) {
      close();
      open = Open::kTaskReply;
      proto.kind = std::string(kBubbleTaskReply);
      proto.role = std::string(kSpeakerAgent);
      task_tags(proto, line);
    } else if (IsTaskRunMarker(line)) {
      close();
      // A task run stands alone: its bubble is added at once and nothing is left open, so text
      // after it is dropped up to the next entry.
      Bubble b;
      b.kind = std::string(kBubbleTaskRun);
      task_tags(b, line);
      out.bubbles.push_back(std::move(b));
    } else if (IsResetMarker(line)) {
      close();
      Bubble b;
      b.kind = std::string(kBubbleDivider);
      b.ts = ParseTSTag(line);
      b.stream = std::string(ParseTagValue(line, "stream"));
      out.bubbles.push_back(std::move(b));
    } else if (IsSystemMarkerLine(line)) {
      close();
    } else if (IsTurnHeader(line)) {
      close();
      open = Open::kMessage;
      std::string_view speaker = HeaderSpeaker(line);
      proto.kind = std::string(IsAnswerHeader(line) ? kBubbleAnswer : kBubbleMessage);
      proto.role = std::string(speaker);
      proto.ts = ParseTSTag(line);
      if (speaker == kSpeakerAgent) {
        proto.meta = ExtractBubbleMeta(line);
        proto.turn_id = std::string(ParseTagValue(line, "turn"));
      }
    } else if (MalformedTranscriptHeader(line)) {
      // The header is reported but closes nothing, so the lines below it go to the entry that was
      // open before.
      out.skipped.push_back("skipped malformed transcript header: " + std::string(line));
    } else if (IsTaggedDayHeader(line)) {
      close();
    } else if (open != Open::kMessage && IsLegacyDayBoundary(lines, i)) {
      // between entries, or inside a task reply: a day boundary, not text
    } else if (open != Open::kNone) {
      size_t backslashes;
      // Takes off the one backslash EscapeTranscriptBody added; a heading-like line without any is
      // kept as it is.
      if (HeadingShaped(line, &backslashes) && backslashes > 0) line.remove_prefix(1);
      body.push_back(line);
    }
  }
  // The last entry has no header after it to end it.
  close();
  return out;
}

int64_t CountMalformedTranscriptHeaders(std::string_view text) {
  int64_t n = 0;
  // Counts the same lines ParseTranscriptChecked reports in `skipped`, without building bubbles.
  for (std::string_view line : SplitAll(text)) n += MalformedTranscriptHeader(line);
  return n;
}

namespace {

// The structural headers of the stream, oldest day first.
std::vector<std::string_view> CollectHeaders(const std::vector<std::string>& days, std::string_view stream) {
  // The views point into the strings of `days`, which must outlive them.
  std::vector<std::string_view> out;
  for (auto it = days.rbegin(); it != days.rend(); ++it) {
    for (std::string_view line : SplitAll(*it)) {
      if (StartsWith(line, "### ") && IsStructuralHeader(line) && ParseTagValue(line, "stream") == stream) {
        out.push_back(line);
      }
    }
  }
  return out;
}

}  // namespace

// Only what follows the stream's last reset counts. With a first agent header of [in:100]
// [cache_creation:2000] bootstrap is 2100; with a last one of [in:50] [cache_creation:300]
// [cache_read:2100] context_fill is 2450.
TranscriptTokenStats ParseTokenStats(const std::vector<std::string>& days, std::string_view stream) {
  std::vector<std::string_view> headers = CollectHeaders(days, stream);
  TranscriptTokenStats stats;
  size_t from = 0;
  // Searches from the end, so the newest reset wins; without one `from` stays 0 and all headers
  // count.
  for (size_t i = headers.size(); i-- > 0;) {
    if (IsResetMarker(headers[i])) {
      stats.reset_ts = ParseTSTag(headers[i]);
      from = i + 1;
      break;
    }
  }
  std::vector<std::string_view> agent;
  for (size_t i = from; i < headers.size(); ++i) {
    if (HeaderSpeaker(headers[i]) == kSpeakerAgent) agent.push_back(headers[i]);
  }
  // `reset_ts` is already set here, so a reset with no agent turn after it still shows.
  if (agent.empty()) return stats;
  std::string_view first = agent.front(), last = agent.back();
  stats.bootstrap = ParseIntTag(first, "in") + ParseIntTag(first, "cache_creation");
  stats.context_fill = ParseIntTag(last, "in") + ParseIntTag(last, "cache_creation") + ParseCacheReadTag(last);
  stats.model = std::string(ParseBalancedTag(last, "model"));
  stats.effort = std::string(ParseTagValue(last, "effort"));
  stats.context_window = ParseIntTag(last, "ctx");
  return stats;
}

// ReadRecentTranscriptsAt stops after the first day for which this holds, so the stream must
// match: another stream's reset must not end the search.
bool HasResetMarker(std::string_view content, std::string_view stream) {
  for (std::string_view line : SplitAll(content)) {
    if (StartsWith(line, "### ") && ParseTagValue(line, "stream") == stream && IsResetMarker(line)) return true;
  }
  return false;
}

}  // namespace domain::memory
