#pragma once
// The window framework's self-updater: asks a release provider for a newer release, downloads
// it into a staging folder of its own while hashing it, verifies digest and signature before
// anything is renamed or unpacked, and records the staged result. Progress goes out on the
// framework's event bus: download progress at most every 100 ms (and once at the end), then
// "verifying" and "installing".

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/result.h"
#include "base/sync.h"
#include "platform/webapp/runtime/event.h"

namespace platform::webapp::runtime {
class EventBus;
}

namespace platform::webapp::updater {

struct Artifact {
  std::string file_name;
  std::string file_type;
  int64_t size = 0;  // 0: unknown
  std::string platform;
  std::string arch;
};

struct Verification {
  std::string digest_algo;     // "sha256", "sha512" or empty (SHA-256), lower case
  std::string digest;          // raw bytes; may be empty
  std::string signature_algo;  // "ed25519" or "ed25519ph"
  std::string signature;       // raw bytes; may be empty
};

struct Release {
  std::string version;
  std::string channel;
  std::string name;
  std::string notes;
  std::optional<base::SystemTime> published_at;
  Artifact artifact;
  std::optional<Verification> verification;  // absent: neither digest nor signature
  std::map<std::string, base::json::Value> metadata;
  std::string provider;
};

// The metadata entry that carries the resolved artifact URL.
inline constexpr std::string_view kArtifactURLKey = "endpoint.artifact.url";

// Where releases come from.
class Provider {
 public:
  virtual ~Provider() = default;
  virtual std::string Name() const = 0;
  virtual base::Result<std::optional<Release>> Check(const base::Context& ctx, const std::string& current_version,
                                                     const std::string& platform, const std::string& arch) = 0;
  // Writes the artifact's bytes to `out` in pieces, calling `progress`(bytes so far, total)
  // after each (total 0: unknown).
  virtual base::Error Download(const base::Context& ctx, const Release& release,
                               const std::function<base::Error(std::string_view)>& out,
                               const std::function<void(int64_t, int64_t)>& progress) = 0;
};

// Payload of the download-progress event.
struct DownloadProgress {
  int64_t written = 0;
  int64_t total = 0;
  double rate = 0;  // bytes per second
  std::string provider;
};
TW_JSON_FIELDS(DownloadProgress, base::json::Field("written", &DownloadProgress::written),
               base::json::Field("total", &DownloadProgress::total), base::json::Field("rate", &DownloadProgress::rate),
               base::json::Field("provider", &DownloadProgress::provider))

inline constexpr runtime::EventType<DownloadProgress> kEventDownloadProgress{"updater:download-progress"};
inline constexpr runtime::EventType<void> kEventVerifying{"updater:verifying"};
inline constexpr runtime::EventType<void> kEventInstalling{"updater:installing"};

// The processor architecture of this build in the feed's form ("amd64", "arm64", ...).
std::string_view BuildArch();

struct Options {
  std::string current_version;
  std::shared_ptr<Provider> provider;
  // 32 raw bytes, or a PKIX key in PEM or DER.
  std::string public_key;
  std::string platform = "linux";
  std::string arch = std::string(BuildArch());
  runtime::EventBus* bus = nullptr;  // progress events go nowhere without one
  base::Clock* clock = nullptr;      // the real clock when null
  std::string temp_dir;              // empty: $TMPDIR, else /tmp
};

// Used in place of an artifact file name that cannot name a file in the staging folder.
inline constexpr std::string_view kFallbackFileName = "tarnwick-update.bin";
inline constexpr std::string_view kStagingPrefix = "tarnwick-update-";

class Updater {
 public:
  Updater() = default;
  Updater(const Updater&) = delete;
  Updater& operator=(const Updater&) = delete;

  // Once; a second call is refused.
  base::Error Initialize(Options options);
  // Asks the provider; a found release becomes the pending one.
  base::Result<std::optional<Release>> Check(const base::Context& ctx);
  // Downloads, verifies and stages the pending release.
  base::Error DownloadAndInstall(const base::Context& ctx);
  // The staged file (or unpacked top entry) of the last successful download.
  std::string DownloadedPath() const;

 private:
  base::Result<std::string> Stage(const base::Context& ctx, const Release& release, const std::string& dir);
  void ReportProgress(int64_t written, int64_t total, bool final);

  mutable base::Mutex mu_;
  bool initialized_ GUARDED_BY(mu_) = false;
  Options options_ GUARDED_BY(mu_);
  std::string key_ GUARDED_BY(mu_);  // 32 bytes
  std::optional<Release> pending_ GUARDED_BY(mu_);
  bool downloading_ GUARDED_BY(mu_) = false;
  std::string staging_ GUARDED_BY(mu_);
  std::string downloaded_ GUARDED_BY(mu_);
  // Progress throttling of the running download (only its thread touches these).
  base::SteadyTime started_{};
  base::SteadyTime last_report_{};
  bool reported_ = false;
};

}  // namespace platform::webapp::updater
