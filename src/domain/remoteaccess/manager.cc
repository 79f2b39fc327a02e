// The Manager's state file, password, Browser sessions, request registry and login throttle.

#include <algorithm>
#include <array>
#include <atomic>

#include "base/format.h"
#include "base/json.h"
#include "base/log.h"
#include "base/random.h"
#include "domain/remoteaccess/internal.h"
#include "domain/remoteaccess/remoteaccess.h"
#include "platform/atomicfile/atomic_file.h"
#include "platform/filestore/filestore.h"
#include "platform/formerrors/form_errors.h"

namespace domain::remoteaccess {

// Keeps the remote-access state in one JSON file with a copy in memory, and decides who may sign
// in and which requests may run. A change builds a new state under the exclusive mu_, writes it to
// disk, then swaps it into persisted_; the requests of removed sessions are ended after mu_ is
// released. Admission goes the other way: under the shared mu_ a session is found and its request
// is entered in a sharded registry, so a removal cannot slip between the two. A separate auth_mu_
// orders logins against password changes, and login_mu_ guards the failure counts and the logins
// under way.
TW_JSON_FIELDS(PersistedPassword, base::json::Field("salt", &PersistedPassword::salt),
               base::json::Field("hash", &PersistedPassword::hash))

void JsonEncode(base::json::Writer& w, const PersistedSession& s) {
  // These keys must match the ones JsonDecode looks up. The times keep their fraction of a second,
  // so a session read back compares equal to the one written.
  w.BeginObject();
  w.Key("id");
  w.String(s.id);
  w.Key("tokenHash");
  w.String(s.token_hash);
  w.Key("createdAt");
  w.String(internal::FormatTime(s.created_at));
  w.Key("expiresAt");
  w.String(internal::FormatTime(s.expires_at));
  w.Key("sourceIP");
  w.String(s.source_ip);
  w.Key("userAgent");
  w.String(s.user_agent);
  w.EndObject();
}

// An absent or null text field is accepted and leaves the member as it was, while a value of
// another type is an error. A time goes through the same lookup but must then parse, so an absent
// one reaches ParseTime as empty text instead of being skipped.
base::Error JsonDecode(const base::json::Value& v, PersistedSession& s) {
  if (!v.is_object()) return base::Error::New("Browser session is not an object");
  auto text = [&](std::string_view key, std::string& out) -> base::Error {
    const base::json::Value* f = v.Find(key);
    if (f == nullptr || f->is_null()) return {};
    if (!f->is_string()) return base::Errorf("Browser session field {} is not a string", key);
    out = f->as_string();
    return {};
  };
  auto time = [&](std::string_view key, base::SystemTime& out) -> base::Error {
    std::string raw;
    TRY(text(key, raw));
    auto t = internal::ParseTime(raw);
    if (!t) return base::Errorf("Browser session field {} is not an RFC 3339 time", key);
    out = *t;
    return {};
  };
  TRY(text("id", s.id));
  TRY(text("tokenHash", s.token_hash));
  TRY(time("createdAt", s.created_at));
  TRY(time("expiresAt", s.expires_at));
  TRY(text("sourceIP", s.source_ip));
  TRY(text("userAgent", s.user_agent));
  return {};
}

// With no password and no sessions both members are left out, so a fresh file holds formatVersion
// alone.
TW_JSON_FIELDS(PersistedState, base::json::Field("formatVersion", &PersistedState::format_version),
               base::json::OmitEmpty("password", &PersistedState::password),
               base::json::OmitEmpty("browserSessions", &PersistedState::browser_sessions))

namespace {

constexpr int64_t kFormatVersion = 1;
// The fifth counted failure is the first to start a cooldown. Each later one doubles the wait up
// to the maximum: 30, 60, 120, 240, then 300 seconds, since 480 is cut down.
constexpr int kCooldownFrom = 5;
constexpr base::Duration kFirstCooldown = std::chrono::seconds(30);
constexpr base::Duration kMaxCooldown = std::chrono::seconds(300);

PersistedState FreshState() {
  PersistedState s;
  s.format_version = kFormatVersion;
  return s;
}

base::Error WriteState(const std::string& path, const PersistedState& state) {
  auto text = base::json::MarshalIndent(state);
  if (!text.ok()) return base::Wrapf(text.error(), "remoteaccess: marshal state: {}", text.error());
  std::string data = *text + "\n";
  if (base::Error err = platform::atomicfile::Write(path, data, 0600))
    return base::Wrapf(err, "remoteaccess: write state: {}", err);
  return {};
}

// Leaves out token_hash, so the digest stays inside the stored record and does not reach callers.
BrowserSession FromRecord(const PersistedSession& r) {
  return BrowserSession{r.id, r.created_at, r.expires_at, r.source_ip, r.user_agent};
}

bool ConstantTimeEqual(std::string_view a, std::string_view b) { return internal::ConstantTimeEqual(a, b); }

// The slot is given back as soon as the derivation ends.
base::Result<std::string> DeriveWithSlot(std::string_view password, std::string_view salt) {
  // A refused caller leaves here without releasing: it holds no slot, and a release would give
  // back one that belongs to another derivation.
  if (!internal::AcquirePasswordWork()) return base::Error(kErrPasswordBusy);
  auto key = internal::DeriveV1(password, salt);
  internal::ReleasePasswordWork();
  return key;
}

}  // namespace

Manager::Manager(std::string path, base::Clock& clock) : path_(std::move(path)), clock_(clock) {
  base::WriterLock lock(mu_);
  persisted_ = FreshState();
}

// Stops the expiry timers still in the map. A callback already under way does not touch the
// Manager: it holds a weak pointer to the registry and does nothing once that is gone.
Manager::~Manager() {
  base::MutexLock lock(requests_->timers_mu);
  for (const auto& [id, t] : requests_->timers) t->Stop();
}

// The Manager is handed back even beside an error, so that the caller can still use SetPassword to
// replace a file that cannot be read or parsed. A missing file is no error: a fresh state is
// written in its place.
base::Partial<std::unique_ptr<Manager>> Manager::Open(std::string_view state_dir, base::Clock& clock) {
  std::string dir(state_dir);
  std::unique_ptr<Manager> m(new Manager(dir + "/" + std::string(kStateFileName), clock));
  if (base::Error err = platform::filestore::MkdirAll(dir, 0700)) return {std::move(m), err};
  auto text = platform::filestore::ReadWholeFile(m->path_);
  if (!text.ok()) {
    if (base::Is(text.error(), base::kErrNotExist)) {
      base::WriterLock lock(m->mu_);
      if (base::Error err = WriteState(m->path_, m->persisted_)) return {std::move(m), err};
      m->available_ = true;
      return {std::move(m), base::Error()};
    }
    return {std::move(m), base::Wrapf(text.error(), "remoteaccess: read state: {}", text.error())};
  }
  PersistedState parsed;
  if (base::Error err = base::json::Unmarshal(*text, parsed))
    return {std::move(m), base::Wrapf(err, "remoteaccess: parse state: {}", err)};
  // Only an absent version is taken as 1. A file that says 0 or 2 keeps its number and makes the
  // Manager unavailable below. The dereference of format_version further down relies on this line
  // having filled it.
  if (!parsed.format_version) parsed.format_version = kFormatVersion;
  {
    base::WriterLock lock(m->mu_);
    m->persisted_ = std::move(parsed);
    m->available_ = *m->persisted_.format_version == kFormatVersion;
    // Another version is reported through available_ and not as an error, and the file is left as
    // it is. The parsed state stays in persisted_, so State can still show that a password is set.
    if (!m->available_) return {std::move(m), base::Error()};
  }
  // Runs with mu_ released, because PruneExpired takes it itself. If the pruned state cannot be
  // written, the Manager is made unavailable rather than started with a file it could not update.
  auto pruned = m->PruneExpired(clock.Now());
  if (!pruned.ok()) {
    base::WriterLock lock(m->mu_);
    m->available_ = false;
    return {std::move(m), base::Wrapf(pruned.error(), "remoteaccess: prune expired Browser sessions during startup: {}",
                                      pruned.error())};
  }
  return {std::move(m), base::Error()};
}

remoteaccess::State Manager::State() const {
  base::ReaderLock lock(mu_);
  remoteaccess::State s;
  s.available = available_;
  s.password_set = persisted_.password.has_value();
  for (const auto& r : persisted_.browser_sessions) s.browser_sessions.push_back(FromRecord(r));
  return s;
}

// The caller holds mu_ exclusively. Disk comes first: when the write fails, persisted_ is
// untouched and memory still agrees with the old file. This is why callers edit a copy and never
// persisted_ itself.
base::Error Manager::WriteLocked(const PersistedState& next) {
  TRY(WriteState(path_, next));
  persisted_ = next;
  return {};
}

// Checking the text, drawing the salt and deriving the key all happen before mu_ is taken, so the
// slow derivation does not hold up requests that need the lock. Any failure up to and including
// the write returns early, with the old password, sessions and requests still in force.
base::Error Manager::ReplacePassword(std::string_view password) {
  std::string normal = TRY(internal::NormalizePassword(password));
  std::array<unsigned char, internal::kSaltBytes> salt{};
  if (base::Error err = base::RandomBytes(salt))
    return base::Wrapf(err, "remoteaccess: generate password salt: {}", err);
  std::string salt_bytes(reinterpret_cast<const char*>(salt.data()), salt.size());
  std::string key = TRY(DeriveWithSlot(normal, salt_bytes));
  std::set<std::string> ids;
  {
    base::WriterLock lock(mu_);
    for (const auto& s : persisted_.browser_sessions) ids.insert(s.id);
    // An unavailable state is dropped whole and started again at the current version, which is how
    // setting a password repairs an unusable file. An available one is carried over, apart from
    // its password and sessions.
    PersistedState next = available_ ? persisted_ : FreshState();
    next.password = PersistedPassword{internal::Base64URL(salt_bytes), internal::Base64URL(key)};
    next.browser_sessions.clear();
    TRY(WriteLocked(next));
    available_ = true;
  }
  // Called after mu_ is released, since cancelling runs the requests' callbacks.
  InvalidateRequests(ids);
  return {};
}

base::Error Manager::SetPassword(std::string_view password) {
  // Exclusive against the shared hold in AuthenticateBrowserSession. Without it, a login could
  // match the old password, wait while the change clears the sessions, and then store a new
  // session earned with the old password.
  base::WriterLock auth(auth_mu_);
  base::Error err = ReplacePassword(password);
  if (!err) return {};
  platform::formerrors::List list;
  if (base::Is(err, kErrPasswordTooShort)) {
    list.Add("password", "Use at least 15 characters for the password.");
  } else if (base::Is(err, kErrPasswordTooLong)) {
    list.Add("password", "Use no more than 128 characters for the password.");
  } else if (base::Is(err, kErrPasswordBusy)) {
    list.Add("", "Password verification is busy. Try again in a moment.");
  } else {
    return err;
  }
  // Both are joined so that a form can show the field message while other callers still match the
  // cause with base::Is. Errors outside the three cases above go back unchanged.
  return base::Join(list.Err(), err);
}

// False means the password does not match or none is set; an error means no verdict was possible,
// as with an unavailable state, a damaged record, a password of refused length or no free slot.
// The record is copied under the shared lock so that the derivation runs without it.
base::Result<bool> Manager::VerifyPassword(std::string_view password) {
  std::optional<PersistedPassword> record;
  int64_t version = 0;
  {
    base::ReaderLock lock(mu_);
    if (!available_) return base::Error(kErrStateUnsupported);
    record = persisted_.password;
    version = persisted_.format_version.value_or(kFormatVersion);
  }
  std::string normal = TRY(internal::NormalizePassword(password));
  if (!record) return false;
  auto salt = internal::DecodeBase64URL(record->salt);
  if (!salt || salt->size() != internal::kSaltBytes)
    return base::Error::New("remoteaccess: invalid format version 1 password salt");
  auto want = internal::DecodeBase64URL(record->hash);
  if (!want || want->size() != internal::kKeyBytes)
    return base::Error::New("remoteaccess: invalid format version 1 password hash");
  if (version != kFormatVersion) return base::Error(kErrStateUnsupported);
  std::string got = TRY(DeriveWithSlot(normal, *salt));
  if (got.size() != internal::kKeyBytes) return false;
  unsigned char diff = 0;
  // Gathers the differences of all 32 bytes before deciding, so the time taken does not show where
  // the first mismatch lies. A single pair such as 0x41 and 0x40 leaves diff at 1 whatever the
  // other bytes are.
  for (size_t i = 0; i < internal::kKeyBytes; ++i) diff |= static_cast<unsigned char>(got[i] ^ (*want)[i]);
  return diff == 0;
}

// The token itself is returned to the caller and not stored; the file gets its digest. Sixteen
// random bytes make 22 Base64URL characters, so an ID has 25 with its prefix, and the 32-byte
// token has 43. This method checks no password, only that one is set; AuthenticateBrowserSession
// does the check first.
base::Result<NewSession> Manager::CreateBrowserSession(base::SystemTime now, std::string source_ip,
                                                       std::string user_agent) {
  std::array<unsigned char, 16> id{};
  if (base::Error err = base::RandomBytes(id))
    return base::Wrapf(err, "remoteaccess: generate Browser session ID: {}", err);
  std::array<unsigned char, 32> token{};
  if (base::Error err = base::RandomBytes(token))
    return base::Wrapf(err, "remoteaccess: generate Browser session token: {}", err);
  std::string_view token_bytes(reinterpret_cast<const char*>(token.data()), token.size());
  PersistedSession rec;
  rec.id = "bs_" + internal::Base64URL(std::string_view(reinterpret_cast<const char*>(id.data()), id.size()));
  rec.token_hash = internal::Base64URL(internal::Sha256(token_bytes));
  rec.created_at = now;
  rec.expires_at = now + kSessionLife;
  rec.source_ip = std::move(source_ip);
  rec.user_agent = std::move(user_agent);
  {
    base::WriterLock lock(mu_);
    if (!available_ || !persisted_.password) return base::Error(kErrStateUnsupported);
    PersistedState next = persisted_;
    next.browser_sessions.push_back(rec);
    TRY(WriteLocked(next));
  }
  return NewSession{internal::Base64URL(token_bytes), FromRecord(rec)};
}

// Prunes first, so a failure to write the pruned state is returned as an error even for a valid
// token. A malformed, unknown or expired token is an empty result, not an error.
base::Result<std::optional<BrowserSession>> Manager::VerifyBrowserSession(std::string_view token,
                                                                          base::SystemTime now) {
  TRY(PruneExpired(now));
  auto raw = internal::DecodeBase64URL(token);
  if (!raw || raw->size() != 32) return std::optional<BrowserSession>();
  std::string digest = internal::Base64URL(internal::Sha256(*raw));
  base::ReaderLock lock(mu_);
  if (!available_ || !persisted_.password) return base::Error(kErrStateUnsupported);
  for (const auto& s : persisted_.browser_sessions) {
    if (!ConstantTimeEqual(s.token_hash, digest)) continue;
    if (now < s.expires_at) return std::optional<BrowserSession>(FromRecord(s));
    return std::optional<BrowserSession>();
  }
  return std::optional<BrowserSession>();
}

base::Result<int> Manager::PruneExpired(base::SystemTime now) {
  {
    // Every signed-in request looks: most find nothing expired, which a shared look tells
    // without copying the state or taking it from the other request threads.
    base::ReaderLock lock(mu_);
    if (!available_) return base::Error(kErrStateUnsupported);
    bool any = false;
    for (const auto& s : persisted_.browser_sessions) any = any || s.expires_at <= now;
    if (!any) return 0;
  }
  std::set<std::string> removed;
  {
    base::WriterLock lock(mu_);
    // Checked again because the lock was free between the shared look and this one. For the same
    // reason removed may turn out empty below: another thread can have pruned the same sessions
    // meanwhile.
    if (!available_) return base::Error(kErrStateUnsupported);
    PersistedState next = persisted_;
    next.browser_sessions.clear();
    for (const auto& s : persisted_.browser_sessions) {
      // A session whose expires_at equals now is already expired. The shared look above and the
      // admission checks draw the line at the same instant, so a session refused for its age is
      // also one that gets pruned.
      if (s.expires_at > now) {
        next.browser_sessions.push_back(s);
      } else {
        removed.insert(s.id);
      }
    }
    if (removed.empty()) return 0;
    TRY(WriteLocked(next));
  }
  InvalidateRequests(removed);
  return static_cast<int>(removed.size());
}

base::Error Manager::SignOutAllBrowserSessions() {
  // Waits for logins that are between their password check and storing the session, so their
  // sessions are in the list when it is cleared.
  base::WriterLock auth(auth_mu_);
  std::set<std::string> ids;
  {
    base::WriterLock lock(mu_);
    if (!available_) return base::Error(kErrStateUnsupported);
    PersistedState next = persisted_;
    for (const auto& s : next.browser_sessions) ids.insert(s.id);
    next.browser_sessions.clear();
    TRY(WriteLocked(next));
  }
  InvalidateRequests(ids);
  return {};
}

base::Error Manager::SignOut(std::string_view session_id) {
  {
    base::WriterLock lock(mu_);
    if (!available_) return base::Error(kErrStateUnsupported);
    PersistedState next = persisted_;
    auto& list = next.browser_sessions;
    auto it = std::remove_if(list.begin(), list.end(), [&](const PersistedSession& s) { return s.id == session_id; });
    // An unknown ID succeeds without a write, which makes signing out twice harmless. The edited
    // list belongs to the copy, so nothing needs undoing.
    if (it == list.end()) return {};
    list.erase(it, list.end());
    TRY(WriteLocked(next));
  }
  InvalidateRequests({std::string(session_id)});
  return {};
}

base::Result<std::optional<NewSession>> Manager::AuthenticateBrowserSession(std::string_view password,
                                                                            base::SystemTime now, std::string source_ip,
                                                                            std::string user_agent) {
  // Shared, so logins can run side by side, and held from the password check until the session is
  // stored, so no password change or sign-out of all can fall between them.
  base::ReaderLock auth(auth_mu_);
  bool match = TRY(VerifyPassword(password));
  if (!match) return std::optional<NewSession>();
  NewSession s = TRY(CreateBrowserSession(now, std::move(source_ip), std::move(user_agent)));
  return std::optional<NewSession>(std::move(s));
}

namespace {
// The shard of the thread that admits a request: each thread keeps to one, so the I/O threads
// rarely share one.
size_t ThreadShard(size_t shards) {
  static std::atomic<size_t> next{0};
  // Each thread draws a number once and keeps it. With 8 shards, the threads numbered 1 and 9
  // would both use shard 1, so the shards still need their mutexes. Relaxed order is enough,
  // because the number only has to be unique.
  thread_local const size_t mine = next.fetch_add(1, std::memory_order_relaxed);
  return mine % shards;
}
}  // namespace

// The caller holds mu_ at least shared and has found the session unexpired at now. The wall-clock
// time left is added to the steady clock, so a later change of the wall clock does not move the
// deadline.
Manager::Admission Manager::Register(const base::Context& ctx, const PersistedSession& found, base::SystemTime now) {
  auto deadline = clock_.SteadyNow() + std::chrono::duration_cast<base::Duration>(found.expires_at - now);
  base::Expiring e = base::WithSharedDeadline(ctx, deadline);
  RequestShard* shard = &requests_->shards[ThreadShard(kRequestShards)];
  uint64_t key;
  bool expired, armed;
  {
    // The request is entered and the expired mark read under one hold of the lock. Expire sets the
    // mark and collects requests under the same lock, so it either finds this request or leaves
    // the mark for it to see; apart, a request could miss both and outlive its session.
    base::MutexLock active(shard->mu);
    key = shard->next++;
    shard->active.emplace(key, ActiveRequest{found.id, e.cancel, e.expire});
    expired = shard->expired.contains(found.id);
    // The first request of a session in each shard goes on to ArmExpiry, which keeps one timer for
    // the session; later ones in that shard skip timers_mu. The flag is true when the ID was
    // already there.
    armed = !shard->armed.insert(found.id).second;
  }
  // Still under mu_ (shared): the session is stored, so a removal that stops its timer comes after.
  if (!armed) ArmExpiry(found, now);
  // Possible when the timer fired after the caller took its now: the session still looked valid,
  // but its expiry has already swept this shard.
  if (expired) e.expire();
  // Remembers the shard, because the release may run on another thread and the key is unique only
  // within its shard. The pointer is a plain one into the registry, so a release has to run before
  // the Manager is destroyed.
  auto release = [shard, key, cancel = e.cancel] {
    cancel();
    base::MutexLock active(shard->mu);
    shard->active.erase(key);
  };
  return Admission{e.ctx, release};
}

std::optional<Manager::Admission> Manager::BeginRequest(const base::Context& ctx, const BrowserSession& session) {
  base::SystemTime now = clock_.Now();
  // Registered while the session is seen stored: a removal (under the exclusive lock) comes
  // either before, and the session is not found, or after, and InvalidateRequests finds this one.
  base::ReaderLock lock(mu_);
  if (!available_) return std::nullopt;
  // Only the ID of the caller's copy is used. Expiry is read from the stored record, so an old
  // copy cannot bring back a removed session.
  auto found = std::find_if(persisted_.browser_sessions.begin(), persisted_.browser_sessions.end(),
                            [&](const PersistedSession& s) { return s.id == session.id && s.expires_at > now; });
  if (found == persisted_.browser_sessions.end()) return std::nullopt;
  return Register(ctx, *found, now);
}

base::Result<std::optional<Manager::Admitted>> Manager::AdmitRequest(const base::Context& ctx, std::string_view token,
                                                                     base::SystemTime now) {
  // The digest is worked out before the lock and once for both passes. For a malformed token it
  // stays empty, yet the loop still runs, so such a request also prunes expired sessions and still
  // reports an unavailable state.
  std::array<char, internal::kTokenDigestChars> digest_text;
  std::string_view digest;
  if (internal::TokenDigest(token, digest_text)) digest = std::string_view(digest_text.data(), digest_text.size());
  for (int pass = 0;; ++pass) {
    {
      base::ReaderLock lock(mu_);
      if (!available_) return base::Error(kErrStateUnsupported);
      bool any_expired = false;
      for (const auto& s : persisted_.browser_sessions) any_expired = any_expired || s.expires_at <= now;
      // Expired sessions go first, as VerifyBrowserSession's prune takes them; once is enough.
      if (!any_expired || pass > 0) {
        if (digest.empty()) return std::optional<Admitted>();
        if (!persisted_.password) return base::Error(kErrStateUnsupported);
        for (const auto& s : persisted_.browser_sessions) {
          if (!ConstantTimeEqual(s.token_hash, digest)) continue;
          if (!(now < s.expires_at)) return std::optional<Admitted>();
          return std::optional<Admitted>(Admitted{FromRecord(s), Register(ctx, s, now)});
        }
        return std::optional<Admitted>();
      }
    }
    // Reached only on the first pass, and with the shared lock released, since pruning may need
    // the exclusive one. The second pass always returns: it looks the token up even if another
    // session has expired since, and the match is checked for its own expiry.
    TRY(PruneExpired(now));
  }
}

void Manager::Requests::Expire(const std::string& session_id) {
  std::vector<base::CancelFunc> expires;
  for (auto& shard : shards) {
    base::MutexLock lock(shard.mu);
    // Set in every shard, including those with no request of this session, because a thread that
    // uses another shard may still be admitting one.
    shard.expired.insert(session_id);
    for (const auto& [key, req] : shard.active) {
      if (req.session_id == session_id) expires.push_back(req.expire);
    }
  }
  // Ending runs the requests' done callbacks (closing their sockets): outside the locks.
  for (const auto& e : expires) e();
}

void Manager::ArmExpiry(const PersistedSession& session, base::SystemTime now) {
  base::MutexLock lock(requests_->timers_mu);
  // A timer that has fired stays in the map until InvalidateRequests removes it, so it is not
  // armed a second time; requests that come later are ended by the expired mark.
  if (requests_->timers.contains(session.id)) return;
  auto left = std::chrono::duration_cast<base::Duration>(session.expires_at - now);
  std::weak_ptr<Requests> weak = requests_;
  requests_->timers[session.id] = clock_.AfterFunc(left, [weak, id = session.id] {
    if (auto r = weak.lock()) r->Expire(id);
  });
}

// The sessions must already be gone from persisted_, and mu_ released. Run before the removal, it
// could miss a request admitted just after its shard was visited, and that request would go on
// without its session.
void Manager::InvalidateRequests(const std::set<std::string>& ids) {
  if (ids.empty()) return;
  std::vector<base::CancelFunc> cancels;
  for (auto& shard : requests_->shards) {
    base::MutexLock lock(shard.mu);
    for (const auto& [key, req] : shard.active) {
      if (ids.count(req.session_id) != 0) cancels.push_back(req.cancel);
    }
    // A removed session admits no request again, so its expiry is no longer needed.
    for (const auto& id : ids) {
      shard.expired.erase(id);
      shard.armed.erase(id);
    }
  }
  std::vector<std::shared_ptr<base::Timer>> timers;
  {
    base::MutexLock lock(requests_->timers_mu);
    for (const auto& id : ids) {
      if (auto it = requests_->timers.find(id); it != requests_->timers.end()) {
        timers.push_back(std::move(it->second));
        requests_->timers.erase(it);
      }
    }
  }
  for (const auto& t : timers) t->Stop();
  // Cancelling runs the requests' done callbacks (closing their sockets): outside the lock.
  for (const auto& c : cancels) c();
}

base::Duration Manager::LoginRetryAfter(const std::string& source, base::SystemTime now) {
  base::MutexLock lock(login_mu_);
  auto it = login_failures_.find(source);
  if (it == login_failures_.end() || now >= it->second.blocked_until) return base::Duration(0);
  return it->second.blocked_until - now;
}

// An attempt that began before the current cooldown ended is not counted, so logins sent together
// do not push the wait up by themselves. With a cooldown until second 30, a failure recorded at
// second 5 by an attempt from before it returns 25. Counts do not fade with time;
// ResetLoginFailures clears them.
base::Duration Manager::RecordLoginFailure(const std::string& source, base::SystemTime attempt_start,
                                           base::SystemTime now) {
  base::MutexLock lock(login_mu_);
  LoginFailure& f = login_failures_[source];
  if (attempt_start < f.blocked_until) {
    return now < f.blocked_until ? f.blocked_until - now : base::Duration(0);
  }
  ++f.failures;
  if (f.failures < kCooldownFrom) return base::Duration(0);
  f.cooldown = f.cooldown == base::Duration(0) ? kFirstCooldown : std::min(f.cooldown * 2, kMaxCooldown);
  f.blocked_until = now + f.cooldown;
  return f.cooldown;
}

void Manager::ResetLoginFailures(const std::string& source) {
  base::MutexLock lock(login_mu_);
  login_failures_.erase(source);
}

// Each true result needs one ReleaseLogin with the same source, or the address keeps a place
// taken. A refusal takes nothing and must not be released.
bool Manager::HoldLogin(const std::string& source) {
  base::MutexLock lock(login_mu_);
  LoginsUnderWay& l = logins_under_way_[source];
  if (l.held >= kLoginsPerAddress) return false;
  ++l.held;
  return true;
}

void Manager::ReleaseLogin(const std::string& source) {
  base::MutexLock lock(login_mu_);
  auto it = logins_under_way_.find(source);
  if (it == logins_under_way_.end()) return;
  // The entry is shared with the password check, so it goes only when neither a hold nor a check
  // is left. Whichever of ReleaseLogin and EndPasswordCheck comes last erases it, and the two may
  // come in either order.
  if (--it->second.held <= 0 && !it->second.checking) logins_under_way_.erase(it);
}

// Admits one check per address at a time and refuses a second at once instead of waiting. Only a
// caller that got true may call EndPasswordCheck; another would clear the mark of a check still
// running.
bool Manager::BeginPasswordCheck(const std::string& source) {
  base::MutexLock lock(login_mu_);
  LoginsUnderWay& l = logins_under_way_[source];
  if (l.checking) return false;
  l.checking = true;
  return true;
}

void Manager::EndPasswordCheck(const std::string& source) {
  base::MutexLock lock(login_mu_);
  auto it = logins_under_way_.find(source);
  if (it == logins_under_way_.end()) return;
  it->second.checking = false;
  if (it->second.held <= 0) logins_under_way_.erase(it);
}

}  // namespace domain::remoteaccess
