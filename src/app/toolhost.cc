#include "app/toolhost.h"

#include "base/clock.h"
#include "base/context.h"
#include "base/format.h"
#include "base/log.h"
#include "domain/prompts/mcp/catalog.h"
#include "domain/prompts/mcp/host_tools.h"

namespace app {

std::unique_ptr<domain::toolhost::Host> StartToolHost(
    domain::eventlog::Log* log, std::vector<std::shared_ptr<domain::toolhost::ToolProvider>> providers) {
  domain::toolhost::HostOptions options;
  options.log = log;
  options.providers = std::move(providers);
  options.rejected = domain::toolhost::RejectedToolServer();
  options.subagent_bind_wait = std::chrono::milliseconds(500);
  // The host's own get_topic, first on every Turn's server, and the catalog every tool's
  // texts come from.
  options.host_tools = domain::prompts::mcp::NewHostTools();
  options.texts = &domain::prompts::mcp::Catalog();
  auto host = std::make_unique<domain::toolhost::Host>(std::move(options));
  if (base::Error err = host->Start()) {
    base::log::Printf("tarnwick: start mcp host: {}", err);
    return nullptr;
  }
  return host;
}

void StopToolHost(domain::toolhost::Host* host) {
  if (host == nullptr) return;
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(5), base::RealClock());
  if (base::Error err = host->Stop(ctx)) base::log::Printf("tarnwick: mcp host stop: {}", err);
  cancel();
}

}  // namespace app
