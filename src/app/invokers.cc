#include "app/invokers.h"

#include <utility>

#include "base/format.h"
#include "base/log.h"
#include "platform/claude/invoker.h"
#include "platform/codex/invoker.h"
#include "platform/pi/invoker.h"

namespace app {

Invokers NewInvokers(std::function<base::Duration()> agent_timeout, std::function<bool()> claude_connectors) {
  Invokers out;
  out.registry = std::make_shared<platform::invokers::Registry>();
  // Registration order is the order users see the CLIs in: Codex, Claude Code, Pi.
  // Codex: registered here with command name "codex", `agent_timeout` and a new, empty
  // pool of app-server children.
  auto codex = std::make_shared<platform::codex::Invoker>(
      platform::codex::Options{.bin = "codex", .timeout_fn = agent_timeout, .pool = platform::codex::NewServerPool()});
  out.registry->Register(codex);
  // Claude Code.
  {
    platform::claude::Options claude;
    claude.bin = "claude";
    claude.timeout_fn = agent_timeout;
    claude.connectors_enabled_fn = claude_connectors;
    out.registry->Register(std::make_shared<platform::claude::Invoker>(std::move(claude)));
  }
  // Pi: command name "pi", with the time-out setting.
  out.registry->Register(platform::pi::New(agent_timeout));
  out.close = [codex] {
    // Closes the Codex adapter, which stops its app-server children.
    if (base::Error e = codex->Close()) base::log::Printf("tarnwick: close Codex app-servers: {}", e);
  };
  (void)agent_timeout;
  return out;
}

}  // namespace app
