// The update check, the plan and its previews, as the update page asks for them.

#include "domain/profiles/ui/service.h"

namespace domain::profiles::ui {

base::Result<UpdateAvailability> ProfilesService::CheckProfileUpdate(const base::Context& ctx,
                                                                     const CheckProfileUpdateRequest& q) {
  return owner_.CheckUpdate(ctx, q.profile_id);
}

base::Result<UpdatePlan> ProfilesService::PrepareProfileUpdate(const base::Context& ctx,
                                                               const PrepareProfileUpdateRequest& q) {
  return owner_.PrepareUpdate(ctx, q.profile_id, q.target_version);
}

base::Result<ProfileChangePreview> ProfilesService::PreviewProfileUpdateChange(
    const base::Context& ctx, const PreviewProfileUpdateChangeRequest& q) {
  return owner_.PreviewUpdateChange(ctx, PreviewUpdateChangeInput{q.profile_id, q.plan_id, q.kind, q.id});
}

base::Result<std::vector<UpdateConflictPreview>> ProfilesService::PreviewProfileUpdateConflicts(
    const base::Context& ctx, const PreviewProfileUpdateConflictsRequest& q) {
  return owner_.PreviewUpdateConflicts(ctx, q.profile_id, q.plan_id);
}

}  // namespace domain::profiles::ui
