/*
 * Forwards the entity extraction prompts to the shared prompt functions, copying each signal's id
 * and body in the order given; template errors pass through unchanged.
 */
#include "app/runtime_texts.h"

#include "domain/prompts/runtime.h"

namespace app {

base::Result<std::string> EntityPrompts::HelperSystem() { return domain::prompts::HelperSystemPrompt(); }

base::Result<std::string> EntityPrompts::EntityUser(const std::vector<domain::memory::entities::SignalItem>& signals) {
  std::vector<domain::prompts::EntitySignal> items;
  items.reserve(signals.size());
  for (const auto& s : signals) items.push_back({s.id, s.body});
  return domain::prompts::EntityPrompt(items);
}

}  // namespace app
