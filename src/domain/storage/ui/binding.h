#pragma once
// The storage UI service as the web UI calls it ("storage.StorageService").

#include "domain/storage/ui/service.h"
#include "platform/webapp/runtime/bind.h"

namespace domain::storage::ui {

platform::webapp::runtime::Binding<StorageService> StorageBinding();

}  // namespace domain::storage::ui
