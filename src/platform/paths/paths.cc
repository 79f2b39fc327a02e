#include "platform/paths/paths.h"

#include <limits.h>
#include <stdlib.h>
#include <time.h>

#include <cstdio>

#include "base/format.h"
#include "platform/paths/errors.h"

namespace platform::paths {
namespace {

std::string Env(const char* name) {
  const char* v = ::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

base::Result<std::string> UserHome() {
  std::string home = Env("HOME");
  if (home.empty()) return base::Error::New("$HOME is not defined");
  return home;
}

base::Result<std::string> UserHomeOrWrapped() {
  base::Result<std::string> home = UserHome();
  if (!home.ok()) return base::Wrap(home.error(), "paths: resolve home");
  return home;
}

// The variable when set and non-empty, else USERHOME joined with `rest`.
base::Result<std::string> EnvOrUserHome(const char* var, std::string_view rest) {
  std::string v = Env(var);
  if (!v.empty()) return v;
  std::string home = TRY(UserHomeOrWrapped());
  return Join({home, rest});
}

base::Result<std::string> HomeJoin(std::string_view rest) {
  std::string home = TRY(TarnwickHome());
  return Join({home, rest});
}

base::Result<std::string> ScopedDir(std::string_view parent, std::string_view kind, std::string_view id) {
  TRY(CheckID(kind, id));
  return Join({parent, id});
}

// The parts of `path` relative to `base` when it lies strictly inside it; lexical only.
std::optional<std::vector<std::string>> RelativeParts(const std::string& base, std::string_view path) {
  if (base.empty() || base[0] != '/') return std::nullopt;
  std::string b = Clean(base);
  std::string p = Clean(path);
  std::string_view rest;
  if (b == "/") {
    if (p == "/") return std::nullopt;
    rest = std::string_view(p).substr(1);
  } else {
    if (p.size() <= b.size() + 1 || p.compare(0, b.size(), b) != 0 || p[b.size()] != '/') return std::nullopt;
    rest = std::string_view(p).substr(b.size() + 1);
  }
  std::vector<std::string> parts;
  size_t start = 0;
  while (true) {
    size_t slash = rest.find('/', start);
    parts.emplace_back(rest.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return parts;
}

std::vector<std::string> Slice(const std::vector<std::string>& v, size_t from, size_t to) {
  if (from >= to) return {};
  return std::vector<std::string>(v.begin() + static_cast<ptrdiff_t>(from), v.begin() + static_cast<ptrdiff_t>(to));
}

}  // namespace

std::string Clean(std::string_view path) {
  if (path.empty()) return ".";
  bool rooted = path[0] == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view part = path.substr(i, j - i);
    i = j + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out.append(parts[k]);
  }
  if (out.empty()) out = ".";
  return out;
}

std::string Join(std::initializer_list<std::string_view> elems) {
  std::string joined;
  for (std::string_view e : elems) {
    if (e.empty()) continue;
    if (!joined.empty()) joined += '/';
    joined.append(e);
  }
  if (joined.empty()) return "";
  return Clean(joined);
}

base::Error CheckID(std::string_view kind, std::string_view id) {
  bool refused = id.empty() || id == "." || id == ".." || id.find('/') != std::string_view::npos ||
                 id.find('\0') != std::string_view::npos;
  if (refused) return base::Wrapf(kErrInvalidID, "paths: invalid {} id {}", kind, base::Quote(id));
  return {};
}

base::Result<std::string> TarnwickHome() {
  std::string v = Env("TARNWICK_HOME");
  if (!v.empty()) return v;
  std::string home = TRY(UserHomeOrWrapped());
  return Join({home, ".tarnwick"});
}

base::Result<std::string> StateDir() { return HomeJoin("state"); }
base::Result<std::string> LogsDir() { return HomeJoin("logs"); }
base::Result<std::string> AppLogPath() { return HomeJoin("logs/tarnwick.log"); }
base::Result<std::string> EventsDir() {
  std::string v = Env("TARNWICK_EVENTS_DIR");
  if (!v.empty()) return v;
  return HomeJoin("logs/events");
}
base::Result<std::string> SettingsPath() { return HomeJoin("settings.json"); }
base::Result<std::string> GlobalUserMDPath() { return HomeJoin("USER.md"); }
base::Result<std::string> AgentsRoot() { return HomeJoin("agents"); }
base::Result<std::string> OutputRoot() { return HomeJoin("output"); }
// The provider CLI homes share the application-wide state folder.
base::Result<std::string> ClaudeHome() { return HomeJoin("state/claude"); }
base::Result<std::string> CodexHome() { return HomeJoin("state/codex"); }
base::Result<std::string> PiHome() { return HomeJoin("state/pi"); }
base::Result<std::string> VoiceModelsDir() { return HomeJoin("state/models/voice"); }
base::Result<std::string> VoiceStatePath() { return HomeJoin("state/voice.json"); }
base::Result<std::string> ClaudeSkillsDir() { return EnvOrUserHome("TARNWICK_CLAUDE_SKILLS_DIR", ".claude/skills"); }
base::Result<std::string> AgentsSkillsDir() { return EnvOrUserHome("TARNWICK_AGENTS_SKILLS_DIR", ".agents/skills"); }

base::Result<std::string> AgentDir(std::string_view agent_id) {
  std::string root = TRY(AgentsRoot());
  return ScopedDir(root, "agent", agent_id);
}
base::Result<std::string> AgentOutputDir(std::string_view agent_id) {
  std::string root = TRY(OutputRoot());
  return ScopedDir(root, "agent", agent_id);
}
base::Result<std::string> UsageDir(std::string_view agent_id) {
  std::string dir = TRY(AgentDir(agent_id));
  return Join({dir, "usage"});
}

std::string DayFilename(int64_t unix_ms) {
  int64_t secs = unix_ms / 1000;
  if (unix_ms % 1000 < 0) --secs;
  time_t t = static_cast<time_t>(secs);
  // localtime_r need not look at TZ again; tzset makes a changed TZ count.
  ::tzset();
  struct tm tm {};
  ::localtime_r(&t, &tm);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d.md", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
  return buf;
}

std::optional<FileLocation> LocateFile(std::string_view path) {
  if (path.empty() || path[0] != '/') return std::nullopt;
  base::Result<std::string> home = TarnwickHome();
  if (home.ok()) {
    if (auto parts = RelativeParts(*home, path)) {
      size_t skip = (parts->size() >= 5 && (*parts)[0] == "profiles") ? 2 : 0;
      size_t remaining = parts->size() - skip;
      if (remaining >= 3 && ((*parts)[skip] == "agents" || (*parts)[skip] == "output")) {
        // The Agent identifier is not listed.
        std::string root((*parts)[skip] == "agents" ? kRootAgentHome : kRootAgentOutput);
        return FileLocation{root, Slice(*parts, skip + 2, parts->size() - 1)};
      }
      return FileLocation{std::string(kRootTarnwickHome), Slice(*parts, 0, parts->size() - 1)};
    }
  }
  base::Result<std::string> user = UserHome();
  if (user.ok()) {
    if (auto parts = RelativeParts(*user, path)) {
      return FileLocation{std::string(kRootUserHome), Slice(*parts, 0, parts->size() - 1)};
    }
  }
  return std::nullopt;
}

std::string CollapseHome(std::string_view path) {
  if (path.empty()) return "";
  base::Result<std::string> home = UserHome();
  if (!home.ok()) return std::string(path);
  std::string cleaned = Clean(path);
  std::vector<std::string> candidates{Clean(*home)};
  char resolved[PATH_MAX];
  if (::realpath(home->c_str(), resolved) != nullptr && candidates[0] != resolved) {
    candidates.emplace_back(resolved);
  }
  for (const std::string& c : candidates) {
    if (cleaned == c) return "~";
    // The candidate and a slash: with the home at "/" that is "//", which no cleaned path
    // starts with, so only "/" itself collapses.
    std::string prefix = c + "/";
    if (cleaned.size() > prefix.size() && cleaned.compare(0, prefix.size(), prefix) == 0) {
      return "~/" + cleaned.substr(prefix.size());
    }
  }
  return std::string(path);
}

}  // namespace platform::paths
