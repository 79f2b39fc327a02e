#pragma once
// The memory Owner: the way the memory UI reaches one Agent's memory Store. Every call runs as
// admitted shared work on the Agent, so it never meets an Agent that is being deleted (it is
// refused at once instead), and a deletion waits for it.
//
//   memory::Owner owner(&agent_runtime);
//   std::string day = TRY(owner.ReadTranscriptDay("main", "2025-03-02"));

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/callback.h"
#include "base/error.h"
#include "base/result.h"
#include "domain/memory/public/runtime.h"

namespace domain::memory {

inline constexpr base::Sentinel kErrEmptyDay{"memory: empty day"};
inline constexpr base::Sentinel kErrInvalidDay{"memory: invalid day"};

// Whether `day` is a calendar date written YYYY-MM-DD (the name of a transcript day file).
bool ValidDay(std::string_view day);

class Owner {
 public:
  // `runtime` may be null (every call then fails with kErrRuntimeNotConfigured).
  explicit Owner(MemoryRuntime* runtime) : runtime_(runtime) {}

  // Runs `fn` on the Agent's Store (empty id: "main") under shared admission.
  base::Error WithStore(std::string_view agent_id, const std::function<base::Error(Store&)>& fn) const;
  // The bytes of memory/DAY.md as on disk; empty when there is none. Errors:
  // kErrRuntimeNotConfigured, kErrEmptyDay, kErrInvalidDay (nothing is read), the admission's,
  // "memory: read transcript: %w".
  base::Result<std::string> ReadTranscriptDay(std::string_view agent_id, std::string_view day) const;
  // Checks the Agent's index; rebuilds it when damaged, else brings it up to date.
  base::Error Rebuild(std::string_view agent_id) const;

 private:
  MemoryRuntime* runtime_;
};

}  // namespace domain::memory
