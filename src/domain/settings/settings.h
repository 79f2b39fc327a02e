#pragma once
// The application's preferences: one file, settings.json in the home. The Owner keeps no copy:
// every operation reads the file again, so a hand edit takes effect on the next read. The
// file is written with two-space indent and no final newline.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"
#include "base/json.h"
#include "base/result.h"
#include "base/sync.h"
#include "domain/settings/public/agent_defaults.h"

namespace platform::imageasset {
class Prepared;
}

namespace domain::settings {

using AppIconColor = std::string;
inline constexpr std::string_view kAppIconColorYellow = "yellow";
inline constexpr std::string_view kAppIconColorBlue = "blue";
inline constexpr std::string_view kAppIconColorGreen = "green";
inline constexpr std::string_view kAppIconColorPink = "pink";
inline constexpr std::string_view kAppIconColorOrange = "orange";
inline constexpr std::string_view kAppIconColorPurple = "purple";
inline constexpr std::string_view kAppIconColorBlack = "black";
inline constexpr std::string_view kDefaultAppIconColor = kAppIconColorOrange;

using UserMessageColor = std::string;
inline constexpr std::string_view kUserMessageColorDefault = "default";
inline constexpr std::string_view kUserMessageColorBlue = "blue";
inline constexpr std::string_view kUserMessageColorGreen = "green";
inline constexpr std::string_view kUserMessageColorYellow = "yellow";
inline constexpr std::string_view kUserMessageColorPink = "pink";
inline constexpr std::string_view kUserMessageColorOrange = "orange";
inline constexpr std::string_view kUserMessageColorPurple = "purple";
inline constexpr std::string_view kUserMessageColorBlack = "black";
inline constexpr std::string_view kDefaultUserMessageColor = kUserMessageColorDefault;

struct Settings {
  std::string app_name = "Tarnwick";
  AppIconColor app_icon_color = AppIconColor(kDefaultAppIconColor);
  bool experimental_pi = false;
  bool claude_ai_connectors_enabled = false;
  std::string update_channel;
  AgentDefaults agent_defaults;
  bool debug_mode = false;
  int64_t debug_mode_version = 0;
  int64_t agent_timeout_seconds = 0;
  int64_t agent_timeout_version = 0;
  std::string user_avatar;
  std::string theme = "system";
  std::string activity_detail = "minimal";
  UserMessageColor user_message_color = UserMessageColor(kDefaultUserMessageColor);
  std::string week_starts_on = "monday";
  bool dashboard_usage_all_profiles = false;

  // app_name: white-space runs become one blank, ends trimmed, empty becomes "Tarnwick";
  // app_icon_color: trimmed, lower-cased, else "orange".
  void NormaliseInstallAppearance();
};
TW_JSON_FIELDS(Settings, base::json::Field("app_name", &Settings::app_name),
               base::json::Field("app_icon_color", &Settings::app_icon_color),
               base::json::Field("experimental_pi", &Settings::experimental_pi),
               base::json::Field("claude_ai_connectors_enabled", &Settings::claude_ai_connectors_enabled),
               base::json::Field("update_channel", &Settings::update_channel),
               base::json::Field("agent_defaults", &Settings::agent_defaults),
               base::json::Field("debug_mode", &Settings::debug_mode),
               base::json::Field("debug_mode_version", &Settings::debug_mode_version),
               base::json::Field("agent_timeout_seconds", &Settings::agent_timeout_seconds),
               base::json::Field("agent_timeout_version", &Settings::agent_timeout_version),
               base::json::Field("user_avatar", &Settings::user_avatar), base::json::Field("theme", &Settings::theme),
               base::json::Field("activity_detail", &Settings::activity_detail),
               base::json::Field("user_message_color", &Settings::user_message_color),
               base::json::Field("week_starts_on", &Settings::week_starts_on),
               base::json::Field("dashboard_usage_all_profiles", &Settings::dashboard_usage_all_profiles))

// The defaults record.
const Settings& Defaults();

// Receives the new experimental Pi flag and the commit that saves the record; decides whether
// and when the commit runs. Runs under the Owner's exclusive lock: it must not call back.
using ExperimentalPiHook = std::function<base::Error(bool experimental_pi, std::function<base::Error()> commit)>;

class Owner {
 public:
  Owner() = default;

  // The current record, or the load's error (callers that go on fall back to Defaults()).
  base::Result<Settings> Read() const;
  // Replaces the record, keeping the stored user_avatar and update_channel.
  base::Error Update(Settings next);

  base::Result<AgentDefaults> ReadAgentDefaults() const;
  // Zero: no limit (also when reading fails).
  base::Duration AgentTimeout() const;
  bool DebugMode() const;
  bool ClaudeAIConnectorsEnabled() const;
  // Sunday (0) for "sunday", else Monday (1).
  std::chrono::weekday WeekStartsOn() const;
  // The stored channel, "stable" when empty; callers answer "stable" on an error as well.
  base::Result<std::string> UpdateChannel() const;
  // "stable", "beta" or "alpha"; an unreadable file is not replaced.
  base::Error SetUpdateChannel(std::string_view channel);

  void ConfigureExperimentalPi(ExperimentalPiHook hook);

  // Stores `picture` as the user's avatar in HOME/state/identity (or clears it without one)
  // and returns the record as saved. An unreadable settings.json is not replaced.
  base::Result<Settings> UpdateUserAvatar(const std::optional<platform::imageasset::Prepared>& picture);

 private:
  mutable base::RWMutex mu_;
  ExperimentalPiHook change_experimental_pi_ GUARDED_BY(mu_);
};

// The stored avatar of `reference` as a data URL; empty for an empty reference.
base::Result<std::string> UserAvatarDataURL(std::string_view reference);

// Reads settings.json: missing gives the defaults; unreadable or undecodable gives
// "settings.json could not be read (CAUSE). Open Settings and save to replace it; the damaged
// file is kept." around the cause, and logs the file's path once per damage. Migrates old
// files (writing them back).
base::Result<Settings> Load();
// Normalises and writes settings.json (folder made with mode 0755, file mode 0644).
base::Error Save(Settings record);
// The normalisation applied on every load and save; true when a retired model was cleared.
bool Normalise(Settings& record);

}  // namespace domain::settings
