#pragma once
// The Turn engine's tool registrar over the agent tool host: a Turn's role becomes the host's
// caller kind and the Owner's Profile fills in what the Turn leaves empty.

#include <string>

#include "domain/conversation/owner.h"

namespace domain::toolhost {
class Host;
}

namespace domain::conversation::mcp {

class Adapter final : public ToolMCPRegistrar {
 public:
  // `host` may be null: Turns then run without agent tools.
  Adapter(toolhost::Host* host, std::string profile_id) : host_(host), profile_id_(std::move(profile_id)) {}
  base::Result<ToolMCPAccess> RegisterTurn(ToolTurnRequest request) override;

 private:
  toolhost::Host* const host_;
  const std::string profile_id_;
};

}  // namespace domain::conversation::mcp
