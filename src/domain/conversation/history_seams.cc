// What the chat history leaves to parts of the Owner that come later: the Service cards of Turns
// that saved cards but no reply, each reply's saved activity, and the kickoff Turn that opening
// an empty chat may start. Until those exist a page has no cards and no activity, and opening a
// chat starts no kickoff.

#include "domain/conversation/owner.h"

namespace domain::conversation {

base::Error Owner::AttachServiceActivityWithoutReply(const std::string&, std::vector<TranscriptBubble>&, bool, int64_t,
                                                     int64_t, const std::string&) {
  return {};
}

void Owner::AttachActivityProjections(const std::string&, const std::string&, std::vector<TranscriptBubble>&) {}

// No kickoff yet: the Agent never speaks first.
void Owner::MaybeStartKickoff(const std::string&, const std::string&, const std::string&) {}

}  // namespace domain::conversation
