#include "domain/eventlog/sanitize.h"

#include <errno.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <map>

#include "base/json.h"
#include "platform/filestore/filestore.h"
#include "platform/filestore/event_files.h"
#include "platform/invokers/capture.h"

namespace domain::eventlog::internal {

base::Result<std::string> SanitizeEventData(std::string data) {
  std::string out = TRY(platform::invokers::SanitizeJSON(data));
  // Only data that names a raw output member needs the second, line-wise pass.
  if (out.find("\"raw_std") == std::string::npos) return out;
  base::Result<base::json::Value> parsed = base::json::Parse(out);
  if (!parsed.ok() || !parsed->is_object()) return out;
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
  // The line reader reads from a descriptor; an anonymous memory file carries the line to it.
  int fd = ::memfd_create("eventlog-line", MFD_CLOEXEC);
  if (fd < 0) return base::Errno("memfd_create", errno);
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  for (size_t done = 0; done < line.size();) {
    ssize_t n = ::pwrite(fd, line.data() + done, line.size() - done, static_cast<off_t>(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Errno("write", "memfd:eventlog-line", errno);
    }
    done += static_cast<size_t>(n);
  }
  platform::filestore::Reader reader(fd, "memfd:eventlog-line", std::clamp<size_t>(line.size() + 1, 1, 1u << 20));
  return platform::filestore::ReadEventLineFiltered(reader, platform::filestore::EventReadMode::kCompact);
}

}  // namespace domain::eventlog::internal
