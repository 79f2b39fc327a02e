/*
 * Checks the embedded version against the VERSION file of the source tree, then runs the
 * command-line answers through a table of argument lists, comparing both the return value and the
 * exact bytes printed.
 */
#include "platform/version/version.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <vector>

namespace platform::version {
namespace {

TEST(VersionTest, EmbedsTheVersionFileTrimmed) {
  const char* source_dir = std::getenv("TW_TEST_SOURCE_DIR");
  // Stops the test here, since building a std::string from a null pointer is undefined.
  ASSERT_NE(source_dir, nullptr);
  std::ifstream f(std::string(source_dir) + "/VERSION", std::ios::binary);
  std::stringstream stored;
  stored << f.rdbuf();
  EXPECT_EQ(internal::kStoredVersionText, stored.str());
  // This literal and the next have to change together with the VERSION file.
  EXPECT_EQ(stored.str(), "0.5.1\n");
  EXPECT_EQ(Version(), "0.5.1");
}

TEST(HandleDesktopCommandTest, AnswersOnlyTheKnownFirstArgument) {
  // Spelled out rather than taken from kHelpText, so a change of the help line shows up here.
  const std::string kHelp = "Tarnwick \xE2\x80\x94 desktop app.\n";
  const std::string kVersion = Version() + "\n";
  const struct {
    std::vector<std::string> args;
    bool handled;
    std::string out;
  } kCases[] = {
      {{"tarnwick"}, false, ""},
      {{}, false, ""},
      {{"tarnwick", "-h"}, true, kHelp},
      {{"tarnwick", "--help", "extra"}, true, kHelp},
      {{"tarnwick", "-h", "--version"}, true, kHelp},
      {{"tarnwick", "-v"}, true, kVersion},
      {{"tarnwick", "--version"}, true, kVersion},
      {{"tarnwick", "version", "x"}, true, kVersion},
      {{"tarnwick", "--HELP"}, false, ""},
      {{"tarnwick", "-version"}, false, ""},
      {{"tarnwick", "extra", "--help"}, false, ""},
      {{"tarnwick", ""}, false, ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    testing::internal::CaptureStdout();
    bool handled = HandleDesktopCommand(c.args);
    // Ends the capture before the checks, so their failure messages reach the real output.
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(handled, c.handled);
    EXPECT_EQ(out, c.out);
  }
}

}  // namespace
}  // namespace platform::version
