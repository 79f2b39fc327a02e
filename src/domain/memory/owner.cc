/*
 * Lends an Agent's Store to a callback while holding admission, and builds both the transcript
 * read and the index rebuild on that one path. The transcript read checks its day text before it
 * asks for admission, because the day becomes part of a file path. Failures of admission or of
 * opening the Store go back to the caller through TRY, and the callback never runs.
 */
#include "domain/memory/owner.h"

#include <fcntl.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>

#include "base/format.h"
#include "domain/memory/public/store.h"

namespace domain::memory {

namespace {

bool Digits(std::string_view s) {
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return !s.empty();
}

}  // namespace

bool ValidDay(std::string_view day) {
  // The length test comes first, so the indexing and substr calls below stay in range.
  if (day.size() != 10 || day[4] != '-' || day[7] != '-') return false;
  if (!Digits(day.substr(0, 4)) || !Digits(day.substr(5, 2)) || !Digits(day.substr(8, 2))) return false;
  int month = (day[5] - '0') * 10 + (day[6] - '0');
  int dom = (day[8] - '0') * 10 + (day[9] - '0');
  return month >= 1 && month <= 12 && dom >= 1 && dom <= 31;
}

base::Error Owner::WithStore(std::string_view agent_id, const std::function<base::Error(Store&)>& fn) const {
  if (runtime_ == nullptr) return kErrRuntimeNotConfigured;
  if (agent_id.empty()) agent_id = "main";
  // Held in a named local until `fn` has returned; the Store pointer may be used only under this
  // admission, so it is fetched afterwards.
  base::Registration work = TRY(runtime_->AcquireRead(agent_id));
  Store* store = TRY(runtime_->MemoryStore(agent_id));
  return fn(*store);
}

base::Result<std::string> Owner::ReadTranscriptDay(std::string_view agent_id, std::string_view day) const {
  if (runtime_ == nullptr) return kErrRuntimeNotConfigured;
  if (day.empty()) return kErrEmptyDay;
  if (!ValidDay(day)) return base::Wrapf(kErrInvalidDay, "memory: invalid day {}: want YYYY-MM-DD", base::Quote(day));
  std::string body;
  TRY(WithStore(agent_id, [&](Store& store) -> base::Error {
    std::string path = store.AbsPath("memory/" + std::string(day) + ".md");
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      if (errno == ENOENT) return {};
      return base::Wrap(base::Errno("open", path, errno), "memory: read transcript");
    }
    char buf[65536];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        // Saved first, because close may overwrite errno.
        int e = errno;
        ::close(fd);
        return base::Wrap(base::Errno("read", path, e), "memory: read transcript");
      }
      if (n == 0) break;
      body.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return {};
  }));
  return body;
}

base::Error Owner::Rebuild(std::string_view agent_id) const {
  return WithStore(agent_id, [](Store& store) { return store.Rebuild(); });
}

}  // namespace domain::memory
