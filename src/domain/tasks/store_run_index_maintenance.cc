// Run index maintenance: a background pass every interval compares the index with the run
// files on disk (changed, added and removed records, unreadable folders, vanished Tasks) and
// corrects it. Files are read without the index lock; each correction takes it only for its
// own step, and leaves alone what a save or a page read wrote meanwhile. While the Profile has no
// Task at all there is no run file to compare, and the loop sleeps on a folder watch instead of
// waking every interval (an idle program should not wake for nothing).

#include <algorithm>
#include <filesystem>

#include "base/format.h"
#include "base/log.h"
#include "domain/tasks/files.h"
#include "domain/tasks/ids.h"
#include "domain/tasks/store.h"
#include "platform/fswatch/fswatch.h"

namespace domain::tasks {

PacingStep NewRunIndexPacer(base::Clock& clock) {
  struct State {
    int count = 0;
    base::SteadyTime start;
  };
  auto state = std::make_shared<State>();
  state->start = clock.SteadyNow();
  return [state, &clock](const base::Context& ctx) -> base::Error {
    if (base::Error err = ctx.Err()) return err;
    ++state->count;
    base::Duration elapsed = clock.SteadyNow() - state->start;
    if (state->count >= 32 || elapsed >= std::chrono::milliseconds(10)) {
      base::Duration rest = std::max<base::Duration>(std::chrono::milliseconds(100), elapsed * 19);
      TRY(base::SleepFor(ctx, rest, clock));
      state->count = 0;
      state->start = clock.SteadyNow();
    }
    return {};
  };
}

void RunIndexMaintenance::Stop() {
  cancel_();
  base::MutexLock lock(mu_);
  thread_.Join();
}

base::Result<std::unique_ptr<RunIndexMaintenance>> Store::StartRunIndexMaintenance(std::function<void()> on_change) {
  {
    base::MutexLock lock(run_index_mu_);
    if (!run_index_) TRY(RefreshRunIndex());
  }
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::unique_ptr<RunIndexMaintenance> m(new RunIndexMaintenance());
  m->cancel_ = cancel;
  base::MutexLock lock(m->mu_);
  m->thread_ = base::Thread("tasks-runindex", [this, ctx = ctx, on_change = std::move(on_change)]() {
    for (;;) {
      if (base::SleepFor(ctx, hooks_.run_index_interval, clock_)) return;
      ReconcileResult pass = ReconcileRunIndex(ctx, NewRunIndexPacer(clock_));
      if (pass.error && ctx.Err()) return;
      if (pass.error) base::log::Printf("tasks: reconcile history: {}", pass.error);
      if (pass.changed && on_change) on_change();
      if (pass.nothing_to_watch && !WaitForFirstTask(ctx)) return;
    }
  });
  return m;
}

bool Store::WaitForFirstTask(const base::Context& ctx) const {
  namespace fswatch = platform::fswatch;
  auto watcher = fswatch::Watcher::New();
  if (!watcher.ok()) return !ctx.Err();
  // A Profile that never had a Task has no root yet: its making shows in the parent.
  std::string watched = root_;
  if (base::Error err = (*watcher)->Add(watched)) {
    std::error_code ec;
    if (std::filesystem::exists(root_, ec)) return !ctx.Err();
    watched = std::filesystem::path(root_).parent_path().string();
    if ((*watcher)->Add(watched)) return !ctx.Err();
  }
  // A Task made between the pass and the watch has no notice of its own.
  static constexpr base::Sentinel kFound{"found"};
  base::Error seen = hooks_.visit_run_directory(root_, [](const FolderEntry& e) -> base::Error {
    if (e.is_dir && ValidTaskID(e.name)) return kFound;
    return {};
  });
  if (seen) return !ctx.Err();
  fswatch::Watcher* w = watcher->get();
  base::DoneCallback on_end = ctx.done().OnDone([w] { (void)w->Close(); });
  // Any notice (or an error of the watch) ends the sleep; the next pass looks at what came.
  (void)w->Next();
  return !ctx.Err();
}

ReconcileResult Store::ReconcileRunIndex(const base::Context& ctx, const PacingStep& pace) {
  base::MutexLock pass_lock(run_index_maintenance_mu_);
  std::set<RunIndexKey> stale;
  {
    base::MutexLock lock(run_index_mu_);
    if (!run_index_) {
      if (base::Error err = RefreshRunIndex()) return ReconcileResult{false, std::move(err)};
    }
    run_index_pass_.emplace();
    for (const auto& [key, entry] : *run_index_) stale.insert(stale.end(), key);
  }
  bool changed = false;
  std::set<std::string> visited;
  std::set<std::string> complete;
  auto finish = [&](base::Error err) {
    base::MutexLock lock(run_index_mu_);
    run_index_pass_.reset();
    return ReconcileResult{changed, std::move(err)};
  };

  base::Error root_error = hooks_.visit_run_directory(root_, [&](const FolderEntry& task) -> base::Error {
    if (base::Error err = ctx.Err()) return err;
    if (!task.is_dir || !ValidTaskID(task.name)) return {};
    const std::string& task_id = task.name;
    visited.insert(task_id);
    base::Error runs_error = hooks_.visit_run_directory(RunsDir(task_id), [&](const FolderEntry& e) -> base::Error {
      if (base::Error err = ctx.Err()) return err;
      if (!e.is_dir && internal::IsJSONFile(e.name)) {
        RunIndexKey key{task_id, internal::RunIDOf(e.name)};
        stale.erase(key);
        auto [entry, read_error] = ReadRunIndexEntry(task_id, key.run_id);
        base::MutexLock lock(run_index_mu_);
        if (!run_index_pass_->touched.contains(key) && !run_index_pass_->deleted_tasks.contains(task_id)) {
          auto it = run_index_->find(key);
          if (read_error && base::Is(read_error, kErrNotFound)) {
            if (it != run_index_->end()) {
              run_index_->erase(it);
              changed = true;
            }
          } else if (it == run_index_->end() || it->second != entry) {
            (*run_index_)[key] = std::move(entry);
            changed = true;
          }
        }
      }
      return pace(ctx);
    });
    if (runs_error && ctx.Err()) return runs_error;
    std::string text;
    if (runs_error) {
      text = fmt::format("run records unreadable: {}", runs_error);
    } else {
      complete.insert(task_id);
    }
    {
      base::MutexLock lock(run_index_mu_);
      if (!run_index_pass_->deleted_tasks.contains(task_id)) {
        auto it = run_index_errors_.find(task_id);
        std::string old = it == run_index_errors_.end() ? std::string() : it->second;
        if (old != text) {
          if (text.empty()) {
            run_index_errors_.erase(it);
          } else {
            run_index_errors_[task_id] = text;
          }
          changed = true;
        }
      }
    }
    return pace(ctx);
  });
  if (root_error && ctx.Err()) return finish(root_error);

  for (const RunIndexKey& key : stale) {
    if (base::Error err = ctx.Err()) return finish(err);
    if (!complete.contains(key.task_id) && (visited.contains(key.task_id) || root_error)) continue;
    {
      base::MutexLock lock(run_index_mu_);
      if (!run_index_pass_->touched.contains(key) && !run_index_pass_->deleted_tasks.contains(key.task_id)) {
        if (run_index_->erase(key) > 0) changed = true;
      }
    }
    if (base::Error err = pace(ctx)) return finish(err);
  }
  if (!root_error) {
    base::MutexLock lock(run_index_mu_);
    for (auto it = run_index_errors_.begin(); it != run_index_errors_.end();) {
      if (!visited.contains(it->first) && !run_index_pass_->deleted_tasks.contains(it->first)) {
        it = run_index_errors_.erase(it);
        changed = true;
      } else {
        ++it;
      }
    }
  }
  ReconcileResult result = finish(root_error);
  if (!result.error && visited.empty()) {
    base::MutexLock lock(run_index_mu_);
    result.nothing_to_watch = run_index_->empty() && run_index_errors_.empty();
  }
  return result;
}

}  // namespace domain::tasks
