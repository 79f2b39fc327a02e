// The file preview of the publish review.

#include "domain/profiles/ui/service.h"

namespace domain::profiles::ui {

base::Result<ProfileChangePreview> ProfilesService::PreviewProfilePushChange(const base::Context& ctx,
                                                                             const PreviewProfilePushChangeRequest& q) {
  // The input is filled by position, so this order must follow the fields of
  // PreviewPushChangeInput. The Owner's result or error goes back unchanged, and no event is sent.
  return owner_.PreviewPushChange(
      ctx, PreviewPushChangeInput{q.profile_id, q.expected_current_version, q.expected_review_token,
                                  q.sensitive_selection_ids, q.path});
}

}  // namespace domain::profiles::ui
