/*
 * Puts a platform watcher behind the FileWatcher interface: the default factory opens a new one on
 * each call, and the adapter owns it and forwards every method to it.
 */
#include "domain/skills/watcher.h"

namespace domain::skills {

namespace {

class FileWatcherAdapter final : public FileWatcher {
 public:
  explicit FileWatcherAdapter(std::unique_ptr<platform::fswatch::Watcher> w) : w_(std::move(w)) {}
  base::Error Add(const std::string& path) override { return w_->Add(path); }
  base::Error Close() override { return w_->Close(); }
  WatchItem Next() override { return w_->Next(); }
  // Overridden because the inherited version answers nothing, which would leave each queued event
  // to be handled on its own.
  std::optional<WatchItem> Poll() override { return w_->Poll(); }
  base::Error Remove(const std::string& path) override { return w_->Remove(path); }

 private:
  std::unique_ptr<platform::fswatch::Watcher> w_;
};

}  // namespace

WatcherFactory DefaultWatcherFactory() {
  return []() -> base::Result<std::unique_ptr<FileWatcher>> {
    // A failure to open the watcher goes back to the factory's caller.
    std::unique_ptr<platform::fswatch::Watcher> w = TRY(platform::fswatch::Watcher::New());
    return std::unique_ptr<FileWatcher>(std::make_unique<FileWatcherAdapter>(std::move(w)));
  };
}

}  // namespace domain::skills
