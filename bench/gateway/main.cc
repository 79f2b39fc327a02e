// The gateway benchmark's forwarder, run by hand (bench/gateway/run.sh):
//   gateway_bench BACKEND_PORT BROWSER_PORT
//       runs the web gateway with one running local web Service whose upstream is BACKEND_PORT,
//       so every request takes the real road: the loopback host guard, the origin checks, the
//       permission check of the run, the cookie and header filtering and the pooled upstream
//       connections. Prints "ready" once the forwarder listens; runs until killed.
//   gateway_bench BACKEND_PORT BROWSER_PORT tailnet CERT_OUT KEY_OUT
//       the same Service reached over the tailnet: TLS on the loopback stand-in node (named
//       "localhost", serving BROWSER_PORT on 127.0.0.1; its certificate written to CERT_OUT and
//       KEY_OUT for the peer server), the public-origin check and the remote-access `ServiceMiddleware` with a password
//       set and one signed-in Browser session, whose cookie the "ready" line names.

#include <signal.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/sync.h"
#include "domain/remoteaccess/remoteaccess.h"
#include "domain/services/web/gateway.h"
#include "platform/tailscale/connection.h"

namespace {

bool WriteFile(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
  out.close();
  return static_cast<bool>(out);
}

}  // namespace

int main(int argc, char** argv) {
  const bool tailnet = argc == 6 && std::string(argv[3]) == "tailnet";
  if (argc != 3 && !tailnet) {
    std::fprintf(stderr, "usage: gateway_bench BACKEND_PORT BROWSER_PORT [tailnet CERT_OUT KEY_OUT]\n");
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
  w.access = tailnet ? "tailnet" : "local";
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
  // The tailnet's node, and the login in front of its Services, as the program composes them.
  // Named "localhost" and serving the Service's port on 127.0.0.1, so that a client that sets
  // its TLS server name from the URL (wrk) reaches it by name.
  platform::tailscale::StandInOptions so;
  so.fqdn = "localhost";
  so.ports = {{80, 0}, {443, 0}, {static_cast<int>(w.browser_port), static_cast<int>(w.browser_port)}};
  platform::tailscale::LoopbackStandIn node(so);
  std::string state = (std::filesystem::temp_directory_path() / "gateway-bench-XXXXXX").string();
  if (tailnet && ::mkdtemp(state.data()) == nullptr) return 1;
  struct Remove {
    std::string dir;
    ~Remove() {
      if (!dir.empty()) std::filesystem::remove_all(dir);
    }
  } remove_state{tailnet ? state : ""};
  std::unique_ptr<domain::remoteaccess::Manager> manager;
  std::string token;
  if (tailnet) {
    auto [opened, err] = domain::remoteaccess::Manager::Open(state);
    if (err || opened->SetPassword("correct horse battery staple 2026")) return 1;
    auto session = opened->CreateBrowserSession(base::RealClock().Now(), "127.0.0.1", "wrk");
    if (!session.ok()) return 1;
    token = session->token;
    manager = std::move(opened);
    auto tls = node.TLSConfig(base::Context::Background(), so.fqdn);
    if (!tls.ok() || !WriteFile(argv[4], tls->certificate_pem) || !WriteFile(argv[5], tls->private_key_pem)) return 1;
  }
  platform::http::Middleware login;
  if (manager)
    login = [m = manager.get()](platform::http::Handler next) { return m->ServiceMiddleware(std::move(next)); };
  auto gw = web::Gateway::Start(source, tailnet ? &node : nullptr, login);
  ready.Wait();
  if (tailnet) {
    std::printf("ready: https://%s:%lld, Cookie tarnwick_session=%s\n", so.fqdn.c_str(),
                static_cast<long long>(w.browser_port), token.c_str());
  } else {
    std::printf("ready\n");
  }
  std::fflush(stdout);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  int sig = 0;
  sigwait(&set, &sig);
  gw->Close();
  gw.reset();
  return 0;
}
