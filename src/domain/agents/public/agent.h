#pragma once
// The Agent record kept in agents/<id>/agent.json: who the Agent is, how it looks and its own
// configuration overrides (knobs), plus the fixed errors of the Agents domain.

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "domain/agents/public/groups/errors.h"
#include "domain/agents/public/preload/levels.h"
#include "domain/integrity/integrity.h"

namespace domain::agents {

inline constexpr std::string_view kAssistantID = "assistant";
inline constexpr std::string_view kMainID = "main";
inline constexpr std::string_view kAgentFileName = "agent.json";

// "user" (an Agent of a Profile) or "assistant" (the built-in assistant); empty reads as user.
using Type = std::string;
inline constexpr std::string_view kTypeUser = "user";
inline constexpr std::string_view kTypeAssistant = "assistant";

// "personal" or "business"; empty reads as personal (the assistant keeps it empty).
using AgentContext = std::string;
inline constexpr std::string_view kContextPersonal = "personal";
inline constexpr std::string_view kContextBusiness = "business";
bool ValidContext(std::string_view context);

// "default" or "custom"; anything but "custom" counts as "default".
using ConfigurationMode = std::string;
inline constexpr std::string_view kModeDefault = "default";
inline constexpr std::string_view kModeCustom = "custom";
ConfigurationMode NormalizeMode(std::string_view mode);

inline constexpr base::Sentinel kErrInvalidAgentID{"agents: invalid id"};
inline constexpr base::Sentinel kErrAgentExists{"agents: already exists"};
// No Agent of that id in the Profile: none was made, it was deleted, or the id cannot name one.
inline constexpr base::Sentinel kErrAgentNotFound{"agents: Agent not found"};
inline constexpr base::Sentinel kErrReservedAgentID{"agents: id reserved for the built-in assistant"};
inline constexpr base::Sentinel kErrFirstAgentMustBeMain{"agents: first user agent must be \"main\""};
inline constexpr base::Sentinel kErrUnknownIdentityFile{"agents: unknown identity file"};
inline constexpr base::Sentinel kErrMtimeConflict{"fileedit: on-disk mtime drifted from expected"};
inline constexpr base::Sentinel kErrConfirmationNameMismatch{"agents: confirmation does not match Agent name"};
inline constexpr base::Sentinel kErrConfirmationIDMismatch{"agents: confirmation does not match Agent ID"};
inline constexpr base::Sentinel kErrAgentNotBroken{"agents: Agent is not broken"};
inline constexpr base::Sentinel kErrAgentProtected{"runtime: agent protected"};
using groups::kErrGroupNotEmpty;
using groups::kErrInvalidGroupID;

// The id rule of new Agents: 1 to 32 bytes of a-z and 0-9, with "-" and "_" after the first.
bool ValidAgentID(std::string_view id);

// Bounds of an Agent's texts (characters), so that listings and pages stay small.
inline constexpr size_t kMaxAgentNameChars = 80;
inline constexpr size_t kMaxAgentRoleChars = 500;
inline constexpr size_t kMaxAgentDisplayChars = 80;
inline constexpr size_t kMaxAgentEmojiChars = 16;
// A display colour: "#" and 3, 4, 6 or 8 hexadecimal digits. Anything else could reach a page's
// styles as something other than a colour.
bool IsDisplayColor(std::string_view text);

struct Display {
  std::string creature;
  std::string vibe;
  std::string emoji;
  std::string avatar;  // a managed "avatar" image in the Agent folder, or another reference
  std::string color;   // such as "#fcd34d"
  friend bool operator==(const Display&, const Display&) = default;
};
TW_JSON_FIELDS(Display, base::json::OmitEmpty("creature", &Display::creature),
               base::json::OmitEmpty("vibe", &Display::vibe), base::json::OmitEmpty("emoji", &Display::emoji),
               base::json::OmitEmpty("avatar", &Display::avatar), base::json::OmitEmpty("color", &Display::color))

struct AgentKnobs {
  ConfigurationMode preload_mode;
  ConfigurationMode pipeline_mode;
  std::map<std::string, std::string> reasoning_efforts;  // role -> effort
  std::map<std::string, std::string> models;             // role -> model selection key
  preload::PreloadLevel preload_level;
  // The older single effort, for "agent" and "assistant" only when reasoning_efforts has no
  // entry for the role.
  std::string reasoning_effort;
  bool fast_mode = false;
  std::map<std::string, std::string> permission_modes;  // CLI name -> permission mode

  // The level when it is exactly one of the six, else "balanced"; the mode is not consulted.
  preload::PreloadLevel EffectivePreloadLevel() const;
  std::string ModelFor(std::string_view role) const;
  std::string EffortFor(std::string_view role) const;
  // Removes every model whose selection is retired; true when any was.
  bool ResetRetiredModels();
  friend bool operator==(const AgentKnobs&, const AgentKnobs&) = default;
};
TW_JSON_FIELDS(AgentKnobs, base::json::OmitEmpty("preload_mode", &AgentKnobs::preload_mode),
               base::json::OmitEmpty("pipeline_mode", &AgentKnobs::pipeline_mode),
               base::json::OmitEmpty("reasoning_efforts", &AgentKnobs::reasoning_efforts),
               base::json::OmitEmpty("models", &AgentKnobs::models),
               base::json::OmitEmpty("preload_level", &AgentKnobs::preload_level),
               base::json::OmitEmpty("reasoning_effort", &AgentKnobs::reasoning_effort),
               base::json::OmitEmpty("fast_mode", &AgentKnobs::fast_mode),
               base::json::OmitEmpty("permission_modes", &AgentKnobs::permission_modes))

struct Agent {
  std::string id;
  std::string name;
  Type type;
  AgentContext context;
  std::string role;   // free text
  std::string group;  // the Agent Group's id; empty at top level
  agents::Display display;
  AgentKnobs knobs;
  // Not stored: the Agent folder, set whenever the record is read from disk.
  std::string root_dir;

  bool IsAssistant() const { return type == kTypeAssistant; }
  const std::string& RootDir() const { return root_dir; }
  friend bool operator==(const Agent&, const Agent&) = default;
};
TW_JSON_FIELDS(Agent, base::json::Field("id", &Agent::id), base::json::Field("name", &Agent::name),
               base::json::OmitEmpty("type", &Agent::type), base::json::OmitEmpty("context", &Agent::context),
               base::json::OmitEmpty("role", &Agent::role), base::json::OmitEmpty("group", &Agent::group),
               base::json::Field("display", &Agent::display), base::json::Field("knobs", &Agent::knobs))

// What a registry update may do beyond merging: clear the stored avatar with an empty one.
struct UpdateOptions {
  bool replace_avatar = false;
};

// An Agent folder as judged: a healthy record, or a broken one holding only its id and folder.
struct Checked {
  Agent agent;
  integrity::Report report;
};

}  // namespace domain::agents
