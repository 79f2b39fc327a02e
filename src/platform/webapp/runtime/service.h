#pragma once
// A bound UI service as the runtime holds it: named methods over JSON, and the start-up and
// shut-down hooks the runtime runs around the GUI loop. Domains do not build these by hand:
// their ui/ folder declares a typed binding (bind.h) and the composition root registers it.

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/result.h"
#include "platform/webapp/runtime/event.h"

namespace platform::webapp::runtime {

// A bound method's arguments that do not decode into its request (a number for a text, say):
// the caller's mistake, answered 400.
inline constexpr base::Sentinel kErrInvalidArguments{"invalid arguments"};

// A failed call that was the caller's mistake: its status (400 for a bad request, 404 for an
// unknown thing) and the short text it is answered with instead of the error's own message.
struct CallerMistake {
  int status = 400;
  std::string message;
};

// A bound method: the call's context and its JSON argument array; a JSON result or an error.
using Method = std::function<base::Result<base::json::Value>(const base::Context&, const base::json::Value& args)>;
// The same, answering with the result's JSON text.
using EncodedMethod = std::function<base::Result<std::string>(const base::Context&, const base::json::Value& args)>;

struct Service {
  std::string name;
  std::vector<std::pair<std::string, Method>> methods;
  // Methods of `methods` that can also answer in text (a typed binding's, which encode their
  // result themselves): a page's call takes these, without building the result's value tree.
  std::vector<std::pair<std::string, EncodedMethod>> encoded_methods;
  // The events the service sends, declared to the event bus before any service runs.
  std::vector<EventDeclaration> events;
  std::function<base::Error(const base::Context&)> on_startup;  // may be empty
  std::function<void()> on_shutdown;                            // may be empty
};

}  // namespace platform::webapp::runtime
