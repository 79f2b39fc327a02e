#pragma once
// The runtime texts where other domains ask for them through interfaces of their own.

#include <string>
#include <vector>

#include "domain/memory/public/entities/extractor.h"

namespace app {

// The helper prompts of entity extraction, from the prompt templates ("helper_system" and
// "entity_user"). Stateless; one instance serves every Extractor.
class EntityPrompts final : public domain::memory::entities::Prompts {
 public:
  base::Result<std::string> HelperSystem() override;
  base::Result<std::string> EntityUser(const std::vector<domain::memory::entities::SignalItem>& signals) override;
};

}  // namespace app
