#include "platform/fswatch/fswatch.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace platform::fswatch {

namespace {
constexpr uint32_t kMask = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_CLOSE_WRITE | IN_ATTRIB |
                           IN_DELETE_SELF | IN_MOVE_SELF | IN_DONT_FOLLOW | IN_ONLYDIR | IN_EXCL_UNLINK;

std::string ParentOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos || slash == 0) return "/";
  return path.substr(0, slash);
}
}  // namespace

base::Result<std::unique_ptr<Watcher>> Watcher::New() {
  int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) return base::Errno("fswatch: inotify_init1", errno);
  int wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wake < 0) {
    int e = errno;
    ::close(fd);
    return base::Errno("fswatch: eventfd", e);
  }
  return std::unique_ptr<Watcher>(new Watcher(fd, wake));
}

Watcher::Watcher(int fd, int wake) : fd_(fd), wake_(wake) {}

Watcher::~Watcher() {
  ::close(fd_);
  ::close(wake_);
}

base::Error Watcher::Add(const std::string& path) {
  base::MutexLock lock(mu_);
  if (closed_) return kErrWatcherClosed;
  int wd = ::inotify_add_watch(fd_, path.c_str(), kMask);
  if (wd < 0) return base::Errno("inotify_add_watch", path, errno);
  // The same folder under a new name (a rename) keeps its watch descriptor.
  auto old = paths_.find(wd);
  if (old != paths_.end()) wds_.erase(old->second);
  paths_[wd] = path;
  wds_[path] = wd;
  return {};
}

base::Error Watcher::Remove(const std::string& path) {
  base::MutexLock lock(mu_);
  auto it = wds_.find(path);
  if (it == wds_.end()) return kErrNotWatched;
  int wd = it->second;
  wds_.erase(it);
  paths_.erase(wd);
  if (::inotify_rm_watch(fd_, wd) != 0 && errno != EINVAL) return base::Errno("inotify_rm_watch", path, errno);
  return {};
}

base::Error Watcher::Close() {
  base::MutexLock lock(mu_);
  if (closed_) return {};
  closed_ = true;
  uint64_t one = 1;
  if (::write(wake_, &one, sizeof one) < 0) return base::Errno("fswatch: wake", errno);
  return {};
}

Item Watcher::Next() { return *Take(true); }

std::optional<Item> Watcher::Poll() { return Take(false); }

std::optional<Item> Watcher::Take(bool wait) {
  while (true) {
    {
      base::MutexLock lock(mu_);
      if (closed_) return Item{};  // kClosed
      while (offset_ + sizeof(inotify_event) <= buffer_.size()) {
        inotify_event ev;
        std::memcpy(&ev, buffer_.data() + offset_, sizeof ev);
        std::string name;
        if (ev.len > 0) name = std::string(buffer_.data() + offset_ + sizeof ev);  // NUL-padded
        offset_ += sizeof ev + ev.len;
        if (ev.mask & IN_Q_OVERFLOW) return Item{Item::kEvent, Event{"", kOverflow}, {}};
        auto wd = paths_.find(ev.wd);
        if (wd == paths_.end()) continue;  // a watch already removed
        std::string dir = wd->second;
        if (ev.mask & IN_IGNORED) {
          wds_.erase(dir);
          paths_.erase(wd);
          continue;
        }
        uint32_t ops = 0;
        if (ev.mask & (IN_DELETE_SELF | IN_MOVE_SELF)) {
          // The parent reports the entry itself when it is watched too.
          if (wds_.count(ParentOf(dir)) > 0) continue;
          ops = (ev.mask & IN_DELETE_SELF) ? kRemove : kRename;
          return Item{Item::kEvent, Event{dir, ops}, {}};
        }
        if (ev.mask & (IN_CREATE | IN_MOVED_TO)) ops |= kCreate;
        if (ev.mask & IN_CLOSE_WRITE) ops |= kWrite;
        if (ev.mask & IN_DELETE) ops |= kRemove;
        if (ev.mask & IN_MOVED_FROM) ops |= kRename;
        if (ev.mask & IN_ATTRIB) ops |= kChmod;
        if (ops == 0) continue;
        return Item{Item::kEvent, Event{name.empty() ? dir : dir + "/" + name, ops}, {}};
      }
      buffer_.erase(0, offset_);
      offset_ = 0;
    }
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
    int n = ::poll(fds, 2, wait ? -1 : 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Item{Item::kError, {}, base::Errno("fswatch: poll", errno)};
    }
    if (n == 0) return std::nullopt;
    if (fds[1].revents != 0) continue;  // closed: answered above
    char buf[65536];
    ssize_t got = ::read(fd_, buf, sizeof buf);
    if (got < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      return Item{Item::kError, {}, base::Errno("fswatch: read", errno)};
    }
    buffer_.append(buf, static_cast<size_t>(got));
  }
}

}  // namespace platform::fswatch
