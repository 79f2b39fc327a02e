#pragma once
// The memory UI service as the web UI calls it ("memory.MemoryService").

#include "domain/memory/ui/service.h"
#include "platform/webapp/runtime/bind.h"

namespace domain::memory::ui {

platform::webapp::runtime::Binding<MemoryService> MemoryBinding();

}  // namespace domain::memory::ui
