#pragma once
// When a chat stream starts over with a fresh provider session. The idle rule: a stream of the
// in-app chat or the assistant's page chats that was last used more than an hour ago and on
// another local day starts fresh; the Owner also starts a stream over when the Agent's model
// changed or the last prompt filled half the context window.

#include <cstdint>
#include <string_view>

namespace platform::localtime {
class Zone;
}

namespace domain::conversation {

// Whether the idle rule holds for a stream last used at `last_ms`, checked at `now_ms`.
bool ShouldAutoReset(std::string_view stream, int64_t last_ms, int64_t now_ms);
bool ShouldAutoResetIn(const platform::localtime::Zone& zone, std::string_view stream, int64_t last_ms, int64_t now_ms);
// The earliest moment at which the idle rule holds, or 0 (not eligible, never used).
int64_t NextAutoResetAt(std::string_view stream, int64_t last_ms);
int64_t NextAutoResetAtIn(const platform::localtime::Zone& zone, std::string_view stream, int64_t last_ms);

// Whether the usage views warn that the context is filling up (40% of the window; never for
// codex, which compacts its own sessions).
bool ShouldWarnForContextRefresh(std::string_view invoker, int64_t prompt_tokens, int64_t context_window);

// Whether a rotation is due for its footprint: half the window or more.
bool FootprintRotates(int64_t prompt_tokens, int64_t context_window);

// A reset divider: "### HH:MM system" with [kind:reset] and a non-zero integer [ts:...].
bool IsResetDividerLine(std::string_view line);

}  // namespace domain::conversation
