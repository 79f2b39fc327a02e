#include "base/random.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <set>
#include <string>
#include <thread>

namespace base {
namespace {

using Id = std::array<unsigned char, 10>;

Id Draw() {
  Id id{};
  EXPECT_FALSE(BufferedRandomBytes(id));
  return id;
}

// Ids drawn from the buffer are never handed out twice: not across refills, not by two threads,
// and not by a forked child and its parent.
TEST(BufferedRandomBytesTest, HandsOutEachDrawOnce) {
  std::set<Id> seen;
  for (int i = 0; i < 1000; ++i) EXPECT_TRUE(seen.insert(Draw()).second) << i;

  std::set<Id> other;
  std::thread t([&] {
    for (int i = 0; i < 200; ++i) other.insert(Draw());
  });
  t.join();
  for (const Id& id : other) EXPECT_EQ(seen.count(id), 0u);

  (void)Draw();  // the buffer now holds bytes the child must not repeat
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    Id id{};
    bool ok = !BufferedRandomBytes(id);
    ssize_t n = write(fds[1], id.data(), id.size());
    _exit(ok && n == static_cast<ssize_t>(id.size()) ? 0 : 1);
  }
  Id child{};
  ASSERT_EQ(read(fds[0], child.data(), child.size()), static_cast<ssize_t>(child.size()));
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  close(fds[0]);
  close(fds[1]);
  EXPECT_NE(child, Draw());

  // Requests too large for the buffer come from the kernel directly.
  std::array<unsigned char, 4096> big{};
  EXPECT_FALSE(BufferedRandomBytes(big));
  EXPECT_NE(big, (std::array<unsigned char, 4096>{}));
}

}  // namespace
}  // namespace base
