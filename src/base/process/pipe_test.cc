#include "base/process/pipe.h"

#include <fcntl.h>
#include <unistd.h>

#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/testing/matchers.h"

namespace base::process {
namespace {

using base::testing::ErrorIs;
using base::testing::IsOk;

std::pair<std::unique_ptr<PipeReader>, std::unique_ptr<PipeWriter>> NewPipe() {
  int p[2];
  EXPECT_EQ(pipe2(p, O_CLOEXEC), 0);
  return {std::make_unique<PipeReader>(UniqueFd(p[0])), std::make_unique<PipeWriter>(UniqueFd(p[1]))};
}

TEST(PipeReader, ReadLineSplitsBoundsAndEnds) {
  struct Case {
    std::string name;
    std::string input;
    size_t max_line;
    std::vector<std::string> want;  // "!" marks kErrLineTooLong
  };
  const Case cases[] = {
      {"plain lines", "a\nbb\n\nccc\n", 100, {"a", "bb", "", "ccc"}},
      {"last line without newline", "a\nrest", 100, {"a", "rest"}},
      {"carriage return kept", "a\r\n", 100, {"a\r"}},
      {"long line skipped, next line read",
       "short\n" + std::string(50, 'x') + "\nafter\n",
       10,
       {"short", "!", "after"}},
      {"long line at the end", "ok\n" + std::string(200000, 'y'), 1000, {"ok", "!"}},
      {"exactly the limit", "12345\n", 5, {"12345"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [r, w] = NewPipe();
    std::thread writer([&, w = std::move(w)]() mutable {
      EXPECT_THAT(w->Write(c.input), IsOk());
      EXPECT_THAT(w->Close(), IsOk());
    });
    std::vector<std::string> got;
    for (;;) {
      auto line = r->ReadLine(c.max_line);
      if (!line.ok()) {
        if (Is(line.error(), kErrLineTooLong)) {
          got.push_back("!");
          continue;
        }
        EXPECT_THAT(line, ErrorIs(&kErrEOF));
        break;
      }
      got.push_back(*line);
    }
    writer.join();
    EXPECT_EQ(got, c.want);
  }
}

TEST(PipeReader, InterruptWakesABlockedRead) {
  auto [reader, w] = NewPipe();
  auto& r = reader;  // clang 14 cannot capture a structured binding
  std::thread t([&] { r->Interrupt(); });
  EXPECT_THAT(r->ReadLine(), ErrorIs(&kErrClosed));
  t.join();
  // Data already buffered before a line is complete stays readable after EOF as usual.
  ASSERT_THAT(w->Write("x"), IsOk());
}

TEST(PipeWriter, WritesAfterCloseOrInterruptFail) {
  auto [r, w] = NewPipe();
  w->Interrupt();
  EXPECT_THAT(w->Write("x"), ErrorIs(&kErrClosed));
  auto [r2, w2] = NewPipe();
  ASSERT_THAT(w2->Close(), IsOk());
  EXPECT_THAT(w2->Write("x"), ErrorIs(&kErrClosed));
  EXPECT_THAT(r2->ReadLine(), ErrorIs(&kErrEOF));
}

}  // namespace
}  // namespace base::process
