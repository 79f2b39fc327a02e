#pragma once
// The headless application's window seen from a test: it plays the page. `Fetch` makes a
// request as the window's page would (through the application's handler, with the window as
// the native caller); `Events` lists the UI events delivered to the page, in order.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/webapp/gui/application.h"

namespace platform::webapp::gui {

class HeadlessWindow : public Window {
 public:
  virtual httpmsg::Response Fetch(httpmsg::Request request) = 0;
  virtual std::vector<std::string> Events() const = 0;
  // Waits until at least `count` events have arrived or `timeout_ms` passed; true on success.
  virtual bool WaitForEvents(size_t count, int timeout_ms) const = 0;
  // Sets the element attributes that a drop at any point finds (the page's DOM stand-in).
  virtual void SetDropTargetAttributes(std::map<std::string, std::string> attributes) = 0;
  virtual double zoom() const = 0;
};

// The open dialogs of a headless application answer from a script, in order: each answer is
// the chosen paths (empty: cancelled) or an error. With no answer left a dialog is cancelled.
// `Shown` lists the options of every dialog opened so far.
void ScriptOpenDialogs(Application* app, std::vector<base::Result<std::vector<std::string>>> answers);
std::vector<runtime::OpenDialogOptions> OpenDialogsShown(Application* app);

// GUI thread: runs the action of the menu item labelled `label` (searched depth first), as a
// click would; false when the installed menu has no such action.
bool ActivateMenuItem(Application* app, std::string_view label);

// The headless window behind `window` (null for another implementation's window).
HeadlessWindow* AsHeadless(Window* window);

}  // namespace platform::webapp::gui
