/*
 * Loads, repairs and saves the settings file, and gives the rest of the program locked access to
 * it through Owner. Load and Save take no lock themselves: the Owner methods hold mu_ around them,
 * shared for reading and exclusive for changing. No record is cached here, so each read goes back
 * to the file. Values pass through Normalise on the way in and out, and a damaged file is reported
 * as an error until Update moves it aside and writes a new one.
 */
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
#include "base/no_destructor.h"
#include "base/strings.h"
#include "platform/atomicfile/atomic_file.h"
#include "platform/filestore/filestore.h"
#include "platform/paths/paths.h"

namespace domain::settings {

namespace {

bool OneOf(std::string_view value, std::initializer_list<std::string_view> allowed) {
  for (std::string_view a : allowed) {
    if (value == a) return true;
  }
  return false;
}

// The two special cases keep the result usable as a path: "settings.json" gives "." and
// "/settings.json" gives "/", where a plain substr would give an empty string for the latter.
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
    // The first try has no number, later ones do: stamp, stamp-2, up to stamp-999. They matter
    // when several files are set aside within one second.
    std::string target = path + ".unreadable-" + stamp + (n > 1 ? "-" + std::to_string(n) : "");
    // RENAME_NOREPLACE makes the existence check and the rename one step, so a file that appears
    // in between is not overwritten. EEXIST moves on to the next name; other errors end the
    // search.
    if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) {
      base::log::Printf("settings: kept unreadable settings as {}", target);
      return {};
    }
    if (errno != EEXIST) return base::Errno("rename", path, errno);
  }
  return base::Errno("rename", path, EEXIST);
}

// Settings are read on every event and every Turn: the log names a damaged file once per
// damage, not once per read. Holds the last line logged, cleared by a good read.
struct UnreadableLog {
  base::Mutex mu;
  std::string last GUARDED_BY(mu);
};
UnreadableLog& LastUnreadable() {
  static base::NoDestructor<UnreadableLog> log;
  return *log;
}

// What every reader of a damaged file says, wherever the error reaches the user: the file by
// name and the way out (saving Settings replaces it and keeps the damaged copy aside).
base::Error Unreadable(const std::string& path, const base::Error& cause) {
  std::string line = fmt::format("settings: {} could not be read: {}", path, cause);
  UnreadableLog& log = LastUnreadable();
  {
    base::MutexLock lock(log.mu);
    // The line holds both path and cause, so a file that becomes damaged in a different way is
    // logged again.
    if (line != log.last) {
      base::log::Printf("{}", line);
      log.last = std::move(line);
    }
  }
  return base::Error::WithCause(
      fmt::format("settings.json could not be read ({}). Open Settings and save to replace it; the damaged file is "
                  "kept.",
                  cause.Message()),
      cause);
}

}  // namespace

const Settings& Defaults() {
  static const Settings defaults;
  return defaults;
}

void Settings::NormaliseInstallAppearance() {
  std::string joined = base::strings::CollapseSpace(app_name);
  app_name = joined.empty() ? "Tarnwick" : joined;
  std::string color = base::strings::ToLowerASCII(base::strings::TrimSpace(app_icon_color));
  app_icon_color = OneOf(color, {kAppIconColorBlue, kAppIconColorPink, kAppIconColorBlack, kAppIconColorGreen,
                                 kAppIconColorOrange, kAppIconColorPurple, kAppIconColorYellow})
                       ? color
                       : std::string(kDefaultAppIconColor);
}

// Replaces values outside the allowed sets with defaults instead of failing. The theme is compared
// exactly, so "Dark" becomes "system", whereas the message colour is lower-cased first. The result
// tells whether a retired model was cleared, not whether anything else changed.
bool Normalise(Settings& record) {
  bool reset = record.agent_defaults.ResetRetiredModels();
  record.NormaliseInstallAppearance();
  if (!OneOf(record.theme, {"dark", "light", "system"})) record.theme = "system";
  if (!OneOf(record.activity_detail, {"full", "minimal"})) record.activity_detail = "minimal";
  std::string color = base::strings::ToLowerASCII(record.user_message_color);
  record.user_message_color =
      OneOf(color, {kUserMessageColorDefault, kUserMessageColorBlue, kUserMessageColorGreen, kUserMessageColorYellow,
                    kUserMessageColorPink, kUserMessageColorOrange, kUserMessageColorPurple, kUserMessageColorBlack})
          ? color
          : std::string(kDefaultUserMessageColor);
  if (!OneOf(record.week_starts_on, {"monday", "sunday"})) record.week_starts_on = "monday";
  return reset;
}

base::Result<Settings> Load() {
  std::string path = TRY(platform::paths::SettingsPath());
  Settings record = Defaults();
  base::Result<std::string> data = platform::filestore::ReadWholeFile(path);
  if (!data.ok()) {
    // A missing file is the normal first start, not damage: it yields the defaults and writes
    // nothing.
    if (base::Is(data.error(), base::kErrNotExist)) return Defaults();
    return Unreadable(path, data.error());
  }
  if (base::Error err = base::json::Unmarshal(*data, record)) return Unreadable(path, err);
  {
    UnreadableLog& log = LastUnreadable();
    base::MutexLock lock(log.mu);
    log.last.clear();
  }

  // Done before Normalise, which clears retired models too and whose result is not used here; this
  // call is what decides whether the file needs rewriting.
  bool reset = record.agent_defaults.ResetRetiredModels();
  bool migrate = reset || record.agent_timeout_version < 1 || record.debug_mode_version < 1;
  // A version below 1 marks a value stored before the migration, which is dropped once. After a
  // successful save the version is 1, so a timeout of 90 chosen later survives the next load.
  if (record.agent_timeout_version < 1) record.agent_timeout_seconds = 0;
  if (record.debug_mode_version < 1) record.debug_mode = false;
  Normalise(record);
  if (migrate) {
    // A failed save does not fail the load. The versions in the file stay as they were, so the
    // next load tries the migration again.
    if (base::Error err = Save(record)) {
      base::log::Printf("settings: could not persist preference migration: {}", err);
    } else {
      record.agent_timeout_version = 1;
      record.debug_mode_version = 1;
    }
  }
  return record;
}

// Takes the record by value: the normalising and version marks below reach the file but not the
// caller's object.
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
  base::ReaderLock lock(mu_);
  return Load();
}

// Replaces the settings as a whole, even when the stored file is unreadable; the defaults then
// stand in as the current record for validation and for the kept fields.
base::Error Owner::Update(Settings next) {
  base::WriterLock lock(mu_);
  base::Result<Settings> loaded = Load();
  bool unreadable = !loaded.ok();
  if (unreadable) base::log::Printf("settings: replacing unreadable settings: {}", loaded.error());
  const Settings& current = unreadable ? Defaults() : *loaded;
  TRY(ValidateAgentDefaults(next.agent_defaults, current.agent_defaults));
  // The avatar and the update channel have their own setters, so whatever the caller put in these
  // two fields is overwritten with the current values.
  next.user_avatar = current.user_avatar;
  next.update_channel = current.update_channel;
  // Moving the damaged file aside is part of the commit, so a failed validation leaves it in
  // place. It must come before Save, which writes to the same path.
  auto commit = [next, unreadable]() -> base::Error {
    if (unreadable) {
      std::string path = TRY(platform::paths::SettingsPath());
      TRY_WRAP(KeepUnreadable(path), "settings: keep unreadable settings");
    }
    return Save(next);
  };
  // With a hook set, the hook receives commit and its result becomes the result of the update. It
  // runs while mu_ is held for writing, so calling back into a locking Owner method from it would
  // block.
  if (change_experimental_pi_) return change_experimental_pi_(next.experimental_pi, commit);
  return commit();
}

base::Result<AgentDefaults> Owner::ReadAgentDefaults() const {
  Settings record = TRY(Read());
  return std::move(record.agent_defaults);
}

// Zero stands for no configured timeout, and also covers a failed read and negative values: -5
// gives zero, 90 gives 90 seconds.
base::Duration Owner::AgentTimeout() const {
  base::Result<Settings> record = Read();
  if (!record.ok() || record->agent_timeout_seconds <= 0) return base::Duration::zero();
  return std::chrono::seconds(record->agent_timeout_seconds);
}

// A failed read counts as off, as it does for the connectors switch below.
bool Owner::DebugMode() const {
  base::Result<Settings> record = Read();
  return record.ok() && record->debug_mode;
}

bool Owner::ClaudeAIConnectorsEnabled() const {
  base::Result<Settings> record = Read();
  return record.ok() && record->claude_ai_connectors_enabled;
}

std::chrono::weekday Owner::WeekStartsOn() const {
  base::Result<Settings> record = Read();
  if (!record.ok()) {
    base::log::Printf("settings: failed to load week start: {}", record.error());
    return std::chrono::Monday;
  }
  return record->week_starts_on == "sunday" ? std::chrono::Sunday : std::chrono::Monday;
}

base::Result<std::string> Owner::UpdateChannel() const {
  Settings record = TRY(Read());
  return record.update_channel.empty() ? std::string("stable") : std::move(record.update_channel);
}

// The name is checked before the lock and the load, so a rejected one touches no file. Unlike
// Update, this fails on an unreadable file instead of replacing it.
base::Error Owner::SetUpdateChannel(std::string_view channel) {
  if (!OneOf(channel, {"stable", "beta", "alpha"})) {
    return base::Errorf("unknown release channel {}", base::Quote(channel));
  }
  base::WriterLock lock(mu_);
  Settings record = TRY(Load());
  record.update_channel = std::string(channel);
  return Save(record);
}

// Takes the writer lock because Update reads the hook under the same lock.
void Owner::ConfigureExperimentalPi(ExperimentalPiHook hook) {
  base::WriterLock lock(mu_);
  change_experimental_pi_ = std::move(hook);
}

}  // namespace domain::settings
