/*
 * Declares the request and answer types of the voice calls, with the JSON keys the web UI uses,
 * and the service that takes them. Simple calls go straight to the Owner; the others get checks,
 * wrapping or an announcement on the way. A dictation runs from StartDictation, whose id goes into
 * each later call, through numbered chunks to FinishDictation or CancelDictation.
 */
#pragma once
// The voice UI binding service ("voice.VoiceService"): the Settings page's speech models and
// the chat box's dictation. It keeps no state of its own; the Owner does.

#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/result.h"
#include "domain/voice/owner.h"
#include "platform/webapp/runtime/event.h"

namespace domain::voice::ui {

// Carries the states the Owner itself emits. kEventStorageChanged has the same payload type but is
// sent by the service, after a download or deletion has succeeded.
inline constexpr platform::webapp::runtime::EventType<State> kEventState{"voice:state"};
inline constexpr platform::webapp::runtime::EventType<DictationEvent> kEventDictation{"voice:dictation"};
inline constexpr platform::webapp::runtime::EventType<State> kEventStorageChanged{"voice:storage-changed"};

// The most PCM one chunk may carry, and the length of its Base64 text.
inline constexpr size_t kMaxChunkBytes = 65536;
// Base64 writes 4 characters for every 3 bytes begun: (65536 + 2) / 3 gives 21846 groups, so 87384
// characters.
inline constexpr size_t kMaxChunkBase64 = (kMaxChunkBytes + 2) / 3 * 4;

struct UpdateModelSettingsRequest {
  bool enabled = false;
  std::string model_id;
};
TW_JSON_FIELDS(UpdateModelSettingsRequest, base::json::Field("enabled", &UpdateModelSettingsRequest::enabled),
               base::json::Field("modelId", &UpdateModelSettingsRequest::model_id));

struct ModelRequest {
  std::string model_id;
};
TW_JSON_FIELDS(ModelRequest, base::json::Field("modelId", &ModelRequest::model_id));

struct StartDictationRequest {
  std::string model_id;
};
TW_JSON_FIELDS(StartDictationRequest, base::json::Field("modelId", &StartDictationRequest::model_id));

struct StartDictationResult {
  std::string dictation_id;
  // Samples per second the PCM of the following chunks must have; StartDictation fills in
  // kSampleRate.
  int64_t sample_rate = 0;
};
TW_JSON_FIELDS(StartDictationResult, base::json::Field("dictationId", &StartDictationResult::dictation_id),
               base::json::Field("sampleRate", &StartDictationResult::sample_rate));

struct AppendDictationRequest {
  std::string dictation_id;
  // The chunk's place in the dictation, counted from 0. A chunk that AppendDictation refuses for
  // its size or encoding does not reach the Owner, so its number is still free for the next one.
  int64_t sequence = 0;
  std::string pcm_base64;
};
TW_JSON_FIELDS(AppendDictationRequest, base::json::Field("dictationId", &AppendDictationRequest::dictation_id),
               base::json::Field("sequence", &AppendDictationRequest::sequence),
               base::json::Field("pcmBase64", &AppendDictationRequest::pcm_base64));

struct FinishDictationRequest {
  std::string dictation_id;
};
TW_JSON_FIELDS(FinishDictationRequest, base::json::Field("dictationId", &FinishDictationRequest::dictation_id));

struct FinishDictationResult {
  std::string text;
};
TW_JSON_FIELDS(FinishDictationResult, base::json::Field("text", &FinishDictationResult::text));

struct CancelDictationRequest {
  std::string dictation_id;
};
TW_JSON_FIELDS(CancelDictationRequest, base::json::Field("dictationId", &CancelDictationRequest::dictation_id));

struct VoiceServiceOptions {
  // Not owned: it must outlive the service, whose Owner uses it for decoding. When null,
  // ServiceShutdown has nothing to close.
  Transcriber* transcriber = nullptr;
  ArtifactFetcher* fetcher = nullptr;
  std::function<base::Result<std::string>()> models_dir;
  std::function<base::Result<std::string>()> state_path;
  platform::webapp::runtime::Emitter emit;
  Catalog catalog;  // tests; empty: the built-in catalog
};

class VoiceService {
 public:
  explicit VoiceService(VoiceServiceOptions opts);

  base::Result<State> GetState() const { return owner_.GetState(); }
  base::Result<State> UpdateModelSettings(const UpdateModelSettingsRequest& req) {
    return owner_.UpdateModelSettings(req.enabled, req.model_id);
  }
  base::Result<State> DownloadModel(const base::Context& ctx, const ModelRequest& req);
  base::Error CancelModelDownload() { return owner_.CancelModelDownload(); }
  base::Result<State> DeleteModel(const ModelRequest& req);
  base::Result<StartDictationResult> StartDictation(const StartDictationRequest& req);
  base::Error AppendDictation(const AppendDictationRequest& req);
  base::Result<FinishDictationResult> FinishDictation(const base::Context& ctx, const FinishDictationRequest& req);
  base::Error CancelDictation(const CancelDictationRequest& req) { return owner_.Cancel(req.dictation_id); }

  // Nothing to prepare, since the Owner reads the settings and model folders at each call that
  // returns a State.
  base::Error ServiceStartup(const base::Context&) { return {}; }
  // Cancels a running download and stops the speech worker. An active dictation stays.
  base::Error ServiceShutdown();

 private:
  // The same transcriber the Owner decodes with, kept here so that ServiceShutdown can close it.
  Transcriber* const closer_;
  const platform::webapp::runtime::Emitter emit_;
  // Declared last and so destroyed first: its destructor waits for running decodes while the other
  // members still exist.
  Owner owner_;
};

}  // namespace domain::voice::ui
