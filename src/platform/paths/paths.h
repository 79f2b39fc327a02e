#pragma once
// Where everything lies in the home folder and in each Profile's root. Stateless: every call
// reads the environment (TARNWICK_HOME, HOME, TARNWICK_EVENTS_DIR, ...) again and touches no
// disk. Safe from any thread.
//
// Home-level operations fail only with "paths: resolve home: <cause>" (HOME unset or empty)
// or, for those that take an identifier, "paths: invalid agent id \"..\"".

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"

namespace platform::paths {

// TARNWICK_HOME when non-empty (returned as it is, even relative), else $HOME/.tarnwick.
base::Result<std::string> TarnwickHome();
base::Result<std::string> StateDir();    // HOME/state
base::Result<std::string> LogsDir();     // HOME/logs
base::Result<std::string> AppLogPath();  // HOME/logs/tarnwick.log
// TARNWICK_EVENTS_DIR when non-empty (the home is then not resolved), else HOME/logs/events.
base::Result<std::string> EventsDir();
base::Result<std::string> SettingsPath();      // HOME/settings.json
base::Result<std::string> GlobalUserMDPath();  // HOME/USER.md
base::Result<std::string> AgentsRoot();        // HOME/agents (the system-wide assistant)
base::Result<std::string> OutputRoot();        // HOME/output
base::Result<std::string> ClaudeHome();        // HOME/state/claude
base::Result<std::string> CodexHome();         // HOME/state/codex
base::Result<std::string> PiHome();            // HOME/state/pi
base::Result<std::string> VoiceModelsDir();    // HOME/state/models/voice
base::Result<std::string> VoiceStatePath();    // HOME/state/voice.json
// TARNWICK_CLAUDE_SKILLS_DIR / TARNWICK_AGENTS_SKILLS_DIR when non-empty, else
// $HOME/.claude/skills and $HOME/.agents/skills.
base::Result<std::string> ClaudeSkillsDir();
base::Result<std::string> AgentsSkillsDir();
base::Result<std::string> AgentDir(std::string_view agent_id);        // HOME/agents/ID
base::Result<std::string> AgentOutputDir(std::string_view agent_id);  // HOME/output/ID
base::Result<std::string> UsageDir(std::string_view agent_id);        // HOME/agents/ID/usage

// "YYYY-MM-DD.md" for the local calendar date (the process's zone, TZ included) of a time in
// Unix milliseconds.
std::string DayFilename(int64_t unix_ms);

// Refuses an Agent or group identifier that could leave its parent folder: empty, "." or
// "..", beginning with "/", containing "/" or NUL. Error: "paths: invalid <kind> id <quoted>".
// Anything else (spaces, backslashes, "..a") is accepted; domain rules live with the domains.
base::Error CheckID(std::string_view kind, std::string_view id);

// Lexical path helpers with the semantics every path here follows: Clean removes doubled and
// trailing separators and resolves "." and ".." ("" becomes "."); Join joins non-empty
// elements with "/" and cleans the result.
std::string Clean(std::string_view path);
std::string Join(std::initializer_list<std::string_view> elems);

// One Profile's root folder: the home for the default Profile, HOME/profiles/ID for others.
// The zero value (empty root) means that no Profile applies. Methods never touch the disk.
class ProfileRoot {
 public:
  ProfileRoot() = default;

  const std::string& Root() const { return root_; }
  bool empty() const { return root_.empty(); }
  std::string AgentsRoot() const;         // ROOT/agents
  std::string GroupsRoot() const;         // ROOT/groups
  std::string SkillsRoot() const;         // ROOT/skills
  std::string TasksRoot() const;          // ROOT/tasks
  std::string OutputRoot() const;         // ROOT/output
  std::string StateRoot() const;          // ROOT/state
  std::string UserPath() const;           // ROOT/USER.md
  std::string ServiceGroupsRoot() const;  // ROOT/service-groups
  std::string GroupOrderPath() const;     // ROOT/groups/order.json

  // Each fails with "paths: invalid agent id ..." for a refused identifier.
  base::Result<std::string> AgentDir(std::string_view agent_id) const;
  base::Result<std::string> AgentOutputDir(std::string_view agent_id) const;
  base::Result<std::string> AgentJSONPath(std::string_view agent_id) const;
  base::Result<std::string> MemoryDir(std::string_view agent_id) const;
  base::Result<std::string> SignalsDir(std::string_view agent_id) const;
  base::Result<std::string> IndexPath(std::string_view agent_id) const;
  base::Result<std::string> UsageDir(std::string_view agent_id) const;
  base::Result<std::string> AgentMemoryPath(std::string_view agent_id) const;
  base::Result<std::string> AgentUserPath(std::string_view agent_id) const;
  // ROOT/agents/ID/NAME; `name` is not checked (callers pass fixed names).
  base::Result<std::string> AgentFile(std::string_view agent_id, std::string_view name) const;
  // Each fails with "paths: invalid group id ..." for a refused identifier.
  base::Result<std::string> GroupDir(std::string_view group_id) const;
  base::Result<std::string> GroupJSONPath(std::string_view group_id) const;

  friend bool operator==(const ProfileRoot&, const ProfileRoot&) = default;

 private:
  friend base::Result<ProfileRoot> NewProfileRoot(std::string_view path);
  explicit ProfileRoot(std::string root) : root_(std::move(root)) {}
  std::string root_;
};

// The cleaned root; fails with "paths: Profile root must be an absolute path" for an empty
// or relative path.
base::Result<ProfileRoot> NewProfileRoot(std::string_view path);

// Where a file lies, as shown to the user.
using FileLocationRoot = std::string;
inline constexpr std::string_view kRootTarnwickHome = "tarnwick-home";
inline constexpr std::string_view kRootAgentHome = "agent-home";
inline constexpr std::string_view kRootAgentOutput = "agent-output";
inline constexpr std::string_view kRootUserHome = "user-home";

struct FileLocation {
  FileLocationRoot root;
  // Folder names between the root and the file, outermost first; never the file name.
  std::vector<std::string> folders;
  friend bool operator==(const FileLocation&, const FileLocation&) = default;
};
TW_JSON_FIELDS(FileLocation, base::json::Field("root", &FileLocation::root),
               base::json::Field("folders", &FileLocation::folders))

// Describes an absolute path against the home (inside an Agent's folder, an Agent's output
// folder, or elsewhere in the home) or else the user's home folder; nothing for any other or a
// relative path. Purely lexical: links are not resolved.
std::optional<FileLocation> LocateFile(std::string_view path);

// "~" or "~/rest" when the path lies in the user's home folder (as given or with its links
// resolved); otherwise the path exactly as passed in.
std::string CollapseHome(std::string_view path);

}  // namespace platform::paths
