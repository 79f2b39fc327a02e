#include "domain/memory/db.h"

#include <sqlite3.h>

#include <cstring>

#include "base/format.h"
#include "domain/memory/text.h"

namespace domain::memory::sql {
namespace {

// text_contains(haystack, needle): whether instr(haystack, needle) > 0, for text. instr tries the
// needle at the first byte and at every byte that starts a UTF-8 character, comparing bytes
// each time; memmem finds the same places at block speed.
void ContainsFunc(sqlite3_context* ctx, int, sqlite3_value** argv) {
  if (sqlite3_value_type(argv[0]) == SQLITE_NULL || sqlite3_value_type(argv[1]) == SQLITE_NULL) {
    sqlite3_result_null(ctx);
    return;
  }
  const char* hay = reinterpret_cast<const char*>(sqlite3_value_text(argv[0]));
  size_t hay_len = static_cast<size_t>(sqlite3_value_bytes(argv[0]));
  const char* needle = reinterpret_cast<const char*>(sqlite3_value_text(argv[1]));
  size_t needle_len = static_cast<size_t>(sqlite3_value_bytes(argv[1]));
  if (hay == nullptr || needle == nullptr) {
    sqlite3_result_int(ctx, needle_len == 0 ? 1 : 0);
    return;
  }
  size_t from = 0;
  while (from <= hay_len) {
    const void* hit = memmem(hay + from, hay_len - from, needle, needle_len);
    if (hit == nullptr) break;
    size_t at = static_cast<size_t>(static_cast<const char*>(hit) - hay);
    if (at == 0 || at >= hay_len || (static_cast<unsigned char>(hay[at]) & 0xC0) != 0x80) {
      sqlite3_result_int(ctx, 1);
      return;
    }
    from = at + 1;
  }
  sqlite3_result_int(ctx, 0);
}

// The word tokenizer of the word index: a document is a normal form, whose words are the runs
// between single spaces; each word gives its forward term and, at the same position, its
// reversed term (text.h), so a phrase query can ask for a word ending in one text followed by
// words equal to or beginning with others. A query string is one term as it stands: the
// search builds the terms itself.
int WordTokenizerCreate(void*, const char**, int, Fts5Tokenizer** out) {
  static int instance;  // the tokenizer keeps no state
  *out = reinterpret_cast<Fts5Tokenizer*>(&instance);
  return SQLITE_OK;
}

void WordTokenizerDelete(Fts5Tokenizer*) {}

int WordTokenize(Fts5Tokenizer*, void* ctx, int flags, const char* text, int size,
                 int (*token)(void*, int, const char*, int, int, int)) {
  if (size <= 0) return SQLITE_OK;
  if ((flags & FTS5_TOKENIZE_QUERY) != 0) return token(ctx, 0, text, size, 0, size);
  std::string_view doc(text, static_cast<size_t>(size));
  char reversed[kReversedTermMaxBytes];
  size_t at = 0;
  while (at < doc.size()) {
    size_t end = doc.find(' ', at);
    if (end == std::string_view::npos) end = doc.size();
    if (end > at) {
      std::string_view word = doc.substr(at, end - at);
      std::string_view forward = ForwardWordTerm(word);
      int from = static_cast<int>(at), to = static_cast<int>(end);
      int rc = token(ctx, 0, forward.data(), static_cast<int>(forward.size()), from, to);
      if (rc != SQLITE_OK) return rc;
      size_t n = ReversedWordTerm(word, reversed);
      rc = token(ctx, FTS5_TOKEN_COLOCATED, reversed, static_cast<int>(n), from, to);
      if (rc != SQLITE_OK) return rc;
    }
    at = end + 1;
  }
  return SQLITE_OK;
}

constexpr size_t kMaxCachedStatements = 64;
// The most of an index file that a connection maps (address space only, no memory of its own).
constexpr int64_t kMapSize = int64_t{1} << 30;

}  // namespace

int RegisterWordTokenizer(sqlite3* db) {
  fts5_api* api = nullptr;
  sqlite3_stmt* st = nullptr;
  int rc = sqlite3_prepare_v2(db, "SELECT fts5(?1)", -1, &st, nullptr);
  if (rc != SQLITE_OK) return rc;
  sqlite3_bind_pointer(st, 1, static_cast<void*>(&api), "fts5_api_ptr", nullptr);
  rc = sqlite3_step(st);
  sqlite3_finalize(st);
  if (rc != SQLITE_ROW) return rc == SQLITE_DONE ? SQLITE_ERROR : rc;
  if (api == nullptr || api->iVersion < 2) return SQLITE_ERROR;
  fts5_tokenizer tokenizer{WordTokenizerCreate, WordTokenizerDelete, WordTokenize};
  return api->xCreateTokenizer(api, kWordTokenizer, nullptr, &tokenizer, nullptr);
}

void SqliteError::Format(std::string& out) const {
  out += message_;
  out += " (";
  out += std::to_string(code_);
  out += ")";
}

int ErrorCode(const base::Error& err) {
  const SqliteError* e = base::As<SqliteError>(err);
  return e ? e->code() : 0;
}

Stmt::Stmt(Stmt&& o) noexcept : conn_(o.conn_), st_(o.st_), key_(std::move(o.key_)) {
  o.conn_ = nullptr;
  o.st_ = nullptr;
}

Stmt& Stmt::operator=(Stmt&& o) noexcept {
  if (this != &o) {
    Release();
    conn_ = o.conn_;
    st_ = o.st_;
    key_ = std::move(o.key_);
    o.conn_ = nullptr;
    o.st_ = nullptr;
  }
  return *this;
}

Stmt::~Stmt() { Release(); }

void Stmt::Release() {
  if (st_ == nullptr) return;
  sqlite3_reset(st_);
  sqlite3_clear_bindings(st_);
  if (conn_ != nullptr && !key_.empty() && !conn_->closed()) {
    conn_->Return(std::move(key_), st_);
  } else {
    sqlite3_finalize(st_);
  }
  st_ = nullptr;
  conn_ = nullptr;
}

void Stmt::Bind(int i, int64_t v) { sqlite3_bind_int64(st_, i, v); }
void Stmt::Bind(int i, std::string_view text) {
  // A null pointer would bind SQL NULL; an empty text stays an empty text.
  sqlite3_bind_text64(st_, i, text.data() ? text.data() : "", text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
}
void Stmt::BindNull(int i) { sqlite3_bind_null(st_, i); }

base::Result<bool> Stmt::Step() {
  int rc = sqlite3_step(st_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return conn_->LastError(rc);
}

base::Error Stmt::Exec() {
  while (true) {
    base::Result<bool> row = Step();
    if (!row.ok()) return row.error();
    if (!*row) return {};
  }
}

int64_t Stmt::Int(int col) const { return sqlite3_column_int64(st_, col); }

std::string_view Stmt::Text(int col) const {
  const unsigned char* p = sqlite3_column_text(st_, col);
  if (p == nullptr) return {};
  return {reinterpret_cast<const char*>(p), static_cast<size_t>(sqlite3_column_bytes(st_, col))};
}

bool Stmt::IsNull(int col) const { return sqlite3_column_type(st_, col) == SQLITE_NULL; }

base::Result<std::unique_ptr<Conn>> Conn::Open(const std::string& path, OpenMode mode) {
  std::unique_ptr<Conn> conn(new Conn());
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX;
  if (mode == OpenMode::kCreate) flags |= SQLITE_OPEN_CREATE;
  int rc = sqlite3_open_v2(path.c_str(), &conn->db_, flags, nullptr);
  if (rc != SQLITE_OK) {
    base::Error err = conn->db_ ? conn->LastError(rc) : base::Error::Make<SqliteError>(rc, sqlite3_errstr(rc));
    return err;  // the destructor closes the handle
  }
  sqlite3_extended_result_codes(conn->db_, 1);
  rc = sqlite3_create_function_v2(conn->db_, "text_contains", 2, SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS,
                                  nullptr, ContainsFunc, nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return conn->LastError(rc);
  rc = RegisterWordTokenizer(conn->db_);
  if (rc != SQLITE_OK) return conn->LastError(rc);
  sqlite3_busy_timeout(conn->db_, 5000);
  // Pages are read through a mapping of the file rather than copied in by a read call each:
  // a text search reads every row, and the index is far larger than the page cache a
  // connection keeps (the mapping shares the system's cache instead of holding a copy).
  TRY(conn->Exec("PRAGMA journal_mode=WAL; PRAGMA foreign_keys=ON; PRAGMA mmap_size=" + std::to_string(kMapSize)));
  return conn;
}

Conn::~Conn() { (void)Close(); }

base::Error Conn::LastError(int rc) const {
  int code = db_ ? sqlite3_extended_errcode(db_) : rc;
  if ((code & 0xff) != (rc & 0xff)) code = rc;
  std::string msg = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
  return base::Error::Make<SqliteError>(code, std::move(msg));
}

base::Result<Stmt> Conn::Prepare(std::string_view sql) {
  if (db_ == nullptr) return base::Error::Make<SqliteError>(SQLITE_MISUSE, "connection is closed");
  std::string key(sql);
  if (auto it = cache_.find(key); it != cache_.end()) {
    sqlite3_stmt* st = it->second;
    cache_.erase(it);
    return Stmt(this, st, std::move(key));
  }
  sqlite3_stmt* st = nullptr;
  int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &st, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(st);
    return LastError(rc);
  }
  return Stmt(this, st, std::move(key));
}

void Conn::Return(std::string key, sqlite3_stmt* st) {
  if (cache_.size() >= kMaxCachedStatements || cache_.count(key) != 0) {
    sqlite3_finalize(st);
    return;
  }
  cache_.emplace(std::move(key), st);
}

base::Error Conn::Exec(std::string_view sql) {
  if (db_ == nullptr) return base::Error::Make<SqliteError>(SQLITE_MISUSE, "connection is closed");
  std::string text(sql);
  int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return LastError(rc);
  return {};
}

base::Error Conn::Close() {
  if (db_ == nullptr) return {};
  for (auto& [key, st] : cache_) sqlite3_finalize(st);
  cache_.clear();
  int rc = sqlite3_close(db_);
  if (rc != SQLITE_OK) {
    base::Error err = LastError(rc);
    // Statements still open elsewhere keep the handle; let SQLite free it when they finish.
    sqlite3_close_v2(db_);
    db_ = nullptr;
    return err;
  }
  db_ = nullptr;
  return {};
}

bool Conn::InTransaction() const { return db_ != nullptr && sqlite3_get_autocommit(db_) == 0; }

base::Result<Tx> Tx::Begin(Conn& conn, bool deferred) {
  if (conn.InTransaction()) {
    TRY(conn.Exec("SAVEPOINT tx"));
    return Tx(&conn, true);
  }
  TRY(conn.Exec(deferred ? "BEGIN" : "BEGIN IMMEDIATE"));
  return Tx(&conn, false);
}

Tx::~Tx() { Rollback(); }

base::Error Tx::Commit() {
  if (conn_ == nullptr) return base::Error::New("transaction already ended");
  base::Error err = conn_->Exec(nested_ ? "RELEASE tx" : "COMMIT");
  if (err) {
    Rollback();
    return err;
  }
  conn_ = nullptr;
  return {};
}

void Tx::Rollback() {
  if (conn_ == nullptr) return;
  (void)conn_->Exec(nested_ ? "ROLLBACK TO tx; RELEASE tx" : "ROLLBACK");
  conn_ = nullptr;
}

}  // namespace domain::memory::sql
