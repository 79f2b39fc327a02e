// The stored update plan: one file per Profile under HOME/state/profile-updates, written whole
// or not at all, and checked on every read so that a damaged or foreign file is never applied.

#include <sys/stat.h>

#include <cerrno>

#include "base/format.h"
#include "base/random.h"
#include "domain/profiles/fs.h"
#include "domain/profiles/internal.h"
#include "domain/profiles/owner.h"
#include "domain/profiles/update_plans.h"
#include "platform/atomicfile/atomic_file.h"

namespace domain::profiles {
namespace {

constexpr std::string_view kPlanIDPrefix = "profile_update_";
constexpr size_t kPlanIDLength = 47;
constexpr std::string_view kPlanLabel = "Profile update plan";

std::string UpdateStateDir(std::string_view home) { return std::string(home) + "/state/profile-updates"; }

base::Error MakePrivateDirs(const std::string& path) {
  size_t at = 1;
  while (true) {
    at = path.find('/', at);
    std::string part = at == std::string::npos ? path : path.substr(0, at);
    if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return base::Errno("mkdir", part, errno);
    if (at == std::string::npos) return {};
    ++at;
  }
}

base::Error WriteUpdateState(std::string_view home, const std::string& path, const StoredUpdatePlan& record,
                             std::string_view label) {
  base::Result<std::string> text = base::json::MarshalIndent(record);
  if (!text.ok()) return base::Wrapf(text.error(), "profiles: encode {}: {}", label, text.error().Message());
  if (base::Error err = MakePrivateDirs(UpdateStateDir(home))) {
    return base::Wrapf(err, "profiles: create Profile update state: {}", err.Message());
  }
  *text += '\n';
  if (base::Error err = platform::atomicfile::Write(path, *text, 0600)) {
    return base::Wrapf(err, "profiles: persist {}: {}", label, err.Message());
  }
  return {};
}

}  // namespace

std::string UpdatePlanPath(std::string_view home, std::string_view profile_id) {
  return UpdateStateDir(home) + "/" + std::string(profile_id) + ".plan.json";
}

base::Error ValidateStoredUpdatePlan(const StoredUpdatePlan& stored) {
  const UpdatePlan& p = stored.plan;
  bool ok = stored.format_version == kUpdatePlanFormat && ValidID(p.profile_id) &&
            p.id.starts_with(kPlanIDPrefix) && p.id.size() == kPlanIDLength &&
            ValidPublishedProfileID(p.published_profile_id) && p.base_version > 0 &&
            p.base_version < p.target_version && package::ValidHexDigest(stored.base_digest) &&
            package::ValidHexDigest(stored.target_digest) && package::ValidHexDigest(stored.local_digest);
  return ok ? base::Error() : base::Error(kErrUpdatePlanInvalid);
}

base::Error WriteUpdatePlan(std::string_view home, const StoredUpdatePlan& stored) {
  TRY(ValidateStoredUpdatePlan(stored));
  return WriteUpdateState(home, UpdatePlanPath(home, stored.plan.profile_id), stored, kPlanLabel);
}

base::Result<StoredUpdatePlan> ReadUpdatePlan(std::string_view home, std::string_view profile_id) {
  if (!ValidID(profile_id)) return kErrUpdatePlanUnavailable;
  std::string path = UpdatePlanPath(home, profile_id);
  base::Result<std::string> text = fs::ReadRegularFile(path, kMaxStateFileBytes);
  if (!text.ok()) {
    // A folder, a pipe or an oversized file in its place is as unusable as a damaged file.
    if (base::Is(text.error(), base::kErrNotExist) || base::Is(text.error(), fs::kErrNotRegular) ||
        base::Is(text.error(), fs::kErrTooLarge)) {
      return kErrUpdatePlanUnavailable;
    }
    return base::Wrapf(text.error(), "profiles: read Profile update plan: {}", text.error().Message());
  }
  StoredUpdatePlan stored;
  stored.format_version = 0;
  if (base::json::Unmarshal(*text, stored) || stored.format_version != kUpdatePlanFormat) {
    return kErrUpdatePlanUnavailable;
  }
  TRY(ValidateStoredUpdatePlan(stored));
  return stored;
}

base::Result<std::string> NewUpdatePlanID() {
  unsigned char random[16];
  if (base::Error err = base::RandomBytes(random)) {
    return base::Wrapf(err, "profiles: create update plan id: {}", err.Message());
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id(kPlanIDPrefix);
  for (unsigned char c : random) {
    id += kHex[c >> 4];
    id += kHex[c & 15];
  }
  return id;
}

base::Result<UpdatePlan> Owner::GetUpdatePlan(const ID& profile_id, std::string_view plan_id) {
  StoredUpdatePlan stored = TRY(ReadUpdatePlan(home_, profile_id));
  if (stored.plan.id != plan_id) return kErrUpdatePlanNotCurrent;
  return std::move(stored.plan);
}

}  // namespace domain::profiles
