#include "platform/claude/args.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "base/format.h"
#include "base/json.h"

namespace platform::claude {
namespace {

namespace inv = platform::invokers;

bool SkipsPermissions(const inv::Request& req) {
  return req.permission_mode.empty() || req.permission_mode == "bypassPermissions";
}

void PermissionArgs(const inv::Request& req, std::vector<std::string>& args) {
  if (SkipsPermissions(req)) {
    args.push_back("--dangerously-skip-permissions");
  } else {
    args.insert(args.end(), {"--permission-mode", req.permission_mode});
  }
}

void SessionArgs(const inv::Request& req, std::vector<std::string>& args) {
  if (!req.session_id.empty()) {
    args.insert(args.end(), {"--resume", req.session_id});
  } else if (!req.system_prompt.empty()) {
    args.insert(args.end(), {"--system-prompt", req.system_prompt});
  }
}

}  // namespace

std::string DisallowedTools(bool questions_through_channel) {
  std::string out;
  for (std::string_view tool : kDisallowedTools) {
    if (questions_through_channel && tool == "AskUserQuestion") continue;
    if (!out.empty()) out += ',';
    out += tool;
  }
  return out;
}

std::string TurnSettings() {
  // Skills that schedule work, and instruction files other than the ones the application
  // manages, stay off in every turn.
  return R"({"skillOverrides":{"schedule":"off","loop":"off"},)"
         R"("pluginConfigs":{"cc-plugin-agents-md@builtin":{"options":{"instructionFiles":"managed-only"}}}})";
}

std::map<std::string, std::string> TurnOverrides(bool connectors_enabled) {
  return {
      {"CLAUDE_CODE_DISABLE_AUTO_MEMORY", "1"},
      {"ENABLE_CLAUDEAI_MCP_SERVERS", connectors_enabled ? "true" : "false"},
  };
}

bool HasControlChannel(const inv::Request& req) {
  return static_cast<bool>(req.permissions) || static_cast<bool>(req.questions);
}

std::vector<std::string> StreamingArgs(const inv::Request& req, const std::string& mcp_config) {
  bool channel = HasControlChannel(req);
  std::vector<std::string> args = {
      "-p",        "--model",    req.model,  "--output-format",    "stream-json", "--include-partial-messages",
      "--verbose", "--thinking", "adaptive", "--thinking-display", "summarized"};
  if (!req.effort.empty()) args.insert(args.end(), {"--effort", req.effort});
  args.insert(args.end(), {"--disallowedTools", DisallowedTools(static_cast<bool>(req.questions))});
  args.insert(args.end(), {"--settings", TurnSettings()});
  PermissionArgs(req, args);
  if (channel) {
    args.insert(args.end(), {"--input-format", "stream-json", "--permission-prompt-tool", "stdio"});
  } else if (!SkipsPermissions(req)) {
    args.insert(args.end(), {"--permission-prompts", "none"});
  }
  if (!mcp_config.empty()) args.insert(args.end(), {"--mcp-config", mcp_config});
  SessionArgs(req, args);
  return args;
}

std::vector<std::string> OneShotArgs(const inv::Request& req, const std::string& mcp_config) {
  std::vector<std::string> args = {"-p", "--model", req.model, "--output-format", "json", "--verbose"};
  if (!req.effort.empty()) args.insert(args.end(), {"--effort", req.effort});
  args.insert(args.end(), {"--disallowedTools", DisallowedTools(false)});
  args.insert(args.end(), {"--settings", TurnSettings()});
  if (inv::ToolUsing(req.role)) {
    PermissionArgs(req, args);
    if (!SkipsPermissions(req)) args.insert(args.end(), {"--permission-prompts", "none"});
    if (!mcp_config.empty()) args.insert(args.end(), {"--mcp-config", mcp_config});
  } else {
    args.push_back("--no-session-persistence");
  }
  SessionArgs(req, args);
  return args;
}

base::Result<std::unique_ptr<MCPConfigFile>> MCPConfigFile::Create(std::string_view json) {
  const char* tmp = std::getenv("TMPDIR");
  std::string base = tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
  std::string templ = base + "/tarnwick-claude-mcp-XXXXXX";
  if (mkdtemp(templ.data()) == nullptr) {  // the folder is made 0700
    base::Error e = base::Errno("mkdtemp", templ, errno);
    return base::Wrapf(e, "invokers/claude: write mcp config: {}", e);
  }
  std::unique_ptr<MCPConfigFile> f(new MCPConfigFile(templ, templ + "/mcp.json"));
  int fd = ::open(f->path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  base::Error err;
  if (fd < 0) {
    err = base::Errno("open", f->path_, errno);
  } else {
    size_t done = 0;
    while (done < json.size() && !err) {
      ssize_t n = ::write(fd, json.data() + done, json.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) err = base::Errno("write", f->path_, errno);
      if (n > 0) done += static_cast<size_t>(n);
    }
    if (::close(fd) != 0 && !err) err = base::Errno("close", f->path_, errno);
  }
  if (err) return base::Wrapf(err, "invokers/claude: write mcp config: {}", err);
  return f;
}

MCPConfigFile::~MCPConfigFile() {
  ::unlink(path_.c_str());
  ::rmdir(dir_.c_str());
}

}  // namespace platform::claude
