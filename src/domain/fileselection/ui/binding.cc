/*
 * Maps the method names the web UI calls to the service methods that answer them; For then ties
 * the table to one service object. The names are plain strings, so the compiler does not notice a
 * misspelt one.
 */
#include "domain/fileselection/ui/binding.h"

namespace domain::fileselection::ui {

platform::webapp::runtime::Binding<FileSelectionService> FileSelectionBinding() {
  return platform::webapp::runtime::Binding<FileSelectionService>("fileselection.FileSelectionService")
      .Bind("Start", &FileSelectionService::Start)
      .Bind("Browse", &FileSelectionService::Browse)
      .Bind("SetShowHidden", &FileSelectionService::SetShowHidden)
      .Bind("Select", &FileSelectionService::Select)
      .Bind("SelectMany", &FileSelectionService::SelectMany)
      .Bind("CreateFolder", &FileSelectionService::CreateFolder)
      .Bind("RenameFolder", &FileSelectionService::RenameFolder)
      .Bind("DeleteFolder", &FileSelectionService::DeleteFolder)
      .Bind("End", &FileSelectionService::End);
}

}  // namespace domain::fileselection::ui
