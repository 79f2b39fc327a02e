// The event line reader over hand-edited day files: whatever the text and wherever the buffer
// cuts it, the reader's faster paths give what its byte loop gives, line by line (each line's
// text or error and its raw size), in both reading modes, with and without a filter.

#include <stdint.h>

#include <string>
#include <string_view>
#include <vector>

#include "platform/bufio/reader.h"
#include "platform/eventfiles/event_files.h"

#define FUZZ_CHECK(cond)           \
  do {                             \
    if (!(cond)) __builtin_trap(); \
  } while (0)

namespace ef = platform::eventfiles;

namespace {

std::vector<std::string> Outcomes(std::string_view text, ef::EventReadMode mode, const ef::EventFilter& filter,
                                  size_t buffer, bool bytewise) {
  platform::bufio::MemorySource source(text);
  platform::bufio::Reader reader(source, buffer);
  ef::EventLineReader lines = bytewise ? ef::EventLineReader(reader, mode, filter, ef::internal::ByteWise{})
                                       : ef::EventLineReader(reader, mode, filter);
  std::vector<std::string> out;
  for (;;) {
    base::Result<std::string> line = lines.Next();
    if (!line.ok() && base::Is(line.error(), base::kErrEOF)) break;
    out.push_back((line.ok() ? "ok:" + *line : "error:" + line.error().Message()) + " raw " +
                  std::to_string(lines.raw_size()));
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The first byte picks the buffer (a small one cuts lines and strings anywhere, the large one
  // holds whole lines), the mode and the filter; the rest is the day file's text.
  const uint8_t pick = data[0];
  std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  static const size_t kBuffers[] = {1, 2, 3, 7, 16, 61, 64, 65, 4096, 1 << 16};
  const size_t buffer = kBuffers[pick % 10];
  const ef::EventReadMode mode = (pick / 10) % 2 ? ef::EventReadMode::kFull : ef::EventReadMode::kCompact;
  static const ef::EventFilter kNone;
  static const ef::EventFilter kTurn = {{"turn_id", "t1"}};
  const ef::EventFilter& filter = (pick / 20) % 2 ? kTurn : kNone;
  FUZZ_CHECK(Outcomes(text, mode, filter, buffer, false) == Outcomes(text, mode, filter, buffer, true));
  return 0;
}
