#pragma once
// Folder change notices from the kernel (inotify): one watcher watches single folders (not
// recursively) and hands out what happened to entries directly inside them. Links are never
// followed. `Next` blocks until something arrives or `Close` is called (from any thread).
//
//   auto w = TRY(fswatch::Watcher::New());
//   TRY(w->Add("/x/skills"));
//   for (fswatch::Item it = w->Next(); it.kind != fswatch::Item::kClosed; it = w->Next()) ...

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/result.h"
#include "base/sync.h"

namespace platform::fswatch {

inline constexpr base::Sentinel kErrNotWatched{"fswatch: can't remove non-existent watch"};
inline constexpr base::Sentinel kErrWatcherClosed{"fswatch: watcher already closed"};

enum Op : uint32_t {
  kCreate = 1,    // an entry was made or moved in
  kWrite = 2,     // a file opened for writing was closed
  kRemove = 4,    // an entry was deleted (or the watched folder itself, when its parent is not watched)
  kRename = 8,    // an entry was moved away (or the watched folder itself, as above)
  kChmod = 16,    // attributes changed
  kOverflow = 32  // the kernel queue overflowed: notices were lost (path empty)
};

struct Event {
  std::string path;  // the watched folder joined with the entry's name
  uint32_t ops = 0;
};

struct Item {
  enum Kind { kEvent, kError, kClosed };
  Kind kind = kClosed;
  Event event;
  base::Error error;
};

class Watcher {
 public:
  // Errors: "fswatch: inotify_init1: ...".
  static base::Result<std::unique_ptr<Watcher>> New();
  ~Watcher();
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;

  // Starts watching one folder (a link is refused, not followed).
  base::Error Add(const std::string& path) EXCLUDES(mu_);
  // kErrNotWatched for a path that is not watched.
  base::Error Remove(const std::string& path) EXCLUDES(mu_);
  // The next notice; kClosed once Close has been called. One reader at a time.
  Item Next() EXCLUDES(mu_);
  // The next notice the kernel already holds, without waiting; nothing when none is queued.
  // The same reader as Next.
  std::optional<Item> Poll() EXCLUDES(mu_);
  // Wakes Next and makes it answer kClosed from then on. Later calls do nothing.
  base::Error Close() EXCLUDES(mu_);

 private:
  Watcher(int fd, int wake);
  std::optional<Item> Take(bool wait) EXCLUDES(mu_);

  const int fd_;
  const int wake_;
  base::Mutex mu_;
  bool closed_ GUARDED_BY(mu_) = false;
  std::map<int, std::string> paths_ GUARDED_BY(mu_);
  std::map<std::string, int> wds_ GUARDED_BY(mu_);
  // Read but not yet handed out; touched by the one reader only.
  std::string buffer_;
  size_t offset_ = 0;
};

}  // namespace platform::fswatch
