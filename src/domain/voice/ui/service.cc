/*
 * Carries the web UI's voice requests to the Owner and wraps its answers. Downloads and deletions
 * that succeed are announced as a storage change, and TRY returns early on an error, so no
 * announcement follows a failure. Audio chunks are bounded and Base64-decoded here, before the
 * Owner sees them.
 */
#include "domain/voice/ui/service.h"

#include "base/base64.h"
#include "base/format.h"
#include "platform/webapp/runtime/service.h"

namespace domain::voice::ui {

// opts.emit is copied rather than moved, because emit_ and both callbacks each need one; the
// callbacks hold their own copies and do not refer back to this object.
VoiceService::VoiceService(VoiceServiceOptions opts)
    : closer_(opts.transcriber),
      emit_(opts.emit),
      owner_(OwnerOptions{
          .transcriber = opts.transcriber,
          .fetcher = opts.fetcher,
          .catalog = std::move(opts.catalog),
          .models_dir = std::move(opts.models_dir),
          .state_path = std::move(opts.state_path),
          .emit = [emit = opts.emit](const DictationEvent& e) { emit(kEventDictation, e); },
          .emit_models = [emit = opts.emit](const State& s) { emit(kEventState, s); },
      }) {}

base::Result<State> VoiceService::DownloadModel(const base::Context& ctx, const ModelRequest& req) {
  State st = TRY(owner_.DownloadModel(ctx, req.model_id));
  emit_(kEventStorageChanged, st);
  return st;
}

base::Result<State> VoiceService::DeleteModel(const ModelRequest& req) {
  State st = TRY(owner_.DeleteModel(req.model_id));
  emit_(kEventStorageChanged, st);
  return st;
}

base::Result<StartDictationResult> VoiceService::StartDictation(const StartDictationRequest& req) {
  std::string id = TRY(owner_.Start(req.model_id));
  return StartDictationResult{.dictation_id = id, .sample_rate = kSampleRate};
}

base::Error VoiceService::AppendDictation(const AppendDictationRequest& req) {
  // A chunk the page's recorder cannot send is the caller's mistake, answered as such.
  auto malformed = [](std::string_view what) {
    return base::Wrapf(platform::webapp::runtime::kErrInvalidArguments, "{}", what);
  };
  const std::string too_large = fmt::format("Voice audio chunk exceeds {} bytes", kMaxChunkBytes);
  // Checked before decoding, so an oversized text costs no decode.
  if (req.pcm_base64.size() > kMaxChunkBase64) return malformed(too_large);
  std::optional<std::string> pcm = base::Base64Decode(req.pcm_base64);
  if (!pcm) return malformed("decode Voice audio: illegal base64 data");
  // Still needed after the check on the text: 87384 characters without padding decode to 65538
  // bytes, two over the limit.
  if (pcm->size() > kMaxChunkBytes) return malformed(too_large);
  return owner_.Append(req.dictation_id, req.sequence, *pcm);
}

base::Result<FinishDictationResult> VoiceService::FinishDictation(const base::Context& ctx,
                                                                  const FinishDictationRequest& req) {
  std::string text = TRY(owner_.Finish(ctx, req.dictation_id));
  return FinishDictationResult{.text = std::move(text)};
}

base::Error VoiceService::ServiceShutdown() {
  (void)owner_.CancelModelDownload();
  // The cancel comes first and its error is dropped, so the transcriber is closed whatever the
  // cancel returned.
  if (closer_ != nullptr) return closer_->Close();
  return {};
}

}  // namespace domain::voice::ui
