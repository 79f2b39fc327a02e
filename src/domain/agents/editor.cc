#include "domain/agents/editor.h"

#include "base/format.h"
#include "base/no_destructor.h"
#include "base/sync.h"
#include "domain/agents/files.h"
#include "domain/agents/public/agent.h"
#include "domain/agents/public/identity.h"
#include "domain/agents/public/registry.h"
#include "platform/atomicfile/atomic_file.h"
#include "platform/filestore/filestore.h"

namespace domain::agents {
namespace {

// Serialises the check and the write of identity files. The same file is reachable through
// several owners (the home's USER.md through the default Profile's and the assistant's; a home
// Agent's files through both registries), and Profile mutations do not exclude each other, so
// the lock is the process's, not an owner's.
base::Mutex& WriteMutex() {
  static base::NoDestructor<base::Mutex> mu;
  return *mu;
}

base::Error CheckEditorID(std::string_view id) {
  if (id.empty()) return base::Error::New("agents: empty agent id");
  for (char c : id) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return base::Wrapf(kErrInvalidAgentID, "agents: unsafe character in agent id");
  }
  return {};
}

}  // namespace

base::Result<FileBody> ReadFileWithMtime(const std::string& path) {
  std::string body = TRY(platform::filestore::ReadWholeFile(path));
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return base::Errno("stat", path, errno);
  return FileBody{std::move(body), internal::MtimeMillis(st)};
}

base::Result<int64_t> WriteFileWithMtime(const std::string& path, std::string_view body, int64_t expected_mtime) {
  base::MutexLock lock(WriteMutex());
  std::optional<struct stat> before = TRY_WRAP(internal::StatIfExists(path), fmt::format("fileedit: stat {}", path));
  int64_t current = before ? internal::MtimeMillis(*before) : 0;
  if (expected_mtime != 0 && before && expected_mtime != current) return base::Error(kErrMtimeConflict);
  TRY(platform::atomicfile::Write(path, body, 0600));
  struct stat after {};
  if (::stat(path.c_str(), &after) != 0) {
    return base::Wrap(base::Errno("stat", path, errno), "fileedit: stat post-rename");
  }
  int64_t written = internal::MtimeMillis(after);
  if (!before || written > current) return written;
  // The clock or the file system did not move the time: move it ourselves, so that the time
  // handed back always names this write.
  if (base::Error err = internal::SetTimes(path, internal::kKeepAccessTime, current + 1)) {
    return base::Wrapf(err, "fileedit: advance mtime {}: {}", path, err);
  }
  return current + 1;
}

base::Result<FilesystemEditor> NewProfileEditor(std::string_view root) {
  return FilesystemEditor(TRY(platform::paths::NewProfileRoot(root)));
}

base::Result<std::string> FilesystemEditor::AgentDir(std::string_view agent_id) const {
  platform::paths::ProfileRoot root = root_;
  if (root.empty()) root = TRY(HomeRoot());
  return root.AgentDir(agent_id);
}

base::Result<FileBody> FilesystemEditor::Read(std::string_view agent_id, std::string_view name) const {
  TRY(CheckEditorID(agent_id));
  if (!IsIdentityFile(name)) return base::Error(kErrUnknownIdentityFile);
  std::string dir = TRY(AgentDir(agent_id));
  return ReadFileWithMtime(platform::paths::Join({dir, name}));
}

base::Result<int64_t> FilesystemEditor::Write(std::string_view agent_id, std::string_view name, std::string_view body,
                                              int64_t expected_mtime) const {
  TRY(CheckEditorID(agent_id));
  if (!IsIdentityFile(name)) return base::Error(kErrUnknownIdentityFile);
  std::string dir = TRY(AgentDir(agent_id));
  return WriteFileWithMtime(platform::paths::Join({dir, name}), body, expected_mtime);
}

base::Result<int64_t> FilesystemEditor::MaxIdentityMtime(std::string_view agent_id) const {
  TRY(CheckEditorID(agent_id));
  std::string dir = TRY(AgentDir(agent_id));
  int64_t newest = 0;
  for (std::string_view name : {"SOUL.md", "AGENTS.md", "MEMORY.md", "USER.md", "agent.json"}) {
    std::optional<struct stat> st = TRY(internal::StatIfExists(platform::paths::Join({dir, name})));
    if (st) newest = std::max(newest, internal::MtimeMillis(*st));
  }
  return newest;
}

}  // namespace domain::agents
