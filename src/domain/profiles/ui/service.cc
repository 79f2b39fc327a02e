/*
 * Turns the web UI's requests into Owner inputs and the Owner's answers into view structs. TRY
 * leaves a method at the first error, so an emit_ placed after it runs only on success. Where a
 * request names an uploaded picture, the upload is taken before the Owner is asked to change
 * anything. ListProfiles works out the push and update flags for each Profile, while several other
 * replies carry fixed values.
 */
#include "domain/profiles/ui/service.h"

#include "base/format.h"
#include "domain/profiles/messages.h"
#include "platform/imageasset/imageasset.h"
#include "platform/imageasset/uploads.h"

namespace domain::profiles::ui {

namespace imageasset = platform::imageasset;

namespace {

// Shared by the constructor and ExplainProfileImageUpload, so upload failures get the same wording
// and the same form field on both paths. The values are filled by position.
imageasset::UploadCallTexts ProfileImageUploadTexts() {
  return {"profiles", "image upload", "imageUploadId", std::string(Text(Msg::kUploadInvalid)),
          std::string(Text(Msg::kUploadGone))};
}

}  // namespace

ProfileView ToView(const Profile& p, bool can_push, bool can_update) {
  ProfileView v;
  v.id = p.id;
  v.name = p.name;
  // A managed reference becomes the image route, the Profile id, a slash and the reference, so for
  // id "work" the URL ends in "work/" and the reference. Any other value passes through as stored.
  v.image =
      imageasset::IsManagedReference(p.image, kImagePrefix) ? std::string(kImageRoute) + p.id + "/" + p.image : p.image;
  v.emoji = p.emoji;
  v.color = p.color;
  v.root_backed = p.root_backed;
  v.published_profile_id = p.published_profile_id;
  v.base_version = p.base_version;
  v.can_push = can_push;
  v.can_update = can_update;
  // This flag follows from the Profile alone. Push and update also depend on what the Owner has
  // available, which Profile doesn't carry, so the caller passes them in.
  v.can_remove = !p.root_backed && !p.broken;
  v.broken = p.broken;
  v.problem = p.problem;
  return v;
}

base::Error ExplainProfileImageUpload(base::Error err) {
  return imageasset::ExplainUploadFailure(std::move(err), ProfileImageUploadTexts());
}

ProfilesService::ProfilesService(Owner& owner, imageasset::UploadManager& uploads,
                                 platform::webapp::runtime::Emitter emit, AssistantApprovals* approvals)
    : UploadCalls(uploads, ProfileImageUploadTexts()), owner_(owner), emit_(std::move(emit)), approvals_(approvals) {}

base::Result<ListProfilesResponse> ProfilesService::ListProfiles(const ListProfilesRequest& q) {
  std::vector<Profile> all = TRY(owner_.List());
  Navigation nav = TRY(owner_.NavigationFor(q.profile_id, q.agent_id));
  // Read once, so the flags of every Profile and the two totals in the reply rest on the same
  // answer.
  const DistributionAvailability available = owner_.Availability();
  const bool can_publish = available.can_publish;
  const bool can_pull = available.can_pull;
  ListProfilesResponse out;
  for (const Profile& p : all) {
    bool can_push = can_publish && !p.broken;
    // Updating asks for more than pushing: a published link, and a Profile that is not
    // root-backed. With publishing and pulling both available, an unlinked ordinary Profile gets
    // can_push true and can_update false.
    bool can_update = can_pull && !p.root_backed && !p.broken && !p.published_profile_id.empty();
    out.profiles.push_back(ToView(p, can_push, can_update));
  }
  // Taken from the Owner's navigation and not echoed from the request, so the window learns which
  // selection the Owner settled on.
  out.selected_profile_id = nav.selected_profile.profile.id;
  out.selected_agent_id = nav.selected_agent_id;
  out.can_publish_profiles = can_publish;
  out.can_pull_profiles = can_pull;
  return out;
}

base::Result<SuggestProfileIDResponse> ProfilesService::SuggestProfileID(const SuggestProfileIDRequest& q) {
  return SuggestProfileIDResponse{TRY(owner_.SuggestID(q.name))};
}

base::Result<IDValidation> ProfilesService::ValidateProfileID(const ValidateProfileIDRequest& q) {
  return owner_.ValidateID(q.profile_id);
}

base::Result<ProfileView> ProfilesService::CreateProfile(const CreateProfileRequest& q) {
  // Taken first, so an upload that can't be used ends the call before a Profile is created.
  std::optional<imageasset::Prepared> upload = TRY(TakeUploadToken(q.image_upload_id));
  CreateInput in{q.id, q.name, q.image, q.emoji, q.color};
  Scope scope = upload ? TRY(owner_.CreatePrepared(*upload, in)) : TRY(owner_.Create(in));
  emit_(kEventProfilesChanged);
  // Both flags are fixed at false here, not worked out; a caller that needs the real ones gets
  // them from ListProfiles.
  return ToView(scope.profile, false, false);
}

base::Result<ProfileView> ProfilesService::UpdateProfile(const UpdateProfileRequest& q) {
  std::optional<imageasset::Prepared> upload = TRY(TakeUploadToken(q.image_upload_id));
  CreateInput in{"", q.name, q.image, q.emoji, q.color};
  // The Profile to change is named by the separate first argument, not by the id inside `in`, a
  // struct that update shares with create.
  Scope scope = upload ? TRY(owner_.UpdatePrepared(q.profile_id, *upload, in)) : TRY(owner_.Update(q.profile_id, in));
  emit_(kEventProfilesChanged);
  return ToView(scope.profile, false, false);
}

base::Result<ProfileView> ProfilesService::SelectProfile(const SelectProfileRequest& q) {
  // An unknown or refused selection comes back as the Owner's error. No event follows, as other
  // windows have nothing to reload.
  Scope scope = TRY(owner_.Select(q.profile_id));
  return ToView(scope.profile, false, false);
}

base::Result<NavigationView> ProfilesService::SelectAgent(const SelectAgentRequest& q) {
  Navigation nav = TRY(owner_.SelectAgent(q.profile_id, q.agent_id));
  return NavigationView{nav.selected_profile.profile.id, nav.selected_agent_id};
}

base::Result<RemovalImpact> ProfilesService::ProfileRemovalImpact(const ProfileRemovalImpactRequest& q) {
  return owner_.ImpactOfRemoval(q.profile_id);
}

base::Error ProfilesService::RemoveProfile(const RemoveProfileRequest& q) {
  // The typed confirmation name is handed on without a comparison here; judging it is left to the
  // Owner.
  TRY(owner_.Remove({q.profile_id, q.confirmation_name}));
  emit_(kEventProfilesChanged);
  return {};
}

base::Result<PushPreview> ProfilesService::PrepareProfilePush(const base::Context& ctx,
                                                              const PrepareProfilePushRequest& q) {
  return owner_.PreparePushWithSelection(ctx, q.profile_id, q.sensitive_selection_ids);
}

base::Result<PushPreparation> ProfilesService::PrepareProfilePushReview(const base::Context& ctx,
                                                                        const PrepareProfilePushRequest& q) {
  return owner_.PreparePushReview(ctx, q.profile_id, q.sensitive_selection_ids);
}

base::Result<PushProfileResult> ProfilesService::PushProfile(const base::Context& ctx, const PushProfileRequest& q) {
  PushInput in{q.profile_id,
               q.expected_current_version,
               q.expected_content_digest,
               q.expected_review_token,
               q.sensitive_selection_ids,
               q.changelog};
  // Kept as a result instead of using TRY, because one kind of error has to become an ordinary
  // reply.
  base::Result<accountapi::PublishReceipt> receipt = owner_.Push(ctx, in);
  if (!receipt.ok()) {
    if (const auto* review = base::As<ReviewRequiredError>(receipt.error())) {
      // The call itself succeeds, with published false, review_required true and the guidance to
      // show. Nothing was published, so no event is sent; any other error is returned as it is.
      return PushProfileResult{false, true, review->guidance(), std::nullopt};
    }
    return receipt.error();
  }
  emit_(kEventProfilesChanged);
  return PushProfileResult{true, false, "", std::move(*receipt)};
}

base::Result<ProfileView> ProfilesService::ResetPublishedProfileLink(const base::Context& ctx,
                                                                     const ResetPublishedProfileLinkRequest& q) {
  Scope scope = TRY(owner_.ResetPublishedProfileLink(
      ctx, ResetPublishedProfileLinkInput{q.profile_id, q.expected_published_profile_id, q.expected_base_version}));
  emit_(kEventProfilesChanged);
  // Push is worked out by the same rule as in ListProfiles, with availability asked after the
  // reset. Update is fixed at false, since that rule demands a published link.
  return ToView(scope.profile, owner_.Availability().can_publish && !scope.profile.broken, false);
}

base::Result<ListPublishedProfilesResponse> ProfilesService::ListPublishedProfiles(
    const base::Context& ctx, const ListPublishedProfilesRequest& q) {
  // Fetches one page per call; the caller sends next_cursor back as the cursor to get the
  // following one.
  accountapi::PublishedCatalogPage page = TRY(owner_.PublishedCatalog(ctx, q.cursor));
  return ListPublishedProfilesResponse{std::move(page.profiles), std::move(page.next_cursor)};
}

base::Result<ProfileView> ProfilesService::PullPublishedProfile(const base::Context& ctx,
                                                                const PullPublishedProfileRequest& q) {
  // Declared at method level because `in.upload` points into it: it has to live until Pull has
  // returned.
  std::optional<imageasset::Prepared> upload;
  // Unlike create and edit, this takes the upload with the caller's context. The id is optional,
  // so without one `upload` stays unset and Pull gets a null pointer.
  if (!q.image_upload_id.empty()) upload = TRY(TakeUpload(ctx, q.image_upload_id));
  PullInput in;
  in.published_profile_id = q.published_profile_id;
  in.version = q.version;
  in.id = q.id;
  in.name = q.name;
  in.emoji = q.emoji;
  in.color = q.color;
  in.image_choice = q.image_choice;
  in.upload = upload ? &*upload : nullptr;
  Scope scope = TRY(owner_.Pull(ctx, in));
  emit_(kEventProfilesChanged);
  // Both flags are fixed: a Profile just pulled is shown as updatable, and whether it can be
  // pushed is left to the next ListProfiles.
  return ToView(scope.profile, false, true);
}

}  // namespace domain::profiles::ui
