#pragma once
// The inventory records of an input-sources Owner and the process-wide set of live staging
// files, shared by the folder's own files and tests.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/strings.h"
#include "base/sync.h"
#include "domain/inputsources/owner.h"
#include "domain/inputsources/uploads.h"

namespace domain::inputsources::internal {

// Runs between a source's resolution and its inspection (tests: the path removed in between, as
// a user may delete a file while attaching it); empty: nothing runs. Set before any resolution.
void SetResolvedHookForTesting(std::function<void(const std::string& resolved)> hook);

// An Agent's "uploads" and "uploads/.staging", opened without following links, so that a
// link planted there by the Agent cannot send a staging file elsewhere. Closed with the last
// batch that uses them; batches of one upload folder share them.
struct StagingDirs {
  StagingDirs() = default;
  StagingDirs(const StagingDirs&) = delete;
  StagingDirs& operator=(const StagingDirs&) = delete;
  ~StagingDirs();
  int uploads = -1;
  int staging = -1;
  std::string uploads_path;  // for Resolve of a finished file
  std::string live_root;     // the key of the live set
};

struct UploadSession {
  std::string owner_id;
  std::pair<std::string, std::string> batch;  // (owner ID, batch ID)
  std::string agent_id;
  std::string volume_id;
  std::string staging_name;    // "<item id>.part" in dirs->staging
  std::string finalized_name;  // in dirs->uploads once moved there
  std::shared_ptr<StagingDirs> dirs;
  std::string name;
  int64_t last_modified_ms = 0;
  std::string fingerprint;
  UploadItem item;
};

struct PreparedManifest {
  ManifestItem item;  // without its identity bytes
  std::string fingerprint;
};

struct BatchSession {
  std::string target_id;
  std::string agent_id;
  std::vector<PreparedManifest> manifest;
  std::vector<std::shared_ptr<UploadSession>> items;
  base::SteadyTime last_used;  // the last call that admitted, replayed, wrote or recovered
};

// The staging files live Owners of this process hold, per output root (the root's real path),
// so that an Owner opened on a root another live Owner also serves (the global one and the
// home-rooted default Profile's; a rebuilt Profile runtime's) cleans up only true orphans.
// Clean-up of a root and the creation of staging files under it run under the one lock.
class LiveStaging {
 public:
  static LiveStaging& Get();
  base::Mutex mu;
  void AddLocked(const std::string& root, const std::string& item_id) REQUIRES(mu);
  bool HoldsLocked(const std::string& root, const std::string& item_id) const REQUIRES(mu);
  bool AnyLocked(const std::string& root) const REQUIRES(mu);
  void Remove(const std::string& root, const std::string& item_id) EXCLUDES(mu);

 private:
  std::map<std::string, std::set<std::string>> items_ GUARDED_BY(mu);
};

// The key of an output root in LiveStaging: its real path, or the cleaned path when it does
// not exist.
std::string LiveRootKey(const std::string& output_root);

// The clean-up of one output root: every staging folder found there is removed, except the
// staging files that a live Owner holds.
base::Error CleanupOrphanStagingAt(const std::string& output_root);

// A "filesystem-unavailable" Failure: "<what>: <cause>".
base::Error FsFailure(std::string_view what, const base::Error& cause);
base::Result<PreparedManifest> PrepareManifest(const ManifestItem& m);
// `name` with its accents composed (NFC); invalid UTF-8 as it is.
std::string ComposedName(std::string_view name);

// Reads the identity ranges of `size` from an open file and fingerprints them.
base::Result<std::string> FingerprintFD(int fd, int64_t size);

// renameat2 with RENAME_NOREPLACE; on EINVAL, EOPNOTSUPP and ENOSYS a hard link and the
// removal of the old name. 0 or the errno; `link_failed` tells a link failure from the
// rename's.
int RenameOrLinkNoReplace(const RenameNoReplace& rename, int from_dir, const std::string& from, int to_dir,
                          const std::string& to, bool* link_failed);

// Empty or only white space (Unicode), as a caller's id or name may be.
inline bool IsBlank(std::string_view s) { return base::strings::TrimSpace(s).empty(); }

}  // namespace domain::inputsources::internal
