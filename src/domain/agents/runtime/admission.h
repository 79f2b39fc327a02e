#pragma once
// Admission of work on one Agent, as the chat, the Task engine, the memory owner and its tools
// take it from the Agent runtime. Light on purpose: callers include only this header.
//
//   base::Registration work = TRY(admission.AcquireRead(agent_id));   // kErrAgentBusy
//   base::Registration send = admission.AcquireSend(agent_id, stream); // waits for the stream
//   ... the Turn ...
//   send.Reset();   // then `work` ends: release in reverse order (destruction order does it)
//
// Shared admission (AcquireRead) is refused at once, with kErrAgentBusy, while the Agent's
// deletion is pending or running, or while the Profile is taken by an exclusive snapshot
// (package capture, update install, removal). It never waits for a deletion: a deletion waits
// for it. The send lock lets one Turn at a time write into one stream of one Agent; it is
// taken after shared admission and never fails.
//
// Lock order: the Profile's admission, the Agent's shared admission, then the stream's send
// lock. Every release runs exactly once, when its Registration is reset or destroyed, from any
// thread. The runtime that handed a Registration out must outlive it.

#include <cstdint>
#include <string_view>

#include "base/callback.h"
#include "base/error.h"
#include "base/result.h"

namespace domain::agents::runtime {

// The one refusal of shared admission (compared by identity with base::Is).
inline constexpr base::Sentinel kErrAgentBusy{"runtime: agent busy"};

// A snapshot of one Agent's admission. `busy`: exclusive admission (a deletion) is requested
// or held, not that work is running; `in_flight`: shared admissions held now.
struct AgentStatus {
  bool busy = false;
  int64_t in_flight = 0;
  friend bool operator==(const AgentStatus&, const AgentStatus&) = default;
};

class WorkAdmission {
 public:
  virtual ~WorkAdmission() = default;
  // Shared admission for a Turn, task run or memory operation of `agent_id` (not validated).
  virtual base::Result<base::Registration> AcquireRead(std::string_view agent_id) = 0;
  // The send lock of one chat stream (`send_key`) of `agent_id`; waits for its holder.
  virtual base::Registration AcquireSend(std::string_view agent_id, std::string_view send_key) = 0;
  // Never fails; an id never used reports idle.
  virtual AgentStatus Status(std::string_view agent_id) = 0;
};

}  // namespace domain::agents::runtime
