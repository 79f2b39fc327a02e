// Access modes and what the web gateway reads: the snapshot of running web Services, the
// serving check of every proxied request and the endpoint reports.

#include "domain/services/internal.h"

namespace domain::services {

base::Result<Service> Owner::SetAccess(const Scope& scope, const std::string& id, const std::string& access) {
  if (access != kAccessLocal && access != kAccessTailscale) {
    return base::Error::New("access must be local or tailscale");
  }
  base::MutexLock l(mu_);
  if (closed_) return kErrShuttingDown;
  if (!problem_.empty()) return base::Error::New(problem_);
  Entry* e = Find(scope, id);
  if (e == nullptr) return kErrNotFound;
  if (ProfileRemoving(e->reg.profile_id)) return kErrProfileRemoving;
  if (!e->reg.definition.HasWebFace()) return base::Error::New("Service does not expose a web server");
  // Setting the mode it already has saves nothing and keeps the revision, so the current endpoint
  // stays valid.
  if (e->reg.access == access) return Project(*e);
  std::string old = e->reg.access;
  e->reg.access = access;
  // The new mode is put in the registration before saving and taken back if the save fails, so
  // memory doesn't run ahead of the stored state.
  if (base::Error err = Save()) {
    e->reg.access = old;
    return err;
  }
  // Makes earlier snapshots stale: after a step from 3 to 4, SetWebEndpoint drops a report that
  // carries revision 3.
  e->web_revision++;
  e->open_url.clear();
  e->open_problem = std::string(kPreparingAccess);
  // Ending the old context wakes whoever waits on the `changed` of an earlier snapshot; the fresh
  // one serves the next change.
  if (e->web_changed) {
    e->web_changed->second();
    e->web_changed = base::WithCancel(base::Context::Background());
  }
  // Comes after the new revision is set, because WebAccess compares snapshots with what was
  // published.
  if (e->ProcessRunning() && !e->stopping) PublishServable(*e);
  return Project(*e);
}

std::vector<WebService> Owner::WebServices() {
  base::MutexLock l(mu_);
  std::vector<WebService> out;
  for (const auto& [id, e] : entries_) {
    if (!e->ProcessRunning() || e->stopping || e->target_port == 0) continue;
    WebService w;
    w.id = id;
    w.run_id = e->run_id;
    w.port = e->target_port;
    w.browser_port = e->reg.browser_port;
    w.access = e->reg.access;
    w.open_path = e->reg.definition.open_path;
    w.revision = e->web_revision;
    if (e->web_changed) w.changed = e->web_changed->first.done();
    w.done = e->process->Done();
    out.push_back(std::move(w));
  }
  return out;
}

base::Done Owner::WebServiceStarted() {
  base::MutexLock l(mu_);
  return web_started_.first.done();
}

// Takes servable_mu_ rather than mu_, so a proxied request doesn't wait for a save or a change
// under way. The shared pointer keeps the record alive once the lock is released.
base::Error Owner::WebAccess(const WebService& snapshot) const {
  if (closed_flag_.load()) return kErrNotRunning;
  std::shared_ptr<const Servable> s;
  {
    base::MutexLock l(servable_mu_);
    auto it = servable_.find(snapshot.id);
    if (it != servable_.end()) s = it->second;
  }
  if (!s || s->run_id != snapshot.run_id || s->revision != snapshot.revision || !s->process ||
      s->process->Done().IsDone()) {
    return kErrNotRunning;
  }
  return {};
}

void Owner::SetWebEndpoint(const std::string& open_url, const std::string& open_problem, const WebService& snapshot) {
  base::MutexLock l(mu_);
  auto it = entries_.find(snapshot.id);
  if (it == entries_.end()) return;
  Entry& e = *it->second;
  // A report may arrive after a restart or an access change; its run or revision then no longer
  // matches, and it must not overwrite the newer endpoint.
  if (e.run_id != snapshot.run_id || e.web_revision != snapshot.revision || !e.ProcessRunning() || e.stopping) return;
  e.open_url = open_url;
  e.open_problem = open_problem;
}

}  // namespace domain::services
