#pragma once
// The input-sources owner as the conversation's resolver of attached files and folders.

#include <string>
#include <vector>

#include "base/result.h"
#include "domain/conversation/owner.h"
#include "domain/inputsources/owner.h"

namespace app {

class ConversationInputSources final : public domain::conversation::InputSourceResolver {
 public:
  // `owner` outlives the adapter.
  explicit ConversationInputSources(const domain::inputsources::Owner& owner) : owner_(owner) {}
  base::Result<std::vector<domain::conversation::InputSource>> Resolve(const std::vector<std::string>& paths) override;

 private:
  const domain::inputsources::Owner& owner_;
};

}  // namespace app
