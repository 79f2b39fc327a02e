/*
 * Ties the call names the web UI uses to the methods of ProfilesService and declares the two
 * events the service sends. It works with member pointers alone, so no service object is needed to
 * build the table. The names are plain strings: renaming a method in C++ does not change what the
 * web UI has to call, while editing a string does.
 */
#include "domain/profiles/ui/binding.h"

namespace domain::profiles::ui {

platform::webapp::runtime::Binding<ProfilesService> ProfilesBinding() {
  // Most calls carry the method's own name. The three image upload calls gain "Profile" in theirs,
  // because their methods are inherited from UploadCalls, whose names say nothing of Profiles. A
  // new service method can't be reached through this table until it has a Bind line, and a new
  // event type needs its Emits line as well.
  return platform::webapp::runtime::Binding<ProfilesService>("profiles.ProfilesService")
      .Bind("ListProfiles", &ProfilesService::ListProfiles)
      .Bind("SuggestProfileID", &ProfilesService::SuggestProfileID)
      .Bind("ValidateProfileID", &ProfilesService::ValidateProfileID)
      .Bind("CreateProfile", &ProfilesService::CreateProfile)
      .Bind("UpdateProfile", &ProfilesService::UpdateProfile)
      .Bind("SelectProfile", &ProfilesService::SelectProfile)
      .Bind("SelectAgent", &ProfilesService::SelectAgent)
      .Bind("ProfileRemovalImpact", &ProfilesService::ProfileRemovalImpact)
      .Bind("RemoveProfile", &ProfilesService::RemoveProfile)
      .Bind("BeginProfileImageUpload", &ProfilesService::BeginImageUpload)
      .Bind("AppendProfileImageUpload", &ProfilesService::AppendImageUpload)
      .Bind("CancelProfileImageUpload", &ProfilesService::CancelImageUpload)
      .Bind("PrepareProfilePush", &ProfilesService::PrepareProfilePush)
      .Bind("PrepareProfilePushReview", &ProfilesService::PrepareProfilePushReview)
      .Bind("PreviewProfilePushChange", &ProfilesService::PreviewProfilePushChange)
      .Bind("PushProfile", &ProfilesService::PushProfile)
      .Bind("ResetPublishedProfileLink", &ProfilesService::ResetPublishedProfileLink)
      .Bind("ListPublishedProfiles", &ProfilesService::ListPublishedProfiles)
      .Bind("PullPublishedProfile", &ProfilesService::PullPublishedProfile)
      .Bind("CheckProfileUpdate", &ProfilesService::CheckProfileUpdate)
      .Bind("PrepareProfileUpdate", &ProfilesService::PrepareProfileUpdate)
      .Bind("PreviewProfileUpdateChange", &ProfilesService::PreviewProfileUpdateChange)
      .Bind("PreviewProfileUpdateConflicts", &ProfilesService::PreviewProfileUpdateConflicts)
      .Bind("ApplyProfileUpdate", &ProfilesService::ApplyProfileUpdate)
      .Bind("CancelProfileUpdate", &ProfilesService::CancelProfileUpdate)
      .Bind("ApproveProfileUpdateForAssistant", &ProfilesService::ApproveProfileUpdateForAssistant)
      .Emits(kEventProfilesChanged)
      .Emits(kEventProfileUpdateProgress);
}

}  // namespace domain::profiles::ui
