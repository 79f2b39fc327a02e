#pragma once
// The folder watcher as the Skills watch loop sees it, so that tests can hand it a scripted
// one. The default wraps the kernel's change notices (platform/fswatch).

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/result.h"
#include "platform/fswatch/fswatch.h"

namespace domain::skills {

using WatchEvent = platform::fswatch::Event;
using WatchItem = platform::fswatch::Item;
// Remove's answer for a path that was not watched.
inline constexpr const base::Sentinel& kErrNotWatched = platform::fswatch::kErrNotWatched;

class FileWatcher {
 public:
  virtual ~FileWatcher() = default;
  virtual base::Error Add(const std::string& path) = 0;
  // Ends the watcher: Next answers kClosed from then on.
  virtual base::Error Close() = 0;
  // The next event or error; kClosed once closed. Blocks.
  virtual WatchItem Next() = 0;
  // The next event or error already queued, without waiting; nothing when none is. A
  // watcher that cannot tell answers nothing, and each event is then handled on its own.
  virtual std::optional<WatchItem> Poll() { return std::nullopt; }
  virtual base::Error Remove(const std::string& path) = 0;
};

using WatcherFactory = std::function<base::Result<std::unique_ptr<FileWatcher>>()>;

// Makes watchers over the kernel's change notices.
WatcherFactory DefaultWatcherFactory();

}  // namespace domain::skills
