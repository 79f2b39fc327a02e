// The two login middlewares (main UI and tailnet Services), the login and logout endpoints and
// the login page. Decisions are made on the request header; only the login POST reads a body.

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <cmath>

#include "base/format.h"
#include "base/log.h"
#include "domain/remoteaccess/internal.h"
#include "domain/remoteaccess/remoteaccess.h"
#include "platform/browserhttp/browserhttp.h"
#include "platform/callorigin/callorigin.h"
#include "platform/http/servecontent.h"
#include "platform/webapp/browser/browser.h"
#include "platform/webapp/runtime/runtime.h"

namespace domain::remoteaccess {
namespace http = platform::http;
namespace browserhttp = platform::browserhttp;

namespace {

constexpr std::string_view kMainLoginPath = "/login";
constexpr std::string_view kLogoutPath = "/logout";
constexpr std::string_view kServiceLoginPath = "/__tarnwick/login";
constexpr std::string_view kSessionCookie = "tarnwick_session";
constexpr std::string_view kServiceHTTPCookie = "tarnwick_service_http_session";
constexpr int64_t kMaxLoginBody = 4096;
// From a login's first byte to the end of its form: the time a header has.
constexpr auto kLoginRequestTime = std::chrono::seconds(10);

constexpr std::string_view kNoPasswordNotice =
    "Set a Remote access password in Tarnwick on the host computer before signing in.";

void RefuseFraming(http::ResponseWriter& w) {
  w.headers().Set("Content-Security-Policy", "frame-ancestors 'none'");
  w.headers().Set("X-Frame-Options", "DENY");
}

void PlainError(http::ResponseWriter& w, int status, std::string_view text) {
  w.headers().Set("X-Content-Type-Options", "nosniff");
  http::WriteText(w, status, text);
}

bool IsPageMethod(const http::Request& req) { return req.method == "GET" || req.method == "HEAD"; }

std::string HTMLEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '\'':
        out += "&#39;";
        break;
      case '"':
        out += "&#34;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// Calls `fn` with the value of every cookie named `name`, in the order sent, until it returns
// true. A Service page shares the host and can plant cookies of the same name with longer
// Paths, which browsers send first: every value is tried, so no number of planted ones hides the
// real one (the server bounds the header's bytes, and with them the values). The values are
// views into the request's fields: valid until its headers change.
template <typename Fn>
void ForEachCookieValue(const http::Request& req, std::string_view name, Fn&& fn) {
  for (const auto& [field, header] : req.headers.fields()) {
    if (!platform::httpmsg::HeaderNameEqual(field, "Cookie")) continue;
    std::string_view rest = header;
    while (!rest.empty()) {
      size_t semi = rest.find(';');
      std::string_view part = rest.substr(0, semi);
      rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
      part = base::strings::TrimSpace(part);
      size_t eq = part.find('=');
      if (eq == std::string_view::npos || part.substr(0, eq) != name) continue;
      std::string_view value = part.substr(eq + 1);
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
      if (fn(value)) return;
    }
  }
}

std::string SessionCookie(std::string_view name, std::string_view value, base::SystemTime expires, bool secure) {
  int64_t unix_seconds = std::chrono::duration_cast<std::chrono::seconds>(expires.time_since_epoch()).count();
  std::string c =
      fmt::format("{}={}; Path=/; Expires={}; HttpOnly; SameSite=Lax", name, value, http::FormatHTTPDate(unix_seconds));
  if (secure) c += "; Secure";
  return c;
}

// The form's fields, URL-decoded; nullopt for a malformed escape.
std::optional<std::vector<std::pair<std::string, std::string>>> ParseForm(std::string_view body) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!body.empty()) {
    size_t amp = body.find('&');
    std::string_view part = body.substr(0, amp);
    body = amp == std::string_view::npos ? std::string_view() : body.substr(amp + 1);
    if (part.empty()) continue;
    size_t eq = part.find('=');
    auto key = http::PercentDecode(part.substr(0, eq), true);
    auto value =
        eq == std::string_view::npos ? std::optional<std::string>("") : http::PercentDecode(part.substr(eq + 1), true);
    if (!key || !value) return std::nullopt;
    out.emplace_back(std::move(*key), std::move(*value));
  }
  return out;
}

// Location bytes outside printable ASCII are escaped.
std::string EscapeLocation(std::string_view target) {
  std::string out;
  for (unsigned char c : target) {
    if (c <= 0x20 || c >= 0x7f) {
      out += fmt::format("%{:02X}", c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// Releases a request's registration once its handler, every offloaded rest of it and every
// connection it took over have finished.
class Lease {
 public:
  explicit Lease(std::function<void()> release) : release_(std::move(release)) {}
  ~Lease() { release_(); }

 private:
  std::function<void()> release_;
};

// A taken-over websocket that closes when the session's context ends and keeps the request
// registered until it is closed.
class SessionSocket final : public http::WebSocket {
 public:
  SessionSocket(std::shared_ptr<http::WebSocket> inner, const base::Context& ctx, std::shared_ptr<Lease> lease)
      : inner_(std::move(inner)), lease_(std::move(lease)) {
    auto weak = std::weak_ptr<http::WebSocket>(inner_);
    watch_ = ctx.done().OnDone([weak] {
      if (auto s = weak.lock()) s->Abort();
    });
  }
  base::Error WriteText(std::string_view message, base::Duration timeout) override {
    return inner_->WriteText(message, timeout);
  }
  base::Result<std::string> Read() override { return inner_->Read(); }
  void ReadAsync(std::function<void(std::string)> on_message, std::function<void(base::Error)> on_end) override {
    // Holds the lease until the socket ends, also when every handle of the handler is gone.
    auto lease = lease_;
    inner_->ReadAsync(std::move(on_message), [on_end = std::move(on_end), lease](base::Error err) mutable {
      if (on_end) on_end(std::move(err));
      lease.reset();
    });
  }
  base::Error Close(uint16_t code, std::string_view reason) override { return inner_->Close(code, reason); }
  void Abort() override { inner_->Abort(); }

 private:
  std::shared_ptr<http::WebSocket> inner_;
  std::shared_ptr<Lease> lease_;
  base::DoneCallback watch_;  // destroyed first
};

using Join = std::function<base::Result<std::shared_ptr<http::Tunnel>>(std::function<void()> on_end)>;

// Joins a connection with another socket (through `join`), keeping the request registered with
// `lease` until both ends are closed and aborting the tunnel when the session's context ends.
base::Result<std::shared_ptr<http::Tunnel>> JoinHeld(const base::Context& ctx, std::shared_ptr<Lease> lease,
                                                     std::function<void()> on_end, const Join& join) {
  struct Hold {
    base::Mutex mu;
    base::DoneCallback watch GUARDED_BY(mu);
    std::shared_ptr<Lease> lease GUARDED_BY(mu);
  };
  auto hold = std::make_shared<Hold>();
  {
    base::MutexLock lock(hold->mu);
    hold->lease = std::move(lease);
  }
  auto ended = [hold, on_end = std::move(on_end)] {
    if (on_end) on_end();
    base::DoneCallback watch;
    std::shared_ptr<Lease> lease;
    {
      base::MutexLock lock(hold->mu);
      watch = std::move(hold->watch);
      lease = std::move(hold->lease);
    }
  };
  std::shared_ptr<http::Tunnel> tunnel = TRY(join(std::move(ended)));
  std::weak_ptr<http::Tunnel> weak = tunnel;
  base::DoneCallback watch = ctx.done().OnDone([weak] {
    if (auto t = weak.lock()) t->Abort();
  });
  base::MutexLock lock(hold->mu);
  if (hold->lease) hold->watch = std::move(watch);
  return tunnel;
}

// The writer a Browser-session request is served with.
class SessionWriter final : public http::ResponseWriter, public std::enable_shared_from_this<SessionWriter> {
 public:
  SessionWriter(http::ResponseWriter& inner, base::Context ctx, std::shared_ptr<Lease> lease)
      : inner_(inner), ctx_(std::move(ctx)), lease_(std::move(lease)) {
    // A session's end ends its answers under way at once, also one waiting for a browser that
    // stopped reading: a handler that watches the context would only notice once its write
    // returns. The watch goes before the lease, whose release also ends the context.
    watch_ = ctx_.done().OnDone([&inner] { inner.Abort(); });
  }
  platform::httpmsg::Headers& headers() override { return inner_.headers(); }
  void WriteHeader(int status) override { inner_.WriteHeader(status); }
  base::Error Write(std::string_view data) override { return inner_.Write(data); }
  base::Error Flush() override { return inner_.Flush(); }
  bool header_written() const override { return inner_.header_written(); }
  int status() const override { return inner_.status(); }
  void WritePrebuilt(int status, std::string_view fields, std::string_view body) override {
    inner_.WritePrebuilt(status, fields, body);
  }
  void Fail() override { inner_.Fail(); }
  void Offload(std::function<void()> rest, http::Expect expect = http::Expect::kMayBlock) override {
    inner_.Offload([self = shared_from_this(), rest = std::move(rest)] { rest(); }, expect);
  }
  void OffloadStreaming(std::function<void()> rest) override {
    inner_.OffloadStreaming([self = shared_from_this(), rest = std::move(rest)] { rest(); });
  }
  bool ServeAsync(std::function<void(std::shared_ptr<http::AsyncExchange>)> start) override;
  base::Result<std::shared_ptr<http::WebSocket>> AcceptWebSocket(http::Request& req) override {
    std::shared_ptr<http::WebSocket> ws = TRY(inner_.AcceptWebSocket(req));
    return std::shared_ptr<http::WebSocket>(std::make_shared<SessionSocket>(std::move(ws), ctx_, lease_));
  }
  base::Result<std::shared_ptr<http::Tunnel>> JoinTunnel(std::string head, int peer_fd, std::string peer_pending,
                                                         std::function<void()> on_end) override {
    return JoinHeld(ctx_, lease_, std::move(on_end), [&](std::function<void()> ended) {
      return inner_.JoinTunnel(std::move(head), peer_fd, std::move(peer_pending), std::move(ended));
    });
  }

  const base::Context& ctx() const { return ctx_; }
  const std::shared_ptr<Lease>& lease() const { return lease_; }

 private:
  http::ResponseWriter& inner_;
  base::Context ctx_;
  std::shared_ptr<Lease> lease_;
  base::DoneCallback watch_;  // destroyed first
};

// A Browser-session request answered on the server's I/O loop (ResponseWriter::ServeAsync). The
// answer outlives the handler call, so the exchange keeps the session's writer, and with it the
// request's registration, until the answer is finished or the connection it took over has ended.
// When the session ends meanwhile (signed out, expired), the handler hears that its connection
// is gone and the connection closes after what it then sends, as a handler thread ends its
// answer when the request's context does.
class SessionExchange final : public http::AsyncExchange, public std::enable_shared_from_this<SessionExchange> {
 public:
  SessionExchange(std::shared_ptr<http::AsyncExchange> inner, std::shared_ptr<SessionWriter> writer)
      : inner_(std::move(inner)), writer_(std::move(writer)), io_(inner_->io()) {}

  // On the loop, once made.
  void Watch() {
    std::weak_ptr<SessionExchange> weak = weak_from_this();
    boost::asio::io_context* io = &io_;
    // Runs on any thread (a sign-out's); the loop outlives the registration, which Finish and
    // the destructor drop, waiting for a callback under way.
    watch_ = writer_->ctx().done().OnDone([weak, io] {
      boost::asio::post(*io, [weak] {
        if (auto self = weak.lock()) self->SessionEnded();
      });
    });
  }

  boost::asio::io_context& io() override { return io_; }
  http::ResponseWriter& writer() override { return *writer_; }
  http::Request& request() override { return inner_->request(); }
  std::optional<uint64_t> body_length() const override { return inner_->body_length(); }
  void ReadBody(std::function<void(base::Result<std::string_view>)> done) override {
    inner_->ReadBody(std::move(done));
  }
  void Drain(std::function<void(base::Error)> done) override { inner_->Drain(std::move(done)); }
  void Finish() override {
    Done();
    inner_->Finish();
    writer_.reset();
  }
  base::Result<std::shared_ptr<http::Tunnel>> JoinTunnel(std::string head, int peer_fd, std::string peer_pending,
                                                         std::function<void()> on_end) override {
    // The tunnel has a watch of its own from here on.
    Done();
    auto tunnel = JoinHeld(writer_->ctx(), writer_->lease(), std::move(on_end), [&](std::function<void()> ended) {
      return inner_->JoinTunnel(std::move(head), peer_fd, std::move(peer_pending), std::move(ended));
    });
    writer_.reset();
    return tunnel;
  }
  void OnClose(std::function<void()> on_close) override {
    // Once, whether the connection closes or the session ends first.
    auto once = std::make_shared<std::function<void()>>(std::move(on_close));
    on_close_ = once;
    inner_->OnClose([once] { RunOnce(*once); });
  }

 private:
  static void RunOnce(std::function<void()>& fn) {
    std::function<void()> f = std::move(fn);
    fn = nullptr;
    if (f) f();
  }
  // The answer is complete: no late end of the session touches the connection, which goes on
  // with its next request. The close callback holds the handler's state, which holds this
  // exchange: it goes now, or neither would ever be freed.
  void Done() {
    finished_ = true;
    watch_ = {};
    if (on_close_) *on_close_ = nullptr;
    on_close_.reset();
  }
  // On the loop.
  void SessionEnded() {
    if (finished_ || !on_close_) return;
    inner_->request().close_after = true;
    RunOnce(*on_close_);
  }

  std::shared_ptr<http::AsyncExchange> inner_;
  std::shared_ptr<SessionWriter> writer_;  // null once finished
  boost::asio::io_context& io_;
  bool finished_ = false;
  std::shared_ptr<std::function<void()>> on_close_;
  base::DoneCallback watch_;  // destroyed first
};

bool SessionWriter::ServeAsync(std::function<void(std::shared_ptr<http::AsyncExchange>)> start) {
  return inner_.ServeAsync(
      [self = shared_from_this(), start = std::move(start)](std::shared_ptr<http::AsyncExchange> ex) {
        auto exchange = std::make_shared<SessionExchange>(std::move(ex), self);
        exchange->Watch();
        start(std::move(exchange));
      });
}

}  // namespace

namespace internal {

std::string ServiceReturnPath(std::string_view next) {
  if (next.empty() || next[0] != '/' || next.substr(0, 2) == "//") return "/";
  if (next.find_first_of("\\\r\n") != std::string_view::npos) return "/";
  size_t cut = next.find_first_of("?#");
  std::string_view path = next.substr(0, cut);
  auto decoded = http::PercentDecode(path, false);
  if (!decoded) return "/";
  for (unsigned char c : *decoded) {
    if (c < 0x20 || c == 0x7f || c == '\\') return "/";
  }
  // Dot segments and empty segments could turn into "//host" once a browser resolves them.
  if (decoded->find("//") != std::string::npos) return "/";
  std::string_view d = *decoded;
  size_t pos = 0;
  while (pos < d.size()) {
    size_t slash = d.find('/', pos + 1);
    std::string_view seg =
        d.substr(pos + 1, slash == std::string_view::npos ? std::string_view::npos : slash - pos - 1);
    if (seg == "." || seg == "..") return "/";
    if (slash == std::string_view::npos) break;
    pos = slash;
  }
  if (next.find('#') != std::string_view::npos) return "/";
  return std::string(next);
}

std::string RequestSourceIP(const http::Request& req) {
  return browserhttp::HostWithoutPort(req.remote_addr).value_or(req.remote_addr);
}

}  // namespace internal

http::Handler Manager::Middleware(http::Handler next) { return Guard(std::move(next), /*service=*/false); }
http::Handler Manager::ServiceMiddleware(http::Handler next) { return Guard(std::move(next), /*service=*/true); }

http::Handler Manager::Guard(http::Handler next, bool service) {
  return [this, next = std::move(next), service](http::ResponseWriter& w, http::Request& req) {
    if (!service) RefuseFraming(w);
    if (IsPageMethod(req) && !browserhttp::AllowsPageOrigin(req)) {
      PlainError(w, 403, "request origin does not match host");
      return;
    }
    if (!service && IsPageMethod(req) && req.path == "/appicon.png") {
      next(w, req);
      return;
    }
    const std::string_view login_path = service ? kServiceLoginPath : kMainLoginPath;
    if (req.path == login_path) {
      std::string action(kMainLoginPath);
      if (service) {
        action = std::string(kServiceLoginPath) +
                 "?next=" + http::QueryEscape(internal::ServiceReturnPath(req.QueryValue("next").value_or("")));
      }
      ServeLogin(w, req, action);
      return;
    }
    if (!service && req.method == "POST" && req.path == kLogoutPath) {
      ServeLogout(w, req);
      return;
    }
    std::string_view cookie = !service || req.tls ? kSessionCookie : kServiceHTTPCookie;
    // The cookie's value is read before anything changes the request's headers (the handlers
    // after this one do): it is only looked up, and the loop ends with the first admission.
    std::optional<Admitted> admitted;
    ForEachCookieValue(req, cookie, [&](std::string_view value) {
      auto got = AdmitRequest(req.ctx, value, clock_.Now());
      if (!got.ok() || !got->has_value()) return false;
      admitted = std::move(**got);
      return true;
    });
    if (admitted) {
      auto lease = std::make_shared<Lease>(std::move(admitted->admission.release));
      req.ctx = platform::callorigin::WithBrowser(admitted->admission.ctx, admitted->session.id);
      req.vouched = true;
      auto writer = std::make_shared<SessionWriter>(w, req.ctx, std::move(lease));
      next(*writer, req);
      return;
    }
    if (IsPageMethod(req)) {
      if (service) {
        ServeLoginPage(w, "", 200, std::string(kServiceLoginPath) + "?next=" + http::QueryEscape(req.RequestURI()));
        return;
      }
      std::string_view p = req.path;
      namespace rt = platform::webapp::runtime;
      if (p == rt::kRuntimeCallPath || p.starts_with(std::string(rt::kRuntimeCallPath) + "/") ||
          p == platform::webapp::browser::kBrowserEventsPath || p == rt::kCustomScriptPath) {
        PlainError(w, 401, "authentication required");
        return;
      }
      ServeLoginPage(w, "", 200, std::string(kMainLoginPath));
      return;
    }
    PlainError(w, 401, "authentication required");
  };
}

void Manager::ServeLogin(http::ResponseWriter& w, http::Request& req, const std::string& action) {
  if (IsPageMethod(req)) {
    ServeLoginPage(w, "", 200, action);
    return;
  }
  if (req.method != "POST") {
    w.headers().Set("Allow", "GET, HEAD, POST");
    PlainError(w, 405, "method not allowed");
    return;
  }
  if (!browserhttp::HasExactOriginForScheme(req, browserhttp::RequestScheme(req))) {
    PlainError(w, 403, "request origin does not match host");
    return;
  }
  if (auto declared = req.headers.Get("Content-Length")) {
    int64_t n = 0;
    auto [ptr, ec] = std::from_chars(declared->data(), declared->data() + declared->size(), n);
    if (ec == std::errc() && n > kMaxLoginBody) {
      req.close_after = true;
      PlainError(w, 413, "login request is too large");
      return;
    }
  }
  std::string source = internal::RequestSourceIP(req);
  auto serve_cooldown = [this, &w, action](base::Duration remaining) {
    double secs = std::chrono::duration<double>(remaining).count();
    int64_t whole = std::max<int64_t>(1, static_cast<int64_t>(std::ceil(secs)));
    w.headers().Set("Retry-After", std::to_string(whole));
    ServeLoginPage(w, "Too many failed attempts. Try again later.", 429, action);
  };
  // A refused attempt counts as a failure of its address: a burst then slows its own sender, and
  // the owner's login from elsewhere finds the slots free again.
  auto refuse_busy = [this, &w, source, serve_cooldown](base::SystemTime attempt_start) {
    base::Duration cooldown = RecordLoginFailure(source, attempt_start, clock_.Now());
    if (cooldown > base::Duration(0)) {
      serve_cooldown(cooldown);
      return;
    }
    w.headers().Set("Retry-After", "1");
    PlainError(w, 503, "login temporarily unavailable");
  };
  // A cooling-down address is answered on the header, so its body is never waited for.
  if (base::Duration left = LoginRetryAfter(source, clock_.Now()); left > base::Duration(0)) {
    req.close_after = true;
    serve_cooldown(left);
    return;
  }
  // The login from its header to its answer. One given up (the body never came, or came too
  // slowly) counts as a failure of its address, so held connections throttle their sender.
  struct Held {
    Held(Manager* m, std::string s, base::SystemTime start) : manager(m), source(std::move(s)), start(start) {}
    Held(const Held&) = delete;
    ~Held() {
      if (!settled) manager->RecordLoginFailure(source, start, manager->clock_.Now());
      manager->ReleaseLogin(source);
    }
    Manager* manager;
    std::string source;
    base::SystemTime start;
    bool settled = false;
  };
  base::SystemTime attempt_start = clock_.Now();
  if (!HoldLogin(source)) {
    req.close_after = true;
    refuse_busy(attempt_start);
    return;
  }
  auto held = std::make_shared<Held>(this, source, attempt_start);
  // The form is small: it comes within the time the header had, not a body time-out per piece.
  req.body_deadline = req.started + kLoginRequestTime;
  w.Offload([this, &w, &req, action, held, serve_cooldown, refuse_busy] {
    const std::string& source = held->source;
    auto body = http::ReadBoundedBody(req, kMaxLoginBody);
    if (!body.ok()) {
      if (base::Is(body.error(), http::kErrBodyTooLarge)) {
        held->settled = true;
        PlainError(w, 413, "login request is too large");
      } else {
        PlainError(w, 400, "invalid login request");
      }
      return;
    }
    auto form = ParseForm(*body);
    held->settled = true;
    if (!form) {
      PlainError(w, 400, "invalid login request");
      return;
    }
    base::SystemTime attempt_start = held->start;
    if (base::Duration left = LoginRetryAfter(source, attempt_start); left > base::Duration(0)) {
      serve_cooldown(left);
      return;
    }
    std::string password;
    for (const auto& [k, v] : *form) {
      if (k == "password") {
        password = v;
        break;
      }
    }
    if (!BeginPasswordCheck(source)) {
      refuse_busy(attempt_start);
      return;
    }
    auto result = AuthenticateBrowserSession(password, clock_.Now(), source, req.headers.GetOr("User-Agent"));
    EndPasswordCheck(source);
    bool wrong = false;
    if (!result.ok()) {
      const base::Error& err = result.error();
      if (base::Is(err, kErrPasswordBusy)) {
        refuse_busy(attempt_start);
        return;
      }
      if (!base::Is(err, kErrPasswordTooShort) && !base::Is(err, kErrPasswordTooLong)) {
        base::log::Printf("remoteaccess: authenticate Browser session: {}", err);
        PlainError(w, 500, "login unavailable");
        return;
      }
      wrong = true;
    } else {
      wrong = !result->has_value();
    }
    if (wrong) {
      base::Duration cooldown = RecordLoginFailure(source, attempt_start, clock_.Now());
      if (cooldown > base::Duration(0)) {
        serve_cooldown(cooldown);
        return;
      }
      ServeLoginPage(w, "Incorrect password", 401, action);
      return;
    }
    ResetLoginFailures(source);
    const NewSession& s = **result;
    std::string_view name = action == kMainLoginPath || req.tls ? kSessionCookie : kServiceHTTPCookie;
    w.headers().Add("Set-Cookie", SessionCookie(name, s.token, s.session.expires_at, req.tls));
    std::string target = "/";
    if (action != kMainLoginPath) target = internal::ServiceReturnPath(req.QueryValue("next").value_or(""));
    w.headers().Set("Location", EscapeLocation(target));
    w.headers().Set("Cache-Control", "no-store");
    w.WriteHeader(303);
  });
}

void Manager::ServeLogout(http::ResponseWriter& w, http::Request& req) {
  if (!browserhttp::HasExactOriginForScheme(req, browserhttp::RequestScheme(req))) {
    PlainError(w, 403, "request origin does not match host");
    return;
  }
  bool signed_out = false;
  ForEachCookieValue(req, kSessionCookie, [&](std::string_view value) {
    auto session = VerifyBrowserSession(value, clock_.Now());
    if (!session.ok() || !session->has_value()) return false;
    if (base::Error err = SignOut((*session)->id)) {
      base::log::Printf("remoteaccess: sign out Browser session: {}", err);
    } else {
      signed_out = true;
    }
    return true;
  });
  // The cookie expires either way, so a browser never keeps a token the server forgot.
  w.headers().Add("Set-Cookie",
                  SessionCookie(kSessionCookie, "", base::SystemTime{} + std::chrono::seconds(1), req.tls));
  w.headers().Set("Location", std::string(kMainLoginPath));
  w.headers().Set("Cache-Control", "no-store");
  w.WriteHeader(303);
  if (signed_out && sign_out_listener_) sign_out_listener_();
}

void Manager::ServeLoginPage(http::ResponseWriter& w, std::string_view message, int status, const std::string& action) {
  bool password_set = false;
  {
    base::ReaderLock lock(mu_);
    password_set = available_ && persisted_.password.has_value();
  }
  if (!password_set) message = kNoPasswordNotice;
  RefuseFraming(w);
  w.headers().Set("Content-Type", "text/html; charset=utf-8");
  w.headers().Set("Cache-Control", "no-store");
  w.WriteHeader(status);
  std::string page;
  page.reserve(2048);
  page +=
      "<!doctype html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
      "<meta name=\"color-scheme\" content=\"light\">\n<title>Tarnwick Remote access</title>\n"
      "</head>\n<body style=\"margin:0;min-height:100vh;display:flex;flex-direction:column;align-items:center;"
      "justify-content:center;background:#f4f5f7;color:#1d2330;font-family:system-ui,sans-serif\">\n"
      "<div style=\"display:flex;flex-direction:column;align-items:center;margin-bottom:20px\">\n";
  if (action == kMainLoginPath) page += "<img src=\"/appicon.png\" alt=\"Tarnwick logo\" width=\"64\" height=\"64\">\n";
  page +=
      "<div style=\"font-size:20px;font-weight:600;margin-top:8px\">Tarnwick</div>\n</div>\n"
      "<main style=\"background:#fff;border-radius:12px;box-shadow:0 1px 4px rgba(0,0,0,.12);padding:28px;"
      "width:min(360px,90vw);box-sizing:border-box\">\n"
      "<h1 style=\"font-size:20px;margin:0 0 8px\">Sign in to Remote access</h1>\n"
      "<p style=\"margin:0 0 16px;color:#4a5263\">Enter the password set in Tarnwick\u2019s Settings \u203a "
      "Password.</p>\n";
  if (!message.empty())
    page += "<p role=\"alert\" style=\"margin:0 0 16px;color:#a4262c\">" + HTMLEscape(message) + "</p>\n";
  page +=
      "<form method=\"post\" action=\"" + HTMLEscape(action) +
      "\">\n<label for=\"password\" style=\"display:block;margin-bottom:6px\">Remote access password</label>\n"
      "<input type=\"password\" id=\"password\" name=\"password\" autocomplete=\"current-password\" "
      "placeholder=\"Enter your password\" required autofocus style=\"width:100%;box-sizing:border-box;"
      "padding:8px;margin-bottom:16px\">\n"
      "<button type=\"submit\" style=\"width:100%;padding:9px\">Sign in</button>\n</form>\n</main>\n"
      "<p style=\"margin-top:16px;color:#6b7280;font-size:13px\">Connected through your private Tailscale network</p>\n"
      "</body>\n</html>\n";
  if (base::Error err = w.Write(page)) base::log::Printf("remoteaccess: write login page: {}", err);
}

}  // namespace domain::remoteaccess
