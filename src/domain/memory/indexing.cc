// Bringing the index in step with the memory files, one file per transaction.

#include <sys/stat.h>

#include <cerrno>
#include <map>
#include <set>

#include "base/format.h"
#include "base/log.h"
#include "domain/memory/chunk.h"
#include "domain/memory/db.h"
#include "domain/memory/index.h"
#include "domain/memory/public/store.h"
#include "domain/memory/store_internal.h"
#include "domain/memory/tags.h"
#include "domain/memory/text.h"
#include "platform/filestore/filestore.h"

namespace domain::memory {
namespace {

// Holds the names already extracted for one Signal while its file's chunks are deleted and
// inserted again, so that an unchanged Signal does not lose them.
struct CachedSignalEntities {
  std::string input;    // the Signal's trimmed body the names were extracted from
  std::string encoded;  // the JSON array text of the entities column
};

// Maps each fact_id of the file to its stored names. It has to run before the file's chunks are
// deleted, because those rows are where the names are kept.
base::Result<std::map<std::string, CachedSignalEntities>> ReadCachedSignalEntities(sql::Conn& conn, int64_t file_id) {
  std::map<std::string, CachedSignalEntities> out;
  base::Result<sql::Stmt> st = conn.Prepare(
      "SELECT fact_id, content, entities FROM chunks "
      "WHERE file_id = ? AND fact_id IS NOT NULL AND entities IS NOT NULL");
  if (!st.ok()) return base::Wrap(st.error(), "memory: read cached entities");
  st->Bind(1, file_id);
  while (true) {
    base::Result<bool> row = st->Step();
    if (!row.ok()) return base::Wrap(row.error(), "memory: read cached entities");
    if (!*row) break;
    std::optional<Signal> s = ParseSignalEntry(st->Text(1));
    // A row whose content does not parse as a Signal gives no input to compare against later, so
    // its names are not carried over.
    if (!s) continue;
    out[std::string(st->Text(0))] = {std::string(TrimSpace(s->body)), std::string(st->Text(2))};
  }
  return out;
}

// The cached names of a Signal still fit a new row when its trimmed body is unchanged.
std::optional<std::string> ForChunk(const CachedSignalEntities& cached, std::string_view content) {
  // Empty text counts as no cached names, so the new row gets NULL in its entities column and not
  // an empty string.
  if (cached.encoded.empty()) return std::nullopt;
  std::optional<Signal> s = ParseSignalEntry(content);
  if (!s || TrimSpace(s->body) != cached.input) return std::nullopt;
  return cached.encoded;
}

// Derives the file's supersedes edges from the chunk rows now in the table: it clears the edges
// whose successor is one of the file's Signals, then reads the "supersedes" tag of each. The new
// chunks must therefore be inserted first, in the same transaction.
base::Error RepopulateSupersedesEdges(sql::Conn& conn, int64_t file_id) {
  {
    base::Result<sql::Stmt> st = conn.Prepare(
        "DELETE FROM supersedes_edges WHERE successor IN "
        "(SELECT fact_id FROM chunks WHERE file_id = ? AND fact_id IS NOT NULL)");
    if (!st.ok()) return base::Wrap(st.error(), "memory: clear supersedes edges");
    st->Bind(1, file_id);
    if (base::Error err = st->Exec()) return base::Wrap(err, "memory: clear supersedes edges");
  }
  // The pairs are copied out and written only after the SELECT has ended, since the text of a
  // column is valid only until the next step of its statement.
  std::vector<std::pair<std::string, std::string>> edges;
  {
    base::Result<sql::Stmt> st =
        conn.Prepare("SELECT fact_id, content FROM chunks WHERE file_id = ? AND fact_id IS NOT NULL");
    if (!st.ok()) return base::Wrap(st.error(), "memory: scan signal chunks");
    st->Bind(1, file_id);
    while (true) {
      bool row = TRY(st->Step());
      if (!row) break;
      // The quotes are split off first, so the tag is looked up in the bullet alone.
      std::string_view bullet = SplitBulletAndQuotes(st->Text(1)).bullet;
      for (std::string& parent : ParseSupersedesList(ParseTagValue(bullet, "supersedes"))) {
        edges.emplace_back(std::string(st->Text(0)), std::move(parent));
      }
    }
  }
  for (const auto& [successor, parent] : edges) {
    // OR IGNORE lets a pair that breaks a uniqueness rule be skipped, so a parent listed twice
    // does not fail the whole file.
    base::Result<sql::Stmt> st =
        conn.Prepare("INSERT OR IGNORE INTO supersedes_edges(successor, parent) VALUES (?, ?)");
    if (!st.ok()) return base::Wrap(st.error(), "memory: insert supersedes edge");
    st->Bind(1, successor);
    st->Bind(2, parent);
    if (base::Error err = st->Exec()) return base::Wrap(err, "memory: insert supersedes edge");
  }
  return {};
}

// The id and normalized text come apart from `c`, so the caller can store the same chunk as a
// Signal or as plain text. The error is returned without a prefix; the caller looks at its SQLite
// code before wrapping it.
base::Error InsertChunk(sql::Conn& conn, int64_t file_id, const RawChunk& c, std::string_view signal_id,
                        std::string_view normalized, const std::optional<std::string>& entities) {
  base::Result<sql::Stmt> st = conn.Prepare(
      "INSERT INTO chunks(file_id, content, normalized_content, fact_id, ts, stream, entities, body_hash, "
      "offset, length) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
  if (!st.ok()) return st.error();
  st->Bind(1, file_id);
  st->Bind(2, c.content);
  st->Bind(3, normalized);
  st->BindTextOrNull(4, signal_id);
  st->BindIntOrNull(5, c.ts);
  st->BindTextOrNull(6, c.stream);
  if (entities) {
    st->Bind(7, *entities);
  } else {
    st->BindNull(7);
  }
  st->BindTextOrNull(8, signal_id.empty() ? std::string_view() : std::string_view(c.body_hash));
  st->Bind(9, c.offset);
  st->Bind(10, c.length);
  return st->Exec();
}

}  // namespace

// Replaces all chunks of one file when its content hash differs from the stored one. A missing or
// unchanged file gives the default result; a rewritten one gives true and its number of chunks.
base::Result<IndexFileResult> Store::IndexFileLocked(std::string_view index_path) {
  sql::Conn& conn = *TRY(WriterLocked());
  base::Result<std::string> read = platform::filestore::ReadWholeFile(AbsPath(index_path));
  if (!read.ok()) {
    // A file that no longer exists is a deletion and not a failure, so its row is dropped.
    if (base::Is(read.error(), base::kErrNotExist)) {
      TRY(DeleteFileEntryLocked(index_path));
      return IndexFileResult{};
    }
    return base::Wrapf(read.error(), "memory: read {}: {}", index_path, read.error());
  }
  const std::string& content = *read;
  std::string hash = HashBytes(content);
  {
    base::Result<sql::Stmt> st = conn.Prepare("SELECT hash FROM files WHERE path = ?");
    if (!st.ok()) return base::Wrap(st.error(), "memory: read prior hash");
    st->Bind(1, index_path);
    base::Result<bool> row = st->Step();
    if (!row.ok()) return base::Wrap(row.error(), "memory: read prior hash");
    // An equal hash ends the call before any transaction begins, so a pass over unchanged files
    // writes nothing here.
    if (*row && st->Text(0) == hash) return IndexFileResult{};
  }
  std::vector<RawChunk> chunks = ChunkFile(index_path, content);

  // The hash and the chunks must be committed together. If the new hash were kept without its
  // chunks, the next pass would find it equal and skip the file.
  base::Result<sql::Tx> tx = sql::Tx::Begin(conn);
  if (!tx.ok()) return base::Wrap(tx.error(), "memory: begin tx");
  int64_t file_id = TRY(UpsertFileTx(conn, index_path, hash));
  std::map<std::string, CachedSignalEntities> cached = TRY(ReadCachedSignalEntities(conn, file_id));
  {
    base::Result<sql::Stmt> st = conn.Prepare("DELETE FROM chunks WHERE file_id = ?");
    if (!st.ok()) return base::Wrap(st.error(), "memory: delete prior chunks");
    st->Bind(1, file_id);
    if (base::Error err = st->Exec()) return base::Wrap(err, "memory: delete prior chunks");
  }
  bool any_signal = false;
  for (const RawChunk& c : chunks) {
    std::optional<std::string> entities;
    if (!c.signal_id.empty()) {
      // The names are reused only while the trimmed body is the same. A Signal that merely moved
      // within the file keeps them; one with an edited body is stored with NULL.
      if (auto it = cached.find(c.signal_id); it != cached.end()) entities = ForChunk(it->second, c.content);
    }
    base::Error err = InsertChunk(conn, file_id, c, c.signal_id, c.normalized_content, entities);
    // This file's old rows are already gone, so the clash is with another file or an earlier entry
    // of this one: whichever was indexed first keeps the id. Other errors fall through to the
    // check below.
    if (err && !c.signal_id.empty() && sql::ErrorCode(err) == sql::kConstraintUnique) {
      // A Signal id met a second time (a hand copy, a sync-conflict copy of a day file) must
      // not keep every later file out of the index: this occurrence is kept as plain text.
      base::log::Printf("memory: Signal id {} in {} of Agent {} is already indexed; indexing this entry as text",
                        base::Quote(c.signal_id), index_path, agent_id_);
      RawChunk text = c;
      // The copy loses its time here, and its id, body hash and cached names through the arguments
      // of the next call. Content, stream and position stay.
      text.ts = 0;
      err = InsertChunk(conn, file_id, text, "", NormalizeSignalBody(c.content), std::nullopt);
    } else if (!c.signal_id.empty()) {
      any_signal = true;
    }
    if (err) return base::Wrap(err, "memory: insert chunk");
  }
  // Needed only if some entry was stored under its Signal id, and only after the loop, because the
  // edges are read back from the inserted rows.
  if (any_signal) TRY(RepopulateSupersedesEdges(conn, file_id));
  if (base::Error err = tx->Commit()) return base::Wrap(err, "memory: commit");
  return IndexFileResult{true, static_cast<int64_t>(chunks.size())};
}

// Deleting a path that has no row succeeds, so IndexFileLocked can call this for a file that was
// never indexed.
base::Error Store::DeleteFileEntryLocked(std::string_view index_path) {
  sql::Conn& conn = *TRY(WriterLocked());
  base::Result<sql::Stmt> st = conn.Prepare("DELETE FROM files WHERE path = ?");
  if (!st.ok()) return base::Wrap(st.error(), "memory: delete files row");
  st->Bind(1, index_path);
  if (base::Error err = st->Exec()) return base::Wrap(err, "memory: delete files row");
  return {};
}

base::Error Store::ReindexLocked() {
  // One outer transaction spans the files' own (savepoints then), so a pass that writes many
  // files commits once instead of once per file. It takes the write lock only when a file
  // changed, and it is committed even when a file fails: the files indexed before the failure
  // stay indexed, as they would with a commit per file.
  sql::Conn& conn = *TRY(WriterLocked());
  base::Result<sql::Tx> outer = sql::Tx::Begin(conn, /*deferred=*/true);
  if (!outer.ok()) return base::Wrap(outer.error(), "memory: begin tx");
  base::Error err = ReindexPassLocked();
  // A later step still runs after an earlier one failed, but the first error is the one returned.
  if (base::Error commit = outer->Commit(); commit && !err) err = base::Wrap(commit, "memory: commit");
  // Every pass ends with the whole schema: it makes again the indexes a rebuild of a new file
  // left out while it filled, and those a failed rebuild may have left missing.
  if (base::Error restore = RestoreDeferredIndexes(conn); restore && !err) err = restore;
  return err;
}

// Works in two phases: it indexes what is on disk while noting each path, then drops rows of files
// that are gone. An error ends the pass at once, so nothing is dropped on the strength of an
// incomplete listing.
base::Error Store::ReindexPassLocked() {
  std::set<std::string> seen;
  for (std::string_view doc : {"SOUL.md", "AGENTS.md", "USER.md", "MEMORY.md"}) {
    // A missing document is not added to `seen`, which leaves its old row to the second phase.
    if (!internal::Exists(AbsPath(doc))) continue;
    TRY(IndexFileLocked(doc));
    seen.emplace(doc);
  }
  for (std::string_view folder : {"memory", "signals", "facts"}) {
    base::Result<std::vector<internal::DirEntry>> entries = internal::ListDir(AbsPath(folder));
    if (!entries.ok()) {
      // A folder that does not exist is skipped and its rows are dealt with below.
      if (base::Is(entries.error(), base::kErrNotExist)) continue;
      return base::Wrapf(entries.error(), "memory: read {}: {}", folder, entries.error());
    }
    for (const internal::DirEntry& e : *entries) {
      // The size test comes first because `size() - 3` would wrap around for a shorter name.
      // "a.md" has size 4, so its last three characters start at 1. Subfolders are not entered.
      if (e.is_dir || e.name.size() < 3 || e.name.substr(e.name.size() - 3) != ".md") continue;
      std::string rel = std::string(folder) + "/" + e.name;
      TRY(IndexFileLocked(rel));
      seen.insert(std::move(rel));
    }
  }
  // Collected first and deleted later, so the table is not changed while the SELECT is still
  // stepping through it.
  std::vector<std::string> gone;
  {
    sql::Conn& conn = *TRY(WriterLocked());
    base::Result<sql::Stmt> st = conn.Prepare("SELECT path FROM files");
    if (!st.ok()) return base::Wrap(st.error(), "memory: list files rows");
    while (true) {
      bool row = TRY(st->Step());
      if (!row) break;
      std::string path(st->Text(0));
      if (!seen.count(path)) gone.push_back(std::move(path));
    }
  }
  for (const std::string& path : gone) {
    struct stat st {};
    // Not being seen is no proof of deletion. The row goes only when stat reports ENOENT; a file
    // that exists elsewhere, or cannot be examined for another reason, keeps its row.
    if (::stat(AbsPath(path).c_str(), &st) != 0 && errno == ENOENT) TRY(DeleteFileEntryLocked(path));
  }
  return {};
}

}  // namespace domain::memory
