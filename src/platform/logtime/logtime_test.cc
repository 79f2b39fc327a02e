#include "platform/logtime/logtime.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <vector>

#include "base/testing/fake_clock.h"
#include "base/testing/matchers.h"
#include "base/testing/temp_dir.h"

namespace platform::logtime {
namespace {

using base::testing::ErrorText;
using base::testing::IsOk;
using base::testing::ScopedEnv;
using namespace std::chrono_literals;

class Recorder final : public base::log::Sink {
 public:
  void Write(std::string_view record) override { records.emplace_back(record); }
  std::vector<std::string> records;
};

// 2025-03-02T12:05:09.007Z
const base::SystemTime kInstant = base::FromUnixMilli(1740917109007);

TEST(PrefixTest, LocalTimeWithMillisecondsAndOffset) {
  const struct {
    const char* tz;
    base::SystemTime t;
    const char* want;
  } kCases[] = {
      {"Europe/Athens", kInstant, "2025-03-02T14:05:09.007+02:00 "},
      {"UTC", kInstant, "2025-03-02T12:05:09.007Z "},
      {"Europe/London", kInstant, "2025-03-02T12:05:09.007Z "},
      {"America/St_Johns", kInstant, "2025-03-02T08:35:09.007-03:30 "},
      {"Asia/Kolkata", kInstant + 993ms, "2025-03-02T17:35:10.000+05:30 "},
      {"UTC", kInstant + 999us, "2025-03-02T12:05:09.007Z "},  // truncated, not rounded
      {"Europe/Berlin", base::FromUnixMilli(1719792000000), "2024-07-01T02:00:00.000+02:00 "},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.tz);
    ScopedEnv tz("TZ", c.tz);
    EXPECT_EQ(Prefix(c.t), c.want);
  }
}

TEST(WriterTest, PrefixesEachRecordOnceForSinkAndDescriptor) {
  ScopedEnv tz("TZ", "UTC");
  base::FakeClock clock(kInstant);
  auto out = std::make_shared<Recorder>();
  Writer to_sink(out, clock);
  to_sink.Write("first\nsecond line of it\n");
  clock.Advance(1s);
  to_sink.Write("next\n");
  EXPECT_THAT(out->records, testing::ElementsAre("2025-03-02T12:05:09.007Z first\nsecond line of it\n",
                                                 "2025-03-02T12:05:10.007Z next\n"));

  base::testing::TempDir dir;
  std::string path = dir.Join("log");
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  ASSERT_GE(fd, 0);
  Writer to_fd(fd, clock);
  base::Error err;
  EXPECT_EQ(to_fd.WriteRecord("hello\n", &err), 6u);
  EXPECT_THAT(err, IsOk());
  ::close(fd);
  EXPECT_EQ(base::testing::ReadFileOrDie(path), "2025-03-02T12:05:10.007Z hello\n");

  // A failing output passes its error on and counts nothing.
  Writer broken(fd, clock);
  EXPECT_EQ(broken.WriteRecord("lost\n", &err), 0u);
  EXPECT_THAT(err, ErrorText("write: bad file descriptor"));
}

}  // namespace
}  // namespace platform::logtime
