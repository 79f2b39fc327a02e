// The run half of the Owner: starts under the supervisor, stops, the Service environment and
// the health-check loop of each run.

#include <cstdlib>

#include "base/format.h"
#include "domain/services/internal.h"

namespace domain::services {

namespace pm = platform::managedprocess;
using namespace std::chrono_literals;

namespace {

// Used when Options leaves check_interval at zero or below. The pause starts once a check has
// ended, so a check that takes 2 s puts the next one 7 s after its start.
constexpr auto kDefaultInterval = 5s;
constexpr auto kDefaultGrace = 30s;
// Upper bound for one check, whether command or web probe; the run's own cancellation can end it
// sooner.
constexpr auto kCheckLimit = 5s;

// An allow-list: a variable of this application that is not named here does not reach a Service or
// its health check. Add a name only if every Service may see its value.
constexpr const char* kEnvironmentNames[] = {"PATH", "HOME",   "USER",     "LOGNAME",       "SHELL",       "TMPDIR",
                                             "LANG", "LC_ALL", "LC_CTYPE", "SSL_CERT_FILE", "SSL_CERT_DIR"};

}  // namespace

std::vector<std::string> Owner::ServiceEnvironment() {
  std::vector<std::string> env;
  bool has_path = false;
  for (const char* name : kEnvironmentNames) {
    const char* v = std::getenv(name);
    if (v == nullptr) continue;
    env.push_back(std::string(name) + "=" + v);
    // A PATH that is set but empty still counts as present, so the fallback below covers only an
    // unset one.
    if (std::string_view(name) == "PATH") has_path = true;
  }
  if (!has_path) env.push_back("PATH=/usr/local/bin:/usr/bin:/bin");
  return env;
}

// The owner and the definition are checked on a copy before the lock is taken. The entry is then
// looked up again, because it may have been removed or changed in between. With restart_only the
// start goes ahead only while restart_pending is still set, so a stop that cleared the mark wins
// over a queued restart.
Owner::RunResult Owner::StartImpl(const Scope& scope, const std::string& id, bool restart_only) {
  base::Result<Service> read = Get(scope, id);
  if (!read.ok()) return {{}, false, read.error()};
  if (base::Error err = ValidateOwner(read->registration.profile_id, read->registration.agent_id)) {
    return {{}, false, err};
  }
  if (base::Error err = Validate(read->registration.definition)) return {{}, false, err};

  base::MutexLock l(mu_);
  // A second start of a Service that is being launched gets that launch's outcome.
  bool waited = AwaitLaunch(id);
  Entry* e = Find(scope, id);
  if (e == nullptr) return {{}, false, kErrNotFound};
  if (waited && !restart_only) return {Project(*e), false, {}};
  if (restart_only) {
    if (!e->restart_pending) return {Project(*e), false, {}};
    e->restart_pending = false;
  }
  if (closed_) return {{}, false, kErrShuttingDown};
  if (ProfileRemoving(e->reg.profile_id)) return {{}, false, kErrProfileRemoving};
  if (e->stopping) return {{}, false, kErrStopping};
  if (e->ProcessRunning()) return {Project(*e), false, {}};
  if (base::Error conflict = RegistrationPortConflict(*e)) return {Project(*e), false, conflict};
  size_t running = 0;
  // Occupied rather than ProcessRunning, so that launches under way count too and parallel starts
  // cannot slip past the limit together.
  for (const auto& [other_id, other] : entries_) running += other->Occupied() ? 1 : 0;
  if (running >= kMaxRunning) return {{}, false, base::Error::New("at most 8 Services may run at once")};

  // Copied under the lock: the entry may change or vanish while the launch runs unlocked.
  Definition def = e->reg.definition;
  pm::Command cmd{def.executable, def.arguments.value_or(std::vector<std::string>{}), def.directory,
                  ServiceEnvironment()};
  int64_t target_port = def.port;
  // Held through the run (until the next one holds another): released before the server had
  // bound it, the port could go to another program's socket in between, and the server would
  // end at its start.
  base::process::UniqueFd static_hold;
  if (!def.static_path.empty()) {
    base::Result<PortHold> port = StaticPort();
    if (!port.ok()) return {{}, false, port.error()};
    target_port = port->port;
    static_hold = std::move(port->fd);
    cmd.executable = options_.launcher.executable;
    cmd.arguments = {"--tarnwick-static-service", def.static_path, std::to_string(target_port)};
  } else if (target_port != 0) {
    if (base::Error err = AvailablePort(target_port)) {
      e->last_error = err.Message();
      return {Project(*e), false, err};
    }
  }

  // The launch waits for the supervisor's report (up to 10 s, 15 s when it fails); everything
  // else goes on meanwhile. The mark keeps the limit and the port rule counting this run.
  e->starting = true;
  // Set before the lock is released, so that the port is already recorded during the launch; a
  // failed launch resets it to 0.
  e->target_port = target_port;
  base::Result<std::shared_ptr<pm::Process>> launched = [&]() NO_THREAD_SAFETY_ANALYSIS {
    mu_.unlock();
    auto r = options_.launcher.Start(cmd);
    mu_.lock();
    return r;
  }();
  // The old pointer may dangle after the unlocked launch, so the entry is found again by id.
  auto it = entries_.find(id);
  e = it == entries_.end() ? nullptr : it->second.get();
  if (e != nullptr) e->starting = false;
  // Signalled on success, failure and removal alike; otherwise those blocked in AwaitLaunch would
  // not learn that the launch is over.
  launch_cv_.SignalAll();
  if (e == nullptr) {
    // The entry went away during the launch, so nothing else would own this process; it is stopped
    // here.
    if (launched.ok()) (void)(*launched)->Stop();
    return {{}, false, kErrNotFound};
  }
  if (!launched.ok()) {
    e->target_port = 0;
    e->last_error = launched.error().Message();
    return {Project(*e), false, launched.error()};
  }

  std::shared_ptr<pm::Process> process = *launched;
  e->process = process;
  e->static_hold = std::move(static_hold);
  e->stopped = false;
  e->restart_pending = false;
  e->last_error.clear();
  // Monitor compares this number before writing health, which keeps a late result of an earlier
  // run out of this one.
  e->run_id++;
  e->web_revision++;
  // Ends the context of the previous revision, waking its waiters, before a new one takes its
  // place.
  if (e->web_changed) e->web_changed->second();
  e->web_changed = base::WithCancel(base::Context::Background());
  if (target_port != 0) {
    web_started_.second();
    web_started_ = base::WithCancel(base::Context::Background());
  }
  e->open_url.clear();
  e->open_problem = target_port > 0 ? std::string(kPreparingAccess) : "";
  e->health = (def.health_check || target_port > 0) ? Health{"checking", ""} : Health{"unknown", ""};
  auto [run_ctx, cancel] = base::WithCancel(base::Context::Background());
  e->cancel_health = cancel;
  e->health_done = std::make_shared<base::Notification>();
  PublishServable(*e);
  // The monitor gets its own copies of the definition and port and a share of the process, so it
  // keeps checking what was launched even if the entry changes.
  monitors_.Start("service health", [this, run_ctx = run_ctx, id, run_id = e->run_id, process, def, target_port,
                                     done = e->health_done]() mutable {
    Monitor(std::move(run_ctx), id, run_id, process, def, target_port, done);
  });
  return {Project(*e), true, {}};
}

// Waits for a launch under way, then ends the process and its monitor. On return from either path
// the run's monitor has finished, unless the Service was not found.
Owner::RunResult Owner::StopImpl(const Scope& scope, const std::string& id, bool keep_pending) {
  base::MutexLock l(mu_);
  AwaitLaunch(id);
  Entry* e = Find(scope, id);
  if (e == nullptr) return {{}, false, kErrNotFound};
  if (!keep_pending) e->restart_pending = false;
  std::shared_ptr<base::Notification> health_done = e->health_done;
  if (!e->ProcessRunning()) {
    if (e->cancel_health) (*e->cancel_health)();
    // The view is taken before unlocking, since the entry may be gone once the wait is over.
    Service view = Project(*e);
    if (health_done) {
      mu_.unlock();
      health_done->Wait();
      mu_.lock();
    }
    return {std::move(view), false, {}};
  }
  // Must be set before the lock is released: it makes a new start fail with kErrStopping and keeps
  // Monitor from writing health meanwhile.
  e->stopping = true;
  if (e->cancel_health) (*e->cancel_health)();
  e->open_url.clear();
  WithdrawServable(id);
  std::shared_ptr<pm::Process> process = e->process;
  // Both waits need the lock released. Monitor takes mu_ to store a result, so waiting for it with
  // mu_ held would deadlock.
  base::Error err = [&]() NO_THREAD_SAFETY_ANALYSIS {
    mu_.unlock();
    base::Error stop_err = process->Stop();
    if (health_done) health_done->Wait();
    mu_.lock();
    return stop_err;
  }();
  auto it = entries_.find(id);
  if (it == entries_.end()) return {{}, false, err};
  e = it->second.get();
  if (e->process == process) {
    e->stopping = false;
    if (!err) {
      e->stopped = true;
    } else {
      e->last_error = err.Message();
    }
  }
  return {Project(*e), false, err};
}

// Each Service is stopped on its own thread, so one slow stop does not delay the others. Services
// that are not running are included, which also lets their monitors finish.
base::Error Owner::StopAll() {
  std::vector<Service> all = List(Scope{.all = true});
  // The stops' failures, joined as each stop ends.
  struct Failures {
    base::Mutex mu;
    base::Error combined GUARDED_BY(mu);
  } failures;
  {
    base::ThreadGroup stops;
    for (const Service& s : all) {
      stops.Start("stop service", [this, id = s.registration.id, &failures] {
        RunResult r = StopImpl(Scope{.all = true}, id, false);
        if (!r.err) return;
        base::MutexLock l(failures.mu);
        failures.combined = base::Join(failures.combined, r.err);
      });
    }
    // The threads refer to failures on this stack frame, so all must end before it is read and
    // destroyed.
    stops.JoinAll();
  }
  base::MutexLock l(failures.mu);
  return failures.combined;
}

base::Error Owner::Close() {
  {
    base::MutexLock l(mu_);
    // Set before StopAll: later starts are refused, and a start already past that check is caught
    // because StopImpl waits for its launch.
    closed_ = true;
    closed_flag_.store(true);
    base::MutexLock s(servable_mu_);
    servable_.clear();
  }
  return StopAll();
}

void Owner::PublishServable(const Entry& e) {
  // A fresh object replaces the old one instead of changing it, so a holder of the earlier pointer
  // keeps a consistent snapshot.
  auto s = std::make_shared<Servable>();
  s->run_id = e.run_id;
  s->revision = e.web_revision;
  s->process = e.process;
  base::MutexLock l(servable_mu_);
  servable_[e.reg.id] = std::move(s);
}

void Owner::WithdrawServable(const std::string& id) {
  base::MutexLock l(servable_mu_);
  servable_.erase(id);
}

void Owner::Monitor(base::Context run_ctx, std::string id, uint64_t run_id, std::shared_ptr<pm::Process> process,
                    Definition def, int64_t target_port, std::shared_ptr<base::Notification> health_done) {
  // Notifies on every return path. StopImpl waits for this, so a missed notification would block a
  // stop for good.
  struct FireDone {
    std::shared_ptr<base::Notification> n;
    ~FireDone() { n->Notify(); }
  } fire{health_done};
  // Ends when the run is cancelled or when the process exits, whichever comes first.
  auto [loop_ctx, cancel_loop] = base::WithCancel(run_ctx);
  base::DoneCallback on_exit = process->Done().OnDone([cancel = cancel_loop] { cancel(); });
  if (!def.health_check && target_port == 0) {
    loop_ctx.done().Wait();
    return;
  }
  base::Duration interval =
      options_.check_interval > base::Duration::zero() ? options_.check_interval : kDefaultInterval;
  base::Duration grace =
      options_.startup_grace_period > base::Duration::zero() ? options_.startup_grace_period : kDefaultGrace;
  base::SteadyTime grace_end = clock_->SteadyNow() + grace;
  bool seen_healthy = false;
  while (!loop_ctx.Err()) {
    Health h;
    {
      auto [check_ctx, cancel_check] = base::WithTimeout(loop_ctx, kCheckLimit, *clock_);
      h = CheckHealth(check_ctx, target_port, def);
      cancel_check();
    }
    if (h.state == "healthy") {
      // One healthy result ends the grace for this run. With the default 30 s, a failure at 12 s
      // shows as "checking", but after a success at 8 s the same failure shows as "unhealthy".
      seen_healthy = true;
    } else if (!seen_healthy && clock_->SteadyNow() < grace_end) {
      h = Health{"checking", ""};
    }
    {
      base::MutexLock l(mu_);
      auto it = entries_.find(id);
      // The result is dropped if the entry is gone, belongs to a newer run, or is ending; a check
      // cut short by a stop would otherwise be stored as a failure.
      if (it != entries_.end() && it->second->run_id == run_id && it->second->ProcessRunning() &&
          !it->second->stopping && !loop_ctx.Err()) {
        it->second->health = h;
      }
    }
    if (base::SleepFor(loop_ctx, interval, *clock_)) return;
  }
}

// A health-check command takes precedence: when one is defined, the web page is not probed.
Health Owner::CheckHealth(const base::Context& ctx, int64_t target_port, const Definition& def) {
  if (def.health_check) {
    pm::Command cmd{def.health_check->executable, def.health_check->arguments.value_or(std::vector<std::string>{}),
                    def.directory, ServiceEnvironment()};
    base::Result<std::shared_ptr<pm::Process>> p = options_.launcher.Start(cmd);
    if (!p.ok()) return {"unhealthy", p.error().Message()};
    base::Notification either;
    {
      base::DoneCallback a = ctx.done().OnDone([&either] { either.Notify(); });
      base::DoneCallback b = (*p)->Done().OnDone([&either] { either.Notify(); });
      either.Wait();
    }
    // Asks the process, not the context, so a command that finished just as the limit passed is
    // still judged by its exit code.
    if (!(*p)->Done().IsDone()) {
      if (base::Error err = (*p)->Stop()) return {"unhealthy", "Health check timed out; " + err.Message()};
      return {"unhealthy", "Health check timed out or was cancelled."};
    }
    if (int code = (*p)->ExitCode(); code != 0) {
      return {"unhealthy", fmt::format("Health check exited with code {}. {}", code, Trimmed((*p)->Output()))};
    }
    return {"healthy", ""};
  }
  std::string path = def.open_path.empty() ? "/" : def.open_path;
  base::Result<ProbeAnswer> answer = Probe(ctx, target_port, path);
  if (!answer.ok()) return {"unhealthy", "The web server is not responding: " + answer.error().Message()};
  // Redirects count as healthy: 302 passes, 404 and 500 do not.
  if (answer->code < 200 || answer->code > 399) return {"unhealthy", "The web server returned " + answer->status};
  return {"healthy", ""};
}

}  // namespace domain::services
