#pragma once
// The Profiles UI binding service ("profiles.ProfilesService"): the web UI's road to the
// Profiles Owner for listing Profiles with each window's own navigation, creating, editing,
// selecting and removing them, with a chunked image upload. It keeps no Profile state: every
// rule lives in the Owner. After each change it made it sends "profiles:changed" (no payload),
// after the Owner returned and before the reply; never after a failure.
//
// Selecting stores nothing: every window keeps its own selection and sends it with each
// ListProfiles.

#include <cstdint>
#include <string>
#include <vector>

#include "base/base64.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/result.h"
#include "domain/profiles/assistant_approval.h"
#include "domain/profiles/distribution.h"
#include "domain/profiles/owner.h"
#include "domain/profiles/update_plans.h"
#include "platform/imageasset/upload_calls.h"
#include "platform/webapp/runtime/event.h"

namespace domain::profiles::ui {

inline constexpr platform::webapp::runtime::EventType<void> kEventProfilesChanged{"profiles:changed"};
// Every report of a running update, to every window: receivers tell Profiles apart by profileId.
inline constexpr platform::webapp::runtime::EventType<UpdateProgress> kEventProfileUpdateProgress{
    "profiles:update-progress"};

// The assistant may only apply a plan whose conflicts the user decided; a plan without any is
// the user's to apply on the page.
inline constexpr base::Sentinel kErrNothingToApprove{
    "profiles: this update has no conflicts to decide; apply it on the update page"};
inline constexpr base::Sentinel kErrApprovalsUnavailable{"profiles: assistant approvals are unavailable"};

struct ListProfilesRequest {
  std::string profile_id;  // the calling window's selection; either may be empty
  std::string agent_id;
};
TW_JSON_FIELDS(ListProfilesRequest, base::json::Field("profileId", &ListProfilesRequest::profile_id),
               base::json::Field("agentId", &ListProfilesRequest::agent_id))

struct SuggestProfileIDRequest {
  std::string name;
};
TW_JSON_FIELDS(SuggestProfileIDRequest, base::json::Field("name", &SuggestProfileIDRequest::name))

struct ValidateProfileIDRequest {
  std::string profile_id;
};
TW_JSON_FIELDS(ValidateProfileIDRequest, base::json::Field("profileId", &ValidateProfileIDRequest::profile_id))

struct CreateProfileRequest {
  std::string id;
  std::string name;
  std::string image;
  std::string image_upload_id;
  std::string emoji;
  std::string color;
};
TW_JSON_FIELDS(CreateProfileRequest, base::json::Field("id", &CreateProfileRequest::id),
               base::json::Field("name", &CreateProfileRequest::name),
               base::json::OmitEmpty("image", &CreateProfileRequest::image),
               base::json::OmitEmpty("imageUploadId", &CreateProfileRequest::image_upload_id),
               base::json::OmitEmpty("emoji", &CreateProfileRequest::emoji),
               base::json::Field("color", &CreateProfileRequest::color))

struct UpdateProfileRequest {
  std::string profile_id;
  std::string name;
  std::string image;
  std::string image_upload_id;
  std::string emoji;
  std::string color;
};
TW_JSON_FIELDS(UpdateProfileRequest, base::json::Field("profileId", &UpdateProfileRequest::profile_id),
               base::json::Field("name", &UpdateProfileRequest::name),
               base::json::OmitEmpty("image", &UpdateProfileRequest::image),
               base::json::OmitEmpty("imageUploadId", &UpdateProfileRequest::image_upload_id),
               base::json::OmitEmpty("emoji", &UpdateProfileRequest::emoji),
               base::json::Field("color", &UpdateProfileRequest::color))

struct SelectProfileRequest {
  std::string profile_id;
};
TW_JSON_FIELDS(SelectProfileRequest, base::json::Field("profileId", &SelectProfileRequest::profile_id))

struct SelectAgentRequest {
  std::string profile_id;
  std::string agent_id;
};
TW_JSON_FIELDS(SelectAgentRequest, base::json::Field("profileId", &SelectAgentRequest::profile_id),
               base::json::Field("agentId", &SelectAgentRequest::agent_id))

struct ProfileRemovalImpactRequest {
  std::string profile_id;
};
TW_JSON_FIELDS(ProfileRemovalImpactRequest, base::json::Field("profileId", &ProfileRemovalImpactRequest::profile_id))

struct RemoveProfileRequest {
  std::string profile_id;
  std::string confirmation_name;
};
TW_JSON_FIELDS(RemoveProfileRequest, base::json::Field("profileId", &RemoveProfileRequest::profile_id),
               base::json::Field("confirmationName", &RemoveProfileRequest::confirmation_name))

// One Profile as the UI shows it. The deleted mark is not part of it.
struct ProfileView {
  std::string id;
  std::string name;
  std::string image;  // the image URL of a managed image, else the reference as stored
  std::string emoji;
  std::string color;
  bool root_backed = false;
  std::string published_profile_id;
  int64_t base_version = 0;
  bool can_push = false;
  bool can_update = false;
  bool can_remove = false;
  bool broken = false;
  std::string problem;
};
TW_JSON_FIELDS(ProfileView, base::json::Field("id", &ProfileView::id), base::json::Field("name", &ProfileView::name),
               base::json::OmitEmpty("image", &ProfileView::image), base::json::OmitEmpty("emoji", &ProfileView::emoji),
               base::json::Field("color", &ProfileView::color),
               base::json::Field("rootBacked", &ProfileView::root_backed),
               base::json::OmitEmpty("publishedProfileId", &ProfileView::published_profile_id),
               base::json::OmitEmpty("baseVersion", &ProfileView::base_version),
               base::json::Field("canPush", &ProfileView::can_push),
               base::json::Field("canUpdate", &ProfileView::can_update),
               base::json::Field("canRemove", &ProfileView::can_remove),
               base::json::Field("broken", &ProfileView::broken),
               base::json::OmitEmpty("problem", &ProfileView::problem))

struct ListProfilesResponse {
  std::vector<ProfileView> profiles;
  std::string selected_profile_id;
  std::string selected_agent_id;
  bool can_publish_profiles = false;
  bool can_pull_profiles = false;
};
TW_JSON_FIELDS(ListProfilesResponse, base::json::Field("profiles", &ListProfilesResponse::profiles),
               base::json::Field("selectedProfileId", &ListProfilesResponse::selected_profile_id),
               base::json::Field("selectedAgentId", &ListProfilesResponse::selected_agent_id),
               base::json::Field("canPublishProfiles", &ListProfilesResponse::can_publish_profiles),
               base::json::Field("canPullProfiles", &ListProfilesResponse::can_pull_profiles))

struct NavigationView {
  std::string selected_profile_id;
  std::string selected_agent_id;
};
TW_JSON_FIELDS(NavigationView, base::json::Field("selectedProfileId", &NavigationView::selected_profile_id),
               base::json::Field("selectedAgentId", &NavigationView::selected_agent_id))

struct SuggestProfileIDResponse {
  std::string profile_id;
};
TW_JSON_FIELDS(SuggestProfileIDResponse, base::json::Field("profileId", &SuggestProfileIDResponse::profile_id))

struct PrepareProfilePushRequest {
  std::string profile_id;
  std::vector<std::string> sensitive_selection_ids;
};
TW_JSON_FIELDS(PrepareProfilePushRequest, base::json::Field("profileId", &PrepareProfilePushRequest::profile_id),
               base::json::Field("sensitiveSelectionIds", &PrepareProfilePushRequest::sensitive_selection_ids))

struct PreviewProfilePushChangeRequest {
  std::string profile_id;
  int64_t expected_current_version = 0;
  std::string expected_review_token;
  std::vector<std::string> sensitive_selection_ids;
  std::string path;
};
TW_JSON_FIELDS(PreviewProfilePushChangeRequest,
               base::json::Field("profileId", &PreviewProfilePushChangeRequest::profile_id),
               base::json::Field("expectedCurrentVersion", &PreviewProfilePushChangeRequest::expected_current_version),
               base::json::Field("expectedReviewToken", &PreviewProfilePushChangeRequest::expected_review_token),
               base::json::Field("sensitiveSelectionIds", &PreviewProfilePushChangeRequest::sensitive_selection_ids),
               base::json::Field("path", &PreviewProfilePushChangeRequest::path))

struct PushProfileRequest {
  std::string profile_id;
  int64_t expected_current_version = 0;
  std::string expected_content_digest;
  std::string expected_review_token;
  std::vector<std::string> sensitive_selection_ids;
  std::string changelog;
};
TW_JSON_FIELDS(PushProfileRequest, base::json::Field("profileId", &PushProfileRequest::profile_id),
               base::json::Field("expectedCurrentVersion", &PushProfileRequest::expected_current_version),
               base::json::Field("expectedContentDigest", &PushProfileRequest::expected_content_digest),
               base::json::Field("expectedReviewToken", &PushProfileRequest::expected_review_token),
               base::json::Field("sensitiveSelectionIds", &PushProfileRequest::sensitive_selection_ids),
               base::json::Field("changelog", &PushProfileRequest::changelog))

struct PushProfileResult {
  bool published = false;
  bool review_required = false;
  std::string guidance;
  std::optional<platform::accountapi::PublishReceipt> receipt;
};
TW_JSON_FIELDS(PushProfileResult, base::json::Field("published", &PushProfileResult::published),
               base::json::Field("reviewRequired", &PushProfileResult::review_required),
               base::json::OmitEmpty("guidance", &PushProfileResult::guidance),
               base::json::OmitEmpty("receipt", &PushProfileResult::receipt))

struct ResetPublishedProfileLinkRequest {
  std::string profile_id;
  std::string expected_published_profile_id;
  int64_t expected_base_version = 0;
};
TW_JSON_FIELDS(ResetPublishedProfileLinkRequest,
               base::json::Field("profileId", &ResetPublishedProfileLinkRequest::profile_id),
               base::json::Field("expectedPublishedProfileId",
                                 &ResetPublishedProfileLinkRequest::expected_published_profile_id),
               base::json::Field("expectedBaseVersion", &ResetPublishedProfileLinkRequest::expected_base_version))

struct ListPublishedProfilesRequest {
  std::string cursor;
};
TW_JSON_FIELDS(ListPublishedProfilesRequest, base::json::OmitEmpty("cursor", &ListPublishedProfilesRequest::cursor))

struct ListPublishedProfilesResponse {
  std::vector<platform::accountapi::PublishedProfile> profiles;
  std::string next_cursor;
};
TW_JSON_FIELDS(ListPublishedProfilesResponse, base::json::Field("profiles", &ListPublishedProfilesResponse::profiles),
               base::json::OmitEmpty("nextCursor", &ListPublishedProfilesResponse::next_cursor))

struct PullPublishedProfileRequest {
  std::string published_profile_id;
  int64_t version = 0;
  std::string id;
  std::string name;
  std::string image_choice;
  std::string image_upload_id;
  std::string emoji;
  std::string color;
};
TW_JSON_FIELDS(PullPublishedProfileRequest,
               base::json::Field("publishedProfileId", &PullPublishedProfileRequest::published_profile_id),
               base::json::Field("version", &PullPublishedProfileRequest::version),
               base::json::Field("id", &PullPublishedProfileRequest::id),
               base::json::Field("name", &PullPublishedProfileRequest::name),
               base::json::Field("imageChoice", &PullPublishedProfileRequest::image_choice),
               base::json::OmitEmpty("imageUploadId", &PullPublishedProfileRequest::image_upload_id),
               base::json::OmitEmpty("emoji", &PullPublishedProfileRequest::emoji),
               base::json::Field("color", &PullPublishedProfileRequest::color))

struct CheckProfileUpdateRequest {
  std::string profile_id;
};
TW_JSON_FIELDS(CheckProfileUpdateRequest, base::json::Field("profileId", &CheckProfileUpdateRequest::profile_id))

struct PrepareProfileUpdateRequest {
  std::string profile_id;
  int64_t target_version = 0;
};
TW_JSON_FIELDS(PrepareProfileUpdateRequest, base::json::Field("profileId", &PrepareProfileUpdateRequest::profile_id),
               base::json::Field("targetVersion", &PrepareProfileUpdateRequest::target_version))

struct PreviewProfileUpdateChangeRequest {
  std::string profile_id;
  std::string plan_id;
  std::string kind;
  std::string id;
};
TW_JSON_FIELDS(PreviewProfileUpdateChangeRequest,
               base::json::Field("profileId", &PreviewProfileUpdateChangeRequest::profile_id),
               base::json::Field("planId", &PreviewProfileUpdateChangeRequest::plan_id),
               base::json::Field("kind", &PreviewProfileUpdateChangeRequest::kind),
               base::json::Field("id", &PreviewProfileUpdateChangeRequest::id))

struct PreviewProfileUpdateConflictsRequest {
  std::string profile_id;
  std::string plan_id;
};
TW_JSON_FIELDS(PreviewProfileUpdateConflictsRequest,
               base::json::Field("profileId", &PreviewProfileUpdateConflictsRequest::profile_id),
               base::json::Field("planId", &PreviewProfileUpdateConflictsRequest::plan_id))

struct ApplyProfileUpdateRequest {
  std::string profile_id;
  std::string plan_id;
  std::vector<UpdateResolution> resolutions;
};
TW_JSON_FIELDS(ApplyProfileUpdateRequest, base::json::Field("profileId", &ApplyProfileUpdateRequest::profile_id),
               base::json::Field("planId", &ApplyProfileUpdateRequest::plan_id),
               base::json::Field("resolutions", &ApplyProfileUpdateRequest::resolutions))

struct CancelProfileUpdateRequest {
  std::string profile_id;
  std::string plan_id;
};
TW_JSON_FIELDS(CancelProfileUpdateRequest, base::json::Field("profileId", &CancelProfileUpdateRequest::profile_id),
               base::json::Field("planId", &CancelProfileUpdateRequest::plan_id))

struct ApproveProfileUpdateForAssistantRequest {
  std::string profile_id;
  std::string plan_id;
  std::vector<UpdateResolution> resolutions;
};
TW_JSON_FIELDS(ApproveProfileUpdateForAssistantRequest,
               base::json::Field("profileId", &ApproveProfileUpdateForAssistantRequest::profile_id),
               base::json::Field("planId", &ApproveProfileUpdateForAssistantRequest::plan_id),
               base::json::Field("resolutions", &ApproveProfileUpdateForAssistantRequest::resolutions))

// What the user pastes into Halvor's chat: the plan's approval text, " · " and the code.
struct AssistantApproval {
  std::string approval;
};
TW_JSON_FIELDS(AssistantApproval, base::json::Field("approval", &AssistantApproval::approval))

// The picture's chunked upload calls come from UploadCalls (see ProfilesBinding).
class ProfilesService : public platform::imageasset::UploadCalls {
 public:
  // `owner`, `uploads` (this service's own) and `approvals` (shared with the assistant's tools,
  // which redeem what this service issues) outlive the service. Without `approvals` the
  // assistant's approval is refused.
  ProfilesService(Owner& owner, platform::imageasset::UploadManager& uploads, platform::webapp::runtime::Emitter emit,
                  AssistantApprovals* approvals = nullptr);

  base::Result<ListProfilesResponse> ListProfiles(const ListProfilesRequest& request);
  base::Result<SuggestProfileIDResponse> SuggestProfileID(const SuggestProfileIDRequest& request);
  base::Result<IDValidation> ValidateProfileID(const ValidateProfileIDRequest& request);
  base::Result<ProfileView> CreateProfile(const CreateProfileRequest& request);
  base::Result<ProfileView> UpdateProfile(const UpdateProfileRequest& request);
  base::Result<ProfileView> SelectProfile(const SelectProfileRequest& request);
  base::Result<NavigationView> SelectAgent(const SelectAgentRequest& request);
  base::Result<RemovalImpact> ProfileRemovalImpact(const ProfileRemovalImpactRequest& request);
  base::Error RemoveProfile(const RemoveProfileRequest& request);
  // The upload belongs to the caller that began it; create and edit take it by its id alone.

  // Publishing and pulling: the review page, the review that falls back to the link reset when
  // the Published Profile is gone, the push (a stale review is an ordinary reply asking for a
  // new one), the reset, the catalog and the pull.
  base::Result<PushPreview> PrepareProfilePush(const base::Context& ctx, const PrepareProfilePushRequest& request);
  base::Result<PushPreparation> PrepareProfilePushReview(const base::Context& ctx,
                                                         const PrepareProfilePushRequest& request);
  // One file of the review beside its current published version (publish_review.cc).
  base::Result<ProfileChangePreview> PreviewProfilePushChange(const base::Context& ctx,
                                                              const PreviewProfilePushChangeRequest& request);
  base::Result<PushProfileResult> PushProfile(const base::Context& ctx, const PushProfileRequest& request);
  base::Result<ProfileView> ResetPublishedProfileLink(const base::Context& ctx,
                                                      const ResetPublishedProfileLinkRequest& request);
  base::Result<ListPublishedProfilesResponse> ListPublishedProfiles(const base::Context& ctx,
                                                                    const ListPublishedProfilesRequest& request);
  base::Result<ProfileView> PullPublishedProfile(const base::Context& ctx, const PullPublishedProfileRequest& request);

  // Updates (update.cc): the check, the plan to a chosen version, and its previews; none of
  // them changes the Profile, so none announces a change.
  base::Result<UpdateAvailability> CheckProfileUpdate(const base::Context& ctx,
                                                      const CheckProfileUpdateRequest& request);
  base::Result<UpdatePlan> PrepareProfileUpdate(const base::Context& ctx, const PrepareProfileUpdateRequest& request);
  base::Result<ProfileChangePreview> PreviewProfileUpdateChange(const base::Context& ctx,
                                                                const PreviewProfileUpdateChangeRequest& request);
  base::Result<std::vector<UpdateConflictPreview>> PreviewProfileUpdateConflicts(
      const base::Context& ctx, const PreviewProfileUpdateConflictsRequest& request);
  // Installs the plan with the user's choices; every progress report goes out at once as
  // "profiles:update-progress", and only a finished update announces "profiles:changed".
  base::Result<ProfileView> ApplyProfileUpdate(const base::Context& ctx, const ApplyProfileUpdateRequest& request);
  base::Error CancelProfileUpdate(const base::Context& ctx, const CancelProfileUpdateRequest& request);
  // A one-time code that lets the assistant apply the Profile's current conflict plan with
  // exactly these choices. The reply is the only place the code goes: no event, no log.
  base::Result<AssistantApproval> ApproveProfileUpdateForAssistant(
      const base::Context& ctx, const ApproveProfileUpdateForAssistantRequest& request);

 private:
  Owner& owner_;
  const platform::webapp::runtime::Emitter emit_;
  AssistantApprovals* const approvals_;
};

ProfileView ToView(const Profile& profile, bool can_push, bool can_update);
// The two upload failures a user can act on become a form error on "imageUploadId".
base::Error ExplainProfileImageUpload(base::Error err);

}  // namespace domain::profiles::ui
