#pragma once
// A scripted tailnet node for the owner's tests: its status, its watch's notifications and end,
// and a failure per operation are set by the test; what was asked of it is counted.
//
//   FakeNodes nodes;                       // the factory and every node it made
//   nodes.Prepare([](FakeNode& n) { n.SetStatus(Running()); });
//   auto owner = Owner::Open(dir, nodes.Factory());
//   nodes.Last()->EndWatch(base::Error::New("bus closed"));

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/sync.h"
#include "platform/tailscale/node.h"

namespace platform::tailscale::testing {

class FakeNode final : public Node {
 public:
  FakeNode(std::string state_dir, std::string hostname);

  base::Error Close() override;
  base::Result<http::Listener> Listen(const std::string& network, const std::string& address) override;
  base::Error Logout(const base::Context& ctx) override;
  base::Error SetHostname(const base::Context& ctx, const std::string& name) override;
  base::Result<ConnectionStatus> Status(const base::Context& ctx) override;
  base::Result<http::TLSConfig> TLSConfig(const base::Context& ctx, const std::string& dns_name) override;
  base::Error Watch(const base::Context& ctx, const std::function<void()>& changed) override;

  // Script. SetStatus and Notify reach every running watch; EndWatch makes the running watch (or,
  // when none runs yet, the next one) return `err`.
  // A failure set for an operation stays until it is set to nil.
  void SetStatus(ConnectionStatus st);
  void Notify();
  void EndWatch(base::Error err);
  void FailStatus(base::Error err);
  void FailLogout(base::Error err);
  void FailSetHostname(base::Error err);
  void FailClose(base::Error err);
  void FailWatch(base::Error err);  // the next watches return it at once

  // What was asked.
  const std::string& state_dir() const { return state_dir_; }
  const std::string& hostname() const { return hostname_; }
  int logouts() const;
  std::vector<std::string> hostnames_set() const;
  int status_calls() const;
  int watches_started() const;
  int watches_running() const;
  int certificates_issued() const;
  bool closed() const;

 private:
  void Fire() REQUIRES(mu_);

  const std::string state_dir_;
  const std::string hostname_;
  mutable base::Mutex mu_;
  base::CondVar cv_;
  ConnectionStatus status_ GUARDED_BY(mu_);
  uint64_t notifications_ GUARDED_BY(mu_) = 0;
  bool end_watch_ GUARDED_BY(mu_) = false;
  base::Error watch_end_ GUARDED_BY(mu_);
  base::Error fail_status_ GUARDED_BY(mu_), fail_logout_ GUARDED_BY(mu_), fail_hostname_ GUARDED_BY(mu_),
      fail_close_ GUARDED_BY(mu_), fail_watch_ GUARDED_BY(mu_);
  int logouts_ GUARDED_BY(mu_) = 0;
  std::vector<std::string> hostnames_set_ GUARDED_BY(mu_);
  int status_calls_ GUARDED_BY(mu_) = 0;
  int watches_started_ GUARDED_BY(mu_) = 0;
  int watches_running_ GUARDED_BY(mu_) = 0;
  int certificates_ GUARDED_BY(mu_) = 0;
  bool closed_ GUARDED_BY(mu_) = false;
};

// The node factory of a test and the nodes it made, in order.
class FakeNodes {
 public:
  // Each new node is given to `prepare` before the owner sees it.
  void Prepare(std::function<void(FakeNode&)> prepare);
  // The next make fails with `err`.
  void FailNext(base::Error err);
  // Whether the nodes made from now on are kept here too (they are by default); unkept ones live
  // only as long as their owner holds them, as nodes of the program do.
  void Retain(bool retain);
  NodeFactory Factory();

  int made() const;  // kept or not
  int attempts() const;
  // The last kept node (none when it was not kept).
  std::shared_ptr<FakeNode> Last() const;

 private:
  mutable base::Mutex mu_;
  std::function<void(FakeNode&)> prepare_ GUARDED_BY(mu_);
  base::Error fail_next_ GUARDED_BY(mu_);
  int attempts_ GUARDED_BY(mu_) = 0;
  int made_ GUARDED_BY(mu_) = 0;
  bool retain_ GUARDED_BY(mu_) = true;
  std::vector<std::shared_ptr<FakeNode>> nodes_ GUARDED_BY(mu_);
};

// A running node's status: "Running" with an address, a name, a DNS name and certificates.
ConnectionStatus Running(const std::string& name = "tarnwick");

}  // namespace platform::tailscale::testing
