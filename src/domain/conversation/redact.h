#pragma once
// The CLI always gets the real value of a secret answer, and its tool result carries that
// value back. This wrapper sits between the Turn and its invoker, so the chat, the recorded
// tool results (and the turn tree built from them) and the raw capture keep "(answer
// hidden)" in its place.

#include <memory>

#include "domain/conversation/questions.h"
#include "platform/invokers/contract.h"

namespace domain::conversation {

// `inner` outlives the result; a streaming invoker gives a streaming wrapper.
std::unique_ptr<platform::invokers::Invoker> HideSecretAnswers(platform::invokers::Invoker& inner,
                                                               std::shared_ptr<const TurnAnswers> answers);

}  // namespace domain::conversation
