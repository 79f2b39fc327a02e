#include "domain/storage/public/storage.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/paths/paths.h"

namespace domain::storage {
namespace {

constexpr const char* kIndexFiles[] = {".index.sqlite", ".index.sqlite-wal", ".index.sqlite-shm"};

int64_t UnixMilli(const struct timespec& ts) { return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1'000'000; }

struct DirCloser {
  DIR* dir;
  ~DirCloser() { ::closedir(dir); }
};

struct FileFacts {
  int64_t size = 0;
  int64_t mtime_ms = 0;
};

// A regular file named `name` in the folder `at`, not through a link. Nothing when it has
// vanished since its folder was listed, or is no longer a regular file: it is no longer part
// of the tree. `path` names it in errors.
base::Result<std::optional<FileFacts>> RegularFile(int at, const char* name, const std::string& path) {
  struct stat st;
  if (::fstatat(at, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
    int e = errno;
    if (e == ENOENT) return std::optional<FileFacts>();
    return base::Errno("lstat", path, e);
  }
  if (!S_ISREG(st.st_mode)) return std::optional<FileFacts>();
  return std::optional<FileFacts>(FileFacts{static_cast<int64_t>(st.st_size), UnixMilli(st.st_mtim)});
}

// The entry's type from the listing, asked of the file system when the listing does not say.
// DT_UNKNOWN again when the entry has vanished.
base::Result<unsigned char> EntryType(int at, const struct dirent& ent, const std::string& path) {
  if (ent.d_type != DT_UNKNOWN) return ent.d_type;
  struct stat st;
  if (::fstatat(at, ent.d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
    int e = errno;
    if (e == ENOENT) return static_cast<unsigned char>(DT_UNKNOWN);
    return base::Errno("lstat", path, e);
  }
  if (S_ISDIR(st.st_mode)) return static_cast<unsigned char>(DT_DIR);
  if (S_ISREG(st.st_mode)) return static_cast<unsigned char>(DT_REG);
  return static_cast<unsigned char>(DT_LNK);  // anything else is skipped alike
}

bool IsDots(const char* name) { return name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0)); }

// Walks the open folder `fd` (taken over) and everything below it. `visit(at, name, path)` is
// called for every entry the listing calls a regular file. Sub-folders are opened without
// following links, so nothing outside the tree is reached and no walk can loop; one that
// vanished or was replaced by something else meanwhile is passed over. One descriptor is held
// per level.
template <class Visit>
base::Error WalkOpenFolder(int fd, std::string& path, Visit& visit) {
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    int e = errno;
    ::close(fd);
    return base::Errno("fdopendir", path, e);
  }
  DirCloser closer{dir};
  const int at = ::dirfd(dir);
  const size_t base_len = path.size();
  for (;;) {
    errno = 0;
    struct dirent* ent = ::readdir(dir);
    if (ent == nullptr) {
      if (errno != 0) return base::Errno("readdirent", path, errno);
      return {};
    }
    if (IsDots(ent->d_name)) continue;
    path.resize(base_len);
    path += '/';
    path += ent->d_name;
    unsigned char type = TRY(EntryType(at, *ent, path));
    if (type == DT_DIR) {
      int child = ::openat(at, ent->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (child < 0) {
        int e = errno;
        if (e == ENOENT || e == ENOTDIR || e == ELOOP) continue;
        return base::Errno("open", path, e);
      }
      TRY(WalkOpenFolder(child, path, visit));
    } else if (type == DT_REG) {
      TRY(visit(at, ent->d_name, path));
    }
  }
}

// Walks `root` and everything below it. The root itself is not followed either: a link there
// measures nothing, a regular file is visited alone, a missing root is an empty tree.
template <class Visit>
base::Error WalkTree(const std::string& root, Visit& visit) {
  struct stat st;
  if (::lstat(root.c_str(), &st) != 0) {
    int e = errno;
    if (e == ENOENT) return {};
    return base::Errno("lstat", root, e);
  }
  if (S_ISREG(st.st_mode)) return visit(AT_FDCWD, root.c_str(), root);
  if (!S_ISDIR(st.st_mode)) return {};
  int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    int e = errno;
    if (e == ENOENT || e == ENOTDIR || e == ELOOP) return {};
    return base::Errno("open", root, e);
  }
  std::string path = root;
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return WalkOpenFolder(fd, path, visit);
}

// The immediate sub-folders of HOME/agents, sorted; none when it does not exist. The folder
// itself may be a link (the home's Agents kept elsewhere); its entries are not followed.
base::Result<std::vector<std::string>> AgentFolders(const std::string& root) {
  std::vector<std::string> out;
  DIR* dir = ::opendir(root.c_str());
  if (dir == nullptr) {
    int e = errno;
    if (e == ENOENT) return out;
    return base::Errno("open", root, e);
  }
  DirCloser closer{dir};
  const int at = ::dirfd(dir);
  for (;;) {
    errno = 0;
    struct dirent* ent = ::readdir(dir);
    if (ent == nullptr) {
      if (errno != 0) return base::Errno("readdirent", root, errno);
      break;
    }
    if (IsDots(ent->d_name)) continue;
    unsigned char type = TRY(EntryType(at, *ent, root + "/" + ent->d_name));
    if (type == DT_DIR) out.emplace_back(ent->d_name);
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

base::Result<int64_t> AgentIndexBytes(const std::string& agent_dir) {
  int64_t total = 0;
  for (const char* name : kIndexFiles) {
    std::string path = agent_dir + "/" + name;
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) {
      int e = errno;
      if (e == ENOENT) continue;
      return base::Errno("stat", path, e);
    }
    total += st.st_size;
  }
  return total;
}

base::Result<int64_t> DirBytes(const std::string& dir) {
  int64_t total = 0;
  auto visit = [&total](int at, const char* name, const std::string& path) -> base::Error {
    std::optional<FileFacts> f = TRY(RegularFile(at, name, path));
    if (f) total += f->size;
    return {};
  };
  TRY(WalkTree(dir, visit));
  return total;
}

base::Result<EventLogFigures> EventLogBytes(const std::string& dir) {
  EventLogFigures out;
  auto visit = [&out](int at, const char* name, const std::string& path) -> base::Error {
    if (!std::string_view(name).ends_with(".jsonl")) return {};
    std::optional<FileFacts> f = TRY(RegularFile(at, name, path));
    if (f) {
      out.bytes += f->size;
      out.last_modified_ms = std::max(out.last_modified_ms, f->mtime_ms);
    }
    return {};
  };
  TRY(WalkTree(dir, visit));
  return out;
}

base::Result<Sizes> Measure() {
  Sizes s;
  std::string agents = TRY(platform::paths::AgentsRoot());
  std::vector<std::string> ids = TRY(AgentFolders(agents));
  for (const std::string& id : ids) {
    std::string folder = agents + "/" + id;
    s.index_bytes += TRY(AgentIndexBytes(folder));
    s.transcript_bytes += TRY(DirBytes(folder + "/memory"));
  }
  std::string events_dir = TRY(platform::paths::EventsDir());
  EventLogFigures events = TRY(EventLogBytes(events_dir));
  s.event_log_bytes = events.bytes;
  s.last_event_ms = events.last_modified_ms;
  std::string voice_dir = TRY(platform::paths::VoiceModelsDir());
  s.voice_model_bytes = TRY(DirBytes(voice_dir));
  s.total_bytes = s.index_bytes + s.event_log_bytes + s.transcript_bytes + s.voice_model_bytes;
  return s;
}

}  // namespace domain::storage
