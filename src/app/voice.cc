/*
 * Connects the voice UI service to the speech worker, the artifact download client and the voice
 * paths.
 */
#include "app/voice.h"

#include "platform/paths/paths.h"
#include "platform/voiceartifact/client.h"

namespace app {

// Defined here so that voice.h needs only a forward declaration and not the download client.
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
    : worker_(std::make_unique<WorkerTranscriber>()), fetcher_(std::make_unique<Fetcher>()) {
  // The service borrows both raw pointers; its member is declared last, so it is destroyed first.
  // The paths are passed as functions and looked up when called.
  service_ = std::make_unique<domain::voice::ui::VoiceService>(domain::voice::ui::VoiceServiceOptions{
      .transcriber = worker_.get(),
      .fetcher = fetcher_.get(),
      .models_dir = [] { return platform::paths::VoiceModelsDir(); },
      .state_path = [] { return platform::paths::VoiceStatePath(); },
      .emit = std::move(emit),
  });
}

// Defaulted here, where Fetcher is complete, as its unique_ptr requires.
VoiceComposition::~VoiceComposition() = default;

}  // namespace app
