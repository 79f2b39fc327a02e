#pragma once
// The running framework application as bound services see it from their start-up hook on:
// its event bus and a way to end it. The window host puts it into the context that the
// start-up hooks receive.

#include "base/context.h"
#include "base/error.h"

namespace platform::webapp::runtime {

class EventBus;

class Application {
 public:
  virtual ~Application() = default;
  virtual EventBus& Bus() = 0;
  // Asks the GUI loop to end, from the GUI thread, and returns once that call has run; the
  // normal shutdown follows.
  virtual base::Error Destroy() = 0;
};

inline constexpr base::ContextKey<Application*> kApplicationKey{"webapp.application"};

inline base::Context WithApplication(const base::Context& ctx, Application* app) {
  return base::WithValue(ctx, kApplicationKey, app);
}
// The running application, or null.
inline Application* RunningApplication(const base::Context& ctx) {
  Application* const* app = ctx.Value(kApplicationKey);
  return app != nullptr ? *app : nullptr;
}

}  // namespace platform::webapp::runtime
