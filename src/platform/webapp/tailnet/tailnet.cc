/*
 * Run is a loop on one thread: it reads the node's status, brings a Generation of listeners into
 * line with it, reports addresses through say, then sleeps on cv until something calls for another
 * pass. Status changes, timers, ended serving loops and finished certificate requests leave their
 * result under mu, set woken and signal; the reaction to them happens in Run. Port 80 comes up
 * first, a certificate request follows, and port 443 opens once the certificate is in. Start
 * launches the loop; Close sets cancelled, then joins the loop before the certificate threads.
 */
#include "platform/webapp/tailnet/tailnet.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <tuple>

#include "base/format.h"
#include "base/log.h"
#include "base/thread.h"
#include "platform/browserhttp/browserhttp.h"
#include "platform/webapp/browser/browser.h"

namespace platform::webapp::tailnet {

namespace {

constexpr base::Duration kRetry = std::chrono::seconds(10);
constexpr base::Duration kCertificateLimit = std::chrono::seconds(300);

}  // namespace

struct TailnetServer::State : std::enable_shared_from_this<TailnetServer::State> {
  tailscale::Connection* conn = nullptr;
  http::Handler remote;
  std::function<void()> disconnect_all;
  EndpointReporter report;
  base::Clock* clock = nullptr;

  base::Mutex mu;
  base::CondVar cv;
  bool cancelled GUARDED_BY(mu) = false;
  // Stays set until Run takes it, so a wake-up that arrives while a pass is still at work leads to
  // another pass instead of being lost.
  bool woken GUARDED_BY(mu) = false;
  // Serving-loop results, tagged with the generation of servers they belong to.
  std::deque<std::pair<uint64_t, base::Error>> finished GUARDED_BY(mu);
  std::optional<base::Result<http::TLSConfig>> cert_result GUARDED_BY(mu);
  // Raised by a new request and by a cancellation. If request 2 is cancelled the number becomes 3,
  // so its late result no longer matches and is dropped; the next request gets 4.
  uint64_t cert_seq GUARDED_BY(mu) = 0;
  // Certificate requests; a cancelled one may still be finishing when the next one starts.
  base::ThreadGroup cert_requests;
  base::Thread thread;

  void Wake() {
    base::MutexLock lk(mu);
    woken = true;
    cv.SignalAll();
  }

  struct Generation {
    uint64_t id = 0;
    http::Handler handler;  // the port 443 handler: the boundary around the remote handler
    // Read by the port 80 handler on each request. Shared ownership keeps the flag alive for a
    // handler that outlasts this Generation.
    std::shared_ptr<std::atomic<bool>> https = std::make_shared<std::atomic<bool>>(false);
    std::vector<std::unique_ptr<http::Server>> servers;

    void Close() {
      for (auto& s : servers) s->Close();
      servers.clear();
    }
  };

  // Touched on the watcher thread alone, so it needs no lock.
  uint64_t next_generation = 1;

  // Starts one server and adds it to g only on success. The end callback may run on another thread
  // after g is gone, so it carries the id by value and a weak pointer to the State. It takes mu,
  // which is why Run does not hold mu while closing servers.
  base::Error Serve(Generation& g, http::Listener l, std::optional<http::TLSConfig> tls, http::Handler h) {
    auto server = std::make_unique<http::Server>(std::move(h), browser::RemoteServerOptions());
    std::weak_ptr<State> weak = shared_from_this();
    uint64_t id = g.id;
    auto err = server->Serve(std::move(l), std::move(tls), [weak, id](base::Error e) {
      if (auto s = weak.lock()) {
        base::MutexLock lk(s->mu);
        s->finished.emplace_back(id, std::move(e));
        s->woken = true;
        s->cv.SignalAll();
      }
    });
    if (err) return err;
    g.servers.push_back(std::move(server));
    return {};
  }

  // Opens port 80 and returns a new Generation that does not serve 443 yet. The boundary inputs
  // are fixed here for both ports, so the local HTTPS address goes in before anything listens on
  // it.
  base::Result<std::unique_ptr<Generation>> StartHTTP(const tailscale::ConnectionEndpoint& ep,
                                                      const std::string& fqdn) {
    auto l = conn->Listen("tcp", ":80");
    if (!l.ok()) return l.error();
    auto g = std::make_unique<Generation>();
    g->id = next_generation++;
    browser::BoundaryInputs in;
    in.primary_url = ep.preferred_url;
    in.fallback_url = ep.ipv4_url;
    // A stand-in node on this machine: its ports are opened at their loopback addresses.
    std::string local_http = conn->LocalAddress(80), local_https = conn->LocalAddress(443);
    if (!local_http.empty()) in.local_urls.push_back("http://" + local_http);
    if (!local_https.empty()) in.local_urls.push_back("https://" + local_https);
    g->handler = browser::BrowserRequestBoundary(remote, in);
    auto https = g->https;
    http::Handler redirect = browserhttp::HTTPSRedirect(local_https.empty() ? "https://" + fqdn : "https://" + local_https);
    http::Handler remote_h = remote;
    // The choice between redirect and remote handler is made per request, so the move to HTTPS
    // needs no new port 80 server. The boundary wraps both branches, so redirected requests are
    // checked too.
    http::Handler port80 = browser::BrowserRequestBoundary(
        [https, redirect, remote_h](http::ResponseWriter& w, http::Request& r) {
          if (https->load()) {
            redirect(w, r);
          } else {
            remote_h(w, r);
          }
        },
        in);
    if (auto err = Serve(*g, std::move(*l), std::nullopt, port80)) return err;
    return g;
  }

  base::Error StartHTTPS(Generation& g, const http::TLSConfig& tls) {
    auto l = conn->Listen("tcp", ":443");
    if (!l.ok()) return l.error();
    if (auto err = Serve(g, std::move(*l), tls, g.handler)) return err;
    // Set after Serve has succeeded, so port 80 does not redirect while 443 is still closed.
    g.https->store(true);
    return {};
  }

  void Run();
};

void TailnetServer::State::Run() {
  using Triple = std::tuple<std::string, std::string, std::string>;
  std::optional<tailscale::ConnectionStatus> last;
  std::optional<Triple> last_report;
  // Outlives the servers: when a serving loop ends under an unchanged status, the next Generation
  // opens 443 with this certificate without asking for another.
  std::optional<http::TLSConfig> tls;
  bool cert_pending = false;
  base::CancelFunc cert_cancel;
  // When the next HTTPS attempt (listener or certificate) may run; none while nothing failed.
  // (A plain time and flag: g++ 12 misreads an optional time here as uninitialized.)
  bool retry_set = false;
  base::SteadyTime retry_at{};
  auto retry_due = [&](base::SteadyTime now) { return !retry_set || retry_at <= now; };
  std::string problem;
  std::unique_ptr<Generation> cur;
  std::shared_ptr<base::Timer> timer;

  // Passes run far more often than the addresses change, so a report equal to the previous one is
  // dropped.
  auto say = [&](std::string a, std::string b, std::string c) {
    Triple t{std::move(a), std::move(b), std::move(c)};
    if (last_report && *last_report == t) return;
    last_report = t;
    if (report) report(std::get<0>(t), std::get<1>(t), std::get<2>(t));
  };
  auto close_servers = [&] {
    if (cur) cur->Close();
    cur.reset();
  };
  // Raising cert_seq matters as much as the cancel: a request that finishes anyway can no longer
  // store its result.
  auto cancel_cert = [&] {
    if (cert_pending) cert_cancel(base::Error::New("status changed"));
    cert_pending = false;
    base::MutexLock lk(mu);
    ++cert_seq;
    cert_result.reset();
  };

  for (;;) {
    auto snap = conn->Status();
    base::DoneCallback on_change = snap.changed.done().OnDone([this] { Wake(); });
    // The first pass comes through here as well, since last is still empty. On a change nothing
    // carries over: certificate, retry time and problem belong to the old status.
    if (!last || !(snap.status == *last)) {
      cancel_cert();
      close_servers();
      disconnect_all();
      tls.reset();
      retry_set = false;
      problem.clear();
      last = snap.status;
    }
    bool running = last->state == "Running";
    if (!running) {
      say("", "", "");
    } else if (auto ep = tailscale::ResolveConnectionEndpoint(conn, 80); !ep.ok()) {
      say("", "", ep.error().Message());
    } else {
      if (!cur) {
        auto g = StartHTTP(*ep, last->identity.fqdn);
        if (!g.ok()) {
          say("", "", g.error().Message());
        } else {
          cur = std::move(*g);
        }
      }
      if (cur) {
        base::SteadyTime now = clock->SteadyNow();
        if (tls && !cur->https->load() && retry_due(now)) {
          if (auto err = StartHTTPS(*cur, *tls)) {
            base::log::Printf("windowhost: Tailscale HTTPS listener: {}", err);
            retry_set = true;
            retry_at = now + kRetry;
            problem = std::string(kProblemHTTPSNotStarted);
          } else {
            // Called after the redirect flag is set, so a client that comes back to port 80 is
            // sent on to HTTPS.
            disconnect_all();
            retry_set = false;
            problem.clear();
          }
        }
        std::string primary = cur->https->load() ? "https://" + last->identity.fqdn : ep->preferred_url;
        std::string fallback = ep->ipv4_url;
        // A stand-in on this machine is shown at the addresses a browser here opens as they are.
        if (std::string local_http = conn->LocalAddress(80); !local_http.empty()) {
          std::string local_https = conn->LocalAddress(443);
          fallback = "http://" + local_http;
          primary = cur->https->load() && !local_https.empty() ? "https://" + local_https : fallback;
        }
        if (!tls && !cert_pending && last->https && !last->identity.fqdn.empty() && retry_due(now)) {
          auto timed = base::WithTimeout(base::Context::Background(), kCertificateLimit, *clock);
          base::Context cctx = timed.first;
          cert_cancel = timed.second;
          cert_pending = true;
          uint64_t seq;
          {
            base::MutexLock lk(mu);
            seq = ++cert_seq;
            cert_result.reset();
          }
          tailscale::Connection* c = conn;
          std::string name = last->identity.fqdn;
          // The thread may use this because Close joins cert_requests while state_ still holds the
          // State.
          cert_requests.Start("tailnet cert", [this, c, cctx, name, seq] {
            auto r = c->TLSConfig(cctx, name);
            base::MutexLock lk(mu);
            if (cert_seq == seq) cert_result = std::move(r);
            woken = true;
            cv.SignalAll();
          });
          problem = std::string(kProblemPreparingHTTPS);
        }
        say(primary, fallback, problem);
      }
    }

    // The wait is worked out afresh in each pass, so the old timer goes first and at most one is
    // kept.
    if (timer) timer->Stop();
    timer.reset();
    std::optional<base::Duration> wait;
    if (running && !cur) {
      wait = kRetry;
    } else if (retry_set && !cert_pending) {
      wait = std::max(base::Duration(0), retry_at - clock->SteadyNow());
    }
    if (wait) {
      std::weak_ptr<State> weak = shared_from_this();
      timer = clock->AfterFunc(*wait, [weak] {
        if (auto s = weak.lock()) s->Wake();
      });
    }

    // Locked by hand because one hold covers the wait and the pick-up of results, and must end
    // before servers are closed or callbacks run.
    mu.lock();
    while (!cancelled && !woken) cv.Wait(mu);
    woken = false;
    if (cancelled) {
      mu.unlock();
      if (timer) timer->Stop();
      if (cert_pending) cert_cancel(base::Error::New("tailnet UI server closed"));
      close_servers();
      disconnect_all();
      return;
    }
    // Serving loops of the current servers only; results of closed generations are stale.
    std::optional<base::Error> ended;
    while (!finished.empty()) {
      auto [gen, err] = std::move(finished.front());
      finished.pop_front();
      // With generation 3 current, an entry for 2 is dropped and the first one for 3 is kept.
      if (cur && gen == cur->id && !ended) ended = std::move(err);
    }
    std::optional<base::Result<http::TLSConfig>> cert;
    if (cert_pending && cert_result) {
      cert = std::move(cert_result);
      // Moving from an optional leaves it engaged, so it has to be emptied explicitly.
      cert_result.reset();
    }
    mu.unlock();
    if (ended) {
      close_servers();
      disconnect_all();
      if (!base::Is(*ended, http::kErrServerClosed)) say("", "", ended->Message());
      // Skips the timer and the wait, so the servers are rebuilt at once.
      continue;
    }
    if (cert) {
      cert_cancel();
      cert_pending = false;
      if (!cert->ok()) {
        base::log::Printf("windowhost: Tailscale HTTPS certificate: {}", cert->error());
        // A failure at second 5 allows the next request at second 15. The following pass reports
        // the problem and arms the timer.
        retry_set = true;
        retry_at = clock->SteadyNow() + kRetry;
        problem = std::string(base::Is(cert->error(), base::kErrDeadlineExceeded) ? kProblemHTTPSTooLong
                                                                                  : kProblemHTTPSNotPrepared);
      } else {
        retry_set = false;
        problem.clear();
        tls = std::move(**cert);
      }
    }
  }
}

// Keeps conn and the clock as plain pointers, so both must outlive the server. Both callbacks run
// on the watcher thread and must not call Close, which joins that thread.
std::unique_ptr<TailnetServer> TailnetServer::Start(tailscale::Connection* conn, http::Handler remote,
                                                    std::function<void()> disconnect_all, EndpointReporter report,
                                                    base::Clock& clock) {
  if (!conn) return nullptr;
  auto s = std::make_shared<State>();
  s->conn = conn;
  s->remote = std::move(remote);
  // Run calls this without a check, so an empty function is replaced by one that does nothing.
  s->disconnect_all = disconnect_all ? std::move(disconnect_all) : [] {};
  s->report = std::move(report);
  s->clock = &clock;
  s->thread = base::Thread("tailnet watcher", [s] {
    try {
      s->Run();
    } catch (const std::exception& e) {
      base::log::Printf("windowhost: tailnet UI server failed: {}", e.what());
    }
  });
  return std::unique_ptr<TailnetServer>(new TailnetServer(s));
}

TailnetServer::TailnetServer(std::shared_ptr<State> state) : state_(std::move(state)) {}
TailnetServer::~TailnetServer() { Close(); }

void TailnetServer::Close() {
  if (!state_) return;
  {
    base::MutexLock lk(state_->mu);
    state_->cancelled = true;
    state_->cv.SignalAll();
  }
  // The watcher goes first: it alone starts certificate requests, so after this join no new one
  // can appear.
  state_->thread.Join();
  // The watcher cancelled any certificate request on its way out; wait for it to give up.
  state_->cert_requests.JoinAll();
}

}  // namespace platform::webapp::tailnet
