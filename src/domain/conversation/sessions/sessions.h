#pragma once
// The provider sessions file (state/sessions.json): per Agent, stream and CLI the one saved
// CLI session the next Turn may resume. Every change is written before its lock is released
// and rolled back in memory when the write fails, so the map always matches the file.
//
// Stream-wide operations select records by their AgentID and Stream fields, never by key
// prefix: streams may contain ":", so a prefix of "main:sidecar:" would also pick up the
// records of stream "sidecar:agents".

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/result.h"
#include "base/sync.h"

namespace domain::conversation::sessions {

struct Session {
  std::string provider;
  std::string installation;
  std::string agent_id;
  std::string stream;
  std::string invoker;
  std::string session_id;
  int64_t created_at = 0;
  bool container = false;
  std::string model;
  int64_t bootstrapped_at_ms = 0;
  int64_t last_turn_at_ms = 0;
  int64_t last_prompt_tokens = 0;
  int64_t last_context_window = 0;
  int64_t task_replies_seen_at_ms = 0;
  bool dirty = false;

  // Whether a Turn on this target may resume the record.
  bool Resumable(std::string_view invoker_name, std::string_view provider_name, std::string_view model_id,
                 std::string_view installation_id, bool container_flag) const;
  friend bool operator==(const Session&, const Session&) = default;
};

using base::json::Field;
using base::json::OmitEmpty;
TW_JSON_FIELDS(Session, OmitEmpty("provider", &Session::provider), OmitEmpty("installation", &Session::installation),
               Field("agent_id", &Session::agent_id), Field("stream", &Session::stream),
               Field("invoker", &Session::invoker), Field("session_id", &Session::session_id),
               Field("created_at", &Session::created_at), OmitEmpty("container", &Session::container),
               OmitEmpty("model", &Session::model), Field("bootstrapped_at_ms", &Session::bootstrapped_at_ms),
               Field("last_turn_at_ms", &Session::last_turn_at_ms),
               OmitEmpty("last_prompt_tokens", &Session::last_prompt_tokens),
               OmitEmpty("last_context_window", &Session::last_context_window),
               OmitEmpty("task_replies_seen_at_ms", &Session::task_replies_seen_at_ms),
               OmitEmpty("dirty", &Session::dirty))

// "AGENT:STREAM:CLI".
std::string SessionKey(std::string_view agent_id, std::string_view stream, std::string_view invoker);

// Deletes the file; a missing file is no error.
base::Error ClearSaved(std::string_view path);

class Manager {
 public:
  // Creates the folder (0755) and an empty file when missing. A file that does not decode
  // (bad syntax, a mistyped value, empty) opens empty and is rewritten at once.
  // Errors: "sessions: empty path", "sessions: mkdir state dir: %w", "sessions: read %s: %w",
  // and the write error of that rewrite.
  static base::Result<std::unique_ptr<Manager>> Open(std::string path);

  const std::string& Path() const { return path_; }
  base::Error Close() { return {}; }

  std::optional<Session> Get(std::string_view agent_id, std::string_view stream, std::string_view invoker) const
      EXCLUDES(mu_);
  std::vector<Session> All() const EXCLUDES(mu_);
  int CountAgent(std::string_view agent_id) const EXCLUDES(mu_);
  bool AnyDirty(std::string_view agent_id, std::string_view stream) const EXCLUDES(mu_);
  uint64_t ResetRevision(std::string_view agent_id, std::string_view stream) const EXCLUDES(mu_);

  base::Error Set(const Session& s) EXCLUDES(mu_);
  base::Result<bool> SetIfResetRevision(const Session& s, uint64_t revision) EXCLUDES(mu_);
  // Returns the number of records changed; with a write error the count stays meaningful.
  base::Partial<int> BumpLastTurn(std::string_view agent_id, std::string_view stream, int64_t last_turn_ms,
                                  int64_t last_prompt_tokens, int64_t last_context_window, bool clear_dirty)
      EXCLUDES(mu_);
  base::Error AdvanceTaskRepliesSeen(std::string_view agent_id, std::string_view stream, std::string_view invoker,
                                     int64_t ts) EXCLUDES(mu_);
  base::Error MarkDirty(std::string_view agent_id, std::string_view stream, std::string_view invoker) EXCLUDES(mu_);
  base::Result<bool> Reset(std::string_view agent_id, std::string_view stream, std::string_view invoker) EXCLUDES(mu_);
  base::Result<bool> ResetAll(std::string_view agent_id, std::string_view stream) EXCLUDES(mu_);
  base::Error RemoveAgent(std::string_view agent_id) EXCLUDES(mu_);

  // The stopping tracker: a CLI that still holds a stream's session after its Turn was cut
  // off. `done` ends when the CLI lets go.
  void TrackStopping(std::string_view agent_id, std::string_view stream, std::shared_ptr<base::Notification> done)
      EXCLUDES(mu_);
  std::shared_ptr<base::Notification> Stopping(std::string_view agent_id, std::string_view stream) EXCLUDES(mu_);

 private:
  explicit Manager(std::string path) : path_(std::move(path)) {}
  using Map = std::map<std::string, Session>;
  // Writes the map; on failure puts `before` back (nullopt: the key was absent).
  base::Error CommitLocked(const std::vector<std::pair<std::string, std::optional<Session>>>& before) REQUIRES(mu_);
  base::Error PersistLocked() REQUIRES(mu_);

  const std::string path_;
  mutable base::RWMutex mu_;
  Map sessions_ GUARDED_BY(mu_);
  std::unordered_map<std::string, uint64_t> reset_revisions_ GUARDED_BY(mu_);
  std::unordered_map<std::string, std::shared_ptr<base::Notification>> stopping_ GUARDED_BY(mu_);
};

}  // namespace domain::conversation::sessions
