#include "domain/memory/index.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "base/format.h"
#include "base/log.h"

namespace domain::memory {
namespace {

// Executed whole on every open: an older database gains what it lacks and keeps its rows.
constexpr std::string_view kSchema = R"sql(
CREATE TABLE IF NOT EXISTS meta (
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS files (
  id INTEGER PRIMARY KEY,
  path TEXT UNIQUE NOT NULL,
  hash TEXT NOT NULL,
  updated DATETIME DEFAULT CURRENT_TIMESTAMP
);
CREATE TABLE IF NOT EXISTS chunks (
  id INTEGER PRIMARY KEY,
  file_id INTEGER REFERENCES files(id) ON DELETE CASCADE,
  content TEXT NOT NULL,
  normalized_content TEXT NOT NULL,
  fact_id TEXT,
  ts INTEGER,
  stream TEXT,
  entities JSON,
  body_hash TEXT,
  offset INTEGER NOT NULL,
  length INTEGER NOT NULL,
  created DATETIME DEFAULT CURRENT_TIMESTAMP
);
CREATE UNIQUE INDEX IF NOT EXISTS idx_chunks_fact_id_unique ON chunks(fact_id) WHERE fact_id IS NOT NULL;
CREATE INDEX IF NOT EXISTS idx_chunks_ts ON chunks(ts, id, normalized_content);
CREATE INDEX IF NOT EXISTS idx_chunks_stream ON chunks(stream);
CREATE INDEX IF NOT EXISTS idx_chunks_body_hash ON chunks(body_hash);
CREATE INDEX IF NOT EXISTS idx_chunks_file ON chunks(file_id);
-- A search for one character finds it through a trigram beginning with it, except where it is
-- one of the text's last two characters (or the text has fewer than three): these say which.
CREATE INDEX IF NOT EXISTS idx_chunks_last_char ON chunks(substr(normalized_content, -1)) WHERE fact_id IS NOT NULL;
CREATE INDEX IF NOT EXISTS idx_chunks_next_to_last_char ON chunks(substr(normalized_content, -2, 1))
  WHERE fact_id IS NOT NULL;
-- The trigram tokenizer and SQL's text functions stop at a NUL, so the few Signal texts that hold
-- one are every text search's candidates.
CREATE INDEX IF NOT EXISTS idx_chunks_nul ON chunks(id) WHERE fact_id IS NOT NULL AND instr(normalized_content, char(0)) > 0;
CREATE TABLE IF NOT EXISTS supersedes_edges (
  successor TEXT NOT NULL,
  parent TEXT NOT NULL,
  PRIMARY KEY (successor, parent)
);
CREATE INDEX IF NOT EXISTS idx_edges_parent ON supersedes_edges(parent);
CREATE INDEX IF NOT EXISTS idx_edges_successor ON supersedes_edges(successor);
)sql";

// Earlier versions kept a full-text table with three triggers on chunks; text search is now
// a substring test over normalized_content, so they only cost writes.
base::Error DropLegacySearchIndex(sql::Conn& conn) {
  bool any = false;
  {
    base::Result<sql::Stmt> st = conn.Prepare(
        "SELECT count(*) FROM sqlite_master WHERE name IN ('chunks_fts', 'chunks_ai', 'chunks_ad', 'chunks_au')");
    if (!st.ok()) return base::Wrap(st.error(), "memory: inspect legacy search index");
    base::Result<bool> row = st->Step();
    if (!row.ok()) return base::Wrap(row.error(), "memory: inspect legacy search index");
    any = *row && st->Int(0) > 0;
  }
  if (!any) return {};
  base::Result<sql::Tx> tx = sql::Tx::Begin(conn);
  if (!tx.ok()) return base::Wrap(tx.error(), "memory: start legacy search index removal");
  for (std::string_view drop : {"DROP TRIGGER IF EXISTS chunks_ai", "DROP TRIGGER IF EXISTS chunks_ad",
                                "DROP TRIGGER IF EXISTS chunks_au", "DROP TABLE IF EXISTS chunks_fts"}) {
    if (base::Error err = conn.Exec(drop)) {
      tx->Rollback();
      return base::Wrap(err, "memory: remove legacy search index");
    }
  }
  if (base::Error err = tx->Commit()) return base::Wrap(err, "memory: commit legacy search index removal");
  return {};
}

// The ts index carries each row's normalized text, so that a text search tests it in the index
// in time order and reads only the rows that match (the id keeps ties in row order). An index
// file made before holds the ts alone under the same name; that index is made again.
base::Error WidenTsIndex(sql::Conn& conn) {
  bool narrow = false;
  {
    base::Result<sql::Stmt> st =
        conn.Prepare("SELECT sql FROM sqlite_master WHERE type = 'index' AND name = 'idx_chunks_ts'");
    if (!st.ok()) return base::Wrap(st.error(), "memory: inspect ts index");
    base::Result<bool> row = st->Step();
    if (!row.ok()) return base::Wrap(row.error(), "memory: inspect ts index");
    narrow = *row && st->Text(0).find("normalized_content") == std::string_view::npos;
  }
  if (!narrow) return {};
  if (base::Error err = conn.Exec("DROP INDEX idx_chunks_ts")) return base::Wrap(err, "memory: drop narrow ts index");
  return {};
}

// The trigram index of the normalized text: a text search asks it which rows hold every
// three-character piece of the term, and tests only those. It holds no text of its own (it
// reads chunks), and only which rows hold a piece, not where or how long each row is, which
// keeps it small and quick to fill. The triggers keep it in step with every write, the cascade from files included.
constexpr std::string_view kTrigramNames =
    "'text_trigrams', 'text_trigrams_ai', 'text_trigrams_ad', 'text_trigrams_au'";
constexpr std::string_view kTrigramSchema = R"sql(
CREATE VIRTUAL TABLE text_trigrams USING fts5(normalized_content, content='chunks', content_rowid='id',
  tokenize='trigram case_sensitive 1', detail='none', columnsize=0);
CREATE TRIGGER text_trigrams_ai AFTER INSERT ON chunks BEGIN
  INSERT INTO text_trigrams(rowid, normalized_content) VALUES (new.id, new.normalized_content);
END;
CREATE TRIGGER text_trigrams_ad AFTER DELETE ON chunks BEGIN
  INSERT INTO text_trigrams(text_trigrams, rowid, normalized_content) VALUES ('delete', old.id, old.normalized_content);
END;
CREATE TRIGGER text_trigrams_au AFTER UPDATE OF id, normalized_content ON chunks BEGIN
  INSERT INTO text_trigrams(text_trigrams, rowid, normalized_content) VALUES ('delete', old.id, old.normalized_content);
  INSERT INTO text_trigrams(rowid, normalized_content) VALUES (new.id, new.normalized_content);
END;
INSERT INTO text_trigrams(text_trigrams) VALUES ('rebuild');
)sql";
constexpr std::string_view kDropTrigrams =
    "DROP TRIGGER IF EXISTS text_trigrams_ai; DROP TRIGGER IF EXISTS text_trigrams_ad; "
    "DROP TRIGGER IF EXISTS text_trigrams_au; DROP TABLE IF EXISTS text_trigrams;";

// The word index of the Signals' normalized text: each word at its position, as its forward
// and its reversed term (the word tokenizer, db.h), so that a search for several words asks for
// them in their order. Words the user has everywhere, in an order never written, are each in
// many rows and together in none: only positions tell those rows apart, which the trigram index
// cannot. Only Signal rows are held (the only ones a search reads), so the table keeps its own
// copy of nothing (contentless) and the triggers remove exactly what they added.
constexpr std::string_view kWordNames = "'text_words', 'text_words_ai', 'text_words_ad', 'text_words_au'";
constexpr std::string_view kWordSchema = R"sql(
CREATE VIRTUAL TABLE text_words USING fts5(normalized_content, content='', tokenize='tw_words', detail='full',
  columnsize=0);
CREATE TRIGGER text_words_ai AFTER INSERT ON chunks WHEN new.fact_id IS NOT NULL BEGIN
  INSERT INTO text_words(rowid, normalized_content) VALUES (new.id, new.normalized_content);
END;
CREATE TRIGGER text_words_ad AFTER DELETE ON chunks WHEN old.fact_id IS NOT NULL BEGIN
  INSERT INTO text_words(text_words, rowid, normalized_content) VALUES ('delete', old.id, old.normalized_content);
END;
CREATE TRIGGER text_words_au AFTER UPDATE OF id, normalized_content, fact_id ON chunks BEGIN
  INSERT INTO text_words(text_words, rowid, normalized_content)
    SELECT 'delete', old.id, old.normalized_content WHERE old.fact_id IS NOT NULL;
  INSERT INTO text_words(rowid, normalized_content)
    SELECT new.id, new.normalized_content WHERE new.fact_id IS NOT NULL;
END;
INSERT INTO text_words(rowid, normalized_content) SELECT id, normalized_content FROM chunks WHERE fact_id IS NOT NULL;
)sql";
constexpr std::string_view kDropWords =
    "DROP TRIGGER IF EXISTS text_words_ai; DROP TRIGGER IF EXISTS text_words_ad; "
    "DROP TRIGGER IF EXISTS text_words_au; DROP TABLE IF EXISTS text_words;";

// Makes a text index (its table and three triggers), filled from the rows there are, unless
// all four are there. A file made before it existed gains it here, as does a new file a
// rebuild filled without it.
base::Error EnsureTextIndex(sql::Conn& conn, std::string_view what, std::string_view names, std::string_view drop,
                            std::string_view schema) {
  {
    base::Result<sql::Stmt> st =
        conn.Prepare("SELECT count(*) FROM sqlite_master WHERE name IN (" + std::string(names) + ")");
    if (!st.ok()) return base::Wrapf(st.error(), "memory: inspect {}: {}", what, st.error());
    base::Result<bool> row = st->Step();
    if (!row.ok()) return base::Wrapf(row.error(), "memory: inspect {}: {}", what, row.error());
    if (*row && st->Int(0) == 4) return {};
  }
  base::Result<sql::Tx> tx = sql::Tx::Begin(conn);
  if (!tx.ok()) return base::Wrapf(tx.error(), "memory: start {}: {}", what, tx.error());
  if (base::Error err = conn.Exec(std::string(drop) + std::string(schema))) {
    tx->Rollback();
    return base::Wrapf(err, "memory: make {}: {}", what, err);
  }
  if (base::Error err = tx->Commit()) return base::Wrapf(err, "memory: commit {}: {}", what, err);
  return {};
}

base::Error EnsureTextIndexes(sql::Conn& conn) {
  TRY(EnsureTextIndex(conn, "trigram index", kTrigramNames, kDropTrigrams, kTrigramSchema));
  return EnsureTextIndex(conn, "word index", kWordNames, kDropWords, kWordSchema);
}

// A connection whose file lost its schema (deleted or emptied under us) cannot serve reads.
base::Error CheckSchemaPresent(sql::Conn& conn) {
  sql::Stmt st = TRY(conn.Prepare("SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = 'chunks'"));
  bool row = TRY(st.Step());
  if (!row || st.Int(0) == 0) return kErrIndexMissing;
  return {};
}

base::Error RemoveIfPresent(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return base::Errno("remove", path, errno);
  return {};
}

}  // namespace

bool IsDamagedIndex(const base::Error& err) {
  if (!err) return false;
  if (base::Is(err, kErrIndexIntegrity) || base::Is(err, kErrIndexMissing)) return true;
  int code = sql::ErrorCode(err) & 0xff;
  return code == sql::kCorrupt || code == sql::kNotADatabase;
}

base::Error QuickCheck(sql::Conn& conn) {
  std::vector<std::string> findings;
  {
    base::Result<sql::Stmt> st = conn.Prepare("PRAGMA quick_check");
    if (!st.ok()) return base::Wrap(st.error(), "memory: check index");
    while (true) {
      base::Result<bool> row = st->Step();
      if (!row.ok()) return base::Wrap(row.error(), "memory: check index");
      if (!*row) break;
      std::string_view text = st->Text(0);
      if (text != "ok") findings.emplace_back(text);
    }
  }
  if (findings.empty()) return {};
  std::string joined;
  for (size_t i = 0; i < findings.size(); ++i) {
    if (i > 0) joined += "; ";
    joined += findings[i];
  }
  return base::Wrapf(kErrIndexIntegrity, "{}: {}", kErrIndexIntegrity.text(), joined);
}

base::Error DropDeferredIndexes(sql::Conn& conn) {
  if (base::Error err =
          conn.Exec("DROP INDEX IF EXISTS idx_chunks_ts; DROP INDEX IF EXISTS idx_chunks_stream; "
                    "DROP INDEX IF EXISTS idx_chunks_body_hash; DROP INDEX IF EXISTS idx_chunks_last_char; "
                    "DROP INDEX IF EXISTS idx_chunks_next_to_last_char; DROP INDEX IF EXISTS idx_chunks_nul; " +
                    std::string(kDropTrigrams) + std::string(kDropWords))) {
    return base::Wrap(err, "memory: drop deferred indexes");
  }
  return {};
}

base::Error RestoreDeferredIndexes(sql::Conn& conn) {
  if (base::Error err = conn.Exec(kSchema)) return base::Wrap(err, "memory: apply schema");
  return EnsureTextIndexes(conn);
}

base::Result<std::unique_ptr<Index>> Index::Open(const std::string& path) {
  base::Result<std::unique_ptr<sql::Conn>> conn = sql::Conn::Open(path, sql::OpenMode::kCreate);
  if (!conn.ok()) return base::Wrap(conn.error(), "memory: open index");
  if (base::Error err = (*conn)->Exec("SELECT 1")) return base::Wrap(err, "memory: ping index");
  // Damage inside the file (a page overwritten) passes the ping and the schema; the quick check
  // finds it at open, before any Signal is read from it or written into it.
  TRY(QuickCheck(**conn));
  TRY(WidenTsIndex(**conn));
  if (base::Error err = (*conn)->Exec(kSchema)) return base::Wrap(err, "memory: apply schema");
  TRY(DropLegacySearchIndex(**conn));
  TRY(EnsureTextIndexes(**conn));
  return std::unique_ptr<Index>(new Index(path, std::move(*conn)));
}

Index::~Index() { (void)Close(false); }

Index::Lease::~Lease() {
  if (!conn_ || !index_) return;
  base::MutexLock lock(index_->pool_mu_);
  // A few idle readers are enough: readers hold them only for one query.
  if (index_->idle_.size() < 8) index_->idle_.push_back(std::move(conn_));
}

base::Result<Index::Lease> Index::Reader() {
  {
    base::MutexLock lock(pool_mu_);
    if (!idle_.empty()) {
      std::unique_ptr<sql::Conn> conn = std::move(idle_.back());
      idle_.pop_back();
      return Lease(this, std::move(conn));
    }
  }
  if (::access(path_.c_str(), F_OK) != 0 && errno == ENOENT) return kErrIndexMissing;
  base::Result<std::unique_ptr<sql::Conn>> conn = sql::Conn::Open(path_, sql::OpenMode::kExisting);
  if (!conn.ok()) {
    if ((sql::ErrorCode(conn.error()) & 0xff) == sql::kCantOpen && ::access(path_.c_str(), F_OK) != 0) {
      return kErrIndexMissing;
    }
    return base::Wrap(conn.error(), "memory: open index");
  }
  TRY(CheckSchemaPresent(**conn));
  for (const char* view : {kTrigramTermsView, kTrigramPlacesView, kWordPlacesView}) {
    if (base::Error err = (*conn)->Exec(view)) return base::Wrap(err, "memory: make vocabulary view");
  }
  return Lease(this, std::move(*conn));
}

base::Error Index::Close(bool checkpoint) {
  std::vector<std::unique_ptr<sql::Conn>> readers;
  {
    base::MutexLock lock(pool_mu_);
    readers.swap(idle_);
  }
  for (auto& r : readers) (void)r->Close();
  if (!writer_ || writer_->closed()) return {};
  base::Error cp;
  if (checkpoint) cp = writer_->Exec("PRAGMA wal_checkpoint(TRUNCATE)");
  base::Error closed = writer_->Close();
  if (cp) return base::Wrap(cp, "memory: wal_checkpoint on close");
  return closed;
}

base::Result<std::unique_ptr<Index>> OpenOrReplaceIndex(std::string_view agent_id, const std::string& path) {
  base::Result<std::unique_ptr<Index>> index = Index::Open(path);
  if (index.ok() || !IsDamagedIndex(index.error())) return index;
  base::log::Printf("memory: replacing damaged index for Agent {}: {}", agent_id, index.error());
  TRY(SetAsideDamagedIndex(path));
  return Index::Open(path);
}

base::Error SetAsideDamagedIndex(const std::string& path) {
  for (std::string_view suffix : {"", "-wal"}) {
    std::string from = path + std::string(suffix);
    std::string to = path + ".damaged" + std::string(suffix);
    if (base::Error err = RemoveIfPresent(to)) return base::Wrap(err, "memory: remove older damaged index");
    if (::rename(from.c_str(), to.c_str()) != 0 && errno != ENOENT) {
      return base::Wrap(base::Errno("rename", from, errno), "memory: set aside damaged index");
    }
  }
  if (base::Error err = RemoveIfPresent(path + "-shm")) {
    return base::Wrap(err, "memory: remove damaged index shared memory");
  }
  return {};
}

base::Result<int64_t> UpsertFileTx(sql::Conn& conn, std::string_view index_path, std::string_view hash) {
  {
    base::Result<sql::Stmt> st = conn.Prepare(
        "INSERT INTO files(path, hash) VALUES (?, ?) "
        "ON CONFLICT(path) DO UPDATE SET hash = excluded.hash, updated = CURRENT_TIMESTAMP");
    if (!st.ok()) return base::Wrap(st.error(), "memory: upsert files row");
    st->Bind(1, index_path);
    st->Bind(2, hash);
    if (base::Error err = st->Exec()) return base::Wrap(err, "memory: upsert files row");
  }
  base::Result<sql::Stmt> st = conn.Prepare("SELECT id FROM files WHERE path = ?");
  if (!st.ok()) return base::Wrap(st.error(), "memory: lookup files row id");
  st->Bind(1, index_path);
  base::Result<bool> row = st->Step();
  if (!row.ok()) return base::Wrap(row.error(), "memory: lookup files row id");
  if (!*row) return base::Wrap(base::Error::New("no row"), "memory: lookup files row id");
  return st->Int(0);
}

}  // namespace domain::memory
