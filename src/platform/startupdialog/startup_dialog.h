#pragma once
// The native error dialog shown when the desktop application cannot even prepare its process,
// before any window exists. It runs in a throw-away GTK application that lives as long as
// the dialog.

#include <string_view>

#include "base/error.h"

namespace platform::startupdialog {

// No display to show a dialog on.
inline constexpr base::Sentinel kErrNoDisplay{"startup dialog: no display available"};

// Shows an error dialog with `title`, `message` and one "Close" button and blocks until the
// user closes it. Call on the main thread. Errors: kErrNoDisplay, or the GUI loop's failure.
base::Error ShowStartupError(std::string_view title, std::string_view message);

}  // namespace platform::startupdialog
