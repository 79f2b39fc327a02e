/*
 * Declares which SetupService methods the web UI can call and under which names, which events it
 * may receive, and which hooks run at start-up and shut-down. The result is a description built by
 * chained calls; no service is created here.
 */
#include "domain/providers/ui/binding.h"

namespace domain::providers::ui {

// Each string is the name seen by the web UI and is independent of the C++ identifier, so renaming
// a method here does not rename it for callers. A new method of SetupService stays out of the UI's
// reach until it gets its own Bind line. The three Emits entries use the same constants that the
// service's constructor passes to Emit, which keeps event names and payload types in step on both
// sides.
platform::webapp::runtime::Binding<SetupService> SetupBinding() {
  return platform::webapp::runtime::Binding<SetupService>("providers.SetupService")
      .Bind("CheckVersions", &SetupService::CheckVersions)
      .Bind("LastVersions", &SetupService::LastVersions)
      .Bind("RefreshAll", &SetupService::RefreshAll)
      .Bind("CheckAuthentication", &SetupService::CheckAuthentication)
      .Bind("AutoAuthProbe", &SetupService::AutoAuthProbe)
      .Bind("NeedsSignIn", &SetupService::NeedsSignIn)
      .Bind("GetSignInCommand", &SetupService::GetSignInCommand)
      .Bind("OpenTerminal", &SetupService::OpenTerminal)
      .Bind("StartJob", &SetupService::StartJob)
      .Bind("GetJob", &SetupService::GetJob)
      .Bind("CancelJob", &SetupService::CancelJob)
      .Bind("OpenJobInTerminal", &SetupService::OpenJobInTerminal)
      .Bind("GetLaunchState", &SetupService::GetLaunchState)
      .Bind("RetryLaunch", &SetupService::RetryLaunch)
      .Bind("ContinueLaunch", &SetupService::ContinueLaunch)
      .Bind("SetCLIEnabled", &SetupService::SetCLIEnabled)
      .Bind("SelectLaunchInstallation", &SetupService::SelectLaunchInstallation)
      .Bind("ResetLaunchState", &SetupService::ResetLaunchState)
      .Bind("OnboardingState", &SetupService::OnboardingState)
      .Bind("AssistantReadiness", &SetupService::AssistantReadiness)
      .Bind("StartCodexSignIn", &SetupService::StartCodexSignIn)
      .Bind("CodexSignIn", &SetupService::CodexSignIn)
      .Bind("CancelCodexSignIn", &SetupService::CancelCodexSignIn)
      .Bind("StartPiSignIn", &SetupService::StartPiSignIn)
      .Bind("PiSignIn", &SetupService::PiSignIn)
      .Bind("ReplyPiSignIn", &SetupService::ReplyPiSignIn)
      .Bind("CancelPiSignIn", &SetupService::CancelPiSignIn)
      .Emits(kEventStatus)
      .Emits(kEventJobStatus)
      .Emits(kEventLaunch)
      .Hooks(&SetupService::ServiceStartup, &SetupService::ServiceShutdown);
}

}  // namespace domain::providers::ui
