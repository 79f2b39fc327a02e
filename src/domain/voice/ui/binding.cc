/*
 * Builds the table through which the web UI reaches VoiceService: names tied to member functions,
 * the events the service may send, and its startup and shutdown hooks.
 */
#include "domain/voice/ui/binding.h"

namespace domain::voice::ui {

// The quoted names are what callers use, so renaming a C++ method must leave its string as it is.
platform::webapp::runtime::Binding<VoiceService> VoiceBinding() {
  return platform::webapp::runtime::Binding<VoiceService>("voice.VoiceService")
      .Bind("GetState", &VoiceService::GetState)
      .Bind("UpdateModelSettings", &VoiceService::UpdateModelSettings)
      .Bind("DownloadModel", &VoiceService::DownloadModel)
      .Bind("CancelModelDownload", &VoiceService::CancelModelDownload)
      .Bind("DeleteModel", &VoiceService::DeleteModel)
      .Bind("StartDictation", &VoiceService::StartDictation)
      .Bind("AppendDictation", &VoiceService::AppendDictation)
      .Bind("FinishDictation", &VoiceService::FinishDictation)
      .Bind("CancelDictation", &VoiceService::CancelDictation)
      .Emits(kEventState)
      .Emits(kEventDictation)
      .Emits(kEventStorageChanged)
      .Hooks(&VoiceService::ServiceStartup, &VoiceService::ServiceShutdown);
}

}  // namespace domain::voice::ui
