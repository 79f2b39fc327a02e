#pragma once
// Event day files: the rule that recognises and orders them, and a streaming reader that
// takes one event line and hands it back with its bulky diagnostic fields omitted or trimmed,
// within a fixed output cap, without ever holding an oversized field in memory.

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "platform/filestore/buffered_reader.h"
#include "platform/filestore/filestore.h"

namespace platform::filestore {

inline constexpr base::Sentinel kErrMalformedEventRecord{"malformed Event Log record"};
inline constexpr base::Sentinel kErrEventRecordTooLarge{
    "Event Log record exceeds the compact read limit"};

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

// Top-level key -> wanted string value. Entries with an empty wanted value filter nothing.
using EventFilter = std::map<std::string, std::string, std::less<>>;

// Reads one line from `reader` (which must stand at the start of a line; give it a large
// buffer, such as 1 MiB, for day files with big fields) and returns it without its newline, its diagnostic fields under "data" replaced as `mode` says. A line
// rejected by `filter` comes back empty with no error. Errors: base::kErrEOF at the end of
// input, kErrMalformedEventRecord, kErrEventRecordTooLarge, or a read error of the source.
// The reader is left after the line's newline in every case but a read error.
base::Result<std::string> ReadEventLineFiltered(Reader& reader, EventReadMode mode,
                                                const EventFilter& filter);
inline base::Result<std::string> ReadEventLineFiltered(Reader& reader, EventReadMode mode) {
  return ReadEventLineFiltered(reader, mode, EventFilter{});
}
// The same over a BufferedReader (a file descriptor or a block of memory); bytes after the
// line stay buffered for the next call.
base::Result<std::string> ReadEventLineFiltered(BufferedReader& reader, EventReadMode mode,
                                                const EventFilter& filter);
inline base::Result<std::string> ReadEventLineFiltered(BufferedReader& reader, EventReadMode mode) {
  return ReadEventLineFiltered(reader, mode, EventFilter{});
}

}  // namespace platform::filestore
