/*
 * Builds a tree of nodes in which a cancel node owns its end state and a value node shares the
 * state above it. An end starts in CancelState::Cancel, reached from a CancelFunc, a deadline
 * timer or the parent's stop callback. It records the error, wakes waiters, then lets the stop
 * source carry the end down to the children. Nodes own only their parents, so a handle keeps its
 * ancestors alive but a parent does not keep its children.
 */
#include "base/context.h"

#include "base/sync.h"

namespace base {
namespace internal {

// Cancellation state shared by a cancel node and the value nodes below it.
struct CancelState {
  explicit CancelState(bool cancellable)
      : source(cancellable ? std::stop_source() : std::stop_source(std::nostopstate)) {}

  void Cancel(Error err, Error cause) {
    std::shared_ptr<Timer> t;
    {
      // The lock is released before the signal, the timer stop and request_stop: a child's
      // callback locks this same mutex to read err and cause, so holding it there would deadlock.
      MutexLock l(mu);
      if (done) return;
      done = true;
      this->err = std::move(err);
      // Falls back to the member, since the parameter `err` has been moved from. A plain cancel()
      // gives kErrCanceled for both.
      this->cause = cause ? std::move(cause) : this->err;
      t = std::move(timer);
    }
    cv.SignalAll();
    if (t) t->Stop();
    source.request_stop();  // runs children's and OnDone callbacks
  }

  Mutex mu;
  CondVar cv;
  bool done GUARDED_BY(mu) = false;
  Error err GUARDED_BY(mu);
  Error cause GUARDED_BY(mu);
  // The earlier of the context's own deadline and its parent's; empty when neither has one.
  std::optional<SteadyTime> deadline GUARDED_BY(mu);
  std::shared_ptr<Timer> timer GUARDED_BY(mu);
  // Set once at construction; thread-safe by itself.
  std::stop_source source;
  // Cancels this state when the parent ends. Declared last: destroyed first.
  std::unique_ptr<std::stop_callback<std::function<void()>>> parent_link;
};

// A value node sets key and value and shares its parent's cancel state. Other nodes leave key null
// and have a state of their own.
struct ContextNode {
  std::shared_ptr<ContextNode> parent;
  std::shared_ptr<CancelState> cancel;
  const void* key = nullptr;
  std::shared_ptr<const void> value;
};

}  // namespace internal

using internal::CancelState;
using internal::ContextNode;

namespace {

// The returned node may already be done, because its parent may have ended before the
// registration.
std::shared_ptr<ContextNode> NewCancelNode(const std::shared_ptr<ContextNode>& parent) {
  auto node = std::make_shared<ContextNode>();
  node->parent = parent;
  node->cancel = std::make_shared<CancelState>(true);
  CancelState* self = node->cancel.get();
  CancelState* up = parent->cancel.get();
  std::optional<SteadyTime> deadline;
  {
    MutexLock l(up->mu);
    deadline = up->deadline;
  }
  {
    MutexLock l(self->mu);
    self->deadline = deadline;
  }
  // Registering on a parent that has already ended runs the callback at once.
  self->parent_link = std::make_unique<std::stop_callback<std::function<void()>>>(
      up->source.get_token(), std::function<void()>([self, up] {
        // Copies the parent's result and releases its lock before Cancel takes this state's, so
        // the two locks are never nested.
        Error err, cause;
        {
          MutexLock l(up->mu);
          err = up->err;
          cause = up->cause;
        }
        self->Cancel(err, cause);
      }));
  return node;
}

}  // namespace

DoneCallback::~DoneCallback() = default;

bool Done::IsDone() const {
  MutexLock l(node_->cancel->mu);
  return node_->cancel->done;
}

void Done::Wait() const {
  CancelState& s = *node_->cancel;
  MutexLock l(s.mu);
  while (!s.done) s.cv.Wait(s.mu);
}

bool Done::WaitFor(Duration timeout) const {
  // Measured on the real steady clock: advancing an injected Clock does not use up `timeout`.
  CancelState& s = *node_->cancel;
  // A timeout too long to add to now waits without an end.
  const auto now = std::chrono::steady_clock::now();
  const auto deadline = timeout >= std::chrono::steady_clock::time_point::max() - now
                            ? std::chrono::steady_clock::time_point::max()
                            : now + timeout;
  MutexLock l(s.mu);
  while (!s.done) {
    // After a timeout `done` is read once more under the lock, so an end that comes together with
    // the deadline still returns true.
    if (!s.cv.WaitUntil(s.mu, deadline)) return s.done;
  }
  return true;
}

DoneCallback Done::OnDone(std::function<void()> fn) const {
  DoneCallback reg;
  // The background context's token has no stop state, so there `fn` is never called.
  reg.reg_ =
      std::make_shared<std::stop_callback<std::function<void()>>>(node_->cancel->source.get_token(), std::move(fn));
  return reg;
}

Context Context::Background() {
  static const std::shared_ptr<ContextNode> root = [] {
    auto n = std::make_shared<ContextNode>();
    n->cancel = std::make_shared<CancelState>(false);
    return n;
  }();
  return Context(root);
}

Error Context::Err() const {
  MutexLock l(node_->cancel->mu);
  return node_->cancel->err;
}

Error Context::Cause() const {
  MutexLock l(node_->cancel->mu);
  return node_->cancel->cause;
}

std::optional<SteadyTime> Context::Deadline() const {
  MutexLock l(node_->cancel->mu);
  return node_->cancel->deadline;
}

std::stop_token Context::StopToken() const { return node_->cancel->source.get_token(); }

const void* Context::FindValue(const void* key) const {
  // The nearest node wins, so a value set lower down hides the same key above it. Nodes without a
  // value have a null key, which no key's address equals.
  for (const ContextNode* n = node_.get(); n != nullptr; n = n->parent.get()) {
    if (n->key == key) return n->value.get();
  }
  return nullptr;
}

Context Context::MakeValue(const Context& parent, const void* key, std::shared_ptr<const void> value) {
  auto node = std::make_shared<ContextNode>();
  node->parent = parent.node_;
  node->cancel = parent.node_->cancel;
  node->key = key;
  node->value = std::move(value);
  return Context(std::move(node));
}

void CancelFunc::operator()(Error cause) const {
  // A default-constructed CancelFunc has no node and does nothing.
  if (!node_) return;
  node_->cancel->Cancel(expire_ ? Error(kErrDeadlineExceeded) : Error(kErrCanceled), std::move(cause));
}

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  auto node = NewCancelNode(parent.node_);
  return {Context(node), CancelFunc(node)};
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, SteadyTime at, Clock& clock) {
  auto node = NewCancelNode(parent.node_);
  CancelState* s = node->cancel.get();
  bool expired = false;
  {
    MutexLock l(s->mu);
    // Under a parent that ends in 10 s, an `at` of 60 s leaves the deadline at 10 s. The timer
    // below is still set for 60 s; the parent's earlier end arrives through parent_link.
    if (!s->deadline || at < *s->deadline) s->deadline = at;
    expired = s->done;
  }
  if (!expired) {
    Duration left = at - clock.SteadyNow();
    if (left <= Duration::zero()) {
      s->Cancel(kErrDeadlineExceeded, Error());
    } else {
      // Weak, so that a pending callback does not keep the state alive after the last handle is
      // gone.
      std::weak_ptr<CancelState> weak = node->cancel;
      auto timer = clock.AfterFunc(left, [weak] {
        if (auto st = weak.lock()) st->Cancel(kErrDeadlineExceeded, Error());
      });
      MutexLock l(s->mu);
      // The context can end between AfterFunc and this lock. Cancel then found no timer to stop,
      // so it is stopped here.
      if (s->done) {
        timer->Stop();
      } else {
        s->timer = std::move(timer);
      }
    }
  }
  return {Context(node), CancelFunc(node)};
}

Expiring WithSharedDeadline(const Context& parent, SteadyTime at) {
  auto node = NewCancelNode(parent.node_);
  CancelState* s = node->cancel.get();
  {
    MutexLock l(s->mu);
    // An `at` that has already passed ends nothing here: the context stays live until `expire`,
    // `cancel` or its parent ends it.
    if (!s->deadline || at < *s->deadline) s->deadline = at;
  }
  return Expiring{Context(node), CancelFunc(node), CancelFunc(node, /*expire=*/true)};
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration timeout, Clock& clock) {
  return WithDeadline(parent, clock.SteadyNow() + timeout, clock);
}

Context WithoutCancel(const Context& parent) {
  auto node = std::make_shared<ContextNode>();
  node->parent = parent.node_;
  // A fresh state has neither the parent's deadline nor its stop source; FindValue still reaches
  // the parent's values through `parent`.
  node->cancel = std::make_shared<CancelState>(false);
  return Context(std::move(node));
}

Error SleepFor(const Context& ctx, Duration d, Clock& clock) {
  auto [sleep_ctx, cancel] = WithTimeout(ctx, d, clock);
  sleep_ctx.done().Wait();
  // Asks `ctx`, because sleep_ctx has an error even after a full sleep. A zero or negative `d`
  // returns without blocking.
  if (Error err = ctx.Err()) return ctx.Cause();
  return {};
}

}  // namespace base
