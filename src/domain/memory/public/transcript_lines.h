#pragma once
// The one set of line tests every reader of transcript day files uses: the index chunker,
// the parser, the stream filter, the prompt form, the statistics and the integrity count.
//
//   ## 2025-03-01 [kind:day]                                   day heading
//   ### 09:00 user [kind:turn] [ts:1740819600000] [stream:s]   turn header
//   ### 09:01 system [kind:reset] [ts:...]                     system marker line

#include <span>
#include <string_view>

namespace domain::memory {

// "### ", two ASCII digits, ":", two ASCII digits and a space.
bool LooksLikeTurnHeader(std::string_view line);
// The word after the time; empty for a line that does not begin with "### " or has no space
// after the time.
std::string_view HeaderSpeaker(std::string_view line);
bool IsTurnHeader(std::string_view line);
bool IsAnswerHeader(std::string_view line);
bool IsSystemMarkerLine(std::string_view line);
bool IsResetMarker(std::string_view line);
bool IsTaskRunMarker(std::string_view line);
bool IsTaskRunReply(std::string_view line);
bool IsStructuralHeader(std::string_view line);
// Header-shaped with a kind tag and a valid time stamp, yet neither a turn header nor a
// system marker line.
bool MalformedTranscriptHeader(std::string_view line);
bool IsTaggedDayHeader(std::string_view line);
bool IsLegacyDayHeader(std::string_view line);
// A legacy day heading whose first following non-blank line is a structural header.
bool IsLegacyDayBoundary(std::span<const std::string_view> lines, size_t i);

}  // namespace domain::memory
