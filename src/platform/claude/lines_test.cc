#include "platform/claude/lines.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <time.h>

#include <algorithm>
#include <cstring>

namespace platform::claude {
namespace {

// A read function over `text`, `step` bytes at a time, then `end`.
ByteLines::ReadFn Reads(const std::string& text, size_t step, base::Error end = base::kErrEOF) {
  auto pos = std::make_shared<size_t>(0);
  return [&text, step, end, pos](std::span<char> buf) -> base::Result<size_t> {
    if (*pos >= text.size()) return end;
    size_t n = std::min({step, buf.size(), text.size() - *pos});
    std::memcpy(buf.data(), text.data() + *pos, n);
    *pos += n;
    return n;
  };
}

std::vector<std::string> All(ByteLines& lines, base::Error* end = nullptr) {
  std::vector<std::string> out;
  for (;;) {
    base::Result<std::string> line = lines.Next();
    if (!line.ok()) {
      if (end != nullptr) *end = line.error();
      return out;
    }
    out.push_back(std::move(*line));
  }
}

TEST(ByteLinesTest, LinesKeepTheirFeedsWhateverTheReadsCutThem) {
  const std::string big(100 * 1024, 'x');
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"empty", "", {}},
      {"short lines", "a\nbb\n\nccc\n", {"a\n", "bb\n", "\n", "ccc\n"}},
      {"no last feed", "a\nb", {"a\n", "b"}},
      {"long line among short ones", "a\n" + big + "\nb\nc", {"a\n", big + "\n", "b\n", "c"}},
      {"long line at the end, no feed", "a\n" + big, {"a\n", big}},
      {"two long lines", big + "\n" + big + "\n", {big + "\n", big + "\n"}},
  };
  for (const Case& c : cases) {
    for (size_t step : {1ul, 7ul, 16384ul}) {
      if (step == 1 && c.text.size() > 4096) continue;
      SCOPED_TRACE(std::string(c.name) + " in reads of " + std::to_string(step));
      ByteLines lines(Reads(c.text, step));
      EXPECT_EQ(All(lines), c.want);
    }
  }
}

TEST(ByteLinesTest, AReadErrorComesAfterTheLinesBeforeIt) {
  const std::string text = "a\npartial";
  ByteLines lines(Reads(text, 3, base::Error::New("broken pipe")));
  base::Error end;
  EXPECT_THAT(All(lines, &end), testing::ElementsAre("a\n", "partial"));
  EXPECT_EQ(end.Message(), "broken pipe");
}

double ThreadCPU() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// One line of 64 MB in reads of 16 KB (as a pipe hands it over): each read used to search the
// whole line so far again, about 130 GB of searching for this one line.
TEST(ByteLinesTest, AVeryLongLineCostsAboutItsLength) {
  std::string text(64 * 1024 * 1024, 'b');
  text += "\nafter\n";
  ByteLines lines(Reads(text, 16384));
  double start = ThreadCPU();
  base::Result<std::string> line = lines.Next();
  double cpu = ThreadCPU() - start;
  ASSERT_TRUE(line.ok());
  EXPECT_EQ(line->size(), 64u * 1024 * 1024 + 1);
  EXPECT_EQ(*lines.Next(), "after\n");
  // Copying it in costs a few tens of milliseconds.
  EXPECT_LT(cpu, 1.5);
}

}  // namespace
}  // namespace platform::claude
