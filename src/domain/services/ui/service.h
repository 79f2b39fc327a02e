/*
 * Declares the JSON records the page exchanges with the binding and the class that answers its
 * calls. Calls that carry several values arrive as one request record, while a lone ID or a list
 * of IDs is a plain parameter. The field tables map snake_case members to the keys on the wire, so
 * a renamed key changes what the page has to send and read. The class keeps no state beyond a
 * borrowed Owner pointer.
 */
#pragma once
// The Services UI binding service ("services.ServicesService"): the Services page manages every
// Service of every Profile through it. Each method checks where the call comes from and
// forwards to one operation of the Services Owner with a scope over all Services. It publishes
// no events; the page lists again while it is shown.

#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/json.h"
#include "base/result.h"
#include "domain/integrity/integrity.h"
#include "domain/services/services.h"

namespace domain::services::ui {

struct Overview {
  std::vector<ServiceView> services;
  std::string problem;
};
TW_JSON_FIELDS(Overview, base::json::Field("services", &Overview::services),
               base::json::Field("problem", &Overview::problem))

struct SetAccessRequest {
  std::string id;
  std::string access;
};
TW_JSON_FIELDS(SetAccessRequest, base::json::Field("id", &SetAccessRequest::id),
               base::json::Field("access", &SetAccessRequest::access))

struct ServiceGroupRequest {
  std::string profile_id;
  // Names the group to rename or delete; CreateGroup ignores it, and the new group gets an ID of
  // its own.
  std::string id;
  // The wanted name for create and rename; a delete may leave it empty.
  std::string name;
};
TW_JSON_FIELDS(ServiceGroupRequest, base::json::Field("profileId", &ServiceGroupRequest::profile_id),
               base::json::Field("id", &ServiceGroupRequest::id), base::json::Field("name", &ServiceGroupRequest::name))

struct MoveServiceGroupRequest {
  std::string profile_id;
  std::string id;
  // The group that the moved one is placed in front of: with Tools, Web in that order, moving Web
  // with Tools as beforeId gives Web, Tools.
  std::string before_id;
};
TW_JSON_FIELDS(MoveServiceGroupRequest, base::json::Field("profileId", &MoveServiceGroupRequest::profile_id),
               base::json::Field("id", &MoveServiceGroupRequest::id),
               base::json::Field("beforeId", &MoveServiceGroupRequest::before_id))

struct SetServicesGroupRequest {
  std::vector<std::string> service_ids;
  std::string group_id;
};
TW_JSON_FIELDS(SetServicesGroupRequest, base::json::Field("serviceIds", &SetServicesGroupRequest::service_ids),
               base::json::Field("groupId", &SetServicesGroupRequest::group_id))

struct ServiceGroupView {
  std::string id;
  std::string name;
  integrity::Report integrity;
};
TW_JSON_FIELDS(ServiceGroupView, base::json::Field("id", &ServiceGroupView::id),
               base::json::Field("name", &ServiceGroupView::name),
               base::json::Field("integrity", &ServiceGroupView::integrity))

class ServicesService {
 public:
  // Borrows the Owner, which must outlive this object; nothing here deletes it.
  explicit ServicesService(Owner* owner) : owner_(owner) {}

  // The views in the list have an empty output, even for a running Service.
  base::Result<Overview> List(const base::Context& ctx);
  base::Result<ServiceView> Get(const base::Context& ctx, const std::string& id);
  base::Result<ServiceView> Start(const base::Context& ctx, const std::string& id);
  base::Result<ServiceView> Stop(const base::Context& ctx, const std::string& id);
  base::Error Remove(const base::Context& ctx, const std::string& id);
  // An empty list of IDs is an error, not a successful no-op.
  base::Error RemoveMany(const base::Context& ctx, const std::vector<std::string>& ids);
  // Access must be local or tailscale; a word such as public is an error.
  base::Result<ServiceView> SetAccess(const base::Context& ctx, const SetAccessRequest& req);
  base::Result<std::vector<ServiceGroupView>> Groups(const base::Context& ctx, const std::string& profile_id);
  base::Result<ServiceGroupView> CreateGroup(const base::Context& ctx, const ServiceGroupRequest& req);
  base::Result<ServiceGroupView> RenameGroup(const base::Context& ctx, const ServiceGroupRequest& req);
  base::Error DeleteGroup(const base::Context& ctx, const ServiceGroupRequest& req);
  base::Error MoveGroup(const base::Context& ctx, const MoveServiceGroupRequest& req);
  base::Error SetGroup(const base::Context& ctx, const SetServicesGroupRequest& req);

 private:
  Owner* owner_;
};

}  // namespace domain::services::ui
