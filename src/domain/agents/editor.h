#pragma once
// Reading and writing an Agent's identity files with the modification time the writer last
// saw, so that an edit made on stale text is refused instead of overwriting a newer one.
//
//   FileBody soul = TRY(editor.Read("main", "SOUL.md"));
//   int64_t next = TRY(editor.Write("main", "SOUL.md", text, soul.mtime));  // kErrMtimeConflict
//                                                                           // when it moved
// Times are Unix milliseconds; an expected time of 0 turns the check off; every successful
// write of an existing file returns a time strictly later than the one it replaced.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"
#include "platform/paths/paths.h"

namespace domain::agents {

struct FileBody {
  std::string body;
  int64_t mtime = 0;
  friend bool operator==(const FileBody&, const FileBody&) = default;
};
TW_JSON_FIELDS(FileBody, base::json::Field("body", &FileBody::body), base::json::Field("mtime", &FileBody::mtime))

class Editor {
 public:
  virtual ~Editor() = default;
  // The newest time of SOUL.md, AGENTS.md, MEMORY.md, USER.md and agent.json; 0 for none.
  virtual base::Result<int64_t> MaxIdentityMtime(std::string_view agent_id) const = 0;
  // A missing file is an error here (kErrNotExist).
  virtual base::Result<FileBody> Read(std::string_view agent_id, std::string_view name) const = 0;
  virtual base::Result<int64_t> Write(std::string_view agent_id, std::string_view name, std::string_view body,
                                      int64_t expected_mtime) const = 0;
};

// The editor of one Profile root's Agent folders; an empty root means the application home,
// resolved on every call. Agent ids may hold only A-Z, a-z, 0-9, "-" and "_".
class FilesystemEditor final : public Editor {
 public:
  FilesystemEditor() = default;
  explicit FilesystemEditor(platform::paths::ProfileRoot root) : root_(std::move(root)) {}

  base::Result<int64_t> MaxIdentityMtime(std::string_view agent_id) const override;
  base::Result<FileBody> Read(std::string_view agent_id, std::string_view name) const override;
  base::Result<int64_t> Write(std::string_view agent_id, std::string_view name, std::string_view body,
                              int64_t expected_mtime) const override;

 private:
  base::Result<std::string> AgentDir(std::string_view agent_id) const;
  platform::paths::ProfileRoot root_;
};

base::Result<FilesystemEditor> NewProfileEditor(std::string_view root);

// The text and time of a file; its read and look-up errors unchanged.
base::Result<FileBody> ReadFileWithMtime(const std::string& path);
// Writes `body` (atomically, mode 0600) unless the file exists with another time than a
// non-zero `expected_mtime` (kErrMtimeConflict, the file untouched). The check and the write
// of every such write in the process run under one lock, so two writers that saw the same
// time never both succeed.
base::Result<int64_t> WriteFileWithMtime(const std::string& path, std::string_view body, int64_t expected_mtime);

}  // namespace domain::agents
