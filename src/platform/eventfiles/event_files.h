#pragma once
// Event day files: the rule that recognises and orders them, and a streaming reader that
// takes one event line and hands it back with its bulky diagnostic fields omitted or trimmed,
// within a fixed output cap, without ever holding an oversized field in memory.

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "platform/bufio/reader.h"

namespace platform::eventfiles {

inline constexpr base::Sentinel kErrMalformedEventRecord{"malformed Event Log record"};
inline constexpr base::Sentinel kErrEventRecordTooLarge{"Event Log record exceeds the compact read limit"};

// The most bytes one returned line may hold.
inline constexpr size_t kEventLineCap = 16 * 1024 * 1024;
// The largest diagnostic value that full reading keeps as it is (quotes and brackets included).
inline constexpr size_t kKeptDiagnosticLimit = 1024 * 1024 + 4096;
// The tail of an oversized "raw_stdout" searched for the path its output was saved to.
inline constexpr size_t kSavedPathWindow = 64 * 1024;

inline constexpr std::string_view kOmittedDiagnostic = "[omitted: oversized diagnostic field]";

// "YYYY-MM-DD.jsonl" or "YYYY-MM-DD-<anything>.jsonl", with a real calendar date.
bool IsEventDayFile(std::string_view name);

// The event day files in `folder` and in each of its sub-folders `subfolders` (in that
// order; a missing folder is skipped), sorted by date, then by full path. Fails with the
// first listing error other than a missing folder.
base::Result<std::vector<std::string>> ListEventFiles(const std::string& folder,
                                                      const std::vector<std::string>& subfolders);

enum class EventReadMode {
  kFull,     // diagnostic values up to kKeptDiagnosticLimit stay, larger ones are replaced
  kCompact,  // diagnostic values become null ("tool failed" for a failed tool's error)
};

namespace internal {
// Selects a reader that takes every line byte by byte, which the faster reading of the usual
// line head must agree with.
struct ByteWise {};
}  // namespace internal

// Top-level key -> wanted string value. Entries with an empty wanted value filter nothing.
using EventFilter = std::map<std::string, std::string, std::less<>>;

// Reads event lines one after another from a buffered reader that stands at the start of a
// line (give it a large buffer, such as 1 MiB, for day files with big fields). Each line comes
// back without its newline, its diagnostic fields under "data" replaced as the mode says; a
// line rejected by the filter comes back empty with no error. Errors: base::kErrEOF at the
// end of the input, kErrMalformedEventRecord, kErrEventRecordTooLarge, or a read error of the
// source. The reader is left after the line's newline in every case but a read error.
class EventLineReader {
 public:
  // `reader` and `filter` must outlive this object.
  EventLineReader(bufio::Reader& reader, EventReadMode mode, const EventFilter& filter);
  EventLineReader(bufio::Reader& reader, EventReadMode mode);
  EventLineReader(bufio::Reader& reader, EventReadMode mode, const EventFilter& filter, internal::ByteWise);
  ~EventLineReader();
  EventLineReader(const EventLineReader&) = delete;
  EventLineReader& operator=(const EventLineReader&) = delete;

  base::Result<std::string> Next();
  // The length of the line last read as it stood in the input, without its "\n" and without
  // a "\r" just before it; set whatever Next returned, but for a read error.
  size_t raw_size() const;

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

// One line with a reader of its own: the same as EventLineReader::Next.
base::Result<std::string> ReadEventLineFiltered(bufio::Reader& reader, EventReadMode mode, const EventFilter& filter);
inline base::Result<std::string> ReadEventLineFiltered(bufio::Reader& reader, EventReadMode mode) {
  return ReadEventLineFiltered(reader, mode, EventFilter{});
}

}  // namespace platform::eventfiles
