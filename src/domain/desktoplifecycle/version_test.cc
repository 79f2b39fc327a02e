#include "domain/desktoplifecycle/version.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "base/log.h"
#include "base/testing/matchers.h"
#include "base/testing/temp_dir.h"

namespace domain::desktoplifecycle {
namespace {

using base::testing::ErrorHasSubstr;
using base::testing::ErrorText;
using base::testing::IsOk;
using base::testing::ReadFileOrDie;
using base::testing::WriteFileOrDie;

namespace fs = std::filesystem;

class VersionTest : public ::testing::Test {
 protected:
  // Sessions files and markers in the home and in Profiles a and b.
  void Seed() {
    for (const std::string& root : {home_.path(), home_.Join("profiles/a"), home_.Join("profiles/b")}) {
      for (const char* name : {"sessions.json", "start-fresh.json", "start-fresh-halvor.json"}) {
        WriteFileOrDie(root + "/state/" + name, "{}");
      }
    }
    WriteFileOrDie(home_.Join("profiles/plain"), "not a profile");
  }
  int Remaining() {
    int n = 0;
    for (const auto& e : fs::recursive_directory_iterator(home_.path())) {
      std::string name = e.path().filename();
      if (name == "sessions.json" || name.starts_with("start-fresh")) ++n;
    }
    return n;
  }
  std::string VersionFile() { return home_.Join("state/tarnwick.json"); }

  base::testing::TempDir home_;
};

TEST_F(VersionTest, FirstStartClearsAndRecords) {
  Seed();
  ASSERT_THAT(PrepareVersion(home_.path(), "1.2.3"), IsOk());
  EXPECT_EQ(Remaining(), 0);
  EXPECT_TRUE(fs::exists(home_.Join("profiles/plain")));
  EXPECT_EQ(ReadFileOrDie(VersionFile()), "{\n  \"version\": \"1.2.3\"\n}\n");
  struct stat st;
  ASSERT_EQ(::stat(VersionFile().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(VersionTest, SameVersionTouchesNothing) {
  ASSERT_THAT(PrepareVersion(home_.path(), "1.2.3"), IsOk());
  Seed();
  auto before = fs::last_write_time(VersionFile());
  ASSERT_THAT(PrepareVersion(home_.path(), "1.2.3"), IsOk());
  EXPECT_EQ(Remaining(), 9);
  EXPECT_EQ(fs::last_write_time(VersionFile()), before);
}

TEST_F(VersionTest, AnyChangeClearsEveryProfile) {
  for (auto [recorded, running] : {std::pair{"1.2.3", "1.2.4"}, {"1.3.0", "1.2.9"}, {"1.2.3", "1.2.3-beta.1"}}) {
    WriteFileOrDie(VersionFile(), std::string("{\"version\":\"") + recorded + "\",\"extra\":1}");
    Seed();
    ASSERT_THAT(PrepareVersion(home_.path(), running), IsOk()) << running;
    EXPECT_EQ(Remaining(), 0) << recorded << " -> " << running;
    EXPECT_EQ(ReadFileOrDie(VersionFile()), std::string("{\n  \"version\": \"") + running + "\"\n}\n");
  }
}

// A damaged record is an unknown earlier version: logged, cleared, rewritten.
TEST_F(VersionTest, DamagedRecordDoesNotStopTheStart) {
  for (const char* damaged : {"{\"version\":\"1.2.3\"} junk", "{\"version\":\"dev\"}", "{}", "[1]"}) {
    WriteFileOrDie(VersionFile(), damaged);
    Seed();
    ASSERT_THAT(PrepareVersion(home_.path(), "2.0.0"), IsOk()) << damaged;
    EXPECT_EQ(Remaining(), 0) << damaged;
    EXPECT_EQ(ReadFileOrDie(VersionFile()), "{\n  \"version\": \"2.0.0\"\n}\n");
  }
}

TEST_F(VersionTest, RefusedInputsTouchNothing) {
  Seed();
  struct Case {
    std::string home, version, want;
  };
  const Case cases[] = {
      {home_.path(), "dev", "invalid Tarnwick version \"dev\""},
      {home_.path(), "1.2.3.4", "invalid Tarnwick version \"1.2.3.4\""},
      {home_.path(), "01.2.3", "invalid Tarnwick version \"01.2.3\""},
      {home_.path(), "2.1-rc", "invalid Tarnwick version \"2.1-rc\""},
      {"relative/home", "1.0.0", "Tarnwick home must be absolute: \"relative/home\""},
      {"", "1.0.0", "Tarnwick home must be absolute: \"\""},
  };
  for (const Case& c : cases) EXPECT_THAT(PrepareVersion(c.home, c.version), ErrorText(c.want));
  EXPECT_EQ(Remaining(), 9);
  EXPECT_FALSE(fs::exists(VersionFile()));
  for (const char* ok : {"2", "2.1", "1.0.0-alpha.1+build.5", "0.5.1"}) EXPECT_TRUE(ValidVersion(ok)) << ok;
}

TEST_F(VersionTest, SessionsFolderInTheWayStopsBeforeRecording) {
  WriteFileOrDie(home_.Join("state/sessions.json/inner"), "x");
  EXPECT_THAT(PrepareVersion(home_.path(), "1.0.0"), ErrorHasSubstr("clear chat sessions: "));
  EXPECT_FALSE(fs::exists(VersionFile()));
}

}  // namespace
}  // namespace domain::desktoplifecycle
