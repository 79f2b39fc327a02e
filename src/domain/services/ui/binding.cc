/*
 * Ties string method names to the ServicesService members that handle them, chaining one Bind call
 * per method onto a single Binding that is returned by value.
 */
#include "domain/services/ui/binding.h"

namespace domain::services::ui {

platform::webapp::runtime::Binding<ServicesService> ServicesBinding() {
  // The names are plain strings, so renaming a C++ member leaves its bound name unchanged, and a
  // new method needs its own Bind here.
  return platform::webapp::runtime::Binding<ServicesService>("services.ServicesService")
      .Bind("List", &ServicesService::List)
      .Bind("Get", &ServicesService::Get)
      .Bind("Start", &ServicesService::Start)
      .Bind("Stop", &ServicesService::Stop)
      .Bind("Remove", &ServicesService::Remove)
      .Bind("RemoveMany", &ServicesService::RemoveMany)
      .Bind("SetAccess", &ServicesService::SetAccess)
      .Bind("Groups", &ServicesService::Groups)
      .Bind("CreateGroup", &ServicesService::CreateGroup)
      .Bind("RenameGroup", &ServicesService::RenameGroup)
      .Bind("DeleteGroup", &ServicesService::DeleteGroup)
      .Bind("MoveGroup", &ServicesService::MoveGroup)
      .Bind("SetGroup", &ServicesService::SetGroup);
}

}  // namespace domain::services::ui
