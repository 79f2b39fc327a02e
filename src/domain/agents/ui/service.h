#pragma once
// The Agents UI binding service ("agents.AgentsService"): the web UI's road to the Agents
// Owners. Each call finds the Owner it is about (Halvor's for the Agent id "assistant", the
// named Profile's otherwise), forwards to one Owner operation and returns its reply and error
// unchanged. The service itself runs the chunked upload of Agent pictures, opens an Agent's
// folder from the native window, and turns every Owner's change notices into UI events: the
// first call that reaches an Owner subscribes to it, once.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/base64.h"
#include "base/context.h"
#include "base/json.h"
#include "base/result.h"
#include "base/sync.h"
#include "domain/agents/owner.h"
#include "platform/imageasset/upload_calls.h"
#include "platform/imageasset/uploads.h"
#include "platform/webapp/runtime/event.h"

namespace domain::agents::ui {

struct ProfileRequest {
  std::string profile_id;
};
TW_JSON_FIELDS(ProfileRequest, base::json::OmitEmpty("profileId", &ProfileRequest::profile_id))

struct ReadAgentFileRequest {
  std::string profile_id;
  std::string agent_id;
  std::string name;
};
TW_JSON_FIELDS(ReadAgentFileRequest, base::json::OmitEmpty("profileId", &ReadAgentFileRequest::profile_id),
               base::json::Field("agentId", &ReadAgentFileRequest::agent_id),
               base::json::Field("name", &ReadAgentFileRequest::name))

struct WriteAgentFileRequest {
  std::string profile_id;
  std::string agent_id;
  std::string name;
  std::string body;
  int64_t expected_mtime = 0;
};
TW_JSON_FIELDS(WriteAgentFileRequest, base::json::OmitEmpty("profileId", &WriteAgentFileRequest::profile_id),
               base::json::Field("agentId", &WriteAgentFileRequest::agent_id),
               base::json::Field("name", &WriteAgentFileRequest::name),
               base::json::Field("body", &WriteAgentFileRequest::body),
               base::json::Field("expectedMtime", &WriteAgentFileRequest::expected_mtime))

struct WriteSharedUserFileRequest {
  std::string profile_id;
  std::string body;
  int64_t expected_mtime = 0;
};
TW_JSON_FIELDS(WriteSharedUserFileRequest, base::json::OmitEmpty("profileId", &WriteSharedUserFileRequest::profile_id),
               base::json::Field("body", &WriteSharedUserFileRequest::body),
               base::json::Field("expectedMtime", &WriteSharedUserFileRequest::expected_mtime))

struct FileMeta {
  int64_t mtime = 0;
};
TW_JSON_FIELDS(FileMeta, base::json::Field("mtime", &FileMeta::mtime))

using OpenAgentFolderRequest = AgentRequest;
using PreloadCostsRequest = AgentRequest;
using PreloadSizeNoticeRequest = AgentRequest;

// The payloads of the three events.
struct AgentsListChanged {
  std::string profile_id;  // empty for Halvor's Owner
};
TW_JSON_FIELDS(AgentsListChanged, base::json::Field("profileId", &AgentsListChanged::profile_id))
struct AgentChanged {
  std::string profile_id;
  std::string agent_id;
};
TW_JSON_FIELDS(AgentChanged, base::json::Field("profileId", &AgentChanged::profile_id),
               base::json::Field("agentId", &AgentChanged::agent_id))

inline constexpr platform::webapp::runtime::EventType<AgentsListChanged> kEventListChanged{"agents:list-changed"};
inline constexpr platform::webapp::runtime::EventType<AgentChanged> kEventKnobsChanged{"agents:knobs-changed"};
inline constexpr platform::webapp::runtime::EventType<AgentChanged> kEventIdentityChanged{"agents:identity-changed"};

// Finds the Owner of a call. Implemented by the composition root's Profile runtime set.
class AgentOwners {
 public:
  virtual ~AgentOwners() = default;
  virtual base::Result<std::shared_ptr<Owner>> ResolveAgentOwner(const std::string& profile_id,
                                                                 const std::string& agent_id) = 0;
};

// Opens a URL on the desktop ("file://" + a folder).
using OpenURLFunc = std::function<base::Error(const std::string& url)>;
// Runs "xdg-open" on the URL and waits for it.
base::Error OpenDesktopURL(const std::string& url);

// The picture's chunked upload calls come from UploadCalls, over sessions of this service's own
// (see AgentsBinding).
class AgentsService : public platform::imageasset::UploadCalls {
 public:
  // `owners` outlives the service; the service keeps its own upload manager.
  AgentsService(AgentOwners* owners, platform::webapp::runtime::Emitter emit, OpenURLFunc open = OpenDesktopURL);
  ~AgentsService();
  AgentsService(const AgentsService&) = delete;
  AgentsService& operator=(const AgentsService&) = delete;

  base::Result<std::vector<AgentSummary>> ListAgents(const ProfileRequest& request);
  base::Result<AgentDetail> GetAgent(const GetAgentRequest& request);
  base::Result<AgentDirectory> GetAgentDirectory(const ProfileRequest& request);
  base::Result<GroupSummary> CreateGroup(const CreateGroupRequest& request);
  base::Result<GroupSummary> UpdateGroup(const UpdateGroupRequest& request);
  base::Error DeleteGroup(const DeleteGroupRequest& request);
  base::Error MoveAgentDirectoryItem(const MoveAgentDirectoryItemRequest& request);
  base::Result<AgentIDSuggestion> SuggestAgentID(const SuggestAgentIDRequest& request);
  base::Result<AgentIDValidation> ValidateAgentID(const ValidateAgentIDRequest& request);
  base::Result<AgentDetail> CreateAgent(const CreateAgentRequest& request);
  base::Result<AgentDetail> UpdateAgent(const UpdateAgentRequest& request);
  base::Error DeleteAgent(const DeleteAgentRequest& request);
  base::Error RemoveBrokenAgent(const RemoveBrokenAgentRequest& request);
  base::Result<agents::DeleteAgentImpact> DeleteAgentImpact(const DeleteAgentImpactRequest& request);
  base::Result<agents::AgentStats> AgentStats(const AgentStatsRequest& request);
  base::Result<FileBody> ReadAgentFile(const ReadAgentFileRequest& request);
  base::Result<FileMeta> WriteAgentFile(const WriteAgentFileRequest& request);
  base::Result<FileBody> ReadSharedUserFile(const ProfileRequest& request);
  base::Result<FileMeta> WriteSharedUserFile(const WriteSharedUserFileRequest& request);
  base::Result<Pipeline> GetPipeline(const GetPipelineRequest& request);
  base::Result<AgentKnobsWire> GetAgentKnobs(const AgentKnobsRequest& request);
  base::Result<AgentKnobsWire> SetAgentKnobs(const SetAgentKnobsRequest& request);
  base::Result<AgentReadinessWire> GetAgentReadiness(const AgentReadinessRequest& request);
  base::Result<DefaultConfiguration> GetAgentDefaultsConfiguration();
  base::Result<std::vector<AvailableModel>> GetAvailableModels();
  base::Result<PreloadCosts> EstimatePreloadCosts(const PreloadCostsRequest& request);
  base::Result<PreloadSizeNotice> GetPreloadSizeNotice(const PreloadSizeNoticeRequest& request);
  base::Error DismissPreloadSizeNotice(const PreloadSizeNoticeRequest& request);
  base::Error OpenAgentFolder(const base::Context& ctx, const OpenAgentFolderRequest& request);  // native only

  // Window-framework hooks: events and the folder opener work from start-up on; shut-down
  // ends every change subscription.
  base::Error ServiceStartup(const base::Context& ctx);
  base::Error ServiceShutdown();

  // For tests: how many Owners the service is subscribed to.
  size_t SubscriptionCount();

 private:
  struct Subscription {
    std::weak_ptr<Owner> owner;
    base::Registration registration;
  };
  base::Result<std::shared_ptr<Owner>> Resolve(const std::string& profile_id, const std::string& agent_id);
  void Publish(const Change& change);

  AgentOwners* const owners_;
  const platform::webapp::runtime::Emitter emit_;
  const OpenURLFunc open_;
  std::atomic<bool> started_ = false;
  base::Mutex mu_;
  std::map<const Owner*, Subscription> subscriptions_ GUARDED_BY(mu_);
};

// The two upload failures a user can act on become a form error on "avatarUploadId".
base::Error ExplainAgentImageUpload(base::Error err);

}  // namespace domain::agents::ui
