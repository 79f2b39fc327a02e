// Per-Agent admission: a reader/writer lock that lets a waiting deletion go first, a flag that
// refuses new shared work while the deletion is pending, and one send lock per chat stream.
//
// The locks are hand-made on a mutex and condition variables rather than std::shared_mutex
// and std::mutex for two reasons: a queued writer must hold back new readers (std::shared_mutex
// promises no order), and a release may run on another thread than the acquire (a Turn's
// admission is handed from the send worker to its entity pipeline), which std::mutex forbids.

#include <map>

#include "domain/agents/runtime/runtime.h"

namespace domain::agents::runtime {

class Runtime::AgentLock {
 public:
  void LockShared() EXCLUDES(mu_) {
    base::MutexLock lock(mu_);
    while (writer_ || writers_waiting_ > 0) changed_.Wait(mu_);
    ++readers_;
  }
  void UnlockShared() EXCLUDES(mu_) {
    base::MutexLock lock(mu_);
    if (--readers_ == 0) changed_.SignalAll();
  }
  void Lock() EXCLUDES(mu_) {
    base::MutexLock lock(mu_);
    ++writers_waiting_;
    while (writer_ || readers_ > 0) changed_.Wait(mu_);
    --writers_waiting_;
    writer_ = true;
  }
  void Unlock() EXCLUDES(mu_) {
    base::MutexLock lock(mu_);
    writer_ = false;
    changed_.SignalAll();
  }

  void LockSend(const std::string& key) EXCLUDES(mu_) {
    base::MutexLock lock(mu_);
    // Slots stay for the record's life, so two racing callers always meet on one slot.
    bool& held = sends_[key];
    while (held) sends_changed_.Wait(mu_);
    held = true;
  }
  void UnlockSend(const std::string& key) EXCLUDES(mu_) {
    base::MutexLock lock(mu_);
    sends_[key] = false;
    sends_changed_.SignalAll();
  }

  std::atomic<int32_t> in_flight{0};
  std::atomic<bool> exclusive_pending{false};

 private:
  base::Mutex mu_;
  base::CondVar changed_;
  base::CondVar sends_changed_;
  int readers_ GUARDED_BY(mu_) = 0;
  int writers_waiting_ GUARDED_BY(mu_) = 0;
  bool writer_ GUARDED_BY(mu_) = false;
  std::map<std::string, bool> sends_ GUARDED_BY(mu_);
};

std::shared_ptr<Runtime::AgentLock> Runtime::LockFor(std::string_view agent_id) {
  base::MutexLock lock(mu_);
  std::shared_ptr<AgentLock>& rec = locks_[std::string(agent_id)];
  if (!rec) rec = std::make_shared<AgentLock>();
  return rec;
}

base::Result<base::Registration> Runtime::AcquireRead(std::string_view agent_id) {
  std::optional<profiles::AgentWork> work = profile_.AcquireAgentWork(agent_id);
  if (!work) return kErrAgentBusy;
  std::shared_ptr<AgentLock> rec = LockFor(agent_id);
  // A refusal leaves nothing behind: `work` is given back when it goes out of scope.
  if (rec->exclusive_pending.load()) return kErrAgentBusy;
  rec->LockShared();
  if (rec->exclusive_pending.load()) {
    rec->UnlockShared();
    return kErrAgentBusy;
  }
  rec->in_flight.fetch_add(1);
  return base::Registration([rec, work = std::move(work)]() mutable {
    rec->in_flight.fetch_sub(1);
    rec->UnlockShared();
    work.reset();
  });
}

base::Registration Runtime::AcquireExclusive(std::string_view agent_id) {
  std::shared_ptr<AgentLock> rec = LockFor(agent_id);
  rec->exclusive_pending.store(true);
  rec->Lock();
  return base::Registration([rec] {
    rec->exclusive_pending.store(false);
    rec->Unlock();
  });
}

base::Registration Runtime::AcquireSend(std::string_view agent_id, std::string_view send_key) {
  std::shared_ptr<AgentLock> rec = LockFor(agent_id);
  std::string key(send_key);
  rec->LockSend(key);
  return base::Registration([rec, key = std::move(key)] { rec->UnlockSend(key); });
}

AgentStatus Runtime::Status(std::string_view agent_id) {
  std::shared_ptr<AgentLock> rec = LockFor(agent_id);
  return AgentStatus{rec->exclusive_pending.load(), rec->in_flight.load()};
}

Activity Runtime::AgentActivity(std::string_view agent_id) {
  AgentStatus s = Status(agent_id);
  return Activity{s.busy, s.in_flight};
}

}  // namespace domain::agents::runtime
