// The GTK 4 + WebKitGTK 6.0 implementation of the framework.
//
// Pages are served through the "tarnwick" URI scheme: WebKit hands each request to
// HandleSchemeRequest on the GUI thread, which copies it into an httpmsg::Request and runs the
// application's handler on a thread of its own (a handler may block, even on Invoke); the answer
// is handed back to WebKit on the GUI thread. No socket is opened for the native window.

#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit/webkit.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <list>
#include <thread>

#include "base/format.h"
#include "base/log.h"
#include "base/sync.h"
#include "base/thread.h"
#include "platform/webapp/gui/application.h"

extern "C" {

// The first WebKit web view in the widget tree of `widget` (the widget itself included),
// depth first in child order; null when there is none.
GtkWidget* findWebView(GtkWidget* widget) {
  if (widget == nullptr) return nullptr;
  if (WEBKIT_IS_WEB_VIEW(widget)) return widget;
  for (GtkWidget* child = gtk_widget_get_first_child(widget); child != nullptr;
       child = gtk_widget_get_next_sibling(child)) {
    if (GtkWidget* found = findWebView(child)) return found;
  }
  return nullptr;
}

// Sets the zoom of the web view inside `window` and returns the level the view reports, or 0
// when the window holds no web view.
double tarnwickPageZoom(void* window, double factor) {
  GtkWidget* view = findWebView(static_cast<GtkWidget*>(window));
  if (view == nullptr) return 0;
  webkit_web_view_set_zoom_level(WEBKIT_WEB_VIEW(view), factor);
  return webkit_web_view_get_zoom_level(WEBKIT_WEB_VIEW(view));
}

}  // extern "C"

namespace platform::webapp::gui {
namespace {

// Whether the machine has a GPU the engine could composite on: a DRM device, or NVIDIA's own
// driver. Without one, GL is Mesa's software renderer: every composited layer is a texture the
// CPU draws through it and keeps in the web process's memory (about 70 MiB of it at rest, and
// most of its growth over a long chat), and each change of the page costs a software-GL frame
// more than drawing the page into the window's own buffer does.
bool HasGPUDevice() {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/dev/dri", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with("renderD") || name.starts_with("card")) return true;
  }
  return std::filesystem::exists("/dev/nvidiactl", ec);
}

// The web process's own memory limit (MiB): the first screens at rest take about 110 MiB, so
// it starts giving back above 120 MiB and presses harder above 180. It checks as often as the
// engine does by default, every 30 s: a check reads the whole of /proc/self/smaps, about 25 ms
// of CPU, so every 10 s it was the largest cost of the window at rest.
constexpr unsigned kWebMemoryLimitMiB = 360;
constexpr double kWebMemoryPollSeconds = 30;

// Tells the page runtime which window it runs in, before any page script runs.
constexpr const char* kWindowIdentityScript = R"JS(
(function (id, name) {
  window.__tarnwickWindow = { id: id, name: name };
  var apply = function () {
    if (window._tarnwick) { window._tarnwick.windowId = id; window._tarnwick.windowName = name; }
  };
  apply();
  document.addEventListener("DOMContentLoaded", apply);
})
)JS";

// Finds the element under a drop point and the data-* attributes of it and its ancestors, the
// nearest element's value winning: a drop zone's attributes still count when the drop lands on
// an element inside it that carries data-* attributes of its own (a chip in a composer).
constexpr const char* kDropProbeScript = R"JS(
(function (x, y) {
  var el = document.elementFromPoint(x, y), attrs = {};
  while (el && el.nodeType === 1) {
    for (var i = 0; i < el.attributes.length; i++) {
      var a = el.attributes[i];
      if (a.name.indexOf("data-") === 0 && !(a.name in attrs)) attrs[a.name] = a.value;
    }
    el = el.parentElement;
  }
  return attrs;
})
)JS";

class GtkApp;

struct GObjectDeleter {
  void operator()(gpointer p) const {
    if (p != nullptr) g_object_unref(p);
  }
};

// A page whose web process ends (killed, out of memory, an engine crash) is loaded again in a
// new one; the page is told so, and says it in one line. One that ends this often in this span
// is left for the user to reload.
constexpr size_t kPageEndsBeforeGivingUp = 3;
constexpr std::chrono::seconds kPageEndSpan(60);

constexpr const char* kPageRestartedScript =
    "window.__tarnwickPageRestarted = true; window.dispatchEvent(new Event('tarnwick:page-restarted'));";

// Shown in place of a page that kept stopping; its button loads the page (the first argument of
// the format) again.
constexpr const char* kStoppedPage = R"HTML(<!doctype html>
<html><head><meta charset="utf-8"><title>Tarnwick</title><style>
body {{ font: 15px system-ui, sans-serif; margin: 0; display: grid; place-items: center; height: 100vh;
       color: #1f2328; background: #f6f7f9; }}
@media (prefers-color-scheme: dark) {{ body {{ color: #e6e8eb; background: #17191c; }} }}
main {{ max-width: 28em; text-align: center; }}
button {{ font: inherit; padding: 6px 16px; }}
</style></head><body><main>
<p id="page-stopped">The window's page stopped several times in a short while, so it was not loaded again.
Your Agents and their Turns go on.</p>
<button type="button" id="page-reload" onclick="location.replace({})">Reload</button>
</main></body></html>)HTML";

// The address a window's url option names: a path under the application's origin, or an
// absolute address as given.
std::string StartUri(const std::string& url) {
  if (url.find("://") != std::string::npos) return url;
  return std::string(kOrigin) + (url.empty() || url[0] != '/' ? "/" : "") + url;
}

// Where the stopped page is shown: under the application's origin, so that its button may load
// the application's page.
std::string StoppedUri() { return std::string(kOrigin) + "/page-stopped"; }

class GtkWindowImpl final : public Window {
 public:
  GtkWindowImpl(GtkApp* app, uint64_t id, WindowOptions options, GtkWidget* window, WebKitWebView* view)
      : app_(app), id_(id), options_(std::move(options)), window_(window), view_(view) {}
  uint64_t id() const override { return id_; }

  const std::string& name() const override { return options_.name; }
  void Show() override {
    if (window_ != nullptr) gtk_widget_set_visible(window_, TRUE);
  }
  void Focus() override {
    if (window_ != nullptr) gtk_window_present(GTK_WINDOW(window_));
  }
  bool Visible() const override { return window_ != nullptr && gtk_widget_get_visible(window_); }
  void Hide() override {
    if (window_ != nullptr) gtk_widget_set_visible(window_, FALSE);
  }
  void* NativeHandle() override { return window_; }
  double ApplyPageZoom(void* native, double factor) override { return tarnwickPageZoom(native, factor); }
  std::pair<int, int> Size() const override {
    if (window_ == nullptr) return {0, 0};
    return {gtk_widget_get_width(window_), gtk_widget_get_height(window_)};
  }

  void DeliverEvent(std::string event_json) override;
  void OnFilesDropped(std::function<void(const FileDrop&)> callback) override { on_drop_ = std::move(callback); }
  void DropFiles(double x, double y, std::vector<std::string> files) override;
  void EvaluateScript(std::string script, std::function<void(base::Result<std::string>)> done) override;
  void SaveScreenshot(std::string png_path, std::function<void(base::Error)> done) override;

  // GUI thread.
  void LoadFinished() {
    loaded_ = true;
    std::vector<std::string> pending;
    pending.swap(pending_scripts_);
    if (stopped_) return;  // the stopped page has no runtime to give events to
    if (restarted_) {
      restarted_ = false;
      RunScript(kPageRestartedScript);
    }
    for (const std::string& s : pending) RunScript(s);
  }
  void LoadStarted() {
    loaded_ = false;
    const char* uri = view_ != nullptr ? webkit_web_view_get_uri(view_) : nullptr;
    stopped_ = uri != nullptr && std::string_view(uri) == StoppedUri();
  }
  // The web process behind the page ended. Events for the page wait for the new one; those the
  // old page did not get are dropped, since the new page reads the application's state afresh.
  void WebProcessEnded(WebKitWebProcessTerminationReason reason) {
    loaded_ = false;
    pending_scripts_.clear();
    if (view_ == nullptr || reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) return;
    const auto now = std::chrono::steady_clock::now();
    page_ends_.push_back(now);
    while (now - page_ends_.front() > kPageEndSpan) page_ends_.pop_front();
    const char* uri = webkit_web_view_get_uri(view_);
    std::string page =
        uri != nullptr && std::string_view(uri).starts_with(kOrigin) && !stopped_ ? uri : StartUri(options_.url);
    const char* why = reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "went over its memory limit" : "crashed";
    if (page_ends_.size() >= kPageEndsBeforeGivingUp) {
      base::log::Printf("webview: the page of window {} {} again; it is left for the user to reload", options_.name,
                        why);
      std::string literal;
      for (char c : page) {
        const bool special = c == '"' || c == '\'' || c == '\\' || c == '<' || c == '>' || c == '&';
        literal += special ? fmt::format("\\x{:02x}", static_cast<unsigned char>(c)) : std::string(1, c);
      }
      std::string html = fmt::format(kStoppedPage, "'" + literal + "'");
      webkit_web_view_load_html(view_, html.c_str(), StoppedUri().c_str());
      return;
    }
    base::log::Printf("webview: the page of window {} {}; loading it again", options_.name, why);
    restarted_ = true;
    webkit_web_view_load_uri(view_, page.c_str());
  }
  void Destroyed() {
    window_ = nullptr;
    view_ = nullptr;
  }
  WebKitWebView* view() const { return view_; }
  GtkWidget* widget() const { return window_; }
  const WindowOptions& options() const { return options_; }

 private:
  void RunScript(const std::string& script) {
    if (view_ == nullptr) return;
    webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
  }

  GtkApp* app_;
  uint64_t id_;
  WindowOptions options_;
  GtkWidget* window_;
  WebKitWebView* view_;
  bool loaded_ = false;
  bool restarted_ = false;  // the next page to finish loading replaces one whose process ended
  bool stopped_ = false;    // the stopped page is shown
  std::deque<std::chrono::steady_clock::time_point> page_ends_;
  std::vector<std::string> pending_scripts_;
  std::function<void(const FileDrop&)> on_drop_;
};

// A request in flight: WebKit's request object and what the worker thread answered.
struct PendingRequest {
  WebKitURISchemeRequest* request = nullptr;  // owned reference, released on the GUI thread
  http::Recorder writer;
};

class GtkApp final : public Application {
 public:
  explicit GtkApp(AppOptions options) : options_(std::move(options)) {
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    ctx_ = ctx;
    cancel_ = std::move(cancel);
  }

  ~GtkApp() override {
    cancel_(base::Error::New("webview: application ended"));
    // Handlers see the cancelled context; wait for them so none outlives the handler's owner.
    requests_.JoinAll();
    for (auto& w : windows_) {
      if (w->widget() != nullptr) gtk_window_destroy(GTK_WINDOW(w->widget()));
    }
    if (web_context_ != nullptr) g_object_unref(web_context_);
    if (app_ != nullptr) g_object_unref(app_);
  }

  Window* NewWindow(const WindowOptions& options) override;
  Window* FindWindow(std::string_view name) override {
    for (auto& w : windows_) {
      if (w->widget() != nullptr && w->name() == name) return w.get();
    }
    return nullptr;
  }
  std::vector<Window*> Windows() override {
    std::vector<Window*> out;
    for (auto& w : windows_) {
      if (w->widget() != nullptr) out.push_back(w.get());
    }
    return out;
  }
  void SetMenu(std::vector<MenuItem> menu) override;
  void ShowMessage(MessageDialog dialog) override;
  void ShowOpenDialog(OpenDialog dialog) override;

  base::Error Invoke(std::function<void()> fn) override;
  void Post(std::function<void()> fn) override;
  base::Error Run() override;
  void Quit() override {
    Post([this] {
      ReleaseHold();
      if (app_ != nullptr) g_application_quit(G_APPLICATION(app_));
    });
  }
  // The application stays up without windows until its first window (or dialog) exists; from
  // then on closing the last window ends it.
  void ReleaseHold() {
    if (held_ && app_ != nullptr) g_application_release(G_APPLICATION(app_));
    held_ = false;
  }

  void HandleSchemeRequest(WebKitURISchemeRequest* request);
  void CompleteRequest(std::unique_ptr<PendingRequest> pending);
  GtkWindowImpl* WindowForView(WebKitWebView* view) {
    for (auto& w : windows_) {
      if (w->view() == view) return w.get();
    }
    return nullptr;
  }
  const AppOptions& options() const { return options_; }
  bool OnGUIThread() const { return std::this_thread::get_id() == gui_thread_.load(); }

 public:
  struct Task {
    std::function<void()> fn;
    std::function<void(bool)> finished;  // told whether fn ran
  };
  static gboolean RunTask(gpointer data);

 private:
  void EnsureApp();
  void EnsureWebContext();
  // Ends the queue of GUI tasks: those still queued, and any Invoke or Post from now on, are
  // told they did not run.
  void EndTasks() EXCLUDES(tasks_mu_);
  void Activate();
  void BuildMenu(GMenu* into, const std::vector<MenuItem>& items);
  void AddAction(GMenu* into, const std::string& label, const std::string& accel, std::function<void()> fn);

  AppOptions options_;
  GtkApplication* app_ = nullptr;
  WebKitWebContext* web_context_ = nullptr;
  base::Context ctx_ = base::Context::Background();
  base::CancelFunc cancel_;
  std::atomic<std::thread::id> gui_thread_;
  std::vector<std::unique_ptr<GtkWindowImpl>> windows_;
  std::vector<std::function<void()>> actions_;
  int action_counter_ = 0;
  bool held_ = false;

  // Tasks queued for the GUI thread; those still queued when the loop ends are told so.
  base::Mutex tasks_mu_;
  bool running_ GUARDED_BY(tasks_mu_) = false;
  bool ended_ GUARDED_BY(tasks_mu_) = false;
  std::list<Task*> tasks_ GUARDED_BY(tasks_mu_);

  // One thread per request in flight (a handler may block, even on Invoke).
  base::ThreadGroup requests_;
};

// --- GUI thread hand-off -----------------------------------------------------------------------

struct TaskSource {
  GtkApp* app;
  void* task;
};

// Always queued, even on the GUI thread (g_main_context_invoke would run it inline, under our
// lock).
void ScheduleTask(TaskSource* source) { g_idle_add_full(G_PRIORITY_DEFAULT, &GtkApp::RunTask, source, nullptr); }

void GtkApp::Post(std::function<void()> fn) {
  base::MutexLock lock(tasks_mu_);
  if (ended_) return;
  Task* task = new Task{std::move(fn), nullptr};
  tasks_.push_back(task);
  ScheduleTask(new TaskSource{this, task});
}

base::Error GtkApp::Invoke(std::function<void()> fn) {
  if (OnGUIThread()) {
    fn();
    return {};
  }
  struct Waiter {
    bool ran = false;  // written before `done` is notified
    base::Notification done;
  };
  auto waiter = std::make_shared<Waiter>();
  {
    base::MutexLock lock(tasks_mu_);
    if (!running_ || ended_) return kErrNotRunning;
    Task* task = new Task{std::move(fn), [waiter](bool ran) {
                            waiter->ran = ran;
                            waiter->done.Notify();
                          }};
    tasks_.push_back(task);
    ScheduleTask(new TaskSource{this, task});
  }
  waiter->done.Wait();
  return waiter->ran ? base::Error() : base::Error(kErrNotRunning);
}

gboolean GtkApp::RunTask(gpointer data) {
  std::unique_ptr<TaskSource> source(static_cast<TaskSource*>(data));
  GtkApp* app = source->app;
  Task* task = static_cast<Task*>(source->task);
  {
    base::MutexLock lock(app->tasks_mu_);
    auto it = std::find(app->tasks_.begin(), app->tasks_.end(), task);
    if (it == app->tasks_.end()) return G_SOURCE_REMOVE;  // already told it was dropped
    app->tasks_.erase(it);
  }
  std::unique_ptr<Task> owned(task);
  try {
    owned->fn();
  } catch (const std::exception& e) {
    base::log::Printf("webview: GUI task failed: {}", e.what());
  }
  if (owned->finished) owned->finished(true);
  return G_SOURCE_REMOVE;
}

// --- application ----------------------------------------------------------------------------

void GtkApp::EnsureApp() {
  if (app_ != nullptr) return;
  // The home lease keeps one instance per home; GApplication's own uniqueness is not wanted.
  const char* id = options_.app_id.empty() ? nullptr : options_.app_id.c_str();
  if (id != nullptr && !g_application_id_is_valid(id)) id = nullptr;
  app_ = gtk_application_new(id, G_APPLICATION_NON_UNIQUE);
  if (!options_.name.empty()) g_set_application_name(options_.name.c_str());
  g_signal_connect(app_, "activate",
                   G_CALLBACK(+[](GtkApplication*, gpointer self) { static_cast<GtkApp*>(self)->Activate(); }), this);
  g_signal_connect(app_, "shutdown", G_CALLBACK(+[](GApplication*, gpointer self) {
                     auto* app = static_cast<GtkApp*>(self);
                     // The loop runs no more tasks: a thread that the shut-down waits for gets
                     // its Invoke refused instead of waiting for a loop that has ended.
                     app->EndTasks();
                     if (app->options_.on_shutdown) app->options_.on_shutdown();
                   }),
                   this);
}

void GtkApp::EnsureWebContext() {
  if (web_context_ != nullptr) return;
  // A context of our own: a scheme can be registered only once per context. Its web process
  // is told a memory limit of its own: by default the engine measures itself against the
  // whole machine's memory, so on a large machine it never gives back what a long chat's
  // streaming grew its heap and caches to. At a third of the limit it releases what it can
  // spare, at half it tries harder; it is never killed for it.
  WebKitMemoryPressureSettings* pressure = webkit_memory_pressure_settings_new();
  webkit_memory_pressure_settings_set_memory_limit(pressure, kWebMemoryLimitMiB);
  webkit_memory_pressure_settings_set_kill_threshold(pressure, 0);
  webkit_memory_pressure_settings_set_poll_interval(pressure, kWebMemoryPollSeconds);
  web_context_ =
      WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "memory-pressure-settings", pressure, nullptr));
  webkit_memory_pressure_settings_free(pressure);
  webkit_web_context_register_uri_scheme(
      web_context_, std::string(kScheme).c_str(),
      +[](WebKitURISchemeRequest* request, gpointer self) { static_cast<GtkApp*>(self)->HandleSchemeRequest(request); },
      this, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context_);
  webkit_security_manager_register_uri_scheme_as_secure(security, std::string(kScheme).c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, std::string(kScheme).c_str());
}

void GtkApp::Activate() {
  {
    base::MutexLock lock(tasks_mu_);
    running_ = true;
  }
  if (options_.on_started) options_.on_started();
}

void GtkApp::EndTasks() {
  std::list<Task*> left;
  {
    base::MutexLock lock(tasks_mu_);
    running_ = false;
    ended_ = true;
    left.swap(tasks_);
  }
  for (Task* t : left) {
    if (t->finished) t->finished(false);
    delete t;
  }
}

base::Error GtkApp::Run() {
  // GTK ends the process when it finds no display; asking first turns that into an error the
  // caller can report.
  if (!gtk_init_check()) return kErrNoDisplay;
  if (::geteuid() == 0 && std::getenv("WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS") == nullptr)
    internal::SayWhyTheSandboxFailsAsRoot();
  gui_thread_ = std::this_thread::get_id();
  EnsureApp();
  g_application_hold(G_APPLICATION(app_));
  held_ = true;
  int status = g_application_run(G_APPLICATION(app_), 0, nullptr);
  EndTasks();
  gui_thread_ = std::thread::id();
  cancel_(base::Error::New("webview: application ended"));
  if (status != 0) return base::Errorf("webview: GUI loop ended with status {}", status);
  return {};
}

Window* GtkApp::NewWindow(const WindowOptions& options) {
  EnsureApp();
  EnsureWebContext();
  GtkWidget* window = gtk_application_window_new(app_);
  gtk_window_set_title(GTK_WINDOW(window), options.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), options.width, options.height);
  if (options.min_width > 0 || options.min_height > 0) {
    gtk_widget_set_size_request(window, options.min_width, options.min_height);
  }
  gtk_application_window_set_show_menubar(GTK_APPLICATION_WINDOW(window), TRUE);

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  uint64_t id = windows_.size() + 1;
  std::string name_literal;
  for (char c : options.name) {
    if (c == '"' || c == '\\') name_literal += '\\';
    if (static_cast<unsigned char>(c) >= 0x20) name_literal += c;
  }
  std::string identity = fmt::format("({})({}, \"{}\");", kWindowIdentityScript, id, name_literal);
  WebKitUserScript* receiver = webkit_user_script_new(identity.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, receiver);
  webkit_user_script_unref(receiver);
  GtkWidget* view = GTK_WIDGET(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context_, "user-content-manager", content, nullptr));
  g_object_unref(content);
  gtk_window_set_child(GTK_WINDOW(window), view);
  // Dictation in the chat box records from the microphone: the page may ask for it, and the
  // view grants audio capture to the application's own pages only (never a camera or the
  // screen, never another origin).
  WebKitSettings* settings = webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view));
  webkit_settings_set_enable_media_stream(settings, TRUE);
  if (options_.mock_capture_devices) webkit_settings_set_enable_mock_capture_devices(settings, TRUE);
  // Composited layers only pay where a GPU draws them.
  if (!HasGPUDevice()) {
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  }
  g_signal_connect(view, "permission-request",
                   G_CALLBACK(+[](WebKitWebView* v, WebKitPermissionRequest* request, gpointer) -> gboolean {
                     if (!WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request)) return FALSE;
                     auto* media = WEBKIT_USER_MEDIA_PERMISSION_REQUEST(request);
                     const char* uri = webkit_web_view_get_uri(v);
                     std::string_view page = uri != nullptr ? uri : "";
                     const bool ours = page.size() > kOrigin.size() && page.substr(0, kOrigin.size()) == kOrigin &&
                                       page[kOrigin.size()] == '/';
                     if (ours && webkit_user_media_permission_is_for_audio_device(media) &&
                         !webkit_user_media_permission_is_for_video_device(media) &&
                         !webkit_user_media_permission_is_for_display_device(media)) {
                       webkit_permission_request_allow(request);
                     } else {
                       webkit_permission_request_deny(request);
                     }
                     return TRUE;
                   }),
                   nullptr);

  auto impl = std::make_unique<GtkWindowImpl>(this, id, options, window, WEBKIT_WEB_VIEW(view));
  GtkWindowImpl* raw = impl.get();
  windows_.push_back(std::move(impl));

  g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer w) {
                     auto* win = static_cast<GtkWindowImpl*>(w);
                     if (event == WEBKIT_LOAD_STARTED) win->LoadStarted();
                     if (event == WEBKIT_LOAD_FINISHED) win->LoadFinished();
                   }),
                   raw);
  g_signal_connect(window, "destroy",
                   G_CALLBACK(+[](GtkWidget*, gpointer w) { static_cast<GtkWindowImpl*>(w)->Destroyed(); }), raw);

  if (options.file_drop) {
    GtkDropTarget* target = gtk_drop_target_new(GDK_TYPE_FILE_LIST, GDK_ACTION_COPY);
    // Capture phase: the drop is ours before the web view's own drag handling sees it.
    gtk_event_controller_set_propagation_phase(GTK_EVENT_CONTROLLER(target), GTK_PHASE_CAPTURE);
    g_signal_connect(target, "drop",
                     G_CALLBACK(+[](GtkDropTarget*, const GValue* value, double x, double y, gpointer w) -> gboolean {
                       auto* win = static_cast<GtkWindowImpl*>(w);
                       if (!G_VALUE_HOLDS(value, GDK_TYPE_FILE_LIST)) return FALSE;
                       std::vector<std::string> files;
                       for (GSList* l = gdk_file_list_get_files(static_cast<GdkFileList*>(g_value_get_boxed(value)));
                            l != nullptr; l = l->next) {
                         char* path = g_file_get_path(G_FILE(l->data));
                         if (path != nullptr) {
                           files.emplace_back(path);
                           g_free(path);
                         }
                       }
                       graphene_point_t in;
                       graphene_point_init(&in, static_cast<float>(x), static_cast<float>(y));
                       graphene_point_t out;
                       if (win->widget() != nullptr && win->view() != nullptr &&
                           gtk_widget_compute_point(win->widget(), GTK_WIDGET(win->view()), &in, &out)) {
                         win->DropFiles(out.x, out.y, std::move(files));
                       } else {
                         win->DropFiles(x, y, std::move(files));
                       }
                       return TRUE;
                     }),
                     raw);
    gtk_widget_add_controller(view, GTK_EVENT_CONTROLLER(target));
  }

  g_signal_connect(view, "web-process-terminated",
                   G_CALLBACK(+[](WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer w) {
                     static_cast<GtkWindowImpl*>(w)->WebProcessEnded(reason);
                   }),
                   raw);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), StartUri(options.url).c_str());
  gtk_window_present(GTK_WINDOW(window));
  ReleaseHold();
  return raw;
}

// --- scheme requests ---------------------------------------------------------------------------

void GtkApp::HandleSchemeRequest(WebKitURISchemeRequest* request) {
  http::Request req;
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  req.method = method != nullptr ? method : "GET";
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  GUri* parsed = g_uri_parse(uri, G_URI_FLAGS_ENCODED, nullptr);
  if (parsed != nullptr) {
    const char* host = g_uri_get_host(parsed);
    req.host = host != nullptr ? host : "";
    char* path = g_uri_unescape_string(g_uri_get_path(parsed), nullptr);
    req.path = path != nullptr ? path : g_uri_get_path(parsed);
    g_free(path);
    if (req.path.empty()) req.path = "/";
    const char* query = g_uri_get_query(parsed);
    if (query != nullptr) req.raw_query = query;
    g_uri_unref(parsed);
  }
  if (SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request)) {
    SoupMessageHeadersIter iter;
    soup_message_headers_iter_init(&iter, headers);
    const char* name;
    const char* value;
    while (soup_message_headers_iter_next(&iter, &name, &value)) req.headers.Add(name, value);
  }
  if (GInputStream* body = webkit_uri_scheme_request_get_http_body(request)) {
    char buf[65536];
    for (;;) {
      gssize n = g_input_stream_read(body, buf, sizeof buf, nullptr, nullptr);
      if (n <= 0) break;
      req.body.append(buf, static_cast<size_t>(n));
    }
    g_object_unref(body);
  }

  runtime::WindowRef caller;
  if (GtkWindowImpl* w = WindowForView(webkit_uri_scheme_request_get_web_view(request))) {
    caller = runtime::WindowRef{w->id(), w->name()};
  }

  auto pending = std::make_unique<PendingRequest>();
  pending->request = WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request));
  req.ctx = runtime::WithWindow(ctx_, caller);
  requests_.Start("webview request", [this, req = std::move(req), pending = std::move(pending)]() mutable {
    try {
      if (options_.handler) {
        options_.handler(pending->writer, req);
      } else {
        http::WriteText(pending->writer, 404, "404 page not found");
      }
    } catch (const std::exception& e) {
      base::log::Printf("webview: request {} failed: {}", req.path, e.what());
      if (!pending->writer.header_written()) http::WriteText(pending->writer, 500, "internal error");
    }
    PendingRequest* raw = pending.release();
    {
      base::MutexLock lock(tasks_mu_);
      if (!ended_) {
        Task* task = new Task{[this, raw] { CompleteRequest(std::unique_ptr<PendingRequest>(raw)); },
                              [raw](bool ran) {
                                if (!ran) {
                                  // The loop is gone; WebKit has let go of its side too.
                                  g_object_unref(raw->request);
                                  delete raw;
                                }
                              }};
        tasks_.push_back(task);
        ScheduleTask(new TaskSource{this, task});
      } else {
        g_object_unref(raw->request);
        delete raw;
      }
    }
  });
}

void GtkApp::CompleteRequest(std::unique_ptr<PendingRequest> pending) {
  if (!pending->writer.header_written()) pending->writer.WriteHeader(200);
  const httpmsg::Response& resp = pending->writer.response();
  GBytes* bytes = g_bytes_new(resp.body.data(), resp.body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  g_bytes_unref(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(resp.body.size()));
  g_object_unref(stream);
  std::string_view reason = httpmsg::StatusText(resp.status);
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(resp.status),
                                        reason.empty() ? nullptr : std::string(reason).c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : resp.headers.fields()) {
    if (httpmsg::HeaderNameEqual(name, "Content-Length")) continue;  // the stream's length is the truth
    soup_message_headers_append(headers, name.c_str(), value.c_str());
  }
  if (auto type = resp.headers.Get("Content-Type")) {
    webkit_uri_scheme_response_set_content_type(response, type->c_str());
  }
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes ownership
  webkit_uri_scheme_request_finish_with_response(pending->request, response);
  g_object_unref(response);
  g_object_unref(pending->request);
}

// --- window operations -------------------------------------------------------------------------

void GtkWindowImpl::DeliverEvent(std::string event_json) {
  // JSON is a JS expression (our encoder escapes U+2028/2029, which older parsers reject).
  std::string script = "window._tarnwick && window._tarnwick.dispatchEvent(" + event_json + ");";
  app_->Post([this, script = std::move(script)] {
    if (!loaded_) {
      pending_scripts_.push_back(script);
      return;
    }
    RunScript(script);
  });
}

void GtkWindowImpl::DropFiles(double x, double y, std::vector<std::string> files) {
  if (!options_.file_drop || view_ == nullptr) return;
  std::string script = fmt::format("({})({}, {})", kDropProbeScript, x, y);
  auto files_ptr = std::make_shared<std::vector<std::string>>(std::move(files));
  EvaluateScript(std::move(script), [this, files_ptr](base::Result<std::string> attrs) {
    if (!on_drop_) return;
    FileDrop drop;
    drop.dropped_files = *files_ptr;
    if (attrs.ok()) {
      // A flat object of strings, made by our own probe script.
      JSCContext* jsc = jsc_context_new();
      JSCValue* obj = jsc_value_new_from_json(jsc, attrs->c_str());
      if (obj != nullptr && jsc_value_is_object(obj)) {
        char** names = jsc_value_object_enumerate_properties(obj);
        for (char** n = names; n != nullptr && *n != nullptr; ++n) {
          JSCValue* val = jsc_value_object_get_property(obj, *n);
          char* s = jsc_value_to_string(val);
          drop.attributes[*n] = s != nullptr ? s : "";
          g_free(s);
          g_object_unref(val);
        }
        g_strfreev(names);
      }
      if (obj != nullptr) g_object_unref(obj);
      g_object_unref(jsc);
    }
    on_drop_(drop);
  });
}

void GtkWindowImpl::EvaluateScript(std::string script, std::function<void(base::Result<std::string>)> done) {
  if (view_ == nullptr) {
    done(base::Error::New("webview: window is gone"));
    return;
  }
  auto* cb = new std::function<void(base::Result<std::string>)>(std::move(done));
  webkit_web_view_evaluate_javascript(
      view_, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr, nullptr,
      +[](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<std::function<void(base::Result<std::string>)>> done(
            static_cast<std::function<void(base::Result<std::string>)>*>(data));
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
        if (value == nullptr) {
          std::string msg = error != nullptr ? error->message : "unknown error";
          if (error != nullptr) g_error_free(error);
          (*done)(base::Errorf("webview: script failed: {}", msg));
          return;
        }
        std::string json = "null";
        if (!jsc_value_is_undefined(value)) {
          char* text = jsc_value_to_json(value, 0);
          if (text != nullptr) {
            json = text;
            g_free(text);
          }
        }
        g_object_unref(value);
        (*done)(std::move(json));
      },
      cb);
}

void GtkWindowImpl::SaveScreenshot(std::string png_path, std::function<void(base::Error)> done) {
  if (view_ == nullptr) {
    done(base::Error::New("webview: window is gone"));
    return;
  }
  // The page is drawn by WebKit's own compositor, which a snapshot of the GTK widget tree does
  // not see; WebKit renders it for us.
  struct Shot {
    std::string path;
    std::function<void(base::Error)> done;
  };
  webkit_web_view_get_snapshot(
      view_, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
      +[](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Shot> shot(static_cast<Shot*>(data));
        GError* error = nullptr;
        GdkTexture* texture = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &error);
        if (texture == nullptr) {
          std::string msg = error != nullptr ? error->message : "unknown error";
          if (error != nullptr) g_error_free(error);
          shot->done(base::Errorf("webview: snapshot failed: {}", msg));
          return;
        }
        gboolean saved = gdk_texture_save_to_png(texture, shot->path.c_str());
        g_object_unref(texture);
        shot->done(saved ? base::Error() : base::Errorf("webview: write screenshot {}", shot->path));
      },
      new Shot{std::move(png_path), std::move(done)});
}

// --- menus and dialogs -------------------------------------------------------------------------

void GtkApp::AddAction(GMenu* into, const std::string& label, const std::string& accel, std::function<void()> fn) {
  std::string name = fmt::format("menu{}", action_counter_++);
  size_t index = actions_.size();
  actions_.push_back(std::move(fn));
  GSimpleAction* action = g_simple_action_new(name.c_str(), nullptr);
  g_object_set_data(G_OBJECT(action), "tw-index", GSIZE_TO_POINTER(index));
  g_signal_connect(action, "activate", G_CALLBACK(+[](GSimpleAction* a, GVariant*, gpointer self) {
                     auto* app = static_cast<GtkApp*>(self);
                     size_t i = GPOINTER_TO_SIZE(g_object_get_data(G_OBJECT(a), "tw-index"));
                     if (i < app->actions_.size() && app->actions_[i]) app->actions_[i]();
                   }),
                   this);
  g_action_map_add_action(G_ACTION_MAP(app_), G_ACTION(action));
  g_object_unref(action);
  std::string detailed = "app." + name;
  g_menu_append(into, label.c_str(), detailed.c_str());
  std::string gtk_accel = GtkAccelerator(accel);
  if (!gtk_accel.empty()) {
    const char* accels[] = {gtk_accel.c_str(), nullptr};
    gtk_application_set_accels_for_action(app_, detailed.c_str(), accels);
  }
}

void GtkApp::BuildMenu(GMenu* into, const std::vector<MenuItem>& items) {
  // GMenu draws separators between sections: each run of items between separators is one.
  GMenu* section = g_menu_new();
  auto flush = [&] {
    if (g_menu_model_get_n_items(G_MENU_MODEL(section)) > 0) {
      g_menu_append_section(into, nullptr, G_MENU_MODEL(section));
    }
    g_object_unref(section);
    section = g_menu_new();
  };
  auto focused_view = [this]() -> WebKitWebView* {
    GtkWindow* active = gtk_application_get_active_window(app_);
    for (auto& w : windows_) {
      if (GTK_WINDOW(w->widget()) == active) return w->view();
    }
    return nullptr;
  };
  auto editing = [focused_view](const char* command) {
    return [focused_view, command] {
      if (WebKitWebView* view = focused_view()) webkit_web_view_execute_editing_command(view, command);
    };
  };
  for (const MenuItem& item : items) {
    switch (item.kind) {
      case MenuItem::Kind::kSeparator:
        flush();
        break;
      case MenuItem::Kind::kAction:
        AddAction(section, item.label, item.accelerator, item.action);
        break;
      case MenuItem::Kind::kSubmenu: {
        GMenu* sub = g_menu_new();
        BuildMenu(sub, item.children);
        g_menu_append_submenu(section, item.label.c_str(), G_MENU_MODEL(sub));
        g_object_unref(sub);
        break;
      }
      case MenuItem::Kind::kRole:
        switch (item.role) {
          case MenuRole::kAbout:
            AddAction(section, "About " + options_.name, "", [this] {
              GtkWidget* about = gtk_about_dialog_new();
              gtk_about_dialog_set_program_name(GTK_ABOUT_DIALOG(about), options_.name.c_str());
              gtk_about_dialog_set_comments(GTK_ABOUT_DIALOG(about), options_.description.c_str());
              if (!options_.app_id.empty()) gtk_about_dialog_set_logo_icon_name(GTK_ABOUT_DIALOG(about), "tarnwick");
              GtkWindow* parent = gtk_application_get_active_window(app_);
              if (parent != nullptr) gtk_window_set_transient_for(GTK_WINDOW(about), parent);
              gtk_window_present(GTK_WINDOW(about));
            });
            break;
          case MenuRole::kQuit:
            AddAction(section, "Quit", "CmdOrCtrl+Q", [this] { g_application_quit(G_APPLICATION(app_)); });
            break;
          case MenuRole::kEditMenu: {
            GMenu* edit = g_menu_new();
            GMenu* history = g_menu_new();
            AddAction(history, "Undo", "CmdOrCtrl+Z", editing(WEBKIT_EDITING_COMMAND_UNDO));
            AddAction(history, "Redo", "CmdOrCtrl+Shift+Z", editing(WEBKIT_EDITING_COMMAND_REDO));
            g_menu_append_section(edit, nullptr, G_MENU_MODEL(history));
            g_object_unref(history);
            GMenu* clip = g_menu_new();
            AddAction(clip, "Cut", "CmdOrCtrl+X", editing(WEBKIT_EDITING_COMMAND_CUT));
            AddAction(clip, "Copy", "CmdOrCtrl+C", editing(WEBKIT_EDITING_COMMAND_COPY));
            AddAction(clip, "Paste", "CmdOrCtrl+V", editing(WEBKIT_EDITING_COMMAND_PASTE));
            AddAction(clip, "Select All", "CmdOrCtrl+A", editing(WEBKIT_EDITING_COMMAND_SELECT_ALL));
            g_menu_append_section(edit, nullptr, G_MENU_MODEL(clip));
            g_object_unref(clip);
            g_menu_append_submenu(section, "Edit", G_MENU_MODEL(edit));
            g_object_unref(edit);
            break;
          }
          case MenuRole::kWindowMenu: {
            GMenu* win = g_menu_new();
            AddAction(win, "Minimize", "CmdOrCtrl+M", [this] {
              if (GtkWindow* w = gtk_application_get_active_window(app_)) gtk_window_minimize(w);
            });
            AddAction(win, "Zoom", "", [this] {
              GtkWindow* w = gtk_application_get_active_window(app_);
              if (w == nullptr) return;
              if (gtk_window_is_maximized(w)) {
                gtk_window_unmaximize(w);
              } else {
                gtk_window_maximize(w);
              }
            });
            g_menu_append_submenu(section, "Window", G_MENU_MODEL(win));
            g_object_unref(win);
            break;
          }
          default:  // Services, Hide, Hide Others, Unhide: nothing of the kind on Linux
            break;
        }
        break;
    }
  }
  flush();
  g_object_unref(section);
}

void GtkApp::SetMenu(std::vector<MenuItem> menu) {
  EnsureApp();
  GMenu* bar = g_menu_new();
  for (const MenuItem& top : menu) {
    if (top.kind == MenuItem::Kind::kSubmenu) {
      GMenu* sub = g_menu_new();
      BuildMenu(sub, top.children);
      g_menu_append_submenu(bar, top.label.c_str(), G_MENU_MODEL(sub));
      g_object_unref(sub);
    } else {
      BuildMenu(bar, {top});
    }
  }
  gtk_application_set_menubar(app_, G_MENU_MODEL(bar));
  g_object_unref(bar);
}

void GtkApp::ShowMessage(MessageDialog dialog) {
  EnsureApp();
  GtkMessageType type = GTK_MESSAGE_INFO;
  switch (dialog.kind) {
    case MessageDialog::Kind::kInfo:
      type = GTK_MESSAGE_INFO;
      break;
    case MessageDialog::Kind::kWarning:
      type = GTK_MESSAGE_WARNING;
      break;
    case MessageDialog::Kind::kError:
      type = GTK_MESSAGE_ERROR;
      break;
    case MessageDialog::Kind::kQuestion:
      type = GTK_MESSAGE_QUESTION;
      break;
  }
  GtkWindow* parent = gtk_application_get_active_window(app_);
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  GtkWidget* widget =
      gtk_message_dialog_new(parent, GTK_DIALOG_MODAL, type, GTK_BUTTONS_NONE, "%s", dialog.title.c_str());
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(widget), "%s", dialog.message.c_str());
  if (dialog.buttons.empty()) dialog.buttons.push_back("OK");
  for (size_t i = 0; i < dialog.buttons.size(); ++i) {
    gtk_dialog_add_button(GTK_DIALOG(widget), dialog.buttons[i].c_str(), static_cast<int>(i));
  }
  gtk_dialog_set_default_response(GTK_DIALOG(widget), 0);
  G_GNUC_END_IGNORE_DEPRECATIONS
  gtk_window_set_title(GTK_WINDOW(widget), dialog.title.c_str());
  gtk_window_set_application(GTK_WINDOW(widget), app_);
  auto* state = new MessageDialog(std::move(dialog));
  g_signal_connect_data(
      widget, "response", G_CALLBACK(+[](GtkWidget* w, int response, gpointer data) {
        auto* d = static_cast<MessageDialog*>(data);
        int chosen = response >= 0 ? response : (d->cancel_button >= 0 ? d->cancel_button : 0);
        auto cb = d->on_result;
        gtk_window_destroy(GTK_WINDOW(w));
        if (cb) cb(chosen);
      }),
      state, +[](gpointer data, GClosure*) { delete static_cast<MessageDialog*>(data); }, GConnectFlags(0));
  gtk_window_present(GTK_WINDOW(widget));
  ReleaseHold();
}

#if GTK_CHECK_VERSION(4, 10, 0)
// GtkFileDialog: files or folders (one kind per dialog), one or several.
void GtkApp::ShowOpenDialog(OpenDialog dialog) {
  EnsureApp();
  GtkFileDialog* fd = gtk_file_dialog_new();
  gtk_file_dialog_set_title(fd, dialog.options.title.c_str());
  gtk_file_dialog_set_modal(fd, TRUE);
  GtkWindow* parent = gtk_application_get_active_window(app_);
  auto* state = new OpenDialog(std::move(dialog));
  bool folders = !state->options.files && state->options.folders;
  bool multiple = state->options.multiple;
  auto done = +[](GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<OpenDialog> d(static_cast<OpenDialog*>(data));
    GtkFileDialog* self = GTK_FILE_DIALOG(source);
    GError* error = nullptr;
    std::vector<std::string> paths;
    auto add = [&paths](GFile* f) {
      if (char* p = g_file_get_path(f)) {
        paths.emplace_back(p);
        g_free(p);
      }
    };
    bool folders = !d->options.files && d->options.folders;
    if (d->options.multiple) {
      GListModel* list = folders ? gtk_file_dialog_select_multiple_folders_finish(self, result, &error)
                                 : gtk_file_dialog_open_multiple_finish(self, result, &error);
      if (list != nullptr) {
        for (guint i = 0; i < g_list_model_get_n_items(list); ++i) {
          GFile* f = G_FILE(g_list_model_get_item(list, i));
          add(f);
          g_object_unref(f);
        }
        g_object_unref(list);
      }
    } else {
      GFile* f = folders ? gtk_file_dialog_select_folder_finish(self, result, &error)
                         : gtk_file_dialog_open_finish(self, result, &error);
      if (f != nullptr) {
        add(f);
        g_object_unref(f);
      }
    }
    g_object_unref(self);
    base::Result<std::vector<std::string>> out = std::move(paths);
    if (error != nullptr) {
      // Dismissal is an answer: nothing chosen.
      if (!g_error_matches(error, GTK_DIALOG_ERROR, GTK_DIALOG_ERROR_DISMISSED) &&
          !g_error_matches(error, GTK_DIALOG_ERROR, GTK_DIALOG_ERROR_CANCELLED))
        out = base::Errorf("webview: open dialog: {}", error->message);
      g_error_free(error);
    }
    if (d->on_result) d->on_result(std::move(out));
  };
  if (multiple) {
    if (folders) {
      gtk_file_dialog_select_multiple_folders(fd, parent, nullptr, done, state);
    } else {
      gtk_file_dialog_open_multiple(fd, parent, nullptr, done, state);
    }
  } else if (folders) {
    gtk_file_dialog_select_folder(fd, parent, nullptr, done, state);
  } else {
    gtk_file_dialog_open(fd, parent, nullptr, done, state);
  }
  ReleaseHold();
}
#else
// GtkFileChooserNative (GTK 4.8): the desktop's own chooser through the portal when there is
// one. It opens files or folders, one kind per dialog.
void GtkApp::ShowOpenDialog(OpenDialog dialog) {
  EnsureApp();
  bool folders = !dialog.options.files && dialog.options.folders;
  GtkWindow* parent = gtk_application_get_active_window(app_);
  GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
      dialog.options.title.c_str(), parent,
      folders ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
  gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(chooser), dialog.options.multiple);
  gtk_file_chooser_set_create_folders(GTK_FILE_CHOOSER(chooser), dialog.options.create_folders);
  auto* state = new OpenDialog(std::move(dialog));
  g_signal_connect_data(
      chooser, "response", G_CALLBACK(+[](GtkNativeDialog* native, int response, gpointer data) {
        auto* d = static_cast<OpenDialog*>(data);
        std::vector<std::string> paths;
        if (response == GTK_RESPONSE_ACCEPT) {
          GListModel* files = gtk_file_chooser_get_files(GTK_FILE_CHOOSER(native));
          for (guint i = 0; i < g_list_model_get_n_items(files); ++i) {
            GFile* f = G_FILE(g_list_model_get_item(files, i));
            if (char* p = g_file_get_path(f)) {
              paths.emplace_back(p);
              g_free(p);
            }
            g_object_unref(f);
          }
          g_object_unref(files);
        }
        auto cb = std::move(d->on_result);
        gtk_native_dialog_destroy(native);
        g_object_unref(native);
        if (cb) cb(std::move(paths));
      }),
      state, +[](gpointer data, GClosure*) { delete static_cast<OpenDialog*>(data); }, GConnectFlags(0));
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
  ReleaseHold();
}
#endif

}  // namespace

void internal::SayWhyTheSandboxFailsAsRoot() {
  // The launcher's error when the web process ended before it could say its PID: "Unexpected
  // short read from PID socket. (This usually means the auxiliary process crashed immediately.
  // ...)". bwrap has said why on stderr just before.
  auto advise = +[](const gchar* domain, GLogLevelFlags level, const gchar* message, gpointer) {
    if (message == nullptr || std::strstr(message, "auxiliary process") == nullptr) {
      g_log_default_handler(domain, level, message, nullptr);
      return;  // GLib ends the process as before
    }
    std::fprintf(stderr, "tarnwick: %.*s\n", static_cast<int>(kRootSandboxAdvice.size()), kRootSandboxAdvice.data());
    std::fflush(stderr);
    std::_Exit(1);
  };
  for (const char* domain : {static_cast<const char*>(nullptr), "WebKit"})
    g_log_set_handler(domain, static_cast<GLogLevelFlags>(G_LOG_LEVEL_ERROR | G_LOG_FLAG_FATAL), advise, nullptr);
}

std::unique_ptr<Application> NewGtkApplication(AppOptions options) {
  return std::make_unique<GtkApp>(std::move(options));
}

}  // namespace platform::webapp::gui
