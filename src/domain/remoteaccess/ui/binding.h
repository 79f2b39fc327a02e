#pragma once
// The remote-access UI service as the web UI calls it ("remoteaccess.RemoteAccessService").

#include "domain/remoteaccess/ui/service.h"
#include "platform/webapp/runtime/bind.h"

namespace domain::remoteaccess::ui {

platform::webapp::runtime::Binding<RemoteAccessService> RemoteAccessBinding();

}  // namespace domain::remoteaccess::ui
