#pragma once
// Activity flow rows: the short list shown under a Turn or task run (messages, reasoning,
// tool calls with input previews and permission decisions, search stages, pipelines),
// derived from the turn tree. The JSON form is a file and UI format (activity day files,
// UI events). Pure functions: safe on any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "domain/eventlog/public/event.h"

namespace domain::eventlog {

struct FlowStep {
  std::optional<ServiceActivity> service;  // only on "service" rows, added by the conversation engine
  std::string kind;                        // "message", "thinking", "tool", "stage", "pipeline" or "service"
  int64_t depth = 0;
  std::string label;
  std::string summary;
  std::string text;
  int64_t ms = 0;
  bool is_error = false;
  std::string permission;
  std::string permission_by;
  std::string permission_note;
  std::string stage;
  std::vector<std::string> event_ids;

  friend bool operator==(const FlowStep&, const FlowStep&) = default;
};

// The rows of the events of one Turn or task run, stably sorted by time stamp by the caller.
// An empty or legacy tree gives no rows. Never fails; the error is the tree builder's.
base::Result<std::vector<FlowStep>> BuildFlow(const std::vector<Event>& events);

// The display name of a tool: the part after the last "__", "tool" for an empty name.
std::string ShortToolName(std::string_view name);
// One line of a tool input: compact JSON with HTML escapes undone, at most 140 characters.
std::string PreviewToolInput(std::string_view input);
// Undoes the \u003c, \u003e and \u0026 escapes (any case) that stored JSON uses.
std::string UnescapeHTML(std::string_view text);

// The number shown beside a finished Turn or run: its tool, stage, pipeline and thinking rows,
// plus every message row after the first (the reply itself is not an activity).
int64_t ActivityCount(const std::vector<FlowStep>& flow);
// Undoes the HTML escapes in the summaries of "tool" rows, which rows saved from stored JSON
// still carry.
void RestoreToolPreviews(std::vector<FlowStep>& flow);

using base::json::Field;
using base::json::OmitEmpty;

TW_JSON_FIELDS(FlowStep, OmitEmpty("service", &FlowStep::service), Field("kind", &FlowStep::kind),
               Field("depth", &FlowStep::depth), Field("label", &FlowStep::label),
               OmitEmpty("summary", &FlowStep::summary), OmitEmpty("text", &FlowStep::text),
               OmitEmpty("ms", &FlowStep::ms), OmitEmpty("isError", &FlowStep::is_error),
               OmitEmpty("permission", &FlowStep::permission), OmitEmpty("permissionBy", &FlowStep::permission_by),
               OmitEmpty("permissionNote", &FlowStep::permission_note), OmitEmpty("stage", &FlowStep::stage),
               OmitEmpty("eventIds", &FlowStep::event_ids))

}  // namespace domain::eventlog
