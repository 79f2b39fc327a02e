#pragma once
// The referenced-files UI service as the web UI calls it ("referencedfiles.ReferencedFilesService").

#include "domain/referencedfiles/ui/service.h"
#include "platform/webapp/runtime/bind.h"

namespace domain::referencedfiles::ui {

platform::webapp::runtime::Binding<ReferencedFilesService> ReferencedFilesBinding();

}  // namespace domain::referencedfiles::ui
