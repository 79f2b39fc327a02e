#pragma once
// The memory index database: one file per Agent (".index.sqlite"), derived from the memory
// files and rebuildable from them at any time. Internal to the memory Store.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "base/sync.h"
#include "domain/memory/db.h"

namespace domain::memory {

// The integrity-check failure; a quick check's findings follow it after ": ".
inline constexpr base::Sentinel kErrIndexIntegrity{"memory: index failed its integrity check"};
// The index is not open (a repair failed half way) or its file is gone or empty. Counts as
// damage, so the next read, write or rebuild makes a new one.
inline constexpr base::Sentinel kErrIndexMissing{"memory: index is missing"};

// True when `err` is, or wraps, the integrity-check failure, a missing index, or an SQLite
// error whose primary code is 11 (corrupt) or 26 (not a database).
bool IsDamagedIndex(const base::Error& err);
// SQLite's quick integrity check; findings come back as kErrIndexIntegrity with them joined by
// "; " (damage), a failed query as "memory: check index: %w".
base::Error QuickCheck(sql::Conn& conn);

// The chunk indexes that no indexing statement reads (ts, stream, body hash, the Signal texts'
// last two characters and those with a NUL, and the trigram and word indexes of the text with
// their triggers). Filling an empty index goes
// faster without them: they are dropped before and made again, each in one pass, by RestoreDeferredIndexes (which
// applies the whole schema again; every reindex pass ends with it).
base::Error DropDeferredIndexes(sql::Conn& conn);
base::Error RestoreDeferredIndexes(sql::Conn& conn);

// The searches' views of the text indexes' vocabularies, temporary tables of a reader
// connection (its terms, and its places: one row per term and row holding it). A reader makes
// them when it opens, before it caches any statement: the first search making them would
// change the connection's schema, and every statement cached until then would be prepared
// again. A search still makes one that is missing (a connection of its own).
inline constexpr const char* kTrigramTermsView =
    "CREATE VIRTUAL TABLE IF NOT EXISTS temp.text_trigram_terms USING fts5vocab(main, 'text_trigrams', 'row')";
inline constexpr const char* kTrigramPlacesView =
    "CREATE VIRTUAL TABLE IF NOT EXISTS temp.text_trigram_places USING fts5vocab(main, 'text_trigrams', 'instance')";
inline constexpr const char* kWordPlacesView =
    "CREATE VIRTUAL TABLE IF NOT EXISTS temp.text_word_places USING fts5vocab(main, 'text_words', 'instance')";

// The open index: one connection for the writer (used only under the Store's write lock) and
// a pool of reader connections, so readers see the last committed state beside a running
// write transaction.
class Index {
 public:
  // Opens (creating when missing) the file, applies the schema and removes the legacy
  // full-text index. Errors: "memory: open index: %w", "memory: ping index: %w",
  // "memory: apply schema: %w" and those of the legacy removal.
  static base::Result<std::unique_ptr<Index>> Open(const std::string& path);
  ~Index();

  sql::Conn& Writer() { return *writer_; }

  // A reader connection, returned to the pool when the lease ends.
  class Lease {
   public:
    Lease(Index* index, std::unique_ptr<sql::Conn> conn) : index_(index), conn_(std::move(conn)) {}
    Lease(Lease&&) = default;
    ~Lease();
    sql::Conn& conn() { return *conn_; }

   private:
    Index* index_;
    std::unique_ptr<sql::Conn> conn_;
  };
  base::Result<Lease> Reader();

  // Closes every connection; with `checkpoint` the write-ahead log is first folded into the
  // file and truncated. The checkpoint's failure is returned; the close result otherwise.
  base::Error Close(bool checkpoint);

 private:
  Index(std::string path, std::unique_ptr<sql::Conn> writer) : path_(std::move(path)), writer_(std::move(writer)) {}
  std::string path_;
  std::unique_ptr<sql::Conn> writer_;
  base::Mutex pool_mu_;
  std::vector<std::unique_ptr<sql::Conn>> idle_ GUARDED_BY(pool_mu_);
};

// Opens the index; a damaged file is logged, set aside and replaced by a new one.
base::Result<std::unique_ptr<Index>> OpenOrReplaceIndex(std::string_view agent_id, const std::string& path);
// Moves P and P-wal to P.damaged and P.damaged-wal (older ones removed) and removes P-shm.
base::Error SetAsideDamagedIndex(const std::string& path);
// Inserts or updates the files row of `index_path` and returns its id.
base::Result<int64_t> UpsertFileTx(sql::Conn& conn, std::string_view index_path, std::string_view hash);

}  // namespace domain::memory
