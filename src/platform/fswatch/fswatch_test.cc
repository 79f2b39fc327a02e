#include "platform/fswatch/fswatch.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <thread>

#include "base/testing/matchers.h"
#include "base/testing/temp_dir.h"

namespace platform::fswatch {
namespace {

using base::testing::ErrorIs;
using base::testing::IsOk;

std::string Show(const Item& it) {
  if (it.kind != Item::kEvent) return it.kind == Item::kClosed ? "closed" : "error " + it.error.Message();
  std::string ops;
  for (auto [bit, name] : std::vector<std::pair<uint32_t, const char*>>{
           {kCreate, "create"}, {kWrite, "write"}, {kRemove, "remove"}, {kRename, "rename"}, {kChmod, "chmod"}})
    if (it.event.ops & bit) ops += std::string(ops.empty() ? "" : "|") + name;
  return ops + " " + it.event.path;
}

TEST(WatcherTest, ReportsEntriesOfWatchedFoldersOnce) {
  base::testing::TempDir dir;
  const std::string d = dir.path();
  std::filesystem::create_directories(d + "/sub");
  std::unique_ptr<Watcher> w = Watcher::New().value();
  ASSERT_THAT(w->Add(d), IsOk());
  ASSERT_THAT(w->Add(d + "/sub"), IsOk());

  base::testing::WriteFileOrDie(d + "/SKILL.md", "x");
  ASSERT_EQ(::chmod((d + "/SKILL.md").c_str(), 0600), 0);
  std::filesystem::rename(d + "/sub", d + "/moved");
  std::filesystem::remove_all(d + "/moved");
  std::vector<std::string> got;
  for (int i = 0; i < 6; ++i) got.push_back(Show(w->Next()));
  // The moved folder keeps its watch under its old name until it is re-added; its own removal
  // is reported by the parent alone.
  EXPECT_THAT(
      got, ::testing::ElementsAre("create " + d + "/SKILL.md", "write " + d + "/SKILL.md", "chmod " + d + "/SKILL.md",
                                  "rename " + d + "/sub", "create " + d + "/moved", "remove " + d + "/moved"));
  EXPECT_THAT(w->Remove(d + "/never"), ErrorIs(&kErrNotWatched));

  // A watched folder whose parent is not watched reports its own end.
  std::filesystem::remove_all(d);
  EXPECT_EQ(Show(w->Next()), "remove " + d + "/SKILL.md");
  EXPECT_EQ(Show(w->Next()), "remove " + d);

  std::thread closer([&] { EXPECT_THAT(w->Close(), IsOk()); });
  EXPECT_EQ(Show(w->Next()), "closed");
  closer.join();
  EXPECT_THAT(w->Add(d), ErrorIs(&kErrWatcherClosed));
}

TEST(WatcherTest, RefusesLinks) {
  base::testing::TempDir dir;
  std::filesystem::create_directories(dir.Join("real"));
  std::filesystem::create_directory_symlink(dir.Join("real"), dir.Join("link"));
  std::unique_ptr<Watcher> w = Watcher::New().value();
  EXPECT_THAT(w->Add(dir.Join("link")), ::testing::Not(IsOk()));
  EXPECT_THAT(w->Add(dir.Join("real")), IsOk());
}

}  // namespace
}  // namespace platform::fswatch
