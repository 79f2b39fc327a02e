#pragma once
// The application update service as the composition root builds it: the configuration built
// into the program and the release channel kept in settings.json.

#include <memory>

#include "base/result.h"

namespace domain::settings {
class Owner;
}
namespace domain::appupdates::ui {
class ApplicationUpdateService;
}

namespace app {

// Fails with "configure Application updates: ..." when the build's configuration is invalid;
// start-up stops then.
base::Result<std::unique_ptr<domain::appupdates::ui::ApplicationUpdateService>> ComposeApplicationUpdates(
    domain::settings::Owner& settings);

}  // namespace app
