/*
 * Creates Owners, clears away the staging files that earlier ones left behind, and picks the Owner
 * that serves a request. Opening an Owner scans its output root and deletes staging files that are
 * not in the process-wide LiveStaging set. A failure there is kept in startup_err_ instead of
 * being returned, and Begin and Inspect then refuse with it. The set has its own lock, which is
 * taken after an Owner's mu_ when both are needed; the opposite order could deadlock. The default
 * volume probe and rename also live here, for options that bring none.
 */
#include "domain/inputsources/owner.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>

#include "base/format.h"
#include "base/no_destructor.h"
#include "base/strings.h"
#include "domain/inputsources/internal.h"
#include "platform/filestore/filestore.h"
#include "platform/paths/paths.h"

namespace domain::inputsources {

// The code travels in a Failure inside the error, where base::As<Failure> finds it again, as
// RollbackFailure does.
base::Error Fail(std::string_view code, std::string message) {
  return base::Error::Make<Failure>(code, std::move(message));
}

namespace internal {

// -1 marks a folder that was not opened, as when Begin gives up between the two.
StagingDirs::~StagingDirs() {
  if (staging >= 0) ::close(staging);
  if (uploads >= 0) ::close(uploads);
}

LiveStaging& LiveStaging::Get() {
  // Not destroyed at process exit, so an Owner that goes away late can still remove its entries.
  static base::NoDestructor<LiveStaging> live;
  return *live;
}

void LiveStaging::AddLocked(const std::string& root, const std::string& item_id) { items_[root].insert(item_id); }

bool LiveStaging::HoldsLocked(const std::string& root, const std::string& item_id) const {
  auto it = items_.find(root);
  return it != items_.end() && it->second.contains(item_id);
}

bool LiveStaging::AnyLocked(const std::string& root) const {
  auto it = items_.find(root);
  return it != items_.end() && !it->second.empty();
}

// An unknown root or item is ignored, so removing twice does no harm. A root's last item takes the
// root's entry with it, which keeps the map from growing.
void LiveStaging::Remove(const std::string& root, const std::string& item_id) {
  base::MutexLock lock(mu);
  auto it = items_.find(root);
  if (it == items_.end()) return;
  it->second.erase(item_id);
  if (it->second.empty()) items_.erase(it);
}

// Two spellings of one folder, such as a link and its target, get the same key. For a path that
// does not exist the key is only its cleaned text, which may differ from the key it gets once it
// is created.
std::string LiveRootKey(const std::string& output_root) {
  std::string cleaned = platform::paths::Clean(output_root);
  char resolved[PATH_MAX];
  if (::realpath(cleaned.c_str(), resolved) != nullptr) return resolved;
  return cleaned;
}

namespace {

base::Error RemoveAll(const std::string& path) {
  std::error_code ec;
  // The error_code form reports instead of throwing, and a path that does not exist is no error.
  std::filesystem::remove_all(path, ec);  // a link is removed, never followed
  if (ec) return base::Errno("remove", path, ec.value());
  return {};
}

// Removes what a ".staging" folder holds but the live staging files of `key`, then the folder
// when nothing is left in it.
base::Error RemoveOrphansIn(const std::string& staging, const std::string& key, LiveStaging& live) REQUIRES(live.mu) {
  // The key stands for the whole root, so one live file under any Agent makes the clean-up go
  // through each staging folder entry by entry.
  if (!live.AnyLocked(key)) return RemoveAll(staging);
  base::Result<std::vector<platform::filestore::DirEntry>> entries = platform::filestore::ReadDir(staging);
  if (!entries.ok()) return entries.error();
  std::vector<base::Error> errs;
  bool kept = false;
  for (const platform::filestore::DirEntry& e : *entries) {
    std::string_view name = e.name;
    // Cutting the 5 characters of ".part" gives the item identifier: "abc.part" is kept if "abc"
    // is live. A folder with such a name is still removed.
    if (!e.is_dir && name.ends_with(".part") && live.HoldsLocked(key, std::string(name.substr(0, name.size() - 5)))) {
      kept = true;
      continue;
    }
    errs.push_back(RemoveAll(staging + "/" + e.name));
  }
  // ENOTEMPTY is tolerated because an entry that could not be removed has already added its own
  // error.
  if (!kept && ::rmdir(staging.c_str()) != 0 && errno != ENOENT && errno != ENOTEMPTY)
    errs.push_back(base::Errno("remove", staging, errno));
  return base::Join(std::move(errs));
}

}  // namespace

// A missing root is a success, since nothing was ever staged there. Trouble with one Agent's
// folder is recorded and the scan goes on, so the result joins all failures.
base::Error CleanupOrphanStagingAt(const std::string& output_root) {
  struct stat st {};
  if (::lstat(output_root.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return base::Errno("lstat", output_root, errno);
  }
  if (!S_ISDIR(st.st_mode)) return base::Errorf("Output root {} is not a real directory", base::Quote(output_root));
  std::vector<platform::filestore::DirEntry> entries = TRY(platform::filestore::ReadDir(output_root));
  std::string key = LiveRootKey(output_root);
  LiveStaging& live = LiveStaging::Get();
  // Held for the whole scan. Otherwise Begin could make a staging file between the test for live
  // files and the deletion, and lose it.
  base::MutexLock lock(live.mu);
  std::vector<base::Error> errs;
  for (const platform::filestore::DirEntry& e : entries) {
    std::string agent_dir = output_root + "/" + e.name;
    if (::lstat(agent_dir.c_str(), &st) != 0) {
      base::Error cause = base::Errno("lstat", agent_dir, errno);
      errs.push_back(base::Wrapf(cause, "inspect Agent Output {}: {}", base::Quote(e.name), cause));
      continue;
    }
    // lstat does not follow links, so a linked Agent folder is passed over like a plain file, and
    // nothing behind the link is deleted.
    if (!S_ISDIR(st.st_mode)) continue;
    std::string uploads = agent_dir + "/uploads";
    if (::lstat(uploads.c_str(), &st) != 0) {
      if (errno == ENOENT) continue;
      base::Error cause = base::Errno("lstat", uploads, errno);
      errs.push_back(base::Wrapf(cause, "inspect upload directory for {}: {}", base::Quote(e.name), cause));
      continue;
    }
    if (!S_ISDIR(st.st_mode)) continue;
    std::string staging = uploads + "/.staging";
    if (::lstat(staging.c_str(), &st) != 0) {
      if (errno == ENOENT) continue;
      base::Error cause = base::Errno("lstat", staging, errno);
      errs.push_back(base::Wrapf(cause, "inspect upload staging for {}: {}", base::Quote(e.name), cause));
      continue;
    }
    // A link or file in place of the staging folder is itself unlinked; a link's target stays
    // untouched.
    if (!S_ISDIR(st.st_mode)) {
      if (::unlink(staging.c_str()) != 0 && errno != ENOENT) {
        base::Error cause = base::Errno("remove", staging, errno);
        errs.push_back(base::Wrapf(cause, "remove invalid upload staging for {}: {}", base::Quote(e.name), cause));
      }
      continue;
    }
    if (base::Error err = RemoveOrphansIn(staging, key, live))
      errs.push_back(base::Wrapf(err, "remove orphan upload staging for {}: {}", base::Quote(e.name), err));
  }
  return base::Join(std::move(errs));
}

}  // namespace internal

namespace {

class HostProbe final : public VolumeProbe {
 public:
  base::Result<VolumeUsage> Inspect(const std::string& given) const override {
    std::string path = platform::paths::Clean(given);
    struct stat st {};
    // The upload folder may not exist yet, so the walk goes up to the nearest existing ancestor:
    // if only /data exists, /data/a/uploads is measured at /data. Errors other than ENOENT end it,
    // as do "/" and ".".
    while (::stat(path.c_str(), &st) != 0) {
      if (errno != ENOENT) return base::Errno("stat", path, errno);
      if (path == "/" || path == "." || path.empty())
        return base::Errorf("no existing ancestor for {}", base::Quote(given));
      std::string parent = std::filesystem::path(path).parent_path().string();
      path = parent.empty() ? "." : parent;
    }
    struct statfs fs {};
    if (::statfs(path.c_str(), &fs) != 0) return base::Errno("statfs", path, errno);
    if (fs.f_bsize <= 0 || fs.f_blocks < fs.f_bavail)
      return base::Errorf("invalid filesystem statistics for {}", base::Quote(path));
    // f_bavail counts the blocks open to unprivileged users. The product is formed in 128 bits, so
    // that an overflow is seen and reported instead of wrapping to a small number.
    unsigned __int128 bytes = static_cast<unsigned __int128>(fs.f_bavail) * static_cast<uint64_t>(fs.f_bsize);
    if (bytes > UINT64_MAX) {
      base::Error cause = base::Error::New("volume byte count overflows uint64");
      return base::Wrapf(cause, "filesystem free space for {}: {}", base::Quote(path), cause);
    }
    int words[2];
    static_assert(sizeof(fs.f_fsid) == sizeof(words));
    // Copied as raw bytes, because the member names inside fsid_t differ between C libraries. The
    // text made from the two words is only compared for equality.
    std::memcpy(words, &fs.f_fsid, sizeof(words));
    return VolumeUsage{fmt::format("{}:{}", words[0], words[1]), static_cast<uint64_t>(bytes)};
  }
};

// RENAME_NOREPLACE makes the kernel fail with EEXIST when the target exists, so no separate check,
// with a gap before the rename, is needed.
int HostRename(int from_dir, const char* from, int to_dir, const char* to) {
  return ::renameat2(from_dir, from, to_dir, to, RENAME_NOREPLACE) == 0 ? 0 : errno;
}

}  // namespace

const VolumeProbe& HostVolumeProbe() {
  static const base::NoDestructor<HostProbe> probe;
  return *probe;
}

// A missing probe, rename or clock is replaced by the host's. The probe and clock are held as
// plain pointers, so those passed in must outlive the Owner.
Owner::Owner(std::string profile_id, std::shared_ptr<const AgentRegistry> registry, std::string output_root,
             OutputDirFunc output_dir, OwnerOptions options)
    : profile_id_(std::move(profile_id)),
      registry_(std::move(registry)),
      output_root_(std::move(output_root)),
      output_dir_(std::move(output_dir)),
      volume_probe_(options.volume_probe != nullptr ? options.volume_probe : &HostVolumeProbe()),
      rename_(options.rename ? std::move(options.rename) : RenameNoReplace(HostRename)),
      clock_(options.clock != nullptr ? options.clock : &base::RealClock()) {}

Owner::~Owner() {
  // Its staging files become orphans that the next Owner opened on the root removes.
  base::MutexLock lock(mu_);
  // Only the live entries go; the files stay on disk.
  for (const auto& [id, s] : uploads_) internal::LiveStaging::Get().Remove(s->dirs->live_root, id);
}

// Always returns an Owner. If the output root cannot be resolved, the root is left empty, no
// clean-up runs, and the error is kept for later calls.
std::unique_ptr<Owner> Owner::OpenOwner(std::shared_ptr<const AgentRegistry> registry, OwnerOptions options) {
  base::Result<std::string> root = platform::paths::OutputRoot();
  std::unique_ptr<Owner> owner(new Owner(
      "", std::move(registry), root.ok() ? *root : "",
      [](std::string_view agent_id) { return platform::paths::AgentOutputDir(agent_id); }, std::move(options)));
  owner->startup_err_ = root.ok() ? internal::CleanupOrphanStagingAt(*root) : root.error();
  return owner;
}

// Does no clean-up, unlike OpenProfileOwner. The lambda holds its own copy of `root`, since the
// local one ends with this call.
base::Result<std::unique_ptr<Owner>> Owner::NewProfileOwner(std::shared_ptr<const AgentRegistry> registry,
                                                            const ProfileScope& scope, OwnerOptions options) {
  platform::paths::ProfileRoot root = TRY(platform::paths::NewProfileRoot(scope.root));
  return std::unique_ptr<Owner>(new Owner(
      scope.id, std::move(registry), root.OutputRoot(),
      [root](std::string_view agent_id) { return root.AgentOutputDir(agent_id); }, std::move(options)));
}

base::Result<std::unique_ptr<Owner>> Owner::OpenProfileOwner(std::shared_ptr<const AgentRegistry> registry,
                                                             const ProfileScope& scope, OwnerOptions options) {
  std::unique_ptr<Owner> owner = TRY(NewProfileOwner(std::move(registry), scope, std::move(options)));
  owner->startup_err_ = internal::CleanupOrphanStagingAt(owner->output_root_);
  return owner;
}

// An item held by another owner gives the same answer as an unknown one.
bool Owner::HasUpload(std::string_view owner_id, std::string_view item_id) const {
  base::MutexLock lock(mu_);
  auto it = uploads_.find(item_id);
  return it != uploads_.end() && it->second->owner_id == owner_id;
}

// --- ProfileOwners

std::shared_ptr<Owner> ProfileOwners::Global() const {
  // The global Owner lives for the whole process: a non-owning pointer.
  return global_ == nullptr ? nullptr : std::shared_ptr<Owner>(std::shared_ptr<Owner>(), global_);
}

// A failed or null profile lookup is returned as an error. Falling back to the global Owner there
// would put a profile's uploads under another root.
base::Result<std::shared_ptr<Owner>> ProfileOwners::ForProfile(const std::string& profile_id) const {
  if (profiles_ != nullptr && !profile_id.empty()) {
    std::shared_ptr<Owner> owner = TRY(profiles_->ResolveInputSources(profile_id));
    if (owner == nullptr) return kErrProfileOwnerNotConfigured;
    return owner;
  }
  if (global_ == nullptr) return kErrGlobalOwnerNotConfigured;
  return Global();
}

base::Result<std::shared_ptr<Owner>> ProfileOwners::ForAgent(const std::string& profile_id,
                                                             const std::string& agent_id) const {
  // This Agent goes to the global Owner whatever profile is given.
  if (agent_id == "assistant") {
    if (global_ == nullptr) return kErrGlobalOwnerNotConfigured;
    return Global();
  }
  return ForProfile(profile_id);
}

base::Result<std::shared_ptr<Owner>> ProfileOwners::ForUpload(const std::string& profile_id,
                                                              const std::string& owner_id,
                                                              const std::string& item_id) const {
  // An upload already held by the global Owner stays with it, even when the request names a
  // profile; everything else is looked up by profile.
  if (global_ != nullptr && global_->HasUpload(owner_id, item_id)) return Global();
  return ForProfile(profile_id);
}

}  // namespace domain::inputsources
