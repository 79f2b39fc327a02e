#pragma once
// The lifecycle's UI binding service: starts and stops the lifecycle Owner with the window
// host, forwards every State change to the web UI as "desktop:lifecycle", and answers the
// web UI's two calls.

#include <functional>
#include <string>

#include "base/callback.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/result.h"
#include "base/sync.h"
#include "domain/desktoplifecycle/lifecycle.h"
#include "platform/webapp/runtime/event.h"

namespace domain::desktoplifecycle::ui {

inline constexpr platform::webapp::runtime::EventType<State> kEventLifecycle{"desktop:lifecycle"};

class Service {
 public:
  // `owner` outlives the service; `emit` queues one UI event for the window and the browsers
  // and never calls back into the lifecycle (it may be empty).
  Service(Owner& owner, platform::webapp::runtime::Emitter emit);
  ~Service();

  base::Result<State> GetState() const;
  State RetryFailedRuntimes();

  // Window-host hooks. Startup may be called again after a shutdown or restart; one
  // subscription is kept.
  base::Error ServiceStartup(const base::Context& ctx);
  base::Error ServiceShutdown();

 private:
  Owner& owner_;
  const platform::webapp::runtime::Emitter emit_;
  base::Mutex mu_;
  base::Registration subscription_ GUARDED_BY(mu_);
};

}  // namespace domain::desktoplifecycle::ui
