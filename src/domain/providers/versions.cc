// Version and installation checks: which installation each CLI uses, whether it runs, its
// version and the latest published one.

#include <algorithm>

#include "base/format.h"
#include "base/log.h"
#include "domain/providers/internal.h"
#include "domain/providers/owner.h"
#include "domain/providers/rules.h"

namespace domain::providers {

namespace invokers = platform::invokers;
using namespace std::chrono_literals;

namespace {

// An age must be below this to count as fresh: a version cached at 12:00:00 is still used at
// 12:04:59 and looked up again at 12:05:00.
constexpr auto kLatestFresh = 5min;
// Covers the whole background re-check, so the CLIs share these 30 s and do not get 30 s each.
constexpr auto kRetryLimit = 30s;
constexpr std::string_view kPinnedGone = "The saved installation is no longer there. Install it again.";
constexpr std::string_view kPinnedGoneOthers =
    "The saved installation is no longer there. Install it again, or choose another installation.";
// Shown instead of the raw error when a sign-in probe runs into its deadline.
constexpr std::string_view kProbeTimedOut = "The check took too long. Check your connection and try again.";

// A failed lookup is handed on as an empty version plus its error, so the entry survives with its
// installed version and only the latest one is unknown.
VersionInfo WithLookup(const base::Result<std::string>& latest, VersionInfo entry) {
  return WithLatestVersion(latest.ok() ? *latest : std::string(), latest.error(), std::move(entry));
}

}  // namespace

// --- the adapter bridge ---

std::vector<CLIName> Owner::CLINames() const { return invokers_->Names(); }

// Without a describer the CLI's own name serves as display name. The empty package tells
// LatestVersion that there is nothing to look up.
std::pair<std::string, std::string> Owner::CLIInfo(const CLIName& cli) const {
  std::shared_ptr<invokers::Invoker> inv = invokers_->ByName(cli);
  if (auto d = invokers::Offers<invokers::CLIDescriber>(inv)) {
    invokers::CLIInfo info = d->CLIInfo();
    return {info.display_name, info.npm_package};
  }
  return {cli, ""};
}

std::vector<invokers::Installation> Owner::ResolveInstallations(const CLIName& cli) const {
  std::shared_ptr<invokers::Invoker> inv = invokers_->ByName(cli);
  if (!inv) return {};
  return clis::DiscoverInstallations(*inv);
}

// A CLI without an inspector yields an error, which CheckOne and InspectChosen report as
// "missing", the same as a version run that failed.
base::Result<std::string> Owner::InspectVersion(const base::Context& ctx, const CLIName& cli, const std::string& path) {
  auto inspector = invokers::Offers<invokers::VersionInspector>(invokers_->ByName(cli));
  if (!inspector) return base::Errorf("setup: {} does not support version inspection", cli);
  return inspector->InspectVersion(ctx, path);
}

// A CLI that offers no probe counts as signed in, so it is not held back by a check it cannot
// make. A probe that fails gives the probe-error status, which is kept apart from a clear "not
// signed in".
std::pair<AuthenticationStatus, std::string> Owner::AuthenticationStatusOf(const base::Context& ctx, const CLIName& cli,
                                                                           const std::string& path) {
  auto prober = invokers::Offers<invokers::AuthenticationProber>(invokers_->ByName(cli));
  if (!prober) return {std::string(kAuthAuthenticated), ""};
  base::Result<bool> signed_in = prober->ProbeAuthentication(ctx, path);
  if (signed_in.ok()) return {std::string(*signed_in ? kAuthAuthenticated : kAuthUnauthenticated), ""};
  // The context is asked too, because a probe cut off by the deadline may return an error that
  // does not name it.
  if (base::Is(signed_in.error(), base::kErrDeadlineExceeded) || base::Is(ctx.Err(), base::kErrDeadlineExceeded)) {
    base::log::Printf("providers: {} sign-in check timed out: {}", cli, signed_in.error());
    return {std::string(kAuthProbeError), std::string(kProbeTimedOut)};
  }
  return {std::string(kAuthProbeError), signed_in.error().Message()};
}

// --- checks ---

base::Partial<std::vector<VersionInfo>> Owner::CheckVersions(const base::Context& ctx, bool force) {
  // The slot is held until the method returns. If a CLI change has the gate, the caller gets the
  // last known state together with the error and does not wait.
  base::Result<base::Registration> slot = operations_.BeginObservation();
  if (!slot.ok()) return {LastVersions(), slot.error()};
  std::vector<VersionInfo> list;
  {
    // Held over check and publication together, so a refresh or the background retry cannot
    // publish its own list between the two.
    base::MutexLock op(auth_op_mu_);
    list = CheckVersionsInner(ctx, force);
    if (base::Error err = PublishVersions(list)) return {ProjectVersions(list), err};
  }
  // One retry is enough however many CLIs are affected, since it checks the whole list again;
  // hence the break at the first match.
  for (const VersionInfo& v : list) {
    if (v.status == kStatusFreshUnknown) {
      StartFreshUnknownRetry();
      break;
    }
  }
  return {ProjectVersions(list), {}};
}

void Owner::StartFreshUnknownRetry() {
  background_.Start("providers retry", [this] { RetryFreshUnknown(); });
}

// Calls CheckVersionsInner and not CheckVersions, so a lookup that fails again does not schedule
// another retry.
void Owner::RetryFreshUnknown() {
  // A stop during the wait ends the retry before it touches the gate.
  if (base::SleepFor(stopping_.first, fresh_unknown_retry_, *clock_)) return;
  base::Result<base::Registration> slot = operations_.BeginObservation();
  if (!slot.ok()) return;  // another check or a change runs: it has the news
  // Derived from the stopping context, so a stop ends a running check before the limit does.
  auto [ctx, cancel] = base::WithTimeout(stopping_.first, kRetryLimit, *clock_);
  {
    base::MutexLock op(auth_op_mu_);
    // Forced, so lookups that succeeded the first time are repeated as well. Nobody waits for the
    // outcome, so a failed save can only be logged.
    if (base::Error err = PublishVersions(CheckVersionsInner(ctx, true))) {
      base::log::Printf("providers: save retry snapshot: {}", err);
    }
  }
  // Releases the timer of the limit as soon as the check is done.
  cancel();
}

// Its callers hold auth_op_mu_. mu_ is taken only at the end to store the list: the checks run
// programs and network lookups, and SelectedInstallationPath locks mu_ itself along the way.
std::vector<VersionInfo> Owner::CheckVersionsInner(const base::Context& ctx, bool force) {
  std::vector<CLIName> names = CLINames();
  std::vector<VersionInfo> previous = LastVersions();
  clis::Snapshot choices = choices_->Current().value;
  std::vector<VersionInfo> list;
  for (const CLIName& cli : names) {
    VersionInfo entry = CheckOne(ctx, cli, force);
    entry.providers = InitialProviderStatuses(cli);
    // A re-check of the same pinned installation at the same version keeps what sign-in found.
    if (entry.process_resolved && CLIUsable(entry.status) && !ReadinessCheckRunning()) {
      // Path and version must both match. If codex moves from 0.40.0 to 0.41.0 at the same path,
      // the entry stays "not checked" until sign-in is probed again.
      for (const VersionInfo& prev : previous) {
        if (prev.process_resolved && prev.cli == cli && prev.path == entry.path && prev.installed == entry.installed) {
          entry.auth_status = prev.auth_status;
          entry.auth_error = prev.auth_error;
          entry.auth_checked_at = prev.auth_checked_at;
          entry.providers = prev.providers;
          entry.catalog_error = prev.catalog_error;
        }
      }
    }
    auto it = choices.choices.find(cli);
    // A saved choice may hold a path but no enabled value. That counts as unconfirmed and as not
    // enabled, and the test here also protects the dereference on the next line.
    entry.choice_confirmed = it != choices.choices.end() && it->second.enabled.has_value();
    entry.enabled = entry.choice_confirmed && *it->second.enabled;
    entry.setup_action = SetupActionFor(*invokers_, cli, entry.status, entry.process_resolved, entry.restart_required);
    list.push_back(std::move(entry));
  }
  base::MutexLock lock(mu_);
  last_refresh_ = list;
  return list;
}

// Before sealing, the path seen last decides. After sealing, a CLI pinned for this run is checked
// at its pinned path, and one without a pin is only observed, which does not add it to the run.
VersionInfo Owner::CheckOne(const base::Context& ctx, const CLIName& cli, bool force) {
  if (ProcessResolutionSealed()) {
    if (std::optional<invokers::Installation> pinned = ProcessInstallation(cli)) {
      return CheckProcessInstallation(ctx, cli, force, *pinned);
    }
    return CheckInactiveObservedInstallation(ctx, cli, force);
  }
  VersionInfo entry;
  entry.cli = cli;
  entry.checked_at = NowMS();
  entry.auth_status = std::string(kAuthNotChecked);
  // The path of the last refresh is matched first. If it is gone and exactly one installation is
  // found, that one is taken; with two or more and no match the index is -1.
  auto [found, index] = InstallationResolution(cli, SelectedInstallationPath(cli), true);
  InstallationInfo chosen;
  if (index >= 0) {
    const invokers::Installation& inst = found[static_cast<size_t>(index)];
    entry.path = inst.path;
    entry.method = DomainInstallationMethod(inst.method);
    // Collects the version or error for the installation's own list entry, which is used only if
    // two or more were found.
    chosen = InstallationInfo{entry.method, inst.path, true, "", ""};
    base::Result<std::string> version = InspectVersion(ctx, cli, inst.path);
    if (!version.ok()) {
      chosen.error = entry.error = version.error().Message();
      // An executable that exists but fails its version run is also "missing"; the error text
      // tells it apart from one that was not found.
      entry.status = std::string(kStatusMissing);
    } else if (version->empty()) {
      entry.status = std::string(kStatusUnknown);
      entry.error = std::string(kNoVersionError);
    } else {
      chosen.version = entry.installed = *version;
      entry = WithLookup(LatestVersion(ctx, cli, force), std::move(entry));
    }
  } else {
    // A single installation was accepted above, so here there are either none or at least two to
    // choose from.
    entry.status = std::string(found.size() < 2 ? kStatusMissing : kStatusSelectionRequired);
  }
  // A lone installation is already described by path and method, so the list appears only when
  // there is a choice.
  if (found.size() >= 2) {
    for (size_t i = 0; i < found.size(); ++i) {
      // With index -1 nothing matches and all are listed as not selected.
      if (static_cast<int>(i) == index) {
        entry.installations.push_back(chosen);
      } else {
        entry.installations.push_back({DomainInstallationMethod(found[i].method), found[i].path, false, "", ""});
      }
    }
  }
  return entry;
}

// Expects entry.path to be filled in and keeps the other fields the caller has set. The outcomes
// are those of CheckOne: failed run, no version, or version plus lookup.
VersionInfo Owner::InspectChosen(const base::Context& ctx, const CLIName& cli, bool force, VersionInfo entry) {
  base::Result<std::string> version = InspectVersion(ctx, cli, entry.path);
  if (!version.ok()) {
    entry.status = std::string(kStatusMissing);
    entry.error = version.error().Message();
  } else if (version->empty()) {
    entry.status = std::string(kStatusUnknown);
    entry.error = std::string(kNoVersionError);
  } else {
    entry.installed = *version;
    entry = WithLookup(LatestVersion(ctx, cli, force), std::move(entry));
  }
  return entry;
}

// Stays with the pinned path whatever discovery finds, because the run was sealed with it. Another
// installation is listed but not substituted.
VersionInfo Owner::CheckProcessInstallation(const base::Context& ctx, const CLIName& cli, bool force,
                                            const invokers::Installation& pinned) {
  VersionInfo entry;
  entry.process_resolved = true;
  entry.auth_status = std::string(kAuthNotChecked);
  entry.cli = cli;
  entry.path = pinned.path;
  entry.method = DomainInstallationMethod(pinned.method);
  entry.checked_at = NowMS();
  std::vector<invokers::Installation> found = ResolveInstallations(cli);
  // Unlike the check before sealing, this lists even a single installation. When the pinned file
  // has been deleted, no entry is marked as selected.
  for (const auto& inst : found) {
    entry.installations.push_back({DomainInstallationMethod(inst.method), inst.path, inst.path == pinned.path, "", ""});
  }
  // Tested before the version run, so a vanished file gets a message that says what to do and not
  // a failed process start.
  if (!ProcessPathRunnable(pinned.path)) {
    entry.status = std::string(kStatusMissing);
    entry.error = std::string(found.empty() ? kPinnedGone : kPinnedGoneOthers);
    MarkProcessUnavailable(cli);
    return entry;
  }
  entry = InspectChosen(ctx, cli, force, std::move(entry));
  // A failed version run takes the CLI out of use as well; a run that prints no version does not.
  // A later good check here does not undo this, which is left to RevalidateInstallations.
  if (entry.status == kStatusMissing) MarkProcessUnavailable(cli);
  return entry;
}

VersionInfo Owner::CheckInactiveObservedInstallation(const base::Context& ctx, const CLIName& cli, bool force) {
  VersionInfo entry;
  entry.cli = cli;
  entry.checked_at = NowMS();
  entry.auth_status = std::string(kAuthNotChecked);
  std::string selected;
  {
    clis::Snapshot choices = choices_->Current().value;
    if (auto it = choices.choices.find(cli); it != choices.choices.end()) selected = it->second.path;
  }
  // A single installation is accepted only if no path was saved. With /a/codex saved and only
  // /b/codex found, the result is "missing" at /a/codex, not a silent move to /b/codex.
  auto [found, index] = InstallationResolution(cli, selected, selected.empty());
  if (found.size() >= 2) {
    for (size_t i = 0; i < found.size(); ++i) {
      entry.installations.push_back(
          {DomainInstallationMethod(found[i].method), found[i].path, static_cast<int>(i) == index, "", ""});
    }
  }
  if (index < 0) {
    entry.path = selected;
    entry.status = std::string(found.size() < 2 ? kStatusMissing : kStatusSelectionRequired);
    return entry;
  }
  const invokers::Installation& inst = found[static_cast<size_t>(index)];
  entry.path = inst.path;
  entry.method = DomainInstallationMethod(inst.method);
  return InspectChosen(ctx, cli, force, std::move(entry));
}

// Paths are compared as exact strings. An index of -1 means no installation was settled on, and
// callers must test for it before indexing the list.
std::pair<std::vector<invokers::Installation>, int> Owner::InstallationResolution(const CLIName& cli,
                                                                                  const std::string& path,
                                                                                  bool allow_single) const {
  std::vector<invokers::Installation> found = ResolveInstallations(cli);
  for (size_t i = 0; i < found.size(); ++i) {
    if (found[i].path == path) return {std::move(found), static_cast<int>(i)};
  }
  // Worked out before the return, which moves the list away and leaves its size unusable.
  int index = allow_single && found.size() == 1 ? 0 : -1;
  return {std::move(found), index};
}

std::string Owner::SelectedInstallationPath(const CLIName& cli) const {
  base::MutexLock lock(mu_);
  for (const VersionInfo& v : last_refresh_) {
    if (v.cli == cli) return v.path;
  }
  return "";
}

// Publishes twice: first with the candidates marked as being probed, so that progress is visible,
// then with the results. An error from the first save does not stop the probes; both errors are
// joined at the end.
base::Partial<std::vector<VersionInfo>> Owner::RefreshAllInstallations(
    const base::Context& ctx, const std::map<CLIName, std::string>& pinned_paths) {
  base::MutexLock op(auth_op_mu_);
  RefreshUserEnv();
  std::vector<VersionInfo> list = CheckVersionsInner(ctx, true);
  bool sealed = ProcessResolutionSealed();
  // A turned-on CLI that this run has no installation of, and that is now found ready to
  // run, joins the run at once: the launch is sealed again with it, and its sign-in is
  // checked below with the others.
  if (sealed && std::any_of(list.begin(), list.end(), [&](const VersionInfo& v) {
        return v.enabled && !v.process_resolved && !v.path.empty() && CLIUsable(v.status) &&
               !ProcessInstallation(v.cli);
      })) {
    // A failure to seal again is only logged, and the refresh goes on with the state as it stands.
    // The list is read anew because Prepare may have changed it.
    if (base::Error err = Prepare(ctx).error) base::log::Printf("providers: seal the launch after a refresh: {}", err);
    list = CopyState();
  }
  std::vector<VersionInfo> candidates;
  for (const VersionInfo& v : list) {
    // Once sealed, only installations pinned for this run are probed. An installation with an
    // unknown version still qualifies, because only "missing" is left out.
    if (!v.path.empty() && v.status != kStatusMissing && (!sealed || v.process_resolved)) candidates.push_back(v);
  }
  base::Error first = PublishVersions(MarkAuthenticationProbing(candidates));
  ProbeConcurrent(ctx, candidates);
  std::vector<VersionInfo> copy = CopyState();
  RevalidateInstallations(ctx, pinned_paths, copy);
  base::Error second = PublishVersions(copy);
  return {ProjectVersions(copy), base::Join(first, second)};
}

void Owner::RevalidateInstallations(const base::Context& ctx, const std::map<CLIName, std::string>& pinned_paths,
                                    const std::vector<VersionInfo>& versions) {
  // After a cancellation the versions may come from a check that was cut short, so they restore
  // nothing.
  if (ctx.Err()) return;
  base::MutexLock lock(mu_);
  for (const VersionInfo& v : versions) {
    auto pinned = pinned_paths.find(v.cli);
    if (pinned == pinned_paths.end()) continue;
    auto current = process_installations_.find(v.cli);
    // The pin may have moved since the caller noted its path. A good check of the old path says
    // nothing about the new one.
    if (current == process_installations_.end() || current->second.path != pinned->second) continue;
    if (v.path != pinned->second || !CLIUsable(v.status) || v.installed.empty()) continue;
    // The generation changes only if the CLI really was unavailable, so refreshing a healthy one
    // leaves it alone.
    if (process_unavailable_.erase(v.cli) > 0) BumpProcessGeneration();
  }
}

base::Result<VersionInfo> Owner::SelectInstallation(const base::Context& ctx, const CLIName& cli,
                                                    const std::string& path) {
  // Passes no enabled value, only the path; the entry returned is then taken from the state after
  // the change.
  auto [state, err] = ChangeCLI(ctx, cli, std::nullopt, path);
  if (err) return err;
  for (VersionInfo& v : LastVersions()) {
    if (v.cli == cli) return std::move(v);
  }
  return base::Errorf("no observation for {}", cli);
}

// --- latest versions ---

base::Result<std::string> Owner::LatestVersion(const base::Context& ctx, const CLIName& cli, bool force) {
  // No package is a normal case and gives an empty version without an error or a request.
  std::string package = CLIInfo(cli).second;
  if (package.empty()) return std::string();
  // A forced call skips reading the cache but still stores its answer, so later unforced calls
  // benefit from it.
  if (!force) {
    base::MutexLock lock(latest_mu_);
    auto it = latest_cache_.find(cli);
    if (it != latest_cache_.end() && clock_->Now() - it->second.at < kLatestFresh) return it->second.version;
  }
  // Runs without latest_mu_, so a slow registry does not block readers of the cache. A failure
  // returns here, before the store, so errors are not cached and an older entry stays in place.
  std::string version = TRY(FetchNpmLatest(ctx, package, npm_));
  base::MutexLock lock(latest_mu_);
  latest_cache_[cli] = CachedVersion{version, clock_->Now()};
  return version;
}

}  // namespace domain::providers
