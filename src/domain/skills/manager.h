#pragma once
// The Skills Manager: the owner of one Profile's Skill library (ROOT/skills), its assignment
// file and the Skill links in every user Agent's folder. Every change runs inside one mutation
// of the Profile's Scope and, within it, under `operations_`; the links are reconciled after it
// and the change handler is called (the composition root's publishes "skills:changed").
//
//   auto m = TRY(Manager::NewProfileManager(registry, scope));
//   m->SetChangedHandler([] { ... });
//   m->BindAgentChanges(&agent_changes);
//   TRY(m->Start(ctx, startup_token));   // watches ROOT/skills, migrates, reconciles
//   ...
//   m->Stop();                            // joins the watch loop
//
// Lock order: the Profile mutation, then `operations_`, then `mu_` (held only for its fields,
// never across a call out). The change handler runs on the changing thread while that change
// still holds its mutation and `operations_`: it must not start a Skills change itself.

#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/callback.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/result.h"
#include "base/sync.h"
#include "domain/agents/owner.h"
#include "domain/agents/registry.h"
#include "domain/profiles/gate.h"
#include "domain/skills/assignment.h"
#include "domain/skills/skill.h"
#include "domain/skills/watcher.h"
#include "platform/paths/paths.h"

namespace domain::skills {

// The link text of every Agent's ".claude/skills".
inline const std::string kClaudeLinkText = "../.agents/skills";
inline constexpr std::string_view kMigrationMarker = "agent-local-skills-migration.json";

struct ForeignEntry {
  std::string path;
  std::string kind;  // "symlink" or "dir"
  std::string target;
  std::string target_dir;  // "agents"/"claude" in a reconcile; the Agent id in a scan
  friend bool operator==(const ForeignEntry&, const ForeignEntry&) = default;
};
TW_JSON_FIELDS(ForeignEntry, base::json::Field("path", &ForeignEntry::path),
               base::json::Field("kind", &ForeignEntry::kind), base::json::Field("target", &ForeignEntry::target),
               base::json::Field("targetDir", &ForeignEntry::target_dir))

// What one link reconcile did.
struct Result {
  std::vector<std::string> created;
  std::vector<std::string> removed;
  std::vector<std::string> replaced;
  std::vector<ForeignEntry> foreign;
  bool assignment_state_changed = false;  // not serialised
  bool claude_target_blocked = false;     // not serialised
  // Links made, removed or replaced, or the assignment file rewritten; foreign entries alone
  // are no change.
  bool Changed() const { return !created.empty() || !removed.empty() || !replaced.empty() || assignment_state_changed; }
};
TW_JSON_FIELDS(Result, base::json::Field("created", &Result::created), base::json::Field("removed", &Result::removed),
               base::json::Field("replaced", &Result::replaced), base::json::Field("foreign", &Result::foreign))

// A change that was saved completely but whose link reconcile failed. Its text is the
// reconcile error's; the next successful reconcile repairs the links.
class ReconcileAfterMutationError final : public base::ErrorNode {
 public:
  ReconcileAfterMutationError(std::string operation, std::string id, base::Error err)
      : operation_(std::move(operation)), id_(std::move(id)), err_{std::move(err)} {}
  void Format(std::string& out) const override { out += err_[0].Message(); }
  std::span<const base::Error> Causes() const override { return err_; }
  const std::string& operation() const { return operation_; }
  const std::string& id() const { return id_; }
  const base::Error& err() const { return err_[0]; }

 private:
  std::string operation_;
  std::string id_;
  base::Error err_[1];
};
base::Error NewReconcileAfterMutationError(std::string operation, std::string id, base::Error err);

// What the Manager needs of the Agents owner: its change notices.
class AgentChangeSource {
 public:
  virtual ~AgentChangeSource() = default;
  virtual base::Registration Subscribe(std::function<void(const agents::Change&)> callback) = 0;
};

class Manager {
 public:
  // Nothing is read from disk. Without a registry every reconcile fails ("skills: Agent
  // registry not configured").
  static base::Result<std::unique_ptr<Manager>> NewProfileManager(std::shared_ptr<const agents::Registry> agents,
                                                                  profiles::Scope scope);
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  const profiles::Scope& scope() const { return profile_; }
  std::string SkillsRoot() const { return files_.SkillsRoot(); }

  void SetChangedHandler(std::function<void()> handler) EXCLUDES(mu_);
  // Replaces the watcher factory (tests); set before Start.
  void SetWatcherFactory(WatcherFactory factory) EXCLUDES(mu_);

  // Agent list changes reconcile the links from here on; binding again replaces the
  // subscription. Null does nothing.
  void BindAgentChanges(AgentChangeSource* owner) EXCLUDES(mu_);
  // Watches ROOT/skills (best effort), runs the one-off legacy migration and the first
  // reconcile; with a live `startup` token of this Profile that reconcile joins its mutation.
  // A second Start replaces the first watcher.
  base::Error Start(const base::Context& ctx, profiles::MutationToken startup = {}) EXCLUDES(mu_);
  // Stops the watcher (waiting for its loop, and so for a running event reconcile) and the
  // Agent subscription. Harmless when not started.
  void Stop() EXCLUDES(mu_);

  // --- reads ---
  base::Result<std::vector<CheckedSkill>> ListChecked() const;
  base::Result<Skill> Find(std::string_view id) const;
  // The folder of any Skill with that id, broken ones included.
  base::Result<std::string> SkillFolder(std::string_view id) const;
  base::Result<SkillContents> Contents(std::string_view id) EXCLUDES(operations_);
  // Foreign entries in the Agents' Skill folders; takes no lock.
  base::Result<std::vector<ForeignEntry>> ScanForeign() const;

  // --- the link reconcile ---
  base::Result<Result> Reconcile(const base::Context& ctx) EXCLUDES(operations_);
  base::Result<Result> ReconcileFromAcceptedWork(const base::Context& ctx, std::string_view agent_id)
      EXCLUDES(operations_);
  // For callers that already hold `operations_` (the Skill changes).
  base::Result<Result> ReconcileLocked(const base::Context& ctx) REQUIRES(operations_);

  // --- assignments (callers hold `operations_`) ---
  base::Result<AssignmentState> LoadAssignmentsLocked() const REQUIRES(operations_);
  base::Error SaveAssignmentsLocked(int format_version, const Assignments& skills) const REQUIRES(operations_);
  base::Result<Assignment> PrepareAssignment(bool global, const std::vector<std::string>& agent_ids,
                                             const std::vector<std::string>& group_ids) const;
  std::string AssignmentPath() const { return skills::AssignmentPath(files_.Root()); }

  // Runs `fn` as one change: a mutation (as Agent `agent_id`'s accepted work when not empty),
  // then `operations_`.
  base::Error WithChange(std::string_view agent_id, const std::function<base::Error()>& fn) EXCLUDES(operations_);

  // For tests: the folders the running watch loop watches (empty when not watching), and the
  // number of loops started so far.
  std::vector<std::string> WatchedForTest() const EXCLUDES(mu_);

 private:
  class Watch;
  Manager(std::shared_ptr<const agents::Registry> agents, profiles::Scope scope, platform::paths::ProfileRoot files);

  void NotifyChanged() EXCLUDES(mu_);
  base::Result<Result> ReconcileIn(const base::Context& ctx, std::string_view agent_id,
                                   const profiles::MutationToken* token) EXCLUDES(operations_);
  base::Result<Result> ReconcileProfileFrom(const std::string& skills_root) REQUIRES(operations_);
  base::Error ReconcileAgent(const std::string& skills_root, const std::string& agent_id,
                             const std::map<std::string, std::string>& wanted, Result& result) REQUIRES(operations_);
  base::Error MigrateLegacy(const base::Context& ctx, const profiles::MutationToken& token) EXCLUDES(operations_);
  base::Error Activate(const base::Context& ctx) EXCLUDES(mu_);
  void OnSourceChanged();
  void OnAgentChange(const agents::Change& change);

  const std::shared_ptr<const agents::Registry> agents_;
  const profiles::Scope profile_;
  const platform::paths::ProfileRoot files_;
  const bool root_backed_;

  base::Mutex operations_;
  mutable base::Mutex mu_ ACQUIRED_AFTER(operations_);
  std::function<void()> on_changed_ GUARDED_BY(mu_);
  WatcherFactory watcher_factory_ GUARDED_BY(mu_);
  std::shared_ptr<Watch> watch_ GUARDED_BY(mu_);
  base::Registration unsubscribe_agents_ GUARDED_BY(mu_);
  profiles::MutationToken startup_mutation_ GUARDED_BY(mu_);
};

}  // namespace domain::skills
