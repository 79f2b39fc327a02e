#include "domain/desktoplifecycle/ui/service.h"

namespace domain::desktoplifecycle::ui {

Service::Service(Owner& owner, platform::webapp::runtime::Emitter emit) : owner_(owner), emit_(std::move(emit)) {}

Service::~Service() {
  base::MutexLock lock(mu_);
  subscription_.Reset();
}

base::Result<State> Service::GetState() const { return owner_.GetState(); }

State Service::RetryFailedRuntimes() {
  owner_.RetryFailedRuntimes();
  return owner_.GetState();
}

base::Error Service::ServiceStartup(const base::Context& ctx) {
  {
    base::MutexLock lock(mu_);
    subscription_.Reset();
    // Subscribing before the start makes every change from the first launch handling on
    // reach the UI.
    auto [state, cancel] = owner_.SubscribeState([this](const State& next) { emit_(kEventLifecycle, next); });
    subscription_ = std::move(cancel);
  }
  return owner_.Start(ctx);
}

base::Error Service::ServiceShutdown() {
  {
    base::MutexLock lock(mu_);
    subscription_.Reset();
  }
  owner_.Stop();
  return {};
}

}  // namespace domain::desktoplifecycle::ui
