#include "domain/desktoplifecycle/version.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "base/format.h"
#include "base/json.h"
#include "base/log.h"
#include "platform/atomicfile/atomic_file.h"
#include "platform/filestore/filestore.h"

namespace domain::desktoplifecycle {

namespace {

struct ApplicationState {
  std::string version;
};
TW_JSON_FIELDS(ApplicationState, base::json::Field("version", &ApplicationState::version))

bool IsDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}
bool IsNumber(std::string_view s) { return IsDigits(s) && (s.size() == 1 || s[0] != '0'); }
bool IsIdentChar(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    size_t at = s.find(sep, start);
    out.push_back(s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return out;
    start = at + 1;
  }
}

// Dot-separated identifiers of letters, digits and "-"; numeric pre-release identifiers
// have no leading zero.
bool ValidIdentifiers(std::string_view s, bool prerelease) {
  for (std::string_view id : Split(s, '.')) {
    if (id.empty() || !std::all_of(id.begin(), id.end(), IsIdentChar)) return false;
    if (prerelease && IsDigits(id) && !IsNumber(id)) return false;
  }
  return true;
}

base::Error Remove(const std::string& path) {
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return {};
  // A folder in the way: rmdir empties only an empty one, like a plain remove would.
  if (errno == EISDIR || errno == EPERM) {
    if (::rmdir(path.c_str()) == 0 || errno == ENOENT) return {};
  }
  return base::Errno("remove", path, errno);
}

// The home, then every folder directly under HOME/profiles in name order.
base::Result<std::vector<std::string>> Roots(const std::string& home) {
  std::vector<std::string> roots{home};
  std::string profiles = home + "/profiles";
  DIR* dir = ::opendir(profiles.c_str());
  if (!dir) {
    if (errno == ENOENT) return roots;
    return base::Errno("open", profiles, errno);
  }
  std::vector<std::string> names;
  while (dirent* e = ::readdir(dir)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st;
    if (::fstatat(::dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(st.st_mode)) names.push_back(name);
  }
  ::closedir(dir);
  std::sort(names.begin(), names.end());
  for (const std::string& n : names) roots.push_back(profiles + "/" + n);
  return roots;
}

}  // namespace

bool ValidVersion(std::string_view v) {
  std::string_view core = v, pre, build;
  bool has_pre = false, has_build = false;
  if (size_t plus = core.find('+'); plus != std::string_view::npos) {
    build = core.substr(plus + 1);
    core = core.substr(0, plus);
    has_build = true;
  }
  if (size_t dash = core.find('-'); dash != std::string_view::npos) {
    pre = core.substr(dash + 1);
    core = core.substr(0, dash);
    has_pre = true;
  }
  std::vector<std::string_view> parts = Split(core, '.');
  if (parts.size() > 3) return false;
  for (std::string_view p : parts) {
    if (!IsNumber(p)) return false;
  }
  if (parts.size() < 3 && (has_pre || has_build)) return false;
  if (has_pre && !ValidIdentifiers(pre, true)) return false;
  if (has_build && !ValidIdentifiers(build, false)) return false;
  return true;
}

base::Error PrepareVersion(std::string_view home_view, std::string_view version) {
  std::string home(home_view);
  if (home.empty() || home[0] != '/') return base::Errorf("Tarnwick home must be absolute: {}", base::Quote(home));
  if (!ValidVersion(version)) return base::Errorf("invalid Tarnwick version {}", base::Quote(version));

  const std::string state_dir = home + "/state";
  const std::string version_file = state_dir + "/tarnwick.json";
  base::Result<std::string> data = platform::filestore::ReadWholeFile(version_file);
  if (data.ok()) {
    ApplicationState recorded;
    if (base::Error err = base::json::Unmarshal(*data, recorded)) {
      // A damaged record must not stop every start: it says nothing about the last version,
      // which is what a missing one says too.
      base::log::Printf("tarnwick: read Tarnwick state: {}; treating it as an unknown earlier version", err);
    } else if (!ValidVersion(recorded.version)) {
      base::log::Printf("tarnwick: invalid recorded Tarnwick version {}; treating it as an unknown earlier version",
                        base::Quote(recorded.version));
    } else if (recorded.version == version) {
      return {};
    }
  } else if (!base::Is(data.error(), base::kErrNotExist)) {
    return data.error();
  }

  std::vector<std::string> roots = TRY(Roots(home));
  for (const std::string& root : roots) {
    const std::string state = root + "/state";
    TRY_WRAP(Remove(state + "/sessions.json"), "clear chat sessions");
    TRY_WRAP(Remove(state + "/start-fresh.json"), "remove obsolete reset marker");
    TRY_WRAP(Remove(state + "/start-fresh-halvor.json"), "remove obsolete reset marker");
  }
  TRY(platform::filestore::MkdirAll(state_dir, 0700));
  std::string text = TRY(base::json::MarshalIndent(ApplicationState{std::string(version)}, "  "));
  text += "\n";
  return platform::atomicfile::Write(version_file, text, 0600);
}

}  // namespace domain::desktoplifecycle
