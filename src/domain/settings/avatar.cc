/*
 * Stores, replaces and clears the user's picture, and turns the stored one into a data URL. The
 * settings record holds just a reference, while the image itself sits in the identity directory
 * under the state directory. An update runs under the owner's writer lock and goes store, save,
 * then remove the old image, so that the saved reference does not point at a file already removed.
 */
#include <sys/stat.h>

#include <cerrno>

#include "base/base64.h"
#include "base/format.h"
#include "base/log.h"
#include "domain/settings/settings.h"
#include "platform/imageasset/imageasset.h"
#include "platform/paths/paths.h"

namespace domain::settings {

namespace {

constexpr std::string_view kAvatarPrefix = "avatar";

base::Result<std::string> UserAvatarDir() {
  std::string state = TRY(platform::paths::StateDir());
  return state + "/identity";
}

// Creates missing parents first by recursion: for /a/b/c with just /a present it makes /a/b and
// then /a/b/c. EEXIST from mkdir is accepted because another process may create the directory
// after the stat.
base::Error MakeDirs(const std::string& dir, mode_t mode) {
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) return S_ISDIR(st.st_mode) ? base::Error() : base::Errno("mkdir", dir, ENOTDIR);
  size_t slash = dir.find_last_of('/');
  if (slash != std::string::npos && slash > 0) TRY(MakeDirs(dir.substr(0, slash), mode));
  if (::mkdir(dir.c_str(), mode) != 0 && errno != EEXIST) return base::Errno("mkdir", dir, errno);
  return {};
}

base::Error RemoveUserAvatar(std::string_view reference) {
  if (!platform::imageasset::IsManagedReference(reference, kAvatarPrefix)) return {};
  std::string dir = TRY(UserAvatarDir());
  return platform::imageasset::Remove(dir, kAvatarPrefix, reference);
}

}  // namespace

base::Result<Settings> Owner::UpdateUserAvatar(const std::optional<platform::imageasset::Prepared>& picture) {
  base::WriterLock lock(mu_);
  Settings record = TRY(Load());
  const std::string old_reference = record.user_avatar;
  if (!picture) {
    record.user_avatar.clear();
    TRY(Save(record));
    if (base::Error e = RemoveUserAvatar(old_reference)) {
      base::log::Printf("settings: avatar cleared; could not remove old image: {}", e);
    }
    return record;
  }
  std::string dir = TRY(UserAvatarDir());
  TRY_WRAP(MakeDirs(dir, 0755), "settings: create user identity directory");
  std::string reference =
      TRY_WRAP(platform::imageasset::Store(dir, kAvatarPrefix, picture), "settings: store user avatar");
  record.user_avatar = reference;
  if (base::Error save_err = Save(record)) {
    // Storing the same picture again can yield the old reference; removing it here would delete
    // the file that the unchanged settings still name.
    if (reference == old_reference) return save_err;
    return base::Join(save_err, RemoveUserAvatar(reference));
  }
  // Save worked on its own copy, so the returned record gets the same normalising and version
  // marks here.
  Normalise(record);
  record.debug_mode_version = record.agent_timeout_version = 1;
  if (reference != old_reference) {
    if (base::Error e = RemoveUserAvatar(old_reference)) {
      base::log::Printf("settings: avatar replaced; could not remove old image: {}", e);
    }
  }
  return record;
}

base::Result<std::string> UserAvatarDataURL(std::string_view reference) {
  if (reference.empty()) return std::string();
  std::string dir = TRY(UserAvatarDir());
  std::string bytes = TRY_WRAP(platform::imageasset::Read(dir, kAvatarPrefix, reference), "settings: read user avatar");
  std::string_view type = reference.ends_with(".jpg") ? "image/jpeg" : "image/png";
  return "data:" + std::string(type) + ";base64," + base::Base64Encode(bytes);
}

}  // namespace domain::settings
