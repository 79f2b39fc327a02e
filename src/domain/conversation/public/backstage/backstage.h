#pragma once
// Backstage blocks: text an Agent writes for the application, not for the user, opened by a
// tag beginning with "<tarnwick:". Every reply, transcript entry and saved activity text is
// shown without them. Pure functions, safe on any thread.

#include <string>
#include <string_view>
#include <vector>

#include "domain/eventlog/public/flow.h"

namespace domain::conversation {

// The reply without its backstage blocks and without trailing white space. Blocks inside a
// fenced code region or on a quote line (">") stay, so a reply can show the syntax itself.
std::string StripBackstage(std::string_view reply);

// The flow with the backstage blocks cut out of every "message" row (text trimmed), dropping
// rows left empty; other rows are kept unchanged and in order. An empty flow stays empty.
std::vector<eventlog::FlowStep> CleanFlowMessages(std::vector<eventlog::FlowStep> flow);

}  // namespace domain::conversation
