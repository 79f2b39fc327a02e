/*
 * Counts Agent turns and disk use straight from the files, and finds day files with malformed
 * entry headers. Stats lists the memory folder and passes each day file to CachedCount, which
 * calls CountAgentTurns when the stored modification time differs or a recount is forced;
 * WalkBytes then sums the whole Agent folder. TranscriptIntegrityCache works apart from this: each
 * Scan builds a fresh map for one folder, reusing results of unchanged files. The two caches share
 * no state, and each has its own mutex.
 */
#include "domain/agents/stats.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>

#include "base/format.h"
#include "domain/agents/files.h"
#include "domain/agents/public/registry.h"
#include "domain/memory/public/transcript.h"
#include "platform/filestore/filestore.h"

namespace domain::agents {
namespace {

constexpr size_t kMaxHeaderLine = 64 * 1024;

bool EndsWithMD(std::string_view name) { return name.size() >= 3 && name.substr(name.size() - 3) == ".md"; }

// The UTC date as a day file's stem: 1735819200000 ms becomes 1735819200 s and then "2025-01-02".
// tm_year counts from 1900 and tm_mon from 0, hence the two additions.
std::string TodayStem(const base::Clock& clock) {
  std::time_t secs = static_cast<std::time_t>(clock.NowUnixMilli() / 1000);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  return fmt::format("{:04d}-{:02d}-{:02d}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

int64_t NanosOf(const struct stat& st) {
  return static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

}  // namespace

bool IsAgentTurnHeader(std::string_view line) {
  // "### HH:MM agent" is exactly 15 characters, so this length check keeps the fixed positions
  // below within the line.
  if (line.size() < 15 || line.substr(0, 4) != "### ") return false;
  // In "### 10:00 agent" the colon is at 6 and the space at 9. "### 1:00 agent" has '0' at 6 and
  // fails here.
  if (line[6] != ':' || line[9] != ' ') return false;
  if (line.substr(10, 5) != "agent") return false;
  // Without this, "### 10:00 agents [kind:turn]" would pass as the Agent's own turn.
  if (line.size() > 15 && line[15] != ' ') return false;
  return line.find("[kind:turn]") != std::string_view::npos || line.find("[ts:") != std::string_view::npos;
}

namespace {

// One header candidate: the line at `begin` (up to "\n" or the end), or none when it runs past
// the 64 KiB limit.
bool HeaderAt(std::string_view text, size_t begin) {
  std::string_view rest = text.substr(begin);
  // Room for 64 KiB of text plus "\r\n". The bound stops a huge line from being searched to its
  // end just to be refused.
  size_t window = std::min(rest.size(), kMaxHeaderLine + 2);
  const void* nl = std::memchr(rest.data(), '\n', window);
  size_t len = nl != nullptr ? static_cast<size_t>(static_cast<const char*>(nl) - rest.data()) : rest.size();
  // With no break in the window, the line is either too long or the last one of the text. A last
  // line may have one byte over the limit, since that byte can still prove to be a "\r".
  if (nl == nullptr && rest.size() > kMaxHeaderLine + 1) return false;
  std::string_view line = rest.substr(0, len);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  // Catches a line of 64 KiB + 1 bytes that got through the window but had no "\r" to drop.
  if (line.size() > kMaxHeaderLine) return false;
  return IsAgentTurnHeader(line);
}

// At the top of the loop `p` stands at the start of a line. An empty text never enters the loop
// and gives 0.
int64_t CountAgentTurnsIn(std::string_view text) {
  int64_t count = 0;
  const char* p = text.data();
  const char* end = p + text.size();
  while (p < end) {
    // Headers begin a line with "### "; every other line is only passed over.
    if (end - p >= 4 && p[0] == '#' && p[1] == '#' && p[2] == '#' && p[3] == ' ' &&
        HeaderAt(text, static_cast<size_t>(p - text.data()))) {
      ++count;
    }
    const void* nl = std::memchr(p, '\n', static_cast<size_t>(end - p));
    // The last line has no break, and it was already tested above, so nothing is left.
    if (nl == nullptr) break;
    p = static_cast<const char*>(nl) + 1;
  }
  return count;
}

}  // namespace

base::Result<int64_t> CountAgentTurns(const std::string& path) {
  // Lines of any length are read: a pasted log on one line is no header, never an error.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::Errno("open", path, errno);
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    // close() may overwrite errno, so the code is saved first.
    int code = errno;
    ::close(fd);
    return base::Errno("stat", path, code);
  }
  // One read of the whole file into a buffer kept per thread: most day files are a few
  // hundred KiB, and growing a fresh string for each costs more than the scan itself.
  thread_local std::string buf;
  size_t want = static_cast<size_t>(st.st_size) + 1;  // one more byte notices growth
  // The buffer only grows here, so bytes of an earlier, longer file can remain beyond what this
  // call reads; `got` marks the valid end.
  if (buf.size() < want) buf.resize(want);
  size_t got = 0;
  for (;;) {
    // A read of length 0 returns 0 and would look like the end of the file, so a full buffer must
    // grow first. For an unchanged 100-byte file the buffer has at least 101 bytes: one read gets
    // 100, the next returns 0, and nothing grows.
    if (got == buf.size()) buf.resize(buf.size() * 2);
    ssize_t n = ::read(fd, buf.data() + got, buf.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      int code = errno;
      ::close(fd);
      return base::Errno("read", path, code);
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  int64_t count = CountAgentTurnsIn(std::string_view(buf.data(), got));
  // clear() would keep the capacity; swapping with an empty string releases it. This must come
  // after the count, whose view points into the buffer.
  if (buf.size() > (size_t{8} << 20)) std::string().swap(buf);  // do not keep a huge file's buffer
  return count;
}

base::Result<int64_t> WalkBytes(const std::string& dir) {
  base::Result<std::vector<platform::filestore::DirEntry>> entries = platform::filestore::ReadDir(dir);
  if (!entries.ok()) {
    if (base::Is(entries.error(), base::kErrNotExist)) return int64_t{0};
    return entries.error();
  }
  int64_t total = 0;
  for (const platform::filestore::DirEntry& e : *entries) {
    std::string path = platform::paths::Join({dir, e.name});
    struct stat st {};
    // lstat describes a link itself, so a link to a folder is not entered and cannot lead the
    // recursion in a circle.
    if (::lstat(path.c_str(), &st) != 0) {
      // An entry removed since the listing is skipped; any other failure ends the walk with an
      // error.
      if (errno == ENOENT) continue;
      return base::Errno("lstat", path, errno);
    }
    // A folder adds only its contents, not the size of its own directory entry.
    if (S_ISDIR(st.st_mode)) {
      total += TRY(WalkBytes(path));
      continue;
    }
    total += static_cast<int64_t>(st.st_size);
  }
  return total;
}

// A root that NewProfileRoot refuses is returned as an error. The clock is held as a plain
// pointer, so it must outlive the result.
base::Result<std::unique_ptr<FilesystemStats>> NewProfileStats(std::string_view root, const base::Clock* clock) {
  return std::make_unique<FilesystemStats>(TRY(platform::paths::NewProfileRoot(root)), clock);
}

base::Result<platform::paths::ProfileRoot> FilesystemStats::Root() const {
  if (!root_.empty()) return root_;
  return HomeRoot();
}

// Looks up under the lock, counts without it, then locks again to store. A failed count returns
// before the store, so no wrong number is cached.
base::Result<int64_t> FilesystemStats::CachedCount(const std::string& agent_id, const std::string& key,
                                                   const std::string& path, int64_t mtime, bool force) {
  {
    base::MutexLock lock(mu_);
    auto& files = cache_[agent_id];
    auto it = files.find(key);
    if (it != files.end() && !force && it->second.mtime == mtime) return it->second.count;
  }
  int64_t count = TRY(CountAgentTurns(path));
  base::MutexLock lock(mu_);
  // The stored time was taken before the read. If the file is written later and its time moves,
  // the next lookup misses and counts again.
  cache_[agent_id][key] = {mtime, count};
  return count;
}

base::Result<AgentStats> FilesystemStats::Stats(std::string_view agent_id) {
  platform::paths::ProfileRoot root = TRY(Root());
  std::string memory_dir = TRY(root.MemoryDir(agent_id));
  std::string agent_dir = TRY(root.AgentDir(agent_id));
  AgentStats out;
  base::Result<std::vector<platform::filestore::DirEntry>> entries = platform::filestore::ReadDir(memory_dir);
  // A missing memory folder leaves turns, days and last turn at their defaults, and the disk size
  // is still computed below.
  if (!entries.ok() && !base::Is(entries.error(), base::kErrNotExist)) return entries.error();
  if (entries.ok()) {
    std::string today = TodayStem(clock_ != nullptr ? *clock_ : base::RealClock());
    std::string id(agent_id);
    for (const platform::filestore::DirEntry& e : *entries) {
      if (e.is_dir || !EndsWithMD(e.name)) continue;
      std::string path = platform::paths::Join({memory_dir, e.name});
      struct stat st {};
      if (::stat(path.c_str(), &st) != 0) return base::Errno("stat", path, errno);
      int64_t mtime = internal::MtimeMillis(st);
      // The last turn time is the newest file modification time; the "[ts:" tags are not read.
      out.last_turn_ts = std::max(out.last_turn_ts, mtime);
      std::string stem = e.name.substr(0, e.name.size() - 3);
      // Today's file is forced because it can gain turns without its millisecond time changing.
      out.turns += TRY(CachedCount(id, "memory:" + stem, path, mtime, stem == today));
      ++out.days;
    }
  }
  out.bytes = TRY(WalkBytes(agent_dir));
  return out;
}

std::vector<std::string> TranscriptIntegrityCache::Scan(const std::string& memory_dir) {
  base::MutexLock lock(mu_);
  base::Result<std::vector<platform::filestore::DirEntry>> entries = platform::filestore::ReadDir(memory_dir);
  // A folder that cannot be listed loses its cached results and gives no warnings, so the caller
  // sees no error.
  if (!entries.ok()) {
    dirs_.erase(memory_dir);
    return {};
  }
  std::map<std::string, Entry> previous;
  if (auto it = dirs_.find(memory_dir); it != dirs_.end()) previous = std::move(it->second);
  std::map<std::string, Entry> next;
  std::vector<std::string> warnings;
  for (const platform::filestore::DirEntry& e : *entries) {
    if (e.is_dir || !EndsWithMD(e.name)) continue;
    std::string path = platform::paths::Join({memory_dir, e.name});
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    // The values follow the field order of Entry; the last 0 is `skipped`, filled in below.
    Entry entry{st.st_dev, st.st_ino, st.st_size, NanosOf(st), 0};
    auto old = previous.find(e.name);
    // The inode matters: a file renamed over the old one can have the same size and time.
    if (old != previous.end() && old->second.dev == entry.dev && old->second.ino == entry.ino &&
        old->second.size == entry.size && old->second.mtime_ns == entry.mtime_ns) {
      entry.skipped = old->second.skipped;
    } else {
      base::Result<std::string> text = platform::filestore::ReadWholeFile(path);
      // No entry is kept for an unreadable file, so the next Scan tries it again.
      if (!text.ok()) continue;
      entry.skipped = memory::CountMalformedTranscriptHeaders(*text);
    }
    next[e.name] = entry;
    // Reused results warn too, so an unchanged bad file is reported on each Scan.
    if (entry.skipped > 0) {
      warnings.push_back(fmt::format("transcript {}: {} malformed line(s) skipped", e.name, entry.skipped));
    }
  }
  // Replacing the whole map forgets files that are gone from the folder.
  dirs_[memory_dir] = std::move(next);
  return warnings;
}

void TranscriptIntegrityCache::Retain(const std::set<std::string>& agent_ids) {
  base::MutexLock lock(mu_);
  for (auto it = dirs_.begin(); it != dirs_.end();) {
    // The folder is agents/ID/memory: its parent's name is the Agent id.
    std::string parent = platform::paths::Clean(it->first + "/..");
    size_t slash = parent.rfind('/');
    std::string id = slash == std::string::npos ? parent : parent.substr(slash + 1);
    // erase() returns the next iterator, so the loop must not advance by itself.
    // "/p/agents/main/memory" gives "main", and the folder stays only if that id is in the set.
    it = agent_ids.count(id) > 0 ? std::next(it) : dirs_.erase(it);
  }
}

size_t TranscriptIntegrityCache::CachedFolders() {
  base::MutexLock lock(mu_);
  return dirs_.size();
}

}  // namespace domain::agents
