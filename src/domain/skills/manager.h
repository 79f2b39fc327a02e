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
#include <optional>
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
#include "domain/agents/public/change.h"
#include "domain/agents/public/registry.h"
#include "domain/profiles/public/gate.h"
#include "domain/skills/assignment.h"
#include "domain/skills/records.h"
#include "domain/skills/skill.h"
#include "domain/skills/watcher.h"
#include "platform/paths/paths.h"

namespace domain::skills {

using GroupNamesMap = std::map<std::string, std::string>;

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

// The Skills page: the Skills that pass the filters in directory order, with the counts, the
// Group choices and the Agent directory trees of the filter and the assignment picker.
struct ManagementPage {
  std::vector<ManagedSkill> skills;
  std::vector<EligibleAgent> agents;
  std::vector<ForeignEntry> foreign;
  std::string warning;
  std::vector<SkillGroupChoice> groups;
  int64_t total_count = 0;
  int64_t visible_count = 0;
  int64_t agent_count = 0;
  std::optional<std::string> folder;
  std::optional<AgentFilterPresentation> agent_filter;
  agents::AgentDirectory agent_directory;       // Groups without Agents pruned
  agents::AgentDirectory assignment_directory;  // as received
  std::string skills_root;                      // where the Profile's Skill folders live, for the user to put one there
};
TW_JSON_FIELDS(ManagementPage, base::json::Field("skills", &ManagementPage::skills),
               base::json::Field("agents", &ManagementPage::agents),
               base::json::Field("foreign", &ManagementPage::foreign),
               base::json::Field("warning", &ManagementPage::warning),
               base::json::Field("groups", &ManagementPage::groups),
               base::json::Field("totalCount", &ManagementPage::total_count),
               base::json::Field("visibleCount", &ManagementPage::visible_count),
               base::json::Field("agentCount", &ManagementPage::agent_count),
               base::json::Field("folder", &ManagementPage::folder),
               base::json::Field("agentFilter", &ManagementPage::agent_filter),
               base::json::Field("agentDirectory", &ManagementPage::agent_directory),
               base::json::Field("assignmentDirectory", &ManagementPage::assignment_directory),
               base::json::OmitEmpty("skillsRoot", &ManagementPage::skills_root))

// A Skill folder held in memory, to be installed as a new Skill: what a copy captured (its
// folder's own mode is not listed), or what creation scaffolds (the folder as "."). Paths are
// relative to the Skill folder; modes are permission bits. Both lists sorted by path.
struct CopyDirectory {
  std::string relative_path;
  uint32_t mode = 0;
};
struct CopyFile {
  std::string relative_path;
  std::string content;
  uint32_t mode = 0;
};
struct CopySnapshot {
  Skill skill;             // the source Skill
  std::string group_name;  // the source Group's display name, empty when none
  std::string description;
  std::vector<CopyDirectory> directories;
  std::vector<CopyFile> files;
};

// The Agent directory trees, from the Agents owner.
class AgentDirectorySource {
 public:
  virtual ~AgentDirectorySource() = default;
  virtual base::Result<agents::AgentDirectory> GetAgentDirectory() = 0;
};

// The Agent directory pruned of Groups that hold no Agent at any depth, and the number of
// Agents left in it.
std::vector<agents::AgentDirectoryNode> SkillFilterDirectory(const std::vector<agents::AgentDirectoryNode>& nodes,
                                                             int64_t& agent_count);
// The first node (depth first) matching the filter, as the page shows it.
std::optional<AgentFilterPresentation> FindAgentFilter(const std::vector<agents::AgentDirectoryNode>& nodes,
                                                       const std::optional<AgentFilter>& filter);
// The access summary of a Skill's (normalised) assignment.
AssignmentSummary SummarizeAssignment(const Assignment& a, std::string_view profile_id,
                                      const std::vector<agents::Agent>& listed,
                                      const std::map<std::string, agents::GroupSummary>& groups);
// "skills: bulk %s stopped after applying changes to %d of %d Skills; review the refreshed
// Skills: %w".
base::Error BulkFailure(std::string_view operation, size_t applied, size_t total, base::Error cause);
// The form text of a bulk change that applied nothing, joined before the error it explains.
base::Error ExplainBulk(const std::vector<BulkSkillChange>& applied, base::Error err);
// The form text of a creation, edit or copy refusal, joined before the error it explains.
base::Error ExplainSkillDetails(base::Error err);
// SKILL.md with a new description line (the front matter otherwise byte for byte).
base::Result<std::string> EditDescription(std::string_view content, std::string_view description);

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

  // The Agent directory the Skills page filters by; without one QueryManagement fails.
  void SetAgentDirectorySource(AgentDirectorySource* source) EXCLUDES(mu_);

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

  // --- the management views (each under `operations_`) ---
  // Tolerant of damaged Group names and order: folder names and a warning.
  base::Result<skills::ManagementCatalog> ManagementCatalog() EXCLUDES(operations_);
  base::Result<std::vector<EligibleAgent>> EligibleAgents() EXCLUDES(operations_);
  base::Result<ManagementPage> QueryManagement(const ManagementQuery& query) EXCLUDES(operations_);

  // --- assignments ---
  base::Error SetAssignment(const base::Context& ctx, std::string_view id, bool global,
                            const std::vector<std::string>& agent_ids, const std::vector<std::string>& group_ids)
      EXCLUDES(operations_);
  base::Error SetAssignmentFromAcceptedWork(const base::Context& ctx, std::string_view agent_id, std::string_view id,
                                            bool global, const std::vector<std::string>& agent_ids,
                                            const std::vector<std::string>& group_ids) EXCLUDES(operations_);
  // The stored entries as they are (no defaults).
  base::Result<Assignments> AssignmentsCopy() EXCLUDES(operations_);
  // Usable Skills the Agent may use; every usable Skill for an empty id.
  base::Result<std::vector<CheckedSkill>> ListUsableFor(std::string_view agent_id) EXCLUDES(operations_);
  base::Result<std::vector<CheckedSkill>> ListUsable() EXCLUDES(operations_) { return ListUsableFor(""); }
  // The Skills the Agent may use, broken ones included.
  base::Result<std::vector<AgentSkill>> ListForAgent(std::string_view agent_id) EXCLUDES(operations_);
  // The picker's next state; changes nothing.
  base::Result<AssignmentDraft> PreviewAssignment(bool global, const std::vector<std::string>& agent_ids,
                                                  const std::vector<std::string>& group_ids,
                                                  const std::optional<AssignmentToggle>& toggle) EXCLUDES(operations_);

  // --- changes ---
  // A Skill in place whose link reconcile failed comes back with a ReconcileAfterMutationError.
  base::Partial<Skill> Create(const base::Context& ctx, const ScaffoldInput& in) EXCLUDES(operations_);
  base::Partial<Skill> CreateFromAcceptedWork(const base::Context& ctx, std::string_view agent_id,
                                              const ScaffoldInput& in) EXCLUDES(operations_);
  // With the form's checks; refusals carry a form-error List.
  base::Result<Skill> CreateFromForm(const base::Context& ctx, const ScaffoldInput& in) EXCLUDES(operations_);
  // The chat text that asks an Agent to propose the Skill.
  base::Result<std::string> PrepareCreation(std::string_view brief, bool import, const Assignment& assignment)
      EXCLUDES(operations_);
  // The edited Skill comes back with an error too: with EditAfterSaveError it shows what was
  // kept.
  base::Result<Skill> Edit(const base::Context& ctx, const EditInput& in, Skill* partial = nullptr)
      EXCLUDES(operations_);
  base::Result<Skill> Rename(const base::Context& ctx, const RenameInput& in) EXCLUDES(operations_);
  base::Result<Skill> RenameFromAcceptedWork(const base::Context& ctx, std::string_view agent_id, const RenameInput& in)
      EXCLUDES(operations_);
  base::Result<Skill> Move(const base::Context& ctx, const MoveInput& in) EXCLUDES(operations_);
  base::Result<Skill> MoveFromAcceptedWork(const base::Context& ctx, std::string_view agent_id, const MoveInput& in)
      EXCLUDES(operations_);
  base::Error Delete(const base::Context& ctx, std::string_view id) EXCLUDES(operations_);
  base::Error DeleteFromAcceptedWork(const base::Context& ctx, std::string_view agent_id, std::string_view id)
      EXCLUDES(operations_);
  // The applied list comes back with the error too (`applied`).
  base::Error BulkEdit(const base::Context& ctx, const BulkEditInput& in, BulkResult& applied) EXCLUDES(operations_);
  base::Error BulkDelete(const base::Context& ctx, const std::vector<std::string>& ids, BulkResult& applied)
      EXCLUDES(operations_);
  base::Error RemoveBroken(const base::Context& ctx, std::string_view id, std::string_view confirmation)
      EXCLUDES(operations_);

  // --- Skill Groups and the directory order ---
  // A new, empty Group named `name` (trimmed): {folder, name, 0}. Refusals carry a form-error
  // List (field "name"). No reconcile runs: no Skill changes.
  base::Result<SkillGroupChoice> CreateGroup(std::string_view name) EXCLUDES(operations_);
  base::Result<SkillGroupChoice> CreateGroupFromAcceptedWork(std::string_view agent_id, std::string_view name)
      EXCLUDES(operations_);
  // A new display name, and with it a new folder (and new ids for every Skill inside) when
  // its folder name differs: {folder after, name, Skills moved}.
  base::Result<SkillGroupChoice> RenameGroup(const base::Context& ctx, const GroupRenameInput& in)
      EXCLUDES(operations_);
  base::Result<SkillGroupChoice> RenameGroupFromAcceptedWork(const base::Context& ctx, std::string_view agent_id,
                                                             const GroupRenameInput& in) EXCLUDES(operations_);
  // The Group goes; its Skills become Ungrouped (none is removed).
  base::Error DeleteGroup(const base::Context& ctx, std::string_view folder) EXCLUDES(operations_);
  base::Error DeleteGroupFromAcceptedWork(const base::Context& ctx, std::string_view agent_id, std::string_view folder)
      EXCLUDES(operations_);
  // "Ungrouped" first, then every Group (tolerant of damaged names: folder names shown).
  base::Result<std::vector<SkillGroupChoice>> ListGroups() EXCLUDES(operations_);
  // Places one Group or Skill in the directory order, after moving a Skill into the target
  // Group first when it is elsewhere (a change of its own).
  base::Error MoveSkillDirectoryItem(const base::Context& ctx, const SkillDirectoryMove& move) EXCLUDES(operations_);

  // --- references ---
  // The lines of other Skills' SKILL.md that name `id`; takes no lock.
  base::Result<std::vector<Reference>> FindReferences(std::string_view id) const;
  // The references to every Skill of the Group (`folder`, "" for Ungrouped), in id order.
  base::Result<std::vector<Reference>> GroupReferences(std::string_view folder) EXCLUDES(operations_);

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
  // For tests: called before each Skill folder is renamed ("rename") or removed ("remove"),
  // and at the steps of a new Skill's install ("stage" filled, "assignments" renamed in, the
  // folder "placed"); an error it returns stands for that step's failure.
  using FaultHook = std::function<base::Error(std::string_view step, const std::string& path)>;
  void SetFaultHookForTest(FaultHook hook) EXCLUDES(mu_);

 private:
  class Watch;
  struct SkillEdit;
  // Tells the lock analysis that `operations_` is held (inside WithChange's function).
  void OperationsHeld() const ASSERT_CAPABILITY(operations_) {}
  struct Catalog {
    std::vector<ManagedSkill> skills;
    std::vector<EligibleAgent> agents;
  };

  base::Result<Catalog> CatalogWithNames(const GroupNamesMap& names) REQUIRES(operations_);
  base::Result<Catalog> StrictCatalog() REQUIRES(operations_);
  base::Result<std::vector<EligibleAgent>> EligibleAgentsLocked() const REQUIRES(operations_);
  std::string ProfileIDOrDefault() const;
  base::Error SetAssignmentIn(const base::Context& ctx, std::string_view agent_id, std::string_view id, bool global,
                              const std::vector<std::string>& agent_ids, const std::vector<std::string>& group_ids)
      EXCLUDES(operations_);
  base::Result<std::vector<AgentSkill>> AssignedFor(std::string_view agent_id) REQUIRES(operations_);
  base::Partial<Skill> CreateIn(const base::Context& ctx, std::string_view agent_id, const ScaffoldInput& in)
      EXCLUDES(operations_);
  base::Partial<Skill> CreateLocked(const base::Context& ctx, const ScaffoldInput& in) REQUIRES(operations_);
  // The staged install of a snapshot as a new Skill of this Profile (creation and copies):
  // planned in full, built in a stage under state/, its assignment renamed in before the
  // folder. A Skill in place comes back complete, with a ReconcileAfterMutationError when
  // only its link reconcile failed.
  struct PlannedCopy {
    Skill skill;
    Assignment assignment;
  };
  base::Result<PlannedCopy> PlanCopyDestination(const CopyRequest& req) REQUIRES(operations_);
  base::Partial<CopyResult> InstallCopyLocked(const base::Context& ctx, const CopyRequest& req,
                                              const CopySnapshot& snapshot) REQUIRES(operations_);
  // In a plain mutation of this Profile, under `operations_`.
  base::Partial<CopyResult> InstallCopy(const base::Context& ctx, const CopyRequest& req, const CopySnapshot& snapshot)
      EXCLUDES(operations_);
  base::Result<CopySnapshot> CaptureCopyLocked(std::string_view id) REQUIRES(operations_);
  friend class Distribution;
  base::Result<std::vector<SkillGroupChoice>> StrictChoicesLocked() REQUIRES(operations_);
  base::Error CheckSkillDetails(std::string_view name, std::string_view folder, std::string_view description,
                                bool description_required, bool new_folder_allowed) REQUIRES(operations_);
  base::Error PlanSkillEdits(const std::vector<EditInput>& inputs, std::vector<SkillEdit>& out) REQUIRES(operations_);
  base::Error PrepareSkillEdit(const Catalog& catalog, const std::vector<SkillGroupChoice>& choices,
                               const EditInput& in, SkillEdit& out) REQUIRES(operations_);
  base::Error PlanSkillMove(std::string_view id, std::string_view new_folder, SkillEdit& out) REQUIRES(operations_);
  // `result` is the Skill as the edit left it, also when it failed part-way.
  base::Error ApplySkillEdit(const base::Context& ctx, SkillEdit& edit, Skill& result) REQUIRES(operations_);
  base::Result<std::vector<size_t>> PlanSkillDestinations(const std::vector<std::pair<Skill, Skill>>& moves)
      REQUIRES(operations_);
  base::Error MoveSkillDirectory(int format_version, Assignments& assignments, const Skill& before, const Skill& after,
                                 const Assignment& carried) REQUIRES(operations_);
  struct GroupChange;
  base::Result<SkillGroupChoice> CreateGroupIn(std::string_view agent_id, std::string_view name) EXCLUDES(operations_);
  base::Result<SkillGroupChoice> RenameGroupIn(const base::Context& ctx, std::string_view agent_id,
                                               const GroupRenameInput& in) EXCLUDES(operations_);
  base::Error DeleteGroupIn(const base::Context& ctx, std::string_view agent_id, std::string_view folder)
      EXCLUDES(operations_);
  base::Error PlanGroupChange(std::string_view folder, std::string_view name, bool deleting, GroupChange& out)
      REQUIRES(operations_);
  base::Error ApplyGroupChange(const base::Context& ctx, GroupChange& plan) REQUIRES(operations_);
  base::Result<Skill> RenameIn(const base::Context& ctx, std::string_view agent_id, const RenameInput& in)
      EXCLUDES(operations_);
  base::Result<Skill> MoveIn(const base::Context& ctx, std::string_view agent_id, const MoveInput& in)
      EXCLUDES(operations_);
  base::Error DeleteIn(const base::Context& ctx, std::string_view agent_id, std::string_view id) EXCLUDES(operations_);
  base::Error RefuseSharedID(std::string_view id) REQUIRES(operations_);
  base::Error Fault(std::string_view step, const std::string& path) const EXCLUDES(mu_);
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
  AgentDirectorySource* directory_ GUARDED_BY(mu_) = nullptr;
  FaultHook fault_ GUARDED_BY(mu_);
  WatcherFactory watcher_factory_ GUARDED_BY(mu_);
  std::shared_ptr<Watch> watch_ GUARDED_BY(mu_);
  base::Registration unsubscribe_agents_ GUARDED_BY(mu_);
  profiles::MutationToken startup_mutation_ GUARDED_BY(mu_);
};

}  // namespace domain::skills
