#pragma once
// The Agents Owner: the one way into the Agents of one Profile (and, without a Profile, into
// Halvor's). It holds the domain's collaborators, runs every change of Profile files as one
// mutation of the Profile's Scope, and tells subscribers about changes.
//
//   base::Registration reg = owner->Subscribe([](const Change& c) { ... });
//   int64_t mtime = TRY(owner->WriteAgentFile("main", "SOUL.md", text, seen_mtime));
//   // a Change {"identity", "main"} reached every subscriber before WriteAgentFile returned
//
// Threads: any thread may call it. Lock order: the Profile's operation gate (a mutation),
// then agent_mutation_mu_ (creation, update, deletion, broken removal), then the runtime's
// exclusive admission of an Agent. Notices are published after the mutation has ended, in the
// changing thread, with none of the Owner's locks held; a callback may subscribe or
// unsubscribe.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/callback.h"
#include "base/clock.h"
#include "base/result.h"
#include "base/sync.h"
#include "domain/agents/editor.h"
#include "domain/agents/groups/store.h"
#include "domain/agents/onboarding.h"
#include "domain/agents/pipeline.h"
#include "domain/agents/preload_notice.h"
#include "domain/agents/public/agent.h"
#include "domain/agents/public/change.h"
#include "domain/agents/public/interfaces.h"
#include "domain/agents/public/knobs.h"
#include "domain/agents/public/records.h"
#include "domain/agents/public/registry.h"
#include "domain/agents/stats.h"
#include "domain/profiles/public/gate.h"
#include "platform/imageasset/imageasset.h"
#include "platform/paths/paths.h"

namespace domain::agents {

// How a change enters its Profile mutation. Plain: a new mutation. With `token`: inside the
// caller's live mutation, the notices queued until it ends. With `accepted_agent_id`: a
// mutation for that Agent's admitted work, which passes a snapshot that is only waiting.
struct MutationForm {
  profiles::MutationToken token;
  std::string accepted_agent_id;
};

struct PreparedAvatar {
  std::string reference;
  std::optional<platform::imageasset::Prepared> picture;
};

struct AvatarFile {
  std::string path;
  std::string media_type;
};

inline constexpr std::string_view kAvatarPrefix = "avatar";

class Owner {
 public:
  // The Owner of one Profile. Without a registry the Profile's own is opened.
  static base::Result<std::unique_ptr<Owner>> NewProfileOwner(profiles::Scope scope, DefaultsSource* defaults,
                                                              Runtime* runtime, std::shared_ptr<Registry> registry,
                                                              ProviderSource* providers, TaskImpactSource* tasks);
  // The assistant's Owner: no Profile (mutations run at once, notices carry no Profile id), the
  // home as its root, the home registry, no Task impact source.
  static std::unique_ptr<Owner> NewOwner(DefaultsSource* defaults, Runtime* runtime, std::shared_ptr<Registry> registry,
                                         ProviderSource* providers);

  Owner(const Owner&) = delete;
  Owner& operator=(const Owner&) = delete;

  const profiles::Scope& profile() const { return profile_; }
  // The Owner's Profile id, "default" for the assistant's (its folders are the home's).
  std::string RouteProfileID() const;

  // Calls `callback` with every Change until the registration ends. An empty callback gives
  // an empty registration. A registration that outlives the Owner does nothing.
  base::Registration Subscribe(std::function<void(const Change&)> callback);

  // --- identity files (SOUL.md, AGENTS.md, MEMORY.md, USER.md of an Agent) ---
  // A missing file or Agent folder reads as an empty text with time 0.
  base::Result<FileBody> ReadAgentFile(std::string_view agent_id, std::string_view name) const;
  base::Result<int64_t> WriteAgentFile(std::string_view agent_id, std::string_view name, std::string_view body,
                                       int64_t expected_mtime);
  base::Result<int64_t> WriteAgentFileInMutation(const profiles::MutationToken& token, std::string_view agent_id,
                                                 std::string_view name, std::string_view body, int64_t expected_mtime);
  base::Result<int64_t> WriteAgentFileFromAcceptedWork(std::string_view accepted_agent_id, std::string_view agent_id,
                                                       std::string_view name, std::string_view body,
                                                       int64_t expected_mtime);

  // --- the Profile-wide USER.md (the home's for the assistant's Owner) ---
  // A missing file reads as an empty text with time 0.
  base::Result<FileBody> ReadSharedUserFile() const;
  base::Result<int64_t> WriteSharedUserFile(std::string_view body, int64_t expected_mtime);

  // --- folders and onboarding ---
  // The folder of an existing Agent, readable or broken.
  base::Result<std::string> AgentFolder(std::string_view agent_id) const;
  // agents/ID of the Profile root, whether or not it exists.
  base::Result<std::string> AgentPath(std::string_view agent_id) const;
  base::Result<bool> IsOnboardingPending(std::string_view agent_id) const;
  base::Error CompleteOnboarding(std::string_view agent_id) const;

  // --- avatars and activity ---
  // The stored reference named by the avatar URL of this Owner's Agent `agent_id`; any other
  // value unchanged.
  std::string AgentAvatarReference(std::string_view profile_id, std::string_view agent_id,
                                   std::string_view value) const;
  // What a form's avatar value (a data URL, a local file path, the current avatar URL or a
  // reference) becomes: the reference to keep and the picture to store, if any.
  base::Result<PreparedAvatar> PrepareAvatar(std::string_view agent_id, std::string_view value) const;
  // Stores the picture (when there is one) in the Agent folder; the reference to record.
  base::Result<std::string> StoreAvatar(std::string_view agent_id, std::string_view reference,
                                        const std::optional<platform::imageasset::Prepared>& picture) const;
  base::Error RemoveAvatar(std::string_view agent_id, std::string_view reference) const;
  // The display with a managed avatar replaced by its URL.
  Display ProjectDisplay(const Display& display, std::string_view agent_id) const;
  // The file behind the Agent's current avatar, for the image route.
  base::Result<AvatarFile> AvatarAsset(std::string_view agent_id, std::string_view reference) const;
  Activity AgentActivity(std::string_view agent_id) const;

  // --- preload-size notices (preload_notice.h); the Profile id is not read ---
  // Errors: "agents: empty agent id", "agents: registry not configured", "agents: runtime not
  // configured", and the registry's, defaults', runtime's and file reads' unchanged. The
  // assistant's notice is always empty.
  base::Result<PreloadSizeNotice> GetPreloadSizeNotice(std::string_view profile_id, std::string_view agent_id);
  // Dismisses every file of the current notice not dismissed yet; writes the state file only
  // when a record changed (Halvor's Owner shares the default Profile's file).
  base::Error DismissPreloadSizeNotice(std::string_view profile_id, std::string_view agent_id);
  // Drops the Agent's dismissals (the last step of deleting it).
  base::Error ForgetPreloadNotice(std::string_view agent_id);
  // For tests: the clock dismissals are read and stamped with (the real one when null).
  void SetNoticeClockForTesting(const base::Clock* clock) { notice_clock_ = clock; }

  // --- for the domain's other operations ---
  // The Profile root; the application home for the assistant's Owner.
  base::Result<platform::paths::ProfileRoot> Root() const;
  base::Result<std::vector<Checked>> ScanAgents() const;
  base::Result<bool> AgentIDAvailable(std::string_view agent_id) const;
  base::Result<AgentKnobs> ReadAgentKnobs(std::string_view agent_id) const;
  base::Error WriteAgentKnobs(std::string_view agent_id, const AgentKnobs& knobs) const;
  // The newest time (Unix ms) of the Agent's transcript day files; 0 when there is none.
  int64_t LatestTranscriptMtime(std::string_view agent_id) const;

  // Runs `fn` as one mutation in `form`, then publishes the notices `fn` collected (each
  // labelled with the form's accepted Agent): after the mutation has ended, or, inside the
  // caller's mutation, when that one ends. On error nothing is published.
  using MutationBody = std::function<base::Error(const profiles::MutationToken& token, std::vector<Change>& notices)>;
  base::Error Mutate(const MutationForm& form, const MutationBody& fn);

  const std::shared_ptr<Registry>& registry() const { return registry_; }
  Runtime* runtime() const { return runtime_; }

  // --- knobs (knobs.cc) ---
  // A missing or unreadable agent.json reads as empty knobs.
  base::Result<AgentKnobsWire> GetAgentKnobs(const AgentKnobsRequest& request) const;
  // Replaces the Agent's knobs as a whole under agent_mutation_mu_ (an id without a readable
  // Agent is refused with the registry's error), then publishes "knobs". Returns what is stored.
  base::Result<AgentKnobsWire> SetAgentKnobs(const SetAgentKnobsRequest& request);

  // --- pipeline, defaults, readiness, models (pipeline.cc); read-only ---
  base::Result<Pipeline> GetPipeline(const GetPipelineRequest& request) const;
  base::Result<DefaultConfiguration> GetAgentDefaultsConfiguration() const;
  base::Result<AgentReadinessWire> GetAgentReadiness(const AgentReadinessRequest& request) const;
  base::Result<std::vector<AvailableModel>> GetAvailableModels() const;

  // ===== Agents and Groups: creation, update, deletion, the directory, summaries, statistics =====
  // Every change below runs as one mutation and under agent_mutation_mu_ (Group and directory
  // changes too, so that two writes of groups/order.json never meet), and publishes "list"
  // (an update that changes name, context or role first "identity") once it has ended. Form
  // problems come back as a formerrors::List joined with the domain's sentinels.

  base::Result<AgentDetail> CreateAgent(const CreateAgentRequest& request);
  base::Result<AgentDetail> CreateAgentPrepared(platform::imageasset::Prepared image,
                                                const CreateAgentRequest& request);
  base::Result<AgentDetail> CreateAgentFromAcceptedWork(std::string_view accepted_agent_id,
                                                        const CreateAgentRequest& request);

  base::Result<AgentDetail> UpdateAgent(const UpdateAgentRequest& request);
  base::Result<AgentDetail> UpdateAgentPrepared(platform::imageasset::Prepared image,
                                                const UpdateAgentRequest& request);
  base::Result<AgentDetail> UpdateAgentFromAcceptedWork(std::string_view accepted_agent_id,
                                                        const UpdateAgentRequest& request);
  // Absent fields keep their current values, read inside the update's own mutation.
  base::Result<AgentDetail> UpdateAgentPartial(const PartialUpdateInput& input);
  base::Result<AgentDetail> UpdateAgentPartialFromAcceptedWork(std::string_view accepted_agent_id,
                                                               const PartialUpdateInput& input);

  // "main" and "assistant" are refused before anything waits for the Agent's running work.
  base::Error DeleteAgent(const DeleteAgentRequest& request);
  base::Error DeleteAgentFromAcceptedWork(std::string_view accepted_agent_id, const DeleteAgentRequest& request);
  base::Error RemoveBrokenAgent(const RemoveBrokenAgentRequest& request);

  base::Result<AgentDetail> GetAgent(const GetAgentRequest& request) const;
  // Display order: the assistant first, then the directory order.
  base::Result<std::vector<AgentSummary>> ListAgents();
  base::Result<std::vector<Checked>> ListCheckedAgents() const;

  base::Result<agents::AgentStats> AgentStats(const AgentStatsRequest& request);
  base::Result<agents::DeleteAgentImpact> DeleteAgentImpact(const DeleteAgentImpactRequest& request);

  base::Result<AgentDirectory> GetAgentDirectory();
  base::Result<GroupSummary> CreateGroup(const CreateGroupRequest& request);
  base::Result<GroupSummary> CreateGroupFromAcceptedWork(std::string_view accepted_agent_id,
                                                         const CreateGroupRequest& request);
  base::Result<GroupSummary> UpdateGroup(const UpdateGroupRequest& request);
  base::Result<GroupSummary> UpdateGroupPartialFromAcceptedWork(std::string_view accepted_agent_id,
                                                                const PartialGroupUpdate& request);
  base::Error DeleteGroup(const DeleteGroupRequest& request);
  base::Error DeleteGroupFromAcceptedWork(std::string_view accepted_agent_id, const DeleteGroupRequest& request);
  base::Error MoveAgentDirectoryItem(const MoveAgentDirectoryItemRequest& request);
  base::Result<AgentIDSuggestion> SuggestAgentID(const SuggestAgentIDRequest& request) const;
  base::Result<AgentIDValidation> ValidateAgentID(const ValidateAgentIDRequest& request) const;

  // The transcript warnings of the Agent's memory folder (cached while the files stay the same).
  std::vector<std::string> ScanTranscriptIntegrity(std::string_view agent_id);
  const groups::Store* groups() const { return groups_.get(); }
  // Drops an Agent's preload-size notice entry after its deletion; none until notices exist.
  void SetPreloadNoticeForgetter(std::function<base::Error(std::string_view agent_id)> forget) {
    forget_preload_notice_ = std::move(forget);
  }
  // ===== end of Agents and Groups =====

 private:
  struct Subscribers;
  Owner(profiles::Scope scope, platform::paths::ProfileRoot files, DefaultsSource* defaults, Runtime* runtime,
        std::shared_ptr<Registry> registry, ProviderSource* providers, std::unique_ptr<Editor> editor,
        TaskImpactSource* tasks, std::unique_ptr<AgentManager> onboarding);
  void Publish(Change change);

  // ===== Agents and Groups: internals =====
  friend struct OwnerAgentsAccess;
  struct PreparedForm {
    std::string reference;
    std::optional<platform::imageasset::Prepared> image;
  };
  base::Result<PreparedForm> PrepareAgentForm(const Agent* existing, std::string_view agent_id, std::string_view name,
                                              std::string_view context, std::string_view group,
                                              std::string_view role, const Display& display) const;
  base::Error CheckNewAgentID(std::string_view agent_id) const;
  // kErrAgentNotFound unless the Profile holds an Agent of that id, healthy or broken (a broken
  // one's files are still repaired); other failures are left to the call that follows.
  base::Error CheckAgentKnown(std::string_view agent_id) const;
  base::Error ValidateGroup(std::string_view group_id) const;
  base::Result<std::vector<groups::AgentRef>> AgentRefs() const;
  std::vector<AgentSummary> OrderAgentSummaries(std::vector<AgentSummary> summaries) const;
  base::Result<AgentDetail> CreateAgentWith(std::string_view accepted_agent_id,
                                            std::optional<platform::imageasset::Prepared> image,
                                            const CreateAgentRequest& request);
  base::Result<AgentDetail> CreateAgentLocked(std::optional<platform::imageasset::Prepared> image,
                                              const CreateAgentRequest& request) REQUIRES(agent_mutation_mu_);
  base::Result<AgentDetail> UpdateAgentWith(std::string_view accepted_agent_id,
                                            std::optional<platform::imageasset::Prepared> image,
                                            const UpdateAgentRequest& request, const PartialUpdateInput* partial);
  base::Result<AgentDetail> UpdateAgentLocked(std::optional<platform::imageasset::Prepared> image,
                                              const UpdateAgentRequest& request, bool* identity_changed)
      REQUIRES(agent_mutation_mu_);
  base::Error UpdateAgentGroup(const Agent& current, std::string_view group) REQUIRES(agent_mutation_mu_);
  base::Error DeleteAgentWith(std::string_view accepted_agent_id, const DeleteAgentRequest& request);
  base::Error DeleteAgentWithValidation(std::string_view agent_id, const std::function<base::Error()>& check);
  void CleanupDeletedAgent(std::string_view agent_id);
  base::Result<GroupSummary> CreateGroupIn(std::string_view accepted_agent_id, const CreateGroupRequest& request);
  base::Result<GroupSummary> UpdateGroupIn(std::string_view accepted_agent_id, const UpdateGroupRequest* full,
                                           const PartialGroupUpdate* partial);
  base::Error DeleteGroupIn(std::string_view accepted_agent_id, const DeleteGroupRequest& request);
  // Runs `fn` as one change under agent_mutation_mu_ and publishes "list" when it succeeded.
  base::Error ListChange(std::string_view accepted_agent_id, const std::function<base::Error()>& fn);
  // ===== end of Agents and Groups: internals =====
  base::Result<int64_t> WriteFile(const MutationForm& form, std::string_view agent_id, std::string_view name,
                                  std::string_view body, int64_t expected_mtime);

  DefaultsSource* const defaults_;
  Runtime* const runtime_;
  Runtime* const activity_;  // the runtime when it reports activity
  const std::shared_ptr<Registry> registry_;
  ProviderSource* const providers_;
  const std::unique_ptr<Editor> editor_;
  TaskImpactSource* const tasks_;
  const std::unique_ptr<AgentManager> agent_onboarding_;
  const profiles::Scope profile_;
  const platform::paths::ProfileRoot files_;  // empty for the assistant's Owner

  // Serialises creation, update, deletion and removal of Agents (taken inside the mutation).
  base::Mutex agent_mutation_mu_;
  // Guards the preload-size notice state file of the Owner's Agents: each read-modify-write of
  // it holds the lock, so two dismissals cannot lose one another.
  base::Mutex notice_mu_;
  const base::Clock* notice_clock_ = nullptr;
  base::Result<std::string> NoticeStatePath() const;
  base::Result<PreloadNoticeState> ReadNoticeState(const std::string& path) REQUIRES(notice_mu_);
  base::Error WriteNoticeState(const std::string& path, const PreloadNoticeState& state) REQUIRES(notice_mu_);
  // The subscriber table, shared with the registrations so a late one finds it gone.
  const std::shared_ptr<Subscribers> subscribers_;

  // ===== Agents and Groups: state =====
  std::unique_ptr<groups::Store> groups_;
  std::unique_ptr<StatsSource> stats_;
  TranscriptIntegrityCache transcript_checks_;
  std::function<base::Error(std::string_view)> forget_preload_notice_;
  // ===== end of Agents and Groups: state =====
};

// The Profile's registry, identity editor and onboarding marks, from its Scope.
base::Result<std::shared_ptr<Registry>> NewProfileRegistry(const profiles::Scope& scope);
base::Result<FilesystemEditor> NewProfileEditor(const profiles::Scope& scope);
base::Result<std::unique_ptr<AgentManager>> NewProfileAgentManager(const profiles::Scope& scope);

}  // namespace domain::agents
