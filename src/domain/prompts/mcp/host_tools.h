#pragma once
// The tool host's own tool: get_topic, registered first on every user-Agent and assistant
// Turn's server (HostOptions::host_tools). It serves the knowledge-base topics of the
// caller's audience from the embedded template set; a name is looked up among the embedded
// files, never used as a path.

#include <memory>
#include <string>

#include "base/json.h"
#include "domain/prompts/template_set.h"
#include "domain/toolhost/turn.h"

namespace domain::prompts::mcp {

struct GetTopicInput {
  std::string name;
};
TW_JSON_FIELDS(GetTopicInput, base::json::Field("name", &GetTopicInput::name))

// Registers get_topic for the kinds "agent" and "assistant" (the assistant's audience exactly
// for "assistant"), wrapped so that every call is recorded in the event log. `set` must
// outlive the provider; the embedded set when null.
std::shared_ptr<toolhost::ToolProvider> NewHostTools(const TemplateSet* set = nullptr);

}  // namespace domain::prompts::mcp
