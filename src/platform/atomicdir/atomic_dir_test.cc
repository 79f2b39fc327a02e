/*
 * Checks the directory-entry swap on real folders, telling them apart by a mark file whose text
 * names the folder it started in.
 */
#include "platform/atomicdir/atomic_dir.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/testing/matchers.h"
#include "base/testing/temp_dir.h"

namespace platform::atomicdir {
namespace {

using base::testing::ErrorHasSubstr;
using base::testing::ErrorIs;
using base::testing::IsOk;
using base::testing::ReadFileOrDie;
using base::testing::TempDir;
using base::testing::WriteFileOrDie;

TEST(ExchangeTest, SwapsTwoFolders) {
  TempDir dir;
  WriteFileOrDie(dir.Join("a/mark"), "from a");
  WriteFileOrDie(dir.Join("b/mark"), "from b");
  ASSERT_THAT(Exchange(dir.Join("a"), dir.Join("b")), IsOk());
  EXPECT_EQ(ReadFileOrDie(dir.Join("a/mark")), "from b");
  EXPECT_EQ(ReadFileOrDie(dir.Join("b/mark")), "from a");
}

// An exchange needs both entries, so unlike a plain rename it must not move `a` to the free name.
// The system error has to stay recognisable as kErrNotExist beneath the added prefix.
TEST(ExchangeTest, MissingEntryChangesNothing) {
  TempDir dir;
  WriteFileOrDie(dir.Join("a/mark"), "from a");
  base::Error err = Exchange(dir.Join("a"), dir.Join("missing"));
  EXPECT_THAT(err, ErrorIs(&base::kErrNotExist));
  EXPECT_THAT(err, ErrorHasSubstr("atomicdir: exchange directories: renameat2 "));
  EXPECT_EQ(ReadFileOrDie(dir.Join("a/mark")), "from a");
  EXPECT_FALSE(std::filesystem::exists(dir.Join("missing")));
}

}  // namespace
}  // namespace platform::atomicdir
