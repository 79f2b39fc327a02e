/*
 * Cleans event data in up to two passes, first over the whole JSON text and then inside two raw
 * output members, and makes the compact form of a line by running the event file reader over it in
 * memory.
 */
#include "domain/eventlog/sanitize.h"

#include <algorithm>
#include <map>

#include "base/json.h"
#include "platform/bufio/reader.h"
#include "platform/eventfiles/event_files.h"
#include "platform/invokers/capture.h"

namespace domain::eventlog::internal {

base::Result<std::string> SanitizeEventData(std::string data) {
  std::string out = TRY(platform::invokers::SanitizeJSON(data));
  // Only data that names a raw output member needs the second, line-wise pass.
  if (out.find("\"raw_std") == std::string::npos) return out;
  base::Result<base::json::Value> parsed = base::json::Parse(out);
  // Without an object there are no such members, so the first pass's result stands.
  if (!parsed.ok() || !parsed->is_object()) return out;
  // The map orders members by key and keeps the last of duplicates, so the text is rebuilt only
  // when a member really changed.
  std::map<std::string, base::json::Value> members;
  for (const base::json::Member& m : parsed->as_object()) members[m.key] = m.value;
  bool changed = false;
  for (const char* key : {"raw_stdout", "raw_stderr"}) {
    auto it = members.find(key);
    if (it == members.end() || !it->second.is_string() || it->second.as_string().empty()) continue;
    std::string clean = platform::invokers::SanitizeOutput(it->second.as_string());
    if (clean == it->second.as_string()) continue;
    it->second = base::json::Value(std::move(clean));
    changed = true;
  }
  if (!changed) return out;
  return base::json::Marshal(members);
}

base::Result<std::string> CompactEventLine(std::string_view line) {
  platform::bufio::MemorySource source(line);
  // The buffer is no larger than the line needs, and at least one byte for an empty line.
  platform::bufio::Reader reader(source,
                                 std::clamp<size_t>(line.size(), 1, platform::bufio::Reader::kDefaultBufferSize));
  return platform::eventfiles::ReadEventLineFiltered(reader, platform::eventfiles::EventReadMode::kCompact);
}

}  // namespace domain::eventlog::internal
