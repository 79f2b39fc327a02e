/*
 * Holds the update state shown to the user and moves it through checking, downloading, verifying,
 * installing and restarting. The state is one Status guarded by mu_, and active_ marks a running
 * operation so that a second one is turned away. RunCheck, Download and Restart set active_ and
 * the phase under the lock, publish a copy, call the runtime unlocked, then lock again to record
 * the outcome. RefreshChannelsLocked re-reads the stored channel; RefreshViewLocked derives notice
 * and dialog from phase, message and failure, so it must run after those change. Methods ending in
 * Locked expect mu_ to be held.
 */
#include "domain/appupdates/owner.h"

#include "base/format.h"
#include "base/log.h"

namespace domain::appupdates {
namespace {

constexpr std::string_view kIdleMessage = "Tarnwick checks periodically for updates.";
constexpr std::string_view kDisabledMessage = "Application updates are available in production builds.";
constexpr std::string_view kCheckingMessage = "Checking for a new Tarnwick release…";
constexpr std::string_view kCurrentMessage = "Tarnwick is up to date.";
constexpr std::string_view kAvailableMessage = "A new Tarnwick release is available.";
constexpr std::string_view kDownloadStartMessage = "Downloading and verifying the Tarnwick release…";
constexpr std::string_view kDownloadingMessage = "Downloading the Tarnwick release…";
constexpr std::string_view kVerifyingMessage = "Verifying the Tarnwick release…";
constexpr std::string_view kInstallingMessage = "Preparing the Tarnwick release…";
constexpr std::string_view kReadyMessage = "The update is ready. Restart Tarnwick to apply it.";
constexpr std::string_view kRestartingMessage = "Restarting Tarnwick…";

// Texts for status_.failure. Download picks among the first three by the phase in which the
// runtime failed.
constexpr std::string_view kDownloadFailure = "Tarnwick could not download the update. Your current app is unchanged.";
constexpr std::string_view kVerifyFailure = "Tarnwick could not verify the update. Your current app is unchanged.";
constexpr std::string_view kPrepareFailure = "Tarnwick could not prepare the update. Your current app is unchanged.";
constexpr std::string_view kChannelMovedFailure = "Your release channel changed. Check again for available updates.";
constexpr std::string_view kRestartFailure =
    "Tarnwick could not restart into the update. The verified update is still ready.";

// The third field makes the button usable. The one disabled button, Close while restarting, is
// built by hand in RefreshViewLocked.
Action Enabled(std::string_view kind, std::string_view label) {
  return Action{std::string(kind), std::string(label), true, ""};
}

// The dialog of phases that show the release: its title names the version.
Dialog UpdateDialog(const std::string& latest) {
  Dialog d;
  d.kind = "update";
  d.title = "What’s new in Tarnwick " + latest;
  d.description = "Review this Tarnwick release, then update when you’re ready.";
  return d;
}

}  // namespace

// Built once on first use and kept until the program ends, so the returned reference stays valid.
// IsChannel and the available_channels list both draw on it.
const std::vector<Channel>& Channels() {
  static const std::vector<Channel> kAll{std::string(kChannelStable), std::string(kChannelBeta),
                                         std::string(kChannelAlpha)};
  return kAll;
}

// The match is exact, including case: "beta" is a channel, "Beta" is not.
bool IsChannel(std::string_view name) {
  for (const Channel& c : Channels()) {
    if (c == name) return true;
  }
  return false;
}

// `manual` decides whether the dialog opens by itself; a failed automatic check yields the same
// content, closed. The four known errors get a fixed text, while other errors also carry their own
// message in detail.
Dialog FailedCheckDialog(bool manual, const base::Error& err) {
  Dialog d;
  d.kind = "failed";
  d.open = manual;
  d.title = "Couldn’t check for updates";
  if (base::Is(err, kErrUpdatesDisabled)) {
    d.description = "Application updates are unavailable in this build.";
  } else if (base::Is(err, kErrOperationInProgress)) {
    d.description = "Another Application update operation is already in progress.";
  } else if (base::Is(err, kErrChannelChanged)) {
    d.description = "Your release channel changed while Tarnwick was checking. Check again for available updates.";
  } else if (base::Is(err, kErrNoUpdateFeed)) {
    // Trying again cannot help.
    d.description = "This build has no update feed.";
    d.primary_action = Enabled("close", "Close");
    return d;
  } else {
    d.description = "Tarnwick couldn’t check for updates. Check your connection and try again.";
    d.detail = err.Message();
  }
  d.primary_action = Enabled("check", "Try again");
  d.secondary_action = Enabled("close", "Close");
  return d;
}

// Keeps a reference to `runtime`, which must therefore outlive the Owner. `notify` may be empty,
// and it is not called during construction.
Owner::Owner(Runtime& runtime, std::function<void(const Status&)> notify, const Config& config)
    : channels_(config.channels), runtime_(runtime), notify_(std::move(notify)) {
  base::MutexLock lock(mu_);
  status_.enabled = config.enabled;
  status_.current_version = config.current_version;
  // Gives RefreshChannelsLocked a starting value to compare with the stored channel, which
  // replaces it if they differ.
  status_.channel = std::string(kChannelStable);
  if (config.enabled) {
    status_.phase = std::string(phase::kIdle);
    status_.message = std::string(kIdleMessage);
  } else {
    status_.phase = std::string(phase::kDisabled);
    status_.message = std::string(kDisabledMessage);
  }
  RefreshChannelsLocked();
  RefreshViewLocked();
}

// Call this only after releasing mu_, and with a copy of the status: the callback may come back
// into Snapshot, which takes that lock.
void Owner::Publish(const Status& status) {
  if (notify_) notify_(status);
}

// A ready or restarting update pins the channel, because the prepared release was found on it.
bool Owner::CanChangeChannelLocked() const {
  return status_.enabled && !active_ && status_.phase != phase::kReady && status_.phase != phase::kRestarting;
}

// Brings status_.channel in line with the store and falls back to stable if there is no reader,
// the read fails or the stored name is unknown. Example: with "beta" stored while a stable release
// is available, the channel becomes beta, that release is forgotten and the phase returns to idle.
// The read runs under mu_, so a slow store holds up other callers.
void Owner::RefreshChannelsLocked() {
  status_.available_channels = Channels();
  std::string chosen(kChannelStable);
  if (channels_ && channels_->read) {
    base::Result<std::string> stored = channels_->read();
    if (!stored.ok()) {
      base::log::Printf("appupdates: read release channel; using Stable: {}", stored.error());
    } else if (IsChannel(*stored)) {
      chosen = *stored;
    }
  }
  status_.can_change_channel = CanChangeChannelLocked();
  // A running operation and a verified release waiting for its restart keep their channel.
  if (chosen != status_.channel && !active_ && status_.phase != phase::kReady) {
    status_.channel = chosen;
    ClearCandidateLocked();
  }
}

// A candidate belongs to the channel it was found on, so its version, name and notes go together
// with progress and failure. A disabled build keeps its disabled phase and message.
void Owner::ClearCandidateLocked() {
  status_.latest_version.clear();
  status_.release_name.clear();
  status_.release_notes.clear();
  status_.failure.clear();
  status_.progress = 0;
  status_.progress_known = false;
  if (status_.enabled) {
    status_.phase = std::string(phase::kIdle);
    status_.message = std::string(kIdleMessage);
  }
  RefreshViewLocked();
}

// Rebuilds notice and dialog from nothing, so no part of the former phase survives. The dialog is
// opened here only while checking; RunCheck opens results in the copy it returns. The disabled
// phase matches no branch and so has neither notice nor content.
void Owner::RefreshViewLocked() {
  Status& s = status_;
  s.can_change_channel = CanChangeChannelLocked();
  s.notice.reset();
  s.dialog = Dialog{};
  const std::string& p = s.phase;
  const std::string& latest = s.latest_version;
  if (p == phase::kIdle) {
    // Idle with a failure arises when the channel moved during a download. The candidate is gone
    // by then, so the dialog offers a new check and not a retry.
    if (s.failure.empty()) return;
    s.dialog.kind = "failed";
    s.dialog.title = "Couldn’t update Tarnwick";
    s.dialog.description = s.failure;
    s.dialog.primary_action = Enabled("check", "Check for updates");
    s.dialog.secondary_action = Enabled("close", "Close");
  } else if (p == phase::kChecking) {
    s.dialog.kind = "checking";
    s.dialog.open = true;
    s.dialog.title = "Checking for updates…";
    s.dialog.description = "Tarnwick is checking for a newer signed Tarnwick release.";
    s.dialog.feedback = Feedback{"working", "Checking…", 0, false};
  } else if (p == phase::kCurrent) {
    s.dialog.kind = "current";
    s.dialog.title = "Tarnwick is up to date";
    s.dialog.description = "You’re running the newest available Tarnwick release.";
    s.dialog.secondary_action = Enabled("close", "Close");
  } else if (p == phase::kAvailable) {
    s.notice = Notice{"Tarnwick " + latest + " is available", s.message};
    s.dialog = UpdateDialog(latest);
    s.dialog.secondary_action = Enabled("close", "Cancel");
    // A failed download leaves its candidate in place, so the same action is offered again as a
    // retry.
    if (!s.failure.empty()) {
      s.dialog.feedback = Feedback{"failure", s.failure, 0, false};
      s.dialog.primary_action = Enabled("download", "Retry update");
    } else {
      s.dialog.primary_action = Enabled("download", "Update");
    }
  } else if (p == phase::kDownloading || p == phase::kVerifying || p == phase::kInstalling) {
    s.notice = Notice{"Updating Tarnwick to " + latest, s.message};
    s.dialog = UpdateDialog(latest);
    s.dialog.feedback = Feedback{"working", s.message, s.progress, s.progress_known};
    s.dialog.secondary_action = Enabled("close", "Close");
  } else if (p == phase::kReady) {
    s.notice = Notice{"Tarnwick " + latest + " is ready to install", s.message};
    s.dialog = UpdateDialog(latest);
    s.dialog.secondary_action = Enabled("close", "Later");
    // A failure in this phase comes from a failed restart; the release is still ready, so the
    // retry goes straight to the restart.
    if (!s.failure.empty()) {
      s.dialog.feedback = Feedback{"failure", s.failure, 0, false};
      s.dialog.primary_action = Enabled("restart", "Retry restart");
    } else {
      s.dialog.feedback = Feedback{"success", s.message, 0, false};
      s.dialog.primary_action = Enabled("restart", "Restart to update");
    }
  } else if (p == phase::kRestarting) {
    s.notice = Notice{"Restarting Tarnwick…", s.message};
    s.dialog = UpdateDialog(latest);
    s.dialog.feedback = Feedback{"working", s.message, s.progress, s.progress_known};
    s.dialog.secondary_action = Action{"close", "Close", false, ""};
  }
}

// Reading the state can change it: if another channel has been stored and nothing is running or
// ready, the old candidate is dropped before the copy is made. That change is returned but not
// published.
Status Owner::Snapshot() {
  base::MutexLock lock(mu_);
  RefreshChannelsLocked();
  return status_;
}

// Returns the channel last taken over, without reading the store again. It stays the same for the
// length of an operation.
Channel Owner::EffectiveChannel() {
  base::MutexLock lock(mu_);
  return status_.channel;
}

Owner::CheckAnswer Owner::Check(const base::Context& ctx) { return RunCheck(ctx, true); }
Owner::CheckAnswer Owner::CheckAutomatically(const base::Context& ctx) { return RunCheck(ctx, false); }

// `manual` affects what the user sees, such as the checking phase and an opened dialog; the
// runtime is asked in the same way for both kinds of check.
Owner::CheckAnswer Owner::RunCheck(const base::Context& ctx, bool manual) {
  Status before;
  Status published;
  {
    base::MutexLock lock(mu_);
    RefreshChannelsLocked();
    if (!status_.enabled) {
      return {{status_, std::string(outcome::kFailed), FailedCheckDialog(manual, kErrUpdatesDisabled), false},
              kErrUpdatesDisabled};
    }
    if (active_) {
      return {{status_, std::string(outcome::kFailed), FailedCheckDialog(manual, kErrOperationInProgress), false},
              kErrOperationInProgress};
    }
    if (status_.phase == phase::kReady) {
      // A verified release is already staged: no feed access, nothing published.
      Dialog dialog = status_.dialog;
      dialog.open = manual;
      return {{status_, std::string(outcome::kUpdateFound), dialog, manual}, {}};
    }
    // Saved before the phase changes, so a failed check can bring back what was shown. Example:
    // with 1.2.0 available, a manual check that fails returns to 1.2.0 available, not to idle.
    before = status_;
    active_ = true;
    if (manual) {
      // An automatic check leaves the visible phase as it is.
      status_.phase = std::string(phase::kChecking);
      status_.message = std::string(kCheckingMessage);
      status_.failure.clear();
    }
    RefreshViewLocked();
    published = status_;
  }
  Publish(published);

  // The query runs without the lock, so Snapshot and EffectiveChannel still answer meanwhile.
  // active_ keeps status_.channel fixed until the result is recorded.
  base::Result<std::optional<Release>> found = runtime_.Check(ctx);

  CheckAnswer answer;
  {
    base::MutexLock lock(mu_);
    status_ = before;
    // Must be cleared before the refresh: while it is set, the refresh keeps the old channel, and
    // a change stored during the query would go unnoticed.
    active_ = false;
    Channel remembered = status_.channel;
    RefreshChannelsLocked();
    // The result belongs to the channel just left, so it is discarded even if it holds a release.
    // The refresh has already reset the state to idle.
    if (status_.channel != remembered) {
      answer = {{status_, std::string(outcome::kFailed), FailedCheckDialog(manual, kErrChannelChanged), false},
                kErrChannelChanged};
    } else if (!found.ok()) {
      // The error goes only into the answer; status_.failure keeps its restored value.
      RefreshViewLocked();
      answer = {{status_, std::string(outcome::kFailed), FailedCheckDialog(manual, found.error()), false},
                found.error()};
    } else {
      status_.failure.clear();
      status_.progress = 0;
      status_.progress_known = false;
      if (!found->has_value()) {
        status_.phase = std::string(phase::kCurrent);
        status_.message = std::string(kCurrentMessage);
        status_.latest_version.clear();
        status_.release_name.clear();
        status_.release_notes.clear();
      } else {
        const Release& r = **found;
        status_.phase = std::string(phase::kAvailable);
        status_.message = std::string(kAvailableMessage);
        status_.latest_version = r.version;
        status_.release_name = r.name;
        status_.release_notes = r.notes;
      }
      RefreshViewLocked();
      // The dialog is opened in a copy for the caller, while the published status keeps it as
      // RefreshViewLocked built it.
      Dialog dialog = status_.dialog;
      dialog.open = manual;
      bool found_release = found->has_value();
      answer = {
          {status_, std::string(found_release ? outcome::kUpdateFound : outcome::kCurrent), dialog, found_release}, {}};
    }
    published = status_;
  }
  Publish(published);
  return answer;
}

// A download starts only from the available phase. Disabled and busy states are answered at once,
// while a missing candidate also publishes the status as it stands.
Owner::StatusAnswer Owner::Download(const base::Context& ctx) {
  Status published;
  bool unavailable = false;
  {
    base::MutexLock lock(mu_);
    RefreshChannelsLocked();
    if (!status_.enabled) return {status_, kErrUpdatesDisabled};
    if (active_) return {status_, kErrOperationInProgress};
    unavailable = status_.phase != phase::kAvailable;
    if (!unavailable) {
      active_ = true;
      status_.phase = std::string(phase::kDownloading);
      status_.message = std::string(kDownloadStartMessage);
      status_.failure.clear();
      status_.progress = 0;
      status_.progress_known = false;
      RefreshViewLocked();
    }
    published = status_;
  }
  Publish(published);
  if (unavailable) return {published, kErrNoUpdateAvailable};

  // Runs without mu_ because ReportProgress takes that lock, possibly on this same thread. The
  // callback holds `this`, so the Owner must live as long as the runtime may call it.
  base::Error err = runtime_.Download(ctx, [this](const Progress& p) { ReportProgress(p); });

  {
    base::MutexLock lock(mu_);
    if (!err) {
      // The phase must be ready before active_ is cleared and the channel refreshed. That makes
      // the refresh keep the verified release even if another channel was stored during the
      // download.
      status_.phase = std::string(phase::kReady);
      status_.message = std::string(kReadyMessage);
      status_.failure.clear();
      status_.progress = 100;
      status_.progress_known = true;
      active_ = false;
      RefreshChannelsLocked();
      RefreshViewLocked();
    } else {
      // The phase still holds the last stage ReportProgress recorded and so tells where the
      // runtime failed. It has to be read before it is set back to available.
      std::string_view failure = kDownloadFailure;
      if (status_.phase == phase::kVerifying) {
        failure = kVerifyFailure;
      } else if (status_.phase == phase::kInstalling) {
        failure = kPrepareFailure;
      }
      status_.phase = std::string(phase::kAvailable);
      status_.message = std::string(kAvailableMessage);
      status_.progress = 0;
      status_.progress_known = false;
      // Cleared ahead of the refresh so that a channel stored during the download takes effect
      // now.
      active_ = false;
      Channel remembered = status_.channel;
      RefreshChannelsLocked();
      // The refresh has already forgotten a candidate of the old channel.
      if (status_.channel != remembered) failure = kChannelMovedFailure;
      // Set after the refresh, because ClearCandidateLocked empties the failure text.
      status_.failure = std::string(failure);
      RefreshViewLocked();
    }
    published = status_;
  }
  Publish(published);
  return {published, err};
}

// Called back by the runtime during Download. A report with an unknown stage changes nothing and
// is not published.
void Owner::ReportProgress(const Progress& p) {
  Status published;
  {
    base::MutexLock lock(mu_);
    // With no operation running, a late report is dropped; it would otherwise overwrite the ready
    // or available phase that Download has recorded.
    if (!active_) return;
    if (p.stage == stage::kVerifying) {
      status_.phase = std::string(phase::kVerifying);
      status_.message = std::string(kVerifyingMessage);
      status_.progress_known = false;
    } else if (p.stage == stage::kInstalling) {
      status_.phase = std::string(phase::kInstalling);
      status_.message = std::string(kInstallingMessage);
      status_.progress_known = false;
    } else if (p.stage == stage::kDownloading) {
      status_.phase = std::string(phase::kDownloading);
      status_.message = std::string(kDownloadingMessage);
      status_.progress_known = p.total > 0;
      // Whole percent, rounded down: 512 of 2048 bytes gives 25. Without a positive total nothing
      // is divided, and the earlier figure stays but is marked as not known.
      if (p.total > 0) status_.progress = static_cast<int>(p.written * 100 / p.total);
    } else {
      return;
    }
    RefreshViewLocked();
    published = status_;
  }
  Publish(published);
}

// After a successful call active_ stays set and the phase stays restarting, so further checks and
// downloads are refused while the application quits.
base::Error Owner::Restart(const base::Context& ctx) {
  Status published;
  {
    base::MutexLock lock(mu_);
    // The phase is tested first, so a second call during a restart gets kErrUpdateNotReady.
    if (status_.phase != phase::kReady) return kErrUpdateNotReady;
    if (active_) return kErrOperationInProgress;
    active_ = true;
    status_.phase = std::string(phase::kRestarting);
    status_.message = std::string(kRestartingMessage);
    status_.failure.clear();
    RefreshViewLocked();
    published = status_;
  }
  Publish(published);

  base::Error err = runtime_.Restart(ctx);
  if (!err) return {};  // the application is quitting

  {
    base::MutexLock lock(mu_);
    // Back to ready before active_ is cleared and the channel refreshed, so the release outlasts a
    // channel change and the restart can be tried again.
    status_.phase = std::string(phase::kReady);
    status_.message = std::string(kReadyMessage);
    status_.failure = std::string(kRestartFailure);
    active_ = false;
    RefreshChannelsLocked();
    RefreshViewLocked();
    published = status_;
  }
  Publish(published);
  return err;
}

Owner::StatusAnswer Owner::SetChannel(const std::string& channel) {
  Status published;
  {
    base::MutexLock lock(mu_);
    RefreshChannelsLocked();
    if (!status_.can_change_channel) return {status_, kErrOperationInProgress};
    if (!IsChannel(channel)) return {status_, base::Errorf("unknown release channel {}", base::Quote(channel))};
    if (channels_ && channels_->write) {
      // The store is written before the status, so a failed write leaves the old channel in both.
      // In the opposite order the next refresh would put the stored channel back.
      if (base::Error err = channels_->write(channel)) return {status_, err};
    }
    status_.channel = channel;
    // Runs even if the same channel is chosen again, so an update already on offer then has to be
    // found by a new check.
    ClearCandidateLocked();
    published = status_;
  }
  Publish(published);
  return {published, {}};
}

}  // namespace domain::appupdates
