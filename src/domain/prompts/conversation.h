#pragma once
// The fixed blocks from which the chat Turn engine assembles a Turn's prompt: the heading
// ahead of the user's message, the assistant's Turn Profile block, sidecar page context and
// onboarding mode, the kickoff of a just-created blank Profile, and the two catch-up blocks
// that tell a resumed provider session what happened in the chat while it was not listening.
//
// Pure text builders: they read only their arguments and the time zone (the host's unless a
// test passes one), keep no state and cannot fail.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/localtime/localtime.h"

namespace domain::prompts {

// One task reply posted into the chat while the provider session was not listening.
struct TaskReply {
  std::string task_name;  // on one line
  std::string task_id;
  std::string run_id;
  std::string status;  // the run's status word as the transcript records it
  int64_t ts = 0;      // when the reply was posted, Unix ms
  std::string body;    // the reply as posted
};

// An earlier user message that never reached the provider session.
struct UndeliveredMessage {
  int64_t ts = 0;  // the time of the user's message, Unix ms
  std::string message;
  bool stopped = false;  // the user stopped the Turn; false: the reply failed
};

// "=== User message ===\n\n" + message, with the preamble (untrimmed) and "\n\n" ahead of it
// unless the preamble is blank.
std::string UserMessage(std::string_view preamble, std::string_view message);

// The assistant's Turn Profile block; with a non-empty path of the Profile's empty shared
// USER.md it adds the note that asks to record what the user says about themselves there.
// Ends without a line feed.
std::string ProfileContext(std::string_view profile_id, std::string_view profile_name,
                           std::string_view empty_shared_user_path);

// The page context of the sidecar streams "sidecar:agents" and "sidecar:skills"; nullopt for
// every other stream.
std::optional<std::string> SidecarContext(std::string_view stream);
// "=== Sidecar context ===" and the page context ahead of the preamble, or the preamble as it is.
std::string SidecarPreamble(std::string_view stream, std::string_view preamble);
// "=== Onboarding mode ===" and the guide (without final line feeds) ahead of the preamble.
std::string OnboardingPreamble(std::string_view guide, std::string_view preamble);
// The kickoff message for a just-created blank Profile.
std::string ProfileOnboardingKickoff(std::string_view profile_id, std::string_view profile_name);

// The task-reply catch-up block; `left_out` older replies are mentioned when above 0.
std::string TaskReplyCatchup(const std::vector<TaskReply>& replies, int left_out,
                             const platform::localtime::Zone& zone = platform::localtime::Zone::Local());
// The undelivered-messages catch-up block, without final line feeds.
std::string UndeliveredCatchup(const std::vector<UndeliveredMessage>& messages,
                               const platform::localtime::Zone& zone = platform::localtime::Zone::Local());

// RFC 3339 with whole seconds in `zone`: "2025-03-14T09:26:53+01:00", "Z" at offset zero.
std::string LocalRFC3339(int64_t unix_ms, const platform::localtime::Zone& zone);

}  // namespace domain::prompts
