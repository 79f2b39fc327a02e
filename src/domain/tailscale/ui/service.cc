/*
 * Serves the connection status to callers with a known origin and passes changes to the owner only
 * when the origin may administer locally. ServiceStartup runs a watcher thread that turns the
 * owner's change signals into events, and the context it makes also drives the owner. Cancelling
 * that context ends the watcher, which StopWatcher then joins.
 */
#include "domain/tailscale/ui/service.h"

#include "platform/callorigin/callorigin.h"

namespace domain::tailscale::ui {

namespace callorigin = platform::callorigin;

TailscaleService::TailscaleService(Owner* owner, platform::webapp::runtime::Emitter emit)
    : owner_(owner), emit_(std::move(emit)) {}

TailscaleService::~TailscaleService() { StopWatcher(); }

base::Result<ConnectionStatus> TailscaleService::GetStatus(const base::Context& ctx) {
  // Only the check matters here: a context with no known origin fails before any status is read.
  TRY(callorigin::Resolve(ctx));
  Status s = owner_->Status();
  bool admin = callorigin::LocalAdministrationAllowed(ctx);
  EndpointStatus ep = owner_->EndpointStatus();
  ConnectionStatus out;
  out.hostname = s.hostname;
  out.primary_url = ep.primary_url;
  out.fallback_url = ep.fallback_url;
  out.can_administer = admin;
  out.enabled = s.enabled;
  out.signed_in = s.signed_in;
  out.state = s.state;
  out.name = s.identity.name;
  out.ipv4 = s.identity.ipv4;
  out.dns_name = s.identity.fqdn;
  out.https = s.https;
  out.stand_in = s.stand_in && s.state == "Running";
  if (admin) {
    out.endpoint_error = ep.error;
    out.auth_url = s.auth_url;
    out.health = s.health;
    out.error = s.error;
  }
  return out;
}

namespace {

// Changes come only from the native window.
template <class F>
base::Error Administer(const base::Context& ctx, F&& change) {
  // Refused callers return before `change` runs, so the owner is never touched.
  if (!callorigin::LocalAdministrationAllowed(ctx)) return kErrAdministerLocally;
  return change();
}

}  // namespace

base::Error TailscaleService::Connect(const base::Context& ctx) {
  return Administer(ctx, [&] { return owner_->Connect(); });
}
base::Error TailscaleService::Disconnect(const base::Context& ctx) {
  return Administer(ctx, [&] { return owner_->Disconnect(); });
}
base::Error TailscaleService::SignOut(const base::Context& ctx) {
  return Administer(ctx, [&] { return owner_->SignOut(); });
}
base::Error TailscaleService::SetHostname(const base::Context& ctx, const std::string& name) {
  return Administer(ctx, [&] { return owner_->SetHostname(name); });
}

base::Error TailscaleService::ServiceStartup(const base::Context& ctx) {
  // A repeated startup ends the earlier watcher first, so two never emit side by side.
  StopWatcher();
  auto [wctx, cancel] = base::WithCancel(ctx);
  {
    base::MutexLock lk(mu_);
    cancel_ = cancel;
    watcher_ = base::Thread("tailscale events", [this, wctx = wctx] {
      for (;;) {
        // One event per read: changes between two reads fold into the next one.
        base::Context changed = owner_->Observe().second;
        // Emitted after Observe, so a change made during the emit has already ended `changed` and
        // wakes the wait below at once. The first pass emits without waiting for a change.
        emit_(kEventTailscaleChanged, TailscaleChanged{});
        base::Notification next;
        // Both callbacks point at `next`; declared after it, they are destroyed before it.
        base::DoneCallback on_change = changed.done().OnDone([&next] { next.Notify(); });
        base::DoneCallback on_end = wctx.done().OnDone([&next] { next.Notify(); });
        next.Wait();
        if (wctx.Err()) return;
      }
    });
  }
  owner_->Start(wctx);
  return {};
}

void TailscaleService::StopWatcher() {
  base::CancelFunc cancel;
  base::Thread watcher;
  {
    base::MutexLock lk(mu_);
    cancel = cancel_;
    watcher = std::move(watcher_);
  }
  // Cancel comes before Join because the loop leaves its wait only on a change or on this cancel,
  // and exits only on the latter. Both run outside the lock.
  cancel();
  watcher.Join();
}

base::Error TailscaleService::ServiceShutdown() {
  // The watcher goes first, so it sends no events for changes made by Close.
  StopWatcher();
  owner_->Close();
  return {};
}

}  // namespace domain::tailscale::ui
