#pragma once
// How much an Agent has talked and how much disk its folder takes, and which transcript day
// files hold malformed entry headers. Both read the files directly (never the memory index)
// and cache per file, so listing many Agents does not reread every transcript each time.
//
//   FilesystemStats stats(root, &clock);
//   AgentStats s = TRY(stats.Stats("main"));   // turns, days, bytes, last turn time
//
// Threads: both are safe from any thread. FilesystemStats counts outside its lock (two calls
// may count one file twice; the later store wins); the integrity cache holds its lock while it
// reads, so scans of one Owner run one at a time.

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/result.h"
#include "base/sync.h"
#include "domain/agents/public/records.h"
#include "platform/paths/paths.h"

namespace domain::agents {

class StatsSource {
 public:
  virtual ~StatsSource() = default;
  virtual base::Result<AgentStats> Stats(std::string_view agent_id) = 0;
};

// Whether a transcript line is an Agent turn header: "### HH:MM agent" followed by the end or
// a space, carrying "[kind:turn]" or "[ts:" somewhere.
bool IsAgentTurnHeader(std::string_view line);
// The Agent turn headers of one file, read in blocks: lines of any length are read (a line
// over 64 KiB is never a header), "\r" before a line break dropped.
base::Result<int64_t> CountAgentTurns(const std::string& path);

class FilesystemStats final : public StatsSource {
 public:
  // Without a root the application home is the root, resolved on every call. The clock tells
  // today's UTC date, whose file is always counted again; the real clock when null.
  explicit FilesystemStats(platform::paths::ProfileRoot root = {}, const base::Clock* clock = nullptr)
      : root_(std::move(root)), clock_(clock) {}

  base::Result<AgentStats> Stats(std::string_view agent_id) override EXCLUDES(mu_);

 private:
  struct DayEntry {
    int64_t mtime = 0;
    int64_t count = 0;
  };
  base::Result<platform::paths::ProfileRoot> Root() const;
  base::Result<int64_t> CachedCount(const std::string& agent_id, const std::string& key, const std::string& path,
                                    int64_t mtime, bool force) EXCLUDES(mu_);

  const platform::paths::ProfileRoot root_;
  const base::Clock* const clock_;
  base::Mutex mu_;
  std::map<std::string, std::map<std::string, DayEntry>> cache_ GUARDED_BY(mu_);
};

// The transcript integrity results of each memory folder, kept while the files stay the same
// (device, inode, size and modification time).
class TranscriptIntegrityCache {
 public:
  // The warnings of the folder's day files, in file-name order.
  std::vector<std::string> Scan(const std::string& memory_dir) EXCLUDES(mu_);
  // Drops what is cached for Agents not in `agent_ids`.
  void Retain(const std::set<std::string>& agent_ids) EXCLUDES(mu_);
  // How many folders are cached (for tests).
  size_t CachedFolders() EXCLUDES(mu_);

 private:
  struct Entry {
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    int64_t mtime_ns = 0;
    int64_t skipped = 0;
  };
  base::Mutex mu_;
  std::map<std::string, std::map<std::string, Entry>> dirs_ GUARDED_BY(mu_);
};

// The total size of what lies under `dir`, links not followed (a link counts its own size); a
// missing folder is 0.
base::Result<int64_t> WalkBytes(const std::string& dir);

// The statistics of the Profile rooted at `root` (absolute).
base::Result<std::unique_ptr<FilesystemStats>> NewProfileStats(std::string_view root,
                                                               const base::Clock* clock = nullptr);

}  // namespace domain::agents
