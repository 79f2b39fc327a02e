#pragma once
// The chat UI service as the web UI calls it ("conversation.ChatService").

#include "domain/conversation/ui/service.h"
#include "platform/webapp/runtime/bind.h"

namespace domain::conversation::ui {

platform::webapp::runtime::Binding<ChatService> ChatBinding();

}  // namespace domain::conversation::ui
