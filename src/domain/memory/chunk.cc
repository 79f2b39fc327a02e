#include "domain/memory/chunk.h"

#include <span>

#include "domain/memory/public/signal.h"
#include "domain/memory/tags.h"
#include "domain/memory/text.h"
#include "domain/memory/public/transcript_lines.h"

namespace domain::memory {
namespace {

bool StartsWith(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && s.substr(0, prefix.size()) == prefix;
}

// The text of lines a..b (inclusive), without the line break after b.
RawChunk Span(std::string_view text, const std::vector<Line>& lines, size_t a, size_t b, ChunkKind kind) {
  RawChunk c;
  c.kind = kind;
  size_t begin = lines[a].offset;
  size_t end = lines[b].offset + lines[b].text.size();
  c.content = text.substr(begin, end - begin);
  c.offset = static_cast<int64_t>(begin);
  c.length = static_cast<int64_t>(end - begin);
  return c;
}

bool IsQuoteLine(std::string_view line) {
  std::string_view t = TrimLeftSpacesTabs(line);
  return !t.empty() && t[0] == '>';
}

bool IsBulletLine(std::string_view line) { return StartsWith(TrimLeftSpacesTabs(line), "- "); }

std::string_view QuoteText(std::string_view line) {
  std::string_view t = TrimLeftSpacesTabs(line);
  t.remove_prefix(1);
  if (!t.empty() && t[0] == ' ') t.remove_prefix(1);
  return t;
}

}  // namespace

std::vector<Line> SplitLines(std::string_view text) {
  std::vector<Line> lines;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) {
      lines.push_back({text.substr(pos), pos});
      break;
    }
    lines.push_back({text.substr(pos, nl - pos), pos});
    pos = nl + 1;
  }
  return lines;
}

bool IsTranscriptDayName(std::string_view name) {
  return name.size() == 13 && name.substr(10) == ".md" && IsDateForm(name.substr(0, 10));
}

std::vector<RawChunk> ChunkFile(std::string_view index_path, std::string_view text) {
  if (StartsWith(index_path, "signals/") || StartsWith(index_path, "facts/")) return ChunkSignalsFile(text);
  if (StartsWith(index_path, "memory/") && IsTranscriptDayName(index_path.substr(7))) {
    return ChunkTranscriptFile(text);
  }
  return ChunkMemoryDocFile(text);
}

std::vector<RawChunk> ChunkSignalsFile(std::string_view text) {
  std::vector<Line> lines = SplitLines(text);
  std::vector<RawChunk> out;
  size_t i = 0;
  while (i < lines.size()) {
    if (!IsBulletLine(lines[i].text)) {
      ++i;
      continue;
    }
    size_t last = i;
    std::vector<std::string_view> quotes;
    while (last + 1 < lines.size() && IsQuoteLine(lines[last + 1].text)) {
      ++last;
      quotes.push_back(QuoteText(lines[last].text));
    }
    RawChunk c = Span(text, lines, i, last, ChunkKind::kSignal);
    if (std::optional<Signal> s = ParseSignalLine(lines[i].text, quotes)) {
      c.signal_id = s->id;
      c.ts = s->ts;
      c.body_hash = ComputeBodyHash(s->body);
      std::string joined = s->body;
      joined += ' ';
      for (size_t q = 0; q < quotes.size(); ++q) {
        if (q > 0) joined += ' ';
        joined += quotes[q];
      }
      c.normalized_content = NormalizeSignalBody(joined);
    } else {
      c.normalized_content = NormalizeSignalBody(c.content);
    }
    out.push_back(std::move(c));
    i = last + 1;
  }
  return out;
}

std::vector<RawChunk> ChunkTranscriptFile(std::string_view text) {
  std::vector<Line> lines = SplitLines(text);
  std::vector<RawChunk> out;
  bool open = false;
  size_t open_at = 0;
  int64_t open_ts = 0;
  std::string_view open_stream;
  auto close = [&](size_t before) {
    if (!open) return;
    open = false;
    if (before == open_at) return;  // cannot happen: the header itself is a line of the entry
    RawChunk c = Span(text, lines, open_at, before - 1, ChunkKind::kTranscript);
    c.normalized_content = NormalizeSignalBody(c.content);
    c.ts = open_ts;
    c.stream = std::string(open_stream);
    out.push_back(std::move(c));
  };
  auto start = [&](size_t at) {
    open = true;
    open_at = at;
    open_ts = ParseTSTag(lines[at].text);
    open_stream = ParseTagValue(lines[at].text, "stream");
  };
  for (size_t i = 0; i < lines.size(); ++i) {
    std::string_view line = lines[i].text;
    if (!StartsWith(line, "### ")) continue;
    if (IsTaskRunReply(line)) {
      close(i);
      start(i);
    } else if (IsSystemMarkerLine(line)) {
      close(i);
    } else if (IsTurnHeader(line)) {
      close(i);
      start(i);
    }
  }
  close(lines.size());
  return out;
}

std::vector<RawChunk> ChunkMemoryDocFile(std::string_view text) {
  std::vector<Line> lines = SplitLines(text);
  std::vector<RawChunk> out;
  size_t i = 0;
  while (i < lines.size()) {
    if (TrimSpace(lines[i].text).empty()) {
      ++i;
      continue;
    }
    size_t last = i;
    while (last + 1 < lines.size() && !TrimSpace(lines[last + 1].text).empty()) ++last;
    RawChunk c = Span(text, lines, i, last, ChunkKind::kMemoryDoc);
    c.normalized_content = NormalizeSignalBody(c.content);
    out.push_back(std::move(c));
    i = last + 1;
  }
  return out;
}

}  // namespace domain::memory
