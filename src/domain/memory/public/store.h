#pragma once
// The memory Store of one Agent: the single owner of the Agent's memory files (identity
// documents, transcript day files, Signal day files) and of its memory index, a SQLite file
// derived from them (".index.sqlite" in the Agent folder) that is repaired, never reported:
// a damaged index is set aside, made again from the files and the repair is logged.
//
// Shared by every Turn, task run, tool call and UI request of the Agent, on any thread.
// Everything that changes a memory file or the index holds `write_mu_` for the whole
// operation; index reads hold `db_mu_` shared, a rebuild holds it exclusively; the order is
// `write_mu_` before `db_mu_`. Transcript reads take no lock. Close must not run beside any
// other operation (the Agent runtime closes a Store only under exclusive work on the Agent).

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/result.h"
#include "base/sync.h"
#include "domain/memory/public/signal.h"
#include "domain/memory/public/transcript.h"
#include "domain/memory/public/transcript_read.h"
#include "platform/paths/paths.h"

namespace domain::memory {

namespace sql {
class Conn;
}
class Index;

inline constexpr base::Sentinel kErrStoreClosed{"memory: store is closed"};
// Matched by the "memory: signal %q not found" errors of GetSignal and UpdateSignalEntities.
inline constexpr base::Sentinel kErrSignalNotFound{"memory: signal not found"};

struct OpenOptions {
  // The time the Signal queries and today's-transcript checks read; the real clock when null.
  base::Clock* clock = nullptr;
};

struct IndexFileResult {
  bool indexed = false;  // the file was re-indexed
  int64_t chunks = 0;    // chunks written
};

struct AppendSignalResult {
  std::string signal_id;  // empty when deduped
  bool deduped = false;
  std::string matching_signal_id;
};

struct SearchPredicate {
  bool include_legacy = false;
  std::optional<int64_t> from_ms;    // ts at or after
  std::optional<int64_t> before_ms;  // ts before
  std::string text_substring;        // of the normal form
  std::string regex;                 // RE2, case-insensitive, over body and quotes
  std::string entity;                // a cached entity name, compared ignoring case
  std::vector<std::string> ids;
  bool include_superseded = false;
  int64_t limit = 0;  // <= 0: 100; above 500: 500
  std::string cursor;
};

struct SearchPage {
  std::vector<Signal> signals;
  std::string next_cursor;  // empty on the last page
};

class Store {
 public:
  // Makes the Agent folder, "memory" and "signals" when missing and opens the index (a
  // damaged one is set aside and replaced). Reads and indexes nothing: the caller reindexes.
  // Errors: "memory: empty agentID", the path rules' errors, "memory: create agent dir: %w",
  // "memory: create memory dir: %w", "memory: create signals dir: %w" and the index's.
  static base::Result<std::unique_ptr<Store>> OpenAt(const platform::paths::ProfileRoot& files,
                                                     std::string_view agent_id, OpenOptions options = {});
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Folds the write-ahead log into the file ("memory: wal_checkpoint on close: %w") and
  // closes the index. Later operations fail with kErrStoreClosed.
  base::Error Close();

  const std::string& AgentID() const { return agent_id_; }
  const std::string& RootDir() const { return root_dir_; }
  // The Agent folder joined with an index path (cleaned; not confined to the folder).
  std::string AbsPath(std::string_view index_path) const;
  // Index paths of the ".md" files directly in a folder; a missing folder gives none.
  base::Result<std::vector<std::string>> SubdirGlob(std::string_view index_dir) const;
  // MEMORY.md, USER.md of the Agent, USER.md of the Profile root; missing files read empty.
  // Error: "memory: read %s: %w".
  base::Result<std::string> LoadMemoryMD() const;
  base::Result<std::string> LoadUserMD() const;
  base::Result<std::string> LoadGlobalUserMD() const;
  std::string SignalsDir() const;

  // --- Indexing, repair and rebuild ---
  base::Result<IndexFileResult> IndexFile(std::string_view index_path);
  base::Error Reindex();
  // Checks the index; rebuilds it from the files when damaged, else re-indexes what changed.
  base::Error Rebuild();
  // Index replacements made by rebuilds since the Store opened.
  int64_t Generation();

  // --- Signals ---
  base::Result<AppendSignalResult> AppendSignal(Signal s);
  // Error: "memory: signal %q not found", "memory: signal %q failed to parse from index".
  base::Result<Signal> GetSignal(std::string_view id);
  base::Result<std::vector<Signal>> RecentSignals(int64_t days);
  base::Result<std::vector<Signal>> SignalsSince(int64_t since_ms);
  // Live Signals before `before_ms` (all when <= 0), newest first, until `visit` says stop.
  base::Error SignalsBefore(int64_t before_ms, const std::function<bool(const Signal&)>& visit);
  base::Result<bool> IsLiveSignal(std::string_view id);
  base::Result<int64_t> CountSignals();
  base::Result<int64_t> CountLegacyFacts();
  base::Result<int64_t> CountLiveSignals();
  base::Result<SearchPage> SearchSignals(const SearchPredicate& p);
  // Stores the entity names extracted from `body` for a Signal; a null list is refused.
  base::Error UpdateSignalEntities(std::string_view id, std::string_view body,
                                   const std::optional<std::vector<std::string>>& names);

  // --- Transcripts (the day files are the only writers' output; reads take no lock) ---
  // A user or Agent entry; an identical entry already indexed (same time, stream and text) is
  // skipped. Errors: "memory: AppendTranscriptTurn: missing TS", "... invalid speaker %q",
  // "... only the user answers questions", "... empty body", "... invalid %s %q" (a stream,
  // channel, turn, failed or degraded value with "]", a line break, or "," in a degraded
  // element), "memory: mkdir transcripts: %w", "memory: stat transcript file: %w",
  // "memory: read after transcript append: %w" and the index's.
  base::Error AppendTranscriptTurn(const TranscriptTurn& turn);
  // A reset divider of the stream, written every time.
  base::Error AppendTranscriptMarker(std::string_view stream, int64_t ts);
  base::Error AppendTranscriptTaskRunMarker(const TranscriptTaskRunMarker& marker);
  // Written unless a day file already holds a reply of that task run in the stream (any
  // stream when the stream is empty).
  base::Error AppendTranscriptTaskRunReply(const TranscriptTaskRunReply& reply);

  base::Result<TranscriptPage> ReadTranscriptPage(const TranscriptPageRequest& req) const;
  // Whether today's (UTC) day file holds an Agent entry of the stream.
  base::Result<bool> StreamHasAgentTurnToday(std::string_view stream) const;
  // The stream's newest whole days within `budget` estimated tokens (bytes / 4); the newest day
  // with text always whole.
  base::Result<TranscriptTail> ReadTranscriptTail(std::string_view stream, int64_t budget) const;
  base::Result<std::vector<TranscriptTaskRunReply>> TaskRunRepliesAfter(std::string_view stream,
                                                                        int64_t after_ms) const;
  base::Result<std::vector<TranscriptUndeliveredTurn>> UndeliveredTurns(std::string_view stream,
                                                                        int64_t since_ms) const;
  // The stream's entries from the newest to the oldest until `visit` says stop.
  base::Error ConversationNewestFirst(std::string_view stream,
                                      const std::function<bool(const ConversationBlock&)>& visit) const;

  // The guarded read path for index reads made without the write lock: runs `fn` with a
  // reader connection under the shared lock; on damage repairs once and runs it again, so
  // `fn` must start its result afresh on each run.
  base::Error Read(const std::function<base::Error(sql::Conn&)>& fn) EXCLUDES(write_mu_, db_mu_);

 private:
  Store(std::string agent_id, std::string root_dir, std::string db_path, platform::paths::ProfileRoot files,
        std::unique_ptr<Index> index, base::Clock& clock);

  int64_t NowMS() const { return clock_.NowUnixMilli(); }

  // Index access and repair.
  struct ReadOutcome {
    int64_t generation;
    base::Error err;
  };
  ReadOutcome ReadOnce(const std::function<base::Error(sql::Conn&)>& fn) EXCLUDES(write_mu_, db_mu_);
  base::Error Repair(int64_t seen, base::Error cause) EXCLUDES(write_mu_, db_mu_);
  base::Error RetryLocked(const std::function<base::Error()>& step) REQUIRES(write_mu_);
  base::Error IndexAppendedLocked(const std::function<base::Error()>& step) REQUIRES(write_mu_);
  base::Error CheckIntegrityLocked() REQUIRES(write_mu_);
  base::Error RebuildLocked(base::Error cause) REQUIRES(write_mu_);
  // The writer connection; kErrIndexMissing when no index is open, kErrStoreClosed after Close.
  base::Result<sql::Conn*> WriterLocked() REQUIRES(write_mu_);
  int64_t GenerationLocked() REQUIRES(write_mu_);

  // Indexing steps (callers hold write_mu_).
  base::Result<IndexFileResult> IndexFileLocked(std::string_view index_path) REQUIRES(write_mu_);
  base::Error ReindexLocked() REQUIRES(write_mu_);
  base::Error ReindexPassLocked() REQUIRES(write_mu_);
  base::Error DeleteFileEntryLocked(std::string_view index_path) REQUIRES(write_mu_);

  base::Result<std::string> GenerateUniqueSignalIDLocked() REQUIRES(write_mu_);

  base::Result<std::pair<std::string, std::string>> AppendTranscriptEntryLocked(int64_t ts, std::string_view entry)
      REQUIRES(write_mu_);
  base::Error RecordTranscriptRowLocked(int64_t ts, std::string_view stream, const std::string& path,
                                        const std::string& appended, std::string_view body_hash,
                                        std::string_view read_error, std::string_view insert_error,
                                        std::string* content_out) REQUIRES(write_mu_);
  base::Result<bool> TranscriptTaskRunNotificationExistsLocked(std::string_view kind, std::string_view stream,
                                                               std::string_view task_id, std::string_view run_id)
      REQUIRES(write_mu_);

  const std::string agent_id_;
  const std::string root_dir_;
  const std::string db_path_;
  const platform::paths::ProfileRoot files_;
  base::Clock& clock_;

  base::Mutex write_mu_ ACQUIRED_BEFORE(db_mu_);
  base::RWMutex db_mu_;
  // Replaced only with both locks held, so holders of either may use it.
  std::unique_ptr<Index> index_ GUARDED_BY(db_mu_);
  int64_t generation_ GUARDED_BY(db_mu_) = 0;
  bool closed_ GUARDED_BY(db_mu_) = false;
};

// The search cursor: {"ts", "id"} as JSON in unpadded URL-safe base64.
std::string EncodeCursor(int64_t ts, std::string_view id);
base::Result<std::pair<int64_t, std::string>> DecodeCursor(std::string_view cursor);

// Unpadded URL-safe base64 (RFC 4648 section 5); decoding refuses padding and stray bits.
std::string Base64URL(std::string_view in);
base::Result<std::string> DecodeBase64URL(std::string_view in);

// "memory/YYYY-MM-DD.md" of the UTC date of `ts`.
std::string TranscriptRel(int64_t ts);

// Appends `text` to `path`: the folder is made (0755), the file opened for appending (created
// 0644), written, flushed to disk and closed. Errors: "memory: mkdir for append: %w",
// "memory: open append: %w", "memory: write append: %w" and the flush's own.
base::Error AppendToFile(const std::string& path, std::string_view text);

}  // namespace domain::memory
