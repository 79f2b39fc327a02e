#pragma once
// Construction of the provider CLI adapters: one registry for the whole run.

#include <functional>
#include <memory>
#include "base/clock.h"

#include "platform/invokers/registry.h"

namespace app {

struct Invokers {
  std::shared_ptr<platform::invokers::Registry> registry;
  // Closes the adapters that keep children between turns (Codex's app-servers).
  std::function<void()> close;
};

// `agent_timeout` and `claude_connectors` are read on every request, so a settings change
// reaches the next turn without a restart.
Invokers NewInvokers(std::function<base::Duration()> agent_timeout, std::function<bool()> claude_connectors);

}  // namespace app
