#include "platform/http/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/websocket/error.hpp>
#include <cstdlib>
#include <future>
#include <optional>
#include <thread>

#include "base/format.h"
#include "base/log.h"
#include "platform/http/internal.h"

namespace platform::http {
namespace internal {

base::Error FromCode(std::string_view op, const boost::system::error_code& ec) {
  if (!ec) return {};
  std::string o(op);
  if (ec == net::error::eof) return base::Wrap(base::kErrEOF, o);
  if (ec == boost::beast::error::timeout) return base::Wrap(kErrIOTimeout, o);
  if (ec == boost::beast::websocket::error::closed) return base::Wrap(kErrWebSocketClosed, o);
  if (ec == net::ssl::error::stream_truncated) return base::Wrap(base::kErrUnexpectedEOF, o);
  if (ec.category() == boost::system::system_category() || ec.category() == boost::system::generic_category()) {
    return base::Errno(std::move(o), ec.value());
  }
  return base::Error::New(o + ": " + ec.message());
}

bool HasToken(std::string_view list, std::string_view token) {
  while (!list.empty()) {
    size_t comma = list.find(',');
    std::string_view t = list.substr(0, comma);
    while (!t.empty() && (t.front() == ' ' || t.front() == '\t')) t.remove_prefix(1);
    while (!t.empty() && (t.back() == ' ' || t.back() == '\t')) t.remove_suffix(1);
    if (httpmsg::HeaderNameEqual(t, token)) return true;
    if (comma == std::string_view::npos) break;
    list = list.substr(comma + 1);
  }
  return false;
}

namespace {

int UsableProcessors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
  return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace

HandlerPool::HandlerPool(int max, int core, PoolTiming timing)
    : max_(max < 1 ? 1 : max),
      core_(std::clamp(core > 0 ? core : std::max(2, UsableProcessors()), 1, max_)),
      timing_(timing) {}

void HandlerPool::StartWorkerLocked() {
  Slot* me = &slots_.emplace_back();
  peak_ = std::max(peak_, static_cast<int>(slots_.size()));
  workers_.Start("http handler", [this, me] { Work(me); });
}

void HandlerPool::Submit(std::function<void()> task) {
  base::MutexLock lk(mu_);
  queue_.push_back(std::move(task));
  if (stop_) {
    // Closing: a task that still comes runs on a thread of its own, joined with the others.
    StartWorkerLocked();
    return;
  }
  if (waiting_ > wakes_) {
    ++wakes_;
    work_cv_.Signal();
    return;
  }
  if (static_cast<int>(slots_.size()) < core_) {
    StartWorkerLocked();
    return;
  }
  // Every thread is running a handler: the first to finish takes this task, unless all of them
  // take long, which the watcher looks for.
  if (!watching_) {
    watching_ = true;
    if (!watcher_.joinable()) {
      watcher_ = base::Thread("http pool watch", [this] { Watch(); });
    } else {
      watch_cv_.Signal();
    }
  }
}

void HandlerPool::Work(Slot* me) {
  std::function<void()> task;
  for (;;) {
    {
      base::MutexLock lk(mu_);
      me->busy = false;
      while (queue_.empty() && !stop_) {
        // The core threads sleep until there is work; the others end after a while without.
        bool extra = static_cast<int>(slots_.size()) > core_;
        bool woke = true;
        ++waiting_;
        if (extra) {
          woke = work_cv_.WaitUntil(mu_, std::chrono::steady_clock::now() + timing_.idle_exit);
        } else {
          work_cv_.Wait(mu_);
        }
        --waiting_;
        if (wakes_ > 0) --wakes_;
        if (!woke && queue_.empty() && static_cast<int>(slots_.size()) > core_) break;
      }
      if (queue_.empty()) {
        slots_.remove_if([me](const Slot& s) { return &s == me; });
        return;
      }
      task = std::move(queue_.front());
      queue_.pop_front();
      me->busy = true;
      me->since = std::chrono::steady_clock::now();
    }
    try {
      task();
    } catch (const std::exception& e) {
      base::log::Printf("http: handler task failed: {}", e.what());
    } catch (...) {
      base::log::Printf("http: handler task failed");
    }
    task = nullptr;
  }
}

void HandlerPool::Watch() {
  base::MutexLock lk(mu_);
  int quiet = 0;
  while (!stop_) {
    if (!watching_) {
      watch_cv_.Wait(mu_);
      continue;
    }
    watch_cv_.WaitUntil(mu_, std::chrono::steady_clock::now() + timing_.stuck / 2);
    if (stop_) break;
    if (queue_.empty()) {
      // Nothing waited for a while: sleep until a task waits again.
      if (++quiet >= 20) watching_ = false;
      continue;
    }
    quiet = 0;
    if (waiting_ > wakes_) {
      ++wakes_;
      work_cv_.Signal();
      continue;
    }
    auto stuck_before = std::chrono::steady_clock::now() - timing_.stuck;
    bool any_moving = false;
    for (const Slot& s : slots_) any_moving = any_moving || !s.busy || s.since > stuck_before;
    if (!any_moving && static_cast<int>(slots_.size()) < max_) StartWorkerLocked();
  }
}

void HandlerPool::Shutdown() {
  {
    base::MutexLock lk(mu_);
    stop_ = true;
  }
  work_cv_.SignalAll();
  watch_cv_.SignalAll();
  watcher_.Join();
  workers_.JoinAll();
}

int HandlerPool::threads() const {
  base::MutexLock lk(mu_);
  return static_cast<int>(slots_.size());
}

int HandlerPool::peak_threads() const {
  base::MutexLock lk(mu_);
  return peak_;
}

namespace {

std::chrono::steady_clock::duration TickFor(const ServerOptions& o) {
  base::Duration shortest = std::min({o.read_header_timeout, o.idle_timeout, o.body_timeout, o.write_timeout});
  auto tick = std::chrono::duration_cast<std::chrono::steady_clock::duration>(shortest / 8);
  return std::clamp<std::chrono::steady_clock::duration>(tick, std::chrono::milliseconds(5), std::chrono::seconds(1));
}

}  // namespace
}  // namespace internal

using internal::ImplPtr;
using internal::tcp;
namespace net = internal::net;

namespace internal {
namespace {

// The loop this thread owns and the token it owns it by.
thread_local Loop* owned_loop = nullptr;
thread_local uint64_t owned_token = 0;

}  // namespace

Loop* OwnedLoop() {
  Loop* l = owned_loop;
  return l != nullptr && l->owner.load(std::memory_order_relaxed) == owned_token ? l : nullptr;
}

int CurrentThreadID() {
  thread_local const int tid = static_cast<int>(::gettid());
  return tid;
}

namespace {

// What the watcher learns of the thread that runs a brief handler: its CPU time, from the
// thread's CPU clock (exact also while it runs); whether it is blocked (asleep or in the kernel),
// from /proc/self/task/TID/stat; and the time it has waited for a CPU, from .../schedstat, which
// the kernel brings up to date each time the thread gets a CPU, so it is exact whenever the thread
// is not waiting for one now. The files stay open while the thread is the one looked at.
class ThreadProbe {
 public:
  ThreadProbe() = default;
  ThreadProbe(const ThreadProbe&) = delete;
  ThreadProbe& operator=(const ThreadProbe&) = delete;
  ~ThreadProbe() { Close(); }

  struct Sample {
    std::chrono::nanoseconds cpu{0};
    std::chrono::nanoseconds waited{0};
    bool blocked = false;
  };
  // Nullopt when the system does not tell. `state`: whether it is blocked is read too (the
  // dearest of the three); without it `blocked` reads false.
  std::optional<Sample> Of(int tid, bool state) {
    if (tid != tid_) {
      Close();
      tid_ = tid;
      stat_ = ::open(fmt::format("/proc/self/task/{}/stat", tid).c_str(), O_RDONLY | O_CLOEXEC);
      schedstat_ = ::open(fmt::format("/proc/self/task/{}/schedstat", tid).c_str(), O_RDONLY | O_CLOEXEC);
    }
    if (stat_ < 0 || schedstat_ < 0) return std::nullopt;
    Sample out;
    // The thread's CPU clock as the kernel numbers it (what pthread_getcpuclockid gives), from
    // the id, which stays safe to use once the thread has ended.
    clockid_t clock = static_cast<clockid_t>((~static_cast<unsigned>(tid) << 3) | 6);
    timespec t{};
    if (::clock_gettime(clock, &t) != 0) return std::nullopt;
    out.cpu = std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
    char buf[512];
    ssize_t n;
    if (state) {
      n = ::pread(stat_, buf, sizeof buf, 0);
      if (n <= 0) return std::nullopt;
      std::string_view stat(buf, static_cast<size_t>(n));
      // "TID (NAME) STATE ...": the name may hold anything, the last parenthesis ends it.
      size_t close = stat.rfind(')');
      if (close == std::string_view::npos || close + 2 >= stat.size()) return std::nullopt;
      out.blocked = stat[close + 2] == 'S' || stat[close + 2] == 'D';
    }
    // "NANOSECONDS_RUN NANOSECONDS_WAITED SLICES".
    n = ::pread(schedstat_, buf, sizeof buf - 1, 0);
    if (n <= 0) return std::nullopt;
    buf[n] = '\0';
    char* end = nullptr;
    std::strtoull(buf, &end, 10);
    if (end == buf || *end != ' ') return std::nullopt;
    char* start = end + 1;
    unsigned long long waited = std::strtoull(start, &end, 10);
    if (end == start) return std::nullopt;
    out.waited = std::chrono::nanoseconds(static_cast<int64_t>(waited));
    return out;
  }

 private:
  void Close() {
    if (stat_ >= 0) ::close(stat_);
    if (schedstat_ >= 0) ::close(schedstat_);
    stat_ = schedstat_ = -1;
    tid_ = 0;
  }
  int tid_ = 0;
  int stat_ = -1;
  int schedstat_ = -1;
};

// The watcher's look at one loop's brief handler: which one it follows, and from the first look
// at it, that look's sample and time, and the time the handler has been seen blocked since.
struct LoopLook {
  ThreadProbe probe;
  uint64_t token = 0;
  std::chrono::steady_clock::time_point since;
  std::chrono::steady_clock::time_point first_at;
  ThreadProbe::Sample first;
  std::chrono::nanoseconds blocked{0};
};

}  // namespace
}  // namespace internal

Server::Impl::Impl(Handler h, ServerOptions o)
    : handler(std::move(h)),
      opts(o),
      tick(internal::TickFor(o)),
      pool(o.max_handlers),
      budget(o.max_body_bytes_in_flight),
      max_connections(o.max_connections > 0 ? o.max_connections
                                            : ConnectionsWithinDescriptorLimit(kDefaultConnectionShare)) {
  auto [c, cancel_fn] = base::WithCancel(base::Context::Background());
  root = c;
  cancel = cancel_fn;
  int n = opts.io_threads < 1 ? 1 : opts.io_threads;
  for (int i = 0; i < n; ++i) loops.push_back(std::make_unique<internal::Loop>());
  for (auto& l : loops) {
    uint64_t token = next_token.fetch_add(1);
    l->owner.store(token);
    StartRunner(*l, token);
  }
}

void Server::Impl::StartRunner(internal::Loop& loop, uint64_t token) {
  runners_live.fetch_add(1);
  runners.Start("http io", [this, &loop, token] {
    RunLoop(loop, token);
    runners_live.fetch_sub(1);
  });
}

void Server::Impl::RunLoop(internal::Loop& loop, uint64_t token) {
  internal::owned_loop = &loop;
  internal::owned_token = token;
  // Until the loop stops, or is handed over while this thread ran a brief handler: then it ends
  // as soon as that handler has returned.
  while (loop.owner.load(std::memory_order_acquire) == token) {
    try {
      if (loop.io.run_one() == 0) break;
    } catch (const std::exception& e) {
      // A connection whose operation threw still ends by its deadline.
      base::log::Printf("http: I/O task failed: {}", e.what());
    }
  }
  internal::owned_loop = nullptr;
  internal::owned_token = 0;
}

void Server::Impl::HandOverOwned(internal::Loop& loop) {
  base::MutexLock lk(loop.brief_mu);
  uint64_t me = loop.owner.load(std::memory_order_relaxed);
  // Only inside a brief handler: the connection code after it knows to post what follows.
  if (loop.brief_token != me) return;
  uint64_t token = next_token.fetch_add(1);
  loop.owner.store(token, std::memory_order_release);
  StartRunner(loop, token);
}

namespace {
// Every connection of a loop waits while a handler holds it: a short allowance, which the watcher
// looks at as often (a wake-up of it costs about as much as a call, so not more often).
constexpr auto kStuck = std::chrono::milliseconds(3);
// A loop's owner beats at most once a millisecond; a loop that has not beaten for kSilentNs is
// silent. Long enough that an owner kept from its CPU a while (a busy machine) rarely sends the
// watcher back to ticking often, short enough that a held loop is handed over soon.
constexpr int64_t kBeatNs = 1'000'000;
constexpr int64_t kSilentNs = 20'000'000;
// The watcher's tick while every loop beats: for a loop held while its peers fall quiet, which
// no peer then sees.
constexpr auto kSlowTick = std::chrono::milliseconds(25);
}  // namespace

bool Server::Impl::AllBeating(int64_t at) const {
  if (loops.size() < 2) return false;
  for (const auto& l : loops) {
    if (at - l->brief_beat_ns.load(std::memory_order_relaxed) >= kSilentNs) return false;
  }
  return true;
}

void Server::Impl::WatchBrief(internal::Loop& loop, std::chrono::steady_clock::time_point now) {
  if (loops.size() < 2) return ArmWatch(now);
  int64_t at = SteadyNanos(now);
  if (at - loop.brief_beat_ns.load(std::memory_order_relaxed) >= kBeatNs) {
    loop.brief_beat_ns.store(at, std::memory_order_relaxed);
  }
  if (AllBeating(at)) return ArmSlowWatch(at);
  ArmWatch(now);
}

void Server::Impl::ArmWatch(std::chrono::steady_clock::time_point now) {
  // Re-armed once in a while, so a stream of brief handlers costs the watcher no wake-up each.
  int64_t at = SteadyNanos(now);
  if (watch_sleep.load(std::memory_order_relaxed) == kWatchTicking &&
      watch_until_ns.load(std::memory_order_relaxed) - at > 50'000'000) {
    return;
  }
  base::MutexLock lk(watch_mu);
  if (watch_stop) return;
  watch_until_ns.store(at + 100'000'000, std::memory_order_relaxed);
  if (!watcher.joinable()) {
    watcher = base::Thread("http loop watch", [this] { WatchLoops(); });
  } else if (watch_sleep.load(std::memory_order_relaxed) != kWatchTicking) {
    watch_cv.Signal();
  }
}

void Server::Impl::ArmSlowWatch(int64_t at) {
  if (watch_sleep.load(std::memory_order_relaxed) != kWatchAsleep &&
      slow_watch_until_ns.load(std::memory_order_relaxed) - at > 500'000'000) {
    return;
  }
  base::MutexLock lk(watch_mu);
  if (watch_stop) return;
  slow_watch_until_ns.store(at + 1'000'000'000, std::memory_order_relaxed);
  if (!watcher.joinable()) {
    watcher = base::Thread("http loop watch", [this] { WatchLoops(); });
  } else if (watch_sleep.load(std::memory_order_relaxed) == kWatchAsleep) {
    watch_cv.Signal();
  }
}

void Server::Impl::WatchLoops() {
  constexpr auto stuck = kStuck;
  std::vector<internal::LoopLook> looks(loops.size());
  // A handler is followed until it returns or its loop is handed over, also past the time armed.
  bool following = false;
  base::MutexLock lk(watch_mu);
  while (!watch_stop) {
    auto now = std::chrono::steady_clock::now();
    int64_t at = SteadyNanos(now);
    int64_t until = watch_until_ns.load(std::memory_order_relaxed);
    bool often = following || (at < until && !AllBeating(at));
    if (!often && at >= until && at >= slow_watch_until_ns.load(std::memory_order_relaxed)) {
      watch_sleep.store(kWatchAsleep, std::memory_order_relaxed);
      watch_cv.Wait(watch_mu);
      watch_sleep.store(kWatchTicking, std::memory_order_relaxed);
      continue;
    }
    watch_sleep.store(often ? kWatchTicking : kWatchSlow, std::memory_order_relaxed);
    watch_cv.WaitUntil(watch_mu, now + (often ? std::chrono::steady_clock::duration(stuck) : kSlowTick));
    watch_sleep.store(kWatchTicking, std::memory_order_relaxed);
    if (watch_stop) break;
    // Every loop has beaten within kSilentNs: none is held longer than that, and one that is
    // held now falls silent before long, which its peers report. Nothing to read.
    if (!following && AllBeating(SteadyNanos(std::chrono::steady_clock::now()))) continue;
    following = false;
    for (size_t i = 0; i < loops.size(); ++i) {
      internal::Loop& l = *loops[i];
      internal::LoopLook& look = looks[i];
      uint64_t owner, token;
      std::chrono::steady_clock::time_point since;
      int tid;
      {
        base::MutexLock blk(l.brief_mu);
        owner = l.owner.load(std::memory_order_relaxed);
        token = l.brief_token;
        since = l.brief_since;
        tid = l.brief_tid;
      }
      bool running = token != 0 && token == owner;
      if (!running) {
        look.token = 0;
        continue;
      }
      // Read outside the loop's lock, which the handler's thread takes at each brief handler.
      auto now = std::chrono::steady_clock::now();
      // A first look needs no state: it only sets where the handler's own time counts from.
      bool first = look.token != token || look.since != since;
      std::optional<internal::ThreadProbe::Sample> sample = look.probe.Of(tid, !first);
      std::chrono::nanoseconds held;
      if (!sample) {
        // Nothing known of the thread: the time since the handler started.
        held = now - since;
      } else if (first) {
        // The first look at this handler: what it holds counts from here, so a handler that waited
        // for a CPU before it is not taken for one that ran; a look comes within `stuck` of its
        // start, so one that runs on is handed over after twice that at most.
        look.token = token;
        look.since = since;
        look.first_at = now;
        look.first = *sample;
        look.blocked = std::chrono::nanoseconds(0);
        held = std::chrono::nanoseconds(0);
      } else {
        auto cpu = sample->cpu - look.first.cpu;
        if (sample->blocked) {
          // Not waiting for a CPU now, so its waits are all counted: the rest of the time since
          // the first look it was blocked.
          look.blocked = std::max(look.blocked, now - look.first_at - cpu - (sample->waited - look.first.waited));
        }
        held = look.blocked + cpu;
      }
      if (held < stuck) {
        following = true;
        continue;
      }
      base::MutexLock blk(l.brief_mu);
      if (l.brief_token != token || l.owner.load(std::memory_order_relaxed) != token || l.brief_since != since) {
        continue;
      }
      // The owner is held by a handler that takes long: the loop goes on on a new thread.
      uint64_t next = next_token.fetch_add(1);
      l.owner.store(next, std::memory_order_release);
      StartRunner(l, next);
      look.token = 0;
    }
  }
}

void Server::Impl::Track(const std::shared_ptr<internal::Abortable>& a) {
  bool refuse;
  {
    base::MutexLock lk(ops_mu);
    refuse = dead || closing;
    if (!refuse) live.insert(a);
  }
  if (refuse) a->Abort();
}

void Server::Impl::Untrack(const std::shared_ptr<internal::Abortable>& a) {
  base::MutexLock lk(ops_mu);
  live.erase(a);
}

namespace {
// Descriptors taken from the remote servers' shared budget (ServerOptions::descriptor_cost).
std::atomic<int64_t> remote_descriptors{0};

void Decrement(std::unordered_map<std::string, int>& counts, const std::string& key) {
  if (auto it = counts.find(key); it != counts.end() && --it->second <= 0) counts.erase(it);
}
}  // namespace

std::shared_ptr<internal::ConnectionSlot> Server::Impl::TakeSlot(const std::string& address,
                                                                 std::string_view* refused) {
  base::MutexLock lk(ops_mu);
  auto from = per_address.find(address);
  int open = from == per_address.end() ? 0 : from->second;
  if (opts.max_connections_per_address > 0 && open >= opts.max_connections_per_address) {
    *refused = "its address is at its connection limit";
    return nullptr;
  }
  if (!vouched_per_address.contains(address)) {
    auto u = unvouched_per_address.find(address);
    int mine = u == unvouched_per_address.end() ? 0 : u->second;
    if (opts.unvouched_connections_per_address > 0 && mine >= opts.unvouched_connections_per_address) {
      *refused = "its address is at its limit of connections not signed in";
      return nullptr;
    }
    if (opts.reserved_for_vouched > 0 && unvouched >= max_connections - opts.reserved_for_vouched) {
      *refused = "the connections not signed in fill their share";
      return nullptr;
    }
  }
  if (opts.descriptor_cost > 0) {
    int64_t cost = opts.descriptor_cost;
    if (remote_descriptors.fetch_add(cost) + cost > RemoteDescriptorBudget()) {
      remote_descriptors.fetch_sub(cost);
      *refused = "the remote servers' descriptor budget is spent";
      return nullptr;
    }
  }
  ++per_address[address];
  ++unvouched_per_address[address];
  ++unvouched;
  ++connections;
  return std::make_shared<internal::ConnectionSlot>(shared_from_this(), address);
}

void Server::Impl::LogRefusal(const std::string& address, std::string_view why) {
  auto now = std::chrono::steady_clock::now();
  int64_t count;
  {
    base::MutexLock lk(ops_mu);
    ++refusals_unlogged;
    if (now < next_refusal_log) return;
    next_refusal_log = now + std::chrono::seconds(10);
    count = refusals_unlogged;
    refusals_unlogged = 0;
  }
  // Once per ten seconds at most: a flood must not fill the log as well.
  base::log::Printf("http: refused a connection from {}: {} ({} refused since the last note)", address, why, count);
}

void Server::Impl::VouchSlot(const std::string& address) {
  base::MutexLock lk(ops_mu);
  --unvouched;
  Decrement(unvouched_per_address, address);
  ++vouched_per_address[address];
}

void Server::Impl::GiveSlot(const std::string& address, bool vouched) {
  std::vector<std::function<void()>> resume;
  if (opts.descriptor_cost > 0) remote_descriptors.fetch_sub(opts.descriptor_cost);
  {
    base::MutexLock lk(ops_mu);
    --connections;
    Decrement(per_address, address);
    if (vouched) {
      Decrement(vouched_per_address, address);
    } else {
      --unvouched;
      Decrement(unvouched_per_address, address);
    }
    if (connections < max_connections) resume.swap(paused_accepts);
  }
  for (auto& r : resume) r();
}

namespace internal {
ConnectionSlot::~ConnectionSlot() { server_->GiveSlot(address_, vouched_.load()); }
void ConnectionSlot::Vouch() {
  if (!vouched_.exchange(true)) server_->VouchSlot(address_);
}
}  // namespace internal

void Server::Impl::Close() {
  {
    base::MutexLock lk(close_mu);
    if (closed) return;
    closed = true;
  }
  std::vector<std::shared_ptr<tcp::acceptor>> accs;
  std::set<std::shared_ptr<internal::Abortable>> conns;
  std::vector<std::function<void()>> paused;
  {
    base::MutexLock lk(ops_mu);
    closing = true;
    accs.swap(acceptors);
    conns.swap(live);
    paused.swap(paused_accepts);
  }
  // An accept loop waiting for a free slot ends now (it reports the close).
  for (auto& p : paused) p();
  for (auto& a : accs) {
    std::promise<void> p;
    net::post(a->get_executor(), [a, &p] {
      boost::system::error_code ignored;
      a->close(ignored);
      p.set_value();
    });
    p.get_future().wait();
  }
  cancel(base::Error(kErrServerClosed));
  for (auto& c : conns) c->Abort();
  pool.Shutdown();
  base::Thread watch;
  {
    base::MutexLock lk(watch_mu);
    watch_stop = true;
    watch = std::move(watcher);
  }
  watch_cv.SignalAll();
  watch.Join();
  std::set<std::shared_ptr<internal::Abortable>> rest;
  {
    base::MutexLock lk(ops_mu);
    dead = true;
    for (auto& op : ops) {
      base::MutexLock olk(op->mu);
      op->abandoned = true;
      op->cv.SignalAll();
    }
    rest.swap(live);
  }
  for (auto& c : rest) c->Abort();
  for (auto& l : loops) {
    l->work.reset();
    l->io.stop();
  }
  // Every thread that ran a loop, a brief handler's included (as the pool's, it is waited for).
  runners.JoinAll();
  // Aborts are posted to the connections' loops; a stop can overtake them, which would leave
  // sockets open (and their peers waiting) for the life of the process. Run what is left here:
  // the posted closes, then the handlers of the operations they cancel.
  auto drain = [this] {
    for (auto& l : loops) {
      l->io.restart();
      for (int i = 0; i < 1000; ++i) {
        try {
          if (l->io.poll() == 0) break;
        } catch (const std::exception& e) {
          base::log::Printf("http: closing server: {}", e.what());
        }
      }
    }
  };
  drain();
  {
    base::MutexLock lk(ops_mu);
    drained = true;
  }
  // What was posted since the first drain; from now on nothing is.
  drain();
}

Listener::Listener(Listener&& o) noexcept : fd_(o.fd_), host_(std::move(o.host_)), port_(o.port_) { o.fd_ = -1; }
Listener& Listener::operator=(Listener&& o) noexcept {
  if (this != &o) {
    Close();
    fd_ = o.fd_;
    host_ = std::move(o.host_);
    port_ = o.port_;
    o.fd_ = -1;
  }
  return *this;
}
Listener::~Listener() { Close(); }
std::string Listener::address() const {
  if (host_.find(':') != std::string::npos) return fmt::format("[{}]:{}", host_, port_);
  return fmt::format("{}:{}", host_, port_);
}
int Listener::Release() {
  int fd = fd_;
  fd_ = -1;
  return fd;
}
void Listener::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

base::Result<Listener> ListenTCP(const std::string& host_port) {
  size_t colon = host_port.rfind(':');
  if (colon == std::string::npos) return base::Errorf("listen tcp {}: missing port", host_port);
  std::string host = host_port.substr(0, colon);
  std::string port_text = host_port.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host.empty()) host = "0.0.0.0";
  char* end = nullptr;
  long port = std::strtol(port_text.c_str(), &end, 10);
  if (port_text.empty() || *end != '\0' || port < 0 || port > 65535)
    return base::Errorf("listen tcp {}: invalid port", host_port);
  boost::system::error_code ec;
  auto addr = net::ip::make_address(host, ec);
  if (ec) return base::Errorf("listen tcp {}: invalid address {}", host_port, base::Quote(host));
  int family = addr.is_v6() ? AF_INET6 : AF_INET;
  int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::Errno("listen tcp", host_port, errno);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  tcp::endpoint ep(addr, static_cast<unsigned short>(port));
  if (::bind(fd, ep.data(), ep.size()) != 0 || ::listen(fd, 1024) != 0) {
    int e = errno;
    ::close(fd);
    return base::Errno("listen tcp", host_port, e);
  }
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  int bound = family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port)
                                 : ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  return Listener(fd, addr.to_string(), bound);
}

Server::Server(Handler handler, ServerOptions options) : impl_(std::make_shared<Impl>(std::move(handler), options)) {}
Server::~Server() { Close(); }
void Server::Close() { impl_->Close(); }
uint64_t Server::body_bytes_in_flight() const { return impl_->budget.used(); }
int Server::open_connections() const {
  base::MutexLock lk(impl_->ops_mu);
  return impl_->connections;
}

int64_t RemoteDescriptorBudget() {
  rlimit limit{};
  uint64_t soft = 1024;
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) soft = limit.rlim_cur;
  uint64_t reserve = std::max<uint64_t>(256, soft / 4);
  return soft > reserve ? static_cast<int64_t>(soft - reserve) : 0;
}

int64_t RemoteDescriptorsInUse() { return remote_descriptors.load(); }

int ConnectionsWithinDescriptorLimit(double share) {
  rlimit limit{};
  uint64_t soft = 1024;
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) soft = limit.rlim_cur;
  uint64_t reserve = std::max<uint64_t>(128, soft / 8);
  double usable = soft > reserve ? static_cast<double>(soft - reserve) : 0;
  return std::clamp(static_cast<int>(usable * share), 16, 4096);
}

namespace {

// A connection past its address's limit: told so if the socket takes it at once, then closed.
void RefuseConnection(internal::Socket& sock) {
  static constexpr std::string_view kTooMany =
      "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\n"
      "Content-Length: 39\r\nRetry-After: 1\r\nConnection: close\r\n\r\n"
      "too many connections from this address\n";
  boost::system::error_code ignored;
  sock.non_blocking(true, ignored);
  sock.write_some(net::buffer(kTooMany.data(), kTooMany.size()), ignored);
  sock.shutdown(tcp::socket::shutdown_both, ignored);
  sock.close(ignored);
}

void AcceptLoop(ImplPtr impl, std::shared_ptr<tcp::acceptor> acc, std::shared_ptr<net::ssl::context> tls,
                std::shared_ptr<std::function<void(base::Error)>> on_end) {
  bool closing;
  {
    base::MutexLock lk(impl->ops_mu);
    closing = impl->closing;
    if (!closing && impl->connections >= impl->max_connections) {
      // Full: leave new connections in the listen queue until one of ours ends.
      impl->paused_accepts.push_back([impl, acc, tls, on_end] {
        net::post(acc->get_executor(), [impl, acc, tls, on_end] { AcceptLoop(impl, acc, tls, on_end); });
      });
      return;
    }
  }
  if (closing) {
    if (*on_end) (*on_end)(base::Error(kErrServerClosed));
    return;
  }
  internal::Loop& loop = impl->NextLoop();
  acc->async_accept(
      loop.io.get_executor(), [impl, acc, tls, on_end](boost::system::error_code ec, internal::Socket sock) {
        if (ec) {
          bool closed;
          {
            base::MutexLock lk(impl->ops_mu);
            closed = impl->closing;
          }
          if (!closed && (ec == net::error::no_descriptors || ec == net::error::connection_aborted ||
                          ec == boost::system::errc::too_many_files_open_in_system)) {
            // Out of descriptors or a peer gave up mid-accept: keep serving after a short pause.
            auto timer = std::make_shared<net::steady_timer>(acc->get_executor(), std::chrono::milliseconds(50));
            timer->async_wait(
                [impl, acc, tls, on_end, timer](boost::system::error_code) { AcceptLoop(impl, acc, tls, on_end); });
            return;
          }
          if (*on_end) {
            (*on_end)(closed || ec == net::error::operation_aborted ? base::Error(kErrServerClosed)
                                                                    : internal::FromCode("http: accept", ec));
          }
          return;
        }
        boost::system::error_code ignored;
        sock.set_option(tcp::no_delay(true), ignored);
        auto remote_ep = sock.remote_endpoint(ignored);
        std::string address = remote_ep.address().to_string();
        std::string_view refused;
        std::shared_ptr<internal::ConnectionSlot> slot = impl->TakeSlot(address, &refused);
        if (!slot) {
          impl->LogRefusal(address, refused);
          RefuseConnection(sock);
          AcceptLoop(impl, acc, tls, on_end);
          return;
        }
        std::string remote = fmt::format("{}:{}", address, remote_ep.port());
        // The connection starts on its own loop.
        auto ex = sock.get_executor();
        net::post(ex, [impl, tls, s = std::make_shared<internal::Socket>(std::move(sock)), remote = std::move(remote),
                       slot = std::move(slot)]() mutable {
          if (tls) {
            internal::StartTlsSession(impl, std::move(*s), *tls, std::move(remote), std::move(slot));
          } else {
            internal::StartPlainSession(impl, std::move(*s), std::move(remote), std::move(slot));
          }
        });
        AcceptLoop(impl, acc, tls, on_end);
      });
}

}  // namespace

base::Error Server::Serve(Listener listener, std::optional<TLSConfig> tls, std::function<void(base::Error)> on_end) {
  if (!listener.valid()) return base::Error::New("http: serve: invalid listener");
  std::shared_ptr<net::ssl::context> tls_ctx;
  if (tls) {
    try {
      tls_ctx = std::make_shared<net::ssl::context>(net::ssl::context::tls_server);
      tls_ctx->set_options(net::ssl::context::default_workarounds | net::ssl::context::no_sslv2 |
                           net::ssl::context::no_sslv3 | net::ssl::context::no_tlsv1 | net::ssl::context::no_tlsv1_1 |
                           net::ssl::context::single_dh_use);
      tls_ctx->use_certificate_chain(net::buffer(tls->certificate_pem));
      tls_ctx->use_private_key(net::buffer(tls->private_key_pem), net::ssl::context::pem);
    } catch (const std::exception& e) {
      return base::Errorf("http: TLS configuration: {}", e.what());
    }
  }
  auto acc = std::make_shared<tcp::acceptor>(impl_->loops[0]->io.get_executor());
  boost::system::error_code ec;
  bool v6 = listener.host().find(':') != std::string::npos;
  int fd = listener.Release();
  acc->assign(v6 ? tcp::v6() : tcp::v4(), fd, ec);
  if (ec) {
    ::close(fd);
    return internal::FromCode("http: serve", ec);
  }
  {
    base::MutexLock lk(impl_->ops_mu);
    if (impl_->closing) return base::Error(kErrServerClosed);
    impl_->acceptors.push_back(acc);
  }
  auto end = std::make_shared<std::function<void(base::Error)>>(std::move(on_end));
  net::post(acc->get_executor(), [impl = impl_, acc, tls_ctx, end] { AcceptLoop(impl, acc, tls_ctx, end); });
  return {};
}

}  // namespace platform::http
