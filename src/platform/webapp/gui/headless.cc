#include <atomic>
#include <chrono>
#include <deque>
#include <thread>

#include "base/log.h"
#include "base/sync.h"
#include "platform/webapp/gui/headless.h"

namespace platform::webapp::gui {
namespace {

class HeadlessApp;

class HeadlessWindowImpl final : public HeadlessWindow {
 public:
  HeadlessWindowImpl(HeadlessApp* app, uint64_t id, WindowOptions options)
      : app_(app), id_(id), options_(std::move(options)) {}
  uint64_t id() const override { return id_; }

  const std::string& name() const override { return options_.name; }
  void Show() override { visible_ = true; }
  void Focus() override { focused_ = true; }
  bool Visible() const override { return visible_; }
  void Hide() override { visible_ = false; }
  void* NativeHandle() override { return this; }
  double ApplyPageZoom(void* native, double factor) override {
    if (native != this) return 0;
    zoom_ = factor;
    return zoom_;
  }
  std::pair<int, int> Size() const override { return {options_.width, options_.height}; }

  void DeliverEvent(std::string event_json) override {
    base::MutexLock lock(mu_);
    events_.push_back(std::move(event_json));
    cv_.SignalAll();
  }

  void OnFilesDropped(std::function<void(const FileDrop&)> callback) override { on_drop_ = std::move(callback); }
  void DropFiles(double, double, std::vector<std::string> files) override {
    if (!options_.file_drop || !on_drop_) return;
    on_drop_(FileDrop{drop_attributes_, std::move(files)});
  }
  void SetDropTargetAttributes(std::map<std::string, std::string> attributes) override {
    drop_attributes_ = std::move(attributes);
  }

  void EvaluateScript(std::string, std::function<void(base::Result<std::string>)> done) override {
    done(base::Error::New("webview: the headless window runs no scripts"));
  }
  void SaveScreenshot(std::string, std::function<void(base::Error)> done) override {
    done(base::Error::New("webview: the headless window has no pixels"));
  }

  httpmsg::Response Fetch(httpmsg::Request request) override;

  std::vector<std::string> Events() const override {
    base::MutexLock lock(mu_);
    return events_;
  }
  bool WaitForEvents(size_t count, int timeout_ms) const override {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    base::MutexLock lock(mu_);
    while (events_.size() < count) {
      if (!cv_.WaitUntil(mu_, deadline)) return events_.size() >= count;
    }
    return true;
  }
  double zoom() const override { return zoom_; }

 private:
  HeadlessApp* app_;
  uint64_t id_;
  WindowOptions options_;
  bool visible_ = true;
  bool focused_ = false;
  std::atomic<double> zoom_{1};
  std::function<void(const FileDrop&)> on_drop_;
  std::map<std::string, std::string> drop_attributes_;
  mutable base::Mutex mu_;
  mutable base::CondVar cv_;
  std::vector<std::string> events_ GUARDED_BY(mu_);
};

class HeadlessApp final : public Application {
 public:
  explicit HeadlessApp(AppOptions options) : options_(std::move(options)) {
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    ctx_ = ctx;
    cancel_ = std::move(cancel);
  }
  ~HeadlessApp() override { cancel_(base::Error::New("webview: application ended")); }

  Window* NewWindow(const WindowOptions& options) override {
    base::MutexLock lock(mu_);
    windows_.push_back(std::make_unique<HeadlessWindowImpl>(this, windows_.size() + 1, options));
    return windows_.back().get();
  }
  Window* FindWindow(std::string_view name) override {
    base::MutexLock lock(mu_);
    for (auto& w : windows_) {
      if (w->name() == name) return w.get();
    }
    return nullptr;
  }
  std::vector<Window*> Windows() override {
    base::MutexLock lock(mu_);
    std::vector<Window*> out;
    for (auto& w : windows_) out.push_back(w.get());
    return out;
  }
  void SetMenu(std::vector<MenuItem> menu) override {
    base::MutexLock lock(mu_);
    menu_ = std::move(menu);
  }
  void ShowMessage(MessageDialog dialog) override {
    // No one can answer: the dismissal answer, else the default button.
    if (dialog.on_result) dialog.on_result(dialog.cancel_button >= 0 ? dialog.cancel_button : 0);
  }

  void ShowOpenDialog(OpenDialog dialog) override {
    base::Result<std::vector<std::string>> answer = std::vector<std::string>{};
    {
      base::MutexLock lock(mu_);
      shown_.push_back(dialog.options);
      if (!answers_.empty()) {
        answer = std::move(answers_.front());
        answers_.pop_front();
      }
    }
    if (dialog.on_result) dialog.on_result(std::move(answer));
  }
  void Script(std::vector<base::Result<std::vector<std::string>>> answers) {
    base::MutexLock lock(mu_);
    for (auto& a : answers) answers_.push_back(std::move(a));
  }
  std::function<void()> MenuAction(std::string_view label) {
    std::function<std::function<void()>(const std::vector<MenuItem>&)> find =
        [&](const std::vector<MenuItem>& items) -> std::function<void()> {
      for (const MenuItem& item : items) {
        if (item.kind == MenuItem::Kind::kAction && item.label == label && item.action) return item.action;
        if (auto found = find(item.children)) return found;
      }
      return nullptr;
    };
    base::MutexLock lock(mu_);
    return find(menu_);
  }
  std::vector<runtime::OpenDialogOptions> Shown() {
    base::MutexLock lock(mu_);
    return shown_;
  }

  base::Error Invoke(std::function<void()> fn) override {
    if (std::this_thread::get_id() == gui_thread_.load()) {
      fn();
      return {};
    }
    struct Outcome {
      bool ran = false;  // written before `done` is notified
      base::Notification done;
    };
    auto outcome = std::make_shared<Outcome>();
    {
      base::MutexLock lock(mu_);
      if (!running_) return kErrNotRunning;
      queue_.push_back(Task{std::move(fn), [outcome](bool ran) {
                              outcome->ran = ran;
                              outcome->done.Notify();
                            }});
      cv_.SignalAll();
    }
    outcome->done.Wait();
    return outcome->ran ? base::Error() : base::Error(kErrNotRunning);
  }
  void Post(std::function<void()> fn) override {
    base::MutexLock lock(mu_);
    if (stopped_) return;
    queue_.push_back(Task{std::move(fn), nullptr});
    cv_.SignalAll();
  }

  base::Error Run() override {
    gui_thread_ = std::this_thread::get_id();
    {
      base::MutexLock lock(mu_);
      running_ = !quit_;
    }
    if (options_.on_started) options_.on_started();
    for (;;) {
      Task task;
      {
        base::MutexLock lock(mu_);
        while (!quit_ && queue_.empty()) cv_.Wait(mu_);
        if (queue_.empty() && quit_) break;
        task = std::move(queue_.front());
        queue_.pop_front();
      }
      RunTask(task);
    }
    // As with GTK: the loop runs no more tasks, so what the shut-down waits for is refused
    // instead of waiting for it.
    std::deque<Task> left;
    {
      base::MutexLock lock(mu_);
      running_ = false;
      stopped_ = true;
      left.swap(queue_);
    }
    for (Task& t : left) {
      if (t.finished) t.finished(false);
    }
    if (options_.on_shutdown) options_.on_shutdown();
    cancel_(base::Error::New("webview: application ended"));
    gui_thread_ = std::thread::id();
    return {};
  }
  void Quit() override {
    base::MutexLock lock(mu_);
    quit_ = true;
    cv_.SignalAll();
  }

  httpmsg::Response Serve(const Window& window, httpmsg::Request request) {
    http::Recorder recorder;
    if (!options_.handler) {
      recorder.WriteHeader(404);
      return recorder.response();
    }
    http::Request req;
    static_cast<httpmsg::Request&>(req) = std::move(request);
    req.ctx = runtime::WithWindow(ctx_, runtime::WindowRef{window.id(), window.name()});
    try {
      options_.handler(recorder, req);
    } catch (const std::exception& e) {
      base::log::Printf("webview: request {} failed: {}", req.path, e.what());
      if (!recorder.header_written()) http::WriteText(recorder, 500, "internal error");
    }
    return recorder.response();
  }

 private:
  struct Task {
    std::function<void()> fn;
    std::function<void(bool)> finished;
  };
  static void RunTask(Task& task) {
    try {
      task.fn();
    } catch (const std::exception& e) {
      base::log::Printf("webview: GUI task failed: {}", e.what());
    }
    if (task.finished) task.finished(true);
  }

  AppOptions options_;
  base::Context ctx_ = base::Context::Background();
  base::CancelFunc cancel_;
  std::atomic<std::thread::id> gui_thread_;
  base::Mutex mu_;
  base::CondVar cv_;
  std::deque<Task> queue_ GUARDED_BY(mu_);
  bool running_ GUARDED_BY(mu_) = false;
  bool quit_ GUARDED_BY(mu_) = false;
  bool stopped_ GUARDED_BY(mu_) = false;
  std::vector<std::unique_ptr<HeadlessWindowImpl>> windows_ GUARDED_BY(mu_);
  std::vector<MenuItem> menu_ GUARDED_BY(mu_);
  std::deque<base::Result<std::vector<std::string>>> answers_ GUARDED_BY(mu_);
  std::vector<runtime::OpenDialogOptions> shown_ GUARDED_BY(mu_);
};

httpmsg::Response HeadlessWindowImpl::Fetch(httpmsg::Request request) {
  if (request.host.empty()) request.host = "app";
  return app_->Serve(*this, std::move(request));
}

}  // namespace

HeadlessWindow* AsHeadless(Window* window) { return dynamic_cast<HeadlessWindow*>(window); }

void ScriptOpenDialogs(Application* app, std::vector<base::Result<std::vector<std::string>>> answers) {
  if (auto* h = dynamic_cast<HeadlessApp*>(app)) h->Script(std::move(answers));
}

bool ActivateMenuItem(Application* app, std::string_view label) {
  auto* h = dynamic_cast<HeadlessApp*>(app);
  std::function<void()> action = h != nullptr ? h->MenuAction(label) : nullptr;
  if (!action) return false;
  action();  // outside the application's lock: the action may use the application
  return true;
}

std::vector<runtime::OpenDialogOptions> OpenDialogsShown(Application* app) {
  auto* h = dynamic_cast<HeadlessApp*>(app);
  return h != nullptr ? h->Shown() : std::vector<runtime::OpenDialogOptions>{};
}

std::unique_ptr<Application> NewHeadlessApplication(AppOptions options) {
  return std::make_unique<HeadlessApp>(std::move(options));
}

}  // namespace platform::webapp::gui
