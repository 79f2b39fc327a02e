// Recording, installing and undoing the writes of a Profile update through confined Roots.
#include "domain/profiles/update_journal.h"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "base/format.h"
#include "platform/rootedfs/rootedfs.h"

namespace domain::profiles {
namespace {

namespace rootedfs = platform::rootedfs;

std::function<void(size_t)>& BackupReadObserver() {
  static std::function<void(size_t)> observer;
  return observer;
}

std::function<void(std::string_view)>& StepHook() {
  static std::function<void(std::string_view)> hook;
  return hook;
}

std::string_view ParentOf(std::string_view path) {
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? std::string_view(".") : path.substr(0, slash);
}

bool SameAsWanted(const LocalEntry& local, const UpdateWrite& write) {
  if (local.entry.kind != write.entry.kind) return false;
  if (write.entry.kind == kLocalKindFile) return local.entry.file == write.entry.file;
  if (write.entry.kind == kLocalKindLink) return local.entry.link == write.entry.link;
  return true;
}

// Copies a regular file between Roots a piece at a time: a Profile file may be far larger than
// what should sit in memory. The copy is on stable storage when this returns.
base::Error CopyFile(const rootedfs::Root& from, const rootedfs::Root& to, std::string_view path, uint32_t perm,
                     bool observe) {
  rootedfs::OpenedFile in = TRY(from.OpenFile(path));
  rootedfs::FileInfo info = TRY(in.Stat());
  if (!info.mode.IsRegular()) {
    (void)in.Close();
    return base::Errorf("profiles: {} is not a regular file", base::Quote(path));
  }
  base::Result<rootedfs::NewFile> created = to.CreateFile(path, perm);
  if (!created.ok()) {
    (void)in.Close();
    return std::move(created).release_error();
  }
  rootedfs::NewFile out = std::move(created).release_value();
  std::string buf(64 * 1024, '\0');
  base::Error err;
  for (;;) {
    base::Result<size_t> n = in.Read(buf.data(), buf.size());
    if (!n.ok()) {
      err = std::move(n).release_error();
      break;
    }
    if (observe && BackupReadObserver()) BackupReadObserver()(*n);
    if (*n == 0) break;
    if ((err = out.Write(std::string_view(buf.data(), *n)))) break;
  }
  if (!err) err = out.Sync();
  return base::Join({err, out.Close(), in.Close()});
}

base::Error WriteDurably(const rootedfs::Root& root, std::string_view path, std::string_view content, uint32_t perm) {
  rootedfs::NewFile out = TRY(root.CreateFile(path, perm));
  base::Error err = out.Write(content);
  if (!err) err = out.Sync();
  return base::Join(err, out.Close());
}

// Every folder holding `path`, from its parent up to the root itself.
void AddAncestors(std::string_view path, std::set<std::string>& folders) {
  for (std::string_view dir = ParentOf(path);; dir = ParentOf(dir)) {
    folders.emplace(dir);
    if (dir == ".") return;
  }
}

// Syncs the folders deepest first; one that no longer exists (a pruned one) has nothing to keep.
base::Error SyncFolders(const rootedfs::Root& root, const std::set<std::string>& folders) {
  std::vector<std::string> order(folders.begin(), folders.end());
  std::sort(order.begin(), order.end(), [](const std::string& a, const std::string& b) {
    auto depth = [](const std::string& p) { return p == "." ? 0 : std::count(p.begin(), p.end(), '/') + 1; };
    return depth(a) != depth(b) ? depth(a) > depth(b) : a < b;
  });
  for (const std::string& dir : order) {
    base::Error err = root.Sync(dir);
    if (err && !base::Is(err, base::kErrNotExist)) {
      return base::Wrap(std::move(err), fmt::format("profiles: flush folder {}", base::Quote(dir)));
    }
  }
  return {};
}

// Removes a folder and everything in it through the Root: entries are listed and removed one by
// one, so a link inside is removed itself and never followed.
base::Error RemoveTree(const rootedfs::Root& root, const std::string& dir) {
  std::vector<rootedfs::DirEntry> entries = TRY(root.ReadDir(dir));
  for (const rootedfs::DirEntry& e : entries) {
    std::string child = dir + "/" + e.name;
    if (e.IsDir()) {
      TRY(RemoveTree(root, child));
    } else {
      TRY(root.Remove(child));
    }
  }
  return root.Remove(dir);
}

// Whether the first ancestor of `path` that is not a folder is a regular file.
bool BelowRegularFile(const rootedfs::Root& root, std::string_view path) {
  for (size_t slash = path.find('/'); slash != std::string_view::npos; slash = path.find('/', slash + 1)) {
    base::Result<rootedfs::Entry> st = root.Inspect(path.substr(0, slash));
    if (!st.ok()) return false;
    if (!st->IsDir()) return st->Mode().type == rootedfs::FileType::kRegular;
  }
  return false;
}

}  // namespace

void ReachedUpdateStep(std::string_view step) {
  if (StepHook()) StepHook()(step);
}

namespace testing {
void SetUpdateStepHook(std::function<void(std::string_view)> hook) { StepHook() = std::move(hook); }
void SetBackupReadObserver(std::function<void(size_t)> observer) { BackupReadObserver() = std::move(observer); }
}  // namespace testing

base::Result<std::string> FirstMissingDirectory(const rootedfs::Root& root, std::string_view path) {
  for (size_t slash = path.find('/'); slash != std::string_view::npos; slash = path.find('/', slash + 1)) {
    std::string_view leading = path.substr(0, slash);
    base::Result<rootedfs::Entry> st = root.Inspect(leading);
    if (!st.ok()) {
      if (base::Is(st.error(), base::kErrNotExist)) return std::string(leading);
      return std::move(st).release_error();
    }
  }
  return std::string();
}

base::Result<BackedUpEntries> BackUpEntries(const rootedfs::Root& profile, const rootedfs::Root& backup,
                                            const std::vector<UpdateWrite>& writes) {
  BackedUpEntries out;
  std::set<std::string> backup_folders;
  for (const UpdateWrite& write : writes) {
    LocalEntry local = TRY(ReadLocalEntry(profile, write.path));
    if (SameAsWanted(local, write)) continue;
    if (!local.blocked.empty()) {
      return base::Errorf("profiles: cannot update {}: {}", base::Quote(write.path), local.blocked);
    }
    JournalEntry prior{.path = write.path, .kind = local.entry.kind};
    if (local.entry.kind == kLocalKindFile) {
      prior.mode = local.entry.file.mode;
      base::Error err = CopyFile(profile, backup, write.path, 0600, /*observe=*/true);
      if (err) {
        return base::Wrap(std::move(err),
                          fmt::format("profiles: back up {} before the update", base::Quote(write.path)));
      }
      AddAncestors(write.path, backup_folders);
      ReachedUpdateStep("backup");
    } else if (local.entry.kind == kLocalKindLink) {
      // The link as stored, not its portable form: a restore puts back exactly what was there.
      prior.target = TRY(profile.Readlink(write.path));
    }
    if (!write.entry.kind.empty()) {
      std::string missing = TRY(FirstMissingDirectory(profile, write.path));
      bool known = std::any_of(out.created_directories.begin(), out.created_directories.end(),
                               [&](const std::string& d) { return missing == d || missing.starts_with(d + "/"); });
      if (!missing.empty() && !known) out.created_directories.push_back(std::move(missing));
    }
    out.writes.push_back(JournaledWrite{write, std::move(prior)});
  }
  // The journal that names these copies is written next: they must be on disk before it is.
  base::Error err = SyncFolders(backup, backup_folders);
  if (err) return base::Wrap(std::move(err), "profiles: back up before the update");
  return out;
}

base::Error PruneEmptiedDirectories(const rootedfs::Root& root, std::string_view path) {
  for (std::string_view dir = ParentOf(path); dir.find('/') != std::string_view::npos; dir = ParentOf(dir)) {
    base::Result<std::vector<rootedfs::DirEntry>> entries = root.ReadDir(dir);
    if (!entries.ok()) {
      if (base::Is(entries.error(), base::kErrNotExist)) continue;
      return std::move(entries).release_error();
    }
    if (!entries->empty()) return {};
    base::Error err = root.Remove(dir);
    if (err) return base::Wrap(std::move(err), fmt::format("profiles: remove emptied folder {}", base::Quote(dir)));
  }
  return {};
}

base::Error ApplyJournaledWrites(const base::Context& ctx, const std::string& profile_root,
                                 const std::vector<JournaledWrite>& writes) {
  rootedfs::Root root = TRY(rootedfs::Root::Open(profile_root));
  std::set<std::string> touched;
  auto install = [&]() -> base::Error {
    for (const JournaledWrite& jw : writes) {
      TRY(ctx.Err());
      const UpdateWrite& w = jw.write;
      if (!jw.prior.kind.empty()) {
        base::Error err = root.Remove(w.path);
        if (err) return base::Wrap(std::move(err), fmt::format("profiles: replace {}", base::Quote(w.path)));
        ReachedUpdateStep("remove");
      }
      AddAncestors(w.path, touched);
      if (w.entry.kind == kLocalKindFile) {
        base::Error err = WriteDurably(root, w.path, w.content, w.entry.file.mode);
        if (err) return base::Wrap(std::move(err), fmt::format("profiles: write updated {}", base::Quote(w.path)));
      } else if (w.entry.kind == kLocalKindLink) {
        base::Error err = root.Symlink(w.entry.link.target, w.path);
        if (err) return base::Wrap(std::move(err), fmt::format("profiles: write updated link {}", base::Quote(w.path)));
      } else {
        TRY(PruneEmptiedDirectories(root, w.path));
      }
      if (!w.entry.kind.empty()) ReachedUpdateStep("create");
    }
    // profile.json, the commit marker, is written after this returns: every installed entry
    // must be on disk before it.
    return SyncFolders(root, touched);
  };
  base::Error err = install();
  return base::Join(err, root.Close());
}

base::Error RestoreJournalEntry(const rootedfs::Root& profile, const rootedfs::Root& backup,
                                const JournalEntry& entry) {
  LocalEntry local = TRY(ReadLocalEntry(profile, entry.path));
  if (!local.blocked.empty()) {
    // Nothing can lie below a regular file: a path that held nothing before the update holds
    // nothing now, and its created folder, turned into a file since, is left alone after this.
    // A link in a folder's place still stops the restore: what lies behind it is not ours.
    if (entry.kind.empty() && local.entry.kind == kLocalKindBlocked && BelowRegularFile(profile, entry.path)) return {};
    return base::Error::New(local.blocked);
  }
  if (Present(local)) TRY(profile.Remove(entry.path));
  if (entry.kind == kLocalKindFile) {
    TRY(CopyFile(backup, profile, entry.path, entry.mode, /*observe=*/false));
  } else if (entry.kind == kLocalKindLink) {
    TRY(profile.Symlink(entry.target, entry.path));
  }
  std::set<std::string> folders;
  AddAncestors(entry.path, folders);
  TRY(SyncFolders(profile, folders));
  ReachedUpdateStep("restore");
  return {};
}

base::Error RestoreJournaledPaths(const rootedfs::Root& profile, const rootedfs::Root& backup,
                                  const std::vector<JournalEntry>& entries,
                                  const std::vector<std::string>& created_directories) {
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
    base::Error err = RestoreJournalEntry(profile, backup, *it);
    if (err) {
      return base::Wrap(std::move(err),
                        fmt::format("profiles: restore {} after the Profile update", base::Quote(it->path)));
    }
  }
  std::set<std::string> folders;
  for (auto it = created_directories.rbegin(); it != created_directories.rend(); ++it) {
    LocalEntry local = TRY(ReadLocalEntry(profile, *it));
    if (local.entry.kind != kLocalKindDirectory) continue;  // by now something else: not ours to remove
    base::Error err = RemoveTree(profile, *it);
    if (err) {
      return base::Wrap(std::move(err),
                        fmt::format("profiles: remove folder {} created by the Profile update", base::Quote(*it)));
    }
    AddAncestors(*it, folders);
    ReachedUpdateStep("restore");
  }
  return SyncFolders(profile, folders);
}

}  // namespace domain::profiles
