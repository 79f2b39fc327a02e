#pragma once
// The host file browser: sessions that list host folders for the web UI (remote browsers above
// all, which cannot name host paths) and turn chosen paths into checked selections. One
// Selector serves the whole application; a session is keyed only by its random id and lives
// at most `session_ttl` from its start. Every path it hands out is canonical (absolute,
// cleaned, links resolved). Every refusal is a Failure.

#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/result.h"
#include "base/sync.h"

namespace domain::fileselection {

// Names browsing the host computer: the start of the input-source title, and the words of
// the web UI's add-input menu and of the assistant's help text.
inline constexpr std::string_view kDefaultBrowseLabel = "Browse this computer";

class Failure final : public base::ErrorNode {
 public:
  Failure(std::string_view code, std::string message) : code_(code), message_(std::move(message)) {}
  void Format(std::string& out) const override { out += message_; }
  const std::string& code() const { return code_; }
  const std::string& message() const { return message_; }

 private:
  std::string code_, message_;
};

inline constexpr std::string_view kModeFile = "file";
inline constexpr std::string_view kModeFolder = "folder";
inline constexpr std::string_view kModeFileOrFolder = "file-or-folder";
inline constexpr std::string_view kKindFile = "file";
inline constexpr std::string_view kKindFolder = "folder";
inline constexpr std::string_view kKindOther = "other";

struct FilesystemEntry {
  std::string name;
  std::string kind;
  bool hidden = false;
};

// Every file-system access of the Selector.
class FilesystemScope {
 public:
  virtual ~FilesystemScope() = default;
  virtual base::Result<std::string> Canonical(const std::string& path) const = 0;
  virtual base::Error CreateFolder(const std::string& path) const = 0;
  virtual base::Error DeleteFolder(const std::string& path) const = 0;
  virtual base::Error EnsureFolder(const std::string& path) const = 0;
  virtual std::string HomeDir() const = 0;
  virtual base::Result<std::string> Inspect(const std::string& path) const = 0;  // an entry kind
  virtual base::Result<std::vector<FilesystemEntry>> ListDirectory(const std::string& path) const = 0;
  virtual base::Error RenameFolder(const std::string& from, const std::string& to) const = 0;
};
// The host's file system; `home` has its links resolved (kept as given when that fails).
std::unique_ptr<FilesystemScope> NewHostFilesystemScope(const std::string& home);

struct StartRequest {
  std::string purpose;
  std::string mode;
  std::vector<std::string> extensions;
  bool allow_folder_creation = false;
  std::string initial_path;
};

struct Entry {
  std::string name;
  std::string path;
  std::string kind;
  bool hidden = false;
  bool selectable = false;
  bool mutable_ = false;  // this session created it
};

struct Location {
  std::string label;
  std::string path;
};

struct View {
  std::string session_id;
  std::string purpose;
  std::string mode;
  std::string title;
  std::string confirm_label;
  std::string current_path;
  std::string display_path;
  std::string parent_path;
  std::vector<Location> breadcrumbs;
  std::vector<Location> quick_locations;
  std::vector<Entry> entries;
  int max_selections = 0;
  bool can_create_folder = false;
  bool can_show_hidden = false;
  bool show_hidden = false;
};

struct Selection {
  std::string path;
  std::string display_path;
  std::string kind;
};

struct SelectorOptions {
  std::string home_location;           // empty: the scope's home
  std::string browse_label;            // empty: kDefaultBrowseLabel
  const base::Clock* clock = nullptr;  // null: the real one
  base::Duration session_ttl{0};       // 0 or less: 900 s
  int max_sessions = 0;                // 0 or less: 32
  // Where the "Output" quick location lies; empty: the application's output root.
  std::string output_root;
};

class Selector {
 public:
  // `scope` may be null: every Start then fails with "file selection is unavailable".
  Selector(std::unique_ptr<FilesystemScope> scope, SelectorOptions options);

  base::Result<View> StartPurpose(const std::string& purpose, const std::string& initial_path) EXCLUDES(mu_);
  base::Result<View> Start(const StartRequest& req) EXCLUDES(mu_);
  base::Result<View> Browse(const std::string& id, const std::string& path) EXCLUDES(mu_);
  base::Result<View> SetShowHidden(const std::string& id, bool show) EXCLUDES(mu_);
  base::Result<Selection> Select(const std::string& id, const std::string& path) EXCLUDES(mu_);
  base::Result<std::vector<Selection>> SelectMany(const std::string& id, const std::vector<std::string>& paths)
      EXCLUDES(mu_);
  base::Result<View> CreateFolder(const std::string& id, const std::string& name) EXCLUDES(mu_);
  base::Result<View> RenameFolder(const std::string& id, const std::string& path, const std::string& name)
      EXCLUDES(mu_);
  base::Result<View> DeleteFolder(const std::string& id, const std::string& path) EXCLUDES(mu_);
  void End(const std::string& id) EXCLUDES(mu_);

 private:
  struct Session {
    std::string id, purpose;
    base::SystemTime created_at, expires_at;
    std::string mode;
    std::vector<std::string> filter;
    bool allow_create = false;
    std::string current_path;
    std::vector<Location> quick_locations;
    int max_selections = 0;
    bool can_show_hidden = false;
    bool show_hidden = false;
    std::set<std::string> created;
  };

  base::Result<std::string> ResolveExisting(const std::string& path, std::string_view op) const;
  std::string DisplayPath(const std::string& path) const;
  base::Result<Session*> SessionLocked(const std::string& id) REQUIRES(mu_);
  void PruneLocked() REQUIRES(mu_);
  base::Result<View> ViewLocked(const Session& s) const REQUIRES(mu_);
  base::Result<Selection> SelectPathLocked(const Session& s, const std::string& path) const REQUIRES(mu_);

  std::string home_location_;
  std::string browse_label_;
  std::string output_root_;
  mutable base::Mutex mu_;
  std::unique_ptr<FilesystemScope> scope_;
  const base::Clock* clock_;
  base::Duration session_ttl_;
  int max_sessions_;
  std::map<std::string, Session> sessions_ GUARDED_BY(mu_);
};

}  // namespace domain::fileselection
