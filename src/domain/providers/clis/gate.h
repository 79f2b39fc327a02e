#pragma once
// The CLI operation gate: a provider CLI may not change under a running call, and no call may
// start on a CLI being changed. Three kinds of operations pass it:
//
//   - a change (launch choices, installs and updates, sign-in attempts, the experimental Pi
//     switch) takes the one slot and the execution lock exclusively, never waiting, and also
//     asks the installed admission (the desktop lifecycle);
//   - an observation (version checks, authentication checks, launch preparation) takes the
//     slot: without waiting (BeginObservation) or waiting until it is free (Observe);
//   - a use (one provider call) holds the execution lock shared, never waiting.
//
//   running            | change | use  | observation | waiting obs. | authentication obs.
//   a change           | busy   | busy | busy        | waits        | busy
//   one or more uses   | busy   | runs | runs        | runs         | runs
//   an observation     | busy   | runs | busy        | waits        | waits
//
// Every refusal is clibusy::kErrCLIBusy. Changes never wait, so no change can deadlock
// against a waiting observation. The execution lock is a counter, so a use taken on one thread
// may be released on another (a call whose CLI session is still busy keeps its use past the
// call, see ReleaseWhenDone).

#include <atomic>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "base/callback.h"
#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "base/sync.h"
#include "domain/providers/public/clibusy/clibusy.h"

namespace domain::providers::clis {

inline constexpr const base::Sentinel& kErrCLIBusy = clibusy::kErrCLIBusy;

// What a change must also pass. Its refusal is returned to the caller of the change unchanged.
class ChangeAdmission {
 public:
  virtual ~ChangeAdmission() = default;
  // The admission (given back when reset or destroyed), or an error.
  virtual base::Result<base::Registration> BeginCLIChange() = 0;
};

class Operations;

// A held use; given back by Release() or destruction, from any thread.
class Use {
 public:
  Use() = default;
  Use(Use&& other) noexcept : ops_(std::exchange(other.ops_, nullptr)) {}
  Use& operator=(Use&& other) noexcept;
  Use(const Use&) = delete;
  Use& operator=(const Use&) = delete;
  ~Use() { Release(); }
  void Release();
  explicit operator bool() const { return ops_ != nullptr; }

 private:
  friend class Operations;
  explicit Use(Operations* ops) : ops_(ops) {}
  Operations* ops_ = nullptr;
};

// Everything handed out must be given back before the Operations go.
class Operations {
 public:
  Operations() = default;
  Operations(const Operations&) = delete;
  Operations& operator=(const Operations&) = delete;

  // Installs (or, with null, removes) the admission every change asks. Waits for a change
  // that is asking the old one right now.
  void SetAdmission(ChangeAdmission* admission) EXCLUDES(admission_mu_);

  // Never waits: kErrCLIBusy while any operation or use runs, or the admission's error.
  base::Result<base::Registration> BeginChange() EXCLUDES(slot_mu_, admission_mu_, deferred_mu_);
  // Never waits: kErrCLIBusy during a change.
  base::Result<Use> BeginUse();
  // The slot without waiting: kErrCLIBusy while a change or an observation holds it.
  base::Result<base::Registration> BeginObservation() EXCLUDES(slot_mu_);
  // Waits for the slot; the context's error when it ends first.
  base::Result<base::Registration> Observe(const base::Context& ctx) EXCLUDES(slot_mu_);
  // kErrCLIBusy during a change; otherwise waits for the slot as Observe does, holding the
  // execution lock shared meanwhile (so no change can start).
  base::Result<base::Registration> ObserveAuthentication(const base::Context& ctx) EXCLUDES(slot_mu_);
  // Whether a change holds the execution lock. Never waits.
  bool ChangeInProgress() const { return (exec_.load(std::memory_order_acquire) & kChange) != 0; }

  // Keeps `use` until `done` is notified. A change looks at the kept uses before it starts
  // (the only operation a use can stand in the way of), so nothing needs to wait for them.
  void ReleaseWhenDone(Use use, std::shared_ptr<base::Notification> done) EXCLUDES(deferred_mu_);

 private:
  friend class Use;
  static constexpr int64_t kChange = int64_t{1} << 62;

  bool TryShared();
  void ReleaseShared() { exec_.fetch_sub(1, std::memory_order_acq_rel); }
  bool TryTakeSlot() EXCLUDES(slot_mu_);
  base::Error TakeSlot(const base::Context& ctx) EXCLUDES(slot_mu_);
  void GiveSlot() EXCLUDES(slot_mu_);
  void ReleaseFinishedUses() EXCLUDES(deferred_mu_);

  // Uses counted in the low bits, a change as kChange.
  std::atomic<int64_t> exec_{0};

  base::Mutex slot_mu_;
  base::CondVar slot_cv_;
  bool slot_taken_ GUARDED_BY(slot_mu_) = false;

  // Held while a change asks the admission, so removing it waits for that call.
  base::Mutex admission_mu_;
  ChangeAdmission* admission_ GUARDED_BY(admission_mu_) = nullptr;

  base::Mutex deferred_mu_;
  std::vector<std::pair<std::shared_ptr<base::Notification>, Use>> deferred_ GUARDED_BY(deferred_mu_);
};

}  // namespace domain::providers::clis
