/*
 * Runs file-picking sessions on the host: a client starts one, moves through folders and gets back
 * the paths it selects. StartPurpose turns a purpose into a request, Start checks it and stores a
 * session under a random id, and later calls find the session by that id, act through the
 * FilesystemScope and mostly answer with a newly listed view. Paths from the client are made
 * canonical before use, so links and different spellings compare equal. Sessions live in memory
 * under mu_, which methods ending in Locked expect to be held. They end by End, by expiry or by
 * eviction.
 */
#include "domain/fileselection/selector.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "base/base64.h"
#include "base/format.h"
#include "base/random.h"
#include "base/strings.h"
#include "platform/filestore/filestore.h"
#include "platform/paths/paths.h"

namespace domain::fileselection {

namespace {

base::Error Fail(std::string_view code, std::string message) {
  return base::Error::Make<Failure>(code, std::move(message));
}

// Expects an absolute path without a trailing slash: "/a/b" gives "/a" and "/a" gives "/". The
// root gives an empty string, which a view passes on as "no parent".
std::string Parent(const std::string& path) {
  if (path == "/") return "";
  size_t slash = path.rfind('/');
  return slash == 0 ? "/" : path.substr(0, slash);
}

// The root has its own branch because adding "/" to it would double the slash.
std::string JoinPath(const std::string& dir, const std::string& name) {
  return platform::paths::Clean(dir == "/" ? "/" + name : dir + "/" + name);
}

// The code of a file-system error, and "<op>: <text>" as its message.
base::Error Classify(std::string_view op, const base::Error& err) {
  std::string message = fmt::format("{}: {}", op, err.Message());
  const base::SysError* sys = base::As<base::SysError>(err);
  // An error that carries no system code becomes 0, which matches neither errno test below.
  int code = sys != nullptr ? sys->code() : 0;
  if (base::Is(err, base::kErrNotExist)) return Fail("not-found", message);
  if (base::Is(err, base::kErrPermission)) return Fail("unavailable", message);
  // Tested before the broader kErrExist, so a folder that still has content is reported as
  // "not-empty" even if that error also counts as "exists".
  if (code == ENOTEMPTY) return Fail("not-empty", message);
  if (code == ENOTDIR) return Fail("not-directory", message);
  if (base::Is(err, base::kErrExist)) return Fail("conflict", message);
  return Fail("unavailable", message);
}

// A new name must be a single path component, or the joined path could leave the open folder. A
// NUL is refused because the system calls would stop reading there: "a\0b" would create "a". An
// empty error means the name is accepted.
base::Error CheckFolderName(const std::string& name) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
      name.find('\0') != std::string::npos)
    return Fail("invalid-request", "enter a folder name without path separators");
  return {};
}

// Folders depend on the mode alone and ignore the filter, and kinds other than file and folder are
// never selectable. An empty filter admits every file.
bool Selectable(const std::string& mode, const std::vector<std::string>& filter, const std::string& path,
                std::string_view kind) {
  if (kind == kKindFolder) return mode == kModeFolder || mode == kModeFileOrFolder;
  if (kind != kKindFile || (mode != kModeFile && mode != kModeFileOrFolder)) return false;
  if (filter.empty()) return true;
  std::string base = path.substr(path.rfind('/') + 1);
  size_t dot = base.rfind('.');
  if (dot == std::string::npos) return false;
  // Takes the last extension in lower case, as Start stores the filter: "Report.PDF" gives ".pdf"
  // and "a.tar.gz" gives ".gz". Callers pass the canonical path, so for a link it is the target's
  // name that counts.
  std::string ext = base::strings::ToLowerASCII(base.substr(dot));
  return std::find(filter.begin(), filter.end(), ext) != filter.end();
}

// Does the real file-system work and returns plain system errors. Selector turns those into
// client-facing codes with Classify.
class HostScope final : public FilesystemScope {
 public:
  explicit HostScope(std::string home) : home_(std::move(home)) {}
  // Follows every link, so the path must exist. A relative path is taken from the process's
  // working directory.
  base::Result<std::string> Canonical(const std::string& path) const override {
    std::string abs = path;
    if (abs.empty() || abs[0] != '/') {
      char cwd[PATH_MAX];
      if (::getcwd(cwd, sizeof cwd) == nullptr) return base::Errno("getwd", errno);
      abs = std::string(cwd) + "/" + abs;
    }
    char resolved[PATH_MAX];
    if (::realpath(platform::paths::Clean(abs).c_str(), resolved) == nullptr) return base::Errno("lstat", abs, errno);
    return platform::paths::Clean(resolved);
  }
  // An existing entry makes mkdir fail with EEXIST, which the client sees as "conflict". The umask
  // can narrow the mode further.
  base::Error CreateFolder(const std::string& path) const override {
    if (::mkdir(path.c_str(), 0755) != 0) return base::Errno("mkdir", path, errno);
    return {};
  }
  // On a directory, remove works like rmdir and fails when there is content, so nothing is deleted
  // recursively. It would also unlink a plain file, so the caller has to restrict which paths get
  // here.
  base::Error DeleteFolder(const std::string& path) const override {
    if (::remove(path.c_str()) != 0) return base::Errno("remove", path, errno);
    return {};
  }
  base::Error EnsureFolder(const std::string& path) const override { return platform::filestore::MkdirAll(path, 0755); }
  std::string HomeDir() const override { return home_; }
  base::Result<std::string> Inspect(const std::string& path) const override {
    struct stat st {};
    // stat follows links, so a link to a folder counts as a folder and a dangling link fails with
    // ENOENT.
    if (::stat(path.c_str(), &st) != 0) return base::Errno("stat", path, errno);
    if (S_ISDIR(st.st_mode)) return std::string(kKindFolder);
    if (S_ISREG(st.st_mode)) return std::string(kKindFile);
    return std::string(kKindOther);
  }
  base::Result<std::vector<FilesystemEntry>> ListDirectory(const std::string& path) const override {
    std::vector<platform::filestore::DirEntry> raw = TRY(platform::filestore::ReadDir(path));
    std::vector<FilesystemEntry> out;
    for (const auto& e : raw) {
      base::Result<std::string> kind = Inspect(JoinPath(path, e.name));
      if (!kind.ok()) {
        if (base::Is(kind.error(), base::kErrNotExist)) continue;  // dangling link, or gone meanwhile
        // An error other than "not found" on one entry fails the whole listing.
        return base::Wrapf(kind.error(), "inspect {}: {}", base::Quote(e.name), kind.error());
      }
      out.push_back({e.name, *kind, e.name.starts_with(".")});
    }
    return out;
  }
  base::Error RenameFolder(const std::string& from, const std::string& to) const override {
    if (platform::paths::Clean(from) == platform::paths::Clean(to)) return {};
    struct stat target {};
    // lstat does not follow links, so even a dangling link at the target counts as occupying the
    // name.
    if (::lstat(to.c_str(), &target) != 0) {
      if (errno != ENOENT) return base::Errno("lstat", to, errno);
      // RENAME_NOREPLACE covers the gap since the lstat. If something appears at the target
      // meanwhile, the call fails with EEXIST, where a plain rename could replace an empty folder.
      if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0)
        return base::Errno("rename", to, errno);
      return {};
    }
    struct stat source {};
    // The same device and inode mean that both names lead to one folder, as when "docs" becomes
    // "Docs" on a file system that ignores case. Nothing else is in the way then, so a plain
    // rename is allowed.
    if (::lstat(from.c_str(), &source) == 0 && source.st_dev == target.st_dev && source.st_ino == target.st_ino) {
      if (::rename(from.c_str(), to.c_str()) != 0) return base::Errno("rename", to, errno);
      return {};
    }
    return base::Errno("rename", to, EEXIST);
  }

 private:
  std::string home_;
};

}  // namespace

// The home is resolved because DisplayPath compares it with canonical paths, and a home reached
// through a link would never match. If it can't be resolved, it is used as given.
std::unique_ptr<FilesystemScope> NewHostFilesystemScope(const std::string& home) {
  char resolved[PATH_MAX];
  std::string h = ::realpath(home.c_str(), resolved) != nullptr ? std::string(resolved) : home;
  return std::make_unique<HostScope>(platform::paths::Clean(h));
}

// Zero or negative limits fall back to 900 seconds and 32 sessions, and a null clock to the real
// one.
Selector::Selector(std::unique_ptr<FilesystemScope> scope, SelectorOptions options)
    : home_location_(options.home_location),
      browse_label_(options.browse_label.empty() ? std::string(kDefaultBrowseLabel) : options.browse_label),
      output_root_(options.output_root),
      scope_(std::move(scope)),
      clock_(options.clock != nullptr ? options.clock : &base::RealClock()),
      session_ttl_(options.session_ttl > base::Duration(0) ? options.session_ttl : std::chrono::seconds(900)),
      max_sessions_(options.max_sessions > 0 ? options.max_sessions : 32) {
  // Reads scope_, as the parameter has already been moved from. A null scope is accepted here and
  // reported by Start as "unavailable".
  if (home_location_.empty() && scope_ != nullptr) home_location_ = scope_->HomeDir();
}

// Expands a leading "~", so "~/docs" becomes the home plus "/docs". Forms such as "~name" are not
// expanded and fail the absolute-path test. The result is canonical, so the path must exist.
base::Result<std::string> Selector::ResolveExisting(const std::string& given, std::string_view op) const {
  std::string path = given;
  if (path == "~") {
    path = scope_->HomeDir();
  } else if (path.starts_with("~/")) {
    path = scope_->HomeDir() + path.substr(1);
  }
  if (path.empty() || path[0] != '/') return Fail("invalid-path", "enter an absolute path or a path beginning with ~/");
  base::Result<std::string> canonical = scope_->Canonical(path);
  if (!canonical.ok()) return Classify("resolve path", canonical.error());
  return canonical;
}

// With home "/home/u", "/home/u/docs" shows as "~/docs". The slash in the prefix test keeps
// "/home/user2" from being shortened too.
std::string Selector::DisplayPath(const std::string& path) const {
  std::string home = platform::paths::Clean(scope_->HomeDir());
  if (path == home) return "~";
  if (path.starts_with(home + "/")) return "~/" + path.substr(home.size() + 1);
  return path;
}

// Each known purpose fixes its own mode, and only "task-output" may create folders. The purpose
// stays in the session, where Start, ViewLocked and SelectMany test it again.
base::Result<View> Selector::StartPurpose(const std::string& purpose, const std::string& initial_path) {
  StartRequest req{purpose, "", {}, false, initial_path};
  if (purpose == "task-input") {
    req.mode = std::string(kModeFileOrFolder);
  } else if (purpose == "task-output") {
    req.mode = std::string(kModeFolder);
    req.allow_folder_creation = true;
  } else if (purpose == "input-source") {
    req.mode = std::string(kModeFileOrFolder);
  } else {
    return Fail("invalid-request", "unknown file-selection purpose");
  }
  return Start(req);
}

base::Result<View> Selector::Start(const StartRequest& req) {
  if (scope_ == nullptr) return Fail("unavailable", "file selection is unavailable");
  if (req.mode != kModeFile && req.mode != kModeFolder && req.mode != kModeFileOrFolder)
    return Fail("invalid-request", "choose a valid file-selection mode");
  std::vector<std::string> filter;
  for (const std::string& e : req.extensions) {
    // Normalises to the form Selectable compares with: " PDF" becomes ".pdf". Blank items are
    // dropped, and a list of nothing but blanks leaves no filter at all.
    std::string ext = base::strings::ToLowerASCII(base::strings::TrimSpace(e));
    if (ext.empty()) continue;
    if (ext[0] != '.') ext = "." + ext;
    filter.push_back(ext);
  }
  std::string start =
      TRY(ResolveExisting(req.initial_path.empty() ? home_location_ : req.initial_path, "resolve path"));
  base::Result<std::string> kind = scope_->Inspect(start);
  if (!kind.ok()) return Classify("open starting folder", kind.error());
  // A starting path that is a file opens the folder containing it.
  if (*kind != kKindFolder) start = Parent(start);
  Session s;
  s.purpose = req.purpose;
  if (req.purpose == "input-source") {
    std::string home = TRY(ResolveExisting(home_location_, "resolve path"));
    std::string output = output_root_;
    if (output.empty()) {
      base::Result<std::string> root = platform::paths::OutputRoot();
      if (!root.ok()) return Fail("unavailable", fmt::format("resolve Output folder: {}", root.error()));
      output = *root;
    }
    // The folder has to exist before the next line, because ResolveExisting fails on a missing
    // path.
    if (base::Error err = scope_->EnsureFolder(output)) return Classify("create Output folder", err);
    output = TRY(ResolveExisting(output, "resolve path"));
    s.quick_locations = {{"Home", home}, {"Output", output}};
    // The number also appears in the error text in SelectMany, so change both together.
    s.max_selections = 20;
    s.can_show_hidden = true;
  }
  // 18 bytes are 144 random bits and encode to exactly 24 Base64 characters, with no padding.
  std::array<unsigned char, 18> b{};
  if (base::RandomBytes(b)) return Fail("unavailable", "could not start file selection");
  s.id = base::Base64URLEncode(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
  s.created_at = clock_->Now();
  // Set once. Later calls don't extend it, so an active session ends at this time too.
  s.expires_at = s.created_at + session_ttl_;
  s.mode = req.mode;
  s.filter = std::move(filter);
  s.allow_create = req.allow_folder_creation;
  s.current_path = start;
  base::MutexLock lock(mu_);
  PruneLocked();
  // Makes room before inserting, so the map never exceeds max_sessions_. The session created first
  // goes, however recently it was used.
  while (static_cast<int>(sessions_.size()) >= max_sessions_) {
    auto oldest = std::min_element(sessions_.begin(), sessions_.end(), [](const auto& a, const auto& b) {
      return a.second.created_at < b.second.created_at;
    });
    sessions_.erase(oldest);
  }
  // The subscript copies the id into the map as its key before the assignment moves s, so s.id is
  // still intact when it is read.
  Session& inserted = sessions_[s.id] = std::move(s);
  return ViewLocked(inserted);
}

// A session is over at the exact moment of its expiry, not just after it.
void Selector::PruneLocked() {
  base::SystemTime now = clock_->Now();
  std::erase_if(sessions_, [now](const auto& kv) { return kv.second.expires_at <= now; });
}

// The pointer refers into sessions_, so use it only while mu_ is held and the session has not been
// erased.
base::Result<Selector::Session*> Selector::SessionLocked(const std::string& id) {
  PruneLocked();
  auto it = sessions_.find(id);
  if (it == sessions_.end()) return Fail("session-ended", "this file-selection session has ended");
  return &it->second;
}

base::Result<View> Selector::ViewLocked(const Session& s) const {
  base::Result<std::vector<FilesystemEntry>> listed = scope_->ListDirectory(s.current_path);
  if (!listed.ok()) return Classify("list folder", listed.error());
  View v;
  for (const FilesystemEntry& e : *listed) {
    // Hidden entries are left out only in sessions that can switch them on. Other sessions list
    // them with the hidden flag set.
    if (e.hidden && s.can_show_hidden && !s.show_hidden) continue;
    // An entry that is a link keeps its own name but carries its target's path, and the extension
    // filter and the created lookup both use that path.
    base::Result<std::string> path = scope_->Canonical(JoinPath(s.current_path, e.name));
    if (!path.ok()) {
      if (base::Is(path.error(), base::kErrNotExist)) continue;
      return Classify("resolve directory entry", path.error());
    }
    v.entries.push_back(
        {e.name, *path, e.kind, e.hidden, Selectable(s.mode, s.filter, *path, e.kind), s.created.contains(*path)});
  }
  // Folders come first, then names ignoring case. The stable sort keeps "a" and "A" in the order
  // they were listed.
  std::stable_sort(v.entries.begin(), v.entries.end(), [](const Entry& a, const Entry& b) {
    bool fa = a.kind == kKindFolder, fb = b.kind == kKindFolder;
    if (fa != fb) return fa;
    return base::strings::ToLowerASCII(a.name) < base::strings::ToLowerASCII(b.name);
  });
  v.session_id = s.id;
  v.purpose = s.purpose;
  v.mode = s.mode;
  if (s.purpose == "task-input") {
    v.title = "Choose task input source";
    v.confirm_label = "Choose source";
  } else if (s.purpose == "task-output") {
    v.title = "Choose task output folder";
    v.confirm_label = "Choose folder";
  } else if (s.purpose == "input-source") {
    v.title = browse_label_ + " for Input sources";
    v.confirm_label = "Add Input source";
  } else {
    v.title = "Choose a path";
    v.confirm_label = "Choose";
  }
  v.current_path = s.current_path;
  v.display_path = DisplayPath(s.current_path);
  v.parent_path = Parent(s.current_path);
  v.breadcrumbs.push_back({"/", "/"});
  std::string acc;
  size_t pos = 1;
  // For "/home/u" this adds "home" with "/home", then "u" with "/home/u", after the root crumb
  // above. For "/" the loop runs once, finds an empty part and adds nothing.
  while (pos <= s.current_path.size()) {
    size_t next = s.current_path.find('/', pos);
    if (next == std::string::npos) next = s.current_path.size();
    if (next > pos) {
      acc += "/" + s.current_path.substr(pos, next - pos);
      v.breadcrumbs.push_back({s.current_path.substr(pos, next - pos), acc});
    }
    pos = next + 1;
  }
  v.quick_locations = s.quick_locations;
  v.max_selections = s.max_selections;
  v.can_create_folder = s.allow_create;
  v.can_show_hidden = s.can_show_hidden;
  v.show_hidden = s.show_hidden;
  return v;
}

base::Result<View> Selector::Browse(const std::string& id, const std::string& path) {
  base::MutexLock lock(mu_);
  Session* s = TRY(SessionLocked(id));
  std::string target = TRY(ResolveExisting(path, "resolve path"));
  base::Result<std::string> kind = scope_->Inspect(target);
  if (!kind.ok()) return Classify("open folder", kind.error());
  if (*kind != kKindFolder) return Fail("not-directory", "the selected path is not a folder");
  // Reached only after the checks, so a bad path leaves the session in its old folder. The target
  // may be any folder, not just a child of the open one.
  s->current_path = target;
  return ViewLocked(*s);
}

base::Result<View> Selector::SetShowHidden(const std::string& id, bool show) {
  base::MutexLock lock(mu_);
  Session* s = TRY(SessionLocked(id));
  if (!s->can_show_hidden)
    return Fail("invalid-request", "hidden entries cannot be changed for this file-selection purpose");
  s->show_hidden = show;
  return ViewLocked(*s);
}

// Applies the session's rules again to the resolved path, because the client may send one that no
// view offered or that has changed since.
base::Result<Selection> Selector::SelectPathLocked(const Session& s, const std::string& path) const {
  std::string target = TRY(ResolveExisting(path, "resolve path"));
  base::Result<std::string> kind = scope_->Inspect(target);
  if (!kind.ok()) return Classify("select path", kind.error());
  if (!Selectable(s.mode, s.filter, target, *kind)) return Fail("not-selectable", "that path cannot be selected here");
  return Selection{target, DisplayPath(target), *kind};
}

// Selecting does not end the session, so the client can select again until End or expiry.
base::Result<Selection> Selector::Select(const std::string& id, const std::string& path) {
  base::MutexLock lock(mu_);
  Session* s = TRY(SessionLocked(id));
  return SelectPathLocked(*s, path);
}

base::Result<std::vector<Selection>> Selector::SelectMany(const std::string& id,
                                                          const std::vector<std::string>& paths) {
  base::MutexLock lock(mu_);
  Session* s = TRY(SessionLocked(id));
  if (s->purpose != "input-source")
    return Fail("invalid-request", "multi-selection is not available for this file-selection purpose");
  if (paths.empty() || static_cast<int>(paths.size()) > s->max_selections)
    return Fail("invalid-request", "choose between 1 and 20 Input sources");
  std::vector<Selection> out;
  // The first path that fails ends the call with its error, so the result covers all paths or
  // none. Order and duplicates are kept.
  for (const std::string& p : paths) out.push_back(TRY(SelectPathLocked(*s, p)));
  return out;
}

base::Result<View> Selector::CreateFolder(const std::string& id, const std::string& name) {
  base::MutexLock lock(mu_);
  Session* s = TRY(SessionLocked(id));
  if (!s->allow_create) return Fail("not-session-created", "folder creation is not available for this selection");
  TRY(CheckFolderName(name));
  std::string path = JoinPath(s->current_path, name);
  if (Parent(path) != s->current_path) return Fail("invalid-path", "folder must be created in the open directory");
  if (base::Error err = scope_->CreateFolder(path)) return Classify("create folder", err);
  // Stored in canonical form, because RenameFolder, DeleteFolder and ViewLocked look up resolved
  // paths in this set.
  s->created.insert(TRY(ResolveExisting(path, "resolve path")));
  return ViewLocked(*s);
}

base::Result<View> Selector::RenameFolder(const std::string& id, const std::string& path, const std::string& name) {
  base::MutexLock lock(mu_);
  Session* s = TRY(SessionLocked(id));
  std::string from = TRY(ResolveExisting(path, "resolve path"));
  // The test uses the resolved path, so a link to a folder this session did not create is refused
  // as well.
  if (!s->created.contains(from))
    return Fail("not-session-created", "only folders created in this open selector can be renamed");
  TRY(CheckFolderName(name));
  std::string to = JoinPath(Parent(from), name);
  if (base::Error err = scope_->RenameFolder(from, to)) return Classify("rename folder", err);
  // Resolved again so that the set and the current path hold the canonical form of the new name.
  to = TRY(ResolveExisting(to, "resolve path"));
  // Carries the rename over to paths below the folder. Renaming "/a/new" to "/a/docs" turns
  // "/a/new/x" into "/a/docs/x", and the slash in the test leaves "/a/newer" alone.
  auto rewrite = [&](const std::string& p) {
    if (p == from) return to;
    if (p.starts_with(from + "/")) return to + p.substr(from.size());
    return p;
  };
  // Folders created inside the renamed one must stay renamable and deletable, so the whole set is
  // rewritten. Set elements can't be changed in place, hence the new set.
  std::set<std::string> created;
  for (const std::string& p : s->created) created.insert(rewrite(p));
  s->created = std::move(created);
  s->current_path = rewrite(s->current_path);
  return ViewLocked(*s);
}

base::Result<View> Selector::DeleteFolder(const std::string& id, const std::string& path) {
  base::MutexLock lock(mu_);
  Session* s = TRY(SessionLocked(id));
  std::string target = TRY(ResolveExisting(path, "resolve path"));
  if (!s->created.contains(target))
    return Fail("not-session-created", "only folders created in this open selector can be deleted");
  if (base::Error err = scope_->DeleteFolder(target)) return Classify("delete folder", err);
  s->created.erase(target);
  // The open folder may be the one just deleted. Moving up to its parent gives ViewLocked a folder
  // it can still list.
  if (s->current_path == target) s->current_path = Parent(target);
  return ViewLocked(*s);
}

// An unknown or already ended id is ignored, so ending a session twice does no harm.
void Selector::End(const std::string& id) {
  base::MutexLock lock(mu_);
  sessions_.erase(id);
}

}  // namespace domain::fileselection
