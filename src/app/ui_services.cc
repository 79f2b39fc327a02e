#include "app/ui_services.h"

#include "app/profile_runtimes.h"
#include "domain/agents/public/groups/errors.h"
#include "domain/conversation/owner.h"
#include "platform/callorigin/callorigin.h"
#include "platform/formerrors/form_errors.h"

#include "domain/agents/public/agent.h"
#include "domain/agents/ui/binding.h"
#include "domain/appupdates/ui/binding.h"
#include "domain/conversation/ui/binding.h"
#include "domain/dashboard/ui/binding.h"
#include "domain/desktoplifecycle/ui/binding.h"
#include "domain/eventlog/public/log.h"
#include "domain/eventlog/ui/binding.h"
#include "domain/fileselection/ui/binding.h"
#include "domain/inputsources/ui/binding.h"
#include "domain/inputsources/public/source.h"
#include "domain/memory/owner.h"
#include "domain/memory/public/store.h"
#include "domain/memory/ui/binding.h"
#include "domain/profiles/public/profile.h"
#include "domain/profiles/ui/binding.h"
#include "domain/providers/ui/binding.h"
#include "domain/referencedfiles/ui/binding.h"
#include "domain/remoteaccess/ui/binding.h"
#include "domain/services/services.h"
#include "domain/services/ui/binding.h"
#include "domain/settings/ui/binding.h"
#include "domain/skills/records.h"
#include "domain/skills/skill.h"
#include "domain/skills/ui/binding.h"
#include "domain/storage/ui/binding.h"
#include "domain/tailscale/ui/binding.h"
#include "domain/tasks/errors.h"
#include "domain/tasks/ui/binding.h"
#include "domain/tasks/ui/service.h"
#include "domain/usage/ui/binding.h"
#include "domain/voice/ui/binding.h"
#include "platform/paths/errors.h"
#include "platform/webapp/host/host.h"
#include "platform/webapp/runtime/typescript.h"

namespace app {
namespace {

namespace runtime = platform::webapp::runtime;

// One entry per service, in the registration order: its binding and where UIServices keeps it.
template <class Visit>
void ForEachBinding(Visit&& visit) {
  visit(domain::remoteaccess::ui::RemoteAccessBinding(), &UIServices::remote_access);
  visit(domain::tailscale::ui::TailscaleBinding(), &UIServices::tailscale);
  visit(domain::desktoplifecycle::ui::LifecycleBinding(), &UIServices::lifecycle);
  visit(domain::settings::ui::SettingsBinding(), &UIServices::settings);
  visit(domain::profiles::ui::ProfilesBinding(), &UIServices::profiles);
  visit(domain::storage::ui::StorageBinding(), &UIServices::storage);
  visit(domain::voice::ui::VoiceBinding(), &UIServices::voice);
  visit(domain::referencedfiles::ui::ReferencedFilesBinding(), &UIServices::referenced_files);
  visit(domain::fileselection::ui::FileSelectionBinding(), &UIServices::file_selection);
  visit(domain::inputsources::ui::InputSourcesBinding(), &UIServices::input_sources);
  visit(domain::providers::ui::SetupBinding(), &UIServices::setup);
  visit(domain::skills::ui::SkillsBinding(), &UIServices::skills);
  visit(domain::tasks::ui::TasksBinding(), &UIServices::tasks);
  visit(domain::conversation::ui::ChatBinding(), &UIServices::chat);
  visit(domain::agents::ui::AgentsBinding(), &UIServices::agents);
  visit(domain::memory::ui::MemoryBinding(), &UIServices::memory);
  visit(domain::eventlog::ui::EventLogBinding(), &UIServices::eventlog);
  visit(domain::dashboard::ui::DashboardBinding(), &UIServices::dashboard);
  visit(domain::usage::ui::UsageBinding(), &UIServices::usage);
  visit(domain::appupdates::ui::ApplicationUpdateBinding(), &UIServices::application_update);
  visit(domain::services::ui::ServicesBinding(), &UIServices::services);
}

}  // namespace

std::vector<runtime::Service> BindUIServices(const UIServices& services) {
  std::vector<runtime::Service> out;
  ForEachBinding([&](const auto& binding, auto member) {
    if (auto* svc = services.*member) out.push_back(binding.For(*svc));
  });
  return out;
}

std::span<const CallerMistakeRow> CallerMistakeRows() {
  static constexpr CallerMistakeRow kRows[] = {
      // Something that is not there (any more).
      {&domain::profiles::kErrProfileNotFound, 404, "Profile not found"},
      {&domain::profiles::kErrProfileRemoved, 404, "Profile not found"},
      {&domain::agents::kErrAgentNotFound, 404, "Agent not found"},
      {&domain::services::kErrNotFound, 404, "Service not found"},
      {&domain::services::kErrGroupNotFound, 404, "Service Group not found"},
      {&domain::tasks::kErrNotFound, 404, "Task not found"},
      {&domain::tasks::kErrTaskGroupNotFound, 404, "Task Group not found"},
      {&domain::skills::kErrUnknownSkillID, 404, "Skill not found"},
      {&domain::eventlog::kErrEventNotFound, 404, "event not found"},
      {&domain::memory::kErrSignalNotFound, 404, "Memory signal not found"},
      {&domain::tasks::ui::kErrNoTrackedOutputFolder, 404, "the run has no output folder to open"},
      // An id nothing could have (a path, a character the folders refuse).
      {&domain::agents::kErrInvalidAgentID, 400, "invalid Agent id"},
      {&platform::paths::kErrInvalidID, 400, "invalid id"},
      {&domain::tasks::kErrInvalidTaskID, 400, "invalid Task id"},
      {&domain::tasks::kErrInvalidTaskGroupID, 400, "invalid Task Group id"},
      {&domain::agents::groups::kErrInvalidGroupID, 400, "invalid Group id"},
      // A request the page should not have sent as it is.
      {&domain::conversation::kErrEmptyBody, 400, "the message is empty"},
      {&domain::conversation::kErrEmptyClientNonce, 400, "the message has no client nonce"},
      {&domain::conversation::kErrEmptyTurnID, 400, "the turn has no id"},
      {&kErrExplicitProfileID, 400, "a Profile ID is required"},
      {&domain::agents::kErrUnknownIdentityFile, 400, "unknown identity file"},
      {&domain::inputsources::kErrPathRequired, 400, "a path is required"},
      {&domain::memory::kErrEmptyDay, 400, "a day is required"},
      {&domain::memory::kErrInvalidDay, 400, "invalid day"},
      {&platform::webapp::host::kErrZoomRange, 400, "zoom must be between 25% and 500%"},
      // A state the user can reach, and an operation the caller may not make.
      {&domain::conversation::kErrQueuedMessageExists, 409, "a queued message already exists"},
      {&domain::agents::kErrAgentExists, 409, "an Agent with this id already exists"},
      {&domain::agents::kErrMtimeConflict, 409, "the file was changed elsewhere"},
      {&domain::skills::kErrDestinationExists, 409, "a Skill already exists there"},
      {&domain::tasks::kErrTaskHasActiveRun, 409, "the Task has a queued or running run"},
      {&domain::tasks::kErrAgentHasActiveRun, 409, "the Agent has a queued or running Task run"},
      {&platform::callorigin::kErrNativeRequired, 403, "only the Tarnwick window can do this"},
      {&domain::remoteaccess::ui::kErrAdministerLocally, 403,
       "manage Remote access passwords from the native app or local Tarnwick address"},
      {&domain::tailscale::ui::kErrAdministerLocally, 403,
       "manage Tailscale from the native app or local Tarnwick address"},
  };
  return kRows;
}

std::optional<runtime::CallerMistake> CallerMistakeOf(const base::Error& err) {
  for (const CallerMistakeRow& r : CallerMistakeRows()) {
    if (base::Is(err, *r.err)) return runtime::CallerMistake{r.status, std::string(r.text)};
  }
  // What the user filled in, refused field by field: the form's own errors are its body.
  if (base::As<platform::formerrors::ListError>(err) != nullptr) {
    return runtime::CallerMistake{400, std::string(kFormRefusedText)};
  }
  return std::nullopt;
}

base::Result<std::string> UITypeScript() {
  runtime::TypeScriptTypes types;
  std::vector<runtime::ServiceDescription> described;
  ForEachBinding([&](const auto& binding, auto) { described.push_back(binding.Describe(types)); });
  described.push_back(platform::webapp::host::WindowServiceBinding().Describe(types));
  if (base::Error err = types.err()) return err;
  return runtime::TypeScriptModule(described, types);
}

}  // namespace app
