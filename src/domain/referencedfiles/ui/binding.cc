/*
 * Maps three method names to ReferencedFilesService members, so a renamed string breaks the UI's
 * calls; ServiceStartup is the first hook, the second stays null.
 */
#include "domain/referencedfiles/ui/binding.h"

namespace domain::referencedfiles::ui {

platform::webapp::runtime::Binding<ReferencedFilesService> ReferencedFilesBinding() {
  return platform::webapp::runtime::Binding<ReferencedFilesService>("referencedfiles.ReferencedFilesService")
      .Bind("GetPreview", &ReferencedFilesService::GetPreview)
      .Bind("Open", &ReferencedFilesService::Open)
      .Bind("Reveal", &ReferencedFilesService::Reveal)
      .Hooks(&ReferencedFilesService::ServiceStartup, nullptr);
}

}  // namespace domain::referencedfiles::ui
