#pragma once
// What a turn hands the CLI: arguments, turn settings and environment overrides.

#include <array>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "platform/invokers/contract.h"

namespace platform::claude {

// Built-in tools a turn must not use: the application asks its own questions, plans and
// schedules.
inline constexpr std::array<std::string_view, 11> kDisallowedTools = {
    "AskUserQuestion", "EnterPlanMode",  "ExitPlanMode",   "PushNotification", "CronCreate",    "CronDelete",
    "CronList",        "ScheduleWakeup", "ReportFindings", "ProposeGoal",      "RemoteTrigger",
};

// The disallowed tools joined with ","; without "AskUserQuestion" when the questions come
// through the control channel.
std::string DisallowedTools(bool questions_through_channel);
// The compact "--settings" text.
std::string TurnSettings();
// The environment every turn adds.
std::map<std::string, std::string> TurnOverrides(bool connectors_enabled);

// True when a streaming turn runs the control channel.
bool HasControlChannel(const invokers::Request& req);
// `mcp_config` is the path of the turn's MCP configuration file, empty for none.
std::vector<std::string> StreamingArgs(const invokers::Request& req, const std::string& mcp_config);
std::vector<std::string> OneShotArgs(const invokers::Request& req, const std::string& mcp_config);

// The turn's MCP configuration in a file of its own (0600) inside a private folder (0700), so
// the URL, the only key to the turn's tools, never shows on a command line. Both are removed
// when the object goes.
class MCPConfigFile {
 public:
  // Errors: "invokers/claude: write mcp config: %w".
  static base::Result<std::unique_ptr<MCPConfigFile>> Create(std::string_view json);
  ~MCPConfigFile();
  MCPConfigFile(const MCPConfigFile&) = delete;
  MCPConfigFile& operator=(const MCPConfigFile&) = delete;
  const std::string& path() const { return path_; }

 private:
  MCPConfigFile(std::string dir, std::string path) : dir_(std::move(dir)), path_(std::move(path)) {}
  std::string dir_;
  std::string path_;
};

}  // namespace platform::claude
