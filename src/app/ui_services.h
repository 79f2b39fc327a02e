#pragma once
// The application's UI binding services in the fixed order in which the window framework
// registers them (the host adds its window service last). The same table gives the web UI
// its TypeScript declarations, so the two cannot drift apart.

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "platform/webapp/runtime/service.h"

namespace domain::remoteaccess::ui {
class RemoteAccessService;
}
namespace domain::tailscale::ui {
class TailscaleService;
}
namespace domain::desktoplifecycle::ui {
class Service;
}
namespace domain::settings::ui {
class SettingsService;
}
namespace domain::profiles::ui {
class ProfilesService;
}
namespace domain::storage::ui {
class StorageService;
}
namespace domain::voice::ui {
class VoiceService;
}
namespace domain::referencedfiles::ui {
class ReferencedFilesService;
}
namespace domain::fileselection::ui {
class FileSelectionService;
}
namespace domain::inputsources::ui {
class InputSourcesService;
}
namespace domain::providers::ui {
class SetupService;
}
namespace domain::skills::ui {
class SkillsService;
}
namespace domain::tasks::ui {
class TasksService;
}
namespace domain::conversation::ui {
class ChatService;
}
namespace domain::eventlog::ui {
class EventLogService;
}
namespace domain::dashboard::ui {
class DashboardService;
}
namespace domain::agents::ui {
class AgentsService;
}
namespace domain::memory::ui {
class MemoryService;
}
namespace domain::usage::ui {
class UsageService;
}
namespace domain::appupdates::ui {
class ApplicationUpdateService;
}
namespace domain::services::ui {
class ServicesService;
}

namespace app {

// The services made by the composition root; absent ones are skipped. Services of domains
// that are not in this build get their field, in the fixed order, when they arrive:
// RemoteAccess, Tailscale, desktop lifecycle, Settings, Profiles, Storage, Voice,
// ReferencedFiles, FileSelection, InputSources, Setup, Skills, Tasks, Chat, Agents, Memory,
// EventLog, Dashboard, Usage, ApplicationUpdate, Services.
struct UIServices {
  domain::remoteaccess::ui::RemoteAccessService* remote_access = nullptr;
  domain::tailscale::ui::TailscaleService* tailscale = nullptr;
  domain::desktoplifecycle::ui::Service* lifecycle = nullptr;
  domain::settings::ui::SettingsService* settings = nullptr;
  domain::profiles::ui::ProfilesService* profiles = nullptr;
  domain::storage::ui::StorageService* storage = nullptr;
  domain::voice::ui::VoiceService* voice = nullptr;
  domain::referencedfiles::ui::ReferencedFilesService* referenced_files = nullptr;
  domain::fileselection::ui::FileSelectionService* file_selection = nullptr;
  domain::inputsources::ui::InputSourcesService* input_sources = nullptr;
  domain::providers::ui::SetupService* setup = nullptr;
  domain::skills::ui::SkillsService* skills = nullptr;
  domain::tasks::ui::TasksService* tasks = nullptr;
  domain::conversation::ui::ChatService* chat = nullptr;
  domain::agents::ui::AgentsService* agents = nullptr;
  domain::memory::ui::MemoryService* memory = nullptr;
  domain::eventlog::ui::EventLogService* eventlog = nullptr;
  domain::dashboard::ui::DashboardService* dashboard = nullptr;
  domain::usage::ui::UsageService* usage = nullptr;
  domain::appupdates::ui::ApplicationUpdateService* application_update = nullptr;
  domain::services::ui::ServicesService* services = nullptr;
};

std::vector<platform::webapp::runtime::Service> BindUIServices(const UIServices& services);

// Which failed UI calls were the caller's mistake: an unknown Profile, Service, Task, Skill,
// event or Memory signal is answered 404 with a short text, never with the internal message.
// A form refused with its field errors (any error carrying a form-error list that no row names)
// is a 400 too; its body is the list, this text only when the list cannot be written.
std::optional<platform::webapp::runtime::CallerMistake> CallerMistakeOf(const base::Error& err);
inline constexpr std::string_view kFormRefusedText = "the form has errors";
// The rows CallerMistakeOf goes through, first match first: each error class and its answer.
struct CallerMistakeRow {
  const base::Sentinel* err;
  int status;
  std::string_view text;
};
std::span<const CallerMistakeRow> CallerMistakeRows();

// The TypeScript module of every request, result and event of the services above and the
// window service.
base::Result<std::string> UITypeScript();

}  // namespace app
