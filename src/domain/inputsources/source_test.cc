/*
 * Checks path resolution against a real temporary directory with HOME pointed into it. The first
 * test runs a table of single paths and compares whole records or whole error texts, the second
 * covers lists of paths, and the third uses the resolved hook to delete a file halfway through a
 * resolution.
 */
#include "domain/inputsources/public/source.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <filesystem>

#include "base/testing/matchers.h"
#include "base/testing/temp_dir.h"
#include "domain/inputsources/internal.h"

namespace domain::inputsources {
namespace {

using base::testing::IsOk;
namespace fs = std::filesystem;

// Each path alone, on a home with a file, a folder, links to both, a dangling link and a FIFO.
TEST(InputSourceResolve, ResolvesFilesAndFoldersAndRefusesTheRest) {
  base::testing::TempDir tmp;
  // The home itself behind a link: display paths still say "~".
  std::string real_home = tmp.Join("real-home");
  fs::create_directories(real_home + "/docs");
  // The temporary directory may itself lie behind a link, so the expected paths are built from the
  // canonical form that realpath will return.
  real_home = fs::canonical(real_home).string();
  fs::create_symlink(real_home, tmp.Join("home"));
  // HOME names the link while resolved paths start with the real folder, so "~" appears only if
  // the home's own link is followed as well.
  base::testing::ScopedEnv home_env("HOME", tmp.Join("home").c_str());
  base::testing::WriteFileOrDie(real_home + "/docs/a.txt", "a");
  fs::create_symlink(real_home + "/docs/a.txt", real_home + "/link-a");
  fs::create_symlink(real_home + "/docs", real_home + "/link-docs");
  fs::create_symlink(real_home + "/gone.txt", real_home + "/dangling");
  ASSERT_EQ(::mkfifo((real_home + "/pipe").c_str(), 0600), 0);
  base::testing::WriteFileOrDie(tmp.Join("outside.txt"), "o");

  struct Case {
    std::string path;
    Source want;
    std::string error;  // the whole error text; empty: resolves
  };
  std::string home = tmp.Join("home");
  // The second path names a folder "x" that does not exist, and passes because cleaning removes
  // "x/.." before the disk is asked. The error texts for missing paths quote the cleaned path, and
  // "a.txt/below" shows that the system's own cause comes through.
  std::vector<Case> cases = {
      {home + "/docs/a.txt", {"file", real_home + "/docs/a.txt", "~/docs/a.txt"}, ""},
      {home + "//docs/./x/../a.txt/", {"file", real_home + "/docs/a.txt", "~/docs/a.txt"}, ""},
      {home + "/docs", {"folder", real_home + "/docs", "~/docs"}, ""},
      {home, {"folder", real_home, "~"}, ""},
      {home + "/link-a", {"file", real_home + "/docs/a.txt", "~/docs/a.txt"}, ""},
      {home + "/link-docs", {"folder", real_home + "/docs", "~/docs"}, ""},
      {tmp.Join("outside.txt"), {"file", fs::canonical(tmp.Join("outside.txt")).string(), ""}, ""},
      {"", {}, "input source path is required"},
      {"docs/a.txt", {}, "input source path must be absolute: \"docs/a.txt\""},
      {"~/docs/a.txt", {}, "input source path must be absolute: \"~/docs/a.txt\""},
      {home + "/missing.txt", {}, "resolve input source: realpath " + home + "/missing.txt: no such file or directory"},
      {home + "/dangling", {}, "resolve input source: realpath " + home + "/dangling: no such file or directory"},
      {home + "/docs/a.txt/below", {}, "resolve input source: realpath " + home + "/docs/a.txt/below: not a directory"},
      {home + "/pipe", {}, "input source must be a file or folder"},
      {"/dev/null", {}, "input source must be a file or folder"},
  };
  // Index 6 is the outside.txt case: a file outside the home displays as its full path. A case
  // inserted above it shifts this index.
  cases[6].want.display_path = cases[6].want.path;

  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    base::Result<std::vector<Source>> got = ResolveSources({c.path});
    // The whole message is compared, so a change of wording in source.cc has to be matched in the
    // table.
    if (!c.error.empty()) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().Message(), c.error);
      continue;
    }
    ASSERT_THAT(got, IsOk());
    ASSERT_EQ(got->size(), 1u);
    EXPECT_EQ((*got)[0], c.want);
  }
}

TEST(InputSourceResolve, KeepsOrderAndStopsAtTheFirstFailure) {
  base::testing::TempDir tmp;
  base::testing::ScopedEnv home_env("HOME", tmp.path().c_str());
  base::testing::WriteFileOrDie(tmp.Join("a.txt"), "a");
  fs::create_symlink(tmp.Join("a.txt"), tmp.Join("b.txt"));

  // The same file twice (once through a link) stays twice: de-duplication is the chat's.
  base::Result<std::vector<Source>> both = ResolveSources({tmp.Join("b.txt"), tmp.Join("a.txt")});
  ASSERT_THAT(both, IsOk());
  ASSERT_EQ(both->size(), 2u);
  // Both entries carry the target's path, and the link b.txt is displayed as "~/a.txt", since the
  // display path is made from the resolved path.
  EXPECT_EQ((*both)[0].path, (*both)[1].path);
  EXPECT_EQ((*both)[0].display_path, "~/a.txt");
  // "rel" stands before the missing path, so getting kErrNotAbsolute shows that the third path did
  // not decide the error.
  base::Result<std::vector<Source>> failed = ResolveSources({tmp.Join("a.txt"), "rel", tmp.Join("missing")});
  ASSERT_FALSE(failed.ok());
  EXPECT_TRUE(base::Is(failed.error(), kErrNotAbsolute));
  // A missing path keeps its cause.
  EXPECT_TRUE(base::Is(ResolveSources({tmp.Join("missing")}).error(), base::kErrNotExist));
}

// A file deleted while it is attached, after its path resolved: the inspection's failure says
// which step failed and keeps its cause.
TEST(InputSourceResolve, AFileGoneBetweenResolutionAndInspection) {
  base::testing::TempDir tmp;
  base::testing::WriteFileOrDie(tmp.Join("a.txt"), "a");
  // Taken before the call because canonical needs the file to exist, and the hook deletes it.
  const std::string real = fs::canonical(tmp.Join("a.txt")).string();
  // The hook runs after realpath has succeeded and before stat, which makes this otherwise rare
  // timing certain.
  internal::SetResolvedHookForTesting([](const std::string& resolved) { fs::remove(resolved); });
  base::Result<std::vector<Source>> got = ResolveSources({tmp.Join("a.txt")});
  // The hook is shared by the whole process. It is cleared before the assertions, since a failing
  // ASSERT leaves the test at once and would let the hook delete files in later tests.
  internal::SetResolvedHookForTesting(nullptr);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Message(), "inspect input source: stat " + real + ": no such file or directory");
  EXPECT_TRUE(base::Is(got.error(), base::kErrNotExist));
}

}  // namespace
}  // namespace domain::inputsources
