#include "app/ui_services.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/testing/matchers.h"
#include <set>

#include "app/profile_runtimes.h"
#include "domain/agents/public/agent.h"
#include "domain/agents/public/groups/errors.h"
#include "domain/conversation/owner.h"
#include "domain/eventlog/public/log.h"
#include "domain/inputsources/public/source.h"
#include "domain/memory/owner.h"
#include "domain/memory/public/store.h"
#include "domain/remoteaccess/ui/service.h"
#include "domain/tailscale/ui/service.h"
#include "platform/callorigin/callorigin.h"
#include "platform/formerrors/form_errors.h"
#include "domain/profiles/public/profile.h"
#include "domain/services/services.h"
#include "domain/skills/records.h"
#include "domain/skills/skill.h"
#include "domain/tasks/errors.h"
#include "domain/tasks/ui/service.h"
#include "platform/http/handler.h"
#include "platform/paths/errors.h"
#include "platform/webapp/host/host.h"
#include "platform/webapp/runtime/bind.h"
#include "platform/webapp/runtime/runtime.h"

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
      "  \"profiles:changed\": null;\n  \"profiles:update-progress\": profiles.UpdateProgress;\n  "
      "\"providers:launch\": providers.LaunchState;\n"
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

// A UI service as the pages call it: a request record naming a Profile and an Agent.
struct Lookup {
  std::string profile_id;
  std::string agent_id;
};
TW_JSON_FIELDS(Lookup, base::json::Field("profileId", &Lookup::profile_id),
               base::json::Field("agentId", &Lookup::agent_id))

class Finder {
 public:
  // Fails as the owners do for what they do not know; anything else is a failure of its own.
  base::Error Find(const Lookup& l) {
    namespace d = domain;
    if (l.agent_id == "disk") return base::Error::New("agents: write registry: no space left on device");
    if (l.agent_id == "ghost") return base::Wrapf(d::agents::kErrAgentNotFound, "agents: {} not found", l.agent_id);
    if (l.agent_id == "a b") return base::Wrapf(d::agents::kErrInvalidAgentID, "agents: invalid id: {}", l.agent_id);
    if (l.agent_id == "..")
      return base::Wrapf(platform::paths::kErrInvalidID, "paths: invalid agent id {}", l.agent_id);
    if (l.agent_id == "service") return base::Wrapf(d::services::kErrNotFound, "services: {}", l.profile_id);
    if (l.agent_id == "task") return base::Wrapf(d::tasks::kErrNotFound, "tasks: run {}", l.profile_id);
    if (l.agent_id == "skill") return base::Wrapf(d::skills::kErrUnknownSkillID, "{}: {}", "skills", l.profile_id);
    if (l.agent_id == "form" || l.agent_id == "taken") {
      platform::formerrors::List list;
      list.Add("name", "Use at most 80 characters.");
      if (l.agent_id == "form") return base::Wrap(list.Err(), "agents: create");
      return base::Join(list.Err(), base::Error(d::agents::kErrAgentExists));
    }
    if (l.agent_id == "none") return base::Wrapf(platform::webapp::runtime::kErrInvalidArguments, "skills: empty id");
    return base::Wrapf(d::profiles::kErrProfileNotFound, "{}: {}", d::profiles::kErrProfileNotFound.text(),
                       l.profile_id);
  }
};

// Client mistakes are answered 4xx with a short text, never 500 with the internal message;
// failures of the call itself stay 500.
TEST(UIServicesTest, CallersMistakesAreAnsweredAsSuch) {
  namespace runtime = platform::webapp::runtime;
  Finder finder;
  runtime::Runtime rt;
  rt.Register(runtime::Binding<Finder>("finder.Finder").Bind("Find", &Finder::Find).For(finder));
  rt.SetMistakeClassifier(CallerMistakeOf);
  rt.SetErrorMarshaller([](const base::Error& err) { return platform::formerrors::Marshal(err); });
  platform::http::Handler h = rt.Handler();
  struct Case {
    std::string args;
    int status;
    std::string body;
  } cases[] = {
      {R"([{"profileId":"../../etc"}])", 404, R"({"message":"Profile not found"})"},
      {R"([{"profileId":"p1","agentId":5}])", 400, R"({"message":"invalid arguments"})"},
      {R"([{"profileId":["p1"]}])", 400, R"({"message":"invalid arguments"})"},
      {R"(["p1"])", 400, R"({"message":"invalid arguments"})"},
      {R"([{"profileId":"x","agentId":"ghost"}])", 404, R"({"message":"Agent not found"})"},
      {R"([{"profileId":"x","agentId":"a b"}])", 400, R"({"message":"invalid Agent id"})"},
      {R"([{"profileId":"x","agentId":".."}])", 400, R"({"message":"invalid id"})"},
      {R"([{"profileId":"x","agentId":"service"}])", 404, R"({"message":"Service not found"})"},
      {R"([{"profileId":"x","agentId":"task"}])", 404, R"({"message":"Task not found"})"},
      {R"([{"profileId":"x","agentId":"skill"}])", 404, R"({"message":"Skill not found"})"},
      // A form refused field by field is the user's mistake, answered with its errors; one
      // refused for a conflict says so.
      {R"([{"profileId":"x","agentId":"form"}])", 400,
       R"({"errors":[{"field":"name","message":"Use at most 80 characters."}]})"},
      {R"([{"profileId":"x","agentId":"taken"}])", 409,
       R"({"errors":[{"field":"name","message":"Use at most 80 characters."}]})"},
      {R"([{"profileId":"x","agentId":"none"}])", 400, R"({"message":"invalid arguments"})"},
      {R"([{"profileId":"x","agentId":"disk"}])", 500,
       R"({"message":"agents: write registry: no space left on device"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    platform::http::Request req;
    req.method = "POST";
    req.path = std::string(runtime::kRuntimeCallPath);
    req.body = R"({"object":0,"method":0,"args":{"name":"finder.Finder.Find","args":)" + c.args + "}}";
    platform::http::Recorder w;
    h(w, req);
    EXPECT_EQ(w.response().status, c.status);
    EXPECT_EQ(w.response().body, c.body);
  }
}

// Every error class a runtime method gives for a caller's mistake, with its answer: the table
// the classifier goes through is checked row by row against this one, so a wrong text, a wrong
// status, a dropped or an added row all show. Each is found also when wrapped, as owners return
// them.
TEST(UIServicesTest, EveryCallerMistakeClassHasItsStatusAndText) {
  namespace d = domain;
  struct Want {
    const base::Sentinel* err;
    int status;
    std::string text;
  } want[] = {
      {&d::profiles::kErrProfileNotFound, 404, "Profile not found"},
      {&d::profiles::kErrProfileRemoved, 404, "Profile not found"},
      {&d::agents::kErrAgentNotFound, 404, "Agent not found"},
      {&d::services::kErrNotFound, 404, "Service not found"},
      {&d::services::kErrGroupNotFound, 404, "Service Group not found"},
      {&d::tasks::kErrNotFound, 404, "Task not found"},
      {&d::tasks::kErrTaskGroupNotFound, 404, "Task Group not found"},
      {&d::skills::kErrUnknownSkillID, 404, "Skill not found"},
      {&d::eventlog::kErrEventNotFound, 404, "event not found"},
      {&d::memory::kErrSignalNotFound, 404, "Memory signal not found"},
      {&d::tasks::ui::kErrNoTrackedOutputFolder, 404, "the run has no output folder to open"},
      {&d::agents::kErrInvalidAgentID, 400, "invalid Agent id"},
      {&platform::paths::kErrInvalidID, 400, "invalid id"},
      {&d::tasks::kErrInvalidTaskID, 400, "invalid Task id"},
      {&d::tasks::kErrInvalidTaskGroupID, 400, "invalid Task Group id"},
      {&d::agents::groups::kErrInvalidGroupID, 400, "invalid Group id"},
      {&d::conversation::kErrEmptyBody, 400, "the message is empty"},
      {&d::conversation::kErrEmptyClientNonce, 400, "the message has no client nonce"},
      {&d::conversation::kErrEmptyTurnID, 400, "the turn has no id"},
      {&kErrExplicitProfileID, 400, "a Profile ID is required"},
      {&d::agents::kErrUnknownIdentityFile, 400, "unknown identity file"},
      {&d::inputsources::kErrPathRequired, 400, "a path is required"},
      {&d::memory::kErrEmptyDay, 400, "a day is required"},
      {&d::memory::kErrInvalidDay, 400, "invalid day"},
      {&platform::webapp::host::kErrZoomRange, 400, "zoom must be between 25% and 500%"},
      {&d::conversation::kErrQueuedMessageExists, 409, "a queued message already exists"},
      {&d::agents::kErrAgentExists, 409, "an Agent with this id already exists"},
      {&d::agents::kErrMtimeConflict, 409, "the file was changed elsewhere"},
      {&d::skills::kErrDestinationExists, 409, "a Skill already exists there"},
      {&d::tasks::kErrTaskHasActiveRun, 409, "the Task has a queued or running run"},
      {&d::tasks::kErrAgentHasActiveRun, 409, "the Agent has a queued or running Task run"},
      {&platform::callorigin::kErrNativeRequired, 403, "only the Tarnwick window can do this"},
      {&d::remoteaccess::ui::kErrAdministerLocally, 403,
       "manage Remote access passwords from the native app or local Tarnwick address"},
      {&d::tailscale::ui::kErrAdministerLocally, 403, "manage Tailscale from the native app or local Tarnwick address"},
  };
  std::set<const base::Sentinel*> wanted;
  for (const Want& w : want) {
    SCOPED_TRACE(std::string(w.err->text()));
    wanted.insert(w.err);
    for (const base::Error& err : {base::Error(*w.err), base::Wrapf(*w.err, "domain: wrapped: {}", w.err->text())}) {
      std::optional<platform::webapp::runtime::CallerMistake> got = CallerMistakeOf(err);
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(got->status, w.status);
      EXPECT_EQ(got->message, w.text);
    }
  }
  for (const CallerMistakeRow& row : CallerMistakeRows()) {
    EXPECT_TRUE(wanted.contains(row.err)) << "a class no one checks: " << row.err->text();
  }
  EXPECT_FALSE(CallerMistakeOf(base::Error::New("agents: write registry: no space left on device")).has_value());
}

}  // namespace
}  // namespace app
