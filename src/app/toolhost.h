#pragma once
// The agent tool host of the composition root: started once the event log is open, with the
// tool providers the root has, in their fixed order; stopped at shutdown before the event log
// closes.

#include <memory>
#include <vector>

#include "domain/toolhost/host.h"

namespace domain::eventlog {
class Log;
}

namespace app {

// The started host, or null after logging "tarnwick: start mcp host: %v" (the application then
// runs without agent tools). `providers` are the event log's tools first, then the others.
std::unique_ptr<domain::toolhost::Host> StartToolHost(
    domain::eventlog::Log* log, std::vector<std::shared_ptr<domain::toolhost::ToolProvider>> providers);

// Stops `host` (when there is one), giving requests in progress 5 s; logs "tarnwick: mcp host
// stop: %v" on failure.
void StopToolHost(domain::toolhost::Host* host);

}  // namespace app
