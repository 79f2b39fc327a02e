/*
 * Ties six service methods to the names under which the web UI calls them, declares the one event
 * the service emits, and registers ServiceStartup, which installs the file picker, as the first
 * hook; the second hook stays null.
 */
#include "domain/inputsources/ui/binding.h"

namespace domain::inputsources::ui {

platform::webapp::runtime::Binding<InputSourcesService> InputSourcesBinding() {
  return platform::webapp::runtime::Binding<InputSourcesService>("inputsources.InputSourcesService")
      .Bind("InspectUploads", &InputSourcesService::InspectUploads)
      .Bind("BeginUploads", &InputSourcesService::BeginUploads)
      .Bind("AppendUploadChunk", &InputSourcesService::AppendUploadChunk)
      .Bind("CancelUpload", &InputSourcesService::CancelUpload)
      .Bind("AcknowledgeUpload", &InputSourcesService::AcknowledgeUpload)
      .Bind("PickExisting", &InputSourcesService::PickExisting)
      .Emits(kEventInputSourcesDropped)
      .Hooks(&InputSourcesService::ServiceStartup, nullptr);
}

}  // namespace domain::inputsources::ui
