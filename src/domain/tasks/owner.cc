// The Tasks Owner: construction, Start and Stop, change notices and the small accessors.

#include "domain/tasks/owner.h"

#include "base/strings.h"
#include "platform/paths/paths.h"

namespace domain::tasks {

Owner::Owner(Store* store, std::shared_ptr<const agents::Registry> registry, InputSourceResolver* input_sources,
             RuntimeProvider* runtimes, OwnerOptions o)
    : profile_id_(store != nullptr ? store->ProfileID() : std::string()),
      store_(store),
      registry_(std::move(registry)),
      input_sources_(input_sources),
      launched_at_(o.now ? o.now() : (o.clock != nullptr ? *o.clock : base::RealClock()).NowUnixMilli()),
      listeners_(std::make_shared<ListenerTable>()) {
  // The draft check, the preview and the Scheduler all see the user's week start through the
  // Store. Without a reader the Store keeps its own (Monday unless a test gave one).
  if (store_ != nullptr && o.week_starts_on) store_->SetWeekStartsOnFunc(o.week_starts_on);
  if (store_ == nullptr || runtimes == nullptr) return;  // definitions only: nothing runs
  RunnerOptions ro;
  ro.store = store_;
  ro.provider = runtimes;
  ro.clock = o.clock;
  ro.now = o.now;
  ro.log = o.log;
  ro.max_concurrent = o.max_concurrent;
  ro.max_continuation_attempts = o.max_continuation_attempts;
  ro.continuation_backoff = o.continuation_backoff;
  ro.stream_idle = o.stream_idle;
  ro.on_change = [this](const RunRecord& r) { PublishRecord(r); };
  ro.complete_images = o.complete_images;
  ro.readiness_check = o.readiness_check;
  runner_ = std::make_unique<Runner>(std::move(ro));
  SchedulerOptions so;
  so.store = store_;
  so.runner = runner_.get();
  so.clock = o.clock;
  so.now = o.now;
  so.zone = o.location;
  so.check_interval = o.check_interval;
  so.wake_probe = o.wake_probe;
  so.agent_usable = [this](std::string_view agent_id) { return AgentUsable(agent_id); };
  so.readiness_check = o.readiness_check;
  so.on_pass = std::move(o.on_scheduler_pass);
  so.before_save = std::move(o.before_schedule_save);
  scheduler_ = std::make_unique<Scheduler>(std::move(so));
}

Owner::~Owner() {
  Stop();
  scheduler_.reset();
  runner_.reset();
}

std::string Owner::DefaultOutputPath(std::string_view agent_id, std::string_view task_id,
                                     std::string_view run_id) const {
  if (store_ == nullptr || base::strings::TrimSpace(agent_id).empty()) return "";
  base::Result<std::string> dir = store_->AgentOutputDir(agent_id);
  if (!dir.ok()) return "";
  return platform::paths::CollapseHome(platform::paths::Join({*dir, "tasks", task_id, run_id}));
}

base::Error Owner::Start(const base::Context& ctx) {
  base::MutexLock lock(lifecycle_mu_);
  if (started_) return {};
  if (store_ != nullptr) {
    // Builds the run index now when it is not built yet; a failure starts nothing.
    run_index_ = TRY(store_->StartRunIndexMaintenance([this] { Publish(Change{}); }));
  }
  started_ = true;
  if (runner_) runner_->Start();
  return ActivateLocked(ctx);
}

base::Error Owner::ActivateLocked(const base::Context& ctx) {
  if (!started_ || active_) return {};
  if (!reconciled_ && runner_) {
    // Only Stop followed by Start tries again: the Owner counts as started meanwhile.
    base::Result<std::vector<RunRecord>> recovered = runner_->ReconcileStartup(ctx);
    if (!recovered.ok()) return recovered.error();
  }
  reconciled_ = true;
  // The loop's context is the Owner's: only Stop ends it.
  if (scheduler_) scheduler_->Start(base::Context::Background());
  active_ = true;
  return {};
}

void Owner::Stop() {
  base::MutexLock lock(lifecycle_mu_);
  if (!started_) return;
  if (run_index_) {
    run_index_->Stop();
    run_index_.reset();
  }
  started_ = active_ = reconciled_ = false;
  // The Scheduler before the Runner, so no pass meets the Runner's stop.
  if (scheduler_) scheduler_->Stop();
  if (runner_) runner_->Stop();
}

base::Registration Owner::Subscribe(std::function<void(const Change&)> listener) {
  if (!listener) return base::Registration();
  uint64_t id = 0;
  {
    base::MutexLock lock(listeners_->mu);
    id = listeners_->next_id++;
    listeners_->listeners.emplace(id, std::move(listener));
  }
  std::weak_ptr<ListenerTable> weak = listeners_;
  return base::Registration([weak, id] {
    if (std::shared_ptr<ListenerTable> table = weak.lock()) {
      base::MutexLock lock(table->mu);
      table->listeners.erase(id);
    }
  });
}

void Owner::Publish(Change change) const {
  if (change.profile_id.empty()) change.profile_id = profile_id_;
  std::vector<std::function<void(const Change&)>> listeners;
  {
    base::MutexLock lock(listeners_->mu);
    listeners.reserve(listeners_->listeners.size());
    for (const auto& [id, fn] : listeners_->listeners) listeners.push_back(fn);
  }
  for (const auto& fn : listeners) fn(change);
}

void Owner::PublishRecord(const RunRecord& record) const {
  Publish(Change{profile_id_, record.task_id, record.id, record});
}

base::Result<conversation::TaskRunFacts> Owner::RunReader::GetRun(std::string_view task_id, std::string_view run_id) {
  RunRecord record = TRY(owner_.GetRun(task_id, run_id));
  return conversation::TaskRunFacts{record.task_name, record.status};
}

}  // namespace domain::tasks
