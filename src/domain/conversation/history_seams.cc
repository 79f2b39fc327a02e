// What the chat history leaves to parts of the Owner that come later: the Service cards of Turns
// that saved cards but no reply, and each reply's saved activity. Until those exist a page has
// no cards and no activity.

#include "domain/conversation/owner.h"

namespace domain::conversation {

base::Error Owner::AttachServiceActivityWithoutReply(const std::string&, std::vector<TranscriptBubble>&, bool, int64_t,
                                                     int64_t, const std::string&) {
  return {};
}

void Owner::AttachActivityProjections(const std::string&, const std::string&, std::vector<TranscriptBubble>&) {}

}  // namespace domain::conversation
