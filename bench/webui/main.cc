// Web UI delivery benchmarks, run by hand (docs/performance.md, bench/webui/run.sh):
//   webui_bench chain DIR HTTPS_PORT PLAIN_PORT CERT_OUT KEY_OUT
//       serves DIR's files as remote browsers reach them until killed: the tailnet UI server on
//       the loopback stand-in (HTTPS on HTTPS_PORT with the node's certificate, which is written
//       to CERT_OUT and KEY_OUT for the peer server), the request boundary, the remote-access
//       login (a password set, one Browser session made as a login makes it; its cookie is on the
//       "ready" line), the browser handler and the asset delivery; PLAIN_PORT serves the same
//       chain over plain HTTP, as port 80 does before HTTPS starts.
//       Runtime calls (POST /tarnwick/runtime) reach three bound services through the same chain:
//       a bench-only "bench.BenchService" whose "Ping" returns a fixed record and whose "Echo"
//       returns the text it is given (one call "echoN" for each file DIR/../echo/N.txt: real text
//       of N bytes, the argument a page sends when it carries a user's words), and the
//       application's own chat and settings services over a fresh home (the default Profile's
//       Agent "main" with a day of ordinary chat), for the two calls the pages make most: a chat's
//       first page ("OpenChat", 50 entries) and "GetSettings". Each call's reply is written to
//       DIR/../replies/NAME.json for the peer server, and the call envelopes to DIR/../calls
//       ("NAME ENVELOPE" lines).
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
#include <iterator>
#include <functional>
#include <map>
#include <sstream>
#include <thread>
#include <vector>

#include <argon2.h>

#include "app/tests/testing/chat_world.h"
#include "base/format.h"
#include "base/random.h"
#include "base/sync.h"
#include "domain/remoteaccess/remoteaccess.h"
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

// The password the benchmark signs in with (the login POSTs and the reference hash).
constexpr std::string_view kPassword = "correct horse battery staple 2026";

// The bench-only bound service: a call that does nothing but answer, so a run measures what the
// chain costs a runtime call.
struct PingReply {
  std::string pong;
};
TW_JSON_FIELDS(PingReply, base::json::Field("pong", &PingReply::pong))

struct EchoText {
  std::string text;
};
TW_JSON_FIELDS(EchoText, base::json::Field("text", &EchoText::text))

class BenchService {
 public:
  PingReply Ping() { return {"bench"}; }
  EchoText Echo(const EchoText& in) { return in; }
};

webapp::runtime::Binding<BenchService> BenchBinding() {
  return webapp::runtime::Binding<BenchService>("bench.BenchService")
      .Bind("Ping", &BenchService::Ping)
      .Bind("Echo", &BenchService::Echo);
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
  std::vector<std::pair<std::string, std::string>> calls = {
      {"ping", R"({"object":0,"method":0,"args":{"callId":"","name":"bench.BenchService.Ping","args":[]}})"},
      {"chat",
       R"({"object":0,"method":0,"args":{"callId":"","name":"conversation.ChatService.OpenChat","args":[{"profileId":"default","agentId":"main","stream":"","limit":50,"sinceLastDivider":false}]}})"},
      {"settings",
       R"({"object":0,"method":0,"args":{"callId":"","name":"settings.SettingsService.GetSettings","args":[]}})"},
  };
  // The Echo calls, smallest first, with the text as a page's JSON.stringify writes it.
  std::vector<std::pair<size_t, std::string>> echoes;
  if (std::filesystem::is_directory(dir + "/../echo")) {
    for (const auto& e : std::filesystem::directory_iterator(dir + "/../echo")) {
      if (e.path().extension() == ".txt") echoes.emplace_back(std::stoul(e.path().stem().string()), e.path());
    }
  }
  std::sort(echoes.begin(), echoes.end());
  for (const auto& [size, path] : echoes) {
    std::ifstream in(path, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    calls.emplace_back("echo" + std::to_string(size),
                       R"({"object":0,"method":0,"args":{"callId":"","name":"bench.BenchService.Echo","args":[{"text":)" +
                           base::json::QuoteString(text, false) + "}]}}");
  }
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
  runtime.Stop();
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
