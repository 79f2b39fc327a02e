// Changes of a Service's definition, removal of one or several Services, and the removal of a
// whole Profile's Services.

#include "base/format.h"
#include "domain/services/internal.h"
#include "platform/formerrors/form_errors.h"

namespace domain::services {

namespace {

// Fields absent from the change keep their old value. Switching between an executable and a static
// path clears the other side first, so that the explicit fields copied afterwards win.
Definition Apply(Definition def, const DefinitionChange& c) {
  // For example, a Service running an executable on port 8080 that is given only a static path
  // loses its executable and arguments, and its port becomes 0. A port sent in the same change is
  // kept.
  if (c.static_path && !c.static_path->empty() && !c.executable) {
    def.executable.clear();
    def.arguments = std::vector<std::string>{};
    if (!c.port) def.port = 0;
  }
  // When both are given, neither branch clears anything and both reach PrepareDefinition.
  if (c.executable && !c.executable->empty() && !c.static_path) def.static_path.clear();
  if (c.name) def.name = *c.name;
  if (c.executable) def.executable = *c.executable;
  if (c.arguments) def.arguments = *c.arguments;
  if (c.directory) def.directory = *c.directory;
  if (c.port) def.port = *c.port;
  if (c.open_path) def.open_path = *c.open_path;
  if (c.static_path) def.static_path = *c.static_path;
  if (c.health_check) {
    // A health check with an empty executable means "remove it"; an absent one leaves the old
    // check alone.
    if (c.health_check->executable.empty()) {
      def.health_check.reset();
    } else {
      def.health_check = *c.health_check;
    }
  }
  return def;
}

}  // namespace

// Works in steps that each lock for themselves: read, prepare, replace, then stop and start if the
// running process needs the new definition. The new definition is already saved when the stop
// begins, so a failed stop or start is reported as an error beside a change that stands.
Owner::UpdateResult Owner::Update(const Scope& scope, const std::string& id, const DefinitionChange& change) {
  base::Result<Service> current = Get(scope, id);
  if (!current.ok()) return {{}, false, current.error()};
  if (base::Error err = ValidateOwner(current->registration.profile_id, current->registration.agent_id)) {
    return {{}, false, err};
  }
  base::Result<Definition> next = PrepareDefinition(Apply(current->registration.definition, change));
  if (!next.ok()) return {{}, false, next.error()};
  base::Result<Replaced> replaced = ReplaceDefinition(scope, id, current->registration.definition, *next);
  if (!replaced.ok()) return {{}, false, replaced.error()};
  if (!replaced->restart) return {replaced->service, false, {}};
  RunResult stopped = StopImpl(scope, id, true);
  if (stopped.err) {
    // ReplaceDefinition keeps this flag once it is set, so leaving it would make a later change
    // ask for a restart on account of this failed one.
    DropPendingRestart(id);
    return {
        stopped.service, false,
        base::Error::WithCause(
            fmt::format("Service updated, but stopping it to restart failed: {}", stopped.err.Message()), stopped.err)};
  }
  RunResult started = StartImpl(scope, id, true);
  if (started.err) {
    DropPendingRestart(id);
    return {started.service, false,
            base::Error::WithCause(
                fmt::format("Service updated and stopped, but restarting it failed: {}", started.err.Message()),
                started.err)};
  }
  return {started.service, started.started, {}};
}

base::Result<Owner::Replaced> Owner::ReplaceDefinition(const Scope& scope, const std::string& id,
                                                       const Definition& expected, const Definition& next) {
  base::MutexLock l(mu_);
  // A launch under way runs the definition it read; a change waits for it, so the restart
  // rule below sees the run that launch made.
  AwaitLaunch(id);
  if (!problem_.empty()) return base::Error::New(problem_);
  if (closed_) return kErrShuttingDown;
  Entry* e = Find(scope, id);
  if (e == nullptr) return kErrNotFound;
  if (ProfileRemoving(e->reg.profile_id)) return kErrProfileRemoving;
  if (e->stopping) return kErrStopping;
  // `expected` is what Update read before it took this lock. If another change to the name or the
  // runtime fields came in between, writing `next` would silently undo it.
  if (e->reg.definition.name != expected.name || RuntimeChanged(e->reg.definition, expected)) {
    return base::Error::New("the Service changed during this update; try again");
  }
  // Port 0 skips the check. The Service's own browser port is refused too, as its process can't
  // share that port.
  if (next.port != 0 && (Reserved(next.port, &id) || next.port == e->reg.browser_port)) {
    return ReservedPortError(next.port);
  }
  // Names are unique within one Agent of one Profile; the same name under another Agent is
  // accepted.
  for (const auto& [other_id, other] : entries_) {
    if (other_id != id && other->reg.profile_id == e->reg.profile_id && other->reg.agent_id == e->reg.agent_id &&
        other->reg.definition.name == next.name) {
      return base::Error::New("this Agent already has a Service with that name");
    }
  }
  Registration before = e->reg;
  e->reg.definition = next;
  // Access exists only with a web face: it is cleared when that goes and gets a default when one
  // first appears, while a mode already chosen is kept.
  if (!next.HasWebFace()) {
    e->reg.access.clear();
  } else if (e->reg.access.empty()) {
    e->reg.access = DefaultAccess(next);
  }
  if (base::Error err = Save()) {
    e->reg = std::move(before);
    return err;
  }
  // Compares with `before`, since the entry already holds `next`. A restart still owed from an
  // earlier update stays owed, even if this change alone wouldn't need one.
  if (!e->restart_pending) e->restart_pending = e->ProcessRunning() && RuntimeChanged(before.definition, next);
  return Replaced{Project(*e), e->restart_pending};
}

void Owner::DropPendingRestart(const std::string& id) {
  base::MutexLock l(mu_);
  auto it = entries_.find(id);
  if (it != entries_.end()) it->second->restart_pending = false;
}

base::Error Owner::Remove(const Scope& scope, const std::string& id) {
  if (!problem_.empty()) return base::Error::New(problem_);
  base::MutexLock l(mu_);
  // Waiting comes before the lookup, so the running check below sees the process that launch made.
  AwaitLaunch(id);
  Entry* e = Find(scope, id);
  if (e == nullptr) return kErrNotFound;
  if (ProfileRemoving(e->reg.profile_id)) return kErrProfileRemoving;
  if (e->ProcessRunning()) return base::Error::New("stop the Service before removing it");
  // Taking the node out whole lets a failed save put the same Entry back, with its run state
  // intact.
  auto node = entries_.extract(id);
  if (base::Error err = Save()) {
    entries_.insert(std::move(node));
    return err;
  }
  return {};
}

// Removes all the selected Services or none: problems are gathered for the whole selection, and
// any one of them ends the call before an entry is touched.
base::Error Owner::RemoveMany(const Scope& scope, const std::vector<std::string>& ids) {
  if (ids.empty()) {
    platform::formerrors::List list;
    list.Add("", "Select at least one Service.");
    return list.Err();
  }
  if (!problem_.empty()) return base::Error::New(problem_);
  base::MutexLock l(mu_);
  for (const std::string& id : ids) AwaitLaunch(id);
  platform::formerrors::List list;
  std::vector<std::string> selected;
  for (const std::string& id : ids) {
    Entry* e = Find(scope, id);
    if (e == nullptr) {
      list.Add("", "A selected Service no longer exists or isn't available. Select the Services again.");
      continue;
    }
    if (ProfileRemoving(e->reg.profile_id)) return kErrProfileRemoving;
    if (e->ProcessRunning()) {
      list.Add("", fmt::format("{} is running. Stop it before removing it.", e->reg.definition.name));
      continue;
    }
    // A repeated ID is kept once: "a", "a" selects one "a". Extracting it twice would give an
    // empty node the second time.
    if (std::find(selected.begin(), selected.end(), id) == selected.end()) selected.push_back(id);
  }
  if (!list.errors.empty()) return list.Err();
  std::vector<decltype(entries_)::node_type> taken;
  for (const std::string& id : selected) taken.push_back(entries_.extract(id));
  if (base::Error err = Save()) {
    for (auto& node : taken) entries_.insert(std::move(node));
    return err;
  }
  return {};
}

// Marks the Profile, stops its Services without holding mu_, then drops their registrations in one
// save. The caller ends the removal through the function returned.
base::Result<RemovalFinish> Owner::PrepareProfileRemoval(const std::string& profile_id) {
  if (profile_id.empty()) return base::Error::New("a Profile ID is required for Service removal");
  std::vector<std::string> ids;
  {
    base::MutexLock l(mu_);
    if (!problem_.empty()) return base::Error::New(problem_);
    if (closed_) return kErrShuttingDown;
    if (ProfileRemoving(profile_id)) return kErrProfileRemoving;
    // Set before the lock is released, so that SetAccess, Remove and definition changes are
    // refused while the Services are being stopped.
    profile_removals_.insert(profile_id);
    for (const auto& [id, e] : entries_) {
      if (e->reg.profile_id == profile_id) ids.push_back(id);
    }
  }
  base::Error failures;
  // One failure doesn't end the loop; the rest are still stopped and the errors joined. Any
  // failure then lifts the mark and keeps every registration.
  for (const std::string& id : ids) {
    RunResult r = StopImpl(Scope{.all = true}, id, false);
    if (r.err) {
      failures =
          base::Join(failures, base::Error::WithCause(fmt::format("stop Service {}: {}", id, r.err.Message()), r.err));
    }
  }
  base::MutexLock l(mu_);
  if (failures) {
    profile_removals_.erase(profile_id);
    return failures;
  }
  if (!ids.empty()) {
    std::vector<decltype(entries_)::node_type> taken;
    for (const std::string& id : ids) {
      // The lock was released during the stops, so an ID collected earlier is looked up again.
      if (entries_.contains(id)) taken.push_back(entries_.extract(id));
    }
    if (base::Error err = Save()) {
      for (auto& node : taken) entries_.insert(std::move(node));
      profile_removals_.erase(profile_id);
      return base::Error::WithCause(fmt::format("remove Profile Service registrations: {}", err.Message()), err);
    }
  }
  // The mark stays after success, so the Profile remains closed to changes until the caller
  // reports; false lifts it and true leaves it. The function takes mu_ itself and holds a plain
  // pointer to the Owner, which must outlive it.
  return RemovalFinish([this, profile_id](bool removed) {
    if (removed) return;
    base::MutexLock l(mu_);
    profile_removals_.erase(profile_id);
  });
}

}  // namespace domain::services
