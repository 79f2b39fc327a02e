/*
 * Plays a tailnet node whose status and failures are set by a test and whose calls are counted.
 * One mutex guards the node's changing state; a status change or notification goes through Fire,
 * which wakes the watches sleeping on the condition variable. Logout, SetHostname, Status and
 * Watch record a call before returning a scripted failure, so failed calls show in the counts too.
 * FakeNodes supplies the factory that makes such nodes, prepares them and, by default, keeps them
 * for the test.
 */
#include "platform/tailscale/testing/fake_node.h"

#include <thread>

#include "base/format.h"

namespace platform::tailscale::testing {

// The DNS name follows from the name: "desk" gives "desk.tailnet.test", the one name TLSConfig
// then accepts.
ConnectionStatus Running(const std::string& name) {
  ConnectionStatus st;
  st.state = "Running";
  st.identity = Identity{"100.64.0.7", name, name + ".tailnet.test"};
  st.https = true;
  st.node_id = "n-fake";
  return st;
}

FakeNode::FakeNode(std::string state_dir, std::string hostname)
    : state_dir_(std::move(state_dir)), hostname_(std::move(hostname)) {
  base::MutexLock lk(mu_);
  status_.state = "NoState";
  // Reads the member because the parameter has been moved from.
  status_.identity.name = hostname_;
}

// A counter instead of a flag lets several watches each compare it with the value they last saw,
// so none uses up another's notification.
void FakeNode::Fire() {
  ++notifications_;
  cv_.SignalAll();
}

base::Error FakeNode::Close() {
  base::MutexLock lk(mu_);
  // A scripted failure leaves the node open, and its watches go on.
  if (fail_close_) return fail_close_;
  closed_ = true;
  cv_.SignalAll();
  return {};
}

base::Result<http::Listener> FakeNode::Listen(const std::string& network, const std::string&) {
  {
    base::MutexLock lk(mu_);
    if (closed_) return base::Error(kErrNodeClosed);
    if (network != "tcp") return base::Errorf("tailscale: unsupported network {}", base::Quote(network));
  }
  // The address asked for is ignored: port 0 takes any free loopback port, so a test can ask for
  // ":80" without owning that port.
  return http::ListenTCP("127.0.0.1:0");
}

base::Error FakeNode::Logout(const base::Context&) {
  base::MutexLock lk(mu_);
  if (closed_) return base::Error(kErrNodeClosed);
  ++logouts_;
  // Returns before the status changes, so a failed logout notifies nobody.
  if (fail_logout_) return fail_logout_;
  status_.state = "NeedsLogin";
  status_.auth_url = "https://login.tailnet.test/a/fake";
  status_.identity.ipv4.clear();
  status_.identity.fqdn.clear();
  status_.https = false;
  Fire();
  return {};
}

base::Error FakeNode::SetHostname(const base::Context&, const std::string& name) {
  base::MutexLock lk(mu_);
  if (closed_) return base::Error(kErrNodeClosed);
  hostnames_set_.push_back(name);
  if (fail_hostname_) return fail_hostname_;
  status_.identity.name = name;
  Fire();
  return {};
}

base::Result<ConnectionStatus> FakeNode::Status(const base::Context&) {
  base::MutexLock lk(mu_);
  if (closed_) return base::Error(kErrNodeClosed);
  ++status_calls_;
  if (fail_status_) return fail_status_;
  return status_;
}

base::Result<http::TLSConfig> FakeNode::TLSConfig(const base::Context&, const std::string& dns_name) {
  {
    base::MutexLock lk(mu_);
    // A closed node answers nothing more, as a stopped node library would.
    if (closed_) return base::Error(kErrNodeClosed);
    // Logout clears both fields, so certificates are refused until a new status brings them back.
    if (!status_.https || dns_name != status_.identity.fqdn)
      return base::Errorf("tailscale: no certificate for {}", base::Quote(dns_name));
    // Counted on acceptance, so a request that then finds the node closed is included.
    ++certificates_;
  }
  // A certificate takes a while: a racing owner gets room to close and drop the node meanwhile.
  std::this_thread::yield();
  // The lock was released above, so closed_ may have changed and is tested again.
  base::MutexLock lk(mu_);
  if (closed_) return base::Error(kErrNodeClosed);
  return http::TLSConfig{"certificate of " + dns_name, "key of " + dns_name};
}

base::Error FakeNode::Watch(const base::Context& ctx, const std::function<void()>& changed) {
  uint64_t seen = 0;
  {
    base::MutexLock lk(mu_);
    if (closed_) return base::Error(kErrNodeClosed);
    ++watches_started_;
    // Leaves before the running count goes up and before changed() is called.
    if (fail_watch_) return fail_watch_;
    ++watches_running_;
    // Counted from here: a notification made while the first look below runs is still seen, as a
    // real node's watch delivers what changed after it began.
    seen = notifications_;
  }
  // The condition variable knows nothing of ctx, so its end must signal it. Taking mu_ keeps that
  // signal from falling between the loop's test of ctx and its wait.
  base::DoneCallback on_end = ctx.done().OnDone([this] {
    base::MutexLock lk(mu_);
    cv_.SignalAll();
  });
  changed();  // the current state comes at once
  mu_.lock();
  for (;;) {
    // Tested before the counter, so an ending watch drops a notification it has not delivered yet.
    if (ctx.Err() || closed_ || end_watch_) break;
    if (notifications_ != seen) {
      // Catches up in one step: with seen at 3 and the counter at 5, changed() runs once, not
      // twice.
      seen = notifications_;
      // Released for the callback, which may call Status or another method that locks mu_.
      mu_.unlock();
      changed();
      mu_.lock();
      continue;
    }
    cv_.Wait(mu_);
  }
  --watches_running_;
  base::Error err;
  // A scripted end wins over a closed node or an ended context. Clearing the flag makes one
  // EndWatch end one watch.
  if (end_watch_) {
    end_watch_ = false;
    err = watch_end_;
  } else if (closed_) {
    err = base::Error(kErrNodeClosed);
  } else {
    err = ctx.Err();
  }
  mu_.unlock();
  return err;
}

void FakeNode::SetStatus(ConnectionStatus st) {
  base::MutexLock lk(mu_);
  status_ = std::move(st);
  Fire();
}

void FakeNode::Notify() {
  base::MutexLock lk(mu_);
  Fire();
}

// Signals without Fire, so the watch ends with no extra changed() call. With no watch running the
// flag waits, and the next one returns err after its first changed().
void FakeNode::EndWatch(base::Error err) {
  base::MutexLock lk(mu_);
  watch_end_ = std::move(err);
  end_watch_ = true;
  cv_.SignalAll();
}

void FakeNode::FailStatus(base::Error err) {
  base::MutexLock lk(mu_);
  fail_status_ = std::move(err);
}
void FakeNode::FailLogout(base::Error err) {
  base::MutexLock lk(mu_);
  fail_logout_ = std::move(err);
}
void FakeNode::FailSetHostname(base::Error err) {
  base::MutexLock lk(mu_);
  fail_hostname_ = std::move(err);
}
void FakeNode::FailClose(base::Error err) {
  base::MutexLock lk(mu_);
  fail_close_ = std::move(err);
}
void FakeNode::FailWatch(base::Error err) {
  base::MutexLock lk(mu_);
  fail_watch_ = std::move(err);
}

int FakeNode::logouts() const {
  base::MutexLock lk(mu_);
  return logouts_;
}
std::vector<std::string> FakeNode::hostnames_set() const {
  base::MutexLock lk(mu_);
  return hostnames_set_;
}
int FakeNode::status_calls() const {
  base::MutexLock lk(mu_);
  return status_calls_;
}
int FakeNode::watches_started() const {
  base::MutexLock lk(mu_);
  return watches_started_;
}
int FakeNode::watches_running() const {
  base::MutexLock lk(mu_);
  return watches_running_;
}
int FakeNode::certificates_issued() const {
  base::MutexLock lk(mu_);
  return certificates_;
}
bool FakeNode::closed() const {
  base::MutexLock lk(mu_);
  return closed_;
}

void FakeNodes::Prepare(std::function<void(FakeNode&)> prepare) {
  base::MutexLock lk(mu_);
  prepare_ = std::move(prepare);
}

void FakeNodes::FailNext(base::Error err) {
  base::MutexLock lk(mu_);
  fail_next_ = std::move(err);
}

// The returned function holds a plain pointer to this object, which must therefore outlive it.
NodeFactory FakeNodes::Factory() {
  return [this](const std::string& dir, const std::string& hostname) -> base::Result<std::shared_ptr<Node>> {
    std::function<void(FakeNode&)> prepare;
    {
      base::MutexLock lk(mu_);
      // Counts failed makes too: one FailNext and two calls give 2 attempts and 1 made.
      ++attempts_;
      if (fail_next_) {
        base::Error err = std::move(fail_next_);
        // Reset explicitly so that the failure applies to one make only.
        fail_next_ = base::Error();
        return err;
      }
      // Copied out so that it runs without mu_ and may itself call methods of this object.
      prepare = prepare_;
    }
    auto node = std::make_shared<FakeNode>(dir, hostname);
    // The node is not in the list yet, so Last() called from here gives an earlier one.
    if (prepare) prepare(*node);
    base::MutexLock lk(mu_);
    ++made_;
    if (retain_) nodes_.push_back(node);
    return std::shared_ptr<Node>(node);
  };
}

// Affects later makes only; nodes already kept stay in the list.
void FakeNodes::Retain(bool retain) {
  base::MutexLock lk(mu_);
  retain_ = retain;
}

int FakeNodes::made() const {
  base::MutexLock lk(mu_);
  return made_;
}
int FakeNodes::attempts() const {
  base::MutexLock lk(mu_);
  return attempts_;
}
std::shared_ptr<FakeNode> FakeNodes::Last() const {
  base::MutexLock lk(mu_);
  return nodes_.empty() ? nullptr : nodes_.back();
}

}  // namespace platform::tailscale::testing
