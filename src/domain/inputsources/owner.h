#pragma once
// The input-sources owner: the host files and folders a user hands to an Agent, and the
// browser uploads that become such files. One Owner serves the home-level Agents (the
// assistant and calls without a Profile), one each Profile runtime; ProfileOwners picks the
// Owner for a call. Resolving holds no state. The upload inventory lives only in the memory of
// the Owner that admitted it: opening an Owner removes the staging files under its output
// root that no live Owner of the process holds.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/result.h"
#include "base/sync.h"
#include "domain/inputsources/public/source.h"
#include "domain/inputsources/uploads.h"

namespace domain::inputsources {

inline constexpr base::Sentinel kErrOwnersNotConfigured{"input sources: owners not configured"};
inline constexpr base::Sentinel kErrProfileOwnerNotConfigured{"input sources: Profile owner not configured"};
inline constexpr base::Sentinel kErrGlobalOwnerNotConfigured{"input sources: global owner not configured"};

// Whether an Agent exists; only the error matters.
class AgentRegistry {
 public:
  virtual ~AgentRegistry() = default;
  virtual base::Error Get(std::string_view agent_id) const = 0;
};

struct VolumeUsage {
  std::string id;  // the file system's identity, "%d:%d"
  uint64_t available_bytes = 0;
};

// Free space of the volume that holds a path (the nearest existing ancestor when the path
// does not exist yet).
class VolumeProbe {
 public:
  virtual ~VolumeProbe() = default;
  virtual base::Result<VolumeUsage> Inspect(const std::string& path) const = 0;
};
// statfs of the host.
const VolumeProbe& HostVolumeProbe();

// Moves `from` (in directory `from_dir`) to `to` (in `to_dir`) without replacing anything;
// 0 or the errno. The host's is renameat2 with RENAME_NOREPLACE.
using RenameNoReplace = std::function<int(int from_dir, const char* from, int to_dir, const char* to)>;

// One resolved Profile as an Owner needs it.
struct ProfileScope {
  std::string id;
  std::string root;  // absolute
};

struct OwnerOptions {
  const VolumeProbe* volume_probe = nullptr;  // null: the host's; must outlive the Owner
  RenameNoReplace rename;                     // empty: renameat2
  base::Clock* clock = nullptr;               // null: the real clock; when idle batches expire
};

namespace internal {
struct UploadSession;
struct BatchSession;
struct StagingDirs;
}  // namespace internal

class Owner {
 public:
  // The global Owner over <home>/output, after the staging clean-up there; its failure is
  // kept as startup_error() (the Owner serves Resolve either way).
  static std::unique_ptr<Owner> OpenOwner(std::shared_ptr<const AgentRegistry> registry, OwnerOptions options = {});
  // A Profile's Owner over <root>/output, without clean-up; fails for a relative root.
  static base::Result<std::unique_ptr<Owner>> NewProfileOwner(std::shared_ptr<const AgentRegistry> registry,
                                                              const ProfileScope& scope, OwnerOptions options = {});
  // NewProfileOwner, then the clean-up (kept as startup_error()).
  static base::Result<std::unique_ptr<Owner>> OpenProfileOwner(std::shared_ptr<const AgentRegistry> registry,
                                                               const ProfileScope& scope, OwnerOptions options = {});
  ~Owner();
  Owner(const Owner&) = delete;
  Owner& operator=(const Owner&) = delete;

  // Empty for the global Owner.
  const std::string& ProfileID() const { return profile_id_; }
  // The clean-up's result; while set, Inspect and Begin fail.
  const base::Error& startup_error() const { return startup_err_; }

  base::Result<std::vector<Source>> Resolve(const std::vector<std::string>& paths) const {
    return ResolveSources(paths);
  }

  // Limits, free space of the Agent's upload volume and the caller's open batches.
  base::Result<Snapshot> Inspect(const InspectRequest& req) const EXCLUDES(mu_);
  // Admits a selection (or, with a recovery item ID, takes up an interrupted upload again).
  base::Result<Batch> Begin(const BeginRequest& req) EXCLUDES(mu_);
  // Writes one chunk; the last one completes the item.
  base::Result<UploadItem> Append(const AppendRequest& req) EXCLUDES(mu_);
  // Drops an unfinished item with its file.
  base::Error Cancel(const CancelRequest& req) EXCLUDES(mu_);
  // Releases a ready item; its file stays.
  base::Error Acknowledge(const AcknowledgeRequest& req) EXCLUDES(mu_);

  // Whether this Owner holds the item for that caller.
  bool HasUpload(std::string_view owner_id, std::string_view item_id) const EXCLUDES(mu_);

 private:
  using OutputDirFunc = std::function<base::Result<std::string>(std::string_view agent_id)>;
  Owner(std::string profile_id, std::shared_ptr<const AgentRegistry> registry, std::string output_root,
        OutputDirFunc output_dir, OwnerOptions options);

  base::Error CheckAgent(std::string_view agent_id) const;
  base::Result<VolumeUsage> InspectVolume(const std::string& path) const;
  base::Result<Batch> Recover(const BeginRequest& req) EXCLUDES(mu_);
  base::Error FinalizeLocked(internal::UploadSession& s) REQUIRES(mu_);
  void RemoveInventoryItemLocked(const std::string& item_id) REQUIRES(mu_);
  // Drops every batch idle for kUploadBatchIdle, with the files of its unfinished items.
  void ExpireIdleBatchesLocked() REQUIRES(mu_);
  bool IdleLocked(const internal::BatchSession& b) const REQUIRES(mu_);
  void TouchLocked(const internal::UploadSession& s) REQUIRES(mu_);
  Batch BatchViewLocked(const std::string& batch_id, const internal::BatchSession& b) const REQUIRES(mu_);

  const std::string profile_id_;
  const std::shared_ptr<const AgentRegistry> registry_;  // null: every well-formed ID passes
  const std::string output_root_;                        // <home or Profile root>/output
  const OutputDirFunc output_dir_;
  const VolumeProbe* const volume_probe_;
  const RenameNoReplace rename_;
  base::Clock* const clock_;
  base::Error startup_err_;  // set once by the constructor functions

  mutable base::Mutex mu_;
  std::map<std::string, std::shared_ptr<internal::UploadSession>, std::less<>> uploads_ GUARDED_BY(mu_);
  std::map<std::pair<std::string, std::string>, std::shared_ptr<internal::BatchSession>> batches_ GUARDED_BY(mu_);
  std::vector<std::pair<std::string, std::string>> batch_order_ GUARDED_BY(mu_);
  // One pair of open staging folders per Agent upload folder, shared by all its batches while
  // any holds it; an idle batch holds no descriptor of its own.
  std::map<std::string, std::weak_ptr<internal::StagingDirs>> staging_dirs_ GUARDED_BY(mu_);
};

// Finds the input-sources Owner of a Profile (building the Profile's runtime when needed).
class ProfileOwnerResolver {
 public:
  virtual ~ProfileOwnerResolver() = default;
  virtual base::Result<std::shared_ptr<Owner>> ResolveInputSources(const std::string& profile_id) = 0;
};

// Picks the Owner that serves a UI call. Read-only after construction.
class ProfileOwners {
 public:
  // Either may be null; both outlive this.
  ProfileOwners(ProfileOwnerResolver* profiles, Owner* global) : profiles_(profiles), global_(global) {}

  // The owner pointers alias what keeps the Owner alive (a Profile runtime).
  base::Result<std::shared_ptr<Owner>> ForProfile(const std::string& profile_id) const;
  // "assistant" always gets the global Owner.
  base::Result<std::shared_ptr<Owner>> ForAgent(const std::string& profile_id, const std::string& agent_id) const;
  // The global Owner when it holds the item for that caller, else ForProfile.
  base::Result<std::shared_ptr<Owner>> ForUpload(const std::string& profile_id, const std::string& owner_id,
                                                 const std::string& item_id) const;

 private:
  std::shared_ptr<Owner> Global() const;
  ProfileOwnerResolver* const profiles_;
  Owner* const global_;
};
}  // namespace domain::inputsources
