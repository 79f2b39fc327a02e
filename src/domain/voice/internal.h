#pragma once
// The Owner's inner records, shared by its .cc files and its tests.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/json.h"
#include "base/result.h"
#include "base/sync.h"
#include "domain/voice/owner.h"

namespace domain::voice {

namespace internal {

// voice.json
struct Preferences {
  bool enabled = false;
  std::string model_id;
};
TW_JSON_FIELDS(Preferences, base::json::Field("enabled", &Preferences::enabled),
               base::json::Field("modelId", &Preferences::model_id));

// Missing file: the defaults. With every error the defaults are returned too.
base::Result<Preferences> LoadPreferences(const std::function<base::Result<std::string>()>& state_path,
                                          const Catalog& catalog);
base::Error SavePreferences(const std::function<base::Result<std::string>()>& state_path, bool enabled,
                            const std::string& model_id);
base::Result<std::pair<int64_t, bool>> InstalledModelBytes(const std::string& models_dir, const ModelDefinition& model);

// Set once; waited for with a context.
class Signal {
 public:
  void Notify() {
    base::MutexLock lock(mu_);
    done_ = true;
    cv_.SignalAll();
  }
  // True when notified; false when the context ended first.
  bool Wait(const base::Context& ctx) {
    base::DoneCallback wake = ctx.done().OnDone([this] {
      base::MutexLock lock(mu_);
      cv_.SignalAll();
    });
    base::MutexLock lock(mu_);
    while (!done_ && !ctx.done().IsDone()) cv_.Wait(mu_);
    return done_;
  }

 private:
  base::Mutex mu_;
  base::CondVar cv_;
  bool done_ GUARDED_BY(mu_) = false;
};

}  // namespace internal

// Guarded by the Owner's lock.
struct Owner::Dictation {
  std::string id;
  std::string model_id;
  std::string model_dir;
  int64_t last_sequence = -1;
  int64_t total_bytes = 0;
  std::string pcm;  // the uncommitted audio
  std::vector<std::string> committed;
  std::string last_partial;
  int64_t bytes_since_decode = 0;
  int64_t revision = 0;
  bool decoding = false;
  bool pending = false;
  bool commit_pending = false;
  bool finishing = false;
  std::shared_ptr<internal::Signal> decode_done;
  base::Context ctx = base::Context::Background();
  base::CancelFunc cancel;
  // For the abandoned-dictation rule: calls running now, and when the last one began or ended.
  int calls = 0;
  base::SteadyTime last_call{};
};

struct Owner::Download {
  ModelDownload state;
  base::CancelFunc cancel;
};

}  // namespace domain::voice
