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
    // An abandoned waiter may already be reading its outcome.
    if (abandoned) return;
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

 private:
  std::shared_ptr<Server::Impl> server_;
  std::string address_;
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

// One I/O thread and its own loop: a connection lives on one loop, so its handlers never need a
// strand or a lock against each other.
struct Loop {
  net::io_context io{1};
  net::executor_work_guard<Executor> work{io.get_executor()};
  std::thread thread;
};

}  // namespace platform::http::internal

namespace platform::http {

struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
  Impl(Handler h, ServerOptions o);

  // Runs `start(op)` on `exec` and waits until it completes the op or the server stops.
  template <class Exec, class Fn>
  std::shared_ptr<internal::Op> Await(const Exec& exec, Fn start) {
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

  void Track(const std::shared_ptr<internal::Abortable>& a);
  void Untrack(const std::shared_ptr<internal::Abortable>& a);
  // A slot for a connection just accepted from `address`; null when that address is at its
  // limit. The server-wide limit is kept by the accept loop, which waits before accepting.
  std::shared_ptr<internal::ConnectionSlot> TakeSlot(const std::string& address);
  void GiveSlot(const std::string& address);
  internal::Loop& NextLoop() { return *loops[next_loop.fetch_add(1, std::memory_order_relaxed) % loops.size()]; }
  void Close();

  Handler handler;
  ServerOptions opts;
  // How often each connection looks at its deadline: a fraction of the shortest time-out, so a
  // deadline costs a stored time per request and not a timer operation.
  std::chrono::steady_clock::duration tick;
  std::vector<std::unique_ptr<internal::Loop>> loops;
  std::atomic<size_t> next_loop{0};
  internal::HandlerPool pool;
  internal::BodyBudget budget;
  base::Context root = base::Context::Background();
  base::CancelFunc cancel;

  base::Mutex ops_mu;
  bool closing GUARDED_BY(ops_mu) = false;
  bool dead GUARDED_BY(ops_mu) = false;
  std::set<std::shared_ptr<internal::Op>> ops GUARDED_BY(ops_mu);
  std::set<std::shared_ptr<internal::Abortable>> live GUARDED_BY(ops_mu);
  std::vector<std::shared_ptr<internal::tcp::acceptor>> acceptors GUARDED_BY(ops_mu);
  const int max_connections;
  int connections GUARDED_BY(ops_mu) = 0;
  std::unordered_map<std::string, int> per_address GUARDED_BY(ops_mu);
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
