#include "domain/agents/public/agent.h"

#include <cctype>

#include "domain/providers/public/catalog/catalog.h"

namespace domain::agents {

bool ValidContext(std::string_view context) { return context == kContextPersonal || context == kContextBusiness; }

ConfigurationMode NormalizeMode(std::string_view mode) {
  return std::string(mode == kModeCustom ? kModeCustom : kModeDefault);
}

bool ValidAgentID(std::string_view id) {
  if (id.empty() || id.size() > 32) return false;
  for (size_t i = 0; i < id.size(); ++i) {
    char c = id[i];
    bool alnum = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (alnum) continue;
    if (i > 0 && (c == '-' || c == '_')) continue;
    return false;
  }
  return true;
}

bool IsDisplayColor(std::string_view text) {
  if (text.size() < 2 || text[0] != '#') return false;
  size_t digits = text.size() - 1;
  if (digits != 3 && digits != 4 && digits != 6 && digits != 8) return false;
  for (char c : text.substr(1)) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

preload::PreloadLevel AgentKnobs::EffectivePreloadLevel() const { return preload::Normalize(preload_level); }

std::string AgentKnobs::ModelFor(std::string_view role) const {
  auto it = models.find(std::string(role));
  return it == models.end() ? std::string() : it->second;
}

std::string AgentKnobs::EffortFor(std::string_view role) const {
  auto it = reasoning_efforts.find(std::string(role));
  if (it != reasoning_efforts.end()) return it->second;  // an empty entry still wins
  if (role == "agent" || role == "assistant") return reasoning_effort;
  return {};
}

bool AgentKnobs::ResetRetiredModels() {
  return std::erase_if(models, [](const auto& entry) { return providers::catalog::Retired(entry.second); }) > 0;
}

}  // namespace domain::agents
