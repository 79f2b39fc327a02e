#pragma once
// The voice domain's wiring: the speech worker client and the model downloader behind the
// Voice UI service.

#include <memory>

#include "domain/voice/ui/service.h"
#include "platform/voiceworker/client.h"
#include "platform/webapp/runtime/event.h"

namespace app {

// The voice Owner's transcriber: the speech worker program through its client.
class WorkerTranscriber final : public domain::voice::Transcriber {
 public:
  base::Result<std::string> Transcribe(const base::Context& ctx, const std::string& model_dir, std::string_view pcm,
                                       int64_t sample_rate) override {
    return client_.Transcribe(ctx, model_dir, pcm, sample_rate);
  }
  base::Error Close() override { return client_.Close(); }

 private:
  platform::voiceworker::Client client_;
};

class VoiceComposition {
 public:
  explicit VoiceComposition(platform::webapp::runtime::Emitter emit);
  ~VoiceComposition();
  domain::voice::ui::VoiceService* service() { return service_.get(); }

 private:
  class Fetcher;
  std::unique_ptr<WorkerTranscriber> worker_;
  std::unique_ptr<Fetcher> fetcher_;
  std::unique_ptr<domain::voice::ui::VoiceService> service_;
};

}  // namespace app
