/*
 * Decides what role a line plays in a transcript: turn header, answer, system marker, day heading,
 * malformed header or none of these. The checks build on one another, from the clock shape through
 * speaker, kind and time stamp to the specific markers. No state is kept, and only the legacy day
 * heading needs the lines after it to be told from body text.
 */
#include "domain/memory/public/transcript_lines.h"

#include "domain/memory/tags.h"
#include "domain/memory/text.h"

namespace domain::memory {
namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// A parsed value of 0 stands for no usable stamp, so a line stamped 0 is no header.
bool HasValidTS(std::string_view line) { return ParseTSTag(line) != 0; }

bool HasKindTag(std::string_view line) { return line.find("[kind:") != std::string_view::npos; }

bool StartsWith(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && s.substr(0, prefix.size()) == prefix;
}

bool SystemMarkerOfKind(std::string_view line, std::string_view kind) {
  return IsSystemMarkerLine(line) && ParseTagValue(line, "kind") == kind;
}

// A task marker lacking one of these is still a system marker, so the parser ends the open entry
// there but adds no bubble.
bool TaskTagsPresent(std::string_view line) {
  return !ParseTagValue(line, "task").empty() && !ParseTagValue(line, "task_run").empty() &&
         !ParseTagValue(line, "status").empty();
}

// "## " and a date: the common start of both day headings.
bool StartsWithDayHeading(std::string_view line) {
  // 13 is 3 for "## " plus 10 for the date, which lets callers cut at 13 without a check of their
  // own.
  return line.size() >= 13 && StartsWith(line, "## ") && IsDateForm(line.substr(3, 10));
}

}  // namespace

bool LooksLikeTurnHeader(std::string_view line) {
  return line.size() >= 10 && StartsWith(line, "### ") && IsDigit(line[4]) && IsDigit(line[5]) && line[6] == ':' &&
         IsDigit(line[7]) && IsDigit(line[8]) && line[9] == ' ';
}

std::string_view HeaderSpeaker(std::string_view line) {
  if (!StartsWith(line, "### ")) return {};
  std::string_view rest = line.substr(4);
  size_t first = rest.find(' ');
  if (first == std::string_view::npos) return {};
  rest.remove_prefix(first + 1);
  return rest.substr(0, rest.find(' '));
}

bool IsTurnHeader(std::string_view line) {
  if (!LooksLikeTurnHeader(line) || !HasValidTS(line)) return false;
  std::string_view speaker = HeaderSpeaker(line);
  if (speaker != "user" && speaker != "agent") return false;
  std::string_view kind = ParseTagValue(line, "kind");
  // Headers without a kind pass as turns; an answer can only come from the user.
  return kind.empty() || kind == "turn" || (kind == "answer" && speaker == "user");
}

bool IsAnswerHeader(std::string_view line) { return IsTurnHeader(line) && ParseTagValue(line, "kind") == "answer"; }

bool IsSystemMarkerLine(std::string_view line) {
  return LooksLikeTurnHeader(line) && HeaderSpeaker(line) == "system" && HasKindTag(line) && HasValidTS(line);
}

bool IsResetMarker(std::string_view line) { return SystemMarkerOfKind(line, "reset"); }

bool IsTaskRunMarker(std::string_view line) { return SystemMarkerOfKind(line, "task-run") && TaskTagsPresent(line); }

bool IsTaskRunReply(std::string_view line) { return SystemMarkerOfKind(line, "task-reply") && TaskTagsPresent(line); }

bool IsStructuralHeader(std::string_view line) { return IsTurnHeader(line) || IsSystemMarkerLine(line); }

// Kind tag and stamp must both be there, so "### 09:00 robot [ts:1]" is plain text while the same
// line with [kind:turn] is malformed.
bool MalformedTranscriptHeader(std::string_view line) {
  return LooksLikeTurnHeader(line) && HasKindTag(line) && HasValidTS(line) && !IsTurnHeader(line) &&
         !IsSystemMarkerLine(line);
}

bool IsTaggedDayHeader(std::string_view line) {
  if (!StartsWithDayHeading(line)) return false;
  if (line.size() > 13 && line[13] != ' ') return false;
  return line.find("[kind:day]") != std::string_view::npos;
}

bool IsLegacyDayHeader(std::string_view line) {
  if (!StartsWithDayHeading(line)) return false;
  for (char c : line.substr(13)) {
    if (c != ' ') return false;
  }
  return true;
}

bool IsLegacyDayBoundary(std::span<const std::string_view> lines, size_t i) {
  if (i >= lines.size() || !IsLegacyDayHeader(lines[i])) return false;
  for (size_t j = i + 1; j < lines.size(); ++j) {
    // Blank lines are skipped and the first other line decides alone; if none follows, the heading
    // is no boundary.
    if (TrimSpace(lines[j]).empty()) continue;
    return IsStructuralHeader(lines[j]);
  }
  return false;
}

}  // namespace domain::memory
