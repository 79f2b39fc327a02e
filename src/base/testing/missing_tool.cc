#include "base/testing/missing_tool.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string_view>

namespace base::testing {

bool InCI() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && std::string_view(ci) == "true";
}

std::string MissingTool(std::string why) {
  if (InCI()) ADD_FAILURE() << why << " (CI=true, where every tool the tests use is installed)";
  return why;
}

}  // namespace base::testing
