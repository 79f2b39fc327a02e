/*
 * Carries web UI calls to the Owner they concern and carries the Owner's change notices back as UI
 * events. A forwarded call goes through Resolve, which finds the Owner and, on first contact,
 * subscribes Publish to it; the Owner operation then runs. The subscription map is shared by
 * concurrent calls and guarded by mu_, while started_ gates events and the folder opener.
 * ServiceStartup has to run before either works, and shut-down, run by the destructor too, ends
 * the subscriptions that point back at this object.
 */
#include "domain/agents/ui/service.h"

#include <optional>

#include "base/format.h"
#include "base/process/process.h"
#include "domain/agents/messages.h"
#include "platform/callorigin/callorigin.h"
#include "platform/imageasset/imageasset.h"

namespace domain::agents::ui {

namespace imageasset = platform::imageasset;

namespace {

// One source for the wording, used by the inherited upload calls and by ExplainAgentImageUpload,
// so a failed upload reads the same from both. "avatarUploadId" has to match the request field,
// because the form error is shown against it.
imageasset::UploadCallTexts AgentImageUploadTexts() {
  return {"agents", "image upload", "avatarUploadId", FormText(FormMsg::kAvatar), FormText(FormMsg::kUploadGone)};
}

}  // namespace

// Default opener of the constructor; the prefix marks the failure as coming from the folder call.
base::Error OpenDesktopURL(const std::string& url) {
  return base::Wrap(base::process::OpenWithDesktop(url), "agents: open folder");
}

base::Error ExplainAgentImageUpload(base::Error err) {
  return imageasset::ExplainUploadFailure(std::move(err), AgentImageUploadTexts());
}

// The opener may be an empty function; OpenAgentFolder checks for that before calling it.
AgentsService::AgentsService(AgentOwners* owners, platform::webapp::runtime::Emitter emit, OpenURLFunc open)
    : UploadCalls(AgentImageUploadTexts()), owners_(owners), emit_(std::move(emit)), open_(std::move(open)) {}

// The subscribed callbacks capture this object, so they have to end before its members go.
AgentsService::~AgentsService() { (void)ServiceShutdown(); }

// Notices that arrive before this flag is set are dropped, not kept for later.
base::Error AgentsService::ServiceStartup(const base::Context&) {
  started_ = true;
  return {};
}

base::Error AgentsService::ServiceShutdown() {
  std::map<const Owner*, Subscription> ended;
  {
    // Swapping empties the map in one step under the lock. A second run, such as the destructor
    // after an explicit shut-down, finds an empty map and ends nothing twice.
    base::MutexLock lock(mu_);
    ended.swap(subscriptions_);
  }
  ended.clear();  // ends each registration outside the lock
  return {};
}

// Counts map entries, which are keyed by Owner address: two Profile names that lead to one Owner
// count as 1.
size_t AgentsService::SubscriptionCount() {
  base::MutexLock lock(mu_);
  return subscriptions_.size();
}

// Fails when no resolver is set, when the resolver fails and when it returns a null Owner, so
// callers can use the result without a null check.
base::Result<std::shared_ptr<Owner>> AgentsService::Resolve(const std::string& profile_id,
                                                            const std::string& agent_id) {
  if (owners_ == nullptr) return base::Error::New("agents: owner not configured");
  std::shared_ptr<Owner> owner = TRY(owners_->ResolveAgentOwner(profile_id, agent_id));
  if (!owner) return base::Error::New("agents: owner not configured");
  // Taken after the resolver has returned, so that call runs without mu_. It is then held from the
  // look-up to the store; otherwise two first calls at once could both subscribe and the UI would
  // get each event twice.
  base::MutexLock lock(mu_);
  auto it = subscriptions_.find(owner.get());
  // An Owner gone with its Profile may leave its address to a new one: that one is subscribed
  // afresh.
  if (it != subscriptions_.end() && !it->second.owner.expired()) return owner;
  // The Owner is held weakly here, so a subscription does not keep a removed Profile's Owner
  // alive.
  Subscription sub{owner, owner->Subscribe([this](const Change& c) { Publish(c); })};
  // Assignment rather than insertion, because a stale entry for the same address may still be
  // there and has to be replaced.
  subscriptions_[owner.get()] = std::move(sub);
  return owner;
}

// Turns one notice into at most one event; a kind other than these three is ignored. A list change
// names just the Profile, the other two name the Agent as well.
void AgentsService::Publish(const Change& change) {
  if (!started_) return;
  if (change.kind == kChangeList) {
    emit_(kEventListChanged, AgentsListChanged{change.profile_id});
  } else if (change.kind == kChangeKnobs) {
    emit_(kEventKnobsChanged, AgentChanged{change.profile_id, change.agent_id});
  } else if (change.kind == kChangeIdentity) {
    emit_(kEventIdentityChanged, AgentChanged{change.profile_id, change.agent_id});
  }
}

// --- forwarding ---

base::Result<std::vector<AgentSummary>> AgentsService::ListAgents(const ProfileRequest& q) {
  // Calls about a whole Profile pass an empty Agent id, so the Profile id alone picks the Owner.
  return TRY(Resolve(q.profile_id, ""))->ListAgents();
}
base::Result<AgentDetail> AgentsService::GetAgent(const GetAgentRequest& q) {
  return TRY(Resolve(q.profile_id, q.agent_id))->GetAgent(q);
}
base::Result<AgentDirectory> AgentsService::GetAgentDirectory(const ProfileRequest& q) {
  return TRY(Resolve(q.profile_id, ""))->GetAgentDirectory();
}
base::Result<GroupSummary> AgentsService::CreateGroup(const CreateGroupRequest& q) {
  return TRY(Resolve(q.profile_id, ""))->CreateGroupFromAcceptedWork("", q);
}
base::Result<GroupSummary> AgentsService::UpdateGroup(const UpdateGroupRequest& q) {
  return TRY(Resolve(q.profile_id, ""))->UpdateGroup(q);
}
base::Error AgentsService::DeleteGroup(const DeleteGroupRequest& q) {
  return TRY(Resolve(q.profile_id, ""))->DeleteGroup(q);
}
base::Error AgentsService::MoveAgentDirectoryItem(const MoveAgentDirectoryItemRequest& q) {
  return TRY(Resolve(q.profile_id, ""))->MoveAgentDirectoryItem(q);
}
base::Result<AgentIDSuggestion> AgentsService::SuggestAgentID(const SuggestAgentIDRequest& q) {
  return TRY(Resolve(q.profile_id, ""))->SuggestAgentID(q);
}
base::Result<AgentIDValidation> AgentsService::ValidateAgentID(const ValidateAgentIDRequest& q) {
  return TRY(Resolve(q.profile_id, ""))->ValidateAgentID(q);
}

base::Result<AgentDetail> AgentsService::CreateAgent(const CreateAgentRequest& q) {
  // Resolved before the upload is taken: a call for an unknown Profile fails here and leaves the
  // picture available for another try.
  std::shared_ptr<Owner> owner = TRY(Resolve(q.profile_id, q.agent_id));
  // Taking uses the upload up. A used, unknown or unfinished id ends the call here, before the
  // Owner creates anything; a request without a picture goes on to the plain CreateAgent.
  std::optional<imageasset::Prepared> picture = TRY(TakeUploadToken(q.avatar_upload_id));
  if (picture) return owner->CreateAgentPrepared(std::move(*picture), q);
  return owner->CreateAgent(q);
}

base::Result<AgentDetail> AgentsService::UpdateAgent(const UpdateAgentRequest& q) {
  std::shared_ptr<Owner> owner = TRY(Resolve(q.profile_id, q.agent_id));
  // Same order as in CreateAgent: the Owner first, then the single-use picture.
  std::optional<imageasset::Prepared> picture = TRY(TakeUploadToken(q.avatar_upload_id));
  if (picture) return owner->UpdateAgentPrepared(std::move(*picture), q);
  return owner->UpdateAgent(q);
}

base::Error AgentsService::DeleteAgent(const DeleteAgentRequest& q) {
  return TRY(Resolve(q.profile_id, q.agent_id))->DeleteAgent(q);
}
base::Error AgentsService::RemoveBrokenAgent(const RemoveBrokenAgentRequest& q) {
  return TRY(Resolve(q.profile_id, q.agent_id))->RemoveBrokenAgent(q);
}
// The return type is qualified because inside the class the plain name means this method.
base::Result<agents::DeleteAgentImpact> AgentsService::DeleteAgentImpact(const DeleteAgentImpactRequest& q) {
  return TRY(Resolve(q.profile_id, q.agent_id))->DeleteAgentImpact(q);
}
base::Result<agents::AgentStats> AgentsService::AgentStats(const AgentStatsRequest& q) {
  return TRY(Resolve(q.profile_id, q.agent_id))->AgentStats(q);
}
base::Result<FileBody> AgentsService::ReadAgentFile(const ReadAgentFileRequest& q) {
  return TRY(Resolve(q.profile_id, q.agent_id))->ReadAgentFile(q.agent_id, q.name);
}
base::Result<FileMeta> AgentsService::WriteAgentFile(const WriteAgentFileRequest& q) {
  std::shared_ptr<Owner> owner = TRY(Resolve(q.profile_id, q.agent_id));
  // The Owner returns a bare modification time; FileMeta wraps it so the UI gets an object such as
  // {"mtime":5}.
  return FileMeta{TRY(owner->WriteAgentFile(q.agent_id, q.name, q.body, q.expected_mtime))};
}
base::Result<FileBody> AgentsService::ReadSharedUserFile(const ProfileRequest& q) {
  return TRY(Resolve(q.profile_id, ""))->ReadSharedUserFile();
}
base::Result<FileMeta> AgentsService::WriteSharedUserFile(const WriteSharedUserFileRequest& q) {
  std::shared_ptr<Owner> owner = TRY(Resolve(q.profile_id, ""));
  return FileMeta{TRY(owner->WriteSharedUserFile(q.body, q.expected_mtime))};
}
base::Result<Pipeline> AgentsService::GetPipeline(const GetPipelineRequest& q) {
  return TRY(Resolve(q.profile_id, q.agent_id))->GetPipeline(q);
}
base::Result<AgentKnobsWire> AgentsService::GetAgentKnobs(const AgentKnobsRequest& q) {
  return TRY(Resolve(q.profile_id, q.agent_id))->GetAgentKnobs(q);
}
base::Result<AgentKnobsWire> AgentsService::SetAgentKnobs(const SetAgentKnobsRequest& q) {
  return TRY(Resolve(q.profile_id, q.agent_id))->SetAgentKnobs(q);
}
base::Result<AgentReadinessWire> AgentsService::GetAgentReadiness(const AgentReadinessRequest& q) {
  return TRY(Resolve(q.profile_id, q.agent_id))->GetAgentReadiness(q);
}
base::Result<DefaultConfiguration> AgentsService::GetAgentDefaultsConfiguration() {
  // The assistant's Agent id selects its Owner without a Profile, so this works when no Profile
  // exists.
  return TRY(Resolve("", std::string(kAssistantID)))->GetAgentDefaultsConfiguration();
}
base::Result<std::vector<AvailableModel>> AgentsService::GetAvailableModels() {
  return TRY(Resolve("", std::string(kAssistantID)))->GetAvailableModels();
}
base::Result<PreloadCosts> AgentsService::EstimatePreloadCosts(const PreloadCostsRequest& q) {
  std::shared_ptr<Owner> owner = TRY(Resolve(q.profile_id, q.agent_id));
  // This call goes to the runtime and not to an Owner operation, so it checks its own
  // preconditions. Resolve accepts an empty Agent id, hence the test here.
  if (q.agent_id.empty()) return base::Wrapf(kErrInvalidAgentID, "agents: empty agent id");
  if (owner->runtime() == nullptr) return kErrRuntimeNotConfigured;
  return owner->runtime()->EstimatePreloadCosts(q.agent_id);
}
base::Result<PreloadSizeNotice> AgentsService::GetPreloadSizeNotice(const PreloadSizeNoticeRequest& q) {
  return TRY(Resolve(q.profile_id, q.agent_id))->GetPreloadSizeNotice(q.profile_id, q.agent_id);
}
base::Error AgentsService::DismissPreloadSizeNotice(const PreloadSizeNoticeRequest& q) {
  return TRY(Resolve(q.profile_id, q.agent_id))->DismissPreloadSizeNotice(q.profile_id, q.agent_id);
}

base::Error AgentsService::OpenAgentFolder(const base::Context& ctx, const OpenAgentFolderRequest& q) {
  // Comes first, so a browser caller is refused before the Agent is looked up and learns nothing
  // about whether it exists.
  TRY(platform::callorigin::RequireNative(ctx));
  std::shared_ptr<Owner> owner = TRY(Resolve(q.profile_id, q.agent_id));
  std::string folder = TRY(owner->AgentFolder(q.agent_id));
  // Checked after the folder look-up, so an unknown Agent is reported ahead of a missing opener.
  if (!started_ || !open_) return base::Error::New("agents: browser not configured");
  return open_("file://" + folder);
}

}  // namespace domain::agents::ui
