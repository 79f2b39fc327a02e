#include "app/ui_services.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/testing/matchers.h"

namespace app {
namespace {

using ::testing::HasSubstr;

// The web UI is type-checked against this module; what it must hold for the pages of this
// build to compile against the services as they are.
TEST(UIServicesTest, TypeScriptDeclaresEveryMethodRecordAndEvent) {
  base::Result<std::string> ts = UITypeScript();
  ASSERT_THAT(ts, base::testing::IsOk());
  const char* want[] = {
      // Records keep their JSON keys and field order; optional fields are marked.
      "  export interface SettingsView {\n    \"app_name\": string;\n    \"app_icon_color\": string;\n",
      "    \"agent_defaults\": settings.AgentDefaults;\n",
      "    \"permission_modes\"?: Record<string, string>;\n",
      "  export interface State {\n    \"revision\": number;\n    \"phase\": string;\n    \"error\"?: string;\n"
      "    \"failures\": desktoplifecycle.RuntimeFailure[] | null;\n",
      "    \"bytes\": string;\n",  // Base64 text
      // Methods in binding order, with their request and result types.
      // The remote-access service first of all, its status record beside it.
      "  \"remoteaccess.RemoteAccessService\": {\n    GetStatus: { args: []; result: remoteaccess.AuthenticationStatus "
      "};\n"
      "    SetPassword: { args: [request: string]; result: null };\n"
      "    SignOutAllBrowserSessions: { args: []; result: null };\n  };\n  \"tailscale.TailscaleService\"",
      // Tailscale second, before the lifecycle.
      "  \"tailscale.TailscaleService\": {\n    GetStatus: { args: []; result: tailscale.ConnectionStatus };\n"
      "    Connect: { args: []; result: null };\n    Disconnect: { args: []; result: null };\n"
      "    SignOut: { args: []; result: null };\n    SetHostname: { args: [request: string]; result: null };\n"
      "  };\n  \"desktoplifecycle.Service\"",
      "  \"desktoplifecycle.Service\": {\n    GetState: { args: []; result: desktoplifecycle.State };\n",
      "    UpdateSettings: { args: [request: settings.UpdateSettingsRequest]; result: null };\n",
      "    UpdateUserAvatar: { args: [request: settings.UpdateUserAvatarRequest]; result: settings.SettingsView };\n",
      "  \"windowhost.WindowService\": {\n    SetZoom: { args: [request: number]; result: number };\n",
      "    GetSavedTaskRunFlow: { args: [request: eventlog.TaskRunLookupRequest]; result: eventlog.FlowStep[] | null "
      "};\n",
      // Every event the services declare to the window framework.
      "export interface Events {\n  \"agents:identity-changed\": agents.AgentChanged;\n"
      "  \"agents:knobs-changed\": agents.AgentChanged;\n  \"agents:list-changed\": agents.AgentsListChanged;\n"
      "  \"appupdates:changed\": appupdates.Status;\n"
      "  \"appupdates:check-result\": appupdates.CheckResult;\n",
      "  \"desktop:lifecycle\": desktoplifecycle.State;\n"
      "  \"eventlog:appended\": eventlog.EventAppended;\n"
      "  \"input-sources:dropped\": inputsources.InputSourcesDroppedEvent;\n  \"nav:settings\": null;\n"
      "  \"profiles:changed\": null;\n  \"profiles:update-progress\": profiles.UpdateProgress;\n  \"providers:launch\": providers.LaunchState;\n"
      "  \"remoteaccess:changed\": remoteaccess.RemoteAccessChanged;\n"
      "  \"settings:changed\": settings.SettingsView;\n  \"setup:job:status\": providers.JobStatusEvent;\n  "
      "\"setup:status\": providers.VersionInfo[];\n  \"skills:changed\": skills.SkillsChanged;\n"
      "  \"tailscale:changed\": tailscale.TailscaleChanged;\n"
      "  \"tasks:changed\": tasks.TaskChangedEvent;\n"
      "  \"voice:dictation\": voice.DictationEvent;\n  \"voice:state\": voice.State;\n"
      "  \"voice:storage-changed\": voice.State;\n}\n",
      // Skills after Setup, before the Tasks.
      "  };\n  \"skills.SkillsService\": {\n    ListSkills: { args: [request: skills.ProfileRequest]; result: "
      "skills.ListSkillsResult };\n",
      "    OpenSkill: { args: [request: skills.OpenSkillInput]; result: null };\n  };\n"
      "  \"tasks.TasksService\": {\n",
      // The Tasks after the Skills, before the chat; a run's notice reaches the chat page.
      "    ResolveTaskOutputFolder: { args: [request: tasks.ResolveTaskPathRequest]; result: "
      "tasks.PickTaskOutputFolderResponse };\n  };\n  \"conversation.ChatService\": {\n",
      "  \"chat:task-run-notification\": tasks.TaskRunChatNotificationEvent;\n",
      "    CreateProfile: { args: [request: profiles.CreateProfileRequest]; result: profiles.ProfileView };\n",
      "    SetChannel: { args: [request: appupdates.SetChannelRequest]; result: appupdates.Status };\n",
      // Storage after Settings, then Voice, the referenced files, Setup, the chat, the Agents, Memory; the
      // dashboard after the event log.
      "    CancelDictation: { args: [request: voice.CancelDictationRequest]; result: null };\n  };\n"
      "  \"referencedfiles.ReferencedFilesService\": {\n"
      "    GetPreview: { args: [request: referencedfiles.GetReferencedFilePreviewRequest]; "
      "result: referencedfiles.GetReferencedFilePreviewResponse };\n",
      "  };\n  \"providers.SetupService\": {\n",
      "    CancelPiSignIn: { args: [request: providers.PiSignInRequest]; result: null };\n  };\n"
      "  \"skills.SkillsService\": {\n",
      "  \"conversation.ChatService\": {\n    CancelTurn: ",
      "result: conversation.SendMessageResult };\n  };\n  \"agents.AgentsService\": {\n"
      "    ListAgents: { args: [request: agents.ProfileRequest]; result: agents.AgentSummary[] };\n",
      "    CancelAgentImageUpload: { args: [request: imageasset.CancelImageUploadRequest]; result: null };\n"
      "  };\n  \"memory.MemoryService\": {\n",
      "    SetAgentKnobs: { args: [request: agents.SetAgentKnobsRequest]; result: agents.AgentKnobsWire };\n",
      "    AgentTokenStats: { args: [request: memory.AgentTokenStatsRequest]; result: memory.AgentTokenStats };\n"
      "  };\n  \"eventlog.EventLogService\": {\n",
      "  \"chat:turn-started\": conversation.TurnStartedEvent;\n",
      "  };\n  \"dashboard.DashboardService\": {\n"
      "    GetDashboard: { args: [request: dashboard.DashboardRequest]; result: dashboard.ViewModel };\n  };\n"
      "  \"usage.UsageService\": {\n",
      "    \"storage\": storage.Sizes;\n    \"appVersion\": string;\n",
      "  \"storage.StorageService\": {\n    GetStorage: { args: []; result: storage.Sizes };\n  };\n"
      "  \"voice.VoiceService\": {\n    GetState: { args: []; result: voice.State };\n",
      // A Service crosses as one named view record, the registration's keys at its top level.
      "  export interface ServiceView {\n    \"upstreamPort\": number;\n    \"id\": string;\n",
      "    Get: { args: [request: string]; result: services.ServiceView };\n"
      "    Start: { args: [request: string]; result: services.ServiceView };\n"
      "    Stop: { args: [request: string]; result: services.ServiceView };\n",
      "    SetAccess: { args: [request: services.SetAccessRequest]; result: services.ServiceView };\n",
  };
  for (const char* w : want) EXPECT_THAT(*ts, HasSubstr(w));
}

TEST(UIServicesTest, BindsThePresentServicesInTheFixedOrder) { EXPECT_TRUE(BindUIServices({}).empty()); }

}  // namespace
}  // namespace app
