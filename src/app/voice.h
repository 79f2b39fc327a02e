#pragma once
// The voice domain's wiring: the speech worker client and the model downloader behind the
// Voice UI service.

#include <memory>

#include "domain/voice/ui/service.h"
#include "platform/webapp/runtime/event.h"

namespace app {

class VoiceComposition {
 public:
  explicit VoiceComposition(platform::webapp::runtime::Emitter emit);
  ~VoiceComposition();
  domain::voice::ui::VoiceService* service() { return service_.get(); }

 private:
  class Worker;
  class Fetcher;
  std::unique_ptr<Worker> worker_;
  std::unique_ptr<Fetcher> fetcher_;
  std::unique_ptr<domain::voice::ui::VoiceService> service_;
};

}  // namespace app
