#pragma once
// Private to this folder: the state one Server shares with its connections, and what the plain
// and TLS connection files (compiled apart, to keep each file's build short) need of each other.

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/error.hpp>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/sync.h"
#include "base/thread.h"
#include "platform/http/parser.h"
#include "platform/http/server.h"

namespace platform::http::internal {

namespace net = boost::asio;
using tcp = net::ip::tcp;
using Executor = net::io_context::executor_type;
// Sockets and timers bound to one I/O thread's loop, without a type-erased executor.
using Socket = net::basic_stream_socket<tcp, Executor>;
using Timer =
    net::basic_waitable_timer<std::chrono::steady_clock, net::wait_traits<std::chrono::steady_clock>, Executor>;

// A Boost error code as one of ours: system errors become base::SysError (so Is and As work),
// the end of a stream kErrEOF, time-outs kErrIOTimeout, a closed websocket kErrWebSocketClosed.
base::Error FromCode(std::string_view op, const boost::system::error_code& ec);

// Runs handlers on a few threads, and on more (up to `max`) only while tasks wait behind
// handlers that block. A handler-pool hop is paid by every request that leaves an I/O thread, so
// the pool keeps few threads and wakes one only when no thread will come back to the queue by
// itself: a task submitted while every thread is running a short handler waits for the first to
// finish instead. A watcher ticks while tasks wait; when every thread has run its handler for
// longer than `stuck`, it starts another, so a slow handler holds up no other request for longer
// than that. Threads above the core number end after a while without work.
struct PoolTiming {
  // A handler running this long counts as blocked.
  std::chrono::milliseconds stuck{5};
  // A thread above the core number ends after this long without work.
  std::chrono::milliseconds idle_exit{10000};
};

class HandlerPool {
 public:
  // `core`: the threads kept once started (at most `max`); 0: the processors this process may
  // run on, at least 2.
  explicit HandlerPool(int max, int core = 0, PoolTiming timing = {});
  ~HandlerPool() { Shutdown(); }
  void Submit(std::function<void()> task) EXCLUDES(mu_);
  // Runs what is queued, then joins every thread.
  void Shutdown() EXCLUDES(mu_);
  // Threads running now (the watcher not counted), and the most there were at once.
  int threads() const EXCLUDES(mu_);
  int peak_threads() const EXCLUDES(mu_);

 private:
  struct Slot {
    bool busy = false;
    std::chrono::steady_clock::time_point since;
  };
  void StartWorkerLocked() REQUIRES(mu_);
  void Work(Slot* me) EXCLUDES(mu_);
  void Watch() EXCLUDES(mu_);

  const int max_;
  const int core_;
  const PoolTiming timing_;
  mutable base::Mutex mu_;
  base::CondVar work_cv_;
  base::CondVar watch_cv_;
  std::deque<std::function<void()>> queue_ GUARDED_BY(mu_);
  std::list<Slot> slots_ GUARDED_BY(mu_);
  int peak_ GUARDED_BY(mu_) = 0;
  // Threads waiting for work, and signals sent to them not yet taken.
  int waiting_ GUARDED_BY(mu_) = 0;
  int wakes_ GUARDED_BY(mu_) = 0;
  // The watcher ticks (tasks waited lately) or sleeps until a task waits again.
  bool watching_ GUARDED_BY(mu_) = false;
  bool stop_ GUARDED_BY(mu_) = false;
  base::ThreadGroup workers_;
  base::Thread watcher_;
};

// One blocking wait for an operation that runs on an I/O thread. A closed server wakes every
// waiter, so no thread is left waiting on an I/O loop that has stopped.
struct Op {
  base::Mutex mu;
  base::CondVar cv;
  bool done GUARDED_BY(mu) = false;
  bool abandoned GUARDED_BY(mu) = false;
  // The outcome: written under `mu` until the op is done or abandoned, then no more, so the
  // waiter reads it without the lock once Await has returned.
  boost::system::error_code ec;
  size_t bytes = 0;

  void Complete(boost::system::error_code e, size_t n = 0) {
    base::MutexLock lk(mu);
    // An abandoned waiter, or one woken by an earlier completion, may already be reading its
    // outcome.
    if (abandoned || done) return;
    ec = e;
    bytes = n;
    done = true;
    cv.SignalAll();
  }
};

// One connection's place in its server's connection count (in all and for its remote address):
// taken when the connection is accepted, given back when the last holder drops it, which lets a
// paused accept loop go on.
class ConnectionSlot {
 public:
  ConnectionSlot(std::shared_ptr<Server::Impl> server, std::string address)
      : server_(std::move(server)), address_(std::move(address)) {}
  ~ConnectionSlot();
  ConnectionSlot(const ConnectionSlot&) = delete;
  ConnectionSlot& operator=(const ConnectionSlot&) = delete;
  // A handler vouched for a request of this connection. Any thread; once.
  void Vouch();

 private:
  std::shared_ptr<Server::Impl> server_;
  std::string address_;
  std::atomic<bool> vouched_{false};
};

class Abortable {
 public:
  virtual ~Abortable() = default;
  // Closes the connection soon, from any thread.
  virtual void Abort() = 0;

  // Held by whoever owns the connection's socket now (the HTTP connection, then its websocket),
  // and dropped when the socket closes.
  std::shared_ptr<ConnectionSlot> slot;
};

// The calling thread's id (as /proc names it).
int CurrentThreadID();

// One I/O loop: a connection lives on one loop, so its handlers never need a strand or a lock
// against each other. One thread at a time runs it, its owner. A brief handler (Expect::kBrief)
// runs on the owner; should it hold the loop for longer than `stuck` by itself (running or
// blocked, but not waiting for a CPU, which another thread would wait for as well), or wait for an
// operation of the loop, the loop is handed to a new thread and the old one ends once its handler
// returns.
struct Loop {
  net::io_context io;
  net::executor_work_guard<Executor> work{io.get_executor()};
  // The owner's token; changed only under brief_mu, while a brief handler runs on the owner.
  std::atomic<uint64_t> owner{0};
  base::Mutex brief_mu;
  // The owner running a brief handler, and since when; 0 when none runs.
  uint64_t brief_token GUARDED_BY(brief_mu) = 0;
  std::chrono::steady_clock::time_point brief_since GUARDED_BY(brief_mu);
  // The thread that ran the latest brief handler.
  int brief_tid GUARDED_BY(brief_mu) = 0;
  // When this loop's owner last started a brief handler, to the millisecond: read by the other
  // owners at each of theirs, so on a line of its own. A loop that stops beating while the others
  // go on is held by a handler (or kept from its CPU, or idle): they then arm the watcher.
  alignas(64) std::atomic<int64_t> brief_beat_ns{0};
};

// The loop the calling thread owns now; null on any other thread.
Loop* OwnedLoop();

}  // namespace platform::http::internal

namespace platform::http {

struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
  Impl(Handler h, ServerOptions o);

  // Runs `start(op)` on `exec` and waits until it completes the op or the server stops.
  template <class Exec, class Fn>
  std::shared_ptr<internal::Op> Await(const Exec& exec, Fn start) {
    // A brief handler on the loop's own thread would wait for itself: the loop goes on elsewhere.
    if (internal::Loop* owned = internal::OwnedLoop(); owned != nullptr && &exec.context() == &owned->io) {
      HandOverOwned(*owned);
    }
    auto op = std::make_shared<internal::Op>();
    {
      base::MutexLock lk(ops_mu);
      if (dead) {
        op->ec = internal::net::error::operation_aborted;
        return op;
      }
      ops.insert(op);
    }
    internal::net::post(exec, [op, start = std::move(start)]() mutable { start(op); });
    {
      base::MutexLock lk(op->mu);
      while (!op->done && !op->abandoned) op->cv.Wait(op->mu);
      if (!op->done) op->ec = internal::net::error::operation_aborted;
    }
    base::MutexLock lk(ops_mu);
    ops.erase(op);
    return op;
  }

  // Runs `fn` on `exec`'s loop; once the server has closed and its loops ran for the last time,
  // here and now: a handler queued on a loop that never runs again would keep its connection,
  // and through it the server, alive for good.
  template <class Exec, class Fn>
  void PostOrRun(const Exec& exec, Fn fn) {
    {
      base::MutexLock lk(ops_mu);
      if (!drained) return internal::net::post(exec, std::move(fn));
    }
    fn();
  }

  // Runs `fn` on the calling thread, the owner of `loop`, watched: should it run longer than the
  // pool's `stuck` time, the loop goes on on a new thread. True when that happened: the caller
  // no longer owns the loop and must post what follows to it. False without running `fn` when
  // the caller does not own the loop or too many threads run loops already (`ran` tells).
  template <class Fn>
  bool RunBrief(internal::Loop& loop, Fn&& fn, bool& ran) {
    ran = false;
    uint64_t me = loop.owner.load(std::memory_order_relaxed);
    if (internal::OwnedLoop() != &loop || runners_live.load(std::memory_order_relaxed) >= kMaxRunners) return false;
    auto now = std::chrono::steady_clock::now();
    int tid = internal::CurrentThreadID();
    {
      base::MutexLock lk(loop.brief_mu);
      loop.brief_token = me;
      loop.brief_since = now;
      loop.brief_tid = tid;
    }
    WatchBrief(loop, now);
    ran = true;
    // Only this run's own mark is cleared: once the loop was handed over, the new owner may be
    // running a brief handler of its own, whose mark the watcher and HandOverOwned go by.
    struct End {
      internal::Loop& loop;
      uint64_t me;
      ~End() {
        base::MutexLock lk(loop.brief_mu);
        if (loop.brief_token == me) loop.brief_token = 0;
      }
    };
    {
      End end{loop, me};
      fn();
    }
    return loop.owner.load(std::memory_order_acquire) != me;
  }
  // From the owner of `loop` in a brief handler that is about to wait for the loop: hands the
  // loop to a new thread first.
  void HandOverOwned(internal::Loop& loop);

  void Track(const std::shared_ptr<internal::Abortable>& a);
  void Untrack(const std::shared_ptr<internal::Abortable>& a);
  // A slot for a connection just accepted from `address`; null when that address is at its
  // limit. The server-wide limit is kept by the accept loop, which waits before accepting.
  std::shared_ptr<internal::ConnectionSlot> TakeSlot(const std::string& address, std::string_view* refused);
  void LogRefusal(const std::string& address, std::string_view why);
  void GiveSlot(const std::string& address, bool vouched);
  void VouchSlot(const std::string& address);
  internal::Loop& NextLoop() { return *loops[next_loop.fetch_add(1, std::memory_order_relaxed) % loops.size()]; }
  internal::Loop& LoopOf(const internal::Executor& exec) {
    for (auto& l : loops) {
      if (&l->io == &exec.context()) return *l;
    }
    return *loops[0];
  }
  void Close();

  // Threads that run a loop, or ran one and are finishing the brief handler that held it, at
  // most this many (beyond it, brief handlers go to the pool).
  static constexpr int kMaxRunners = 64;
  // Starts a thread that owns `loop` under `token`. REQUIRES loop.brief_mu or the loop unstarted.
  void StartRunner(internal::Loop& loop, uint64_t token);
  void RunLoop(internal::Loop& loop, uint64_t token);
  static int64_t SteadyNanos(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  }
  // At the start of a brief handler on `loop`: sees that someone will look at it should it run
  // long. While every loop of several runs brief handlers, each beats as it starts one and a loop
  // that falls silent has its peers arm the watcher; so the watcher ticks often only while some
  // loop is silent (a server of one loop, one busy alone, or one held), and slowly otherwise, for
  // a loop held while its peers fall quiet.
  void WatchBrief(internal::Loop& loop, std::chrono::steady_clock::time_point now);
  // Whether every loop of several has started a brief handler lately.
  bool AllBeating(int64_t at) const;
  // Keeps the watcher ticking often for a while: a loop is silent.
  void ArmWatch(std::chrono::steady_clock::time_point now);
  // Keeps the watcher ticking slowly for a while: every loop beats.
  void ArmSlowWatch(int64_t at);
  void WatchLoops();

  Handler handler;
  ServerOptions opts;
  // How often each connection looks at its deadline: a fraction of the shortest time-out, so a
  // deadline costs a stored time per request and not a timer operation.
  std::chrono::steady_clock::duration tick;
  std::vector<std::unique_ptr<internal::Loop>> loops;
  std::atomic<size_t> next_loop{0};
  internal::HandlerPool pool;
  std::atomic<uint64_t> next_token{1};
  std::atomic<int> runners_live{0};
  base::ThreadGroup runners;
  // The watcher of brief handlers: ticks often until watch_until while a loop is silent, slowly
  // until slow_watch_until, then sleeps until armed again.
  std::atomic<int64_t> watch_until_ns{0};
  std::atomic<int64_t> slow_watch_until_ns{0};
  // How the watcher waits now (written under watch_mu, read without it by the arming side).
  static constexpr int kWatchTicking = 0, kWatchSlow = 1, kWatchAsleep = 2;
  std::atomic<int> watch_sleep{kWatchTicking};
  base::Mutex watch_mu;
  base::CondVar watch_cv;
  bool watch_stop GUARDED_BY(watch_mu) = false;
  base::Thread watcher GUARDED_BY(watch_mu);
  internal::BodyBudget budget;
  base::Context root = base::Context::Background();
  base::CancelFunc cancel;

  base::Mutex ops_mu;
  bool closing GUARDED_BY(ops_mu) = false;
  bool dead GUARDED_BY(ops_mu) = false;
  // The loops ran for the last time: what would be posted to them runs in place.
  bool drained GUARDED_BY(ops_mu) = false;
  std::set<std::shared_ptr<internal::Op>> ops GUARDED_BY(ops_mu);
  std::set<std::shared_ptr<internal::Abortable>> live GUARDED_BY(ops_mu);
  std::vector<std::shared_ptr<internal::tcp::acceptor>> acceptors GUARDED_BY(ops_mu);
  const int max_connections;
  int connections GUARDED_BY(ops_mu) = 0;
  std::unordered_map<std::string, int> per_address GUARDED_BY(ops_mu);
  // Connections not vouched for yet, all and per address; vouched ones per address.
  int unvouched GUARDED_BY(ops_mu) = 0;
  std::unordered_map<std::string, int> unvouched_per_address GUARDED_BY(ops_mu);
  std::unordered_map<std::string, int> vouched_per_address GUARDED_BY(ops_mu);
  std::chrono::steady_clock::time_point next_refusal_log GUARDED_BY(ops_mu){};
  int64_t refusals_unlogged GUARDED_BY(ops_mu) = 0;
  // Accept loops waiting for a connection to end; run (on their acceptor's loop) when one does.
  std::vector<std::function<void()>> paused_accepts GUARDED_BY(ops_mu);
  base::Mutex close_mu;
  bool closed GUARDED_BY(close_mu) = false;
};

namespace internal {

using ImplPtr = std::shared_ptr<Server::Impl>;

// Start serving one accepted connection (the files of the plain and the TLS connection).
void StartPlainSession(ImplPtr server, Socket socket, std::string remote, std::shared_ptr<ConnectionSlot> slot);
void StartTlsSession(ImplPtr server, Socket socket, net::ssl::context& tls, std::string remote,
                     std::shared_ptr<ConnectionSlot> slot);

// A connection handed over to a websocket (the files of the plain and the TLS websocket).
class Upgraded : public Abortable {
 public:
  // From a handler thread: answers the upgrade request and completes the handshake. On success,
  // the handle for the handler; on failure the connection is closed.
  virtual base::Result<std::shared_ptr<WebSocket>> Accept(std::string_view method, std::string_view target,
                                                          const httpmsg::Headers& request,
                                                          const httpmsg::Headers& extra) = 0;
};
std::shared_ptr<Upgraded> UpgradePlain(ImplPtr server, Socket&& socket);

}  // namespace internal
}  // namespace platform::http
