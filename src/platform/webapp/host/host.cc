#include "platform/webapp/host/host.h"

#include <sys/stat.h>

#include <cctype>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "base/format.h"
#include "base/log.h"
#include "base/process/process.h"
#include "base/strings.h"
#include "base/thread.h"
#include "platform/callorigin/callorigin.h"
#include "platform/tailscale/connection.h"
#include "platform/webapp/browser/browser.h"
#include "platform/webapp/frontend/pack.h"
#include "platform/webapp/gui/application.h"
#include "platform/webapp/runtime/application.h"

namespace platform::webapp::host {

// --- desktop entry ---------------------------------------------------------------------------

std::string DefaultDesktopEntry() {
  return fmt::format(
      "[Desktop Entry]\nType=Application\nName=Tarnwick\nComment=Your own AI Agents, at home on your desktop.\n"
      "Exec=tarnwick\nIcon=tarnwick\nCategories=Development;Utility;\nTerminal=false\nStartupWMClass={}\n",
      kAppID);
}

std::string EscapeExecPath(std::string_view path) {
  std::string quoted;
  for (char c : path) {
    switch (c) {
      case '\\':
        quoted += "\\\\";
        break;
      case '"':
        quoted += "\\\"";
        break;
      case '$':
        quoted += "\\$";
        break;
      case '`':
        quoted += "\\`";
        break;
      case '%':
        quoted += "%%";
        break;
      default:
        quoted += c;
    }
  }
  std::string out;
  for (char c : quoted) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        out += c;
    }
  }
  return out;
}

namespace {

base::Error WriteWholeFile(const std::filesystem::path& path, std::string_view data) {
  std::error_code ec;
  std::filesystem::path dir = path.parent_path();
  // Missing folders with mode 0755, each one made on its own so the mode is ours, not umask's.
  std::vector<std::filesystem::path> missing;
  for (auto p = dir; !p.empty() && !std::filesystem::exists(p, ec); p = p.parent_path()) missing.push_back(p);
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (mkdir(it->c_str(), 0755) != 0 && errno != EEXIST) return base::Errno("mkdir", it->string(), errno);
  }
  FILE* f = fopen(path.c_str(), "wb");
  if (f == nullptr) return base::Errno("open", path.string(), errno);
  bool ok = fwrite(data.data(), 1, data.size(), f) == data.size();
  int write_errno = errno;
  if (fclose(f) != 0 && ok) {
    ok = false;
    write_errno = errno;
  }
  if (!ok) return base::Errno("write", path.string(), write_errno);
  if (chmod(path.c_str(), 0644) != 0) return base::Errno("chmod", path.string(), errno);
  return {};
}

}  // namespace

std::string BuildDesktopEntry(std::string_view desktop_template, std::string_view appimage) {
  std::string joined;
  size_t start = 0;
  bool first = true;
  while (start <= desktop_template.size()) {
    size_t nl = desktop_template.find('\n', start);
    if (nl == std::string_view::npos) nl = desktop_template.size();
    std::string_view line = desktop_template.substr(start, nl - start);
    if (!first) joined += '\n';
    first = false;
    if (line.starts_with("Exec=")) {
      joined += "Exec=\"" + EscapeExecPath(appimage) + "\"";
    } else if (line.starts_with("StartupWMClass=")) {
      joined += "StartupWMClass=" + std::string(kAppID);
    } else {
      joined += line;
    }
    start = nl + 1;
  }
  return std::string(base::strings::TrimSpaceASCII(joined)) + "\nNoDisplay=true\nX-Tarnwick-Managed=true\n";
}

base::Error InstallAppImageIcon(std::string_view icon, std::string_view desktop_template) {
  const char* appimage = std::getenv("APPIMAGE");
  if (appimage == nullptr || *appimage == '\0' || icon.empty() || desktop_template.empty()) return {};
  std::filesystem::path data;
  const char* xdg = std::getenv("XDG_DATA_HOME");
  if (xdg != nullptr && xdg[0] == '/') {
    data = xdg;
  } else {
    const char* home = std::getenv("HOME");
    if (home == nullptr || *home == '\0') return base::Error::New("$HOME is not defined");
    data = std::filesystem::path(home) / ".local/share";
  }
  std::filesystem::path desktop = data / "applications" / (std::string(kAppID) + ".desktop");
  std::ifstream in(desktop, std::ios::binary);
  if (in.is_open()) {
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return base::Errno("read", desktop.string(), EIO);
    // Only an entry we wrote ourselves is ours to rewrite.
    if (content.find("X-Tarnwick-Managed=true\n") == std::string::npos) return {};
  } else if (errno != ENOENT) {
    return base::Errno("open", desktop.string(), errno);
  }
  std::string entry = BuildDesktopEntry(desktop_template, appimage);
  TRY(WriteWholeFile(data / "icons" / "tarnwick.png", icon));
  return WriteWholeFile(desktop, entry);
}

// --- the host ----------------------------------------------------------------------------------

struct Host::State final : events::EventApplication, runtime::Application {
  HostOptions options;
  runtime::Runtime runtime;
  runtime::EventBus bus;
  std::unique_ptr<browser::BrowserTransport> transport;
  std::unique_ptr<gui::Application> app;
  base::Context ctx = base::Context::Background();
  base::CancelFunc cancel;
  std::function<void()> close_platform;
  // The dispatcher reaches this host until the host goes.
  base::Registration attached;

  void EmitOnBus(runtime::Event event) override { bus.EmitEvent(std::move(event)); }
  // The running application as the services' start-up hooks find it in their context.
  runtime::EventBus& Bus() override { return bus; }
  base::Error Destroy() override {
    return app->Invoke([this] { app->Quit(); });
  }
  base::Result<std::vector<std::string>> OpenFiles(const base::Context& call_ctx,
                                                   const runtime::OpenDialogOptions& options) override {
    struct Answer {
      base::Mutex mu;
      base::Result<std::vector<std::string>> paths GUARDED_BY(mu) = std::vector<std::string>{};
      base::Notification done;
    };
    auto answer = std::make_shared<Answer>();
    base::Error posted = app->Invoke([this, options, answer] {
      app->ShowOpenDialog({options, [answer](base::Result<std::vector<std::string>> paths) {
                             {
                               base::MutexLock lock(answer->mu);
                               answer->paths = std::move(paths);
                             }
                             answer->done.Notify();
                           }});
    });
    if (posted) return posted;
    // The user may take long; a call that ends (its page went away) stops waiting, and the
    // dialog's late answer is dropped.
    auto registration = call_ctx.done().OnDone([answer] { answer->done.Notify(); });
    answer->done.Wait();
    if (call_ctx.Err()) return call_ctx.Err();
    base::MutexLock lock(answer->mu);
    return answer->paths;
  }
  void DeliverToWindows(runtime::Event& event) override {
    if (event.cancelled) return;
    auto json = runtime::EncodeEvent(event);
    if (!json.ok()) {
      base::log::Printf("windowhost: encode event {}: {}", event.name, json.error());
      return;
    }
    // The window list belongs to the GUI thread; Post keeps the events in order.
    app->Post([this, text = std::move(*json)] {
      for (gui::Window* w : app->Windows()) w->DeliverEvent(text);
    });
  }
  void DeliverNative(runtime::Event& event) {
    if (options.dispatcher != nullptr) {
      options.dispatcher->Dispatch(event);
    } else {
      DeliverToWindows(event);
    }
  }

  base::Result<double> SetZoom(const base::Context& ctx, double level);
  WindowService window_service;
  void ConfigureMenu();
  void ConfigureMainWindow();
  void FocusMainOnSettings();

  // The services start on a thread of their own while the main window loads its page; runtime
  // calls wait for them (HoldCallsUntilStarted), and so do the GUI thread's own ways into a
  // service (the menu's actions, file drops): they are kept and run once the start is over.
  base::Thread starter;
  // GUI thread only.
  bool actions_ready = false;
  std::vector<std::function<void()>> held_actions;
  void StartServices();
  void StopServices();
  // Queues the release of the held actions on the GUI thread (any thread; once is enough).
  void ReleaseActions();
  // GUI thread: runs `fn` now once the services have started, else when they have.
  void RunWhenStarted(std::function<void()> fn);
  void HandleDrop(gui::Window* window, const gui::FileDrop& drop);
};

void Host::State::ReleaseActions() {
  app->Post([this] {
    if (actions_ready) return;
    actions_ready = true;
    std::vector<std::function<void()>> held;
    held.swap(held_actions);
    for (auto& fn : held) fn();
  });
}

void Host::State::StartServices() {
  if (base::Error err = runtime.Start(runtime::WithApplication(ctx, this)))
    base::log::Printf("windowhost: start services: {}", err);
  // A failed start leaves the window service's hook unrun; the actions go as before, to what
  // the unwinding left.
  ReleaseActions();
}

void Host::State::StopServices() {
  // The hooks' order holds at shutdown too: no shut-down hook runs before the start is over.
  starter.Join();
  runtime.Stop();
}

void Host::State::RunWhenStarted(std::function<void()> fn) {
  if (actions_ready) {
    fn();
    return;
  }
  held_actions.push_back(std::move(fn));
}

base::Result<double> Host::State::SetZoom(const base::Context& call_ctx, double level) {
  TRY(callorigin::RequireNative(call_ctx));
  if (!std::isfinite(level) || level < 0.25 || level > 5) return kErrZoomRange;
  const runtime::WindowRef* caller = runtime::CallingWindow(call_ctx);
  if (caller == nullptr) return kErrNoWebviewWindow;
  base::Error failure;
  double factor = 0;
  base::Error invoked = app->Invoke([&] {
    gui::Window* window = nullptr;
    for (gui::Window* w : app->Windows()) {
      if (w->id() == caller->id) window = w;
    }
    if (window == nullptr) {
      failure = kErrNoWebviewWindow;
      return;
    }
    void* handle = window->NativeHandle();
    if (handle == nullptr) {
      failure = kErrNoNativeWindow;
      return;
    }
    factor = window->ApplyPageZoom(handle, level);
    if (factor == 0) failure = kErrNoWebview;
  });
  if (invoked) return invoked;
  if (failure) return failure;
  return factor;
}

base::Error JsonDecode(const base::json::Value& v, ZoomLevel& level) {
  level.value = v.is_number() ? v.as_double().value_or(std::nan("")) : std::nan("");
  return {};
}

base::Result<double> WindowService::SetZoom(const base::Context& ctx, const ZoomLevel& level) {
  return state->SetZoom(ctx, level.value);
}

bool IsExternalAddress(std::string_view url) {
  if (url.size() > 8192) return false;
  for (unsigned char c : url) {
    if (c <= 0x20 || c == 0x7f) return false;
  }
  auto starts = [&](std::string_view prefix) {
    if (url.size() <= prefix.size()) return false;
    for (size_t i = 0; i < prefix.size(); ++i) {
      if (std::tolower(static_cast<unsigned char>(url[i])) != prefix[i]) return false;
    }
    return true;
  };
  return starts("http://") || starts("https://") || starts("mailto:");
}

namespace {

// The browser xdg-open starts stays open after the program ends.
base::Error OpenWithDesktop(const std::string& url) {
  return base::Wrap(base::process::OpenWithDesktop(url), "windowhost: open in browser");
}

}  // namespace

base::Error WindowService::OpenExternal(const base::Context& ctx, const std::string& url) {
  TRY(callorigin::RequireNative(ctx));
  if (!IsExternalAddress(url)) return kErrNotWebAddress;
  return state->options.open_external ? state->options.open_external(url) : OpenWithDesktop(url);
}

runtime::Binding<WindowService> WindowServiceBinding() {
  // The menu's "Settings..." sends nav:settings; it is declared with the host's own service.
  return runtime::Binding<WindowService>(std::string(kWindowServiceName))
      .Bind("SetZoom", &WindowService::SetZoom)
      .Bind("OpenExternal", &WindowService::OpenExternal)
      .Emits(kEventNavSettings);
}

void Host::State::FocusMainOnSettings() {
  gui::Window* main = app->FindWindow(kMainWindowName);
  if (main == nullptr) return;
  main->Show();
  main->Focus();
  bus.Emit(kEventNavSettings);
}

void Host::State::ConfigureMenu() {
  using gui::MenuItem;
  using gui::MenuRole;
  std::vector<MenuItem> app_menu;
  app_menu.push_back(MenuItem::Role(MenuRole::kAbout));
  app_menu.push_back(MenuItem::Separator());
  if (options.menu_update_check) {
    app_menu.push_back(MenuItem::Action("Check for Updates...", [this] { RunWhenStarted(options.menu_update_check); }));
    app_menu.push_back(MenuItem::Separator());
  }
  app_menu.push_back(MenuItem::Action(
      "Settings...", [this] { FocusMainOnSettings(); }, "CmdOrCtrl+,"));
  app_menu.push_back(MenuItem::Separator());
  app_menu.push_back(MenuItem::Role(MenuRole::kServices));
  app_menu.push_back(MenuItem::Separator());
  app_menu.push_back(MenuItem::Role(MenuRole::kHide));
  app_menu.push_back(MenuItem::Role(MenuRole::kHideOthers));
  app_menu.push_back(MenuItem::Role(MenuRole::kUnhide));
  app_menu.push_back(MenuItem::Separator());
  app_menu.push_back(MenuItem::Role(MenuRole::kQuit));

  std::vector<MenuItem> menu;
  menu.push_back(MenuItem::Submenu(std::string(kAppName), std::move(app_menu)));
  menu.push_back(MenuItem::Role(MenuRole::kEditMenu));
  std::vector<MenuItem> developer;
  for (const auto& item : options.developer_items) {
    const std::string& label = item.first;
    std::function<void()> action = item.second;  // a copy the menu's closure keeps
    if (!label.empty() && action)
      developer.push_back(MenuItem::Action(label, [this, action] { RunWhenStarted(action); }));
  }
  if (!developer.empty()) menu.push_back(MenuItem::Submenu("Developer", std::move(developer)));
  menu.push_back(MenuItem::Role(MenuRole::kWindowMenu));
  app->SetMenu(std::move(menu));
}

void Host::State::ConfigureMainWindow() {
  gui::WindowOptions wo;
  wo.name = std::string(kMainWindowName);
  wo.title = std::string(kAppName);
  wo.width = 1100;
  wo.height = 740;
  wo.min_width = 320;
  wo.min_height = 480;
  wo.url = "/";
  wo.file_drop = true;
  gui::Window* window = app->NewWindow(wo);
  window->OnFilesDropped([this, window](const gui::FileDrop& drop) {
    RunWhenStarted([this, window, drop] { HandleDrop(window, drop); });
  });
}

void Host::State::HandleDrop(gui::Window* window, const gui::FileDrop& drop) {
  if (!options.file_drop) return;
  auto scope = drop.attributes.find("data-input-source-scope");
  auto target = drop.attributes.find("data-input-source-target");
  if (scope == drop.attributes.end() || target == drop.attributes.end()) return;
  if (base::strings::TrimSpaceASCII(scope->second).empty() || base::strings::TrimSpaceASCII(target->second).empty())
    return;
  if (drop.dropped_files.empty()) return;
  std::optional<runtime::Event> event = options.file_drop(scope->second, target->second, drop.dropped_files);
  if (!event) return;
  auto json = runtime::EncodeEvent(*event);
  if (json.ok()) window->DeliverEvent(std::move(*json));  // this window only, not the bus
}

Host::Host(std::unique_ptr<State> state) : state_(std::move(state)) {}

Host::~Host() {
  if (state_ == nullptr) return;
  state_->attached.Reset();
  state_->cancel(base::Error::New("windowhost: host ended"));
  state_->StopServices();
  if (state_->close_platform) state_->close_platform();
  state_->bus.Stop();
  state_->app.reset();
}

gui::Application& Host::app() { return *state_->app; }
runtime::EventBus& Host::bus() { return state_->bus; }
runtime::Runtime& Host::runtime() { return state_->runtime; }
void Host::FocusMainOnSettings() { state_->FocusMainOnSettings(); }

base::Result<std::unique_ptr<Host>> Host::New(HostOptions options) {
  if (base::Error err = InstallAppImageIcon(options.icon, options.desktop_entry)) {
    base::log::Printf("windowhost: desktop icon unavailable: {}", err);
  }
  auto state = std::make_unique<State>();
  State* s = state.get();
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  s->ctx = ctx;
  s->cancel = cancel;
  s->options = std::move(options);

  s->window_service.state = s;
  s->options.services.push_back(WindowServiceBinding().For(s->window_service));
  // The window service starts last: every other service has started when its hook runs. The
  // held actions are queued for the GUI thread here, before the held calls are let go, so a
  // page that has its answer finds them run or queued.
  s->options.services.back().on_startup = [s](const base::Context&) {
    s->ReleaseActions();
    return base::Error();
  };
  for (runtime::Service& svc : s->options.services) {
    // Declared before any service runs, so the bus knows every payload type from the start.
    for (const runtime::EventDeclaration& e : svc.events)
      TRY_WRAP(s->bus.Declare(e), "declare UI events of " + svc.name);
    s->runtime.Register(svc);
  }
  if (s->options.error_marshaller) s->runtime.SetErrorMarshaller(s->options.error_marshaller);
  if (s->options.mistake_classifier) s->runtime.SetMistakeClassifier(s->options.mistake_classifier);
  // From the first request on (the window's, or a remote browser's over the tailnet), no call
  // reaches a service before the services have started.
  s->runtime.HoldCallsUntilStarted();

  if (!s->options.frontend) return base::Error::New("windowhost: no web UI files");
  http::Handler assets = assets::NewAssetHandler(s->options.frontend, s->options.asset_chain);

  s->transport =
      std::make_unique<browser::BrowserTransport>(s->options.version, [s](runtime::Event& e) { s->DeliverNative(e); });
  s->close_platform = [s] {
    if (base::Error err = s->transport->Stop()) base::log::Printf("windowhost: stop browser transport: {}", err);
  };
  TRY_WRAP(s->transport->Start(s->ctx, s->runtime), "start browser transport");
  // Remote browsers reach the same chain as the window: the transport's middleware (runtime
  // calls, the page runtime script) in front of the asset server.
  http::Handler handler = s->transport->Middleware()(assets);
  s->transport->ServeAssets(handler);
  s->bus.SetFrontend([s](runtime::Event& e) { s->transport->DispatchFrontendEvent(e); });

  gui::AppOptions ao;
  ao.name = std::string(kAppName);
  ao.description = std::string(kAppDescription);
  ao.app_id = std::string(kAppID);
  ao.icon = s->options.icon;
  ao.handler = handler;
  // The services start on their own thread while the GUI thread makes the main window (the
  // engine's set-up and its web process take about a second) and its page loads; the lifecycle's
  // start prepares the launch meanwhile (a login shell, the CLIs' discovery and versions). The
  // page's calls wait for the services.
  ao.on_started = [s] {
    s->starter = base::Thread("service start", [s] { s->StartServices(); });
    s->ConfigureMenu();
    s->ConfigureMainWindow();
  };
  ao.on_shutdown = [s] {
    s->StopServices();
    s->close_platform();
  };
  s->app =
      s->options.new_application ? s->options.new_application(std::move(ao)) : gui::NewGtkApplication(std::move(ao));

  // configurePlatform: from here on Emit reaches the bus.
  if (s->options.dispatcher != nullptr) s->attached = s->options.dispatcher->Attach(s);
  http::Handler remote =
      browser::RemoteHandler(s->options.login_middleware, s->transport->token(), s->transport->BrowserHandler());
  s->transport->SetTailnet(tailnet::TailnetServer::Start(
      s->options.tailnet, remote, [s] { s->transport->events().Disconnect(); }, s->options.report_endpoint));
  return std::unique_ptr<Host>(new Host(std::move(state)));
}

base::Error Host::Run() {
  base::Error err = state_->app->Run();
  // A loop that never ran (no display) started no service: the calls held for them fail now.
  state_->StopServices();
  state_->close_platform();
  return err;
}

base::Error Run(HostOptions options) {
  auto host = Host::New(std::move(options));
  if (!host.ok()) return base::Wrap(host.error(), "configure window framework application");
  return base::Wrap((*host)->Run(), "run window framework application");
}

}  // namespace platform::webapp::host
