// The gateway benchmark's forwarder, run by hand (bench/gateway/run.sh):
//   gateway_bench BACKEND_PORT BROWSER_PORT
//       runs the web gateway with one running local web Service whose upstream is BACKEND_PORT,
//       so every request takes the real road: the loopback host guard, the origin checks, the
//       permission check of the run, the cookie and header filtering and the pooled upstream
//       connections. Prints "ready" once the forwarder listens; runs until killed.

#include <signal.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "base/sync.h"
#include "domain/services/web/gateway.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: gateway_bench BACKEND_PORT BROWSER_PORT\n");
    return 2;
  }
  using namespace domain::services;
  auto [changed, fire_changed] = base::WithCancel(base::Context::Background());
  auto [done, fire_done] = base::WithCancel(base::Context::Background());
  WebService w;
  w.id = "bench";
  w.run_id = 1;
  w.revision = 1;
  w.port = std::atoi(argv[1]);
  w.browser_port = std::atoi(argv[2]);
  w.access = "local";
  w.changed = changed.done();
  w.done = done.done();
  base::Notification ready;
  std::atomic<uint64_t> current_run{1};
  web::Source source{
      .web_services = [w] { return std::vector<WebService>{w}; },
      // As cheap as the Owner's own check: one atomic read and a compare.
      .web_access = [&](const WebService& s) -> base::Error {
        return s.run_id == current_run.load() ? base::Error() : base::Error::New("Service is not running");
      },
      .set_web_endpoint =
          [&](const std::string& url, const std::string&, const WebService&) {
            if (!url.empty() && !ready.HasBeenNotified()) ready.Notify();
          },
  };
  auto gw = web::Gateway::Start(source, nullptr, nullptr);
  ready.Wait();
  std::printf("ready\n");
  std::fflush(stdout);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  int sig = 0;
  sigwait(&set, &sig);
  gw->Close();
  return 0;
}
