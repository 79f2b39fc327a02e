// The update check, the plan, its previews, the apply with its progress and cancel, and the
// assistant's approval, as the update page asks for them.

#include "domain/profiles/ui/service.h"

#include "domain/profiles/update.h"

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

base::Result<ProfileView> ProfilesService::ApplyProfileUpdate(const base::Context& ctx,
                                                             const ApplyProfileUpdateRequest& q) {
  // Reports arrive on the applying thread or on a cancelling call's; each goes out as it comes.
  UpdateProgressObserver report = [emit = emit_](const UpdateProgress& progress) {
    emit(kEventProfileUpdateProgress, progress);
  };
  Scope scope = TRY(owner_.ApplyUpdate(ctx, ApplyUpdateInput{q.profile_id, q.plan_id, q.resolutions}, {report}));
  emit_(kEventProfilesChanged);
  return ToView(scope.profile, false, false);
}

base::Error ProfilesService::CancelProfileUpdate(const base::Context& ctx, const CancelProfileUpdateRequest& q) {
  return owner_.CancelUpdate(ctx, CancelUpdateInput{q.profile_id, q.plan_id});
}

base::Result<AssistantApproval> ProfilesService::ApproveProfileUpdateForAssistant(
    const base::Context&, const ApproveProfileUpdateForAssistantRequest& q) {
  if (approvals_ == nullptr) return base::Error(kErrApprovalsUnavailable);
  UpdatePlan plan = TRY(owner_.GetUpdatePlan(q.profile_id, q.plan_id));
  if (!plan.has_conflicts) return base::Error(kErrNothingToApprove);
  // The same check the apply makes of the choices, over the plan's own changes: one valid
  // choice per conflict, refusals on "resolutions.<kind>:<id>". A plan that went stale meanwhile
  // is refused later by the apply itself, which compares it with the Profile again.
  UpdateWork changes;
  changes.units.reserve(plan.changes.size());
  for (const UpdateChange& c : plan.changes) changes.units.push_back(UpdateUnit{.change = c});
  TRY(Published(changes, q.resolutions));
  std::string code = TRY(approvals_->Issue(q.profile_id, plan.id, q.resolutions));
  return AssistantApproval{ApprovalWithCode(plan.approval_text, code)};
}

}  // namespace domain::profiles::ui
