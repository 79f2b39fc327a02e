#pragma once
// What the memory domain asks of the Agent runtime: admitted work on an Agent and the Agent's
// open memory Store, declared here for the Agent runtime to implement.

#include <string_view>

#include "base/callback.h"
#include "base/error.h"
#include "base/result.h"

namespace domain::memory {

class Store;

inline constexpr base::Sentinel kErrRuntimeNotConfigured{"memory: runtime not configured"};

// The Agent runtime as the memory domain uses it. Implemented by the Agent runtime.
class MemoryRuntime {
 public:
  virtual ~MemoryRuntime() = default;
  // Shared admission of work on the Agent; released by the registration.
  virtual base::Result<base::Registration> AcquireRead(std::string_view agent_id) = 0;
  // The Agent's open Store (opened on first use), kept open by the runtime; use it only under
  // the admission.
  virtual base::Result<Store*> MemoryStore(std::string_view agent_id) = 0;
};

}  // namespace domain::memory
