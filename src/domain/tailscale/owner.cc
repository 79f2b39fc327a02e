/*
 * Carries out tailnet requests in two steps: the caller's thread writes the preferences file,
 * changes fields under mu_ and posts to the inbox, and the loop thread then brings the node in
 * line with those fields. Reconcile hands the node's state to Publish, which wakes observers by
 * cancelling the current change context. The watch thread and the retry timer reach the owner only
 * through the inbox, so they too end in work on the loop. Where both locks are needed, operation_
 * is taken before mu_, and change signals fire after mu_ is released.
 */
#include "domain/tailscale/owner.h"

#include <deque>

#include "base/json.h"
#include "base/strings.h"
#include "platform/atomicfile/atomic_file.h"
#include "platform/filestore/filestore.h"
#include "platform/formerrors/form_errors.h"

namespace domain::tailscale {

namespace {

namespace ts = platform::tailscale;

constexpr base::Duration kRetry = std::chrono::seconds(1);
// Limits for node calls made while operation_ is held; Listen, LocalAddress and TLSConfig wait for
// that lock, so a slow call delays them too.
constexpr base::Duration kLogoutTimeout = std::chrono::seconds(10);
constexpr base::Duration kHostnameTimeout = std::chrono::seconds(10);
constexpr base::Duration kStatusTimeout = std::chrono::seconds(3);

inline constexpr base::Sentinel kErrWatchEOF{"EOF"};

// state/tailscale.json.
struct Preferences {
  // A key missing from the file keeps its default: {"hostname":"desk"} loads as not enabled and
  // not signed in.
  bool enabled = false;
  std::string hostname = std::string(kDefaultHostname);
  bool signed_in = false;
};
TW_JSON_FIELDS(Preferences, base::json::Field("enabled", &Preferences::enabled),
               base::json::Field("hostname", &Preferences::hostname),
               base::json::Field("signedIn", &Preferences::signed_in))

bool SignInState(const std::string& state) {
  // Only these states tell whether the device is signed in. In any other, such as "Stopped",
  // Reconcile leaves the stored flag alone.
  return state == "Running" || state == "NeedsMachineAuth" || state == "NeedsLogin";
}

}  // namespace

base::Result<std::string> NormalizeHostname(std::string_view name) {
  std::string n = base::strings::ToLowerASCII(base::strings::TrimSpace(name));
  // The length counts after trimming. The empty test has to come first, since front() and back()
  // of an empty string are undefined.
  if (n.empty() || n.size() > 63 || n.front() == '-' || n.back() == '-') return base::Error(kErrInvalidHostname);
  for (char c : n) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return base::Error(kErrInvalidHostname);
  }
  return n;
}

// What wakes the loop. Its lock is taken last and alone: posting never blocks for long, so the
// node's watch callback and the retry timer may post from any thread.
struct Owner::Inbox {
  base::Mutex mu;
  base::CondVar cv;
  bool wake GUARDED_BY(mu) = false;
  bool timer GUARDED_BY(mu) = false;
  bool change GUARDED_BY(mu) = false;
  std::deque<uint64_t> ended GUARDED_BY(mu);  // watches that ended on their own

  void Post(bool Inbox::*flag) {
    base::MutexLock lk(mu);
    this->*flag = true;
    cv.SignalAll();
  }
  void PostEnded(uint64_t id) {
    base::MutexLock lk(mu);
    ended.push_back(id);
    cv.SignalAll();
  }
  // Sets no flag; it makes the loop look at its context again. Taking the lock keeps the signal
  // from falling between the loop's check and its wait, where it would be lost.
  void Signal() {
    base::MutexLock lk(mu);
    cv.SignalAll();
  }
};

// One run of the node's watch on a thread of its own.
struct Owner::Watch {
  uint64_t id = 0;
  base::CancelFunc cancel;
  base::Thread thread;
};

Owner::Owner(std::string path, std::string dir, ts::NodeFactory factory, base::Clock& clock)
    : path_(std::move(path)),
      dir_(std::move(dir)),
      factory_(std::move(factory)),
      clock_(clock),
      inbox_(std::make_shared<Inbox>()) {
  base::MutexLock lk(mu_);
  (void)ReplaceChangedLocked();
}

Owner::~Owner() { Close(); }

base::Partial<std::unique_ptr<Owner>> Owner::Open(const std::string& state_dir, ts::NodeFactory factory,
                                                  base::Clock& clock) {
  std::unique_ptr<Owner> o(
      new Owner(state_dir + "/tailscale.json", state_dir + "/tailscale", std::move(factory), clock));
  auto unavailable = [&o](base::Error err) -> base::Partial<std::unique_ptr<Owner>> {
    {
      base::MutexLock lk(o->mu_);
      o->status_.state = "Unavailable";
      o->status_.error = err.Message();
    }
    return {std::move(o), std::move(err)};
  };
  auto text = platform::filestore::ReadWholeFile(o->path_);
  if (!text.ok()) {
    if (base::Is(text.error(), base::kErrNotExist)) return {std::move(o), base::Error()};
    return unavailable(text.error());
  }
  Preferences prefs;
  if (base::Error err = base::json::Unmarshal(*text, prefs)) return unavailable(err);
  if (prefs.hostname.empty()) prefs.hostname = std::string(kDefaultHostname);
  auto name = NormalizeHostname(prefs.hostname);
  // A bad name sets aside the whole file: with "-bad", even "enabled":true is ignored. The error
  // goes to the caller alone and the state stays "Disconnected".
  if (!name.ok()) return {std::move(o), name.error()};
  base::MutexLock lk(o->mu_);
  o->status_.hostname = *name;
  o->status_.enabled = prefs.enabled;
  o->status_.signed_in = prefs.signed_in;
  if (prefs.enabled) o->status_.state = "Starting";
  return {std::move(o), base::Error()};
}

// Callers write before they change status_, so a failed write leaves status_ at its old values.
base::Error Owner::WritePreferencesLocked(bool enabled, const std::string& hostname, bool signed_in) {
  std::string text = TRY(base::json::Marshal(Preferences{enabled, hostname, signed_in}));
  TRY(platform::filestore::MkdirAll(path_.substr(0, path_.rfind('/')), 0700));
  return platform::atomicfile::Write(path_, text, 0600);
}

// A context ends only once, so each change needs a new pair. The old cancel is run after unlocking
// because a woken observer may at once call Observe, which takes mu_.
base::CancelFunc Owner::ReplaceChangedLocked() {
  base::CancelFunc old = fire_;
  auto [changed, fire] = base::WithCancel(base::Context::Background());
  changed_ = changed;
  fire_ = fire;
  return old;
}

tailscale::Status Owner::Status() const {
  base::MutexLock lk(mu_);
  return status_;
}

// One lock covers both reads, so a change made after this status ends this context and a waiter
// misses none.
std::pair<tailscale::Status, base::Context> Owner::Observe() const {
  base::MutexLock lk(mu_);
  return {status_, changed_};
}

tailscale::EndpointStatus Owner::EndpointStatus() const {
  base::MutexLock lk(mu_);
  return endpoint_;
}

void Owner::SetEndpointStatus(const std::string& primary, const std::string& fallback, const std::string& error) {
  base::CancelFunc fire;
  {
    base::MutexLock lk(mu_);
    tailscale::EndpointStatus next{primary, fallback, error};
    if (next == endpoint_) return;
    endpoint_ = std::move(next);
    fire = ReplaceChangedLocked();
  }
  fire();
}

// Success means that the wish was stored, not that the node has connected or stopped; the loop
// does that later.
base::Error Owner::Request(bool enable, bool sign_out) {
  base::CancelFunc fire;
  {
    base::MutexLock lk(mu_);
    if (closed_) return base::Error(kErrStopping);
    TRY(WritePreferencesLocked(enable, status_.hostname, status_.signed_in));
    reconnect_ = enable && status_.state == "Unavailable";
    status_.enabled = enable;
    status_.error.clear();
    sign_out_ = sign_out;
    // Allows one more start after a failed one; SetHostname does not clear this, so a rename alone
    // does not retry the start.
    attempted_ = false;
    fire = ReplaceChangedLocked();
  }
  fire();
  inbox_->Post(&Inbox::wake);
  return {};
}

base::Error Owner::Connect() { return Request(true, false); }
base::Error Owner::Disconnect() { return Request(false, false); }
base::Error Owner::SignOut() { return Request(false, true); }

base::Error Owner::SetHostname(const std::string& raw) {
  auto name = NormalizeHostname(raw);
  if (!name.ok()) {
    platform::formerrors::List list;
    list.Add("name", std::string(kHostnameFieldMessage));
    return base::Join(list.Err(), name.error());
  }
  base::CancelFunc fire;
  {
    base::MutexLock lk(mu_);
    if (closed_) return base::Error(kErrStopping);
    if (*name == status_.hostname) return {};
    TRY(WritePreferencesLocked(status_.enabled, *name, status_.signed_in));
    status_.hostname = *name;
    fire = ReplaceChangedLocked();
  }
  fire();
  inbox_->Post(&Inbox::wake);
  return {};
}

base::Error Owner::StoreSignedIn(bool signed_in) {
  base::CancelFunc fire;
  {
    base::MutexLock lk(mu_);
    if (status_.signed_in == signed_in) return {};
    TRY(WritePreferencesLocked(status_.enabled, status_.hostname, signed_in));
    status_.signed_in = signed_in;
    fire = ReplaceChangedLocked();
  }
  fire();
  return {};
}

// Reconcile may spend seconds on its copy of the status. The three wishes are taken from status_
// again here, since a request made meanwhile would otherwise be undone.
void Owner::Publish(tailscale::Status next) {
  base::CancelFunc fire;
  {
    base::MutexLock lk(mu_);
    // The wishes belong to the preferences; publishing never changes them.
    next.hostname = status_.hostname;
    next.enabled = status_.enabled;
    next.signed_in = status_.signed_in;
    if (next == status_) return;
    status_ = std::move(next);
    fire = ReplaceChangedLocked();
  }
  fire();
}

void Owner::Start(const base::Context& ctx) {
  base::MutexLock lk(mu_);
  if (started_ || closed_) return;
  started_ = true;
  auto [loop_ctx, cancel] = base::WithCancel(ctx);
  cancel_ = cancel;
  loop_ = base::Thread("tailnet owner", [this, loop_ctx = loop_ctx] { Run(loop_ctx); });
}

// Marks the owner closed first, so later requests and Start are refused. The loop is joined
// without mu_, because a reconcile still running needs mu_ to finish; only then are the watch and
// the node taken down.
void Owner::Close() {
  base::CancelFunc cancel;
  base::Thread loop;
  {
    base::MutexLock lk(mu_);
    closed_ = true;
    cancel = cancel_;
    loop = std::move(loop_);
  }
  cancel();
  loop.Join();
  base::MutexLock op(operation_);
  StopWatchLocked();
  if (node_) {
    (void)node_->Close();
    node_.reset();
  }
}

void Owner::Run(const base::Context& ctx) {
  // The first pass needs no request; this is how a stored "enabled":true connects at startup.
  inbox_->Post(&Inbox::wake);
  base::DoneCallback on_end = ctx.done().OnDone([inbox = inbox_] { inbox->Signal(); });
  std::shared_ptr<base::Timer> timer;
  for (;;) {
    bool reconcile = false;
    std::deque<uint64_t> ended;
    {
      base::MutexLock lk(inbox_->mu);
      while (!ctx.Err() && !inbox_->wake && !inbox_->timer && !inbox_->change && inbox_->ended.empty())
        inbox_->cv.Wait(inbox_->mu);
      if (ctx.Err()) break;
      reconcile = inbox_->wake || inbox_->timer || inbox_->change;
      // Cleared before the work, so a post that arrives during Reconcile leads to another pass.
      inbox_->wake = inbox_->timer = inbox_->change = false;
      ended.swap(inbox_->ended);
    }
    bool retry = false;
    if (reconcile) retry = Reconcile(ctx);
    // A watch's notifications come before its end, so the end is handled last.
    for (uint64_t id : ended) {
      if (WatchEnded(id)) retry = true;
    }
    if (timer) timer->Stop();
    timer.reset();
    if (retry) timer = clock_.AfterFunc(kRetry, [inbox = inbox_] { inbox->Post(&Inbox::timer); });
  }
  if (timer) timer->Stop();
}

bool Owner::WatchEnded(uint64_t id) {
  base::MutexLock op(operation_);
  // An end can be queued just before Reconcile stops that watch and starts another. Ids are not
  // reused, so the old end cannot take down the newer watch.
  if (!watch_ || watch_->id != id) return false;
  StopWatchLocked();
  // Identity and the other fields stay. The retry finds watch_ empty and starts a new watch on the
  // same node.
  tailscale::Status s = Status();
  s.state = "Unavailable";
  s.error = std::string(kProblemWatchEnded);
  Publish(std::move(s));
  return true;
}

void Owner::StartWatchLocked(const base::Context& ctx) {
  auto [wctx, cancel] = base::WithCancel(ctx);
  auto w = std::make_unique<Watch>();
  w->id = ++watch_seq_;
  w->cancel = cancel;
  std::shared_ptr<ts::Node> node = node_;
  w->thread = base::Thread("tailnet watch", [node, wctx = wctx, id = w->id, inbox = inbox_] {
    base::Error err = node->Watch(wctx, [inbox] { inbox->Post(&Inbox::change); });
    if (!err) err = base::Error(kErrWatchEOF);
    // A watch that was stopped has nothing to report.
    if (!wctx.Err()) inbox->PostEnded(id);
  });
  watch_ = std::move(w);
}

void Owner::StopWatchLocked() {
  if (!watch_) return;
  watch_->cancel();
  // Joined with operation_ held, so the watch thread must never take that lock; it posts to the
  // inbox instead.
  watch_->thread.Join();
  watch_.reset();
}

// Holds operation_ for the whole pass but mu_ only for short copies, so Status and new requests
// are answered while a node call runs.
bool Owner::Reconcile(const base::Context& ctx) {
  base::MutexLock op(operation_);
  bool enabled = false, sign_out = false, reconnect = false, attempted = false;
  tailscale::Status work;
  {
    base::MutexLock lk(mu_);
    if (closed_ || ctx.Err()) return false;
    enabled = status_.enabled;
    sign_out = sign_out_;
    reconnect = reconnect_;
    attempted = attempted_;
    sign_out_ = false;
    reconnect_ = false;
    work = status_;
  }

  if (sign_out) {
    // Signing out needs a node, even while disconnected: one is made only to log it out.
    if (!node_) {
      auto made = factory_(dir_, work.hostname);
      if (!made.ok()) {
        work.error = made.error().Message();
      } else {
        node_ = std::move(*made);
        node_hostname_ = work.hostname;
      }
    }
    if (node_) {
      auto [lctx, cancel] = base::WithTimeout(ctx, kLogoutTimeout, clock_);
      base::Error err = node_->Logout(lctx);
      cancel();
      // The flag changes only after a logout that worked; otherwise the device stays signed in and
      // the error is published below.
      if (!err) err = StoreSignedIn(false);
      if (err) work.error = err.Message();
    }
  }

  if (!enabled) {
    StopWatchLocked();
    if (node_) {
      if (base::Error err = node_->Close()) work.error = err.Message();
      node_.reset();
    }
    // Starts from an empty Status to drop the identity and the sign-in address, but keeps the
    // generation so that the next node counts on from it.
    tailscale::Status s;
    s.state = "Disconnected";
    s.error = work.error;
    s.generation = work.generation;
    Publish(std::move(s));
    return false;
  }

  // E1: a restart asked for after the node became unavailable.
  if (reconnect && node_) {
    StopWatchLocked();
    // A node that fails to close is kept, and no timer is set; another Connect from "Unavailable"
    // tries again.
    if (base::Error err = node_->Close()) {
      work.state = "Unavailable";
      work.error = err.Message();
      Publish(std::move(work));
      return false;
    }
    node_.reset();
    work.auth_url.clear();
    work.health.clear();
  }
  // E2: a failed start waits for the next request.
  if (!node_) {
    if (attempted) return false;
    {
      // Set before the factory call, so after a failure further wake-ups return above until a
      // Request clears it.
      base::MutexLock lk(mu_);
      attempted_ = true;
    }
    work.state = "Starting";
    Publish(work);
    auto made = factory_(dir_, work.hostname);
    if (!made.ok()) {
      work.state = "Unavailable";
      work.error = made.error().Message();
      Publish(std::move(work));
      return false;
    }
    node_ = std::move(*made);
    node_hostname_ = work.hostname;
    ++work.generation;
  }
  // E3
  if (!watch_) StartWatchLocked(ctx);
  // E4
  std::string problem;
  bool name_failed = false;
  // node_hostname_ is the name the node last accepted. A refused name leaves it unchanged, so the
  // next pass tries again, and the status is read and published all the same.
  if (node_hostname_ != work.hostname) {
    auto [nctx, cancel] = base::WithTimeout(ctx, kHostnameTimeout, clock_);
    base::Error err = node_->SetHostname(nctx, work.hostname);
    cancel();
    if (err) {
      problem = std::string(kProblemHostname);
      name_failed = true;
    } else {
      node_hostname_ = work.hostname;
    }
  }
  // E5
  auto [sctx, cancel] = base::WithTimeout(ctx, kStatusTimeout, clock_);
  base::Result<ts::ConnectionStatus> st = node_->Status(sctx);
  cancel();
  if (!st.ok()) {
    work.state = "Unavailable";
    work.auth_url.clear();
    work.error = st.error().Message();
    Publish(std::move(work));
    return true;
  }
  // E6, E7
  work.error = problem;
  bool write_failed = false;
  if (SignInState(st->state)) {
    // "Running" and "NeedsMachineAuth" store true, "NeedsLogin" stores false. A failed write still
    // publishes the state and is retried in a second.
    if (base::Error err = StoreSignedIn(st->state != "NeedsLogin")) {
      work.error = err.Message();
      write_failed = true;
    }
  }
  // E8: a login that failed without offering a sign-in address cannot go on by itself.
  std::string state = st->state;
  if (state == "NeedsLogin" && st->auth_url.empty() && !st->login_error.empty()) {
    state = "Unavailable";
    work.error = st->login_error;
  }
  // E9
  work.state = state;
  work.auth_url = st->auth_url;
  work.identity = st->identity;
  work.node_id = st->node_id;
  work.https = st->https;
  work.stand_in = st->stand_in;
  work.health = st->health;
  Publish(std::move(work));
  return name_failed || write_failed;
}

platform::tailscale::StatusSnapshot Owner::ConnectionStatus() const {
  base::MutexLock lk(mu_);
  platform::tailscale::StatusSnapshot snap;
  // Follows the wish at once: after Disconnect, status_ may still say "Running" until the loop has
  // closed the node, but the Connection already reports "Disconnected".
  snap.status.state = status_.enabled ? status_.state : "Disconnected";
  snap.status.identity = status_.identity;
  snap.status.https = status_.https;
  snap.status.generation = status_.generation;
  snap.changed = changed_;
  return snap;
}

base::Result<platform::http::Listener> Owner::Listen(const std::string& network, const std::string& address) {
  base::MutexLock op(operation_);
  bool running = false;
  {
    base::MutexLock lk(mu_);
    running = node_ && status_.enabled && status_.state == "Running";
  }
  if (!running) return base::Error(ts::kErrNotRunning);
  // operation_ is still held, so the node cannot be closed or replaced between the check and this
  // call.
  return node_->Listen(network, address);
}

std::string Owner::LocalAddress(int node_port) {
  std::shared_ptr<ts::Node> node;
  {
    base::MutexLock op(operation_);
    node = node_;
  }
  return node ? node->LocalAddress(node_port) : std::string();
}

base::Result<platform::http::TLSConfig> Owner::TLSConfig(const base::Context& ctx, const std::string& dns_name) {
  // The node is held for the whole request, which may take long, while no lock is: a reconcile
  // may close it meanwhile, and the request then fails with the node's closed error.
  std::shared_ptr<ts::Node> node;
  {
    base::MutexLock op(operation_);
    node = node_;
  }
  bool https = false;
  {
    base::MutexLock lk(mu_);
    https = status_.https;
  }
  if (!node || !https) return base::Error(ts::kErrHTTPSUnavailable);
  return node->TLSConfig(ctx, dns_name);
}

}  // namespace domain::tailscale
