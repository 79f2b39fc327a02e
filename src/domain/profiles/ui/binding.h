#pragma once
// The Profiles UI service as the web UI calls it ("profiles.ProfilesService").

#include "domain/profiles/ui/service.h"
#include "platform/webapp/runtime/bind.h"

namespace domain::profiles::ui {

platform::webapp::runtime::Binding<ProfilesService> ProfilesBinding();

}  // namespace domain::profiles::ui
