#pragma once
// The event log's UI service as the web UI calls it ("eventlog.EventLogService").

#include "domain/eventlog/ui/service.h"
#include "platform/webapp/runtime/bind.h"

namespace domain::eventlog::ui {

platform::webapp::runtime::Binding<EventLogService> EventLogBinding();

}  // namespace domain::eventlog::ui
