/*
 * Answers the page's calls by checking the call's origin, handing the work to owner_ and turning
 * the result into view structs. Each public method runs CheckOrigin first, and TRY returns its
 * error before owner_ is touched, so a refused call reads and changes nothing. Errors from owner_
 * go back to the caller unchanged.
 */
#include "domain/services/ui/service.h"

#include "platform/callorigin/callorigin.h"

namespace domain::services::ui {
namespace {

// Passed to the owner calls that take a Scope, so these methods reach services without narrowing
// by caller. The calls that list or edit groups take a profile id instead.
const Scope kAll{.all = true};

// Passes when the origin resolves, whatever kind it is; the kind itself is dropped and only a
// failed resolve yields an error.
base::Error CheckOrigin(const base::Context& ctx) {
  auto kind = platform::callorigin::Resolve(ctx);
  return kind.ok() ? base::Error() : kind.error();
}

ServiceGroupView View(const Group& g) {
  ServiceGroupView v{g.id, g.name, g.report};
  // An empty status marks a group with no report yet to show. The whole report is replaced, not
  // just the status: "" becomes kStatusHealthy with an empty second field, while a non-empty
  // status passes through as it is.
  if (v.integrity.status.empty()) v.integrity = integrity::Report{std::string(integrity::kStatusHealthy), {}};
  return v;
}

// A run result as the page takes it: the error when there is one, else the Service's view.
base::Result<ServiceView> Outcome(Owner::RunResult r) {
  if (r.err) return r.err;
  return ViewOf(r.service);
}

}  // namespace

base::Result<Overview> ServicesService::List(const base::Context& ctx) {
  TRY(CheckOrigin(ctx));
  std::vector<Service> services = owner_->List(kAll);
  // The problem travels beside the services, so the page can get both in one successful reply.
  Overview out{.problem = owner_->Problem()};
  out.services.reserve(services.size());
  for (const Service& s : services) out.services.push_back(ViewOf(s));
  return out;
}

base::Result<ServiceView> ServicesService::Get(const base::Context& ctx, const std::string& id) {
  TRY(CheckOrigin(ctx));
  return ViewOf(TRY(owner_->Get(kAll, id)));
}

base::Result<ServiceView> ServicesService::Start(const base::Context& ctx, const std::string& id) {
  TRY(CheckOrigin(ctx));
  // The run result carries an error and a service side by side, so it goes through Outcome rather
  // than TRY.
  return Outcome(owner_->Start(kAll, id));
}

base::Result<ServiceView> ServicesService::Stop(const base::Context& ctx, const std::string& id) {
  TRY(CheckOrigin(ctx));
  return Outcome(owner_->Stop(kAll, id));
}

base::Error ServicesService::Remove(const base::Context& ctx, const std::string& id) {
  TRY(CheckOrigin(ctx));
  return owner_->Remove(kAll, id);
}

base::Error ServicesService::RemoveMany(const base::Context& ctx, const std::vector<std::string>& ids) {
  TRY(CheckOrigin(ctx));
  return owner_->RemoveMany(kAll, ids);
}

base::Result<ServiceView> ServicesService::SetAccess(const base::Context& ctx, const SetAccessRequest& req) {
  TRY(CheckOrigin(ctx));
  return ViewOf(TRY(owner_->SetAccess(kAll, req.id, req.access)));
}

base::Result<std::vector<ServiceGroupView>> ServicesService::Groups(const base::Context& ctx,
                                                                    const std::string& profile_id) {
  TRY(CheckOrigin(ctx));
  auto groups = TRY(owner_->Groups(profile_id));
  std::vector<ServiceGroupView> out;
  out.reserve(groups.size());
  for (const auto& g : groups) out.push_back(View(g));
  return out;
}

base::Result<ServiceGroupView> ServicesService::CreateGroup(const base::Context& ctx, const ServiceGroupRequest& req) {
  TRY(CheckOrigin(ctx));
  return View(TRY(owner_->CreateGroup(req.profile_id, req.name)));
}

base::Result<ServiceGroupView> ServicesService::RenameGroup(const base::Context& ctx, const ServiceGroupRequest& req) {
  TRY(CheckOrigin(ctx));
  return View(TRY(owner_->RenameGroup(req.profile_id, req.id, req.name)));
}

base::Error ServicesService::DeleteGroup(const base::Context& ctx, const ServiceGroupRequest& req) {
  TRY(CheckOrigin(ctx));
  return owner_->DeleteGroup(req.profile_id, req.id);
}

base::Error ServicesService::MoveGroup(const base::Context& ctx, const MoveServiceGroupRequest& req) {
  TRY(CheckOrigin(ctx));
  return owner_->MoveGroup(req.profile_id, req.id, req.before_id);
}

base::Error ServicesService::SetGroup(const base::Context& ctx, const SetServicesGroupRequest& req) {
  TRY(CheckOrigin(ctx));
  // No profile id is sent here: the services are found by their ids under kAll, and one group_id
  // applies to the whole list.
  return owner_->SetGroup(kAll, req.service_ids, req.group_id);
}

}  // namespace domain::services::ui
