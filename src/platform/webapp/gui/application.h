#pragma once
// The desktop web-view framework's GUI side: the application with its GUI loop, native windows
// whose web views show pages served in-process, menus, message dialogs and file drops.
//
// Two implementations share this interface: NewGtkApplication (GTK 4 + WebKitGTK 6.0) and
// NewHeadlessApplication (no display; tests and CI). Both serve every page and runtime request of
// their windows through one `Handler`, the same handler chain that remote browsers reach over
// HTTP, and both deliver UI events to pages through `Window::DeliverEvent`.
//
// Threads: `Run` owns the calling thread as the GUI thread. `NewWindow`, `SetMenu` and the
// Window methods marked "GUI thread" must run there (or before `Run`); `Invoke` and `Post` hand
// work to it from any thread. The handler is called on worker threads, never on the GUI thread,
// so a handler may block on `Invoke`.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "platform/http/handler.h"
#include "platform/webapp/runtime/application.h"
#include "platform/webapp/runtime/runtime.h"

namespace platform::webapp::gui {

// Serves one request. Runs on a worker thread; the request's context names the calling window
// (runtime::CallingWindow) and ends when the application stops. The answer is sent to the
// page once the handler returns.
using Handler = http::Handler;

// The URI scheme and host under which native windows load their pages. A page tells the native
// window from a remote browser by this scheme.
inline constexpr std::string_view kScheme = "tarnwick";
inline constexpr std::string_view kOrigin = "tarnwick://app";

// Standard menu roles. A role the platform has no use for (Services, Hide, ... on Linux) is
// left out of the built menu.
enum class MenuRole { kNone, kAbout, kServices, kHide, kHideOthers, kUnhide, kQuit, kEditMenu, kWindowMenu };

struct MenuItem {
  enum class Kind { kAction, kSeparator, kSubmenu, kRole };
  Kind kind = Kind::kAction;
  std::string label;
  // "CmdOrCtrl+," style: modifiers (CmdOrCtrl, Ctrl, Shift, Alt) and one key, joined by "+".
  std::string accelerator;
  MenuRole role = MenuRole::kNone;
  std::function<void()> action;
  std::vector<MenuItem> children;

  static MenuItem Action(std::string label, std::function<void()> action, std::string accelerator = "");
  static MenuItem Separator();
  static MenuItem Submenu(std::string label, std::vector<MenuItem> children);
  static MenuItem Role(MenuRole role);
};

// The GTK accelerator ("<Control>comma") for a "CmdOrCtrl+," text; empty when it cannot be read.
std::string GtkAccelerator(std::string_view accelerator);

struct WindowOptions {
  std::string name;
  std::string title;
  int width = 800;
  int height = 600;
  int min_width = 0;
  int min_height = 0;
  std::string url = "/";  // a path under kOrigin, or an absolute URL
  bool file_drop = false;
};

// Files dropped on a window: the data-* attributes of the element under the drop point and of
// its ancestors (the nearest element's value wins) and the dropped paths.
struct FileDrop {
  std::map<std::string, std::string> attributes;
  std::vector<std::string> dropped_files;
};

class Window {
 public:
  virtual ~Window() = default;
  virtual const std::string& name() const = 0;

  // GUI thread.
  virtual void Show() = 0;
  virtual void Focus() = 0;
  virtual bool Visible() const = 0;
  virtual void Hide() = 0;
  // The native window (a GtkWindow* for GTK); null once the window is gone.
  virtual void* NativeHandle() = 0;
  // Sets the page zoom of the web view inside `native` and returns the factor the view reports;
  // 0 when `native` holds no web view.
  virtual double ApplyPageZoom(void* native, double factor) = 0;
  // Current size of the window's content.
  virtual std::pair<int, int> Size() const = 0;

  // The window's number, unique in the application (the runtime's window id).
  virtual uint64_t id() const = 0;

  // Any thread. Hands one UI event, in its page JSON form (runtime::EncodeEvent), to the
  // page runtime's event dispatcher (window._tarnwick.dispatchEvent). Events sent before the
  // page has loaded are kept and delivered once it has.
  virtual void DeliverEvent(std::string event_json) = 0;

  // Called on the GUI thread for each drop of files (only with WindowOptions::file_drop).
  virtual void OnFilesDropped(std::function<void(const FileDrop&)> callback) = 0;
  // GUI thread. What a drop of `files` at (x, y) of the page does: finds the element there and
  // calls the files-dropped callback. The native drop target calls this too.
  virtual void DropFiles(double x, double y, std::vector<std::string> files) = 0;

  // GUI thread. Runs a script in the page; `done` gets the script's value as JSON text.
  virtual void EvaluateScript(std::string script, std::function<void(base::Result<std::string>)> done) = 0;
  // GUI thread. Renders the window as it is on screen into a PNG file.
  virtual void SaveScreenshot(std::string png_path, std::function<void(base::Error)> done) = 0;
};

struct MessageDialog {
  enum class Kind { kInfo, kWarning, kError, kQuestion };
  Kind kind = Kind::kInfo;
  std::string title;
  std::string message;
  std::vector<std::string> buttons;  // first is the default; empty: one "OK"
  int cancel_button = -1;            // index answered when the dialog is dismissed
  // Called on the GUI thread with the chosen button's index.
  std::function<void(int)> on_result;
};

// The native open dialog: existing files or folders.
struct OpenDialog {
  runtime::OpenDialogOptions options;
  // Called once on the GUI thread: the chosen paths (empty when cancelled) or an error.
  std::function<void(base::Result<std::vector<std::string>>)> on_result;
};

struct AppOptions {
  std::string name;
  std::string description;
  std::string app_id;  // reverse-domain identifier; also the window class
  std::string icon;    // PNG bytes, may be empty
  Handler handler;     // serves every request of every window
  // GUI thread, once the loop runs (windows may be created here).
  std::function<void()> on_started;
  // GUI thread, when the loop is about to end.
  std::function<void()> on_shutdown;
  // Tests: the web view's microphone is WebKit's stand-in device instead of the real one.
  bool mock_capture_devices = false;
};

class Application {
 public:
  virtual ~Application() = default;

  // GUI thread (or before Run). The window lives until the application ends.
  virtual Window* NewWindow(const WindowOptions& options) = 0;
  virtual Window* FindWindow(std::string_view name) = 0;
  virtual std::vector<Window*> Windows() = 0;
  // Installs the application menu and its keyboard accelerators.
  virtual void SetMenu(std::vector<MenuItem> menu) = 0;
  virtual void ShowMessage(MessageDialog dialog) = 0;
  // GUI thread.
  virtual void ShowOpenDialog(OpenDialog dialog) = 0;

  // Any thread: runs `fn` on the GUI thread and waits for it (runs it at once on the GUI
  // thread itself). Fails with kErrNotRunning when the loop is not running.
  virtual base::Error Invoke(std::function<void()> fn) = 0;
  // Any thread: queues `fn` for the GUI thread; dropped when the loop has ended.
  virtual void Post(std::function<void()> fn) = 0;

  // Runs the GUI loop on the calling thread until Quit; returns its error.
  virtual base::Error Run() = 0;
  // Any thread.
  virtual void Quit() = 0;
};

inline constexpr base::Sentinel kErrNotRunning{"webview: application is not running"};
// Run of the GTK application: no display could be opened (no X or Wayland display set, or it
// refused us). There is no headless mode: the desktop application cannot start then.
inline constexpr base::Sentinel kErrNoDisplay{"webview: cannot open display"};

// What a user who starts the program as root without the variable that turns WebKit's sandbox
// off is told when the sandbox cannot start (the README says the same).
inline constexpr std::string_view kRootSandboxAdvice =
    "Running as root, WebKit's sandbox refuses to start: start Tarnwick with "
    "WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1 in the environment, or better, as a normal user.";

namespace internal {
// WebKit ends the process with a fatal GLib error when its web process cannot start, and as
// root without that variable this is the sandbox (bwrap) refusing to set itself up, which the
// raw error does not say: from now on such an error says kRootSandboxAdvice and ends the program
// with status 1. Other fatal errors stay as they were. The GTK application's Run installs it
// when it runs as root without the variable.
void SayWhyTheSandboxFailsAsRoot();
}  // namespace internal

std::unique_ptr<Application> NewGtkApplication(AppOptions options);
std::unique_ptr<Application> NewHeadlessApplication(AppOptions options);

}  // namespace platform::webapp::gui
