#pragma once
// AppImage self-replacement. The running application cannot overwrite the image it runs from,
// so it starts its own executable in the update helper run mode and quits; the helper waits
// until the old process has gone, puts the verified new image in place of the old one (keeping
// a backup until the new one has started), starts it, and exits.
//
// The target's name always holds one whole image: the backup is a hard link of the target,
// and the new image replaces the target with a single rename, so a helper killed at any point
// leaves the old or the new image there, never none.

#include <sys/types.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"

namespace platform::webapp::runtime {
class Application;
}

namespace domain::appupdates::ui {

inline constexpr std::string_view kHelperEnv = "TARNWICK_APPIMAGE_UPDATE_HELPER";
inline constexpr std::string_view kTargetEnv = "TARNWICK_APPIMAGE_UPDATE_TARGET";
inline constexpr std::string_view kStagedEnv = "TARNWICK_APPIMAGE_UPDATE_STAGED";
inline constexpr std::string_view kParentEnv = "TARNWICK_APPIMAGE_UPDATE_PARENT_PID";

// Starts the helper for the staged image (environment: ours plus the four helper variables)
// and ends the application.
base::Error RestartDownloaded(const base::Context& ctx, platform::webapp::runtime::Application& app,
                              const std::string& staged);

struct HelperOutcome {
  bool handled = false;
  base::Error err;
};
// Not handled unless TARNWICK_APPIMAGE_UPDATE_HELPER is exactly "1"; otherwise the swap's result.
HelperOutcome RunApplicationUpdateHelper();

// Waits until `pid` has gone (probed every 200 ms), at most `timeout`.
base::Error WaitForProcess(pid_t pid, base::Duration timeout, base::Clock& clock = base::RealClock());

// Test seam: called after each step of the swap with its name ("copied", "backed-up",
// "installed", "launched"), so a test can end the helper there.
using SwapStepHook = std::function<void(std::string_view step)>;
base::Error ReplaceAndLaunchAppImage(const std::string& target, const std::string& staged,
                                     const SwapStepHook& after_step = nullptr);
base::Error CopyAppImage(const std::string& source, const std::string& destination, mode_t mode);
std::vector<std::string> WithoutHelperEnvironment(const std::vector<std::string>& env);

}  // namespace domain::appupdates::ui
