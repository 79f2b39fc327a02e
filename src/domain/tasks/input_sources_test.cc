/*
 * Builds real files, folders, links and a pipe in a temporary directory and compares the exact
 * problems reported for them. The sources sit in one list, so the indexes in the expected result
 * show which were accepted, and parts of that list are used again to check the joined error.
 */
#include "domain/tasks/input_sources.h"

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "base/testing/matchers.h"
#include "base/testing/temp_dir.h"

namespace domain::tasks {
namespace {

using base::testing::ErrorText;
using base::testing::IsOk;
using ::testing::ElementsAre;

TEST(TaskInputSourcesTest, Problems) {
  base::testing::TempDir dir;
  base::testing::WriteFileOrDie(dir.Join("file.txt"), "x");
  std::filesystem::create_directories(dir.Join("folder"));
  std::filesystem::create_directory_symlink(dir.Join("folder"), dir.Join("link"));
  // The folder is removed after it is linked, which leaves a link whose target is missing; stat
  // then fails with ENOENT, the same as for a deleted folder.
  std::filesystem::create_directories(dir.Join("gone"));
  std::filesystem::create_directory_symlink(dir.Join("gone"), dir.Join("dangling"));
  std::filesystem::remove(dir.Join("gone"));
  // A pipe exists but is neither file nor folder. Calling stat on it does not open it, so the test
  // cannot block waiting for a writer.
  ASSERT_EQ(::mkfifo(dir.Join("pipe").c_str(), 0644), 0);
  std::vector<InputSource> sources = {
      {"file", dir.Join("file.txt")},  // 0: usable
      {"file", dir.Join("folder")},    // 1: now a folder
      {"folder", dir.Join("link")},    // 2: a link to a folder: usable
      {"folder", dir.Join("dangling")}, {"file", dir.Join("pipe")},
      {"folder", dir.Join("file.txt")}, {"odd", dir.Join("folder")},  // an unknown kind is expected to be a file
  };
  std::vector<InputSourceProblem> got = InspectInputSources(sources);
  EXPECT_THAT(
      got,
      ElementsAre(
          InputSourceProblem{1, "This path is now a folder, but the Task expects a file. Remove it and add it again."},
          InputSourceProblem{3, "This folder no longer exists. Remove it or add its replacement."},
          InputSourceProblem{
              4, "This path is no longer a regular file or folder. Remove the expected file and add a replacement."},
          InputSourceProblem{5, "This path is now a file, but the Task expects a folder. Remove it and add it again."},
          InputSourceProblem{6,
                             "This path is now a folder, but the Task expects a file. Remove it and add it again."}));
  EXPECT_THAT(ValidateInputSources({}), IsOk());
  // Problems follow the order of this list, and the usable source in the middle adds neither a
  // sentence nor an extra space.
  EXPECT_THAT(ValidateInputSources({sources[3], sources[0], sources[5]}),
              ErrorText("tasks: task is degraded because an input source cannot be used: This folder no longer exists. "
                        "Remove it or add its replacement. This path is now a file, but the Task expects a folder. "
                        "Remove it and add it again."));
  // Root passes permission checks, so stat would succeed and the expected problem would not
  // appear.
  if (::geteuid() != 0) {
    std::filesystem::create_directories(dir.Join("closed/inner"));
    ::chmod(dir.Join("closed").c_str(), 0);
    // Mode 0 on the parent takes away search permission, so stat on the inner folder fails with a
    // code other than ENOENT.
    EXPECT_THAT(InspectInputSources({{"folder", dir.Join("closed/inner")}}),
                ElementsAre(InputSourceProblem{
                    0, "This folder cannot be accessed: stat " + dir.Join("closed/inner") + ": permission denied"}));
    ::chmod(dir.Join("closed").c_str(), 0755);
  }
}

}  // namespace
}  // namespace domain::tasks
