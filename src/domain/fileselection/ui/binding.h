#pragma once
// The file-selection UI service as the web UI calls it ("fileselection.FileSelectionService").

#include "domain/fileselection/ui/service.h"
#include "platform/webapp/runtime/bind.h"

namespace domain::fileselection::ui {

platform::webapp::runtime::Binding<FileSelectionService> FileSelectionBinding();

}  // namespace domain::fileselection::ui
