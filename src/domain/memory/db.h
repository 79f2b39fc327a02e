#pragma once
// A thin RAII layer over SQLite for the memory index. sqlite3.h stays in db.cc.
//
//   auto conn = TRY(sql::Conn::Open(path, sql::OpenMode::kCreate));
//   sql::Stmt st = TRY(conn->Prepare("SELECT id FROM files WHERE path = ?"));
//   st.Bind(1, path);
//   while (TRY(st.Step())) use(st.Int(0));
//
// A Conn and its statements belong to one thread at a time; the memory Store's locks see to
// that.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/error.h"
#include "base/result.h"

struct sqlite3;
struct sqlite3_stmt;

namespace domain::memory::sql {

// An error reported by SQLite: "<message> (<extended result code>)".
class SqliteError final : public base::ErrorNode {
 public:
  SqliteError(int code, std::string message) : code_(code), message_(std::move(message)) {}
  void Format(std::string& out) const override;
  int code() const { return code_; }  // the extended result code
  int primary() const { return code_ & 0xff; }

 private:
  int code_;
  std::string message_;
};

// The extended result code of the first SqliteError in the tree, or 0.
int ErrorCode(const base::Error& err);

inline constexpr int kCorrupt = 11;
inline constexpr int kNotADatabase = 26;
inline constexpr int kCantOpen = 14;
inline constexpr int kConstraintUnique = 2067;

// The word index's tokenizer ("tw_words"), which every connection to the index carries:
// registers it on a connection of its own (a test's, a tool's) and returns SQLite's result code.
inline constexpr const char* kWordTokenizer = "tw_words";
int RegisterWordTokenizer(sqlite3* db);

class Conn;

// A prepared statement. Moving is allowed; destruction resets it and hands it back to its
// connection's cache (or finalizes it).
class Stmt {
 public:
  Stmt() = default;
  Stmt(Stmt&& o) noexcept;
  Stmt& operator=(Stmt&& o) noexcept;
  ~Stmt();

  // 1-based parameters.
  void Bind(int i, int64_t v);
  void Bind(int i, std::string_view text);
  void BindNull(int i);
  void BindTextOrNull(int i, std::string_view text) { text.empty() ? BindNull(i) : Bind(i, text); }
  void BindIntOrNull(int i, int64_t v) { v == 0 ? BindNull(i) : Bind(i, v); }

  // True when a row is ready, false when the statement is done.
  base::Result<bool> Step();
  // Steps to the end, ignoring rows.
  base::Error Exec();

  int64_t Int(int col) const;
  std::string_view Text(int col) const;
  bool IsNull(int col) const;

 private:
  friend class Conn;
  Stmt(Conn* conn, sqlite3_stmt* st, std::string key) : conn_(conn), st_(st), key_(std::move(key)) {}
  void Release();
  Conn* conn_ = nullptr;
  sqlite3_stmt* st_ = nullptr;
  std::string key_;  // the SQL text when cacheable
};

enum class OpenMode {
  kCreate,    // creates a missing file
  kExisting,  // a missing file fails with kCantOpen
};

// One connection with the settings every connection to the index carries: write-ahead
// logging, foreign keys on, a busy timeout of 5000 ms, the SQL function
// text_contains(haystack, needle), which answers as instr(haystack, needle) > 0 does, and the
// word tokenizer.
class Conn {
 public:
  static base::Result<std::unique_ptr<Conn>> Open(const std::string& path, OpenMode mode);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Statements of a fixed text are cached and reused.
  base::Result<Stmt> Prepare(std::string_view sql);
  // Runs one or more statements without results.
  base::Error Exec(std::string_view sql);
  // Closes the connection; later calls fail. Returns the close result.
  base::Error Close();
  bool closed() const { return db_ == nullptr; }
  // Whether a transaction is open.
  bool InTransaction() const;

 private:
  friend class Stmt;
  Conn() = default;
  base::Error LastError(int rc) const;
  void Return(std::string key, sqlite3_stmt* st);
  sqlite3* db_ = nullptr;
  std::unordered_map<std::string, sqlite3_stmt*> cache_;
};

// A write transaction rolled back unless committed: BEGIN IMMEDIATE on its own, a savepoint
// inside a transaction that is already open (so an outer transaction can span many of them).
class Tx {
 public:
  // `deferred` starts an outermost transaction that takes the write lock only when it writes.
  static base::Result<Tx> Begin(Conn& conn, bool deferred = false);
  Tx(Tx&& o) noexcept : conn_(o.conn_), nested_(o.nested_) { o.conn_ = nullptr; }
  Tx& operator=(Tx&&) = delete;
  ~Tx();
  base::Error Commit();
  void Rollback();

 private:
  Tx(Conn* conn, bool nested) : conn_(conn), nested_(nested) {}
  Conn* conn_;
  bool nested_;
};

}  // namespace domain::memory::sql
