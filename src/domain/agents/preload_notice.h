#pragma once
// Preload-size notices: which of the five files every fresh conversation loads (SOUL.md,
// AGENTS.md, the Agent's USER.md, the Profile's shared USER.md, MEMORY.md) has grown past its
// threshold, with a ready-made message asking the Agent to tidy them, and the user's
// dismissals (seven days, or until the file grew noticeably), kept per Profile in
// state/preload-size-notices.json.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "domain/agents/public/preload/levels.h"

namespace domain::agents {

struct PreloadFileSize {
  std::string name;
  bool shared = false;  // the Profile's shared USER.md
  int64_t tokens = 0;
  friend bool operator==(const PreloadFileSize&, const PreloadFileSize&) = default;
};
TW_JSON_FIELDS(PreloadFileSize, base::json::Field("name", &PreloadFileSize::name),
               base::json::Field("shared", &PreloadFileSize::shared),
               base::json::Field("tokens", &PreloadFileSize::tokens))

struct PreloadSizeFile {
  std::string name;
  bool shared = false;
  int64_t tokens = 0;
  int64_t threshold = 0;
  int64_t loaded_tokens = 0;  // MEMORY.md over its cap in capped mode: the cap; else 0
  bool dismissed = false;
  std::string optimize_message;
  friend bool operator==(const PreloadSizeFile&, const PreloadSizeFile&) = default;
};
TW_JSON_FIELDS(PreloadSizeFile, base::json::Field("name", &PreloadSizeFile::name),
               base::json::Field("shared", &PreloadSizeFile::shared),
               base::json::Field("tokens", &PreloadSizeFile::tokens),
               base::json::Field("threshold", &PreloadSizeFile::threshold),
               base::json::Field("loadedTokens", &PreloadSizeFile::loaded_tokens),
               base::json::Field("dismissed", &PreloadSizeFile::dismissed),
               base::json::Field("optimizeMessage", &PreloadSizeFile::optimize_message))

struct PreloadSizeNotice {
  preload::PreloadLevel level;
  std::vector<PreloadFileSize> sizes;
  std::vector<PreloadSizeFile> files;  // largest first, dismissed ones included
  std::string optimize_message;        // for the files not dismissed
  friend bool operator==(const PreloadSizeNotice&, const PreloadSizeNotice&) = default;
};
TW_JSON_FIELDS(PreloadSizeNotice, base::json::Field("level", &PreloadSizeNotice::level),
               base::json::Field("sizes", &PreloadSizeNotice::sizes),
               base::json::Field("files", &PreloadSizeNotice::files),
               base::json::Field("optimizeMessage", &PreloadSizeNotice::optimize_message))

struct PreloadNoticeDismissal {
  int64_t tokens = 0;
  int64_t at_ms = 0;
  friend bool operator==(const PreloadNoticeDismissal&, const PreloadNoticeDismissal&) = default;
};
TW_JSON_FIELDS(PreloadNoticeDismissal, base::json::Field("tokens", &PreloadNoticeDismissal::tokens),
               base::json::Field("atMs", &PreloadNoticeDismissal::at_ms))

// Agent id -> file key ("SOUL.md", ..., "shared/USER.md") -> dismissal.
using PreloadNoticeState = std::map<std::string, std::map<std::string, PreloadNoticeDismissal>>;

inline constexpr int64_t kIdentityNoticeThreshold = 8000;
inline constexpr int64_t kNoticeDismissalMs = 604800000;  // seven days

// The files over threshold, largest first (stable among equals), each with its own message.
std::vector<PreloadSizeFile> PreloadSizeWarnings(const std::vector<PreloadFileSize>& sizes,
                                                 const preload::PreloadPlan& plan);
// The tidy-up message for `files` (empty for none).
std::string PreloadOptimizeMessage(const std::vector<PreloadSizeFile>& files);
std::string PreloadNoticeKey(const PreloadSizeFile& file);
// Whether `record` still covers a file of `tokens` at `now_ms`.
bool DismissalHolds(const PreloadNoticeDismissal& record, int64_t tokens, int64_t now_ms);
// Marks the dismissed files of `notice` from `state` and sets the notice's message.
void ApplyDismissals(PreloadSizeNotice& notice, const PreloadNoticeState& state, const std::string& agent_id,
                     int64_t now_ms);
// Records every not-dismissed file of `notice`; true when a record changed.
bool RecordDismissals(const PreloadSizeNotice& notice, PreloadNoticeState& state, const std::string& agent_id,
                      int64_t now_ms);

// The state file: missing or not valid JSON reads empty; "agents: read preload notice state: %w".
base::Result<PreloadNoticeState> ReadPreloadNoticeState(const std::string& path);
// Compact JSON, a final newline, atomically, 0600; the folder made 0755 when missing
// ("agents: create state dir: %w").
base::Error WritePreloadNoticeState(const std::string& path, const PreloadNoticeState& state);

}  // namespace domain::agents
