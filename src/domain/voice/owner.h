#pragma once
// The voice Owner: the speech model catalog, the voice settings (voice.json), the download,
// verification and installation of a model, its deletion, and the one dictation of the whole
// application, transcribed in the background while the user speaks.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/result.h"
#include "base/sync.h"
#include "base/thread.h"
#include "domain/voice/catalog.h"

namespace domain::voice {

// A model folder that lacks a required file, or holds an empty or odd one.
inline constexpr base::Sentinel kErrInvalidModel{"invalid Voice model"};

// Audio is 16-bit little-endian mono PCM at this rate.
inline constexpr int64_t kSampleRate = 16000;
inline constexpr int64_t kDictationLimitBytes = 9600000;  // five minutes
inline constexpr int64_t kPartialStepBytes = 32000;       // a second of new audio
inline constexpr int64_t kCommitBytes = 480000;           // fifteen seconds
// A dictation nobody has touched for this long (no call running) was left behind by a closed
// page: the next Start ends it instead of refusing.
inline constexpr base::Duration kAbandonedAfter = std::chrono::seconds(30);

// Turns PCM into text (the speech worker client).
class Transcriber {
 public:
  virtual ~Transcriber() = default;
  virtual base::Result<std::string> Transcribe(const base::Context& ctx, const std::string& model_dir,
                                               std::string_view pcm, int64_t sample_rate) = 0;
  // Stops what the transcriber runs (at shutdown).
  virtual base::Error Close() { return {}; }
};

// Downloads an archive: the whole body of `url`, piece by piece, to `writer`.
class ArtifactFetcher {
 public:
  virtual ~ArtifactFetcher() = default;
  virtual base::Error Fetch(const base::Context& ctx, const std::string& url,
                            const std::function<base::Error(std::string_view)>& writer) = 0;
};

struct ModelState {
  std::string id;
  std::string name;
  std::string model_name;
  std::string description;
  std::vector<std::string> languages;
  int64_t download_bytes = 0;
  int64_t estimated_installed_bytes = 0;
  bool installed = false;
  int64_t installed_bytes = 0;
  // False when this build carries no digest to verify the model's archive with.
  bool downloadable = false;
};
TW_JSON_FIELDS(ModelState, base::json::Field("id", &ModelState::id), base::json::Field("name", &ModelState::name),
               base::json::Field("modelName", &ModelState::model_name),
               base::json::Field("description", &ModelState::description),
               base::json::Field("languages", &ModelState::languages),
               base::json::Field("downloadBytes", &ModelState::download_bytes),
               base::json::Field("estimatedInstalledBytes", &ModelState::estimated_installed_bytes),
               base::json::Field("installed", &ModelState::installed),
               base::json::Field("installedBytes", &ModelState::installed_bytes),
               base::json::Field("downloadable", &ModelState::downloadable));

struct ModelDownload {
  std::string model_id;
  std::string phase;  // "downloading", "verifying", "installing"
  int64_t downloaded_bytes = 0;
  int64_t total_bytes = 0;
  int64_t progress = 0;  // whole percent
};
TW_JSON_FIELDS(ModelDownload, base::json::Field("modelId", &ModelDownload::model_id),
               base::json::Field("phase", &ModelDownload::phase),
               base::json::Field("downloadedBytes", &ModelDownload::downloaded_bytes),
               base::json::Field("totalBytes", &ModelDownload::total_bytes),
               base::json::Field("progress", &ModelDownload::progress));

struct State {
  bool enabled = false;
  std::string selected_model_id;
  std::vector<ModelState> models;
  std::optional<ModelDownload> download;
  std::string download_failure;
  int64_t installed_model_bytes = 0;
};
TW_JSON_FIELDS(State, base::json::Field("enabled", &State::enabled),
               base::json::Field("selectedModelId", &State::selected_model_id),
               base::json::Field("models", &State::models), base::json::OmitEmpty("download", &State::download),
               base::json::OmitEmpty("downloadFailure", &State::download_failure),
               base::json::Field("installedModelBytes", &State::installed_model_bytes));

// A live transcript of the active dictation.
struct DictationEvent {
  std::string dictation_id;
  int64_t revision = 0;
  std::string text;
  std::string error;
};
TW_JSON_FIELDS(DictationEvent, base::json::Field("dictationId", &DictationEvent::dictation_id),
               base::json::Field("revision", &DictationEvent::revision),
               base::json::Field("text", &DictationEvent::text),
               base::json::OmitEmpty("error", &DictationEvent::error));

struct OwnerOptions {
  Transcriber* transcriber = nullptr;
  ArtifactFetcher* fetcher = nullptr;  // none: downloads fail
  Catalog catalog;                     // without models: the built-in catalog
  std::function<base::Result<std::string>()> models_dir;
  std::function<base::Result<std::string>()> state_path;
  std::function<void(const DictationEvent&)> emit;  // may be empty
  std::function<void(const State&)> emit_models;    // may be empty
  base::Clock* clock = nullptr;                     // the real clock when null
};

class Owner {
 public:
  explicit Owner(OwnerOptions opts);
  // Ends the active dictation and waits for its decodes.
  ~Owner();
  Owner(const Owner&) = delete;
  Owner& operator=(const Owner&) = delete;

  const Catalog& catalog() const { return catalog_; }

  // Models. Every State reads voice.json and the model folders afresh.
  base::Result<State> GetState() const EXCLUDES(mu_);
  base::Result<State> UpdateModelSettings(bool enabled, const std::string& model_id) EXCLUDES(mu_);
  // Returns when the installation has ended.
  base::Result<State> DownloadModel(const base::Context& ctx, const std::string& model_id) EXCLUDES(mu_);
  base::Error CancelModelDownload() EXCLUDES(mu_);
  base::Result<State> DeleteModel(const std::string& model_id) EXCLUDES(mu_);

  // Dictation: one at most in the whole application.
  base::Result<std::string> Start(const std::string& model_id) EXCLUDES(mu_);
  base::Error Append(const std::string& dictation_id, int64_t sequence, std::string_view pcm) EXCLUDES(mu_);
  base::Result<std::string> Finish(const base::Context& ctx, const std::string& dictation_id) EXCLUDES(mu_);
  base::Error Cancel(const std::string& dictation_id) EXCLUDES(mu_);

 private:
  struct Dictation;
  struct Download;

  base::Error InstallModel(const base::Context& ctx, const std::string& models_dir, const ModelDefinition& model);
  void ReportInstall(const std::string& model_id, const std::string& phase, int64_t written) EXCLUDES(mu_);
  void PublishCurrentState() EXCLUDES(mu_);
  void LaunchPendingLocked() REQUIRES(mu_);
  void Decode(std::shared_ptr<Dictation> d, std::string snapshot, int64_t revision, bool commit) EXCLUDES(mu_);
  void EndActiveLocked() REQUIRES(mu_);

  Transcriber* const transcriber_;
  ArtifactFetcher* const fetcher_;
  const Catalog catalog_;
  const std::function<base::Result<std::string>()> models_dir_;
  const std::function<base::Result<std::string>()> state_path_;
  const std::function<void(const DictationEvent&)> emit_;
  const std::function<void(const State&)> emit_models_;
  base::Clock& clock_;

  mutable base::Mutex mu_;
  std::shared_ptr<Dictation> active_ GUARDED_BY(mu_);
  std::unique_ptr<Download> download_ GUARDED_BY(mu_);
  std::string download_err_ GUARDED_BY(mu_);
  std::string download_err_model_id_ GUARDED_BY(mu_);
  base::ThreadGroup decodes_;
};

namespace internal {
// The installed model's folder, or why it is not installed.
base::Result<std::string> InstalledModelDir(const std::string& models_dir, const ModelDefinition& model);
// The cleaned entry name when it is the model's folder or lies inside it.
base::Result<std::string> SafeArchivePath(std::string_view name, std::string_view model_dir_name);
base::Error ExtractModelArchive(const base::Context& ctx, const std::string& archive, const std::string& dest,
                                const ModelDefinition& model);
std::string JoinTranscript(const std::vector<std::string>& committed, std::string_view tail);
}  // namespace internal

}  // namespace domain::voice
