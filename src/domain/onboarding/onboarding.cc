/*
 * Derives the onboarding state afresh on each call from two facts: whether the shared USER.md is
 * there, and how many listed Agents are not the assistant.
 */
#include "domain/onboarding/public/onboarding.h"

#include <sys/stat.h>

#include <cerrno>

#include "base/format.h"
#include "platform/paths/paths.h"

namespace domain::onboarding {

base::Result<bool> GlobalUserMDExists() {
  std::string path = TRY(platform::paths::GlobalUserMDPath());
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    // stat follows links, so a link to a missing target also ends here and counts as no file.
    if (errno == ENOENT) return false;
    return base::Wrap(base::Errno("stat", path, errno), "onboarding: stat USER.md");
  }
  if (S_ISDIR(st.st_mode)) return base::Errorf("onboarding: {} is a directory, expected a file", path);
  return true;
}

base::Result<State> Compute(const AgentTypeLister& registry) {
  if (!registry) return base::Error::New("onboarding: nil registry");
  bool has_user_md = TRY(GlobalUserMDExists());
  auto agents = TRY_WRAP(registry(), "onboarding: list agents");
  int64_t count = 0;
  for (const auto& type : agents) {
    // An empty type counts as the user's own; only "assistant" and absent entries are passed over.
    if (type && *type != "assistant") ++count;
  }
  return State{!has_user_md && count == 0, has_user_md, count};
}

}  // namespace domain::onboarding
