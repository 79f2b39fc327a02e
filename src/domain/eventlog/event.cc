#include "domain/eventlog/public/event.h"

#include <errno.h>

#include "base/format.h"
#include "base/random.h"

namespace domain::eventlog {

bool IsTurnFramingKind(std::string_view kind) {
  return kind == kKindTurnStarted || kind == kKindTurnCompleted || kind == kKindTranscriptAppended;
}

Context ContextOf(const Event& ev) {
  return Context{
      .profile_id = ev.profile_id,
      .agent_id = ev.agent_id,
      .stream = ev.stream,
      .turn_id = ev.turn_id,
      .task_id = ev.task_id,
      .task_run_id = ev.task_run_id,
      .task_run_origin = ev.task_run_origin,
      .chat_notification_kind = ev.chat_notification_kind,
      .chat_notification_id = ev.chat_notification_id,
      .chat_notification_target = ev.chat_notification_target,
      .trace_id = ev.trace_id,
      .parent_id = ev.parent_id,
  };
}

base::Result<std::string> EncodeEventLine(const Event& ev) { return base::json::Marshal(ev); }

base::Result<Event> ParseEventLine(std::string_view line) {
  Event ev;
  TRY(base::json::Unmarshal(line, ev));
  return ev;
}

base::Result<std::string> NewEventID() {
  static constexpr std::string_view kAlphabet = "abcdefghijklmnopqrstuvwxyz234567";
  unsigned char bytes[10];
  // Every event draws an id: from the buffer, so an append costs no system call for it.
  TRY(base::BufferedRandomBytes(bytes));
  char id[13] = {'e', 'v', '-'};
  for (size_t i = 0; i < sizeof bytes; ++i) id[3 + i] = kAlphabet[bytes[i] & 0x1f];
  return std::string(id, sizeof id);
}

}  // namespace domain::eventlog
