// Launch preparation: which CLIs this run uses and which installation of each, fixed
// ("sealed") for the rest of the process.

#include <algorithm>

#include "base/format.h"
#include "base/log.h"
#include "domain/providers/owner.h"
#include "domain/providers/rules.h"

namespace domain::providers {

namespace invokers = platform::invokers;

namespace {

// Turns what is found on the machine and what the user chose into a LaunchState, then either
// publishes it as a question or seals it as the installations this process runs. DiscoverLaunch
// builds the state and its candidates; Prepare picks between InstallLaunchState and SealLaunch,
// and ContinueLaunch seals once the user's answers are complete. The entry points hold an
// operations_ slot and auth_op_mu_ across discovery and sealing, while mu_ is held just long
// enough to read or swap shared fields. Publishing happens after mu_ is released, because handling
// a publication may need that lock again.
constexpr std::string_view kSavedGone = "The saved installation is no longer there. Install it again.";
constexpr std::string_view kSavedGoneOthers =
    "The saved installation is no longer there. Install it again, or choose another installation.";

}  // namespace

LaunchState Owner::CurrentLaunchState() const {
  base::MutexLock lock(mu_);
  return launch_state_;
}

// The returned registration clears the admission again. It holds a weak token on alive_, so
// releasing it after the token has expired leaves operations_ untouched.
base::Registration Owner::SetCLIChangeAdmission(clis::ChangeAdmission* admission) {
  operations_.SetAdmission(admission);
  return base::Registration([this, token = std::weak_ptr<int>(alive_)] {
    if (token.lock()) operations_.SetAdmission(nullptr);
  });
}

// Leaves launch_state_ alone: the caller decides whether the result is installed, sealed or
// dropped. It is not a pure read, though, since AdoptSoleInstallations may commit a path. A failed
// Observe ends it before any row is built.
base::Result<Owner::Discovery> Owner::DiscoverLaunch(const base::Context& ctx, const invokers::Registry& registry) {
  std::vector<clis::Observation> observed = TRY(choices_->Observe(ctx, registry));
  // Runs before the rows are built, so an adopted path is matched below like a saved one and the
  // CLI does not ask for a selection.
  AdoptSoleInstallations(observed);
  Discovery d;
  d.state.phase = std::string(kLaunchActionRequired);
  {
    base::MutexLock lock(mu_);
    d.state.fresh = launch_fresh_;
  }
  bool any_on = false, any_requires = false;
  for (const clis::Observation& o : observed) {
    LaunchCLI row;
    row.cli = o.name;
    row.status = std::string(o.installations.empty() ? kStatusMissing : kStatusInstalled);
    for (const clis::InstallationObservation& inst : o.installations) {
      row.installations.push_back({DomainInstallationMethod(inst.installation.method), inst.installation.path, false,
                                   inst.version, inst.problem});
    }
    // An undecided CLI and one stored as off both end up with enabled = false; choice_confirmed is
    // what tells them apart.
    row.choice_confirmed = o.choice.enabled.has_value();
    row.enabled = row.choice_confirmed && *o.choice.enabled;
    row.path = o.choice.path;
    if (row.enabled) {
      any_on = true;
      auto match = std::find_if(o.installations.begin(), o.installations.end(), [&](const auto& inst) {
        return !row.path.empty() && inst.installation.path == row.path;
      });
      if (match != o.installations.end()) {
        InstallationInfo& info = row.installations[static_cast<size_t>(match - o.installations.begin())];
        info.resolved = true;
        row.method = info.method;
        row.installed = match->version;
        // An installation that is present but has a problem or no version remains the candidate.
        // Its row turns unknown and carries the problem text, or kNoVersionError when there is
        // none.
        if (!match->problem.empty() || match->version.empty()) {
          row.status = std::string(kStatusUnknown);
          row.error = match->problem.empty() ? std::string(kNoVersionError) : match->problem;
        } else {
          row.status = std::string(kStatusInstalled);
        }
        d.candidates.push_back({o.name, match->installation});
      } else if (!row.path.empty()) {
        // The saved path stays the candidate although nothing was found there, so the run does not
        // silently move elsewhere. With /gone/claude saved and another claude found, the row is
        // missing with the kSavedGoneOthers text, and /gone/claude is still listed as resolved.
        d.candidates.push_back({o.name, invokers::Installation{row.path, row.path, ""}});
        row.status = std::string(kStatusMissing);
        row.error = std::string(o.installations.empty() ? kSavedGone : kSavedGoneOthers);
      } else if (!o.installations.empty()) {
        // Reached without a saved path: there are several installations, or a single one that
        // AdoptSoleInstallations passed over or could not save. An enabled CLI with no
        // installation at all gets neither a candidate nor this flag, so it does not hold up the
        // launch.
        row.requires_selection = true;
        any_requires = true;
      }
    }
    row.setup_action = SetupActionFor(registry, row.cli, row.status, row.enabled && !row.path.empty(), false);
    d.state.clis.rows.push_back(std::move(row));
  }
  for (const Candidate& c : d.candidates) {
    d.state.resolved.push_back({c.cli, c.installation.path, DomainInstallationMethod(c.installation.method)});
  }
  // Sorted by name, so the resolved list does not depend on the order of observation; the rows
  // keep that order.
  std::sort(d.state.resolved.begin(), d.state.resolved.end(),
            [](const auto& a, const auto& b) { return a.cli < b.cli; });
  d.state.can_continue = any_on && !any_requires;
  d.state.reason = std::string(!any_on ? kReasonNoCLI : (any_requires ? kReasonSelectionRequired : kReasonOptionalCLI));
  return d;
}

void Owner::AdoptSoleInstallations(std::vector<clis::Observation>& observed) {
  // A turned-on CLI with no installation chosen and exactly one usable installation found (one
  // installed after the first screen, say) runs that one: there is nothing to ask.
  for (clis::Observation& o : observed) {
    if (!o.choice.enabled.value_or(false) || !o.choice.path.empty() || o.installations.size() != 1) continue;
    const clis::InstallationObservation& only = o.installations.front();
    if (only.version.empty() || !only.problem.empty()) continue;
    // Read again for each CLI, so a second adoption starts from the choices as they stand after
    // the first one's commit.
    auto [snapshot, load_error] = choices_->Current();
    if (load_error) return;
    snapshot.choices[o.name].path = only.installation.path;
    if (base::Error err = choices_->Commit(snapshot)) {
      base::log::Printf("providers: choose the one installation of {}: {}", o.name, err);
      continue;
    }
    // Set after a successful commit. When saving fails the path stays empty here too, and the row
    // asks for a selection, in line with what is stored.
    o.choice.path = only.installation.path;
  }
}

// Takes no lock, which lets SealLaunch call it while holding mu_. Sign-in fields start out as not
// checked; SealLaunch then fills in what earlier checks found.
std::vector<VersionInfo> Owner::LaunchVersions(const LaunchState& state) const {
  std::vector<VersionInfo> out;
  int64_t now = NowMS();
  for (const LaunchCLI& row : state.clis.rows) {
    VersionInfo v;
    v.cli = row.cli;
    v.status = row.status;
    v.installed = row.installed;
    v.path = row.path;
    v.enabled = row.enabled;
    v.choice_confirmed = row.choice_confirmed;
    v.method = row.method;
    v.installations = row.installations;
    v.error = row.error;
    v.checked_at = now;
    // True when the state names an installation for this CLI, whether or not it works: a saved
    // path that is gone counts as well.
    v.process_resolved = std::any_of(state.resolved.begin(), state.resolved.end(),
                                     [&](const ResolvedInstallationInfo& r) { return r.cli == row.cli; });
    v.auth_status = std::string(kAuthNotChecked);
    v.providers = InitialProviderStatuses(row.cli);
    v.setup_action = SetupActionFor(*invokers_, v.cli, v.status, v.process_resolved, false);
    out.push_back(std::move(v));
  }
  return out;
}

// Serves the first sealing and each later one, when a choice changes or the launch is prepared
// again. The new map, generation, state and version list are all set under one hold of mu_, so a
// reader under that lock does not see a mix of old and new.
LaunchState Owner::SealLaunch(const std::vector<Candidate>& candidates, LaunchState state) {
  state.phase = std::string(kLaunchSealed);
  state.reason = std::string(kReasonNone);
  state.can_continue = false;
  std::vector<VersionInfo> list;
  {
    base::MutexLock lock(mu_);
    for (const auto& entry : process_installations_) {
      const CLIName& cli = entry.first;
      auto next = std::find_if(candidates.begin(), candidates.end(), [&](const Candidate& c) { return c.cli == cli; });
      // Sameness is judged by path alone. An unchanged path keeps its unavailable mark and its
      // models; a CLI that moved or was turned off loses the mark, and its catalog part if that is
      // dynamic.
      if (next != candidates.end() && next->installation.path == entry.second.path) continue;
      process_unavailable_.erase(cli);
      // A CLI that lists its models at run time is asked again for the new installation.
      if (HasDynamicCatalog(cli)) catalog_ = catalog_.WithoutInvoker(cli);
    }
    process_installations_.clear();
    for (const Candidate& c : candidates) process_installations_[c.cli] = c.installation;
    BumpProcessGeneration();
    launch_state_ = state;

    list = LaunchVersions(state);
    for (VersionInfo& v : list) {
      for (const VersionInfo& old : last_refresh_) {
        // Earlier results carry over when CLI, path, enabled flag and installed version all agree.
        // If 0.177.3 became 0.178.0 at the same path, the row starts unchecked, so old findings
        // are not shown for a new binary.
        if (old.cli != v.cli || old.path != v.path || old.enabled != v.enabled || old.installed != v.installed)
          continue;
        v.auth_status = old.auth_status;
        v.auth_error = old.auth_error;
        v.auth_checked_at = old.auth_checked_at;
        v.providers = old.providers;
        v.catalog_error = old.catalog_error;
        v.latest = old.latest;
        // Discovery does not compare with the latest version, so a plain installed gives way to an
        // earlier usable status such as outdated. A fresh missing or unknown stands, being the
        // newer finding.
        if (v.status == kStatusInstalled && CLIUsable(old.status)) {
          v.status = old.status;
          v.error = old.error;
        }
        break;
      }
      // LaunchVersions derived the action from the status before the merge, so it is worked out
      // again.
      v.setup_action = SetupActionFor(*invokers_, v.cli, v.status, v.process_resolved, v.restart_required);
    }
    last_refresh_ = list;
  }
  PublishLaunch(state);
  if (base::Error err = PublishVersions(list)) base::log::Printf("providers: publish CLI choices: {}", err);
  // Publishing the versions can refresh the rows of launch_state_, so the stored state is returned
  // and not the local copy. A publishing error is logged and the sealing stands.
  return CurrentLaunchState();
}

// Brings sealed rows up to date with a newer version list. It copies what was observed and leaves
// enabled, path and choice_confirmed as they are; a row without an entry in versions is not
// touched. Before sealing it does nothing.
void Owner::RefreshLaunchObservations(const std::vector<VersionInfo>& versions) {
  LaunchState copy;
  {
    base::MutexLock lock(mu_);
    if (launch_state_.phase != kLaunchSealed) return;
    for (LaunchCLI& row : launch_state_.clis.rows) {
      auto entry =
          std::find_if(versions.begin(), versions.end(), [&](const VersionInfo& v) { return v.cli == row.cli; });
      if (entry == versions.end()) continue;
      row.status = entry->status;
      row.installed = entry->installed;
      row.error = entry->error;
      row.setup_action = entry->setup_action;
      row.installations = entry->installations;
      // An entry can have a usable path but no list of installations. One is then built from the
      // entry, so the installation in use still appears in the row.
      if (entry->installations.empty() && !entry->path.empty() && CLIUsable(entry->status)) {
        row.installations = {{entry->method, entry->path, entry->process_resolved, entry->installed, ""}};
      }
      row.requires_selection = row.enabled && row.path.empty() && !row.installations.empty();
    }
    copy = launch_state_;
  }
  PublishLaunch(copy);
}

LaunchState Owner::InstallLaunchState(const LaunchState& state) {
  {
    base::MutexLock lock(mu_);
    launch_state_ = state;
  }
  PublishLaunch(state);
  return state;
}

// Starts from an empty state, so the rows and resolved installations of the previous one are
// dropped; the fresh flag is carried over from launch_fresh_.
LaunchState Owner::FailLaunch(std::string_view reason, const base::Error& err) {
  LaunchState state;
  state.phase = std::string(kLaunchFailed);
  state.reason = std::string(reason);
  {
    base::MutexLock lock(mu_);
    state.fresh = launch_fresh_;
  }
  state.error = err.Message();
  return InstallLaunchState(state);
}

base::Partial<LaunchState> Owner::Prepare(const base::Context& ctx) {
  // Discovery searches the login shell's PATH: read it again, also right after an install.
  RefreshUserEnv();
  base::Result<Discovery> d = DiscoverLaunch(ctx, *invokers_);
  if (!d.ok()) return {FailLaunch(kReasonPersistence, d.error()), d.error()};
  // Completed choices seal without a question, so a later start goes straight through. A process
  // that is already sealed is sealed again and does not return to the first screen.
  if (choices_->Current().value.completed || ProcessResolutionSealed())
    return {SealLaunch(d->candidates, d->state), {}};
  return {InstallLaunchState(d->state), {}};
}

base::Partial<LaunchState> Owner::PrepareLaunch(const base::Context& ctx, bool fresh) {
  // Waits behind a running change where BeginCLIChange would fail as busy. If ctx ends first, the
  // current state is returned unchanged.
  base::Result<base::Registration> slot = operations_.Observe(ctx);
  if (!slot.ok()) return {CurrentLaunchState(), slot.error()};
  base::MutexLock op(auth_op_mu_);
  {
    base::MutexLock lock(mu_);
    // A loaded setup outweighs the caller's report of a first run.
    launch_fresh_ = fresh && !setup_loaded_;
  }
  return Prepare(ctx);
}

// Claims the change slot and auth_op_mu_, or fails at once. The mutex is locked here but unlocked
// by the returned registration, which the static analysis cannot follow, so callers must keep that
// registration until their change is finished.
base::Result<base::Registration> Owner::BeginCLIChange() NO_THREAD_SAFETY_ANALYSIS {
  base::Registration change = TRY(operations_.BeginChange());
  if (!auth_op_mu_.try_lock()) return clis::kErrCLIBusy;  // `change` is given back on return
  auto held = std::make_shared<base::Registration>(std::move(change));
  return base::Registration([this, held]() NO_THREAD_SAFETY_ANALYSIS {
    // The mutex is released before the slot. In the other order the next change could get the
    // slot, fail its try_lock and be refused as busy although this one is over.
    auth_op_mu_.unlock();
    held->Reset();
  });
}

base::Partial<LaunchState> Owner::ContinueLaunch(const base::Context& ctx) {
  base::Result<base::Registration> change = BeginCLIChange();
  if (!change.ok()) return {CurrentLaunchState(), change.error()};
  if (ProcessResolutionSealed()) return {CurrentLaunchState(), {}};
  // Discovered again, since installations may have come or gone since the last preparation. Both
  // refusals below install this new state, so the user sees what the answer was judged by.
  base::Result<Discovery> d = DiscoverLaunch(ctx, *invokers_);
  if (!d.ok()) return {CurrentLaunchState(), d.error()};
  std::vector<LaunchCLI>& rows = d->state.clis.rows;
  if (std::none_of(rows.begin(), rows.end(), [](const LaunchCLI& r) { return r.enabled; })) {
    return {InstallLaunchState(d->state), base::Error::New("turn on at least one AI tool to continue")};
  }
  if (std::any_of(rows.begin(), rows.end(), [](const LaunchCLI& r) { return r.requires_selection; })) {
    return {InstallLaunchState(d->state),
            base::Error::New("choose an installation for each AI tool that has more than one, or turn it off")};
  }
  auto [snapshot, load_error] = choices_->Current();
  if (load_error) return {d->state, load_error};
  for (const LaunchCLI& row : rows) {
    // operator[] adds an entry for a CLI that has none, so each row ends up with a stored answer.
    clis::Choice& choice = snapshot.choices[row.cli];
    if (!choice.enabled.has_value()) choice.enabled = false;  // undecided means off; the path stays
  }
  snapshot.completed = true;
  // Saved before sealing: if the commit fails, the launch stays unsealed and can be continued
  // again.
  if (base::Error err = choices_->Commit(snapshot)) return {d->state, err};
  // The rows were built before undecided CLIs were stored as off; without this the sealed state
  // would still show them as unconfirmed.
  for (LaunchCLI& row : rows) row.choice_confirmed = true;
  return {SealLaunch(d->candidates, d->state), {}};
}

base::Partial<LaunchState> Owner::ChangeCLI(const base::Context& ctx, const CLIName& cli, std::optional<bool> enabled,
                                            const std::string& path) {
  base::Result<base::Registration> change = BeginCLIChange();
  if (!change.ok()) return {CurrentLaunchState(), change.error()};
  // Read before Prepare, which may itself seal the launch. The sign-in check below is meant for a
  // change to a process that was sealed beforehand.
  bool sealed = ProcessResolutionSealed();
  if (base::Error err = choices_->Change(ctx, *invokers_, cli, enabled, path)) return {CurrentLaunchState(), err};
  auto [state, err] = Prepare(ctx);
  if (err || !sealed) return {state, err};
  // The CLI may now run another installation: ask its sign-in state again.
  for (const VersionInfo& v : LastVersions()) {
    if (v.cli != cli) continue;
    // A CLI that was just turned off has no resolved installation, and a missing one is not
    // usable, so neither is asked.
    if (v.process_resolved && CLIUsable(v.status)) {
      auto [status, text] = AuthenticationStatusOf(ctx, cli, v.path);
      ApplyAuthResult(cli, status, text);
      if (base::Error published = PublishVersions(LastVersions())) return {state, published};
    }
    break;
  }
  return {state, {}};
}

// An empty path names no installation. SelectLaunchInstallation is the mirror case: it names a
// path and passes no enabled value.
base::Partial<LaunchState> Owner::SetCLIEnabled(const base::Context& ctx, const CLIName& cli, bool enabled) {
  return ChangeCLI(ctx, cli, enabled, "");
}

base::Partial<LaunchState> Owner::SelectLaunchInstallation(const base::Context& ctx, const CLIName& cli,
                                                           const std::string& path) {
  return ChangeCLI(ctx, cli, std::nullopt, path);
}

// A way out of an unreadable choice file, because Reset runs before the discovery that has to load
// the choices. After sealing it is refused, and choices are changed one CLI at a time.
base::Partial<LaunchState> Owner::ResetLaunchState(const base::Context& ctx, bool fresh) {
  base::Result<base::Registration> change = BeginCLIChange();
  if (!change.ok()) return {CurrentLaunchState(), change.error()};
  if (ProcessResolutionSealed()) {
    return {CurrentLaunchState(), base::Error::New("change individual CLI choices after launch")};
  }
  if (base::Error err = choices_->Reset()) return {CurrentLaunchState(), err};
  {
    base::MutexLock lock(mu_);
    launch_fresh_ = fresh;
  }
  return Prepare(ctx);
}

}  // namespace domain::providers
