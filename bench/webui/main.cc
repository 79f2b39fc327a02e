// Web UI delivery benchmarks, run by hand (docs/performance.md, bench/webui/run.sh):
//   webui_bench chain DIR HTTPS_PORT PLAIN_PORT CERT_OUT KEY_OUT
//       serves DIR's files as remote browsers reach them until killed: the tailnet UI server on
//       the loopback stand-in (HTTPS on HTTPS_PORT with the node's certificate, which is written
//       to CERT_OUT and KEY_OUT for the peer server), the request boundary, the remote-access
//       login (a password set, one Browser session made as a login makes it; its cookie is on the
//       "ready" line), the browser handler and the asset delivery; PLAIN_PORT serves the same
//       chain over plain HTTP, as port 80 does before HTTPS starts.
//   webui_bench login DIR HTTPS_PORT ROUNDS PER_ROUND
//       times login POSTs over TLS through the same chain in alternating rounds with the argon2id
//       hash Debian's `argon2 -id -t 3 -m 16 -p 4 -l 32` computes, through the same library.
//   webui_bench fanout SOCKETS ROUNDS
//       times one event reaching every connected event socket.

#include <fmt/format.h>
#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <thread>
#include <vector>

#include <argon2.h>

#include "base/format.h"
#include "base/random.h"
#include "base/sync.h"
#include "domain/remoteaccess/remoteaccess.h"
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

// The password the benchmark signs in with (the login POSTs and the reference hash).
constexpr std::string_view kPassword = "correct horse battery staple 2026";

base::Error WriteFile(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
  out.close();
  if (!out) return base::Errorf("write {}", path);
  return {};
}

// What a running chain offers its driver.
struct ChainInfo {
  std::string fqdn;
  int https_port = 0;
  std::string certificate_pem;
  std::string private_key_pem;
  domain::remoteaccess::Manager* manager = nullptr;
};

// Serves DIR's files through the remote chain a browser's request takes in the program (the
// tailnet UI server with TLS on the stand-in, the request boundary, the remote-access login
// `Middleware` with a password set in a private state folder, the browser handler and the asset
// delivery) and runs `drive` on it. A plain HTTP server on `plain_port` (none for 0) serves the
// same chain, as port 80 does before HTTPS starts.
int Chain(const std::string& dir, int https_port, int plain_port, const std::function<int(const ChainInfo&)>& drive) {
  std::map<std::string, std::string> files;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    if (!e.is_regular_file()) continue;
    std::ifstream in(e.path(), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    files[std::filesystem::relative(e.path(), dir).string()] = ss.str();
  }
  std::string state = (std::filesystem::temp_directory_path() / "webui-bench-XXXXXX").string();
  if (::mkdtemp(state.data()) == nullptr) {
    fmt::print(stderr, "mkdtemp: {}\n", std::strerror(errno));
    return 1;
  }
  struct Remove {
    std::string dir;
    ~Remove() { std::filesystem::remove_all(dir); }
  } remove_state{state};
  auto [manager, open_err] = domain::remoteaccess::Manager::Open(state);
  if (open_err) {
    fmt::print(stderr, "open remote access: {}\n", open_err.Message());
    return 1;
  }
  if (auto err = manager->SetPassword(kPassword)) {
    fmt::print(stderr, "set password: {}\n", err.Message());
    return 1;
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
  http::Handler remote =
      webapp::browser::RemoteHandler([m = manager.get()](http::Handler next) { return m->Middleware(std::move(next)); },
                                     transport.token(), transport.BrowserHandler());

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

  // Port 80 before HTTPS starts: the same boundary and chain without TLS.
  webapp::browser::BoundaryInputs in;
  in.primary_url = "http://" + so.fqdn;
  in.fallback_url = "http://" + so.ipv4;
  http::Server plain(webapp::browser::BrowserRequestBoundary(remote, in), webapp::browser::RemoteServerOptions());
  if (plain_port > 0) {
    auto l = http::ListenTCP(fmt::format("127.0.0.1:{}", plain_port));
    if (!l.ok()) {
      fmt::print(stderr, "{}\n", l.error().Message());
      return 1;
    }
    if (auto err = plain.Serve(std::move(*l))) return 1;
  }
  int rc = drive({so.fqdn, https_port, tls->certificate_pem, tls->private_key_pem, manager.get()});
  plain.Close();
  (void)transport.Stop();
  return rc;
}

int Serve(const std::string& dir, int https_port, int plain_port, const std::string& cert_out,
          const std::string& key_out) {
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  return Chain(dir, https_port, plain_port, [&](const ChainInfo& chain) {
    // The session the load carries, made as a login makes one.
    auto session = chain.manager->CreateBrowserSession(base::RealClock().Now(), "127.0.0.1", "wrk");
    if (!session.ok()) {
      fmt::print(stderr, "session: {}\n", session.error().Message());
      return 1;
    }
    if (WriteFile(cert_out, chain.certificate_pem) || WriteFile(key_out, chain.private_key_pem)) return 1;
    fmt::print("ready: HTTPS on 127.0.0.1:{}, plain on 127.0.0.1:{}, Host {}, Cookie tarnwick_session={}\n",
               chain.https_port, plain_port, chain.fqdn, session->token);
    std::fflush(stdout);
    int sig = 0;
    sigwait(&stop, &sig);
    return 0;
  });
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// Login POSTs over TLS through the chain, in alternating rounds with the reference: the hash
// Debian's `argon2 -id -t 3 -m 16 -p 4 -l 32` computes (argon2id, 3 passes, 64 MiB, 4 lanes on
// 4 threads, 32 bytes) of the same password with a fresh 16-byte salt, through the same
// libargon2 call that program makes, in this process.
int Login(const std::string& dir, int https_port, int rounds, int per_round) {
  return Chain(dir, https_port, 0, [&](const ChainInfo& chain) {
    http::testing::Client client("127.0.0.1", chain.https_port,
                                 http::testing::ClientTLS{chain.certificate_pem, chain.fqdn});
    httpmsg::Request post;
    post.method = "POST";
    post.path = "/login";
    post.host = chain.fqdn;
    post.headers.Add("Origin", "https://" + chain.fqdn);
    post.headers.Add("Content-Type", "application/x-www-form-urlencoded");
    post.body = "password=" + http::QueryEscape(kPassword);
    // The connection and its handshake before the first timed login.
    httpmsg::Request page;
    page.path = "/login";
    page.host = chain.fqdn;
    if (auto r = client.Do(page); !r.ok() || r->status != 200) {
      fmt::print(stderr, "login page: {}\n", r.ok() ? std::to_string(r->status) : r.error().Message());
      return 1;
    }
    std::vector<double> ours_all, ref_all, ratios;
    for (int round = 0; round < rounds; ++round) {
      std::vector<double> ours, ref;
      for (int i = 0; i < per_round; ++i) {
        auto t0 = std::chrono::steady_clock::now();
        auto r = client.Do(post);
        double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
        if (!r.ok() || r->status != 303 || r->headers.GetOr("Set-Cookie").find("tarnwick_session=") != 0) {
          fmt::print(stderr, "login: {}\n", r.ok() ? std::to_string(r->status) + " " + r->body : r.error().Message());
          return 1;
        }
        ours.push_back(ms);
      }
      for (int i = 0; i < per_round; ++i) {
        std::array<unsigned char, 16> salt{};
        if (base::RandomBytes(salt)) return 1;
        std::array<unsigned char, 32> hash{};
        auto t0 = std::chrono::steady_clock::now();
        int rc = argon2_hash(3, 1u << 16, 4, kPassword.data(), kPassword.size(), salt.data(), salt.size(), hash.data(),
                             hash.size(), nullptr, 0, Argon2_id, ARGON2_VERSION_13);
        double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
        if (rc != ARGON2_OK) {
          fmt::print(stderr, "argon2: {}\n", argon2_error_message(rc));
          return 1;
        }
        ref.push_back(ms);
      }
      fmt::print("round {}: login POST median {:.1f} ms, argon2 reference median {:.1f} ms, ratio {:.2f}\n", round + 1,
                 Median(ours), Median(ref), Median(ours) / Median(ref));
      ratios.push_back(Median(ours) / Median(ref));
      ours_all.insert(ours_all.end(), ours.begin(), ours.end());
      ref_all.insert(ref_all.end(), ref.begin(), ref.end());
    }
    auto [lo, hi] = std::minmax_element(ratios.begin(), ratios.end());
    fmt::print(
        "{} rounds of {}: login POST median {:.1f} ms, argon2 reference median {:.1f} ms, ratio of the "
        "medians {:.2f} (rounds {:.2f}..{:.2f})\n",
        rounds, per_round, Median(ours_all), Median(ref_all), Median(ours_all) / Median(ref_all), *lo, *hi);
    return 0;
  });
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
  if (mode == "chain" && argc == 7) return Serve(argv[2], std::atoi(argv[3]), std::atoi(argv[4]), argv[5], argv[6]);
  if (mode == "login" && argc == 6) return Login(argv[2], std::atoi(argv[3]), std::atoi(argv[4]), std::atoi(argv[5]));
  if (mode == "fanout" && argc == 4) return Fanout(std::atoi(argv[2]), std::atoi(argv[3]));
  fmt::print(
      stderr,
      "usage: webui_bench chain DIR HTTPS_PORT PLAIN_PORT CERT_OUT KEY_OUT | webui_bench login DIR HTTPS_PORT ROUNDS "
      "PER_ROUND | webui_bench fanout SOCKETS ROUNDS\n");
  return 2;
}
