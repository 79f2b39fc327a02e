// The path identifier checks and the lexical path functions: an accepted identifier never
// leaves its parent folder, and cleaning is stable.

#include <stdint.h>
#include <stdlib.h>

#include <string>
#include <string_view>

#include "platform/paths/paths.h"

// The do/while makes the check a single statement, so it can follow an if without braces. Unlike
// assert, it also stays active under NDEBUG.
#define FUZZ_CHECK(cond)           \
  do {                             \
    if (!(cond)) __builtin_trap(); \
  } while (0)

// libFuzzer calls this once before the first input; the literal home paths checked below depend on
// these values.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  ::setenv("HOME", "/h", 1);
  ::setenv("TARNWICK_HOME", "/h/.tarnwick", 1);
  ::unsetenv("TARNWICK_EVENTS_DIR");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace platform::paths;
  std::string s(reinterpret_cast<const char*>(data), size);

  // An error that tests true means the identifier was refused.
  base::Error refused = CheckID("agent", s);
  static const ProfileRoot root = MUST(NewProfileRoot("/p"));
  base::Result<std::string> dir = root.AgentDir(s);
  base::Result<std::string> home_dir = AgentDir(s);
  FUZZ_CHECK(dir.ok() == !refused && home_dir.ok() == !refused);
  if (!refused) {
    // Joined as one element directly below the parent, unchanged.
    FUZZ_CHECK(*dir == "/p/agents/" + s);
    FUZZ_CHECK(*home_dir == "/h/.tarnwick/agents/" + s);
    // The identifier was checked as an agent's, so this also requires groups to accept the same
    // names.
    FUZZ_CHECK(MUST(root.GroupJSONPath(s)) == "/p/groups/" + s + "/group.json");
  } else {
    FUZZ_CHECK(refused.Message().rfind("paths: invalid agent id \"", 0) == 0);
  }

  std::string cleaned = Clean(s);
  FUZZ_CHECK(Clean(cleaned) == cleaned);
  FUZZ_CHECK(!cleaned.empty() && cleaned.find("//") == std::string::npos);
  // An absolute path must stay absolute and a relative one relative; the empty string is exempt.
  FUZZ_CHECK((s[0] == '/') == (cleaned[0] == '/') || s.empty());

  base::Result<ProfileRoot> profile = NewProfileRoot(s);
  // Only absolute roots may be accepted, and they are kept in cleaned form.
  if (profile.ok()) FUZZ_CHECK(profile->Root() == cleaned && cleaned[0] == '/');

  if (auto loc = LocateFile(s)) {
    for (const std::string& folder : loc->folders) {
      // Each folder must be a single path element that cannot climb upwards.
      FUZZ_CHECK(!folder.empty() && folder != "." && folder != ".." && folder.find('/') == std::string::npos);
    }
  }
  std::string shown = CollapseHome(s);
  FUZZ_CHECK(shown == s || shown[0] == '~');
  return 0;
}
