#pragma once
// The remote-access Manager: the one password remote browsers sign in with, the Browser sessions
// they then hold, the login throttle, the registry of their requests in flight, and the two login
// middlewares in front of the main UI and of the Services shared on the tailnet.
//
// Locks: auth_mu_ before mu_; login_mu_ is never held with either. Argon2id runs outside mu_.

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "base/sync.h"
#include "platform/http/handler.h"

namespace domain::remoteaccess {

inline constexpr base::Sentinel kErrPasswordTooShort{"password must contain at least 15 Unicode code points"};
inline constexpr base::Sentinel kErrPasswordTooLong{"password must contain at most 128 Unicode code points"};
inline constexpr base::Sentinel kErrPasswordBusy{"password verification is busy"};
inline constexpr base::Sentinel kErrStateUnsupported{"remote access state format is unsupported"};

inline constexpr std::string_view kStateFileName = "remote-access.json";
inline constexpr base::Duration kSessionLife = std::chrono::hours(24 * 7);

// One signed-in remote browser.
struct BrowserSession {
  std::string id;  // "bs_" + 22 base64url characters
  base::SystemTime created_at;
  base::SystemTime expires_at;
  std::string source_ip;
  std::string user_agent;
};

struct State {
  bool available = false;
  bool password_set = false;
  std::vector<BrowserSession> browser_sessions;  // stored order, expired ones not yet pruned included
};

// A login's result: the token handed to the browser once, and its session.
struct NewSession {
  std::string token;
  BrowserSession session;
};

// What the state file holds (exposed for the implementation and its tests).
struct PersistedPassword {
  std::string salt;
  std::string hash;
};
struct PersistedSession {
  std::string id;
  std::string token_hash;
  base::SystemTime created_at;
  base::SystemTime expires_at;
  std::string source_ip;
  std::string user_agent;
};
struct PersistedState {
  std::optional<int64_t> format_version;  // absent in a file: version 1
  std::optional<PersistedPassword> password;
  std::vector<PersistedSession> browser_sessions;
};

class Manager {
 public:
  // Always gives a usable Manager, also beside an error (then it is unavailable until a
  // password is set). `clock` must outlive the Manager.
  static base::Partial<std::unique_ptr<Manager>> Open(std::string_view state_dir,
                                                      base::Clock& clock = base::RealClock());
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Sets or replaces the password and signs out every Browser session. Length and busy
  // refusals carry a formerrors::List beside the cause.
  base::Error SetPassword(std::string_view password) EXCLUDES(auth_mu_, mu_);
  remoteaccess::State State() const EXCLUDES(mu_);

  base::Result<NewSession> CreateBrowserSession(base::SystemTime now, std::string source_ip, std::string user_agent)
      EXCLUDES(mu_);
  // The session the token belongs to when it is valid at `now`; nullopt otherwise.
  base::Result<std::optional<BrowserSession>> VerifyBrowserSession(std::string_view token, base::SystemTime now)
      EXCLUDES(mu_);
  base::Result<int> PruneExpired(base::SystemTime now) EXCLUDES(mu_);
  base::Error SignOutAllBrowserSessions() EXCLUDES(auth_mu_, mu_);
  // Removes one session (a browser signing itself out); no error when it is already gone.
  base::Error SignOut(std::string_view session_id) EXCLUDES(mu_);

  // The login step: nullopt for a wrong password (also for none set).
  base::Result<std::optional<NewSession>> AuthenticateBrowserSession(std::string_view password, base::SystemTime now,
                                                                     std::string source_ip, std::string user_agent)
      EXCLUDES(auth_mu_, mu_);

  // Registers a request of `session` while its session is stored and unexpired. The context
  // ends at expiry or when the session is removed; `release` unregisters it.
  struct Admission {
    base::Context ctx;
    std::function<void()> release;
  };
  std::optional<Admission> BeginRequest(const base::Context& ctx, const BrowserSession& session) EXCLUDES(mu_);
  // VerifyBrowserSession and then BeginRequest in one look at the sessions, as every signed-in
  // request makes them: nullopt when the token is not valid at `now`.
  struct Admitted {
    BrowserSession session;
    Admission admission;
  };
  base::Result<std::optional<Admitted>> AdmitRequest(const base::Context& ctx, std::string_view token,
                                                     base::SystemTime now) EXCLUDES(mu_);

  // The login throttle, keyed by source address.
  base::Duration LoginRetryAfter(const std::string& source, base::SystemTime now) EXCLUDES(login_mu_);
  base::Duration RecordLoginFailure(const std::string& source, base::SystemTime attempt_start, base::SystemTime now)
      EXCLUDES(login_mu_);
  void ResetLoginFailures(const std::string& source) EXCLUDES(login_mu_);
  // Logins under way from one address: at most kLoginsPerAddress at a time from their header to
  // their answer, of which one checks its password (the two password slots are shared by every
  // address, so one address never takes both). False when the address is at its share.
  static constexpr int kLoginsPerAddress = 2;
  bool HoldLogin(const std::string& source) EXCLUDES(login_mu_);
  void ReleaseLogin(const std::string& source) EXCLUDES(login_mu_);
  bool BeginPasswordCheck(const std::string& source) EXCLUDES(login_mu_);
  void EndPasswordCheck(const std::string& source) EXCLUDES(login_mu_);

  // The login in front of the main UI ("/login", cookie "tarnwick_session").
  platform::http::Handler Middleware(platform::http::Handler next);
  // The login in front of a tailnet Service ("/__tarnwick/login").
  platform::http::Handler ServiceMiddleware(platform::http::Handler next);

  // Called, outside every lock, after a browser signed itself out. Set once, before serving.
  void SetSignOutListener(std::function<void()> listener) { sign_out_listener_ = std::move(listener); }

  base::Clock& clock() const { return clock_; }

 private:
  Manager(std::string path, base::Clock& clock);
  struct LoginFailure {
    int failures = 0;
    base::Duration cooldown{0};
    base::SystemTime blocked_until{};
  };
  struct ActiveRequest {
    std::string session_id;
    base::CancelFunc cancel;
    // Ends the request's context as its session's expiry does.
    base::CancelFunc expire;
  };
  // The requests under way, spread over a few shards by the thread that admits them, each on a
  // cache line of its own: every signed-in request registers and unregisters itself, and one
  // lock for all would move between the I/O threads on every request.
  struct alignas(64) RequestShard {
    base::Mutex mu;
    uint64_t next GUARDED_BY(mu) = 0;
    std::map<uint64_t, ActiveRequest> active GUARDED_BY(mu);
    // Sessions whose expiry has come by their timer: a request of one admitted after it (the
    // session's stored expiry is read on the system clock, the timer runs on the steady one)
    // ends at once.
    std::set<std::string> expired GUARDED_BY(mu);
    // Sessions this shard has seen armed: the first request of a session arms its timer.
    std::set<std::string> armed GUARDED_BY(mu);
  };
  static constexpr size_t kRequestShards = 8;
  // One timer per session with requests, rather than one per request, ends the session's
  // requests at its expiry. Shared with the timers' callbacks, which may run while the Manager goes.
  struct Requests {
    std::array<RequestShard, kRequestShards> shards;
    base::Mutex timers_mu;
    std::map<std::string, std::shared_ptr<base::Timer>> timers GUARDED_BY(timers_mu);
    void Expire(const std::string& session_id);
  };

  base::Result<bool> VerifyPassword(std::string_view password) REQUIRES_SHARED(auth_mu_) EXCLUDES(mu_);
  base::Error ReplacePassword(std::string_view password) REQUIRES(auth_mu_) EXCLUDES(mu_);
  base::Error WriteLocked(const PersistedState& next) REQUIRES(mu_);
  void InvalidateRequests(const std::set<std::string>& ids) EXCLUDES(mu_);
  // Arms the expiry timer of the session when it has none.
  void ArmExpiry(const PersistedSession& session, base::SystemTime now);
  // Registers a request of the stored session `found` (under mu_, at least shared).
  Admission Register(const base::Context& ctx, const PersistedSession& found, base::SystemTime now)
      REQUIRES_SHARED(mu_);

  platform::http::Handler Guard(platform::http::Handler next, bool service);
  void ServeLogin(platform::http::ResponseWriter& w, platform::http::Request& req, const std::string& action);
  void ServeLoginPage(platform::http::ResponseWriter& w, std::string_view message, int status,
                      const std::string& action) EXCLUDES(mu_);
  void ServeLogout(platform::http::ResponseWriter& w, platform::http::Request& req) EXCLUDES(mu_);

  std::function<void()> sign_out_listener_;
  const std::string path_;
  base::Clock& clock_;
  base::RWMutex auth_mu_ ACQUIRED_BEFORE(mu_);
  mutable base::RWMutex mu_;
  PersistedState persisted_ GUARDED_BY(mu_);
  bool available_ GUARDED_BY(mu_) = false;
  // The requests under way, registered while mu_ is held at least shared.
  const std::shared_ptr<Requests> requests_ = std::make_shared<Requests>();
  base::Mutex login_mu_;
  std::map<std::string, LoginFailure> login_failures_ GUARDED_BY(login_mu_);
  struct LoginsUnderWay {
    int held = 0;
    bool checking = false;
  };
  std::map<std::string, LoginsUnderWay> logins_under_way_ GUARDED_BY(login_mu_);
};

}  // namespace domain::remoteaccess
