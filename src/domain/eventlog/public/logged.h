#pragma once
// The recording wrappers around one provider call: "invoker.request" before it, the agent's
// reasoning, reply text, tool calls and permission reviews as they become known (all with
// the request event's id as parent), and "invoker.response" after it.
//
// Event-log errors never reach the caller, and a missing log turns both wrappers into plain
// calls. The invoker's response and error come back unchanged.

#include <string>

#include "base/context.h"
#include "base/error.h"
#include "domain/eventlog/public/event.h"
#include "platform/invokers/contract.h"

namespace domain::eventlog {

class Log;

// Raw standard output kept in Debug mode: the invoker's capture budget and the most stored.
inline constexpr int64_t kDebugRawStdoutLimit = 1 << 20;

struct Recorded {
  platform::invokers::Response response;
  std::string request_id;  // empty when nothing was recorded
  base::Error error;       // the invoker's, unchanged
};

// A plain call through `invoker.Invoke`. `log` may be null.
Recorded Logged(const base::Context& ctx, Log* log, platform::invokers::Invoker& invoker, const Context& event_ctx,
                platform::invokers::Request req);

// A streamed call through `InvokeStream`, handing every chunk to `on_chunk` (may be empty)
// after it is recorded. An invoker that cannot stream is called through Logged, and
// `on_chunk` is then never called. The chunk handler keeps its buffers without a lock: the
// invoker delivers one chunk at a time and none after InvokeStream returns.
Recorded LoggedStream(const base::Context& ctx, Log* log, platform::invokers::Invoker& invoker,
                      const platform::invokers::StreamHandler& on_chunk, const Context& event_ctx,
                      platform::invokers::Request req);

}  // namespace domain::eventlog
