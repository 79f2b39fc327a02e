/*
 * Turns user-given paths into canonical sources that exist at the moment of the call.
 * ResolveSources hands each path to ResolveOne, which cleans it as text, follows its links on disk
 * and then inspects the result, so kind, path and display path describe the link's target. Nothing
 * is kept between calls but a test hook that runs between the last two steps.
 */
#include "domain/inputsources/public/source.h"

#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "base/format.h"
#include "base/no_destructor.h"
#include "domain/inputsources/internal.h"
#include "platform/paths/paths.h"

namespace domain::inputsources {

namespace {

std::function<void(const std::string&)>& ResolvedHook() {
  static base::NoDestructor<std::function<void(const std::string&)>> hook;
  return *hook;
}

base::Result<Source> ResolveOne(const std::string& given) {
  if (given.empty()) return kErrPathRequired;
  if (given.front() != '/')
    return base::Wrapf(kErrNotAbsolute, "input source path must be absolute: {}", base::Quote(given));
  // Cleaning comes before realpath, which would refuse the trailing slash of "/h/a.txt/" or the
  // absent "x" in "/h/x/../a.txt"; both become "/h/a.txt" here.
  std::string cleaned = platform::paths::Clean(given);
  // realpath fails for a missing path and for a link whose target is gone.
  char resolved[PATH_MAX];
  if (::realpath(cleaned.c_str(), resolved) == nullptr) {
    base::Error cause = base::Errno("realpath", cleaned, errno);
    return base::Wrapf(cause, "resolve input source: {}", cause.Message());
  }
  if (ResolvedHook()) ResolvedHook()(resolved);
  struct stat st {};
  if (::stat(resolved, &st) != 0) {
    base::Error cause = base::Errno("stat", resolved, errno);
    return base::Wrapf(cause, "inspect input source: {}", cause.Message());
  }
  Source s;
  if (S_ISREG(st.st_mode)) {
    s.kind = "file";
  } else if (S_ISDIR(st.st_mode)) {
    s.kind = "folder";
  } else {
    return kErrNotFileOrFolder;
  }
  s.path = resolved;
  s.display_path = platform::paths::CollapseHome(s.path);
  return s;
}

}  // namespace

void internal::SetResolvedHookForTesting(std::function<void(const std::string& resolved)> hook) {
  ResolvedHook() = std::move(hook);
}

base::Result<std::vector<Source>> ResolveSources(const std::vector<std::string>& paths) {
  std::vector<Source> out;
  out.reserve(paths.size());
  // A failure returns at once and drops the sources already resolved, so a caller gets the full
  // list or an error.
  for (const std::string& p : paths) out.push_back(TRY(ResolveOne(p)));
  return out;
}

}  // namespace domain::inputsources
