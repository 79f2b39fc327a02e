// Web UI delivery benchmarks, run by hand (docs/performance.md, bench/webui/run.sh):
//   webui_bench chain DIR HTTPS_PORT PLAIN_PORT CERT_OUT KEY_OUT
//       serves DIR's files as remote browsers reach them until killed: the tailnet UI server on
//       the loopback stand-in (HTTPS on HTTPS_PORT with the node's certificate, which is written
//       to CERT_OUT and KEY_OUT for the peer server), the request boundary, a bench login that
//       admits one fixed session, the browser handler and the asset delivery; PLAIN_PORT serves
//       the same chain over plain HTTP, as port 80 does before HTTPS starts.
//   webui_bench fanout SOCKETS ROUNDS
//       times one event reaching every connected event socket.

#include <fmt/format.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>
#include <vector>

#include "base/format.h"
#include "base/sync.h"
#include "platform/callorigin/callorigin.h"
#include "platform/digest/digest.h"
#include "platform/http/server.h"
#include "platform/http/testing/client.h"
#include "platform/tailscale/connection.h"
#include "platform/webapp/assets/assets.h"
#include "platform/webapp/browser/browser.h"
#include "platform/webapp/events/events.h"
#include "platform/webapp/runtime/runtime.h"
#include "platform/webapp/tailnet/tailnet.h"

using namespace platform;

namespace {

// The session the benchmark's requests carry ("Cookie: tarnwick_session=" + this).
constexpr std::string_view kSessionToken = "bench-7f3c2a9e4d1b6085c3e2f1a0b9d8c7e6";

std::string_view CookieValue(std::string_view header, std::string_view name) {
  while (!header.empty()) {
    size_t semi = header.find(';');
    std::string_view part = header.substr(0, semi);
    header = semi == std::string_view::npos ? std::string_view() : header.substr(semi + 1);
    while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
    if (part.size() > name.size() && part.substr(0, name.size()) == name && part[name.size()] == '=') {
      return part.substr(name.size() + 1);
    }
  }
  return {};
}

// Admits one fixed session the way the remote-access login admits a signed-in browser, with the
// same per-request work: the Origin rule for page requests, the icon and the login page without a
// session, the "tarnwick_session" cookie looked up (by its SHA-256, under a lock, with an expiry)
// and the Browser session's id put into the request's context.
http::Middleware BenchLogin() {
  struct Session {
    std::string id;
    std::chrono::steady_clock::time_point expires;
  };
  struct Store {
    base::Mutex mu;
    std::map<std::string, Session, std::less<>> by_hash GUARDED_BY(mu);
  };
  auto store = std::make_shared<Store>();
  {
    base::MutexLock lk(store->mu);
    store->by_hash[digest::Sha256Hex(kSessionToken)] = {"bench",
                                                        std::chrono::steady_clock::now() + std::chrono::hours(24)};
  }
  return [store](http::Handler next) -> http::Handler {
    return [store, next](http::ResponseWriter& w, http::Request& req) {
      bool page = req.method == "GET" || req.method == "HEAD";
      if (page) {
        auto origin = req.headers.Get("Origin");
        if (origin && *origin != (req.tls ? "https://" : "http://") + req.host) {
          http::WriteText(w, 403, "request origin does not match host");
          return;
        }
        if (req.path == "/appicon.png") return next(w, req);
      }
      if (req.path == "/login") {
        http::WriteText(w, 200, "login");
        return;
      }
      std::string id;
      std::string cookie = req.headers.GetOr("Cookie");
      if (std::string_view token = CookieValue(cookie, "tarnwick_session"); !token.empty()) {
        std::string hash = digest::Sha256Hex(token);
        base::MutexLock lk(store->mu);
        auto it = store->by_hash.find(hash);
        if (it != store->by_hash.end() && std::chrono::steady_clock::now() < it->second.expires) id = it->second.id;
      }
      if (!id.empty()) {
        req.ctx = callorigin::WithBrowser(req.ctx, id);
        return next(w, req);
      }
      http::WriteText(w, 401, "authentication required");
    };
  };
}

base::Error WriteFile(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
  out.close();
  if (!out) return base::Errorf("write {}", path);
  return {};
}

int Chain(const std::string& dir, int https_port, int plain_port, const std::string& cert_out,
          const std::string& key_out) {
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  std::map<std::string, std::string> files;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    if (!e.is_regular_file()) continue;
    std::ifstream in(e.path(), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    files[std::filesystem::relative(e.path(), dir).string()] = ss.str();
  }
  webapp::runtime::Runtime runtime;
  webapp::browser::BrowserTransport transport("bench", nullptr);
  if (auto err = transport.Start(base::Context::Background(), runtime)) {
    fmt::print(stderr, "start transport: {}\n", err.Message());
    return 1;
  }
  http::Handler assets =
      webapp::assets::NewAssetHandler(std::make_shared<webapp::assets::MemoryTree>(files), std::nullopt);
  transport.ServeAssets(transport.Middleware()(assets));
  http::Handler remote = webapp::browser::RemoteHandler(BenchLogin(), transport.token(), transport.BrowserHandler());

  tailscale::StandInOptions so;
  so.ports = {{80, 0}, {443, https_port}};
  tailscale::LoopbackStandIn node(so);
  base::Notification https;
  auto server = webapp::tailnet::TailnetServer::Start(
      &node, remote, [&] { transport.events().Disconnect(); },
      [&](const std::string& primary, const std::string&, const std::string&) {
        if (primary.rfind("https://", 0) == 0) https.Notify();
      });
  transport.SetTailnet(std::move(server));
  if (!https.WaitFor(std::chrono::seconds(30))) {
    fmt::print(stderr, "HTTPS did not start\n");
    return 1;
  }
  auto tls = node.TLSConfig(base::Context::Background(), so.fqdn);
  if (!tls.ok()) {
    fmt::print(stderr, "certificate: {}\n", tls.error().Message());
    return 1;
  }
  if (WriteFile(cert_out, tls->certificate_pem) || WriteFile(key_out, tls->private_key_pem)) return 1;

  // Port 80 before HTTPS starts: the same boundary and chain without TLS.
  webapp::browser::BoundaryInputs in;
  in.primary_url = "http://" + so.fqdn;
  in.fallback_url = "http://" + so.ipv4;
  http::Server plain(webapp::browser::BrowserRequestBoundary(remote, in), webapp::browser::RemoteServerOptions());
  auto l = http::ListenTCP(fmt::format("127.0.0.1:{}", plain_port));
  if (!l.ok()) {
    fmt::print(stderr, "{}\n", l.error().Message());
    return 1;
  }
  if (auto err = plain.Serve(std::move(*l))) return 1;
  fmt::print("ready: {} files, HTTPS on 127.0.0.1:{}, plain on 127.0.0.1:{}, Host {}, Cookie tarnwick_session={}\n",
             files.size(), https_port, plain_port, so.fqdn, kSessionToken);
  std::fflush(stdout);
  int sig = 0;
  sigwait(&stop, &sig);
  plain.Close();
  (void)transport.Stop();
  return 0;
}

int Fanout(int sockets, int rounds) {
  webapp::events::BrowserEvents events(nullptr);
  http::Server server([&](http::ResponseWriter& w, http::Request& r) { events.Serve(w, r); });
  auto l = http::ListenTCP("127.0.0.1:0");
  int port = l->port();
  (void)server.Serve(std::move(*l));
  std::vector<std::unique_ptr<http::testing::WsClient>> clients;
  for (int i = 0; i < sockets; ++i) {
    httpmsg::Request r;
    r.path = "/tarnwick/events";
    auto c = http::testing::WsClient::Dial("127.0.0.1", port, r);
    if (!c.ok()) {
      fmt::print(stderr, "dial: {}\n", c.error().Message());
      return 1;
    }
    clients.push_back(std::move(*c));
  }
  while (events.sockets() < static_cast<size_t>(sockets)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::vector<double> ms;
  for (int round = 0; round < rounds; ++round) {
    std::vector<std::thread> readers;
    auto start = std::chrono::steady_clock::now();
    std::atomic<int64_t> last_ns{0};
    for (auto& c : clients) {
      readers.emplace_back([&, cl = c.get()] {
        if (cl->Read().ok()) {
          auto ns = (std::chrono::steady_clock::now() - start).count();
          int64_t prev = last_ns.load();
          while (ns > prev && !last_ns.compare_exchange_weak(prev, ns)) {
          }
        }
      });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // readers blocked in Read
    start = std::chrono::steady_clock::now();
    webapp::runtime::Event e;
    e.name = "bench:tick";
    e.data = fmt::format("{{\"round\":{}}}", round);
    events.Dispatch(e);
    for (auto& t : readers) t.join();
    ms.push_back(static_cast<double>(last_ns.load()) / 1e6);
  }
  std::sort(ms.begin(), ms.end());
  fmt::print("{} sockets, {} rounds: time to the last socket median {:.2f} ms, max {:.2f} ms\n", sockets, rounds,
             ms[ms.size() / 2], ms.back());
  clients.clear();
  server.Close();
  events.Close();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "chain" && argc == 7) return Chain(argv[2], std::atoi(argv[3]), std::atoi(argv[4]), argv[5], argv[6]);
  if (mode == "fanout" && argc == 4) return Fanout(std::atoi(argv[2]), std::atoi(argv[3]));
  fmt::print(
      stderr,
      "usage: webui_bench chain DIR HTTPS_PORT PLAIN_PORT CERT_OUT KEY_OUT | webui_bench fanout SOCKETS ROUNDS\n");
  return 2;
}
