#pragma once
// The running desktop application: the window framework application with every UI binding
// service, the main window showing the embedded web UI, the application menu, the browser
// transport for remote browsers and the tailnet UI server, the AppImage desktop integration and
// the native page zoom (the window service).

#include <cmath>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "platform/http/handler.h"
#include "platform/webapp/assets/assets.h"
#include "platform/webapp/events/events.h"
#include "platform/webapp/runtime/bind.h"
#include "platform/webapp/runtime/runtime.h"
#include "platform/webapp/tailnet/tailnet.h"

namespace platform::webapp::gui {
class Application;
struct AppOptions;
}  // namespace platform::webapp::gui
namespace platform::tailscale {
class Connection;
}

namespace platform::webapp::host {

inline constexpr std::string_view kAppName = "Tarnwick";
inline constexpr std::string_view kAppDescription = "Personal multi-agent memory app";
// The application identifier: program name, desktop file name and window class.
inline constexpr std::string_view kAppID = "org.tarnwick.Tarnwick";
inline constexpr std::string_view kMainWindowName = "main";
inline constexpr std::string_view kWindowServiceName = "windowhost.WindowService";
inline constexpr runtime::EventType<void> kEventNavSettings{"nav:settings"};

inline constexpr base::Sentinel kErrZoomRange{"zoom must be between 25% and 500%"};
inline constexpr base::Sentinel kErrNoWebviewWindow{"native webview window is unavailable"};
inline constexpr base::Sentinel kErrNoNativeWindow{"native window is unavailable"};
inline constexpr base::Sentinel kErrNoWebview{"native webview is unavailable"};
inline constexpr base::Sentinel kErrNotWebAddress{"only web and mail addresses open in the browser"};

// Turns files dropped on the main window into a UI event for that window, or none.
using FileDropHandler = std::function<std::optional<runtime::Event>(const std::string& scope, const std::string& target,
                                                                    const std::vector<std::string>& files)>;

// The desktop-entry template the composition root passes (ends with a line break).
std::string DefaultDesktopEntry();

struct HostOptions {
  std::optional<http::Middleware> login_middleware;
  tailscale::Connection* tailnet = nullptr;
  tailnet::EndpointReporter report_endpoint;
  std::shared_ptr<const assets::FileTree> frontend;
  std::optional<http::Middleware> asset_chain;
  std::string icon;
  std::string desktop_entry;
  // Registered in this order; New appends the window service last.
  std::vector<runtime::Service> services;
  events::HostEventDispatcher* dispatcher = nullptr;
  FileDropHandler file_drop;
  std::function<void()> menu_update_check;
  std::vector<std::pair<std::string, std::function<void()>>> developer_items;

  // The application version (the browser compatibility token is made from it).
  std::string version;
  // The error body of failed calls (the form-error list); empty keeps the framework's.
  runtime::ErrorMarshaller error_marshaller;
  // Which failed calls were the caller's mistake (answered 4xx); empty: only undecodable
  // arguments are.
  runtime::MistakeClassifier mistake_classifier;
  // Makes the framework application; empty: the GTK one. Tests pass the headless one.
  std::function<std::unique_ptr<gui::Application>(gui::AppOptions)> new_application;
  // Opens a web or mail address in the user's default browser; empty: "xdg-open". Tests record.
  std::function<base::Error(const std::string& url)> open_external;
};

// Whether `url` is an address the window hands to the user's browser: "http:", "https:" or
// "mailto:" (any case) with something after it, at most 8 KiB, no control character or space.
bool IsExternalAddress(std::string_view url);

// A zoom level as the page sends it; anything but a number reads as NaN, which the range check
// refuses like any other level outside it.
struct ZoomLevel {
  double value = std::nan("");
};
base::Error JsonDecode(const base::json::Value& v, ZoomLevel& level);
inline std::string_view JsonTypeScript(const ZoomLevel*) { return "number"; }

class Host {
 public:
  // Builds everything but does not start the GUI loop.
  static base::Result<std::unique_ptr<Host>> New(HostOptions options);
  ~Host();

  // Runs the GUI loop until the application quits, then stops the browser transport.
  base::Error Run();

  gui::Application& app();
  runtime::EventBus& bus();
  runtime::Runtime& runtime();
  // The "Settings..." menu action.
  void FocusMainOnSettings();

  struct State;

 private:
  explicit Host(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// The window service ("windowhost.WindowService"): native page zoom, and web links handed to the
// user's browser. It keeps no state of its own and reaches the calling window through the host.
class WindowService {
 public:
  // RequireNative, the range check, then the calling window's web view on the GUI thread.
  base::Result<double> SetZoom(const base::Context& ctx, const ZoomLevel& level);
  // RequireNative, then `IsExternalAddress`, then the host's opener.
  base::Error OpenExternal(const base::Context& ctx, const std::string& url);

  Host::State* state = nullptr;
};
runtime::Binding<WindowService> WindowServiceBinding();

// New, then Run of the Host; errors wrapped with what failed.
base::Error Run(HostOptions options);

// Desktop integration of an AppImage start: writes the managed desktop entry and the icon.
base::Error InstallAppImageIcon(std::string_view icon, std::string_view desktop_template);
// The Exec argument escaping of a desktop entry string value (two passes).
std::string EscapeExecPath(std::string_view path);
// The managed entry built from the template for the AppImage at `appimage`.
std::string BuildDesktopEntry(std::string_view desktop_template, std::string_view appimage);

}  // namespace platform::webapp::host
