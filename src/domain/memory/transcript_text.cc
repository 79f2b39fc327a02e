// The pure text functions over transcript day files: the stream filter, the block splitter
// and the prompt form.

#include <algorithm>
#include <cstdio>

#include "domain/memory/tags.h"
#include "domain/memory/text.h"
#include "domain/memory/public/transcript_lines.h"
#include "domain/memory/public/transcript_read.h"
#include "platform/localtime/localtime.h"

namespace domain::memory {
namespace {

// Turns the text of a transcript day into other views: one stream's entries, a list of blocks, or
// the reduced form for a prompt. Each function cuts the text into lines and walks them once,
// sorting them into day headings, entry headers and body lines. An old-style day heading looks
// like ordinary text, so the filter and the prompt form track whether they are inside an entry
// before they treat it as a heading. The lines are views into the caller's text, which must stay
// alive until the result is built.
bool StartsWith(std::string_view s, std::string_view p) { return s.size() >= p.size() && s.substr(0, p.size()) == p; }

// Text that ends in a newline gives a last empty line, and empty text gives one empty line.
// Joining the lines with newlines therefore restores the input exactly.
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

// A line with the prefix but a malformed header, such as one with the speaker robot, is not a
// header and stays in the body of the entry before it.
bool IsHeaderOf(std::string_view line) { return StartsWith(line, "### ") && IsStructuralHeader(line); }

std::string RFC3339(int64_t ms, const platform::localtime::Zone& zone) {
  // A hand-edited time stamp can be any 64-bit number; the clock's nanoseconds reach about
  // the years 1678 to 2262, so show times past that range at its edge.
  constexpr int64_t kEdge = 8000000000000;  // about 2223
  // 8000000000000 ms is 8e18 ns, under the signed 64-bit limit of about 9.22e18.
  ms = std::clamp(ms, -kEdge, kEdge);
  platform::localtime::CivilTime c = zone.At(base::FromUnixMilli(ms));
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", c.year, c.month, c.day, c.hour, c.minute,
                        c.second);
  std::string out(buf, static_cast<size_t>(n));
  if (c.offset_seconds == 0) return out + "Z";
  // The sign is written apart from the digits because an offset under an hour would lose it: -1800
  // / 3600 is 0, yet the result must be -00:30.
  int off = c.offset_seconds < 0 ? -c.offset_seconds : c.offset_seconds;
  std::snprintf(buf, sizeof buf, "%c%02d:%02d", c.offset_seconds < 0 ? '-' : '+', off / 3600, (off / 60) % 60);
  return out + buf;
}

}  // namespace

std::string FilterTranscriptByStream(std::string_view text, std::string_view stream) {
  if (stream.empty()) return std::string(text);
  std::vector<std::string_view> lines = SplitAll(text);
  std::string out;
  bool inside = false;
  std::string_view pending;
  bool has_pending = false;
  for (size_t i = 0; i < lines.size(); ++i) {
    std::string_view line = lines[i];
    if (IsTaggedDayHeader(line)) {
      inside = false;
      // A heading is held back until an entry of the stream follows it. A later heading replaces
      // it, so a day with no matching entry leaves no trace.
      pending = line;
      has_pending = true;
    } else if (!inside && IsLegacyDayBoundary(lines, i)) {
      pending = line;
      has_pending = true;
    } else if (IsHeaderOf(line)) {
      // An entry without a stream tag never matches, because the empty stream has already returned
      // above.
      if (ParseTagValue(line, "stream") == stream) {
        if (has_pending) {
          out += pending;
          out += '\n';
          has_pending = false;
        }
        out += line;
        out += '\n';
        inside = true;
      } else {
        inside = false;
      }
    } else if (inside) {
      // Every kept line gets a newline, so a last line that had none gains one.
      out += line;
      out += '\n';
    }
  }
  return out;
}

std::vector<ConversationBlock> SplitConversationBlocks(std::string_view text) {
  std::vector<std::string_view> lines = SplitAll(text);
  std::vector<ConversationBlock> out;
  bool open = false;
  ConversationBlock block;
  std::vector<std::string_view> body;
  // Does nothing before the first header, so that the loop can call it at each header without a
  // check.
  auto close = [&] {
    if (!open) return;
    for (size_t i = 0; i < body.size(); ++i) {
      if (i > 0) block.raw += '\n';
      block.raw += body[i];
    }
    block.raw += '\n';
    out.push_back(std::move(block));
    // The block was moved from; a fresh one keeps the old text and time out of the next entry.
    block = ConversationBlock();
    body.clear();
    open = false;
  };
  for (size_t i = 0; i < lines.size(); ++i) {
    std::string_view line = lines[i];
    // Headings are dropped without closing the block, so the blank lines on both sides of one end
    // up in the entry before it.
    if (IsTaggedDayHeader(line) || IsLegacyDayBoundary(lines, i)) continue;
    if (IsHeaderOf(line)) {
      close();
      open = true;
      block.ts = ParseTSTag(line);
      block.message = IsTurnHeader(line);
      body.push_back(line);
    } else if (open) {
      body.push_back(line);
    }
  }
  // The last entry has no header after it to close it.
  close();
  return out;
}

std::string StripHeaderLine(std::string_view line) {
  std::string_view rest = StartsWith(line, "### ") ? line.substr(4) : line;
  size_t space = rest.find(' ');
  std::string_view speaker = HeaderSpeaker(line);
  // Without a speaker the line is no entry header and comes back unchanged.
  if (space == std::string_view::npos || speaker.empty()) return std::string(line);
  std::string out = "### " + std::string(rest.substr(0, space)) + " " + std::string(speaker);
  std::string_view ts = ParseTagValue(line, "ts");
  if (!ts.empty()) out += " [ts:" + std::string(ts) + "]";
  std::string_view kind = ParseTagValue(line, "kind");
  if (!kind.empty()) out += " [kind:" + std::string(kind) + "]";
  return out;
}

std::string StripTurnHeaderTags(std::string_view text) {
  std::vector<std::string_view> lines = SplitAll(text);
  std::string out;
  out.reserve(text.size());
  bool changed = false;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += '\n';
    if (IsHeaderOf(lines[i])) {
      std::string stripped = StripHeaderLine(lines[i]);
      changed = changed || stripped != lines[i];
      out += stripped;
    } else {
      out += lines[i];
    }
  }
  // An unchanged text still comes back as a copy the caller owns.
  return changed ? out : std::string(text);
}

std::string TranscriptForPromptIn(std::string_view text, const platform::localtime::Zone& zone) {
  // One pass over the lines: reducing a structural header keeps it structural, so the line
  // tests give the same answers before and after the reduction.
  std::vector<std::string_view> lines = SplitAll(text);
  std::string out;
  out.reserve(text.size() + 64);
  bool inside = false;  // in a user or Agent entry or a task reply
  bool first = true;
  // A flag marks the first line, because testing for empty output would lose a first line that is
  // itself blank.
  auto keep = [&](std::string_view line) {
    if (!first) out += '\n';
    out += line;
    first = false;
  };
  for (size_t i = 0; i < lines.size(); ++i) {
    std::string_view line = lines[i];
    if (IsTaggedDayHeader(line)) {
      inside = false;
      continue;
    }
    // Inside a message the same line is quoted text and is kept.
    if (!inside && IsLegacyDayBoundary(lines, i)) continue;
    if (IsHeaderOf(line)) {
      const std::string stripped = StripHeaderLine(line);
      // A reset or another system entry does not count as inside, so an old-style heading after it
      // is still dropped.
      inside = IsTurnHeader(stripped) || ParseTagValue(stripped, "kind") == "task-reply";
      std::optional<int64_t> ts = ParseInt64(ParseTagValue(stripped, "ts"));
      // The search starts after the four characters of "### " and finds the end of the clock time.
      // The remainder keeps its leading space, so the full time simply takes the place of HH:MM. A
      // header without a readable time stamp keeps its short time.
      size_t space = stripped.find(' ', 4);
      if (ts && space != std::string::npos) {
        keep("### " + RFC3339(*ts, zone) + stripped.substr(space));
      } else {
        keep(stripped);
      }
      continue;
    }
    keep(line);
  }
  return out;
}

std::string TranscriptForPrompt(std::string_view text) {
  return TranscriptForPromptIn(text, platform::localtime::Zone::Local());
}

}  // namespace domain::memory
