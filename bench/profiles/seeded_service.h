#pragma once
// The scripted account service of the update benches, in a child process of its own: it holds
// version 1 and then version 2 of one Published Profile and serves on loopback until killed.

#include <unistd.h>

#include <cstdio>
#include <string>

#include "base/context.h"
#include "domain/profiles/distribution_test_support.h"
#include "platform/accountapi/testing/account_server.h"

namespace bench::profiles {

struct SeededService {
  pid_t pid = -1;
  int port = 0;
  std::string id;
};

// False when the child could not seed both versions or report its port.
inline bool StartSeededService(const base::Context& ctx, const std::string& v1, const std::string& v2,
                               SeededService* out) {
  int ports[2];
  if (pipe(ports) != 0) return false;
  pid_t service = fork();
  if (service == 0) {
    close(ports[0]);
    platform::accountapi::testing::AccountServer server;
    server.SetDescriber(domain::profiles::testing::DescribePackage);
    std::string id = server.Seed(v1, "Version one");
    auto remote = domain::profiles::NewAccountRemote(server.ClientSettings());
    if (!remote.ok() ||
        !(*remote)->PushVersion(ctx, platform::accountapi::NoCredential(), id, v2, 1, "Version two", "bench-v2").ok()) {
      _exit(1);
    }
    std::string line = server.Origin().substr(server.Origin().rfind(':') + 1) + " " + id + "\n";
    (void)!write(ports[1], line.data(), line.size());
    close(ports[1]);
    pause();
    _exit(0);
  }
  close(ports[1]);
  out->pid = service;
  char buf[256] = {};
  ssize_t n = read(ports[0], buf, sizeof buf - 1);
  close(ports[0]);
  if (n <= 0) return false;
  char id[128] = {};
  if (std::sscanf(buf, "%d %127s", &out->port, id) != 2) return false;
  out->id = id;
  return true;
}

}  // namespace bench::profiles
