#pragma once
// The voice UI service as the web UI calls it ("voice.VoiceService").

#include "domain/voice/ui/service.h"
#include "platform/webapp/runtime/bind.h"

namespace domain::voice::ui {

platform::webapp::runtime::Binding<VoiceService> VoiceBinding();

}  // namespace domain::voice::ui
