#pragma once
// A test that cannot run because a tool it needs is missing (a program, an npm folder, a display,
// a network namespace) skips on a developer's machine, where the tool may simply not be installed
// yet. Where the CI variable is "true", every tool the tests use is installed, so a missing one
// is a fault of the install: the test fails there instead of passing unseen.
//
//   if (!LookPath("unzip").ok()) GTEST_SKIP() << base::testing::MissingTool("unzip is not installed");
//
// Only for a missing tool: a test that skips by design (a child mode run only by another test,
// a check root cannot make) calls GTEST_SKIP() alone.

#include <string>

namespace base::testing {

// Returns `why`; under CI=true it first records a failure of the running test that says so.
std::string MissingTool(std::string why);

// Whether the CI variable is "true".
bool InCI();

}  // namespace base::testing
