/*
 * Turns a request into what one Pi turn needs: arguments, environment and a temporary folder with
 * the bridge script. PrepareTurn checks the request, settles the session id and creates the
 * folder, then FillTurn writes the files and builds the arguments. If that fails the folder is
 * removed; on success it is left in place for the caller. Tool-using turns keep their session
 * under the state directory so that a later turn can resume it, while other turns put their files
 * only in the temporary folder. The folder, file and environment helpers also work on their own.
 */
#include "platform/pi/turn_files.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "base/check.h"
#include "base/format.h"
#include "base/json.h"
#include "base/random.h"
#include "platform/atomicfile/atomic_file.h"
#include "platform/digest/digest.h"
#include "platform/filestore/filestore.h"
#include "platform/invokers/cli.h"
#include "platform/invokers/errors.h"
#include "platform/paths/paths.h"
#include "platform/pi/bridges.h"

namespace platform::pi {
namespace {

constexpr std::string_view kUnsupportedRequest =
    "pi: Provider, Model, and Prompt are required; only openai-codex and openrouter are supported";

bool IsHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Expects a level that has been through ReasoningLevel: "none" is not in the list, "off" is.
// PrepareTurn handles the empty level itself.
bool ValidLevel(std::string_view level) {
  for (std::string_view l : {"off", "minimal", "low", "medium", "high", "xhigh", "max"}) {
    if (level == l) return true;
  }
  return false;
}

// The turn settings the bridge compares Pi's own state with, in this key order.
struct TurnSettings {
  std::string model;
  std::string provider;
  // Empty when the turn has no tools or no MCP URL.
  std::string server;
  std::string session;
  // Empty when no level was asked for; --thinking is then left out as well.
  std::string thinking;
  bool tools = false;
};
TW_JSON_FIELDS(TurnSettings, base::json::Field("model", &TurnSettings::model),
               base::json::Field("provider", &TurnSettings::provider),
               base::json::Field("server", &TurnSettings::server), base::json::Field("session", &TurnSettings::session),
               base::json::Field("thinking", &TurnSettings::thinking), base::json::Field("tools", &TurnSettings::tools))

// Everything that changes which Pi session a conversation may resume.
std::string SessionKey(const std::string& executable, const invokers::Request& req) {
  // The zero byte after each part keeps neighbours apart: "ab" and "c" would otherwise hash like
  // "a" and "bc". Changing one of the five values gives another directory, so resuming there finds
  // no bootstrap file and reports the session as missing.
  std::string material;
  for (std::string_view part : {std::string_view(executable), std::string_view(req.working_dir),
                                std::string_view(req.provider), std::string_view(req.model)}) {
    material.append(part);
    material.push_back('\0');
  }
  material.append(req.role);
  return digest::Sha256Hex(material);
}

std::string TempRoot() {
  const char* tmp = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset.
  return tmp != nullptr && *tmp != '\0' ? std::string(tmp) : std::string("/tmp");
}

// Does not clean up after an error; PrepareTurn removes the folder then.
base::Result<PreparedTurn> FillTurn(PreparedTurn turn, const std::string& executable, const invokers::Request& req,
                                    const std::string& level) {
  TRY(WritePrivateFile(turn.extension_path, TurnBridgeScript()));
  turn.args = {"--mode",      "rpc",       "--provider",         req.provider,
               "--model",     req.model,   "--no-context-files", "--no-prompt-templates",
               "--no-themes", "--offline", "--extension",        turn.extension_path};
  if (!level.empty()) {
    turn.args.push_back("--thinking");
    turn.args.push_back(level);
  }
  bool tools = invokers::ToolUsing(req.role);
  if (tools) {
    std::string state = TRY(paths::StateDir());
    // PrepareTurn has already checked that the session id is a UUID, so it cannot add path levels
    // here.
    std::string session_dir = paths::Join({state, "pi-sessions", SessionKey(executable, req), turn.session_id});
    std::string bootstrap = session_dir + "/bootstrap.txt";
    bool resumed = !req.session_id.empty();
    if (resumed) {
      // The bootstrap file shows that this session was begun with the same key. On resume it is
      // used as it stands: the system prompt of the new request is not written.
      struct stat st;
      if (::stat(bootstrap.c_str(), &st) != 0) {
        // Copied at once, since later calls may change errno.
        int code = errno;
        base::Error err = base::Errno("stat", bootstrap, code);
        // Not there at all gives a typed error with the session id, which callers can tell apart.
        // Other failures, such as a denied access, stay plain errors because the session may still
        // exist.
        if (code == ENOENT || code == ENOTDIR) {
          return base::Error::Make<invokers::SessionMissingError>(
              req.session_id, base::Wrapf(err, "pi: session bootstrap unavailable; start fresh: {}", err));
        }
        return base::Wrapf(err, "pi: bootstrap for this exact session is unavailable; start fresh: {}", err);
      }
    } else {
      TRY(filestore::MkdirAll(session_dir, 0700));
      TRY(atomicfile::Write(bootstrap, req.system_prompt, 0600));
    }
    // A tool-using turn trusts the Agent's working folder: Pi has no permission modes of ours
    // to map and asks the application nothing during a turn.
    turn.args.insert(turn.args.end(), {"--approve", "--session-dir", session_dir});
    // A resumed turn names an existing session, a new one sets the id under which it will be
    // stored.
    turn.args.insert(turn.args.end(), {resumed ? "--session" : "--session-id", turn.session_id});
    turn.args.insert(turn.args.end(), {"--system-prompt", bootstrap});
  } else {
    // Without tools nothing is kept for a later turn, so the system prompt lives in the turn's
    // folder.
    std::string system = turn.folder + "/system.txt";
    TRY(WritePrivateFile(system, req.system_prompt));
    turn.args.insert(turn.args.end(), {"--no-tools", "--no-extensions", "--no-skills", "--no-session", "--session-id",
                                       turn.session_id, "--system-prompt", system});
  }

  std::map<std::string, std::string> overrides;
  if (tools && !req.mcp_url.empty()) {
    // The server name is the session id without its dashes: 36 characters less 4 leave 32.
    for (char c : turn.session_id) {
      if (c != '-') turn.server_name.push_back(c);
    }
    overrides["TARNWICK_PI_MCP_URL"] = req.mcp_url;
  }
  // These values must agree with the arguments built above, since the bridge compares them with
  // what Pi reports.
  TurnSettings settings{req.model, req.provider, turn.server_name, turn.session_id, level, tools};
  overrides["TARNWICK_PI_TURN"] = TRY(base::json::Marshal(settings));
  turn.env = TRY(ManagedEnv(overrides));
  return turn;
}

}  // namespace

bool SupportedProvider(std::string_view provider) {
  return provider == kProviderOpenAICodex || provider == kProviderOpenRouter;
}

// An empty effort stays empty, which later means that no level is passed.
std::string ReasoningLevel(std::string_view effort) { return effort == "none" ? "off" : std::string(effort); }

std::string NewUUID() { return base::RandomUUID(); }

bool IsUUID(std::string_view s) {
  // 36 is 32 hex digits plus 4 dashes. The dashes follow groups of 8, 4, 4 and 4 digits, which
  // puts them at 8, 13, 18 and 23. Capital letters pass, and version and variant digits are not
  // checked.
  if (s.size() != 36) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? s[i] != '-' : !IsHex(s[i])) return false;
  }
  return true;
}

base::Result<std::string> MakeTempFolder(std::string_view prefix) {
  // mkdtemp replaces the six X in place, so after the call `templ` is the real path. It creates
  // the folder with access for the owner only.
  std::string templ = TempRoot() + "/" + std::string(prefix) + "XXXXXX";
  if (::mkdtemp(templ.data()) == nullptr) return base::Errno("mkdtemp", templ, errno);
  return templ;
}

base::Error RemoveAll(const std::string& path) {
  std::error_code ec;
  // This overload reports through `ec` instead of throwing, and a path that does not exist is no
  // error.
  std::filesystem::remove_all(path, ec);
  if (ec) return base::Errno("remove", path, ec.value());
  return {};
}

base::Error WritePrivateFile(const std::string& path, std::string_view data) {
  // O_EXCL makes an existing file or link an error instead of overwriting it. O_CLOEXEC keeps the
  // descriptor out of a program started at the same moment.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return base::Errno("open", path, errno);
  size_t off = 0;
  // write may take only part of the data, so the loop goes on from `off`. Empty data skips it and
  // leaves an empty file. After a failure the partial file remains until its folder is removed.
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int code = errno;
      ::close(fd);
      return base::Errno("write", path, code);
    }
    off += static_cast<size_t>(n);
  }
  // Some file systems report a failed write only on close.
  if (::close(fd) != 0) return base::Errno("close", path, errno);
  return {};
}

base::Result<std::string> ManagedHome() {
  base::Result<std::string> home = paths::PiHome();
  if (!home.ok()) return base::Wrapf(home.error(), "pi: locate Tarnwick's Pi home: {}", home.error());
  if (base::Error e = filestore::MkdirAll(*home, 0700)) return base::Wrapf(e, "pi: prepare Tarnwick's Pi home: {}", e);
  return *home;
}

base::Result<std::vector<std::string>> ManagedEnv(const std::map<std::string, std::string>& overrides) {
  std::string home = TRY(ManagedHome());
  std::map<std::string, std::string> all = overrides;
  // Set after the copy, so it wins over an override of the same name.
  all["PI_CODING_AGENT_DIR"] = home;
  return invokers::FilteredEnv(all);
}

base::Result<PreparedTurn> PrepareTurn(const std::string& executable, const invokers::Request& req) {
  // The prompt is only checked here; it does not become part of the arguments.
  if (!SupportedProvider(req.provider) || req.model.empty() || req.prompt.empty()) {
    return base::Error::New(std::string(kUnsupportedRequest));
  }
  std::string level = ReasoningLevel(req.effort);
  if (!level.empty() && !ValidLevel(level)) {
    return base::Errorf("pi: unsupported reasoning level {}", base::Quote(level));
  }
  PreparedTurn turn;
  // A session id on a request without tools is ignored and a new one made.
  bool resume = invokers::ToolUsing(req.role) && !req.session_id.empty();
  turn.session_id = resume ? req.session_id : NewUUID();
  if (!IsUUID(turn.session_id)) return base::Error::New("pi: invalid session identity; start a fresh session");

  // Created only after the checks above, so a refused request leaves nothing to remove.
  turn.folder = TRY(MakeTempFolder("tarnwick-pi-turn-"));
  turn.extension_path = turn.folder + "/" + std::string(kTurnBridgeFile);
  // Copied first, because `turn` is moved into FillTurn and the path is needed again if that
  // fails.
  std::string folder = turn.folder;
  base::Result<PreparedTurn> out = FillTurn(std::move(turn), executable, req, level);
  if (!out.ok()) return base::Join(out.error(), RemoveAll(folder));
  return out;
}

}  // namespace platform::pi
