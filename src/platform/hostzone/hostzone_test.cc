/*
 * Checks that zone names are normalised or refused, and that TZ takes precedence over the
 * localtime link. The first test feeds ZoneName raw strings; the second builds links in a
 * temporary directory and passes them to NameFromLink under different TZ values, so the machine's
 * own zone does not affect the result.
 */
#include "platform/hostzone/hostzone.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "base/testing/temp_dir.h"

namespace platform::hostzone {
namespace {

using base::testing::ScopedEnv;
using base::testing::TempDir;
using base::testing::WriteFileOrDie;

TEST(ZoneNameTest, NormalisesOrRefuses) {
  const std::pair<const char*, const char*> kCases[] = {
      {"Europe/Berlin", "Europe/Berlin"},
      {" :Europe/Paris\n", "Europe/Paris"},
      {"UTC", "UTC"},
      {"America/Argentina/Buenos_Aires", "America/Argentina/Buenos_Aires"},
      {"Etc/GMT+3", "Etc/GMT+3"},
      {"/usr/share/zoneinfo/Asia/Tokyo", "Asia/Tokyo"},
      {"../usr/share/zoneinfo/Asia/Tokyo", "Asia/Tokyo"},
      {"/x/zoneinfo/posix/zoneinfo/Asia/Tokyo", "posix/zoneinfo/Asia/Tokyo"},
      {"Etc/Unknown", ""},
      {"", ""},
      {"   ", ""},
      {"Europe/ Berlin", ""},
      {"<+03>-3", ""},
      {"EST5EDT,M3.2.0,M11.1.0", ""},
      {"Europe//Berlin", ""},
      {"Europe/", ""},
      {"1Zone", ""},
      {"/etc/localtime", ""},
  };
  // `want` becomes a std::string for the comparison, so contents are compared, not pointers; `raw`
  // names the failing row.
  for (const auto& [raw, want] : kCases) EXPECT_EQ(ZoneName(raw), want) << raw;
}

TEST(NameTest, PrefersTZOverTheLink) {
  TempDir dir;
  std::string abs_link = dir.Join("abs");
  std::string rel_link = dir.Join("rel");
  std::string plain = dir.Join("plain");
  ASSERT_EQ(::symlink("/usr/share/zoneinfo/Asia/Tokyo", abs_link.c_str()), 0);
  // symlink accepts a target that does not exist, so the expected names come from the link's text
  // and no zone files need be installed.
  ASSERT_EQ(::symlink("../usr/share/zoneinfo/Europe/Berlin", rel_link.c_str()), 0);
  // A regular file, not a link: it has no target to take a name from.
  WriteFileOrDie(plain, "TZif");
  {
    // A TZ inherited from the shell running the tests would win over every link below.
    ScopedEnv tz("TZ", nullptr);
    EXPECT_EQ(internal::NameFromLink(abs_link.c_str()), "Asia/Tokyo");
    EXPECT_EQ(internal::NameFromLink(rel_link.c_str()), "Europe/Berlin");
    EXPECT_EQ(internal::NameFromLink(plain.c_str()), "");
    EXPECT_EQ(internal::NameFromLink(dir.Join("missing").c_str()), "");
  }
  {
    ScopedEnv tz("TZ", ":America/Havana");
    EXPECT_EQ(internal::NameFromLink(abs_link.c_str()), "America/Havana");
    // Name() looks at the real /etc/localtime, so its result is predictable only while TZ decides.
    EXPECT_EQ(Name(), "America/Havana");
  }
  {
    // Present but empty: the link is not consulted.
    ScopedEnv tz("TZ", "");
    EXPECT_EQ(internal::NameFromLink(abs_link.c_str()), "");
  }
}

}  // namespace
}  // namespace platform::hostzone
