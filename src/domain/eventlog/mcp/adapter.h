#pragma once
// The event log's own agent tools, with which the built-in assistant diagnoses one Turn or one
// task run: get_turn and get_task_run_debug. Each returns the Turn's or run's event tree and
// every event recorded for it in the searched days, as stored, with a local time text beside
// each raw time stamp. Only the assistant's Turns get them.
//
// The adapter does no event-log work of its own: it picks the Profile, checks the input, turns
// the optional time hint into the snapshot's search window and presents the snapshot.
// Recording the calls and building the results is the tool host's wrapping.

#include <cstdint>
#include <memory>
#include <string>

#include "base/error.h"
#include "base/json.h"
#include "domain/toolhost/turn.h"

namespace domain::eventlog {
class Log;
}
namespace domain::toolhost {
class ToolServer;
}

namespace domain::eventlog::mcp {

struct GetTurnInput {
  std::string profile_id;  // blank: the Turn's tool Profile, then the assistant's own Turns
  std::string turn_id;
  std::string around_time;  // any form the tools' time parser takes
};
TW_JSON_FIELDS(GetTurnInput, base::json::OmitEmpty("profile_id", &GetTurnInput::profile_id),
               base::json::Field("turn_id", &GetTurnInput::turn_id),
               base::json::OmitEmpty("around_time", &GetTurnInput::around_time))

struct GetTaskRunDebugInput {
  std::string profile_id;  // blank: the Turn's tool Profile
  std::string task_id;
  std::string run_id;
  int64_t around_ts = 0;    // Unix ms; 0: none
  std::string around_time;  // not together with around_ts
};
TW_JSON_FIELDS(GetTaskRunDebugInput, base::json::OmitEmpty("profile_id", &GetTaskRunDebugInput::profile_id),
               base::json::Field("task_id", &GetTaskRunDebugInput::task_id),
               base::json::Field("run_id", &GetTaskRunDebugInput::run_id),
               base::json::OmitEmpty("around_ts", &GetTaskRunDebugInput::around_ts),
               base::json::OmitEmpty("around_time", &GetTaskRunDebugInput::around_time))

class Adapter final : public toolhost::ToolProvider {
 public:
  // `log` is read by the tools (shared, may be null) and outlives the adapter.
  explicit Adapter(const Log* log) : log_(log) {}

  // Adds get_turn and get_task_run_debug to an assistant Turn's server; nothing to any other.
  // `log` records the calls; the tools read the adapter's own log. Never fails.
  base::Error RegisterTools(toolhost::ToolServer& server, Log* log, const toolhost::TurnContext& turn) override;

 private:
  const Log* const log_;
};

std::shared_ptr<Adapter> NewAdapter(const Log* log);

}  // namespace domain::eventlog::mcp
