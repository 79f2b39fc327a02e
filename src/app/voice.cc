#include "app/voice.h"

#include "platform/paths/paths.h"
#include "platform/voiceartifact/client.h"
#include "platform/voiceworker/client.h"

namespace app {

class VoiceComposition::Worker final : public domain::voice::Transcriber {
 public:
  base::Result<std::string> Transcribe(const base::Context& ctx, const std::string& model_dir, std::string_view pcm,
                                       int64_t sample_rate) override {
    return client_.Transcribe(ctx, model_dir, pcm, sample_rate);
  }
  base::Error Close() override { return client_.Close(); }

 private:
  platform::voiceworker::Client client_;
};

class VoiceComposition::Fetcher final : public domain::voice::ArtifactFetcher {
 public:
  base::Error Fetch(const base::Context& ctx, const std::string& url,
                    const std::function<base::Error(std::string_view)>& writer) override {
    return client_.Fetch(ctx, url, writer);
  }

 private:
  platform::voiceartifact::Client client_;
};

VoiceComposition::VoiceComposition(platform::webapp::runtime::Emitter emit)
    : worker_(std::make_unique<Worker>()), fetcher_(std::make_unique<Fetcher>()) {
  service_ = std::make_unique<domain::voice::ui::VoiceService>(domain::voice::ui::VoiceServiceOptions{
      .transcriber = worker_.get(),
      .fetcher = fetcher_.get(),
      .models_dir = [] { return platform::paths::VoiceModelsDir(); },
      .state_path = [] { return platform::paths::VoiceStatePath(); },
      .emit = std::move(emit),
  });
}

VoiceComposition::~VoiceComposition() = default;

}  // namespace app
