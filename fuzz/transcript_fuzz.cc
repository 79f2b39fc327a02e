// The transcript readers that face hand-edited day files: the parser, the stream filter and
// the prompt form never crash or hang on any text, and no body text written by the appends
// can read back as anything but itself.

#include <stdint.h>
#include <stdlib.h>

#include <string>
#include <string_view>

#include "domain/memory/text.h"
#include "domain/memory/public/transcript.h"
#include "domain/memory/public/transcript_read.h"
#include "platform/localtime/localtime.h"

#define FUZZ_CHECK(cond)           \
  do {                             \
    if (!(cond)) __builtin_trap(); \
  } while (0)

using namespace domain::memory;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  static const platform::localtime::Zone kZone = MUST(platform::localtime::Zone::Load("Europe/Berlin"));

  // Any text, as a hand-edited day file.
  ParsedTranscript parsed = ParseTranscriptChecked(text);
  for (const Bubble& b : parsed.bubbles) {
    FUZZ_CHECK(!b.kind.empty());
    FUZZ_CHECK(b.body.size() <= text.size());
  }
  FUZZ_CHECK(CountMalformedTranscriptHeaders(text) == static_cast<int64_t>(parsed.skipped.size()));
  std::string_view stream = size > 0 && data[0] % 2 ? "s" : "";
  std::string filtered = FilterTranscriptByStream(text, stream);
  if (stream.empty()) FUZZ_CHECK(filtered == text);
  (void)ParseTranscriptChecked(filtered);
  (void)TranscriptForPromptIn(text, kZone);
  for (const ConversationBlock& block : SplitConversationBlocks(filtered)) {
    FUZZ_CHECK(!block.raw.empty() && block.raw.back() == '\n');
    (void)TranscriptForPromptIn(block.raw, kZone);
  }

  // The same text as the body of a written entry reads back as one entry with that body.
  TranscriptTurn turn{.ts = 1735722000000, .speaker = "user", .stream = "s", .body = text};
  std::string_view trimmed = TrimSpace(text);
  if (!trimmed.empty()) {
    FormattedTurn f = FormatTranscriptTurn(turn);
    std::string day = "## 2025-01-01 [kind:day]\n\n" + f.header + "\n" + f.body + "\n";
    ParsedTranscript back = ParseTranscriptChecked(day);
    std::string_view body = text;
    while (!body.empty() && (body.back() == '\n' || body.back() == '\r')) body.remove_suffix(1);
    if (!TrimSpace(body).empty()) {
      FUZZ_CHECK(back.bubbles.size() == 1);
      FUZZ_CHECK(back.bubbles[0].body == TrimSpace(body));
      FUZZ_CHECK(back.skipped.empty());
    }
    FUZZ_CHECK(SplitConversationBlocks(FilterTranscriptByStream(day, "s")).size() == 1);
  }
  return 0;
}
