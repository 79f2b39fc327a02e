// Applying a stored update plan: the operation registry, progress and cancel, the journaled
// install and its rollback.
//
// Everything slow (the distribution slot, the account service, loading both versions, waiting
// for the exclusive snapshot, comparing the Profile) happens while the update can still be
// canceled. Once "installing" is reported only local work remains: the outcome is computed
// again under the snapshot with the runtime suspended, journaled with its backup, installed,
// and committed by profile.json. A failure after the journal restores it; a crash leaves the
// journal to the next start.

#include <sys/stat.h>

#include <cerrno>

#include "base/format.h"
#include "base/log.h"
#include "domain/profiles/distribution.h"
#include "domain/profiles/fs.h"
#include "domain/profiles/internal.h"
#include "domain/profiles/owner.h"
#include "domain/profiles/public/install.h"
#include "domain/profiles/update_journal.h"
#include "domain/profiles/update_plans.h"
#include "platform/rootedfs/rootedfs.h"

namespace domain::profiles {

// One running update. The registry, the applying thread and a waiting cancel share it by
// shared_ptr, so a cancel can still look at `done` after ReleaseProfileUpdate has erased the
// entry.
struct Owner::UpdateOperation {
  ID profile_id;
  std::string plan_id;
  base::Context ctx = base::Context::Background();
  base::CancelFunc cancel;
  // Ends when the operation has let go of everything; a waiting cancel returns then.
  base::Context done = base::Context::Background();
  base::CancelFunc close_done;
  UpdateProgress progress;  // under update_operations_mu_
  std::vector<UpdateProgressObserver> observers;
};

// What JournalUpdate hands to the install: the writes paired with what they replace, the IDs of
// the Agents the update adds, and the journal that roll_back restores from.
struct Owner::JournaledUpdate {
  std::vector<JournaledWrite> writes;
  std::vector<std::string> agent_ids;
  PendingProfileUpdate journal;
};

namespace {

constexpr base::Sentinel kErrUpdateNotRunning{"profiles: Profile update is not running"};
constexpr base::Sentinel kErrUpdateNotCancelable{"profiles: Profile update installation cannot be canceled"};
constexpr base::Sentinel kErrUpdateCoordinationUnavailable{"profiles: Profile update coordination is unavailable"};

// Sets can_cancel for the preparing and waiting phases alone, and CancelUpdate decides on that
// flag. A new phase needs its own branch here, since an unmatched one gets the canceling message.
UpdateProgress PhaseProgress(const ID& profile_id, std::string_view phase) {
  UpdateProgress p;
  p.profile_id = profile_id;
  p.phase = std::string(phase);
  if (phase == kUpdatePhasePreparing) {
    p.message = std::string(kUpdateMessagePreparing);
    p.can_cancel = true;
  } else if (phase == kUpdatePhaseWaitingForProfile) {
    p.message = std::string(kUpdateMessageWaitingForProfile);
    p.can_cancel = true;
  } else if (phase == kUpdatePhaseInstalling) {
    p.message = std::string(kUpdateMessageInstalling);
  } else {
    p.message = std::string(kUpdateMessageCanceling);
  }
  return p;
}

void Notify(const std::vector<UpdateProgressObserver>& observers, const UpdateProgress& progress) {
  for (const UpdateProgressObserver& observer : observers) {
    if (observer) observer(progress);
  }
}

// A missing state folder counts as success, because then there is no backup to remove. Other
// failures to open it are returned.
base::Error RemoveBackup(std::string_view home, const ID& profile_id) {
  base::Result<fs::Dir> dir = fs::Dir::Open(UpdateStateDir(home));
  if (!dir.ok()) return base::Is(dir.error(), base::kErrNotExist) ? base::Error() : dir.error();
  return fs::RemoveAll(*dir, profile_id + ".backup");
}

}  // namespace

// Registers at most one update per Profile, whatever its plan. A second one gets kErrProfileBusy,
// and its context is canceled because ReleaseProfileUpdate will never see it.
base::Result<std::shared_ptr<Owner::UpdateOperation>> Owner::BeginProfileUpdate(
    const base::Context& ctx, const ID& profile_id, std::string_view plan_id,
    std::vector<UpdateProgressObserver> observers) {
  auto op = std::make_shared<UpdateOperation>();
  op->profile_id = profile_id;
  op->plan_id = std::string(plan_id);
  // `ctx` ends with the caller's context or through CancelUpdate. `done` hangs off Background
  // instead, so a caller giving up does not look like an operation that has finished.
  std::tie(op->ctx, op->cancel) = base::WithCancel(ctx);
  std::tie(op->done, op->close_done) = base::WithCancel(base::Context::Background());
  op->observers = std::move(observers);
  {
    base::MutexLock lock(update_operations_mu_);
    if (!update_operations_.contains(profile_id)) {
      update_operations_[profile_id] = op;
      return op;
    }
  }
  op->cancel();
  return kErrProfileBusy;
}

// Doubles as the gate between phases: false means the operation was canceled or is no longer
// registered, and the caller must not go on. Observers are copied under the lock and called after
// it, so a slow one does not hold up the registry.
bool Owner::ReportUpdateProgress(const std::shared_ptr<UpdateOperation>& op, std::string_view phase) {
  UpdateProgress progress = PhaseProgress(op->profile_id, phase);
  std::vector<UpdateProgressObserver> observers;
  {
    base::MutexLock lock(update_operations_mu_);
    auto it = update_operations_.find(op->profile_id);
    if (it == update_operations_.end() || it->second != op || op->ctx.Err()) return false;
    op->progress = progress;
    observers = op->observers;
  }
  Notify(observers, progress);
  return true;
}

// Erases the entry before ending `done`, so a caller whose cancel has just returned can start
// another update of the same Profile without finding it busy.
void Owner::ReleaseProfileUpdate(const std::shared_ptr<UpdateOperation>& op) {
  op->cancel();
  base::MutexLock lock(update_operations_mu_);
  auto it = update_operations_.find(op->profile_id);
  if (it != update_operations_.end() && it->second == op) {
    update_operations_.erase(it);
    op->close_done();
  }
}

base::Result<Scope> Owner::ApplyUpdate(const base::Context& ctx, const ApplyUpdateInput& input,
                                       std::vector<UpdateProgressObserver> observers) {
  TRY(Resolve(input.profile_id));
  std::shared_ptr<UpdateOperation> op =
      TRY(BeginProfileUpdate(ctx, input.profile_id, input.plan_id, std::move(observers)));
  // Kept in a variable so that the release below runs on failure as well. By then the distribution
  // slot and the Profile work, locals of that call, are already gone, which is what `done`
  // promises.
  base::Result<Scope> out = ApplyRegisteredUpdate(op, input);
  ReleaseProfileUpdate(op);
  return out;
}

// Asks the operation to stop, then waits until it has been released. Success therefore means that
// the Profile is free again, not merely that the request was made.
base::Error Owner::CancelUpdate(const base::Context& ctx, const CancelUpdateInput& input) {
  std::shared_ptr<UpdateOperation> op;
  std::vector<UpdateProgressObserver> observers;
  UpdateProgress progress = PhaseProgress(input.profile_id, kUpdatePhaseCanceling);
  {
    base::MutexLock lock(update_operations_mu_);
    auto it = update_operations_.find(input.profile_id);
    // The plan must match too, so a cancel meant for an earlier plan cannot stop a later update of
    // the same Profile.
    if (it == update_operations_.end() || it->second->plan_id != input.plan_id) return kErrUpdateNotRunning;
    op = it->second;
    // A repeated cancel is refused here as well, because the first one replaced the progress with
    // "canceling", which does not set can_cancel.
    if (!op->progress.can_cancel) return kErrUpdateNotCancelable;
    // Under the same lock as the report of "installing": either that report already came and
    // this cancel is refused above, or this cancel wins and the install never starts.
    op->progress = progress;
    observers = op->observers;
    op->cancel();
  }
  Notify(observers, progress);
  // The wait ends when the operation is released or when this caller's own context ends, whichever
  // is first. `done` is looked at first afterwards, so if both have ended the cancel still counts
  // as successful. Giving up the wait does not withdraw the cancel.
  auto [wait, stop_waiting] = base::WithCancel(ctx);
  base::DoneCallback on_done = op->done.done().OnDone([stop = stop_waiting] { stop(); });
  wait.done().Wait();
  if (op->done.Err()) return {};
  return ctx.Err();
}

// Recomputes the writes, backs up what they will replace and records both in the journal. It runs
// no install step itself, so after a failure the caller has only the backup to remove and the
// runtime to resume.
base::Result<Owner::JournaledUpdate> Owner::JournalUpdate(const ApplyUpdateInput& input, const Scope& scope,
                                                          const StoredUpdatePlan& stored, const VerifiedVersion& base,
                                                          const VerifiedVersion& target,
                                                          SkillDefinitionOwner& skills) {
  // Read again now that the Profile is held exclusively and its runtime is down: this, not the
  // read before "installing", is what gets installed.
  const base::Context ctx = base::Context::Background();
  // Uses the background context, so a caller that goes away after "installing" no longer
  // interrupts the work.
  UpdateWork work = TRY(ReadUpdateWorkLocked(ctx, scope, base.package, target.package));
  TRY(MatchesPlan(work, stored));
  AcceptedUnits accepted = TRY(Published(work, input.resolutions));
  UpdateOutcome outcome = TRY(Outcome(work, accepted));
  std::vector<UpdateWrite> writes = std::move(outcome.writes);
  // Skill state becomes ordinary file writes in the same list, so it is backed up, journaled and
  // rolled back together with the rest.
  if (outcome.skill_state) {
    std::vector<package::DefinitionFile> files = TRY(skills.EncodeProfileSkillState(*outcome.skill_state, scope));
    for (package::DefinitionFile& f : files) writes.push_back(ContentWrite(f.path, std::move(f.content), f.mode));
  }

  // The backup starts empty: a folder left by an earlier failure belongs to no journal.
  const std::string backup_path = UpdateBackupPath(home_, scope.profile.id);
  if (base::Error err = RemoveBackup(home_, scope.profile.id)) {
    return base::Wrapf(err, "profiles: clear previous Profile update backup: {}", err.Message());
  }
  base::Error made;
  // The state folder comes first because mkdir creates one level at a time. It may exist already,
  // but the backup folder was just removed, so EEXIST there is an error. For example, on a second
  // update the first mkdir gives EEXIST and is passed over, while the second must create its
  // folder. After one failure no further mkdir is tried.
  for (const std::string& dir : {UpdateStateDir(home_), backup_path}) {
    if (!made && ::mkdir(dir.c_str(), 0700) != 0 && (errno != EEXIST || dir == backup_path)) {
      made = base::Errno("mkdir", dir, errno);
    }
  }
  if (made) return base::Wrapf(made, "profiles: create Profile update backup: {}", made.Message());
  platform::rootedfs::Root profile_root = TRY(platform::rootedfs::Root::Open(scope.root));
  base::Result<platform::rootedfs::Root> backup_root = platform::rootedfs::Root::Open(backup_path);
  if (!backup_root.ok()) return base::Join(std::move(backup_root).release_error(), profile_root.Close());
  base::Result<BackedUpEntries> backed = BackUpEntries(profile_root, *backup_root, writes);
  // Both roots are closed before the backup result is looked at, so neither stays open on failure.
  // An error from closing also fails the update, before any journal exists.
  base::Error closed = base::Join(backup_root->Close(), profile_root.Close());
  if (!backed.ok()) return base::Join(std::move(backed).release_error(), std::move(closed));
  TRY(std::move(closed));
  // The backup folder's own entry in the state folder is flushed with the journal beside it.

  JournaledUpdate out;
  out.writes = std::move(backed->writes);
  out.agent_ids = std::move(outcome.new_agent_ids);
  PendingProfileUpdate& j = out.journal;
  j.profile_id = scope.profile.id;
  j.plan_id = input.plan_id;
  j.published_profile_id = stored.plan.published_profile_id;
  j.base_version = stored.plan.base_version;
  j.target_version = stored.plan.target_version;
  // One prior entry per write, in the order of the writes.
  for (const JournaledWrite& w : out.writes) j.entries.push_back(w.prior);
  if (!backed->created_directories.empty()) j.created_directories = std::move(backed->created_directories);
  // Written last, so a journal on disk implies that the backup it refers to was completed.
  TRY(WritePendingUpdate(home_, j));
  return out;
}

base::Result<Scope> Owner::ApplyRegisteredUpdate(const std::shared_ptr<UpdateOperation>& op,
                                                 const ApplyUpdateInput& input) {
  const base::Context& ctx = op->ctx;
  const ID& id = input.profile_id;
  (void)ReportUpdateProgress(op, kUpdatePhasePreparing);

  Scope scope = TRY(Resolve(id));
  DistributionSlot slot = TRY(scope.AcquireDistribution(ctx));
  // Resolved again because waiting for the slot can take long and another holder may have changed
  // the Profile. The checks below must see its state as of now.
  scope = TRY(Resolve(id));
  Remote remote = TRY(DistributionDependencies(kPullKind));
  StoredUpdatePlan stored = TRY(ReadUpdatePlan(home_, id));
  const UpdatePlan& plan = stored.plan;
  if (plan.id != input.plan_id) {
    return base::Error::New("profiles: Profile update approval does not match the current plan");
  }
  std::optional<ProfileWork> work = scope.AcquireProfileWork();
  if (!work) return kErrProfileRemoved;
  // A plan is valid only for the base it was made from: one made for 3 to 5 is refused once the
  // Profile stands at base version 4.
  if (scope.profile.published_profile_id != plan.published_profile_id ||
      scope.profile.base_version != plan.base_version) {
    return base::Error::New("profiles: Profile base changed after update planning");
  }
  accountapi::PublishedVersion current =
      TRY(remote.client->InspectCurrent(ctx, *remote.credential, plan.published_profile_id));
  TRY(ValidateInspectedVersion(plan.published_profile_id, current));
  // The target may be older than the current version, but not newer: with 5 current, a plan for 4
  // passes and one for 6 is refused.
  if (plan.target_version > current.version) {
    return WrapSentinel(package::kErrInvalidPackage, "selected Profile version is not available");
  }
  std::pair<VerifiedVersion, VerifiedVersion> loaded =
      TRY(LoadUpdatePackages(ctx, remote, scope, plan.published_profile_id, plan.base_version, plan.target_version,
                             stored.base_digest, stored.target_digest));
  const VerifiedVersion& base_version = loaded.first;
  const VerifiedVersion& target_version = loaded.second;

  AgentDefinitionOwner* agents = nullptr;
  SkillDefinitionOwner* skills = nullptr;
  ProfileUpdateLifecycle* lifecycle = nullptr;
  {
    base::ReaderLock lock(mu_);
    agents = agent_owner_;
    skills = skill_owner_;
    lifecycle = update_lifecycle_;
  }
  // Checked before the snapshot is taken and the runtime suspended, so this refusal has nothing to
  // undo.
  if (agents == nullptr || skills == nullptr || lifecycle == nullptr) return kErrUpdateCoordinationUnavailable;

  // The operation stays registered until this function returns, so false can only mean that its
  // context has ended, and ctx.Err() holds the reason.
  if (!ReportUpdateProgress(op, kUpdatePhaseWaitingForProfile)) return ctx.Err();
  RootReplacement replacing = scope.BeginRootReplacement();
  base::Result<Snapshot> snapshot = scope.AcquireSnapshot(ctx);
  if (!snapshot.ok()) return std::move(snapshot).release_error();

  MutationToken token;
  bool suspended = false;
  // A lambda, so that each early return inside it, TRY included, still passes through the ordered
  // release at the end of the function.
  base::Result<Scope> out = [&]() -> base::Result<Scope> {
    {
      // Dropped before the journal reads everything again: at the package limit each read holds
      // both versions and the local side.
      UpdateWork present = TRY(ReadUpdateWorkLocked(ctx, scope, base_version.package, target_version.package));
      // A trial run whose outcome is thrown away: a stale plan or invalid choices are refused
      // here, while the runtime is still up and nothing has been written.
      TRY(MatchesPlan(present, stored));
      AcceptedUnits accepted = TRY(Published(present, input.resolutions));
      TRY(Outcome(present, accepted));
    }
    // The last point at which a cancel can win. Past it, the work no longer looks at `ctx`.
    if (!ReportUpdateProgress(op, kUpdatePhaseInstalling)) return ctx.Err();

    ProfileResume resume = TRY(lifecycle->SuspendProfile(id));
    suspended = true;
    token = snapshot->MakeToken();

    base::Result<JournaledUpdate> journaled = JournalUpdate(input, scope, stored, base_version, target_version, *skills);
    if (!journaled.ok()) {
      base::Error removed = RemoveBackup(home_, id);
      base::Error resumed = std::move(resume)(token);
      return base::Join({std::move(journaled).release_error(), std::move(removed), std::move(resumed)});
    }

    // A copy, because roll_back needs the old metadata in `scope`. Going from 3 to 5, `installed`
    // carries base version 5 and `scope` still 3.
    Scope installed = scope;
    installed.profile.base_version = plan.target_version;
    auto install = [&]() -> base::Error {
      TRY(ApplyJournaledWrites(base::Context::Background(), scope.root, journaled->writes));
      TRY(agents->PrepareUpdatedAgents(installed, journaled->agent_ids));
      ReachedUpdateStep("agents");
      TRY(WriteMetadata(MetadataPath(installed.profile), installed.profile));
      // The commit marker must be on disk before the journal that could undo it goes.
      TRY(SyncFolder(scope.root));
      ReachedUpdateStep("commit");
      return {};
    };
    // Undoes the install in reverse: profile.json goes back to the old version and is flushed
    // before files are restored, so a crash midway does not leave the commit marker over
    // half-restored content. If a step fails, the journal is not finished.
    auto roll_back = [&]() -> base::Error {
      TRY(WriteMetadata(MetadataPath(scope.profile), scope.profile));
      TRY(SyncFolder(scope.root));
      ReachedUpdateStep("uncommit");
      TRY(RestoreJournal(home_, scope.root, journaled->journal));
      return FinishProfileUpdate(home_, id, false);
    };
    // The runtime is resumed even if the rollback failed, and the errors of all three steps are
    // joined.
    if (base::Error err = install()) {
      base::Error rolled = roll_back();
      base::Error resumed = std::move(resume)(token);
      return base::Join({std::move(err), std::move(rolled), std::move(resumed)});
    }
    // The update is already committed here, yet an updated Profile that cannot be reopened is
    // rolled back too.
    if (base::Error err = std::move(resume)(token)) {
      base::Error reopen = base::Wrapf(err, "profiles: reopen updated Profile: {}", err.Message());
      if (base::Error rolled = roll_back()) return base::Join(std::move(reopen), std::move(rolled));
      // The resume is spent: the restored runtime comes back through the lifecycle's recovery.
      if (base::Error again = lifecycle->RecoverProfile(id)) {
        return base::Join(std::move(reopen),
                          base::Wrapf(again, "profiles: reopen restored Profile: {}", again.Message()));
      }
      return reopen;
    }
    // Comes after the resume has succeeded, because until then roll_back may still need the
    // journal.
    TRY(FinishProfileUpdate(home_, id, true));
    // The update already stands, so a failure to keep the cached version is logged and does not
    // fail the apply.
    if (base::Error err = VersionCache(home_).Retain(id, target_version)) {
      base::log::Printf("tarnwick: retain updated Profile version cache: {}", err.Message());
    }
    return Resolve(id);
  }();

  // The release order: the runtime, then the snapshot and its queued actions; the Profile work,
  // the slot and the registration follow as their holders go.
  if (!out.ok() && suspended) {
    // Runs after any failure past the suspend, even where the resume or the recovery above has
    // already been tried. Its own error is added to the first one.
    if (base::Error err = lifecycle->RecoverProfile(id)) out = base::Join(std::move(out).release_error(), err);
  }
  // The token is empty if the runtime was never suspended. Otherwise the actions it hands back are
  // run only after the snapshot is released.
  std::vector<base::OnceClosure> after = token.empty() ? std::vector<base::OnceClosure>() : token.End();
  replacing.Release();
  snapshot->Release();
  for (base::OnceClosure& fn : after) std::move(fn)();
  return out;
}

}  // namespace domain::profiles
