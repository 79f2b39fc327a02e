#include "domain/settings/settings.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <fstream>
#include <sstream>

#include "base/format.h"
#include "base/log.h"
#include "platform/filestore/filestore.h"
#include "platform/atomicfile/atomic_file.h"
#include "platform/paths/paths.h"

namespace domain::settings {

namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string Lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

std::string Trim(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return std::string(s);
}

bool OneOf(std::string_view value, std::initializer_list<std::string_view> allowed) {
  for (std::string_view a : allowed) {
    if (value == a) return true;
  }
  return false;
}



std::string DirOf(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Moves an unreadable settings file aside under a new name (never over another file), so that
// replacing it cannot lose what the user had stored in it. Nothing to keep when it is absent.
base::Error KeepUnreadable(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return {};
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &tm);
  for (int n = 1; n < 1000; ++n) {
    std::string target = path + ".unreadable-" + stamp + (n > 1 ? "-" + std::to_string(n) : "");
    if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) {
      base::log::Printf("settings: kept unreadable settings as {}", target);
      return {};
    }
    if (errno != EEXIST) return base::Errno("rename", path, errno);
  }
  return base::Errno("rename", path, EEXIST);
}

}  // namespace

const Settings& Defaults() {
  static const Settings defaults;
  return defaults;
}

void Settings::NormaliseInstallAppearance() {
  std::string joined;
  std::string word;
  for (char c : app_name + " ") {
    if (IsSpace(c)) {
      if (!word.empty()) {
        if (!joined.empty()) joined += ' ';
        joined += word;
        word.clear();
      }
    } else {
      word += c;
    }
  }
  app_name = joined.empty() ? "Tarnwick" : joined;
  std::string color = Lower(Trim(app_icon_color));
  app_icon_color = OneOf(color, {kAppIconColorBlue, kAppIconColorPink, kAppIconColorBlack, kAppIconColorGreen,
                                 kAppIconColorOrange, kAppIconColorPurple, kAppIconColorYellow})
                       ? color
                       : std::string(kDefaultAppIconColor);
}

bool Normalise(Settings& record) {
  bool reset = record.agent_defaults.ResetRetiredModels();
  record.NormaliseInstallAppearance();
  if (!OneOf(record.theme, {"dark", "light", "system"})) record.theme = "system";
  if (!OneOf(record.activity_detail, {"full", "minimal"})) record.activity_detail = "minimal";
  std::string color = Lower(record.user_message_color);
  record.user_message_color =
      OneOf(color, {kUserMessageColorDefault, kUserMessageColorBlue, kUserMessageColorGreen, kUserMessageColorYellow,
                    kUserMessageColorPink, kUserMessageColorOrange, kUserMessageColorPurple, kUserMessageColorBlack})
          ? color
          : std::string(kDefaultUserMessageColor);
  if (!OneOf(record.week_starts_on, {"monday", "sunday"})) record.week_starts_on = "monday";
  return reset;
}

std::pair<Settings, base::Error> Load() {
  base::Result<std::string> path = platform::paths::SettingsPath();
  if (!path.ok()) return {Defaults(), path.error()};
  Settings record = Defaults();
  base::Result<std::string> data = platform::filestore::ReadWholeFile(*path);
  if (!data.ok()) {
    if (base::Is(data.error(), base::kErrNotExist)) return {Defaults(), base::Error()};
    return {Defaults(), data.error()};
  }
  if (base::Error err = base::json::Unmarshal(*data, record)) return {Defaults(), err};

  bool reset = record.agent_defaults.ResetRetiredModels();
  bool migrate = reset || record.agent_timeout_version < 1 || record.debug_mode_version < 1;
  if (record.agent_timeout_version < 1) record.agent_timeout_seconds = 0;
  if (record.debug_mode_version < 1) record.debug_mode = false;
  Normalise(record);
  if (migrate) {
    if (base::Error err = Save(record)) {
      base::log::Printf("settings: could not persist preference migration: {}", err);
    } else {
      record.agent_timeout_version = 1;
      record.debug_mode_version = 1;
    }
  }
  return {record, base::Error()};
}

base::Error Save(Settings record) {
  std::string path = TRY(platform::paths::SettingsPath());
  TRY(platform::filestore::MkdirAll(DirOf(path), 0755));
  Normalise(record);
  record.debug_mode_version = 1;
  record.agent_timeout_version = 1;
  std::string text = TRY(base::json::MarshalIndent(record, "  "));
  return platform::atomicfile::Write(path, text, 0644);
}

base::Result<Settings> Owner::Read() const {
  auto [record, err] = ReadWithError();
  if (err) return err;
  return record;
}

std::pair<Settings, base::Error> Owner::ReadWithError() const {
  base::ReaderLock lock(mu_);
  return Load();
}

base::Error Owner::Update(Settings next) {
  base::WriterLock lock(mu_);
  auto [current, err] = Load();
  bool unreadable = static_cast<bool>(err);
  if (unreadable) base::log::Printf("settings: replacing unreadable settings: {}", err);
  TRY(ValidateAgentDefaults(next.agent_defaults, current.agent_defaults));
  next.user_avatar = current.user_avatar;
  next.update_channel = current.update_channel;
  auto commit = [next, unreadable]() -> base::Error {
    if (unreadable) {
      std::string path = TRY(platform::paths::SettingsPath());
      TRY_WRAP(KeepUnreadable(path), "settings: keep unreadable settings");
    }
    return Save(next);
  };
  if (change_experimental_pi_) return change_experimental_pi_(next.experimental_pi, commit);
  return commit();
}

std::pair<AgentDefaults, base::Error> Owner::ReadAgentDefaults() const {
  auto [record, err] = ReadWithError();
  if (err) return {AgentDefaults{}, err};
  return {record.agent_defaults, base::Error()};
}

base::Duration Owner::AgentTimeout() const {
  auto [record, err] = ReadWithError();
  if (err || record.agent_timeout_seconds <= 0) return base::Duration::zero();
  return std::chrono::seconds(record.agent_timeout_seconds);
}

bool Owner::DebugMode() const {
  auto [record, err] = ReadWithError();
  return !err && record.debug_mode;
}

bool Owner::ClaudeAIConnectorsEnabled() const {
  auto [record, err] = ReadWithError();
  return !err && record.claude_ai_connectors_enabled;
}

std::chrono::weekday Owner::WeekStartsOn() const {
  auto [record, err] = ReadWithError();
  if (err) {
    base::log::Printf("settings: failed to load week start: {}", err);
    return std::chrono::Monday;
  }
  return record.week_starts_on == "sunday" ? std::chrono::Sunday : std::chrono::Monday;
}

std::pair<std::string, base::Error> Owner::UpdateChannel() const {
  auto [record, err] = ReadWithError();
  if (err) return {"stable", err};
  return {record.update_channel.empty() ? "stable" : record.update_channel, base::Error()};
}

base::Error Owner::SetUpdateChannel(std::string_view channel) {
  if (!OneOf(channel, {"stable", "beta", "alpha"})) {
    return base::Errorf("unknown release channel {}", base::Quote(channel));
  }
  base::WriterLock lock(mu_);
  auto [record, err] = Load();
  if (err) return err;
  record.update_channel = std::string(channel);
  return Save(record);
}

void Owner::ConfigureExperimentalPi(ExperimentalPiHook hook) {
  base::WriterLock lock(mu_);
  change_experimental_pi_ = std::move(hook);
}

}  // namespace domain::settings
