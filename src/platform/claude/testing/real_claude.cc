#include "platform/claude/testing/real_claude.h"
#include "base/testing/missing_tool.h"

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "base/format.h"

namespace platform::claude::testing {

std::optional<std::string> PinnedClaude() {
  const char* src = std::getenv("TW_TEST_SOURCE_DIR");
  std::string root = src != nullptr && *src != '\0' ? src : ".";
  std::string path = root + "/tools/npm/node_modules/.bin/claude";
  if (::access(path.c_str(), X_OK) != 0) return std::nullopt;
  // Absolute, since the CLI runs in the turn's working folder.
  char* real = ::realpath(path.c_str(), nullptr);
  if (real == nullptr) return std::nullopt;
  std::string out(real);
  std::free(real);
  return out;
}

base::Error EnterLoopbackOnlyNetwork() {
  static std::mutex mu;
  static bool entered = false;
  std::lock_guard<std::mutex> lock(mu);
  if (entered) return {};
  if (::unshare(CLONE_NEWNET) != 0) return base::Errno("unshare(CLONE_NEWNET)", errno);
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::Errno("socket", errno);
  struct ifreq ifr;
  std::memset(&ifr, 0, sizeof ifr);
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  base::Error err;
  if (::ioctl(fd, SIOCGIFFLAGS, &ifr) != 0) {
    err = base::Errno("SIOCGIFFLAGS lo", errno);
  } else {
    ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
    if (::ioctl(fd, SIOCSIFFLAGS, &ifr) != 0) err = base::Errno("SIOCSIFFLAGS lo", errno);
  }
  ::close(fd);
  if (!err) entered = true;
  return err;
}

std::optional<std::string> SkipReason() {
  if (!PinnedClaude())
    return base::testing::MissingTool("the pinned Claude Code CLI is missing (run npm ci in tools/npm)");
  if (base::Error e = EnterLoopbackOnlyNetwork()) {
    return base::testing::MissingTool(
        fmt::format("cannot make a loopback-only network namespace for the real CLI: {}", e.Message()));
  }
  return std::nullopt;
}

std::vector<std::string> OfflineEnv(const std::string& base_url, const std::string& home, std::string_view api_key) {
  return {
      "PATH=/usr/local/bin:/usr/bin:/bin",
      "HOME=" + home,
      "LANG=C.UTF-8",
      "ANTHROPIC_BASE_URL=" + base_url,
      "ANTHROPIC_API_KEY=" + std::string(api_key),
      "DISABLE_TELEMETRY=1",
      "CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC=1",
      "IS_SANDBOX=1",
  };
}

}  // namespace platform::claude::testing
