#pragma once
// Token counting for prompt budgets: one measure (the o200k_base vocabulary) for every
// estimate, whichever CLI runs the turn.

#include <cstdint>
#include <string_view>

namespace platform::tokencount {

// The number of o200k_base tokens of `text` (special-token texts count as ordinary text).
// The vocabulary is loaded on the first non-empty call, once per process; when it cannot be
// loaded that is logged once and every count is (bytes + 3) / 4. Safe from any thread.
int64_t Count(std::string_view text);

}  // namespace platform::tokencount
