// Web UI delivery benchmarks, run by hand (docs/performance.md, bench/webui/run.sh):
//   webui_bench chain DIR HTTPS_PORT PLAIN_PORT CERT_OUT KEY_OUT
//       serves DIR's files as remote browsers reach them until killed: the tailnet UI server on
//       the loopback stand-in (HTTPS on HTTPS_PORT with the node's certificate, which is written
//       to CERT_OUT and KEY_OUT for the peer server), the request boundary, a bench login that
//       admits one fixed session, the browser handler and the asset delivery; PLAIN_PORT serves
//       the same chain over plain HTTP, as port 80 does before HTTPS starts. Runtime calls
//       (POST /tarnwick/runtime) reach three bound services through the same chain: a bench-only
//       "bench.BenchService" whose "Ping" returns a fixed record, and the application's own chat
//       and settings services over a fresh home (the default Profile's Agent "main" with a day of
//       ordinary chat), for the two calls the pages make most: a chat's first page ("OpenChat",
//       50 entries) and "GetSettings". Each call's reply is written to DIR/../replies/NAME.json
//       for the peer server, and the call envelopes to DIR/../calls ("NAME ENVELOPE" lines).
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

#include "app/tests/testing/chat_world.h"
#include "base/format.h"
#include "base/sync.h"
#include "domain/conversation/ui/binding.h"
#include "domain/memory/public/transcript.h"
#include "domain/settings/settings.h"
#include "domain/settings/ui/binding.h"
#include "platform/callorigin/callorigin.h"
#include "platform/digest/digest.h"
#include "platform/http/server.h"
#include "platform/http/testing/client.h"
#include "platform/imageasset/upload_calls.h"
#include "platform/tailscale/connection.h"
#include "platform/webapp/assets/assets.h"
#include "platform/webapp/browser/browser.h"
#include "platform/webapp/events/events.h"
#include "platform/webapp/runtime/bind.h"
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

// The bench-only bound service: a call that does nothing but answer, so a run measures what the
// chain costs a runtime call.
struct PingReply {
  std::string pong;
};
TW_JSON_FIELDS(PingReply, base::json::Field("pong", &PingReply::pong))

class BenchService {
 public:
  PingReply Ping() { return {"bench"}; }
};

webapp::runtime::Binding<BenchService> BenchBinding() {
  return webapp::runtime::Binding<BenchService>("bench.BenchService").Bind("Ping", &BenchService::Ping);
}

// A day of ordinary chat in main's memory: 200 entries, user messages of 100-600 bytes and replies
// of 1-6 KiB, a second apart (fixed seed), so a first page of 50 is full.
void WriteChatDay(const std::string& home) {
  const std::string dir = home + "/agents/main/memory";
  std::filesystem::create_directories(dir);
  std::ofstream out(dir + "/2025-06-01.md", std::ios::binary | std::ios::trunc);
  out << "## 2025-06-01 [kind:day]\n\n";
  uint64_t seed = 42;
  auto next = [&seed] { return (seed = seed * 6364136223846793005ull + 1442695040888963407ull) >> 33; };
  const std::string words = "the quick brown fox jumps over a lazy dog while seven tall ships sail into harbour ";
  int64_t ts = 1748736000000;  // 2025-06-01T00:00:00Z
  for (int i = 0; i < 200; ++i) {
    bool agent = i % 2 == 1;
    size_t len = agent ? 1024 + next() % (5 << 10) : 100 + next() % 500;
    std::string body;
    while (body.size() < len) body += words.substr(next() % 20, 30 + next() % 40) + (next() % 9 == 0 ? "\n" : "");
    domain::memory::TranscriptTurn turn{
        .ts = ts += 1000, .speaker = agent ? "agent" : "user", .stream = "in-app-default", .body = body};
    if (agent) turn.turn_id = "trn-" + std::to_string(i / 2);
    domain::memory::FormattedTurn f = domain::memory::FormatTranscriptTurn(turn);
    out << f.header << "\n" << f.body << "\n\n";
  }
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
  // The application's services over a home of their own (ChatWorld sets TARNWICK_HOME).
  webapp::events::HostEventDispatcher dispatcher;
  domain::settings::Owner settings;
  app::testing::ChatWorld world(dispatcher.Emitter(), &settings);
  WriteChatDay(world.home);
  imageasset::UploadManager uploads;
  domain::settings::ui::SettingsService settings_service(settings, uploads, dispatcher.Emitter());
  BenchService bench;
  webapp::runtime::Runtime runtime;
  runtime.Register(BenchBinding().For(bench));
  runtime.Register(domain::conversation::ui::ChatBinding().For(*world.chat));
  runtime.Register(domain::settings::ui::SettingsBinding().For(settings_service));
  if (auto err = runtime.Start(base::Context::Background())) {
    fmt::print(stderr, "start runtime: {}\n", err.Message());
    return 1;
  }
  // The replies, for the peer server; the chat's first call also indexes the day.
  std::filesystem::create_directories(dir + "/../replies");
  const std::vector<std::pair<std::string, std::string>> calls = {
      {"ping", R"({"object":0,"method":0,"args":{"callId":"","name":"bench.BenchService.Ping","args":[]}})"},
      {"chat",
       R"({"object":0,"method":0,"args":{"callId":"","name":"conversation.ChatService.OpenChat","args":[{"profileId":"default","agentId":"main","stream":"","limit":50,"sinceLastDivider":false}]}})"},
      {"settings",
       R"({"object":0,"method":0,"args":{"callId":"","name":"settings.SettingsService.GetSettings","args":[]}})"},
  };
  std::string call_lines;
  for (const auto& [name, envelope] : calls) {
    call_lines += name + " " + envelope + "\n";
    http::Request req;
    req.method = "POST";
    req.path = std::string(webapp::runtime::kRuntimeCallPath);
    req.body = envelope;
    http::Recorder rec;
    runtime.Handler()(rec, req);
    if (rec.response().status != 200) {
      fmt::print(stderr, "call {}: {} {}\n", name, rec.response().status, rec.response().body);
      return 1;
    }
    if (WriteFile(dir + "/../replies/" + name + ".json", rec.response().body)) return 1;
  }
  if (WriteFile(dir + "/../calls", call_lines)) return 1;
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
  runtime.Stop();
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
