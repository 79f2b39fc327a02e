#pragma once
// The running framework application as bound services see it from their start-up hook on:
// its event bus and a way to end it. The window host puts it into the context that the
// start-up hooks receive.

#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"

namespace platform::webapp::runtime {

class EventBus;

inline constexpr base::Sentinel kErrNoOpenDialog{"webapp: the native open dialog is unavailable"};

// A native dialog that chooses existing files or folders.
struct OpenDialogOptions {
  std::string title;
  bool files = true;
  bool folders = false;
  bool multiple = false;
  bool create_folders = false;
};

class Application {
 public:
  virtual ~Application() = default;
  virtual EventBus& Bus() = 0;
  // Asks the GUI loop to end, from the GUI thread, and returns once that call has run; the
  // normal shutdown follows.
  virtual base::Error Destroy() = 0;
  // Any thread but the GUI thread: shows the open dialog and waits until the user closes it
  // (or `ctx` ends). The chosen paths; empty when the user cancelled.
  virtual base::Result<std::vector<std::string>> OpenFiles(const base::Context& ctx, const OpenDialogOptions& options) {
    return kErrNoOpenDialog;
  }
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
